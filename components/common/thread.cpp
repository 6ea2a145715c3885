#include "thread.h"

#include <signal.h>
#include <sys/mman.h>

#include <system_error>

#include "panic.h"

namespace vl {

namespace {

// Large enough for the crash handler's formatting and backtrace().
constexpr size_t alt_stack_size = 64 * 1024;

}  // namespace

AltSignalStack::AltSignalStack() {
    void* memory = ::mmap(nullptr, alt_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    memory_ = memory;
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = alt_stack_size;
    installed_ = ::sigaltstack(&stack, nullptr) == 0;
}

AltSignalStack::~AltSignalStack() {
    if (installed_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    if (memory_) ::munmap(memory_, alt_stack_size);
}

Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            AltSignalStack alt_stack;
            if (!name.empty()) set_current_thread_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        return fail("failed to start the " + name + " thread: " + e.what());
    }
}

}  // namespace vl
