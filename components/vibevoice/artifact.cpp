/*
 * Turns artifact names into paths that stay below a pack folder, and checks the files there
 * against their listed size and digest. verify_artifact resolves each name through
 * artifact_relative_path before touching the disk, and calls sha256_file only when hashes are
 * wanted.
 */
#include "vibevoice/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/process.h"

namespace vl {

namespace fs = std::filesystem;

std::optional<fs::path> artifact_relative_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (separator(name.front())) return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
    fs::path out;
    bool first = true;
    size_t start = 0;
    // The bound is inclusive so that a trailing separator yields one last empty part, which is
    // dropped. For example, "a\b//c/" becomes a/b/c.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        std::string_view part = name.substr(start, end - start);
        if (part == ".." || (first && part == ".")) return std::nullopt;
        // A part holds no separator, so appending it cannot replace the path built so far, as
        // appending an absolute path would.
        if (!part.empty() && part != ".") out /= std::string(part);
        first = false;
        start = end + 1;
    }
    return out;
}

Result<> verify_artifact(const std::vector<Artifact>& files, const fs::path& folder, bool check_hashes) {
    for (const Artifact& file : files) {
        auto relative = artifact_relative_path(file.name);
        if (!relative) return fail("invalid artifact path");
        fs::path path = folder / *relative;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail("missing " + file.name);
        // The size is compared even without hashing, and comes first because it spares reading a
        // large file that is already known to be wrong.
        if (static_cast<uint64_t>(st.st_size) != file.bytes) return fail("wrong size for " + file.name);
        if (!check_hashes) continue;
        auto digest = sha256_file(path);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != file.sha256) return fail("checksum failed for " + file.name);
    }
    return {};
}

// Memory use stays at one buffer whatever the file size, and the context is freed on every return
// path.
Result<std::string> sha256_file(const fs::path& path) {
    auto opened = open_regular_file(path);
    if (!opened) return fail(opened.error());
    UniqueFd fd = std::move(*opened);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    std::vector<unsigned char> piece(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            // A read interrupted by a signal has consumed nothing, so it is simply repeated.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("SHA-256 is not available");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", and the 32 bytes give 64 characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace vl
