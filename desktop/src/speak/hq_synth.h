// Speech from the higher-quality voice: one text chunk in, mono samples at the engine's sample
// rate out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "speak/hq_engine.h"

namespace vl {

// The text as the voice reads it: NFKD, typographic dashes, quotes and brackets folded to ASCII,
// pictographs dropped, no space before punctuation, doubled quotes collapsed, white space runs
// merged and trimmed, and a full stop added when the text does not already end in punctuation.
std::string normalize_hq_text(std::string_view text);

// The token id of every code point of `text`: indexer[code point], or -1 beyond its end.
std::vector<int64_t> hq_token_ids(const UnicodeIndexer& indexer, std::string_view text);

// Synthesizes one chunk of text in `lang` with a voice that read_voice_style has loaded. Fails
// with the runtime's error, "no output named `{}`" for a model lacking an expected output, or "the
// voice predicted an unusable duration ({} s)" for a duration that is infinite or over 60 s. A
// duration of 0, below 0 or NaN gives no samples. The noise state advances.
Result<std::vector<float>> synthesize_hq(HqEngine& engine, std::string_view text, std::string_view lang,
                                         std::string_view voice);

}  // namespace vl
