// The user's settings record and its file, "settings.json" in the roaming data folder.
//
// Every key is optional and nothing is filled in: an absent key means what its reader decides.
// The file is the stored truth; `llmApiKey` is kept in the Secret Service and the file only
// refers to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

struct Settings {
    std::optional<std::string> device;
    std::optional<std::string> lang;
    std::optional<std::string> modelPath;
    std::optional<std::string> hotkey;
    std::optional<std::string> hotkeyMode;
    std::optional<std::string> injection;
    std::optional<std::string> translateLang;
    std::optional<bool> dictateTranslated;
    std::optional<bool> translatePerSentence;
    std::optional<bool> speakTranslation;
    std::optional<std::string> speakVoice;
    std::optional<std::string> speakDevice;
    std::optional<float> speakVolume;
    std::optional<bool> subtitles;
    std::optional<bool> speakerLabels;
    std::optional<std::vector<std::string>> customWords;
    std::optional<bool> gpu;
    std::optional<bool> muteWhileListening;
    std::optional<std::string> translateModel;
    std::optional<std::string> llmBackend;
    std::optional<std::string> llmApiUrl;
    std::optional<std::string> llmApiKey;
    std::optional<std::string> llmApiModel;
    std::optional<bool> dictationIndicator;
    std::optional<bool> analytics;
    std::optional<bool> checkUpdates;
    std::optional<bool> onboarded;
    std::optional<uint32_t> autoDeleteDays;

    bool operator==(const Settings&) const = default;
};

// "settings.json" in the roaming data folder; nothing when that folder cannot be determined.
std::optional<std::filesystem::path> settings_file_path();

// The reader of the file: white space around one JSON object, unknown keys skipped, null the same
// as missing, a wrong type or a repeated known key an error for the whole record.
Result<Settings> parse_settings_text(std::string_view text);
// The reader of an already parsed value (the `settings` argument of set_settings).
Result<Settings> parse_settings_value(const nlohmann::json& value);

// Never fails: a missing, unreadable or invalid file gives the record with every key absent.
// A stored `llmApiKey` that the Secret Service cannot give back reads as absent.
Settings read_settings_file();

// Writes the whole record atomically (a temporary file in the same folder, flushed, then renamed
// over "settings.json"), creating the folder. A present `llmApiKey` is stored in the Secret
// Service first; when that fails nothing is written.
Result<> write_settings_file(const Settings& settings);

// Read-modify-write for callers that change single keys (the model choice, deletions): a file
// that exists but cannot be read or parsed, or whose stored key cannot be fetched, is an error
// and is left untouched, instead of being replaced by a record with everything absent.
// Answers the record as written.
Result<Settings> update_settings_file(const std::function<void(Settings&)>& change);

// The record to store for a received `settings` argument: stored as received, except that
// `llmBackend`, `llmApiUrl`, `llmApiKey` and `llmApiModel`, when the object leaves them out
// (the main page never sends them), keep their stored values.
Result<Settings> settings_for_save(const nlohmann::json& received);

// The file's exact text: every key in declared order, absent ones as null, two-space indent,
// no line feed after the closing brace. `llmApiKey` is written as `api_key_text`.
std::string settings_file_text(const Settings& settings, const std::optional<std::string>& api_key_text);

// get_settings: the record read anew from the file as compact JSON, keys in declared order.
Result<std::string> get_settings();
std::string settings_json_compact(const Settings& settings);

// Entries trimmed of white space; empty entries and phrases dropped; nothing when none is left.
std::optional<std::vector<std::string>> clean_custom_words(const std::vector<std::string>& words);

// What "settings.json" holds in place of an `llmApiKey` kept in the Secret Service.
inline constexpr std::string_view stored_api_key_reference = "secret-service:llmApiKey";

namespace detail {
// Test seam: called after the temporary file is written and flushed, before the rename.
extern void (*settings_before_rename)(const std::filesystem::path& temporary);
}  // namespace detail

}  // namespace vl
