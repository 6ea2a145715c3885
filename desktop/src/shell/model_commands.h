// The page commands of the models: what is downloadable and installed, the one download that may
// run with its cancel, the active speech model and the deletion of every downloaded model.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/result.h"
#include "core/settings.h"
#include "models/other_models.h"
#include "platform/event_target.h"
#include "shell/maintenance.h"

namespace vl {

struct App;
struct AppState;

// The state of one catalogue id as the pages see it.
struct ModelInfo {
    std::string quant;
    uint64_t sizeMb = 0;
    bool installed = false;
    std::optional<std::string> path;  // only when installed
    bool active = false;              // the speech model the engine is set to use
    std::optional<OtherModel> other;  // the extra model's record
    bool downloadAvailable = true;    // false for an extra model without files
};

// Keys in field order; "path" null when absent, "other" left out when absent.
nlohmann::ordered_json model_info_json(const ModelInfo& info);
nlohmann::ordered_json model_infos_json(const std::vector<ModelInfo>& infos);

// The built-in speech models, then the extra ones; `engine_model` marks the active row when it
// equals a row's path byte for byte. Looks at file metadata only.
Result<std::vector<ModelInfo>> list_models(const std::string& engine_model);
// The AI packages: runtime, language models, voice packs. Never active.
Result<std::vector<ModelInfo>> ai_models();

// Resolves the engine paths for `settings` anew, makes them the application's and has the worker
// load them; `reply`, when given, hears the outcome. False when the worker has ended.
bool reload_engine(AppState& state, const Settings& settings, Sender<Result<>> reply = {});

// Claims the download slot and starts the download on a thread of its own; the outcome arrives
// as one "model:done" {quant, path} or "model:error" {quant, message}, sent after the slot is
// free again. Refused with the location's error or "a download is already in progress".
Result<> download_model(App& app, std::string_view id);
// Asks the running download, if any, to stop.
void cancel_download(AppState& state);

// The body of the download thread: the download, then the slot emptied, then the end event.
// It uses the state it was started with, which outlives it (the exit releases the state without
// freeing it), never the handle's pointer that the exit clears.
void model_download_task(App& app, AppState& state, std::string id, std::shared_ptr<std::atomic<bool>> cancel);
// Fetches and installs an id by its flow (VibeVoice pack, extra model, voice pack, single file
// with the runtime unpacked for "aiengine"); the installed path.
Result<std::filesystem::path> download_model_package(EventTarget& events, std::string_view id,
                                                     const std::atomic<bool>& cancel);
// The VibeVoice pack, with the language-model runtime first when none is installed; its
// manifest is written last, once every file has been verified. The manifest's path.
Result<std::filesystem::path> download_vibevoice_pack(EventTarget& events, const std::atomic<bool>& cancel);

// Switches the inference worker to a downloaded speech model and, once it runs, stores the
// choice. Refused while listening or while the worker is busy.
Result<> set_active_model(App& app, std::string_view id);

// Removes every downloaded speech model, the language models and the voice packs once nothing
// runs and both AI workers have unloaded, then forgets the chosen model and reloads the engine.
Result<> delete_models(App& app);

// The idle check of the deletions over the application state.
IdleChecks idle_checks(AppState& state);
// The AI workers of the application, or none.
AiModelWorkers ai_model_workers(App& app);

}  // namespace vl
