// The speak worker on its own thread, fed through its channel, with a scripted voice and the
// fake output: its cycle, backlog, Stop and Unload, failures, timing lines and dumps; and the
// higher-quality voice's sentence splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <semaphore>
#include <thread>

#include "speak/speak_worker.h"
#include "speak_support.h"
#include "tests/fixtures/speak/fake_output.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using testing::backlog_notice_event;
using testing::progress_event;
using testing::status_event;
using Events = std::vector<std::string>;

// Runs `speak_worker` on a thread of its own and makes its timing controllable: the scripted voice
// can be held inside a synthesis while requests pile up in the channel, and the fake output plays
// just what a test pulls. `start` hands the channel's receiver to the thread, so it can be called
// once per test, before or after requests are sent. `finish` closes the channel and joins, after
// which events, counters, log and files are final. The tests after the fixture's own call the
// sentence splitter and chunked synthesis directly, without a thread.
class SpeakWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::make_fake_basic_pack(data_.pack("basic"));
        // One stereo output at 48 kHz, twice the scripted voice's 24 kHz, so a sentence of 2400
        // samples becomes about 4800 frames in the queue.
        backend_.set_devices({{"spk", "Speakers", 2, 48000, "F32"}}, "spk");
    }
    // Also reached when an ASSERT leaves a test early; destroying a thread that is still joinable
    // would end the whole process.
    void TearDown() override { finish(); }

    void start() {
        SpeakServices services{&backend_, voice_.synthesizer()};
        // The lambda is `mutable` because it moves its captured receiver and services on into the
        // worker.
        worker_ = std::thread([this, services, requests = std::move(channel_.receiver)]() mutable {
            speak_worker(events_, playback_, ready_, std::move(requests), std::move(services));
        });
    }
    // Closes the channel and waits for the worker to end.
    void finish() {
        // Dropping the sender is what tells the worker to end. The `joinable` check lets a test
        // call `finish` itself and `TearDown` call it again.
        channel_.sender.reset();
        if (worker_.joinable()) worker_.join();
    }
    // Has the output play everything queued (two channels).
    void play_all() { (void)backend_.pull<float>(2 * (playback_->queued.load() - playback_->played.load())); }
    // A failed ASSERT here leaves this helper but not the test that called it. Requests sent
    // before `start` wait in the channel.
    void send(SpeakRequest request) { ASSERT_TRUE(channel_.sender.send(std::move(request))); }
    // The text is "s" plus the id, which is the key for `hold`, `fail` and `wait_started`:
    // sentence 5 is held as "s5".
    void speak(uint64_t id, std::optional<uint64_t> translate_ms = std::nullopt,
               std::optional<uint64_t> committed_ms = std::nullopt, std::optional<std::string> voice = std::nullopt) {
        SpeakRequest::Speak s;
        s.id = id;
        s.lang = "en";
        s.text = "s" + std::to_string(id);
        s.options.voice = voice;
        s.translate_ms = translate_ms;
        s.committed_ms = committed_ms;
        send(SpeakRequest{std::move(s)});
    }
    // Waits until `event` has been sent `times` times in all.
    bool wait_for(const std::string& event, size_t times = 1) {
        // Counts over the whole test, not from the call on, so a second "ready" has to be asked
        // for with `times` = 2.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(event) >= times) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    Events seen() {
        // `take` hands out events once, so they are kept in `seen_`, and the other helpers read
        // through here to miss none.
        for (auto& e : events_.take()) seen_.push_back(e);
        return seen_;
    }
    // The ids that got `state`, in order.
    std::vector<uint64_t> ids_with(const std::string& state) {
        std::vector<uint64_t> ids;
        // The pattern has to match the whole event, so statuses and notices drop out and the ids
        // stay in the order they were sent.
        std::regex pattern("speak:progress \\{\"id\":(\\d+),\"state\":\"" + state + "\"\\}");
        std::smatch m;
        for (const auto& e : seen())
            if (std::regex_match(e, m, pattern)) ids.push_back(std::stoull(m[1]));
        return ids;
    }
    size_t count(const std::string& event) {
        auto all = seen();
        return size_t(std::count(all.begin(), all.end(), event));
    }

    testing::SpeakData data_;
    testing::ScriptedVoice voice_;
    fixture::FakeOutputBackend backend_;
    fixture::EventLog events_;
    Events seen_;
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
    Channel<SpeakRequest> channel_ = make_channel<SpeakRequest>();
    std::thread worker_;
};

