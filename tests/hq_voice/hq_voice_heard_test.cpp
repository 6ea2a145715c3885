// The higher-quality voice end to end below the pages: a long sentence reaches the speak worker
// with both voice packs installed, the worker loads the higher-quality engine for it, and a
// private PulseAudio daemon plays its two chunks on a null sink whose monitor the test records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "hq_pack.h"
#include "speak/speak.h"
#include "speak/voices.h"
#include "tests/speak/speak_support.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::progress_event;

// The voice's own rate: the sink and the recording take its samples as they are.
constexpr uint32_t voice_rate = 44100;
// 0.3 s of silence between two chunks of one sentence.
constexpr size_t chunk_gap = 13230;

// The PulseAudio backend, keeping a copy of every buffer its streams hand to the server.
class RecordingBackend : public OutputBackend {
public:
    Result<OutputDeviceList> output_devices(const GiveUp& give_up) override {
        return pulse_output_backend().output_devices(give_up);
    }
    Result<std::unique_ptr<OutputStream>> start_stream(const OutputDevice& device, OutputCallbacks callbacks) override {
        if (device.format != "F32" || device.channels != 1) return fail("the test records mono float outputs only");
        callbacks.fill = [this, fill = std::move(callbacks.fill)](void* data, size_t bytes) {
            fill(data, bytes);
            const auto* samples = static_cast<const float*>(data);
            std::lock_guard lock(mutex_);
            handed_.insert(handed_.end(), samples, samples + bytes / sizeof(float));
        };
        return pulse_output_backend().start_stream(device, std::move(callbacks));
    }
    // What was handed since the last call.
    std::vector<float> take_handed() {
        std::lock_guard lock(mutex_);
        return std::exchange(handed_, {});
    }

private:
    std::mutex mutex_;
    std::vector<float> handed_;
};

// A sentence spoken in two chunks: the sound from its first to its last non-zero sample, cut at
// its longest run of exact zeros.
struct TwoChunks {
    std::vector<float> first, second;
    size_t gap = 0;  // zero samples between them

    size_t span() const { return first.size() + gap + second.size(); }
};

TwoChunks two_chunks(const std::vector<float>& samples) {
    auto loud = [](float x) { return x != 0.0f; };
    const auto start = std::find_if(samples.begin(), samples.end(), loud);
    const auto end = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    auto gap_start = end, gap_end = end;
    for (auto at = start; at < end;) {
        const auto zeros = std::find_if_not(at, end, [](float x) { return x == 0.0f; });
        if (zeros - at > gap_end - gap_start) gap_start = at, gap_end = zeros;
        at = std::find_if(zeros, end, [](float x) { return x == 0.0f; });
    }
    return {{start, gap_start}, {gap_end, end}, size_t(gap_end - gap_start)};
}

class HqVoiceHeard : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = testing::start_speakers(voice_rate, 1);
        ASSERT_TRUE(server) << server.error();
        pulse_ = std::move(*server);

        // Both packs in the voice pack folder; the higher-quality one speaks every chunk for 0.5 s.
        fixture::make_basic_pack(data_.pack("basic"));
        std::filesystem::create_directories(data_.pack("hq"));
        hq_test::make_pack(data_.pack("hq"), {.duration_predictor = "duration_half_second"});
        auto basic_only = pick_voice_pack("zh");  // the basic pack is complete too
        ASSERT_TRUE(basic_only && basic_only->kind == VoiceKind::Basic);
        data_.dump();
        worker_.services.backend = &backend_;
    }

    bool wait_for(const std::string& event) { return testing::wait_for_event(events_, seen_, event, 30s); }

    // Speaks `text` as sentence `id` while the sink's monitor is recorded: what the worker handed
    // to the server meanwhile and what the monitor heard.
    void speak_recorded(uint64_t id, const std::string& text, std::vector<float>& handed, std::vector<float>& heard) {
        auto recording = pulse_->start_recording("speakers.monitor", voice_rate, 1);
        ASSERT_TRUE(recording) << recording.error();
        (void)backend_.take_handed();
        ASSERT_TRUE(send_speak_request(worker_, events_, testing::speak_request(id, "de", text)));
        ASSERT_TRUE(wait_for(progress_event(id, "done")));
        std::this_thread::sleep_for(300ms);  // the last of it reaches the monitor
        handed = backend_.take_handed();
        auto samples = recording->stop();
        ASSERT_TRUE(samples) << samples.error();
        heard = std::move(*samples);
    }

    testing::SpeakData data_;
    std::unique_ptr<fixture::PulseServer> pulse_;
    RecordingBackend backend_;
    fixture::EventLog events_;
    std::vector<std::string> seen_;
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    SpeakWorker worker_{playback_};  // declared last: its thread ends before the rest goes
};

