// Speech output driven buffer by buffer through the fake output backend: sample conversion,
// channels, the microphone gate, device choice, the worker's output side and progress.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "speak/playback.h"
#include "tests/fixtures/speak/fake_output.h"

namespace vl {
namespace {

using fixture::FakeOutputBackend;
using Recorder = fixture::EventLog;
using namespace std::chrono_literals;

// A plain clamp to -1..1 would pass NaN on and turn an infinity into full scale, so these two
// check that non-finite input comes out as silence.
constexpr float nan_sample = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_sample = std::numeric_limits<float>::infinity();

// Events are compared as whole strings, so the event name, the single space and the order of the
// JSON keys all have to match what the code under test emits.
std::string progress(uint64_t id, const char* state) {
    return "speak:progress {\"id\":" + std::to_string(id) + ",\"state\":\"" + state + "\"}";
}

// A test opens a stream on the fake backend, puts samples into the shared playback_ and then pulls
// buffers by hand, as a sound card would. Speech is consumed only by those pulls, which is why the
// tests can demand exact values for the played counter, the queue length and the gate deadline.
// The tests at the level of the worker go through SpeakOutputState instead of open(), on the same
// playback_ and backend_.
class SpeakOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each entry gives id, name, channels, rate and sample format. The default is named by id
        // ("f32"), while the tests ask for devices by name. The entry with the empty name is there
        // because a request for "" has to open the default and not a device that happens to have
        // no name.
        backend_.set_devices({{"f32", "Speakers", 2, 48000, "F32"},
                              {"i16", "Headphones", 2, 44100, "I16"},
                              {"u16", "Old Card", 1, 22050, "U16"},
                              {"i32", "Studio", 6, 48000, "I32"},
                              {"unnamed", "", 2, 48000, "F32"},
                              {"i24", "Pro", 2, 96000, "I24"},
                              {"f64", "Lab", 2, 48000, "F64"}},
                             "f32");
    }

    // A failed start is recorded without ending the test, and the caller then gets an empty
    // output. The result must be kept in a variable: dropping an output stops its stream, and a
    // later pull would find none running.
    SpeakOutput open(const std::optional<std::string>& device, float volume = 1.0f) {
        auto output = start_speak_output(backend_, playback_, device, volume);
        EXPECT_TRUE(output) << output.error();
        return output ? std::move(*output) : SpeakOutput{};
    }

    // Pulls one buffer of `samples` samples from the running stream, as doubles.
    std::vector<double> pull(size_t samples) {
        // A double holds every float, int16_t, uint16_t and int32_t exactly, so one comparison
        // serves all formats without rounding.
        auto as_doubles = [](const auto& values) { return std::vector<double>(values.begin(), values.end()); };
        const std::string format = backend_.running().value().format;
        if (format == "F32") return as_doubles(backend_.pull<float>(samples));
        if (format == "I16") return as_doubles(backend_.pull<int16_t>(samples));
        if (format == "U16") return as_doubles(backend_.pull<uint16_t>(samples));
        // What is left here is I32: streams in I24 and F64 are refused at the start, so they
        // cannot be the running one.
        return as_doubles(backend_.pull<int32_t>(samples));
    }

    std::shared_ptr<MicGate> gate_ = std::make_shared<MicGate>();
    // Built from gate_, so it has to be declared after it. Both share one MicGate, which lets the
    // tests read and set the deadline directly.
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(gate_);
    FakeOutputBackend backend_;
};

