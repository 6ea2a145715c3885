// "--speaker-worker" without the application around it: the arguments are the runtime folder and
// the model file, as the DIAR_WORKER convention passes them. With "--speaker-worker" first it is
// the worker as the application's own entry runs it; with "--start-worker" first it is the
// application side, which, after one line on standard input, starts its speaker worker from its
// own program as the application does and exits 0 once the worker has answered ready (else it
// prints the error and exits 1).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "diarization/worker.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--speaker-worker")
        return vl::diar::run_speaker_worker(std::span<const std::string>(args).subspan(1));
    if (args.size() == 3 && args[0] == "--start-worker") {
        std::string go;
        std::getline(std::cin, go);
        unsetenv("DIAR_WORKER");
        auto client = vl::diar::start_speaker_worker(args[1], args[2]);
        if (!client) {
            std::printf("%s\n", client.error().c_str());
            return 1;
        }
        return 0;
    }
    return vl::diar::run_speaker_worker(args);
}
