// Library latencies: storing a line (it runs on the UI thread), searching 100,000 and
// 1,000,000 lines, listing, and reading a session of 10,000 lines. Run by hand:
//   ninja -C build library_bench && build/bench/library/library_bench
// The "/before" cases run the previous release's way on the same data in the same run: its
// schema (without the list's indexes), its commit flushing (synchronous FULL) and its search
// statement (snippets for every matching line it reads).
// The databases are built in a private folder under /tmp and removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "library/library.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> words = {"meeting", "budget", "project", "deadline", "customer", "weather",
                                      "kitchen", "travel",  "music",   "garden",   "report",   "zebra"};
    std::mt19937 rng(7);
    // A long tail of made-up words, so that most words are rare.
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        int n = 4 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    return words;
}();

std::string sentence(std::mt19937& rng) {
    std::string s;
    int n = 8 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
        // Common words a quarter of the time.
        size_t k = rng() % 4 == 0 ? rng() % 12 : 12 + rng() % (vocabulary.size() - 12);
        if (!s.empty()) s += ' ';
        s += vocabulary[k];
    }
    return s;
}

// One data folder per database size, filled once through the real schema.
struct Fixture {
    fs::path folder;
    std::unique_ptr<vl::Library> library;

    explicit Fixture(const std::string& name) {
        std::string pattern = "/tmp/vl-bench-" + name + "-XXXXXX";
        folder = mkdtemp(pattern.data());
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        library = std::make_unique<vl::Library>();
    }
    ~Fixture() {
        library.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Bulk-loads `lines` lines, `per_session` to a session, in one transaction on a connection
    // of its own (the triggers index every line as the commands would).
    void fill(int64_t lines, int64_t per_session) {
        (void)vl::library_list(*library);  // creates the schema
        library->close();
        sqlite3* db = nullptr;
        sqlite3_open((folder / "com.olvenmark.stt" / "library.db").c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* session = nullptr;
        sqlite3_stmt* line = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO sessions(kind, source, created_at) VALUES ('listen', 'Mic', ?1)", -1,
                           &session, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO lines(session_id, at, text) VALUES (?1, ?2, ?3)", -1, &line, nullptr);
        std::mt19937 rng(42);
        int64_t session_id = 0;
        for (int64_t i = 0; i < lines; ++i) {
            if (i % per_session == 0) {
                sqlite3_bind_int64(session, 1, 1'700'000'000'000 + i);
                sqlite3_step(session);
                sqlite3_reset(session);
                session_id = sqlite3_last_insert_rowid(db);
            }
            std::string text = sentence(rng);
            sqlite3_bind_int64(line, 1, session_id);
            sqlite3_bind_int64(line, 2, 1'700'000'000'000 + i);
            sqlite3_bind_text(line, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_step(line);
            sqlite3_reset(line);
        }
        sqlite3_finalize(session);
        sqlite3_finalize(line);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// Runs `sql` on the library's open connection.
void exec(vl::Library& library, const char* sql) {
    auto done = library.run([&](sqlite3* db) -> vl::Result<> {
        char* error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "error";
            sqlite3_free(error);
            return vl::fail(text);
        }
        return {};
    });
    if (!done) std::fprintf(stderr, "%s: %s\n", sql, done.error().c_str());
}

// Puts the open connection back to the previous release: its indexes (these stay away while the
// connection is open) and its flush on every commit.
void as_previous_release(vl::Library& library) {
    exec(library, "DROP INDEX IF EXISTS idx_lines_translated");
    exec(library, "DROP INDEX IF EXISTS idx_sessions_created");
    exec(library, "PRAGMA synchronous = FULL");
}

void BM_AddLine(benchmark::State& state) {
    Fixture f("add");
    int64_t session = *vl::library_start_session(*f.library, "listen", "Microphone");
    if (state.range(0) == 0) as_previous_release(*f.library);
    std::mt19937 rng(1);
    std::string text = sentence(rng);
    int64_t at = 1'700'000'000'000;
    for (auto _ : state) {
        auto id = vl::library_add_line(*f.library, {.session = session, .at = at++, .speaker = 0, .text = text});
        if (!id) state.SkipWithError(id.error().c_str());
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_AddLine)->ArgName("after")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Each database size is built once and shared by the search cases.
Fixture& search_fixture(int64_t lines) {
    static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
    auto& f = fixtures[lines];
    if (!f) {
        f = std::make_unique<Fixture>("search" + std::to_string(lines));
        f->fill(lines, 500);
    }
    setenv("XDG_DATA_HOME", f->folder.c_str(), 1);
    return *f;
}

// A copy of the 1,000,000-line database, opened the previous release's way.
Fixture& previous_release_fixture() {
    static std::unique_ptr<Fixture> f;
    if (!f) {
        Fixture& current = search_fixture(1'000'000);
        current.library->close();
        f = std::make_unique<Fixture>("before");
        fs::create_directories(f->folder / "com.olvenmark.stt");
        fs::copy_file(current.folder / "com.olvenmark.stt" / "library.db", f->folder / "com.olvenmark.stt" / "library.db");
        setenv("XDG_DATA_HOME", f->folder.c_str(), 1);
        as_previous_release(*f->library);
    }
    return *f;
}

// The previous release's search statement, every column read as the mappers read them.
size_t previous_release_search(vl::Library& library, const std::string& expression) {
    static const std::string sql =
        "SELECT s.id, s.kind, s.title, s.source, s.created_at, s.duration_ms, s.words, s.summary, s.tags,"
        " EXISTS(SELECT 1 FROM lines l WHERE l.session_id = s.id AND l.translation IS NOT NULL), m.snip, m.lid"
        " FROM (SELECT l.session_id AS sid, l.id AS lid, snippet(lines_fts, -1, '[', ']', '…', 12) AS snip"
        " FROM lines_fts JOIN lines l ON l.id = lines_fts.rowid WHERE lines_fts MATCH ?1 LIMIT 2000) m"
        " JOIN sessions s ON s.id = m.sid GROUP BY s.id ORDER BY s.created_at DESC LIMIT 200";
    size_t rows = 0;
    (void)library.run([&](sqlite3* db) -> vl::Result<> {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> columns;
            for (int i = 0; i < 12; ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                columns.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            benchmark::DoNotOptimize(columns);
            ++rows;
        }
        sqlite3_finalize(stmt);
        return {};
    });
    return rows;
}

// At 1,000,000 lines: range(0) 1 runs this build's search, 0 the previous release's.
void search_before_after(benchmark::State& state, const char* query) {
    bool after = state.range(0) == 1;
    Fixture& f = after ? search_fixture(1'000'000) : previous_release_fixture();
    setenv("XDG_DATA_HOME", f.folder.c_str(), 1);
    std::string expression = vl::search_match_expression(query);
    size_t sessions = 0;
    for (auto _ : state) {
        if (after) {
            auto found = vl::library_search(*f.library, query);
            if (!found) state.SkipWithError(found.error().c_str());
            sessions = found ? found->size() : 0;
        } else {
            sessions = previous_release_search(*f.library, expression);
        }
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}

void BM_Search1MCommonWord(benchmark::State& state) { search_before_after(state, "meeting"); }
void BM_Search1MOneLetter(benchmark::State& state) { search_before_after(state, "m"); }
BENCHMARK(BM_Search1MCommonWord)->ArgName("after")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search1MOneLetter)->ArgName("after")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void search(benchmark::State& state, const char* query) {
    Fixture& f = search_fixture(state.range(0));
    size_t sessions = 0;
    for (auto _ : state) {
        auto found = vl::library_search(*f.library, query);
        if (!found) state.SkipWithError(found.error().c_str());
        sessions = found ? found->size() : 0;
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}

void BM_SearchCommonWord(benchmark::State& state) { search(state, "meeting"); }
void BM_SearchTwoWordsPrefix(benchmark::State& state) { search(state, "budget proj"); }
void BM_SearchPrefix(benchmark::State& state) { search(state, "zeb"); }
void BM_SearchNoMatch(benchmark::State& state) { search(state, "qqqqqqqq"); }
BENCHMARK(BM_SearchCommonWord)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoWordsPrefix)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPrefix)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNoMatch)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_GetSession10k(benchmark::State& state) {
    Fixture f("get");
    f.fill(10'000, 10'000);
    for (auto _ : state) {
        auto detail = vl::library_get(*f.library, 1);
        if (!detail) state.SkipWithError(detail.error().c_str());
        benchmark::DoNotOptimize(detail);
    }
}
BENCHMARK(BM_GetSession10k)->Unit(benchmark::kMillisecond);

// At 1,000,000 lines: range(0) 1 is this build, 0 the previous release.
void BM_List(benchmark::State& state) {
    Fixture& f = state.range(0) == 1 ? search_fixture(1'000'000) : previous_release_fixture();
    setenv("XDG_DATA_HOME", f.folder.c_str(), 1);
    for (auto _ : state) {
        auto list = vl::library_list(*f.library);
        if (!list) state.SkipWithError(list.error().c_str());
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_List)->ArgName("after")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
