/*
 * Starts threads whose bodies run under an alternate signal stack, and turns a refusal by the
 * system into an error text. Both start_thread forms end in the installed factory, or in
 * system_thread when that is empty. The factory is shared by all callers and guarded by
 * factory_mutex.
 */
#include "common/thread.h"

#include <signal.h>
#include <sys/mman.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "common/panic.h"

namespace vl {

namespace {

// Large enough for the crash handler's formatting and backtrace().
constexpr size_t alt_stack_size = 64 * 1024;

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

AltSignalStack::AltSignalStack() {
    void* memory = ::mmap(nullptr, alt_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure is silent: the thread then runs without an alternate stack.
    if (memory == MAP_FAILED) return;
    memory_ = memory;
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = alt_stack_size;
    installed_ = ::sigaltstack(&stack, nullptr) == 0;
}

AltSignalStack::~AltSignalStack() {
    // The kernel must stop using the memory before it is unmapped.
    if (installed_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    if (memory_) ::munmap(memory_, alt_stack_size);
}

std::string thread_refusal_text(const std::string& reason) { return "unable to create a thread: " + reason; }

Result<std::thread> start_thread(std::function<void()> body) {
    ThreadFactory factory;
    {
        std::lock_guard lock(factory_mutex);
        // Copied so that the factory runs outside the lock; it may then call
        // replace_thread_factory itself without deadlock.
        factory = installed;
    }
    std::function<void()> guarded = [body = std::move(body)] {
        // Must be built on the new thread, since sigaltstack affects only its caller.
        AltSignalStack alt_stack;
        body();
    };
    return factory ? factory(std::move(guarded)) : system_thread(std::move(guarded));
}

Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body) {
    // std::function needs a copyable callable, so the move-only body sits behind a shared pointer.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(body));
    return start_thread([name = std::move(name), shared] {
        if (!name.empty()) set_current_thread_name(name);
        (*shared)();
    });
}

ThreadFactory replace_thread_factory(ThreadFactory factory) {
    std::lock_guard lock(factory_mutex);
    return std::exchange(installed, std::move(factory));
}

}  // namespace vl
