// A small program around the desktop shell for tests: the application's three windows with the
// test pages (or, with --app-pages, the pages built into the application) and a dispatcher
// with a few commands that exercise the bridge. Drive it through VELLORAN_TEST_CONTROL.
//
//   echo ARGS          answers its arguments
//   fail {message}     fails with the message
//   later ARGS         answers its arguments from another thread
//   drop               never answers
//   emit_back {event, payload}   emits the event, then answers null
//   set_overlay_visible, set_overlay_click_through   answer null
// A back-end listener turns every "demo:to-backend" event into "demo:reply" with its payload.
#include <cstring>
#include <thread>

#include "common/diag.h"
#include "config/app_context.h"
#include "core/events.h"
#include "platform/shell.h"

namespace vl {
AssetSet test_page_assets();
}

int main(int argc, char** argv) {
    bool app_pages = false, show = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--app-pages") == 0) app_pages = true;
        if (std::strcmp(argv[i], "--show") == 0) show = true;
    }
    auto context = vl::build_app_context_on_large_stack(app_pages ? vl::embedded_assets() : vl::test_page_assets());
    if (!context) {
        vl::diagf("webhost", "{}", context.error());
        return 101;
    }
    std::unique_ptr<vl::Shell> shell;
    vl::ShellOptions options;
    options.single_instance = false;
    options.dispatcher = [&shell](vl::CommandCall call, vl::CommandReply reply) {
        const auto& args = call.args;
        if (call.command == "echo") return reply.ok(args);
        if (call.command == "fail") return reply.error(args.value("message", ""));
        if (call.command == "later") {
            std::thread([reply, args] { reply.ok(args); }).detach();
            return;
        }
        if (call.command == "drop") return;
        if (call.command == "emit_back") {
            (void)vl::emit_event(*shell, args.value("event", ""), args.value("payload", nlohmann::json()));
            return reply.ok(nullptr);
        }
        if (call.command == "set_overlay_visible" || call.command == "set_overlay_click_through")
            return reply.ok(nullptr);
        reply.error("Command " + call.command + " not found");
    };
    options.on_ready = [&shell, show] {
        shell->listen("demo:to-backend", [&shell](const std::string& payload) {
            (void)shell->emit("demo:reply", payload);
        });
        if (show) (void)shell->show_window("main");
    };
    shell = vl::Shell::create(std::make_shared<const vl::AppContext>(std::move(*context)), std::move(options));
    return shell->run(argc, argv);
}
