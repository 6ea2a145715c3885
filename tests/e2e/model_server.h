// The model download server of the journeys: the loopback HTTP fixture serving real files made
// or generated for the tests, and the catalogue file that points a run of the app at it.
//
//   ModelServer models(home_ / "model-server");
//   auto app = start({}, {models.env()});                 // VELLORAN_CATALOGUE for this run only
//   models.server.add_rule({{"path", models.path(tier_file("q4_k"))}, {"chunk_bytes", 16}, {"chunk_delay_ms", 250}});
//   models.server.requests();                             // what the app asked for, Range included
//
// What it serves, below "<root>/models" as the catalogue says:
//   the speech tiers q8_0, q6_k, q5_k, q4_k and f16   the stand-in engine's generated model
//   tiny ("ggml-tiny.bin")                            the generated Whisper model
//   the registry model "japanese"                     the generated Whisper model with calibration
//                                                     audio, a licence and a notice (the registry
//                                                     holds only this model)
//   aiengine                                          a zip of the llama.cpp runtime libraries of
//                                                     the setup cache
//   translate, translate-better, assistant            the generated GGUF models, each answering its
//                                                     own fixed text (see fixed_texts below)
//   tts-basic                                         a zip of Debian's espeak-ng and its data
//   vibevoice                                         the generated VibeVoice pack with its manifest
// The higher-quality voices keep the built-in catalogue's entries and are not served.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixtures/http/http_fixture.h"
#include "tests/fixtures/http/served_files.h"

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What each generated language model answers (tests/fixtures/models/CMakeLists.txt).
namespace fixed_texts {
inline const std::string translate = "Bonjour from the small model.";
inline const std::string translate_better = "Bonjour from the better model.";
inline const std::string assistant = "A note from the assistant.";
}  // namespace fixed_texts

// The file name of a speech tier ("q4_k" is the "Good" tier, "tiny" the Whisper one).
inline std::string tier_file(std::string_view id) {
    if (id == "tiny") return "ggml-tiny.bin";
    return "nemotron-3.5-asr-streaming-0.6b-" + std::string(id) + ".gguf";
}

// The system's espeak-ng data folder.
inline fs::path espeak_data_dir() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/espeak-ng-data", "/usr/share/espeak-ng-data"})
        if (fs::exists(fs::path(dir) / "phondata")) return dir;
    throw std::runtime_error("espeak-ng-data is not installed");
}

struct ModelServer {
    fs::path dir;                       // the catalogue file and the archives' specs
    vl::testing::HttpFixture server;    // serves its root; rules and the request record per journey
    fs::path catalogue_file;
    json files = json::array();         // the catalogue's single files and voice-pack files
    json japanese = json::array();      // the registry model's files
    std::string vibevoice_manifest;     // the pack's manifest text, with the files' digests

    explicit ModelServer(const fs::path& work_dir) : dir(work_dir) {
        fs::create_directories(dir);
        const fs::path fixtures = VELLORAN_BINARY_DIR "/fixtures";
        const fs::path whisper = fixtures / "models/whisper-forced.bin";

        for (const char* id : {"q8_0", "q6_k", "q5_k", "q4_k", "f16"})
            serve_file(tier_file(id), fixtures / "engine/standard.gguf");
        serve_file(tier_file("tiny"), whisper);
        serve_made("llama-v0.9.0-linux-x64.zip", runtime_package());
        for (const char* model : {"Hy-MT2-1.8B-Q4_K_M.gguf", "Hy-MT2-7B-Q4_K_M.gguf", "gemma-4-E2B-it-Q4_K_M.gguf"})
            serve_file(model, fixtures / "models/llm" / model);
        serve_made("velloran/espeak-ng/espeak-ng-1.51-linux-x64.zip", basic_voice_pack());

        // The registry model: the Whisper model with what its speed check reads beside it.
        const fs::path japanese_dir = server.root() / "models/other/japanese";
        vl::testing::put_file(japanese_dir / "calibration.f32", vl::testing::calibration_audio());
        vl::testing::put_file(japanese_dir / "calibration.txt", "ten seconds of a tone\n");
        vl::testing::put_file(japanese_dir / "calibration-LICENSE.txt", "calibration licence\n");
        vl::testing::put_file(japanese_dir / "NOTICE.txt", "notice\n");
        fs::copy_file(whisper, japanese_dir / "ggml-japanese-q5_0.bin");
        for (const char* name : {"calibration-LICENSE.txt", "calibration.f32", "calibration.txt", "ggml-japanese-q5_0.bin",
                                 "NOTICE.txt"})
            japanese.push_back(vl::testing::file_artifact(name, japanese_dir / name));
        json registry = json::array();
        registry.push_back({{"id", "japanese"}, {"name", "Japanese"},
                            {"description", "Tuned for Japanese speech. Best for files. Live captions need a fast processor."},
                            {"languages", {"ja"}}, {"engine", "whisper-ggml"}, {"file", "ggml-japanese-q5_0.bin"},
                            {"r2Base", "{models}/other/japanese"}, {"estimatedSizeMb", 539}, {"files", japanese}});

        // The VibeVoice pack as generated, its manifest naming the files' sizes and digests. The
        // decoder (about 140 MiB) is linked, not copied: never write to it.
        const fs::path pack = fixtures / "vibevoice/pack";
        vibevoice_manifest = vl::testing::slurp(pack / "vibevoice-manifest.json");
        const fs::path pack_dir = server.root() / "models/vibevoice-asr-streaming-1.5b/v1";
        fs::create_directories(pack_dir);
        const json manifest = json::parse(vibevoice_manifest);
        for (const json& file : manifest["files"]) {
            const std::string name = file["name"];
            if (name == "decoder-q4_k_m.gguf") fs::create_symlink(pack / name, pack_dir / name);
            else fs::copy_file(pack / name, pack_dir / name);
        }

        catalogue_file = dir / "catalogue.json";
        vl::testing::put_file(catalogue_file, json{{"root", server.base_url()},
                                                   {"registry", registry},
                                                   {"vibevoiceManifest", vibevoice_manifest},
                                                   {"files", files}}
                                                  .dump());
    }

