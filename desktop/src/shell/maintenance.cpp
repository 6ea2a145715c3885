/*
 * Manages the desktop entry that launches the program at sign-in, lists the translation languages
 * as JSON, and deletes the language-model files and voice packs. The sign-in functions come in
 * pairs: one works on the paths it is given, the other finds the autostart folder and the running
 * executable and passes them on. Deletion has a fixed order: each worker is asked to unload and
 * polled until it is down, and then the files go.
 */
#include "shell/maintenance.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "llm-runtime/chat_prompt.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view autostart_file_name = "velloran.desktop";

std::string error_code_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Characters that make an Exec= argument need quotes.
bool is_exec_reserved(char c) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    return reserved.find(c) != std::string_view::npos;
}

// Asks `worker` whether it still holds its models every `poll_interval` until it does not, for at
// most `wait_limit`.
Result<> wait_until_unloaded(const ModelWorker& worker, const AiModelWorkers& workers, const char* busy_text) {
    if (!worker.is_up) return {};
    auto deadline = std::chrono::steady_clock::now() + workers.wait_limit;
    while (worker.is_up()) {
        // Tested after is_up, so a worker that is already down succeeds even with a limit of zero.
        if (std::chrono::steady_clock::now() >= deadline) return fail(busy_text);
        std::this_thread::sleep_for(workers.poll_interval);
    }
    return {};
}

}  // namespace

// ---- launch at sign-in ---------------------------------------------------------------------------

Result<fs::path> autostart_file_path() {
    // XDG says relative values are to be ignored; APPDATA has no say over the autostart folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return fs::path(config) / "autostart" / autostart_file_name;
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".config" / "autostart" / autostart_file_name;
    return fail("could not determine the home folder: HOME is not set");
}

// Escapes in two passes, because a reader undoes two levels in the opposite order. For the
// argument /opt/a $b the space forces quotes and the first pass gives "/opt/a \$b"; the second
// doubles the backslash, giving "/opt/a \\$b". A single backslash in the argument ends up as four.
std::string desktop_exec_argument(std::string_view argument) {
    // Exec= level: quote when needed, escaping " ` $ \ inside the quotes; "%" is always doubled.
    bool quote = argument.empty();
    for (char c : argument) quote = quote || is_exec_reserved(c);
    std::string exec;
    if (quote) exec += '"';
    for (char c : argument) {
        // Adds the first of two percent signs, as a lone one would start a field code such as %f;
        // the append below adds the second.
        if (c == '%') exec += '%';
        else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
        exec += c;
    }
    if (quote) exec += '"';
    // String-value level, which a reader undoes before the Exec= rules: backslashes and line breaks.
    std::string value;
    // Has to run over the finished Exec= text: done first, it would leave the backslashes added
    // above single, and the reader would strip them too early.
    for (char c : exec) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += c;
        }
    }
    return value;
}

std::string autostart_entry_text(const fs::path& program, bool tray_host) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Velloran\n"
        "Comment={}\n"
        "Exec={} --hidden\n"
        "StartupNotify=false\n"
        "Terminal=false\n",
        tray_host ? "Starts Velloran in the tray at sign-in" : "Starts Velloran minimized to the taskbar at sign-in",
        desktop_exec_argument(program.string()));
}

bool get_autostart(const fs::path& entry_file) {
    std::error_code ec;
    return fs::is_regular_file(entry_file, ec);
}

Result<> set_autostart(bool enabled, const fs::path& program, const fs::path& entry_file, bool tray_host) {
    std::error_code ec;
    if (!enabled) {
        fs::remove(entry_file, ec);
        if (ec) return fail(fmt::format("could not remove {}: {}", entry_file.string(), error_code_text(ec)));
        return {};
    }
    // A desktop entry is UTF-8 text: a path that is not cannot be written into it faithfully.
    if (!is_valid_utf8(program.string()))
        return fail(fmt::format("the program path is not UTF-8 text: {}", utf8_lossy(program.string())));
    fs::create_directories(entry_file.parent_path(), ec);
    if (ec) return fail(fmt::format("could not create {}: {}", entry_file.parent_path().string(), error_code_text(ec)));
    if (auto written = write_file_atomically(entry_file, autostart_entry_text(program, tray_host)); !written)
        return fail(fmt::format("could not write {}: {}", entry_file.string(), written.error()));
    return {};
}

bool get_autostart() {
    auto entry = autostart_file_path();
    return entry && get_autostart(*entry);
}

Result<> set_autostart(bool enabled, bool tray_host) {
    auto entry = autostart_file_path();
    if (!entry) return fail(entry.error());
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("could not find the running program: {}", error_code_text(ec)));
    return set_autostart(enabled, program, *entry, tray_host);
}

// ---- translation languages -----------------------------------------------------------------------

nlohmann::json translate_languages() {
    // Starting from an explicit array makes an empty table come out as [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& language : translation_languages) list.push_back({language.code, language.name});
    return list;
}

// ---- before deleting data ------------------------------------------------------------------------

Result<> ensure_idle_for_delete(const IdleChecks& checks) {
    // A check that is not set counts as idle. The live session is asked first, so its message wins
    // when both are running.
    if (checks.live_session_running && checks.live_session_running()) return fail("stop listening first");
    if (checks.download_running && checks.download_running())
        return fail("wait for the running download to finish (or cancel it) first");
    return {};
}

// Takes the workers one after the other: the voice worker is asked to unload once the language
// model is down, and not at all if that wait times out. Each wait has its own deadline, so the
// call can block for about twice wait_limit.
Result<> unload_ai_workers(const AiModelWorkers& workers) {
    if (workers.llm.request_unload) workers.llm.request_unload();
    if (auto idle = wait_until_unloaded(workers.llm, workers, "the AI model is still busy; try again in a moment"); !idle)
        return idle;
    if (workers.speak.request_unload) workers.speak.request_unload();
    return wait_until_unloaded(workers.speak, workers, "the spoken translation voice is still busy; try again in a moment");
}

Result<> delete_ai_models(const AiModelWorkers& workers, const std::optional<fs::path>& llm_dir) {
    if (auto idle = unload_ai_workers(workers); !idle) return idle;
    return delete_ai_model_files(llm_dir);
}

// Stops at the first failure, with the files before it already gone. A later call can pick up from
// there, since missing files are passed over.
Result<> delete_ai_model_files(const std::optional<fs::path>& llm_dir) {
    if (!llm_dir) return {};
    std::error_code ec;
    for (std::string_view name : llm_model_files) {
        // A missing file is not an error for remove().
        fs::remove(*llm_dir / name, ec);
        if (ec) return fail(fmt::format("could not delete {}: {}", name, error_code_text(ec)));
    }
    fs::path voices = *llm_dir / voice_packs_folder;
    // symlink_status looks at the entry itself, so a dangling link counts as present, and
    // remove_all then removes the link without following it.
    if (fs::exists(fs::symlink_status(voices, ec))) {
        fs::remove_all(voices, ec);
        if (ec) return fail(fmt::format("could not delete the voice packs: {}", error_code_text(ec)));
    }
    return {};
}

}  // namespace vl
