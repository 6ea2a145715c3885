/*
 * Keeps the settings record in one JSON file, and the language-model API key outside it in the
 * Secret Service. The fields table ties each JSON key to its member: parsing looks keys up in it
 * and both writers walk it, so they agree on names and order. Loading runs from load_stored()
 * through the parsers to resolve_api_key(), which swaps the reference in the file for the real
 * key. Saving stores the key first and then replaces the file in one step. Nothing here takes a
 * lock, so callers that may update the file at the same time must take turns.
 */
#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_strict.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "platform/secret_store.h"

namespace vl {

namespace detail {
// Called by replace_file_atomically() with the temporary file's path; while null, that step does
// nothing. It is a plain global, so set it while no save is running.
void (*settings_before_rename)(const std::filesystem::path&) = nullptr;
}  // namespace detail

namespace {

namespace fs = std::filesystem;

using Member = std::variant<std::optional<std::string> Settings::*, std::optional<bool> Settings::*,
                            std::optional<float> Settings::*, std::optional<std::vector<std::string>> Settings::*,
                            std::optional<uint32_t> Settings::*>;

// One setting: its JSON key and the member that holds it. A new setting of an existing type needs
// its member and a row in the table below; a new type also needs an alternative in Member and a
// branch in both read_field() and write_value().
struct Field {
    const char* key;
    Member member;
};

// The 28 keys in declared order, which is also the order every writer emits them in.
const Field fields[] = {
    {"device", &Settings::device},
    {"lang", &Settings::lang},
    {"modelPath", &Settings::modelPath},
    {"hotkey", &Settings::hotkey},
    {"hotkeyMode", &Settings::hotkeyMode},
    {"injection", &Settings::injection},
    {"translateLang", &Settings::translateLang},
    {"dictateTranslated", &Settings::dictateTranslated},
    {"translatePerSentence", &Settings::translatePerSentence},
    {"speakTranslation", &Settings::speakTranslation},
    {"speakVoice", &Settings::speakVoice},
    {"speakDevice", &Settings::speakDevice},
    {"speakVolume", &Settings::speakVolume},
    {"subtitles", &Settings::subtitles},
    {"speakerLabels", &Settings::speakerLabels},
    {"customWords", &Settings::customWords},
    {"gpu", &Settings::gpu},
    {"muteWhileListening", &Settings::muteWhileListening},
    {"translateModel", &Settings::translateModel},
    {"llmBackend", &Settings::llmBackend},
    {"llmApiUrl", &Settings::llmApiUrl},
    {"llmApiKey", &Settings::llmApiKey},
    {"llmApiModel", &Settings::llmApiModel},
    {"dictationIndicator", &Settings::dictationIndicator},
    {"analytics", &Settings::analytics},
    {"checkUpdates", &Settings::checkUpdates},
    {"onboarded", &Settings::onboarded},
    {"autoDeleteDays", &Settings::autoDeleteDays},
};

// Null means an unknown key. Parsing skips those, so they are gone from the file after the next
// save.
const Field* find_field(std::string_view key) {
    for (const auto& field : fields)
        if (key == field.key) return &field;
    return nullptr;
}

constexpr const char* no_config_dir = "cannot resolve the app config directory";

// Reads one present (non-null) value into its member.
Result<> read_field(Settings& settings, const Field& field, const nlohmann::json& value) {
    auto wrong = [&](std::string_view expected) { return fail(json::invalid_type(value, expected)); };
    // The variant's alternative picks the branch at compile time through T, the type inside the
    // member's optional. A value of the wrong kind fails before the member is assigned.
    return std::visit(
        [&](auto member) -> Result<> {
            using T = typename std::remove_reference_t<decltype(settings.*member)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) return wrong("a string");
                settings.*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_boolean()) return wrong("a boolean");
                settings.*member = value.get<bool>();
            } else if constexpr (std::is_same_v<T, float>) {
                if (!value.is_number()) return wrong("f32");
                settings.*member = static_cast<float>(value.get<double>());
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (!value.is_array()) return wrong("a sequence");
                // Collected aside, so that one bad element refuses the whole list and leaves the
                // member untouched; the error then describes that element, not the list.
                std::vector<std::string> list;
                for (const auto& element : value) {
                    if (!element.is_string()) return fail(json::invalid_type(element, "a string"));
                    list.push_back(element.get<std::string>());
                }
                settings.*member = std::move(list);
            } else {
                // A non-negative integer built in memory may be held as signed.
                if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<uint64_t>() <= UINT32_MAX) {
                    settings.*member = static_cast<uint32_t>(value.get<uint64_t>());
                } else if (value.is_number_integer()) {
                    // An integer outside the range: -1 and 4294967296 end here as "invalid value",
                    // while 1.5 is no integer and gets "invalid type". An unsigned value above the
                    // int64 maximum turns negative in the signed test above and ends here too.
                    return fail(fmt::format("invalid value: {}, expected u32", json::describe_value(value)));
                } else {
                    return wrong("u32");
                }
            }
            return {};
        },
        field.member);
}

