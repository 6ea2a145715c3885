#include "hq_voice.h"

namespace vl {

// This build synthesizes with the basic voice only; the higher-quality voice loads nothing yet.
Result<HqVoiceEngine> load_hq_voice(const std::filesystem::path& pack_dir) {
    (void)pack_dir;
    return fail("the higher-quality voice is not available in this version");
}

}  // namespace vl
