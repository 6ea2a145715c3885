/*
 * Answers the page's commands by name. dispatch_command looks the name up in a constant table,
 * refuses it while the state or library it relies on is not registered, and runs its body at once
 * or on a thread of its own. A body reads its arguments with TRY_ARG, which returns at the first
 * bad one, calls the module that does the work and turns the outcome into JSON or an error text.
 * Bodies dereference the state and the library without a check of their own, so the table row and
 * the command's name prefix are what keep them from running too early.
 */
#include "shell/commands.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "audio/audio.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "library/export.h"
#include "library/library.h"
#include "library/storage.h"
#include "llm/llm.h"
#include "models/engine_files.h"
#include "models/llm_files.h"
#include "platform/shell.h"
#include "platform/tray_icon.h"
#include "shell/apply_settings.h"
#include "shell/live.h"
#include "shell/maintenance.h"
#include "shell/mcp_setup.h"
#include "shell/model_commands.h"
#include "shell/windows.h"
#include "speak/speak.h"
#include "stt/speakers.h"
#include "stt/stt.h"
#include "telemetry/update_check.h"
#include "telemetry/usage_setup.h"

namespace vl {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The pointer is null until set-up stores the state, and nothing here checks it. Use this only in
// bodies whose table row has needs_state set to true: dispatch_command refuses those until the
// state is there.
AppState& state_of(App& app) { return *app.state.load(); }

// For plain values such as session and line ids, which nlohmann converts by itself. Records go
// through record_or_error instead, so that their keys keep the declared order.
template <class T>
CommandResult value_or_error(Result<T> r) {
    if (!r) return fail(r.error());
    return ordered_json(*r);
}

// Success without a value is answered as JSON null, so the page gets an answer from commands that
// have nothing to report as well.
CommandResult null_or_error(Result<> r) {
    if (!r) return fail(r.error());
    return ordered_json(nullptr);
}

// A record's JSON, keys in its declared order.
template <class Record>
CommandResult record_or_error(const Result<Record>& r) {
    if (!r) return fail(r.error());
    return to_json(*r);
}

// Leaves the enclosing function with the reader's error, or binds `name` to the value held in a
// local called name_arg: TRY_ARG(id, args.u64("id")) makes id_arg and the reference id. It expands
// to several statements and declares variables, so it needs a line of its own in a block and
// cannot be the body of an unbraced if. With several bad arguments the first one read decides the
// error the page sees.
#define TRY_ARG(name, expr)                    \
    auto name##_arg = (expr);                  \
    if (!name##_arg) return fail(name##_arg.error()); \
    auto& name = *name##_arg

// ---- shell, status and settings ----------------------------------------------------------------

// The chosen library and model; "failure" {text, library} only while no engine is loaded because
// its load failed ("library": the engine library itself did not open).
CommandResult engine_info(App& app, const CommandArgs&) {
    // One copy serves both fields, so the library and model reported come from the same reading.
    EnginePaths paths = state_of(app).engine_paths_copy();
    ordered_json info{{"dll", paths.dll}, {"model", paths.model}};
    // The key is left out when there is no failure, where other answers here send null, so the
    // page has to test for its presence.
    if (auto failure = state_of(app).status->load_failure())
        info["failure"] = ordered_json{{"text", failure->text}, {"library", failure->library}};
    return info;
}

CommandResult get_status(App& app, const CommandArgs&) {
    StatusPayload status = state_of(app).status->get();
    // The message key is sent in both cases, as null when there is no message. Both branches are
    // spelled out as ordered_json because the conditional needs a single type.
    return ordered_json{{"state", status.state},
                        {"message", status.message ? ordered_json(*status.message) : ordered_json(nullptr)}};
}

CommandResult speech_live_allowed(App& app, const CommandArgs&) { return ordered_json(state_of(app).live_allowed->load()); }

CommandResult restart_app(App& app, const CommandArgs&) {
    // Starts the program again with the same arguments, then ends this process with 0.
    std::vector<std::string> argv_storage = {"/proc/self/exe"};
    // The stored arguments follow the program at index 0. That first entry only holds the place
    // until the resolved path replaces it below.
    argv_storage.insert(argv_storage.end(), app.args.begin(), app.args.end());
    // Window and tray icon are taken down by hand because the _exit at the end runs no destructors
    // and no exit handlers.
    if (app.shell) app.shell->hide_window("main");
    if (app.tray) app.tray->remove();
    // Else the new process may find this one still registered and hand over to it as it ends.
    if (app.shell) app.shell->release_instance();
    // Holds bare pointers into the strings of argv_storage, so it is filled only once that vector
    // and its first entry have their final content. Changing a string afterwards could leave execv
    // with a dangling pointer.
    std::vector<char*> argv;
    char exe[4096];
    // readlink writes no terminating zero. Holding back one byte means at most 4095 are read, so
    // the zero written at exe[n] stays inside the 4096-byte buffer.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        argv_storage[0] = exe;
        for (auto& a : argv_storage) argv.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        // The child replaces itself with the program. execv returns only when it fails, and the
        // child then leaves with 127, the shell's usual code for a command that could not be run.
        // It uses _exit so that it does not run the exit handlers it inherited from the parent.
        if (fork() == 0) {
            execv(exe, argv.data());
            _exit(127);
        }
    }
    // The function does not return, so the page gets no answer to this command.
    _exit(0);
}

CommandResult get_settings_command(App&, const CommandArgs&) {
    auto text = get_settings();
    if (!text) return fail(text.error());
    // Parsed into ordered_json, so the keys reach the page in the order of the settings text. Text
    // that does not parse throws, and dispatch_command turns that into the command's error.
    return ordered_json::parse(*text);
}

CommandResult diar_info_command(App&, const CommandArgs&) { return diar::diar_info_json(diar_info()); }

CommandResult set_settings_command(App& app, const CommandArgs& args) {
    TRY_ARG(received, args.value("settings"));
    // The shape is checked before the fields are read, so a number or an array sent as settings is
    // reported as a wrong type for that argument.
    if (!received.is_object())
        return fail(args.invalid("settings", fmt::format("invalid type: {}, expected struct Settings",
                                                         describe_json_value(received))));
    // What settings_for_save rejects is still reported as a bad argument. Errors from set_settings
    // below are passed on in their own words, because by then the argument itself was accepted.
    auto settings = settings_for_save(received);
    if (!settings) return fail(args.invalid("settings", settings.error()));
    return null_or_error(set_settings(app, *settings));
}

// The hotkey registered now and why the last registration failed, each null when there is none.
// It needs the state: set-up registers the hotkey before it makes the state known.
CommandResult hotkey_status(App& app, const CommandArgs&) {
    // register_app_hotkey writes both fields under this mutex. Holding it for the whole read keeps
    // the hotkey and the refusal from being taken from two different registrations.
    std::lock_guard lock(app.hotkey_status_mutex);
    // Both keys start as null, which fixes their presence and order. They can be filled together:
    // when a new shortcut is refused while an older one holds, the page sees the older hotkey and
    // the reason for the refusal.
    ordered_json status{{"hotkey", nullptr}, {"refusal", nullptr}};
    if (app.hotkey_status.in_force) status["hotkey"] = *app.hotkey_status.in_force;
    if (!app.hotkey_status.refusal.empty()) status["refusal"] = app.hotkey_status.refusal;
    return status;
}

// Whether a tray host shows the icon: without one the main window minimises to the taskbar and
// closing it ends the application.
CommandResult tray_present(App& app, const CommandArgs&) { return ordered_json(tray_host_present(app)); }

// ---- live sessions -------------------------------------------------------------------------------

CommandResult start_listening(App& app, const CommandArgs& args) {
    TRY_ARG(device, args.optional_string("device"));
    TRY_ARG(lang, args.optional_string("lang"));
    // A default ListenMode sets this apart from the hotkey, which starts its sessions through the
    // same function with dictation options. The table runs the command as a task, so a start that
    // waits for its capture device does not hold up the main thread.
    return null_or_error(start_live_session(app, device, lang, ListenMode{}));
}

CommandResult stop_listening(App& app, const CommandArgs&) {
    // With no session to stop, the page gets an error text rather than null.
    if (!stop_live_session(app)) return fail("not listening");
    return ordered_json(nullptr);
}

CommandResult list_devices_command(App&, const CommandArgs&) { return to_json(list_devices()); }
CommandResult list_output_devices_command(App&, const CommandArgs&) { return to_json(list_output_devices()); }

CommandResult transcribe_file(App& app, const CommandArgs& args) {
    TRY_ARG(id, args.u64("id"));
    TRY_ARG(path, args.path("path"));
    TRY_ARG(lang, args.optional_string("lang"));
    AppState& state = state_of(app);
    // The settings are copied once, so the speaker labels and custom words used below belong to
    // the same state of the settings.
    Settings settings = state.settings_copy();
    // Counted once the arguments are valid and before queueing, so a file that is then refused
    // counts too.
    state.telemetry.track_event("transcribe_file");
    std::optional<std::vector<std::string>> custom_words;
    // Unset words stay an empty optional, which the callee can tell apart from a list that is
    // empty after cleaning.
    if (settings.customWords) custom_words = clean_custom_words(*settings.customWords);
    // Handed over as a callable, so the speaker model is looked up when it is called and not here.
    // It gives a default choice when the application has no resolver, and it refers to app, which
    // has to outlive it.
    auto resolve = [&app] { return app.resolve_speaker_model ? app.resolve_speaker_model() : SpeakerModelChoice{}; };
    // Speaker labels count as off when the setting was never made. The answer tells the page only
    // whether the file was accepted; the transcript is not part of it.
    auto queued = transcribe_file_command(state.worker, id, path, lang, state.engine_paths_copy().model,
                                          settings.speakerLabels.value_or(false), resolve, custom_words);
    if (!queued) return fail(queued.error());
    return ordered_json(nullptr);
}

// ---- spoken translation ----------------------------------------------------------------------------

CommandResult speak_prepare_command(App& app, const CommandArgs& args) {
    TRY_ARG(lang, args.string("lang"));
    AppState& state = state_of(app);
    // The speech options are taken from the settings as they are now, so a later change of
    // settings does not alter this request.
    SpeakRequest prepare{SpeakRequest::Prepare{lang, speak_options(state.settings_copy())}};
    return null_or_error(send_speak_request(*state.speak_worker, *app.events, std::move(prepare)));
}

CommandResult speak_sentence_command(App& app, const CommandArgs& args) {
    TRY_ARG(id, args.u64("id"));
    TRY_ARG(lang, args.string("lang"));
    TRY_ARG(text, args.string("text"));
    TRY_ARG(translate_ms, args.optional_u64("translateMs"));
    TRY_ARG(committed_ms, args.optional_u64("committedMs"));
    // Both timings are optional and are passed on as absent when the page leaves them out, so no
    // zero is made up for them.
    return null_or_error(queue_sentence(state_of(app), *app.events, id, lang, text, translate_ms, committed_ms));
}

CommandResult speak_stop_command(App& app, const CommandArgs&) {
    // Stopping reports nothing back, so the page gets null whether or not anything was being
    // spoken.
    stop_speaking(*state_of(app).speak_worker, *app.events);
    return ordered_json(nullptr);
}

// ---- windows -------------------------------------------------------------------------------------

CommandResult set_overlay_visible_command(App& app, const CommandArgs& args) {
    TRY_ARG(visible, args.boolean("visible"));
    return null_or_error(set_overlay_visible(app, visible));
}

CommandResult set_overlay_click_through_command(App& app, const CommandArgs& args) {
    TRY_ARG(enabled, args.boolean("enabled"));
    return null_or_error(set_overlay_click_through(app, enabled));
}

// ---- library and export --------------------------------------------------------------------------

CommandResult library_start_session_command(App& app, const CommandArgs& args) {
    TRY_ARG(kind, args.string("kind"));
    TRY_ARG(source, args.optional_string("source"));
    auto session = library_start_session(*app.library, kind, source);
    // Only live kinds are noted as open records; a session of another kind is stored without being
    // tracked here. The id has to be read before the next line moves the result away.
    // library_end_session_command takes the note back.
    if (session && (kind == "listen" || kind == "dictation")) app.open_live_records.begun(*session);
    return value_or_error(std::move(session));
}

CommandResult library_add_line_command(App& app, const CommandArgs& args) {
    NewLine line;
    TRY_ARG(session, args.i64("session"));
    TRY_ARG(at, args.optional_i64("at"));
    TRY_ARG(speaker, args.optional_i64("speaker"));
    TRY_ARG(text, args.string("text"));
    TRY_ARG(epoch, args.optional_i64("epoch"));
    TRY_ARG(start_sec, args.optional_number("startSec"));
    TRY_ARG(end_sec, args.optional_number("endSec"));
    // Session and text are required by the readers above. The other fields are copied as
    // optionals, so one the page omits reaches the library as absent.
    line.session = session;
    line.at = at;
    line.speaker = speaker;
    line.text = text;
    line.epoch = epoch;
    line.start_sec = start_sec;
    line.end_sec = end_sec;
    return value_or_error(library_add_line(*app.library, line));
}

CommandResult library_set_speaker_command(App& app, const CommandArgs& args) {
    TRY_ARG(line, args.i64("line"));
    // An omitted speaker is valid and is passed on as an empty optional, unlike the line id, which
    // has to be there.
    TRY_ARG(speaker, args.optional_i64("speaker"));
    return null_or_error(library_set_speaker(*app.library, line, speaker));
}

CommandResult library_set_translation_command(App& app, const CommandArgs& args) {
    TRY_ARG(line, args.i64("line"));
    TRY_ARG(text, args.string("text"));
    return null_or_error(library_set_translation(*app.library, line, text));
}

CommandResult library_end_session_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    TRY_ARG(duration, args.optional_i64("durationMs"));
    TRY_ARG(words, args.optional_i64("words"));
    // The outcome is kept in a variable so that the record is closed in both cases and the page
    // still learns of a failure afterwards.
    CommandResult answer = value_or_error(library_end_session(*app.library, session, duration, words));
    // Ended as far as the page goes: it does not try again after a failure.
    app.open_live_records.ended(session);
    return answer;
}

