// download_model and cancel_download through the dispatcher against the loopback model server:
// the four flows with their events, one download at a time, cancel and resume.
#include "common/thread.h"
#include "shell/model_commands.h"
#include "support.h"

using namespace vl::testing;

namespace {

// Consecutive progress events with the same quant collapse into one entry, so the result is the
// order of the phases, not the number of events. For example aiengine, aiengine, vibevoice gives
// two entries, while a quant that came back after another one would be listed again.
std::vector<std::string> progress_quants(const std::vector<FakeShell::Event>& events) {
    std::vector<std::string> quants;
    for (auto& e : events)
        if (e.name == "model:progress") {
            std::string quant = json::parse(e.payload)["quant"];
            if (quants.empty() || quants.back() != quant) quants.push_back(quant);
        }
    return quants;
}

// Counts over the whole list, so a download that reported both a done and an error, or the same
// end twice, shows up as 2.
size_t end_events(const std::vector<FakeShell::Event>& events) {
    size_t n = 0;
    for (auto& e : events) n += is_end_event(e.name);
    return n;
}

// Matches the exact path against what the server has logged so far. A caller interested in one
// particular download has to clear the log before starting it.
bool requested(std::string_view path) {
    for (auto& r : model_server().server.requests())
        if (r.path == path) return true;
    return false;
}

}  // namespace

TEST(Download, VibeVoiceFetchesTheRuntimeFirstAndWritesItsManifestLast) {
    TestHome home;
    LightApp test;
    ModelServer& served = model_server();
    const fs::path pack = home.models / "vibevoice-v1";

    // The answer only says that the download was accepted. Its outcome arrives later as an end
    // event, which is why each successful call is followed by a wait.
    ASSERT_EQ(error_text(call(test.app, "download_model", {{"quant", "vibevoice"}})), "(success: null)");
    auto events = wait_for_end_events(test.shell, 1);
    // The runtime reports its progress under its own id, yet it gets no end event of its own: the
    // single one names the vibevoice request.
    EXPECT_EQ(progress_quants(events), (std::vector<std::string>{"aiengine", "vibevoice"}));
    EXPECT_EQ(end_events(events), 1u);
    EXPECT_EQ(events.back().name, "model:done");
    EXPECT_EQ(events.back().payload,
              R"({"quant":"vibevoice","path":")" + (pack / "vibevoice-manifest.json").string() + R"("})");
    EXPECT_EQ(slurp(pack / "vibevoice-manifest.json"), served.manifest_text);
    EXPECT_FALSE(fs::exists(pack / "vibevoice-manifest.json.part"));
    EXPECT_TRUE(fs::exists(home.llm / "bin" / "libllama.v0.9.0.so"));
    EXPECT_FALSE(fs::exists(home.llm / "llama-v0.9.0-linux-x64.zip"));
    EXPECT_EQ(test.usage_events(), (std::vector<std::string>{"model_download"}));
    // Row 6 is vibevoice in the fixed order of the listing.
    EXPECT_EQ(call(test.app, "list_models").value()[6]["installed"], true);

    // Again with the last file to fetch, cancelled while it arrives: no manifest.
    fs::remove(pack / "vibevoice-manifest.json");
    // The other pack files and the runtime stay from the first pass, which leaves this file and
    // the manifest to fetch.
    fs::remove(pack / "tokenizer.json");
    const std::string last = "/models/vibevoice-asr-streaming-1.5b/v1/tokenizer.json";
    // Sends 1000 bytes every 20 ms, so that the cancellation lands while the file is still
    // arriving.
    served.server.set_rules(json::array({{{"path", last}, {"chunk_bytes", 1000}, {"chunk_delay_ms", 20}}}));
    // Both logs still hold the first pass. Without clearing them, the waits below would be met at
    // once by the old request for the tokenizer and the old end event.
    test.shell.clear();
    served.server.clear_requests();
    ASSERT_EQ(error_text(call(test.app, "download_model", {{"quant", "vibevoice"}})), "(success: null)");
    ASSERT_TRUE(eventually([&] { return requested(last); }));
    ASSERT_EQ(error_text(call(test.app, "cancel_download")), "(success: null)");
    events = wait_for_end_events(test.shell, 1);
    EXPECT_EQ(last_end(events), std::make_pair(std::string("model:error"),
                                               json({{"quant", "vibevoice"}, {"message", "download cancelled"}})));
    EXPECT_EQ(end_events(events), 1u);
    EXPECT_FALSE(requested("/models/llama-v0.9.0-linux-x64.zip"));  // the runtime is there now
    EXPECT_FALSE(fs::exists(pack / "vibevoice-manifest.json"));
    EXPECT_FALSE(fs::exists(pack / "vibevoice-manifest.json.part"));
    EXPECT_EQ(call(test.app, "list_models").value()[6]["installed"], false);
}

