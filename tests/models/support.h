// What the model command tests share: a private home, a loopback model server with every file
// the tests download and the catalogue file that points the process at it, application handles
// with and without the inference worker, and waits for events.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/app_state.h"
#include "models/catalogue.h"
#include "shell/commands.h"
#include "stt/stt.h"
#include "tests/app/fake_shell.h"
#include "tests/downloads/support.h"
#include "tests/fixtures/http/http_fixture.h"
#include "tests/maintenance/file_helpers.h"

namespace vl::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The loopback model server of this process and the catalogue file naming it. Made on first
// use, before anything reads the catalogue, and kept until the process ends.
struct ModelServer {
    // Declared first, so it exists before the constructor body writes the two zip archives and
    // catalogue.json into it.
    ScratchDir dir{"model-server"};
    HttpFixture server;
    std::map<std::string, std::string> japanese;   // file name -> content
    std::map<std::string, std::string> vibevoice;  // in manifest order below
    // The constructor walks this vector instead of the map when it builds the manifest. The map
    // sorts by name and would put acoustic.onnx before decoder-q4_k_m.gguf.
    std::vector<std::string> vibevoice_order = {"decoder-q4_k_m.gguf", "acoustic.onnx", "tokenizer.json"};
    // The manifest as one finished string. The catalogue carries it as a string value, JSON text
    // within JSON, not as a nested object.
    std::string manifest_text;
    // Kept as a member so that a test can compare a downloaded file with the bytes that were
    // served.
    std::string translate = pattern_bytes(400000, 7);