TEST_F(SpeakOutputTest, EachFormatConvertsTheQueueAndFillsTheRestWithItsSilence) {
    struct Case {
        const char* device;
        uint32_t channels;
        std::vector<double> expected;  // for 1.0, -1.0, 0.5, NaN, then an empty queue
    };
    // One queued sample makes one frame. For I16, 0.5 * 32768 = 16384, while 1.0 would give 32768
    // and is limited to 32767. U16 is the same scale moved up by 32768, so 0.5 becomes 49152 and
    // silence is 32768, not 0. For I32, 0.5 * 2^31 = 1073741824.
    const std::vector<Case> cases = {
        {"Speakers", 2, {1.0, -1.0, 0.5, 0.0, 0.0}},
        {"Headphones", 2, {32767, -32768, 16384, 0, 0}},
        {"Old Card", 1, {65535, 0, 49152, 32768, 32768}},
        {"Studio", 6, {2147483647.0, -2147483648.0, 1073741824.0, 0, 0}},
    };
    // With the gate off the deadline would stay put anyway, and the check on the empty queue below
    // would prove nothing.
    playback_->gate_on = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // Lives for one round only, so its stream is stopped before the next case opens another
        // device.
        SpeakOutput output = open(std::string(c.device));
        // Four samples for a buffer of five frames: the fifth frame meets an empty queue in the
        // middle of a buffer.
        const float samples[] = {1.0f, -1.0f, 0.5f, nan_sample};
        append_to_speak_queue(*playback_, samples);
        // The counter belongs to playback_ and runs on from case to case, so each case measures
        // from its own start.
        const uint64_t played = playback_->played.load();
        std::vector<double> buffer = pull(5 * c.channels);
        for (size_t frame = 0; frame < 5; ++frame)
            for (size_t ch = 0; ch < c.channels; ++ch)
                EXPECT_EQ(buffer[frame * c.channels + ch], c.expected[frame]) << frame << "/" << ch;
        // The counter moves by queued samples, not by samples written: on Studio the buffer holds
        // 5 * 6 = 30 values, yet it rises by 4. NaN counts as played, the frame of filler does
        // not.
        EXPECT_EQ(playback_->played.load(), played + 4);

        // An empty queue: silence only, and neither the count nor the gate moves.
        gate_->deadline = 0;
        buffer = pull(3 * c.channels);
        EXPECT_EQ(buffer, std::vector<double>(3 * c.channels, c.expected[4]));
        EXPECT_EQ(playback_->played.load(), played + 4);
        EXPECT_EQ(gate_->deadline.load(), 0u);
    }
}

TEST_F(SpeakOutputTest, EveryChannelOfAFrameCarriesTheSameSampleAndAShortLastFrameToo) {
    struct Case {
        const char* device;
        size_t queued;
        size_t buffer;    // samples
        size_t expected_played;
    };
    // A frame cut short by the end of the buffer still uses up one queued sample. In the last case
    // 5 stereo samples are frames of 2, 2 and 1, so 3 of the 10 queued samples are played and 7
    // remain.
    for (const Case& c : {Case{"Headphones", 100, 512, 100},  // stereo: 100 frames of speech, 156 silent
                          Case{"Studio", 3, 16, 3},           // six channels, the last frame 4 wide
                          Case{"Headphones", 10, 5, 3}}) {    // stereo, the last frame 1 wide
        SCOPED_TRACE(c.device + std::string(" ") + std::to_string(c.buffer));
        SpeakOutput output = open(std::string(c.device));
        std::vector<float> ramp(c.queued);
        // Steps of 1/1024 are exact in a float and become whole numbers in both formats, 32 per
        // step in I16 and 2^21 in I32. Each frame therefore has its own value and can be compared
        // for equality.
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 1024.0f;
        append_to_speak_queue(*playback_, ramp);
        const uint64_t played = playback_->played.load();
        std::vector<double> buffer = pull(c.buffer);
        const uint32_t width = backend_.running()->channels;
        for (size_t i = 0; i < buffer.size(); ++i) {
            size_t frame = i / width;
            // Past the speech the expected value is 0, which is silence in the two signed formats
            // used here; a U16 device would need 32768.
            double expected = frame < c.expected_played ? std::trunc(ramp[frame] * 32768.0) : 0.0;
            if (std::string(c.device) == "Studio") expected = frame < c.expected_played ? ramp[frame] * 2147483648.0 : 0;
            ASSERT_EQ(buffer[i], expected) << i;
        }
        EXPECT_EQ(playback_->played.load(), played + c.expected_played);
        EXPECT_EQ(speak_queue_length(*playback_), c.queued - c.expected_played);
        // The queue outlives the output. Samples left over, like the 7 of the last case, would
        // otherwise come first in a case that follows.
        clear_speak_queue(*playback_);
    }
}

