// Files dragged from another program onto the main window, with a real X drag: the page shows
// the drop outline while they hover and transcribes them once dropped.
#include "journey.h"
#include "tests/fixtures/desktop/x_drag.h"

using namespace e2e;

TEST_F(Journey, AudioFileDraggedFromAnotherProgramIsTranscribedIntoTheLibrary) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    json main = app->request({{"op", "windows"}})["value"]["main"];
    int cx = main["x"].get<int>() + main["width"].get<int>() / 2;
    int cy = main["y"].get<int>() + main["height"].get<int>() / 2;
    std::string mp3 = vl::fixture::audio_fixture("speech.mp3").string();

    auto drag = vl::test::XDrag::start(app->display(), 1100, 900, {mp3});
    ASSERT_TRUE(drag) << drag.error();
    ASSERT_TRUE(drag->press());
    ASSERT_TRUE(drag->move_to(cx, cy));
    ASSERT_TRUE(drag->move_to(cx + 40, cy + 30));
    // While the file hovers, the window shows the drop outline.
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('.root.drag-over');", 20s)) << app->log();
    app->screenshot("file-dragged-over-main");
    ASSERT_TRUE(drag->release());

    // The drop clears the outline and shows the Files view with the job, which finishes and is
    // stored in the library under the file's name.
    ASSERT_TRUE(app->wait_for("main",
                              "const s = document.querySelector('.job-card .job-status'); "
                              "return !!s && s.innerText.toLowerCase() === 'done';",
                              60s))
        << app->text();
    EXPECT_EQ(app->eval("main", "return [!!document.querySelector('.root.drag-over'), "
                                "[...document.querySelectorAll('.job-name')].map(e => e.title)];")["value"],
              json({false, {mp3}}));
    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1;",
                              30s))
        << app->invoke("library_list").dump();
    json session = app->invoke("library_list")["ok"][0];
    EXPECT_EQ(session["kind"], "file");
    EXPECT_EQ(session["source"], "speech.mp3");
    EXPECT_FALSE(app->invoke("library_get", {{"session", session["id"]}})["ok"]["lines"].empty());
}
