// The request loop, driven through the real velloran-mcp binary line by line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json_strict.h"
#include "common/process.h"
#include "mcp-server/mcp.h"
#include "tests/fixtures/process/checked_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ServerRun {
    std::string out;
    // Stays -1 when the server could not be started or waited for, so a test that expects 0 fails.
    int code = -1;
};

// A private, empty HOME, so the server finds no model or settings of the machine's user.
fs::path private_home() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/velloran-mcp-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? fs::path(dir) : fs::temp_directory_path();
}

// `address_space` > 0 runs the server under that RLIMIT_AS (bytes), through prlimit(1).
ServerRun run_server(const std::string& input, bool close_stdout = false, size_t address_space = 0) {
    // Runs one server from start to exit: feeds it the whole input, closes its stdin and collects
    // what it printed. All input is written before any output is read, so a case whose replies
    // overfill the stdout pipe while input is still pending would block both sides.
    fs::path home = private_home();
    vl::SpawnOptions options;
    options.stdin_mode = vl::StdioMode::pipe;
    options.stdout_mode = vl::StdioMode::pipe;
    options.stderr_mode = vl::StdioMode::null;
    options.environment = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    fs::path server = VELLORAN_MCP;
#if defined(__SANITIZE_ADDRESS__)
    address_space = 0;  // AddressSanitizer reserves far more address space than any such limit
#endif
    // prlimit sets the limit on itself and then becomes the server, so the exit code collected
    // below is the server's own.
    auto child = address_space
                     ? vl::fixture::CheckedChild::spawn(
                           "/usr/bin/prlimit", {"--as=" + std::to_string(address_space), "--", server.string()},
                           options, "velloran-mcp")
                     : vl::fixture::CheckedChild::spawn(server, {}, options);
    EXPECT_TRUE(child) << child.error();
    ServerRun run;
    if (!child) return run;
    // Closed before any input is sent, so the server's first reply already finds no reader.
    if (close_stdout) child->stdout_fd().reset();
    EXPECT_TRUE(vl::write_all(child->stdin_fd().get(), input));
    // End of input is what ends the server's loop. Without this the read below would wait forever,
    // since the server would keep its stdout open.
    child->stdin_fd().reset();
    if (!close_stdout) {
        // Read before waiting: a server blocked on a full pipe could not exit.
        auto out = vl::read_to_end(child->stdout_fd().get());
        if (out) run.out = *out;
    }
    auto code = child->wait();
    run.code = code ? *code : -1;
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

// The id is null because a line that does not parse has no id to echo. Keys are in alphabetical
// order and the reply ends with a line feed, since the tests compare output byte for byte.
std::string parse_error(const std::string& description) {
    return R"({"error":{"code":-32700,"message":"parse error: )" + description + R"("},"id":null,"jsonrpc":"2.0"})" "\n";
}

// The output is the server's complete stdout, so an empty string means that no reply may be sent.
struct LineCase {
    const char* what;
    std::string input;
    std::string output;
};

TEST(Loop, LineTable) {
    // This text is 40 characters long, which is why two of them on one line give an error at
    // column 41, where the second object begins.
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
    // Lines are parsed on their own. In the pretty-printed request, "id" is a complete string of 4
    // characters, so the colon after it is trailing text at column 5; "method" takes 8, which
    // gives column 9. The bad byte inside a string is reported at the closing quote, column 24.
    // Valid JSON that is not an object gets no reply, and neither does a request whose id is
    // missing or null. Other ids are echoed with their type kept, though an object's keys come
    // back sorted.
    const LineCase cases[] = {
        {"no input", "", ""},
        {"last line without a line feed", ping, pong},
        {"CRLF", ping + "\r\n", pong},
        {"blank lines", "\n   \t \n\xC2\xA0\n\r\n" + ping + "\n", pong},
        {"a lone brace", "{\n", parse_error("EOF while parsing an object at line 1 column 1")},
        {"two objects", ping + ping + "\n", parse_error("trailing characters at line 1 column 41")},
        {"pretty-printed request", "{\n\"id\": 1,\n\"method\": \"ping\"\n}\n",
         parse_error("EOF while parsing an object at line 1 column 1") +
             parse_error("trailing characters at line 1 column 5") +
             parse_error("trailing characters at line 1 column 9") + parse_error("expected value at line 1 column 1")},
        {"a byte-order mark", "\xEF\xBB\xBF" + ping + "\n", parse_error("expected value at line 1 column 1")},
        {"invalid UTF-8 answers a parse error and goes on",
         "{\"id\":1,\"method\":\"p\xFFing\"}\n\xFF\n" + ping + "\n",
         parse_error("invalid unicode code point at line 1 column 24") +
             parse_error("expected value at line 1 column 1") + pong},
        {"a batch", "[" + ping + "]\n", ""},
        {"a string, a number, null", "\"x\"\n7\nnull\n", ""},
        {"notifications", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                          R"({"id":null,"method":"ping"})" "\n",
         ""},
        {"ids of every type",
         R"({"id":7,"method":"ping"})" "\n" R"({"id":"abc","method":"ping"})" "\n"
         R"({"id":-2.5,"method":"ping"})" "\n" R"({"id":true,"method":"ping"})" "\n"
         R"({"id":[1,"x"],"method":"ping"})" "\n" R"({"id":{"z":1,"a":[]},"method":"ping"})" "\n",
         R"({"id":7,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":"abc","jsonrpc":"2.0","result":{}})" "\n"
         R"({"id":-2.5,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":true,"jsonrpc":"2.0","result":{}})" "\n"
         R"({"id":[1,"x"],"jsonrpc":"2.0","result":{}})" "\n"
         R"({"id":{"a":[],"z":1},"jsonrpc":"2.0","result":{}})" "\n"},
        {"unknown and missing methods",
         R"({"id":1,"method":"resources/read"})" "\n" R"({"id":2})" "\n" R"({"id":3,"method":5})" "\n",
         R"({"error":{"code":-32601,"message":"method not found: resources/read"},"id":1,"jsonrpc":"2.0"})" "\n"
         R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})" "\n"
         R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})" "\n"},
        {"empty lists", R"({"id":1,"method":"prompts/list"})" "\n" R"({"id":2,"method":"resources/list"})" "\n",
         R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})" "\n"
         R"({"id":2,"jsonrpc":"2.0","result":{"resources":[]}})" "\n"},
        {"unknown tools",
         R"({"id":1,"method":"tools/call","params":{"name":"Transcribe_Audio"}})" "\n"
         R"({"id":2,"method":"tools/call"})" "\n" R"({"id":3,"method":"tools/call","params":{"name":4}})" "\n",
         R"({"error":{"code":-32602,"message":"unknown tool: Transcribe_Audio"},"id":1,"jsonrpc":"2.0"})" "\n"
         R"({"error":{"code":-32602,"message":"unknown tool: "},"id":2,"jsonrpc":"2.0"})" "\n"
         R"({"error":{"code":-32602,"message":"unknown tool: "},"id":3,"jsonrpc":"2.0"})" "\n"},
        {"a tool call without an id runs nothing",
         R"({"method":"tools/call","params":{"name":"transcribe_audio","arguments":{}}})" "\n", ""},
        {"a tool failure is a result with isError",
         R"({"id":1,"method":"tools/call","params":{"name":"transcribe_audio","arguments":{"path":"/no/such\n\"file\u0001"}}})" "\n",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"file not found: /no/such\n\"file\u0001","type":"text"}],"isError":true}})" "\n"},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh process. Exit code 0 is expected even after parse errors, since
        // a bad line must not end the loop.
        ServerRun run = run_server(c.input);
        EXPECT_EQ(run.out, c.output) << c.what;
        EXPECT_EQ(run.code, 0) << c.what;
    }
}

