/*
 * Adds up the disk space of models, runtime and session database, and erases them together with
 * the settings. Both jobs work on a DataPlaces record, where an absent path means that place is
 * skipped. Measuring counts whatever it cannot read as 0, so it has no failure to report. Erasing
 * checks for idleness and closes the database before it touches a file, and resets the current
 * settings last.
 */
#include "library/storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/paths.h"
#include "library/library.h"
#include "models/llm_files.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

// `walking` holds the folders on the way down to `folder`, so a link back to one of them is
// counted as nothing rather than entered again.
uint64_t walk(const fs::path& folder, std::vector<FolderId>& walking) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    struct stat self {};
    // The id is taken from the open descriptor, so it belongs to the folder being read even if the
    // path changes meanwhile. If this fails nothing is pushed, and the pop at the end is skipped
    // to match.
    const bool known = ::fstat(::dirfd(dir), &self) == 0;
    if (known) walking.emplace_back(self.st_dev, self.st_ino);

    uint64_t total = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = folder / entry->d_name;
        struct stat target {};
        // stat follows links, so a link to a folder is entered; a dangling link fails here and
        // lstat below counts its own size.
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            FolderId id{target.st_dev, target.st_ino};
            // With a/b linking to a, the list holds a's id when b is met, so b adds 0. Two sibling
            // links to one outside folder are both counted in full, as neither is on the way down
            // to the other.
            if (std::find(walking.begin(), walking.end(), id) == walking.end()) total += walk(path, walking);
            continue;
        }
        struct stat own {};
        if (::lstat(path.c_str(), &own) == 0) total += static_cast<uint64_t>(own.st_size);
    }
    ::closedir(dir);
    if (known) walking.pop_back();
    return total;
}

uint64_t file_length(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// A folder's tree, or what walk() counts for an entry that is no folder.
uint64_t entry_size(const fs::path& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return dir_size(path);
    struct stat own {};
    return ::lstat(path.c_str(), &own) == 0 ? static_cast<uint64_t>(own.st_size) : 0;
}

// Appends to the name itself: "library.db" gives "library.db-wal", where operator/ would name an
// entry inside a folder.
fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const StorageInfo& info) {
    nlohmann::ordered_json j;
    j["modelsBytes"] = info.models_bytes;
    j["libraryBytes"] = info.library_bytes;
    j["runtimeBytes"] = info.runtime_bytes;
    return j;
}

DataPlaces resolve_data_places() {
    DataPlaces places;
    if (auto local = local_data_dir()) {
        places.models_dir = *local / "models";
        places.llm_dir = *local / "llm";
    }
    if (auto db = library_db_path()) places.library_db = *db;
    if (auto roaming = roaming_data_dir()) places.settings_file = *roaming / "settings.json";
    return places;
}

uint64_t dir_size(const fs::path& folder) {
    std::vector<FolderId> walking;
    return walk(folder, walking);
}

StorageInfo storage_info(const DataPlaces& places) {
    StorageInfo info;
    if (places.models_dir) info.models_bytes += dir_size(*places.models_dir);
    if (places.llm_dir) {
        const uint64_t folder = dir_size(*places.llm_dir);
        uint64_t downloads = 0;
        for (const fs::path& path : llm_downloads(*places.llm_dir)) downloads += entry_size(path);
        // The folder may change between the two walks.
        downloads = std::min(downloads, folder);
        info.models_bytes += downloads;
        // The subtraction is unsigned and relies on the clamp: a folder of 900 bytes with 950 of
        // downloads gives 0 here instead of wrapping round; with 600 it gives 300.
        info.runtime_bytes = folder - downloads;
    }
    if (places.library_db) {
        info.library_bytes = file_length(*places.library_db) + file_length(with_suffix(*places.library_db, "-wal")) +
                             file_length(with_suffix(*places.library_db, "-shm"));
    }
    return info;
}

StorageInfo storage_info() { return storage_info(resolve_data_places()); }

Result<> delete_all_data(Library* library, const DeleteAllDataSteps& steps, const DataPlaces& places) {
    if (auto idle = steps.ensure_idle(); !idle) return idle;

    // Releases the database files before they are removed below; a later operation on the handle
    // opens a new connection.
    if (library) library->close();

    std::error_code ec;
    if (places.models_dir && fs::exists(*places.models_dir, ec)) {
        fs::remove_all(*places.models_dir, ec);
        if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }

    if (auto removed = steps.delete_ai_models(); !removed) return removed;

    if (places.llm_dir) fs::remove_all(*places.llm_dir, ec);

    if (places.library_db) {
        fs::remove(*places.library_db, ec);
        fs::remove(with_suffix(*places.library_db, "-wal"), ec);
        fs::remove(with_suffix(*places.library_db, "-shm"), ec);
    }

    if (places.settings_file) fs::remove(*places.settings_file, ec);

    steps.reset_settings();
    return {};
}

}  // namespace vl