    // Each group of files is put on the server and described from the same strings, then the
    // catalogue is written, and only then does the environment point to it. A description made
    // from other bytes than those served would not match the download.
    ModelServer() {
        japanese = {{"calibration-LICENSE.txt", "calibration licence\n"},
                    {"calibration.f32", calibration_audio()},
                    {"calibration.txt", "ten seconds of a tone\n"},
                    {"ggml-japanese-q5_0.bin", slurp(MODEL_FIXTURES "/whisper-forced.bin")},
                    {"NOTICE.txt", "notice\n"}};
        // The list below sets the order of the entries. Iterating over the map would move
        // NOTICE.txt to the front, because capitals sort before small letters.
        json japanese_files = json::array();
        for (const char* name : {"calibration-LICENSE.txt", "calibration.f32", "calibration.txt", "ggml-japanese-q5_0.bin",
                                 "NOTICE.txt"}) {
            server.write_file(std::string("models/other/japanese/") + name, japanese[name]);
            japanese_files.push_back(artifact(name, japanese[name]));
        }

        json manifest_files = json::array();
        // Size and content both follow from the seed: the three files get the size arguments
        // 71000, 72000 and 73000 with the seeds 11, 12 and 13, so no two of them can be mistaken
        // for each other.
        unsigned seed = 11;
        for (const std::string& name : vibevoice_order) {
            vibevoice[name] = pattern_bytes(60000 + seed * 1000, seed);
            ++seed;
            server.write_file("models/vibevoice-asr-streaming-1.5b/v1/" + name, vibevoice[name]);
            manifest_files.push_back(artifact(name, vibevoice[name]));
        }
        // Dumped once with an indent of two and reused as it is, so that a test can compare the
        // text byte for byte.
        manifest_text = json{{"schema", 1},
                             {"model_id", "vibevoice"},
                             {"decoder", "decoder-q4_k_m.gguf"},
                             {"files", manifest_files},
                             {"reference_revision", "r1"},
                             {"source_revision", "s1"},
                             {"parity_verified", true}}
                            .dump(2);

        json files = json::array();
        // Serves one file below models/ and lists it in `files` under the same relative name, so
        // that the path on the server and the name in the catalogue cannot drift apart.
        auto serve = [&](const std::string& name, const std::string& content) {
            server.write_file("models/" + name, content);
            files.push_back(artifact(name, content));
        };
        serve("llama-v0.9.0-linux-x64.zip",
              zip_bytes(dir.path(), {{"entries", {{{"name", "llama/libllama.v0.9.0.so"}, {"data", "runtime"}},
                                                  {{"name", "llama/libggml.v0.9.0.so"}, {"data", "ggml"}}}}},
                        "runtime.zip"));
        // The octal mode 0100755 marks a regular file that its owner, group and others may
        // execute; the data entry carries no mode.
        serve("velloran/espeak-ng/espeak-ng-1.51-linux-x64.zip",
              zip_bytes(dir.path(), {{"entries", {{{"name", "espeak-ng"}, {"data", "#!/bin/sh\n"}, {"mode", 0100755}},
                                                  {{"name", "espeak-ng-data/phondata"}, {"data", "phonemes"}}}}},
                        "basic.zip"));
        // Counts up for each voice file. All of them get the same size argument, 2000, so the seed
        // alone tells their contents apart.
        unsigned hq_seed = 100;
        // The names come from the built-in catalogue, read here before VELLORAN_CATALOGUE is set
        // below. The call at(1) throws if there is no second voice pack, which stops the setup at
        // once instead of serving a wrong set.
        const Catalogue built_in = read_catalogue(std::nullopt).value();
        for (const Artifact& file : built_in.voice_packs.at(1).files)
            serve("velloran/supertonic-3-int8/" + file.name, pattern_bytes(2000, hq_seed++));
        serve("Hy-MT2-1.8B-Q4_K_M.gguf", translate);

        // A SHA-256 digest written in hex has 64 characters.
        const std::string zero(64, '0');
        // Only the japanese entry lists files that this constructor has put on the server. The
        // mandarin entry has an empty list, and the english one gives names and sizes whose
        // content is not written here.
        json registry = json::array();
        registry.push_back({{"id", "japanese"}, {"name", "Japanese"}, {"description", "Japanese speech."},
                            {"languages", {"ja"}}, {"engine", "whisper-ggml"}, {"file", "ggml-japanese-q5_0.bin"},
                            {"r2Base", "{models}/other/japanese"}, {"estimatedSizeMb", 539}, {"files", japanese_files}});
        registry.push_back({{"id", "mandarin"}, {"name", "Mandarin"}, {"description", "Mandarin speech."},
                            {"languages", {"zh"}}, {"engine", "whisper-ggml"}, {"file", "ggml-mandarin-q5_0.bin"},
                            {"r2Base", "{models}/other/mandarin"}, {"estimatedSizeMb", 575}, {"files", json::array()}});
        registry.push_back({{"id", "english"}, {"name", "English"}, {"description", "English speech."},
                            {"languages", {"en"}}, {"engine", "parakeet-gguf"}, {"file", "phonon-2-q5_k.gguf"},
                            {"r2Base", "{models}/other/english"}, {"estimatedSizeMb", 741},
                            {"files", {{{"name", "NOTICE.txt"}, {"bytes", 22381}, {"sha256", zero}},
                                       {{"name", "phonon-2-q5_k.gguf"}, {"bytes", 741867360}, {"sha256", zero}}}}});

        fs::path catalogue_file = dir.path() / "catalogue.json";
        // The root is the address of the running fixture, known only at run time, which is why the
        // catalogue is generated for each process.
        put_file(catalogue_file, json{{"root", server.base_url()},
                                      {"registry", registry},
                                      {"vibevoiceManifest", manifest_text},
                                      {"files", files}}
                                     .dump());
        // Set after the file is complete. The last argument replaces a value inherited from the
        // caller's environment.
        setenv("VELLORAN_CATALOGUE", catalogue_file.c_str(), 1);
    }
};

// The local static is built by the first call, even if several threads make it at once, and every
// source file that includes this header gets the same object. Rules and recorded requests are
// therefore shared between tests until something clears them.
inline ModelServer& model_server() {
    static ModelServer served;
    return served;
}

// A private home whose data folders the application uses, with the server in place.
struct TestHome {
    // The paths below are initialised in the order of declaration: `local` and `roaming` need
    // `dir`, while `models` and `llm` need `local`. Moving one above its source would read an
    // unbuilt member.
    ScratchDir dir{"models"};
    fs::path local = dir.path() / "local" / "com.olvenmark.stt";
    fs::path roaming = dir.path() / "roaming" / "com.olvenmark.stt";
    fs::path models = local / "models";
    fs::path llm = local / "llm";

