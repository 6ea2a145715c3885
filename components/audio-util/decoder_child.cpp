#include "audio-util/decoder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// ---- The server ------------------------------------------------------------------------------
//
// Starting the program costs far more than a small file's decoding (the dynamic loader binds
// FFmpeg's many libraries), so one server per process, with FFmpeg loaded, forks the decoder of
// each file. A request is one message on the control socket: the two processor-time limits and
// the path, with the write end of the samples pipe and one end of a status socket attached. The
// server forks a monitor, which forks the decoder and waits for whichever comes first: the
// decoder's end, whose wait status it sends on the status socket, or a byte or hang-up on that
// socket (the parent gave up), on which it kills the decoder, reaps it and answers the same.

struct RequestHead {
    uint64_t header_seconds = 0;
    uint64_t total_seconds = 0;
};
constexpr size_t request_max = sizeof(RequestHead) + 4096;

// What the monitor sends once its decoder has ended.
struct DecoderEnd {
    int wait_status = 0;
    double cpu_seconds = 0.0;
    double peak_mib = 0.0;
};

constexpr int control_fd = 3;

// A message of `part` with room for the two descriptors of a request.
using RightsSpace = std::array<char, CMSG_SPACE(2 * sizeof(int))>;
msghdr request_message(iovec& part, RightsSpace& rights) {
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = rights.data();
    message.msg_controllen = rights.size();
    return message;
}

[[noreturn]] void monitor_decoder(int samples, int status, std::vector<std::string> args, DecoderProgram decode) {
    // The monitor waits for its decoder itself.
    ::signal(SIGCHLD, SIG_DFL);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(samples, STDOUT_FILENO) < 0) _exit(3);
        _exit(decode(args));
    }
    ::close(samples);
    if (pid < 0) _exit(1);
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    pollfd watched[2] = {{pidfd, POLLIN, 0}, {status, POLLIN, 0}};
    while (pidfd >= 0) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[0].revents) break;
        if (watched[1].revents) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    DecoderEnd end;
    rusage usage{};
    while (::wait4(pid, &end.wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    end.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    end.peak_mib = double(usage.ru_maxrss) / 1024.0;
    (void)::send(status, &end, sizeof end, MSG_NOSIGNAL);
    _exit(0);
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

// The process's one decoder server, shared by every thread that decodes. It is started by the
// first request, and again by the next one after it has died; it ends when its control socket
// closes, also when this process ends (the object is never destroyed, so no thread still
// decoding at exit finds it gone).
class DecoderServer {
public:
    // Sends one request; the server takes copies of the descriptors.
    Result<> send(const std::filesystem::path& program, std::string_view request, int samples, int status) {
        std::lock_guard lock(mutex_);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (pid_ > 0 && (program != program_ || ended(WNOHANG))) stop();
            if (pid_ <= 0) {
                if (auto started = start(program); !started) return started;
            }
            if (send_message(request, samples, status)) return {};
            // The server is gone: it is reaped (and a crash logged) and started once more.
            control_.reset();
            (void)ended(0);
            pid_ = -1;
        }
        return fail("the decoder server does not take requests");
    }

    void count(const DecoderEnd& end) {
        std::lock_guard lock(mutex_);
        usage_.cpu_seconds += end.cpu_seconds;
        usage_.peak_mib = std::max(usage_.peak_mib, end.peak_mib);
    }

    DecoderUsage usage() {
        std::lock_guard lock(mutex_);
        return usage_;
    }

private:
    Result<> start(const std::filesystem::path& program) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return fail("failed to start " + program.string() + ": " + os_error_text(errno));
        UniqueFd ours(ends[0]), theirs(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), control_fd);
        std::string name = program.string(), serve = "--serve";
        char* argv[] = {name.data(), serve.data(), nullptr};
        // Every symbol bound as the server starts, once, rather than in each decoder it forks.
        std::vector<std::string> variables{"LD_BIND_NOW=1"};
        for (char** variable = environ; *variable; ++variable)
            if (!std::string_view(*variable).starts_with("LD_BIND_NOW=")) variables.emplace_back(*variable);
        std::vector<char*> env;
        for (auto& variable : variables) env.push_back(variable.data());
        env.push_back(nullptr);
        // The server and its decoders keep for the whole process no blocked or ignored signal
        // of the thread that happened to start it: SIGXCPU must end a decoder.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, name.c_str(), &actions, &attributes, argv, env.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return fail("failed to start " + name + ": " + os_error_text(rc));
        pid_ = pid;
        program_ = program;
        control_ = std::move(ours);
        return {};
    }

    bool send_message(std::string_view request, int samples, int status) {
        iovec part{const_cast<char*>(request.data()), request.size()};
        alignas(cmsghdr) RightsSpace control{};
        msghdr message = request_message(part, control);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
        const int fds[2] = {samples, status};
        std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
        while (true) {
            if (::sendmsg(control_.get(), &message, MSG_NOSIGNAL) == ssize_t(request.size())) return true;
            if (errno != EINTR) return false;
        }
    }

    // Whether the server has ended (waiting for it with `flags` 0); logs a crash.
    bool ended(int flags) {
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
        }
        if (got == 0) return false;
        if (got == pid_ && WIFSIGNALED(status)) log_signal_end("audio", "decoder server", WTERMSIG(status));
        return true;
    }

    // Ends a server (whose control socket closing ends it) and reaps it.
    void stop() {
        control_.reset();
        (void)ended(0);
        pid_ = -1;
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    std::filesystem::path program_;
    UniqueFd control_;
    DecoderUsage usage_;
};