CommandResult library_list_command(App& app, const CommandArgs&) { return record_or_error(library_list(*app.library)); }

CommandResult library_search_command(App& app, const CommandArgs& args) {
    TRY_ARG(query, args.string("query"));
    // The matches go out through record_or_error, so their keys keep the declared order.
    return record_or_error(library_search(*app.library, query));
}

CommandResult library_get_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    return record_or_error(library_get(*app.library, session));
}

CommandResult library_rename_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    TRY_ARG(title, args.string("title"));
    return null_or_error(library_rename(*app.library, session, title));
}

CommandResult library_set_tags_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    // The tags travel as one string and are passed on as received, with no splitting at this
    // level.
    TRY_ARG(tags, args.string("tags"));
    return null_or_error(library_set_tags(*app.library, session, tags));
}

CommandResult library_set_summary_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    TRY_ARG(summary, args.string("summary"));
    return null_or_error(library_set_summary(*app.library, session, summary));
}

CommandResult library_delete_command(App& app, const CommandArgs& args) {
    TRY_ARG(session, args.i64("session"));
    return null_or_error(library_delete(*app.library, session));
}

CommandResult save_text_file_command(App&, const CommandArgs& args) {
    TRY_ARG(path, args.path("path"));
    TRY_ARG(contents, args.string("contents"));
    return null_or_error(save_text_file(path, contents));
}

