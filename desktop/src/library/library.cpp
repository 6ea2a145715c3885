/*
 * Stores sessions and their lines in a SQLite database with a full-text index, and lists,
 * searches, edits and prunes them. open_library_at opens the file and brings the schema up to
 * date; after that each operation passes a lambda to Library::run and does its SQL on the
 * connection it receives. Query rows go through Statement and RowReader into plain records, which
 * the to_json functions turn into JSON. Triggers in the schema keep the full-text index in step
 * with the lines table, so the write functions never touch it. Failures come back as text taken
 * from the connection's last error.
 */
#include "library/library.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/text.h"

namespace vl {
namespace {

// The display text of the connection's last failure.
std::string db_error(sqlite3* db) {
    // A null connection is possible when opening failed for lack of memory; the generic error text
    // is used then.
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    if (message && *message) return message;
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    return fmt::format("Error code {}: {}", code, sqlite3_errstr(code));
}

// These names appear in the column type errors; SQLITE_NULL falls to the default.
const char* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

// Describes the first invalid sequence of `bytes` as a UTF-8 decoder reports it.
std::string utf8_error_text(std::string_view bytes) {
    auto error = utf8_error(bytes);
    if (!error) return "invalid utf-8";
    // With no length given, the text ends in the middle of a sequence; otherwise the length tells
    // how many bytes are wrong.
    if (!error->error_len) return fmt::format("incomplete utf-8 byte sequence from index {}", error->valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error->error_len, error->valid_up_to);
}

// A prepared statement, finalized when it goes.
class Statement {
public:
    // Only the first statement in `sql` is compiled, since the tail pointer is null, so every
    // string passed here must hold a single statement. The length is passed along, so the view
    // need not end in a NUL.
    static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return fail(db_error(db));
        }
        return Statement(db, stmt);
    }

    // The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
    // finalized once.
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameters are numbered from 1, while the column readers below count from 0.
    Result<> bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
    Result<> bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the
        // statement runs. An empty string is bound as empty text, not as NULL.
        return check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    }
    // In the optional overloads an absent value is bound as NULL, which in an UPDATE clears the
    // column.
    Result<> bind(int index, std::optional<int64_t> value) {
        return value ? bind(index, *value) : check(sqlite3_bind_null(stmt_, index));
    }
    Result<> bind(int index, std::optional<double> value) {
        return value ? check(sqlite3_bind_double(stmt_, index, *value)) : check(sqlite3_bind_null(stmt_, index));
    }
    Result<> bind(int index, const std::optional<std::string>& value) {
        return value ? bind(index, *value) : check(sqlite3_bind_null(stmt_, index));
    }

    // True while a row is available.
    Result<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(db_error(db_));
    }

    // Steps to the end, ignoring any rows.
    Result<> execute() {
        for (;;) {
            auto more = step();
            if (!more) return fail(more.error());
            if (!*more) return {};
        }
    }

    // Column reading, each kind as the records allow it.
    Result<int64_t> integer(int i) {
        // Checks the stored type first, because SQLite would otherwise convert silently, for
        // instance reading the text "abc" as 0. NULL is an error here too; opt_integer accepts it.
        if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return type_error(i);
        return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    }
    Result<std::optional<int64_t>> opt_integer(int i) {
        int type = sqlite3_column_type(stmt_, i);
        if (type == SQLITE_NULL) return std::optional<int64_t>();
        if (type != SQLITE_INTEGER) return type_error(i);
        return std::optional<int64_t>(sqlite3_column_int64(stmt_, i));
    }
    Result<std::optional<double>> opt_real(int i) {
        int type = sqlite3_column_type(stmt_, i);
        if (type == SQLITE_NULL) return std::optional<double>();
        // Integers are accepted as well and widened, so a stored 3 reads as 3.0.
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return type_error(i);
        return std::optional<double>(sqlite3_column_double(stmt_, i));
    }
    Result<std::string> text(int i) {
        if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return type_error(i);
        // sqlite3_column_text comes before sqlite3_column_bytes so that the byte count is that of
        // the UTF-8 form. The pointer is valid only until the next step, hence the copy, and the
        // explicit length keeps embedded NULs.
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
        // SQLite stores text without checking its encoding, so invalid bytes are caught here,
        // before they reach the JSON output.
        if (!is_valid_utf8(value))
            return fail(fmt::format("Conversion error from type Text at index: {}, {}", i, utf8_error_text(value)));
        return value;
    }
    Result<std::optional<std::string>> opt_text(int i) {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
        auto value = text(i);
        if (!value) return fail(value.error());
        return std::optional<std::string>(std::move(*value));
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    Result<> check(int rc) {
        if (rc != SQLITE_OK) return fail(db_error(db_));
        return {};
    }
    std::unexpected<std::string> type_error(int i) {
        // SQLite returns a null name if it runs out of memory.
        const char* name = sqlite3_column_name(stmt_, i);
        return fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                                type_name(sqlite3_column_type(stmt_, i)), i, name ? name : ""));
    }

    // Borrowed, for error texts only; the connection must outlive the statement's use.
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Chosen over the template below when there are no values to bind.
Result<> execute(sqlite3* db, std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    return stmt->execute();
}

