/*
 * Asks the web service for the current release and tells whether the running version is older.
 * check_updates builds the address from api_base_url, reads the answer with parse_update_manifest
 * and hands it to compare_with_running, which uses parse_version on both sides. Transport, status
 * and format failures each become a different error text, while a version that cannot be parsed
 * only leaves the flags false. The functions keep no state between calls.
 */
#include "telemetry/update_check.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/json_strict.h"
#include "common/text.h"
#include "telemetry/service_http.h"

namespace vl {

// The path is appended directly after this value, so an override ending in a slash gives a double
// slash in the request.
std::string api_base_url() {
    const char* value = std::getenv("OLVENMARK_API_BASE");
    if (value && is_valid_utf8(value)) return value;
    return builtin_api_base;
}

std::optional<Version> parse_version(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    text = trim_white_space(text);
    uint64_t parts[3];
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 3) return std::nullopt;
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        // Catches "1..2", a lone "+", and the empty piece after the last dot of "1.2.".
        if (piece.empty()) return std::nullopt;
        uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            uint64_t digit = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 still
            // fits and gives 2^64-1, while digit 6 lowers the limit to 1844674407370955160 and is
            // refused.
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

namespace {

// The order must match `slots` in parse_update_manifest, which pairs key and field by index.
constexpr const char* manifest_keys[] = {"latest", "url", "notes", "minSupported"};

bool is_manifest_key(std::string_view key) {
    for (const char* k : manifest_keys)
        if (key == k) return true;
    return false;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
    json::ReadOptions options;
    // The four known keys may occur once; other keys are skipped whatever they hold.
    options.refuse_duplicate = [](size_t depth, std::string_view key) { return depth == 1 && is_manifest_key(key); };
    auto value = json::parse_text(body, options);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(json::invalid_type(*value, "struct UpdateManifest"));
    UpdateManifest manifest;
    std::optional<std::string>* slots[] = {&manifest.latest, &manifest.url, &manifest.notes, &manifest.min_supported};
    for (size_t i = 0; i < std::size(manifest_keys); ++i) {
        auto it = value->find(manifest_keys[i]);
        // An absent key and an explicit null both leave the field empty; any other non-string
        // fails the whole manifest.
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        *slots[i] = it->get<std::string>();
    }
    return manifest;
}

// Numbers are compared, not text: running 1.9.0 against latest 1.10.0 reports an update because 10
// > 9. Equal versions report none. The two flags are independent, so a high minSupported sets
// update_required even without `latest`.
UpdateInfo compare_with_running(const UpdateManifest& manifest, std::string_view running_version) {
    UpdateInfo info{manifest.latest, manifest.url, manifest.notes};
    auto running = parse_version(running_version);
    auto newer = [&](const std::optional<std::string>& text) {
        if (!text || !running) return false;
        auto v = parse_version(*text);
        return v && *v > *running;
    };
    info.update_available = newer(manifest.latest);
    info.update_required = newer(manifest.min_supported);
    return info;
}

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
    // An empty field is written as null, so all five keys are present in every result.
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json j;
    j["latest"] = text(info.latest);
    j["url"] = text(info.url);
    j["notes"] = text(info.notes);
    j["updateAvailable"] = info.update_available;
    j["updateRequired"] = info.update_required;
    return j;
}

Result<UpdateInfo> check_updates(std::string_view running_version) {
    ServiceRequest request;
    request.url = api_base_url() + "/api/updates/velloran?platform=" + update_platform;
    request.timeout_ms = 30000;
    request.want_body = [](long status) { return status >= 200 && status <= 299; };
    // The answer is a few hundred bytes; a longer one is refused before it fills the memory.
    request.max_body = 1024 * 1024;
    ServiceResponse response = service_request(request);
    // The order of these checks picks the message: status 0 means no answer came, then a non-2xx
    // status is reported by its number, and only then does an error on a 2xx answer count as a bad
    // response.
    if (response.status == 0) return fail(fmt::format("could not reach {}: {}", service_host, response.error));
    if (response.status < 200 || response.status > 299)
        return fail(fmt::format("update check failed ({})", http_status_text(response.status)));
    if (!response.error.empty()) return fail(fmt::format("unexpected response from {}: {}", service_host, response.error));
    auto manifest = parse_update_manifest(response.body);
    if (!manifest) return fail(fmt::format("unexpected response from {}: {}", service_host, manifest.error()));
    return compare_with_running(*manifest, running_version);
}

Result<> open_update_url(const std::string& url, const std::function<Result<>(const std::string&)>& open_link) {
    if (url.size() < 8 || !url.starts_with("https://")) return fail("refusing to open a non-https url");
    auto opened = open_link(url);
    if (!opened) return fail("could not open the browser: " + opened.error());
    return {};
}

}  // namespace vl
