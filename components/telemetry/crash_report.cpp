/*
 * Records a crash as one JSON report when the program panics, terminates on an uncaught exception
 * or gets a fatal signal. install_crash_hook stores the folder and the on/off switch and puts the
 * three hooks in place. Panics and exceptions lead to write_crash_report, which allocates freely,
 * scrubs user paths and keeps the report in memory when there is no folder. Signals take a
 * separate path with fixed buffers and raw addresses, and report only to a file. A report already
 * waiting is never replaced, and control then passes to any handler that was installed earlier.
 */
#include "telemetry/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vl {

namespace {

// Read at the moment of a crash, so reports can be switched on and off while the hooks stay
// installed.
std::atomic<bool> g_reports_on{false};
std::once_flag g_folder_once;
std::once_flag g_install_once;
// The folder, kept in fixed storage so the signal handler can use it; empty = keep in memory.
char g_folder[PATH_MAX] = {0};
// Set after g_folder is filled, so a thread or signal handler that sees true also sees the
// complete path.
std::atomic<bool> g_folder_set{false};
PanicHook g_previous_hook = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

// Guards g_memory_report. The signal handler takes no lock and never touches the report in memory.
std::mutex g_memory_mutex;
std::optional<std::string> g_memory_report;

// g_previous_actions uses the same indexes, so entry i there belongs to signal i here.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous_actions[sizeof fatal_signals / sizeof fatal_signals[0]];

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty from would match at every position without moving pos, and the loop would not end.
    if (from.empty()) return;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    // Every hit moves pos past at least one character, so zero means nothing was found and text
    // stays untouched.
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

std::string demangle(const char* symbol_line) {
    // backtrace_symbols gives "module(mangled+0xoff) [0xaddr]".
    std::string line = symbol_line;
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Lines without a symbol name, such as "app(+0x1c) [0x55]", are returned as they are.
    // "app(_Z3foov+0x1c) [0x55]" becomes "app(foo()+0x1c) [0x55]".
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !name) return line;
    return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

std::string capture_backtrace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // backtrace_symbols returns one allocated block holding the array and its strings, so a single
    // free releases everything. If it returns null, the loop prints bare addresses.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: ", i);
        out += symbols ? demangle(symbols.get()[i]) : fmt::format("{}", frames[i]);
        out += '\n';
    }
    return out;
}

// --- Fatal signals: everything below runs without allocating. ---

char g_alt_stack[64 * 1024];

// Characters that no longer fit are dropped, so size never passes the end of data.
struct FixedBuffer {
    char data[16384];
    size_t size = 0;
    void put(char c) {
        if (size < sizeof data) data[size++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void put_hex(uintptr_t v) {
        put("0x");
        char digits[2 * sizeof v];
        int n = 0;
        // Digits are produced lowest first and written out in reverse: 0x2f yields 'f', then '2'.
        // The do-while makes zero print as "0x0".
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n) put(digits[--n]);
    }
    void put_dec(unsigned v) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(digits[--n]);
    }
    void put_json_string(const char* s) {
        put('"');
        for (; *s; ++s) {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // and fall into the control-character branch.
            unsigned char c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c == '\n') {
                put("\\n");
            } else if (c < 0x20) {
                put("\\u00");
                put("0123456789abcdef"[c >> 4]);
                put("0123456789abcdef"[c & 15]);
            } else {
                put(static_cast<char>(c));
            }
        }
        put('"');
    }
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

bool make_dirs_signal_safe(const char* folder) {
    char path[PATH_MAX];
    size_t n = std::strlen(folder);
    if (n == 0 || n >= sizeof path) return false;
    std::memcpy(path, folder, n + 1);
    // Cuts the path at each slash and at its end, creating one level at a time: "/a/b" makes "/a",
    // then "/a/b". Starting at 1 skips the leading slash. Results of mkdir are ignored because
    // levels often exist already; the later open shows whether the folder is usable.
    for (size_t i = 1; i <= n; ++i) {
        if (path[i] == '/' || path[i] == 0) {
            char saved = path[i];
            path[i] = 0;
            ::mkdir(path, 0700);
            path[i] = saved;
        }
    }
    return true;
}

