// Crafted voice packs and sentences through the speak worker, with the real voices and the fake
// output: each gives its text (or its bounded speech) promptly and in bounded memory, and the
// next sentence is spoken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "hq_pack.h"
#include "tests/fixtures/audio/crafted_files.h"
#include "tests/speak/speak_support.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::progress_event;
using testing::status_event;

constexpr const char* long_sentence_notice =
    "stt:notice {\"message\":\"A sentence was too long to be spoken whole, so only its beginning was spoken. The text "
    "is still in the transcript.\"}";

// What became of one sentence.
struct Outcome {
    bool answered = false;   // skipped or spoken within the wait
    bool spoken = false;     // queued for the output
    std::string error;       // the "speak:status" error text of a skipped sentence
    uint64_t queued = 0;     // samples queued for it
};

class HostileVoicePacks : public ::testing::Test {
protected:
    void SetUp() override { backend_.set_devices({{"spk", "Speakers", 1, 48000, "F32"}}, "spk"); }
    void TearDown() override { finish(); }

    void start() {
        worker_ = std::thread([this, requests = std::move(channel_.receiver)]() mutable {
            speak_worker(events_, playback_, ready_, std::move(requests), SpeakServices{&backend_});
        });
    }
    void finish() {
        channel_.sender.reset();
        if (worker_.joinable()) worker_.join();
    }

    // Sends sentence `id` and waits until it is skipped or spoken. The output is drained as the
    // fake device would play it, so that each sentence's samples are counted on their own.
    Outcome speak(uint64_t id, const std::string& lang, const std::string& text,
                  std::optional<std::string> voice = std::nullopt) {
        const uint64_t before = playback_->queued.load();
        SpeakRequest request = testing::speak_request(id, lang, text);
        std::get<SpeakRequest::Speak>(request.kind).options.voice = std::move(voice);
        EXPECT_TRUE(channel_.sender.send(std::move(request)));
        const size_t from = seen_.size();
        const std::regex error(R"re(speak:status \{"state":"error","message":"(.*)"\})re");
        Outcome outcome;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !outcome.answered) {
            for (auto& e : events_.take()) seen_.push_back(std::move(e));
            bool skipped = false;
            std::smatch m;
            for (size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i] == progress_event(id, "skipped")) skipped = true;
                else if (skipped && std::regex_match(seen_[i], m, error)) outcome = {true, false, m[1], 0};
                else if (!skipped && seen_[i] == status_event("ready")) outcome = {true, true, "", 0};
            }
            std::this_thread::sleep_for(5ms);
        }
        outcome.queued = playback_->queued.load() - before;
        while (playback_->played.load() < playback_->queued.load())
            if (backend_.pull<float>(4800).empty()) break;
        return outcome;
    }
    // Sends Stop and waits for its answer.
    bool stop() {
        const auto readies = [&] { return std::count(seen_.begin(), seen_.end(), status_event("ready")); };
        const auto before = readies();
        if (!channel_.sender.send(SpeakRequest{SpeakRequest::Stop{}})) return false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : events_.take()) seen_.push_back(std::move(e));
            if (readies() > before) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool saw(const std::string& event) { return std::find(seen_.begin(), seen_.end(), event) != seen_.end(); }

    testing::SpeakData data_;
    fixture::FakeOutputBackend backend_;
    fixture::EventLog events_;
    std::vector<std::string> seen_;
    std::shared_ptr<SpeakPlayback> playback_ = std::make_shared<SpeakPlayback>(std::make_shared<MicGate>());
    std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
    Channel<SpeakRequest> channel_ = make_channel<SpeakRequest>();
    std::thread worker_;
};

