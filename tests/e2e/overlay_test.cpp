// The captions overlay under a real window manager: the user drags it with the mouse, and it
// comes back at the same place after a restart.
#include "journey.h"

#include <regex>

using namespace e2e;

namespace {

struct Point {
    int x = 0;
    int y = 0;
};

json overlay_state(AppRun& app) { return window_state(app, "overlay"); }

// The overlay's outer position as the host reports it.
Point overlay_position(AppRun& app) {
    json w = overlay_state(app);
    return {w.value("x", -1), w.value("y", -1)};
}

bool overlay_at(AppRun& app, Point p) {
    json w = overlay_state(app);
    return w.value("visible", false) && w.value("x", -1) == p.x && w.value("y", -1) == p.y;
}

// What the X server says of the window: "Absolute upper-left X/Y" of xwininfo.
Point x_position(AppRun& app, const std::string& xid) {
    auto [code, out] = app.x_command("/usr/bin/xwininfo", {"-id", xid});
    std::smatch m;
    Point p{-1, -1};
    if (code == 0 && std::regex_search(out, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) p.x = std::stoi(m[1]);
    if (code == 0 && std::regex_search(out, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) p.y = std::stoi(m[1]);
    return p;
}

json stored_position(AppRun& app) {
    json r = app.eval("overlay", "return localStorage.getItem('subtitle-pos');");
    if (!r["value"].is_string()) return nullptr;
    return json::parse(r["value"].get<std::string>(), nullptr, false);
}

void xdotool(AppRun& app, std::vector<std::string> args) {
    auto [code, out] = app.x_command("/usr/bin/xdotool", args);
    ASSERT_EQ(code, 0) << "xdotool " << args[0] << ": " << out;
}

void mouse_to(AppRun& app, Point p) { xdotool(app, {"mousemove", std::to_string(p.x), std::to_string(p.y)}); }

}  // namespace

TEST_F(Journey, DraggedOverlayKeepsItsPlaceAcrossARestart) {
    harness_options_ = {"--wm"};
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());

    // The user opens the Captions view and shows the captions.
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('.sidebar');"));
    app->eval("main", "[...document.querySelectorAll('.sidebar button, .sidebar a')]"
                      ".find(b => b.innerText.includes('Captions')).click(); return true;");
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('.captions-view .toggle');")) << app->text();
    app->eval("main", "document.querySelector('.captions-view .toggle').click(); return true;");
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.captions-view .toggle').innerText === 'Hide captions';"));
    ASSERT_TRUE(eventually([&] { return read_file(settings_file()).find("\"subtitles\": true") != std::string::npos; }))
        << read_file(settings_file());

    // First run: centred, its bottom edge 96 px above the bottom of the 1280x1024 screen.
    json size = overlay_state(*app);
    Point placed{(1280 - size.value("width", 0)) / 2, 1024 - size.value("height", 0) - 96};
    ASSERT_TRUE(eventually([&] { return overlay_at(*app, placed); })) << overlay_state(*app).dump();
    std::string xid = std::to_string(overlay_state(*app)["xid"].get<long long>());
    Point before = x_position(*app, xid);
    EXPECT_EQ(before.x, placed.x);
    EXPECT_EQ(before.y, placed.y);

    // The idle overlay shows its hint; the user points at it (the hover brings the controls).
    json box = app->eval("overlay", "const r = document.querySelector('.hint').getBoundingClientRect();"
                                    "return {x: r.x + r.width / 2, y: r.y + r.height / 2};")["value"];
    ASSERT_TRUE(box.is_object()) << app->text("overlay");
    Point grip{placed.x + int(box["x"].get<double>()), placed.y + int(box["y"].get<double>())};
    app->eval("overlay", "window.__pressed = false; addEventListener('mousedown', () => { window.__pressed = true; }, true);"
                         "return true;");
    mouse_to(*app, grip);
    ASSERT_TRUE(app->wait_for("overlay", "return document.querySelector('.overlay-root').matches(':hover');"));
    // A+ once: the text size is the other value the page keeps in its local storage.
    app->eval("overlay", "document.querySelector('button[title=\"Larger text\"]').click(); return true;");

    // Press, drag up and to the left over the main window in several steps, release.
    const Point delta{-170, -520};
    xdotool(*app, {"mousedown", "1"});
    ASSERT_TRUE(app->wait_for("overlay", "return window.__pressed === true;"));
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        mouse_to(*app, {grip.x + delta.x * i / steps, grip.y + delta.y * i / steps});
        std::this_thread::sleep_for(40ms);
    }
    // The window manager follows the pointer once its move has begun; nudge until it has.
    Point target{grip.x + delta.x, grip.y + delta.y};
    bool followed = eventually([&] {
        mouse_to(*app, {target.x + 1, target.y});
        mouse_to(*app, target);
        Point p = overlay_position(*app);
        return p.y < placed.y + delta.y / 2;
    });
    xdotool(*app, {"mouseup", "1"});
    ASSERT_TRUE(followed) << overlay_state(*app).dump();

    // The window is where the pointer left it (give or take what the move missed before the
    // window manager took the pointer), and that place is what the page stored.
    Point dragged;
    ASSERT_TRUE(eventually([&] {
        dragged = x_position(*app, xid);
        json stored = stored_position(*app);
        return stored.is_object() && stored["x"] == dragged.x && stored["y"] == dragged.y &&
               overlay_at(*app, dragged);
    })) << stored_position(*app).dump() << " vs " << dragged.x << "," << dragged.y;
    EXPECT_NEAR(dragged.x, placed.x + delta.x, 12);
    EXPECT_NEAR(dragged.y, placed.y + delta.y, 12);
    auto [geometry_code, geometry] = app->x_command("/usr/bin/xdotool", {"getwindowgeometry", xid});
    EXPECT_NE(geometry.find("Position: " + std::to_string(dragged.x) + "," + std::to_string(dragged.y)), std::string::npos) << geometry;
    EXPECT_EQ(app->eval("overlay", "return localStorage.getItem('subtitle-font');")["value"], "24");
    EXPECT_EQ(app->quit(), 0) << app->log();
    app.reset();

    // The web view keeps the pages' local storage in the application's data folder of this home.
    fs::path storage = home_ / "data/com.olvenmark.stt/webview/localstorage";
    EXPECT_TRUE(fs::is_directory(storage) && !fs::is_empty(storage)) << storage;

    // Second run with the same home: the captions come back on, at the dragged place.
    app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return overlay_at(*app, dragged); }, 30s)) << overlay_state(*app).dump() << app->log();
    Point again = x_position(*app, xid = std::to_string(overlay_state(*app)["xid"].get<long long>()));
    EXPECT_EQ(again.x, dragged.x);
    EXPECT_EQ(again.y, dragged.y);
    EXPECT_EQ(stored_position(*app), json({{"x", dragged.x}, {"y", dragged.y}}));
    EXPECT_TRUE(app->wait_for("overlay", "return document.querySelector('.caption').style.fontSize === '24px';"));
    app->screenshot("overlay-dragged-after-restart");
    EXPECT_EQ(app->quit(), 0);
}
