// Threads of the project's own: each runs with an alternate signal stack, so that a stack
// overflow on it still reaches the crash handler, and a thread that cannot be created is an
// error text for the caller instead of an exception.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "result.h"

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

// Starts `body` on a new thread named `name` (empty: unnamed) with an alternate signal stack.
// Fails with "failed to start the {name} thread: {cause}" when the system refuses a thread.
Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body);

}  // namespace vl
