#include "other_models.h"

namespace vl {

const std::vector<OtherModel>& OTHER_MODELS() {
    static const std::vector<OtherModel> models = {
        {"vibevoice", {"zh", "en", "fr", "de", "it", "ja", "ko", "pt", "ru", "es"}, SpeechEngineKind::vibevoice,
         "vibevoice-manifest.json"},
        {"japanese", {"ja"}, SpeechEngineKind::whisper_ggml, "ggml-japanese-q5_0.bin"},
        {"mandarin", {"zh"}, SpeechEngineKind::whisper_ggml, "ggml-mandarin-q5_0.bin"},
        {"multilingual", {}, SpeechEngineKind::whisper_ggml, "ggml-multilingual-q5_0.bin"},
        {"english", {"en"}, SpeechEngineKind::parakeet_gguf, "phonon-2-q5_k.gguf"},
    };
    return models;
}

const OtherModel* find_other_model_by_file(std::string_view file_name) {
    for (const OtherModel& m : OTHER_MODELS())
        if (m.file == file_name) return &m;
    return nullptr;
}

}  // namespace vl
