// Run by with_secret_service.sh inside a private D-Bus session with a private gnome-keyring.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/secret_store.h"
#include "settings_fixture.h"

namespace {

using vl::Settings;
using SecretService = SettingsFolder;

vl::platform::SecretAttributes item_of(const std::filesystem::path& file) {
    return {{"application", "com.olvenmark.stt"}, {"settings", file.string()}, {"key", "llmApiKey"}};
}

TEST_F(SecretService, KeyRoundTrip) {
    Settings s;
    s.lang = "en";
    s.llmApiKey = "sk-live-\"quoted\"-ключ";
    auto saved = vl::write_settings_file(s);
    ASSERT_TRUE(saved) << saved.error();

    // The file refers to the key; the key itself is only in the keyring.
    std::string text = contents();
    EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"llmApiKey\": \"secret-service:llmApiKey\",\n"), std::string::npos);
    auto in_keyring = vl::platform::lookup_secret(item_of(file()));
    ASSERT_TRUE(in_keyring) << in_keyring.error();
    EXPECT_EQ(*in_keyring, s.llmApiKey);

    EXPECT_EQ(vl::read_settings_file(), s);
    auto answer = vl::get_settings();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("llmApiKey":"sk-live-\"quoted\"-ключ")"), std::string::npos) << *answer;

    // A save from the main page (no llm keys sent) keeps the key.
    auto page = vl::settings_for_save(nlohmann::json{{"lang", "de"}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->llmApiKey, s.llmApiKey);
    ASSERT_TRUE(vl::write_settings_file(*page));
    EXPECT_EQ(vl::read_settings_file().llmApiKey, s.llmApiKey);

    // A single-key update keeps it too.
    ASSERT_TRUE(vl::update_settings_file([](Settings& x) { x.modelPath = "/m.gguf"; }));
    EXPECT_EQ(vl::read_settings_file().llmApiKey, s.llmApiKey);

    // Saving without the key removes it from the keyring as well.
    Settings cleared = vl::read_settings_file();
    cleared.llmApiKey.reset();
    ASSERT_TRUE(vl::write_settings_file(cleared));
    EXPECT_EQ(vl::read_settings_file(), cleared);
    auto gone = vl::platform::lookup_secret(item_of(file()));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(SecretService, PlainKeyOfAnOldFileMovesToTheKeyring) {
    put(R"({"llmApiKey":"sk-old-plain","gpu":true})");
    Settings read = vl::read_settings_file();
    EXPECT_EQ(read.llmApiKey, "sk-old-plain");
    ASSERT_TRUE(vl::write_settings_file(read));
    EXPECT_EQ(contents().find("sk-old-plain"), std::string::npos);
    EXPECT_EQ(vl::read_settings_file(), read);
}

TEST_F(SecretService, EachSettingsFileHasItsOwnKey) {
    Settings a;
    a.llmApiKey = "key-a";
    ASSERT_TRUE(vl::write_settings_file(a));
    std::string first_root = root_.string();
    SettingsFolder::TearDown();
    SettingsFolder::SetUp();
    Settings b;
    b.llmApiKey = "key-b";
    ASSERT_TRUE(vl::write_settings_file(b));
    EXPECT_EQ(vl::read_settings_file().llmApiKey, "key-b");
    auto other = vl::platform::lookup_secret(item_of(std::filesystem::path(first_root) / "com.olvenmark.stt" / "settings.json"));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "key-a");
}

}  // namespace