TEST_F(SpeakOutputTest, PlayedSpeechRaisesTheGateOnlyWhileItIsOnAndNeverLowersIt) {
    SpeakOutput output = open(std::nullopt);
    // 100 ms of speech at 48 kHz. The first pull of 9600 stereo samples is 4800 frames and empties
    // it; the later pulls of 960 take 480 frames, or 10 ms, each, so the three of them stay well
    // inside the second batch.
    const std::vector<float> speech(4800, 0.25f);

    // Off: whatever is played, the deadline stays.
    append_to_speak_queue(*playback_, speech);
    pull(9600);
    EXPECT_EQ(gate_->deadline.load(), 0u);

    playback_->gate_on = true;
    append_to_speak_queue(*playback_, speech);
    // The pull reads the clock at some moment between these two readings, so the deadline must lie
    // between before + 350 and after + 350. This holds however slow the machine is.
    uint64_t before = gate_clock_ms();
    pull(960);
    uint64_t after = gate_clock_ms();
    EXPECT_GE(gate_->deadline.load(), before + 350);
    EXPECT_LE(gate_->deadline.load(), after + 350);

    // A buffer 10 ms later moves it to that buffer's time plus 350 ms.
    const uint64_t first = gate_->deadline.load();
    // The clock counts whole milliseconds; without the pause both buffers could fall into the same
    // one and the strict comparison below would fail.
    std::this_thread::sleep_for(10ms);
    before = gate_clock_ms();
    pull(960);
    after = gate_clock_ms();
    EXPECT_GT(gate_->deadline.load(), first);
    EXPECT_GE(gate_->deadline.load(), before + 350);
    EXPECT_LE(gate_->deadline.load(), after + 350);

    // A deadline that lies further ahead is left where it is.
    const uint64_t far = gate_clock_ms() + 600000;
    gate_->deadline = far;
    pull(960);
    EXPECT_EQ(gate_->deadline.load(), far);
}

TEST_F(SpeakOutputTest, OpensTheDefaultOrTheDeviceOfExactlyThatName) {
    struct Case {
        std::optional<std::string> device;
        std::string opened_or_error;
        // A rate of 0 marks a case that must fail; opened_or_error then holds the error text
        // instead of the device name.
        uint32_t rate = 0;
    };
    // Names must match to the letter, including case and surrounding spaces, and the error repeats
    // the request unchanged. No name and an empty name both mean the default.
    const std::vector<Case> cases = {
        {std::nullopt, "Speakers", 48000},
        {"", "Speakers", 48000},
        {"Headphones", "Headphones", 44100},
        {"Old Card", "Old Card", 22050},
        {"headphones", "output device not found: headphones"},
        {" Headphones", "output device not found:  Headphones"},
        {"Headphones ", "output device not found: Headphones "},
        {"Pro", "unsupported output sample format I24"},
        {"Lab", "unsupported output sample format F64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.value_or("(none)"));
        auto output = start_speak_output(backend_, playback_, c.device, 0.7f);
        if (!c.rate) {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error(), c.opened_or_error);
            EXPECT_FALSE(backend_.running());
            // A refused start must not leave a copy of the shared playback behind, for example in
            // a stream callback.
            EXPECT_EQ(playback_.use_count(), 1);
            continue;
        }
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(backend_.running()->name, c.opened_or_error);
        const bool named = c.device && !c.device->empty();
        // The output remembers what was asked for, not what was opened: for the default it stays
        // empty although Speakers is running, and an empty name is stored as no name.
        EXPECT_EQ(output->device, named ? c.device : std::optional<std::string>());
        EXPECT_EQ(output->device_rate, c.rate);
        EXPECT_EQ(output->volume, 0.7f);
        // The converter is made when audio is queued, since the source rate is unknown until then.
        EXPECT_FALSE(output->resampler);
        EXPECT_EQ(output->playback, playback_);
    }
    EXPECT_FALSE(backend_.running());  // every output dropped: its stream stopped

    // Failures of the library and of the system's defaults.
    backend_.set_devices({{"f32", "Speakers", 2, 48000, "F32"}}, std::nullopt);
    EXPECT_EQ(start_speak_output(backend_, playback_, "", 1.0f).error(), "no default output device");
    // The default comes back first, so that the next error can only come from starting the stream.
    backend_.set_devices({{"f32", "Speakers", 2, 48000, "F32"}}, "f32");
    backend_.fail_start("stream refused");
    EXPECT_EQ(start_speak_output(backend_, playback_, std::nullopt, 1.0f).error(), "stream refused");
    backend_.fail_listing("server gone");
    // One failed listing shows up in two ways: a named device passes on the library's own text,
    // while the default path reports only that there is no default.
    EXPECT_EQ(start_speak_output(backend_, playback_, "Speakers", 1.0f).error(), "server gone");
    EXPECT_EQ(start_speak_output(backend_, playback_, std::nullopt, 1.0f).error(), "no default output device");
    EXPECT_EQ(playback_.use_count(), 1);
}

