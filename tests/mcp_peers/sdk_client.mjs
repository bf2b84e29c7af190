// Drives the MCP server with the SDK's client over streamable HTTP with the token.
// usage: node sdk_client.mjs URL TOKEN < calls.json
// calls.json: [{"tool": NAME, "arguments": {...}}, ...]. Prints one JSON object:
// {"server": serverVersion, "tools": [names], "results": [callTool results in order]}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
let input = '';
for await (const chunk of process.stdin) input += chunk;
const calls = input.trim() ? JSON.parse(input) : [];
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'quorvanta-tests', version: '1.0.0' });
await client.connect(transport);
const tools = (await client.listTools()).tools.map((t) => t.name);
const results = [];
for (const call of calls) {
  results.push(await client.callTool({ name: call.tool, arguments: call.arguments ?? {} }, undefined, { timeout: 120000 }));
}
console.log(JSON.stringify({ server: client.getServerVersion(), tools, results }));
await client.close();
