// Language choice, the built-in market entry and the cancellation registry, on the cases
// their callers meet.
#include "domain/shared_helpers/selection_routines.h"

#include <gtest/gtest.h>

#include <thread>

namespace nuvra::domain::shared_helpers {
namespace {

struct VoiceLanguage {
  std::string language;
  std::string voice;
};

std::optional<std::string> chosen(const std::vector<VoiceLanguage>& options,
                                  std::string_view requested) {
  const auto option = choose_language_option<VoiceLanguage>(options, requested);
  if (!option) return std::nullopt;
  return option->voice;
}

TEST(LanguageOptions, ExactThenPrimaryThenEnglishThenFirst) {
  const std::vector<VoiceLanguage> regional = {{"en-us", "A"}, {"zh-cn", "B"}, {"zh-tw", "C"}};
  const std::vector<VoiceLanguage> with_english = {{"ja", "J"}, {"EN", "E"}, {"zh_TW", "T"}};
  const struct {
    const std::vector<VoiceLanguage>* options;
    const char* requested;
    std::optional<std::string> want;
  } cases[] = {
      {&regional, "  zh_HK  ", "B"},  // same primary subtag, first in the list
      {&regional, "ZH-TW", "C"},      // exact beats primary
      {&regional, "fr", "A"},         // no "en" option: the first
      {&with_english, "en", "E"},     // options are lower-cased before the test
      {&with_english, "fr-CA", "E"},  // "en" before the first option
      {&with_english, "zh", "T"},     // an option's "_" separates its primary subtag
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(*c.options, c.requested), c.want) << c.requested;
  EXPECT_EQ(chosen({}, "en"), std::nullopt);
}

TEST(LanguageOptions, TestsSeeTheLoweredLanguage) {
  const std::vector<VoiceLanguage> options = {{"PT-br", "P"}};
  EXPECT_TRUE(find_language_option<VoiceLanguage>(options, language_prefix_matches("pt")));
  EXPECT_FALSE(find_language_option<VoiceLanguage>(options, language_prefix_matches("PT")));
  EXPECT_TRUE(find_language_option<VoiceLanguage>(options, language_equals("pt-br")));
}

TEST(BuiltinMarketServer, MembersAndPage) {
  const auto server =
      builtin_mcp_market_server("@amap/amap-maps", "Amap", "Maps", {"map"}, 42, "location");
  EXPECT_EQ(server.id, "@amap/amap-maps");
  EXPECT_EQ(server.modelscope_url, modelscope_mcp_server_page("@amap/amap-maps"));
  EXPECT_TRUE(server.modelscope_url->ends_with("/@amap/amap-maps"));
  EXPECT_EQ(server.logo_url, std::nullopt);
  EXPECT_EQ(server.is_hosted, false);
  EXPECT_EQ(server.is_verified, false);
  EXPECT_FALSE(server.detail_available);
  EXPECT_TRUE(server.installable);
  EXPECT_EQ(server.view_count, 42u);
  EXPECT_EQ(server.category, "location");
}

TEST(CommandCancellation, RegisterAndRelease) {
  CommandCancellationRegistry registry;
  EXPECT_EQ(registry.register_request("  ").error().text(), "command_request_id_required");
  auto flag = registry.register_request(" req-1 ");
  ASSERT_TRUE(flag);
  // One run per id at a time; the first keeps its flag.
  EXPECT_EQ(registry.register_request("req-1").error().text(), "command_request_already_active");
  registry.release("req-unknown");
  EXPECT_TRUE(registry.contains("req-1"));
  EXPECT_FALSE(registry.cancel("req-unknown"));
  EXPECT_TRUE(registry.cancel("\treq-1"));
  EXPECT_TRUE((*flag)->load());
  registry.release("req-1 ");
  EXPECT_FALSE(registry.contains("req-1"));
  EXPECT_FALSE(registry.cancel("req-1"));
  // The running command keeps its flag after the release, and the id may be registered again.
  EXPECT_TRUE((*flag)->load());
  auto again = registry.register_request("req-1");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->load());
}

// Commands end on their own threads; releases and registrations of other ids meet.
TEST(CommandCancellation, ReleasesFromManyThreads) {
  auto& registry = command_cancellation_registry();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &registry] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "cmd-" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(registry.register_request(id));
        release_command_cancellation(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_FALSE(registry.contains("cmd-" + std::to_string(t) + "-0"));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
