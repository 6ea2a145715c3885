// The speaker worker: the binary frame protocol between the application and its speaker-worker
// child process, the application's side of it, and the worker process itself, which drives the
// speaker runtime library.
//
// A frame is a type byte, a 32-bit little-endian payload length (at most 0x10000000) and the
// payload. Application to worker: 1 open {seq i32, offline u8}, 2 PCM (f32 samples), 3 finish.
// Worker to application: 1 ready {u32 1}, 2 partial and 3 final segments replies, 4 error {seq,
// text}. A segments reply is seq i32, covered u64, n u32, then n x {start u64, end u64, speaker u32}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "diarization/diar_types.h"

namespace vl::diar {

// The speaker runtime library's file name inside its runtime folder.
inline constexpr const char* kSpeakerRuntimeLibrary = "libnemo_speech_asr_c.so";
inline constexpr uint32_t kMaxFrameLength = 0x10000000;

enum FrameType : uint8_t {
    kFrameOpen = 1,
    kFramePcm = 2,
    kFrameFinish = 3,
    kFrameReady = 1,
    kFramePartial = 2,
    kFrameFinal = 3,
    kFrameError = 4,
};

struct WorkerFrame {
    uint8_t type = 0;
    std::string payload;
};

// Reads a file descriptor through an 8192-byte buffer.
class BufferedReader {
public:
    BufferedReader() = default;
    explicit BufferedReader(int fd) : fd_(fd) {}
    // Exactly `size` bytes; false in `ended` (with no error) when input ends before the first
    // byte and `eof_ok` is set; otherwise an end of input is the error "unexpected end of input".
    Result<bool> read_exact(char* out, size_t size, bool eof_ok);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::vector<char> buffer_ = std::vector<char>(8192);
    size_t pos_ = 0;
    size_t len_ = 0;
};

// A frame, nothing at an orderly end of input (before a type byte), or the I/O error's text
// ("oversized frame" for a length above the limit, checked before any payload byte is read).
Result<std::optional<WorkerFrame>> read_frame(BufferedReader& reader);

// The frame's bytes: type, length, payload.
std::string encode_frame(uint8_t type, std::string_view payload);

// Application side: writes go straight to the pipe.
Result<void> send_frame(int fd, uint8_t type, std::string_view payload);

struct WorkerReply {
    bool final = false;
    uint64_t covered = 0;
    std::vector<SpeakerSegment> segments;
};

// The application's side of a running worker. The threads of a live session and the watchdogs
// that stop a hung worker share it: the child is killed and waited for under `child_mutex` only
// (kill_speaker_worker, stop_broken_worker). A worker that ends by a signal it was not sent is
// logged once, "[diar] speaker worker ended by signal N (...)", when its end is seen: by
// stop_broken_worker, or at the latest when the client goes.
struct SpeakerWorkerClient {
    SpeakerWorkerClient() = default;
    SpeakerWorkerClient(SpeakerWorkerClient&& other) noexcept;
    ~SpeakerWorkerClient();

    ChildProcess child;
    BufferedReader replies;
    int32_t seq = 0;
    std::atomic<bool> broken = false;
    std::mutex child_mutex;
    bool end_logged = false;

    int stdin_fd() { return child.stdin_fd().get(); }
};

// Marks the worker broken and kills it (a hung worker); its end is seen later.
void kill_speaker_worker(SpeakerWorkerClient& client);
// For a worker whose pipes failed (it closed them by ending, or broke the protocol): kills it
// should it still run, waits for its end and logs a crash. The caller's error text stays.
void stop_broken_worker(SpeakerWorkerClient& client);

// Adds 1 to the client's seq (wrapping) and sends the open frame for it.
DiarResult<void> send_open_stream(SpeakerWorkerClient& client, bool offline);
DiarResult<void> send_pcm_frame(int fd, std::atomic<bool>& broken, std::span<const float> samples);
// The finish frame, with the same failure handling as a PCM frame.
DiarResult<void> send_finish_frame(int fd, std::atomic<bool>& broken);
// The next reply of stream `seq`, passing over replies and errors of other streams.
DiarResult<WorkerReply> read_worker_reply(BufferedReader& reader, std::atomic<bool>& broken, int32_t seq);

// Starts the speaker worker: the program named by DIAR_WORKER with the two paths, or this
// executable with "--speaker-worker" and the two paths; waits for its ready frame.
// Failures are "Model error: ..." texts, except a bare system text when this executable's path
// cannot be found. With `handshake_limit`, a worker that sends nothing in that time is killed.
Result<SpeakerWorkerClient> start_speaker_worker(const std::filesystem::path& runtime_dir,
                                                 const std::filesystem::path& worker_model,
                                                 std::optional<std::chrono::milliseconds> handshake_limit = std::nullopt);

// Worker side.
std::string error_frame_payload(int32_t seq, const DiarError& error);
std::string encode_segments_reply(int32_t seq, uint64_t covered, std::span<const SpeakerSegment> segments);
// Keeps the segments that end no more than 960 000 samples before `covered`.
void keep_recent_segments(std::vector<SpeakerSegment>& segments, uint64_t covered);

// Serves frames on standard input and output until input ends; the error that ended the worker
// otherwise. `input_fd`/`output_fd` are the worker's standard streams.
DiarResult<void> run_speaker_worker(const std::filesystem::path& runtime_dir, const std::filesystem::path& model_file,
                                    int input_fd = 0, int output_fd = 1);

// The process entry's side of "--speaker-worker": `args` are the arguments after the switch
// (runtime folder, model file; more are ignored). Exit code 2 when one is missing (nothing
// written), 0 at the end of input, 1 after "[diar] worker: {}" on standard error.
int run_speaker_worker(std::span<const std::string> args);

}  // namespace vl::diar
