// velloran-decoder: decodes one audio file for the application or velloran-mcp, in a process of
// its own (audio-util/decoder_child.h).
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio-util/decoder_child.h"

namespace {

int decode_file(std::span<const std::string> args) {
#ifdef VELLORAN_DECODER_CRASH_SWITCH
    // The tests' build of the program: a file whose name starts with "decoder-crash" ends it as
    // a crash inside FFmpeg would.
    if (args.size() == 3 && std::filesystem::path(args[2]).filename().string().starts_with("decoder-crash")) {
        rlimit no_core{0, 0};
        (void)::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGSEGV, SIG_DFL);  // past a sanitizer's own handler
        ::raise(SIGSEGV);
    }
#endif
    return vl::run_decoder_program(args);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() == 1 && args[0] == "--serve") return vl::run_decoder_server(decode_file);
    return decode_file(args);
}