TEST_F(SpeakWorkerTest, ASentenceIsLoadedSpokenQueuedAndReported) {
    start();
    speak(7);
    ASSERT_TRUE(wait_for(status_event("ready")));
    // "speaking" comes twice, as the worker's status and as the progress of sentence 7; the list
    // fixes their order.
    EXPECT_EQ(seen(), (Events{status_event("loading"), status_event("speaking"), progress_event(7, "speaking"),
                              status_event("ready")}));
    EXPECT_TRUE(ready_->load());
    // The tolerance of one frame leaves room for rounding in the rate conversion.
    EXPECT_NEAR(double(playback_->queued.load()), 4800, 1);  // 2400 samples at 24 kHz on a 48 kHz output
    EXPECT_EQ(backend_.log(), (std::vector<std::string>{"start Speakers"}));
    // Closing the channel counts as an unload: the status is sent, the ready flag falls and the
    // output stops.
    finish();
    EXPECT_EQ(seen().back(), status_event("unloaded"));
    EXPECT_FALSE(ready_->load());
    EXPECT_EQ(backend_.log(), (std::vector<std::string>{"start Speakers", "stop Speakers"}));
}

TEST_F(SpeakWorkerTest, ABacklogKeepsTheNewestThreeWithOneNoticePerRunBetweenStops) {
    data_.dump();
    // Each held sentence pins the worker inside a synthesis, so what is sent meanwhile is sure to
    // be waiting together when the next cycle begins.
    for (const char* held : {"s1", "s5", "s9"}) voice_.hold(held);
    start();
    speak(1);
    ASSERT_TRUE(voice_.wait_started("s1"));
    for (uint64_t id = 2; id <= 7; ++id) speak(id);
    play_all();  // playback keeps up: only sentences not yet synthesised wait
    voice_.release("s1");
    // The next cycle takes all six: the three oldest are skipped, the fourth is spoken.
    ASSERT_TRUE(voice_.wait_started("s5"));
    // Of 2 to 7 the newest three, 5, 6 and 7, stay; sentence 5 has begun, so the skips before it
    // have been reported.
    EXPECT_EQ(ids_with("skipped"), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(count(backlog_notice_event), 1u);

    // A second backlog in the same run: skipped without a second notice.
    for (uint64_t id = 8; id <= 11; ++id) speak(id);
    play_all();
    voice_.release("s5");
    ASSERT_TRUE(voice_.wait_started("s9"));
    EXPECT_EQ(ids_with("skipped"), (std::vector<uint64_t>{2, 3, 4, 6, 7, 8}));
    EXPECT_EQ(count(backlog_notice_event), 1u);

    // After a Stop the next backlog tells the user again.
    send(SpeakRequest{SpeakRequest::Stop{}});
    // The Stop stands in the channel after 10 and 11 and before these six. It drops the first two;
    // of 12 to 17 the newest three are spoken.
    for (uint64_t id = 12; id <= 17; ++id) speak(id);
    play_all();
    voice_.release("s9");
    ASSERT_TRUE(voice_.wait_started("s17"));
    finish();
    EXPECT_EQ(ids_with("skipped"), (std::vector<uint64_t>{2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14}));
    // Sentence 9 was in synthesis when the Stop was sent, with no new generation, so it still
    // counts as done. Sentences 15 to 17 are queued but not pulled before the channel closes, and
    // get no "done".
    EXPECT_EQ(ids_with("done"), (std::vector<uint64_t>{1, 5, 9}));
    EXPECT_EQ(count(backlog_notice_event), 2u);
    EXPECT_EQ(voice_.spoken(), (std::vector<std::string>{"s1", "s5", "s9", "s15", "s16", "s17"}));

    const std::string timings = data_.timings();
    std::regex backlog_line("\\[speak\\] backlog: skipped 3 sentence\\(s\\)\n");
    // Three backlogs of three sentences each. The two sentences dropped by the Stop are reported
    // as skipped but add no backlog line.
    EXPECT_EQ(std::distance(std::sregex_iterator(timings.begin(), timings.end(), backlog_line), std::sregex_iterator()),
              3)
        << timings;
}

TEST_F(SpeakWorkerTest, AVoiceFasterThanPlaybackNeverFallsFurtherBehindThanTheBacklog) {
    // Sentences of 0.5 s arriving every 0.4 s for 40 s, on a clock the test drives: the output
    // plays 0.4 s between two sentences. The voice takes no time at all.
    voice_.samples = 12000;                       // 0.5 s at 24 kHz
    const uint64_t sentence = 24000;              // on the 48 kHz output
    const size_t between = 19200;                 // 0.4 s of frames at 48 kHz
    start();
    size_t readies = 0;
    uint64_t most_waiting = 0;
    // Each sentence adds 0.5 s and 0.4 s is played, so without skipping the lag would grow by 0.1
    // s a time, to 10 s after a hundred.
    for (uint64_t id = 1; id <= 100; ++id) {
        speak(id);
        // Spoken ("ready" after it) or skipped.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // A spoken sentence raises the number of "ready" events by one and a skipped one gets its
        // own event, so the loop ends in either case.
        while (count(progress_event(id, "skipped")) == 0 && count(status_event("ready")) == readies) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sentence " << id;
            std::this_thread::sleep_for(1ms);
        }
        readies = count(status_event("ready"));
        // Measured before the pull, when the queue is at its longest.
        most_waiting = std::max(most_waiting, playback_->queued.load() - playback_->played.load());
        // `between` is in frames and `pull` takes single values, hence twice as many for two
        // channels.
        ASSERT_FALSE(backend_.pull<float>(2 * between).empty());
    }
    // At most three sentences wait behind the one playing, the newest included.
    EXPECT_LE(most_waiting, 4 * sentence);
    // Shows that the limit was really reached; otherwise the bound above would prove nothing.
    EXPECT_GT(ids_with("skipped").size(), 0u);
    EXPECT_EQ(count(backlog_notice_event), 1u);
}

