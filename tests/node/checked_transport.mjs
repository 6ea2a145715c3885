// The SDK's stdio transport with the server's end checked, as the C++ tests check their children:
// a server that a signal ended prints the line the test runner never forgives,
//   CRASH: <program> ended by signal <N> (<signal text>)
// (through tests/fixtures/desktop/crash_line.py), and fails the test. The server keeps the
// test's sanitizer options, which the SDK would not pass on, and what it wrote on stderr reaches
// the test's output when it crashed, a sanitizer reported or a helper process of it crashed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeSync } from 'node:fs';
import { constants } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const crashLine = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'desktop', 'crash_line.py');

// Whether the server's output holds a sanitizer report or a helper process of its own that a
// signal ended (the crash line of that helper is printed then); crash_line.py reads the markers.
function outputHasFaults(program, text) {
  const check = spawnSync('/usr/bin/python3', [crashLine, '--output', program],
                          { input: text, stdio: ['pipe', 'inherit', 'inherit'] });
  return check.status !== 0;
}

// The test's own sanitizer settings (ASAN_OPTIONS, LSAN_OPTIONS, ...).
function sanitizerOptions() {
  return Object.fromEntries(Object.entries(process.env).filter(([name]) => /SAN_(OPTIONS|SYMBOLIZER_PATH)$/.test(name)));
}

function showStderr(program, text) {
  if (text) writeSync(2, `--- stderr of ${program} ---\n${text}${text.endsWith('\n') ? '' : '\n'}--- end ---\n`);
}

export class CheckedTransport extends StdioClientTransport {
  // As StdioClientTransport; the server's stderr is always piped (and readable as `stderr`).
  constructor(params) {
    super({ ...params, env: { ...sanitizerOptions(), ...params.env }, stderr: 'pipe' });
    this.program = basename(params.command);
    this.stderrText = '';
    this.closing = false;
    this.stderr.on('data', (chunk) => { this.stderrText += chunk; });
  }

  async start() {
    await super.start();
    // The SDK keeps the server's ChildProcess in _process; it cannot have ended before 'spawn'.
    const server = this._process;
    this.ended = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  }

  async close() {
    this.closing = true;
    await super.close();
  }

  // Closes the connection and checks, once, how the server ended: by itself with exit code 0, or
  // by the SIGTERM or SIGKILL the SDK sends a server that does not end once its input closed.
  closeAndCheck() {
    this.checked ??= this.#closeAndCheck();
    return this.checked;
  }

  async #closeAndCheck() {
    await this.close();
    const { code, signal } = await this.ended;
    const sentBySdk = signal === 'SIGTERM' || signal === 'SIGKILL';
    if (signal && !sentBySdk) {
      spawnSync('/usr/bin/python3', [crashLine, '--any-signal', this.program, String(128 + constants.signals[signal])],
                { stdio: ['ignore', 'inherit', 'inherit'] });
      showStderr(this.program, this.stderrText);
      assert.fail(`${this.program} ended by ${signal}`);
    }
    if (outputHasFaults(this.program, this.stderrText)) {
      showStderr(this.program, this.stderrText);
      assert.fail(`a sanitizer reported in ${this.program}, or a helper process of it crashed`);
    }
    if (!signal) assert.equal(code, 0, `${this.program}'s exit code`);
  }
}