// Prepares `sql`, binds the values as ?1, ?2, … and runs it to the end.
template <class... Values>
Result<> execute(sqlite3* db, std::string_view sql, const Values&... values) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    int index = 0;
    // Starts as success. After the first failed bind the remaining values are skipped, so its
    // error text is the one returned.
    Result<> bound;
    // The comma fold below runs left to right, so argument order sets the numbering: passing a
    // line id and then a speaker binds them to ?1 and ?2.
    auto bind_next = [&](const auto& value) {
        if (bound) bound = stmt->bind(++index, value);
    };
    (bind_next(values), ...);
    if (!bound) return bound;
    return stmt->execute();
}

// Run in full on every open, hence IF NOT EXISTS throughout; tables come before the indexes and
// triggers that name them. foreign_keys is per connection and is what makes the cascade from
// sessions to lines work. lines_fts keeps no text of its own, so removing an entry means handing
// it the exact values that were indexed. That is why the delete commands use the same COALESCE as
// the inserts; a mismatch would corrupt the index.
constexpr const char* schema_batch[] = {
    "PRAGMA journal_mode = WAL",
    // Per connection, not stored. Under WAL a commit then waits for no flush to disk: a power loss
    // may lose the last commits, but never leaves the file corrupt.
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " title TEXT,"
    " source TEXT,"
    " created_at INTEGER NOT NULL,"
    " duration_ms INTEGER,"
    " words INTEGER,"
    " summary TEXT,"
    " tags TEXT)",
    "CREATE TABLE IF NOT EXISTS lines ("
    " id INTEGER PRIMARY KEY,"
    " session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
    " at INTEGER,"
    " speaker INTEGER,"
    " text TEXT NOT NULL,"
    " translation TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_lines_session ON lines(session_id)",
    // The list reads only its 500 newest sessions, and whether a session has a translated line
    // from the translated lines alone. Older builds open and keep these indexes unchanged.
    "CREATE INDEX IF NOT EXISTS idx_lines_translated ON lines(session_id) WHERE translation IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_sessions_created ON sessions(created_at)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS lines_fts USING fts5("
    "text, translation, content='lines', content_rowid='id')",
    "CREATE TRIGGER IF NOT EXISTS lines_ai AFTER INSERT ON lines BEGIN"
    " INSERT INTO lines_fts(rowid, text, translation)"
    " VALUES (new.id, new.text, COALESCE(new.translation, ''));"
    " END",
    "CREATE TRIGGER IF NOT EXISTS lines_ad AFTER DELETE ON lines BEGIN"
    " INSERT INTO lines_fts(lines_fts, rowid, text, translation)"
    " VALUES ('delete', old.id, old.text, COALESCE(old.translation, ''));"
    " END",
    "CREATE TRIGGER IF NOT EXISTS lines_au AFTER UPDATE ON lines BEGIN"
    " INSERT INTO lines_fts(lines_fts, rowid, text, translation)"
    " VALUES ('delete', old.id, old.text, COALESCE(old.translation, ''));"
    " INSERT INTO lines_fts(rowid, text, translation)"
    " VALUES (new.id, new.text, COALESCE(new.translation, ''));"
    " END",
};

