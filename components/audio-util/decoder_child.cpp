#include "audio-util/decoder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/diag.h"
#include "common/process.h"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;

// Frames from the decoder to its parent: a type byte, the payload's length (4 bytes) and the
// payload, in the machine's own byte order (both ends are the same machine).
enum FrameType : uint8_t {
    frame_announced = 'A',  // two doubles: Announced
    frame_samples = 'S',    // the rate (4 bytes), then mono float samples
    frame_error = 'E',      // the file's error text; the last frame
    frame_done = 'D',       // no payload; the last frame
};
constexpr size_t frame_head = 5;

// Samples per frame: decoded buffers are joined up to this, so that the pipe carries few large
// writes instead of one per codec frame.
constexpr size_t frame_samples_max = 16384;
// Anything larger is not from our decoder.
constexpr uint32_t frame_payload_max = 4 + frame_samples_max * sizeof(float);

// The child enforces its own processor-time budgets whenever FFmpeg reads, and the system ends
// it once it has used one up (RLIMIT_CPU): the parent's wall-clock limit, four times the budget
// (for a busy machine) and this slack, only ends a child that waits for something other than
// the processor.
constexpr int wall_clock_factor = 4;
constexpr auto wall_clock_slack = std::chrono::seconds(2);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// ---- The child ------------------------------------------------------------------------------

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    (void)::setrlimit(resource, &limit);
}

// The decoder's limits: no core files, its data segment (heap and anonymous maps) held to
// decoder_memory_limit, and processor time: `header_seconds` until the headers are read
// (SIGXCPU), `total_seconds` in all (SIGXCPU, then SIGKILL a second later). AddressSanitizer
// reserves terabytes of shadow memory, so its builds run without the memory limit.
void set_decoder_limits(rlim_t header_seconds, rlim_t total_seconds) {
    set_limit(RLIMIT_CORE, 0, 0);
    if (!address_sanitizer) set_limit(RLIMIT_DATA, decoder_memory_limit, decoder_memory_limit);
    set_limit(RLIMIT_CPU, header_seconds, total_seconds + 1);
}

// Once the headers are read, the rest of the processor time.
void allow_decoding_time(rlim_t total_seconds) { set_limit(RLIMIT_CPU, total_seconds, total_seconds + 1); }

std::string encode_frame(FrameType type, std::string_view payload) {
    const auto length = uint32_t(payload.size());
    std::string frame(1, char(type));
    frame.append(reinterpret_cast<const char*>(&length), 4);
    frame.append(payload);
    return frame;
}

// Writes frames on `fd`, joining sample buffers of one rate.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}

    Result<> samples(std::span<const float> mono, uint32_t rate) {
        if (rate != rate_ && !pending_.empty()) {
            if (auto sent = flush(); !sent) return sent;
        }
        rate_ = rate;
        while (!mono.empty()) {
            size_t take = std::min(mono.size(), frame_samples_max - pending_.size());
            pending_.insert(pending_.end(), mono.begin(), mono.begin() + ptrdiff_t(take));
            mono = mono.subspan(take);
            if (pending_.size() == frame_samples_max) {
                if (auto sent = flush(); !sent) return sent;
            }
        }
        return {};
    }

    Result<> flush() {
        if (pending_.empty()) return {};
        std::string payload(reinterpret_cast<const char*>(&rate_), 4);
        payload.append(reinterpret_cast<const char*>(pending_.data()), pending_.size() * sizeof(float));
        pending_.clear();
        return send(frame_samples, payload);
    }

    Result<> send(FrameType type, std::string_view payload) { return write_all(fd_, encode_frame(type, payload)); }

private:
    int fd_;
    uint32_t rate_ = 0;
    std::vector<float> pending_;
};

// Whether the decoder has held half its memory limit, several times what any real file takes.
// Its own high-water mark, from /proc: the system's figure for the process (ru_maxrss) starts
// from the parent's size. Reads into the stack only, so that a fault handler may ask.
bool held_half_the_limit() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* at = std::strstr(text, "VmHWM:");
    if (!at) return false;
    at += 6;
    while (*at == ' ' || *at == '\t') ++at;
    uint64_t kib = 0;
    for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + uint64_t(*at - '0');
    return kib * 1024 >= decoder_memory_limit / 2;
}

