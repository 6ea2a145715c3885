/*
 * Runs speaker diarization in a separate process and holds both ends of the pipe protocol between
 * them: frames made of one type byte, a little-endian 32-bit length and a payload. The client half
 * starts the child, waits for its ready frame, then sends open, PCM and finish frames and reads
 * replies matched by a sequence number. The worker half loads the runtime library, answers ready,
 * and serves frames one at a time, keeping at most one stream and one model. Live streams are
 * answered with partial replies as coverage grows and a final one at finish, offline streams with
 * the final one alone. Transport trouble marks the client broken, while a model error travels back
 * as an error frame and leaves the worker serving.
 */
#include "diarization/worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/diag.h"
#include "common/dynlib.h"
#include "common/text.h"
#include "diarization/speaker_runtime_abi.h"

namespace vl::diar {

namespace {

// Little-endian whatever the host's order, lowest byte first: 258 becomes 02 01 00 00. get_le is
// the inverse.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The caller must have checked that at + width lies inside `bytes`. The uint8_t cast matters
// because a plain char may be signed: a byte of 0xff would otherwise widen to all ones and
// overwrite the higher bytes.
uint64_t get_le(std::string_view bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
}

DiarError model_error(std::string message) { return DiarError{DiarError::Kind::model, std::move(message)}; }

// Writes every byte; a write that takes none is an error.
Result<void> write_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal before any byte was taken is no failure, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        // A pipe may accept only part of the data; the loop goes on with the rest.
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

// Whether `fd` has input (or its end) within `limit`.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Computed again on each turn, so signals that interrupt poll cannot stretch the total
        // wait. A deadline already past is clamped to 0, which makes poll check once and return; a
        // negative value would make it wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, int(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports the error
    }
}

// Seconds or frames to samples: truncation toward zero, NaN and negatives 0, saturating at the top.
uint64_t saturating_samples(double value) {
    // Written as a negated comparison because every comparison with NaN is false, so NaN lands
    // here together with zero and the negatives.
    if (!(value > 0.0)) return 0;
    // The constant is 2^64, the first double too large for uint64_t; converting it or anything
    // above would be undefined behaviour.
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return uint64_t(value);
}

}  // namespace

// Fills `out` completely or fails, apart from one case: with eof_ok, input that ends before the
// first byte gives false. That lets read_frame tell a peer that closed between frames from one
// that died inside a frame.
Result<bool> BufferedReader::read_exact(char* out, size_t size, bool eof_ok) {
    size_t got = 0;
    while (got < size) {
        // Buffered bytes came off the descriptor earlier, so they must be used up before the next
        // read; otherwise the stream would be delivered out of order.
        if (pos_ < len_) {
            size_t take = std::min(size - got, len_ - pos_);
            std::memcpy(out + got, buffer_.data() + pos_, take);
            pos_ += take;
            got += take;
            continue;
        }
        // Large reads bypass the buffer.
        char* target = size - got >= buffer_.size() ? out + got : buffer_.data();
        // Must use the same condition as `target`, since it is the capacity of whichever place was
        // chosen. Reading into the buffer may fetch bytes of later frames, so one reader has to be
        // kept for the life of a descriptor.
        size_t room = size - got >= buffer_.size() ? size - got : buffer_.size();
        ssize_t n = ::read(fd_, target, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) {
            if (got == 0 && eof_ok) return false;
            return fail("unexpected end of input");
        }
        // After a refill nothing has been delivered yet; the next turn copies from the buffer. A
        // direct read has already put its bytes in `out` and only advances the count.
        if (target == buffer_.data()) {
            pos_ = 0;
            len_ = size_t(n);
        } else {
            got += size_t(n);
        }
    }
    return true;
}

// An empty optional means the peer closed its end cleanly between frames; an end after the type
// byte is an error.
Result<std::optional<WorkerFrame>> read_frame(BufferedReader& reader) {
    WorkerFrame frame;
    char type = 0;
    auto got = reader.read_exact(&type, 1, true);
    if (!got) return fail(got.error());
    if (!*got) return std::optional<WorkerFrame>{};
    char length_bytes[4];
    got = reader.read_exact(length_bytes, 4, false);
    if (!got) return fail(got.error());
    const uint64_t length = get_le(std::string_view(length_bytes, 4), 0, 4);
    // Checked before the payload is allocated, so a corrupt length cannot trigger a huge
    // allocation.
    if (length > kMaxFrameLength) return fail("oversized frame");
    frame.type = uint8_t(type);
    frame.payload.resize(size_t(length));
    got = reader.read_exact(frame.payload.data(), frame.payload.size(), false);
    if (!got) return fail(got.error());
    return std::optional<WorkerFrame>(std::move(frame));
}

