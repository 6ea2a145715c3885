// The speak worker's loaded voice: one engine slot, reused while the same kind of voice is
// wanted and reloaded when the kind changes or the slot is empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "platform/event_target.h"
#include "speak/hq_engine.h"
#include "speak/voices.h"

namespace vl {

// The basic voice loads nothing: espeak-ng is started per sentence from this folder.
struct BasicVoiceEngine {
    std::filesystem::path pack_dir;
};

using VoiceEngine = std::variant<BasicVoiceEngine, HqEngine>;

VoiceKind voice_kind(const VoiceEngine& engine);
const std::filesystem::path& voice_pack_folder(const VoiceEngine& engine);

// The worker's slot: empty at start, after a failed load and after unloading.
using VoiceEngineSlot = std::optional<VoiceEngine>;

// The engine for `lang`, left owned by the slot. Picks the pack (fails with "no downloaded voice
// pack covers the language code {}", slot unchanged); an engine of the pack's kind already in the
// slot is returned as it is, whatever its folder or language. Otherwise the slot is emptied
// first, "speak:status" {"loading"} is sent, the engine loaded and the line "[speak] loaded {kind}
// engine from {folder} in {ms} ms" logged through log_speak_timing. A failed load leaves the slot
// empty. The basic pack's text for a vanished program: "espeak-ng not found in {folder}".
Result<VoiceEngine*> load_voice_engine(EventTarget& events, VoiceEngineSlot& slot, std::string_view lang);

}  // namespace vl
