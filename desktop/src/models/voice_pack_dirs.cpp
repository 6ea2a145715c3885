/*
 * Decides whether a voice pack is installed by testing for its files. A lookup tries the folder
 * from the environment first and the application's own data folder second, and both go through the
 * same completeness check, so a caller gets either a usable folder or none.
 */
#include "models/voice_pack_dirs.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "models/llm_files.h"

namespace vl {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    // A status error, such as a folder that may not be searched, counts as no file.
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::optional<fs::path> voice_pack_dir(std::string_view folder) {
    auto llm = llm_data_dir();
    if (!llm) return std::nullopt;
    return *llm / "tts" / folder;
}

std::optional<fs::path> check_voice_pack_dir(const std::optional<fs::path>& folder, const VoicePack& pack) {
    if (!folder) return std::nullopt;
    if (!pack.hq) {
        for (std::string_view marker : BASIC_VOICE_MARKERS)
            if (!is_file(*folder / marker)) return std::nullopt;
        return folder;
    }
    for (const Artifact& file : pack.files) {
        const std::string& name = file.name;
        if ((name.ends_with(".onnx") || name.ends_with("_indexer.json") || name == "tts.json") &&
            !is_file(*folder / name))
            return std::nullopt;
    }
    // One style is enough: a pack holding only voice_M3.json passes.
    for (std::string_view style : VOICE_STYLES)
        if (is_file(*folder / ("voice_" + std::string(style) + ".json"))) return folder;
    return std::nullopt;
}

std::optional<fs::path> find_voice_pack_dir(const VoicePack& pack) {
    // An incomplete folder here does not end the search; the default folder is still tried.
    if (const char* root = std::getenv("STT_TTS_ROOT"))
        if (auto dir = check_voice_pack_dir(fs::path(root) / pack.folder, pack)) return dir;
    return check_voice_pack_dir(voice_pack_dir(pack.folder), pack);
}

}  // namespace vl
