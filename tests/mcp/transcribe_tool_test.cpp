// The transcribe_audio tool through the real velloran-mcp binary, the stand-in engine library and
// its model files: the model search, the engine locations, the argument checks and the slot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_strict.h"
#include "common/process.h"
#include "tests/fixtures/process/checked_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path build_dir = VELLORAN_BINARY_DIR;
const fs::path engine = build_dir / "engine" / "libparakeet.so";
const fs::path engine_abi4 = build_dir / "engine" / "abi4" / "libparakeet.so";
const fs::path standard_model = build_dir / "fixtures" / "engine" / "standard.gguf";
const fs::path speech_wav = build_dir / "fixtures" / "audio" / "speech.wav";

const char* no_model =
    "no speech model is installed. Open the Velloran app once and download a model (Settings > Model), then retry.";

// The server as built, beside the desktop application and its resources folder.
const fs::path built_server = VELLORAN_MCP;

// One server process with a private HOME; requests are sent one at a time. Unless told
// otherwise, the program runs from a copy in HOME, without the application's resources beside it.
class Server {
public:
    explicit Server(const fs::path& home, std::vector<std::string> extra_env = {},
                    const fs::path& program = fs::path()) {
        vl::SpawnOptions options;
        options.stdin_mode = vl::StdioMode::pipe;
        options.stdout_mode = vl::StdioMode::pipe;
        options.stderr_mode = vl::StdioMode::pipe;
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        // The decoder program, which an installation has beside the program.
        if (const char* decoder = std::getenv("VELLORAN_DECODER")) env.push_back("VELLORAN_DECODER=" + std::string(decoder));
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        options.environment = env;
        fs::path lone = home / "bin" / "velloran-mcp";
        if (program.empty() && !fs::exists(lone)) {
            fs::create_directories(lone.parent_path());
            fs::copy_file(built_server, lone);
        }
        auto child = vl::fixture::CheckedChild::spawn(program.empty() ? lone : program, {}, options);
        EXPECT_TRUE(child) << child.error();
        if (child) child_ = std::move(*child);
    }

