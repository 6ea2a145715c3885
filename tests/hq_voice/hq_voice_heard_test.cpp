// The higher-quality voice end to end below the pages: a long sentence reaches the speak worker
// with both voice packs installed, the worker loads the higher-quality engine for it, and a
// private PulseAudio daemon plays its two chunks on a null sink whose monitor the test records.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "../speak/speak_support.h"
#include "hq_pack.h"
#include "speak.h"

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
    Result<OutputDeviceList> output_devices() override { return pulse_output_backend().output_devices(); }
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
    std::vector<float> handed() {
        std::lock_guard lock(mutex_);
        return handed_;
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
        data_.dump();
        worker_.services.backend = &backend_;
    }

    bool wait_for(const std::string& event) { return testing::wait_for_event(events_, seen_, event, 30s); }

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

    auto recording = pulse_->start_recording("speakers.monitor", voice_rate, 1);
    ASSERT_TRUE(recording) << recording.error();
    ASSERT_TRUE(send_speak_request(worker_, events_, testing::speak_request(1, "de", text)));
    ASSERT_TRUE(wait_for(progress_event(1, "done")));
    std::this_thread::sleep_for(300ms);  // the last of it reaches the monitor
    auto heard = recording->stop();
    ASSERT_TRUE(heard) << heard.error();

    // The sentence loaded the higher-quality engine, not the basic one beside it.
    const std::string timings = data_.timings();
    const std::string load_line = "[speak] loaded Hq engine from " + data_.pack("hq").string() + " in ";
    EXPECT_EQ(timings.rfind(load_line, 0), 0u) << timings;
    EXPECT_EQ(timings.find("loaded Basic"), std::string::npos) << timings;
    EXPECT_NE(timings.find("[speak] #1 engine=Hq lang=de voice=F1 "), std::string::npos) << timings;

    // What the worker handed to the server: chunk, exactly 0.3 s of zeros, chunk.
    const TwoChunks handed = two_chunks(backend_.handed());
    EXPECT_EQ(handed.gap, chunk_gap);
    EXPECT_NEAR(double(handed.first.size()), 0.5 / 1.05 * voice_rate, 1.0);
    EXPECT_EQ(handed.second.size(), handed.first.size());

    // What the monitor heard: the same two chunks, sample for sample, the same silence between.
    const TwoChunks monitor = two_chunks(*heard);
    EXPECT_EQ(monitor.gap, chunk_gap);
    EXPECT_TRUE(monitor.first == handed.first) << monitor.first.size() << " samples heard of " << handed.first.size();
    EXPECT_TRUE(monitor.second == handed.second) << monitor.second.size() << " samples heard of " << handed.second.size();
}

}  // namespace
}  // namespace vl
