#include "mcp-server/transcribe_tool.h"

#include <cstdlib>
#include <system_error>

#include "audio-util/decode.h"
#include "common/diag.h"
#include "common/json_strict.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "mcp-server/transcript_format.h"

namespace vl::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An existing regular file, links followed. A FIFO or a device would block the one-threaded
// server forever in the decoder, so it counts as not found.
bool names_regular_file(const fs::path& path) {
    // A NUL would end the name early at the system call: such a path names no file.
    if (path.native().find('\0') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

const char* env(const char* name) { return std::getenv(name); }

// The desktop application's model choice: "modelPath" of its settings file, read only.
std::optional<std::string> model_path_from_settings() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    auto text = read_regular_file(*dir / "settings.json", settings_file_limit);
    if (!text) return std::nullopt;
    auto doc = vl::json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("modelPath");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct LoadedEngine {
    std::shared_ptr<const EngineLibrary> library;
    EngineModel model;
    fs::path location;
};

// Tries each library location in order; the last failure is what the caller reports.
Result<LoadedEngine> load_first_engine(const fs::path& model_path) {
    std::string last_error = "no engine DLL found";
    for (const auto& location : engine_library_candidates()) {
        // A location whose attributes cannot be read is skipped; an existing folder is not.
        std::error_code ec;
        auto status = fs::status(location, ec);
        if (ec || status.type() == fs::file_type::not_found) continue;
        auto library = open_engine_library(location);
        if (!library) {
            last_error = location.string() + ": " + library.error();
            continue;
        }
        auto model = load_engine_model(*library, model_path);
        if (!model) {
            last_error = location.string() + ": " + model.error();
            continue;
        }
        return LoadedEngine{std::move(*library), std::move(*model), location};
    }
    return fail(last_error);
}

ToolReply error_reply(std::string text) { return ToolReply{true, std::move(text)}; }

}  // namespace

std::optional<fs::path> local_app_folder() {
    auto dir = local_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

std::optional<fs::path> find_speech_model() {
    if (const char* v = env("STT_MODEL"); v && names_regular_file(v)) return fs::path(v);
    if (auto p = model_path_from_settings(); p && names_regular_file(*p)) return fs::path(*p);
    if (auto local = local_app_folder()) {
        for (const char* quant : {"q8_0", "q6_k", "q5_k", "q4_k", "f16"}) {
            fs::path p = *local / "models" / (std::string("nemotron-3.5-asr-streaming-0.6b-") + quant + ".gguf");
            if (names_regular_file(p)) return p;
        }
    }
    // The model the desktop application uses when the user has none of their own.
    if (auto exe = executable_dir(); exe && names_regular_file(*exe / resources_folder / bundled_model_file))
        return *exe / resources_folder / bundled_model_file;
    return std::nullopt;
}

std::vector<fs::path> engine_library_candidates() {
    std::vector<fs::path> out;
    // Made absolute here: the file checked must be the file loaded, and the loader would search
    // its own path for a bare name.
    if (const char* v = env("STT_DLL")) {
        std::error_code ec;
        fs::path absolute = fs::absolute(v, ec);
        out.push_back(ec ? fs::path(v) : absolute);
    }
    if (auto local = local_app_folder()) {
        out.push_back(*local / "engine" / "cuda" / engine_library_file);
        out.push_back(*local / "engine" / "vulkan" / engine_library_file);
    }
    // The copy the desktop application keeps in its resources folder, beside this program.
    if (auto exe = executable_dir()) out.push_back(*exe / resources_folder / engine_library_file);
#ifdef VELLORAN_DEV_ROOT
    // The stand-in library of the development build.
    out.push_back(fs::path(VELLORAN_DEV_ROOT) / "engine" / engine_library_file);
#endif
    return out;
}

ToolReply handle_transcribe_audio(EngineSlot& slot, const std::string&, json arguments) {
    // Every argument is checked before anything is searched or loaded.
    if (!arguments.is_object()) return error_reply("missing required argument: path");
    auto path_it = arguments.find("path");
    if (path_it == arguments.end() || !path_it->is_string()) return error_reply("missing required argument: path");
    std::string path = path_it->get<std::string>();
    if (!names_regular_file(path)) return error_reply("file not found: " + path);
    std::optional<std::string> language;
    if (auto it = arguments.find("language"); it != arguments.end() && it->is_string()) language = it->get<std::string>();
    std::string format = "text";
    if (auto it = arguments.find("format"); it != arguments.end() && it->is_string()) format = it->get<std::string>();

    if (!slot.model) {
        auto model_path = find_speech_model();
        if (!model_path) return error_reply(no_model_text);
        auto loaded = load_first_engine(*model_path);
        if (!loaded)
            return error_reply("could not load the speech engine (" + loaded.error() + "). Reinstalling Velloran fixes this.");
        diagf("velloran-mcp", "engine {} model {}", loaded->location.string(), model_path->string());
        slot.library = std::move(loaded->library);
        slot.model.emplace(std::move(loaded->model));
    }

    // Decoding stops as soon as the file is longer than one engine call takes.
    auto audio = decode_audio_file(path, {max_samples_per_call, clip_too_long_text});
    if (!audio) return error_reply(audio.error());
    auto engine_json = transcribe_clip_json(*slot.model, audio->samples.data(), audio->samples.size(),
                                            static_cast<int32_t>(audio->sample_rate), language);
    if (!engine_json) return error_reply(engine_json.error());
    auto text = format_transcript(*engine_json, format);
    if (!text) return error_reply(text.error());
    return ToolReply{false, std::move(*text)};
}

}  // namespace vl::mcp
