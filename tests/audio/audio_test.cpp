// Capture, devices, the microphone gate and the output mute against a private PulseAudio
// daemon with null sinks.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "audio-util/resample.h"
#include "audio/audio.h"
#include "common/channel.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"

namespace vl {
namespace {

using fixture::audio_fixture;
using fixture::PulseServer;
using namespace std::chrono_literals;

// A daemon with the outputs "Speakers" (float, 48 kHz stereo, the default), "Headphones"
// (16-bit, 44.1 kHz stereo), "Studio" (32-bit integer) and the virtual microphone "Test Mic"
// (a remap of the Headphones' monitor), which is the default input.
class Audio : public ::testing::Test {
protected:
    // Order matters: the virtual microphone is built on the headphones sink, and the defaults name
    // devices that must already exist. This process is pointed at the daemon last, once it is
    // complete. A failed ASSERT in here keeps the test body from running.
    void SetUp() override {
        auto server = PulseServer::start();
        ASSERT_TRUE(server) << server.error();
        pulse_ = std::move(*server);
        ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers", "float32le", 48000, 2}));
        ASSERT_TRUE(pulse_->add_null_sink({"headphones", "Headphones", "s16le", 44100, 2}));
        ASSERT_TRUE(pulse_->add_null_sink({"studio", "Studio", "s32le", 48000, 2}));
        ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "headphones"));
        ASSERT_TRUE(pulse_->set_default_sink("speakers"));
        ASSERT_TRUE(pulse_->set_default_source("mic"));
        pulse_->use_in_this_process();
    }

    // One daemon per test, so a test may mute, unload or kill without affecting the next. A
    // CaptureRun in a test body is destroyed, and its thread joined, before this member goes.
    std::unique_ptr<PulseServer> pulse_;
};

// run_capture on its own thread, collecting what it hands out.
class CaptureRun {
public:
    // refuse_at_chunk is the number of chunks accepted before send_chunk fails; the default of -1
    // never equals a size, so nothing is refused.
    CaptureRun(std::optional<std::string> device, uint32_t rate = 16000, std::shared_ptr<MicGate> gate = nullptr,
               int refuse_at_chunk = -1) {
        // The receiver is stored before the thread starts, while the sender moves into the thread,
        // which is then its only owner.
        auto signal = make_channel<bool>();
        started_ = std::move(signal.receiver);
        thread_ = std::thread([this, device, rate, gate, refuse_at_chunk, sender = std::move(signal.sender)]() mutable {
            CaptureCallbacks callbacks;
            callbacks.send_chunk = [this, refuse_at_chunk](AudioChunk chunk) -> Result<> {
                std::lock_guard lock(mutex_);
                // The refused chunk is not stored. With refuse_at_chunk 3 the fourth call fails
                // and chunks_ stays at three.
                if (int(chunks_.size()) == refuse_at_chunk) return fail("Speech worker stopped.");
                chunks_.push_back(std::move(chunk));
                return {};
            };
            callbacks.emit_level = [this](float peak) {
                std::lock_guard lock(mutex_);
                levels_.push_back(peak);
            };
            // Capturing sender by reference works because it belongs to the thread's lambda, which
            // outlasts the run_capture call.
            callbacks.started = [&sender] { (void)sender.send(true); };
            // result_ is written without the mutex. Readers get it only through finish or
            // wait_end, whose join puts the write before the read.
            result_ = run_capture(device, callbacks, stop_, gate, rate);
            // Gives up the sender once the capture is over. If started was never called, this lets
            // the recv in wait_started end without a value, which becomes false, instead of
            // waiting on.
            sender.reset();
        });
    }
    // Joins on every way out, also when an ASSERT leaves the test early; destroying a thread that
    // is still joinable would terminate the process.
    ~CaptureRun() { finish(); }

    // True once the device runs; false when the capture ended before that.
    bool wait_started() { return started_.recv().value_or(false); }

    // May be called repeatedly, since the join happens only once and later calls return the same
    // result. The reference is valid as long as this object.
    const Result<>& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    // Waits for the capture to end by itself (device loss, a refused chunk).
    const Result<>& wait_end() {
        // Leaves stop_ alone, so this blocks for good if the capture has no reason of its own to
        // end.
        if (thread_.joinable()) thread_.join();
        return result_;
    }

