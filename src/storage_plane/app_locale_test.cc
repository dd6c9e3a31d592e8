// Tests for resolving the application language from saved files and the environment.
#include "storage_plane/app_locale.h"

#include <string>

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage_plane {
namespace {

// Checks the language lookup in two layers: the text parsers on literal input, then the whole
// resolution with files and variables. The parser tests need no fixture, because those functions
// touch neither disk nor environment. The fixture clears the cached folder answers and the locale
// variables, so its tests start from the English default and add or remove sources step by step.
// Repeated calls within one test work because the resolver reads its sources again each time.
class AppLocaleTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The portable root is decided once per process, so an answer from an earlier test would
    // otherwise still steer data_dir().
    reset_caches_for_testing();
    // Must list every variable resolve_app_locale() reads; one left out would let the language of
    // the machine decide the result.
    for (const char* name : {"NUVRA_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      env_.unset(name);
    }
  }
};

TEST(AppLocaleText, SavedTextsAreSearchedAfterTheirKeys) {
  struct Case {
    std::string text;
    std::optional<AppLocale> locale;
  };
  const std::vector<Case> cases = {
      {R"({"nuvra_runtime_locale_v1":"zh-CN"})", AppLocale::kZh},
      {R"({"nuvra_runtime_locale_v1":"zh_Hant_TW"})", AppLocale::kZh},
      {R"({"nuvra_runtime_locale_v1":"pt-BR"})", AppLocale::kPt},
      {R"({"nuvra_runtime_locale_v1": "DE"})", AppLocale::kDe},
      // A name inside a longer word does not count.
      {R"({"nuvra_runtime_locale_v1":"english"})", std::nullopt},
      {R"({"tessaroly-lang":"ja"})", AppLocale::kJa},
      {R"({"other":"fr"})", std::nullopt},
      // The first key without a name passes to the next key.
      {R"({"nuvra_runtime_locale_v1":"xx","tessaroly-lang":"ko"})", AppLocale::kKo},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locale_from_saved_text(c.text), c.locale) << c.text;
  }
}

TEST(AppLocaleText, SearchWindowEndsAfter512Bytes) {
  // The key and the three characters after it take 26 bytes, so "fr" starts at offset 626, beyond
  // the window of 512. With 400 spaces it starts at 426 and is found.
  const std::string far = "{\"nuvra_runtime_locale_v1\":\"" + std::string(600, ' ') + "fr\"}";
  EXPECT_EQ(locale_from_saved_text(far), std::nullopt);
  const std::string near = "{\"nuvra_runtime_locale_v1\":\"" + std::string(400, ' ') + "fr\"}";
  EXPECT_EQ(locale_from_saved_text(near), AppLocale::kFr);
}

TEST(AppLocaleText, EnvironmentValues) {
  struct Case {
    std::string value;
    std::optional<AppLocale> locale;
  };
  // "english" and "C.UTF-8" are refused because the part before the first separator must equal a
  // two-letter name. The quoted case needs the outer blanks trimmed before the quotes can be
  // removed.
  const std::vector<Case> cases = {
      {"zh_CN.UTF-8", AppLocale::kZh}, {" \"en_US.UTF-8\" ", AppLocale::kEn},
      {"pt_PT", AppLocale::kPt},       {"de", AppLocale::kDe},
      {"vi@x", AppLocale::kVi},        {"C.UTF-8", std::nullopt},
      {"english", std::nullopt},       {"", std::nullopt},
      {"POSIX", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locale_from_env_value(c.value), c.locale) << c.value;
  }
}

TEST_F(AppLocaleTest, SavedFileWinsOverTheEnvironment) {
  env_.set("LANG", "zh_CN.UTF-8");
  // Shows first that the variable works, so the change to English below can only come from the
  // file.
  EXPECT_EQ(resolve_app_locale(), AppLocale::kZh);
  testing::write_file(data_dir() / "state" / "app-locale.json",
                      R"({"nuvra_runtime_locale_v1":"en"})");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kEn);
}

TEST_F(AppLocaleTest, LegacyCopyIsMovedAndAppJsonIsTheSecondFile) {
  testing::write_file(data_dir() / "app-locale.json", R"({"nuvra_runtime_locale_v1":"fr"})");
  testing::write_file(data_dir() / "app.json", R"({"tessaroly-lang":"ko"})");
  // Resolving the file's path moves the top-level copy into the state folder, and that file is
  // searched before app.json.
  EXPECT_EQ(resolve_app_locale(), AppLocale::kFr);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "state" / "app-locale.json"));
  std::filesystem::remove(data_dir() / "state" / "app-locale.json");
  // With the moved copy deleted, app.json is next. French here would mean that the top-level copy
  // had been left behind and moved again.
  EXPECT_EQ(resolve_app_locale(), AppLocale::kKo);
}

TEST_F(AppLocaleTest, EnvironmentOrderAndEnglishLast) {
  EXPECT_EQ(resolve_app_locale(), AppLocale::kEn);
  env_.set("LANG", "ja_JP.UTF-8");
  // LC_ALL is read before LANG, but "C" names no language, so the lookup goes on and finds
  // Japanese.
  env_.set("LC_ALL", "C");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kJa);
  // Read before the other variables, so it wins while LANG still names Japanese.
  env_.set("NUVRA_LOCALE", "zh");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kZh);
  EXPECT_TRUE(app_locale_is_chinese());
}

}  // namespace
}  // namespace nuvra::storage_plane
