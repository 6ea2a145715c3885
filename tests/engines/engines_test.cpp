// Choosing and loading the speech engine: path resolution, engine kinds and the speed check.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "few_cpus.h"
#include "models/engine_files.h"
#include "stt/engines.h"

namespace fs = std::filesystem;

namespace {

// Resolves engine paths and loads engines against throwaway folders, then checks the chosen path,
// the engine kind and the exact error or log text. The path tests resolve the same search
// repeatedly while adding files or variables, so an expectation depends on the steps before it.
// The loading tests copy a generated model into the folder, replace the clock or the memory
// reading through the load options, and read the log from captured stderr. Both groups use one
// fixture that changes process-wide environment variables, so these tests cannot run side by side
// in one process.
const fs::path binary_dir = VELLORAN_BINARY_DIR;
const std::string forced_text = "The quick brown fox jumps over the lazy dog.";

// A private folder for the test, with XDG_DATA_HOME pointing into it and STT_* unset.
class EngineFolders : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel test processes out of each other's
        // folders; the removal below clears what an earlier process with the same id may have
        // left.
        root = fs::path(testing::TempDir()) / ("engines-" + std::to_string(getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("XDG_DATA_HOME", (root / "local").c_str(), 1);
        // A value from the developer's shell would win over the candidates under test.
        unsetenv("STT_DLL");
        unsetenv("STT_MODEL");
    }
    // The variables are cleared, not put back to their values from before SetUp, so later tests in
    // this process see them unset.
    void TearDown() override {
        unsetenv("STT_DLL");
        unsetenv("STT_MODEL");
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(root);
    }

    // Writes one byte, which is neither a library nor a model: the path tests pass because
    // resolution goes by which files are there, not by what they hold.
    fs::path touch(const fs::path& relative) {
        fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }

    // Has to match the folder that the resolver derives from XDG_DATA_HOME, or the files placed
    // here would not be found.
    fs::path app_data() const { return root / "local" / "com.olvenmark.stt"; }

    fs::path root;
};

using Paths = EngineFolders;

TEST_F(Paths, LibraryCandidatesInOrder) {
    vl::EngineSearch search{root / "resources", std::nullopt};
    // Nothing exists: the resource folder's library, unchecked.
    EXPECT_EQ(vl::resolve_engine_paths(true, std::nullopt, search).dll,
              (root / "resources" / "libparakeet.so").string());

    // Candidates are added from the weakest to the strongest and none is removed, so each new
    // result shows that the newcomer beats the ones already there.
    auto resource = touch("resources/libparakeet.so");
    auto vulkan = app_data() / "engine" / "vulkan" / "libparakeet.so";
    touch(fs::relative(vulkan, root));
    EXPECT_EQ(vl::resolve_engine_paths(true, std::nullopt, search).dll, vulkan.string());
    // The Vulkan library still exists here, so this proves that CUDA comes first.
    auto cuda = app_data() / "engine" / "cuda" / "libparakeet.so";
    touch(fs::relative(cuda, root));
    EXPECT_EQ(vl::resolve_engine_paths(true, std::nullopt, search).dll, cuda.string());
    // With the graphics card off the engine folder is not considered.
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, search).dll, resource.string());

    // STT_DLL wins, unchecked.
    setenv("STT_DLL", "/no/such/libparakeet.so", 1);
    // Three real candidates exist by now, yet the missing file is returned.
    EXPECT_EQ(vl::resolve_engine_paths(true, std::nullopt, search).dll, "/no/such/libparakeet.so");
}

TEST_F(Paths, DevelopmentTreeOnlyWhenGiven) {
    vl::EngineSearch dev{root / "resources", root / "dev"};
    // Nothing exists yet: with a development root, the unchecked fallback for both library and
    // model lies in that tree instead of the resource folder.
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, dev).dll, (root / "dev/engine/libparakeet.so").string());
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, dev).model,
              (root / "dev/fixtures/engine/standard.gguf").string());
    auto dev_vulkan = touch("dev/engine/vulkan/libparakeet.so");
    EXPECT_EQ(vl::resolve_engine_paths(true, std::nullopt, dev).dll, dev_vulkan.string());
    // The same Vulkan file is still there, but with the graphics card off it is passed over.
    EXPECT_NE(vl::resolve_engine_paths(false, std::nullopt, dev).dll, dev_vulkan.string());