    // The tool's reply: {isError, text}.
    std::pair<bool, std::string> call(const json& arguments) {
        json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                        {"params", {{"name", "transcribe_audio"}, {"arguments", arguments}}}};
        EXPECT_TRUE(vl::write_all(child_.stdin_fd().get(), vl::json::write(request) + "\n"));
        std::string line;
        char c;
        while (::read(child_.stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
        auto reply = vl::json::parse_text(line);
        EXPECT_TRUE(reply) << line;
        if (!reply) return {true, "no reply"};
        const json& result = (*reply)["result"];
        return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
    }

    // Ends the server and answers what it wrote on standard error.
    std::string finish() {
        child_.stdin_fd().reset();
        std::string err = vl::read_to_end(child_.stderr_fd().get()).value_or("");
        auto code = child_.wait();
        EXPECT_TRUE(code && *code == 0);
        vl::fixture::check_child_stderr("velloran-mcp", err, false);
        return err;
    }

private:
    vl::fixture::CheckedChild child_;
    int id_ = 0;
};

class TranscribeTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velloran-mcp-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    // The desktop application's folders under the XDG defaults of HOME.
    fs::path models() const { return home_ / ".local/share/com.olvenmark.stt/models"; }
    fs::path engine_dir(const char* kind) const { return home_ / ".local/share/com.olvenmark.stt/engine" / kind; }
    fs::path settings() const { return home_ / ".config/com.olvenmark.stt/settings.json"; }
    void install(const fs::path& from, const fs::path& to) const {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    void write(const fs::path& file, const std::string& text) const {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    fs::path quant(const char* q) const { return models() / (std::string("nemotron-3.5-asr-streaming-0.6b-") + q + ".gguf"); }

    fs::path home_;
};

std::string engine_line(const fs::path& library, const fs::path& model) {
    return "[velloran-mcp] engine " + library.string() + " model " + model.string() + "\n";
}

TEST_F(TranscribeTool, BadArgumentsLoadNothing) {
    Server server(home_, {"STT_DLL=" + engine.string(), "STT_MODEL=" + standard_model.string()});
    for (const json& args : {json(nullptr), json::array({speech_wav.string()}), json::object(), json{{"path", 5}},
                             json{{"file", speech_wav.string()}}})
        EXPECT_EQ(server.call(args), std::make_pair(true, std::string("missing required argument: path"))) << args;
    for (const fs::path& bad : {home_, home_ / "missing.wav"})
        EXPECT_EQ(server.call({{"path", bad.string()}}), std::make_pair(true, "file not found: " + bad.string()));
    // A FIFO would block the server in the decoder: it is not a regular file.
    fs::path fifo = home_ / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(server.call({{"path", fifo.string()}}), std::make_pair(true, "file not found: " + fifo.string()));
    EXPECT_EQ(server.finish(), "");  // nothing was searched or loaded
}

TEST_F(TranscribeTool, FolderBeatsTheMissingModelMessage) {
    Server server(home_);
    EXPECT_EQ(server.call({{"path", home_.string()}}).second, "file not found: " + home_.string());
    EXPECT_EQ(server.call({{"path", speech_wav.string()}}), std::make_pair(true, std::string(no_model)));
    EXPECT_EQ(server.finish(), "");
}

TEST_F(TranscribeTool, LanguageAndFormatArguments) {
    Server server(home_, {"STT_DLL=" + engine.string(), "STT_MODEL=" + standard_model.string()});
    auto language_of = [&](const json& args) {
        auto [error, text] = server.call(args);
        EXPECT_FALSE(error) << text;
        auto parsed = vl::json::parse_text(text);
        return parsed ? (*parsed)[0]["language"] : json("unparsed");
    };
    json base = {{"path", speech_wav.string()}, {"format", "json"}};
    EXPECT_EQ(language_of(base), nullptr);
    json empty = base;
    empty["language"] = "";
    EXPECT_EQ(language_of(empty), "");
    json number = base;
    number["language"] = 7;
    EXPECT_EQ(language_of(number), nullptr);
    json de = base;
    de["language"] = "de";
    EXPECT_EQ(language_of(de), "de");

    auto text = server.call({{"path", speech_wav.string()}});
    EXPECT_EQ(text, std::make_pair(false, std::string("alpha bravo charlie delta")));
    EXPECT_EQ(server.call({{"path", speech_wav.string()}, {"format", 3}}), text);
    EXPECT_EQ(server.call({{"path", speech_wav.string()}, {"format", "SRT"}}), text);
    auto srt = server.call({{"path", speech_wav.string()}, {"format", "srt"}});
    EXPECT_FALSE(srt.first);
    EXPECT_TRUE(srt.second.starts_with("1\n00:00:00,")) << srt.second;
    EXPECT_TRUE(srt.second.ends_with("\n\n"));
    // Loaded once for all these calls.
    EXPECT_EQ(server.finish(), engine_line(engine, standard_model));
}

TEST_F(TranscribeTool, ModelSearchOrder) {
    // STT_MODEL naming a missing file passes on to the settings file's modelPath.
    fs::path chosen = home_ / "chosen.gguf";
    install(standard_model, chosen);
    write(settings(), R"({"modelPath":")" + chosen.string() + R"(","gpu":true})");
    install(standard_model, quant("q8_0"));
    {
        Server server(home_, {"STT_MODEL=" + (home_ / "gone.gguf").string(), "STT_DLL=" + engine.string()});
        EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
        EXPECT_EQ(server.finish(), engine_line(engine, chosen));
    }
    // A null or stale modelPath passes on to the models folder, best quantisation first.
    fs::remove(quant("q8_0"));
    install(standard_model, quant("q4_k"));
    install(standard_model, quant("q6_k"));
    for (std::string settings_text : {std::string(R"({"modelPath":null})"),
                                      R"({"modelPath":")" + (home_ / "deleted.gguf").string() + R"("})",
                                      std::string("not json")}) {
        write(settings(), settings_text);
        Server server(home_, {"STT_DLL=" + engine.string()});
        EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
        EXPECT_EQ(server.finish(), engine_line(engine, quant("q6_k"))) << settings_text;
    }
    fs::remove(quant("q4_k"));
    fs::remove(quant("q6_k"));
    install(standard_model, quant("f16"));
    Server server(home_, {"STT_DLL=" + engine.string()});
    EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
    EXPECT_EQ(server.finish(), engine_line(engine, quant("f16")));
}

// As the desktop application ships it: beside the application, whose resources folder holds the
// engine library and the model used when the user has none of their own. No variable is set.
TEST_F(TranscribeTool, BesideTheApplicationItsResourcesServe) {
    const fs::path resources = built_server.parent_path() / "resources";
    {
        Server server(home_, {}, built_server);
        EXPECT_EQ(server.call({{"path", speech_wav.string()}}), std::make_pair(false, std::string("alpha bravo charlie delta")));
        EXPECT_EQ(server.finish(), engine_line(resources / "libparakeet.so", resources / "speech-model.gguf"));
    }
    // A model the user downloaded comes first.
    install(standard_model, quant("q4_k"));
    Server server(home_, {}, built_server);
    EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
    EXPECT_EQ(server.finish(), engine_line(resources / "libparakeet.so", quant("q4_k")));
}

TEST_F(TranscribeTool, NoModelThenRetryAndTheSlotStays) {
    Server server(home_, {"STT_DLL=" + engine.string()});
    EXPECT_EQ(server.call({{"path", speech_wav.string()}}), std::make_pair(true, std::string(no_model)));
    EXPECT_EQ(server.call({{"path", speech_wav.string()}}), std::make_pair(true, std::string(no_model)));
    // Installed while the server runs: the next call searches again and finds it.
    install(standard_model, quant("q5_k"));
    EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
    // Once loaded, nothing is searched again: the model file may even go away.
    fs::remove(quant("q5_k"));
    auto later = server.call({{"path", (build_dir / "fixtures" / "audio" / "speech.flac").string()}});
    EXPECT_EQ(later, std::make_pair(false, std::string("alpha bravo charlie delta")));
    // A decoding failure leaves the slot filled.
    fs::path garbage = home_ / "garbage.wav";
    write(garbage, "RIFF this is not audio");
    EXPECT_TRUE(server.call({{"path", garbage.string()}}).first);
    EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
    EXPECT_EQ(server.finish(), engine_line(engine, quant("q5_k")));
}

TEST_F(TranscribeTool, EngineLocations) {
    install(standard_model, quant("q8_0"));
    {
        // No location exists.
        Server server(home_, {"STT_DLL=" + (home_ / "nowhere.so").string()});
        EXPECT_EQ(server.call({{"path", speech_wav.string()}}),
                  std::make_pair(true, std::string("could not load the speech engine (no engine DLL found). "
                                                   "Reinstalling Velloran fixes this.")));
        EXPECT_EQ(server.finish(), "");
    }
    {
        // Two existing locations that both fail: only the last one is named.
        fs::path not_a_library = home_ / "not-a-library.so";
        write(not_a_library, "text");
        install(engine_abi4, engine_dir("cuda") / "libparakeet.so");
        Server server(home_, {"STT_DLL=" + not_a_library.string()});
        EXPECT_EQ(server.call({{"path", speech_wav.string()}}),
                  std::make_pair(true, "could not load the speech engine (" +
                                           (engine_dir("cuda") / "libparakeet.so").string() +
                                           ": parakeet ABI version 4 is older than required 5). "
                                           "Reinstalling Velloran fixes this."));
        server.finish();
    }
    {
        // A library that cannot load the model records the model failure; the next location wins.
        install(engine, engine_dir("vulkan") / "libparakeet.so");
        Server server(home_, {"STT_DLL=" + home_.string()});
        EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
        EXPECT_EQ(server.finish(), engine_line(engine_dir("vulkan") / "libparakeet.so", quant("q8_0")));
    }
    {
        // STT_DLL comes first even when the cuda folder holds a library.
        install(engine, engine_dir("cuda") / "libparakeet.so");
        Server server(home_, {"STT_DLL=" + engine.string()});
        EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
        EXPECT_EQ(server.finish(), engine_line(engine, quant("q8_0")));
    }
    {
        // A relative STT_DLL names the file in the current folder, and that file is loaded.
        fs::path folder = home_ / "cwd";
        install(engine, folder / "libparakeet.so");
        fs::path before = fs::current_path();
        fs::current_path(folder);
        Server server(home_, {"STT_DLL=libparakeet.so"});
        fs::current_path(before);
        EXPECT_FALSE(server.call({{"path", speech_wav.string()}}).first);
        EXPECT_EQ(server.finish(), engine_line(folder / "libparakeet.so", quant("q8_0")));
    }
    {
        // A model the library refuses.
        fs::remove(quant("q8_0"));
        install(build_dir / "fixtures" / "engine" / "fail-load.gguf", quant("q8_0"));
        Server server(home_, {"STT_DLL=" + engine.string()});
        auto [error, text] = server.call({{"path", speech_wav.string()}});
        EXPECT_TRUE(error);
        EXPECT_TRUE(text.starts_with("could not load the speech engine (")) << text;
        EXPECT_NE(text.find(engine_dir("vulkan").string() + "/libparakeet.so: "), std::string::npos) << text;
        server.finish();
    }
}

TEST_F(TranscribeTool, EngineFailuresAreToolErrors) {
    Server server(home_, {"STT_DLL=" + engine.string(),
                          "STT_MODEL=" + (build_dir / "fixtures" / "engine" / "invalid-json.gguf").string()});
    auto [error, text] = server.call({{"path", speech_wav.string()}});
    EXPECT_TRUE(error);
    EXPECT_TRUE(text.starts_with("engine returned invalid JSON: EOF while parsing a string at line 1 column "))
        << text;
    auto raw = server.call({{"path", speech_wav.string()}, {"format", "json"}});
    EXPECT_EQ(raw, std::make_pair(false, std::string("[{\"text\": \"unterminated")));
    server.finish();
}

}  // namespace
