#include "models.h"

#include <cstdlib>
#include <string>

#include "other_models.h"
#include "paths.h"

namespace vl {

Result<std::filesystem::path> models_dir() {
    auto local = local_data_dir();
    if (!local) return fail(local.error());
    return *local / "models";
}

Result<std::filesystem::path> resolve_model_path(std::string_view id) {
    if (id == "vibevoice") {
        if (const char* env = std::getenv("STT_MODEL");
            env && std::filesystem::path(env).filename() == "vibevoice-manifest.json")
            return std::filesystem::path(env);
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "vibevoice-v1" / "vibevoice-manifest.json";
    }
    for (const OtherModel& m : OTHER_MODELS()) {
        if (m.id != id) continue;
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "other" / m.id / m.file;
    }
    if (id == "tiny") {
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "ggml-tiny.bin";
    }
    for (std::string_view quant : {"f16", "q8_0", "q6_k", "q5_k", "q4_k"}) {
        if (id != quant) continue;
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / ("nemotron-3.5-asr-streaming-0.6b-" + std::string(id) + ".gguf");
    }
    return fail("unknown quantization: " + std::string(id));
}

}  // namespace vl
