/*
 * Starts a child with posix_spawn, hands its owner the parent's ends of the requested pipes, and
 * tracks the child until it has been reaped. The exit code doubles as the record of reaping: once
 * it is set, the pid is neither waited for nor signalled again. Destruction and move assignment
 * both end a child that still runs. The free functions beside the class move bytes through
 * descriptors and report ends by signal.
 */
#include "common/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/diag.h"
#include "common/regular_file.h"

extern char** environ;

namespace vl {

// The old descriptor is closed before the new one is stored, so passing the one already held would
// leave a closed number behind. Move assignment avoids this because release() empties the source
// first, even when source and target are the same object.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of the child. A child that inherited the write end
    // of its own stdin pipe would never see end of input there.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("failed to create a pipe: " + os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137, the shell's convention. An exit with code 137
// looks the same, which is why the signal is also kept in term_signal_.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};

    ChildProcess child;
    // The child's ends stay in this array until spawn returns and are then closed, on failure too.
    // They must be open during posix_spawn, and the parent must not keep them after it, or reading
    // the child's output would never reach the end.
    Pipe pipes[3];
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        if (modes[target] == StdioMode::pipe) {
            auto p = make_pipe();
            if (!p) return fail(p.error());
            pipes[target] = std::move(*p);
            int child_end = target == 0 ? pipes[target].read.get() : pipes[target].write.get();
            // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
            posix_spawn_file_actions_adddup2(&actions, child_end, target);
        } else if (modes[target] == StdioMode::null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    std::vector<std::string> argv_storage;
    argv_storage.push_back(program.string());
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argv_storage is complete, since a later push_back could move
    // the strings and leave them dangling. The list must end with a null pointer.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (options.environment) {
        env_storage = *options.environment;
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so `rc` is reported and not errno. The program
    // path is used as given, without a PATH search.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
    if (rc != 0) return fail("failed to start " + program.string() + ": " + os_error_text(rc));

    child.pid_ = pid;
    // For a stream that was not piped these are empty descriptors, so the matching accessor yields
    // one whose get() is -1.
    child.stdin_ = std::move(pipes[0].write);
    child.stdout_ = std::move(pipes[1].read);
    child.stderr_ = std::move(pipes[2].read);
    return child;
}

// The source is left with pid -1, so its destructor finds nothing running and does not kill the
// child that now belongs to this object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      term_signal_(std::exchange(other.term_signal_, 0)),
      killed_by_owner_(std::exchange(other.killed_by_owner_, false)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; after that
        // nothing could wait for it.
        reap_on_drop();
        pid_ = std::exchange(other.pid_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        term_signal_ = std::exchange(other.term_signal_, 0);
        killed_by_owner_ = std::exchange(other.killed_by_owner_, false);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { reap_on_drop(); }

void ChildProcess::reap_on_drop() {
    stdin_.reset();
    // SIGKILL cannot be caught or ignored, and the wait() after it collects the child so that no
    // zombie remains.
    if (running()) {
        kill();
        (void)wait();
    }
    stdout_.reset();
    stderr_.reset();
    pid_ = -1;
}

Result<int> ChildProcess::wait() {
    // A pid can be waited for only once, so later calls answer from the stored code.
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) return fail("no child process");
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fail("failed to wait for the child process: " + os_error_text(errno));
    }
    exit_code_ = exit_code_of(status);
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    return *exit_code_;
}

// Three outcomes: an error, an empty optional while the child runs, or the exit code. The call
// that first sees the end also reaps the child.
Result<std::optional<int>> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return fail("no child process");
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0) return fail("failed to wait for the child process: " + os_error_text(errno));
    if (r == 0) return std::optional<int>();
    exit_code_ = exit_code_of(status);
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    return exit_code_;
}

Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ended = try_wait();
        // The deadline is tested after the poll, so even a zero limit checks the child once.
        if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::kill() {
    // This guard matters because ::kill with pid -1 would signal every process it may reach, and
    // the number of a reaped child may already belong to another process.
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    // Also set when the child has ended but has not been reaped yet. log_signal_end therefore
    // compares the signal as well, and a child that died of SIGSEGV just before this call is still
    // reported.
    killed_by_owner_ = true;
}

Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("write returned no progress");
        // After a short write of 3 out of 10 bytes, the next round starts at the fourth byte with
        // 7 left.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The whole buffer is allocated before the first read, so `size` decides the memory used even if
// the input ends early.
Result<std::string> read_exact(int fd, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return fail("unexpected end of input");
        got += static_cast<size_t>(n);
    }
    return out;
}

Result<std::string> read_to_end(int fd) { return read_at_most(fd, std::string::npos); }

std::string signal_text(int signal) {
    // The description is null for a number that is not a known signal.
    const char* description = sigdescr_np(signal);
    return "signal " + std::to_string(signal) + " (" + (description ? description : "unknown signal") + ")";
}

bool log_signal_end(std::string_view area, std::string_view name, const ChildProcess& child) {
    // A SIGKILL that did not come from the owner, for example from the kernel's out-of-memory
    // killer, is still logged.
    if (child.term_signal() == SIGKILL && child.killed_by_owner()) return false;
    return log_signal_end(area, name, child.term_signal());
}

bool log_signal_end(std::string_view area, std::string_view name, int signal) {
    if (signal == 0) return false;
    diag(area, std::string(name) + " ended by " + signal_text(signal));
    return true;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

unsigned available_processors() {
    cpu_set_t set;
    // This call fails when the kernel's mask is larger than the fixed cpu_set_t, and the
    // system-wide count then answers instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace vl
