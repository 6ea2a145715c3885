// The speaker-worker frame protocol and the worker process, driven over real pipes with our
// speaker runtime library and the generated probe model.
#include "diarization/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "diarization/labeler.h"
#include "tests/fixtures/process/checked_child.h"

// POSIX leaves the declaration of environ to the program; WorkerProcess::start walks it up to its
// null end to copy the inherited variables.
extern char** environ;

using namespace vl::diar;

namespace {

const std::filesystem::path kModel = std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures/diar/models/probe.onnx";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(char(v));
    return out;
}

// Least significant byte first, as the frame lengths, the stream numbers and the segment counts
// are sent: 999 is 0x3E7 and gives E7 03 00 00.
std::string le32(uint32_t v) { return bytes({int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), int(v >> 24)}); }

// A reader over a pipe that already holds `content` and whose writer has closed.
struct PipeReader {
    // Owns the descriptor that the reader below uses by number, so it has to live as long as the
    // reader does.
    vl::UniqueFd read_end;
    BufferedReader reader;
    explicit PipeReader(const std::string& content) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end.reset(fds[0]);
        // Closed when the constructor returns, which is what lets a read after the content see the
        // end instead of waiting. The write happens before anyone reads, so the content has to fit
        // in the pipe's buffer; a larger one would block here for good.
        vl::UniqueFd write_end(fds[1]);
        EXPECT_TRUE(vl::write_all(fds[1], content));
        reader = BufferedReader(fds[0]);
    }
};

// Writes to a worker that has ended must fail with EPIPE, not end the test.
const bool sigpipe_ignored = [] {
    // Run by the initializer of a namespace-scope constant, so it is in force before main starts
    // the first test.
    vl::ignore_sigpipe();
    return true;
}();

// A private temporary folder.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "diar_worker.XXXXXX").string();
        // mkdtemp replaces the six X characters inside pattern itself and creates the folder with
        // access for the owner alone, so pattern has to be a writable string.
        path = mkdtemp(pattern.data());
    }
    // A copy would remove the same folder a second time, and too early for the other holder, so an
    // object stays in the scope that made it.
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The alternating tones of the speaker-model tests: slot 0 low, slot 1 high, then silence.
std::vector<float> alternating_tones() {
    // Ten seconds at 16 000 samples a second. The tones stop at second 7, sample 112000, and the
    // last 48 000 samples stay zero.
    std::vector<float> x(160000, 0.0f);
    auto tone = [&](double from, double to, double hz) {
        // The range is half open, so the sample at second 1 (16000) belongs to the second tone and
        // none is written twice.
        for (size_t i = size_t(from * 16000); i < size_t(to * 16000); ++i)
            x[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * hz * double(i) / 16000.0));
    };
    tone(0, 1, 400);
    tone(1, 3, 3000);
    tone(3, 5, 400);
    tone(5, 7, 3000);
    return x;
}

