// How much disk space the application's data takes, and erasing all of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

class Library;

struct StorageInfo {
    // What deleting the downloaded models removes: the models folder, and the language models,
    // voice packs and partial downloads of the language-model folder.
    uint64_t models_bytes = 0;
    uint64_t library_bytes = 0;  // "library.db" with its "-wal" and "-shm" files
    // The rest of the language-model folder (its runtime), which only deleting all data removes.
    uint64_t runtime_bytes = 0;
};
nlohmann::ordered_json to_json(const StorageInfo& info);

// The places the two commands look at, each absent when its folder cannot be resolved.
struct DataPlaces {
    std::optional<std::filesystem::path> models_dir;     // "<local data>/models"
    std::optional<std::filesystem::path> llm_dir;        // "<local data>/llm"
    std::optional<std::filesystem::path> library_db;     // "<local data>/library.db"
    std::optional<std::filesystem::path> settings_file;  // "<roaming data>/settings.json"
};
DataPlaces resolve_data_places();

// The byte size of every file below `folder`, following links into folders; a link to a file
// counts its own size. What cannot be read counts 0, and a link back into a folder being walked
// is not entered again, so link cycles end.
uint64_t dir_size(const std::filesystem::path& folder);

StorageInfo storage_info(const DataPlaces& places);
StorageInfo storage_info();

// What deleting all data needs of the application shell.
struct DeleteAllDataSteps {
    // Refuses while a live session or a download runs ("stop listening first", …).
    std::function<Result<>()> ensure_idle;
    // Unloads the language model and the voice and deletes their files.
    std::function<Result<>()> delete_ai_models;
    // Replaces the current settings by the default record.
    std::function<void()> reset_settings;
};

// Erases the speech models, the language-model data, the library files and the settings file,
// in that order, and resets the settings. `library` is null when it is not registered yet.
// Only the idle check, the removal of the models folder and `delete_ai_models` stop the run.
Result<> delete_all_data(Library* library, const DeleteAllDataSteps& steps, const DataPlaces& places);

}  // namespace vl