TEST_F(SpeakWorkerTest, StopWithNothingPendingStillAnswersReady) {
    start();
    send(SpeakRequest{SpeakRequest::Stop{}});
    ASSERT_TRUE(wait_for(status_event("ready")));
    finish();
    // There is no "loading": a Stop touches neither the voice nor the output.
    EXPECT_EQ(seen(), (Events{status_event("ready"), status_event("unloaded")}));
    EXPECT_FALSE(ready_->load());  // a Stop is not a Prepare
}

TEST_F(SpeakWorkerTest, AStopDuringSynthesisSkipsThatSentenceAndEveryPendingOne) {
    data_.dump();
    voice_.hold("s1");
    start();
    speak(1);
    ASSERT_TRUE(voice_.wait_started("s1"));
    speak(2);
    // What stop_speaking does: a new generation, then Stop.
    playback_->generation.fetch_add(1);
    // The generation moves on while sentence 1 is held, so its finished audio is out of date on
    // return and gets dropped. Sentence 2 lies ahead of the Stop in the channel and is dropped by
    // it.
    send(SpeakRequest{SpeakRequest::Stop{}});
    voice_.release("s1");
    ASSERT_TRUE(wait_for(status_event("ready")));
    finish();
    EXPECT_EQ(seen(), (Events{status_event("loading"), status_event("speaking"), progress_event(1, "skipped"),
                              progress_event(2, "skipped"), status_event("ready"), status_event("unloaded")}));
    // Neither sentence left a frame behind, though the synthesis of the first ran to its end.
    EXPECT_EQ(playback_->queued.load(), 0u);
    EXPECT_EQ(data_.timings().find("#1 "), std::string::npos) << "no timing line for a dropped sentence";
    EXPECT_FALSE(std::filesystem::exists(data_.data() / "speak" / "say-1.wav"));
}

