// Threads of the project's own. Each runs with an alternate signal stack, so that a stack
// overflow on it still reaches the crash handler, and a thread the system refuses is an error
// text for the caller instead of the end of the process. Tests replace the factory to see what
// each caller does with a refusal.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/result.h"

namespace vl {

// Installs an alternate signal stack for the calling thread for the guard's life. Signal
// handlers installed with SA_ONSTACK then run on it even when the thread's own stack is used up.
class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    bool installed_ = false;
};

// Starts `body` on a new thread, or answers why it could not.
using ThreadFactory = std::function<Result<std::thread>(std::function<void()> body)>;

// Starts `body` through the factory in force (std::thread unless a test has replaced it), with an
// alternate signal stack; a refusal is "unable to create a thread: {system text}".
Result<std::thread> start_thread(std::function<void()> body);

// The same for a body that can only be moved, on a thread named `name`.
Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body);

// Installs a factory (an empty one restores std::thread) and returns the one it replaces.
ThreadFactory replace_thread_factory(ThreadFactory factory);

// "unable to create a thread: {system text}", the refusal's text.
std::string thread_refusal_text(const std::string& reason);

}  // namespace vl
