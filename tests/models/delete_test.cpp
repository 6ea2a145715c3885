// delete_models with stand-in AI workers: the idle checks, waiting for the workers before
// anything is removed, and forgetting the chosen model.
#include "core/settings.h"
#include "models/catalogue.h"
#include "shell/model_commands.h"
#include "support.h"

using namespace vl::testing;

namespace {

// A stand-in for the language-model or voice worker: up until it has unloaded, which takes
// `unload_delay` after the request (never, when it is negative).
struct FakeWorker {
    std::atomic<bool> up{true};
    std::chrono::milliseconds unload_delay{0};
    std::function<void()> on_down;  // runs just before the flag drops
    std::thread unloading;

    ~FakeWorker() {
        if (unloading.joinable()) unloading.join();
    }
    vl::ModelWorker handle() {
        return {[this] {
                    if (unload_delay.count() < 0 || unloading.joinable()) return;
                    unloading = std::thread([this] {
                        std::this_thread::sleep_for(unload_delay);
                        if (on_down) on_down();
                        up = false;
                    });
                },
                [this] { return up.load(); }};
    }
};

struct DeleteApp : LightApp {
    TestHome home;
    FakeWorker llm;
    FakeWorker speak;
    std::string chosen;

    DeleteApp() {
        app.ai_model_workers = [this] {
            return vl::AiModelWorkers{llm.handle(), speak.handle(), std::chrono::milliseconds(10),
                                      std::chrono::milliseconds(300)};
        };
        chosen = (home.models / "ggml-tiny.bin").string();
        put_file(home.models / "ggml-tiny.bin", "model");
        put_file(home.models / "other" / "japanese" / "NOTICE.txt", "notice");
        put_file(home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf", "model");
        put_file(home.llm / "tts" / "basic" / "espeak-ng", "program");
        put_file(home.llm / "bin" / "libllama.v0.9.0.so", "runtime");
        vl::Settings settings;
        settings.modelPath = chosen;
        settings.lang = "de";
        EXPECT_TRUE(vl::write_settings_file(settings));
        state().settings = settings;
        state().engine_paths = {"engine.so", chosen};
    }

    bool nothing_removed() {
        return fs::exists(home.models / "ggml-tiny.bin") && fs::exists(home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf") &&
               vl::read_settings_file().modelPath == chosen && state().settings_copy().modelPath == chosen &&
               !requests.try_recv();
    }
    // The choice forgotten everywhere and the worker told to reload what is left.
    void expect_choice_forgotten() {
        vl::Settings stored = vl::read_settings_file();
        EXPECT_FALSE(stored.modelPath);
        EXPECT_EQ(stored.lang, "de");
        EXPECT_FALSE(state().settings_copy().modelPath);
        EXPECT_NE(state().engine_paths_copy().model, chosen);
        auto request = requests.try_recv();
        ASSERT_TRUE(request);
        auto* reload = std::get_if<vl::ReloadEngine>(&*request);
        ASSERT_TRUE(reload);
        EXPECT_EQ(reload->model, state().engine_paths_copy().model);
        EXPECT_EQ(reload->library, state().engine_paths_copy().dll);
    }
};

}  // namespace

TEST(DeleteModels, RefusedWhileSomethingRuns) {
    DeleteApp test;
    {
        std::lock_guard lock(test.state().live_mutex);
        test.state().live = vl::LiveSession{std::make_shared<std::atomic<bool>>(false), std::thread()};
    }
    EXPECT_EQ(error_text(call(test.app, "delete_models")), "stop listening first");
    {
        std::lock_guard lock(test.state().live_mutex);
        test.state().live.reset();
    }
    EXPECT_TRUE(test.nothing_removed());

    // A worker that stays busy past the wait: refused with every file in place.
    test.speak.unload_delay = std::chrono::milliseconds(-1);
    EXPECT_EQ(error_text(call(test.app, "delete_models")),
              "the spoken translation voice is still busy; try again in a moment");
    EXPECT_FALSE(test.llm.up);
    EXPECT_TRUE(test.nothing_removed());
}

// A worker still starting counts as up: the deletion waits for it to unload before it removes
// anything, then removes everything but the runtime.
TEST(DeleteModels, WaitsForAStartingWorkerBeforeRemovingAnything) {
    DeleteApp test;
    test.llm.unload_delay = std::chrono::milliseconds(150);
    bool files_there_when_down = false;
    test.llm.on_down = [&] { files_there_when_down = test.nothing_removed(); };

    EXPECT_EQ(error_text(call(test.app, "delete_models")), "(success: null)");
    EXPECT_TRUE(files_there_when_down);
    EXPECT_FALSE(fs::exists(test.home.models));
    EXPECT_FALSE(fs::exists(test.home.llm / "Hy-MT2-1.8B-Q4_K_M.gguf"));
    EXPECT_FALSE(fs::exists(test.home.llm / "tts"));
    EXPECT_TRUE(fs::exists(test.home.llm / "bin" / "libllama.v0.9.0.so"));
    test.expect_choice_forgotten();
}

// Partial downloads go with the models: the speech models' in the models folder, and those of
// the language models and of the runtime package beside them. The installed runtime stays.
TEST(DeleteModels, RemovesPartialDownloads) {
    DeleteApp test;
    const std::vector<fs::path> partial = {
        test.home.models / "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf.part",
        test.home.llm / "Hy-MT2-7B-Q4_K_M.gguf.part",
        test.home.llm / "gemma-4-E2B-it-Q4_K_M.gguf.part",
        test.home.llm / (std::string(vl::llm_runtime_package) + ".part"),
    };
    for (auto& path : partial) put_file(path, "partial download");
    EXPECT_EQ(error_text(call(test.app, "delete_models")), "(success: null)");
    for (auto& path : partial) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(test.home.llm / "bin" / "libllama.v0.9.0.so"));
    test.expect_choice_forgotten();
}

TEST(DeleteModels, WithoutAModelsFolder) {
    DeleteApp test;
    fs::remove_all(test.home.models);
    EXPECT_EQ(error_text(call(test.app, "delete_models")), "(success: null)");
    EXPECT_FALSE(fs::exists(test.home.llm / "tts"));
    test.expect_choice_forgotten();
}

// Once the models are gone, a later step that fails still leaves no setting naming them.
TEST(DeleteModels, AFailureAfterTheRemovalStillForgetsTheChoice) {
    DeleteApp test;
    if (!set_immutable(test.home.llm, true)) GTEST_SKIP() << "the immutable flag needs CAP_LINUX_IMMUTABLE";
    auto answer = call(test.app, "delete_models");
    set_immutable(test.home.llm, false);
    EXPECT_EQ(error_text(answer), "could not delete Hy-MT2-1.8B-Q4_K_M.gguf: Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(test.home.models));
    test.expect_choice_forgotten();
}
