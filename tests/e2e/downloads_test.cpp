// Downloads in the real application from the loopback model server: the Settings view fetches a
// speech model and switches to it, a stalled download is cancelled, a download cut short by the
// app's death resumes in the next run, and a changed model file is refused at the switch.
#include <regex>

#include "journey.h"
#include "model_server.h"

using namespace e2e;

namespace {

const fs::path app_data = "data/com.olvenmark.stt";

// Samples the download controls of the row `row` (a CSS selector) every 50 ms into
// window.__samples: {value, max, text} of its progress bar and percentage.
std::string sample_progress(const std::string& row) {
    return "window.__samples = []; setInterval(() => { const r = document.querySelector(" + json(row).dump() +
           "); const p = r?.querySelector('progress'); if (p) window.__samples.push({value: p.value, max: p.max, "
           "text: r.querySelector('.percent')?.innerText ?? ''}); }, 50); return true;";
}

// Some sample shows the bar part-way, with its percentage between 1 % and 99 %.
bool seen_part_way(const json& samples) {
    for (const json& s : samples) {
        const double value = s["value"], max = s["max"];
        std::smatch m;
        const std::string text = s["text"];
        if (value > 0 && value < max && std::regex_match(text, m, std::regex("(\\d+)%")) && std::stoi(m[1]) > 0 &&
            std::stoi(m[1]) < 100)
            return true;
    }
    return false;
}

}  // namespace

// A download the model server refuses: the row that started it says so in the error colour, in
// words a user understands, and offers "Download" again.
TEST_F(Journey, ARefusedDownloadIsToldBesideItsRow) {
    ModelServer models(home_ / "model-server");
    models.server.add_rule({{"path", ModelServer::path(tier_file("q4_k"))}, {"status", 503}});
    auto app = start({}, {models.env(), "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('[data-row=tier]');")) << app->text();
    ASSERT_TRUE(app->click(".tier-label", "Good"));
    ASSERT_TRUE(app->click("[data-row=tier] button", "Download"));
    EXPECT_TRUE(app->wait_for("main", "const a = document.querySelector('[data-row=tier] [role=alert]'); return a?.innerText === "
                                      "'The model server refused the download (503 Service Unavailable). Try again later.' && "
                                      "getComputedStyle(a).color === 'rgb(217, 112, 95)';",
                              60s))
        << app->text() << app->log();
    EXPECT_TRUE(app->wait_for("main", "return [...document.querySelectorAll('[data-row=tier] button')]"
                                      ".some(b => b.innerText === 'Download' && !b.disabled);"));
    app->screenshot("settings-download-refused");
    EXPECT_EQ(app->quit(), 0);
}

// Listen on first use downloads the speech model: a download the server refuses is told where it
// was started, in the Listen view and the footer, and Listen offers it again.
TEST_F(Journey, AFirstDownloadThatFailsIsToldInTheListenView) {
    ModelServer models(home_ / "model-server");
    models.server.add_rule({{"path", ModelServer::path(tier_file("q8_0"))}, {"status", 503}});
    auto app = start({}, {models.env(), "STT_MODEL=" + (home_ / "no-model.gguf").string()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line')?.innerText === "
                                      "'Press Listen To Download The Speech Model';"))
        << app->text();
    ASSERT_TRUE(app->click(".main-button", "Listen"));
    const std::string refused = "The model server refused the download (503 Service Unavailable). Try again later.";
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.listen .empty [role=alert]')?.innerText === " +
                                          json(refused).dump() + ";", 60s))
        << app->text() << app->log();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line.error')?.innerText === " +
                                          json(refused).dump() + ";"))
        << app->text();
    EXPECT_TRUE(app->wait_for("main", "const b = document.querySelector('.main-button'); return b.innerText === "
                                      "'● Listen' && !b.disabled;"));
    app->screenshot("first-download-refused");
    EXPECT_EQ(app->quit(), 0);
}

// The Settings view downloads the "Good" tier, served slowly: the bar is seen part-way, the note
// says the model was switched and Technical details name it. A stalled download of another tier
// is cancelled with its "✕" and offers "Download" again.
TEST_F(Journey, SettingsDownloadsTheGoodTierAndCancelsAStalledOne) {
    ModelServer models(home_ / "model-server");
    // About 4 s for the stand-in engine's model of 236 bytes.
    models.slow(tier_file("q4_k"), 16, 250);
    auto app = start({}, {models.env(), "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('[data-row=tier]');")) << app->text();

    ASSERT_TRUE(app->click(".tier-label", "Good"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('[data-row=tier] .row-title').innerText.startsWith('Good');"));
    ASSERT_EQ(app->eval("main", sample_progress("[data-row=tier]"))["value"], true);
    ASSERT_TRUE(app->click("[data-row=tier] button", "Download"));
    const std::string note = "return document.querySelector('.settings-view > .note')?.innerText === "
                             "'Model downloaded and switched.';";
    ASSERT_TRUE(app->wait_for("main", note, 60s)) << app->text() << app->log();
    const json samples = app->eval("main", "return window.__samples;")["value"];
    EXPECT_TRUE(seen_part_way(samples)) << samples.dump();

    const fs::path model = home_ / app_data / "models" / tier_file("q4_k");
    EXPECT_EQ(read_file(model), read_file(models.served(tier_file("q4_k"))));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('[data-row=tier] .chip')?.innerText === 'Active';"))
        << app->text();
    ASSERT_TRUE(app->click("details.technical summary", "Technical details"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('details.technical p').innerText.includes(" +
                                          json("Loaded model: " + model.string()).dump() + ");"))
        << app->text();
    EXPECT_EQ(json::parse(read_file(settings_file())).value("modelPath", ""), model.string());
    app->screenshot("settings-good-tier-downloaded");

    // The "Great" tier stalls after its first bytes; "✕" ends the download.
    models.stall_after(tier_file("q6_k"), 100);
    ASSERT_TRUE(app->click(".tier-label", "Great"));
    ASSERT_TRUE(app->click("[data-row=tier] button", "Download"));
    const fs::path part = home_ / app_data / "models" / (tier_file("q6_k") + ".part");
    ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) == 100; })) << app->text();
    ASSERT_TRUE(app->click("[data-row=tier] button.cancel", "✕"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.settings-view > .note')?.innerText === "
                                      "'download cancelled';"))
        << app->text();
    EXPECT_TRUE(app->wait_for("main", "return [...document.querySelectorAll('[data-row=tier] button')]"
                                      ".some(b => b.innerText === 'Download' && !b.disabled);"))
        << app->text();
    // The partial file stays for the next attempt; the model in use is still the "Good" one.
    EXPECT_EQ(fs::file_size(part), 100u);
    EXPECT_EQ(app->invoke("engine_info")["ok"]["model"], model.string());
    EXPECT_EQ(app->quit(), 0);
}

