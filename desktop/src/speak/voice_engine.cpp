/*
 * Turns a language code into a loaded voice held in the caller's slot. load_voice_engine picks a
 * pack, keeps the slot's engine if the kind matches, and otherwise hands the pack to load_engine.
 * The returned pointer aims into the slot, so it holds only until the slot is next reset or
 * assigned.
 */
#include "speak/voice_engine.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/events.h"
#include "models/voice_pack_dirs.h"
#include "speak/basic_voice.h"
#include "speak/dump.h"

namespace vl {

namespace {

Result<VoiceEngine> load_engine(const VoicePackChoice& pack) {
    if (pack.kind == VoiceKind::Hq) {
        auto hq = load_hq_engine(pack.dir, voice_thread_count(std::thread::hardware_concurrency()));
        if (!hq) return fail(hq.error());
        return VoiceEngine(std::move(*hq));
    }
    // This engine is just a folder path, so without the test a missing program would surface only
    // when a sentence is spoken.
    if (!is_file(pack.dir / espeak_program))
        return fail(fmt::format("espeak-ng not found in {}", pack.dir.string()));
    return VoiceEngine(BasicVoiceEngine{pack.dir});
}

}  // namespace

VoiceKind voice_kind(const VoiceEngine& engine) {
    return std::holds_alternative<HqEngine>(engine) ? VoiceKind::Hq : VoiceKind::Basic;
}

const std::filesystem::path& voice_pack_folder(const VoiceEngine& engine) {
    // The spelled-out return type keeps this a reference into the engine; a deduced one would copy
    // the path and leave the caller a dangling reference.
    return std::visit([](const auto& e) -> const std::filesystem::path& { return e.pack_dir; }, engine);
}

Result<VoiceEngine*> load_voice_engine(EventTarget& events, VoiceEngineSlot& slot, std::string_view lang) {
    auto pack = pick_voice_pack(lang);
    if (!pack) return fail(fmt::format("no downloaded voice pack covers the language code {}", lang));
    // With the higher-quality voice loaded for "en", a request for "ko" that picks the same pack
    // ends here; "zh", found only in the basic table, goes on to reload.
    if (slot && voice_kind(*slot) == pack->kind) return &*slot;

    // The old voice goes before the new one loads, so the two are never in memory together.
    slot.reset();
    (void)emit_speak_status(events, StatusPayload{"loading", std::nullopt});
    const auto started = std::chrono::steady_clock::now();
    auto engine = load_engine(*pack);
    if (!engine) return fail(engine.error());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_speak_timing(fmt::format("[speak] loaded {} engine from {} in {} ms", voice_kind_name(pack->kind),
                                 pack->dir.string(), ms));
    slot = std::move(*engine);
    return &*slot;
}

}  // namespace vl