// The counterpart of read_field(): appends one value to `out`, with null for an absent one, which
// parsing turns back into absent. `pretty` changes lists only; their four-space items and
// two-space closing bracket fit the indentation of settings_file_text().
void write_value(std::string& out, const Settings& settings, const Field& field, bool pretty) {
    std::visit(
        [&](auto member) {
            const auto& slot = settings.*member;
            if (!slot) {
                out += "null";
                return;
            }
            using T = std::remove_cvref_t<decltype(*slot)>;
            if constexpr (std::is_same_v<T, std::string>) {
                json::write_string(out, *slot);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += *slot ? "true" : "false";
            } else if constexpr (std::is_same_v<T, float>) {
                out += json::format_float(*slot);
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                out += std::to_string(*slot);
            } else {
                // An empty list stays distinct from an absent one: it is written as [] and not as
                // null.
                if (slot->empty()) {
                    out += "[]";
                    return;
                }
                out += pretty ? "[\n" : "[";
                for (size_t i = 0; i < slot->size(); ++i) {
                    if (i) out += pretty ? ",\n" : ",";
                    if (pretty) out += "    ";
                    json::write_string(out, (*slot)[i]);
                }
                out += pretty ? "\n  ]" : "]";
            }
        },
        field.member);
}

// The secret's item in the Secret Service belongs to this settings file.
platform::SecretAttributes api_key_attributes(const fs::path& file) {
    // Storing, looking up and clearing must all use these same attributes to reach the same item.
    // The file's path is one of them, so settings files in different places keep separate keys.
    return {{"application", app_identifier}, {"settings", file.string()}, {"key", "llmApiKey"}};
}

// The file's content as stored, before the key reference is resolved.
struct StoredFile {
    // Missing and unreadable are kept apart because update_settings_file() may start from defaults
    // when there is no file, but must not overwrite one it could not understand.
    enum Kind { missing, unreadable, parsed } kind = missing;
    Settings settings;
    std::string problem;  // why an existing file is unreadable
};

// Only a regular file is read, without blocking and up to its size limit: anything else at the
// name (a FIFO, a device, a huge file) is unreadable and is left as it is.
StoredFile load_stored(const fs::path& path) {
    StoredFile stored;
    auto text = read_regular_file(path, settings_file_limit);
    // Only "no such file" counts as missing; any other read error, such as a denied permission,
    // makes the file unreadable.
    if (!text && text.error() == os_error_text(ENOENT)) return stored;
    // Assumed until the last branch proves otherwise, so each failing branch only has to fill in
    // the problem.
    stored.kind = StoredFile::unreadable;
    if (!text) {
        stored.problem = text.error();
    } else if (!is_valid_utf8(*text)) {
        stored.problem = "the file is not UTF-8 text";
    } else if (auto parsed = parse_settings_text(*text); !parsed) {
        stored.problem = parsed.error();
    } else {
        stored.kind = StoredFile::parsed;
        stored.settings = std::move(*parsed);
    }
    return stored;
}

