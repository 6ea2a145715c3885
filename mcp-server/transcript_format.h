// The transcript outputs of the transcribe_audio tool: plain text, SRT subtitles, engine JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vl::mcp {

// Turns the engine's JSON result for one clip into the tool's text. "json" hands the engine text
// back unchanged; "srt" builds subtitles from the word times; every other value gives plain text.
Result<std::string> format_transcript(std::string_view engine_json, std::string_view format);

// "HH:MM:SS,mmm" of a time in seconds: negative times are 0, milliseconds rounded half away from
// zero, hours never wrapped.
std::string srt_timestamp(double seconds);

}  // namespace vl::mcp