std::string pcm_payload(std::span<const float> samples) {
    // Four bytes a sample in the machine's own byte order: 16 000 samples make a payload of 64 000
    // bytes.
    std::string out(samples.size_bytes(), '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Five bytes: the stream number, then 1 for an offline stream or 0 for a live one. The cast keeps
// the bit pattern of a negative number.
std::string open_payload(int32_t seq, bool offline) { return le32(uint32_t(seq)) + std::string(1, offline ? 1 : 0); }

// The worker process with piped standard streams.
struct WorkerProcess {
    vl::fixture::CheckedChild child;
    BufferedReader out;

    static WorkerProcess start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        vl::SpawnOptions options;
        // All three streams are piped, so a test can feed frames, read replies and compare the
        // exact error output.
        options.stdin_mode = options.stdout_mode = options.stderr_mode = vl::StdioMode::pipe;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        options.environment = env;
        auto child = vl::fixture::CheckedChild::spawn(SPEAKER_WORKER_PROBE, args, options, "speaker worker");
        EXPECT_TRUE(child) << child.error();
        WorkerProcess w{std::move(*child), {}};
        // The reader gets the descriptor's number while the child object keeps ownership. Moving
        // the WorkerProcess out of here leaves that number valid.
        w.out = BufferedReader(w.child.stdout_fd().get());
        return w;
    }
    static WorkerProcess ready(std::vector<std::string> extra_env = {}) {
        auto w = start({SPEAKER_RUNTIME_DIR, kModel.string()}, std::move(extra_env));
        // The ready frame is taken off the stream here, so the next call of next() in a test sees
        // the first answer to what the test sent.
        auto first = w.next();
        EXPECT_TRUE(first && first->type == kFrameReady);
        return w;
    }

    void send(uint8_t type, const std::string& payload) { ASSERT_TRUE(send_frame(child.stdin_fd().get(), type, payload)); }
    void send_raw(const std::string& raw) { ASSERT_TRUE(vl::write_all(child.stdin_fd().get(), raw)); }
    // Blocks until a whole frame or the end arrives. Nothing is returned both for an orderly end
    // and for a failed read, but the failed read also fails the test.
    std::optional<WorkerFrame> next() {
        auto frame = read_frame(out);
        EXPECT_TRUE(frame) << frame.error();
        return frame ? *frame : std::nullopt;
    }
    // Closes the input, expects no further output, and returns the exit code and stderr.
    std::pair<int, std::string> finish() {
        // The end of input is what makes a serving worker stop. Without it the read below would
        // wait for a frame that never comes.
        child.stdin_fd().reset();
        auto rest = next();
        EXPECT_FALSE(rest) << "unexpected frame of type " << int(rest ? rest->type : 0);
        // Read to its end before the wait, so that the child cannot be stuck on a full error pipe
        // while this side waits for it to exit.
        std::string err = vl::read_to_end(child.stderr_fd().get()).value_or("");
        auto code = child.wait();
        vl::fixture::check_child_stderr(child.name(), err, false);
        // A failed wait gives -1, which matches none of the exit codes the tests expect.
        return {code ? *code : -1, err};
    }
};

std::string error_text(const WorkerFrame& frame, int32_t seq) {
    EXPECT_EQ(frame.type, kFrameError);
    EXPECT_GE(frame.payload.size(), 4u);
    EXPECT_EQ(frame.payload.substr(0, 4), le32(uint32_t(seq)));
    // A payload under four bytes makes this substr throw, because the size check above only
    // records a failure and goes on.
    return frame.payload.substr(4);
}

WorkerReply decode_reply(const WorkerFrame& frame, int32_t seq) {
    std::atomic<bool> broken = false;
    // The frame is encoded again and read through the application's own reply reader, so the
    // worker's output is checked against the code that consumes it. A reply for another stream
    // would be passed over, and the test would then fail on the end of the pipe.
    PipeReader pipe(encode_frame(frame.type, frame.payload));
    auto reply = read_worker_reply(pipe.reader, broken, seq);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : WorkerReply{};
}

// Alternating tones give two speakers, edges within a frame of the truth widened by the pads.
void expect_two_speakers(std::vector<SpeakerSegment> segments) {
    // Sorting by speaker first puts the pieces of one speaker side by side, so the loop below has
    // to compare a segment with the last joined one alone.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return std::tie(a.speaker, a.start) < std::tie(b.speaker, b.start); });
    // Touching and overlapping pieces of a speaker are merged, so the result does not depend on
    // where the worker split them. The larger end is kept: {0, 100} followed by {20, 50} stays {0,
    // 100}.
    std::vector<SpeakerSegment> joined;
    for (const auto& s : segments) {
        if (!joined.empty() && joined.back().speaker == s.speaker && s.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, s.end);
        else
            joined.push_back(s);
    }
    // Each tone's start moves 3664 samples earlier and its end 1264 later. The tone from second 3
    // to 5 is 48000 to 80000 and becomes 44336 to 81264; the first one cannot start before 0.
    const std::vector<SpeakerSegment> want{{0, 17264, 0}, {44336, 81264, 0}, {12336, 49264, 1}, {76336, 113264, 1}};
    ASSERT_EQ(joined.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(joined[i].speaker, want[i].speaker) << i;
        // The casts keep the difference signed whichever side is larger. The tolerance of 1280
        // samples is one model frame, 80 ms.
        EXPECT_LE(std::llabs(int64_t(joined[i].start) - int64_t(want[i].start)), 1280) << i;
        EXPECT_LE(std::llabs(int64_t(joined[i].end) - int64_t(want[i].end)), 1280) << i;
    }
}

// The next frame is the final reply of `seq` for all of alternating_tones().
void expect_tones_final_reply(WorkerProcess& w, int32_t seq) {
    // A partial reply still waiting in the pipe would be taken here and fail the type check, so
    // callers read those first. A failed assertion leaves this helper alone; the calling test
    // continues.
    auto frame = w.next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, kFrameFinal);
    auto reply = decode_reply(*frame, seq);
    EXPECT_EQ(reply.covered, 160000u);
    expect_two_speakers(reply.segments);
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    // A file that does not exist gives an empty list, the same as an empty file.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(WorkerFrames, ApplicationFramesAreByteExact) {
    // The frames reach a real child (cat) and come back unchanged.
    vl::SpawnOptions options;
    options.stdin_mode = options.stdout_mode = vl::StdioMode::pipe;
    auto cat = vl::ChildProcess::spawn("/bin/cat", {}, options);
    ASSERT_TRUE(cat) << cat.error();
    SpeakerWorkerClient client;
    // Only the child is set: this test uses the sending half of the client, and cat sends no ready
    // frame.
    client.child = std::move(*cat);
    ASSERT_TRUE(send_open_stream(client, false));
    EXPECT_EQ(client.seq, 1);
    ASSERT_TRUE(send_open_stream(client, true));
    EXPECT_EQ(client.seq, 2);
    ASSERT_TRUE(send_finish_frame(client.stdin_fd(), client.broken));
    // With the 30 header and control bytes this makes 64 030 bytes, written before the echo is
    // read. The pipes have to hold what cat passes on meanwhile; a much larger block could leave
    // both sides waiting.
    std::vector<float> second(16000, 0.5f);
    ASSERT_TRUE(send_pcm_frame(client.stdin_fd(), client.broken, second));
    // cat ends when its input does, and read_to_end below returns only after that.
    client.child.stdin_fd().reset();
    auto echoed = vl::read_to_end(client.child.stdout_fd().get());
    ASSERT_TRUE(echoed);
    // Type 1, length 5, stream number, flag: first stream 1 with flag 0, then stream 2 with flag
    // 1.
    EXPECT_EQ(echoed->substr(0, 20), bytes({1, 5, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(echoed->substr(20, 5), bytes({3, 0, 0, 0, 0}));
    // Type 2 with the length in bytes, not samples: 16 000 floats are 64 000 bytes, which is
    // 0xFA00.
    EXPECT_EQ(echoed->substr(25, 5), bytes({2, 0x00, 0xFA, 0x00, 0x00}));
    EXPECT_EQ(echoed->size(), 30u + 64000);

    // The seq wraps; a write to a closed pipe breaks the client.
    client.seq = INT32_MAX;
    auto failed = send_open_stream(client, false);
    // The number moves on even though the write fails, so a failed open still uses up its stream
    // number.
    EXPECT_EQ(client.seq, INT32_MIN);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Model error: speaker worker write: ")) << failed.error().text();
    EXPECT_TRUE(client.broken);
    vl::fixture::check_child_end("cat", client.child.wait().value_or(-1));

    EXPECT_EQ(encode_frame(kFrameReady, le32(1)), bytes({1, 4, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(WorkerFrames, ReadingFramesAndTheirEnds) {
    struct Case {
        const char* what;
        std::string input;
        const char* error;  // nullptr: an orderly end
    };
    // The end of input is orderly only before the first byte of a frame. The last case claims
    // 0x10000001 bytes, one over the limit, and is refused from its header, with no payload behind
    // it.
    for (const Case& c : {Case{"nothing", "", nullptr}, Case{"after the type byte", bytes({2}), "unexpected end of input"},
                          Case{"inside the length", bytes({2, 4, 0}), "unexpected end of input"},
                          Case{"inside the payload", bytes({2, 4, 0, 0, 0, 1, 2}), "unexpected end of input"},
                          Case{"above the limit", bytes({2, 1, 0, 0, 0x10}), "oversized frame"}}) {
        SCOPED_TRACE(c.what);
        PipeReader pipe(c.input);
        auto got = read_frame(pipe.reader);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
        }
    }

    // The largest frame: 0x10000000 bytes of payload, from a sparse file.
    TempDir dir;
    const auto path = dir.path / "big";
    {
        std::ofstream f(path, std::ios::binary);
        f << bytes({7, 0, 0, 0, 0x10});
    }
    // Extending the file fills the rest with zeros without writing them: 5 header bytes and 268
    // 435 456 of payload. The reader does hold the whole payload in memory.
    std::filesystem::resize_file(path, 5 + 0x10000000ull);
    vl::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    BufferedReader reader(fd.get());
    auto big = read_frame(reader);
    ASSERT_TRUE(big) << big.error();
    ASSERT_TRUE(*big);
    EXPECT_EQ((*big)->type, 7);
    EXPECT_EQ((*big)->payload.size(), 0x10000000u);
}

TEST(WorkerFrames, RepliesOfTheExpectedStream) {
    const SpeakerSegment a{100, 200, 1}, b{300, 400, 3};
    const std::string two = encode_segments_reply(4, 999, std::vector{a, b});
    // A reply is 16 bytes (stream number 4, covered samples 8, segment count 4) and 20 for each
    // segment, so two segments make 16 + 40 = 56.
    ASSERT_EQ(two.size(), 56u);
    EXPECT_EQ(two.substr(0, 16), le32(4) + bytes({0xE7, 3, 0, 0, 0, 0, 0, 0}) + le32(2));

    // Replies and errors of other streams, a ready frame and short error frames are passed over.
    const std::string stream =
        encode_frame(kFrameFinal, encode_segments_reply(3, 5, {})) + encode_frame(kFrameError, le32(3) + "old") +
        encode_frame(kFrameReady, le32(1)) + encode_frame(kFrameError, bytes({4, 0})) + encode_frame(9, "x") +
        encode_frame(kFramePartial, two) + encode_frame(kFrameFinal, encode_segments_reply(4, 1000, {})) +
        encode_frame(kFrameError, le32(4) + "Model error: it broke \xff");
    // A frame of the unknown type 9 is among those passed over too, so the first call has to get
    // past five frames to reach the partial reply. One reader serves the four calls, since it may
    // already have buffered the frames that follow.
    PipeReader pipe(stream);
    std::atomic<bool> broken = false;
    auto partial = read_worker_reply(pipe.reader, broken, 4);
    ASSERT_TRUE(partial) << partial.error().text();
    EXPECT_FALSE(partial->final);
    EXPECT_EQ(partial->covered, 999u);
    EXPECT_EQ(partial->segments, (std::vector{a, b}));
    auto final = read_worker_reply(pipe.reader, broken, 4);
    ASSERT_TRUE(final);
    EXPECT_TRUE(final->final);
    EXPECT_TRUE(final->segments.empty());
    auto error = read_worker_reply(pipe.reader, broken, 4);
    ASSERT_FALSE(error);
    // The worker's text is wrapped even when it already starts with the prefix, which is why the
    // prefix appears twice. The byte FF is not valid UTF-8 and comes out as the replacement
    // character U+FFFD.
    EXPECT_EQ(error.error().text(), "Model error: Model error: it broke \xEF\xBF\xBD");
    // An error reported for a stream leaves the connection usable; the end of the pipe, read next,
    // is what marks the client broken.
    EXPECT_FALSE(broken);
    auto ended = read_worker_reply(pipe.reader, broken, 4);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "Model error: speaker worker exited");
    EXPECT_TRUE(broken);
}

TEST(WorkerFrames, MalformedRepliesBreakTheClient) {
    // Two zeroed segments give a well-formed payload of 56 bytes, from which the bad ones below
    // are cut or extended.
    const std::string two = encode_segments_reply(4, 0, std::vector<SpeakerSegment>(2));
    // n = 2^30 + 1 with one segment's bytes: 16 + 20n wraps to 36 in 32 bits.
    const std::string wrapping = le32(4) + std::string(8, '\0') + le32((1u << 30) + 1) + std::string(20, '\0');
    for (const std::string& payload :
         {two.substr(0, 55), two + "x", std::string(15, '\0'), wrapping, le32(9) + two.substr(4, 51)}) {
        SCOPED_TRACE(payload.size());
        // The cases are one byte short, one byte long, shorter than the 16-byte header, a count
        // that matches the size only after wrapping, and a short reply of stream 9. The last shows
        // that the size is checked before the stream number: otherwise it would be passed over and
        // the error would be that the worker exited.
        PipeReader pipe(encode_frame(kFrameFinal, payload));
        std::atomic<bool> broken = false;
        auto got = read_worker_reply(pipe.reader, broken, 4);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "Model error: speaker worker sent a bad reply");
        EXPECT_TRUE(broken);
    }
    // The pipe ends inside the length field, so this fails in the frame reader and its message is
    // carried in the error text.
    PipeReader truncated(bytes({3, 9, 0}));
    std::atomic<bool> broken = false;
    auto got = read_worker_reply(truncated.reader, broken, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Model error: speaker worker read: unexpected end of input");
    EXPECT_TRUE(broken);
}

TEST(WorkerFrames, RecentSegments) {
    std::vector<SpeakerSegment> segments{{0, 40000, 0}, {0, 39999, 1}, {50000, 60000, 2}};
    // Segments that end more than 960 000 samples, one minute, before the given position are
    // dropped. Here the limit is 1000000 - 960000 = 40000: an end at exactly 40000 stays and 39999
    // goes.
    keep_recent_segments(segments, 1000000);
    EXPECT_EQ(segments, (std::vector<SpeakerSegment>{{0, 40000, 0}, {50000, 60000, 2}}));
}

TEST(SpeakerWorker, StartUpFailuresAndExitCodes) {
    // A missing argument: exit code 2 and nothing written.
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{SPEAKER_RUNTIME_DIR}}) {
        auto w = WorkerProcess::start(args);
        auto [code, err] = w.finish();
        EXPECT_EQ(code, 2);
        EXPECT_EQ(err, "");
    }

    // No library in the folder, or one without an entry point: an error frame with seq 0, exit 1.
    TempDir empty;
    const std::string library = (empty.path / "libnemo_speech_asr_c.so").string();
    struct Case {
        std::string dir;
        // Only the start is compared, because the system loader's own message follows it.
        std::string text_start;
    };
    for (const Case& c : {Case{empty.path.string(), "Model error: load " + library + ": "},
                          Case{SPEAKER_RUNTIME_MISSING_SYMBOL_DIR, "Model error: missing symbol nemo_speech_asr_last_error: "}}) {
        SCOPED_TRACE(c.dir);
        // The third argument shows that extra arguments do not count as a usage error.
        auto w = WorkerProcess::start({c.dir, kModel.string(), "ignored"});
        auto frame = w.next();
        ASSERT_TRUE(frame);
        // Stream number 0 marks a failure before any stream; the client counts its streams from 1.
        const std::string text = error_text(*frame, 0);
        EXPECT_TRUE(text.starts_with(c.text_start)) << text;
        auto [code, err] = w.finish();
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, "[diar] worker: " + text + "\n");
    }

    // Input that ends at once: success, and no model was ever created.
    TempDir dir;
    // Models are created by an open frame, not at start-up, so a worker that becomes ready and
    // then ends leaves no create line in the log.
    auto w = WorkerProcess::ready({"VELLORAN_SPEAKER_RUNTIME_LOG=" + (dir.path / "calls").string()});
    auto [code, err] = w.finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(read_lines(dir.path / "calls").empty());
}

TEST(SpeakerWorker, BrokenInputEndsTheWorkerWithoutAnErrorFrame) {
    struct Case {
        std::string raw;
        std::string text;
    };
    for (const Case& c : {Case{bytes({1}), "speaker worker read: unexpected end of input"},
                          Case{bytes({2, 8, 0, 0, 0, 1, 2, 3}), "speaker worker read: unexpected end of input"},
                          Case{bytes({2, 1, 0, 0, 0x10}), "speaker worker read: oversized frame"}}) {
        SCOPED_TRACE(c.text);
        auto w = WorkerProcess::ready();
        w.send(kFrameOpen, open_payload(1, false));
        // Written raw because send would build a complete frame. The stream opened just before
        // gets no reply either: finish() fails on any further frame.
        w.send_raw(c.raw);
        auto [code, err] = w.finish();
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, "[diar] worker: Model error: " + c.text + "\n");
    }
}

TEST(SpeakerWorker, OfflineStreamGetsOneFinalReply) {
    auto w = WorkerProcess::ready();
    const auto x = alternating_tones();
    w.send(kFrameOpen, open_payload(1, true));
    // Ten frames of one second each. An offline stream answers nothing until the finish frame, so
    // they can be sent without reading in between.
    for (size_t at = 0; at < x.size(); at += 16000) w.send(kFramePcm, pcm_payload(std::span(x).subspan(at, 16000)));
    w.send(kFrameFinish, "");
    expect_tones_final_reply(w, 1);

    // PCM frames of 3 and 10 bytes push nothing and 2 samples.
    for (auto [size, covered] : {std::pair<size_t, uint64_t>{3, 0}, {10, 1280}}) {
        // Stream number 2 is used twice, since the worker takes the number as given. Ten bytes
        // hold two whole samples and two bytes left over; covered is counted in whole model
        // frames, so two samples already give 1280.
        w.send(kFrameOpen, open_payload(2, true));
        w.send(kFramePcm, std::string(size, '\0'));
        w.send(kFrameFinish, "");
        auto small = w.next();
        ASSERT_TRUE(small);
        EXPECT_EQ(decode_reply(*small, 2).covered, covered) << size << " bytes";
    }
    EXPECT_EQ(w.finish().first, 0);
}

TEST(SpeakerWorker, LiveStreamGetsPartialRepliesAsCoveredGrows) {
    auto w = WorkerProcess::ready();
    const auto x = alternating_tones();
    w.send(kFrameOpen, open_payload(5, false));
    std::vector<uint64_t> covered;
    for (size_t at = 0; at < x.size(); at += 2560) {
        // 160 000 is 62.5 blocks of 2560, so the last block is only 1280 samples and needs the
        // min.
        w.send(kFramePcm, pcm_payload(std::span(x).subspan(at, std::min<size_t>(2560, x.size() - at))));
        // A step runs once a window is full: 34 560 samples, then every 33 280.
        const size_t received = std::min(at + 2560, x.size()), before = at;
        // The number of steps due after n samples: 0 at 34559, 1 at 34560, 2 at 67840, 3 at 101120
        // and 4 at 134400. The fifth would need 167680, more than the 160 000 there are.
        auto steps = [](size_t n) { return n < 34560 ? 0 : (n - 34560) / 33280 + 1; };
        // Read only when this block completes a step; with no reply due, next() would block for
        // good. A reply that comes unexpectedly is caught by the next frame check.
        if (steps(received) != steps(before)) {
            auto frame = w.next();
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->type, kFramePartial);
            covered.push_back(decode_reply(*frame, 5).covered);
        }
    }
    // Each step adds 33 280 samples, 26 frames of 1280. The remaining 26 880 samples are covered
    // by the final reply.
    EXPECT_EQ(covered, (std::vector<uint64_t>{33280, 66560, 99840, 133120}));
    w.send(kFrameFinish, "");
    expect_tones_final_reply(w, 5);
    EXPECT_EQ(w.finish().first, 0);
}

