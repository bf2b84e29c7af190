// Sequential execute_statement reads from the MCP SDK's client over streamable HTTP.
// usage: node bench/mcp_sdk_reads.mjs PEERS_DIR URL TOKEN CONNECTION STATEMENTS_FILE
// STATEMENTS_FILE: one statement per line. Prints {"ms": wall time of the calls, "rows": rows
// returned in all, "errors": failed calls}; the initialize and one warm-up call are not timed.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [peers, url, token, connection, file] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const statements = readFileSync(file, 'utf8').split('\n').filter((s) => s.trim() !== '');
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'quorvanta-bench', version: '1.0.0' });
await client.connect(transport);
await client.callTool({ name: 'execute_statement', arguments: { connection, statement: statements[0] } });

let rows = 0;
let errors = 0;
const start = process.hrtime.bigint();
for (const statement of statements) {
  const result = await client.callTool({ name: 'execute_statement', arguments: { connection, statement } });
  if (result.isError) {
    errors += 1;
    continue;
  }
  rows += JSON.parse(result.content[0].text).rows.length;
}
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log(JSON.stringify({ ms, rows, errors }));
await client.close();
