// The application's entry points into usage reporting: the start-up step and the settings save.
#pragma once

#include <filesystem>
#include <string>

#include "telemetry/opt_out.h"
#include "telemetry/telemetry.h"

namespace vl {

// Installs the crash hook (folder and switch) and starts the "telemetry" worker as "velloran".
Telemetry spawn_telemetry_worker(const std::filesystem::path& folder, const std::string& version, bool enabled);

// The start-up step: the roaming data folder (empty when it cannot be determined), the opt-out
// (raising telemetry_blocked when one applies), the enabled flag, the worker, and "app_open".
Telemetry setup_usage_reports(bool analytics_setting, const std::string& version,
                              const std::filesystem::path& machine_opt_out = machine_opt_out_file);

// On every settings save: recompute the state (the setting and no opt-out), store it as the
// enabled flag and the crash switch, and send SetAnalytics.
void apply_analytics_setting(const Telemetry& telemetry, bool analytics_setting);

}  // namespace vl