// Columns that later versions added to `lines`, in the order they are appended.
constexpr std::pair<const char*, const char*> upgrade_columns[] = {
    {"asr_epoch", "INTEGER"},
    {"start_sec", "REAL"},
    {"end_sec", "REAL"},
};

Result<> prepare_schema(sqlite3* db) {
    // Set first because the statements below may meet another connection's lock; SQLite then waits
    // up to 5 seconds before reporting that it is busy.
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail(db_error(db));
    for (const char* sql : schema_batch) {
        auto done = execute(db, sql);
        if (!done) return done;
    }
    std::vector<std::string> names;
    {
        // The enclosing block finalizes this statement before the ALTER TABLE statements change
        // the table it describes.
        auto info = Statement::prepare(db, "PRAGMA table_info(lines)");
        if (!info) return fail(info.error());
        for (;;) {
            auto row = info->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            // Column 1 of table_info is the column's name.
            auto name = info->text(1);
            if (!name) return fail(name.error());
            names.push_back(std::move(*name));
        }
    }
    // CREATE TABLE above lacks these columns, so a new database gets them here as well. They have
    // no default, and rows written earlier read as NULL. SQL cannot bind identifiers, so the names
    // are formatted in from the constant table.
    for (auto [name, type] : upgrade_columns) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        auto added = execute(db, fmt::format("ALTER TABLE lines ADD COLUMN {} {}", name, type));
        if (!added) return added;
    }
    return {};
}

// The order is a contract with map_session_row, which reads columns 0 to 9 by position; queries
// append their own column as number 10. Every query using this list must alias sessions as `s`. It
// has to stay above those queries, because the strings in a file are initialized from top to
// bottom.
const std::string session_columns =
    "s.id, s.kind, s.title, s.source, s.created_at, s.duration_ms, s.words, s.summary, s.tags, "
    "EXISTS(SELECT 1 FROM lines l WHERE l.session_id = s.id AND l.translation IS NOT NULL)";

// The first line is the one with the lowest id. A session without lines gets NULL there, and so no
// snippet.
const std::string list_sql = "SELECT " + session_columns +
                             ", (SELECT text FROM lines l WHERE l.session_id = s.id ORDER BY l.id LIMIT 1)"
                             " FROM sessions s ORDER BY s.created_at DESC LIMIT 500";

// The matching sessions: the first 2000 matching lines grouped by session, the 200 newest.
const std::string search_sql = "SELECT " + session_columns +
                               ", m.lid"
                               " FROM (SELECT l.session_id AS sid, l.id AS lid"
                               " FROM lines_fts"
                               " JOIN lines l ON l.id = lines_fts.rowid"
                               " WHERE lines_fts MATCH ?1"
                               " LIMIT 2000) m"
                               " JOIN sessions s ON s.id = m.sid"
                               " GROUP BY s.id"
                               " ORDER BY s.created_at DESC LIMIT 200";

// FTS5 makes a snippet from the row's own columns and the match expression alone. So the kept
// lines are copied into a small full-text table of the connection's temporary schema and their
// snippets are taken there: only the kept rows get one, and the library's matches (for a short
// prefix, most of the library) are not walked a second time.
constexpr const char* snippet_table_batch[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_hits USING fts5(text, translation)",
    "DELETE FROM temp.search_hits",
};
// The line's id becomes the rowid, which lets add_snippets match each excerpt to its session row.
constexpr const char* snippet_copy_sql =
    "INSERT INTO temp.search_hits(rowid, text, translation)"
    " SELECT id, text, COALESCE(translation, '') FROM lines WHERE id = ?1";
// Column -1 lets FTS5 choose the column with the better match. Matched terms are put in square
// brackets, and an excerpt has at most 12 tokens.
constexpr const char* snippet_sql =
    "SELECT rowid, snippet(search_hits, -1, '[', ']', '…', 12) FROM temp.search_hits WHERE search_hits MATCH ?1";