CommandResult save_docx_command(App&, const CommandArgs& args) {
    TRY_ARG(path, args.path("path"));
    TRY_ARG(title, args.optional_string("title"));
    TRY_ARG(raw, args.value("paragraphs"));
    // The raw JSON is converted before anything is saved. A malformed paragraph is therefore
    // reported as a fault of the paragraphs argument, and save_docx is not called.
    auto paragraphs = docx_paragraphs_from_json(raw);
    if (!paragraphs) return fail(args.invalid("paragraphs", paragraphs.error()));
    return null_or_error(save_docx(path, title, *paragraphs));
}

CommandResult delete_all_data_command(App& app, const CommandArgs&) {
    AppState& state = state_of(app);
    // delete_all_data is given its steps as callables and decides itself when each of them runs.
    // They capture app and state by reference, which holds because both outlive this call.
    DeleteAllDataSteps steps;
    steps.ensure_idle = [&state] { return ensure_idle_for_delete(idle_checks(state)); };
    steps.delete_ai_models = [&app] { return delete_ai_models(ai_model_workers(app), llm_data_dir()); };
    // Puts the settings in memory back to their defaults, under the mutex that guards them, so
    // later readers do not go on with the old values.
    steps.reset_settings = [&state] {
        std::lock_guard lock(state.settings_mutex);
        state.settings = Settings{};
    };
    // Passes the bare pointer, where the library commands dereference it. This command's name has
    // no library_ prefix, so dispatch_command does not check that the library is registered.
    return null_or_error(delete_all_data(app.library.get(), steps, resolve_data_places()));
}