// Builds the whole frame in memory so that the worker can hand it to write_bytes in one piece;
// send_frame puts the same bytes on the wire without copying the payload.
std::string encode_frame(uint8_t type, std::string_view payload) {
    std::string out(1, char(type));
    put_u32(out, uint32_t(payload.size()));
    out.append(payload);
    return out;
}

// A frame goes out as three separate writes, so two threads must not send on the same descriptor
// at once or their frames would mix. An error may leave a partial frame behind, which is why
// send_or_break gives up on the connection.
Result<void> send_frame(int fd, uint8_t type, std::string_view payload) {
    const char type_byte = char(type);
    std::string length;
    put_u32(length, uint32_t(payload.size()));
    auto done = write_bytes(fd, std::string_view(&type_byte, 1));
    if (done) done = write_bytes(fd, length);
    if (done) done = write_bytes(fd, payload);
    return done;
}

namespace {

// After a failed write the worker may hold half a frame and would take the next bytes for its
// remainder, so the client is marked broken rather than the send being repeated.
DiarResult<void> send_or_break(int fd, std::atomic<bool>& broken, uint8_t type, std::string_view payload) {
    auto sent = send_frame(fd, type, payload);
    if (sent) return {};
    broken = true;
    return std::unexpected(model_error("speaker worker write: " + sent.error()));
}

}  // namespace

DiarResult<void> send_open_stream(SpeakerWorkerClient& client, bool offline) {
    // Each open gets a new number, which lets read_worker_reply discard answers to earlier
    // streams. The addition is done unsigned because signed overflow is undefined; after INT32_MAX
    // the number goes on at INT32_MIN.
    client.seq = int32_t(uint32_t(client.seq) + 1u);
    std::string payload;
    put_u32(payload, uint32_t(client.seq));
    payload.push_back(offline ? 1 : 0);
    return send_or_break(client.stdin_fd(), client.broken, kFrameOpen, payload);
}

// The payload is the raw 32-bit floats, four bytes per sample and no header; the worker gets the
// sample count back by dividing the length by 4.
DiarResult<void> send_pcm_frame(int fd, std::atomic<bool>& broken, std::span<const float> samples) {
    std::string payload(samples.size_bytes(), '\0');
    if (!samples.empty()) std::memcpy(payload.data(), samples.data(), samples.size_bytes());  // the host is little-endian
    return send_or_break(fd, broken, kFramePcm, payload);
}

DiarResult<void> send_finish_frame(int fd, std::atomic<bool>& broken) {
    return send_or_break(fd, broken, kFrameFinish, {});
}

// Blocks until a partial, final or error reply for `seq` arrives. Frames of other types and
// replies for other streams are skipped. Read errors, the worker's exit and malformed replies set
// `broken`.
DiarResult<WorkerReply> read_worker_reply(BufferedReader& reader, std::atomic<bool>& broken, int32_t seq) {
    for (;;) {
        auto frame = read_frame(reader);
        if (!frame) {
            broken = true;
            return std::unexpected(model_error("speaker worker read: " + frame.error()));
        }
        if (!*frame) {
            broken = true;
            return std::unexpected(model_error("speaker worker exited"));
        }
        const std::string& p = (*frame)->payload;
        const uint8_t type = (*frame)->type;
        // Layout: sequence number at 0, covered samples at 4, segment count at 12, then 20 bytes
        // per segment holding start, end and speaker. Two segments therefore need exactly 16 + 40
        // = 56 bytes. The size is checked before anything is indexed, even for a reply that is
        // then skipped as stale.
        if (type == kFramePartial || type == kFrameFinal) {
            // 16 + 20n in 64 bits: in 32 bits a huge n wraps and would pass.
            if (p.size() < 16 || uint64_t(p.size()) != 16 + 20 * get_le(p, 12, 4)) {
                broken = true;
                return std::unexpected(model_error("speaker worker sent a bad reply"));
            }
            if (int32_t(get_le(p, 0, 4)) != seq) continue;
            WorkerReply reply;
            reply.final = type == kFrameFinal;
            reply.covered = get_le(p, 4, 8);
            const size_t n = size_t(get_le(p, 12, 4));
            for (size_t k = 0; k < n; ++k)
                reply.segments.push_back({get_le(p, 16 + 20 * k, 8), get_le(p, 24 + 20 * k, 8), get_le(p, 32 + 20 * k, 4)});
            return reply;
        }
        // An error reply leaves `broken` alone: the worker reported the failure through the
        // protocol, so the connection is still in step and can open another stream. The text
        // follows the 4-byte sequence number.
        if (type == kFrameError && p.size() >= 4 && int32_t(get_le(p, 0, 4)) == seq)
            return std::unexpected(model_error(utf8_lossy(std::string_view(p).substr(4))));
    }
}

