// set_active_model on the real inference worker with the stand-in engine's generated models
// installed as built-in models, and a registry model made of a generated Whisper model.
#include "core/settings.h"
#include "shell/model_commands.h"
#include "shell/setup.h"
#include "support.h"

using namespace vl::testing;

namespace {

std::string model_file(std::string_view quant) {
    return "nemotron-3.5-asr-streaming-0.6b-" + std::string(quant) + ".gguf";
}

std::string worker_state(vl::App& app) { return app.state.load()->status->get().state; }

// The worker answers a switch before it publishes its state again: the answer, once it is
// idle, so that the next switch is not refused as busy.
std::string switch_to(vl::App& app, std::string_view quant) {
    std::string answer = error_text(call(app, "set_active_model", {{"quant", quant}}));
    EXPECT_TRUE(eventually([&] { return worker_state(app) == "ready"; })) << worker_state(app);
    return answer;
}

// The quant of the one active row of the listing, or "(none)".
std::string active_row(vl::App& app) {
    std::string active = "(none)";
    const json rows = call(app, "list_models").value();
    for (const json& r : rows)
        if (r["active"] == true) active = r["quant"];
    return active;
}

// The immutable flag on a folder for the guard's life.
struct Immutable {
    fs::path folder;
    bool on;
    explicit Immutable(fs::path f) : folder(std::move(f)), on(set_immutable(folder, true)) {}
    ~Immutable() {
        if (on) set_immutable(folder, false);
    }
};

struct WorkerApp {
    TestHome home;
    FakeShell shell;
    vl::App app;

    WorkerApp() {
        // q8_0 cannot be loaded; q5_k and q4_k are working stand-in models.
        fs::create_directories(home.models);
        fs::copy_file(ENGINE_FIXTURES "/fail-load.gguf", home.models / model_file("q8_0"));
        fs::copy_file(ENGINE_FIXTURES "/standard.gguf", home.models / model_file("q5_k"));
        fs::copy_file(ENGINE_FIXTURES "/standard.gguf", home.models / model_file("q4_k"));
        setenv("STT_DLL", ENGINE_LIBRARY, 1);
        app.shell = &shell;
        app.events = &shell;
        app.with_tray = false;
        app.args = {"--hidden"};
        if (!vl::setup_app(app)) throw std::runtime_error("set-up failed");
    }
    std::string path_of(std::string_view quant) const { return (home.models / model_file(quant)).string(); }
    std::optional<std::string> stored_choice() const { return vl::read_settings_file().modelPath; }
};

}  // namespace

TEST(ActiveModel, SwitchesOnlyWhatTheWorkerLoaded) {
    WorkerApp test;
    vl::App& app = test.app;
    vl::AppState& state = *app.state.load();
    ASSERT_TRUE(eventually([&] { return worker_state(app) == "error"; })) << worker_state(app);

    // From "error" (the first model fails to load) to a working model.
    EXPECT_EQ(switch_to(app, "q4_k"), "(success: null)");
    EXPECT_EQ(call(app, "engine_info").value()["model"], test.path_of("q4_k"));
    EXPECT_EQ(test.stored_choice(), test.path_of("q4_k"));
    EXPECT_EQ(state.settings_copy().modelPath, test.path_of("q4_k"));
    EXPECT_EQ(active_row(app), "q4_k");

    // Again to the same model, then to another.
    EXPECT_EQ(switch_to(app, "q4_k"), "(success: null)");
    EXPECT_EQ(switch_to(app, "q5_k"), "(success: null)");
    EXPECT_EQ(active_row(app), "q5_k");
    EXPECT_EQ(test.stored_choice(), test.path_of("q5_k"));

    // A model the worker cannot load: its text, and the previous model stays in every place.
    auto failed = switch_to(app, "q8_0");
    EXPECT_FALSE(failed.starts_with("(success"));
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(active_row(app), "q5_k");
    EXPECT_EQ(test.stored_choice(), test.path_of("q5_k"));

    // Refusals before anything is sent.
    const std::pair<std::string, std::string> refused[] = {
        {"q6_k", "that model is not downloaded yet"},
        {"Q4_K", "unknown quantization: Q4_K"},
        {"mandarin", "that model is not downloaded yet"},
    };
    for (const auto& [quant, text] : refused)
        EXPECT_EQ(error_text(call(app, "set_active_model", {{"quant", quant}})), text) << quant;

    vl::set_worker_status(test.shell, *state.status, "loading");
    EXPECT_EQ(error_text(call(app, "set_active_model", {{"quant", "q4_k"}})),
              "Wait for the current transcription to finish before switching models.");
    vl::set_worker_status(test.shell, *state.status, "ready");
    {
        std::lock_guard lock(state.live_mutex);
        state.live = vl::LiveSession{std::make_shared<std::atomic<bool>>(false), std::thread()};
    }
    EXPECT_EQ(error_text(call(app, "set_active_model", {{"quant", "q4_k"}})), "stop listening before switching models");
    {
        std::lock_guard lock(state.live_mutex);
        state.live.reset();
    }
    EXPECT_EQ(active_row(app), "q5_k");
}

TEST(ActiveModel, RegistryModelIsVerifiedBeforeTheSwitch) {
    WorkerApp test;
    vl::App& app = test.app;
    ASSERT_TRUE(eventually([&] { return worker_state(app) == "error"; }));
    const fs::path folder = test.home.models / "other" / "japanese";
    for (auto& [name, content] : model_server().japanese) put_file(folder / name, content);

    EXPECT_EQ(switch_to(app, "japanese"), "(success: null)");
    EXPECT_EQ(active_row(app), "japanese");
    EXPECT_EQ(test.stored_choice(), (folder / "ggml-japanese-q5_0.bin").string());

    // One file changed on disk, its size kept: refused, the model in use stays.
    std::string notice = model_server().japanese["NOTICE.txt"];
    notice[0] ^= 1;
    put_file(folder / "NOTICE.txt", notice);
    EXPECT_EQ(error_text(call(app, "set_active_model", {{"quant", "japanese"}})),
              "The model files could not be verified. Download them again.");
    fs::remove(folder / "calibration.txt");
    EXPECT_EQ(error_text(call(app, "set_active_model", {{"quant", "japanese"}})),
              "The model download is incomplete. Download it again.");
    EXPECT_EQ(call(app, "engine_info").value()["model"], (folder / "ggml-japanese-q5_0.bin").string());
}

// When the choice cannot be written after the worker loaded the model, the application still
// follows the worker: the listing and the engine paths name the model that runs.
TEST(ActiveModel, UnwritableSettingsStillFollowTheLoadedModel) {
    WorkerApp test;
    vl::App& app = test.app;
    ASSERT_TRUE(eventually([&] { return worker_state(app) == "error"; }));
    ASSERT_EQ(switch_to(app, "q5_k"), "(success: null)");

    Immutable locked(test.home.roaming);
    if (!locked.on) GTEST_SKIP() << "the immutable flag needs CAP_LINUX_IMMUTABLE";
    auto answer = call(app, "set_active_model", {{"quant", "q4_k"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("The model is in use, but the choice could not be saved: ")) << answer.error();
    EXPECT_EQ(call(app, "engine_info").value()["model"], test.path_of("q4_k"));
    EXPECT_EQ(active_row(app), "q4_k");
    EXPECT_EQ(app.state.load()->settings_copy().modelPath, test.path_of("q4_k"));
    EXPECT_EQ(test.stored_choice(), test.path_of("q5_k"));
}