// Replaces the file's reference to the Secret Service by the key it names.
Result<> resolve_api_key(Settings& settings, const fs::path& path) {
    // An absent key, or one written out in the file, is left as it is.
    if (settings.llmApiKey != stored_api_key_reference) return {};
    // Cleared before the lookup, so that a failure leaves no key rather than the reference text
    // posing as one. read_settings_file() relies on this, since it ignores the failure.
    settings.llmApiKey.reset();
    auto secret = platform::lookup_secret(api_key_attributes(path));
    if (!secret) return fail("the stored API key could not be read: " + secret.error());
    settings.llmApiKey = std::move(*secret);
    return {};
}

// A reader or a crash sees either the old file or the new one, never a part of it.
Result<> replace_file_atomically(const fs::path& path, std::string_view content) {
    // The first callback writes the content to the temporary file's descriptor; the second gets
    // that file's path and serves only the hook.
    return write_file_atomically(
        path, [&](int fd) { return write_all(fd, content); },
        [](const fs::path& temporary) {
            if (detail::settings_before_rename) detail::settings_before_rename(temporary);
        });
}

}  // namespace

std::optional<fs::path> settings_file_path() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

// The first bad value refuses the whole record. The object's keys are sorted, so with several bad
// values the one whose key comes first in byte order is reported.
Result<Settings> parse_settings_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct Settings"));
    Settings settings;
    for (const auto& [key, element] : value.items()) {
        const Field* field = find_field(key);
        // Unknown keys are passed over, and a null leaves the member absent, as if the key were
        // not there.
        if (!field || element.is_null()) continue;
        if (auto read = read_field(settings, *field, element); !read) return fail(read.error());
    }
    return settings;
}

Result<Settings> parse_settings_text(std::string_view text) {
    json::ReadOptions options;
    // A repeated known key is refused at depth 1, since it would be unclear which value holds. A
    // repeated unknown key passes, because parsing ignores it anyway.
    options.refuse_duplicate = [](size_t depth, std::string_view key) { return depth == 1 && find_field(key); };
    auto value = json::parse_text(text, options);
    if (!value) return fail(value.error());
    return parse_settings_value(*value);
}

// Falls back to the defaults when there is no configuration folder or the file is missing or
// unreadable. A key that cannot be fetched costs only the key; the other settings are still
// returned.
Settings read_settings_file() {
    auto path = settings_file_path();
    if (!path) return {};
    StoredFile stored = load_stored(*path);
    if (stored.kind != StoredFile::parsed) return {};
    (void)resolve_api_key(stored.settings, *path);
    return std::move(stored.settings);
}

std::string settings_file_text(const Settings& settings, const std::optional<std::string>& api_key_text) {
    Settings shown = settings;
    // The caller decides what stands under llmApiKey, the reference or nothing; the key held in
    // `settings` does not reach this text.
    shown.llmApiKey = api_key_text;
    std::string out = "{\n";
    bool first = true;
    for (const auto& field : fields) {
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        json::write_string(out, field.key);
        out += ": ";
        write_value(out, shown, field, true);
    }
    out += "\n}";
    return out;
}

// Unlike settings_file_text(), this writes llmApiKey just as the record holds it, so its output is
// not meant for the settings file.
std::string settings_json_compact(const Settings& settings) {
    std::string out = "{";
    bool first = true;
    for (const auto& field : fields) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, field.key);
        out += ':';
        write_value(out, settings, field, false);
    }
    out += '}';
    return out;
}

