/*
 * Turns a path into the file's bytes, judging the file by its open descriptor and not by its name.
 * read_regular_file opens through open_regular_file, compares the reported size with the limit,
 * then lets read_at_most hold the same limit on the bytes that really arrive.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace vl {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    // c_str() ends at the first NUL, so a name with one inside would open a different, shorter
    // path.
    if (name.find('\0') != std::string::npos) return fail(os_error_text(ENOENT));
    // The open itself must not wait: opening a FIFO for reading blocks until a writer comes.
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was wanted for the open alone; the other status flags are kept.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return fd;
}

Result<std::string> read_at_most(int fd, size_t max_bytes, std::string out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return out;
        // The room left is computed by subtraction, so nothing can overflow, and min keeps it at
        // zero if `out` came in above the limit. With 10 bytes held and a limit of 12, a read of 3
        // fails because 3 > 2.
        if (size_t(n) > max_bytes - std::min(out.size(), max_bytes)) return fail(std::string(input_too_long));
        out.append(buffer, static_cast<size_t>(n));
    }
}

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    auto fd = open_regular_file(path);
    if (!fd) return fail(fd.error());
    const auto too_large = [&] { return fail(fmt::format("{} is larger than {} bytes", path.filename().string(), max_bytes)); };
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(os_error_text(errno));
    // Tested before reserve, so an oversized file causes no large allocation.
    if (uint64_t(st.st_size) > max_bytes) return too_large();
    std::string text;
    text.reserve(size_t(st.st_size));
    auto read = read_at_most(fd->get(), max_bytes, std::move(text));
    if (!read && read.error() == input_too_long) return too_large();
    return read;
}

}  // namespace vl
