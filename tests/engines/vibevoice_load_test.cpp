// Loading the VibeVoice pack as the speech engine: memory and runtime checks, the graphics
// wish and its processor retry, and the speed check that decides live captioning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stt/engines.h"
#include "tests/vibevoice/vibevoice_support.h"
#include "vibevoice/artifact.h"

namespace vl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t gib = 1024ull * 1024 * 1024;

class Events : public EventTarget {
public:
    Result<> emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(event) + " " + payload_json);
        return {};
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Private data folders, the settings file's `gpu`, the runtime in LLM_DIR, LLM_GPU unset.
class VibeVoiceLoad : public testing::Test {
protected:
    void SetUp() override {
        roaming.emplace("XDG_CONFIG_HOME", (scratch.path() / "roaming").string());
        local.emplace("XDG_DATA_HOME", (scratch.path() / "local").string());
        llm_dir.emplace("LLM_DIR", runtime_dir.string());
        llm_gpu.emplace("LLM_GPU", std::nullopt);
    }

    void set_gpu_setting(std::optional<bool> gpu) {
        fs::path dir = scratch.path() / "roaming" / "com.olvenmark.stt";
        fs::create_directories(dir);
        std::ofstream(dir / "settings.json") << nlohmann::json{{"gpu", gpu ? nlohmann::json(*gpu) : nullptr}}.dump();
    }

    EngineLoadOptions options(const VibeVoicePackLoader& loader = {}) {
        EngineLoadOptions o;
        o.available_memory = [] { return Result<uint64_t>(6 * gib); };
        o.events = &events;
        o.load_vibevoice = loader;
        return o;
    }

    Result<SpeechEngine> load(const fs::path& manifest, const EngineLoadOptions& o) {
        return load_speech_engine("/nonexistent/libparakeet.so", manifest, o);
    }

    ScratchDir scratch{"vv-load"};
    std::optional<ScopedEnv> roaming, local, llm_dir, llm_gpu;
    Events events;
};

const fs::path pack_manifest = vv_pack / "vibevoice-manifest.json";

// The wishes the loader was called with, failing every call with the wish's own text.
struct FailingLoader {
    std::vector<bool> wishes;
    VibeVoicePackLoader loader() {
        return [this](const fs::path&, const fs::path&, bool gpu) -> Result<VibeVoiceSession> {
            wishes.push_back(gpu);
            return fail(gpu ? "no graphics device" : "no processor");
        };
    }
};

nlohmann::json hardware_of(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (line.starts_with("vibevoice:hardware ")) return nlohmann::json::parse(line.substr(19));
    ADD_FAILURE() << "no vibevoice:hardware";
    return {};
}

TEST_F(VibeVoiceLoad, RefusedBeforeThePackIsRead) {
    FailingLoader calls;
    EngineLoadOptions short_of_memory = options(calls.loader());
    short_of_memory.available_memory = [] { return Result<uint64_t>(59 * gib / 10); };
    auto refused = load(pack_manifest, short_of_memory);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "VibeVoice needs at least six gigabytes of available memory. Close other apps or "
                               "choose a smaller speech model.");

    llm_dir.emplace("LLM_DIR", std::nullopt);  // and nothing in the data folder
    auto no_runtime = load(pack_manifest, options(calls.loader()));
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error(), "Download the VibeVoice runtime first.");

    EXPECT_TRUE(calls.wishes.empty());
    EXPECT_TRUE(events.lines().empty());
}

TEST_F(VibeVoiceLoad, GraphicsWishAndTheProcessorRetry) {
    const std::string notice = R"(stt:notice {"message":"The graphics card could not load VibeVoice. Trying the )"
                               R"(processor instead."})";
    const std::string both_failed = "VibeVoice could not load: no processor. Graphics error: no graphics device";
    struct Case {
        std::optional<bool> setting;
        std::optional<std::string> llm_gpu;
        std::vector<bool> wishes;
    };
    const Case cases[] = {
        {true, std::nullopt, {true, false}},
        {true, "0", {false}},
        {true, "00", {true, false}},
        {true, "false", {true, false}},
        {false, std::nullopt, {false}},
        {std::nullopt, std::nullopt, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gpu " << (c.setting ? *c.setting ? "on" : "off" : "absent")
                                        << ", LLM_GPU " << c.llm_gpu.value_or("unset"));
        set_gpu_setting(c.setting);
        llm_gpu.emplace("LLM_GPU", c.llm_gpu);
        Events seen;
        FailingLoader calls;
        EngineLoadOptions o = options(calls.loader());
        o.events = &seen;
        auto loaded = load(pack_manifest, o);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(calls.wishes, c.wishes);
        const bool retried = c.wishes.size() == 2;
        EXPECT_EQ(loaded.error(), retried ? both_failed : "no processor");
        EXPECT_EQ(seen.lines(), retried ? std::vector<std::string>{notice} : std::vector<std::string>{});
    }
}