TEST(SpeakerWorker, ModelsAreKeptPerOfflineFlagAndStreamsClosedByOpenFrames) {
    TempDir dir;
    const auto log = dir.path / "calls";
    auto w = WorkerProcess::ready({"VELLORAN_SPEAKER_RUNTIME_LOG=" + log.string()});
    w.send(kFrameOpen, open_payload(1, false));
    w.send(kFramePcm, std::string(400, '\0'));
    w.send(kFrameOpen, open_payload(2, false));  // closes stream 1 without a reply
    w.send(kFrameOpen, open_payload(3, true));   // another flag: a new model
    w.send(kFrameOpen, open_payload(4, false));
    // An open payload has five bytes, so six are malformed. The open model survives this: stream 5
    // opens below without another create line.
    w.send(kFrameOpen, std::string(6, '\0'));    // malformed: closes stream 4 only
    w.send(kFrameFinish, "");                    // no stream: nothing
    w.send(kFrameOpen, open_payload(5, false));
    w.send(kFrameFinish, "");
    auto frame = w.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, kFrameFinal);
    EXPECT_EQ(frame->payload.substr(0, 4), le32(5));
    // The worker has to exit before the log is read, because the last destroy is written as it
    // shuts down.
    EXPECT_EQ(w.finish().first, 0);
    // One model is held at a time. Streams 1 and 2 share the first, stream 3 has the offline one,
    // and streams 4 and 5 share a new streaming one, since the first was destroyed at the change
    // of flag.
    EXPECT_EQ(read_lines(log), (std::vector<std::string>{"create v3-streaming", "open", "close", "open", "close",
                                                          "destroy", "create v3-offline", "open", "close", "destroy",
                                                          "create v3-streaming", "open", "close", "open", "close",
                                                          "destroy"}));
}