const std::string one_session_sql = "SELECT " + session_columns + " FROM sessions s WHERE s.id = ?1";

// map_line_row reads these columns by position. Lines come in id order, not by their `at` value,
// which may be NULL.
constexpr const char* lines_sql =
    "SELECT id, at, speaker, text, translation, asr_epoch, start_sec, end_sec FROM lines"
    " WHERE session_id = ?1 ORDER BY id";

// Reads the columns of one row in order and keeps the first failure, so that a mapper reads
// every field plainly and checks once at the end.
class RowReader {
public:
    // The statement must be on a row and stay there until the mapper is done.
    explicit RowReader(Statement& row) : row_(row) {}

    int64_t integer(int i) { return take(row_.integer(i)); }
    std::optional<int64_t> opt_integer(int i) { return take(row_.opt_integer(i)); }
    std::optional<double> opt_real(int i) { return take(row_.opt_real(i)); }
    std::string text(int i) { return take(row_.text(i)); }
    std::optional<std::string> opt_text(int i) { return take(row_.opt_text(i)); }

    // The record, or the first column's failure.
    template <class Record>
    Result<Record> finish(Record record) {
        // A mapper has to return through here: after a failed column the record holds default
        // values that must not be used.
        if (error_) return fail(*error_);
        return record;
    }

private:
    // On failure it returns a default value so that the mapper can carry on. If columns 1 and 4
    // are both bad, the error for column 1 is reported.
    template <class T>
    T take(Result<T> value) {
        if (value) return std::move(*value);
        if (!error_) error_ = value.error();
        return T{};
    }

    Statement& row_;
    std::optional<std::string> error_;
};

// Columns 0 to 9 of the session column list.
Result<SessionSummary> map_session_row(Statement& row) {
    RowReader r(row);
    SessionSummary s;
    s.id = r.integer(0);
    s.kind = r.text(1);
    s.title = r.opt_text(2);
    s.source = r.opt_text(3);
    s.created_at = r.integer(4);
    s.duration_ms = r.opt_integer(5);
    s.words = r.opt_integer(6);
    // Only presence is kept, and an empty summary counts as present. The text is still read and
    // checked, so invalid UTF-8 in it fails the row.
    s.has_summary = r.opt_text(7).has_value();
    s.tags = r.opt_text(8);
    s.translated = r.integer(9) != 0;
    return r.finish(std::move(s));
}

// A list row: column 10 is the session's first line, cut to 160 code points.
Result<SessionSummary> map_list_row(Statement& row) {
    auto s = map_session_row(row);
    if (!s) return s;
    RowReader r(row);
    // Copied into a string because the cut is a view into `first`, which ends with this statement.
    if (auto first = r.opt_text(10)) s->snippet = std::string(cut_code_points(*first, 160));
    return r.finish(std::move(*s));
}

// A search row: column 10 the matching line. Its snippet is added afterwards.
Result<SessionSummary> map_search_row(Statement& row) {
    auto s = map_session_row(row);
    if (!s) return s;
    RowReader r(row);
    // The search query selects the line id outside its GROUP BY, so this is whichever of the
    // session's matching lines SQLite picks, not necessarily the first.
    s->line_id = r.opt_integer(10);
    return r.finish(std::move(*s));
}

Result<LibraryLine> map_line_row(Statement& row) {
    RowReader r(row);
    LibraryLine l;
    l.id = r.integer(0);
    l.at = r.opt_integer(1);
    l.speaker = r.opt_integer(2);
    l.text = r.text(3);
    l.translation = r.opt_text(4);
    l.epoch = r.opt_integer(5);
    l.start_sec = r.opt_real(6);
    l.end_sec = r.opt_real(7);
    return r.finish(std::move(l));
}

