// The one-time set-up of the desktop application, run on the main thread once the windows exist.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace vl {

struct App;

// Obsolete files, settings, engine paths, the inference worker, the crash listener, usage
// reports, AppState, the library, the hotkey, the windows, the library's retention sweep (on a
// thread of its own), the tray.
// Fails only when the tray cannot be made.
Result<> setup_app(App& app);

// Removes the files an earlier version left in the language-model folder.
void remove_obsolete_files(const std::filesystem::path& llm_folder);

}  // namespace vl
