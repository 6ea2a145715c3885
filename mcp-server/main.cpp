// velloran-mcp: an MCP server on standard input and output with one tool, transcribe_audio.
#include <unistd.h>

#include <exception>
#include <string>

#include "audio-util/decode.h"
#include "common/diag.h"
#include "mcp-server/server.h"

namespace {

// An internal fault nothing handles ends the process with 101, after one line on stderr.
[[noreturn]] void on_terminate() {
    std::string what = "unknown fault";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    vl::diag("velloran-mcp", "internal error: " + what);
    _exit(101);
}

}  // namespace

int main() {
    std::set_terminate(on_terminate);
    vl::init_audio_decoding();
    return vl::mcp::mcp_main();
}