TEST_F(SpeakWorkerTest, NothingJoinsTheQueueAfterAStopThatFollowsASynthesis) {
    // 4 s sentences: converting one for the output takes a while after its synthesis, and a stop
    // comes meanwhile, as soon as another thread sees the synthesis end.
    voice_.samples = 4 * 24000;
    // Released from the worker's thread as the synthesis returns, which places the stop below
    // between the synthesis and the queueing of its audio.
    std::binary_semaphore synthesized(0);
    voice_.returning = [&] { synthesized.release(); };
    start();
    size_t heard_after_stop = 0;
    for (uint64_t id = 1; id <= 100; ++id) {
        speak(id);
        // The new generation has to come before the clearing. The other way round, audio could
        // still join under the old generation just after the queue was emptied.
        ASSERT_TRUE(synthesized.try_acquire_for(10s));
        // What stop_speaking does.
        playback_->generation.fetch_add(1);
        (void)clear_speak_queue(*playback_);
        send(SpeakRequest{SpeakRequest::Stop{}});
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Both outcomes are allowed, as the two threads race. Either one shows that the worker has
        // dealt with the sentence, so the queue can be judged.
        while (count(progress_event(id, "skipped")) + count(progress_event(id, "done")) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sentence " << id;
            std::this_thread::sleep_for(1ms);
        }
        // The queue was emptied at the stop, so anything in it now joined afterwards.
        if (speak_queue_length(*playback_) > 0) ++heard_after_stop;
        (void)clear_speak_queue(*playback_);
    }
    // Each sentence was either queued before its stop, which emptied the queue, or skipped.
    EXPECT_EQ(heard_after_stop, 0u);
}

TEST_F(SpeakWorkerTest, StopFinishesSentencesInFlightAsDone) {
    voice_.hold("s1");
    start();
    speak(1);
    ASSERT_TRUE(voice_.wait_started("s1"));
    speak(2);
    voice_.release("s1");
    // One "ready" per sentence: at the second, both are in the queue and the Stop finds them
    // there.
    ASSERT_TRUE(wait_for(status_event("ready"), 2));
    send(SpeakRequest{SpeakRequest::Stop{}});
    // With nothing pulled, the Stop is what ends both sentences. Sentence 2 gets its "done"
    // without having had a "speaking" of its own.
    ASSERT_TRUE(wait_for(progress_event(2, "done")));
    finish();
    // Nothing was drained from the fake output: 1 was playing, 2 waiting behind it.
    EXPECT_EQ(seen(), (Events{status_event("loading"), status_event("speaking"), progress_event(1, "speaking"),
                              status_event("ready"), status_event("speaking"), status_event("ready"),
                              progress_event(1, "done"),
                              progress_event(2, "done"), status_event("ready"), status_event("unloaded")}));
}

TEST_F(SpeakWorkerTest, UnloadThenSpeakInOneCycleEndsWithoutTheSentence) {
    // Both requests are sent before the thread starts, so its first cycle finds them together.
    send(SpeakRequest{SpeakRequest::Unload{}});
    speak(9);
    start();
    // Joined directly because `finish` would close the channel and hide whether the Unload alone
    // ends the worker.
    worker_.join();  // ends by itself, its channel still open
    // Sentence 9 is not even reported as skipped.
    EXPECT_EQ(seen(), (Events{status_event("unloaded")}));
    EXPECT_TRUE(voice_.spoken().empty());
    EXPECT_FALSE(channel_.sender.send(SpeakRequest{SpeakRequest::Stop{}})) << "the receiving end is gone";
}