    TestHome() {
        // Builds the server and sets its catalogue variable before the test can touch the
        // application.
        model_server();
        // These variables belong to the whole process and stay set when this object goes; the next
        // TestHome overwrites them with its own folders.
        setenv("HOME", dir.path().c_str(), 1);
        // The XDG variables name the parent folders; `roaming` and `local` above already include
        // the application's own folder name.
        setenv("XDG_CONFIG_HOME", (dir.path() / "roaming").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir.path() / "local").c_str(), 1);
        // A loopback address keeps calls to this base on the machine.
        setenv("OLVENMARK_API_BASE", "http://127.0.0.1:9", 1);
        // Values inherited from the developer's shell must not steer the tests.
        for (const char* name : {"STT_MODEL", "STT_DLL", "LLM_DIR", "STT_TTS_ROOT"})
            unsetenv(name);
        // The server outlives each home, so rules and requests of an earlier test would otherwise
        // show up in this one.
        model_server().server.clear_rules();
        model_server().server.clear_requests();
    }
};

// An application handle with its state but without the inference worker: the worker's requests
// and the usage events are kept for the test to read.
struct LightApp {
    // Declared before `app`, which holds plain pointers to it: members are destroyed in reverse
    // order, so the shell is still there while the application goes.
    FakeShell shell;
    App app;
    Receiver<WorkerRequest> requests;
    Receiver<TelemetryMessage> usage;

    LightApp() {
        // Both pointers lead into this same object, so a LightApp must stay where it was built.
        app.shell = &shell;
        app.events = &shell;
        app.with_tray = false;
        app.state_owner = std::make_unique<AppState>();
        // The state gets the sending end, as if a worker were listening, but no thread takes from
        // the other end. Requests stay queued until the test reads them.
        auto worker = make_channel<WorkerRequest>();
        app.state_owner->worker = std::move(worker.sender);
        requests = std::move(worker.receiver);
        auto telemetry = make_channel<TelemetryMessage>();
        app.state_owner->telemetry.sender = std::move(telemetry.sender);
        usage = std::move(telemetry.receiver);
        // Published last, once both senders are in place, so that code reaching the state through
        // `app.state` finds it complete.
        app.state.store(app.state_owner.get());
    }
    AppState& state() { return *app.state_owner; }

    // Empties the queue without waiting: a second call returns just the events sent since the
    // first. Messages of another kind than Event are taken out too and dropped.
    std::vector<std::string> usage_events() {
        std::vector<std::string> names;
        while (auto message = usage.try_recv())
            if (auto* event = std::get_if<Event>(&*message)) names.push_back(event->e);
        return names;
    }
};

// The command's answer as the page receives it, keys in the order sent.
inline CommandResult call_ordered(App& app, std::string_view name, json args = json::object()) {
    // The callback refers to this local promise. Waiting on the future below keeps it alive until
    // the answer has come, also when a command answers from another thread. A command must answer
    // exactly once: a second answer would make set_value throw, and without one the wait does not
    // end.
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    if (!dispatch_command(app, name, args, [&](CommandResult r) { answer.set_value(std::move(r)); }))
        return fail("Command " + std::string(name) + " not found");
    return future.get();
}

// Parsing into `json` sorts the object keys, so a test that checks their order needs call_ordered
// instead.
inline Result<json> call(App& app, std::string_view name, json args = json::object()) {
    auto answer = call_ordered(app, name, std::move(args));
    if (!answer) return fail(answer.error());
    return json::parse(answer->dump());
}

// An unexpected success becomes a text with its payload, so that a comparison with the expected
// error fails and shows what came back.
inline std::string error_text(const Result<json>& r) { return r ? "(success: " + r->dump() + ")" : r.error(); }

inline bool is_end_event(const std::string& name) { return name == "model:done" || name == "model:error"; }

// Waits until `count` end events have been sent; every event so far, in order.
inline std::vector<FakeShell::Event> wait_for_end_events(FakeShell& shell, size_t count) {
    // After 60 seconds the events seen so far are returned without an error, so the caller has to
    // check that the expected end event is among them.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
        auto events = shell.events();
        size_t ends = 0;
        // The whole list is counted afresh on each pass; a match adds one, anything else zero.
        for (auto& e : events) ends += is_end_event(e.name);
        if (ends >= count || std::chrono::steady_clock::now() > deadline) return events;
        std::this_thread::sleep_for(5ms);
    }
}

// The last end event as {name, payload}.
inline std::pair<std::string, json> last_end(const std::vector<FakeShell::Event>& events) {
    // Searches from the back, so progress events sent after the end event do not hide it. Without
    // an end event the name is "(none)" and the payload null.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (is_end_event(it->name)) return {it->name, json::parse(it->payload)};
    return {"(none)", nullptr};
}

// Polls every 5 ms and returns false once the limit has passed. The predicate is tried before the
// clock is looked at, so it runs at least once even with a limit of zero.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace vl::testing