CommandResult storage_info_command(App&, const CommandArgs&) { return to_json(storage_info(resolve_data_places())); }

// ---- models ----------------------------------------------------------------------------------------

CommandResult list_models_command(App& app, const CommandArgs&) {
    auto rows = list_models(state_of(app).engine_paths_copy().model);
    if (!rows) return fail(rows.error());
    return model_infos_json(*rows);
}

CommandResult ai_models_command(App&, const CommandArgs&) {
    auto rows = ai_models();
    if (!rows) return fail(rows.error());
    return model_infos_json(*rows);
}

CommandResult download_model_command(App& app, const CommandArgs& args) {
    TRY_ARG(quant, args.string("quant"));
    return null_or_error(download_model(app, quant));
}

CommandResult cancel_download_command(App& app, const CommandArgs&) {
    // Cancelling has no outcome of its own to report, so the answer is null even if no download
    // was running.
    cancel_download(state_of(app));
    return ordered_json(nullptr);
}

CommandResult set_active_model_command(App& app, const CommandArgs& args) {
    TRY_ARG(quant, args.string("quant"));
    return null_or_error(set_active_model(app, quant));
}

CommandResult delete_models_command(App& app, const CommandArgs&) { return null_or_error(delete_models(app)); }

// ---- language model ------------------------------------------------------------------------------

