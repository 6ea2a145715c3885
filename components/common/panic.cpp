/*
 * Keeps one process-wide hook in an atomic pointer and one name per thread in a fixed buffer. A
 * fault goes to the hook first and becomes an exception only afterwards, so the hook still runs on
 * the faulting thread's full stack. The default hook joins the two by printing the calling
 * thread's name with the message.
 */
#include "common/panic.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/diag.h"

namespace vl {

namespace {

std::atomic<PanicHook> g_hook{&default_panic_hook};

// Fixed storage so that a signal handler can read the name without allocating.
thread_local char t_name[64] = {0};

// On Linux the thread id of the main thread equals the process id.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

PanicHook replace_panic_hook(PanicHook hook) { return g_hook.exchange(hook); }

void default_panic_hook(const PanicInfo& info) {
    diagf("panic", "thread '{}' panicked at {}: {}", current_thread_name(), info.location,
          info.string_payload ? info.message : std::string_view("non-string panic payload"));
}

void run_panic_hook(const PanicInfo& info) {
    // Loaded once, so the null test and the call use the same hook even if another thread replaces
    // it in between.
    PanicHook hook = g_hook.load();
    if (hook) hook(info);
}

std::string format_location(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void panic(std::string message, std::source_location where) {
    // PanicInfo only views `message`, so the hook has to finish before the string is moved into
    // the exception.
    run_panic_hook(PanicInfo{message, true, format_location(where)});
    throw Panic(std::move(message));
}

void set_current_thread_name(std::string_view name) {
    size_t n = std::min(name.size(), sizeof t_name - 1);
    std::memcpy(t_name, name.data(), n);
    t_name[n] = 0;
    char system_name[16];
    // Linux refuses a name over 15 bytes plus NUL instead of cutting it, so a 20-byte name is
    // shortened here while t_name holds all 20.
    size_t m = std::min(name.size(), sizeof system_name - 1);
    std::memcpy(system_name, name.data(), m);
    system_name[m] = 0;
    pthread_setname_np(pthread_self(), system_name);
}

void current_thread_name_into(char* out, size_t capacity) {
    if (capacity == 0) return;
    const char* name = t_name[0] ? t_name : (is_main_thread() ? "main" : "unnamed");
    size_t n = std::min(std::strlen(name), capacity - 1);
    std::memcpy(out, name, n);
    out[n] = 0;
}

std::string current_thread_name() {
    char buf[sizeof t_name];
    current_thread_name_into(buf, sizeof buf);
    return buf;
}

}  // namespace vl
