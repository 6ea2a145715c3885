/*
 * Serves the pages' model commands, from listing what is installed through download and activation
 * to deletion. A download claims the single slot in the application state, runs on a detached
 * thread that picks a flow by id, and reports by event once the slot is free. Activation has the
 * speech worker load the model first and records the choice afterwards. Deletion unloads the AI
 * workers, removes the files, then clears the choice and reloads the engine. The live session, the
 * download, the settings and the engine paths sit behind separate mutexes, held for short scopes
 * and not nested here.
 */
#include "shell/model_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/channel.h"
#include "common/process.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/settings.h"
#include "llm/llm.h"
#include "models/catalogue.h"
#include "models/downloads.h"
#include "models/engine_files.h"
#include "models/llm_files.h"
#include "models/models.h"
#include "models/packs.h"
#include "models/voice_pack_dirs.h"
#include "speak/speak.h"
#include "stt/engines.h"
#include "stt/stt.h"
#include "vibevoice/artifact.h"

namespace vl {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

// Something exists at the path, a file or a folder.
bool exists_at(const fs::path& path) {
    // The error code overload does not throw. Links are followed, so a link whose target is gone
    // counts as absent.
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// Builds the row shared by speech models and AI packages. A null `engine_model` leaves the row
// inactive; a null `other` keeps downloadAvailable at its default of true.
ModelInfo model_info(std::string_view id, uint64_t size_mb, bool installed, const fs::path& location,
                     const OtherModel* other, const std::string* engine_model) {
    ModelInfo info;
    info.quant = std::string(id);
    info.sizeMb = size_mb;
    info.installed = installed;
    if (installed) {
        info.path = location.string();
        // Compared as plain strings: "/m/./a.bin" does not match "/m/a.bin", though both name one
        // file. The path must be set first, as it is dereferenced here.
        info.active = engine_model && *info.path == *engine_model;
    }
    if (other) {
        info.other = *other;
        info.downloadAvailable = !other->files.empty();
    }
    return info;
}

// What counts as installed depends on the id: the VibeVoice pack needs its manifest, its files and
// the runtime; another extra model needs its listed files; a built-in model just has to exist.
// With the manifest and files in place but no runtime, "vibevoice" is still listed as not
// installed.
Result<ModelInfo> speech_model_info(std::string_view id, uint64_t size_mb, const std::string& engine_model) {
    auto location = resolve_model_path(id);
    if (!location) return fail(location.error());
    const OtherModel* other = find_other_model(id);
    bool installed = false;
    if (id == "vibevoice")
        // The pack's files by size only, and the language-model runtime the engine needs.
        installed = exists_at(*location) && other && verify_artifact(other->files, location->parent_path(), false) &&
                    find_llm_runtime_dir().has_value();
    else if (other)
        installed = check_artifacts(other->files, *location, false).has_value();
    else
        installed = exists_at(*location);
    return model_info(id, size_mb, installed, *location, other, &engine_model);
}

// Voice packs are looked up first, as they are folders found by their own search and not through
// resolve_model_path. A pack that is not found passes an empty path, which model_info drops
// because the row is not installed.
Result<ModelInfo> ai_model_info(std::string_view id, uint64_t size_mb) {
    if (const VoicePack* pack = find_voice_pack(id)) {
        auto folder = find_voice_pack_dir(*pack);
        return model_info(id, size_mb, folder.has_value(), folder.value_or(fs::path()), nullptr, nullptr);
    }
    auto location = resolve_model_path(id);
    if (!location) return fail(location.error());
    // The runtime's package is removed once unpacked (see install_runtime), so its presence says
    // nothing about "aiengine"; the unpacked runtime is looked for instead.
    bool installed = id == "aiengine" ? find_llm_runtime_dir().has_value() : exists_at(*location);
    return model_info(id, size_mb, installed, *location, find_other_model(id), nullptr);
}

// ---- download flows --------------------------------------------------------------------------

Result<fs::path> download_single(EventTarget& events, std::string_view id, const std::atomic<bool>& cancel) {
    auto target = resolve_model_path(id);
    if (!target) return fail(target.error());
    // Looked up by the target's file name, not by the id. A name without a record leaves this
    // empty, and it is passed on that way.
    std::optional<Artifact> expected;
    if (auto file = single_file(target->filename().string()))
        expected = Artifact{file->name, file->sha256, file->bytes};
    return download_single_file(events, id, *target, MODEL_SERVER_BASE(), expected, cancel);
}

// Unpacks the downloaded runtime package into "bin" beside it and removes the package.
Result<fs::path> install_runtime(const fs::path& package) {
    // Without a parent, "bin" would be a relative path and the runtime would land in the current
    // working directory.
    if (!package.has_parent_path()) return fail("bad engine path");
    fs::path bin = package.parent_path() / "bin";
    const std::array markers{llm_runtime_library};
    if (auto installed = install_engine_pack(package, bin, markers); !installed) return fail(installed.error());
    // Reached only after a successful install, so a failed one keeps the package. A failure to
    // remove it is ignored, because the runtime in "bin" is already in place.
    std::error_code ec;
    fs::remove(package, ec);
    return bin;
}

// Fetches the files into the folder that holds the model's resolved path, then checks the set
// again as a whole with the full check, where the listing passes false for a quick one. The
// model's path is returned only if both pass.
Result<fs::path> download_registry_model(EventTarget& events, const OtherModel& model, const std::atomic<bool>& cancel) {
    if (model.files.empty()) return fail("This model is not available to download yet.");
    auto path = resolve_model_path(model.id);
    if (!path) return fail(path.error());
    const auto items = download_items(model.files);
    auto fetched = download_artifacts(events, path->parent_path(), model.id, model.r2Base, items, cancel,
                                      std::span<const Artifact>(model.files));
    if (!fetched) return fail(fetched.error());
    if (auto checked = check_artifacts(model.files, *path, true); !checked) return fail(checked.error());
    return *path;
}

// Voice pack files are checked against their digests as model files are: the basic pack holds a
// program that spoken translation runs.
Result<fs::path> download_voice_pack(EventTarget& events, const VoicePack& pack, const std::atomic<bool>& cancel) {
    auto folder = voice_pack_dir(pack.folder);
    if (!folder) return fail("no data directory");
    const auto items = download_items(pack.files);
    auto fetched = download_artifacts(events, *folder, pack.id, pack.base, items, cancel,
                                      std::span<const Artifact>(pack.files));
    if (!fetched) return fail(fetched.error());
    // Packs without this flag are used as downloaded. For the others, each archive is unpacked
    // into the pack's folder and then removed; the first failure ends the loop, leaving that
    // archive and those after it on disk.
    if (pack.extract) {
        for (const Artifact& file : pack.files) {
            fs::path archive = *folder / file.name;
            std::error_code ec;
            // symlink_status does not follow links, so a link or a folder under an archive's name
            // is skipped, as is a name with nothing behind it.
            if (!fs::is_regular_file(fs::symlink_status(archive, ec))) continue;
            if (auto unpacked = install_voice_pack(archive, *folder, BASIC_VOICE_MARKERS); !unpacked)
                return fail(unpacked.error());
            fs::remove(archive, ec);
        }
    }
    return *folder;
}

// Writes `text` beside `target` as "{target}.part", then renames it over `target`.
Result<> write_by_rename(const fs::path& target, std::string_view text) {
    // Appending to the name keeps both files in one folder, and so on one file system, which a
    // rename needs. A ".part" left by a failed attempt is truncated by the next one.
    fs::path part = target;
    part += ".part";
    {
        // Synced before the rename, so a power loss never leaves a short manifest in place.
        UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) return fail(os_error_text(errno));
        if (auto written = write_all(out.get(), text); !written) return written;
        // close is called by hand so that its error is seen too, and release() gives up ownership
        // first so the descriptor is not closed twice. If fsync fails, close is not reached and
        // `out` still owns the descriptor.
        if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return fail(os_error_text(errno));
    }
    std::error_code ec;
    // Between the removal and the rename there is no manifest. A stop in that gap reads as an
    // unfinished download, because the listing requires the manifest to exist.
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (fs::remove(target, ec); ec) return fail(os_error_text(ec.value()));
    }
    if (fs::rename(part, target, ec); ec) return fail(os_error_text(ec.value()));
    return {};
}

