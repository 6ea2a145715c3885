// The language model in the real application: a page's translation request goes through the
// dispatcher to the worker, which loads the runtime and the model named by the environment and
// answers with "llm:translated".
#include "journey.h"

using namespace e2e;

TEST_F(Journey, PageTranslationIsAnsweredByTheTranslationModel) {
    const fs::path models = build_dir / "fixtures/models/llm";
    auto app = start({}, {"LLM_DIR=" + (fs::path(VELLORAN_DEPS_DIR) / "llama/lib").string(),
                          "LLM_TRANSLATE_MODEL=" + (models / "Hy-MT2-1.8B-Q4_K_M.gguf").string(),
                          "LLM_MODEL=" + (models / "gemma-4-E2B-it-Q4_K_M.gguf").string(),
                          "LLM_TRANSLATE_BETTER_MODEL=" + (home_ / "none.gguf").string()});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(app->eval("main", R"(
      window.__llm = [];
      const deliver = window.__velloranEvent;
      window.__velloranEvent = (e, p) => {
        if (e === 'llm:translated') window.__llm.push(p);
        deliver(e, p);
      };
      return true;)")["value"], true);
    EXPECT_EQ(app->invoke("ai_status")["ok"],
              json({{"assistant", true}, {"assistantModel", true}, {"engine", true}, {"translate", true},
                    {"translateBetterModel", false}, {"translateModel", true}}));
    EXPECT_EQ(app->invoke("llm_translate", {{"id", 7}, {"lang", "fr"}, {"text", "Good morning"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return window.__llm.length === 1;", 60s)) << app->log();
    json result = app->eval("main", "return window.__llm[0];")["value"];
    EXPECT_EQ(result["id"], 7);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["text"], "Bonjour from the small model.");
    EXPECT_TRUE(result["ms"].is_number()) << result.dump();
}
