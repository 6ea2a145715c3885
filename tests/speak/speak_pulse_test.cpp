// Spoken translation end to end below the pages: the front end starts the worker, espeak-ng of a
// basic pack speaks, and a private PulseAudio daemon plays it on a null sink whose monitor the
// test records.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/audio.h"
#include "speak/basic_voice.h"
#include "speak/speak.h"
#include "speak_support.h"
#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/speak/fake_output.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::progress_event;
using testing::status_event;

// Runs the worker against a live sound server and judges it by what a recording of the sink's
// monitor holds. Requests and stops go in through `send_speak_request` and `stop_speaking`; the
// events that come back pile up in `seen_`, and a test waits there for a state before its next
// step. A recording has to be running before its sentence is sent, and stops a little after the
// "done". `sound_span` then turns the samples into a stretch of sound, whose length or absence is
// the result.
constexpr uint32_t monitor_rate = 48000;
constexpr float silence = 0.01f;

// The first and one past the last sample louder than `silence`; {0, 0} when there is none.
std::pair<size_t, size_t> sound_span(const std::vector<float>& samples) {
    auto loud = [](float x) { return std::fabs(x) > silence; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    // A loud sample at index 0 already gives an end of 1, so an end of 0 is a sure sign of
    // silence.
    if (first == samples.end()) return {0, 0};
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // `last` counts from the back: with 10 samples and the last loud one at index 6, it is 3 steps
    // past `rbegin()`, and 10 - 3 = 7 is one past that sample.
    return {size_t(first - samples.begin()), size_t(samples.rend() - last)};
}

class SpeakHeard : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = testing::start_speakers(monitor_rate, 2);
        ASSERT_TRUE(server) << server.error();
        pulse_ = std::move(*server);
        fixture::make_basic_pack(data_.pack("basic"));
    }

    Result<> send(SpeakRequest request) { return send_speak_request(worker_, events_, std::move(request)); }
    Result<> speak(uint64_t id, std::string text) { return send(testing::speak_request(id, "de", std::move(text))); }
    // `seen_` keeps earlier events, so an event that came before satisfies the wait at once.
    // Waiting for a second "ready" needs `seen_` cleared first.
    bool wait_for(const std::string& event, std::chrono::milliseconds limit = 20s) {
        return testing::wait_for_event(events_, seen_, event, limit);
    }
    double heard_while_speaking(uint64_t id, std::string text, const std::string& sink,
                                std::optional<std::string> device = std::nullopt);
    // An event that is missing gets `seen_.size()` and so sorts after those present; the right
    // side of a "less than" check must be known to have arrived.
    size_t position(const std::string& event) { return size_t(std::find(seen_.begin(), seen_.end(), event) - seen_.begin()); }

    testing::SpeakData data_;
    std::unique_ptr<fixture::PulseServer> pulse_;
    fixture::EventLog events_;
    std::vector<std::string> seen_;
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    SpeakWorker worker_{playback_};  // declared last: its thread ends before the rest goes
};

TEST_F(SpeakHeard, APreparedSentenceIsHeardWholeOnTheDefaultOutput) {
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", {}}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    EXPECT_TRUE(worker_.ready->load());

    const std::string text = "Guten Morgen, wie geht es dir?";
    auto recording = pulse_->start_recording("speakers.monitor", monitor_rate, 1);
    ASSERT_TRUE(recording) << recording.error();
    ASSERT_TRUE(speak(1, text));
    ASSERT_TRUE(wait_for(progress_event(1, "done")));
    // Leaves the last samples time to pass through the daemon into the recording before it stops.
    std::this_thread::sleep_for(200ms);
    auto heard = recording->stop();
    ASSERT_TRUE(heard) << heard.error();

    // The "done" was waited for, so its position is real; the two checks together then also prove
    // that both "speaking" events arrived.
    EXPECT_LT(position(status_event("speaking")), position(progress_event(1, "speaking")));
    EXPECT_LT(position(progress_event(1, "speaking")), position(progress_event(1, "done")));
    // All of the voice's sound reached the monitor.
    auto spoken = synthesize_basic(data_.pack("basic"), "de", "m", text);
    ASSERT_TRUE(spoken) << spoken.error();
    // Trimming the quiet ends of both removes the wait before the sentence from the recording. The
    // lengths are compared in seconds because the two may have different sample rates.
    auto [spoken_start, spoken_end] = sound_span(spoken->samples);
    auto [heard_start, heard_end] = sound_span(*heard);
    const double spoken_s = double(spoken_end - spoken_start) / spoken->rate;
    const double heard_s = double(heard_end - heard_start) / monitor_rate;
    // Without this, two silent spans would agree at 0 s and the comparison below would pass.
    EXPECT_GT(spoken_s, 1.0);
    EXPECT_NEAR(heard_s, spoken_s, 0.1);
}

