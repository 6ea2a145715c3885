// What the pages may do in the real application: their events stay among the pages, update
// links open in the browser, the Settings view reads as on Linux and offers only what works,
// and anything the security policy blocks in a page is reported in the log.
#include "journey.h"

using namespace e2e;

namespace {

// What `window`'s page gets for one message to the host: {"ok": value} or {"error": text}.
json post_from(AppRun& app, const std::string& window, const json& message) {
    return app.eval(window, "try { return {ok: await window.webkit.messageHandlers.velloran.postMessage(" +
                                message.dump() + ")}; } catch (e) { return {error: e instanceof Error ? e.message : String(e)}; }")
        ["value"];
}

}  // namespace

TEST_F(Journey, OverlayAndIndicatorPagesCannotDriveTheBackEndWithEvents) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready)) << app->text();

    // A forged session with a forged line, sent as the back end would send them.
    for (const json& message : {
             json{{"kind", "emit"}, {"event", "session:start"}, {"payload", {{"kind", "listen"}, {"device", ""}, {"sessionId", 7}}}},
             json{{"kind", "emit"}, {"event", "stt:text"}, {"payload", {{"text", "forged line"}, {"eou", true}, {"seq", 0}}}, {"target", "main"}},
             json{{"kind", "emit"}, {"event", "session:stop"}, {"payload", json::object()}}}) {
        json answer = post_from(*app, "overlay", message);
        EXPECT_TRUE(answer.contains("error")) << message.dump() << " " << answer.dump();
        EXPECT_NE(answer.value("error", "").find("not allowed by ACL"), std::string::npos) << answer.dump();
    }

    // A live session that the indicator page tries to end.
    ASSERT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening)) << app->text();
    EXPECT_EQ(post_from(*app, "indicator", {{"kind", "emit"}, {"event", "stt:session-crashed"}, {"payload", nullptr}}),
              json({{"error", "Event stt:session-crashed to every window not allowed by ACL"}}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(app->wait_for("main", listening, 1s)) << app->text();
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", ready)) << app->text();

    // The forged line is nowhere: not shown, not in any stored session.
    std::this_thread::sleep_for(1s);
    json sessions = app->invoke("library_list")["ok"];
    for (const auto& row : sessions) {
        json session = app->invoke("library_get", {{"session", row["id"]}})["ok"];
        EXPECT_EQ(session.dump().find("forged"), std::string::npos) << session.dump();
    }
    EXPECT_EQ(app->text().find("forged"), std::string::npos) << app->text();
}

TEST_F(Journey, UpdateLinksOpenOnAnyHttpsHostAndPageLinksKeepTheirScope) {
    // A browser stand-in that records the addresses it is asked to open.
    fs::path opened = home_ / "opened";
    fs::create_directories(home_ / "data/applications");
    std::ofstream(home_ / "record-url.sh") << "#!/bin/sh\necho \"$1\" >> " << opened.string() << "\n";
    fs::permissions(home_ / "record-url.sh", fs::perms::owner_all);
    std::ofstream(home_ / "data/applications/vl-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (home_ / "record-url.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(home_ / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=vl-test-browser.desktop\n"
                                                     "x-scheme-handler/http=vl-test-browser.desktop\n";
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());

    const std::string update = "https://downloads.example.org/velloran/0.15.0";
    EXPECT_EQ(app->invoke("open_update_url", {{"url", update}}), json({{"ok", nullptr}}));
    EXPECT_EQ(app->invoke("open_update_url", {{"url", "http://olvenmark.com/download"}}),
              json({{"error", "refusing to open a non-https url"}}));
    EXPECT_EQ(post_from(*app, "main", {{"kind", "open"}, {"url", update}}),
              json({{"error", "Not allowed to open url " + update}}));
    EXPECT_TRUE(eventually([&] { return read_file(opened) == update + "\n"; })) << read_file(opened);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(opened), update + "\n");
}

TEST_F(Journey, SettingsReadAsOnLinuxAndOfferNoModelDeleteWithoutItsCommand) {
    // The pages' list of commands still to come, which their own test keeps equal to what the back
    // end lacks.
    const std::string to_come = read_file(VELLORAN_SOURCE_DIR "/desktop/pages/src/lib/commands.ts");
    const bool delete_models = to_come.find("\"delete_models\"") == std::string::npos;
    const bool download_model = to_come.find("\"download_model\"") == std::string::npos;
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    if (!delete_models) {
        EXPECT_EQ(app->invoke("delete_models"), json({{"error", "Command delete_models not found"}}));
    }
    ASSERT_TRUE(app->eval("main", "const el = [...document.querySelectorAll('.nav-item')].find(e => "
                                  "e.innerText.includes('Settings')); el.click(); return true;")["value"] == true);
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('.settings-view [data-size=\"all\"]');"))
        << app->text();
    std::string settings = app->eval("main", "return document.querySelector('.settings-view').innerText;")["value"];
    EXPECT_NE(settings.find("Start at login"), std::string::npos) << settings;
    for (const char* slip : {"Windows", " PC", ".exe", "AppData"}) EXPECT_EQ(settings.find(slip), std::string::npos) << slip;
    auto shown = [&](const std::string& label) {
        return app->eval("main", "return [...document.querySelectorAll('.settings-view button')].some(b => "
                                 "b.innerText.trim() === " + json(label).dump() + ");")["value"] == true;
    };
    EXPECT_EQ(shown("Delete…"), delete_models);
    EXPECT_EQ(app->eval("main", "return !!document.querySelector('[data-size=\"models\"]');")["value"], delete_models);
    EXPECT_EQ(shown("Replay"), download_model);
}

TEST_F(Journey, AnInlineScriptInjectedIntoAPageIsBlockedAndReported) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    app->expect_policy_reports();
    EXPECT_EQ(app->eval("main", "const s = document.createElement('script'); s.textContent = 'window.injected = 1;'; "
                                "document.body.append(s); await new Promise(r => setTimeout(r, 500)); "
                                "return window.injected === undefined;")["value"],
              true);
    EXPECT_EQ(app->quit(), 0);
    EXPECT_NE(app->log().find(policy_report + " in main: script-src-elem blocked inline"), std::string::npos)
        << app->log();
}