#ifndef VELLORAN_DEV_PATHS
    // A build without development paths must not search a source tree by default; builds that
    // define them skip this check.
    EXPECT_FALSE(vl::default_engine_search().dev_root);
#endif
}

TEST_F(Paths, ModelCandidatesInOrder) {
    vl::EngineSearch search{root / "resources", std::nullopt};
    auto models = app_data() / "models";
    // Nothing installed: the default model's place, unchecked.
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, search).model,
              (models / "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf").string());
    // The application's own model, when the user has none.
    auto bundled = touch("resources/speech-model.gguf");
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, search).model, bundled.string());
    // The user's folder goes before the bundled model, even with a model of another kind.
    touch(fs::relative(models / "ggml-tiny.bin", root));
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, search).model, (models / "ggml-tiny.bin").string());
    // Both user models exist now. The Nemotron one wins although it is not the q8_0 file that
    // serves as the default.
    touch(fs::relative(models / "nemotron-3.5-asr-streaming-0.6b-q5_k.gguf", root));
    EXPECT_EQ(vl::resolve_engine_paths(false, std::nullopt, search).model,
              (models / "nemotron-3.5-asr-streaming-0.6b-q5_k.gguf").string());
    // A present setting is taken as it is, even empty; STT_MODEL wins over it.
    EXPECT_EQ(vl::resolve_engine_paths(false, std::string(""), search).model, "");
    // The missing file is returned although installed models exist, so a setting does not fall
    // back.
    EXPECT_EQ(vl::resolve_engine_paths(false, std::string("/x/missing.gguf"), search).model, "/x/missing.gguf");
    // A relative path comes back unchanged, not made absolute.
    setenv("STT_MODEL", "relative/model.gguf", 1);
    EXPECT_EQ(vl::resolve_engine_paths(false, std::string(""), search).model, "relative/model.gguf");

    nlohmann::json json = vl::EnginePaths{"a.so", "b.gguf"};
    EXPECT_EQ(json.dump(), R"({"dll":"a.so","model":"b.gguf"})");
}