    std::vector<AudioChunk> chunks() {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::vector<float> levels() {
        std::lock_guard lock(mutex_);
        return levels_;
    }
    std::vector<float> joined() {
        std::vector<float> all;
        // Works on the copy from chunks(), so the capture thread is not held up while the samples
        // are joined.
        for (const auto& c : chunks()) all.insert(all.end(), c.begin(), c.end());
        return all;
    }

private:
    std::atomic<bool> stop_{false};
    Receiver<bool> started_;
    // Started in the constructor body, when the members declared below it are already constructed
    // and can be used by the callbacks.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<AudioChunk> chunks_;
    std::vector<float> levels_;
    Result<> result_;
};

TEST_F(Audio, ListsInputsThenLoopbacksThenOutputs) {
    auto expected = nlohmann::ordered_json::parse(R"j([
        {"id": "Test Mic", "label": "Test Mic"},
        {"id": "sys:", "label": "System audio (what you hear)"},
        {"id": "sys:Speakers", "label": "System audio \u2014 Speakers"},
        {"id": "sys:Headphones", "label": "System audio \u2014 Headphones"},
        {"id": "sys:Studio", "label": "System audio \u2014 Studio"}])j");
    EXPECT_EQ(to_json(list_devices()).dump(), expected.dump());
    auto outputs = nlohmann::ordered_json::parse(R"j([
        {"id": "Speakers", "label": "Speakers"},
        {"id": "Headphones", "label": "Headphones"},
        {"id": "Studio", "label": "Studio"}])j");
    EXPECT_EQ(to_json(list_output_devices()).dump(), outputs.dump());
}

TEST(AudioWithoutServer, ListsOnlyTheSystemEntryAndCaptureFails) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/velloran/native", 1);
    EXPECT_EQ(to_json(list_devices()).dump(), R"j([{"id":"sys:","label":"System audio (what you hear)"}])j");
    EXPECT_TRUE(list_output_devices().empty());
    EXPECT_FALSE(set_output_muted(true).has_value());
    CaptureRun run(std::nullopt);
    EXPECT_FALSE(run.wait_started());
    const auto& result = run.wait_end();
    ASSERT_FALSE(result);
    // Only the prefix is compared, because the rest of the text comes from the audio backend.
    EXPECT_TRUE(result.error().starts_with("A backend-specific error has occurred: ")) << result.error();
}

TEST_F(Audio, DeviceIdsThatCannotBeOpenedEndWithTheirTexts) {
    struct Case {
        std::optional<std::string> device;
        std::string error;
    };
    // The prefix "sys:" is case-sensitive, so "Sys:Speakers" is looked up as an input name. A bare
    // "Speakers" is an output and not found among the inputs. "sys:Studio" does exist, but its
    // 32-bit integer samples are refused.
    for (const Case& c : {Case{"sys:Missing", "output device not found: Missing"},
                          Case{"Sys:Speakers", "input device not found: Sys:Speakers"},
                          Case{"Speakers", "input device not found: Speakers"},
                          Case{"sys:Studio", "unsupported sample format I32"}}) {
        CaptureRun run(c.device);
        EXPECT_FALSE(run.wait_started());
        const auto& result = run.wait_end();
        ASSERT_FALSE(result) << *c.device;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(run.chunks().empty());
    }
}

TEST(AudioEmptyServer, NoDefaultDevices) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server) << server.error();
    (*server)->use_in_this_process();
    // "sys:" with nothing after it asks for the default output, while an absent and an empty id
    // both ask for the default input.
    for (auto [device, error] : {std::pair<std::optional<std::string>, std::string>{"sys:", "no default output device"},
                                 {std::nullopt, "no default input device"},
                                 {"", "no default input device"}}) {
        CaptureRun run(device);
        const auto& result = run.wait_end();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    // With no default output to compare with, a named speech output gives false, whereas speech on
    // the default output, given as absent or empty, still needs the gate.
    EXPECT_FALSE(mic_gate_needed("Mic", "Speakers"));
    EXPECT_TRUE(mic_gate_needed("Mic", std::nullopt));
    EXPECT_FALSE(mic_gate_needed("sys:", "Speakers"));
    EXPECT_TRUE(mic_gate_needed("sys:", ""));
}

