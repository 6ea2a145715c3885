#include "update_check.h"

#include <cstdlib>

#include <fmt/format.h>

#include "service_http.h"
#include "text.h"

namespace vl {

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
        if (piece.empty()) return std::nullopt;
        uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            uint64_t digit = static_cast<uint64_t>(c - '0');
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

// Reads the manifest through the SAX interface so that duplicate keys and wrong types are seen.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    UpdateManifest manifest;
    std::string error;

    bool null() override { return scalar(std::nullopt, "null"); }
    bool boolean(bool) override { return scalar(std::nullopt, "a boolean"); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt, "a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, "a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, "a number"); }
    bool string(string_t& value) override { return scalar(value, "a string"); }
    bool binary(binary_t&) override { return scalar(std::nullopt, "binary data"); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!container_value("an object")) return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return refuse("invalid type: an array, expected an update manifest object");
        if (!container_value("an array")) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        target_ = nullptr;
        std::optional<std::string>* slot = nullptr;
        int index = -1;
        if (name == "latest") slot = &manifest.latest, index = 0;
        else if (name == "url") slot = &manifest.url, index = 1;
        else if (name == "notes") slot = &manifest.notes, index = 2;
        else if (name == "minSupported") slot = &manifest.min_supported, index = 3;
        if (!slot) return true;
        if (seen_[index]) return refuse("duplicate field `" + name + "`");
        seen_[index] = true;
        target_ = slot;
        target_name_ = name;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        (void)position;
        return false;
    }

private:
    bool refuse(std::string text) {
        error = std::move(text);
        return false;
    }
    bool scalar(std::optional<std::string> text, const char* kind) {
        if (depth_ == 0) return refuse(std::string("invalid type: ") + kind + ", expected an update manifest object");
        if (depth_ == 1 && target_) {
            if (!text && std::string_view(kind) != "null")
                return refuse(std::string("invalid type: ") + kind + ", expected a string or null for `" +
                              target_name_ + "`");
            *target_ = std::move(text);
            target_ = nullptr;
        }
        return true;
    }
    bool container_value(const char* kind) {
        if (depth_ == 1 && target_)
            return refuse(std::string("invalid type: ") + kind + ", expected a string or null for `" + target_name_ + "`");
        return true;
    }

    int depth_ = 0;
    bool seen_[4] = {false, false, false, false};
    std::optional<std::string>* target_ = nullptr;
    std::string target_name_;
};

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
    // Only JSON white space may surround the value; a byte-order mark is not white space.
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return fail("EOF while parsing a value");
    if (body[first] != '{' && body[first] != '[' && body[first] != '"' && body[first] != 't' && body[first] != 'f' &&
        body[first] != 'n' && body[first] != '-' && (body[first] < '0' || body[first] > '9'))
        return fail("expected value at byte " + std::to_string(first + 1));
    ManifestReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(reader.error.empty() ? "invalid JSON" : reader.error);
    return reader.manifest;
}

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
    ServiceResponse response = service_request(request);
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