// Dereferences without a check, so callers need the state to be published: setup_app stores the
// pointer and ~App clears it.
AppState& state_of(App& app) { return *app.state.load(); }

}  // namespace

ordered model_info_json(const ModelInfo& info) {
    ordered out{{"quant", info.quant},
                {"sizeMb", info.sizeMb},
                {"installed", info.installed},
                {"path", info.path ? ordered(*info.path) : ordered(nullptr)},
                {"active", info.active}};
    // ordered_json keeps insertion order, so adding "other" here, before "downloadAvailable", is
    // what fixes its place in the output.
    if (info.other) out["other"] = other_model_json(*info.other);
    out["downloadAvailable"] = info.downloadAvailable;
    return out;
}

ordered model_infos_json(const std::vector<ModelInfo>& infos) {
    // Starts as an array so that an empty list becomes [] and not null.
    ordered out = ordered::array();
    for (const ModelInfo& info : infos) out.push_back(model_info_json(info));
    return out;
}

// All or nothing: a single id whose location cannot be resolved fails the whole listing, and the
// rows built so far are dropped.
Result<std::vector<ModelInfo>> list_models(const std::string& engine_model) {
    std::vector<ModelInfo> rows;
    for (const CatalogueSize& model : SPEECH_MODELS) {
        auto row = speech_model_info(model.id, model.size_mb, engine_model);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
    for (const OtherModel& model : OTHER_MODELS()) {
        auto row = speech_model_info(model.id, other_model_size_mb(model), engine_model);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// As in list_models, the first row that fails ends the listing with its error.
Result<std::vector<ModelInfo>> ai_models() {
    std::vector<ModelInfo> rows;
    for (const CatalogueSize& package : AI_PACKAGES) {
        auto row = ai_model_info(package.id, package.size_mb);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// An unset GPU choice counts as true. The new paths are stored before the request is sent, so they
// stay in the state even when this returns false. The lock is released before the send.
bool reload_engine(AppState& state, const Settings& settings, Sender<Result<>> reply) {
    EnginePaths paths = resolve_engine_paths(settings.gpu.value_or(true), settings.modelPath);
    {
        std::lock_guard lock(state.engine_paths_mutex);
        state.engine_paths = paths;
    }
    return state.worker.send(WorkerRequest(ReloadEngine{paths.dll, paths.model, std::move(reply)})).has_value();
}

// ---- downloads ---------------------------------------------------------------------------------

Result<> download_model(App& app, std::string_view id) {
    // Checked before the slot is claimed, so an unknown id is refused to the caller directly and
    // not through a later event.
    if (auto known = resolve_model_path(id); !known) return fail(known.error());
    AppState& state = state_of(app);
    // One shared flag does two jobs: its presence in the state marks the slot as taken, and its
    // value asks the download to stop.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        // The test and the claim share one lock; apart, two calls could both find the slot free.
        std::lock_guard lock(state.download_mutex);
        if (state.download) return fail("a download is already in progress");
        state.download = cancel;
    }
    // The id is copied because the caller's view may be gone by the time the thread reads it.
    // `app` and `state` are held by reference and must outlive the detached thread.
    auto thread = start_thread("model-download", [&app, &state, id = std::string(id), cancel] {
        model_download_task(app, state, id, cancel);
    });
    // Without a thread nobody would empty the slot, and later downloads would be refused, so it is
    // given back here.
    if (!thread) {
        std::lock_guard lock(state.download_mutex);
        state.download.reset();
        return fail(thread.error());
    }
    thread->detach();
    state.telemetry.track_event("model_download");
    return {};
}

// Sets the flag and returns at once. The slot stays taken until the download thread notices and
// ends, so a new download may still be refused right after a cancel.
void cancel_download(AppState& state) {
    std::lock_guard lock(state.download_mutex);
    if (state.download) state.download->store(true);
}

void model_download_task(App& app, AppState& state, std::string id, std::shared_ptr<std::atomic<bool>> cancel) {
    Result<fs::path> outcome;
    // An exception leaving a thread's body would end the whole process, so it becomes an ordinary
    // failure here, and the slot is still freed and the page still told.
    try {
        outcome = download_model_package(*app.events, id, *cancel);
    } catch (const std::exception& e) {
        // A fault of the download (a failed allocation, a file system error) is its error text.
        outcome = fail(e.what());
    }
    {
        std::lock_guard lock(state.download_mutex);
        // Compares pointers, so the task empties the slot only while it holds this task's own
        // flag. Doing so before the event lets a page start the next download as soon as it hears
        // of the end.
        if (state.download == cancel) state.download.reset();
    }
    if (outcome)
        (void)emit_model_done(*app.events, {id, outcome->string()});
    else
        (void)emit_model_error(*app.events, {id, outcome.error()});
}

Result<fs::path> download_model_package(EventTarget& events, std::string_view id, const std::atomic<bool>& cancel) {
    // Must come before the extra models: "vibevoice" is also found by find_other_model, and the
    // general flow would neither fetch the runtime nor write the manifest.
    if (id == "vibevoice") return download_vibevoice_pack(events, cancel);
    if (const OtherModel* model = find_other_model(id)) return download_registry_model(events, *model, cancel);
    if (const VoicePack* pack = find_voice_pack(id)) return download_voice_pack(events, *pack, cancel);
    auto file = download_single(events, id, cancel);
    // Failures and ordinary files are returned as they are; just a fetched "aiengine" package goes
    // on to be unpacked.
    if (!file || id != "aiengine") return file;
    return install_runtime(*file);
}

Result<fs::path> download_vibevoice_pack(EventTarget& events, const std::atomic<bool>& cancel) {
    auto manifest_path = resolve_model_path("vibevoice");
    if (!manifest_path) return fail(manifest_path.error());
    if (!find_llm_runtime_dir()) {
        // Goes through the "aiengine" flow with the same cancel flag, so one cancel covers both
        // parts. A failure here ends the pack's download before its own files are fetched.
        if (auto runtime = download_model_package(events, "aiengine", cancel); !runtime) return fail(runtime.error());
    }
    const OtherModel* pack = find_other_model("vibevoice");
    if (!pack) return fail("unknown quantization: vibevoice");
    const fs::path folder = manifest_path->parent_path();
    const auto items = download_items(pack->files);
    auto fetched =
        download_artifacts(events, folder, "vibevoice", pack->r2Base, items, cancel, std::span<const Artifact>(pack->files));
    if (!fetched) return fail(fetched.error());
    // The last look at the flag: neither the verification nor the manifest write is given it, so a
    // later cancel no longer stops the install.
    if (cancel.load()) return fail(download_cancelled_error());
    if (auto verified = verify_artifact(pack->files, folder, true); !verified) return fail(verified.error());
    // The manifest takes its name last: a folder without it holds an unfinished download.
    if (auto written = write_by_rename(*manifest_path, catalogue().vibevoice_manifest); !written)
        return fail(written.error());
    return *manifest_path;
}

// ---- the active model --------------------------------------------------------------------------

Result<> set_active_model(App& app, std::string_view id) {
    AppState& state = state_of(app);
    {
        std::lock_guard lock(state.live_mutex);
        if (state.live) return fail("stop listening before switching models");
    }
    // "error" is accepted along with "ready", so a model that failed to load can be replaced by
    // another.
    const std::string worker_state = state.status->get().state;
    if (worker_state != "ready" && worker_state != "error")
        return fail("Wait for the current transcription to finish before switching models.");
    auto path = resolve_model_path(id);
    if (!path) return fail(path.error());
    // A failed lookup and a missing file give the same answer. Built-in models are checked for
    // existence alone; extra ones also get the full file check below.
    std::error_code ec;
    if (auto file = fs::status(*path, ec); ec || !fs::exists(file)) return fail("that model is not downloaded yet");
    if (const OtherModel* model = find_other_model(id)) {
        if (auto verified = check_artifacts(model->files, *path, true); !verified) return fail(verified.error());
    }

    const std::string model_path = path->string();
    // A scratch copy used to work out which engine library fits the new model path. It is not
    // saved; the file is updated separately after the load.
    Settings chosen = read_settings_file();
    chosen.modelPath = model_path;
    const std::string library = resolve_engine_paths(chosen.gpu.value_or(true), chosen.modelPath).dll;

    auto [reply, answer] = make_channel<Result<>>();
    if (!state.worker.send(WorkerRequest(SwitchModel{library, model_path, std::move(reply)})))
        return fail("The speech worker stopped.");
    // Blocks until the worker answers. On failure neither the settings nor the stored engine paths
    // have been touched, so they still name the earlier model.
    if (auto loaded = wait_for_engine_load(std::move(answer)); !loaded) return fail(loaded.error());

    // The worker runs the new model from here on: the state follows it even when the file
    // cannot be written, so the listing and later reloads agree with what runs.
    auto saved = update_settings_file([&](Settings& settings) { settings.modelPath = model_path; });
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.modelPath = model_path;
    }
    {
        std::lock_guard lock(state.engine_paths_mutex);
        // Stores the very library and path the worker was given, without resolving them again.
        state.engine_paths = EnginePaths{library, model_path};
    }
    // An error at this point does not mean the switch failed: the new model is running, and just
    // the settings file still holds the old choice.
    if (!saved) return fail(fmt::format("The model is in use, but the choice could not be saved: {}", saved.error()));
    return {};
}

// ---- deletion ------------------------------------------------------------------------------------

IdleChecks idle_checks(AppState& state) {
    // Both checks hold a reference to the state, so they must not outlive it. Each takes its lock
    // when called, so the caller must hold neither mutex, and the answer is true only for that
    // moment.
    return IdleChecks{[&state] {
                          std::lock_guard lock(state.live_mutex);
                          return state.live.has_value();
                      },
                      [&state] {
                          std::lock_guard lock(state.download_mutex);
                          return state.download != nullptr;
                      }};
}

namespace {

// The partial downloads of the language models and of the runtime package beside them (the
// runtime itself stays).
Result<> delete_llm_partial_downloads(const std::optional<fs::path>& llm_dir) {
    // No folder means nothing to delete, which is success. A part that vanished after it was
    // listed is no error either, as fs::remove reports none for a missing file.
    if (!llm_dir) return {};
    std::error_code ec;
    for (const fs::path& part : llm_partial_downloads(*llm_dir)) {
        if (fs::remove(part, ec); ec)
            return fail(fmt::format("could not delete {}: {}", part.filename().string(), os_error_text(ec.value())));
    }
    return {};
}

}  // namespace

AiModelWorkers ai_model_workers(App& app) {
    // A supplied function replaces the real workers entirely, and the application state is then
    // not touched.
    if (app.ai_model_workers) return app.ai_model_workers();
    // The language-model worker counts as up from the moment its thread exists; the voice stops
    // speaking and is unloaded before its packs go.
    AppState& state = state_of(app);
    AiModelWorkers workers;
    // Each worker is a pair: a request to unload and a test of whether it is still up. The
    // request's own result is dropped, since the test shows whether it worked.
    workers.llm = {[&app, &state] { (void)submit_llm_request(*state.llm, *app.events, {LlmRequest::Unload{}}); },
                   [&state] { return state.llm->threads_running->load() > 0; }};
    workers.speak = {[&app, &state] {
                         stop_speaking(*state.speak_worker, *app.events);
                         (void)send_speak_request(*state.speak_worker, *app.events, SpeakRequest{SpeakRequest::Unload{}});
                     },
                     [&state] { return state.speak_worker->ready->load(); }};
    return workers;
}

Result<> delete_models(App& app) {
    AppState& state = state_of(app);
    if (auto idle = ensure_idle_for_delete(idle_checks(state)); !idle) return idle;
    auto folder = models_dir();
    if (!folder) return fail(folder.error());
    // Both workers let go of their files before anything is removed, so a busy one refuses
    // with everything still in place.
    if (auto idle = unload_ai_workers(ai_model_workers(app)); !idle) return idle;

    Result<> removed;
    std::error_code ec;
    // symlink_status also sees a link whose target is gone. If the folder is itself a link,
    // remove_all deletes the link and leaves its target alone.
    if (fs::exists(fs::symlink_status(*folder, ec))) {
        fs::remove_all(*folder, ec);
        if (ec) removed = fail(os_error_text(ec.value()));
    }
    // Each step runs only if the one before succeeded, so `removed` keeps the first error and
    // later files stay in place.
    if (removed) removed = delete_ai_model_files(llm_data_dir());
    if (removed) removed = delete_llm_partial_downloads(llm_data_dir());

    // From here the chosen model may be gone: it is forgotten and the engine reloaded whatever
    // failed above, so the settings never name a deleted file.
    auto saved = update_settings_file([](Settings& settings) { settings.modelPath.reset(); });
    Settings settings;
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.modelPath.reset();
        // Copied under the lock so that reload_engine works from a consistent snapshot without
        // settings_mutex being held.
        settings = state.settings;
    }
    (void)reload_engine(state, settings);
    // A failed deletion is reported ahead of a failed save; when both happen, the save error is
    // not passed on.
    if (!removed) return removed;
    if (!saved) return fail(saved.error());
    return {};
}

}  // namespace vl
