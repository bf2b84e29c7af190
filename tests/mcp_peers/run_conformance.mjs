// Runs conformance scenarios against the MCP server through the forwarder.
// usage: node run_conformance.mjs SERVER_PORT TOKEN SCENARIO...
// Prints one line per scenario: "<scenario> PASS" or "<scenario> FAIL" followed by its output.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startForwarder } from './forwarder.mjs';

const [portText, token, ...scenarios] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const cli = path.join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
const forwarder = await startForwarder(Number(portText), token);
const url = `http://localhost:${forwarder.address().port}/mcp`;
let failed = 0;
for (const scenario of scenarios) {
  const output = await new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, 'server', '--url', url, '--scenario', scenario], { cwd: here });
    let text = '';
    child.stdout.on('data', (d) => (text += d));
    child.stderr.on('data', (d) => (text += d));
    child.on('close', (code) => resolve({ code, text }));
  });
  const ok = output.code === 0;
  if (!ok) failed++;
  console.log(`${scenario} ${ok ? 'PASS' : 'FAIL'}`);
  if (!ok) console.log(output.text);
}
forwarder.close();
process.exit(failed === 0 ? 0 : 1);
