/*
 * Decides whether usage reports may run and holds the answer in two process-wide atomics. The
 * search for opt-out files takes its places as a parameter and changes no flag. The block flag is
 * read only while the enabled flag is recomputed, so it has to be raised before that call to
 * count.
 */
#include "telemetry/opt_out.h"

#include <atomic>

#include "common/paths.h"
#include "telemetry/crash_report.h"

namespace vl {

namespace {

std::atomic<bool> g_blocked{false};
std::atomic<bool> g_enabled{false};

bool regular_file(const std::filesystem::path& path) {
    if (path.empty()) return false;
    // The error_code form does not throw; a path that cannot be examined counts as no file.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

OptOutPlaces default_opt_out_places(const std::filesystem::path& telemetry_folder,
                                    const std::filesystem::path& machine_file) {
    OptOutPlaces places;
    if (auto exe = executable_dir()) places.executable_dir = *exe;
    places.telemetry_folder = telemetry_folder;
    places.machine_file = machine_file;
    return places;
}

bool analytics_opt_out(const OptOutPlaces& places) {
    if (!places.executable_dir.empty() && regular_file(places.executable_dir / "no_analytics.txt")) return true;
    if (!places.telemetry_folder.empty() && regular_file(places.telemetry_folder / "no_analytics.txt")) return true;
    return regular_file(places.machine_file);
}

void set_telemetry_blocked() { g_blocked.store(true); }
bool telemetry_blocked() { return g_blocked.load(); }

bool update_telemetry_enabled(bool analytics_setting) {
    bool on = analytics_setting && !g_blocked.load();
    g_enabled.store(on);
    // Crash reports follow the combined result, so an opt-out silences them too.
    set_crash_reports_on(on);
    return on;
}

bool telemetry_enabled() { return g_enabled.load(); }

}  // namespace vl