// Runs a prepared query and maps every row; the first failure drops the rows read so far.
template <class Record>
Result<std::vector<Record>> collect(Statement& stmt, Result<Record> (*map)(Statement&)) {
    // A query without rows succeeds with an empty list.
    std::vector<Record> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return fail(more.error());
        if (!*more) return rows;
        auto record = map(stmt);
        if (!record) return fail(record.error());
        rows.push_back(std::move(*record));
    }
}

// An excerpt with the id of the line it came from, used to pair the two lists in add_snippets.
struct LineSnippet {
    int64_t line = 0;
    std::optional<std::string> snippet;
};

Result<LineSnippet> map_snippet_row(Statement& row) {
    RowReader r(row);
    LineSnippet s;
    s.line = r.integer(0);
    s.snippet = r.opt_text(1);
    return r.finish(std::move(s));
}

// Sets each row's snippet: FTS5's excerpt of its matching line for `expression`.
Result<> add_snippets(sqlite3* db, std::vector<SessionSummary>& rows, const std::string& expression) {
    // The temporary table lives as long as the connection, so the batch also empties it of the
    // previous search's lines.
    for (const char* sql : snippet_table_batch) {
        if (auto done = execute(db, sql); !done) return done;
    }
    for (const auto& row : rows) {
        if (!row.line_id) continue;
        // One copy per session row, at most 200 given the limit in the search query.
        if (auto done = execute(db, snippet_copy_sql, *row.line_id); !done) return done;
    }
    auto stmt = Statement::prepare(db, snippet_sql);
    if (!stmt) return fail(stmt.error());
    // The same expression as in the main search, now matched against the copied lines alone.
    if (auto b = stmt->bind(1, expression); !b) return b;
    auto snippets = collect(*stmt, &map_snippet_row);
    if (!snippets) return fail(snippets.error());
    // A plain double loop is enough: 200 rows against 200 excerpts is at most 40,000 comparisons.
    // A row without a line id equals no excerpt. Moving the text out is fine because a line
    // belongs to one session, so no second row asks for it.
    for (auto& row : rows)
        for (auto& found : *snippets)
            if (row.line_id == found.line) row.snippet = std::move(found.snippet);
    return {};
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, double>) {
        // JSON has no infinity or NaN, so these become null as an absent value does.
        if (!std::isfinite(*value)) return nullptr;
    }
    return *value;
}

// Trimmed of White_Space; nothing left means none.
std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

Result<std::filesystem::path> library_db_path() {
    auto dir = local_data_dir();
    if (!dir) return fail("unknown path");
    return *dir / "library.db";
}

// On success the caller owns the connection and has to close it; on failure it is already closed
// here.
Result<sqlite3*> open_library_at(const std::filesystem::path& db_path) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));

    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time. EXRESCODE makes calls return extended result codes.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                          SQLITE_OPEN_EXRESCODE;
    // Pins the combined value: 0x2 read-write, 0x4 create, 0x40 URI, 0x8000 no mutex and 0x2000000
    // extended codes add up to 0x2008046.
    static_assert(flags == 0x2008046);
    int rc = sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db_error(db);
        // The low byte is the primary code: the extended code 526, for a path that is a directory,
        // gives 14, SQLITE_CANTOPEN. Only this error has the path added to it.
        if ((rc & 0xff) == SQLITE_CANTOPEN && db && *sqlite3_errmsg(db))
            text = fmt::format("{}: {}", sqlite3_errmsg(db), db_path.string());
        // SQLite usually hands out a connection even when opening fails, and it must be closed.
        // The message is copied first because it belongs to the connection.
        sqlite3_close(db);
        return fail(text);
    }
    auto ready = prepare_schema(db);
    if (!ready) {
        sqlite3_close(db);
        return fail(ready.error());
    }
    return db;
}

Result<sqlite3*> open_library() {
    auto path = library_db_path();
    if (!path) return fail(path.error());
    return open_library_at(*path);
}

Library::~Library() { close(); }

