// The extra speech models of the catalogue: the VibeVoice pack and the models of the embedded
// registry. The speech engine code looks entries up by the file name of a model path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"
#include "vibevoice/artifact.h"

namespace vl {

// Which speech engine runs a model; written and read as "whisper-ggml", "vibevoice", "parakeet-gguf".
enum class SpeechEngineKind { whisper_ggml, vibevoice, parakeet_gguf };

std::string_view speech_engine_kind_name(SpeechEngineKind kind);
std::optional<SpeechEngineKind> speech_engine_kind_from_name(std::string_view name);

struct OtherModel {
    std::string id;                      // catalogue id
    std::string name;                    // display name
    std::string description;
    std::vector<std::string> languages;  // the languages the model is tuned for; none = many
    SpeechEngineKind engine = SpeechEngineKind::whisper_ggml;
    std::string file;                    // the model's main file name
    std::string r2Base;                  // file `name` is fetched from r2Base + "/" + name
    uint64_t estimatedSizeMb = 0;        // counts only while `files` is empty
    std::vector<Artifact> files;         // empty: not downloadable yet
};

// Reads one OtherModel object, or a JSON array of them, at the reader's position: every key
// required, unknown keys skipped, the engine one of the three names.
OtherModel read_other_model(json::RecordReader& reader);
std::vector<OtherModel> read_other_model_list(json::RecordReader& reader);
// A whole registry text: one array, only white space after it.
Result<std::vector<OtherModel>> read_registry(std::string_view text);

// The size in MB the pages show: the files' bytes summed and divided by 1000000, rounded up;
// `estimatedSizeMb` for an entry without files.
uint64_t other_model_size_mb(const OtherModel& model);

// The JSON forms, keys in field order.
nlohmann::ordered_json artifact_json(const Artifact& artifact);
nlohmann::ordered_json other_model_json(const OtherModel& model);

// Built once on first use (safe from any thread), then read-only: the VibeVoice entry, then the
// registry's entries. A defective registry or catalogue file ends the program.
const std::vector<OtherModel>& OTHER_MODELS();

// The entry whose `id` equals `id` byte for byte, or null.
const OtherModel* find_other_model(std::string_view id);
// The first entry whose `file` equals `file_name` byte for byte, or null.
const OtherModel* find_other_model_by_file(std::string_view file_name);

}  // namespace vl
