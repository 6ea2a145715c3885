/*
 * Checks how typed values are taken out of a command's JSON arguments. Each test wraps a JSON
 * value and a command name in `CommandArgs`, asks for a key by type, and compares the value or the
 * whole error text, which names the key and the command. Integers and booleans are not converted
 * from other JSON types, while a number may be written as an integer.
 */
#include <gtest/gtest.h>

#include "core/command_args.h"

using nlohmann::json;

namespace {

// A template because the getters return results of different value types, such as `u64` and
// `optional_string` below.
template <class R>
std::string error_of(const R& r) {
    return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(CommandArgs, RequiredIntegersRefuseFloatsStringsAndNull) {
    // A float is refused even when it is whole: 2.0 is not taken as 2. Null has its own text,
    // distinct from a missing key, and an array counts as having no keys instead of being a type
    // error.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json{{"id", 2.0}}, "invalid args `id` for command `transcribe_file`: invalid type: floating point `2`, expected u64"},
        {json{{"id", "2"}}, "invalid args `id` for command `transcribe_file`: invalid type: string \"2\", expected u64"},
        {json{{"id", nullptr}}, "invalid args `id` for command `transcribe_file`: invalid type: null, expected a value"},
        {json{{"id", -1}}, "invalid args `id` for command `transcribe_file`: invalid value: integer `-1`, expected u64"},
        {json::object(), "command transcribe_file missing required key id"},
        {json::array(), "command transcribe_file missing required key id"},
    };
    for (const auto& c : cases) {
        vl::CommandArgs args("transcribe_file", c.args);
        EXPECT_EQ(error_of(args.u64("id")), c.error) << c.args.dump();
    }
    // The largest unsigned 64-bit value has to survive without a detour through a double or a
    // signed type; the unrelated key `extra` does no harm.
    json ok = {{"id", 18446744073709551615ull}, {"extra", true}};
    EXPECT_EQ(vl::CommandArgs("transcribe_file", ok).u64("id").value(), 18446744073709551615ull);
}

TEST(CommandArgs, OptionalValuesTakeNullAsAbsent) {
    json a = {{"session", 4}, {"at", nullptr}, {"startSec", 1.5}, {"endSec", 2}, {"text", "hi"}};
    vl::CommandArgs args("library_add_line", a);
    EXPECT_EQ(args.i64("session").value(), 4);
    // A null value and a key that is not there, as in the next line, give the same empty optional.
    EXPECT_EQ(args.optional_i64("at").value(), std::nullopt);
    EXPECT_EQ(args.optional_i64("speaker").value(), std::nullopt);
    EXPECT_EQ(args.optional_number("startSec").value(), 1.5);
    // The integer 2 is accepted as a number, the reverse of the integer getters, which refuse 2.0.
    EXPECT_EQ(args.optional_number("endSec").value(), 2.0);
    EXPECT_EQ(args.string("text").value(), "hi");
    // Optional covers only absence: a value of the wrong type is still an error.
    EXPECT_EQ(error_of(args.optional_string("session")),
              "invalid args `session` for command `library_add_line`: invalid type: integer `4`, expected a string");
    // This is 2^63, one above the largest signed 64-bit value; it must be refused and not wrap to
    // a negative id.
    json big = {{"session", 9223372036854775808ull}};
    EXPECT_EQ(error_of(vl::CommandArgs("library_get", big).i64("session")),
              "invalid args `session` for command `library_get`: invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(vl::CommandArgs("x", json{{"n", -5}}).i64("n").value(), -5);
}

TEST(CommandArgs, Booleans) {
    EXPECT_EQ(vl::CommandArgs("set_autostart", json{{"enabled", true}}).boolean("enabled").value(), true);
    EXPECT_EQ(error_of(vl::CommandArgs("set_autostart", json{{"enabled", 1}}).boolean("enabled")),
              "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean");
}
