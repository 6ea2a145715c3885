// The small commands of the application shell: launch at sign-in, the translation languages, and
// the two steps that the deletion commands run first (the idle check and removing the
// language-model files and voice packs). The link opening of `open_update_url` lives with the
// update check (update_check.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/app.h"
#include "models/llm_files.h"

namespace vl {

// ---- launch at sign-in ---------------------------------------------------------------------------

// "velloran.desktop" in "$XDG_CONFIG_HOME/autostart", else "~/.config/autostart".
Result<std::filesystem::path> autostart_file_path();

// One argument of a desktop entry's Exec= value: quoted when it holds a reserved character,
// with "%" doubled and the value's own escapes (backslash, line breaks) applied.
std::string desktop_exec_argument(std::string_view argument);

// The desktop entry that starts `program` with --hidden. Its comment says where the program goes:
// into the tray when a tray host runs, else minimised to the taskbar.
std::string autostart_entry_text(const std::filesystem::path& program, bool tray_host);

// Whether the entry file exists.
bool get_autostart(const std::filesystem::path& entry_file);
// Writes the entry for `program` (creating the folder) or removes it; removing a missing entry
// succeeds.
Result<> set_autostart(bool enabled, const std::filesystem::path& program, const std::filesystem::path& entry_file,
                       bool tray_host);

// The same for the running executable and the user's autostart folder; get_autostart answers
// false when the folder cannot be determined.
bool get_autostart();
Result<> set_autostart(bool enabled, bool tray_host);

// ---- translation languages -----------------------------------------------------------------------

// [[code, name], ...] in table order.
nlohmann::json translate_languages();

// ---- before deleting data ------------------------------------------------------------------------

// What the idle check looks at; each is asked under its own lock, one after the other.
struct IdleChecks {
    std::function<bool()> live_session_running;
    std::function<bool()> download_running;
};
Result<> ensure_idle_for_delete(const IdleChecks& checks);

// Unloads both workers (waiting up to `wait_limit` each), then deletes the language-model files
// and the voice packs from `llm_dir` (nothing to delete when it is none).
Result<> delete_ai_models(const AiModelWorkers& workers, const std::optional<std::filesystem::path>& llm_dir);

// The two halves of delete_ai_models, for a caller that must know both workers are idle before
// it deletes anything of its own.
Result<> unload_ai_workers(const AiModelWorkers& workers);
Result<> delete_ai_model_files(const std::optional<std::filesystem::path>& llm_dir);

}  // namespace vl
