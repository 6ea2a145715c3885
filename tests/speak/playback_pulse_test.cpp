// Speech output on a private PulseAudio daemon with null sinks: device choice, what reaches a
// sink's monitor, the microphone gate seen by a capture of that monitor, and a dying server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <map>
#include <sstream>
#include <thread>

#include "audio/audio.h"
#include "speak/playback.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/speak/fake_output.h"

namespace vl {
namespace {

using fixture::PulseServer;
using namespace std::chrono_literals;

std::vector<float> tone(double hz, double seconds, uint32_t rate, float amplitude) {
    std::vector<float> samples(size_t(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return samples;
}

// The amplitude of the `hz` component of a signal.
double tone_amplitude(std::span<const float> samples, uint32_t rate, double hz) {
    double re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double phase = 2.0 * std::numbers::pi * hz * double(i) / rate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(std::max<size_t>(samples.size(), 1));
}

// How a recording of a sink's monitor matches the samples handed over to the output.
struct RecordingMatch {
    size_t matched = 0;        // handed-over samples accounted for, up to the end of the last sound
    double correlation = 0.0;  // of the recorded sound with the handed-over samples it lines up with
    std::vector<float> sound;  // the recording without its holes of silence
};

// A recording holds the handed-over samples in order, with holes of exact silence before, after
// and (on a loaded machine, when the server runs dry) inside them. Each run of sound between
// holes of 8 or more zeros is placed where the previous one ended, or up to 4 samples later: a
// sample of the tone that is itself 0 joins the hole next to it. A window that small cannot
// slip by a period of a tone, as a free search for the best lag can.
RecordingMatch match_recording(std::span<const float> handed, std::span<const float> recorded) {
    constexpr size_t hole = 8, slack = 4;
    auto zeros_from = [&](size_t i) {
        size_t j = i;
        while (j < recorded.size() && recorded[j] == 0.0f) ++j;
        return j - i;
    };
    auto handed_at = [&](size_t i) { return i < handed.size() ? handed[i] : 0.0f; };
    RecordingMatch match;
    std::vector<float> lined_up;
    size_t next = 0;  // where the next run of sound belongs in what was handed over
    for (size_t start = 0; (start += zeros_from(start)) < recorded.size();) {
        // A run of sound ends at a hole or at the end of the recording.
        size_t end = start;
        while (end < recorded.size()) {
            const size_t zeros = zeros_from(end);
            if (zeros >= hole || end + zeros == recorded.size()) break;
            end += zeros;
            while (end < recorded.size() && recorded[end] != 0.0f) ++end;
        }
        const auto run = recorded.subspan(start, end - start);
        size_t best = next;
        double best_error = std::numeric_limits<double>::infinity();
        for (size_t at = next; at <= next + slack; ++at) {
            double error = 0;
            for (size_t k = 0; k < run.size(); ++k) error += std::pow(run[k] - handed_at(at + k), 2);
            if (error < best_error) best = at, best_error = error;
        }
        for (size_t k = 0; k < run.size(); ++k) lined_up.push_back(handed_at(best + k));
        match.sound.insert(match.sound.end(), run.begin(), run.end());
        next = best + run.size();
        start = end;
    }
    match.matched = next;
    match.correlation = fixture::correlation_at(lined_up, match.sound, 0);
    return match;
}

// Polls until `done` holds or `limit` passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Outputs "Speakers" (float, 48 kHz stereo, the default), "Headphones" (16-bit, 44.1 kHz),
// "Studio" (32-bit integer, six channels), "Old Card" (8-bit) and "Pro" (24-bit); the virtual
// microphone "Test Mic" hears what the Speakers play.
class SpeakPulse : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = PulseServer::start();
        ASSERT_TRUE(server) << server.error();
        pulse_ = std::move(*server);
        ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers", "float32le", 48000, 2}));
        ASSERT_TRUE(pulse_->add_null_sink({"headphones", "Headphones", "s16le", 44100, 2}));
        ASSERT_TRUE(pulse_->add_null_sink({"studio", "Studio", "s32le", 48000, 6}));
        ASSERT_TRUE(pulse_->add_null_sink({"old", "Old Card", "u8", 8000, 1}));
        ASSERT_TRUE(pulse_->add_null_sink({"pro", "Pro", "s24le", 96000, 2}));
        ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "speakers"));
        ASSERT_TRUE(pulse_->set_default_sink("speakers"));
        pulse_->use_in_this_process();
    }

