/*
 * Reads extra-model records from JSON, writes them back as JSON and finds them in the catalogue.
 * read_registry starts the read, read_other_model_list walks the array and read_other_model fills
 * one record per element. The keys written by other_model_json are the ones the reader names, in
 * the same order. The find functions scan the catalogue's own list and return pointers into it, or
 * null when nothing matches.
 */
#include "models/other_models.h"

#include <array>

#include <fmt/format.h>

#include "models/catalogue.h"
#include "vibevoice/manifest.h"

namespace vl {
namespace {

// Indexed by the numeric value of SpeechEngineKind in both directions, so the order must follow
// the enum. A kind added there needs a name here, as the lookup by kind has no bounds check.
constexpr std::array<std::string_view, 3> engine_names = {"whisper-ggml", "vibevoice", "parakeet-gguf"};

}  // namespace

std::string_view speech_engine_kind_name(SpeechEngineKind kind) { return engine_names[static_cast<size_t>(kind)]; }

std::optional<SpeechEngineKind> speech_engine_kind_from_name(std::string_view name) {
    for (size_t i = 0; i < engine_names.size(); ++i)
        if (engine_names[i] == name) return static_cast<SpeechEngineKind>(i);
    return std::nullopt;
}

OtherModel read_other_model(json::RecordReader& reader) {
    OtherModel model;
    // `field` is the position in the name list, so inserting or moving a name means renumbering
    // the cases. Position 8, "files", falls to the default.
    reader.object("struct OtherModel",
                  {"id", "name", "description", "languages", "engine", "file", "r2Base", "estimatedSizeMb", "files"},
                  [&](size_t field) {
                      switch (field) {
                          case 0: model.id = reader.string(); break;
                          case 1: model.name = reader.string(); break;
                          case 2: model.description = reader.string(); break;
                          case 3: model.languages = reader.strings(); break;
                          case 4: {
                              std::string name = reader.string();
                              auto kind = speech_engine_kind_from_name(name);
                              // fail_value must not return here, since *kind is read right after.
                              // The names in its message are written out by hand and have to be
                              // kept in step with engine_names.
                              if (!kind)
                                  reader.fail_value(fmt::format(
                                      "unknown variant `{}`, expected one of `whisper-ggml`, `vibevoice`, `parakeet-gguf`",
                                      name));
                              model.engine = *kind;
                              break;
                          }
                          case 5: model.file = reader.string(); break;
                          case 6: model.r2Base = reader.string(); break;
                          case 7: model.estimatedSizeMb = reader.u64(); break;
                          default: model.files = read_artifact_list(reader); break;
                      }
                  });
    return model;
}

std::vector<OtherModel> read_other_model_list(json::RecordReader& reader) {
    std::vector<OtherModel> models;
    reader.array([&] { models.push_back(read_other_model(reader)); });
    return models;
}

Result<std::vector<OtherModel>> read_registry(std::string_view text) {
    std::vector<OtherModel> models;
    // The callback fills `models`, but the list is handed out only when the whole read succeeded;
    // a bad record gives the error and no partial list.
    auto read = json::read_records(text, [&](json::RecordReader& reader) { models = read_other_model_list(reader); });
    if (!read) return fail(read.error());
    return models;
}

uint64_t other_model_size_mb(const OtherModel& model) {
    if (model.files.empty()) return model.estimatedSizeMb;
    uint64_t bytes = 0;
    for (const Artifact& file : model.files) bytes += file.bytes;
    // Rounds up to whole decimal megabytes: 1500000 bytes give 1 + 1 = 2, while 2000000 give 2 + 0
    // = 2. Without files the estimate was already returned above.
    return bytes / 1000000 + (bytes % 1000000 != 0);
}

nlohmann::ordered_json artifact_json(const Artifact& artifact) {
    nlohmann::ordered_json json;
    json["name"] = artifact.name;
    json["bytes"] = artifact.bytes;
    json["sha256"] = artifact.sha256;
    return json;
}

nlohmann::ordered_json other_model_json(const OtherModel& model) {
    nlohmann::ordered_json json;
    json["id"] = model.id;
    json["name"] = model.name;
    json["description"] = model.description;
    json["languages"] = model.languages;
    json["engine"] = speech_engine_kind_name(model.engine);
    json["file"] = model.file;
    json["r2Base"] = model.r2Base;
    json["estimatedSizeMb"] = model.estimatedSizeMb;
    // Set before the loop so that a model without files gets an empty array instead of no key.
    json["files"] = nlohmann::ordered_json::array();
    for (const Artifact& artifact : model.files) json["files"].push_back(artifact_json(artifact));
    return json;
}

const std::vector<OtherModel>& OTHER_MODELS() { return catalogue().other_models; }

const OtherModel* find_other_model(std::string_view id) {
    for (const OtherModel& m : OTHER_MODELS())
        if (m.id == id) return &m;
    return nullptr;
}

// Compares with a bare file name, so folders must be stripped first, as is_whisper_model does. If
// two models share a file name, the earlier one is returned.
const OtherModel* find_other_model_by_file(std::string_view file_name) {
    for (const OtherModel& m : OTHER_MODELS())
        if (m.file == file_name) return &m;
    return nullptr;
}

}  // namespace vl