TEST(SpeakerWorker, RuntimeFailuresAreErrorFramesAndServingGoesOn) {
    struct Case {
        const char* knobs;
        bool offline;
        std::string text;
    };
    // Each text names the failed call, then the runtime's code in brackets and its message. A null
    // message leaves nothing after the colon, and a call that succeeds but returns no model has a
    // text of its own.
    const std::vector<Case> cases{
        {"create_fails", false, "Model error: load speaker model failed (7): the speaker model was refused"},
        {"create_fails,null_error", false, "Model error: load speaker model failed (7): "},
        {"create_null", true, "Model error: load speaker model returned nothing"},
        {"open_fails", true, "Model error: open speaker stream failed (4): no stream today"},
        {"push_fails", true, "Model error: speaker stream push failed (6): push refused"},
        {"finish_fails", true, "Model error: speaker stream finish failed (9): finish refused"},
        {"count_fails", true, "Model error: speaker segment count failed (10): segments unavailable"},
        {"segments_fails,odd_segments", true, "Model error: speaker segments failed (11): segments lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knobs);
        auto w = WorkerProcess::ready({std::string("VELLORAN_SPEAKER_RUNTIME_KNOBS=") + c.knobs});
        for (int32_t seq : {1, 2}) {  // the second stream fails the same way: nothing stuck
            w.send(kFrameOpen, open_payload(seq, c.offline));
            w.send(kFramePcm, std::string(64, '\0'));
            w.send(kFramePcm, std::string(64, '\0'));  // ignored after a failed push
            w.send(kFrameFinish, "");
            // One error frame for each stream: a second one for stream 1 would be read here in the
            // next round and fail the check of the stream number.
            auto frame = w.next();
            ASSERT_TRUE(frame);
            EXPECT_EQ(error_text(*frame, seq), c.text);
        }
        auto [code, err] = w.finish();
        // Failures of a stream are reported in frames alone; the worker still ends normally and
        // writes nothing to its error output.
        EXPECT_EQ(code, 0);
        EXPECT_EQ(err, "");
    }
}

TEST(SpeakerWorker, RuntimeSegmentsAreFilteredAndANegativeFrameCountCoversNothing) {
    // Odd records (speaker 0 or below, empty, NaN times) are dropped, a negative start becomes 0;
    // a second count above the first reads only the records the array holds.
    auto w = WorkerProcess::ready({"VELLORAN_SPEAKER_RUNTIME_KNOBS=odd_segments,more_segments,negative_frames"});
    w.send(kFrameOpen, open_payload(1, false));
    // 40 000 samples are past the 34 560 of the first step, so a normal frame count would give a
    // partial reply here.
    w.send(kFramePcm, pcm_payload(std::vector<float>(40000, 0.0f)));  // frame count -5: no partial reply
    w.send(kFrameFinish, "");
    auto frame = w.next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, kFrameFinal);
    auto reply = decode_reply(*frame, 1);
    EXPECT_EQ(reply.covered, 0u);
    EXPECT_EQ(reply.segments, (std::vector<SpeakerSegment>{{0, 4000, 2}}));
    EXPECT_EQ(w.finish().first, 0);
}