TEST_F(SpeakOutputTest, AStreamErrorIsOneLineAndChangesNothing) {
    SpeakOutput output = open(std::nullopt);
    const std::vector<float> speech(100, 0.1f);
    append_to_speak_queue(*playback_, speech);
    ::testing::internal::CaptureStderr();
    // The error is only logged. The stream is not closed, the 100 queued samples stay and none of
    // them counts as played.
    backend_.report_error("device unplugged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[speak] output stream error: device unplugged\n");
    EXPECT_EQ(speak_queue_length(*playback_), 100u);
    EXPECT_EQ(playback_->played.load(), 0u);
    EXPECT_TRUE(backend_.running());
}

TEST_F(SpeakOutputTest, TheOutputStaysOpenUntilTheDeviceOrTheVolumeChanges) {
    Recorder events;
    SpeakOutputState state(playback_, backend_);
    // Asks for an output as the worker does before a sentence and returns the backend's whole log.
    // The log is not cleared between calls, so an unchanged list means that the open stream was
    // kept.
    auto step = [&](std::optional<std::string> device, float volume) {
        auto r = ensure_speak_output(state, {std::nullopt, device, volume}, events);
        EXPECT_TRUE(r) << r.error();
        return backend_.log();
    };
    using Log = std::vector<std::string>;
    EXPECT_EQ(step(std::nullopt, 0.8f), Log({"start Speakers"}));
    // Neither change counts: an empty name equals no name, and a volume that differs by 0.0005 is
    // taken as the same. The step to 0.81 below, a difference of 0.01, does reopen the output.
    EXPECT_EQ(step("", 0.8005f), Log({"start Speakers"}));

    const float tone[] = {0.1f, 0.2f, 0.3f};
    // Audio at 16 kHz for a 48 kHz device creates the resampler whose disappearance is checked
    // after the reopening.
    ASSERT_TRUE(queue_for_playback(state, tone, 16000));
    ASSERT_TRUE(state.output->resampler);
    // The old stream is stopped before the new one starts, so two are not open at once.
    EXPECT_EQ(step(std::nullopt, 0.81f), Log({"start Speakers", "stop Speakers", "start Speakers"}));
    EXPECT_FALSE(state.output->resampler);  // a new output converts afresh
    EXPECT_EQ(state.output->volume, 0.81f);
    EXPECT_EQ(step("Headphones", 0.81f).back(), "start Headphones");
    // Start, stop, start, stop, start: asking again for Headphones at the same volume adds no
    // entry.
    EXPECT_EQ(step("Headphones", 0.81f).size(), 5u);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(SpeakOutputTest, AMissingDeviceIsAnnouncedOnEverySentenceAndTheDefaultPlays) {
    Recorder events;
    SpeakOutputState state(playback_, backend_);
    const std::string notice =
        R"(stt:notice {"message":"output device not found: Missing. Spoken translation is using the default output device instead."})";
    // The output that opened is recorded as the default, which still differs from the wanted
    // "Missing". The second sentence therefore tries the name again, repeats the notice and
    // reopens the default, as the log below shows.
    for (int sentence = 0; sentence < 2; ++sentence) {
        ASSERT_TRUE(ensure_speak_output(state, {std::nullopt, "Missing", 1.0f}, events));
        EXPECT_EQ(events.take(), std::vector<std::string>({notice}));
        EXPECT_EQ(backend_.running()->name, "Speakers");
        EXPECT_EQ(state.output->device, std::nullopt);
    }
    EXPECT_EQ(backend_.log(), std::vector<std::string>({"start Speakers", "stop Speakers", "start Speakers"}));

    // With no default either, the default's error is the result and nothing stays open.
    backend_.set_devices({{"i16", "Headphones", 2, 44100, "I16"}}, std::nullopt);
    auto r = ensure_speak_output(state, {std::nullopt, "Missing", 1.0f}, events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no default output device");
    // The notice goes out before the default is tried, so it appears even when that fails as well.
    EXPECT_EQ(events.take(), std::vector<std::string>({notice}));
    EXPECT_FALSE(state.output);
    EXPECT_FALSE(backend_.running());
}

TEST_F(SpeakOutputTest, SentencesAtOneRateContinueOneInterpolation) {
    SpeakOutputState state(playback_, backend_);
    Recorder events;
    ASSERT_TRUE(ensure_speak_output(state, {}, events));  // Speakers, 48 kHz
    // Cut after 30 samples, the clip ends at 30 * 48000 / 22050 = 65.3 output samples. The
    // fraction has to carry over into the second part; starting afresh there would shift the rest
    // and be heard as a seam.
    std::vector<float> voice(61);
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = std::sin(float(i) * 0.3f) * 0.8f;
    const std::span<const float> all(voice);

    auto first = queue_for_playback(state, all.first(30), 22050);
    auto second = queue_for_playback(state, all.subspan(30), 22050);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->range.start, 0u);
    // Ranges are half-open positions in the running count of queued samples, so one sentence
    // starts exactly where the one before it ends.
    EXPECT_EQ(second->range.start, first->range.end);
    EXPECT_EQ(second->range.end, playback_->queued.load());

    // The same as converting the two as one clip.
    LinearResampler whole = make_resampler(22050, 48000);
    std::vector<float> expected;
    resample_linear(whole, voice, expected);
    ASSERT_EQ(speak_queue_length(*playback_), expected.size());
    // Speakers is stereo and takes floats, so two values are pulled per queued sample and the left
    // one is compared. This also empties the queue for the next conversion.
    std::vector<double> played = pull(2 * expected.size());
    // Converting in two parts may round differently from one pass. The 16 kHz clip below is a
    // single pass on both sides and has to match exactly.
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(played[2 * i], expected[i], 1e-6) << i;

    // Another rate starts a new conversion.
    ASSERT_TRUE(queue_for_playback(state, all.first(10), 16000));
    EXPECT_EQ(state.output->resampler->source_rate, 16000u);
    LinearResampler fresh = make_resampler(16000, 48000);
    expected.clear();
    resample_linear(fresh, all.first(10), expected);
    ASSERT_EQ(speak_queue_length(*playback_), expected.size());
    played = pull(2 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(played[2 * i], double(expected[i])) << i;
}

TEST_F(SpeakOutputTest, QueueingAppliesTheClampedVolumeAndRefusesWhatCannotBePlayed) {
    Recorder events;
    SpeakOutputState state(playback_, backend_);
    struct Case {
        float volume;
        std::vector<float> in;
        std::vector<float> queued;
    };
    // The volume is limited before it is applied: 0.25 at volume 1.7 stays 0.25 and does not
    // become 0.425. A negative volume counts as 0. Infinities are replaced by 0 rather than
    // limited, as that would give a click at full scale.
    const std::vector<Case> cases = {
        {0.5f, {1.0f, -1.0f, 0.4f}, {0.5f, -0.5f, 0.2f}},
        {1.7f, {1.5f, -3.0f, 0.25f}, {1.0f, -1.0f, 0.25f}},  // volume limited to 1, samples to -1..1
        {-0.2f, {0.9f}, {0.0f}},
        {1.0f, {nan_sample, inf_sample, -inf_sample}, {0.0f, 0.0f, 0.0f}},  // never NaN or full scale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        ASSERT_TRUE(ensure_speak_output(state, {std::nullopt, std::nullopt, c.volume}, events));
        // Taken before queueing, as wall-clock milliseconds since the epoch, the unit of
        // first_audio_unix. The upper bound of five seconds leaves room for a slow machine.
        const uint64_t before = uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto queued = queue_for_playback(state, c.in, 48000);
        ASSERT_TRUE(queued) << queued.error();
        EXPECT_GE(queued->first_audio_unix, before);
        EXPECT_LE(queued->first_audio_unix, before + 5000);
        // The queue is shared with the stream's callback, so reading it directly requires the
        // mutex.
        std::lock_guard lock(playback_->queue_mutex);
        ASSERT_EQ(playback_->queue.size(), c.queued.size());
        for (size_t i = 0; i < c.queued.size(); ++i) EXPECT_EQ(playback_->queue.pop(), c.queued[i]) << i;
    }

    // A rate of 0 would never advance the conversion: refused, nothing queued.
    const uint64_t queued = playback_->queued.load();
    auto r = queue_for_playback(state, cases[0].in, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the synthesized audio has no sample rate");
    EXPECT_EQ(playback_->queued.load(), queued);
    EXPECT_EQ(speak_queue_length(*playback_), 0u);
}

TEST_F(SpeakOutputTest, ProgressFollowsPlaybackAlsoAfterAStopEmptiedTheQueue) {
    Recorder events;
    SpeakOutputState state(playback_, backend_);
    // With mono at the same rate as the sentences nothing is converted or doubled, so one pulled
    // sample is one played and one queued sample.
    ASSERT_TRUE(ensure_speak_output(state, {std::nullopt, "Old Card", 1.0f}, events));  // mono, 22050 Hz
    const std::vector<float> sentence(1000, 0.1f);
    auto queue = [&](uint64_t id) {
        auto q = queue_for_playback(state, sentence, 22050);
        ASSERT_TRUE(q);
        // The test enters the sentence itself, with the range returned by the queueing;
        // update_speak_progress compares that range with the played counter.
        state.in_flight.push_back({id, q->range.start, q->range.end, false});
    };
    auto update = [&] {
        update_speak_progress(state, events);
        return events.take();
    };
    using Events = std::vector<std::string>;
    queue(1);
    queue(2);
    queue(3);
    // The ranges are 0..1000, 1000..2000 and 2000..3000. Sentence 1 counts as speaking as soon as
    // the counter stands at its start, before a sample has been pulled.
    EXPECT_EQ(update(), Events({progress(1, "speaking")}));
    pull(1500);
    EXPECT_EQ(update(), Events({progress(1, "done"), progress(2, "speaking")}));

    // A stop empties the queue: every sentence in flight finishes.
    EXPECT_EQ(clear_speak_queue(*playback_), 1500u);
    // Clearing counts the 1500 dropped samples as played, which takes the counter to 3000.
    // Sentence 3 was never heard but still gets "speaking" before "done".
    EXPECT_EQ(update(), Events({progress(2, "done"), progress(3, "speaking"), progress(3, "done")}));
    EXPECT_TRUE(state.in_flight.empty());

    // The sentences after it are reported as playback reaches them, not late.
    queue(4);
    queue(5);
    // Sentence 4 covers 3000..4000. Had the clearing left the counter at 1500, this event would
    // come 1500 samples late.
    EXPECT_EQ(update(), Events({progress(4, "speaking")}));
    pull(1000);
    EXPECT_EQ(update(), Events({progress(4, "done"), progress(5, "speaking")}));
    // The counter now stands at 4999, one short of the end of sentence 5; only the very last
    // sample finishes it.
    pull(999);
    EXPECT_TRUE(update().empty());
    pull(1);
    EXPECT_EQ(update(), Events({progress(5, "done")}));
    // Queued minus played equals the queue length after both pulling and clearing. Progress relies
    // on this.
    EXPECT_EQ(playback_->queued.load() - playback_->played.load(), speak_queue_length(*playback_));
}

TEST(SpeakQueue, TheRingGrowsAndKeepsItsOrder) {
    auto playback = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    const size_t capacity = playback->queue.capacity();
    // Two blocks fit into the ring, three do not: 3 * (capacity / 3 + 7) is at least 19 more than
    // the capacity. With one of the first two removed, the third block runs over the end and the
    // fourth forces growth while the content is wrapped.
    std::vector<float> block(capacity / 3 + 7);
    float next = 0.0f;
    // Wrap around the end of the ring, then grow while wrapped.
    for (int i = 0; i < 2; ++i) {
        // The samples simply count up, so a lost, repeated or misplaced one shows at once.
        for (float& x : block) x = next++;
        append_to_speak_queue(*playback, block);
    }
    float expected = 0.0f;
    {
        std::lock_guard lock(playback->queue_mutex);
        for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(playback->queue.pop(), expected++);
    }
    for (int i = 0; i < 3; ++i) {
        for (float& x : block) x = next++;
        append_to_speak_queue(*playback, block);
    }
    EXPECT_GT(playback->queue.capacity(), capacity);
    std::lock_guard lock(playback->queue_mutex);
    // Five blocks went in and one came out.
    EXPECT_EQ(playback->queue.size(), 4 * block.size());
    while (!playback->queue.empty()) ASSERT_EQ(playback->queue.pop(), expected++);
    EXPECT_EQ(expected, next);
}

}  // namespace
}  // namespace vl
