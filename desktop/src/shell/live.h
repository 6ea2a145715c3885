// Starting and stopping the live session: at most one in the process, captions ("listen") or
// dictation.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "core/settings.h"
#include "stt/stt.h"

namespace vl {

struct App;

struct ListenMode {};
using SessionMode = std::variant<ListenMode, DictationOptions>;

inline constexpr std::string_view too_slow_text =
    "This model is too slow for live captions on this computer, or its speed check could not finish. You can "
    "still transcribe files. Choose another model for live captions.";
inline constexpr std::string_view worker_busy_text = "Wait for the speech model to finish its current task.";

// Blocks up to 5 s while the capture device starts.
Result<> start_live_session(App& app, std::optional<std::string> device, std::optional<std::string> lang,
                            SessionMode mode);
// True when a session ran and has been stopped. The other effects (unmute, indicator hidden,
// tray idle, "session:stop") happen in any case.
bool stop_live_session(App& app);

// The crash listener's side: the session that is starting or running when a crash is reported
// (0 for none), and a stop of that session only: one started since is left running.
uint64_t crashed_session_id(App& app);
bool stop_crashed_session(App& app, uint64_t session_id);
// Registers the listener of "stt:session-crashed" that stops the crashed session.
void listen_for_session_crashes(App& app);

// A dictation with the options the settings give (the tray's "Start/Stop Dictation").
Result<> start_dictation(App& app);
DictationOptions dictation_options(const Settings& settings);

}  // namespace vl
