// velloran-mcp driven by the real MCP SDK client over standard input and output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { CheckedTransport } from './checked_transport.mjs';

const exe = process.env.VELLORAN_MCP;

test('the MCP SDK client connects, lists, pings and calls', async (t) => {
  assert.ok(exe, 'VELLORAN_MCP names the server binary');
  // A private HOME: the SDK passes the child only HOME and a few variables (and the transport
  // the sanitizer options).
  const home = mkdtempSync(join(tmpdir(), 'velloran-mcp-node-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));

  const transport = new CheckedTransport({ command: exe, args: [], env: { HOME: home } });
  const client = new Client({ name: 'velloran-tests', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => transport.closeAndCheck());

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

// Only HOME reaches the server: it finds the desktop application's settings and engine folder
// through the XDG defaults under it.
test('transcribe_audio through the SDK client with the stand-in engine', async (t) => {
  const build = process.env.VELLORAN_BUILD_DIR;
  assert.ok(build, 'VELLORAN_BUILD_DIR names the build folder');
  const home = mkdtempSync(join(tmpdir(), 'velloran-mcp-node-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const config = join(home, '.config', 'com.olvenmark.stt');
  const cuda = join(home, '.local', 'share', 'com.olvenmark.stt', 'engine', 'cuda');
  mkdirSync(config, { recursive: true });
  mkdirSync(cuda, { recursive: true });
  const model = join(build, 'fixtures', 'engine', 'standard.gguf');
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ modelPath: model, gpu: null }));
  copyFileSync(join(build, 'engine', 'libparakeet.so'), join(cuda, 'libparakeet.so'));

  const transport = new CheckedTransport({ command: exe, args: [], env: { HOME: home } });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'velloran-tests', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => transport.closeAndCheck());

  const audio = (name) => join(build, 'fixtures', 'audio', name);
  for (const name of ['speech.wav', 'speech.mp3', 'speech.flac', 'speech.ogg', 'speech.m4a', 'speech_44k_stereo.wav']) {
    const text = await client.callTool({ name: 'transcribe_audio', arguments: { path: audio(name) } });
    assert.equal(text.isError, false, `${name}: ${text.content[0].text}`);
    assert.equal(text.content[0].text, 'alpha bravo charlie delta', name);

    const srt = await client.callTool({ name: 'transcribe_audio', arguments: { path: audio(name), format: 'srt' } });
    assert.equal(srt.isError, false);
    assert.match(srt.content[0].text, /^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\nalpha bravo charlie\n\n2\n[^\n]+\ndelta\n\n$/, name);

    const json = await client.callTool({ name: 'transcribe_audio', arguments: { path: audio(name), format: 'json', language: 'en' } });
    assert.equal(json.isError, false);
    const [clip] = JSON.parse(json.content[0].text);
    assert.equal(clip.language, 'en');
    assert.deepEqual(clip.words.map((w) => w.w), ['alpha', 'bravo', 'charlie', 'delta'], name);
    assert.ok(clip.words.every((w) => w.start < w.end), name);
  }
  await transport.closeAndCheck();
  // Loaded once, from the engine folder and the settings' model, for all eighteen calls.
  assert.equal(stderr, `[velloran-mcp] engine ${join(cuda, 'libparakeet.so')} model ${model}\n`);
});