SpeakerWorkerClient::SpeakerWorkerClient(SpeakerWorkerClient&& other) noexcept
    : child(std::move(other.child)),
      replies(std::move(other.replies)),
      seq(other.seq),
      broken(other.broken.load()),
      end_logged(other.end_logged) {}

namespace {

constexpr std::string_view kWorkerName = "speaker worker";

// Several paths end here for the same child. The flag keeps the end from being logged twice, and
// while log_signal_end returns false a later call tries again.
void log_worker_end(SpeakerWorkerClient& client) {
    if (!client.end_logged) client.end_logged = log_signal_end("diar", kWorkerName, client.child);
}

}  // namespace

// A worker that ended on its own while nobody looked (its crash ended a stream whose error was
// already reported) is logged before the child's destructor kills whatever still runs.
SpeakerWorkerClient::~SpeakerWorkerClient() {
    (void)child.try_wait();
    log_worker_end(*this);
}

void kill_speaker_worker(SpeakerWorkerClient& client) {
    // Set before taking the lock, because stop_broken_worker can hold the mutex for several
    // seconds while it waits; other threads see the flag at once.
    client.broken = true;
    std::lock_guard lock(client.child_mutex);
    client.child.kill();
}

// The mutex is held throughout, so kill_speaker_worker cannot act on the child while it is being
// waited for. The wait is at most about 5.2 s: 200 ms of grace, then 5 s after the kill.
void stop_broken_worker(SpeakerWorkerClient& client) {
    std::lock_guard lock(client.child_mutex);
    // A worker that closed its output by ending is gone within moments; one that still runs
    // after that broke the protocol and is stopped.
    if (auto ended = client.child.wait_for(std::chrono::milliseconds(200)); ended && !*ended) {
        client.child.kill();
        (void)client.child.wait_for(std::chrono::seconds(5));
    }
    log_worker_end(client);
}

// Returns a client only after the worker's ready frame. At that point the runtime library is
// loaded but no model is: the worker creates it on the first open, so a bad model file shows up as
// an error reply there and not here.
Result<SpeakerWorkerClient> start_speaker_worker(const std::filesystem::path& runtime_dir,
                                                 const std::filesystem::path& worker_model,
                                                 std::optional<std::chrono::milliseconds> handshake_limit) {
    std::filesystem::path program;
    std::vector<std::string> args;
    // The replacement program gets the two paths alone. The running program also needs the leading
    // switch to know that it is to act as the worker.
    if (const char* worker = std::getenv("DIAR_WORKER")) {
        program = worker;
        args = {runtime_dir.string(), worker_model.string()};
    } else {
        // The running program itself, also once an upgrade has replaced its file on disk (the
        // link's target then names a file that is gone).
        program = "/proc/self/exe";
        args = {"--speaker-worker", runtime_dir.string(), worker_model.string()};
    }
    // Wraps the text in a DiarError and takes its text() back, so startup failures read the same
    // as other model errors although this function returns a plain string.
    auto model_failure = [](std::string text) { return fail(model_error(std::move(text)).text()); };
    SpawnOptions options;
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(program, args, options);
    if (!child) return model_failure("speaker worker start: " + child.error());

    SpeakerWorkerClient client;
    client.child = std::move(*child);
    // This reader stays with the client after the handshake, because it may already have buffered
    // bytes that follow the ready frame.
    client.replies = BufferedReader(client.child.stdout_fd().get());
    std::optional<std::string> failure;
    if (handshake_limit && !wait_readable(client.child.stdout_fd().get(), *handshake_limit)) {
        // Rounds up to whole seconds: a limit of 1500 ms gives (1500 + 999) / 1000 = 2 s, and 1 ms
        // reads as 1 s, not 0.
        failure = fmt::format("speaker worker startup: no answer within {} s", (handshake_limit->count() + 999) / 1000);
    } else {
        auto first = read_frame(client.replies);
        if (!first)
            failure = "speaker worker startup: " + first.error();
        else if (!*first)
            failure = "speaker worker exited at startup";
        else if ((*first)->type == kFrameError)
            failure = (*first)->payload.size() < 4 ? std::string()
                                                   : utf8_lossy(std::string_view((*first)->payload).substr(4));
        else if ((*first)->type != kFrameReady)
            failure = "speaker worker sent an unexpected reply";
    }
    // Tests whether a failure was recorded, not whether it has text: an error frame too short to
    // carry a message leaves an empty string and still counts. The child is killed and then waited
    // for, so no zombie process stays behind.
    if (failure) {
        client.child.kill();
        (void)client.child.wait();
        log_worker_end(client);
        return model_failure(*failure);
    }
    return client;
}