TEST_F(SpeakHeard, AStopSilencesTheOutputMidSentence) {
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", {}}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    auto before = pulse_->start_recording("speakers.monitor", monitor_rate, 1);
    ASSERT_TRUE(before) << before.error();
    // About eight seconds of speech.
    ASSERT_TRUE(speak(2, "Dies ist ein sehr langer Satz, der mehrere Sekunden dauert, damit wir ihn mitten im "
                         "Sprechen anhalten können, lange bevor er zu Ende ist."));
    ASSERT_TRUE(wait_for(progress_event(2, "speaking")));
    std::this_thread::sleep_for(1500ms);
    auto speaking = before->stop();
    ASSERT_TRUE(speaking) << speaking.error();
    EXPECT_NE(sound_span(*speaking).second, 0u) << "it was speaking before the stop";

    stop_speaking(worker_, events_);
    // Read with no wait in between: the deadline has to be zero by the time `stop_speaking`
    // returns.
    EXPECT_EQ(playback_->gate->deadline.load(), 0u);
    std::this_thread::sleep_for(150ms);
    // From then on, while the sentence would still be speaking, the output is silent.
    auto after = pulse_->start_recording("speakers.monitor", monitor_rate, 1);
    ASSERT_TRUE(after) << after.error();
    // Listening ends about 3.2 s after the "speaking" event (1.5 + 0.15 + 1.5), well inside the
    // eight seconds the sentence would have taken.
    std::this_thread::sleep_for(1500ms);
    auto heard = after->stop();
    ASSERT_TRUE(heard) << heard.error();
    // More than one second of mono samples must be there, or an empty recording would count as
    // silence.
    ASSERT_GT(heard->size(), monitor_rate);
    auto [start, end] = sound_span(*heard);
    EXPECT_EQ(end, 0u) << "sound " << double(start) / monitor_rate << " s into the recording after the stop";
    ASSERT_TRUE(wait_for(progress_event(2, "done")));
    // The wait above takes in one go what piled up during the recording, so the "ready" that
    // follows the "done" is already in `seen_`.
    EXPECT_EQ(status_event("ready"), seen_.back());
}

// Records `sink`'s monitor while sentence `id` is spoken; the seconds of sound heard.
double SpeakHeard::heard_while_speaking(uint64_t id, std::string text, const std::string& sink,
                                        std::optional<std::string> device) {
    auto recording = pulse_->start_recording(sink + ".monitor", monitor_rate, 1);
    EXPECT_TRUE(recording) << recording.error();
    // ASSERT macros need a function returning void. Here the failure is noted and 0 returned,
    // which also fails the caller's lower bound.
    if (!recording) return 0;
    auto request = testing::speak_request(id, "de", std::move(text));
    std::get<SpeakRequest::Speak>(request.kind).options.device = std::move(device);
    EXPECT_TRUE(send(std::move(request)));
    // The id must be new within the test, since an earlier "done" for it would end the wait before
    // the sentence is spoken.
    EXPECT_TRUE(wait_for(progress_event(id, "done"))) << "sentence " << id;
    std::this_thread::sleep_for(200ms);
    auto heard = recording->stop();
    EXPECT_TRUE(heard) << heard.error();
    if (!heard) return 0;
    auto [start, end] = sound_span(*heard);
    return double(end - start) / monitor_rate;
}

TEST_F(SpeakHeard, AfterTheServerRestartsTheNextSentenceIsHeardOnTheNewOne) {
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", {}}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    ASSERT_TRUE(speak(1, "Dies ist ein sehr langer Satz, der mehrere Sekunden dauert, damit der Server mitten im "
                         "Sprechen verschwinden kann."));
    ASSERT_TRUE(wait_for(progress_event(1, "speaking")));
    ASSERT_TRUE(pulse_->restart_after_kill());
    // What the dead output still held will not be heard: the sentence is over.
    EXPECT_TRUE(wait_for(progress_event(1, "done")));
    // The new daemon has to be given the sink and the default again; those from `SetUp` belonged
    // to the killed one.
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers", "float32le", monitor_rate, 2}));
    ASSERT_TRUE(pulse_->set_default_sink("speakers"));

    EXPECT_GT(heard_while_speaking(2, "Guten Morgen, wie geht es dir?", "speakers"), 1.0);
    EXPECT_GT(heard_while_speaking(3, "Noch einmal, bitte.", "speakers"), 0.5);
}

