// "--speaker-worker" without the application around it: the arguments are the runtime folder and
// the model file, as the DIAR_WORKER convention passes them.
#include <string>
#include <vector>

#include "worker.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return vl::diar::run_speaker_worker(args);
}