    // The sinks that have a playback stream on them, by name.
    std::vector<std::string> sinks_playing() {
        auto sinks = pulse_->pactl({"list", "short", "sinks"});
        auto inputs = pulse_->pactl({"list", "short", "sink-inputs"});
        EXPECT_TRUE(sinks && inputs);
        std::map<std::string, std::string> name_of;
        std::istringstream sink_lines(sinks.value_or(""));
        for (std::string index, name, rest; sink_lines >> index >> name && std::getline(sink_lines, rest);)
            name_of[index] = name;
        std::vector<std::string> playing;
        std::istringstream input_lines(inputs.value_or(""));
        for (std::string index, sink, rest; input_lines >> index >> sink && std::getline(input_lines, rest);)
            playing.push_back(name_of[sink]);
        return playing;
    }

    std::unique_ptr<PulseServer> pulse_;
    std::shared_ptr<MicGate> gate_ = std::make_shared<MicGate>();
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(gate_);
};

TEST_F(SpeakPulse, OpensTheDefaultOrTheSinkOfThatExactNameInItsOwnFormat) {
    struct Case {
        std::optional<std::string> device;
        std::string sink_or_error;
        uint32_t rate = 0;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "speakers", 48000},
        {"", "speakers", 48000},
        {"Headphones", "headphones", 44100},
        {"Studio", "studio", 48000},
        {"headphones", "output device not found: headphones"},
        {"Old Card", "unsupported output sample format U8"},
        {"Pro", "unsupported output sample format I24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.value_or("(none)"));
        {
            auto output = start_speak_output(pulse_output_backend(), playback_, c.device, 1.0f);
            if (!c.rate) {
                ASSERT_FALSE(output);
                EXPECT_EQ(output.error(), c.sink_or_error);
                EXPECT_TRUE(sinks_playing().empty());
                continue;
            }
            ASSERT_TRUE(output) << output.error();
            EXPECT_EQ(output->device_rate, c.rate);
            EXPECT_EQ(sinks_playing(), std::vector<std::string>{c.sink_or_error});
        }
        EXPECT_TRUE(eventually([&] { return sinks_playing().empty(); }));  // dropped: the stream is gone
    }
    EXPECT_EQ(playback_.use_count(), 1);
}

TEST(SpeakWithoutServer, NamesTheMissingDefaultOrTheServersError) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/velloran/native", 1);
    auto playback = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    EXPECT_EQ(start_speak_output(pulse_output_backend(), playback, std::nullopt, 1.0f).error(),
              "no default output device");
    auto named = start_speak_output(pulse_output_backend(), playback, "Speakers", 1.0f);
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().starts_with("A backend-specific error has occurred: ")) << named.error();
}

// Waits until playback has taken every queued sample.
bool wait_played(SpeakPlayback& playback, uint64_t end) {
    return eventually([&] { return playback.played.load() >= end; });
}

TEST_F(SpeakPulse, AQueuedToneReachesTheSinksMonitorOnEveryFormat) {
    const std::vector<float> voice = tone(440, 0.6, 24000, 0.5f);
    for (auto [device, sink] : {std::pair{"Speakers", "speakers"}, {"Headphones", "headphones"}, {"Studio", "studio"}}) {
        SCOPED_TRACE(device);
        fixture::EventLog events;
        SpeakOutputState state(playback_);
        ASSERT_TRUE(ensure_speak_output(state, {std::nullopt, std::string(device), 1.0f}, events));
        const uint32_t rate = state.output->device_rate;
        LinearResampler resampler = make_resampler(24000, rate);
        std::vector<float> expected;
        resample_linear(resampler, voice, expected);

        auto recording = pulse_->start_recording(std::string(sink) + ".monitor", rate, 1);
        ASSERT_TRUE(recording) << recording.error();
        std::this_thread::sleep_for(300ms);  // the recorder is running

        const uint64_t played_before = playback_->played.load();
        auto queued = queue_for_playback(state, voice, 24000);
        ASSERT_TRUE(queued) << queued.error();
        ASSERT_EQ(queued->range.end - queued->range.start, expected.size());
        ASSERT_TRUE(wait_played(*playback_, queued->range.end));
        EXPECT_EQ(playback_->played.load() - played_before, expected.size());
        std::this_thread::sleep_for(300ms);
        auto recorded = recording->stop();
        ASSERT_TRUE(recorded) << recorded.error();

        // On a loaded machine the server can run dry for a moment and play a hole of silence
        // into the tone; every sample must still arrive, in order and converted right.
        const RecordingMatch match = match_recording(expected, *recorded);
        EXPECT_NEAR(double(match.matched), double(expected.size()), 2.0);
        EXPECT_NEAR(double(match.sound.size()), double(expected.size()), 2.0);
        EXPECT_GT(match.correlation, 0.99);
        EXPECT_NEAR(fixture::tone_frequency(match.sound, rate), 440, 5);
    }
}

