// Live sessions on the stand-in engine with speaker labels from both labeller kinds, and the
// labeller cache: reuse, fallback that sticks, and a broken worker replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/process.h"
#include "stt/speaker_labeler.h"
#include "stt/speakers.h"
#include "tests/stt/stt_support.h"

namespace vl {
namespace {
using namespace vl::test;
namespace fs = std::filesystem;
using Kind = SpeakerModelChoice::Kind;

// Both kinds are given this same file. The kind in the choice selects the labeller here, not the
// file's extension.
const fs::path kSpeakerModel = fs::path(VELLORAN_BINARY_DIR) / "fixtures/diar/models/probe.onnx";
// A raw string, so the octal escapes reach the shell's printf unchanged and become bytes there. A
// script that prints them counts as a worker that has started.
const char* kReady = R"(printf '\001\004\000\000\000\001\000\000\000')";

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a worker that has exited raises SIGPIPE, which would end the whole test
        // process. Ignored, it becomes a failed write that the labeller can report.
        ignore_sigpipe();
        // Tests below point this variable at scripts of their own, so it is set afresh for each
        // test.
        setenv("DIAR_WORKER", SPEAKER_WORKER_PROBE, 1);
        auto library = open_engine_library(engine_library());
        ASSERT_TRUE(library) << library.error();
        library_ = *library;
        auto model = load_engine_model(library_, engine_model("standard"));
        ASSERT_TRUE(model) << model.error();
        model_.emplace(std::move(*model));
    }

    // The counter gives each script a new name, so one that may still be running is never
    // overwritten. The temporary stream is closed at the end of its statement, so the file is
    // complete before it is made executable and started.
    std::string script(const std::string& body) {
        fs::path path = dir_.path() / ("worker" + std::to_string(++scripts_) + ".sh");
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path.string();
    }

    // One live session over the two-voice speech; the events it sent.
    Recorder& run(SpeakerLabeler* labeler) {
        // The caller's labeller may be null, which gives a session without speaker labels. Events
        // pile up in app_, so a test that runs several sessions clears it in between.
        auto stream = begin_stream(*model_, std::nullopt);
        EXPECT_TRUE(stream) << stream.error();
        Receiver<AudioChunk> audio = audio_of(chunks_of(engine_speech(), 2560));
        StreamTextState text_state;
        std::optional<std::chrono::steady_clock::time_point> last_text_time;
        bool injection_error_reported = false;
        WorkerStatus status;
        // The session below gets a plain pointer to these labels. They are declared first so that
        // they outlive it.
        auto labels = labeler ? labeler->start_session(app_) : nullptr;
        StreamingSession session{app_,   audio,        *stream, text_state, nullptr, last_text_time, nullptr,
                                 injection_error_reported, status, labels.get(), {}};
        run_streaming_session(session);
        return app_;
    }

    // The seqs of the non-empty texts, and the speaker events in order.
    std::vector<uint64_t> text_seqs() const {
        // Texts that are empty are left out because speaker labels are matched one to one against
        // the others.
        std::vector<uint64_t> out;
        for (const auto& e : app_.only({"stt:text"})) {
            auto json = nlohmann::json::parse(e.payload);
            if (!json["text"].get<std::string>().empty()) out.push_back(json["seq"]);
        }
        return out;
    }
    std::vector<nlohmann::json> speakers() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : app_.only({"stt:speaker"})) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }

    TempDir dir_;
    int scripts_ = 0;
    Recorder app_;
    std::shared_ptr<const EngineLibrary> library_;
    std::optional<EngineModel> model_;
    // Half-second limits, so a worker that hangs is given up quickly instead of holding up the
    // test.
    diar::WorkerLimits quick_{std::chrono::milliseconds(500), std::chrono::milliseconds(500), 0.0};
};

TEST_F(Session, BothLabellerKindsNameTheSpeakersOfEveryLine) {
    auto make = speaker_labeler_factory();
    // Neither choice has a fallback, so each kind has to succeed by itself.
    for (SpeakerModelChoice choice : {SpeakerModelChoice{Kind::model, kSpeakerModel, {}, {}},
                                      SpeakerModelChoice{Kind::worker, kSpeakerModel, SPEAKER_RUNTIME_DIR, {}}}) {
        app_.clear();
        auto labeler = make(choice);
        ASSERT_TRUE(labeler);
        run(labeler.get());
        const auto seqs = text_seqs();
        const auto labels = speakers();
        ASSERT_GE(seqs.size(), 2u);
        // One label for each non-empty text, in the same order. The loop relies on this when it
        // indexes both lists with i.
        ASSERT_EQ(labels.size(), seqs.size());
        bool named = false;
        for (size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(labels[i]["seq"], seqs[i]);
            EXPECT_EQ(labels[i].size(), 2u);
            // A single line may stay without a speaker, which arrives as null. At least one line
            // must be named, or a labeller that always answers null would pass.
            if (!labels[i]["speaker"].is_null()) {
                named = true;
                EXPECT_LT(labels[i]["speaker"].get<int>(), 4);
            }
        }
        EXPECT_TRUE(named) << "no line got a speaker";
        // A speaker event never comes before the text it names.
        const auto all = app_.only({"stt:text", "stt:speaker"});
        size_t first_label = 0;
        while (first_label < all.size() && all[first_label].name != "stt:speaker") ++first_label;
        // Stops the test before the index below could run past the end when no speaker event came.
        ASSERT_LT(first_label, all.size());
        EXPECT_EQ(nlohmann::json::parse(all[first_label].payload)["seq"], seqs.front());
        EXPECT_TRUE(labeler->reusable());
    }
}

