// Arguments of page commands: one JSON object whose keys are the camelCase parameter names.
// Each reader answers the value or the dispatcher's own error text for the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

class CommandArgs {
public:
    CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    // A required string naming a file; one with a NUL inside names none: "file not found: {}".
    Result<std::string> path(std::string_view key) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;
    Result<int64_t> i64(std::string_view key) const;
    Result<std::optional<int64_t>> optional_i64(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // The raw value of a required key, for records that the command decodes itself.
    Result<nlohmann::json> value(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {detail}", for records decoded by the command.
    std::string invalid(std::string_view key, std::string_view detail) const;

    std::string_view command() const { return command_; }

private:
    // The value under `key`, or nothing when it is missing or null.
    const nlohmann::json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    Result<> require(std::string_view key) const;

    std::string command_;
    const nlohmann::json& args_;
};

// How a JSON value is named in mismatch texts: "invalid type: string \"2\", expected u64".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace vl