TEST_F(Audio, MicGateNeededWhenTheSpeechCanReachTheCapture) {
    struct Case {
        std::optional<std::string> capture;
        std::optional<std::string> speech;
        bool needed;
    };
    // A microphone is taken to hear the default output, here Speakers, so speech on Headphones
    // needs no gate. A loopback needs one only if it captures the very output that speaks. Names
    // are compared with their case: "speakers" does not match the label "Speakers".
    for (const Case& c : {Case{"Mic", std::nullopt, true}, Case{"Mic", "Headphones", false},
                          Case{"Mic", "Speakers", true}, Case{"sys:Headphones", "Headphones", true},
                          Case{"sys:Headphones", std::nullopt, false}, Case{"sys:Speakers", "", true},
                          Case{"sys:", std::nullopt, true}, Case{"sys:", "Headphones", false},
                          Case{std::nullopt, "speakers", false}, Case{"", "Speakers", true}}) {
        EXPECT_EQ(mic_gate_needed(c.capture, c.speech), c.needed)
            << c.capture.value_or("(none)") << " / " << c.speech.value_or("(none)");
    }
}

// The two names follow different schemes: device is a capture id built from the label, sink is the
// daemon's own name. Test Mic is paired with headphones because it is fed from that sink's
// monitor.
struct SpeechCase {
    const char* device;   // capture id
    const char* sink;     // where the speech is played
    uint32_t rate;        // session rate
};

class CaptureSpeech : public Audio, public ::testing::WithParamInterface<SpeechCase> {};

TEST_P(CaptureSpeech, CapturedChunksMatchThePlayedSpeech) {
    const SpeechCase& c = GetParam();
    CaptureRun run(std::string(c.device), c.rate);
    ASSERT_TRUE(run.wait_started());
    ASSERT_TRUE(pulse_->play(c.sink, audio_fixture("speech.wav")));
    ASSERT_TRUE(run.finish()) << run.finish().error();

    auto chunks = run.chunks();
    // A chunk holds 160 ms: 16000 * 160 / 1000 = 2560 samples, or 3840 at 24 kHz.
    const size_t full = size_t(c.rate) * 160 / 1000;
    ASSERT_GT(chunks.size(), 10u);
    // Only the last chunk may be shorter, as it carries what was left when the capture stopped.
    // The i + 1 form also avoids the wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_EQ(chunks[i].size(), full) << i;
    EXPECT_GE(chunks.back().size(), 1u);
    EXPECT_LE(chunks.back().size(), full);

    auto reference = fixture::read_f32_file(audio_fixture("speech_16k.f32"));
    ASSERT_TRUE(reference);
    auto captured = run.joined();
    if (c.rate != 16000) {
        // Compare at 16 kHz: 24 kHz chunks resampled with the same linear resampler.
        LinearResampler r = make_resampler(c.rate, 16000);
        std::vector<float> at16k;
        resample_linear(r, captured, at16k);
        captured = std::move(at16k);
    }
    // The sizes are cast to long before subtracting, so a recording shorter than half the
    // reference gives a negative number and not a huge unsigned one.
    auto a = fixture::align(*reference, captured, long(captured.size()) - long(reference->size()) / 2);
    EXPECT_GT(a.correlation, 0.95) << "lag " << a.lag;

    auto levels = run.levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Devices, CaptureSpeech,
                         ::testing::Values(SpeechCase{"sys:", "speakers", 16000},
                                           SpeechCase{"sys:Headphones", "headphones", 16000},
                                           SpeechCase{"Test Mic", "headphones", 16000},
                                           SpeechCase{"", "headphones", 24000}),
                         [](const auto& info) {
                             // Three cases share the headphones sink, so the index is needed to
                             // keep the test names unique, as in headphones_1 and headphones_2.
                             return std::string(info.param.sink) + "_" + std::to_string(info.index);
                         });