TEST(Download, EachFlowInstallsWhereItsRowLooks) {
    TestHome home;
    LightApp test;
    struct Case {
        std::string quant;
        std::string end;      // the end event's name
        std::string outcome;  // its "path" or "message"
        // Runs after the end event, when the files must already be in their final place.
        std::function<void()> check;
    };
    const Case cases[] = {
        {"aiengine", "model:done", (home.llm / "bin").string(),
         [&] {
             EXPECT_EQ(slurp(home.llm / "bin" / "libggml.v0.9.0.so"), "ggml");
             EXPECT_FALSE(fs::exists(home.llm / "llama-v0.9.0-linux-x64.zip"));
             EXPECT_FALSE(fs::exists(home.llm / "bin" / "llama"));
         }},
        {"tts-basic", "model:done", (home.llm / "tts" / "basic").string(),
         [&] {
             EXPECT_EQ(slurp(home.llm / "tts" / "basic" / "espeak-ng-data" / "phondata"), "phonemes");
             EXPECT_FALSE(fs::exists(home.llm / "tts" / "basic" / "espeak-ng-1.51-linux-x64.zip"));
         }},
        {"tts-hq", "model:done", (home.llm / "tts" / "hq").string(),
         [&] { EXPECT_EQ(fs::file_size(home.llm / "tts" / "hq" / "LICENSE.txt"), 2000u); }},
        {"japanese", "model:done", (home.models / "other" / "japanese" / "ggml-japanese-q5_0.bin").string(),
         [&] {
             EXPECT_EQ(slurp(home.models / "other" / "japanese" / "calibration.f32"),
                       model_server().japanese["calibration.f32"]);
         }},
        {"mandarin", "model:error", "This model is not available to download yet.", [] {}},
    };
    // The shell's events are not cleared between cases, so each case waits for one more end than
    // the last: japanese, the fourth, waits for 4.
    size_t ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quant);
        ASSERT_EQ(error_text(call(test.app, "download_model", {{"quant", c.quant}})), "(success: null)");
        auto events = wait_for_end_events(test.shell, ++ended);
        auto [name, payload] = last_end(events);
        EXPECT_EQ(name, c.end);
        EXPECT_EQ(payload["quant"], c.quant);
        // A finished download carries "path" in its payload and a failed one "message", so the
        // expected end decides which key is compared.
        EXPECT_EQ(payload[c.end == "model:done" ? "path" : "message"], c.outcome);
        c.check();
    }
    auto ai = call(test.app, "ai_models").value();
    EXPECT_EQ(ai[0]["installed"], true);
    EXPECT_EQ(ai[4]["path"], (home.llm / "tts" / "basic").string());
    EXPECT_EQ(ai[5]["path"], (home.llm / "tts" / "hq").string());
    EXPECT_EQ(call(test.app, "list_models").value()[7]["installed"], true);
    // The count includes mandarin, whose download was accepted but ended in an error: usage does
    // not depend on success.
    EXPECT_EQ(test.usage_events().size(), std::size(cases));
}