// The texts of a file that needs more than the decoder's memory. FFmpeg reports a failed
// allocation as ENOMEM, at whatever step it happened, or not at all: some of its steps go on
// without what they could not allocate, and fail later for another reason.
std::string with_memory_text(std::string error, bool announced) {
    if (!error.ends_with(std::strerror(ENOMEM)) && !held_half_the_limit()) return error;
    return std::string(announced ? decoding_memory_text : header_memory_text);
}

// Nor does FFmpeg check every allocation: a file that exhausts the decoder's memory may end it
// with a fault. A fault once the decoder has held half its limit is answered as such a file;
// any other is left to crash.
struct FaultAnswer {
    int fd = -1;
    std::string header_frame;
    std::string decoding_frame;
    volatile sig_atomic_t announced = 0;
};
FaultAnswer fault_answer;

void on_fault(int signal) {
    if (held_half_the_limit()) {
        const std::string& frame = fault_answer.announced ? fault_answer.decoding_frame : fault_answer.header_frame;
        if (::write(fault_answer.fd, frame.data(), frame.size()) == ssize_t(frame.size())) _exit(0);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void answer_faults_near_the_limit(int fd) {
    fault_answer.fd = fd;
    fault_answer.header_frame = encode_frame(frame_error, header_memory_text);
    fault_answer.decoding_frame = encode_frame(frame_error, decoding_memory_text);
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) ::signal(signal, on_fault);
}

// ---- The parent -----------------------------------------------------------------------------

enum class ReadEnd { done, end_of_input, out_of_time, failed };

// Reads exactly `size` bytes into `out`, waiting for them until `deadline`.
ReadEnd read_until(int fd, void* out, size_t size, Clock::time_point deadline) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadEnd::out_of_time;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, int(std::min<int64_t>(left, INT32_MAX)));
        if (ready < 0 && errno != EINTR) return ReadEnd::failed;
        if (ready <= 0) continue;
        ssize_t n = ::read(fd, at, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadEnd::failed;
        }
        if (n == 0) return ReadEnd::end_of_input;
        at += n;
        size -= size_t(n);
    }
    return ReadEnd::done;
}

std::filesystem::path decoder_program() {
    if (const char* program = std::getenv("VELLORAN_DECODER"); program && *program) return program;
    std::error_code ignored;
    // The running program's folder, also once an upgrade has replaced its file.
    return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "velloran-decoder";
}

// The file's size for the budgets; the child reports a file it cannot open.
int64_t size_for_budget(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return int64_t(st.st_size);
}

// A decoder gone before its last frame: its time, its memory or a crash, by how it ended.
std::string ended_text(ChildProcess& child, bool announced) {
    auto code = child.wait();
    const int signal = child.term_signal();
    if (signal == SIGXCPU)
        return announced ? "decode error: decoding the file took too long"
                         : "unrecognized audio format: reading the file's headers took too long";
    if (log_signal_end("audio", "decoder", child)) return "decode error: the decoder ended by " + signal_text(signal);
    if (!code) return "decode error: " + code.error();
    return "decode error: the decoder ended with exit code " + std::to_string(*code);
}

}  // namespace

int run_decoder_program(std::span<const std::string> args) {
    // Descriptors the parent left open are not the decoder's business.
    (void)::close_range(3, ~0u, 0);
    // Ends with the parent that waits for it.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (args.size() != 3) return 2;
    rlim_t header_seconds = 0, total_seconds = 0;
    for (auto [text, value] : {std::pair{&args[0], &header_seconds}, std::pair{&args[1], &total_seconds}}) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *value);
        if (ec != std::errc() || end != text->data() + text->size() || *value == 0) return 2;
    }
    set_decoder_limits(header_seconds, std::max(header_seconds, total_seconds));

    // The frames go on a descriptor of their own; standard output, where a library might print,
    // goes nowhere.
    const int out = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return 3;
    ::close(null);
    ignore_sigpipe();

    if (!address_sanitizer) answer_faults_near_the_limit(out);

    FrameWriter writer(out);
    bool announced = false;
    Result<> written;  // the first failed write ends the decoding
    auto expect = [&](const Announced& a) {
        announced = true;
        fault_answer.announced = 1;
        allow_decoding_time(std::max(header_seconds, total_seconds));
        written = writer.send(frame_announced, std::string_view(reinterpret_cast<const char*>(&a), sizeof a));
    };
    auto sink = [&](std::span<const float> mono, uint32_t rate) -> Result<> {
        if (written) written = writer.samples(mono, rate);
        return written;
    };
    auto decoded = decode_in_process(args[2], sink, expect);
    // The parent has gone or stopped reading: nobody to tell.
    if (!written) _exit(4);
    Result<> sent = writer.flush();
    if (sent) sent = decoded ? writer.send(frame_done, {}) : writer.send(frame_error, with_memory_text(decoded.error(), announced));
    // No clean-up: the process ends here.
    _exit(sent ? 0 : 4);
}