// Opens the report file only when none exists; -1 otherwise.
int create_report_file(const char* folder) {
    char path[PATH_MAX];
    size_t n = std::strlen(folder);
    size_t m = std::strlen(crash_file_name);
    // Room for the folder, a slash, the file name and the closing NUL.
    if (n + 1 + m + 1 > sizeof path) return -1;
    std::memcpy(path, folder, n);
    path[n] = '/';
    std::memcpy(path + n + 1, crash_file_name, m + 1);
    struct stat st;
    if (::lstat(path, &st) == 0) return -1;
    make_dirs_signal_safe(folder);
    // O_EXCL makes this fail if another thread created the file after the lstat above.
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void write_fd_all(int fd, const char* data, size_t size) {
    // write may accept only part of the data, so the rest is sent again. An interrupted call is
    // retried; any other failure ends the report where it stands.
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        size -= static_cast<size_t>(w);
    }
}

void fatal_signal_handler(int sig, siginfo_t* info, void* context) {
    // The calls below can change errno, and an earlier handler may return to the interrupted code,
    // which must find its own value.
    int saved_errno = errno;
    if (g_reports_on.load() && g_folder_set.load() && g_folder[0]) {
        int fd = create_report_file(g_folder);
        if (fd >= 0) {
            // Static, because two 16 KB buffers would take half of the 64 KB signal stack. While
            // the report file exists, a second faulting thread gets no descriptor and so does not
            // reach them.
            static FixedBuffer backtrace_text;
            static FixedBuffer json;
            backtrace_text.size = 0;
            json.size = 0;
            void* frames[64];
            int n = ::backtrace(frames, 64);
            // With 64-bit addresses a line takes at most 23 characters: two digits, ": ", "0x"
            // with 16 digits, and a newline. Stopping 40 short of the limit therefore leaves room
            // for the last line and the NUL.
            for (int i = 0; i < n && backtrace_text.size < crash_backtrace_limit - 40; ++i) {
                backtrace_text.put_dec(static_cast<unsigned>(i));
                backtrace_text.put(": ");
                backtrace_text.put_hex(reinterpret_cast<uintptr_t>(frames[i]));
                backtrace_text.put('\n');
            }
            // put_json_string reads up to a NUL, which put does not add by itself.
            backtrace_text.put('\0');
            // The prefix and the longest signal name need 20 characters, well within the array.
            char message[96] = "fatal signal ";
            std::strcat(message, signal_name(sig));
            char thread[64];
            current_thread_name_into(thread, sizeof thread);
            json.put("{\"message\":");
            json.put_json_string(message);
            json.put(",\"location\":\"<signal>:0:0\",\"thread\":");
            json.put_json_string(thread);
            json.put(",\"backtrace\":");
            json.put_json_string(backtrace_text.data);
            json.put('}');
            write_fd_all(fd, json.data, json.size);
            ::close(fd);
        }
    }
    errno = saved_errno;

    // Hand the signal on: to the handler that was there before, or to the default action.
    for (size_t i = 0; i < std::size(fatal_signals); ++i) {
        if (fatal_signals[i] != sig) continue;
        const struct sigaction& prev = g_previous_actions[i];
        // The flag tells which of the two handler forms was stored; this one takes all three
        // arguments.
        if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
        // SIG_DFL and SIG_IGN are markers, not functions to call, so they fall through to the
        // default action below.
        if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
            return;
        }
    }
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised one takes effect once this
    // function returns.
    raise(sig);
}

void install_signal_handlers() {
    // A separate stack lets the handler run even when the fault is an overflow of the normal one.
    // sigaltstack sets it for the calling thread.
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&stack, nullptr);
    // The first backtrace() loads the unwinder; do it now, not inside a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);
    for (size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction action{};
        action.sa_sigaction = fatal_signal_handler;
        // SA_RESETHAND restores the default action on entry, so if an earlier handler returns and
        // the same fault recurs, the process ends instead of looping here.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal_signals[i], &action, &g_previous_actions[i]);
    }
}

void crash_hook(const PanicInfo& info) {
    // The report comes first, so it is already stored if the previous hook does not return.
    write_crash_report(info);
    if (g_previous_hook) g_previous_hook(info);
}