TEST_F(SpeakHeard, WhenTheChosenOutputGoesTheNextSentenceIsHeardOnTheDefault) {
    // Another sample format and rate than "speakers", so the worker's output differs in more than
    // its name. The sink is recorded as "desk", while requests choose it by its description,
    // "Desk".
    ASSERT_TRUE(pulse_->add_null_sink({"desk", "Desk", "s16le", 44100, 2}));
    SpeakOptions on_desk{std::nullopt, std::string("Desk"), 1.0f};
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", on_desk}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    EXPECT_GT(heard_while_speaking(1, "Guten Morgen.", "desk", "Desk"), 0.5);

    ASSERT_TRUE(pulse_->unload("desk"));
    // The request still asks for "Desk", but the recording is made on "speakers", where the
    // sentence should now arrive.
    EXPECT_GT(heard_while_speaking(2, "Guten Morgen, wie geht es dir?", "speakers", "Desk"), 1.0);
    EXPECT_TRUE(wait_for("stt:notice {\"message\":\"output device not found: Desk. Spoken translation is using the "
                         "default output device instead.\"}"));
}

// The sockets this process holds: one more once a client has connected to the server.
size_t open_sockets() {
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between the listing and this read; the error then leaves an
        // empty path, which is not counted.
        std::error_code ignored;
        if (std::filesystem::read_symlink(fd.path(), ignored).string().starts_with("socket:")) ++n;
    }
    return n;
}

TEST_F(SpeakHeard, AFrozenServerTimesOutTheOutputAndAStopIsAnsweredMeanwhile) {
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", {}}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    // A stopped process keeps its listening socket, so a client can still connect and then waits
    // for an answer.
    ASSERT_EQ(::kill(pulse_->daemon_pid(), SIGSTOP), 0);
    // Wakes the daemon on leaving the test, also when an ASSERT returns early, and before the
    // fixture takes the server down.
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{pulse_->daemon_pid()};
    // Another volume needs another output, which the frozen server does not open.
    auto at_volume = [](uint64_t id, float volume) {
        auto request = testing::speak_request(id, "de", "Guten Morgen.");
        std::get<SpeakRequest::Speak>(request.kind).options.volume = volume;
        return request;
    };
    ASSERT_TRUE(send(at_volume(1, 0.5f)));
    EXPECT_TRUE(wait_for(status_event("error", "the sound server did not answer within 5 s")));
    EXPECT_TRUE(wait_for(progress_event(1, "skipped")));

    // Counted before the request goes out; afterwards the worker's new connection might already be
    // included.
    const size_t sockets = open_sockets();
    ASSERT_TRUE(send(at_volume(2, 0.6f)));
    // The worker waits for the server once it has connected to it; a Stop ends the wait, before
    // the time-out would.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_sockets() <= sockets) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not connect";
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(wait_for(progress_event(1, "skipped")));  // takes what was sent so far
    // Otherwise the "ready" of the Prepare would satisfy the next wait, and the exact list below
    // would hold older events.
    seen_.clear();
    stop_speaking(worker_, events_);
    ASSERT_TRUE(wait_for(status_event("ready")));
    // No error status stands in the list, so it was the Stop that ended the wait and not the
    // time-out, which gave sentence 1 an error.
    EXPECT_EQ(seen_, (std::vector<std::string>{progress_event(2, "skipped"), status_event("ready")}));
}

TEST_F(SpeakHeard, ALanguageWithoutItsPackGivesItsErrorStatus) {
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"de", {}}}));
    ASSERT_TRUE(wait_for(status_event("ready")));
    // A running worker takes the request and answers with its status.
    ASSERT_TRUE(send(SpeakRequest{SpeakRequest::Prepare{"ja", {}}}));
    EXPECT_TRUE(wait_for(status_event("error", "no downloaded voice pack covers the language code ja")));
    // The failed Prepare must not cost the worker its use: German is still spoken.
    ASSERT_TRUE(speak(3, "Noch da?"));
    EXPECT_TRUE(wait_for(progress_event(3, "done")));
}

}  // namespace
}  // namespace vl
