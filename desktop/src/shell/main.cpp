// velloran_app: the desktop application, or with `--speaker-worker` as the first argument the
// speaker worker that the application starts as its own child process.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio-util/decode.h"
#include "common/process.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "core/app.h"
#include "core/app_state.h"
#include "diarization/worker.h"
#include "models/engine_files.h"
#include "platform/shell.h"
#include "shell/commands.h"
#include "shell/hotkey.h"
#include "shell/setup.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "stt/speaker_labeler.h"
#include "stt/speakers.h"
#include "telemetry/crash_report.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vl::ignore_sigpipe();

    if (!args.empty() && args[0] == "--speaker-worker")
        return vl::diar::run_speaker_worker(std::span<const std::string>(args).subspan(1));
    vl::init_audio_decoding();

    auto context = vl::build_app_context_on_large_stack(vl::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", context.error().c_str());
        return 101;
    }

    static vl::App app;
    app.args = args;
    app.register_hotkey = [](const vl::Settings& settings) { return vl::register_app_hotkey(app, settings); };
    app.resolve_speaker_model = [] { return vl::resolve_speaker_model(); };
    app.worker_services->make_speaker_labeler = vl::speaker_labeler_factory();

    vl::ShellOptions options;
    options.single_instance = true;
    options.on_second_instance = [] { vl::show_main_window(app); };
    options.on_ready = [] {
        if (auto ready = vl::setup_app(app); !ready) {
            std::fprintf(stderr, "%s\n", ready.error().c_str());
            app.shell->exit(1);
        }
    };
    options.on_close_requested = [](std::string_view label) { vl::hide_on_close(app, label); };
    options.dispatcher = [](vl::CommandCall call, vl::CommandReply reply) {
        bool handled = vl::dispatch_command(app, call.command, call.args,
                                            [reply](vl::CommandResult result) { reply.answer(std::move(result)); });
        if (!handled) reply.error("Command " + call.command + " not found");
    };

    auto shell = vl::Shell::create(std::make_shared<const vl::AppContext>(std::move(*context)), std::move(options));
    app.shell = shell.get();
    app.events = shell.get();
    int code = shell->run(argc, argv);

    // The exit: usage reports get their last chance, the tray goes, and releasing the state stops
    // the running session and puts a muted output back.
    if (vl::AppState* state = app.state.load()) vl::shutdown_telemetry(state->telemetry);
    app.tray.reset();
    // Released, not freed, and still reachable: every thread still running (a command, a
    // download, a crash stop, the workers) keeps using the state it reads through the handle
    // until the process ends below; a released state starts no session.
    if (app.state_owner) app.state_owner->release();
    // Worker threads still hold the shell; end here instead of unwinding under them.
    std::fflush(nullptr);
    _exit(code);
}