// The sequence number comes first so that the reader can match the error to its stream; errors
// from before any stream use 0.
std::string error_frame_payload(int32_t seq, const DiarError& error) {
    std::string out;
    put_u32(out, uint32_t(seq));
    out += error.text();
    return out;
}

// Must stay in step with the offsets in read_worker_reply, which rejects any other size. One
// segment gives 16 + 20 = 36 bytes.
std::string encode_segments_reply(int32_t seq, uint64_t covered, std::span<const SpeakerSegment> segments) {
    std::string out;
    out.reserve(16 + 20 * segments.size());
    put_u32(out, uint32_t(seq));
    put_u64(out, covered);
    put_u32(out, uint32_t(segments.size()));
    for (const auto& s : segments) {
        put_u64(out, s.start);
        put_u64(out, s.end);
        put_u32(out, uint32_t(s.speaker));
    }
    return out;
}

void keep_recent_segments(std::vector<SpeakerSegment>& segments, uint64_t covered) {
    // Keeps segments that ended within the last 960000 samples, 60 s at 16 kHz. With covered =
    // 1600000, an end of 640000 stays and 639999 goes. The margin is added to the end because
    // covered - 960000 would wrap around below zero during the first minute.
    std::erase_if(segments, [&](const SpeakerSegment& s) { return !(s.end + 960000 >= covered); });
}

namespace {

// The function pointers point into `library`, so this object must outlive every model and stream
// made through it.
struct SpeakerRuntime {
    DynamicLibrary library;
    DiarCreateFn* create = nullptr;
    DiarDestroyFn* destroy = nullptr;
    DiarSecondsPerFrameFn* seconds_per_frame = nullptr;
    DiarStreamOpenFn* stream_open = nullptr;
    DiarStreamPushFn* stream_push_f32 = nullptr;
    DiarStreamFinishFn* stream_finish = nullptr;
    DiarStreamCloseFn* stream_close = nullptr;
    DiarFrameCountFn* frame_count = nullptr;
    DiarSegmentsFn* segments = nullptr;
    AsrLastErrorFn* last_error = nullptr;
};

// Fn is deduced from the field passed as `out`. Nothing checks the symbol's real signature at run
// time, so name and field have to be paired correctly by the caller.
template <class Fn>
DiarResult<void> resolve_nemo_symbol(const DynamicLibrary& library, const char* name, Fn*& out) {
    auto fn = library.function<Fn>(name);
    if (!fn) return std::unexpected(model_error(fn.error()));
    out = *fn;
    return {};
}

DiarResult<std::unique_ptr<SpeakerRuntime>> load_speaker_runtime(const std::filesystem::path& runtime_dir) {
    const auto path = runtime_dir / kSpeakerRuntimeLibrary;
    auto library = DynamicLibrary::open(path);
    if (!library) {
        // The loader's own description, without the generic "failed to load {path}: " frame.
        std::string text = library.error();
        const std::string frame = "failed to load " + path.string() + ": ";
        if (text.starts_with(frame)) text.erase(0, frame.size());
        return std::unexpected(model_error("load " + path.string() + ": " + text));
    }
    auto rt = std::make_unique<SpeakerRuntime>();
    rt->library = std::move(*library);
    // Symbols are looked up in the library after it has moved into `rt`, the object that keeps it
    // loaded. The first lookup to fail skips the rest and its error is the one returned.
    const DynamicLibrary& lib = rt->library;
    DiarResult<void> bound = resolve_nemo_symbol(lib, "nemo_speech_diar_create", rt->create);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_destroy", rt->destroy);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_seconds_per_frame", rt->seconds_per_frame);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_stream_open", rt->stream_open);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_stream_push_f32", rt->stream_push_f32);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_stream_finish", rt->stream_finish);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_stream_close", rt->stream_close);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_frame_count", rt->frame_count);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_diar_segments", rt->segments);
    if (bound) bound = resolve_nemo_symbol(lib, "nemo_speech_asr_last_error", rt->last_error);
    if (!bound) return std::unexpected(bound.error());  // the library is unloaded with `rt`
    return rt;
}