CommandResult ai_status_command(App&, const CommandArgs&) { return ai_status_json(llm_availability()); }

// The common end of the language model commands. Null means that the request was handed over; a
// refusal comes back as the error, and generated text is not part of this answer.
CommandResult submit_llm(App& app, LlmRequest request) {
    return null_or_error(submit_llm_request(*state_of(app).llm, *app.events, std::move(request)));
}

CommandResult llm_translate_command(App& app, const CommandArgs& args) {
    TRY_ARG(id, args.u64("id"));
    TRY_ARG(from, args.optional_string("from"));
    TRY_ARG(lang, args.string("lang"));
    TRY_ARG(text, args.string("text"));
    TRY_ARG(context, args.optional_string("context"));
    // The inner braces build the Translate alternative and the outer ones the LlmRequest around
    // it. The fields are set by position, so their order has to match the struct.
    return submit_llm(app, {LlmRequest::Translate{id, from, lang, text, context}});
}

CommandResult llm_explain_command(App& app, const CommandArgs& args) {
    TRY_ARG(id, args.u64("id"));
    TRY_ARG(text, args.string("text"));
    TRY_ARG(context, args.optional_string("context"));
    TRY_ARG(translation, args.optional_string("translation"));
    TRY_ARG(lang, args.optional_string("lang"));
    return submit_llm(app, {LlmRequest::Explain{id, text, context, translation, lang}});
}

CommandResult llm_summarize_command(App& app, const CommandArgs& args) {
    TRY_ARG(id, args.u64("id"));
    TRY_ARG(text, args.string("text"));
    // Counted whether or not the request is then refused.
    state_of(app).telemetry.track_event("summarize");
    return submit_llm(app, {LlmRequest::Summarize{id, text}});
}

// Unloading is a request like the others and takes the same path to the model.
CommandResult llm_unload_command(App& app, const CommandArgs&) { return submit_llm(app, {LlmRequest::Unload{}}); }

// ---- web service -----------------------------------------------------------------------------------

CommandResult check_updates_command(App& app, const CommandArgs&) {
    // Without a desktop shell there is no context to ask, and the fixed text lets the check run
    // all the same.
    std::string version = app.shell ? app.shell->context().version : std::string("0.14.1");
    auto info = check_updates(version);
    if (!info) return fail(info.error());
    return update_info_json(*info);
}

CommandResult open_update_url_command(App& app, const CommandArgs& args) {
    TRY_ARG(url, args.string("url"));
    // The opener is passed in, so open_update_url decides whether it is called and with which
    // address. Without a shell it fails with its own text.
    return null_or_error(open_update_url(url, [&app](const std::string& address) -> Result<> {
        if (!app.shell) return fail("no desktop shell to open links with");
        return app.shell->open_url(address);
    }));
}

