// Child processes with redirected standard streams, killed and waited for by their owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class StdioMode { inherit, pipe, null };

struct SpawnOptions {
    StdioMode stdin_mode = StdioMode::inherit;
    StdioMode stdout_mode = StdioMode::inherit;
    StdioMode stderr_mode = StdioMode::inherit;
    // Replaces the environment when set ("NAME=value" entries).
    std::optional<std::vector<std::string>> environment;
};

class ChildProcess {
public:
    // Starts `program` (an absolute path) with `args` (not including the program itself).
    static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options = {});

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and waited for.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd& stdout_fd() { return stdout_; }
    UniqueFd& stderr_fd() { return stderr_; }

    // Exit code, or 128 + signal number for a child ended by a signal.
    Result<int> wait();
    // The signal that ended the child, once wait() or try_wait() has seen it end; 0 otherwise.
    int term_signal() const { return term_signal_; }
    // The exit code when the child has ended, nothing while it runs.
    Result<std::optional<int>> try_wait();
    // Waits at most `limit` for the child to end (for a child that has closed its output and is
    // on its way out); its exit code, or nothing when it still runs.
    Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
    // SIGKILL; harmless when the child has already ended.
    void kill();
    // Whether kill() sent SIGKILL to the running child.
    bool killed_by_owner() const { return killed_by_owner_; }
    bool running() const { return pid_ > 0 && !exit_code_; }

private:
    void reap_on_drop();

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    int term_signal_ = 0;
    bool killed_by_owner_ = false;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Writes all bytes, retrying after interruptions and short writes.
Result<> write_all(int fd, std::string_view bytes);
// Reads exactly `size` bytes; an end of input before that is an error "unexpected end of input".
Result<std::string> read_exact(int fd, size_t size);
// Reads until the end of input.
Result<std::string> read_to_end(int fd);

// "signal 6 (Aborted)": a signal number with its description.
std::string signal_text(int signal);

// For a child that has ended by a signal, writes "[area] {name} ended by signal N (Description)"
// and returns true; false for a child that exited, has not ended, or ended by the SIGKILL of its
// owner's kill(). The line tells that a helper program crashed even where the caller goes on
// without it; the tests read it as a crash.
bool log_signal_end(std::string_view area, std::string_view name, const ChildProcess& child);
// The same for a process that this one learnt ended by `signal` (0: it did not).
bool log_signal_end(std::string_view area, std::string_view name, int signal);

// SIGPIPE ignored for the whole process: a closed pipe is reported by write() as EPIPE.
void ignore_sigpipe();

// The processors this process may run on (its affinity mask), else those of the system; 0 when
// neither is known.
unsigned available_processors();

}  // namespace vl