// Zero is success. Call it right after the native call, since the message comes from the library's
// last-error function and a further call could replace it; a null message becomes empty text.
DiarResult<void> check_native_status(const SpeakerRuntime& rt, int32_t status, const char* operation) {
    if (status == 0) return {};
    const char* text = rt.last_error();
    return std::unexpected(
        model_error(fmt::format("{} failed ({}): {}", operation, status, text ? utf8_lossy(text) : std::string())));
}

// A runtime model, destroyed when its last holder (the worker's slot or an open stream) lets go.
struct NativeSpeakerModel {
    const SpeakerRuntime* rt;
    void* handle;
    bool offline;
    double seconds_per_frame;
    NativeSpeakerModel(const SpeakerRuntime* r, void* h, bool off, double spf)
        : rt(r), handle(h), offline(off), seconds_per_frame(spf) {}
    // A copy would destroy the same handle twice, so sharing goes through shared_ptr.
    NativeSpeakerModel(const NativeSpeakerModel&) = delete;
    ~NativeSpeakerModel() { rt->destroy(handle); }
};

struct NativeSpeakerStream {
    // Holding the model here keeps it alive for as long as the stream. The destructor body closes
    // the stream before this member is released, so the native model cannot go first.
    std::shared_ptr<NativeSpeakerModel> model;
    void* handle;
    double seconds_per_frame;
    uint64_t covered = 0;
    int32_t seq;
    bool streaming;
    NativeSpeakerStream(std::shared_ptr<NativeSpeakerModel> m, void* h, int32_t s, bool live)
        : model(std::move(m)), handle(h), seconds_per_frame(model->seconds_per_frame), seq(s), streaming(live) {}
    NativeSpeakerStream(const NativeSpeakerStream&) = delete;
    ~NativeSpeakerStream() { model->rt->stream_close(handle); }
};

// How far the runtime has labelled, in 16 kHz samples. A negative frame count is treated as 0. If
// a frame lasts 0.08 s, 25 frames give 25 x 0.08 x 16000 = 32000.
uint64_t stream_covered(const NativeSpeakerStream& stream) {
    const int64_t frames = std::max<int64_t>(stream.model->rt->frame_count(stream.handle), 0);
    return saturating_samples(double(frames) * stream.seconds_per_frame * 16000.0);
}

DiarResult<std::vector<SpeakerSegment>> fetch_native_segments(const NativeSpeakerStream& stream) {
    const SpeakerRuntime& rt = *stream.model->rt;
    uint64_t count = 0;
    // The first call, with no buffer and capacity 0, only asks for the number of segments; the
    // second fills a buffer of that size.
    auto status = check_native_status(rt, rt.segments(stream.handle, 0, nullptr, 0, &count), "speaker segment count");
    if (!status) return std::unexpected(status.error());
    std::vector<SpeakerSegment> out;
    if (count == 0) return out;
    const uint64_t capacity = count;
    std::vector<NativeSegment> records(size_t(capacity), NativeSegment{});
    status = check_native_status(rt, rt.segments(stream.handle, 0, records.data(), capacity, &count), "speaker segments");
    if (!status) return std::unexpected(status.error());
    // The second call writes `count` again, so the smaller of the two numbers bounds the loop to
    // records that exist.
    for (size_t i = 0; i < std::min(count, capacity); ++i) {
        const NativeSegment& r = records[i];
        // Drops records without a valid speaker and empty or reversed ones; a NaN time fails the
        // comparison and is dropped too. What remains is converted: start -0.5, end 1.5, speaker 2
        // becomes samples 0 to 24000 of speaker 1, as speakers count from 0 here.
        if (r.speaker <= 0 || !(r.start < r.end)) continue;
        out.push_back({saturating_samples(std::max(r.start, 0.0) * 16000.0),
                       saturating_samples(std::max(r.end, 0.0) * 16000.0), uint64_t(r.speaker - 1)});
    }
    return out;
}

