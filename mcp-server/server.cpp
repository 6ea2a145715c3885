/*
 * Declares the one tool clients can call, ties it to the transcription code and hands the finished
 * server to the stdio loop, which blocks until input ends.
 */
#include "mcp-server/server.h"

#include "mcp-server/transcribe_tool.h"

namespace vl::mcp {

using nlohmann::json;

// The handler does not rely on this schema: it checks path itself, and a language or format that
// is not a string counts as left out.
ToolSpec transcribe_audio_spec() {
    json schema = {
        {"properties",
         {
             {"format",
              {{"description", "Output format. Default 'text'."},
               {"enum", json::array({"text", "srt", "json"})},
               {"type", "string"}}},
             {"language",
              {{"description", "Spoken language locale, e.g. 'en', 'de', 'ja'. Omit for automatic detection."},
               {"type", "string"}}},
             {"path", {{"description", "Absolute path of the audio file to transcribe."}, {"type", "string"}}},
         }},
        {"required", json::array({"path"})},
        {"type", "object"},
    };
    return ToolSpec{
        "transcribe_audio",
        "Transcribe an audio file (wav, mp3, m4a, aac, flac, ogg) to text using the local Velloran speech model. "
        "Runs fully offline; the file never leaves this machine. Returns plain text by default; 'srt' returns "
        "subtitles with timestamps; 'json' returns per-word timestamps and confidences.",
        std::move(schema),
    };
}

int mcp_main() {
    McpServer server;
    server.tools.push_back(transcribe_audio_spec());
    server.name = server_name;
    server.version = server_version;
    server.instructions = server_instructions;
    // The slot lives inside the closure, so the engine one call loads is still there for the next;
    // mutable is what lets a call fill it.
    server.handler = [slot = EngineSlot{}](const std::string& name, json arguments) mutable {
        return handle_transcribe_audio(slot, name, std::move(arguments));
    };
    serve_stdio(std::move(server));
    return 0;
}

}  // namespace vl::mcp