// The file name's "ggml-" prefix is enough, even with nothing after it, while "ggml" without the
// hyphen is not. The name with the byte 0xff has the prefix but is not UTF-8, and counts as no
// Whisper model.
TEST(Kinds, WhisperModelsByCatalogueOrName) {
    struct Case {
        std::string path;
        bool whisper;
    } cases[] = {
        {"/m/ggml-tiny.bin", true},          {"ggml-japanese-q5_0.bin", true}, {"/m/ggml-", true},
        {"/m/ggml", false},                  {"/m/phonon-2-q5_k.gguf", false}, {"/m/vibevoice-manifest.json", false},
        {"/m/ggml-\xff.bin", false},         {"/m/model.gguf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::is_whisper_model(c.path), c.whisper) << c.path;
}

class Loading : public EngineFolders {
protected:
    // A copy of the generated Whisper model under `name`, with 10 s of speech for the speed
    // check beside it when `calibration` has samples.
    fs::path whisper_model(const std::string& name, const std::vector<float>& calibration) {
        fs::path dir = root / "model";
        fs::create_directories(dir);
        // Tests that load in a loop reuse the same name, and without overwriting the second copy
        // would throw.
        fs::copy_file(binary_dir / "fixtures/models/whisper-forced.bin", dir / name,
                      fs::copy_options::overwrite_existing);
        // Removes the recording of the previous case, so that empty `calibration` really means a
        // missing file.
        fs::remove(dir / "calibration.f32");
        if (!calibration.empty())
            std::ofstream(dir / "calibration.f32", std::ios::binary)
                .write(reinterpret_cast<const char*>(calibration.data()), calibration.size() * sizeof(float));
        return dir / name;
    }

    static std::vector<float> ten_seconds_of_speech() {
        std::ifstream in(binary_dir / "fixtures/engine/speech.f32", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 160000 samples are 10 s at 16 kHz. A shorter recording is padded with silence and a
        // longer one is cut at 640000 bytes.
        std::vector<float> samples(160000, 0.0f);
        std::memcpy(samples.data(), bytes.data(), std::min(bytes.size(), samples.size() * 4));
        return samples;
    }

    // A clock that reads 0 at the start of the timed run and `elapsed` at its end.
    static vl::EngineLoadOptions clock_reading(double elapsed) {
        // The counter is shared because a std::function may be copied: a copy with its own count
        // would read 0 again. Readings after the second also give `elapsed`.
        auto calls = std::make_shared<int>(0);
        return {[calls, elapsed] { return (*calls)++ == 0 ? 0.0 : elapsed; }, nullptr};
    }

    // Capture has to end before another can start, so it spans just this one load; `log` is
    // replaced on each call.
    vl::Result<vl::SpeechEngine> load(const fs::path& model, const vl::EngineLoadOptions& options, std::string& log) {
        testing::internal::CaptureStderr();
        auto engine = vl::load_speech_engine(binary_dir / "engine/libparakeet.so", model, options);
        log = testing::internal::GetCapturedStderr();
        return engine;
    }
};

TEST_F(Loading, WhisperWithoutCatalogueEntryIsLiveWithoutCheck) {
    std::string log;
    auto engine = load(whisper_model("ggml-tiny.bin", {}), {}, log);
    ASSERT_TRUE(engine) << engine.error();
    auto* whisper = std::get_if<vl::WhisperEngine>(&*engine);
    ASSERT_TRUE(whisper);
    EXPECT_TRUE(whisper->liveAllowed);
    EXPECT_FALSE(whisper->language);
    // No line in the log means that the check did not run, rather than that it ran and passed.
    EXPECT_EQ(log.find("[whisper] live speed check"), std::string::npos);
}

TEST_F(Loading, SpeedCheckDecidesLiveCaptions) {
    auto speech = ten_seconds_of_speech();
    // The ratio is elapsed time over 10 s of audio: 7.9 gives 0.79 and passes, 8.0 gives exactly
    // 0.8 and does not, so the limit itself is excluded.
    struct Case {
        double elapsed;
        bool allowed;
        std::string line;
    } cases[] = {{7.9, true, "[whisper] live speed check: Ok(0.79); allowed=true\n"},
                 {8.0, false, "[whisper] live speed check: Ok(0.8); allowed=false\n"}};
    for (const auto& c : cases) {
        std::string log;
        auto engine = load(whisper_model("ggml-japanese-q5_0.bin", speech), clock_reading(c.elapsed), log);
        ASSERT_TRUE(engine) << engine.error();
        auto& whisper = std::get<vl::WhisperEngine>(*engine);
        EXPECT_EQ(whisper.liveAllowed, c.allowed);
        EXPECT_TRUE(vl::live_allowed(*engine) == c.allowed);
        EXPECT_EQ(whisper.language, "ja");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The loaded engine transcribes.
        auto text = vl::run_whisper_clip(whisper, std::nullopt, speech.data(), 20000);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, forced_text);
    }
}

TEST_F(Loading, BadSpeedCheckAudioKeepsTheModelButNotLive) {
    auto speech = ten_seconds_of_speech();
    // One sample too many, 640004 bytes, is refused like a short file.
    auto long_by_one = speech;
    long_by_one.push_back(0.0f);
    // The length is right, so the refusal comes from the samples: here a constant low level, below
    // a single value beyond 1.0.
    std::vector<float> quiet(160000, 0.02f);
    auto loud = speech;
    loud[5] = 1.5f;
    struct Case {
        std::vector<float> audio;
        std::string outcome;
    } cases[] = {
        {{}, R"x(Err("No such file or directory (os error 2)"))x"},
        {long_by_one, R"x(Err("The speed check audio is missing or incomplete."))x"},
        {quiet, R"x(Err("The speed check audio is invalid."))x"},
        {loud, R"x(Err("The speed check audio is invalid."))x"},
    };
    for (const auto& c : cases) {
        std::string log;
        // A reading of 0.1 s would give a ratio of 0.01 and pass easily, so live captions can be
        // refused only because of the audio.
        auto engine = load(whisper_model("ggml-multilingual-q5_0.bin", c.audio), clock_reading(0.1), log);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_FALSE(vl::live_allowed(*engine));
        EXPECT_FALSE(std::get<vl::WhisperEngine>(*engine).language);
        EXPECT_NE(log.find("[whisper] live speed check: " + c.outcome + "; allowed=false\n"), std::string::npos) << log;
    }
}

TEST_F(Loading, EngineLibraryAndRefusals) {
    std::string log;
    auto library = load(binary_dir / "fixtures/engine/standard.gguf", {}, log);
    ASSERT_TRUE(library) << library.error();
    EXPECT_TRUE(std::holds_alternative<vl::EngineModel>(*library));
    EXPECT_TRUE(vl::live_allowed(*library));

    // Case matters: this one goes to the engine library, which cannot load it.
    auto upper = load(root / "VibeVoice-Manifest.json", {}, log);
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error(), "failed to load model " + (root / "VibeVoice-Manifest.json").string());

    auto missing_dll = vl::load_speech_engine(root / "none.so", binary_dir / "fixtures/engine/standard.gguf");
    ASSERT_FALSE(missing_dll);
    // Compares just the start, since the rest is the system loader's own text.
    EXPECT_EQ(missing_dll.error().rfind("failed to load " + (root / "none.so").string() + ": ", 0), 0u);

    // The library is missing here too, but the error is about the model: a Whisper model does not
    // go through the engine library.
    auto absent = vl::load_speech_engine(root / "none.so", root / "ggml-tiny.bin");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "Could not load the speech model: Failed to create a new whisper context.");

    const uint64_t gib = 1024ull * 1024 * 1024;
    // The cases follow the order of the checks. 5.9 GiB falls just short of the memory limit, a
    // failed reading is passed on with its reason, and 8 GiB gets through to the runtime check.
    struct Case {
        vl::Result<uint64_t> memory;
        std::string error;
    } cases[] = {
        {vl::Result<uint64_t>(59 * gib / 10), "VibeVoice needs at least six gigabytes of available memory. Close "
                                              "other apps or choose a smaller speech model."},
        {vl::fail("no meminfo"), "Could not check available memory: no meminfo"},
        {vl::Result<uint64_t>(8 * gib), "Download the VibeVoice runtime first."},
    };
    // An LLM_DIR from outside could supply a runtime, and the last case would then fail
    // differently. The private data folder holds none.
    unsetenv("LLM_DIR");
    for (const auto& c : cases) {
        vl::EngineLoadOptions options{nullptr, [&] { return c.memory; }};
        // Neither the library nor the manifest exists; the expected errors show that memory and
        // runtime are checked before either is missed.
        auto vibevoice = vl::load_speech_engine(root / "none.so", root / "vibevoice-manifest.json", options);
        ASSERT_FALSE(vibevoice);
        EXPECT_EQ(vibevoice.error(), c.error);
    }
}

TEST(Memory, MeminfoAvailable) {
    // 6291456 kB times 1024 is 6442450944 bytes, or 6 GiB. MemTotal comes first in the text and
    // must not be taken instead.
    auto parsed = vl::parse_meminfo_available("MemTotal:       16000000 kB\nMemAvailable:    6291456 kB\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, 6291456ull * 1024);
    EXPECT_FALSE(vl::parse_meminfo_available("MemTotal: 1 kB\n"));
    // Reads the machine's real value, so only a positive result can be expected.
    auto real = vl::available_memory_bytes();
    ASSERT_TRUE(real) << real.error();
    EXPECT_GT(*real, 0u);
}

}  // namespace
