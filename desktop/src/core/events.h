// Events from the back end to the pages: the generic emit (keys in byte order) and one typed
// emitter per payload record (keys in the record's order). Every event goes to all windows and
// then to the back end's own listeners. Callers ignore a failed emission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/event_target.h"

namespace vl {

struct SttTextPayload {
    std::string text;
    bool eou = false;
    uint64_t seq = 0;
};

struct SttSpeakerPayload {
    uint64_t seq = 0;
    std::optional<uint8_t> speaker;
};

struct SpeakProgressPayload {
    uint64_t id = 0;
    std::string state;
};

// "stt:status", "llm:status" and "speak:status".
struct StatusPayload {
    std::string state;
    std::optional<std::string> message;
};

struct ModelProgressPayload {
    std::string quant;
    uint64_t received = 0;
    uint64_t total = 0;
};

// "model:done" and "model:error", the one end event of a download.
struct ModelDonePayload {
    std::string quant;
    std::string path;
};

struct ModelErrorPayload {
    std::string quant;
    std::string message;
};

struct LlmResultPayload {
    uint64_t id = 0;
    bool ok = false;
    std::optional<std::string> text;
    std::optional<std::string> error;
    std::optional<uint64_t> ms;
    bool cut = false;  // the text stopped at the generation's limit, before the model ended it
};

struct FileResultPayload {
    uint64_t id = 0;
    bool ok = false;
    std::optional<std::string> json;
    std::optional<std::string> error;
};

// A generic JSON value; its object keys go out in byte order whatever order they were built in.
Result<> emit_event(EventTarget& app, std::string_view name, const nlohmann::json& payload);

Result<> emit_stt_level(EventTarget& app, float peak);                     // "stt:level" {peak}
Result<> emit_stt_text(EventTarget& app, std::string_view name, const SttTextPayload& payload);
Result<> emit_stt_speaker(EventTarget& app, const SttSpeakerPayload& payload);
Result<> emit_speak_progress(EventTarget& app, const SpeakProgressPayload& payload);
Result<> emit_speak_status(EventTarget& app, const StatusPayload& payload);
Result<> emit_llm_status(EventTarget& app, const StatusPayload& payload);
Result<> emit_model_progress(EventTarget& app, std::string_view name, const ModelProgressPayload& payload);
Result<> emit_llm_result(EventTarget& app, std::string_view name, const LlmResultPayload& payload);
Result<> emit_model_done(EventTarget& app, const ModelDonePayload& payload);
Result<> emit_model_error(EventTarget& app, const ModelErrorPayload& payload);
Result<> emit_file_result(EventTarget& app, const FileResultPayload& payload);
Result<> emit_flag(EventTarget& app, std::string_view name, bool value);  // a bare JSON boolean
// "stt:notice" {message}; a failed emission is ignored.
void emit_stt_notice(EventTarget& app, std::string_view message);

// The JSON text of a status record ({"state":…,"message":…}), for the worker-status owner.
Result<std::string> status_payload_json(const StatusPayload& payload);

// A 32-bit float in its shortest decimal form that reads back to the same value; null when
// it is not finite.
std::string float_json(float value);

}  // namespace vl