// run_capture of a device on its own thread with the gate, collecting the samples.
class GatedCapture {
public:
    GatedCapture(const std::string& device, std::shared_ptr<MicGate> gate) {
        thread_ = std::thread([this, device, gate] {
            CaptureCallbacks callbacks;
            callbacks.send_chunk = [this](AudioChunk chunk) -> Result<> {
                std::lock_guard lock(mutex_);
                samples_.insert(samples_.end(), chunk.begin(), chunk.end());
                return {};
            };
            callbacks.emit_level = [](float) {};
            callbacks.started = [] {};
            result_ = run_capture(device, callbacks, stop_, gate, 16000);
        });
    }
    ~GatedCapture() { finish(); }

    const Result<>& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<float> samples_;
    Result<> result_;
};

TEST_F(SpeakPulse, AMicrophoneThatHearsTheSpeechIsSilencedUntil350msAfterIt) {
    // A steady hum on the Speakers, which the virtual microphone hears.
    const std::vector<float> hum = tone(1000, 10.0, 48000, 0.3f);
    const auto hum_file = pulse_->dir() / "hum.wav";
    ASSERT_TRUE(fixture::write_wav(hum_file, hum, 48000, 1, fixture::WavSample::f32));
    auto player = pulse_->start_playing("speakers", hum_file);
    ASSERT_TRUE(player) << player.error();

    fixture::EventLog events;
    SpeakOutputState state(playback_);
    ASSERT_TRUE(ensure_speak_output(state, {}, events));
    playback_->gate_on = true;
    GatedCapture capture("Test Mic", gate_);
    ASSERT_TRUE(eventually([&] { return fixture::peak(capture.samples()) > 0.1f; })) << "the hum is not heard";
    std::this_thread::sleep_for(300ms);

    const double speech_seconds = 0.5;
    auto queued = queue_for_playback(state, tone(440, speech_seconds, 24000, 0.5f), 24000);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(wait_played(*playback_, queued->range.end));
    ASSERT_TRUE(eventually([&] { return !gate_->silences_now(); }));
    // Long enough to hear speech that a deep server buffer would still be holding back.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(capture.finish()) << capture.finish().error();

    // The hum, then exact silence from the first buffer of speech until 350 ms after its last,
    // then the hum again.
    const std::vector<float> heard = capture.samples();
    size_t best_start = 0, best_length = 0;
    for (size_t i = 0; i < heard.size();) {
        size_t j = i;
        while (j < heard.size() && heard[j] == 0.0f) ++j;
        if (j - i > best_length) best_start = i, best_length = j - i;
        i = j + 1;
    }
    const double silent_ms = double(best_length) / 16.0;
    const double expected_ms = speech_seconds * 1000 + double(mic_gate_hold_ms);
    EXPECT_GT(silent_ms, expected_ms - 100) << "silenced for " << silent_ms << " ms";
    EXPECT_LT(silent_ms, expected_ms + 400) << "silenced for " << silent_ms << " ms";
    std::span<const float> all(heard);
    EXPECT_GT(fixture::peak(all.first(best_start)), 0.1f);
    const auto after = all.subspan(best_start + best_length);
    ASSERT_GT(after.size(), 16000u);
    EXPECT_NEAR(tone_amplitude(after, 16000, 1000), 0.3, 0.05);
    // The speech was over before the microphone opened again: none of it in what followed.
    EXPECT_LT(tone_amplitude(after, 16000, 440), 0.01);
}

TEST_F(SpeakPulse, ADyingServerGivesOneErrorLineAndNothingElse) {
    fixture::EventLog events;
    SpeakOutputState state(playback_);
    ASSERT_TRUE(ensure_speak_output(state, {}, events));
    auto queued = queue_for_playback(state, tone(440, 5.0, 24000, 0.5f), 24000);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(eventually([&] { return playback_->played.load() > 0; }));

    ::testing::internal::CaptureStderr();
    pulse_->kill_now();
    std::this_thread::sleep_for(500ms);
    const uint64_t played = playback_->played.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(playback_->played.load(), played);  // nothing is drained any more
    state.output.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[speak] output stream error: A backend-specific error has occurred: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(speak_queue_length(*playback_), queued->range.end - played);
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace vl
