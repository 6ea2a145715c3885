import assert from "node:assert/strict";
import { test } from "node:test";
import {
  knownSpeakers, levelPercent, sessionClock, sessionElapsed, speakerColour, speakerName, speakerRuns, transcriptText,
} from "../../src/lib/transcript.ts";

const line = (parts, extra = {}) => ({ key: 1, at: 0, parts: parts.map(([seq, text, gen = 1, speaker]) => ({ seq, text, gen, ...(speaker !== undefined && { speaker }) })), ...extra });

test("speaker runs: unknown text joins the run before it, a run without speaker adopts the next", () => {
  for (const [name, parts, bySeq, runs] of [
    ["nothing known", [[0, "a "], [1, "b"]], {}, [[null, "a b"]]],
    ["one speaker", [[0, "a "], [1, "b"]], { 0: 1, 1: 1 }, [[1, "a b"]]],
    ["unknown joins", [[0, "a "], [1, "b "], [2, "c"]], { 0: 0, 2: 1 }, [[0, "a b "], [1, "c"]]],
    ["null adopts", [[0, "a "], [1, "b"]], { 0: null, 1: 2 }, [[2, "a b"]]],
    ["absent first adopts", [[0, "a "], [1, "b"]], { 1: 2 }, [[2, "a b"]]],
    ["change starts a run", [[0, "a "], [1, "b "], [2, "c"]], { 0: 0, 1: 1, 2: 0 }, [[0, "a "], [1, "b "], [0, "c"]]],
    ["null after a speaker starts a run", [[0, "a "], [1, "b"]], { 0: 0, 1: null }, [[0, "a "], [null, "b"]]],
  ]) {
    assert.deepEqual(
      speakerRuns(line(parts), bySeq, 1).map((r) => [r.speaker, r.text]),
      runs,
      name,
    );
  }
  // VibeVoice turns carry their own speaker.
  assert.deepEqual(speakerRuns(line([[5, "hi"]], { nativeSpeaker: 3 }), { 5: 0 }, 1), [{ speaker: 3, text: "hi" }]);
});

test("lines of an earlier session keep their speakers when seq values restart", () => {
  const old = line([[0, "old ", 1, 2], [1, "text", 1]]);
  const fresh = line([[0, "new", 2]]);
  const bySeq = { 0: 0 };
  assert.deepEqual(speakerRuns(old, bySeq, 2), [{ speaker: 2, text: "old text" }]);
  assert.deepEqual(speakerRuns(fresh, bySeq, 2), [{ speaker: 0, text: "new" }]);
});

test("names, known speakers and the copied transcript", () => {
  assert.equal(speakerName(0, {}), "Speaker 1");
  assert.equal(speakerName(1, { 1: "  Ana " }), "Ana");
  assert.equal(speakerName(1, { 1: "  " }), "Speaker 2");
  assert.deepEqual(knownSpeakers({ 4: 2, 1: null, 2: 0, 3: 2, 9: 10 }), [0, 2, 10]);
  const lines = [
    line([[0, " Hello "], [1, "there"]]),
    line([[2, "  "]]),
    line([[3, "Bye"]], { nativeSpeaker: 1, epoch: 0 }),
  ];
  assert.equal(
    transcriptText(lines, "  still talking ", { 0: 0, 1: 1 }, { 0: "Ana" }, 1),
    "Ana: Hello\nSpeaker 2: there\nSpeaker 2: Bye\nstill talking",
  );
  assert.equal(transcriptText([], "  ", {}, {}, 1), "");
  assert.equal(speakerColour(9), "#55b586");
});

test("session time and level meter", () => {
  for (const [ms, text] of [[0, "0:00"], [-5000, "0:00"], [59_999, "0:59"], [61_000, "1:01"], [75 * 60_000, "75:00"]]) {
    assert.equal(sessionClock(ms), text);
  }
  assert.equal(sessionElapsed(null, null, true, 5000), 0);
  assert.equal(sessionElapsed(1000, null, true, 5000), 4000);
  assert.equal(sessionElapsed(1000, 3000, false, 5000), 2000);
  assert.equal(sessionElapsed(1000, null, false, 5000), 0);
  assert.equal(levelPercent(0), 0);
  assert.equal(levelPercent(0.25), 65);
  assert.equal(levelPercent(1), 100);
});
