/*
 * Checks the neighbour text helpers by fixed inputs and exact results: locale ranking, text keys,
 * topic templates, package roots, streamed tool calls, group means, removed-message events,
 * settings and name bytes. The tests share no state, so they can run alone or in any order. Where
 * a helper has many cases, a local table feeds one loop, and a failing row is named by streaming
 * its inputs. Helpers that can refuse are tested for success or failure before their result is
 * read.
 */
#include "commands/capability_runtime/video_auto_edit/neighbour_text.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// A lower rank is a closer match. The rows expect 0 for the preferred tag itself, 1 for its
// language in another region, 2 for the default tag, 3 for the default's language, 4 for English
// when the default is French, and 5 for no relation.
TEST(NeighbourText, LocaleMatchRanks) {
  struct Case {
    std::optional<std::string> preferred;
    const char* candidate;
    const char* default_tag;
    int want;
  } cases[] = {
      {"zh_CN", "zh-cn", "en", 0},
      {"zh-TW", "zh-CN", "en", 1},
      {std::nullopt, "en-US", "en-US", 2},
      {std::nullopt, "en-GB", "en-US", 3},
      {std::nullopt, "en-GB", "fr", 4},
      {std::nullopt, "de", "fr", 5},
      {" PT_br ", "pt-BR", "en", 0},
      {"", "de", "de", 2},
      {"", "", "", 0},
      {"fr", "de", "", 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(locale_match_rank(c.preferred, c.candidate, c.default_tag), c.want)
        << c.preferred.value_or("<none>") << " " << c.candidate << " " << c.default_tag;
  // Trimming, lowercasing and the change of underscores to hyphens all show in this one result.
  EXPECT_EQ(replace_underscores_with_hyphens("  zh_Hant_TW "), "zh-hant-tw");
  EXPECT_EQ(primary_locale_subtag("PT_br"), "pt");
  EXPECT_EQ(primary_locale_subtag("en"), "en");
}

TEST(NeighbourText, Keys) {
  // The same input separates two keys: alnum_key drops the space as well as the hyphen and
  // underscore, while compact_key keeps the space.
  EXPECT_EQ(alnum_key("Run-ID 42_b"), "runid42b");
  EXPECT_EQ(compact_key("Run-ID 42_b"), "runid 42b");
  EXPECT_EQ(word_key("Don't — stop!"), "don'tstop");
  // word_key lowercases and keeps letters outside ASCII; alnum_key below drops them, so "Grüße"
  // shrinks to "gre".
  EXPECT_EQ(word_key("Grüße 2 ДНЯ 三"), "grüße2дня三");
  EXPECT_EQ(alnum_key("Grüße"), "gre");
}

TEST(NeighbourText, TopicTemplatesAndPackageRoots) {
  // Each occurrence of the placeholder is filled, and its case must match: "{Topic}" passes
  // through untouched.
  EXPECT_EQ(fill_topic_templates({"{topic} vs {topic}", "plain", "{Topic}"}, "tea"),
            (std::vector<std::string>{"tea vs tea", "plain", "{Topic}"}));
  struct Case {
    std::vector<std::string> paths;
    bool outside;
  } cases[] = {
      {{}, false},
      {{"pkg/plugin.json", "pkg/a/b.txt"}, false},
      {{"pkg/plugin.json", "README.md"}, true},
      {{"pkg2/x"}, true},
      {{"Pkg/x"}, true},
      {{"pkg"}, true},
  };
  // The root must match as a whole folder with the same case: "pkg2/x", "Pkg/x" and a bare "pkg"
  // all count as outside, while an empty list holds nothing outside.
  for (const Case& c : cases) {
    std::vector<PackageEntry> entries;
    for (const auto& p : c.paths) entries.push_back({p});
    EXPECT_EQ(has_entry_outside_root(entries, "pkg"), c.outside)
        << ::testing::PrintToString(c.paths);
  }
}

TEST(NeighbourText, StreamedToolCalls) {
  // Blank arguments stand for a call without parameters and become an empty object instead of a
  // parse error.
  auto ok =
      assemble_streamed_tool_calls({{"c1", "search", "   "}, {"c2", "open", R"({"path":"a"})"}});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].arguments, boost::json::object());
  EXPECT_EQ((*ok)[1].arguments, boost::json::parse(R"({"path":"a"})"));

  struct Case {
    std::vector<StreamedToolCall> calls;
    const char* error;
  } cases[] = {
      {{{std::nullopt, "a", "{}"}}, "Nuvra Runtime streaming tool call ended without an id"},
      {{{"c", std::nullopt, "{}"}}, "Nuvra Runtime streaming tool call ended without a name"},
      {{{"c", "a", R"({"a":)"}}, "Nuvra Runtime streaming tool call arguments were incomplete"},
      // The first fault in order wins.
      {{{"c", "a", "{"}, {std::nullopt, "b", "{}"}},
       "Nuvra Runtime streaming tool call arguments were incomplete"},
  };
  for (const Case& c : cases) {
    auto got = assemble_streamed_tool_calls(c.calls);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(NeighbourText, GroupMeansAndRemovedMessages) {
  // Each sum is divided by the count of 4: 2 gives 0.5, 10 gives 2.5 and -1 gives -0.25, so the
  // sign survives.
  GroupSums sums;
  sums.count = 4;
  sums.sums[0] = 2;
  sums.sums[1] = 10;
  sums.sums[2] = -1;
  auto means = group_means({{"wide", sums}});
  EXPECT_EQ(means["wide"].count, 4u);
  EXPECT_DOUBLE_EQ(means["wide"].means[0], 0.5);
  EXPECT_DOUBLE_EQ(means["wide"].means[1], 2.5);
  EXPECT_DOUBLE_EQ(means["wide"].means[2], -0.25);

  auto thread = boost::json::parse(R"({"threadId":"t1"})");
  // The input names m2 first, yet m1 must come out first.
  auto events = removed_message_events(thread, {{"m2", "200"}, {"m1", "100"}},
                                       [](std::string_view kind, const boost::json::value& t,
                                          std::string_view key, std::string_view value) {
                                         boost::json::object o;
                                         o["changeKind"] = kind;
                                         o["threadId"] = t.at("threadId");
                                         o["messageId"] = key;
                                         o["internalDate"] = value;
                                         return boost::json::value(o);
                                       });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      boost::json::parse(
          R"({"changeKind":"message_removed","threadId":"t1","messageId":"m1","internalDate":"100"})"));
  EXPECT_EQ(events[1].at("messageId"), "m2");
}

TEST(NeighbourText, FirstUsableSetting) {
  const std::string long_key(261, 'k');
  // The first three pairs fall out for a blank key, a blank value and a key of 261 characters. The
  // fourth wins with its key trimmed to "b" and its value trimmed, then cut from 600 to 500.
  auto got = first_usable_setting({{"  ", "value"},
                                   {"a", "   "},
                                   {long_key, "v"},
                                   {"b ", "  " + std::string(600, 'x')},
                                   {"c", "later"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "b");
  EXPECT_EQ(got->value, std::string(500, 'x'));
  EXPECT_FALSE(first_usable_setting({{"a", " "}, {"", "x"}}));
  // A key of exactly 260 characters still passes, which fixes the limit between 260 and 261.
  EXPECT_EQ(first_usable_setting({{std::string(260, 'k'), "é"}})->value, "é");
}

TEST(NeighbourText, UnsafeNameBytes) {
  // Letters, digits, space and underscore pass, as does empty text; a slash, dot, tab or non-ASCII
  // letter is flagged.
  struct Case {
    const char* text;
    bool unsafe;
  } cases[] = {{"my box_1", false}, {"", false},   {"box/1", true},
               {"café", true},      {"a.b", true}, {"tab\there", true}};
  for (const Case& c : cases) EXPECT_EQ(has_unsafe_name_byte(c.text), c.unsafe) << c.text;
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