TEST_F(Audio, TheGateSilencesCapturedAudioUntil350msAfterItsLastRaise) {
    auto gate = std::make_shared<MicGate>();
    gate->raise();
    uint64_t raised_at = gate_clock_ms();
    // The clock is read after the raise and may have moved on by then. With a hold of 350, a raise
    // at 1000 sets 1350; if raised_at reads 1001, the lower bound is 1350 and the upper 1351, so
    // one tick of delay is tolerated.
    EXPECT_GE(gate->deadline.load(), raised_at + mic_gate_hold_ms - 1);
    EXPECT_LE(gate->deadline.load(), raised_at + mic_gate_hold_ms);
    EXPECT_TRUE(gate->silences_now());
    // A raise never pulls a later deadline back.
    gate->deadline = gate_clock_ms() + 600000;
    gate->raise();
    EXPECT_GT(gate->deadline.load(), gate_clock_ms() + 500000);

    {
        // The deadline set above lies ten minutes ahead, so the gate stays closed for this whole
        // run.
        CaptureRun run("sys:", 16000, gate);
        ASSERT_TRUE(run.wait_started());
        ASSERT_TRUE(pulse_->play("speakers", audio_fixture("speech.wav")));
        ASSERT_TRUE(run.finish());
        auto captured = run.joined();
        EXPECT_GT(captured.size(), 16000u * 7);  // chunks keep flowing while gated
        // Exactly zero: gated samples are replaced by silence, not merely made quieter, and the
        // levels reported follow suit.
        EXPECT_EQ(fixture::peak(captured), 0.0f);
        auto levels = run.levels();
        ASSERT_FALSE(levels.empty());
        EXPECT_EQ(*std::max_element(levels.begin(), levels.end()), 0.0f);
    }

    // Raised once, then released 350 ms later: what is played after that is captured.
    gate->deadline = 0;
    // The reset to 0 has to come first, because a raise keeps a later deadline and the wait below
    // would otherwise last the ten minutes.
    gate->raise();
    while (gate->silences_now()) std::this_thread::sleep_for(5ms);
    CaptureRun run("sys:", 16000, gate);
    ASSERT_TRUE(run.wait_started());
    ASSERT_TRUE(pulse_->play("speakers", audio_fixture("speech.wav")));
    ASSERT_TRUE(run.finish());
    auto reference = fixture::read_f32_file(audio_fixture("speech_16k.f32"));
    auto captured = run.joined();
    EXPECT_GT(fixture::align(*reference, captured, long(captured.size()) - long(reference->size()) / 2).correlation,
              0.95);
}

TEST_F(Audio, ARefusedChunkEndsTheRunWithTheSinksText) {
    // Accepts three chunks and refuses the next, with no gate in between.
    CaptureRun run("sys:", 16000, nullptr, 3);
    ASSERT_TRUE(run.wait_started());
    auto player = pulse_->start_playing("speakers", audio_fixture("speech.wav"));
    ASSERT_TRUE(player);
    // wait_end and not finish: the refusal alone has to end the run, without the stop flag being
    // set.
    const auto& result = run.wait_end();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Speech worker stopped.");
    auto chunks = run.chunks();
    ASSERT_EQ(chunks.size(), 3u);  // no last, shorter chunk after a refusal
    for (const auto& c : chunks) EXPECT_EQ(c.size(), 2560u);
}

TEST_F(Audio, LosingTheDeviceEndsTheCaptureWithAnError) {
    CaptureRun run("Test Mic");
    ASSERT_TRUE(run.wait_started());
    auto player = pulse_->start_playing("headphones", audio_fixture("speech.wav"));
    ASSERT_TRUE(player);
    while (run.chunks().size() < 5) std::this_thread::sleep_for(10ms);
    // Five chunks, 800 ms of sound, have arrived by now, so the loss hits a running stream and not
    // one that is still opening.
    auto modules = pulse_->pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    // Unload the virtual microphone, as when a device is unplugged.
    std::string index;
    std::istringstream lines(*modules);
    // The short listing has one module per line with the index before the first tab. SetUp adds a
    // single virtual microphone, so the match is the right module.
    for (std::string line; std::getline(lines, line);)
        if (line.find("module-remap-source") != std::string::npos) index = line.substr(0, line.find('\t'));
    ASSERT_FALSE(index.empty());
    ASSERT_TRUE(pulse_->pactl({"unload-module", index}));
    const auto& result = run.wait_end();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the device associated with the stream is no longer available");
}

