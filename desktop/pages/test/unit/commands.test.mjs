// The command names the pages call against the back end's command table: a name the back end
// does not have answers "Command … not found" to the user.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { COMMANDS_TO_COME } from "../../src/lib/commands.ts";

const SRC = join(import.meta.dirname, "../../src");
const TABLE = join(import.meta.dirname, "../../../src/shell/commands.cpp");

// The list of commands still to come only shrinks: a name leaves it when its command lands.
const TO_COME_AT_MOST = [];

async function pageSources(dir) {
  const texts = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && /\.(ts|svelte)$/.test(entry.name) && entry.name !== "commands.ts")
      texts.push(await readFile(join(entry.parentPath, entry.name), "utf8"));
  }
  return texts.join("\n");
}

// Every snake_case string literal of the pages names a command: invoked directly, or handed to
// a helper that invokes it ("mcp_add_claude", "llm_translate").
const invokedNames = (source) =>
  new Set([...source.matchAll(/["'`]([a-z]+(?:_[a-z]+)+)["'`]/g)].map((m) => m[1]));

const tableNames = (source) => new Set([...source.matchAll(/^\s*\{"([a-z_]+)", CommandKind::/gm)].map((m) => m[1]));

test("every command the pages call is in the back end's table or still to come", async () => {
  const table = tableNames(await readFile(TABLE, "utf8"));
  assert.ok(table.has("get_settings") && table.has("start_listening"), "the table was read");
  const invoked = invokedNames(await pageSources(SRC));
  assert.ok(invoked.has("mcp_add_claude") && invoked.has("library_add_line"), "the pages were read");

  const missing = [...invoked].filter((name) => !table.has(name) && !COMMANDS_TO_COME.includes(name));
  assert.deepEqual(missing, [], "called by the pages, but neither in the table nor still to come");
  const landed = COMMANDS_TO_COME.filter((name) => table.has(name));
  assert.deepEqual(landed, [], "in the table now: take them off the list in src/lib/commands.ts");
  const added = COMMANDS_TO_COME.filter((name) => !TO_COME_AT_MOST.includes(name));
  assert.deepEqual(added, [], "the list of commands still to come only shrinks");
});

test("the reading of names catches what the table lacks", () => {
  const table = tableNames('  {"get_settings", CommandKind::main, false, get_settings_command},\n');
  assert.deepEqual([...table], ["get_settings"]);
  const invoked = invokedNames('invoke("delete_models"); changeClaude("mcp_add_claude", "Added."); ui.view = "listen";');
  assert.deepEqual([...invoked].filter((n) => !table.has(n)), ["delete_models", "mcp_add_claude"]);
});
