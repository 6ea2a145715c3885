// Internal faults ("panics"): `panic(message)` runs the process-wide panic hook on the faulting
// thread, then throws `Panic`, which unwinds that thread's work up to whoever catches it.
//
// The default hook writes "[panic] thread '{name}' panicked at {file}:{line}:{column}: {message}"
// to stderr. Hooks are chained: a new hook keeps the one it replaces and calls it after its work.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vl {

struct PanicInfo {
    // The panic message; for a payload that is not text, `string_payload` is false.
    std::string_view message;
    bool string_payload = true;
    // "{file}:{line}:{column}" of the place that panicked.
    std::string location;
};

using PanicHook = void (*)(const PanicInfo&);

// Installs `hook` and returns the hook that was in force (the default hook at first).
PanicHook replace_panic_hook(PanicHook hook);
// The hook that prints the standard panic line.
void default_panic_hook(const PanicInfo& info);

class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs the hook, then throws Panic(message).
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs the hook for a fault that has no message of its own (a thrown value that is not text).
void run_panic_hook(const PanicInfo& info);

std::string format_location(const std::source_location& where);

// Names the calling thread (also for the system, cut to 15 bytes).
void set_current_thread_name(std::string_view name);
// The name given with set_current_thread_name; "main" for the main thread without one,
// "unnamed" for any other thread without one.
std::string current_thread_name();
// Copies the name into `out` (size `capacity`, NUL-terminated) without allocating; for signal handlers.
void current_thread_name_into(char* out, size_t capacity);

}  // namespace vl