// Serves the frames of one client. Handlers return an error only if a reply could not be written,
// which ends the process; failures of the runtime are sent as error frames and count as served.
class Worker {
public:
    Worker(const SpeakerRuntime& rt, std::filesystem::path model_file, int output_fd)
        : rt_(rt), model_file_(std::move(model_file)), out_(output_fd) {}

    DiarResult<void> write_frame(uint8_t type, std::string_view payload) {
        auto done = write_bytes(out_, encode_frame(type, payload));  // one write: flushed at once
        if (!done) return std::unexpected(model_error("speaker worker write: " + done.error()));
        return {};
    }

    DiarResult<void> write_error(int32_t seq, const DiarError& error) {
        return write_frame(kFrameError, error_frame_payload(seq, error));
    }

    DiarResult<void> on_open(const std::string& payload) {
        // A new open abandons the current stream without a final reply. Closing it first also
        // drops its hold on the model, so the reset below really frees that model.
        stream_.reset();
        if (payload.size() != 5) return {};
        const int32_t seq = int32_t(get_le(payload, 0, 4));
        const bool offline = payload[4] != 0;
        // The mode is fixed when a model is created, so switching between live and offline needs a
        // new one; opens in the same mode reuse it. The old model is released before the new one
        // is loaded, so the two are not in memory together.
        if (!model_ || model_->offline != offline) {
            model_.reset();
            auto created = create_model(offline);
            if (!created) return write_error(seq, created.error());
            model_ = std::move(*created);
        }
        void* handle = nullptr;
        auto opened = check_native_status(rt_, rt_.stream_open(model_->handle, &handle), "open speaker stream");
        if (!opened) return write_error(seq, opened.error());
        stream_ = std::make_unique<NativeSpeakerStream>(model_, handle, seq, !offline);
        return {};
    }

    DiarResult<void> on_pcm(const std::string& payload) {
        // PCM with no open stream is dropped silently. This happens after a failed open or push,
        // where the client has had its error reply but may have more audio on the way.
        if (!stream_) return {};
        // Whole samples only: a payload of 10 bytes gives 2 samples and the last 2 bytes are
        // ignored.
        std::vector<float> samples(payload.size() / 4);
        if (!samples.empty()) std::memcpy(samples.data(), payload.data(), samples.size() * 4);
        DiarResult<void> step;
        if (!samples.empty())
            step = check_native_status(
                rt_, rt_.stream_push_f32(stream_->handle, samples.data(), samples.size(), 16000), "speaker stream push");
        if (step && stream_->streaming) {
            const uint64_t covered = stream_covered(*stream_);
            // Partial replies are sent only when coverage has changed, so many pushes get no
            // answer and a client must not expect one reply per push.
            if (covered != stream_->covered) {
                stream_->covered = covered;
                auto segments = fetch_native_segments(*stream_);
                if (segments) {
                    keep_recent_segments(*segments, covered);
                    return write_frame(kFramePartial, encode_segments_reply(stream_->seq, covered, *segments));
                }
                step = std::unexpected(segments.error());
            }
        }
        if (!step) {
            // Copied out first because the reset destroys the stream that holds it. With the
            // stream gone, later audio and finish frames for it are ignored, so a failed stream
            // yields one error reply.
            const int32_t seq = stream_->seq;
            stream_.reset();
            return write_error(seq, step.error());
        }
        return {};
    }

    DiarResult<void> on_finish() {
        if (!stream_) return {};
        // Taking the stream out of the slot makes a second finish a no-op. The final reply carries
        // all segments, not just the recent ones that partial replies are cut down to.
        std::unique_ptr<NativeSpeakerStream> stream = std::move(stream_);  // closed when this returns
        auto finished = check_native_status(rt_, rt_.stream_finish(stream->handle), "speaker stream finish");
        if (!finished) return write_error(stream->seq, finished.error());
        auto segments = fetch_native_segments(*stream);
        if (!segments) return write_error(stream->seq, segments.error());
        const uint64_t covered = stream_covered(*stream);
        return write_frame(kFrameFinal, encode_segments_reply(stream->seq, covered, *segments));
    }