TEST_F(SpeakWorkerTest, AFailingSentenceIsSkippedWithItsErrorAndNoReady) {
    voice_.fail("s1", "espeak-ng returned no audio");
    start();
    speak(1);
    ASSERT_TRUE(wait_for(status_event("error", "espeak-ng returned no audio")));
    // The pack and the output were loaded by now, but the flag waits for a success.
    EXPECT_FALSE(ready_->load());
    // The voice and the output stay for the next sentence.
    speak(2);
    ASSERT_TRUE(wait_for(status_event("ready")));
    finish();
    // The second sentence has no "loading" before it, as the voice loaded for the first is still
    // in use.
    EXPECT_EQ(seen(), (Events{status_event("loading"), status_event("speaking"), progress_event(1, "skipped"),
                              status_event("error", "espeak-ng returned no audio"), status_event("speaking"),
                              progress_event(2, "speaking"), status_event("ready"), status_event("unloaded")}));
    // A single start and stop: the failure did not make the worker open the output again.
    EXPECT_EQ(backend_.log(), (std::vector<std::string>{"start Speakers", "stop Speakers"}));
}

TEST_F(SpeakWorkerTest, PrepareLoadsAndOpensOrReportsWhatIsMissing) {
    start();
    send(SpeakRequest{SpeakRequest::Prepare{"de", {}}});
    ASSERT_TRUE(wait_for(status_event("ready")));
    EXPECT_TRUE(ready_->load());
    send(SpeakRequest{SpeakRequest::Prepare{"ja", {}}});
    ASSERT_TRUE(wait_for(status_event("error", "no downloaded voice pack covers the language code ja")));
    // With the device list empty, the next Prepare misses both the chosen device and the default
    // it would fall back on.
    backend_.set_devices({}, std::nullopt);
    send(SpeakRequest{SpeakRequest::Prepare{"de", {std::nullopt, std::string("Desk"), 1.0f}}});
    ASSERT_TRUE(wait_for(status_event("error", "no default output device")));
    finish();
    // The notice about "Desk" comes before the error, as the default is tried second. "loading"
    // appears once, for the first Prepare.
    EXPECT_EQ(seen(), (Events{status_event("loading"), status_event("ready"),
                              status_event("error", "no downloaded voice pack covers the language code ja"),
                              "stt:notice {\"message\":\"output device not found: Desk. Spoken translation is using "
                              "the default output device instead.\"}",
                              status_event("error", "no default output device"), status_event("unloaded")}));
    EXPECT_TRUE(voice_.spoken().empty());
}

TEST_F(SpeakWorkerTest, TimingLinesAndDumpsPerSentence) {
    data_.dump();
    voice_.samples = 12000;  // 0.5 s at 24 kHz
    start();
    speak(7);
    // One second in the past, so the lag in the timing line has a known lower bound of 1000 ms.
    const uint64_t committed = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) -
                               1000;
    speak(8, 120, committed, "f");
    ASSERT_TRUE(voice_.wait_started("s8"));
    // Sentence 8 may still be in synthesis. The worker completes it before it ends, so both lines
    // and both files are there to read.
    finish();

    const std::string timings = data_.timings();
    std::smatch m;
    // Sentence 7 carries neither a translation time nor a commit time: both derived values print
    // as "?" and the commit time as 0. Thirteen digits are milliseconds since 1970.
    EXPECT_TRUE(std::regex_search(timings, m,
                                  std::regex("\\[speak\\] #7 engine=Basic lang=en voice=m chars=2 wait=\\d+ms "
                                             "synth=\\d+ms audio=0\\.50s rtf=\\d+\\.\\d\\d translate=\\?ms "
                                             "lag_from_sentence_end=\\? committed_unix=0 first_audio_unix=\\d{13}\n")))
        << timings;
    // An ASSERT, because the checks below read the groups of this match.
    ASSERT_TRUE(std::regex_search(timings, m,
                                  std::regex("\\[speak\\] #8 engine=Basic lang=en voice=f chars=2 wait=\\d+ms "
                                             "synth=\\d+ms audio=0\\.50s rtf=\\d+\\.\\d\\d translate=120ms "
                                             "lag_from_sentence_end=(\\d+)ms committed_unix=(\\d+) "
                                             "first_audio_unix=(\\d+)\n")))
        << timings;
    EXPECT_EQ(std::stoull(m[2]), committed);
    // The lag is the first audio's time minus the commit time, both in milliseconds.
    EXPECT_EQ(std::stoull(m[1]), std::stoull(m[3]) - committed);
    EXPECT_GE(std::stoull(m[1]), 1000u);

    for (const char* name : {"say-7.wav", "say-8.wav"}) {
        const std::string wav = fixture::read_file(data_.data() / "speak" / name);
        // A 44-byte header and two bytes for each of the 12000 samples, 24044 in all: the dump
        // holds the voice's own mono audio and not the 48 kHz stereo of the output.
        EXPECT_EQ(wav.size(), 44u + 2 * 12000) << name;
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
    }
}

