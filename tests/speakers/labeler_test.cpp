// Speaker labellers of both kinds on the probe speaker model and espeak speech of two voices:
// reuse of one worker, fallback, workers that fail, hang or exit, and live streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/process.h"
#include "common/thread.h"
#include "diarization/labeler.h"

namespace fs = std::filesystem;
using namespace vl::diar;
using Kind = SpeakerModelChoice::Kind;

namespace {

const fs::path kModel = fs::path(VELLORAN_BINARY_DIR) / "fixtures/diar/models/probe.onnx";
const fs::path kRuntime = SPEAKER_RUNTIME_DIR;
const fs::path kSpeech = fs::path(VELLORAN_BINARY_DIR) / "fixtures/audio/speech_16k.f32";
// The worker's ready frame: type 1, length 4, payload 1.
const char* kReady = R"(printf '\001\004\000\000\000\001\000\000\000')";

std::vector<float> speech() {
    std::ifstream in(kSpeech, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

class Labeler : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("speakers-labeler-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("DIAR_WORKER", SPEAKER_WORKER_PROBE, 1);
        vl::ignore_sigpipe();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A stand-in worker program made of a shell script.
    std::string script(const std::string& name, const std::string& body) {
        fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path.string();
    }

    SpeakerModelChoice worker(std::optional<fs::path> fallback = std::nullopt) {
        return {Kind::worker, kModel, kRuntime, std::move(fallback)};
    }

    fs::path dir;
    WorkerLimits quick{std::chrono::milliseconds(500), std::chrono::milliseconds(500), 0.0};
};

// Every label comes from inside the clip and names one of the four slots.
void expect_sane(const std::vector<SpeakerSegment>& segments, uint64_t length) {
    for (const auto& s : segments) {
        EXPECT_LT(s.start, s.end);
        EXPECT_LE(s.end, length);
        EXPECT_LT(s.speaker, 4u);
    }
}

TEST_F(Labeler, ModelAndWorkerLabelTheTwoVoices) {
    const auto samples = speech();
    auto model = make_speaker_labeler({Kind::model, kModel, {}, {}});
    ASSERT_TRUE(model && model->model());
    auto from_model = diarize_clip(*model, samples);
    ASSERT_TRUE(from_model) << from_model.error();
    ASSERT_FALSE(from_model->empty());
    expect_sane(*from_model, samples.size());

    auto labeler = make_speaker_labeler(worker());
    ASSERT_TRUE(labeler && labeler->worker());
    const pid_t pid = labeler->worker()->child.pid();
    auto first = diarize_clip(*labeler, samples);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->empty());
    // A second clip goes to the same process as its second stream.
    auto empty = diarize_clip(*labeler, {});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(labeler->worker()->seq, 2);
    EXPECT_EQ(labeler->worker()->child.pid(), pid);
    EXPECT_FALSE(labeler->broken());
}

TEST_F(Labeler, WorkerThatCannotStartFallsBackOrGivesNone) {
    for (std::string program : {std::string("/bin/true"), script("hang.sh", "exec sleep 600")}) {
        setenv("DIAR_WORKER", program.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(make_speaker_labeler(worker(), quick), nullptr);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.rfind("[diar] speaker-label engine failed to start: Model error: speaker worker ", 0), 0u)
            << printed;

        testing::internal::CaptureStderr();
        auto fallback = make_speaker_labeler(worker(kModel), quick);
        printed = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(fallback);
        EXPECT_TRUE(fallback->model());
        EXPECT_NE(printed.find("[diar] worker unavailable (Model error: speaker worker "), std::string::npos) << printed;
        EXPECT_NE(printed.find("); using the earlier model"), std::string::npos);
    }
    setenv("DIAR_WORKER", "/bin/true", 1);
    testing::internal::CaptureStderr();
    make_speaker_labeler(worker(), quick);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[diar] speaker-label engine failed to start: Model error: speaker worker exited at startup\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_speaker_labeler(worker(dir / "missing.onnx"), quick), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[diar] speaker-label model failed to load: "), std::string::npos);
}

TEST_F(Labeler, HungWorkerIsKilledAndMarkedBroken) {
    setenv("DIAR_WORKER", script("stall.sh", std::string(kReady) + "\nexec sleep 600").c_str(), 1);
    auto labeler = make_speaker_labeler(worker(), quick);
    ASSERT_TRUE(labeler && labeler->worker());
    // Four seconds of audio fill the pipe, so the writes block too.
    auto clip = diarize_clip(*labeler, std::vector<float>(64000, 0.1f));
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "Model error: speaker worker did not answer within 1 s");
    EXPECT_TRUE(labeler->broken());
}

// Feeds the speech in 160 ms chunks, polling after each, and returns every update.
std::vector<SpeakerUpdate> live(SpeakerLabeler& labeler, const std::vector<float>& samples) {
    LiveSpeakerLabels labels(labeler);
    std::vector<SpeakerUpdate> updates;
    for (size_t at = 0; at < samples.size(); at += 2560) {
        labels.feed(std::vector<float>(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 2560)));
        for (auto& u : labels.poll()) updates.push_back(std::move(u));
    }
    for (auto& u : labels.finish()) updates.push_back(std::move(u));
    return updates;
}

