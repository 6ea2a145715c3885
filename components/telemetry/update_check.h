// The base address of the maker's web service, and the update check.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

// The built-in base address and the host name that the update check's messages name.
inline constexpr const char* builtin_api_base = "https://api.olvenmark.com";
inline constexpr const char* service_host = "api.olvenmark.com";
// The platform the update check asks for.
inline constexpr const char* update_platform = "linux";

// OLVENMARK_API_BASE when set to valid UTF-8 (unchanged, even empty), else the built-in address.
std::string api_base_url();

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "major.minor.patch": three unsigned decimal numbers (an optional leading "+", leading zeros
// allowed, at most 2^64-1), white space around the whole text ignored.
std::optional<Version> parse_version(std::string_view text);

struct UpdateManifest {
    std::optional<std::string> latest;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    std::optional<std::string> min_supported;
};

// One JSON object; the four keys at most once each, each a string or null; other keys skipped.
Result<UpdateManifest> parse_update_manifest(std::string_view body);

struct UpdateInfo {
    std::optional<std::string> latest;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    bool update_available = false;
    bool update_required = false;
};

UpdateInfo compare_with_running(const UpdateManifest& manifest, std::string_view running_version);

// {"latest","url","notes","updateAvailable","updateRequired"} in that order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// GET {base}/api/updates/velloran?platform=linux and compare with `running_version`.
Result<UpdateInfo> check_updates(std::string_view running_version);

// Opens an https address with `open_link` (the shell's link opener).
Result<> open_update_url(const std::string& url, const std::function<Result<>(const std::string&)>& open_link);

}  // namespace vl