TEST_F(Audio, KillingTheServerEndsTheCaptureWithAnError) {
    CaptureRun run("sys:");
    ASSERT_TRUE(run.wait_started());
    auto player = pulse_->start_playing("speakers", audio_fixture("speech.wav"));
    ASSERT_TRUE(player);
    while (run.chunks().size() < 5) std::this_thread::sleep_for(10ms);
    pulse_->kill_now();
    const auto& result = run.wait_end();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("A backend-specific error has occurred: ")) << result.error();
    // What was delivered before the loss remains available; the error does not discard it.
    EXPECT_GE(run.chunks().size(), 5u);
}

TEST_F(Audio, MuteSwitchesTheDefaultOutputAndReportsTheEarlierState) {
    // The answer is the state before the call, not the new one; without a reachable server there
    // is no value at all.
    EXPECT_EQ(set_output_muted(true), std::optional<bool>(false));
    // The fallback is the opposite of the expected state here and below, so a failed query fails
    // the test instead of passing by accident.
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(false), true);
    EXPECT_EQ(set_output_muted(true), std::optional<bool>(true));  // already muted: unchanged
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(false), true);
    EXPECT_EQ(set_output_muted(false), std::optional<bool>(true));
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(true), false);
    // Only the default output is switched; the others keep their state.
    EXPECT_EQ(pulse_->sink_muted("headphones").value_or(true), false);

    {
        OutputMute mute;
        mute.mute();
        EXPECT_EQ(pulse_->sink_muted("speakers").value_or(false), true);
    }  // released: the earlier state is back
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(true), false);

    // An output that was muted before the session stays muted after it.
    ASSERT_TRUE(pulse_->pactl({"set-sink-mute", "speakers", "1"}));
    {
        // Here the state found by mute() is already muted, so restore() and the destructor after
        // it must both leave the output muted.
        OutputMute mute;
        mute.mute();
        mute.restore();
    }
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(false), true);
}

TEST_F(Audio, MuteLeavesTheOutputThatIsBeingCapturedAudible) {
    // With Headphones as the default output, both ids in the loop capture the same sink: "sys:"
    // through its monitor and "Test Mic" through the remap of that monitor.
    ASSERT_TRUE(pulse_->set_default_sink("headphones"));
    for (const char* device : {"sys:", "Test Mic"}) {
        // The braces matter: with std::string(device) this line would declare a function that
        // takes a parameter named device.
        CaptureRun run(std::string{device});
        ASSERT_TRUE(run.wait_started());
        ::testing::internal::CaptureStderr();
        // Still answers with the earlier state, false, although the output is left as it is. The
        // answer alone therefore does not tell whether muting took place.
        EXPECT_EQ(set_output_muted(true), std::optional<bool>(false));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(pulse_->sink_muted("headphones").value_or(true), false) << device;
        EXPECT_TRUE(err.starts_with("[mute] ")) << err;
        EXPECT_NE(err.find("Headphones"), std::string::npos) << err;
        // One refused mute writes one line. Stderr is captured only once the run has started, so
        // output from opening the device beforehand does not count.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        ASSERT_TRUE(pulse_->play("headphones", audio_fixture("speech.wav")));
        ASSERT_TRUE(run.finish());
        // Checks the effect as well as the flag: the captured sound must be audible, not silence.
        EXPECT_GT(fixture::peak(run.joined()), 0.1f);
    }
    // With no capture running the same output is muted.
    EXPECT_EQ(set_output_muted(true), std::optional<bool>(false));
    // The runs of the loop ended with their scope, so the same call that was refused there now
    // takes effect.
    EXPECT_EQ(pulse_->sink_muted("headphones").value_or(false), true);
}

}  // namespace
}  // namespace vl