namespace {

const std::string japanese_model = "other/japanese/ggml-japanese-q5_0.bin";

// Opens "Other models" in the Settings view and waits for the row of `id`.
bool show_other_model(AppRun& app, const std::string& id) {
    return app.click(".nav-item", "Settings") &&
           app.wait_for("main", "return !!document.querySelector('details.other-models summary');") &&
           app.eval("main", "document.querySelector('details.other-models').open = true; return true;")["value"] == true &&
           app.wait_for("main", "return !!document.querySelector('.other[data-model=" + id + "] button');");
}

std::string other_model_button(const std::string& id) {
    return "document.querySelector('.other[data-model=" + id + "] button')";
}

}  // namespace

// A registry model's download cut short by the app's death resumes in the next run from the
// partial file's length and is verified; once a file of the installed model has changed, the
// switch to it is refused.
TEST_F(Journey, KilledDownloadResumesAndAChangedModelIsRefused) {
    ModelServer models(home_ / "model-server");
    const fs::path folder = home_ / app_data / "models/other/japanese";
    const fs::path model_file = folder / "ggml-japanese-q5_0.bin";
    {
        // The server sends the first megabyte of the model file, then nothing more.
        models.stall_after(japanese_model, 1000000);
        auto app = start({}, {models.env()});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(show_other_model(*app, "japanese")) << app->text();
        ASSERT_TRUE(app->click(".other[data-model=japanese] button", "Download"));
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(folder / "ggml-japanese-q5_0.bin.part", ec) == 1000000;
        })) << app->text();
        EXPECT_TRUE(app->kill_app());
    }
    models.server.clear_rules();
    {
        auto app = start({}, {models.env()});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(show_other_model(*app, "japanese")) << app->text();
        ASSERT_TRUE(app->click(".other[data-model=japanese] button", "Download"));
        ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.settings-view > .note')?.innerText === "
                                          "'Model downloaded and switched.';", 90s))
            << app->text() << app->log();
        EXPECT_TRUE(app->wait_for("main", "return " + other_model_button("japanese") + ".innerText === 'Active';"))
            << app->text();
        EXPECT_EQ(app->invoke("engine_info")["ok"]["model"], model_file.string());
        EXPECT_EQ(app->quit(), 0);
    }
    // The second request continued from the partial file; the files before it were not fetched again.
    EXPECT_EQ(models.ranges(japanese_model), (std::vector<std::string>{"", "bytes=1000000-"}));
    EXPECT_EQ(models.ranges("other/japanese/calibration.f32").size(), 1u);
    for (const json& file : models.japanese)
        EXPECT_EQ(read_file(folder / file["name"].get<std::string>()),
                  read_file(models.served("other/japanese/" + file["name"].get<std::string>())))
            << file["name"];
    EXPECT_FALSE(fs::exists(folder / "ggml-japanese-q5_0.bin.part"));

    // One byte of the installed model changes; its size stays, so it is still listed as downloaded.
    {
        std::fstream model(model_file, std::ios::in | std::ios::out | std::ios::binary);
        model.seekg(4000000);
        const char byte = char(model.get());
        model.seekp(4000000);
        model.put(char(byte ^ 0x5a));
    }
    ASSERT_NE(read_file(model_file), read_file(models.served(japanese_model)));
    ASSERT_EQ(fs::file_size(model_file), fs::file_size(models.served(japanese_model)));
    // This run's engine is the stand-in model of the environment, so Japanese is offered to "Use".
    auto app = start({}, {models.env()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    ASSERT_TRUE(show_other_model(*app, "japanese")) << app->text();
    ASSERT_TRUE(app->click(".other[data-model=japanese] button", "Use"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.settings-view > .note')?.innerText === "
                                      "'The model files could not be verified. Download them again.';"))
        << app->text();
    EXPECT_EQ(app->invoke("engine_info")["ok"]["model"], (build_dir / "fixtures/engine/standard.gguf").string());
    app->screenshot("settings-changed-model-refused");
    EXPECT_EQ(app->quit(), 0);
}