TEST(Loop, InitializeNegotiatesTheProtocolVersion) {
    // A supported version is echoed back. An unknown or empty one, a number in place of a string,
    // or missing params all get 2025-06-18 rather than an error.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", "2025-11-25"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", "2025-06-18"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})", "2025-06-18"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", "2025-06-18"},
        {R"({"id":1,"method":"initialize"})", "2025-06-18"},
    };
    for (const auto& [request, version] : cases) {
        ServerRun run = run_server(request + "\n");
        // The whole reply is compared, so a change to the instructions, the capabilities or the
        // server's version number has to be made here too.
        EXPECT_EQ(run.out,
                  R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
                  R"("instructions":"Velloran transcribes audio files locally on this machine. Nothing is uploaded. )"
                  R"(Pass absolute file paths. The first call loads the speech model and can take a few seconds.",)"
                  R"("protocolVersion":")" + version + R"(","serverInfo":{"name":"velloran","version":"0.1.0"}}})" "\n")
            << request;
    }
}

TEST(Loop, ToolsListDeclaresTranscribeAudio) {
    // The cursor is ignored: the full list comes in one reply, with no further page.
    ServerRun run = run_server(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n");
    // Clients read these descriptions and the schema, so the exact text is pinned. Only path is
    // required; format and language may be left out.
    EXPECT_EQ(run.out,
              R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Transcribe an audio file (wav, mp3, m4a, )"
              R"(aac, flac, ogg) to text using the local Velloran speech model. Runs fully offline; the file never )"
              R"(leaves this machine. Returns plain text by default; 'srt' returns subtitles with timestamps; 'json' )"
              R"(returns per-word timestamps and confidences.","inputSchema":{"properties":{"format":{"description":)"
              R"("Output format. Default 'text'.","enum":["text","srt","json"],"type":"string"},"language":)"
              R"({"description":"Spoken language locale, e.g. 'en', 'de', 'ja'. Omit for automatic detection.",)"
              R"("type":"string"},"path":{"description":"Absolute path of the audio file to transcribe.","type":)"
              R"("string"}},"required":["path"],"type":"object"},"name":"transcribe_audio"}]}})" "\n");
}

TEST(Loop, ClosedStdoutDoesNotStopTheLoop) {
    std::string input;
    // Many requests, so the server goes on trying to write long after its first reply has failed.
    for (int i = 0; i < 2000; ++i) input += R"({"id":1,"method":"ping"})" "\n";
    ServerRun run = run_server(input, true);
    EXPECT_EQ(run.code, 0);  // not ended by SIGPIPE
}

TEST(Loop, LongLinesAreServedWhole) {
    // 1 MiB without a line feed. The error text repeats the path, so a line cut short or split on
    // the way would show up in the comparison below.
    std::string big(1 << 20, 'a');
    ServerRun run = run_server(R"({"id":1,"method":"tools/call","params":{"name":"transcribe_audio","arguments":{"path":")" +
                         big + "\"}}}\n");
    auto reply = vl::json::parse_text(run.out);
    // Stops here on an unparsable reply, which the next line would otherwise dereference.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["result"]["content"][0]["text"], "file not found: " + big);
}

// Lines that are far too long, or values of millions of members, neither stall the loop nor
// take memory in proportion: the server runs in 1 GiB of address space and answers the ping
// that follows each of them.
TEST(Loop, OversizedLinesLeaveTheServerAnswering) {
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n";
    const std::string pong = R"({"id":7,"jsonrpc":"2.0","result":{}})" "\n";
    const size_t limit = vl::mcp::max_request_line;
    std::string members = "[";
    // 16,500,000 times 3 bytes, plus 5 for the brackets, the last object and the line feed, makes
    // 49,500,005 bytes. The array is valid JSON but not an object, so the server owes it no reply.
    for (size_t i = 0; i < 16'500'000; ++i) members += "{},";
    members += "{}]\n";
    // These brackets are never closed, yet the expected error is at column 128: parsing has to
    // stop at the depth limit instead of following all 50 million levels.
    std::string nested(50'000'000, '[');
    nested += '\n';
    // The first line is 73,400,320 bytes and must exceed max_request_line. The other two must stay
    // below it, or they would get the length error instead of the answers given here.
    struct Case {
        const char* what;
        std::string line;
        std::string reply;
    } cases[] = {
        {"a 70 MiB line", std::string(70u << 20, 'a') + "\n",
         parse_error("request line longer than " + std::to_string(limit) + " bytes")},
        {"50 MB of empty objects in one array", members, ""},
        {"50 MB of nested arrays", nested, parse_error("recursion limit exceeded at line 1 column 128")},
    };
    for (const auto& c : cases) {
        ServerRun run = run_server(c.line + ping, false, size_t{1} << 30);
        // The pong directly after the reply shows that the rest of the long line was dropped up to
        // its line feed and not taken for further requests.
        EXPECT_EQ(run.out, c.reply + pong) << c.what;
        EXPECT_EQ(run.code, 0) << c.what;
    }
}

// Replies go to a private copy of stdout; anything written to descriptor 1 meanwhile lands on stderr.
TEST(Loop, StrayOutputNeverReachesTheReplyStream) {
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    // The server runs in a forked copy of the test, not as the real binary, so that a handler
    // which writes to descriptor 1 can be installed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The originals are no longer needed once duplicated. Keeping in[1] open here would hold
        // the child's own stdin open, and it would not see the end of input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        vl::mcp::McpServer server;
        server.tools.push_back({"noisy", "prints", nlohmann::json::object()});
        // Writes straight to the descriptor, past any stream buffer, as a library might. The text
        // is 14 bytes with its line feed.
        server.handler = [](const std::string&, nlohmann::json) {
            (void)!write(1, "library noise\n", 14);
            return vl::mcp::ToolReply{false, "done"};
        };
        vl::mcp::serve_stdio(std::move(server));
        // Leaves without running the exit handlers and buffer flushes inherited from the test
        // process.
        _exit(0);
    }
    // The parent drops its copies of the child's ends. While it held out[1] or err[1], the reads
    // below would not reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::string request = R"({"id":1,"method":"tools/call","params":{"name":"noisy"}})" "\n";
    ASSERT_TRUE(vl::write_all(in[1], request));
    // Ends the child's input, so serve_stdio returns and the child exits.
    close(in[1]);
    // Reading one pipe to its end before the other works because the noise is a few bytes and fits
    // in the pipe; a handler that prints much more could block on stderr.
    auto replies = vl::read_to_end(out[0]);
    auto noise = vl::read_to_end(err[0]);
    // Reaps the child after both pipes are drained and checks that it left through _exit(0).
    EXPECT_EQ(vl::fixture::wait_forked(pid, "serving child"), 0);
    close(out[0]);
    close(err[0]);
    ASSERT_TRUE(replies && noise);
    EXPECT_EQ(*replies, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}],"isError":false}})" "\n");
    // An exact match: the stray text arrives once on stderr, and the comparison above shows that
    // none of it reached the replies.
    EXPECT_EQ(*noise, "library noise\n");
}

}  // namespace