void Library::close() {
    std::lock_guard lock(mutex_);
    // The v2 call accepts a connection that still has unfinalized statements and frees it once
    // they are gone.
    if (db_) sqlite3_close_v2(db_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing.
    db_ = nullptr;
}

bool Library::is_open() {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

// Absent values are written as null rather than left out, so every key is present, in the order
// set here.
nlohmann::ordered_json to_json(const SessionSummary& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["kind"] = s.kind;
    j["title"] = optional_json(s.title);
    j["source"] = optional_json(s.source);
    j["createdAt"] = s.created_at;
    j["durationMs"] = optional_json(s.duration_ms);
    j["words"] = optional_json(s.words);
    j["hasSummary"] = s.has_summary;
    j["translated"] = s.translated;
    j["tags"] = optional_json(s.tags);
    j["snippet"] = optional_json(s.snippet);
    j["lineId"] = optional_json(s.line_id);
    return j;
}

nlohmann::ordered_json to_json(const LibraryLine& l) {
    nlohmann::ordered_json j;
    j["epoch"] = optional_json(l.epoch);
    j["startSec"] = optional_json(l.start_sec);
    j["endSec"] = optional_json(l.end_sec);
    j["id"] = l.id;
    j["at"] = optional_json(l.at);
    j["speaker"] = optional_json(l.speaker);
    j["text"] = l.text;
    j["translation"] = optional_json(l.translation);
    return j;
}

// Starts from the session's own object, so a detail has every key of a list entry, with the
// summary text and the lines added.
nlohmann::ordered_json to_json(const SessionDetail& d) {
    nlohmann::ordered_json j = to_json(d.session);
    j["summary"] = optional_json(d.summary);
    // Set explicitly so that a session without lines gives an empty array instead of a missing
    // key.
    j["lines"] = nlohmann::ordered_json::array();
    for (const auto& line : d.lines) j["lines"].push_back(to_json(line));
    return j;
}

nlohmann::ordered_json to_json(const std::vector<SessionSummary>& list) {
    auto j = nlohmann::ordered_json::array();
    for (const auto& s : list) j.push_back(to_json(s));
    return j;
}

// Cuts between code points, never inside one: "héllo" cut to 2 gives "hé", which is 3 bytes. The
// result is a view into `text` and must not outlive it.
std::string_view cut_code_points(std::string_view text, size_t max_code_points) {
    size_t pos = 0;
    for (size_t n = 0; n < max_code_points && pos < text.size(); ++n) next_code_point(text, pos);
    return text.substr(0, pos);
}

// Quotes each word so that FTS5 reads operators such as AND or a minus sign as plain text, and
// joins them with spaces, which FTS5 takes as "all of these". The star makes the last word a
// prefix, so results appear while it is still being typed: the query foo ba becomes "foo" "ba"*. A
// query with no words gives an empty string, which library_search treats as no search.
std::string search_match_expression(std::string_view query) {
    std::string expression;
    std::string word;
    auto flush = [&] {
        // Runs of white space would otherwise add empty phrases.
        if (word.empty()) return;
        if (!expression.empty()) expression += ' ';
        expression += '"';
        expression += word;
        expression += '"';
        word.clear();
    };
    for (size_t pos = 0; pos < query.size();) {
        size_t start = pos;
        char32_t c = next_code_point(query, pos);
        // FTS5 reads a NUL as the end of the expression, so it separates words like white space.
        if (is_white_space(c) || c == U'\0') {
            flush();
        } else if (c != U'"') {
            // Double quotes never get here, as one inside a word would end its phrase early; other
            // characters are copied byte for byte.
            word.append(query.substr(start, pos - start));
        }
    }
    flush();
    if (!expression.empty()) expression += '*';
    return expression;
}

int64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// The title, duration and word count stay NULL here; library_end_session fills in the last two.
Result<int64_t> library_start_session(Library& library, const std::string& kind,
                                      const std::optional<std::string>& source) {
    return library.run([&](sqlite3* db) -> Result<int64_t> {
        auto done = execute(db, "INSERT INTO sessions(kind, source, created_at) VALUES (?1, ?2, ?3)", kind, source,
                            unix_millis_now());
        if (!done) return fail(done.error());
        // Read within the same run call as the insert, since a later insert on this connection
        // would replace the value.
        return static_cast<int64_t>(sqlite3_last_insert_rowid(db));
    });
}

// Foreign keys are on, so a session id that does not exist makes the insert fail. The translation
// stays NULL until library_set_translation sets it.
Result<int64_t> library_add_line(Library& library, const NewLine& line) {
    return library.run([&](sqlite3* db) -> Result<int64_t> {
        auto done = execute(db,
                            "INSERT INTO lines(session_id, at, speaker, text, asr_epoch, start_sec, end_sec)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            line.session, line.at, line.speaker, line.text, line.epoch, line.start_sec, line.end_sec);
        if (!done) return fail(done.error());
        // The insert trigger writes to the full-text table too, but SQLite restores this value
        // when a trigger ends, so it is the line's id.
        return static_cast<int64_t>(sqlite3_last_insert_rowid(db));
    });
}

// An absent speaker clears the column. An id that matches no line changes nothing and still counts
// as success, as in the other updates by id below.
Result<> library_set_speaker(Library& library, int64_t line, std::optional<int64_t> speaker) {
    return library.run(
        [&](sqlite3* db) { return execute(db, "UPDATE lines SET speaker = ?2 WHERE id = ?1", line, speaker); });
}

// The update trigger reindexes the line, which makes the translation searchable.
Result<> library_set_translation(Library& library, int64_t line, const std::string& text) {
    return library.run(
        [&](sqlite3* db) { return execute(db, "UPDATE lines SET translation = ?2 WHERE id = ?1", line, text); });
}

// Returns true if the session was kept. One that never received a line is deleted instead, and the
// result is false.
Result<bool> library_end_session(Library& library, int64_t session, std::optional<int64_t> duration_ms,
                                 std::optional<int64_t> words) {
    return library.run([&](sqlite3* db) -> Result<bool> {
        int64_t count = 0;
        {
            // Counted in a block of its own so that the statement is finalized before the write
            // that follows.
            auto stmt = Statement::prepare(db, "SELECT COUNT(*) FROM lines WHERE session_id = ?1");
            if (!stmt) return fail(stmt.error());
            if (auto b = stmt->bind(1, session); !b) return fail(b.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) return fail("Query returned no rows");
            auto n = stmt->integer(0);
            if (!n) return fail(n.error());
            count = *n;
        }
        if (count != 0) {
            // Absent values are written as NULL, replacing any duration or word count stored
            // before.
            auto done = execute(db, "UPDATE sessions SET duration_ms = ?2, words = ?3 WHERE id = ?1", session,
                                duration_ms, words);
            if (!done) return fail(done.error());
            return true;
        }
        auto done = execute(db, "DELETE FROM sessions WHERE id = ?1", session);
        if (!done) return fail(done.error());
        return false;
    });
}

// Serves both library_list and a search with no words in it.
Result<std::vector<SessionSummary>> list_sessions(Library& library) {
    return library.run([&](sqlite3* db) -> Result<std::vector<SessionSummary>> {
        auto stmt = Statement::prepare(db, list_sql);
        if (!stmt) return fail(stmt.error());
        return collect(*stmt, &map_list_row);
    });
}

Result<std::vector<SessionSummary>> library_list(Library& library) { return list_sessions(library); }

Result<std::vector<SessionSummary>> library_search(Library& library, std::string_view query) {
    std::string expression = search_match_expression(query);
    // Rows from this path have no line id, and their snippet is the session's first line, not a
    // marked excerpt.
    if (expression.empty()) return list_sessions(library);
    return library.run([&](sqlite3* db) -> Result<std::vector<SessionSummary>> {
        auto stmt = Statement::prepare(db, search_sql);
        if (!stmt) return fail(stmt.error());
        if (auto b = stmt->bind(1, expression); !b) return fail(b.error());
        auto rows = collect(*stmt, &map_search_row);
        if (!rows) return rows;
        // Needs the line ids that map_search_row has just set. If the excerpts fail, the whole
        // search fails rather than returning rows without them.
        if (auto added = add_snippets(db, *rows, expression); !added) return fail(added.error());
        return rows;
    });
}

Result<SessionDetail> library_get(Library& library, int64_t session) {
    return library.run([&](sqlite3* db) -> Result<SessionDetail> {
        SessionDetail detail;
        {
            auto stmt = Statement::prepare(db, one_session_sql);
            if (!stmt) return fail(stmt.error());
            if (auto b = stmt->bind(1, session); !b) return fail(b.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            // An unknown session id is an error here, not an empty detail.
            if (!*row) return fail("Query returned no rows");
            auto mapped = map_session_row(*stmt);
            if (!mapped) return fail(mapped.error());
            detail.session = std::move(*mapped);
            // Reads the summary column again because map_session_row keeps only whether it is
            // present. The statement has not been stepped since, so the row is still current.
            auto summary = stmt->opt_text(7);
            if (!summary) return fail(summary.error());
            detail.summary = std::move(*summary);
        }
        auto stmt = Statement::prepare(db, lines_sql);
        if (!stmt) return fail(stmt.error());
        if (auto b = stmt->bind(1, session); !b) return fail(b.error());
        auto lines = collect(*stmt, &map_line_row);
        if (!lines) return fail(lines.error());
        detail.lines = std::move(*lines);
        return detail;
    });
}

Result<> library_rename(Library& library, int64_t session, std::string_view title) {
    // A blank title is stored as NULL, which removes it; "  Notes " is stored as "Notes".
    auto value = trimmed_or_none(title);
    return library.run(
        [&](sqlite3* db) { return execute(db, "UPDATE sessions SET title = ?2 WHERE id = ?1", session, value); });
}

Result<> library_set_tags(Library& library, int64_t session, std::string_view tags) {
    // Blank tags are cleared to NULL in the same way as a blank title.
    auto value = trimmed_or_none(tags);
    return library.run(
        [&](sqlite3* db) { return execute(db, "UPDATE sessions SET tags = ?2 WHERE id = ?1", session, value); });
}

// Stored untrimmed, so even an empty summary is not NULL and the session then reports having one.
Result<> library_set_summary(Library& library, int64_t session, const std::string& summary) {
    return library.run(
        [&](sqlite3* db) { return execute(db, "UPDATE sessions SET summary = ?2 WHERE id = ?1", session, summary); });
}

Result<> library_delete(Library& library, int64_t session) {
    return library.run([&](sqlite3* db) -> Result<> {
        auto done = execute(db, "DELETE FROM sessions WHERE id = ?1", session);
        if (!done) return done;
        // The cascade normally removes the lines with their session, and the delete trigger takes
        // them out of the index. This statement removes any that remain.
        return execute(db, "DELETE FROM lines WHERE session_id = ?1", session);
    });
}

int64_t retention_cutoff(int64_t now_ms, uint32_t days) {
    // Widened before multiplying, because 50 days is 4,320,000,000 ms and no longer fits in 32
    // bits. With now at 1,000,000,000,000 and 30 days, the cutoff is 997,408,000,000.
    return now_ms - static_cast<int64_t>(days) * 86'400'000;
}

Result<> prune_sessions_before(Library& library, int64_t cutoff) {
    return library.run([&](sqlite3* db) -> Result<> {
        // Strictly older: a session created exactly at the cutoff stays.
        auto done = execute(db, "DELETE FROM sessions WHERE created_at < ?1", cutoff);
        if (!done) return done;
        // Sweeps up every line whose session no longer exists, not just those of the sessions
        // deleted above.
        return execute(db, "DELETE FROM lines WHERE session_id NOT IN (SELECT id FROM sessions)");
    });
}

void prune_old_sessions(Library& library, std::optional<uint32_t> auto_delete_days) {
    // No setting and 0 days both mean that sessions are kept forever. Without the check for 0 the
    // cutoff would be the present moment, and every earlier session would be deleted. The outcome
    // of the pruning is discarded, so a failure goes unreported and the old sessions stay until a
    // later call.
    if (!auto_delete_days || *auto_delete_days == 0) return;
    (void)prune_sessions_before(library, retention_cutoff(unix_millis_now(), *auto_delete_days));
}

}  // namespace vl