// ---- the higher-quality voice's sentences --------------------------------------------------------

// chars() of the split: Unicode scalar values.
size_t chars(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "あ" is E3 81 82, of which
    // only E3 counts, giving 1.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::string repeat(const std::string& unit, size_t times, const std::string& between = "") {
    std::string out;
    // The separator goes in front of each unit but the first, so none trails: two "Wort" with a
    // space give "Wort Wort".
    for (size_t i = 0; i < times; ++i) out += (i ? between : "") + unit;
    return out;
}

TEST(SplitHqText, WholePiecesUpToTheLimitAndWordsOnlyInsideAPieceThatIsTooLong) {
    const std::string word310 = repeat("x", 310);
    const std::string ja50 = repeat("あ", 49) + "。";
    const std::string ko121 = repeat("가", 121);
    struct Case {
        std::string name;
        std::string text;
        // In characters, not bytes: 120 Korean syllables fit although they take 360 bytes.
        size_t max;
        std::vector<std::string> chunks;
    };
    // A joining space counts towards the limit. Sixty "Wort" make 60 * 4 + 59 = 299 and a 61st
    // would give 304. Two Japanese pieces make 50 + 1 + 50 = 101 and a third would give 152. "ab.
    // ab." with the 297 characters after it would be 305, so those start a new chunk.
    const std::vector<Case> cases = {
        // 80 words of four letters: 399 characters without punctuation, cut at white space.
        {"de without punctuation", repeat("Wort", 80, " "), 300, {repeat("Wort", 60, " "), repeat("Wort", 20, " ")}},
        {"pieces joined by single spaces", "One. Two,   three!\nFour?", 300, {"One. Two, three! Four?"}},
        {"a piece that would not fit starts a new chunk", repeat("ab.", 2, "  ") + " " + repeat("c", 296) + ".", 300,
         {"ab. ab.", repeat("c", 296) + "."}},
        {"ja at 120", repeat(ja50, 3), 120, {ja50 + " " + ja50, ja50}},
        {"a ko word longer than the limit", ko121, 120, {ko121}},
        {"a long word is a chunk of its own", "short. " + word310 + " end.", 300, {"short.", word310, "end."}},
        {"fullwidth and ideographic marks end pieces", "甲！乙，丙？丁、戊。己", 5, {"甲！ 乙，", "丙？ 丁、", "戊。 己"}},
        {"blank pieces are passed over", "Hi. , \n ", 300, {"Hi. ,"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = split_hq_text(c.text, c.max);
        EXPECT_EQ(chunks, c.chunks);
        // A single word longer than the limit is kept whole, so the two long words are the
        // exceptions to the bound.
        for (const auto& chunk : chunks)
            EXPECT_TRUE(chars(chunk) <= c.max || chunk == word310 || chunk == ko121) << chunk;
    }
}

// A voice at `rate` whose chunks are 100 ones each; it records the chunks it was given.
struct CountingHqVoice {
    std::vector<std::string> chunks;
    std::optional<std::string> style_error, chunk_error;

    // The returned functions hold `this`, so the `CountingHqVoice` has to outlive the voice made
    // from it.
    HqChunkVoice voice(uint32_t rate) {
        HqChunkVoice v;
        v.sample_rate = rate;
        v.read_style = [this]() -> Result<> {
            if (style_error) return fail(*style_error);
            return {};
        };
        v.synthesize = [this](std::string_view chunk) -> Result<std::vector<float>> {
            chunks.emplace_back(chunk);
            // The chunk is recorded before this check, so a size of 2 means the second call. The
            // first succeeds, which lets a test fail a sentence halfway.
            if (chunk_error && chunks.size() == 2) return fail(*chunk_error);
            return std::vector<float>(100, 1.0f);
        };
        return v;
    }
};

TEST(HqSentence, LongSentencesAreSpokenInChunksWith300msBetween) {
    CountingHqVoice hq;
    // 201 and 151 characters: with a space between them 353, over the German limit of 300, so two
    // chunks. The white space around the text is not passed on.
    const std::string first = repeat("a", 200) + ".", second = repeat("b", 150) + ".";
    auto audio = synthesize_hq_sentence(hq.voice(44100), "de", "  " + first + " " + second + "\n");
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(hq.chunks, (std::vector<std::string>{first, second}));
    EXPECT_EQ(audio->rate, 44100u);
    // The pause is 0.3 * 44100 = 13230 samples. Speech is made of ones and the pause of zeros, so
    // the checks below can find its exact edges, at 100 and 13330.
    ASSERT_EQ(audio->samples.size(), 100u + 13230 + 100);
    EXPECT_EQ(std::count(audio->samples.begin(), audio->samples.end(), 0.0f), 13230);
    EXPECT_EQ(audio->samples[99], 1.0f);
    EXPECT_EQ(audio->samples[100], 0.0f);
    EXPECT_EQ(audio->samples[100 + 13229], 0.0f);
    EXPECT_EQ(audio->samples[100 + 13230], 1.0f);
}

TEST(HqSentence, AtTheLimitTheSentenceIsOneChunk) {
    for (auto [lang, limit] : {std::pair{"de", 300}, {"ko", 120}, {"ja", 120}}) {
        SCOPED_TRACE(lang);
        CountingHqVoice hq;
        // Seven characters a unit: 300 is 42 units and 6 times "e", 120 is 17 units and one "e".
        // The punctuation offers places to split, yet the text has to come through unchanged.
        const std::string text = repeat("Ab, cd.", size_t(limit) / 7) + repeat("e", size_t(limit) % 7);
        ASSERT_EQ(chars(text), size_t(limit));
        ASSERT_TRUE(synthesize_hq_sentence(hq.voice(44100), lang, text));
        EXPECT_EQ(hq.chunks, std::vector<std::string>{text});
    }
    CountingHqVoice over;
    ASSERT_TRUE(synthesize_hq_sentence(over.voice(44100), "ko", repeat("Ab, cd.", 17) + "ef"));  // 121
    // One character over the limit is enough to split.
    EXPECT_EQ(over.chunks.size(), 2u);
}

TEST(HqSentence, FailuresFailTheSentence) {
    CountingHqVoice zh;
    EXPECT_EQ(synthesize_hq_sentence(zh.voice(44100), "zh", "你好").error(),
              "the higher quality voice does not cover the language code zh");
    // Language codes are matched with their case: "EN" is refused although "en" is covered.
    EXPECT_EQ(synthesize_hq_sentence(zh.voice(44100), "EN", "Hello").error(),
              "the higher quality voice does not cover the language code EN");
    CountingHqVoice style;
    style.style_error = "reading voice_F1.json: No such file or directory (os error 2)";
    EXPECT_EQ(synthesize_hq_sentence(style.voice(44100), "en", "Hello").error(), *style.style_error);
    // The style is read before the first chunk, so its failure costs no synthesis.
    EXPECT_TRUE(style.chunks.empty());
    CountingHqVoice chunk;
    chunk.chunk_error = "the voice predicted an unusable duration (inf s)";
    // 201 + 1 + 200 = 402 characters give two chunks. The second fails, and the sentence returns
    // that error rather than the audio of the first.
    EXPECT_EQ(synthesize_hq_sentence(chunk.voice(44100), "en", repeat("a", 200) + ". " + repeat("b", 200)).error(),
              *chunk.chunk_error);
}

}  // namespace
}  // namespace vl