// ---- maintenance ---------------------------------------------------------------------------------

CommandResult get_autostart_command(App&, const CommandArgs&) { return ordered_json(get_autostart()); }

CommandResult set_autostart_command(App& app, const CommandArgs& args) {
    TRY_ARG(enabled, args.boolean("enabled"));
    // The tray is looked up at the time of the call, so the entry is set up for the desktop as it
    // is now.
    return null_or_error(set_autostart(enabled, tray_host_present(app)));
}

CommandResult translate_languages_command(App&, const CommandArgs&) { return translate_languages(); }

CommandResult mcp_info_command(App&, const CommandArgs&) { return to_json(mcp_info()); }
CommandResult mcp_add_claude_command(App&, const CommandArgs&) { return null_or_error(mcp_add_claude()); }
CommandResult mcp_remove_claude_command(App&, const CommandArgs&) { return null_or_error(mcp_remove_claude()); }

// Each row gives the name the page sends, where the body runs, whether the state has to exist, and
// the body. A main row holds the calling thread until it returns, so work that may wait belongs in
// a task row. A body that uses state_of needs true in the third column, or it may dereference null
// before set-up is done. Names have to be unique, because the search stops at the first match.
constexpr CommandSpec commands[] = {
    {"engine_info", CommandKind::main, true, engine_info},
    {"get_status", CommandKind::main, true, get_status},
    {"speech_live_allowed", CommandKind::main, true, speech_live_allowed},
    {"restart_app", CommandKind::main, false, restart_app},
    {"get_settings", CommandKind::main, false, get_settings_command},
    {"diar_info", CommandKind::main, false, diar_info_command},
    {"set_settings", CommandKind::main, true, set_settings_command},
    {"hotkey_status", CommandKind::main, true, hotkey_status},
    {"tray_present", CommandKind::main, false, tray_present},
    {"start_listening", CommandKind::task, true, start_listening},
    {"stop_listening", CommandKind::task, true, stop_listening},
    {"list_devices", CommandKind::main, false, list_devices_command},
    {"list_output_devices", CommandKind::main, false, list_output_devices_command},
    {"transcribe_file", CommandKind::main, true, transcribe_file},
    {"set_overlay_visible", CommandKind::main, false, set_overlay_visible_command},
    {"set_overlay_click_through", CommandKind::main, false, set_overlay_click_through_command},
    {"library_start_session", CommandKind::main, false, library_start_session_command},
    {"library_add_line", CommandKind::main, false, library_add_line_command},
    {"library_set_speaker", CommandKind::main, false, library_set_speaker_command},
    {"library_set_translation", CommandKind::main, false, library_set_translation_command},
    {"library_end_session", CommandKind::main, false, library_end_session_command},
    {"library_list", CommandKind::main, false, library_list_command},
    {"library_search", CommandKind::main, false, library_search_command},
    {"library_get", CommandKind::main, false, library_get_command},
    {"library_rename", CommandKind::main, false, library_rename_command},
    {"library_set_tags", CommandKind::main, false, library_set_tags_command},
    {"library_set_summary", CommandKind::main, false, library_set_summary_command},
    {"library_delete", CommandKind::main, false, library_delete_command},
    {"save_text_file", CommandKind::main, false, save_text_file_command},
    {"save_docx", CommandKind::main, false, save_docx_command},
    {"storage_info", CommandKind::main, false, storage_info_command},
    {"delete_all_data", CommandKind::main, true, delete_all_data_command},
    {"speak_prepare", CommandKind::main, true, speak_prepare_command},
    {"speak_sentence", CommandKind::main, true, speak_sentence_command},
    {"speak_stop", CommandKind::main, true, speak_stop_command},
    {"check_updates", CommandKind::task, false, check_updates_command},
    {"open_update_url", CommandKind::main, false, open_update_url_command},
    {"get_autostart", CommandKind::main, false, get_autostart_command},
    {"set_autostart", CommandKind::main, false, set_autostart_command},
    {"translate_languages", CommandKind::main, false, translate_languages_command},
    {"mcp_info", CommandKind::main, false, mcp_info_command},
    {"mcp_add_claude", CommandKind::main, false, mcp_add_claude_command},
    {"mcp_remove_claude", CommandKind::main, false, mcp_remove_claude_command},
    {"list_models", CommandKind::main, true, list_models_command},
    {"ai_models", CommandKind::main, false, ai_models_command},
    {"download_model", CommandKind::main, true, download_model_command},
    {"cancel_download", CommandKind::main, true, cancel_download_command},
    {"set_active_model", CommandKind::task, true, set_active_model_command},
    {"delete_models", CommandKind::main, true, delete_models_command},
    {"ai_status", CommandKind::main, false, ai_status_command},
    {"llm_translate", CommandKind::main, true, llm_translate_command},
    {"llm_explain", CommandKind::main, true, llm_explain_command},
    {"llm_summarize", CommandKind::main, true, llm_summarize_command},
    {"llm_unload", CommandKind::main, true, llm_unload_command},
};

