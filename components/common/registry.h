// The settings registry of the platform, stood in by small JSON stores with the same read shape:
// the user's store (HKEY_CURRENT_USER) at "{roaming base}/olvenmark/registry.json" and the
// machine's (HKEY_LOCAL_MACHINE) at "/etc/olvenmark/registry.json". A store maps key paths to
// their values; a value is {"type": code or name, "data": ...}:
//   {"Software\\Olvenmark": {"DisableAnalytics": {"type": "REG_DWORD", "data": 1}}}
// "data" is a number for REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD, a string for REG_SZ and
// REG_EXPAND_SZ (stored as UTF-16LE with its terminating NUL), an array of strings for
// REG_MULTI_SZ, or {"hex": "0a0b..."} for raw bytes of any type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

// Value types (REG_NONE .. REG_QWORD).
enum : uint32_t {
    reg_none = 0,
    reg_sz = 1,
    reg_expand_sz = 2,
    reg_binary = 3,
    reg_dword = 4,
    reg_dword_big_endian = 5,
    reg_link = 6,
    reg_multi_sz = 7,
    reg_resource_list = 8,
    reg_full_resource_descriptor = 9,
    reg_resource_requirements_list = 10,
    reg_qword = 11,
};

// The system's error codes that the read shape uses.
enum : int {
    error_file_not_found = 2,
    error_access_denied = 5,
    error_invalid_data = 13,
    error_bad_file_type = 222,
    error_more_data = 234,
};

enum class RegistryHive { current_user, local_machine };

// Where the store of a hive lives.
std::filesystem::path registry_store_path(RegistryHive hive);

class RegistryKey {
public:
    // Opens `key_path` ("Software\\Olvenmark") in the store file for reading; a missing store,
    // an unreadable or malformed one, or a missing key is error_file_not_found.
    static std::expected<RegistryKey, int> open(const std::filesystem::path& store, std::string_view key_path);
    static std::expected<RegistryKey, int> open(RegistryHive hive, std::string_view key_path);

    // Copies the value's bytes into `buffer` (at most `buffer_size`) and sets `type` and `size`
    // (the size the value needs). error_more_data when the buffer is too small (type and size
    // still set), error_file_not_found when there is no such value.
    int query_value(std::string_view name, uint8_t* buffer, uint32_t buffer_size, uint32_t& type,
                    uint32_t& size) const;

private:
    nlohmann::json values_;
};

}  // namespace vl
