// VibeVoice downloaded and used: with no language-model runtime installed, "Download" on the
// VibeVoice entry of the Settings view fetches the runtime and then the pack from the loopback
// model server, showing the progress of both on that entry, and switches to it; a file dropped on
// the window is then transcribed with speaker labels into the Files view and the library, and one
// whose audio breaks part way keeps what was transcribed before the break.
#include <cmath>

#include "ai_steps.h"

using namespace e2e;

namespace {

const fs::path app_data = "data/com.olvenmark.stt";
const std::string runtime_package = "llama-v0.9.0-linux-x64.zip";
const std::string pack_base = "/models/vibevoice-asr-streaming-1.5b/v1/";

// What the VibeVoice entry's control shows: its progress bar's label, or its button's text.
const std::string entry_control =
    "(() => { const c = document.querySelector('[data-model=vibevoice] .control'); const p = c?.querySelector('progress'); "
    "return p ? p.getAttribute('aria-label') : c?.innerText.trim(); })()";

}  // namespace

TEST_F(Journey, VibeVoiceIsDownloadedWithItsRuntimeAndTranscribesAFileWithSpeakers) {
    ModelServer models(home_ / "model-server");
    // The runtime arrives over about two seconds, so that its part of the progress shows.
    models.slow(runtime_package, 1 << 20, 60);
    auto app = start({}, {models.env(), "-LLM_DIR"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    EXPECT_EQ(app->invoke("ai_status")["ok"]["engine"], false);

    // Settings → Other models → "Download" on VibeVoice. Each progress event is recorded with
    // what the entry shows once the page has updated for it (its update runs as a microtask
    // queued while the event is handled, before the one that records).
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    ASSERT_TRUE(app->click("details.other-models summary", "Other models"));
    ASSERT_TRUE(app->wait_for("main", "return " + entry_control + " === 'Download';")) << app->text();
    ASSERT_TRUE(record_changes(*app, "__entry", entry_control));
    app->eval("main", "window.__progress = []; const deliver = window.__velloranEvent; window.__velloranEvent = (e, p) => { "
                      "deliver(e, p); if (e === 'model:progress') queueMicrotask(() => window.__progress.push({quant: p.quant, "
                      "received: p.received, total: p.total, shown: " + entry_control + "})); }; return true;");
    ASSERT_TRUE(app->click("[data-model=vibevoice] button", "Download"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.settings-view > .note')?.innerText === "
                                      "'Model downloaded and switched.';",
                              120s))
        << app->text() << app->log();

    // The runtime first, then the pack; every progress of both shown on the VibeVoice entry.
    const std::vector<std::string> paths = fetched(models);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), ModelServer::path(runtime_package));
    for (size_t i = 1; i < paths.size(); ++i) EXPECT_TRUE(paths[i].starts_with(pack_base)) << paths[i];
    const json progress = recorded(*app, "__progress");
    std::vector<std::string> parts;
    bool runtime_part_way = false;
    for (const json& p : progress) {
        if (parts.empty() || parts.back() != p["quant"]) parts.push_back(p["quant"]);
        if (p["quant"] == "aiengine" && p["received"] > 0 && p["received"] < p["total"]) runtime_part_way = true;
        EXPECT_EQ(p["shown"], "Downloading VibeVoice") << p;
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"aiengine", "vibevoice"})) << progress;
    EXPECT_TRUE(runtime_part_way) << progress;
    // From the click on, the entry shows the download and then, while the switch loads the
    // model, never "Download" again.
    ASSERT_TRUE(recorded_last(*app, "__entry", "Active")) << app->text() << recorded(*app, "__entry");
    json entry = recorded(*app, "__entry");
    if (!entry.empty() && entry[0] == "Download") entry.erase(0);
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.front(), "Downloading VibeVoice") << entry;
    EXPECT_EQ(entry.back(), "Active") << entry;
    EXPECT_EQ(std::find(entry.begin(), entry.end(), json("Download")), entry.end()) << entry;

    // The pack is the model in use, and the runtime is installed.
    const fs::path manifest = home_ / app_data / "models/vibevoice-v1/vibevoice-manifest.json";
    EXPECT_EQ(json::parse(read_file(settings_file())).value("modelPath", ""), manifest.string());
    EXPECT_EQ(app->invoke("ai_status")["ok"]["engine"], true);
    EXPECT_TRUE(fs::exists(home_ / app_data / "llm/bin/libllama.v0.9.0.so"));
    app->screenshot("vibevoice-downloaded");

    // A file dropped on the window: the Files view shows its turns with speaker chips, and the
    // library stores the same turns with their speakers. The generated decoder writes
    // "Speaker 1: hello world." for every window; the pages number the model's speakers from 1
    // for its 0.
    const std::string wav = vl::fixture::audio_fixture("speech.wav").string();
    app->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {wav}}}}});
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.job-card .job-status')?.innerText.toLowerCase() "
                                      "=== 'done';",
                              120s))
        << app->text() << app->log();
    const json shown = app->eval("main", "return [...document.querySelectorAll('.job-card .transcript p')].map(p => ({"
                                         "label: p.querySelector('.speaker-chip')?.innerText ?? null, text: [...p.childNodes]"
                                         ".filter(n => n.nodeType === Node.TEXT_NODE).map(n => n.textContent).join('').trim()}));")
                           ["value"];
    ASSERT_FALSE(shown.empty()) << app->text();
    for (const json& turn : shown) EXPECT_EQ(turn, json({{"label", "Speaker 2"}, {"text", "hello world."}})) << shown;
    ASSERT_TRUE(app->wait_for_library("r.length === 1 && r[0].durationMs !== null", 30s))
        << app->invoke("library_list").dump();
    const json session = app->invoke("library_list")["ok"][0];
    EXPECT_EQ(session["kind"], "file");
    EXPECT_EQ(session["source"], "speech.wav");
    const json detail = app->invoke("library_get", {{"session", session["id"]}})["ok"];
    json stored = json::array();
    for (const json& line : detail["lines"])
        stored.push_back({{"label", line["speaker"].is_null() ? json() : json("Speaker " + std::to_string(line["speaker"].get<int>() + 1))},
                          {"text", trimmed(line["text"])}});
    EXPECT_EQ(stored, shown);
    app->screenshot("vibevoice-file");

    // A file whose audio turns to NaN at 8 s: the two windows before it are shown and stored,
    // and its card says where the transcription stopped and why.
    std::vector<float> take(16000 * 16);
    for (size_t i = 0; i < take.size(); ++i) take[i] = 0.1f * std::sin(float(i) * 0.05f);
    take[16000 * 8] = NAN;
    const fs::path broken = home_ / "long-take.wav";
    ASSERT_TRUE(vl::fixture::write_wav(broken, take, 16000, 1, vl::fixture::WavSample::f32));
    app->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {broken.string()}}}}});
    const std::string card = "[...document.querySelectorAll('.job-card')].find(c => c.querySelector('.job-name')?.innerText "
                             "=== 'long-take.wav')";
    ASSERT_TRUE(app->wait_for("main", "const c = " + card + "; return !!c && ['done', 'error'].includes(c.querySelector("
                                      "'.job-status').innerText.toLowerCase());",
                              120s))
        << app->text() << app->log();
    const json kept = app->eval("main", "const c = " + card + "; return {status: c.querySelector('.job-status').innerText"
                                        ".toLowerCase(), error: c.querySelector('.job-error')?.innerText ?? null, turns: c"
                                        ".querySelectorAll('.transcript p:not(.section-break)').length};")["value"];
    EXPECT_EQ(kept, json({{"status", "done"},
                          {"error", "Transcribed up to 0:05. The rest of the file was not transcribed: audio contains "
                                    "non-finite samples"},
                          {"turns", 2}}));
    ASSERT_TRUE(app->wait_for_library("r.length === 2 && r.every(s => s.durationMs !== null)", 30s))
        << app->invoke("library_list").dump();
    const json sessions = app->invoke("library_list")["ok"];
    json partial;
    for (const json& s : sessions)
        if (s["source"] == "long-take.wav") partial = s;
    ASSERT_FALSE(partial.is_null());
    EXPECT_EQ(partial["durationMs"], 5867);
    EXPECT_EQ(app->invoke("library_get", {{"session", partial["id"]}})["ok"]["lines"].size(), 2u);
    app->screenshot("vibevoice-file-cut-short");
    EXPECT_EQ(app->quit(), 0);
}
