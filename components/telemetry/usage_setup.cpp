/*
 * Connects the analytics setting and the opt-out to the crash hook and the telemetry worker, once
 * at start-up and again on each settings save.
 */
#include "telemetry/usage_setup.h"

#include "common/paths.h"
#include "telemetry/crash_report.h"

namespace vl {

Telemetry spawn_telemetry_worker(const std::filesystem::path& folder, const std::string& version, bool enabled) {
    install_crash_hook(folder, enabled);
    return start_telemetry(folder, "velloran", version, enabled);
}

Telemetry setup_usage_reports(bool analytics_setting, const std::string& version,
                              const std::filesystem::path& machine_opt_out) {
    std::filesystem::path folder;
    if (auto dir = roaming_data_dir()) folder = *dir;
    // The opt-out is raised before the enabled state is computed, because that state depends on it
    // and is then handed to both the crash hook and the worker.
    if (analytics_opt_out(default_opt_out_places(folder, machine_opt_out))) set_telemetry_blocked();
    bool enabled = update_telemetry_enabled(analytics_setting);
    Telemetry telemetry = spawn_telemetry_worker(folder, version, enabled);
    telemetry.track_event("app_open");
    return telemetry;
}

void apply_analytics_setting(const Telemetry& telemetry, bool analytics_setting) {
    telemetry.set_analytics(update_telemetry_enabled(analytics_setting));
}

}  // namespace vl
