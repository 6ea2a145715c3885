/*
 * Starts a thread through a replaceable factory, falling back to std::thread when none is
 * installed, and reports a refusal as text instead of an exception. The installed factory is
 * shared state under factory_mutex.
 */
#include "threads.h"

#include <mutex>
#include <system_error>

namespace vl {
namespace {

std::mutex factory_mutex;
ThreadFactory installed;

Result<std::thread> system_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return fail(thread_refusal_text(e.code().message()));
    }
}

}  // namespace

std::string thread_refusal_text(const std::string& reason) { return "unable to create a thread: " + reason; }

Result<std::thread> start_thread(std::function<void()> body) {
    ThreadFactory factory;
    {
        std::lock_guard lock(factory_mutex);
        // The copy lets the lock go before the factory runs, so a slow start holds up no other
        // caller.
        factory = installed;
    }
    return factory ? factory(std::move(body)) : system_thread(std::move(body));
}

ThreadFactory replace_thread_factory(ThreadFactory factory) {
    std::lock_guard lock(factory_mutex);
    return std::exchange(installed, std::move(factory));
}

}  // namespace vl