Result<> write_settings_file(const Settings& settings) {
    auto path = settings_file_path();
    if (!path) return fail(no_config_dir);
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));

    // The key goes to the Secret Service, never into the file; without a Secret Service the
    // save fails rather than writing it in the clear.
    std::optional<std::string> key_text;
    // The key is stored before the file is replaced, so a new file never refers to an item that
    // was not stored. If storing fails, the old file stays untouched.
    if (settings.llmApiKey) {
        auto stored = platform::store_secret(api_key_attributes(*path), "Velloran language-model API key",
                                             *settings.llmApiKey);
        if (!stored) return fail("the API key could not be stored safely: " + stored.error());
        key_text = std::string(stored_api_key_reference);
    } else {
        // With no key to save, the item is cleared only if the present file refers to one, so a
        // user without a key needs no Secret Service. A failure to clear does not stop the save.
        StoredFile old = load_stored(*path);
        if (old.kind == StoredFile::parsed && old.settings.llmApiKey == stored_api_key_reference)
            (void)platform::clear_secret(api_key_attributes(*path));
    }
    return replace_file_atomically(*path, settings_file_text(settings, key_text));
}

// Reads the file, lets `change` edit the record and writes it back. The result holds the real key,
// not the reference.
Result<Settings> update_settings_file(const std::function<void(Settings&)>& change) {
    auto path = settings_file_path();
    if (!path) return fail(no_config_dir);
    StoredFile stored = load_stored(*path);
    if (stored.kind == StoredFile::unreadable)
        return fail(fmt::format("{} cannot be read ({}); it was left unchanged", path->string(), stored.problem));
    // Must succeed before the write: with the reference still in the record, write_settings_file()
    // would store that text as the key, and with the key cleared by a failed lookup it would
    // delete the stored item.
    if (auto key = resolve_api_key(stored.settings, *path); !key) return fail(key.error());
    change(stored.settings);
    if (auto written = write_settings_file(stored.settings); !written) return fail(written.error());
    return std::move(stored.settings);
}

// Completes a record received for saving: whichever of the four language-model keys it leaves out
// are taken from the file, so a sender that does not know them cannot erase them. This function
// writes nothing itself.
Result<Settings> settings_for_save(const nlohmann::json& received) {
    auto settings = parse_settings_value(received);
    if (!settings) return settings;
    static constexpr std::optional<std::string> Settings::*kept[] = {
        &Settings::llmBackend, &Settings::llmApiUrl, &Settings::llmApiKey, &Settings::llmApiModel};
    // Matched with `kept` by index, so both arrays must keep the same order and length.
    static constexpr const char* kept_keys[] = {"llmBackend", "llmApiUrl", "llmApiKey", "llmApiModel"};
    bool any_missing = false;
    for (const char* key : kept_keys) any_missing = any_missing || !received.contains(key);
    // With all four keys present, neither the file nor the Secret Service is read.
    if (!any_missing) return settings;

    // An unreadable file holds nothing to keep; a stored key that cannot be fetched stops the
    // save, since writing without it would erase it.
    auto path = settings_file_path();
    if (!path) return fail(no_config_dir);
    StoredFile stored = load_stored(*path);
    if (stored.kind != StoredFile::parsed) return settings;
    if (auto key = resolve_api_key(stored.settings, *path); !key) return fail(key.error());
    // The test is for the key's presence, not its value. If llmApiKey arrives as null and
    // llmApiUrl is left out, the API key is removed and the stored URL is kept.
    for (size_t i = 0; i < std::size(kept); ++i)
        if (!received.contains(kept_keys[i])) (*settings).*kept[i] = stored.settings.*kept[i];
    return settings;
}

// Never fails: without a configuration folder there is no file, and the record is the default.
Result<std::string> get_settings() { return settings_json_compact(read_settings_file()); }

// Keeps single words, trimmed, in their order and with duplicates; blank entries and phrases are
// dropped. For example, " alpha ", "" and "New York" leave just "alpha".
std::optional<std::vector<std::string>> clean_custom_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        std::string_view trimmed = trim_white_space(word);
        if (trimmed.empty()) continue;
        bool phrase = false;
        // Goes by code points, not bytes, so white space outside ASCII also marks a phrase.
        // next_code_point() moves `pos` on, which is why the loop has no step of its own.
        for (size_t pos = 0; pos < trimmed.size() && !phrase;) phrase = is_white_space(next_code_point(trimmed, pos));
        if (!phrase) out.emplace_back(trimmed);
    }
    // No words left is reported as absent, so an empty list is never returned.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vl
