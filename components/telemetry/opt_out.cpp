#include "telemetry/opt_out.h"

#include <atomic>

#include "common/paths.h"
#include "common/text.h"
#include "telemetry/crash_report.h"

namespace vl {

namespace {

std::atomic<bool> g_blocked{false};
std::atomic<bool> g_enabled{false};

bool regular_file(const std::filesystem::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::expected<RegistryValue, int> read_disable_analytics(const RegistryKey& key) {
    std::vector<uint8_t> buffer(2048);
    for (;;) {
        uint32_t type = 0;
        uint32_t size = 0;
        int rc = key.query_value("DisableAnalytics", buffer.data(), static_cast<uint32_t>(buffer.size()), type, size);
        if (rc == error_more_data) {
            buffer.resize(std::max<size_t>(size, buffer.size() + 1));
            continue;
        }
        if (rc != 0) return std::unexpected(rc);
        if (type > reg_qword) return std::unexpected(error_bad_file_type);
        buffer.resize(size);
        return RegistryValue{std::move(buffer), type};
    }
}

std::expected<uint32_t, int> registry_number(const RegistryValue& value) {
    if (value.type != reg_dword && value.type != reg_dword_big_endian) return std::unexpected(error_bad_file_type);
    if (value.data.size() != 4) return std::unexpected(error_invalid_data);
    const auto& b = value.data;
    if (value.type == reg_dword) return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
}

std::expected<std::string, int> registry_text(const RegistryValue& value) {
    if (value.type != reg_sz && value.type != reg_expand_sz && value.type != reg_multi_sz)
        return std::unexpected(error_bad_file_type);
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) units.push_back(uint16_t(value.data[i] | value.data[i + 1] << 8));
    while (!units.empty() && units.back() == 0) units.pop_back();
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // an unpaired surrogate
        } else if (c == 0 && value.type == reg_multi_sz) {
            c = '\n';
        }
        append_utf8(out, c);
    }
    return out;
}

bool disable_analytics_applies(const RegistryValue& value) {
    if (auto number = registry_number(value)) return *number != 0;
    auto text = registry_text(value);
    if (!text) return false;
    std::string word(trim_white_space(*text));
    for (auto& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

OptOutPlaces default_opt_out_places(const std::filesystem::path& telemetry_folder) {
    OptOutPlaces places;
    if (auto exe = executable_dir()) places.executable_dir = *exe;
    places.telemetry_folder = telemetry_folder;
    places.user_store = registry_store_path(RegistryHive::current_user);
    places.machine_store = registry_store_path(RegistryHive::local_machine);
    return places;
}

bool analytics_opt_out(const OptOutPlaces& places) {
    if (!places.executable_dir.empty() && regular_file(places.executable_dir / "no_analytics.txt")) return true;
    if (!places.telemetry_folder.empty() && regular_file(places.telemetry_folder / "no_analytics.txt")) return true;
    for (const auto& store : {places.user_store, places.machine_store}) {
        auto key = RegistryKey::open(store, "Software\\Olvenmark");
        if (!key) continue;
        auto value = read_disable_analytics(*key);
        if (value && disable_analytics_applies(*value)) return true;
    }
    return false;
}

void set_telemetry_blocked() { g_blocked.store(true); }
bool telemetry_blocked() { return g_blocked.load(); }

bool update_telemetry_enabled(bool analytics_setting) {
    bool on = analytics_setting && !g_blocked.load();
    g_enabled.store(on);
    set_crash_reports_on(on);
    return on;
}

bool telemetry_enabled() { return g_enabled.load(); }

}  // namespace vl
