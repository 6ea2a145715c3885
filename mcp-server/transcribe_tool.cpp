#include "transcribe_tool.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "json_strict.h"
#include "paths.h"

namespace vl::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An existing regular file, links followed; a FIFO or a device would block the server forever.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

const char* env(const char* name) { return std::getenv(name); }

std::optional<std::string> model_path_from_settings() {
    auto dir = roaming_data_dir();
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "settings.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto doc = vl::json::parse(buffer.str());
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("modelPath");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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
    return std::nullopt;
}

std::vector<fs::path> engine_library_candidates() {
    std::vector<fs::path> out;
    if (const char* v = env("STT_DLL")) out.emplace_back(v);
    if (auto local = local_app_folder()) {
        out.push_back(*local / "engine" / "cuda" / "libparakeet.so");
        out.push_back(*local / "engine" / "vulkan" / "libparakeet.so");
    }
    if (auto exe = executable_dir()) out.push_back(*exe / "resources" / "libparakeet.so");
    return out;
}

ToolReply handle_transcribe_audio(EngineSlot& slot, const std::string&, json arguments) {
    if (!arguments.is_object()) return error_reply("missing required argument: path");
    auto path_it = arguments.find("path");
    if (path_it == arguments.end() || !path_it->is_string()) return error_reply("missing required argument: path");
    std::string path = path_it->get<std::string>();
    if (!names_regular_file(path)) return error_reply("file not found: " + path);

    if (!slot.loaded) {
        auto model = find_speech_model();
        if (!model) return error_reply(no_model_text);
        return error_reply("could not load the speech engine (no engine DLL found). Reinstalling Velloran fixes this.");
    }
    return error_reply("could not load the speech engine (no engine DLL found). Reinstalling Velloran fixes this.");
}

}  // namespace vl::mcp