    // The variable that points a run of the app at this server.
    std::string env() const { return "VELLORAN_CATALOGUE=" + catalogue_file.string(); }

    // The request path of a file below the models base ("/models/<name>"), for rules.
    static std::string path(std::string_view name) { return "/models/" + std::string(name); }

    // A served file on disk, to compare a download with.
    fs::path served(std::string_view name) const { return server.root() / "models" / name; }

    // The catalogue's record of a single file or voice-pack file.
    json file(std::string_view name) const {
        for (const json& f : files)
            if (f["name"] == name) return f;
        return nullptr;
    }

    // Sends `name` slowly: `chunk_bytes` at a time with `delay_ms` between the pieces.
    void slow(std::string_view name, size_t chunk_bytes, int delay_ms) {
        server.add_rule({{"path", path(name)}, {"chunk_bytes", chunk_bytes}, {"chunk_delay_ms", delay_ms}});
    }

    // Sends the head and the first `bytes` of `name`, then nothing more until the client goes.
    void stall_after(std::string_view name, size_t bytes) {
        server.add_rule({{"path", path(name)}, {"stall_after", bytes}});
    }

    // The Range headers of the GET requests for `name`, oldest first ("" for none).
    std::vector<std::string> ranges(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            if (request.method == "GET" && request.path == path(name)) out.push_back(request.header("Range").value_or(""));
        return out;
    }

private:
    void serve_file(const std::string& name, const fs::path& source) {
        fs::create_directories(served(name).parent_path());
        fs::copy_file(source, served(name), fs::copy_options::overwrite_existing);
        files.push_back(vl::testing::file_artifact(name, served(name)));
    }

    // A file made for the test, moved into place.
    void serve_made(const std::string& name, const fs::path& made) {
        fs::create_directories(served(name).parent_path());
        fs::rename(made, served(name));
        files.push_back(vl::testing::file_artifact(name, served(name)));
    }

    // The language-model runtime package: the setup cache's libraries in a sub-folder, as the
    // published package has them (installation flattens it into "bin").
    fs::path runtime_package() const {
        json entries = json::array();
        for (const auto& entry : fs::directory_iterator(fs::path(VELLORAN_DEPS_DIR) / "llama/lib"))
            if (entry.path().extension() == ".so")
                entries.push_back({{"name", "llama/" + entry.path().filename().string()}, {"file", entry.path().string()}});
        return vl::testing::write_zip(dir, {{"entries", entries}}, "runtime.zip");
    }

    // The basic voices: Debian's espeak-ng program and a copy of its data folder.
    fs::path basic_voice_pack() const {
        json entries = json::array({{{"name", "espeak-ng"}, {"file", "/usr/bin/espeak-ng"}, {"mode", 0100755}}});
        const fs::path data = espeak_data_dir();
        for (const auto& entry : fs::recursive_directory_iterator(data))
            if (entry.is_regular_file())
                entries.push_back({{"name", "espeak-ng-data/" + fs::relative(entry.path(), data).string()},
                                   {"file", entry.path().string()}});
        return vl::testing::write_zip(dir, {{"entries", entries}}, "basic-voices.zip");
    }
};

}  // namespace e2e
