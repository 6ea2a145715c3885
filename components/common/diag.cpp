/*
 * Builds the whole tagged line in memory, then hands it to stderr, carrying on after a partial
 * write and giving up silently when a write fails.
 */
#include "common/diag.h"

#include <unistd.h>

#include <string>

namespace vl {

void diag(std::string_view area, std::string_view message) {
    std::string line;
    // The 4 counts the opening bracket, the closing bracket with its space, and the newline.
    line.reserve(area.size() + message.size() + 4);
    line += '[';
    line += area;
    line += "] ";
    line += message;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace vl
