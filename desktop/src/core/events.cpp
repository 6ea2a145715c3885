/*
 * Builds the JSON text of each back-end event and hands it to the EventTarget. Most typed emitters
 * list their fields in an ordered object and pass it to send(), which checks the event name,
 * serialises and emits; the status events take the same steps with the text of
 * status_payload_json(). The level and flag events write their short text directly. Failures come
 * back as a Result, except from emit_stt_notice(), which drops them.
 */
#include "core/events.h"

#include <charconv>
#include <cmath>

namespace vl {

namespace {

using ordered = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key is present in the payload either way.
template <class T>
ordered optional_json(const std::optional<T>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

// Serializes with bytes that are not UTF-8 (a file path, a library's error text) replaced by
// U+FFFD: the event still reaches the pages, whose views may be waiting for it.
template <class Json>
Result<std::string> serialize(const Json& value) {
    // The replace handler deals with bad UTF-8, so the catch is for whatever else dump() may
    // throw; it becomes an ordinary failure instead of leaving the emitter. The indent of -1 keeps
    // the text on one line.
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The JSON type decides the key order: nlohmann::json sorts its keys, ordered_json keeps them as
// they were inserted.
template <class Json>
Result<> send(EventTarget& app, std::string_view name, const Json& payload) {
    if (auto ok = check_event_name(name); !ok) return ok;
    auto text = serialize(payload);
    if (!text) return fail(text.error());
    return app.emit(name, std::move(*text));
}

// Uses status_payload_json() rather than its own object, so the event carries exactly the text
// that function gives its other callers.
Result<> send_status(EventTarget& app, std::string_view name, const StatusPayload& payload) {
    if (auto ok = check_event_name(name); !ok) return ok;
    auto text = status_payload_json(payload);
    if (!text) return fail(text.error());
    return app.emit(name, std::move(*text));
}

}  // namespace

std::string float_json(float value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    // Without a format argument to_chars writes the shortest text that reads back to the same
    // float, well under 32 characters, so the buffer cannot run out and ec needs no check.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    return text;
}

Result<std::string> status_payload_json(const StatusPayload& payload) {
    return serialize(ordered{{"state", payload.state}, {"message", optional_json(payload.message)}});
}

Result<> emit_event(EventTarget& app, std::string_view name, const nlohmann::json& payload) {
    return send(app, name, payload);
}

Result<> emit_stt_level(EventTarget& app, float peak) {
    // Written by hand because the JSON library would widen the float to a double: 0.1f would go
    // out as 0.10000000149011612 instead of 0.1.
    return app.emit("stt:level", "{\"peak\":" + float_json(peak) + "}");
}

Result<> emit_stt_text(EventTarget& app, std::string_view name, const SttTextPayload& p) {
    return send(app, name, ordered{{"text", p.text}, {"eou", p.eou}, {"seq", p.seq}});
}

Result<> emit_stt_speaker(EventTarget& app, const SttSpeakerPayload& p) {
    return send(app, "stt:speaker", ordered{{"seq", p.seq}, {"speaker", optional_json(p.speaker)}});
}

Result<> emit_speak_progress(EventTarget& app, const SpeakProgressPayload& p) {
    return send(app, "speak:progress", ordered{{"id", p.id}, {"state", p.state}});
}

Result<> emit_speak_status(EventTarget& app, const StatusPayload& p) { return send_status(app, "speak:status", p); }

Result<> emit_llm_status(EventTarget& app, const StatusPayload& p) { return send_status(app, "llm:status", p); }

Result<> emit_model_progress(EventTarget& app, std::string_view name, const ModelProgressPayload& p) {
    return send(app, name, ordered{{"quant", p.quant}, {"received", p.received}, {"total", p.total}});
}

Result<> emit_model_done(EventTarget& app, const ModelDonePayload& p) {
    return send(app, "model:done", ordered{{"quant", p.quant}, {"path", p.path}});
}

Result<> emit_model_error(EventTarget& app, const ModelErrorPayload& p) {
    return send(app, "model:error", ordered{{"quant", p.quant}, {"message", p.message}});
}

Result<> emit_llm_result(EventTarget& app, std::string_view name, const LlmResultPayload& p) {
    return send(app, name,
                ordered{{"id", p.id},
                        {"ok", p.ok},
                        {"text", optional_json(p.text)},
                        {"error", optional_json(p.error)},
                        {"ms", optional_json(p.ms)},
                        {"cut", p.cut}});
}

Result<> emit_file_result(EventTarget& app, const FileResultPayload& p) {
    // p.json goes out as a JSON string, not as a nested object, so the receiver has to parse it a
    // second time.
    return send(app, "file:result",
                ordered{{"id", p.id}, {"ok", p.ok}, {"json", optional_json(p.json)}, {"error", optional_json(p.error)}});
}

Result<> emit_flag(EventTarget& app, std::string_view name, bool value) {
    // The name comes from the caller and this path does not use send(), so it is checked here. The
    // bare words true and false are already complete JSON.
    if (auto ok = check_event_name(name); !ok) return ok;
    return app.emit(name, value ? "true" : "false");
}

void emit_stt_notice(EventTarget& app, std::string_view message) {
    (void)emit_event(app, "stt:notice", nlohmann::json{{"message", message}});
}

}  // namespace vl