TEST(SpeakerWorker, TheApplicationStartsAndDrivesTheWorker) {
    // start_speaker_worker takes the program to run from this variable, so the probe runs in place
    // of the test's own program.
    setenv("DIAR_WORKER", SPEAKER_WORKER_PROBE, 1);
    auto client = start_speaker_worker(SPEAKER_RUNTIME_DIR, kModel);
    ASSERT_TRUE(client) << client.error();
    // Starting the worker opens no stream; send_open_stream raises the number before it sends it.
    EXPECT_EQ(client->seq, 0);
    const auto x = alternating_tones();
    for (int round = 1; round <= 2; ++round) {  // two file jobs on one worker: seq 1, then 2
        ASSERT_TRUE(send_open_stream(*client, true));
        EXPECT_EQ(client->seq, round);
        for (size_t at = 0; at < x.size(); at += 16000)
            ASSERT_TRUE(send_pcm_frame(client->stdin_fd(), client->broken, std::span(x).subspan(at, 16000)));
        ASSERT_TRUE(send_finish_frame(client->stdin_fd(), client->broken));
        auto reply = read_worker_reply(client->replies, client->broken, client->seq);
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_TRUE(reply->final);
        expect_two_speakers(reply->segments);
    }
    // The worker ends when its input does.
    client->child.stdin_fd().reset();
    const int code = client->child.wait().value_or(-1);
    vl::fixture::check_child_end("speaker worker", code);
    EXPECT_EQ(code, 0);

    // A worker that cannot load its runtime: its error text, wrapped as a model error.
    TempDir empty;
    auto failed = start_speaker_worker(empty.path, kModel);
    // The worker sends its error frame instead of a ready frame, and its text already carries the
    // prefix that the start adds again.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Model error: Model error: load " + (empty.path / kSpeakerRuntimeLibrary).string()))
        << failed.error();
    // A program that exits at once.
    setenv("DIAR_WORKER", "/bin/true", 1);
    auto exited = start_speaker_worker(SPEAKER_RUNTIME_DIR, kModel);
    ASSERT_FALSE(exited);
    // The output ends before any frame, which gets its own message, unlike a program that cannot
    // be started at all, below.
    EXPECT_EQ(exited.error(), "Model error: speaker worker exited at startup");
    setenv("DIAR_WORKER", "/nonexistent/worker", 1);
    auto missing = start_speaker_worker(SPEAKER_RUNTIME_DIR, kModel);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Model error: speaker worker start: ")) << missing.error();
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that follow.
    unsetenv("DIAR_WORKER");
}

