#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/process.h"

namespace vl {

namespace fs = std::filesystem;

Result<> write_file_atomically(const fs::path& path, std::string_view content) {
    return write_file_atomically(path, [&](int fd) { return write_all(fd, content); });
}

Result<> write_file_atomically(const fs::path& path, const std::function<Result<>(int fd)>& fill,
                               const std::function<void(const fs::path&)>& before_rename) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (ec) return fail(os_error_text(ec.value()));
        target = resolved;
    }
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

    // A new name per attempt: O_EXCL never opens a file some other writer is filling. The name is
    // short whatever the target's, so that a target of the longest legal name can be written.
    static std::atomic<unsigned> counter{0};
    UniqueFd fd;
    fs::path temp;
    for (int attempt = 0; !fd; ++attempt) {
        temp = folder / fmt::format(".velloran-{}-{}.tmp", ::getpid(), counter++);
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd && (errno != EEXIST || attempt > 100)) return fail(os_error_text(errno));
    }
    auto discard = [&](std::string error) {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
        return discard(os_error_text(errno));
    if (auto filled = fill(fd.get()); !filled) return discard(filled.error());
    if (::fsync(fd.get()) != 0) return discard(os_error_text(errno));
    if (::close(fd.release()) != 0) return discard(os_error_text(errno));
    if (before_rename) before_rename(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error_text(errno));

    // The new file is in place; flushing the folder makes the rename itself durable.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

}  // namespace vl