// Both packs installed: the higher-quality one from the small test models, the basic one a
// script whose output is one short WAV. Then one file of a pack is replaced by a crafted one; a
// sentence for that voice fails with its text, and the next one, for the other voice or another
// style, is spoken.
TEST_F(HostileVoicePacks, CraftedPackFilesGiveTheirTextAndTheNextSentenceIsSpoken) {
    const fs::path hq = data_.pack("hq"), basic = data_.pack("basic");
    fs::create_directories(hq);
    hq_test::make_pack(hq);
    fixture::make_fake_basic_pack(basic);
    start();

    struct Case {
        const char* name;
        std::function<void()> craft;
        std::string lang;           // the crafted voice's sentence
        std::string error;          // its text
        std::string next_lang;      // the sentence spoken after it
        std::optional<std::string> next_voice;
        std::function<void()> repair;
    };
    const std::string good_config = hq_test::kConfig;
    const auto write_config = [&](const char* text) {
        return [&, text] { hq_test::write_file(hq / "tts.json", text); };
    };
    const auto restore_config = [&] { hq_test::write_file(hq / "tts.json", good_config); };
    const fs::path style = hq / "voice_F1.json";
    const std::string good_style = fixture::read_file(style);
    const fs::path vocoder = hq / "vocoder.int8.onnx";
    const Case cases[] = {
        {"huge latent", write_config(R"({"ae":{"sample_rate":44100,"base_chunk_size":512},
                                          "ttl":{"chunk_compress_factor":6,"latent_dim":100000000000}})"),
         "en",
         "parsing tts.json: latent_dim 100000000000 and chunk_compress_factor 6 give a latent too large for a chunk "
         "(more than 16777216 values)",
         "zh", std::nullopt, restore_config},
        {"huge rate", write_config(R"([[4000000000,1],[1,24]])"), "en",
         "parsing tts.json: sample_rate 4000000000 is not between 8000 and 192000", "zh", std::nullopt, restore_config},
        {"large style",
         [&] {
             // 40 MB of values one to a row and a row to a plane, the costliest form to hold.
             std::ofstream out(style, std::ios::binary);
             out << R"({"style_dp":{"data":[[[1]]],"dims":[1,1,1]},"style_ttl":{"dims":[1,1,1],"data":[[[1]])";
             const std::string planes = [] {
                 std::string s;
                 for (int i = 0; i < 4096; ++i) s += ",[[1]]";
                 return s;
             }();
             for (size_t written = 0; written < (40u << 20); written += planes.size()) out << planes;
             out << "]}}";
         },
         "en", "reading " + style.string() + ": voice_F1.json is larger than 4194304 bytes", "en", "M1",
         [&] { hq_test::write_file(style, good_style); }},
        {"FIFO model",
         [&] {
             fs::remove(vocoder);
             ASSERT_EQ(::mkfifo(vocoder.c_str(), 0600), 0);
         },
         "en", "loading " + vocoder.string() + ": not a regular file", "zh", std::nullopt,
         [&] {
             fs::remove(vocoder);
             fs::create_symlink(fs::path(HQ_MODELS_DIR) / "vocoder.onnx", vocoder);
         }},
        {"endless program output", [&] { fixture::set_fake_end(basic, "exec cat /dev/zero"); }, "zh",
         "espeak-ng output: more than 16777216 bytes of audio for one sentence", "de", std::nullopt,
         [&] { fixture::set_fake_end(basic, "exit 0"); }},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.craft();
        const Outcome crafted = speak(++id, c.lang, "Hello there.");
        ASSERT_TRUE(crafted.answered);
        EXPECT_FALSE(crafted.spoken);
        EXPECT_EQ(crafted.error, c.error);
        const Outcome next = speak(++id, c.next_lang, "Good morning.", c.next_voice);
        ASSERT_TRUE(next.answered);
        EXPECT_TRUE(next.spoken) << next.error;
        EXPECT_GT(next.queued, 0u);
        // Stop is answered, and with the file repaired the crafted voice speaks again.
        ASSERT_TRUE(stop());
        c.repair();
        const Outcome again = speak(++id, c.lang, "Hello again.");
        EXPECT_TRUE(again.spoken) << again.error;
        // A basic sentence drops the higher-quality voice: the next case loads it afresh.
        EXPECT_TRUE(speak(++id, "zh", "Next.").spoken);
    }
    EXPECT_LT(fixture::peak_memory_mib(), fixture::crafted_files_memory_mib);
}

// A 20 KB sentence through the real espeak-ng: its beginning is spoken (about half a minute, not
// twenty minutes) with a notice, and the next sentence follows it.
TEST_F(HostileVoicePacks, AHugeSentenceIsCutWithANoticeAndTheNextIsSpoken) {
    fixture::make_basic_pack(data_.pack("basic"));
    start();
    std::string huge;
    while (huge.size() < 20000) huge += "The quick brown fox jumps over the lazy dog and runs on ";
    huge += "to the end.";

    const Outcome cut = speak(1, "en", huge);
    ASSERT_TRUE(cut.answered);
    EXPECT_TRUE(cut.spoken) << cut.error;
    EXPECT_TRUE(saw(long_sentence_notice));
    const double seconds = double(cut.queued) / 48000;
    EXPECT_GT(seconds, 10);
    EXPECT_LT(seconds, 90);

    const Outcome next = speak(2, "en", "Good morning.");
    ASSERT_TRUE(next.answered);
    EXPECT_TRUE(next.spoken) << next.error;
    EXPECT_GT(next.queued, 0u);
    EXPECT_LT(fixture::peak_memory_mib(), fixture::crafted_files_memory_mib);
}

}  // namespace
}  // namespace vl