// The prefix alone decides whether the library has to be registered: library_get is checked,
// storage_info and delete_all_data are not. A new command that dereferences app.library needs this
// prefix to be covered.
bool is_library_command(std::string_view name) { return name.starts_with("library_"); }

}  // namespace

CommandResult CommandBody::operator()(App& app, const CommandArgs& args) const {
    // The constructor chosen by the body's return type sets one of the two pointers and leaves the
    // other null, so this test picks the right call.
    if (ordered_) return ordered_(app, args);
    auto generic = generic_(app, args);
    if (!generic) return fail(generic.error());
    // nlohmann::json keeps its keys sorted, and the conversion cannot bring back the order they
    // were written in: a body that writes b and then a reaches the page as a, b.
    return ordered_json(*generic);
}

std::span<const CommandSpec> command_table() { return commands; }

// A linear search. The pointer refers to the constant table and stays valid for the whole run, so
// a task on another thread can keep it.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : commands)
        if (spec.name == name) return &spec;
    return nullptr;
}

bool dispatch_command(App& app, std::string_view name, const nlohmann::json& args, CommandAnswer answer) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    // Serves both ways of running. The arguments are captured by copy because a task may start
    // after the caller's JSON is gone, while app is held by reference and has to outlive the task.
    // The answer is a parameter, so each path can pass the one it owns.
    auto run = [&app, spec, args](const CommandAnswer& answer) {
        // Checked on the thread that runs the body, right before it. The name is known, so a
        // refusal goes out through the answer and dispatch_command still returns true.
        if (spec->needs_state && !app.state.load()) {
            answer(fail(fmt::format(
                "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
                spec->name)));
            return;
        }
        // The library has a flag of its own, apart from the state, since the library commands have
        // needs_state set to false and dereference app.library directly.
        if (is_library_command(spec->name) && !app.library_registered.load()) {
            answer(fail(fmt::format(
                "state not managed for field `library` on command `{}`. You must call `.manage()` before using this command",
                spec->name)));
            return;
        }
        // Carries the command's name along with the arguments, so the argument errors can refer to
        // it.
        CommandArgs command_args(spec->name, args);
        // A fault inside a command (a failed allocation included) is that command's error, never
        // the end of the process.
        try {
            answer(spec->body(app, command_args));
        } catch (const std::exception& e) {
            // The exception's text is put after the command's name, so settings text that does not
            // parse reads "get_settings failed: " and then the parser's message.
            answer(fail(fmt::format("{} failed: {}", spec->name, e.what())));
        }
    };
    // Commands on the main thread have answered by the time this returns, so the caller can rely
    // on the answer having been called.
    if (spec->kind != CommandKind::task) {
        run(answer);
        return true;
    }
    // A refused thread still leaves the answer here to give.
    auto shared_answer = std::make_shared<CommandAnswer>(std::move(answer));
    // The thread gets its own share of the answer, so a failed start does not take it along. On
    // success the answer is called from that thread and not from the caller's, and it has to cope
    // with that.
    auto task = start_thread([run, shared_answer] { run(*shared_answer); });
    // One of the two branches leads to the answer, which keeps it to a single call. A detached
    // thread is not waited for.
    if (task) task->detach();
    else (*shared_answer)(fail(task.error()));
    // True says only that the name was found; success or failure of the command is in the answer.
    return true;
}

}  // namespace vl
