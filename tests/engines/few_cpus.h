// Whisper runs with as many threads as the process may use processors; ggml's threads wait
// for each other by spinning, which crawls when parallel tests share the machine. Tests that
// decode keep their process on two processors.
#pragma once

#include <sched.h>

namespace {

inline const bool pinned_to_two_processors = [] {
    cpu_set_t current, two;
    if (sched_getaffinity(0, sizeof current, &current) != 0) return false;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &current)) CPU_SET(cpu, &two), ++kept;
    return sched_setaffinity(0, sizeof two, &two) == 0;
}();

}  // namespace