// A package upgrade replaces the program file while the application runs: the worker is still
// started, from the running program.
TEST(SpeakerWorker, StartsAfterTheProgramFileWasReplaced) {
    TempDir dir;
    const auto program = dir.path / "velloran_app";
    std::filesystem::copy_file(SPEAKER_WORKER_PROBE, program);
    vl::SpawnOptions options;
    options.stdin_mode = vl::StdioMode::pipe;
    options.stdout_mode = vl::StdioMode::pipe;
    // The child waits for a line on its input before it starts its worker, which gives this test
    // time to replace the file in between.
    auto app =
        vl::fixture::CheckedChild::spawn(program, {"--start-worker", SPEAKER_RUNTIME_DIR, kModel.string()}, options);
    ASSERT_TRUE(app) << app.error();

    std::filesystem::copy_file(SPEAKER_WORKER_PROBE, dir.path / "velloran_app.new");
    // The rename swaps the folder entry in one step, while the running child keeps the old file,
    // now without a name. Writing over the running program in place would be refused by the
    // system.
    std::filesystem::rename(dir.path / "velloran_app.new", program);
    ASSERT_TRUE(vl::write_all(app->stdin_fd().get(), "go\n"));
    app->stdin_fd().reset();

    // Standard output is read until the child closes it, so that a start error it printed can be
    // shown with the exit code.
    std::string printed;
    char buffer[512];
    ssize_t n;
    while ((n = read(app->stdout_fd().get(), buffer, sizeof buffer)) > 0) printed.append(buffer, size_t(n));
    auto code = app->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << printed;
}

