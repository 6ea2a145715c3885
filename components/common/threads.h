// Starting threads without ending the process when the system refuses one: the caller gets the
// reason as text. Tests replace the factory to see what each caller does with a refusal.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "result.h"

namespace vl {

// Starts `body` on a new thread, or answers why it could not.
using ThreadFactory = std::function<Result<std::thread>(std::function<void()> body)>;

// The factory in force; std::thread unless a test has replaced it.
Result<std::thread> start_thread(std::function<void()> body);

// Installs a factory (an empty one restores std::thread) and returns the one it replaces.
ThreadFactory replace_thread_factory(ThreadFactory factory);

// "unable to create a thread: {system text}", the refusal's text.
std::string thread_refusal_text(const std::string& reason);

}  // namespace vl
