// Whether usage reports may be on: the "analytics" setting, unless an opt-out applies. The
// opt-out is looked for once per launch and holds until the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/registry.h"

namespace vl {

struct RegistryValue {
    std::vector<uint8_t> data;
    uint32_t type = reg_none;
};

// Reads "DisableAnalytics" of `key`, starting with a 2048-byte buffer and growing it while the
// store asks for more. Types above REG_QWORD fail with error_bad_file_type.
std::expected<RegistryValue, int> read_disable_analytics(const RegistryKey& key);

// REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of exactly 4 bytes.
std::expected<uint32_t, int> registry_number(const RegistryValue& value);
// REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ decoded from UTF-16LE, trailing NULs removed, inner NULs
// of REG_MULTI_SZ as line feeds.
std::expected<std::string, int> registry_text(const RegistryValue& value);

// A non-zero number, or a text that trimmed and lower-cased is "1", "on", "yes" or "true".
bool disable_analytics_applies(const RegistryValue& value);

struct OptOutPlaces {
    std::filesystem::path executable_dir;
    std::filesystem::path telemetry_folder;
    std::filesystem::path user_store;     // registry_store_path(current_user) by default
    std::filesystem::path machine_store;  // registry_store_path(local_machine) by default
};

OptOutPlaces default_opt_out_places(const std::filesystem::path& telemetry_folder);

// "no_analytics.txt" (a regular file) beside the executable, then in the telemetry folder, then
// "DisableAnalytics" under Software\Olvenmark for the user, then for the machine.
bool analytics_opt_out(const OptOutPlaces& places);

// The process-wide flags: `telemetry_blocked` is raised by set-up when an opt-out applies and
// never lowered; `telemetry_enabled` is the current state of usage reports.
void set_telemetry_blocked();
bool telemetry_blocked();
// analytics && !telemetry_blocked(); stores it as telemetry_enabled and as the crash switch.
bool update_telemetry_enabled(bool analytics_setting);
bool telemetry_enabled();

}  // namespace vl
