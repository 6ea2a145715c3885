/*
 * Turns one engine result into the text a tool call returns. JSON output leaves before any
 * parsing; otherwise the first clip is taken out of the parsed array, and either its words are
 * grouped into numbered cues or its text is cleaned. No state is kept between calls.
 */
#include "mcp-server/transcript_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_strict.h"
#include "common/text.h"
#include "speech-engine/speech_engine.h"

namespace vl::mcp {
namespace {

using nlohmann::json;

// Trimming comes second, so white space left at either end by a removed tag goes too.
std::string clean_text(std::string_view text) { return std::string(trim_white_space(strip_engine_tags(text))); }

struct SrtCue {
    std::string text;
    double start;
    double end;
};

double number_or(const json& object, const char* key, double fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

Result<std::string> subtitles(const json& clip) {
    if (!clip.is_object()) return fail("the engine returned no word timestamps");
    auto words = clip.find("words");
    if (words == clip.end() || !words->is_array()) return fail("the engine returned no word timestamps");
    std::vector<SrtCue> cues;
    for (const auto& word : *words) {
        std::string text;
        if (word.is_object()) {
            auto w = word.find("w");
            if (w != word.end() && w->is_string()) text = clean_text(w->get_ref<const std::string&>());
        }
        // Words without usable text are dropped before their times are read, so they neither open
        // nor stretch a cue.
        if (text.empty()) continue;
        double start = number_or(word, "start", 0.0);
        double end = number_or(word, "end", start);
        // The length is tested before the word is added, so a cue may pass 60 bytes: 58 plus a
        // space and five letters gives 64, and the next word opens a new cue. With a cue from 1.0
        // to 5.5, a word ending at 6.2 would span 5.2 seconds and also starts a new one.
        if (cues.empty() || start - cues.back().end > 0.8 || end - cues.back().start > 5.0 ||
            cues.back().text.size() > 60) {
            cues.push_back({std::move(text), start, end});
            continue;
        }
        SrtCue& cue = cues.back();
        // A word that ends before the cue's end (bad engine times) never moves the end back, so
        // no cue can end before it starts.
        cue.end = std::max(cue.end, end);
        cue.text += ' ';
        cue.text += text;
    }
    std::string out;
    size_t number = 1;
    for (const auto& cue : cues)
        fmt::format_to(std::back_inserter(out), "{}\n{} --> {}\n{}\n\n", number++, srt_timestamp(cue.start),
                       srt_timestamp(cue.end), cue.text);
    return out;
}

}  // namespace

std::string srt_timestamp(double seconds) {
    // Rounding precedes the split into fields so that it carries: 59.9996 becomes 60000 ms, shown
    // as 00:01:00,000. fmax turns NaN into 0.
    double ms = std::round(std::fmax(seconds, 0.0) * 1000.0);
    // Converting a double beyond the integer's range is undefined, so huge and infinite times are
    // capped first.
    uint64_t total = std::isnan(ms) ? 0 : ms >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
    return fmt::format("{:02}:{:02}:{:02},{:03}", total / 3600000, (total / 60000) % 60, (total / 1000) % 60,
                       total % 1000);
}

Result<std::string> format_transcript(std::string_view engine_json, std::string_view format) {
    if (format == "json") return std::string(engine_json);
    auto parsed = vl::json::parse(engine_json);
    if (!parsed) return fail("engine returned invalid JSON: " + parsed.error().text());
    json value = std::move(*parsed);
    // An empty array stays as it is: subtitles then fail, while plain text comes out empty.
    if (value.is_array() && !value.empty()) {
        json first = std::move(value[0]);
        value = std::move(first);
    }
    if (format == "srt") return subtitles(value);
    std::string text;
    if (value.is_object()) {
        auto it = value.find("text");
        if (it != value.end() && it->is_string()) text = it->get<std::string>();
    }
    return clean_text(text);
}

}  // namespace vl::mcp
