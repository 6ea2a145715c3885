// The catalogue: everything the application can download, list, install and switch to, with
// the address, size and SHA-256 of every downloadable file.
//
// The data is built into the program; the environment variable VELLORAN_CATALOGUE may name a
// catalogue file that replaces it for the process (how tests point the real code at a loopback
// server). Its shape:
//   {
//     "root": "https://host",         required; https, or http to a loopback host
//     "registry": [OtherModel, ...],   optional; replaces the built-in registry
//     "vibevoiceManifest": "<text>",   optional; replaces the built-in VibeVoice manifest text
//     "files": [Artifact, ...]         optional; size and SHA-256 of single files and voice-pack
//   }                                   files, "name" being the path below MODEL_SERVER_BASE;
//                                       entries replace the built-in ones of the same name
// In a registry's "r2Base" a leading "{models}" stands for MODEL_SERVER_BASE. Every address
// must pass the same check as the root. The file is read once; a defective file ends the
// program, as a defective built-in registry does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/other_models.h"
#include "vibevoice/artifact.h"

namespace vl {

struct CatalogueSize {
    std::string_view id;
    uint64_t size_mb;  // 1 MB = 1000000 bytes
};

// The built-in speech models, in listing order.
inline constexpr std::array<CatalogueSize, 6> SPEECH_MODELS = {{
    {"q8_0", 938}, {"q6_k", 816}, {"q5_k", 748}, {"q4_k", 684}, {"f16", 1415}, {"tiny", 78}}};

// The AI packages: language-model runtime, language models, voice packs. Fixed display sizes.
inline constexpr std::array<CatalogueSize, 6> AI_PACKAGES = {{
    {"aiengine", 23}, {"translate", 1081}, {"translate-better", 4411}, {"assistant", 2963},
    {"tts-basic", 11}, {"tts-hq", 140}}};

// The file names of the language-model runtime package and the three language models.
inline constexpr std::string_view llm_runtime_package = "llama-v0.9.0-linux-x64.zip";
inline constexpr std::string_view translate_model_file = "Hy-MT2-1.8B-Q4_K_M.gguf";
inline constexpr std::string_view translate_better_model_file = "Hy-MT2-7B-Q4_K_M.gguf";
inline constexpr std::string_view assistant_model_file = "gemma-4-E2B-it-Q4_K_M.gguf";

struct VoicePack {
    std::string id;      // catalogue id
    std::string name;    // display name
    std::string folder;  // folder inside the voice packs folder
    std::string base;    // each file is fetched from base + "/" + name
    std::vector<Artifact> files;  // in order; the first names the pack's location
    bool hq = false;              // the higher-quality pack
    bool extract = false;         // the download is a zip archive unpacked into the folder
};

// A file to download: `name` relative to the model's folder, the address, exact size and SHA-256.
struct DownloadFile {
    std::string name;
    std::string url;
    uint64_t bytes = 0;
    std::string sha256;
};

struct Catalogue {
    std::string root;               // the server's root address
    std::string model_server_base;  // root + "/models"
    std::string vibevoice_manifest; // the manifest text written when the pack is installed
    std::vector<OtherModel> other_models;
    std::vector<VoicePack> voice_packs;
    std::vector<Artifact> files;    // sizes and digests by path below the base (see above)
};

// Reads a catalogue file's text (the shape above). `nullopt` gives the built-in catalogue.
Result<Catalogue> read_catalogue(std::optional<std::string_view> text);

// The catalogue of this process, built once on first use from any thread.
const Catalogue& catalogue();

// The base address of the model download server: the root followed by "/models".
const std::string& MODEL_SERVER_BASE();
// tts-basic, then tts-hq.
const std::vector<VoicePack>& VOICE_PACKS();
const VoicePack* find_voice_pack(std::string_view id);

// A single file fetched from MODEL_SERVER_BASE + "/" + file name, with its size and digest.
std::optional<DownloadFile> single_file(std::string_view file_name);

// Every file a catalogue id downloads, in order: one for a speech model, the speaker model
// (the file that resolve_model_path picks) and an AI package; the file lists of the extra
// speech models and the voice packs. "unknown quantization: {}" for any other id.
Result<std::vector<DownloadFile>> download_files(std::string_view id);

}  // namespace vl