TEST(Download, OneAtATimeAndACancelledFileResumes) {
    TestHome home;
    LightApp test;
    ModelServer& served = model_server();
    const fs::path target = home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf";
    const fs::path part = home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf.part";

    // Refused at once: an unknown id, and nothing running to cancel.
    EXPECT_EQ(error_text(call(test.app, "download_model", {{"quant", "Q8_0"}})), "unknown quantization: Q8_0");
    EXPECT_EQ(error_text(call(test.app, "download_model", {})), "command download_model missing required key quant");
    // Cancelling with no download running succeeds and does nothing.
    EXPECT_EQ(error_text(call(test.app, "cancel_download")), "(success: null)");
    EXPECT_TRUE(test.usage_events().empty());
    EXPECT_TRUE(test.shell.events().empty());

    // A download thread the system refuses: its text, and the slot is free again.
    auto factory = vl::replace_thread_factory(
        [](std::function<void()>) -> vl::Result<std::thread> { return vl::fail(vl::thread_refusal_text("no room")); });
    EXPECT_EQ(error_text(call(test.app, "download_model", {{"quant", "translate"}})),
              "unable to create a thread: no room");
    // The earlier factory has to be back before the next download, which needs a real thread. That
    // download being accepted also shows that the refused one did not keep the slot.
    vl::replace_thread_factory(factory);
    EXPECT_TRUE(test.usage_events().empty());

    // Slow enough that the download is still running during the two refusals below and when it is
    // cancelled.
    served.server.set_rules(
        json::array({{{"path", "/models/Hy-MT2-1.8B-Q4_K_M.gguf"}, {"chunk_bytes", 4096}, {"chunk_delay_ms", 10}}}));
    ASSERT_EQ(error_text(call(test.app, "download_model", {{"quant", "translate"}})), "(success: null)");
    EXPECT_EQ(error_text(call(test.app, "download_model", {{"quant", "japanese"}})), "a download is already in progress");
    EXPECT_EQ(error_text(call(test.app, "delete_models")), "wait for the running download to finish (or cancel it) first");
    EXPECT_EQ(test.usage_events(), (std::vector<std::string>{"model_download"}));

    // The end event's listener sends the next download at once: it is accepted and continues
    // the partial file; the one sent on that download's end is accepted too.
    uintmax_t kept = 0;
    // The promise carries the answer from the listener to the test. The listener writes kept
    // before it sets the value, so the test may read kept once get() has returned.
    std::promise<std::string> resumed;
    test.shell.listen("model:error", [&](const std::string&) {
        kept = fs::file_size(part);
        resumed.set_value(error_text(call(test.app, "download_model", {{"quant", "translate"}})));
    });
    std::promise<std::string> next;
    std::atomic<bool> done_seen{false};
    test.shell.listen("model:done", [&](const std::string&) {
        // Two done events follow, for translate and then tts-hq. The exchange lets only the first
        // one act; otherwise tts-hq would request itself again and the second set_value would
        // throw.
        if (!done_seen.exchange(true)) next.set_value(error_text(call(test.app, "download_model", {{"quant", "tts-hq"}})));
    });

    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        // While the file does not exist, file_size returns the largest uintmax_t, which is also
        // above 20000, so the error code must be checked too. It is read after the call that sets
        // it.
        return fs::file_size(part, ec) > 20000 && !ec;
    }));
    // Cleared before the cancellation, because the listener resumes at once and clearing later
    // could erase the resumed request, which must be the first one in the log.
    served.server.clear_requests();
    ASSERT_EQ(error_text(call(test.app, "cancel_download")), "(success: null)");
    EXPECT_EQ(resumed.get_future().get(), "(success: null)");
    auto events = wait_for_end_events(test.shell, 1);
    EXPECT_EQ(last_end(events).second, json({{"quant", "translate"}, {"message", "download cancelled"}}));
    // Strictly between the two bounds, the kept file is a real partial one, neither restarted from
    // nothing nor already complete.
    EXPECT_GT(kept, 20000u);
    EXPECT_LT(kept, served.translate.size());

    EXPECT_EQ(next.get_future().get(), "(success: null)");
    // The three ends are translate cancelled, translate done and tts-hq done.
    events = wait_for_end_events(test.shell, 3);
    EXPECT_EQ(slurp(target), served.translate);
    EXPECT_FALSE(fs::exists(part));
    auto requests = served.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, "/models/Hy-MT2-1.8B-Q4_K_M.gguf");
    // Byte offsets start at zero, so the size kept is also the first missing byte: with 24576
    // bytes on disk the header is "bytes=24576-".
    EXPECT_EQ(requests.front().header("Range").value_or(""), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(last_end(events).second, json({{"quant", "tts-hq"}, {"path", (home.llm / "tts" / "hq").string()}}));
    EXPECT_EQ(test.usage_events(), (std::vector<std::string>{"model_download", "model_download"}));
}

// A download that ends after the handle's state pointer has been cleared (as a quit or a test's
// teardown does) ends on the state it began with: its end event, and its slot emptied.
TEST(Download, ADownloadEndingAfterTheHandleLetGoOfTheStateEndsCleanly) {
    TestHome home;
    LightApp test;
    model_server().server.set_rules(
        json::array({{{"path", "/models/Hy-MT2-1.8B-Q4_K_M.gguf"}, {"chunk_bytes", 65536}, {"chunk_delay_ms", 50}}}));
    ASSERT_EQ(error_text(call(test.app, "download_model", {{"quant", "translate"}})), "(success: null)");
    // The partial file shows that the download thread is at work before the pointer is cleared.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf.part"); }));
    test.app.state.store(nullptr);  // while the download runs
    auto events = wait_for_end_events(test.shell, 1);
    EXPECT_EQ(last_end(events).first, "model:done");
    test.app.state.store(&test.state());
    // The slot is shared with the download thread, so it is read under its mutex. No further wait
    // is needed, as the slot is emptied before the end event goes out; the resume from a listener
    // in the test above relies on the same order.
    std::lock_guard lock(test.state().download_mutex);
    EXPECT_EQ(test.state().download, nullptr);
}
