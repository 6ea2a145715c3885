// velloran-mcp's identity, its one tool declaration and the program entry.
#pragma once

#include "mcp-server/mcp.h"

namespace vl::mcp {

inline constexpr const char* server_name = "velloran";
inline constexpr const char* server_version = "0.1.0";
inline constexpr const char* server_instructions =
    "Velloran transcribes audio files locally on this machine. Nothing is uploaded. Pass absolute file paths. "
    "The first call loads the speech model and can take a few seconds.";

ToolSpec transcribe_audio_spec();

// Builds the server with the transcribe_audio handler and serves standard input; returns 0.
int mcp_main();

}  // namespace vl::mcp
