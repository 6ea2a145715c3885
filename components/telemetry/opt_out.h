// Whether usage reports may be on: the "analytics" setting, unless an opt-out applies. The
// opt-out is looked for once per launch and holds until the next one.
#pragma once

#include <filesystem>

namespace vl {

// The administrators' opt-out for every user of the machine: a regular file at this path.
inline constexpr const char* machine_opt_out_file = "/etc/velloran/no_analytics.txt";

struct OptOutPlaces {
    std::filesystem::path executable_dir;
    std::filesystem::path telemetry_folder;
    std::filesystem::path machine_file = machine_opt_out_file;
};

OptOutPlaces default_opt_out_places(const std::filesystem::path& telemetry_folder,
                                    const std::filesystem::path& machine_file = machine_opt_out_file);

// "no_analytics.txt" beside the executable, then in the telemetry folder (the user's), then the
// machine's file. Each counts only as a regular file: a folder of that name is no opt-out.
bool analytics_opt_out(const OptOutPlaces& places);

// The process-wide flags: `telemetry_blocked` is raised by set-up when an opt-out applies and
// never lowered; `telemetry_enabled` is the current state of usage reports.
void set_telemetry_blocked();
bool telemetry_blocked();
// analytics && !telemetry_blocked(); stores it as telemetry_enabled and as the crash switch.
bool update_telemetry_enabled(bool analytics_setting);
bool telemetry_enabled();

}  // namespace vl