void crash_terminate() {
    // A Panic that nobody caught has had its hook run already.
    if (auto current = std::current_exception()) {
        // Rethrowing is how the type of the current exception is found. One that is not a
        // std::exception has no text, so it is passed on without a string payload.
        try {
            std::rethrow_exception(current);
        } catch (const Panic&) {
        } catch (const std::exception& e) {
            run_panic_hook(PanicInfo{e.what(), true, "<terminate>:0:0"});
        } catch (...) {
            run_panic_hook(PanicInfo{{}, false, "<terminate>:0:0"});
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    // abort raises SIGABRT, which also reaches fatal_signal_handler. If a report file was written
    // above, that handler finds it and leaves it unchanged.
    std::abort();
}

}  // namespace

std::string scrub_user_paths(std::string_view text) {
    std::string out(text);
    for (const char* name : {"USERPROFILE", "HOME"}) {
        auto value = env_text(name);
        // Very short values are skipped: a HOME of "/" would turn every slash in the text into
        // "~".
        if (!value || value->size() < 4) continue;
        replace_all(out, *value, "~");
        // The same path may also appear with forward slashes, so that spelling is replaced too.
        std::string forward = *value;
        for (auto& c : forward)
            if (c == '\\') c = '/';
        replace_all(out, forward, "~");
    }
    for (const char* name : {"USERNAME", "USER"}) {
        auto value = env_text(name);
        if (!value || value->size() < 3) continue;
        // The name must fill a whole path component. With USER=dev1, "/data/dev1/x" becomes
        // "/data/~/x", while "/data/dev12/x" is left alone.
        replace_all(out, "\\" + *value + "\\", "\\~\\");
        replace_all(out, "/" + *value + "/", "/~/");
    }
    return out;
}

std::string_view cut_at_char_boundary(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. "abcé" has five
    // bytes; with a limit of 4 the cut would split the last character, so "abc" remains. The
    // result points into text, which must outlive it.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string crash_report_json(const CrashReport& report) {
    // The ordered type writes the keys in the order they are added. dump throws on invalid UTF-8,
    // so texts need repairing before they get here.
    nlohmann::ordered_json j;
    j["message"] = report.message;
    j["location"] = report.location;
    j["thread"] = report.thread;
    j["backtrace"] = report.backtrace;
    return j.dump();
}

void set_crash_reports_on(bool on) { g_reports_on.store(on); }
bool crash_reports_on() { return g_reports_on.load(); }

void write_crash_report(const PanicInfo& info) {
    if (!g_reports_on.load() || !g_folder_set.load()) return;
    try {
        std::filesystem::path path;
        if (g_folder[0]) {
            path = std::filesystem::path(g_folder) / crash_file_name;
            std::error_code ec;
            // Any entry of that name (a waiting report, even a folder) means no new report.
            if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
        } else {
            std::lock_guard lock(g_memory_mutex);
            if (g_memory_report) return;
        }
        CrashReport report;
        // Our texts are not guaranteed to be UTF-8; the report must still serialise.
        std::string message = info.string_payload ? scrub_user_paths(utf8_lossy(info.message)) : "non-string panic payload";
        // Cut only after scrubbing: a home path sliced by the limit would no longer match and
        // would stay in the report.
        report.message = cut_at_char_boundary(message, crash_message_limit);
        report.location = info.location;
        report.thread = current_thread_name();
        std::string backtrace = scrub_user_paths(utf8_lossy(capture_backtrace()));
        report.backtrace = cut_at_char_boundary(backtrace, crash_backtrace_limit);
        std::string json = crash_report_json(report);

        if (!g_folder[0]) {
            std::lock_guard lock(g_memory_mutex);
            // Checked again because the lock was released while the report was built, and another
            // thread may have stored one by then.
            if (!g_memory_report) g_memory_report = std::move(json);
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(g_folder, ec);
        // Created exclusively: two threads that fault at once never mix their reports.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        write_fd_all(fd, json.data(), json.size());
        ::close(fd);
    } catch (...) {
        // Crash reporting never reports its own failures.
    }
}

std::optional<std::string> take_memory_crash_report() {
    std::lock_guard lock(g_memory_mutex);
    // Leaves the slot empty, so a later crash can store a new report.
    return std::exchange(g_memory_report, std::nullopt);
}

void install_crash_hook(const std::filesystem::path& folder, bool reports_on) {
    std::call_once(g_folder_once, [&] {
        std::string text = folder.string();
        // A path too long for the array leaves g_folder empty, and reports then stay in memory.
        // Later calls cannot change the folder, only the switch.
        if (text.size() < sizeof g_folder) std::memcpy(g_folder, text.c_str(), text.size() + 1);
        g_folder_set.store(true);
    });
    g_reports_on.store(reports_on);
    // Installing twice would save crash_hook as its own predecessor, and it would then call itself
    // without end.
    std::call_once(g_install_once, [] {
        g_previous_hook = replace_panic_hook(&crash_hook);
        g_previous_terminate = std::set_terminate(&crash_terminate);
        install_signal_handlers();
    });
}

}  // namespace vl
