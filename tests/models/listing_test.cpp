// list_models and ai_models over files on disk: sparse files at the catalogue's sizes, folders,
// the runtime and voice-pack folders, and the engine's model path.
#include "models/models.h"
#include "shell/model_commands.h"
#include "support.h"

using namespace vl::testing;

namespace {

// A file of exactly `bytes` bytes that takes no room on disk.
void sparse_file(const fs::path& path, uint64_t bytes) {
    put_file(path, "");
    fs::resize_file(path, bytes);
}

json row(const json& rows, std::string_view quant) {
    for (const json& r : rows)
        if (r["quant"] == quant) return r;
    return nullptr;
}

}  // namespace

TEST(Listing, RowsFollowTheFilesOnDisk) {
    TestHome home;
    LightApp test;

    // A complete VibeVoice folder, but no language-model runtime yet.
    for (const vl::Artifact& file : vl::find_other_model("vibevoice")->files)
        sparse_file(home.models / "vibevoice-v1" / file.name, file.bytes);
    put_file(home.models / "vibevoice-v1" / "vibevoice-manifest.json", "{}");
    // The registry model with one file a byte short.
    for (const vl::Artifact& file : vl::find_other_model("japanese")->files)
        sparse_file(home.models / "other" / "japanese" / file.name, file.bytes - (file.name == "NOTICE.txt"));
    // A folder in place of a built-in model file; two model files, the engine set to one of them.
    fs::create_directories(home.models / "nemotron-3.5-asr-streaming-0.6b-q5_k.gguf");
    sparse_file(home.models / "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf", 1000);
    sparse_file(home.models / "ggml-tiny.bin", 1000);
    const std::string q4_k = (home.models / "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf").string();
    test.state().engine_paths.model = q4_k;

    auto listed = call(test.app, "list_models");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> quants;
    for (const json& r : *listed) quants.push_back(r["quant"]);
    EXPECT_EQ(quants, (std::vector<std::string>{"q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny", "vibevoice", "japanese",
                                                "mandarin", "english"}));
    EXPECT_EQ(row(*listed, "q4_k"), (json{{"quant", "q4_k"}, {"sizeMb", 684}, {"installed", true}, {"path", q4_k},
                                          {"active", true}, {"downloadAvailable", true}}));
    EXPECT_EQ(row(*listed, "q8_0"), (json{{"quant", "q8_0"}, {"sizeMb", 938}, {"installed", false}, {"path", nullptr},
                                          {"active", false}, {"downloadAvailable", true}}));
    EXPECT_EQ(row(*listed, "q5_k")["installed"], true);
    EXPECT_EQ(row(*listed, "tiny")["active"], false);
    EXPECT_EQ(row(*listed, "vibevoice")["installed"], false);
    EXPECT_EQ(row(*listed, "vibevoice")["path"], nullptr);
    EXPECT_EQ(row(*listed, "japanese")["installed"], false);
    EXPECT_EQ(row(*listed, "english")["sizeMb"], 742);
    EXPECT_EQ(row(*listed, "english")["other"]["estimatedSizeMb"], 741);
    EXPECT_EQ(row(*listed, "mandarin")["downloadAvailable"], false);
    EXPECT_FALSE(row(*listed, "q4_k").contains("other"));

    // The same file under another spelling of its path is not the active model.
    test.state().engine_paths.model = (home.models / "." / "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf").string();
    EXPECT_EQ(row(call(test.app, "list_models").value(), "q4_k")["active"], false);

    // With a runtime (here named by LLM_DIR) the VibeVoice pack counts; the short file completed,
    // the registry model too.
    setenv("LLM_DIR", (home.dir.path() / "runtime").c_str(), 1);
    sparse_file(home.models / "other" / "japanese" / "NOTICE.txt", vl::find_other_model("japanese")->files.back().bytes);
    listed = call(test.app, "list_models");
    EXPECT_EQ(row(*listed, "vibevoice")["path"], (home.models / "vibevoice-v1" / "vibevoice-manifest.json").string());
    EXPECT_EQ(row(*listed, "japanese")["path"], (home.models / "other" / "japanese" / "ggml-japanese-q5_0.bin").string());
    EXPECT_EQ(row(*listed, "japanese")["active"], false);
}

TEST(Listing, ModelInfoKeysInDeclaredOrder) {
    TestHome home;
    LightApp test;
    auto rows = call_ordered(test.app, "list_models");
    ASSERT_TRUE(rows) << rows.error();
    auto text = rows->at(9).dump();
    EXPECT_TRUE(text.starts_with(
        R"({"quant":"english","sizeMb":742,"installed":false,"path":null,"active":false,"other":{"id":"english",)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(]},"downloadAvailable":true})")) << text;
    EXPECT_EQ(rows->at(0).dump(),
              R"({"quant":"q8_0","sizeMb":938,"installed":false,"path":null,"active":false,"downloadAvailable":true})");
}

TEST(Listing, AiPackagesNeedNoStateAndShowFolders) {
    TestHome home;
    vl::testing::FakeShell shell;
    vl::App app;  // before set-up: no state
    app.events = &shell;

    EXPECT_EQ(call(app, "list_models").error().substr(0, 17), "state not managed");
    auto empty = call(app, "ai_models");
    ASSERT_TRUE(empty) << empty.error();
    std::vector<std::string> quants;
    for (const json& r : *empty) {
        quants.push_back(r["quant"]);
        EXPECT_EQ(r["installed"], false);
        EXPECT_EQ(r["active"], false);
        EXPECT_FALSE(r.contains("other"));
    }
    EXPECT_EQ(quants, (std::vector<std::string>{"aiengine", "translate", "translate-better", "assistant", "tts-basic",
                                                "tts-hq"}));

    put_file(home.llm / "Hy-MT2-7B-Q4_K_M.gguf", "model");
    put_file(home.llm / "tts" / "basic" / "espeak-ng", "program");
    put_file(home.llm / "tts" / "basic" / "espeak-ng-data" / "phondata", "data");
    // The higher-quality pack is found through the override folder.
    fs::path root = home.dir.path() / "voices";
    for (const vl::Artifact& file : vl::find_voice_pack("tts-hq")->files) put_file(root / "hq" / file.name, "x");
    setenv("STT_TTS_ROOT", root.c_str(), 1);
    setenv("LLM_DIR", (home.dir.path() / "runtime").c_str(), 1);

    auto rows = call(app, "ai_models");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(row(*rows, "aiengine")["path"], (home.llm / "llama-v0.9.0-linux-x64.zip").string());
    EXPECT_EQ(row(*rows, "translate")["installed"], false);
    EXPECT_EQ(row(*rows, "translate-better")["path"], (home.llm / "Hy-MT2-7B-Q4_K_M.gguf").string());
    EXPECT_EQ(row(*rows, "tts-basic")["path"], (home.llm / "tts" / "basic").string());
    EXPECT_EQ(row(*rows, "tts-hq")["path"], (root / "hq").string());
    EXPECT_EQ(row(*rows, "tts-hq")["sizeMb"], 140);
}

TEST(Listing, NoDataFolder) {
    TestHome home;
    LightApp test;
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(error_text(call(test.app, "list_models")), "could not determine the home folder: HOME is not set");
    EXPECT_EQ(error_text(call(test.app, "ai_models")), "no data directory");
}