TEST(SpeakerWorker, AModelPathWithANulByteIsRefusedPerStream) {
    // Process arguments cannot carry a NUL, so the worker runs in this process over pipes.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // These own the read ends; the two write ends are owned in the blocks below, so that each
    // closes at a chosen moment.
    vl::UniqueFd in_read(in[0]), out_read(out[0]);
    {
        // Both frames fit in the pipe and are written before the worker runs. Closing this end
        // then lets the worker finish instead of waiting for more input in the same thread.
        vl::UniqueFd in_write(in[1]);
        ASSERT_TRUE(send_frame(in[1], kFrameOpen, open_payload(3, false)));
        ASSERT_TRUE(send_frame(in[1], kFrameFinish, ""));
    }
    {
        vl::UniqueFd out_write(out[1]);
        // The length is given because the string would otherwise stop at the NUL: 5 + 1 + 5 = 11
        // characters. The output end closes after the call, so the last read below finds the end.
        auto served = run_speaker_worker(SPEAKER_RUNTIME_DIR, std::string("model\0.onnx", 11), in[0], out[1]);
        // The refusal belongs to the stream, so the serving itself still counts as a success.
        EXPECT_TRUE(served) << served.error().text();
    }
    BufferedReader reader(out[0]);
    auto ready = read_frame(reader);
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ((*ready)->type, kFrameReady);
    auto error = read_frame(reader);
    ASSERT_TRUE(error && *error);
    EXPECT_EQ(error_text(**error, 3), "Model error: model path contains a NUL byte");
    auto end = read_frame(reader);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

namespace {

// A speaker worker of the test's own: answers ready, reads the first byte of a stream, then runs
// `end` (a shell command: ending by a signal, or hanging).
std::filesystem::path fake_worker(const std::filesystem::path& dir, const std::string& end) {
    const auto path = dir / "worker";
    // The shell's printf turns the octal escapes into the ready frame: type 1, length 4, value 1.
    // head then waits for one byte, so the ending comes after a stream was begun. The temporary
    // file object closes at the end of the statement, before anything runs the script.
    std::ofstream(path) << "#!/bin/sh\nprintf '\\001\\004\\000\\000\\000\\001\\000\\000\\000'\nhead -c 1 >/dev/null\n"
                        << end << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa". The part must not be empty, since an empty one matches at each
    // position.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// A worker that a signal ends in the middle of a stream: the stream ends with the usual error and
// the session goes on, and the application logs how the worker ended, once. A hung worker that
// the application kills itself is no crash and is not logged as one.
TEST(SpeakerWorker, AWorkerEndedByASignalIsLoggedOnceOneKilledForHangingIsNot) {
    struct Case {
        const char* what;
        std::string end;
        bool live;
        std::string logged;  // the line expected, empty for none
    };
    // In the script $$ is the shell's own process number, so the signal ends the worker itself.
    // With exec, sleep takes over that process, so killing the worker leaves no sleep behind
    // holding the pipes open.
    const Case cases[] = {
        {"a live stream whose worker aborts", "kill -ABRT $$", true, "[diar] speaker worker ended by signal 6 (Aborted)\n"},
        {"a clip whose worker crashes", "kill -SEGV $$", false,
         "[diar] speaker worker ended by signal 11 (Segmentation fault)\n"},
        {"a clip whose worker hangs", "exec sleep 30", false, ""},
    };
    const auto x = alternating_tones();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        setenv("DIAR_WORKER", fake_worker(dir.path, c.end).c_str(), 1);
        auto client = start_speaker_worker(SPEAKER_RUNTIME_DIR, kModel);
        // Removed before the assertion, so a failed start does not leave the variable set for
        // other tests.
        unsetenv("DIAR_WORKER");
        ASSERT_TRUE(client) << client.error();
        WorkerLimits limits;
        limits.final_reply_base = std::chrono::milliseconds(300);
        // With nothing added for the length of the audio, the limit stays at 300 ms for the
        // ten-second clip, far below the 30 seconds the hung worker sleeps.
        limits.final_reply_per_audio_second = 0;
        auto labeler = std::make_unique<SpeakerLabeler>(SpeakerLabeler{std::move(*client), limits});
        // The capture has to be closed by GetCapturedStderr, so no assertion that leaves the test
        // stands between the two.
        testing::internal::CaptureStderr();
        if (c.live) {
            LiveSpeakerLabels labels(*labeler);
            labels.feed(x);
            EXPECT_TRUE(labels.finish().empty());
        } else {
            EXPECT_FALSE(diarize_clip(*labeler, x));
        }
        EXPECT_TRUE(labeler->broken());
        // Destroyed while the capture is still on, so a line logged during the teardown is counted
        // as well; a second report of the same end would make the count 2.
        labeler.reset();
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("ended by signal"), std::string::npos) << log;
        } else {
            EXPECT_EQ(count_of(log, c.logged), 1u) << log;
        }
    }
}