TEST_F(HqVoiceHeard, ALongGermanSentenceIsHeardAsTwoChunksWithTheirSilenceBetween) {
    const std::string text =
        "Heute Morgen sind wir früh aufgestanden, haben in aller Ruhe gefrühstückt und sind danach mit dem Fahrrad "
        "an den See gefahren, wo wir den ganzen Vormittag im Schatten der alten Bäume gelegen, gelesen und den "
        "Booten zugesehen haben, bis am Mittag dunkle Wolken aufzogen und wir uns beeilen mussten, um vor dem "
        "Gewitter wieder zu Hause zu sein.";
    ASSERT_EQ(split_hq_text(text, 300).size(), 2u);

    // A loaded machine can keep this process from refilling the server in time; the server then
    // plays silence into the sentence and the rest of it comes that much later. Such a sentence is
    // spoken again; a fault that lengthens every sentence fails the last try.
    constexpr uint64_t tries = 5;
    for (uint64_t id = 1; id <= tries; ++id) {
        std::vector<float> handed_samples, heard_samples;
        ASSERT_NO_FATAL_FAILURE(speak_recorded(id, text, handed_samples, heard_samples));

        // What the worker handed to the server: chunk, exactly 0.3 s of zeros, chunk.
        const TwoChunks handed = two_chunks(handed_samples);
        ASSERT_EQ(handed.gap, chunk_gap);
        ASSERT_NEAR(double(handed.first.size()), 0.5 / 1.05 * voice_rate, 1.0);
        ASSERT_EQ(handed.second.size(), handed.first.size());

        // What the monitor heard: the same two chunks, sample for sample, the same silence between.
        const TwoChunks monitor = two_chunks(heard_samples);
        if (monitor.span() > handed.span() && id < tries) {
            std::fprintf(stderr, "[test] the server ran dry in sentence %llu: %zu samples heard for %zu\n",
                         static_cast<unsigned long long>(id), monitor.span(), handed.span());
            continue;
        }
        EXPECT_EQ(monitor.gap, chunk_gap);
        EXPECT_TRUE(monitor.first == handed.first) << monitor.first.size() << " samples heard of " << handed.first.size();
        EXPECT_TRUE(monitor.second == handed.second) << monitor.second.size() << " samples heard of " << handed.second.size();
        break;
    }

    // The first sentence loaded the higher-quality engine, not the basic one beside it; the
    // others used it as it was.
    EXPECT_NE(std::find(seen_.begin(), seen_.end(), testing::status_event("loading")), seen_.end());
    const std::string timings = data_.timings();
    const std::string load_line = "[speak] loaded Hq engine from " + data_.pack("hq").string() + " in ";
    EXPECT_EQ(timings.rfind(load_line, 0), 0u) << timings;
    EXPECT_EQ(timings.find("[speak] loaded", 1), std::string::npos) << timings;
    EXPECT_NE(timings.find("[speak] #1 engine=Hq lang=de voice=F1 "), std::string::npos) << timings;
}

}  // namespace
}  // namespace vl