    // The stream goes first so that releasing the slot's model afterwards is what destroys it.
    void close_all() {
        stream_.reset();
        model_.reset();
    }

private:
    DiarResult<std::shared_ptr<NativeSpeakerModel>> create_model(bool offline) {
        std::string path = utf8_lossy(model_file_.native());
        // The runtime receives a C string, which would end at an embedded NUL and name a different
        // file.
        if (path.find('\0') != std::string::npos) return std::unexpected(model_error("model path contains a NUL byte"));
        // Value initialisation zeroes the reserved fields. `path` owns the text behind model_path
        // and must live until create returns.
        DiarCreateParams params{};
        params.size = sizeof(DiarCreateParams);
        params.model_path = path.c_str();
        params.thread_count = -1;
        params.mode = offline ? "v3-offline" : "v3-streaming";
        params.chunk_frames = offline ? 0 : 25;
        params.lookahead_frames = offline ? 0 : 5;
        params.flags = -1;
        void* handle = nullptr;
        auto created = check_native_status(rt_, rt_.create(&params, &handle), "load speaker model");
        if (!created) return std::unexpected(created.error());
        if (!handle) return std::unexpected(model_error("load speaker model returned nothing"));
        const double spf = rt_.seconds_per_frame(handle);
        return std::make_shared<NativeSpeakerModel>(&rt_, handle, offline, spf);
    }

    const SpeakerRuntime& rt_;
    std::filesystem::path model_file_;
    int out_;
    std::shared_ptr<NativeSpeakerModel> model_;
    std::unique_ptr<NativeSpeakerStream> stream_;
};

}  // namespace

DiarResult<void> run_speaker_worker(const std::filesystem::path& runtime_dir, const std::filesystem::path& model_file,
                                    int input_fd, int output_fd) {
    // Without this, writing to a client that has gone away would kill the process by signal;
    // ignored, the write fails and is reported as an error.
    ignore_sigpipe();
    auto rt = load_speaker_runtime(runtime_dir);
    if (!rt) {
        // No Worker exists yet, so the frame is written directly. start_speaker_worker reads it in
        // place of the ready frame and shows its text as the cause.
        auto sent = write_bytes(output_fd, encode_frame(kFrameError, error_frame_payload(0, rt.error())));
        if (!sent) return std::unexpected(model_error("speaker worker write: " + sent.error()));
        return std::unexpected(rt.error());
    }
    // Declared after `rt`, so it is destroyed before it: models and streams are released while the
    // library's code is still loaded.
    Worker worker(**rt, model_file, output_fd);
    std::string ready;
    put_u32(ready, 1);
    if (auto sent = worker.write_frame(kFrameReady, ready); !sent) return sent;

    BufferedReader input(input_fd);
    for (;;) {
        auto frame = read_frame(input);
        if (!frame) {
            worker.close_all();
            return std::unexpected(model_error("speaker worker read: " + frame.error()));
        }
        // The client closing its end between frames is the normal way to stop the worker and
        // counts as success.
        if (!*frame) {
            worker.close_all();
            return {};
        }
        DiarResult<void> served;
        switch ((*frame)->type) {
            case kFrameOpen: served = worker.on_open((*frame)->payload); break;
            case kFramePcm: served = worker.on_pcm((*frame)->payload); break;
            case kFrameFinish: served = worker.on_finish(); break;
            // Unknown frame types are skipped; their payload has already been read, so the stream
            // of frames stays aligned.
            default: break;
        }
        if (!served) {
            worker.close_all();
            return served;
        }
    }
}

// Takes the runtime directory and the model file, in the order start_speaker_worker passes them.
// The exit code is 2 for missing arguments, 0 when the input ended cleanly and 1 for a failure.
int run_speaker_worker(std::span<const std::string> args) {
    if (args.size() < 2) return 2;
    auto result = run_speaker_worker(args[0], args[1]);
    if (result) return 0;
    diag("diar", "worker: " + result.error().text());
    return 1;
}

}  // namespace vl::diar
