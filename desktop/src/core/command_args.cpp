/*
 * Turns the JSON arguments of a page command into typed C++ values, or into an error text naming
 * the key and the command. The optional readers start at find(), which treats an absent key and a
 * null alike, and then check the type. The required readers call require() first, which tells
 * those two cases apart in its error text, and then go on to the optional reader or to find(). The
 * arguments are held by reference, so the JSON object must outlive the CommandArgs.
 */
#include "core/command_args.h"

#include <fmt/format.h>

#include <limits>

namespace vl {

// Scalars are shown with their value, arrays and objects by kind alone, so a large argument does
// not end up in the error text. A string goes through dump(), which quotes and escapes it.
std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Reached by the library's remaining kinds, binary and discarded values.
        default: return "value";
    }
}

namespace {

// For example, true where a u64 is wanted gives "invalid type: boolean `true`, expected u64".
std::string type_mismatch(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

}  // namespace

// The pointer leads into args_ itself, so it is valid only as long as that JSON is alive and
// unchanged.
const nlohmann::json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

// A required key must be present and not null.
Result<> CommandArgs::require(std::string_view key) const {
    // Arguments that are not an object count as having no keys; this test also keeps at() below
    // from throwing.
    if (!args_.is_object() || !args_.contains(key)) return fail(missing(key));
    if (args_.at(key).is_null()) return fail(invalid(key, "invalid type: null, expected a value"));
    return {};
}

std::string CommandArgs::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return fail(invalid(key, type_mismatch(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> CommandArgs::string(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    auto v = optional_string(key);
    if (!v) return fail(v.error());
    // require() has already ruled out absent and null, so this only guards the dereference below;
    // the numeric readers do the same.
    if (!*v) return fail(missing(key));
    return std::move(**v);
}

Result<std::string> CommandArgs::path(std::string_view key) const {
    auto v = string(key);
    // The system call would end the name at the NUL and reach another file.
    if (v && v->find('\0') != std::string::npos) return fail("file not found: " + *v);
    return v;
}

Result<std::optional<uint64_t>> CommandArgs::optional_u64(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::optional<uint64_t>();
    // The unsigned test must come first, because is_number_integer() is true for both
    // signednesses. What reaches the second test is therefore held as signed: -1 is an "invalid
    // value", while 1.5 or "1" falls through to "invalid type".
    if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
    if (v->is_number_integer())
        return fail(invalid(key, fmt::format("invalid value: {}, expected u64", describe_json_value(*v))));
    return fail(invalid(key, type_mismatch(*v, "u64")));
}

Result<uint64_t> CommandArgs::u64(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    auto v = optional_u64(key);
    if (!v) return fail(v.error());
    if (!*v) return fail(missing(key));
    return **v;
}

Result<std::optional<int64_t>> CommandArgs::optional_i64(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::optional<int64_t>();
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        // The cast below would turn anything larger negative: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return fail(invalid(key, fmt::format("invalid value: {}, expected i64", describe_json_value(*v))));
        return std::optional<int64_t>(static_cast<int64_t>(u));
    }
    if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
    return fail(invalid(key, type_mismatch(*v, "i64")));
}

Result<int64_t> CommandArgs::i64(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    auto v = optional_i64(key);
    if (!v) return fail(v.error());
    if (!*v) return fail(missing(key));
    return **v;
}

Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::optional<double>();
    // Integers are accepted too, so 3 reads as 3.0.
    if (!v->is_number()) return fail(invalid(key, type_mismatch(*v, "f64")));
    return std::optional<double>(v->get<double>());
}

Result<double> CommandArgs::number(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    auto v = optional_number(key);
    if (!v) return fail(v.error());
    if (!*v) return fail(missing(key));
    return **v;
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    const nlohmann::json* v = find(key);
    // No null check is needed: require() has passed, so find() has a value.
    if (!v->is_boolean()) return fail(invalid(key, type_mismatch(*v, "a boolean")));
    return v->get<bool>();
}

Result<nlohmann::json> CommandArgs::value(std::string_view key) const {
    if (auto r = require(key); !r) return fail(r.error());
    // Returns a copy, which may outlive the arguments.
    return *find(key);
}

}  // namespace vl
