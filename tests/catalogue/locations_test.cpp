/*
 * Checks where model files, the language-model runtime and voice packs are looked for, using a
 * scratch folder as home. The fixture points the environment at that folder before each test. The
 * tests then create small placeholder files, links or folders, or change a variable, and ask the
 * lookup functions again. Two kinds of lookup are kept apart: some only compute the path where a
 * file belongs, while others report a file or folder only if it is present. Later lookups within
 * one test must see earlier changes, so the order of the steps matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "models/catalogue.h"
#include "models/llm_files.h"
#include "models/models.h"
#include "models/voice_pack_dirs.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and writes a single byte, so these tests depend on files
// existing, not on valid contents.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

class Locations : public ::testing::Test {
protected:
    // Clears the variables that would redirect a lookup, so settings from the caller's shell or an
    // earlier test cannot change the results.
    void SetUp() override {
        for (const char* name : {"STT_MODEL", "STT_TTS_ROOT", "LLM_DIR", "LLM_MODEL",
                                 "LLM_TRANSLATE_MODEL", "LLM_TRANSLATE_BETTER_MODEL"})
            unsetenv(name);
        setenv("HOME", scratch.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
        // An empty speaker runtime folder: only this folder is looked at.
        fs::create_directories(scratch.path() / "diar");
        setenv("DIAR_RUNTIME", (scratch.path() / "diar").c_str(), 1);
    }
    // Only this variable needs removing here for the fixture's own sake: the next SetUp clears or
    // sets the others again, so tests may change them freely.
    void TearDown() override { unsetenv("DIAR_RUNTIME"); }

    // Folds path and error into one string, so a test can compare either with a single
    // expectation.
    std::string resolved(std::string_view id) {
        auto path = vl::resolve_model_path(id);
        return path ? path->string() : "error: " + path.error();
    }

    ScratchDir scratch{"locations"};
    fs::path data() const { return scratch.path() / "local" / "com.olvenmark.stt"; }
};

TEST_F(Locations, EveryCatalogueIdHasItsFile) {
    const fs::path models = data() / "models";
    const fs::path llm = data() / "llm";
    // Extra speech models each get a folder below other, except vibevoice, which has its own.
    // Language models and voice packs live under llm. An id with several files resolves to one of
    // them, such as the manifest for vibevoice.
    const std::pair<const char*, fs::path> rows[] = {
        {"q8_0", models / "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf"},
        {"q6_k", models / "nemotron-3.5-asr-streaming-0.6b-q6_k.gguf"},
        {"q5_k", models / "nemotron-3.5-asr-streaming-0.6b-q5_k.gguf"},
        {"q4_k", models / "nemotron-3.5-asr-streaming-0.6b-q4_k.gguf"},
        {"f16", models / "nemotron-3.5-asr-streaming-0.6b-f16.gguf"},
        {"tiny", models / "ggml-tiny.bin"},
        {"vibevoice", models / "vibevoice-v1" / "vibevoice-manifest.json"},
        {"japanese", models / "other" / "japanese" / "ggml-japanese-q5_0.bin"},
        {"mandarin", models / "other" / "mandarin" / "ggml-mandarin-q5_0.bin"},
        {"multilingual", models / "other" / "multilingual" / "ggml-multilingual-q5_0.bin"},
        {"english", models / "other" / "english" / "phonon-2-q5_k.gguf"},
        {"speakers", models / "diar-streaming-sortformer-4spk-v2.1.onnx"},
        {"aiengine", llm / "llama-v0.9.0-linux-x64.zip"},
        {"translate", llm / "Hy-MT2-1.8B-Q4_K_M.gguf"},
        {"translate-better", llm / "Hy-MT2-7B-Q4_K_M.gguf"},
        {"assistant", llm / "gemma-4-E2B-it-Q4_K_M.gguf"},
        {"tts-basic", llm / "tts" / "basic" / "espeak-ng-1.51-linux-x64.zip"},
        {"tts-hq", llm / "tts" / "hq" / "duration_predictor.int8.onnx"},
    };
    for (const auto& [id, path] : rows) EXPECT_EQ(resolved(id), path.string()) << id;
    // Ids are case-sensitive, and an unknown one is reported as a quantization.
    for (const char* id : {"", "Q8_0", "vibeVoice"})
        EXPECT_EQ(resolved(id), "error: unknown quantization: " + std::string(id));
    EXPECT_FALSE(fs::exists(data()));  // names only: nothing is created
}

TEST_F(Locations, SttModelNamesOnlyAManifest) {
    const std::string standard = (data() / "models" / "vibevoice-v1" / "vibevoice-manifest.json").string();
    setenv("STT_MODEL", "missing/dir/vibevoice-manifest.json", 1);
    // The path is returned as given, relative and without checking that it exists.
    EXPECT_EQ(resolved("vibevoice"), "missing/dir/vibevoice-manifest.json");
    // The variable affects vibevoice only; another id keeps its standard place.
    EXPECT_EQ(resolved("tiny"), (data() / "models" / "ggml-tiny.bin").string());
    setenv("STT_MODEL", (scratch.path() / "model.gguf").c_str(), 1);
    EXPECT_EQ(resolved("vibevoice"), standard);
    // The whole file name has to match. Beginning with the manifest's name is not enough.
    setenv("STT_MODEL", "vibevoice-manifest.json.gguf", 1);
    EXPECT_EQ(resolved("vibevoice"), standard);
}

TEST_F(Locations, SpeakerFileFollowsTheRuntime) {
    EXPECT_EQ(resolved("speakers"), (data() / "models" / "diar-streaming-sortformer-4spk-v2.1.onnx").string());
    touch(scratch.path() / "diar" / "libnemo_speech_asr_c.so");
    // Once the library appears in the runtime folder, the gguf model replaces the onnx one. The
    // change shows at the next call, so the first answer must not be cached.
    EXPECT_EQ(resolved("speakers"), (data() / "models" / "nemotron-3-diarization-q8_0.gguf").string());
    // The download list has to make the same choice as the path, or the fetched file would not be
    // the one looked for.
    EXPECT_EQ(vl::download_files("speakers")->at(0).name, "nemotron-3-diarization-q8_0.gguf");
}

TEST_F(Locations, WithoutADataFolder) {
    // Both variables have to go, since HOME is the fallback when XDG_DATA_HOME is not set.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    for (const char* id : {"q8_0", "tiny", "vibevoice", "english", "speakers"})
        EXPECT_EQ(resolved(id), "error: could not determine the home folder: HOME is not set") << id;
    // These ids live under the llm folder, whose lookup fails with a different message from that
    // of the speech models.
    for (const char* id : {"aiengine", "translate", "translate-better", "assistant", "tts-basic", "tts-hq"})
        EXPECT_EQ(resolved(id), "error: no data directory") << id;
    EXPECT_EQ(vl::llm_data_dir(), std::nullopt);
    EXPECT_EQ(vl::voice_pack_dir("hq"), std::nullopt);
    // Only the environment is left to the language-model look-ups.
    touch(scratch.path() / "assistant.gguf");
    setenv("LLM_MODEL", (scratch.path() / "assistant.gguf").c_str(), 1);
    // A file named by the variable is accepted under its own name, although the standard name is
    // passed in.
    EXPECT_EQ(vl::find_llm_model_file("LLM_MODEL", "gemma-4-E2B-it-Q4_K_M.gguf"), scratch.path() / "assistant.gguf");
    EXPECT_EQ(vl::find_llm_runtime_dir(), std::nullopt);
}

// ---- language-model files ------------------------------------------------------------------------

std::string flags(const vl::AiStatus& s) { return vl::ai_status_json(s).dump(); }

TEST_F(Locations, AvailabilityFlags) {
    const fs::path llm = data() / "llm";
    // The comparison is with the exact JSON text, so it also fixes the order and spelling of the
    // keys.
    EXPECT_EQ(flags(vl::llm_availability()),
              R"({"engine":false,"translate":false,"assistant":false,"translateModel":false,"translateBetterModel":false,"assistantModel":false})");
    // A model alone sets only its own flag. The translate flag stays false until the runtime is
    // found too.
    touch(llm / "Hy-MT2-1.8B-Q4_K_M.gguf");
    EXPECT_EQ(flags(vl::llm_availability()),
              R"({"engine":false,"translate":false,"assistant":false,"translateModel":true,"translateBetterModel":false,"assistantModel":false})");
    // A folder with the runtime package unpacked, the library being a link as installed.
    touch(scratch.path() / "real" / "libllama.v0.9.0.so");
    fs::create_directories(llm / "bin");
    fs::create_symlink(scratch.path() / "real" / "libllama.v0.9.0.so", llm / "bin" / "libllama.v0.9.0.so");
    // The library is found through the link, and the result is the folder holding the link, not
    // the link's target.
    EXPECT_EQ(vl::find_llm_runtime_dir(), llm / "bin");
    EXPECT_EQ(flags(vl::llm_availability()),
              R"({"engine":true,"translate":true,"assistant":false,"translateModel":true,"translateBetterModel":false,"assistantModel":false})");
    touch(llm / "Hy-MT2-7B-Q4_K_M.gguf");
    touch(llm / "gemma-4-E2B-it-Q4_K_M.gguf");
    EXPECT_EQ(flags(vl::llm_availability()),
              R"({"engine":true,"translate":true,"assistant":true,"translateModel":true,"translateBetterModel":true,"assistantModel":true})");

    // A variable naming a missing file hides the file in the folder.
    setenv("LLM_MODEL", (scratch.path() / "missing.gguf").c_str(), 1);
    // There is no fallback to the folder, where the standard model file still exists from the step
    // above.
    EXPECT_EQ(vl::find_llm_model_file("LLM_MODEL", "gemma-4-E2B-it-Q4_K_M.gguf"), std::nullopt);
    EXPECT_FALSE(vl::llm_availability().assistantModel);
    EXPECT_FALSE(vl::llm_availability().assistant);
}

TEST_F(Locations, RuntimeFolderFromTheEnvironmentIsTakenUnchecked) {
    setenv("LLM_DIR", "", 1);
    // An empty value still counts as set: the result is an empty path, not nullopt, and the engine
    // flag becomes true.
    EXPECT_EQ(vl::find_llm_runtime_dir(), fs::path(""));
    EXPECT_TRUE(vl::llm_availability().engine);
    setenv("LLM_DIR", "/nonexistent/runtime", 1);
    EXPECT_EQ(vl::find_llm_runtime_dir(), fs::path("/nonexistent/runtime"));
    // While the variable is set it decides the result, so it must be removed before the folder
    // lookup can be tested.
    unsetenv("LLM_DIR");
    // A folder without the library is no runtime.
    touch(data() / "llm" / "bin" / "libllama.so");
    // The library must carry the versioned name used in AvailabilityFlags. A plain libllama.so
    // does not count.
    EXPECT_EQ(vl::find_llm_runtime_dir(), std::nullopt);
}

// ---- voice packs ---------------------------------------------------------------------------------

// An hq pack folder with its models, tts.json and unicode_indexer.json, and the given voices.
fs::path make_hq(const fs::path& dir, std::initializer_list<const char*> voices) {
    // With an empty voice list the pack is left incomplete on purpose, so callers can add a voice
    // later and watch the result change.
    for (const char* name : {"duration_predictor.int8.onnx", "text_encoder.int8.onnx", "vector_estimator.int8.onnx",
                             "vocoder.int8.onnx", "tts.json", "unicode_indexer.json"})
        touch(dir / name);
    for (const char* voice : voices) touch(dir / voice);
    return dir;
}

TEST_F(Locations, HigherQualityPackNeedsItsModelsAndOneVoice) {
    const vl::VoicePack& hq = *vl::find_voice_pack("tts-hq");
    fs::path dir = make_hq(scratch.path() / "hq", {});
    EXPECT_EQ(vl::check_voice_pack_dir(dir, hq), std::nullopt);
    touch(dir / "voice_M4.json");
    // One voice file is enough; the remaining styles may be missing.
    EXPECT_EQ(vl::check_voice_pack_dir(dir, hq), dir);
    fs::remove(dir / "vocoder.int8.onnx");
    EXPECT_EQ(vl::check_voice_pack_dir(dir, hq), std::nullopt);
    // A folder with the right name must not pass for the model file.
    fs::create_directory(dir / "vocoder.int8.onnx");
    EXPECT_EQ(vl::check_voice_pack_dir(dir, hq), std::nullopt);
    // A missing folder is passed through as no result, so a caller can hand over an optional path
    // directly.
    EXPECT_EQ(vl::check_voice_pack_dir(std::nullopt, hq), std::nullopt);
    EXPECT_EQ(vl::VOICE_STYLES.front(), "F1");
    EXPECT_EQ(vl::VOICE_STYLES.back(), "M5");
}

TEST_F(Locations, BasicPackNeedsTheProgramAndItsData) {
    const vl::VoicePack& basic = *vl::find_voice_pack("tts-basic");
    fs::path dir = scratch.path() / "basic";
    touch(scratch.path() / "real-espeak");
    // Makes phondata a folder at first, so the first check fails although the name exists and the
    // program is in place.
    fs::create_directories(dir / "espeak-ng-data" / "phondata");
    fs::create_symlink(scratch.path() / "real-espeak", dir / "espeak-ng");
    EXPECT_EQ(vl::check_voice_pack_dir(dir, basic), std::nullopt);  // phondata is a folder
    // The folder is empty, so a plain remove is enough, and the name is free for a real file.
    fs::remove(dir / "espeak-ng-data" / "phondata");
    touch(dir / "espeak-ng-data" / "phondata");
    EXPECT_EQ(vl::check_voice_pack_dir(dir, basic), dir);  // the program through a link counts
    fs::remove(scratch.path() / "real-espeak");
    EXPECT_EQ(vl::check_voice_pack_dir(dir, basic), std::nullopt);  // a dangling link does not
}

TEST_F(Locations, PackRootFromTheEnvironmentIsTriedFirst) {
    const vl::VoicePack& hq = *vl::find_voice_pack("tts-hq");
    const fs::path installed = data() / "llm" / "tts" / "hq";
    // The pack's folder is named before it exists, whereas find_voice_pack_dir also wants the
    // contents. The first takes the short name hq, while the pack's id is tts-hq.
    EXPECT_EQ(vl::voice_pack_dir("hq"), installed);
    EXPECT_EQ(vl::find_voice_pack_dir(hq), std::nullopt);

    setenv("STT_TTS_ROOT", (scratch.path() / "root").c_str(), 1);
    make_hq(scratch.path() / "root" / "hq", {});  // incomplete: no voice
    make_hq(installed, {"voice_F2.json"});
    // The folder named by the variable is tried first but lacks a voice, so the search goes on to
    // the installed pack.
    EXPECT_EQ(vl::find_voice_pack_dir(hq), installed);
    // One voice completes the pack below the root, which then wins over the equally complete
    // installed one.
    touch(scratch.path() / "root" / "hq" / "voice_M1.json");
    EXPECT_EQ(vl::find_voice_pack_dir(hq), scratch.path() / "root" / "hq");
    // The file location of the pack is always the application's own folder.
    EXPECT_EQ(resolved("tts-hq"), (installed / "duration_predictor.int8.onnx").string());
}

}  // namespace