TEST_F(Labeler, LiveStreamsOfBothKinds) {
    const auto samples = speech();
    auto model = make_speaker_labeler({Kind::model, kModel, {}, {}});
    ASSERT_TRUE(model);
    auto updates = live(*model, samples);
    // One update per chunk and a final one, each with only new segments.
    ASSERT_EQ(updates.size(), (samples.size() + 2559) / 2560 + 1);
    std::vector<SpeakerSegment> all;
    for (const auto& u : updates) {
        EXPECT_FALSE(u.replace);
        all.insert(all.end(), u.segments.begin(), u.segments.end());
    }
    EXPECT_EQ(updates.front().covered, 0u);
    EXPECT_EQ(updates.back().covered, samples.size());
    EXPECT_FALSE(all.empty());
    expect_sane(all, samples.size());
    EXPECT_EQ(model->model()->chunk_len, 26u);

    auto labeler = make_speaker_labeler(worker());
    ASSERT_TRUE(labeler);
    updates = live(*labeler, samples);
    ASSERT_FALSE(updates.empty());
    for (const auto& u : updates) EXPECT_TRUE(u.replace);
    // The worker counts whole 80 ms frames.
    EXPECT_GE(updates.back().covered, samples.size());
    EXPECT_FALSE(updates.back().segments.empty());
    expect_sane(updates.back().segments, samples.size());
    // The same worker serves the next stream.
    EXPECT_EQ(labeler->worker()->seq, 1);
    ASSERT_TRUE(diarize_clip(*labeler, samples));
    EXPECT_EQ(labeler->worker()->seq, 2);
}

TEST_F(Labeler, LiveWorkerThatExitsOrHangsEndsTheLabelsOnly) {
    const auto samples = speech();
    for (std::string body : {std::string(kReady) + "\nhead -c 70000 >/dev/null", std::string(kReady) + "\nexec sleep 600"}) {
        setenv("DIAR_WORKER", script("w.sh", body).c_str(), 1);
        auto labeler = make_speaker_labeler(worker(), quick);
        ASSERT_TRUE(labeler);
        testing::internal::CaptureStderr();
        auto updates = live(*labeler, samples);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(updates.empty()) << body;
        EXPECT_TRUE(labeler->broken()) << body;
        EXPECT_NE(printed.find("[diar] labels stopped: Model error: speaker worker "), std::string::npos) << printed;
    }
}

// A worker that hangs early in a long session: the stop waits a few seconds for the labels,
// not the session's length, then the worker is killed and marked broken; no label arrives.
TEST_F(Labeler, LiveWorkerThatHangsEarlyHoldsTheStopOnlyBriefly) {
    setenv("DIAR_WORKER", script("hang.sh", std::string(kReady) + "\nexec sleep 600").c_str(), 1);
    auto labeler = make_speaker_labeler(worker());  // the application's own limits
    ASSERT_TRUE(labeler);
    LiveSpeakerLabels labels(*labeler);
    const std::vector<float> chunk(2560, 0.1f);
    for (int i = 0; i < 6 * 60 * 2; ++i) labels.feed(chunk);  // two minutes of audio
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto updates = labels.finish();
    const auto waited = std::chrono::steady_clock::now() - start;
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(labeler->broken());
    EXPECT_NE(printed.find("speaker worker did not finish within 5 s"), std::string::npos) << printed;
}

// The second label thread cannot be created: the labels are off, the worker is stopped (it is
// replaced next time), and the session's stop returns.
TEST_F(Labeler, RefusedLabelThreadTurnsTheLabelsOff) {
    auto labeler = make_speaker_labeler(worker());
    ASSERT_TRUE(labeler);
    int started = 0;
    auto previous = vl::replace_thread_factory([&started](std::function<void()> body) -> vl::Result<std::thread> {
        if (started++ == 1) return vl::fail(vl::thread_refusal_text("no threads"));
        return std::thread(std::move(body));
    });
    testing::internal::CaptureStderr();
    auto updates = live(*labeler, speech());
    std::string printed = testing::internal::GetCapturedStderr();
    vl::replace_thread_factory(previous);
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(labeler->broken());
    EXPECT_NE(printed.find("[diar] labels off: unable to create a thread: no threads"), std::string::npos) << printed;
}

TEST_F(Labeler, OpenFailureTurnsTheStreamOff) {
    setenv("DIAR_WORKER", script("gone.sh", std::string(kReady)).c_str(), 1);
    auto labeler = make_speaker_labeler(worker(), quick);
    ASSERT_TRUE(labeler);
    // Wait for it to end, leaving it to its owner to reap.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(labeler->worker()->child.pid()), &info, WEXITED | WNOWAIT), 0);
    testing::internal::CaptureStderr();
    auto updates = live(*labeler, speech());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(printed.rfind("[diar] labels off: Model error: speaker worker write: ", 0), 0u) << printed;
    EXPECT_TRUE(labeler->broken());
}

}  // namespace
