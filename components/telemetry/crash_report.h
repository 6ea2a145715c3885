// Crash reports: on a panic (or a fatal signal, or an uncaught exception) while usage reports
// are on, one report is stored as "crash-pending.json" in the telemetry folder for the telemetry
// worker to upload at the next start. A report that is waiting is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/panic.h"

namespace vl {

inline constexpr const char* crash_file_name = "crash-pending.json";
inline constexpr size_t crash_message_limit = 2000;
inline constexpr size_t crash_backtrace_limit = 8000;

struct CrashReport {
    std::string message;
    std::string location;
    std::string thread;
    std::string backtrace;
};

// Sets the telemetry folder (first call only) and the switch, and installs the panic hook, the
// terminate handler and the fatal-signal handlers once per process. With an empty folder,
// reports are kept in memory and nothing is read or written in the current directory.
void install_crash_hook(const std::filesystem::path& folder, bool reports_on);

// The switch: true while usage reports are on. Set again on every settings save.
void set_crash_reports_on(bool on);
bool crash_reports_on();

// Stores the report for this panic when the switch is on and no report is waiting.
void write_crash_report(const PanicInfo& info);

// Replaces the user's home folder by "~" and the user name between path separators by "~".
std::string scrub_user_paths(std::string_view text);

// Compact JSON with the members in the order message, location, thread, backtrace.
std::string crash_report_json(const CrashReport& report);

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t limit);

// A report made while no telemetry folder was known, taken out once.
std::optional<std::string> take_memory_crash_report();

}  // namespace vl
