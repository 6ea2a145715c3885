/*
 * Runs the library's functions against a real SQLite file in a scratch folder and checks the
 * results twice over, through what the functions return and through a second, raw connection to
 * the same file. The fixture points XDG_DATA_HOME at the scratch folder before a test begins, and
 * the library opens lazily on its first command, so a test can prepare, damage or delete the file
 * beforehand. Tests that insert rows by raw SQL first make one library call to create the schema.
 * The cases cover creating and upgrading the schema, recording, listing, searching, retention, and
 * the exact error texts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "library/library.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using vl::Library;

namespace {

// A private local data folder per test; the library finds "library.db" through XDG_DATA_HOME.
class LibraryTest : public ::testing::Test {
protected:
    // Has to run before the first library call of a test, because that call is what opens the
    // file. Setting the variable later would leave an already opened library on another path.
    void SetUp() override {
        setenv("XDG_DATA_HOME", (root / "local").c_str(), 1);
        // Must equal the path the library builds from XDG_DATA_HOME. If the two differ, raw()
        // would quietly create and inspect a second, empty database.
        db_path = root / "local" / "com.olvenmark.stt" / "library.db";
    }
    // Closes the library while the scratch folder still exists, since the members are destroyed
    // only after TearDown.
    void TearDown() override { library.close(); }

    // A connection of its own, as other software would open the file.
    sqlite3* raw() {
        // Opens on first use and creates the folder itself, so a test can write a database before
        // the library has ever run. sqlite3_open also creates a missing file, so tests that check
        // for the file's absence must do so without calling raw().
        if (!raw_db) {
            fs::create_directories(db_path.parent_path());
            EXPECT_EQ(sqlite3_open(db_path.c_str(), &raw_db), SQLITE_OK);
        }
        return raw_db;
    }
    // Resetting the pointer makes the next raw() open a new connection, which also drops
    // per-connection settings such as foreign_keys. Closing a null handle is a no-op in SQLite, so
    // this may be called when nothing is open.
    void close_raw() {
        sqlite3_close(raw_db);
        raw_db = nullptr;
    }
    // Accepts several statements separated by semicolons. A failed ASSERT leaves only this helper,
    // so the calling test carries on with its next line.
    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }
    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw());
        // If preparing failed, stmt is null and sqlite3_step returns an error code instead of a
        // row, so the result is an empty vector next to the reported failure.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto* text = sqlite3_column_text(stmt, 0);
            // SQLite returns a null pointer for an SQL NULL, which must not reach the string
            // constructor. A stored text 'NULL' would look the same here.
            out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // The marker for an empty result differs from the "NULL" that column() gives for a null value,
    // so a missing row and a null value fail with different messages.
    std::string scalar(const std::string& sql) {
        auto values = column(sql);
        return values.empty() ? "<no row>" : values.front();
    }
    // Sets only the session and the text, so the time, speaker, epoch and start and end are stored
    // as null. On an error it records a failure and returns -1, letting the test go on.
    int64_t add(int64_t session, const std::string& text) {
        auto id = vl::library_add_line(library, {.session = session, .text = text});
        EXPECT_TRUE(id) << id.error();
        return id.value_or(-1);
    }
    // A pragma's value on the library's own connection (per-connection settings live there).
    std::string library_pragma(const std::string& name) {
        std::string value = "<none>";
        auto done = library.run([&](sqlite3* db) -> vl::Result<> {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &stmt, nullptr);
            if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
            return {};
        });
        EXPECT_TRUE(done) << done.error();
        return value;
    }
    // Every line of SQLite's plan for `sql`, on the library's own connection.
    std::string query_plan(const std::string& sql) {
        std::string plan;
        auto done = library.run([&](sqlite3* db) -> vl::Result<> {
            sqlite3_stmt* stmt = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            while (sqlite3_step(stmt) == SQLITE_ROW)
                plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + std::string("\n");
            sqlite3_finalize(stmt);
            return {};
        });
        EXPECT_TRUE(done) << done.error();
        return plan;
    }
    // The session gets no source, which is stored as null. As in add(), -1 stands for a failure
    // that has already been reported.
    int64_t start(const std::string& kind = "listen") {
        auto id = vl::library_start_session(library, kind, std::nullopt);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(-1);
    }

    // Declaration order matters: root is initialised from scratch, and members are destroyed in
    // reverse, so the library goes before the scratch folder it keeps its file in.
    ScratchDir scratch{"library"};
    const fs::path root = scratch.path();
    fs::path db_path;
    Library library;
    sqlite3* raw_db = nullptr;

public:
    // The destructor body runs before any member is destroyed, so the raw connection is closed
    // before scratch goes away.
    ~LibraryTest() override { sqlite3_close(raw_db); }
};

// In table order. The first six columns are the old schema and the last three are the upgrade
// columns; SQLite appends added columns at the end, so an upgraded table and a new one can be
// compared with the same list.
const std::vector<std::string> line_columns = {"id",   "session_id", "at",        "speaker", "text",
                                               "translation", "asr_epoch", "start_sec", "end_sec"};

// Sorted by name, to match the ORDER BY in the queries it is compared with. Those queries skip
// entries whose sql is null, which are the indexes SQLite makes on its own. A new index or trigger
// in the schema has to be added here in its sorted place.
const std::vector<std::string> schema_indexes_and_triggers = {
    "idx_lines_session", "idx_lines_translated", "idx_sessions_created", "lines_ad", "lines_ai", "lines_au"};

// ordered_json iterates in insertion order, so comparing this vector checks the order of the keys
// as well as their presence.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// A count of zero gives an empty string, which the snippet test relies on in its first round.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, those of the form 10xxxxxx. "x🎉" has
// five bytes, three of them continuation bytes, so it counts as 2. The input must be valid UTF-8
// for the count to mean anything.
size_t code_points(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Constructing a Library touches nothing on disk; the first command creates the folder, the file
// and the schema. The absence checks must therefore come before start() and before any raw() call.
TEST_F(LibraryTest, NewUserGetsFolderFileSchemaAndUpgradeColumns) {
    ASSERT_FALSE(fs::exists(db_path.parent_path()));
    EXPECT_FALSE(library.is_open());
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(library.is_open());
    ASSERT_TRUE(fs::exists(db_path));

    // Read through the raw connection, so this shows what is really stored in the file, not what
    // the library believes.
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('lines') ORDER BY cid"), line_columns);
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('sessions') ORDER BY cid"),
              (std::vector<std::string>{"id", "kind", "title", "source", "created_at", "duration_ms", "words",
                                        "summary", "tags"}));
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                     "ORDER BY name"),
              schema_indexes_and_triggers);
    EXPECT_EQ(library_pragma("synchronous"), "1");  // NORMAL, on the library's own connection
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'lines_fts'"), "1");

    // Opening an up-to-date database again changes nothing.
    std::string version = scalar("PRAGMA schema_version");
    // SQLite changes schema_version whenever the schema is altered. An equal number after closing,
    // and reopening through library_list, shows that the second open altered no table, index or
    // trigger.
    library.close();
    ASSERT_TRUE(vl::library_list(library));
    close_raw();
    EXPECT_EQ(scalar("PRAGMA schema_version"), version);
}

// Databases written before the upgrade columns existed, with and without some of them.
TEST_F(LibraryTest, OldDatabasesGainOnlyTheMissingColumnsAndKeepTheirRows) {
    // Covers a table with none of the upgrade columns and one with only the first, so each column
    // has to be checked separately: adding asr_epoch where it already exists would be an SQL
    // error.
    for (bool had_epoch : {false, true}) {
        SCOPED_TRACE(had_epoch ? "asr_epoch present" : "no upgrade column");
        // Both connections must be closed before the folder is removed, or the second round could
        // go on using the deleted file. Closing the library also forces the next command to open
        // the file again, and opening is when the upgrade happens.
        library.close();
        close_raw();
        fs::remove_all(db_path.parent_path());
        // This schema has just one of the three triggers and one of the three indexes, so opening
        // must add the other four. The trigger is created before the row is inserted, so 'old
        // words' reaches the full-text index.
        exec(std::string("CREATE TABLE sessions (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title TEXT, "
                         "source TEXT, created_at INTEGER NOT NULL, duration_ms INTEGER, words INTEGER, "
                         "summary TEXT, tags TEXT);"
                         "CREATE TABLE lines (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL "
                         "REFERENCES sessions(id) ON DELETE CASCADE, at INTEGER, speaker INTEGER, "
                         "text TEXT NOT NULL, translation TEXT") +
             (had_epoch ? ", asr_epoch INTEGER" : "") +
             ");"
             "CREATE INDEX idx_lines_session ON lines(session_id);"
             "CREATE VIRTUAL TABLE lines_fts USING fts5(text, translation, content='lines', content_rowid='id');"
             "CREATE TRIGGER lines_ai AFTER INSERT ON lines BEGIN INSERT INTO lines_fts(rowid, text, "
             "translation) VALUES (new.id, new.text, COALESCE(new.translation, '')); END;"
             "INSERT INTO sessions VALUES (7, 'listen', 'Old', 'Microphone', 1000, 5000, 2, NULL, NULL);"
             "INSERT INTO lines(id, session_id, at, speaker, text) VALUES (3, 7, 1200, 1, 'old words');");
        close_raw();

        // The first library call on the old file, and so the one that upgrades it. The column
        // check has to come after it.
        auto detail = vl::library_get(library, 7);
        ASSERT_TRUE(detail) << detail.error();
        EXPECT_EQ(column("SELECT name FROM pragma_table_info('lines') ORDER BY cid"), line_columns);
        ASSERT_EQ(detail->lines.size(), 1u);
        EXPECT_EQ(detail->lines[0].text, "old words");
        EXPECT_EQ(detail->lines[0].speaker, 1);
        // The row was inserted without an epoch in both rounds, so it reads back as having none,
        // whether the column was there before or has just been added.
        EXPECT_FALSE(detail->lines[0].epoch);
        EXPECT_EQ(detail->session.title, "Old");
        auto found = vl::library_search(library, "old");
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().line_id, 3);
        EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                         "ORDER BY name"),
                  schema_indexes_and_triggers);
    }
}

// What the previous release runs on every open, verbatim: a file this build wrote must still
// serve it, its writes included.
const char* const previous_release_schema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS sessions ( id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title TEXT, source TEXT,"
    " created_at INTEGER NOT NULL, duration_ms INTEGER, words INTEGER, summary TEXT, tags TEXT);"
    "CREATE TABLE IF NOT EXISTS lines ( id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL REFERENCES"
    " sessions(id) ON DELETE CASCADE, at INTEGER, speaker INTEGER, text TEXT NOT NULL, translation TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_lines_session ON lines(session_id);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS lines_fts USING fts5(text, translation, content='lines', content_rowid='id');"
    "CREATE TRIGGER IF NOT EXISTS lines_ai AFTER INSERT ON lines BEGIN INSERT INTO lines_fts(rowid, text, translation)"
    " VALUES (new.id, new.text, COALESCE(new.translation, '')); END;"
    "CREATE TRIGGER IF NOT EXISTS lines_ad AFTER DELETE ON lines BEGIN INSERT INTO lines_fts(lines_fts, rowid, text,"
    " translation) VALUES ('delete', old.id, old.text, COALESCE(old.translation, '')); END;"
    "CREATE TRIGGER IF NOT EXISTS lines_au AFTER UPDATE ON lines BEGIN INSERT INTO lines_fts(lines_fts, rowid, text,"
    " translation) VALUES ('delete', old.id, old.text, COALESCE(old.translation, '')); INSERT INTO"
    " lines_fts(rowid, text, translation) VALUES (new.id, new.text, COALESCE(new.translation, '')); END;";

// Writes with this build, then acts as the previous release on a raw connection, then reads with
// this build again. The library is closed in between, so it has to take up the changed file from
// disk.
TEST_F(LibraryTest, FileWrittenByThisBuildServesThePreviousRelease) {
    int64_t kept = start(), dropped = start();
    add(kept, "written by this build");
    add(dropped, "soon gone");
    library.close();

    std::string version = scalar("PRAGMA schema_version");
    // Each CREATE here has IF NOT EXISTS, so an unchanged schema_version means every object was
    // found under its expected name. The script also turns foreign_keys on for this raw
    // connection, which the DELETE below needs for its cascade.
    exec(previous_release_schema);
    EXPECT_EQ(scalar("PRAGMA schema_version"), version);  // it finds everything it needs
    EXPECT_EQ(column("SELECT name FROM pragma_table_info('lines') ORDER BY cid"), line_columns);
    // The INSERT names only two columns, so it works only while the newer columns accept null. A
    // NOT NULL upgrade column without a default would break the older release at this point.
    exec("INSERT INTO lines(session_id, text) VALUES (" + std::to_string(kept) + ", 'written by the old one');"
         "UPDATE lines SET translation = 'übersetzt' WHERE text = 'written by this build';"
         "DELETE FROM sessions WHERE id = " + std::to_string(dropped));
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // With rank 1, FTS5 also compares the index with the lines table that holds its content, which
    // a plain integrity check of the file does not do. Any mismatch comes back as an error and
    // fails exec().
    exec("INSERT INTO lines_fts(lines_fts, rank) VALUES('integrity-check', 1)");
    close_raw();

    auto list = vl::library_list(library);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->front().translated);
    // The session now has two lines, and the list shows the first one, not the line added last.
    EXPECT_EQ(list->front().snippet, "written by this build");
    auto found = vl::library_search(library, "old");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().snippet, "written by the [old] one");
    // The word stood only in the dropped session, so no hits means the cascade also took its entry
    // out of the index.
    EXPECT_EQ(vl::library_search(library, "gone")->size(), 0u);
}

// The list's work depends on the sessions it shows, not on how many lines and older sessions
// the library holds: counted in SQLite's own steps on the library's connection.
TEST_F(LibraryTest, ListWorkDoesNotGrowWithTheLibrary) {
    // Creates the schema, since fill() inserts with raw SQL into tables that must exist.
    ASSERT_TRUE(vl::library_list(library));
    // Sessions get consecutive ids and creation times. INSERT OR IGNORE lets a second call with
    // the same ids skip the sessions and just add lines to them. The single transaction keeps
    // thousands of inserts from each paying for a commit.
    auto fill = [&](int first_session, int sessions, int64_t created_from, int lines_per_session) {
        exec("BEGIN");
        for (int i = 0; i < sessions; ++i) {
            int id = first_session + i;
            exec("INSERT OR IGNORE INTO sessions(id, kind, created_at) VALUES (" + std::to_string(id) + ", 'listen', " +
                 std::to_string(created_from + i) + ")");
            for (int k = 0; k < lines_per_session; ++k)
                exec("INSERT INTO lines(session_id, text) VALUES (" + std::to_string(id) + ", 'line " +
                     std::to_string(k) + "')");
        }
        exec("COMMIT");
    };
    auto list_steps = [&] {
        int64_t steps = 0;
        // Has no captures, so that it converts to the plain function pointer SQLite expects; the
        // counter arrives through the void pointer. Returning 0 lets the query continue, while any
        // other value would interrupt it.
        auto counting = [](void* count) {
            ++*static_cast<int64_t*>(count);
            return 0;
        };
        (void)library.run([&](sqlite3* db) -> vl::Result<> {
            // SQLite calls the handler about once per 100 virtual machine instructions, so steps
            // counts in units of roughly a hundred. Unlike elapsed time, this does not depend on
            // how fast the machine is.
            sqlite3_progress_handler(db, 100, counting, &steps);
            return {};
        });
        auto list = vl::library_list(library);
        (void)library.run([&](sqlite3* db) -> vl::Result<> {
            // The handler holds a pointer to the local variable steps, so it must be removed
            // before this lambda returns.
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
            return {};
        });
        // Both measurements must list exactly 500 sessions, or the two step counts would not be
        // comparable.
        EXPECT_TRUE(list && list->size() == 500u);
        return steps;
    };
    // The shown sessions are created from 1,000,000 on and the older ones from 0 to 999, so the
    // later fill cannot push any of these off the list.
    fill(1001, 500, 1'000'000, 2);
    int64_t small = list_steps();
    fill(1001, 500, 1'000'000, 30);  // more lines in every shown session
    fill(1, 1000, 0, 5);             // and older sessions that are not shown
    int64_t large = list_steps();
    // The lines grow from 1,000 to 21,000 (500 × 32 plus 1,000 × 5), so a list that read them all
    // would take many times the steps. The limit allows a rise of just under a fifth: 1,000 steps
    // before permit at most 1,199 after.
    EXPECT_LT(large, small * 6 / 5) << "steps for the small library " << small << ", for the large one " << large;
}

TEST_F(LibraryTest, FileThatIsNotADatabaseFailsEveryCommandAndIsRetried) {
    fs::create_directories(db_path.parent_path());
    // The text must be longer than a database header, so that SQLite reads it and rejects it. An
    // empty file would not do, because SQLite accepts that as a new database.
    std::ofstream(db_path) << repeat("this is not an SQLite database\n", 200);

    const std::string expected = "file is not a database";
    EXPECT_EQ(vl::library_start_session(library, "listen", "Mic").error(), expected);
    EXPECT_EQ(vl::library_add_line(library, {.session = 1, .text = "x"}).error(), expected);
    EXPECT_EQ(vl::library_set_speaker(library, 1, 2).error(), expected);
    EXPECT_EQ(vl::library_set_translation(library, 1, "y").error(), expected);
    EXPECT_EQ(vl::library_end_session(library, 1, 10, 1).error(), expected);
    EXPECT_EQ(vl::library_list(library).error(), expected);
    EXPECT_EQ(vl::library_search(library, "hello").error(), expected);
    // A blank query needs no full-text match, yet it has to open the library like the others and
    // so reports the same error.
    EXPECT_EQ(vl::library_search(library, " ").error(), expected);
    EXPECT_EQ(vl::library_get(library, 1).error(), expected);
    EXPECT_EQ(vl::library_rename(library, 1, "t").error(), expected);
    EXPECT_EQ(vl::library_set_tags(library, 1, "t").error(), expected);
    EXPECT_EQ(vl::library_set_summary(library, 1, "s").error(), expected);
    EXPECT_EQ(vl::library_delete(library, 1).error(), expected);
    vl::prune_old_sessions(library, 1);  // silently skipped
    // A failed open must leave nothing half open behind. If the library kept its handle here, the
    // next command would not try the file again.
    EXPECT_FALSE(library.is_open());

    // Each command tries again: once the file is gone, the next one creates a fresh library.
    fs::remove(db_path);
    auto id = vl::library_start_session(library, "listen", "Mic");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1);
}

TEST_F(LibraryTest, FolderThatCannotBeCreatedGivesTheSystemTextAndIsRetried) {
    // A plain file sits where XDG_DATA_HOME points, so creating a folder below it fails with the
    // system's "not a directory" error, number 20 on Linux.
    std::ofstream(root / "local") << "a file where the data folder should be";
    auto failed = vl::library_list(library);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
    EXPECT_FALSE(library.is_open());

    fs::remove(root / "local");
    // The same Library object recovers once the obstacle is gone, so the earlier failure is not
    // remembered.
    EXPECT_TRUE(vl::library_list(library));
}

TEST_F(LibraryTest, FileThatCannotBeOpenedNamesThePath) {
    // The parent folder exists as a result, so creating the data folder succeeds and the failure
    // comes from SQLite's open. That is a different path from the test above, with the file's path
    // added to the message.
    fs::create_directories(db_path);  // a folder where the file should be
    auto failed = vl::library_start_session(library, "listen", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unable to open database file: " + db_path.string());
    EXPECT_FALSE(library.is_open());
}

TEST_F(LibraryTest, RecordingStoresLinesAndEndsOrDropsSessions) {
    int64_t kept = start();
    // Fills in every optional field, so the JSON check below sees real values for this line and
    // nulls for the bare one. The speaker 0 is a value of its own, different from no speaker.
    int64_t line = *vl::library_add_line(
        library, {.session = kept, .at = 1700000000000, .speaker = 0, .text = "hi there", .epoch = 2,
                  .start_sec = 3.0, .end_sec = 4.25});
    int64_t bare = add(kept, "no times");
    EXPECT_EQ(bare, line + 1);
    // Passing no speaker clears the stored 0, which is why the JSON below shows null.
    EXPECT_TRUE(vl::library_set_speaker(library, line, std::nullopt));
    EXPECT_TRUE(vl::library_set_speaker(library, 999, 1));  // unknown line: no error
    // The result tells whether the session was kept: true here, false when it was dropped or never
    // existed.
    EXPECT_EQ(vl::library_end_session(library, kept, 61000, 3), true);
    // The second call replaces both values, so leaving out the word count also wipes the earlier
    // 3.
    EXPECT_EQ(vl::library_end_session(library, kept, 62000, std::nullopt), true);  // second end wins

    auto detail = vl::library_get(library, kept);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->session.duration_ms, 62000);
    EXPECT_FALSE(detail->session.words);
    auto j = vl::to_json(*detail);
    // Comparing the dumped text fixes the key order and the number format too: 3.0 must not turn
    // into 3.
    EXPECT_EQ(j["lines"][0].dump(),
              R"({"epoch":2,"startSec":3.0,"endSec":4.25,"id":1,"at":1700000000000,"speaker":null,)"
              R"("text":"hi there","translation":null})");
    EXPECT_EQ(j["lines"][1].dump(),
              R"({"epoch":null,"startSec":null,"endSec":null,"id":2,"at":null,"speaker":null,)"
              R"("text":"no times","translation":null})");
    // Checks the storage type itself, since 3.0 could also be held as an integer and compare
    // equal.
    EXPECT_EQ(scalar("SELECT typeof(start_sec) FROM lines WHERE id = 1"), "real");

    // An empty session is dropped, and its id no longer takes lines.
    int64_t empty = start("dictation");
    // No lines and a word count of 0: the session row itself is deleted, so a recording that
    // caught nothing leaves no entry behind.
    EXPECT_EQ(vl::library_end_session(library, empty, 1000, 0), false);
    EXPECT_EQ(vl::library_get(library, empty).error(), "Query returned no rows");
    // Foreign keys are enforced on the library's connection, so a line that arrives late gives an
    // error and does not become an orphan.
    EXPECT_EQ(vl::library_add_line(library, {.session = empty, .text = "late"}).error(),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(vl::library_end_session(library, 12345, 1, 1), false);  // never existed
    EXPECT_EQ(scalar("SELECT count(*) FROM lines"), "2");

    // The dropped session had the highest id, so the next session gets it again.
    EXPECT_EQ(start(""), empty);
    // An empty kind is stored as an empty string, while the missing source is stored as null.
    EXPECT_EQ(scalar("SELECT kind || '|' || ifnull(source, 'NULL') FROM sessions WHERE id = " +
                     std::to_string(empty)),
              "|NULL");
}

// The clock is read before and after the call, so the stored time has to fall between the two.
// Equality is allowed because all three can fall in the same millisecond.
TEST_F(LibraryTest, StartSessionRecordsTheWallClock) {
    int64_t before = vl::unix_millis_now();
    int64_t id = *vl::library_start_session(library, "file", "talk.wav");
    int64_t after = vl::unix_millis_now();
    auto detail = vl::library_get(library, id);
    ASSERT_TRUE(detail);
    EXPECT_GE(detail->session.created_at, before);
    EXPECT_LE(detail->session.created_at, after);
    EXPECT_EQ(detail->session.source, "talk.wav");
    EXPECT_EQ(detail->session.kind, "file");
}

TEST_F(LibraryTest, RecordsKeepTheirKeyOrderAndFlags) {
    int64_t a = start();
    // The expected cut at 160 code points leaves 80 pairs. Counting bytes or UTF-16 units would
    // give another length, as one pair takes five bytes or three units.
    std::string first = repeat("x🎉", 100);  // 200 code points, half outside the BMP
    add(a, first);
    int64_t translated = add(a, "second");
    // An empty translation and an empty summary count as present. Only null means there is none,
    // so the flags below must be true.
    ASSERT_TRUE(vl::library_set_translation(library, translated, ""));
    ASSERT_TRUE(vl::library_set_summary(library, a, ""));
    int64_t b = start();  // no lines, not ended
    int64_t c = start();
    add(c, repeat("é", 160));

    auto list = vl::library_list(library);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    auto json = vl::to_json(*list);
    for (auto& s : json)
        EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "kind", "title", "source", "createdAt", "durationMs",
                                                      "words", "hasSummary", "translated", "tags", "snippet",
                                                      "lineId"}));
    // Returns a copy. For an unknown id it records a failure and returns a default summary, so the
    // checks that follow still have something to read.
    auto by_id = [&](int64_t id) {
        for (auto& s : *list)
            if (s.id == id) return s;
        ADD_FAILURE() << "no session " << id;
        return vl::SessionSummary{};
    };
    auto sa = by_id(a), sb = by_id(b), sc = by_id(c);
    EXPECT_TRUE(sa.has_summary);
    EXPECT_TRUE(sa.translated);
    ASSERT_TRUE(sa.snippet);
    EXPECT_EQ(code_points(*sa.snippet), 160u);
    EXPECT_EQ(*sa.snippet, repeat("x🎉", 80));
    // Only search results point at a line, so in the plain list the field is empty, though its key
    // is still written.
    EXPECT_FALSE(sa.line_id);
    EXPECT_FALSE(sb.snippet);
    EXPECT_FALSE(sb.translated);
    EXPECT_FALSE(sb.has_summary);
    // Exactly at the limit: 160 code points in 320 bytes are kept whole, with nothing cut and no
    // mark added.
    EXPECT_EQ(sc.snippet, repeat("é", 160));
    EXPECT_TRUE(to_json(sb)["durationMs"].is_null());
    EXPECT_TRUE(to_json(sb)["words"].is_null());

    auto detail = vl::library_get(library, a);
    ASSERT_TRUE(detail);
    auto dj = vl::to_json(*detail);
    EXPECT_EQ(keys(dj), (std::vector<std::string>{"id", "kind", "title", "source", "createdAt", "durationMs",
                                                  "words", "hasSummary", "translated", "tags", "snippet", "lineId",
                                                  "summary", "lines"}));
    EXPECT_EQ(dj["summary"], "");
    // The detail shares the summary's keys but carries no snippet, even though this session has
    // lines.
    EXPECT_TRUE(dj["snippet"].is_null());
    EXPECT_EQ(dj["lines"][1]["translation"], "");
    auto empty = vl::library_get(library, b);
    ASSERT_TRUE(empty);
    // A session without lines must give an empty array and not null, so a reader can loop over it
    // without a check.
    EXPECT_TRUE(vl::to_json(*empty)["lines"].is_array());
    EXPECT_TRUE(vl::to_json(*empty)["lines"].empty());
    EXPECT_TRUE(vl::to_json(*empty)["summary"].is_null());
}

TEST_F(LibraryTest, IndexStaysInStepWithLinesIncludingNullTranslations) {
    // FTS5 checks the index against the content table, column by column.
    auto check = [&] {
        char* error = nullptr;
        // Run after each kind of change, so a failure points to the step that broke the index. An
        // FTS5 index over an outside table is not updated by itself and needs the exact old values
        // to remove an entry; a null translation is where those are easiest to get wrong.
        int rc = sqlite3_exec(raw(), "INSERT INTO lines_fts(lines_fts, rank) VALUES('integrity-check', 1)", nullptr,
                              nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    };
    auto hits = [&](const char* query) {
        auto found = vl::library_search(library, query);
        EXPECT_TRUE(found) << found.error();
        return found ? found->size() : 0u;
    };
    int64_t s = start();
    int64_t plain = add(s, "apples and pears");
    int64_t other = add(s, "bananas");
    check();
    ASSERT_TRUE(vl::library_set_translation(library, plain, "pommes et poires"));
    check();
    EXPECT_EQ(hits("pommes"), 1u);
    // Replacing a translation has to withdraw the old words as well as add the new ones, hence the
    // two opposite checks below.
    ASSERT_TRUE(vl::library_set_translation(library, plain, "manzanas"));
    // Changes a column that is not indexed; the line must still be found afterwards.
    ASSERT_TRUE(vl::library_set_speaker(library, other, 3));
    check();
    EXPECT_EQ(hits("pommes"), 0u);
    EXPECT_EQ(hits("manzanas"), 1u);
    EXPECT_EQ(hits("bananas"), 1u);
    // Deletes on the raw connection. The triggers are stored in the file, so the index follows
    // changes from any connection.
    exec("DELETE FROM lines WHERE id = " + std::to_string(other));
    check();
    EXPECT_EQ(hits("bananas"), 0u);
    ASSERT_TRUE(vl::library_delete(library, s));
    check();
    EXPECT_EQ(hits("apples"), 0u);
    // Asks the index directly. library_search returns sessions, so an entry left behind by a
    // deleted session might not show up there.
    EXPECT_EQ(scalar("SELECT count(*) FROM lines_fts WHERE lines_fts MATCH 'apples OR manzanas'"), "0");
}

TEST_F(LibraryTest, DeletingASessionDeletesItsLines) {
    int64_t gone = start(), stays = start();
    add(gone, "first words");
    add(gone, "second words");
    add(stays, "other words");
    // Deletes through the library alone, without touching lines; the counts below show that they
    // went too and that the other session's line stayed.
    ASSERT_TRUE(vl::library_delete(library, gone));
    EXPECT_TRUE(vl::library_delete(library, 9999));  // unknown id: no error
    EXPECT_EQ(vl::library_get(library, gone).error(), "Query returned no rows");
    EXPECT_EQ(scalar("SELECT count(*) FROM lines WHERE session_id = " + std::to_string(gone)), "0");
    auto found = vl::library_search(library, "words");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, stays);

    // The cascade alone, as other software deleting the session row sees it.
    exec("PRAGMA foreign_keys = ON; DELETE FROM sessions WHERE id = " + std::to_string(stays));
    EXPECT_EQ(scalar("SELECT count(*) FROM lines"), "0");
}

// Words are split at whitespace, including Unicode spaces, and at NUL. Double quotes are removed,
// each remaining word is wrapped in quotes, and the last gets a star for prefix matching. The
// quotes keep AND or a colon from acting as FTS5 syntax. So a"b becomes "ab"*, and input made of
// quotes and spaces alone gives an empty expression.
TEST(LibrarySearch, MatchExpressionQuotesEveryWordAndPrefixesTheLast) {
    struct Case {
        std::string query, expression;
    } cases[] = {
        {"hello", R"("hello"*)"},
        {"  hello   world ", R"("hello" "world"*)"},
        {"a\"b", R"("ab"*)"},
        {"\"\" \"", ""},
        {"", ""},
        {" \t\r\n\u00a0\u3000\u2028\u0085", ""},
        {"AND OR NOT NEAR", R"("AND" "OR" "NOT" "NEAR"*)"},
        {"col:x ^y (z) +w", R"x("col:x" "^y" "(z)" "+w"*)x"},
        {"rock-and-r", R"("rock-and-r"*)"},
        {"x\u3000y\u00a0z", R"("x" "y" "z"*)"},
        {"🎉 ünï", R"("🎉" "ünï"*)"},
        {std::string("hello\0world\0", 12), R"("hello" "world"*)"},
    };
    // The case with NUL characters is built with an explicit length of 12, since a string made
    // from the bare literal would end after "hello".
    for (const auto& c : cases) EXPECT_EQ(vl::search_match_expression(c.query), c.expression) << c.query;
}

TEST_F(LibraryTest, SearchTreatsEveryWordAsTextAndOnlyTheLastAsAPrefix) {
    std::map<std::string, int64_t> ids;
    // Creates one session per name and remembers its id, so that the cases can name sessions
    // instead of numbers.
    auto session = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> lines) {
        int64_t id = start();
        ids[name] = id;
        for (auto& [text, translation] : lines) {
            int64_t line = add(id, text);
            // An empty second part means that no translation is set, so the column stays null.
            if (!translation.empty()) {
                EXPECT_TRUE(vl::library_set_translation(library, line, translation));
            }
        }
    };
    session("rock", {{"Hello world, rock-and-roll forever", ""}});
    session("gate", {{"the AND gate", "la porte ET"}});
    session("split", {{"hello", ""}, {"world", ""}});
    session("party", {{"party 🎉 time", ""}});
    session("long", {{repeat("lorem ipsum ", 16) + "zebra crossing" + repeat(" é", 6), ""}});
    session("abacus", {{"an abacus", ""}});
    session("ops", {{"text: NEAR (parens) ^caret +plus", ""}});
    session("empty", {});
    // 192 + 14 + 12 = 218. The word "zebra" starts after 192 code points, beyond the 160 the list
    // shows, so its snippet has to be built around the match.
    ASSERT_EQ(code_points(repeat("lorem ipsum ", 16) + "zebra crossing" + repeat(" é", 6)), 218u);

    // Turns results into a set of names, so the cases check which sessions are found and leave
    // their order aside.
    auto names = [&](const std::vector<vl::SessionSummary>& found) {
        std::set<std::string> out;
        for (auto& s : found)
            for (auto& [name, id] : ids)
                if (id == s.id) out.insert(name);
        return out;
    };
    // All words must match within one line, its text and translation taken together. That is why
    // "hello world" finds "rock", where both stand in one line, but not "split", where they are in
    // two.
    struct Case {
        std::string query;
        std::set<std::string> expected;
    } cases[] = {
        {"hello", {"rock", "split"}},
        {"HELLO", {"rock", "split"}},
        {"hello world", {"rock"}},        // words in different lines do not combine
        {"hel", {"rock", "split"}},       // the last word is a prefix
        {"hel world", {}},                // the others are whole tokens
        {"rock-and-r", {"rock"}},
        {"rock-and", {"rock"}},
        {"hello -", {"rock", "split"}},   // a punctuation-only word matches like no word
        {"-", {}},
        {"AND", {"rock", "gate"}},        // searched as text, not an operator
        {"gate AND", {"gate"}},
        {"porte", {"gate"}},              // translations are searched
        {"gate porte", {"gate"}},         // text and translation of one line combine
        {"a\"b", {"abacus"}},
        {"NEAR(", {"ops"}},
        {"text: ^caret (parens) +plus", {"ops"}},
        {"OR", {}},
        {"party 🎉", {"party"}},
        {"🎉", {}},
        {"zebra", {"long"}},
        {std::string("rock\0roll", 9), {"rock"}},  // a NUL separates words
    };
    for (const auto& c : cases) {
        auto found = vl::library_search(library, c.query);
        ASSERT_TRUE(found) << c.query << ": " << found.error();
        EXPECT_EQ(names(*found), c.expected) << c.query;
    }

    auto gate = vl::library_search(library, "porte");
    ASSERT_TRUE(gate && gate->size() == 1);
    // The match is in the translation, so the excerpt comes from that column and not from the text
    // of the line.
    EXPECT_EQ(gate->front().snippet, "la [porte] ET");
    auto gate_detail = vl::library_get(library, ids["gate"]);
    ASSERT_TRUE(gate_detail);
    EXPECT_EQ(gate->front().line_id, gate_detail->lines[0].id);
    auto zebra = vl::library_search(library, "zeb");
    ASSERT_TRUE(zebra && zebra->size() == 1);
    ASSERT_TRUE(zebra->front().snippet);
    // The leading ellipsis shows that the start of the line was left out.
    EXPECT_TRUE(zebra->front().snippet->starts_with("…")) << *zebra->front().snippet;
    EXPECT_NE(zebra->front().snippet->find("[zebra]"), std::string::npos) << *zebra->front().snippet;

    // No usable word: exactly the list.
    auto list = vl::library_list(library);
    ASSERT_TRUE(list);
    for (std::string blank : {"", " \t\n", "\u00a0\u3000", "\"\" \""}) {
        auto found = vl::library_search(library, blank);
        ASSERT_TRUE(found);
        // Comparing the JSON covers every field and the order of the sessions, so a blank search
        // must not add line ids or marked snippets.
        EXPECT_EQ(vl::to_json(*found), vl::to_json(*list));
    }
}

// Each found session's snippet is FTS5's excerpt of its matching line for the search, whichever
// column matched, also when searches follow one another over the same lines.
TEST_F(LibraryTest, SnippetsAreTheExcerptsOfTheMatchingLines) {
    // The filler before the match grows by nine words a round (0, 9, 18, 27), which moves it from
    // the start of the line to beyond a 12-token excerpt. The other two lines add a match in the
    // translation and a line with several matches.
    for (int i = 0; i < 4; ++i) {
        int64_t s = start();
        add(s, repeat("filler words here ", 3 * i) + "the budget meeting ran long" + repeat(" and on", 9));
        int64_t translated = add(s, "second line without the word");
        ASSERT_TRUE(vl::library_set_translation(library, translated, "la réunion budgétaire " + repeat("x ", 5 * i)));
        add(s, "Budget talk, budgets and more budgeting");
    }
    // Lets FTS5 compute the reference excerpt on the raw connection. Column -1 picks the column
    // that matched, and the rowid limits the query to the one line the search reported.
    auto fts_snippet = [&](const std::string& expression, int64_t line) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw(),
                                     "SELECT snippet(lines_fts, -1, '[', ']', '…', 12) FROM lines_fts"
                                     " WHERE lines_fts MATCH ?1 AND rowid = ?2",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, line);
        std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                                                          : "<no match>";
        sqlite3_finalize(stmt);
        return out;
    };
    // "budget" comes first and last, so a result kept from an earlier search, or spoilt by the
    // ones between, would show. "b" and "la r" test short prefixes.
    for (std::string query : {"budget", "budget meeting", "réunion", "b", "meeting", "la r", "budget"}) {
        auto found = vl::library_search(library, query);
        ASSERT_TRUE(found) << query << ": " << found.error();
        ASSERT_EQ(found->size(), 4u) << query;
        for (const auto& s : *found) {
            ASSERT_TRUE(s.line_id && s.snippet) << query;
            // The search is free to choose which matching line represents the session; the test
            // takes its line id and checks only the excerpt.
            EXPECT_EQ(*s.snippet, fts_snippet(vl::search_match_expression(query), *s.line_id)) << query;
            EXPECT_NE(s.snippet->find('['), std::string::npos) << query;
        }
    }
}

TEST_F(LibraryTest, ResultSizesAreBoundedToTheNewestSessions) {
    ASSERT_TRUE(vl::library_list(library));  // creates the schema
    exec("BEGIN");
    // One session more than the list returns, each created later than the one before, so the
    // limits must cut off the oldest ones.
    for (int i = 1; i <= 501; ++i) {
        exec("INSERT INTO sessions(id, kind, created_at) VALUES (" + std::to_string(i) + ", 'listen', " +
             std::to_string(1000 + i) + ")");
        exec("INSERT INTO lines(session_id, text) VALUES (" + std::to_string(i) + ", 'common word')");
    }
    exec("COMMIT");
    auto list = vl::library_list(library);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 500u);
    EXPECT_EQ(list->front().id, 501);
    // Of 501 sessions the list keeps 500, so only id 1 is missing.
    EXPECT_EQ(list->back().id, 2);
    auto found = vl::library_search(library, "common");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 200u);
    EXPECT_EQ(found->front().id, 501);
    // The search keeps 200: ids 501 down to 302.
    EXPECT_EQ(found->back().id, 302);
}

TEST_F(LibraryTest, RenameAndTagsAreTrimmedSummaryIsKeptAsIs) {
    int64_t s = start();
    struct Case {
        std::string input;
        std::optional<std::string> stored;
    } cases[] = {
        {"  Meeting  ", "Meeting"},
        {"Weekly  team\tmeeting", "Weekly  team\tmeeting"},
        {" \t\u3000\u00a0", std::nullopt},
        {"", std::nullopt},
        {"\u2003Café\u2029", "Café"},
    };
    // Whitespace, including Unicode spaces, is removed at both ends and kept inside. If nothing
    // remains, null is stored, so a title of blanks clears the previous one.
    for (const auto& c : cases) {
        ASSERT_TRUE(vl::library_rename(library, s, c.input));
        ASSERT_TRUE(vl::library_set_tags(library, s, c.input));
        auto d = vl::library_get(library, s);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->session.title, c.stored) << c.input;
        EXPECT_EQ(d->session.tags, c.stored) << c.input;
    }
    ASSERT_TRUE(vl::library_set_summary(library, s, "  spaced summary \n"));
    EXPECT_EQ(vl::library_get(library, s)->summary, "  spaced summary \n");
    // Unlike a title, an empty summary stays an empty string and still counts as a summary.
    ASSERT_TRUE(vl::library_set_summary(library, s, ""));
    EXPECT_EQ(vl::library_get(library, s)->summary, "");
    EXPECT_TRUE(vl::library_get(library, s)->session.has_summary);

    // Unknown ids change nothing and are no error.
    EXPECT_TRUE(vl::library_rename(library, 777, "x"));
    EXPECT_TRUE(vl::library_set_tags(library, 777, "x"));
    EXPECT_TRUE(vl::library_set_summary(library, 777, "x"));
    // An update that inserted missing rows would have created session 777 and raised this count.
    EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "1");
}

TEST_F(LibraryTest, RetentionKeepsSessionsFromTheCutOffOnAndRemovesOrphanLines) {
    ASSERT_TRUE(vl::library_list(library));
    const int64_t cutoff = 1'700'000'000'000;
    // One session lies a millisecond before the cut-off, one exactly on it and one after.
    // foreign_keys must be off on this connection so that the line for the missing session 99 can
    // be inserted at all.
    exec("INSERT INTO sessions(id, kind, created_at) VALUES (1, 'listen', " + std::to_string(cutoff - 1) +
         "), (2, 'listen', " + std::to_string(cutoff) + "), (3, 'listen', " + std::to_string(cutoff + 1) + ");"
         "INSERT INTO lines(session_id, text) VALUES (1, 'old'), (2, 'edge'), (3, 'new');"
         "PRAGMA foreign_keys = OFF; INSERT INTO lines(session_id, text) VALUES (99, 'orphan');");
    // The cut-off itself is kept: only sessions created strictly before it go. The orphan has no
    // session to cascade from, so it needs a removal of its own.
    ASSERT_TRUE(vl::prune_sessions_before(library, cutoff));
    EXPECT_EQ(column("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(column("SELECT text FROM lines ORDER BY id"), (std::vector<std::string>{"edge", "new"}));

    // 30 days × 86,400,000 ms = 2,592,000,000 ms.
    EXPECT_EQ(vl::retention_cutoff(cutoff, 30), cutoff - 2'592'000'000);
    // The largest 32-bit day count. The product is about 3.7 × 10^17, which needs 64-bit
    // arithmetic and fits; a 32-bit product would wrap and could put the cut-off in recent time.
    EXPECT_EQ(vl::retention_cutoff(cutoff, 4'294'967'295u), cutoff - 4'294'967'295LL * 86'400'000);
    EXPECT_LT(vl::retention_cutoff(vl::unix_millis_now(), 4'294'967'295u), 0);
}

TEST_F(LibraryTest, StartUpRetentionUsesTheConfiguredDays) {
    // Absent or 0: the library is not even opened.
    vl::prune_old_sessions(library, std::nullopt);
    vl::prune_old_sessions(library, 0);
    EXPECT_FALSE(library.is_open());
    EXPECT_FALSE(fs::exists(db_path));

    ASSERT_TRUE(vl::library_list(library));
    int64_t day = 86'400'000, now = vl::unix_millis_now();
    // The first two sessions lie an hour either side of the 30-day limit. The function reads the
    // clock itself, a little later than now, and the hour keeps that delay from changing the
    // outcome.
    exec("INSERT INTO sessions(id, kind, created_at) VALUES (1, 'listen', " + std::to_string(now - 30 * day - 3600000) +
         "), (2, 'listen', " + std::to_string(now - 30 * day + 3600000) + "), (3, 'listen', 0);"
         "INSERT INTO lines(session_id, text) VALUES (1, 'a'), (2, 'b'), (3, 'c');");
    vl::prune_old_sessions(library, 4'294'967'295u);  // cut-off before 1970: nothing goes
    // Even the session created at 0 survives, because the cut-off is negative.
    EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "3");
    vl::prune_old_sessions(library, 30);
    EXPECT_EQ(column("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(column("SELECT text FROM lines"), (std::vector<std::string>{"b"}));
}

TEST_F(LibraryTest, TimesThatAreNotFiniteAreWrittenAsNull) {
    int64_t s = start();
    add(s, "line");
    // 9e999 is too large for a double, so SQLite stores infinity. JSON has no way to write that,
    // which is why the fields must come out as null.
    exec("UPDATE lines SET start_sec = 9e999, end_sec = -9e999");
    auto detail = vl::library_get(library, s);
    ASSERT_TRUE(detail) << detail.error();
    auto line = vl::to_json(detail->lines.at(0));
    EXPECT_TRUE(line["startSec"].is_null());
    EXPECT_TRUE(line["endSec"].is_null());
}

TEST_F(LibraryTest, RowsChangedByOtherSoftwareGiveTheMappingErrors) {
    ASSERT_TRUE(vl::library_list(library));
    // A TEXT column does not convert a blob, so the wrong type really ends up in the row. Indexes
    // in these messages count from 0, with id as 0 and kind as 1.
    exec("INSERT INTO sessions(id, kind, created_at) VALUES (1, X'00', 5)");
    EXPECT_EQ(vl::library_list(library).error(), "Invalid column type Blob at index: 1, name: kind");
    EXPECT_EQ(vl::library_get(library, 1).error(), "Invalid column type Blob at index: 1, name: kind");
    // The cast keeps the bytes as they are, so invalid UTF-8 can be stored. The byte FF at index 1
    // can never occur in UTF-8, which makes it an invalid sequence of one byte.
    exec("UPDATE sessions SET kind = 'listen', title = CAST(X'61FF62' AS TEXT) WHERE id = 1");
    EXPECT_EQ(vl::library_list(library).error(),
              "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 1");
    // E2 announces a three-byte character, but the text ends after 82, so the sequence is reported
    // as incomplete and not as invalid.
    exec("UPDATE sessions SET title = CAST(X'61E282' AS TEXT) WHERE id = 1");
    EXPECT_EQ(vl::library_list(library).error(),
              "Conversion error from type Text at index: 2, incomplete utf-8 byte sequence from index 1");
    // The title is repaired first so that the session row reads well and the error comes from the
    // line. 'soon' does not look like a number, so SQLite keeps it as text.
    exec("UPDATE sessions SET title = NULL WHERE id = 1;"
         "INSERT INTO lines(session_id, text, start_sec) VALUES (1, 'x', 'soon')");
    // In the table start_sec stands at position 7, so the 6 refers to the library's own select.
    // Adding or moving a column in that select changes this text.
    EXPECT_EQ(vl::library_get(library, 1).error(), "Invalid column type Text at index: 6, name: start_sec");
}

}  // namespace