Result<> decode_in_child(const std::filesystem::path& path, const DecodedBufferSink& sink,
                         const AnnouncedSink& expect) {
    // A name with a NUL byte names no file (the child would be given the part before it).
    if (path.native().find('\0') != std::string::npos)
        return fail("cannot open " + path.string() + ": " + os_error_text(ENOENT));
    const int64_t size = size_for_budget(path);
    const auto header_budget = header_time_budget(size);
    const auto decoding_budget = decoding_time_budget(size);
    const auto header_seconds = std::chrono::ceil<std::chrono::seconds>(header_budget).count() + 1;
    const auto total_seconds = std::chrono::ceil<std::chrono::seconds>(header_budget + decoding_budget).count() + 1;

    SpawnOptions options;
    options.stdin_mode = StdioMode::null;
    options.stdout_mode = StdioMode::pipe;
    const std::filesystem::path program = decoder_program();
    auto spawned = ChildProcess::spawn(
        program, {std::to_string(header_seconds), std::to_string(total_seconds), path.string()}, options);
    if (!spawned) return fail("decode error: cannot start the decoder: " + spawned.error());
    ChildProcess child = std::move(*spawned);
    const int in = child.stdout_fd().get();
    // Room for several frames in the pipe, so that the decoder rarely waits for us.
    (void)::fcntl(in, F_SETPIPE_SZ, 1 << 20);

    bool announced = false;
    Clock::time_point deadline = Clock::now() + wall_clock_factor * header_budget + wall_clock_slack;
    auto out_of_time = [&]() -> Result<> {
        child.kill();
        (void)child.wait();
        return fail(announced ? "decode error: decoding the file took too long"
                              : "unrecognized audio format: reading the file's headers took too long");
    };
    std::vector<float> samples;
    std::string text;
    while (true) {
        char head[frame_head];
        ReadEnd got = read_until(in, head, frame_head, deadline);
        uint32_t length = 0;
        std::memcpy(&length, head + 1, 4);
        const auto type = FrameType(uint8_t(head[0]));
        const bool payload_fits = type == frame_samples ? length >= 4 && (length - 4) % sizeof(float) == 0 && length <= frame_payload_max
                                  : type == frame_announced ? length == sizeof(Announced)
                                  : type == frame_error    ? length <= 64 * 1024
                                                           : length == 0;
        if (got == ReadEnd::done && !payload_fits) return fail("decode error: the decoder sent a damaged reply");
        uint32_t rate = 0;
        Announced announcement;
        if (got == ReadEnd::done && type == frame_samples) {
            samples.resize((length - 4) / sizeof(float));
            got = read_until(in, &rate, 4, deadline);
            if (got == ReadEnd::done) got = read_until(in, samples.data(), length - 4, deadline);
        } else if (got == ReadEnd::done && type == frame_announced) {
            got = read_until(in, &announcement, sizeof announcement, deadline);
        } else if (got == ReadEnd::done && type == frame_error) {
            text.resize(length);
            got = read_until(in, text.data(), length, deadline);
        }
        if (got == ReadEnd::out_of_time) return out_of_time();
        if (got == ReadEnd::end_of_input) return fail(ended_text(child, announced));
        if (got == ReadEnd::failed) return fail("decode error: " + os_error_text(errno));

        if (type == frame_done || type == frame_error) {
            (void)child.wait();
            if (type == frame_done) return {};
            return fail(text);
        }
        if (type == frame_announced) {
            if (announced) return fail("decode error: the decoder sent a damaged reply");
            announced = true;
            deadline = Clock::now() + wall_clock_factor * decoding_budget + wall_clock_slack;
            if (expect) expect(announcement);
            continue;
        }
        if (!announced || rate == 0) return fail("decode error: the decoder sent a damaged reply");
        // The time the caller takes over the samples is not the decoder's.
        const auto handed = Clock::now();
        auto accepted = sink(samples, rate);
        deadline += Clock::now() - handed;
        if (!accepted) return accepted;
    }
}

}  // namespace vl
