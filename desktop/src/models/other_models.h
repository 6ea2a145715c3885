// The extra speech models of the catalogue, as the speech engine code looks them up: by the
// file name of a model path. The rest of each catalogue record comes with the catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl {

// Which speech engine runs a model.
enum class SpeechEngineKind { whisper_ggml, vibevoice, parakeet_gguf };

struct OtherModel {
    std::string id;
    std::vector<std::string> languages;  // the languages the model is tuned for; none = many
    SpeechEngineKind engine;
    std::string file;                    // the model's main file name
};

// Built once on first use, then read-only: the VibeVoice entry, then the registry's entries.
const std::vector<OtherModel>& OTHER_MODELS();

// The first entry whose `file` equals `file_name` byte for byte, or null.
const OtherModel* find_other_model_by_file(std::string_view file_name);

}  // namespace vl
