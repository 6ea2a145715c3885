// The voices of spoken translation: the languages each voice speaks, which downloaded voice pack
// serves a language, and which voice style a loaded voice uses. Only tests for files; nothing is
// opened, loaded or written.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl {

// The kind of a voice pack and of the voice loaded from it.
enum class VoiceKind { Basic, Hq };

// "Basic" or "Hq", as timing lines write it.
std::string_view voice_kind_name(VoiceKind kind);

// The languages of the higher-quality voice; the code is also the language tag of its input.
inline constexpr std::array<std::string_view, 31> HQ_LANGUAGES = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// A language of the basic voice and the espeak-ng voice that speaks it.
struct BasicVoice {
    std::string_view code;
    std::string_view voice;
};

inline constexpr std::array<BasicVoice, 33> BASIC_VOICES = {{
    {"ar", "ar"}, {"bn", "bn"}, {"my", "my"}, {"yue", "yue"}, {"zh", "cmn"}, {"cs", "cs"}, {"nl", "nl"},
    {"en", "en-us"}, {"fr", "fr"}, {"de", "de"}, {"gu", "gu"}, {"he", "he"}, {"hi", "hi"}, {"id", "id"},
    {"it", "it"}, {"kk", "kk"}, {"ko", "ko"}, {"ms", "ms"}, {"mr", "mr"}, {"fa", "fa"}, {"pl", "pl"},
    {"pt", "pt"}, {"ru", "ru"}, {"es", "es"}, {"ta", "ta"}, {"te", "te"}, {"th", "th"}, {"zh-TW", "cmn"},
    {"tr", "tr"}, {"uk", "uk"}, {"ur", "ur"}, {"ug", "ug"}, {"vi", "vi"}}};

// Codes are compared whole and byte for byte: "EN", "en-US" and " en" are in neither table.
bool hq_voice_language(std::string_view code);
bool basic_voice_language(std::string_view code);
// The espeak-ng voice of a basic-voice language; none for a code outside BASIC_VOICES.
std::optional<std::string_view> basic_voice_name(std::string_view code);

// The pack that serves a language, with the folder of its complete copy.
struct VoicePackChoice {
    VoiceKind kind = VoiceKind::Basic;
    std::filesystem::path dir;
};

// The higher-quality pack when the language is one of HQ_LANGUAGES and a complete copy exists,
// else the basic pack when the language is one of BASIC_VOICES and a complete copy exists, else
// none. Never fails: anything missing or unreadable only means none.
std::optional<VoicePackChoice> pick_voice_pack(std::string_view lang);

// Whether "voice_<name>.json" in the folder is a file (following links). A name that is empty or
// holds anything but ASCII letters and digits is never a file name here: false.
bool voice_style_exists(const std::filesystem::path& folder, std::string_view name);

// The style a loaded voice speaks with, from the `speakVoice` setting. Basic: "f" exactly when
// the setting is "f", else "m". Higher quality: the setting when its style file exists in the
// pack, else the first of VOICE_STYLES that exists; "no voice style found in {}" when none does.
Result<std::string> pick_voice_style(VoiceKind kind, const std::filesystem::path& pack_dir,
                                     const std::optional<std::string>& speak_voice);

}  // namespace vl