TEST_F(Session, WorkerThatExitsOrHangsLeavesTheTranscriptWhole) {
    // A session without a labeller gives the transcript that the failing workers must not change.
    run(nullptr);
    const auto expected = app_.lines({"stt:text"});
    ASSERT_FALSE(expected.empty());
    auto make = speaker_labeler_factory(quick_);
    // The first worker reports ready, takes 30000 bytes and exits; the second reports ready and
    // never answers. With exec, sleep takes over the shell's process, so stopping the worker stops
    // sleep too and leaves no child behind.
    for (std::string body : {std::string(kReady) + "\nhead -c 30000 >/dev/null", std::string(kReady) + "\nexec sleep 600"}) {
        app_.clear();
        setenv("DIAR_WORKER", script(body).c_str(), 1);
        // There is no fallback, so the ONNX model cannot step in and hide the failure.
        auto labeler = make({Kind::worker, kSpeakerModel, SPEAKER_RUNTIME_DIR, {}});
        ASSERT_TRUE(labeler);
        testing::internal::CaptureStderr();
        run(labeler.get());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(app_.lines({"stt:text"}), expected) << body;
        // Every line is still answered, without a speaker.
        const auto labels = speakers();
        EXPECT_EQ(labels.size(), text_seqs().size());
        for (const auto& label : labels) EXPECT_TRUE(label["speaker"].is_null());
        // This is what makes the cache replace a labeller, as the next test shows.
        EXPECT_FALSE(labeler->reusable());
    }
}

TEST_F(Session, CacheReusesFallsBackAndReplacesABrokenWorker) {
    SpeakerLabelerCache cache(speaker_labeler_factory());
    const SpeakerModelChoice choice{Kind::worker, kSpeakerModel, SPEAKER_RUNTIME_DIR, kSpeakerModel};
    SpeakerLabeler* first = cache.ensure(choice);
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.ensure(choice), first);
    // An empty choice gives no labeller, yet the next line gets the first one back, so it was
    // neither dropped nor restarted.
    EXPECT_EQ(cache.ensure({}), nullptr);
    EXPECT_EQ(cache.ensure(choice), first);  // a none choice leaves the cache alone

    // A worker that died while idle fails its next stream and is then replaced.
    setenv("DIAR_WORKER", script(kReady).c_str(), 1);
    // Without its fallback this is a different choice. The same one would return the cached
    // labeller and the script would never start.
    SpeakerModelChoice other = choice;
    other.fallback.reset();
    SpeakerLabeler* dying = cache.ensure(other);
    ASSERT_TRUE(dying);
    // The script ends after its ready frame: the writes fail, or the read finds the end.
    EXPECT_FALSE(dying->diarize_clip(std::vector<float>(32000, 0.0f)));
    EXPECT_FALSE(dying->reusable());
    setenv("DIAR_WORKER", SPEAKER_WORKER_PROBE, 1);
    // The choice is the same as before, so the replacement comes from the cached labeller no
    // longer being reusable. DIAR_WORKER must point at the probe again by now, because the new
    // worker starts inside this call.
    SpeakerLabeler* fresh = cache.ensure(other);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->reusable());
    ASSERT_TRUE(fresh->diarize_clip(engine_speech()));

    // A worker that cannot start falls back to the model, and the fallback sticks.
    setenv("DIAR_WORKER", "/bin/true", 1);
    testing::internal::CaptureStderr();
    SpeakerLabeler* fallback = cache.ensure(choice);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("using the earlier model"), std::string::npos);
    ASSERT_TRUE(fallback);
    // The same pointer comes back although the choice still asks for a worker, so the failed start
    // is not repeated on each call.
    EXPECT_EQ(cache.ensure(choice), fallback);
    auto segments = fallback->diarize_clip(engine_speech());
    ASSERT_TRUE(segments) << segments.error();
}

}  // namespace
}  // namespace vl