DecoderServer& decoder_server() {
    static auto* server = new DecoderServer;
    return *server;
}

// One file's decoder as its parent sees it: the samples pipe and the status socket. A decoder
// not yet reported ended is killed by its monitor, and waited for, when this goes.
class DecoderRun {
public:
    DecoderRun(UniqueFd samples, UniqueFd status) : samples_(std::move(samples)), status_(std::move(status)) {}
    DecoderRun(const DecoderRun&) = delete;
    DecoderRun& operator=(const DecoderRun&) = delete;
    ~DecoderRun() {
        if (status_) (void)finish(true);
    }

    int samples() const { return samples_.get(); }

    // The decoder's wait status once it has ended, after killing it when `kill`; -1 when its
    // monitor went without telling.
    int finish(bool kill) {
        if (kill) (void)::send(status_.get(), "K", 1, MSG_NOSIGNAL);
        DecoderEnd end;
        auto* at = reinterpret_cast<char*>(&end);
        size_t left = sizeof end;
        while (left > 0) {
            const ssize_t n = ::recv(status_.get(), at, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += n;
            left -= size_t(n);
        }
        status_.reset();
        samples_.reset();
        if (left > 0) return -1;
        decoder_server().count(end);
        return end.wait_status;
    }

private:
    UniqueFd samples_;
    UniqueFd status_;
};

// A decoder gone before its last frame: its time, its memory or a crash, by how it ended.
std::string ended_text(int wait_status, bool announced) {
    if (wait_status == -1) return "decode error: the decoder's monitor ended without its status";
    const int signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    if (signal == SIGXCPU)
        return announced ? "decode error: decoding the file took too long"
                         : "unrecognized audio format: reading the file's headers took too long";
    if (log_signal_end("audio", "decoder", signal)) return "decode error: the decoder ended by " + signal_text(signal);
    return "decode error: the decoder ended with exit code " + std::to_string(WEXITSTATUS(wait_status));
}

// Starts the decoder of `path` through the process's server.
Result<DecoderRun> start_decoder(const std::filesystem::path& path, uint64_t header_seconds, uint64_t total_seconds) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail("decode error: cannot start the decoder: " + os_error_text(errno));
    UniqueFd samples(pipe_ends[0]), samples_out(pipe_ends[1]);
    int status_ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, status_ends) != 0)
        return fail("decode error: cannot start the decoder: " + os_error_text(errno));
    UniqueFd status(status_ends[0]), monitor_status(status_ends[1]);
    // Room for several frames in the pipe, so that the decoder rarely waits for us.
    (void)::fcntl(samples.get(), F_SETPIPE_SZ, 1 << 20);

    const RequestHead head{header_seconds, total_seconds};
    std::string request(reinterpret_cast<const char*>(&head), sizeof head);
    request += path.native();
    auto sent = decoder_server().send(decoder_program(), request, samples_out.get(), monitor_status.get());
    if (!sent) return fail("decode error: cannot start the decoder: " + sent.error());
    return Result<DecoderRun>(std::in_place, std::move(samples), std::move(status));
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

int run_decoder_server(DecoderProgram decode) {
    init_audio_decoding();
    // Monitors are reaped by the system.
    ::signal(SIGCHLD, SIG_IGN);
    char request[request_max + 1];
    while (true) {
        iovec part{request, sizeof request};
        alignas(cmsghdr) RightsSpace control{};
        msghdr message = request_message(part, control);
        const ssize_t n = ::recvmsg(control_fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // The parent has ended, or closed the socket to end the server.
        if (n <= 0) _exit(0);
        int fds[2] = {-1, -1};
        const cmsghdr* rights = CMSG_FIRSTHDR(&message);
        const bool two = rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
                         rights->cmsg_len == CMSG_LEN(sizeof fds);
        if (two) std::memcpy(fds, CMSG_DATA(rights), sizeof fds);
        RequestHead head;
        const bool whole = two && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && size_t(n) > sizeof head;
        if (whole) {
            std::memcpy(&head, request, sizeof head);
            std::vector<std::string> args{std::to_string(head.header_seconds), std::to_string(head.total_seconds),
                                          std::string(request + sizeof head, size_t(n) - sizeof head)};
            if (::fork() == 0) {
                ::close(control_fd);
                monitor_decoder(fds[0], fds[1], std::move(args), decode);
            }
        }
        // A malformed request's descriptors are closed, which its parent sees as a decoder gone.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
}

DecoderUsage decoder_usage() { return decoder_server().usage(); }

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

    if (path.native().size() > request_max - sizeof(RequestHead))
        return fail("cannot open " + path.string() + ": " + os_error_text(ENAMETOOLONG));
    auto started = start_decoder(path, uint64_t(header_seconds), uint64_t(total_seconds));
    if (!started) return fail(started.error());
    DecoderRun& child = *started;
    const int in = child.samples();

    bool announced = false;
    Clock::time_point deadline = Clock::now() + wall_clock_factor * header_budget + wall_clock_slack;
    auto out_of_time = [&]() -> Result<> {
        (void)child.finish(true);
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
        if (got == ReadEnd::end_of_input) return fail(ended_text(child.finish(false), announced));
        if (got == ReadEnd::failed) return fail("decode error: " + os_error_text(errno));

        if (type == frame_done || type == frame_error) {
            (void)child.finish(false);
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
