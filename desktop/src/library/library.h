// The session library: sessions and their transcript lines in "library.db" (SQLite with an
// FTS5 index over the lines), the records the pages receive, and the library commands.
//
// Every operation takes the one `Library` lock for its whole run, opens the database on first
// use and runs its statements in autocommit mode. Failures come back as the text the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct sqlite3;

namespace vl {

// "<local data folder>/library.db"; the path resolver's text when the folder is unknown.
Result<std::filesystem::path> library_db_path();

// Opens (and creates, upgrades) the database at library_db_path().
Result<sqlite3*> open_library();
Result<sqlite3*> open_library_at(const std::filesystem::path& db_path);

// The handle of the session database: one lock over an optional open connection. Created
// closed; the first operation opens it. One exists per process, beside the application state.
class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // Runs `body(sqlite3*)` under the lock on the open connection, opening it first when the
    // handle is closed. `body` returns a Result; a failed open is returned in its place.
    template <class Body>
    auto run(Body&& body) -> decltype(body(static_cast<sqlite3*>(nullptr))) {
        std::lock_guard lock(mutex_);
        if (!db_) {
            auto opened = open_library();
            if (!opened) return fail(opened.error());
            db_ = *opened;
        }
        return body(db_);
    }

    // Closes the connection, if any, and leaves the handle closed.
    void close();
    bool is_open();

private:
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// One session in the list or in search results.
struct SessionSummary {
    int64_t id = 0;
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> source;
    int64_t created_at = 0;
    std::optional<int64_t> duration_ms;
    std::optional<int64_t> words;
    bool has_summary = false;
    bool translated = false;
    std::optional<std::string> tags;
    std::optional<std::string> snippet;
    std::optional<int64_t> line_id;
};

// One stored transcript line.
struct LibraryLine {
    std::optional<int64_t> epoch;
    std::optional<double> start_sec;
    std::optional<double> end_sec;
    int64_t id = 0;
    std::optional<int64_t> at;
    std::optional<int64_t> speaker;
    std::string text;
    std::optional<std::string> translation;
};

// One session with all its lines.
struct SessionDetail {
    SessionSummary session;
    std::optional<std::string> summary;
    std::vector<LibraryLine> lines;
};

// JSON with the keys in the records' fixed order; absent values are null.
nlohmann::ordered_json to_json(const SessionSummary& s);
nlohmann::ordered_json to_json(const LibraryLine& l);
nlohmann::ordered_json to_json(const SessionDetail& d);
nlohmann::ordered_json to_json(const std::vector<SessionSummary>& list);

// The first `max_code_points` code points of valid UTF-8 text.
std::string_view cut_code_points(std::string_view text, size_t max_code_points);

// The FTS5 match expression for a search text: every word quoted, the last one a prefix.
// Empty when the text holds no usable word.
std::string search_match_expression(std::string_view query);

// The wall clock in whole Unix milliseconds; 0 before 1970.
int64_t unix_millis_now();

// --- Recording sessions and lines --------------------------------------------------------

struct NewLine {
    int64_t session = 0;
    std::optional<int64_t> at;
    std::optional<int64_t> speaker;
    std::string text;
    std::optional<int64_t> epoch;
    std::optional<double> start_sec;
    std::optional<double> end_sec;
};

Result<int64_t> library_start_session(Library& library, const std::string& kind,
                                      const std::optional<std::string>& source);
Result<int64_t> library_add_line(Library& library, const NewLine& line);
Result<> library_set_speaker(Library& library, int64_t line, std::optional<int64_t> speaker);
Result<> library_set_translation(Library& library, int64_t line, const std::string& text);
// True when the session has lines and was kept; false when it was deleted (or never existed).
Result<bool> library_end_session(Library& library, int64_t session, std::optional<int64_t> duration_ms,
                                 std::optional<int64_t> words);

// --- Browsing and searching --------------------------------------------------------------

// The 500 newest sessions, each with the start of its first line as snippet.
Result<std::vector<SessionSummary>> list_sessions(Library& library);
Result<std::vector<SessionSummary>> library_list(Library& library);
// Sessions whose lines match every word (the last as a prefix); 200 newest at most.
Result<std::vector<SessionSummary>> library_search(Library& library, std::string_view query);
Result<SessionDetail> library_get(Library& library, int64_t session);

// --- Editing, deleting and retention -----------------------------------------------------

Result<> library_rename(Library& library, int64_t session, std::string_view title);
Result<> library_set_tags(Library& library, int64_t session, std::string_view tags);
Result<> library_set_summary(Library& library, int64_t session, const std::string& summary);
Result<> library_delete(Library& library, int64_t session);

// now_ms − days × 24 h, in signed 64-bit milliseconds.
int64_t retention_cutoff(int64_t now_ms, uint32_t days);
// Deletes sessions created before `cutoff` and every line left without a session.
Result<> prune_sessions_before(Library& library, int64_t cutoff);
// The start-up retention step: nothing when `auto_delete_days` is absent or 0 (the database is
// then not opened); failures are dropped silently.
void prune_old_sessions(Library& library, std::optional<uint32_t> auto_delete_days);

}  // namespace vl