// A graphics load that fails and a processor load of the real pack that works: one notice,
// then the speed check on the pack's recording.
TEST_F(VibeVoiceLoad, ProcessorAfterAGraphicsFailureThenTheSpeedCheck) {
    set_gpu_setting(true);
    std::vector<bool> wishes;
    auto loaded = load(pack_manifest, options([&](const fs::path& manifest, const fs::path& runtime, bool gpu) {
                           wishes.push_back(gpu);
                           if (gpu) return Result<VibeVoiceSession>(fail("no graphics device"));
                           return load_vibevoice_pack(manifest, runtime, false);
                       }));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(wishes, (std::vector<bool>{true, false}));

    auto lines = events.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("stt:notice "));
    nlohmann::json hardware = hardware_of(lines);
    EXPECT_THAT(lines[1], testing::StartsWith(R"(vibevoice:hardware {"cpuRtf":)"));
    EXPECT_THAT(lines[1], testing::EndsWith(std::string(R"(,"gpu":false,"liveAllowed":)") +
                                            (hardware["liveAllowed"] == true ? "true}" : "false}")));
    ASSERT_TRUE(hardware["cpuRtf"].is_number()) << lines[1];
    const double ratio = hardware["cpuRtf"].get<double>();
    EXPECT_TRUE(std::isfinite(ratio) && ratio > 0) << ratio;
    EXPECT_EQ(hardware["gpu"], false);
    EXPECT_EQ(hardware["liveAllowed"], ratio < 0.8);

    const auto& engine = std::get<VibeVoiceEngine>(*loaded);
    EXPECT_EQ(engine.liveAllowed, ratio < 0.8);
    EXPECT_FALSE(engine.session->uses_gpu);
    // Ready for a transcription.
    EXPECT_FALSE(engine.session->finished);
    EXPECT_EQ(engine.session->next_seq, 0u);
    EXPECT_TRUE(engine.session->pending_samples.empty());
}

// A speed check that fails or is too slow leaves the model loaded without live captions.
TEST_F(VibeVoiceLoad, SpeedCheckDecidesLiveCaptions) {
    // A recording of 960001 bytes, listed in the manifest so that the pack itself checks out.
    const fs::path odd_pack = scratch.path() / "odd-pack";
    fs::create_directories(odd_pack);
    auto links = pack_links();
    std::erase_if(links, [](const auto& link) { return link.first == "calibration.f32"; });
    {
        std::ifstream in(vv_pack / "calibration.f32", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(odd_pack / "calibration.f32", std::ios::binary) << bytes << '\0';
    }
    Manifest manifest = fixture_manifest();
    for (Artifact& a : manifest.files)
        if (a.name == "calibration.f32") a = {a.name, *sha256_file(odd_pack / "calibration.f32"), 960001};
    const fs::path odd_manifest = make_pack(odd_pack, manifest, links);

    // A clock that moves `step` seconds per reading: each of the four windows takes `step`.
    auto clock_of = [](double step) {
        return [now = 0.0, step]() mutable { return now += step; };
    };
    struct Case {
        std::string name;
        fs::path manifest;
        std::function<double()> clock;
        nlohmann::json cpu_rtf;
        bool live;
    };
    const Case cases[] = {
        {"960001 bytes", odd_manifest, {}, nullptr, false},
        {"exactly 0.8", pack_manifest, clock_of(2.0), 0.8, false},
        {"0.76", pack_manifest, clock_of(1.9), 4 * 1.9 / 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events seen;
        EngineLoadOptions o = options();
        o.events = &seen;
        o.clock = c.clock;
        testing::internal::CaptureStderr();
        auto loaded = load(c.manifest, o);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << loaded.error();
        const auto& engine = std::get<VibeVoiceEngine>(*loaded);
        EXPECT_EQ(engine.liveAllowed, c.live);
        // The session times its windows on its own clock again.
        const double first = engine.session->clock();
        EXPECT_LT(engine.session->clock() - first, 1.0);
        nlohmann::json hardware = hardware_of(seen.lines());
        if (c.cpu_rtf.is_null()) EXPECT_TRUE(hardware["cpuRtf"].is_null());
        else EXPECT_NEAR(hardware["cpuRtf"].get<double>(), c.cpu_rtf.get<double>(), 1e-12);
        EXPECT_EQ(hardware["gpu"], false);
        EXPECT_EQ(hardware["liveAllowed"], c.live);
        if (c.cpu_rtf.is_null()) EXPECT_THAT(err, HasSubstr("[vibevoice] CPU speed check failed: invalid calibration audio\n"));
        else EXPECT_THAT(err, Not(HasSubstr("speed check failed")));
    }
}

// A FIFO named "calibration.f32" that the manifest does not list: the speed check refuses it at
// once instead of waiting for a writer, and the model loads without live captions.
TEST_F(VibeVoiceLoad, ACalibrationFifoIsRefusedWithoutWaiting) {
    const fs::path fifo_pack = scratch.path() / "fifo-pack";
    fs::create_directories(fifo_pack);
    auto links = pack_links();
    std::erase_if(links, [](const auto& link) { return link.first == "calibration.f32"; });
    Manifest manifest = fixture_manifest();
    std::erase_if(manifest.files, [](const Artifact& a) { return a.name == "calibration.f32"; });
    const fs::path fifo_manifest = make_pack(fifo_pack, manifest, links);
    const fs::path fifo = fifo_pack / "calibration.f32";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Should the load block on the FIFO, a writer that comes and goes lets it read an empty
    // file, so that the test ends with the wrong text instead of hanging.
    std::atomic<bool> done = false;
    std::thread rescuer([&] {
        while (!done) {
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    testing::internal::CaptureStderr();
    auto loaded = load(fifo_manifest, options());
    std::string err = testing::internal::GetCapturedStderr();
    done = true;
    rescuer.join();

    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(std::get<VibeVoiceEngine>(*loaded).liveAllowed);
    EXPECT_THAT(err, HasSubstr("[vibevoice] CPU speed check failed: not a regular file\n"));
    EXPECT_EQ(hardware_of(events.lines())["liveAllowed"], false);
}

}  // namespace
}  // namespace vl::test
