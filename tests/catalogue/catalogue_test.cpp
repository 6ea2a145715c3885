/*
 * Pins the built-in model catalogue and the readers that can replace it. The first tests compare
 * the speech models, voice packs and download lists with literal values, so a change to the
 * catalogue data has to be repeated here. The registry tests feed small JSON texts to
 * read_registry and compare whole error messages, positions included. The last tests load a
 * complete catalogue file, first directly through read_catalogue and then through the
 * VELLORAN_CATALOGUE variable in a child process, where it takes effect for the lookup functions
 * or ends the process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/other_models.h"
#include "tests/library/scratch_dir.h"
#include "vibevoice/manifest.h"

namespace fs = std::filesystem;

namespace catalogue_test {
namespace {

// Has the length of a SHA-256 digest in hexadecimal.
const std::string digest(64, 'b');

// One registry entry; `fields` replaces or adds keys after the standard ones.
std::string registry_entry(const std::string& fields = "") {
    // The line breaks and spacing matter: the expected errors below name lines and columns of this
    // text. Extra fields land between the files array and the closing brace, so repeating a
    // standard key there creates a duplicate.
    return "{\"id\": \"x\", \"name\": \"X\", \"description\": \"d\", \"languages\": [\"en\"], \"engine\": \"whisper-ggml\",\n"
           " \"file\": \"x.bin\", \"r2Base\": \"{models}/other/x\", \"estimatedSizeMb\": 3,\n"
           " \"files\": [{\"name\": \"x.bin\", \"bytes\": 7, \"sha256\": \"" +
           digest + "\"}]" + fields + "}";
}

// Turns success into a fixed text, so that a case which should fail but reads shows up as a plain
// string mismatch.
std::string error_of(const vl::Result<std::vector<vl::OtherModel>>& r) { return r ? std::string("(read)") : r.error(); }

TEST(Catalogue, ExtraSpeechModelsInOrderWithTheirSizes) {
    const auto& models = vl::OTHER_MODELS();
    struct Row {
        const char* id;
        vl::SpeechEngineKind engine;
        const char* file;
        uint64_t size_mb;
        size_t files;
    };
    // The order is part of the expectation, because rows and models are compared index by index.
    const Row rows[] = {
        {"vibevoice", vl::SpeechEngineKind::vibevoice, "vibevoice-manifest.json", 2391, 14},
        {"japanese", vl::SpeechEngineKind::whisper_ggml, "ggml-japanese-q5_0.bin", 539, 5},
        {"mandarin", vl::SpeechEngineKind::whisper_ggml, "ggml-mandarin-q5_0.bin", 575, 5},
        {"multilingual", vl::SpeechEngineKind::whisper_ggml, "ggml-multilingual-q5_0.bin", 575, 5},
        {"english", vl::SpeechEngineKind::parakeet_gguf, "phonon-2-q5_k.gguf", 742, 2},
    };
    ASSERT_EQ(models.size(), std::size(rows));
    for (size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(models[i].id, rows[i].id);
        EXPECT_EQ(models[i].engine, rows[i].engine);
        EXPECT_EQ(models[i].file, rows[i].file);
        // The size is not simply the estimate field: english has an estimate of 741 but a size of
        // 742, and vibevoice has an estimate of 0 but a size of 2391.
        EXPECT_EQ(vl::other_model_size_mb(models[i]), rows[i].size_mb);
        EXPECT_EQ(models[i].files.size(), rows[i].files);
        // Comparing addresses shows that the lookup returns the element of the shared list, not a
        // copy.
        EXPECT_EQ(vl::find_other_model_by_file(rows[i].file), &models[i]);
    }
    const auto manifest_files = vl::builtin_vibevoice_manifest().files;
    // Stops the test on a length mismatch, since the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(models[0].files.size(), manifest_files.size());
    for (size_t i = 0; i < manifest_files.size(); ++i)
        EXPECT_EQ(vl::artifact_json(models[0].files[i]), vl::artifact_json(manifest_files[i]));
    EXPECT_EQ(models[0].estimatedSizeMb, 0u);
    EXPECT_EQ(models[0].r2Base, vl::MODEL_SERVER_BASE() + "/vibevoice-asr-streaming-1.5b/v1");
    EXPECT_EQ(models[4].estimatedSizeMb, 741u);
    EXPECT_EQ(models[4].r2Base, vl::MODEL_SERVER_BASE() + "/other/english");
    EXPECT_TRUE(models[3].languages.empty());
    EXPECT_TRUE(vl::MODEL_SERVER_BASE().starts_with("https://"));
    EXPECT_TRUE(vl::MODEL_SERVER_BASE().ends_with("/models"));
}

TEST(Catalogue, FindOtherModelIsExact) {
    // These are other spellings of known ids, the empty string, and ids that download_files knows
    // but that are not extra speech models.
    for (const char* id : {"English", "VibeVoice", "Q8_0", "ENGLISH", "", "q8_0", "tiny", "speakers", "aiengine",
                           "translate", "tts-hq"})
        EXPECT_EQ(vl::find_other_model(id), nullptr) << id;
    ASSERT_NE(vl::find_other_model("english"), nullptr);
    EXPECT_EQ(vl::find_other_model("english")->name, "English");
}

TEST(Catalogue, RegistryReaderRules) {
    // An unknown key with nested values is skipped, and whitespace after the closing bracket is
    // accepted.
    auto read = vl::read_registry("[" + registry_entry(", \"note\": [true, {\"a\": null}]") + "]\n\t ");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].files[0].bytes, 7u);

    std::string no_estimate = registry_entry();
    no_estimate.erase(no_estimate.find(" \"estimatedSizeMb\": 3,"), 22);
    // Replaces the first match and wraps the entry in an array. The searched text must occur,
    // since replace throws when given the position of a failed find.
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return "[" + text + "]";
    };
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[" + no_estimate + "]", "missing field `estimatedSizeMb` at line 3 column 120"},
        {with(registry_entry(), "whisper-ggml", "whisper"),
         "unknown variant `whisper`, expected one of `whisper-ggml`, `vibevoice`, `parakeet-gguf` at line 1 column 86"},
        {"[" + registry_entry(", \"file\": \"y\"") + "]", "duplicate field `file` at line 3 column 127"},
        {with(registry_entry(), "\"estimatedSizeMb\": 3", "\"estimatedSizeMb\": -1"),
         "invalid value: integer `-1`, expected u64 at line 2 column 69"},
        {with(registry_entry(), "\"bytes\": 7", "\"bytes\": 1.5"),
         "invalid type: floating point `1.5`, expected u64 at line 3 column 41"},
        {with(registry_entry(), "\"estimatedSizeMb\": 3", "\"estimatedSizeMb\": 18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 2 column 87"},
        {"[" + registry_entry() + "] []", "trailing characters at line 3 column 123"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(vl::read_registry(c.text)), c.error) << c.text;
}

TEST(Catalogue, WritersKeepFieldOrder) {
    const vl::OtherModel& english = *vl::find_other_model("english");
    // The ordered JSON type keeps insertion order. The default nlohmann type would sort the keys
    // and hide a change in the writer.
    nlohmann::ordered_json json = vl::other_model_json(english);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "languages", "engine", "file", "r2Base",
                                              "estimatedSizeMb", "files"}));
    EXPECT_EQ(json["engine"], "parakeet-gguf");
    EXPECT_EQ(json["files"][1].dump(), vl::artifact_json(english.files[1]).dump());
    // The struct is initialised as name, digest, size, but is written as name, bytes, sha256.
    EXPECT_EQ(vl::artifact_json({"a", digest, 9}).dump(), "{\"name\":\"a\",\"bytes\":9,\"sha256\":\"" + digest + "\"}");

    // What the writer produces, the reader reads back unchanged.
    auto again = vl::read_registry("[" + json.dump() + "]");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(vl::other_model_json((*again)[0]), json);
}

TEST(Catalogue, VoicePacksAndDownloadData) {
    const auto& packs = vl::VOICE_PACKS();
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].id, "tts-basic");
    EXPECT_EQ(packs[0].base, vl::MODEL_SERVER_BASE() + "/velloran/espeak-ng");
    // The basic pack is one archive to unpack, while the higher quality pack is a list of 17
    // separate files.
    ASSERT_EQ(packs[0].files.size(), 1u);
    EXPECT_EQ(packs[0].files[0].name, "espeak-ng-1.51-linux-x64.zip");
    EXPECT_TRUE(packs[0].extract);
    EXPECT_FALSE(packs[0].hq);
    EXPECT_EQ(packs[1].base, vl::MODEL_SERVER_BASE() + "/velloran/supertonic-3-int8");
    ASSERT_EQ(packs[1].files.size(), 17u);
    // The position matters as well as the name: the Locations tests expect the path of tts-hq to
    // end in this file.
    EXPECT_EQ(packs[1].files[0].name, "duration_predictor.int8.onnx");
    EXPECT_EQ(packs[1].files[0].bytes, 3700147u);
    EXPECT_EQ(packs[1].files[16].name, "LICENSE.txt");
    EXPECT_TRUE(packs[1].hq);
    EXPECT_FALSE(packs[1].extract);

    // Every downloadable file has an address below the base, a size and a 64-digit digest.
    for (const char* id : {"q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny", "speakers", "vibevoice", "japanese",
                           "mandarin", "multilingual", "english", "aiengine", "translate", "translate-better",
                           "assistant", "tts-basic", "tts-hq"}) {
        auto files = vl::download_files(id);
        ASSERT_TRUE(files) << id << ": " << files.error();
        ASSERT_FALSE(files->empty()) << id;
        for (const vl::DownloadFile& f : *files) {
            EXPECT_TRUE(f.url.starts_with(vl::MODEL_SERVER_BASE() + "/")) << f.url;
            // The file name must be the last part of the address, after a slash.
            EXPECT_TRUE(f.url.ends_with("/" + f.name)) << f.url;
            EXPECT_GT(f.bytes, 0u) << f.url;
            EXPECT_EQ(f.sha256.size(), 64u) << f.url;
        }
    }
    auto runtime = vl::download_files("aiengine");
    EXPECT_EQ(runtime->at(0).url, vl::MODEL_SERVER_BASE() + "/llama-v0.9.0-linux-x64.zip");
    EXPECT_EQ(vl::download_files("tts-hq")->size(), 17u);
    EXPECT_EQ(vl::download_files("vibevoice")->size(), 14u);
    // An id that matches nothing is reported as a quantization, whatever kind of id was meant.
    EXPECT_EQ(vl::download_files("Q8_0").error(), "unknown quantization: Q8_0");
}

// ---- a catalogue file ----------------------------------------------------------------------------

const char* loopback_catalogue = R"({
  "root": "http://127.0.0.1:4567",
  "registry": [{"id": "english", "name": "English", "description": "", "languages": ["en"],
                "engine": "parakeet-gguf", "file": "e.gguf", "r2Base": "{models}/e", "estimatedSizeMb": 1,
                "files": [{"name": "e.gguf", "bytes": 11, "sha256": "aa"}]}],
  "files": [{"name": "ggml-tiny.bin", "bytes": 12, "sha256": "cc"},
            {"name": "velloran/supertonic-3-int8/tts.json", "bytes": 13, "sha256": "dd"}],
  "ignored": 1
})";

TEST(Catalogue, FileAtLoopbackChangesEveryAddress) {
    // Plain http is accepted here for the loopback address, while the refusal test below shows it
    // rejected for another host.
    auto c = vl::read_catalogue(std::string_view(loopback_catalogue));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->model_server_base, "http://127.0.0.1:4567/models");
    // The registry in the file has one entry. The built-in vibevoice model still comes first, with
    // its address moved to the new root.
    ASSERT_EQ(c->other_models.size(), 2u);
    EXPECT_EQ(c->other_models[0].r2Base, "http://127.0.0.1:4567/models/vibevoice-asr-streaming-1.5b/v1");
    // The {models} placeholder stands for the root followed by /models.
    EXPECT_EQ(c->other_models[1].r2Base, "http://127.0.0.1:4567/models/e");
    EXPECT_EQ(c->voice_packs[1].base, "http://127.0.0.1:4567/models/velloran/supertonic-3-int8");
    EXPECT_EQ(c->voice_packs[1].files[4].name, "tts.json");
    // An entry under "files" is matched by its path below the models folder, and it replaces the
    // size and digest of the file with that path.
    EXPECT_EQ(c->voice_packs[1].files[4].bytes, 13u);
    // The file gives no manifest of its own, so the built-in text stays.
    EXPECT_EQ(c->vibevoice_manifest, vl::builtin_vibevoice_manifest_text());

    // The same file named by VELLORAN_CATALOGUE replaces the data of a whole process.
    ScratchDir scratch("catalogue");
    fs::path file = scratch.path() / "catalogue.json";
    std::ofstream(file) << loopback_catalogue;
    // The block runs in a child process, so the variable set inside it does not reach the other
    // tests.
    EXPECT_EXIT(
        {
            setenv("VELLORAN_CATALOGUE", file.c_str(), 1);
            bool ok = vl::MODEL_SERVER_BASE() == "http://127.0.0.1:4567/models";
            for (const char* id : {"q8_0", "tiny", "speakers", "vibevoice", "english", "aiengine", "assistant",
                                   "tts-basic", "tts-hq"}) {
                // The named copy keeps the list alive for the whole loop, after the temporary
                // result is gone.
                const auto files = vl::download_files(id).value();
                for (const vl::DownloadFile& f : files) {
                    if (!f.url.starts_with("http://127.0.0.1:4567/models/")) ok = false;
                    // This output is what the pattern at the end is searched in, so the format of
                    // address, size and digest must match it.
                    fprintf(stderr, "%s %llu %s\n", f.url.c_str(), (unsigned long long)f.bytes, f.sha256.c_str());
                }
            }
            ok = ok && vl::OTHER_MODELS().size() == 2 && vl::find_other_model("japanese") == nullptr;
            ok = ok && vl::single_file("ggml-tiny.bin")->sha256 == "cc" && vl::download_files("english")->at(0).sha256 == "aa";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "http://127.0.0.1:4567/models/velloran/supertonic-3-int8/tts.json 13 dd");
}

TEST(Catalogue, FileWithUnsafeOrDefectiveContentIsRefused) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Addresses are checked both at the root and inside a registry entry. An error in the embedded
    // manifest carries its own prefix and counts columns within that inner text, so the closing
    // brace of {} is column 2.
    const Case cases[] = {
        {R"({"root": "http://models.example.com"})", "refusing an address that is not https: http://models.example.com"},
        {R"({"root": "https://models.example.com", "registry": [)" + registry_entry().replace(
                                                                       registry_entry().find("{models}/other/x"), 16,
                                                                       "http://example.com/x") +
             "]}",
         "refusing an address that is not https: http://example.com/x"},
        {R"({"root": "https://models.example.com", "vibevoiceManifest": "{}"})",
         "VibeVoice manifest: missing field `schema` at line 1 column 2"},
        {R"({"registry": []})", "missing field `root` at line 1 column 16"},
    };
    for (const Case& c : cases) {
        auto read = vl::read_catalogue(std::string_view(c.text));
        EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.text;
    }

    ScratchDir scratch("catalogue");
    fs::path file = scratch.path() / "catalogue.json";
    std::ofstream(file) << R"({"root": "https://models.example.com", "registry": [{"id": "x"}]})";
    // A defective file must end the process with a message naming the file, not fall back to the
    // built-in data. Column 63 is the closing brace of the incomplete entry, and the pattern's
    // wildcard covers the scratch folder's path.
    EXPECT_DEATH(
        {
            setenv("VELLORAN_CATALOGUE", file.c_str(), 1);
            vl::OTHER_MODELS();
        },
        "tested other model registry: .*catalogue.json: missing field `name` at line 1 column 63");
}

}  // namespace
}  // namespace catalogue_test
