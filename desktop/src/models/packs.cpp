#include "models/packs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "common/process.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// No archive may unpack to more than this, whatever its entries declare.
constexpr uint64_t max_unpacked_bytes = uint64_t(4) << 30;

enum class Layout { flat, folders };

struct PackTexts {
    const char* bad_pack;   // "bad engine pack: "
    const char* bad_entry;  // "bad entry in engine pack"
};

PackTexts texts_for(Layout layout) {
    if (layout == Layout::flat) return {"bad engine pack: ", "bad entry in engine pack"};
    return {"bad voice pack: ", "bad entry in voice pack"};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The Unix file type and permission bits an entry carries, when it was made on Unix.
std::optional<uint32_t> unix_mode(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
        return std::nullopt;
    return attributes >> 16;
}

// A file being written under a name of its own beside its output path: created fresh with a
// name no other file has (so never one that an entry of the archive has installed), removed
// again unless it was renamed into place.
class TemporaryFile {
public:
    static Result<TemporaryFile> create(const fs::path& output) {
        TemporaryFile tmp;
        // Short, so that an entry of the longest legal name can be written too.
        std::string pattern = (output.parent_path() / ".unpack-XXXXXX.part").string();
        tmp.fd_.reset(::mkostemps(pattern.data(), 5, O_CLOEXEC));
        if (!tmp.fd_) return fail(os_error_text(errno));
        tmp.path_ = pattern;
        return tmp;
    }
    TemporaryFile(TemporaryFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Syncs and closes the file and renames it over `output`, so a power loss never leaves a
    // short file under the final name.
    Result<> commit(const fs::path& output) {
        if (::fsync(fd_.get()) != 0) return fail(os_error_text(errno));
        if (::close(fd_.release()) != 0) return fail(os_error_text(errno));
        if (::rename(path_.c_str(), output.c_str()) != 0) return fail(os_error_text(errno));
        path_.clear();
        return {};
    }

private:
    TemporaryFile() = default;
    UniqueFd fd_;
    std::string path_;
};

// Writes one entry, no more than its declared size, to a temporary file and renames it over
// the output path. On any failure the temporary file is removed.
Result<> write_entry(zip_t* za, zip_uint64_t index, uint64_t declared, bool executable, const fs::path& output,
                     const PackTexts& texts) {
    Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) return fail(zip_error_strerror(zip_get_error(za)));
    auto tmp = TemporaryFile::create(output);
    if (!tmp) return fail(tmp.error());

    std::vector<char> piece(1 << 20);
    uint64_t written = 0;
    for (;;) {
        zip_int64_t n = zip_fread(entry.get(), piece.data(), piece.size());
        if (n < 0) return fail(zip_file_strerror(entry.get()));
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        if (written > declared) return fail(texts.bad_entry);
        if (auto w = write_all(tmp->fd(), std::string_view(piece.data(), static_cast<size_t>(n))); !w) return w;
    }
    if (written != declared) return fail(texts.bad_entry);
    if (::fchmod(tmp->fd(), executable ? 0755 : 0644) != 0) return fail(os_error_text(errno));
    return tmp->commit(output);
}

Result<> install_pack(const fs::path& archive, const fs::path& destination, Layout layout,
                      std::span<const std::string_view> markers) {
    PackTexts texts = texts_for(layout);
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(texts.bad_pack) + "not a regular file");
    int code = 0;
    Archive za(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
    if (!za) return fail(texts.bad_pack + zip_error_text(code));
    fd.release();  // the archive owns it now

    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::vector<zip_stat_t> stats(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    uint64_t unpacked = 0;
    for (zip_uint64_t i = 0; i < stats.size(); ++i) {
        if (zip_stat_index(za.get(), i, 0, &stats[i]) != 0 || !(stats[i].valid & ZIP_STAT_NAME) ||
            !(stats[i].valid & ZIP_STAT_SIZE))
            return fail(texts.bad_pack + std::string(zip_error_strerror(zip_get_error(za.get()))));
        // Declared sizes are summed without wrapping: each must fit in what the cap leaves.
        if (stats[i].size > max_unpacked_bytes - unpacked)
            return fail(texts.bad_pack + std::string("larger than 4 GiB unpacked"));
        unpacked += stats[i].size;
    }

    std::error_code ec;
    if (fs::create_directories(destination, ec); ec) return fail(os_error_text(ec.value()));

    // The files that tell the pack is installed are written last, once every other file is in
    // place: an installation that fails before then does not count as installed.
    struct Deferred {
        zip_uint64_t index;
        fs::path output;
        bool executable;
    };
    std::vector<Deferred> markers_last;
    auto is_marker = [&](const fs::path& output) {
        return std::ranges::any_of(markers, [&](std::string_view m) { return output == destination / m; });
    };
    for (zip_uint64_t i = 0; i < stats.size(); ++i) {
        std::string_view name = stats[i].name;
        bool folder = !name.empty() && is_separator(name.back());
        if (folder && layout == Layout::flat) continue;
        std::optional<uint32_t> mode = unix_mode(za.get(), i);
        if (mode) {
            uint32_t type = *mode & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR) return fail(texts.bad_entry);
        }
        auto relative = safe_entry_path(name);
        if (!relative) return fail(texts.bad_entry);
        fs::path output;
        if (layout == Layout::flat) {
            if (relative->empty()) return fail(texts.bad_entry);
            output = destination / relative->filename();
        } else {
            output = destination / *relative;
            if (folder) {
                if (fs::create_directories(output, ec); ec) return fail(os_error_text(ec.value()));
                continue;
            }
            if (relative->empty()) return fail(texts.bad_entry);
            if (fs::create_directories(output.parent_path(), ec); ec) return fail(os_error_text(ec.value()));
        }
        bool executable = mode && (*mode & 0111) != 0;
        if (is_marker(output)) {
            markers_last.push_back({i, std::move(output), executable});
            continue;
        }
        if (auto ok = write_entry(za.get(), i, stats[i].size, executable, output, texts); !ok) return ok;
    }
    for (const Deferred& d : markers_last)
        if (auto ok = write_entry(za.get(), d.index, stats[d.index].size, d.executable, d.output, texts); !ok) return ok;
    return {};
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view raw_name) {
    if (raw_name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!raw_name.empty() && is_separator(raw_name.front())) return std::nullopt;
    if (raw_name.size() >= 2 && std::isalpha(static_cast<unsigned char>(raw_name[0])) && raw_name[1] == ':')
        return std::nullopt;
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= raw_name.size()) {
        size_t end = start;
        while (end < raw_name.size() && !is_separator(raw_name[end])) ++end;
        std::string_view part = raw_name.substr(start, end - start);
        if (part == "..") {
            if (names.empty()) return std::nullopt;
            names.pop_back();
        } else if (!part.empty() && part != ".") {
            names.push_back(part);
        }
        start = end + 1;
    }
    fs::path out;
    for (auto part : names) out /= std::string(part);
    return out;
}

Result<> install_engine_pack(const fs::path& archive, const fs::path& destination,
                             std::span<const std::string_view> markers) {
    return install_pack(archive, destination, Layout::flat, markers);
}

Result<> install_voice_pack(const fs::path& archive, const fs::path& destination,
                            std::span<const std::string_view> markers) {
    return install_pack(archive, destination, Layout::folders, markers);
}

}  // namespace vl
