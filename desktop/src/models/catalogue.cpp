/*
 * Assembles the process's catalogue of downloadable models and voice packs and answers lookups in
 * it by id or file name. load_catalogue takes either the built-in data or the file named by the
 * environment and passes it to read_catalogue, which settles the table of single files first and
 * then lets build derive the base address, the extra models and the voice packs from it. The
 * result sits in one constant static, so the pointers and references that the lookups hand out
 * stay good for the life of the process. Defective data ends the process at the first lookup
 * rather than leaving a partly filled catalogue. download_files turns an id into addresses, sizes
 * and digests for the downloader.
 */
#include "models/catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <source_location>
#include <span>
#include <system_error>

#include "common/panic.h"
#include "models/models.h"
#include "telemetry/service_http.h"
#include "vibevoice/manifest.h"

namespace vl {
namespace fs = std::filesystem;
namespace {

#ifndef VELLORAN_MODEL_SERVER_ROOT
// May be set at compile time. It is the bare root: build appends "/models" to it unchanged, so it
// must not carry that part or end in a slash.
#define VELLORAN_MODEL_SERVER_ROOT "https://models.olvenmark.com"
#endif

// The digest of a file that is not published yet. It matches no real file, so such a download
// fails its checksum instead of being installed unchecked.
constexpr const char* placeholder_digest = "0000000000000000000000000000000000000000000000000000000000000000";

// The extra speech models; "{models}" in r2Base stands for MODEL_SERVER_BASE.
constexpr std::string_view builtin_registry = R"json([
  {
    "id": "japanese",
    "name": "Japanese",
    "description": "Tuned for Japanese speech. Best for files. Live captions need a fast processor.",
    "languages": ["ja"],
    "engine": "whisper-ggml",
    "file": "ggml-japanese-q5_0.bin",
    "r2Base": "{models}/other/japanese",
    "estimatedSizeMb": 539,
    "files": [
      {"name": "calibration-LICENSE.txt", "bytes": 19134, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.f32", "bytes": 640000, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.txt", "bytes": 653, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "ggml-japanese-q5_0.bin", "bytes": 537819875, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "NOTICE.txt", "bytes": 13300, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
    ]
  },
  {
    "id": "mandarin",
    "name": "Mandarin",
    "description": "Tuned for Mandarin Chinese speech. Best for files. Live captions need a fast processor.",
    "languages": ["zh"],
    "engine": "whisper-ggml",
    "file": "ggml-mandarin-q5_0.bin",
    "r2Base": "{models}/other/mandarin",
    "estimatedSizeMb": 575,
    "files": [
      {"name": "calibration-LICENSE.txt", "bytes": 19140, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.f32", "bytes": 640000, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.txt", "bytes": 732, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "ggml-mandarin-q5_0.bin", "bytes": 574041195, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "NOTICE.txt", "bytes": 13294, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
    ]
  },
  {
    "id": "multilingual",
    "name": "Multilingual",
    "description": "Good all-round model for over 90 languages. Best for files. Live captions need a fast processor.",
    "languages": [],
    "engine": "whisper-ggml",
    "file": "ggml-multilingual-q5_0.bin",
    "r2Base": "{models}/other/multilingual",
    "estimatedSizeMb": 575,
    "files": [
      {"name": "calibration-LICENSE.txt", "bytes": 19133, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.f32", "bytes": 640000, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "calibration.txt", "bytes": 724, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "ggml-multilingual-q5_0.bin", "bytes": 574041195, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "NOTICE.txt", "bytes": 1945, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
    ]
  },
  {
    "id": "english",
    "name": "English",
    "description": "Tuned for English speech, including meetings and accents. Live text appears after each pause.",
    "languages": ["en"],
    "engine": "parakeet-gguf",
    "file": "phonon-2-q5_k.gguf",
    "r2Base": "{models}/other/english",
    "estimatedSizeMb": 741,
    "files": [
      {"name": "NOTICE.txt", "bytes": 22381, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
      {"name": "phonon-2-q5_k.gguf", "bytes": 741867360, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
    ]
  }
])json";

// Size and digest of every single file, by its name below MODEL_SERVER_BASE. The sizes of files
// that are not published yet are the catalogue's figures.
const Artifact builtin_files[] = {
    {"nemotron-3.5-asr-streaming-0.6b-q8_0.gguf", placeholder_digest, 938000000},
    {"nemotron-3.5-asr-streaming-0.6b-q6_k.gguf", placeholder_digest, 816000000},
    {"nemotron-3.5-asr-streaming-0.6b-q5_k.gguf", placeholder_digest, 748000000},
    {"nemotron-3.5-asr-streaming-0.6b-q4_k.gguf", placeholder_digest, 684000000},
    {"nemotron-3.5-asr-streaming-0.6b-f16.gguf", placeholder_digest, 1415000000},
    {"ggml-tiny.bin", placeholder_digest, 77691713},
    {"nemotron-3-diarization-q8_0.gguf", placeholder_digest, 102000000},
    {"diar-streaming-sortformer-4spk-v2.1.onnx", placeholder_digest, 471000000},
    {"llama-v0.9.0-linux-x64.zip", placeholder_digest, 23000000},
    {"Hy-MT2-1.8B-Q4_K_M.gguf", placeholder_digest, 1081000000},
    {"Hy-MT2-7B-Q4_K_M.gguf", placeholder_digest, 4411000000},
    {"gemma-4-E2B-it-Q4_K_M.gguf", placeholder_digest, 2963000000},
};

constexpr std::string_view vibevoice_description =
    "Conversation transcription with speaker names, 10 languages. Preview. Speaker names work best when voices sound "
    "different.";

// The leading slash matters: voice_pack appends these paths to model_server_base as they stand,
// and cuts the first character off to get the prefix of the keys in Catalogue::files.
constexpr std::string_view basic_pack_base = "/velloran/espeak-ng";
constexpr std::string_view hq_pack_base = "/velloran/supertonic-3-int8";

// The voice packs' files with their sizes; a catalogue file may give them other sizes and
// digests under "<pack base path>/<name>".
struct PackFile {
    std::string_view name;
    // Used only when Catalogue::files has no entry for the file.
    uint64_t bytes;
};
// A single archive, which is why build passes extract as true for this pack.
constexpr PackFile basic_pack_files[] = {{"espeak-ng-1.51-linux-x64.zip", 12323156}};
// The order carries over to VoicePack::files, whose first entry names the pack's location, so a
// new file must not go in front.
constexpr PackFile hq_pack_files[] = {
    {"duration_predictor.int8.onnx", 3700147},
    {"text_encoder.int8.onnx", 36416150},
    {"vector_estimator.int8.onnx", 78400833},
    {"vocoder.int8.onnx", 25991073},
    {"tts.json", 8253},
    {"unicode_indexer.json", 277676},
    {"voice_F1.json", 292046},
    {"voice_F2.json", 292423},
    {"voice_F3.json", 290794},
    {"voice_F4.json", 291808},
    {"voice_F5.json", 291479},
    {"voice_M1.json", 291748},
    {"voice_M2.json", 292055},
    {"voice_M3.json", 290198},
    {"voice_M4.json", 291522},
    {"voice_M5.json", 291469},
    {"LICENSE.txt", 15007},
};

// Returns a pointer into `files`, good only while that vector is neither changed nor destroyed;
// null when no name is equal. The match is exact, including case and any folder part.
const Artifact* find_file(const std::vector<Artifact>& files, std::string_view name) {
    for (const Artifact& file : files)
        if (file.name == name) return &file;
    return nullptr;
}

// Needs c.model_server_base and the finished c.files, so it has to run after both are set. It
// reads them from `c` and not through MODEL_SERVER_BASE(), because that would enter catalogue()
// again while its static is still being built.
VoicePack voice_pack(const Catalogue& c, std::string id, std::string name, std::string folder,
                     std::string_view base_path, std::span<const PackFile> defaults, bool hq, bool extract) {
    VoicePack pack{std::move(id), std::move(name), std::move(folder), c.model_server_base + std::string(base_path), {}, hq,
                   extract};
    for (const PackFile& file : defaults) {
        // The key is the path below the base without a leading slash:
        // "/velloran/supertonic-3-int8" and "tts.json" give "velloran/supertonic-3-int8/tts.json".
        // The built-in table holds no such keys, so the built-in catalogue ends up with the
        // default sizes and the placeholder digest.
        const Artifact* given = find_file(c.files, std::string(base_path.substr(1)) + "/" + std::string(file.name));
        pack.files.push_back({std::string(file.name), given ? given->sha256 : std::string(placeholder_digest),
                              given ? given->bytes : file.bytes});
    }
    return pack;
}

// Fills in the derived parts of `c`; root, vibevoice_manifest and files must be set beforehand.
// The caller passes the registry either as text or as a list already read: one of them must be
// present, as the loop below dereferences the list, and the text wins if both are. After a failure
// `c` is half filled and must be dropped, as read_catalogue does.
Result<> build(Catalogue& c, std::optional<std::string> registry_text, std::optional<std::vector<OtherModel>> registry) {
    if (auto ok = check_service_url(c.root); !ok) return ok;
    c.model_server_base = c.root + "/models";

    // The text itself stays in `c`, since it is written out when the pack is installed; only the
    // parsed file list moves into the model entry.
    auto manifest = read_manifest(c.vibevoice_manifest);
    if (!manifest) return fail("VibeVoice manifest: " + manifest.error());
    // Added ahead of the registry's models, so it comes first in other_models whichever registry
    // is used.
    c.other_models.push_back({"vibevoice", "VibeVoice", std::string(vibevoice_description),
                              {"zh", "en", "fr", "de", "it", "ja", "ko", "pt", "ru", "es"}, SpeechEngineKind::vibevoice,
                              "vibevoice-manifest.json", c.model_server_base + "/vibevoice-asr-streaming-1.5b/v1", 0,
                              std::move(manifest->files)});

    if (registry_text) {
        auto read = read_registry(*registry_text);
        if (!read) return fail(read.error());
        registry = std::move(*read);
    }
    for (OtherModel& model : *registry) {
        // 8 is the length of "{models}". The rest of the path stays, so "{models}/other/japanese"
        // becomes the base followed by "/other/japanese". This has to come before the address
        // check, which should see the real address.
        if (model.r2Base.starts_with("{models}")) model.r2Base.replace(0, 8, c.model_server_base);
        if (auto ok = check_service_url(model.r2Base); !ok) return ok;
        c.other_models.push_back(std::move(model));
    }

    // The last two arguments are hq and extract: the basic pack is a zip to unpack, the other one
    // a set of loose files.
    c.voice_packs.push_back(voice_pack(c, "tts-basic", "Basic voices", "basic", basic_pack_base, basic_pack_files, false, true));
    c.voice_packs.push_back(voice_pack(c, "tts-hq", "Higher quality voices", "hq", hq_pack_base, hq_pack_files, true, false));
    return {};
}

// Gives a fresh copy, so that read_catalogue can replace and add entries while the constant table
// stays as it is.
std::vector<Artifact> builtin_file_table() { return {std::begin(builtin_files), std::end(builtin_files)}; }

// Being noreturn, it lets load_catalogue use a result right after the failure check without
// another branch.
[[noreturn]] void fatal(const std::string& message) {
    run_panic_hook({message, true, format_location(std::source_location::current())});
    std::abort();
}

// Runs inside the initialisation of the static in catalogue(), so nothing called from here may use
// catalogue() or the lookups built on it.
Catalogue load_catalogue() {
    const char* path = std::getenv("VELLORAN_CATALOGUE");
    if (!path) {
        auto built_in = read_catalogue(std::nullopt);
        if (!built_in) fatal("tested other model registry: " + built_in.error());
        return std::move(*built_in);
    }
    std::error_code ec;
    std::string text;
    // The error code only keeps the call from throwing; a missing path, a folder and a failed
    // query all give false and end here. A variable that is set but empty also counts as set, and
    // ends here too.
    if (!fs::is_regular_file(path, ec)) fatal(std::string("tested other model registry: ") + path + ": not a file");
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto from_file = read_catalogue(text);
    if (!from_file) fatal(std::string("tested other model registry: ") + path + ": " + from_file.error());
    return std::move(*from_file);
}

}  // namespace

// Without text, everything comes from the built-in data. With text, the built-in file table is
// still the starting point and the file's entries are laid over it.
Result<Catalogue> read_catalogue(std::optional<std::string_view> text) {
    Catalogue c;
    c.files = builtin_file_table();
    if (!text) {
        c.root = VELLORAN_MODEL_SERVER_ROOT;
        c.vibevoice_manifest = builtin_vibevoice_manifest_text();
        if (auto ok = build(c, std::string(builtin_registry), std::nullopt); !ok) return fail(ok.error());
        return c;
    }
    // The optionals tell an absent field, which falls back to the built-in data, from one that was
    // given. `files` needs none, because an absent list and an empty one both change nothing.
    std::optional<std::vector<OtherModel>> registry;
    std::optional<std::string> manifest;
    std::vector<Artifact> files;
    auto read = json::read_records(*text, [&](json::RecordReader& reader) {
        reader.object(
            "struct Catalogue", {"root"},
            [&](size_t field) {
                // Fields are numbered through the required names and then the optional ones: root
                // 0, registry 1, vibevoiceManifest 2, files 3. A change to either list must be
                // matched in these cases.
                switch (field) {
                    case 0: c.root = reader.string(); break;
                    case 1: registry = read_other_model_list(reader); break;
                    case 2: manifest = reader.string(); break;
                    default: files = read_artifact_list(reader); break;
                }
            },
            {"registry", "vibevoiceManifest", "files"});
    });
    if (!read) return fail(read.error());
    c.vibevoice_manifest = manifest ? *manifest : std::string(builtin_vibevoice_manifest_text());
    // Must come before build, which looks up the voice packs' sizes and digests in c.files. An
    // entry replaces the whole built-in one: "ggml-tiny.bin" with 5 bytes drops both the old
    // 77691713 and its digest. The search also covers entries appended by earlier rounds, so of
    // two with the same name the later one wins.
    for (Artifact& file : files) {
        auto known = std::find_if(c.files.begin(), c.files.end(), [&](const Artifact& a) { return a.name == file.name; });
        if (known != c.files.end())
            *known = std::move(file);
        else
            c.files.push_back(std::move(file));
    }
    // A given registry replaces the built-in models and is not merged with them; VibeVoice is
    // added by build in either case.
    std::optional<std::string> registry_text;
    if (!registry) registry_text = std::string(builtin_registry);
    if (auto ok = build(c, std::move(registry_text), std::move(registry)); !ok) return fail(ok.error());
    return c;
}

const Catalogue& catalogue() {
    // A function-local static: one thread builds it, concurrent first callers wait.
    static const Catalogue loaded = load_catalogue();
    return loaded;
}

const std::string& MODEL_SERVER_BASE() { return catalogue().model_server_base; }

const std::vector<VoicePack>& VOICE_PACKS() { return catalogue().voice_packs; }

// Null for an unknown id, which download_files takes as a sign to try the next kind.
const VoicePack* find_voice_pack(std::string_view id) {
    for (const VoicePack& pack : VOICE_PACKS())
        if (pack.id == id) return &pack;
    return nullptr;
}

// The name is both the key and the path below the base: "ggml-tiny.bin" gives the base followed by
// "/ggml-tiny.bin".
std::optional<DownloadFile> single_file(std::string_view file_name) {
    const Artifact* known = find_file(catalogue().files, file_name);
    if (!known) return std::nullopt;
    return DownloadFile{known->name, MODEL_SERVER_BASE() + "/" + known->name, known->bytes, known->sha256};
}

// Tries the extra models, then the voice packs, then the single files. The first match wins, so a
// registry model that reuses a later kind's id hides it.
Result<std::vector<DownloadFile>> download_files(std::string_view id) {
    std::vector<DownloadFile> out;
    auto add_all = [&](const std::string& base, const std::vector<Artifact>& files) {
        for (const Artifact& file : files) out.push_back({file.name, base + "/" + file.name, file.bytes, file.sha256});
    };
    if (const OtherModel* model = find_other_model(id)) {
        add_all(model->r2Base, model->files);
        return out;
    }
    if (const VoicePack* pack = find_voice_pack(id)) {
        add_all(pack->base, pack->files);
        return out;
    }
    // The path is a local one; only its last part is used, as the key into the file table. The
    // names that resolve_model_path produces must therefore equal those in builtin_files, or the
    // id ends in the error below.
    auto path = resolve_model_path(id);
    if (!path) return fail(path.error());
    auto file = single_file(path->filename().string());
    if (!file) return fail("unknown quantization: " + std::string(id));
    out.push_back(std::move(*file));
    return out;
}

}  // namespace vl
