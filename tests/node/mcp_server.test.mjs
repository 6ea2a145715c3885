// velloran-mcp driven by the real MCP SDK client over standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const exe = process.env.VELLORAN_MCP;

test('the MCP SDK client connects, lists, pings and calls', async (t) => {
  assert.ok(exe, 'VELLORAN_MCP names the server binary');
  // A private HOME: the SDK passes the child only HOME and a few variables.
  const home = mkdtempSync(join(tmpdir(), 'velloran-mcp-node-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));

  const transport = new StdioClientTransport({ command: exe, args: [], env: { HOME: home }, stderr: 'pipe' });
  const client = new Client({ name: 'velloran-tests', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());

  assert.deepEqual(client.getServerVersion(), { name: 'velloran', version: '0.1.0' });
  assert.match(client.getInstructions(), /^Velloran transcribes audio files locally/);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, 'transcribe_audio');
  assert.deepEqual(tools[0].inputSchema.required, ['path']);
  assert.deepEqual(tools[0].inputSchema.properties.format.enum, ['text', 'srt', 'json']);

  assert.deepEqual(await client.ping(), {});

  const missing = await client.callTool({ name: 'transcribe_audio', arguments: {} });
  assert.equal(missing.isError, true);
  assert.deepEqual(missing.content, [{ type: 'text', text: 'missing required argument: path' }]);

  const folder = await client.callTool({ name: 'transcribe_audio', arguments: { path: home } });
  assert.equal(folder.isError, true);
  assert.equal(folder.content[0].text, `file not found: ${home}`);

  await assert.rejects(client.callTool({ name: 'Transcribe_Audio', arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /unknown tool: Transcribe_Audio/);
    return true;
  });

  // The server is still serving after the error.
  assert.deepEqual(await client.ping(), {});
});
