/*
 * Answers which pack and which style speak a language, from fixed tables and file tests.
 * pick_voice_pack turns a code into a kind and a folder; pick_voice_style takes such a kind and
 * folder and settles the style.
 */
#include "speak/voices.h"

#include <algorithm>

#include <fmt/format.h>

#include "models/catalogue.h"
#include "models/voice_pack_dirs.h"

namespace vl {

std::string_view voice_kind_name(VoiceKind kind) { return kind == VoiceKind::Hq ? "Hq" : "Basic"; }

bool hq_voice_language(std::string_view code) {
    return std::find(HQ_LANGUAGES.begin(), HQ_LANGUAGES.end(), code) != HQ_LANGUAGES.end();
}

std::optional<std::string_view> basic_voice_name(std::string_view code) {
    for (const BasicVoice& entry : BASIC_VOICES)
        if (entry.code == code) return entry.voice;
    return std::nullopt;
}

bool basic_voice_language(std::string_view code) { return basic_voice_name(code).has_value(); }

namespace {

// An id missing from the catalogue and a pack without a complete folder both come out as none,
// which lets pick_voice_pack move on to its next choice.
std::optional<std::filesystem::path> complete_pack_dir(std::string_view id) {
    const VoicePack* pack = find_voice_pack(id);
    return pack ? find_voice_pack_dir(*pack) : std::nullopt;
}

}  // namespace

std::optional<VoicePackChoice> pick_voice_pack(std::string_view lang) {
    // "ko" is in both tables, so it falls back to the basic pack when this one is not complete;
    // "bg" is in this table alone and then gets none.
    if (hq_voice_language(lang))
        if (auto dir = complete_pack_dir("tts-hq")) return VoicePackChoice{VoiceKind::Hq, std::move(*dir)};
    if (basic_voice_language(lang))
        if (auto dir = complete_pack_dir("tts-basic")) return VoicePackChoice{VoiceKind::Basic, std::move(*dir)};
    return std::nullopt;
}

bool voice_style_exists(const std::filesystem::path& folder, std::string_view name) {
    if (name.empty()) return false;
    // Letters and digits only: no separator or dot can lead outside the folder.
    for (char c : name)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
    return is_file(folder / fmt::format("voice_{}.json", name));
}

Result<std::string> pick_voice_style(VoiceKind kind, const std::filesystem::path& pack_dir,
                                     const std::optional<std::string>& speak_voice) {
    // An unset optional compares unequal to "f", so no setting gives "m", as does any other name.
    if (kind == VoiceKind::Basic) return std::string(speak_voice == "f" ? "f" : "m");
    // The setting goes through the name test before use, so a value such as "../x" is passed over
    // and the default styles are tried.
    if (speak_voice && voice_style_exists(pack_dir, *speak_voice)) return *speak_voice;
    for (std::string_view style : VOICE_STYLES)
        if (voice_style_exists(pack_dir, style)) return std::string(style);
    return fail(fmt::format("no voice style found in {}", pack_dir.string()));
}

}  // namespace vl
