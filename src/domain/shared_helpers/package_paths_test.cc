// Package path classes of a plugin import, the neighbouring one-line helpers and predicates.
#include "domain/shared_helpers/package_paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

// Each row runs through six predicates, so a path that a second class wrongly claims fails as
// well. Just one row is expected in two classes: "skills/x/SKILL.md" is a skill document and also
// a skill entry, while one folder deeper, "skills/x/y/SKILL.md", it stays a document but is no
// entry.
TEST(PackagePaths, Classes) {
  struct Case {
    const char* path;
    // The rows fill these flags by position, so a new flag or a changed order means editing every
    // row.
    bool agent, asset, skill, skill_entry, command, top_level;
  };
  const Case cases[] = {
      {"agents/a.md", true, false, false, false, false, false},
      {"agents/a.yaml", true, false, false, false, false, false},
      {"agents/", false, false, false, false, false, false},
      {"assets/i.webp", false, true, false, false, false, false},
      {"assets/i.gif", false, false, false, false, false, false},
      {"skills/x/SKILL.md", false, false, true, true, false, false},
      {"skills/x/y/SKILL.md", false, false, true, false, false, false},
      // The folder's own "/" ends the name too: a document, not an entry.
      {"skills/SKILL.md", false, false, true, false, false, false},
      {"skills/a.md", false, false, false, false, false, false},
      {"commands/c.toml", false, false, false, false, true, false},
      {"commands/c.md.tmpl", false, false, false, false, true, false},
      {"README.md", false, false, false, false, false, true},
      {"docs/README.md", false, false, false, false, false, false},
      {".md", false, false, false, false, false, true},
      {"md", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The path is streamed into each check because the loop shares one source line among the rows;
    // without it a failure would not tell which row broke.
    EXPECT_EQ(is_agent_document_path(c.path), c.agent) << c.path;
    EXPECT_EQ(is_asset_image_path(c.path), c.asset) << c.path;
    EXPECT_EQ(is_skill_document_path(c.path), c.skill) << c.path;
    EXPECT_EQ(is_skill_entry_path(c.path), c.skill_entry) << c.path;
    EXPECT_EQ(is_command_document_path(c.path), c.command) << c.path;
    EXPECT_EQ(is_top_level_document_path(c.path), c.top_level) << c.path;
  }
}

// A template counts as the document it would produce: with "agents/a.md" listed,
// "agents/a.md.tmpl" is not new, but "agents/b.md.tmpl" is.
TEST(PackagePaths, TemplatesOfListedDocumentsAreNotNew) {
  const std::vector<std::string> listed = {"agents/a.md", "commands/c.md"};
  EXPECT_FALSE(is_new_agent_document_path(listed, "agents/a.md.tmpl"));
  EXPECT_TRUE(is_new_agent_document_path(listed, "agents/b.md.tmpl"));
  // The listed path itself is still expected to be new, so this predicate is no plain membership
  // test and cannot be used to drop duplicates.
  EXPECT_TRUE(is_new_agent_document_path(listed, "agents/a.md"));
  EXPECT_FALSE(is_new_agent_document_path(listed, "agents/a.yaml"));
  // With an empty list there is no document the template could repeat.
  EXPECT_TRUE(is_new_agent_document_path({}, "agents/a.md.tmpl"));
  EXPECT_FALSE(is_new_command_document_path(listed, "commands/c.md.tmpl"));
  EXPECT_FALSE(is_new_command_document_path(listed, "commands/c.toml"));
  // A bare "tmpl" without a dot or a stem is the edge case here; it is simply absent from the
  // list.
  EXPECT_TRUE(path_not_in_list({"x"}, "tmpl"));
}

TEST(NeighbourHelpers, TextsAndScores) {
  EXPECT_EQ(plugin_manifest_error("missing name"), "plugin_nuvra_manifest_invalid:missing name");
  // Each score is divided by the top one and rounded to two decimals: 8/8 is 1.0, 4/8 is 0.5, and
  // 1/8 is 0.125, which becomes 0.13.
  EXPECT_EQ(normalize_scores_to_top({8, 4, 1}, 8), (std::vector<double>{1.0, 0.5, 0.13}));
  // The order matters in this comparison: the texts of the first list come first with their
  // reason, then those of the second list.
  EXPECT_EQ(tag_memory_reason({"a"}, {"b", "c"}),
            (std::vector<std::pair<std::string, std::string>>{{"a", "mentioned_in_message"},
                                                              {"b", "reading_of_the_user"},
                                                              {"c", "reading_of_the_user"}}));
  EXPECT_EQ(strip_data_prefix("data:image/png;base64,AA"), "image/png;base64,AA");
  // An empty rest is still a result. It differs from the missing value that the next two cases
  // expect for a prefix in another case or without its colon.
  EXPECT_EQ(strip_data_prefix("data:"), "");
  EXPECT_FALSE(strip_data_prefix("Data:x"));
  EXPECT_FALSE(strip_data_prefix("data"));
  // The text comes back unchanged, query included; a relative path or plain words give no value.
  EXPECT_EQ(parse_url_field("https://example.org/notes?x=1"), "https://example.org/notes?x=1");
  EXPECT_FALSE(parse_url_field("/relative/path"));
  EXPECT_FALSE(parse_url_field("not a url"));
}

TEST(NeighbourHelpers, RecordPredicates) {
  // The arguments are path, kind and media type, and the three must fit together. Each refused
  // case below changes one of them: no file below "assets", an unknown kind, JPEG, or another
  // folder.
  EXPECT_TRUE(is_brand_asset("assets/logo.png", "logo", "image/png"));
  EXPECT_TRUE(is_brand_asset("assets/c.svg", "composer_icon", "image/svg+xml"));
  EXPECT_FALSE(is_brand_asset("assets", "logo", "image/png"));
  EXPECT_FALSE(is_brand_asset("assets/x.png", "favicon", "image/png"));
  EXPECT_FALSE(is_brand_asset("assets/logo.jpg", "logo", "image/jpeg"));
  EXPECT_FALSE(is_brand_asset("img/logo.png", "logo", "image/png"));
  EXPECT_TRUE(is_confirmed_or_active("active"));
  // The status is compared with its case, so "Active" does not pass.
  EXPECT_FALSE(is_confirmed_or_active("Active"));
  // The predicate is negated: false means that the line does export this variable, which suits
  // filtering such lines out of a file.
  EXPECT_FALSE(is_not_export_of("export SLACK_TOKEN=x", "SLACK_TOKEN"));
  // A longer name that merely begins with the variable's name must survive; a bare prefix test
  // would take SLACK_TOKEN_2 for SLACK_TOKEN.
  EXPECT_TRUE(is_not_export_of("export SLACK_TOKEN_2=x", "SLACK_TOKEN"));
  // An assignment without "export" is not counted as an export of the variable.
  EXPECT_TRUE(is_not_export_of("SLACK_TOKEN=x", "SLACK_TOKEN"));
  EXPECT_TRUE(same_text_set({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(same_text_set({"a"}, {"a", "b"}));
  EXPECT_EQ(copy_unless_taken("x", std::nullopt), "x");
  // Any value already present blocks the copy, even one that differs from the text offered.
  EXPECT_FALSE(copy_unless_taken("x", std::string("y")));

  nuvra::testing::TempDir temp;
  EXPECT_FALSE(plugin_manifest_present(temp.path()));
  // The folder has to be made first, since opening an output stream does not create missing
  // directories.
  std::filesystem::create_directories(temp.path() / ".codex-plugin");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the next check looks for it.
  std::ofstream(temp.path() / ".codex-plugin" / "plugin.json") << "{}";
  EXPECT_TRUE(plugin_manifest_present(temp.path()));
}

TEST(NeighbourHelpers, RoleRuntimePredicates) {
  // The last argument tells whether the record is closed; a closed record does not match even when
  // its key is equal.
  EXPECT_TRUE(same_key_open("role-1", "role-1", false));
  EXPECT_FALSE(same_key_open("role-1", "role-1", true)) << "a closed record";
  EXPECT_FALSE(same_key_open("role-1", "Role-1", false));
  EXPECT_TRUE(same_key_and_text_open("role-1", "proj", "role-1", "proj", false));
  // The text is compared as it stands: the trailing space in "proj " is enough to refuse it.
  // role_reference_matches below trims instead.
  EXPECT_FALSE(same_key_and_text_open("role-1", "proj ", "role-1", "proj", false));
  EXPECT_TRUE(same_key_and_reference_open("role-1", std::string("wf"), "role-1", "wf", false));
  EXPECT_FALSE(same_key_and_reference_open("role-1", std::nullopt, "role-1", "", false))
      << "an absent reference never matches, even an empty target";
  EXPECT_FALSE(same_key_and_reference_open("role-1", std::string("wf"), "role-1", "wf", true));

  // The role id is padded on purpose: the rows expected to match pass only if " role-1 " is
  // trimmed before it is compared with "role-1".
  const auto details = boost::json::parse(R"({"companyRoleId":" role-1 "})");
  struct Case {
    const char* label;
    const char* record_reference;
    std::optional<std::string> record_secondary;
    boost::json::value record_details;
    const char* reference;
    std::optional<std::string> secondary;
    bool expected;
  };
  // Most refused rows differ from a matching one in a single respect, so the label names the rule
  // that broke. Two blank references are equal after trimming and must still not match, and a
  // blank secondary on the asking side lifts that condition.
  const Case cases[] = {
      {"trimmed match", " agent-7 ", std::nullopt, details, "agent-7", std::nullopt, true},
      {"blank reference", "  ", std::nullopt, details, "  ", std::nullopt, false},
      {"other reference", "agent-8", std::nullopt, details, "agent-7", std::nullopt, false},
      {"secondary equal", "agent-7", std::string(" s1"), details, "agent-7", std::string("s1 "),
       true},
      {"secondary missing on the record", "agent-7", std::nullopt, details, "agent-7",
       std::string("s1"), false},
      {"blank secondary asks nothing", "agent-7", std::string("other"), details, "agent-7",
       std::string(" "), true},
      {"details not an object", "agent-7", std::nullopt, boost::json::parse("[]"), "agent-7",
       std::nullopt, false},
      {"role id not a text", "agent-7", std::nullopt, boost::json::parse(R"({"companyRoleId":7})"),
       "agent-7", std::nullopt, false},
      {"other role", "agent-7", std::nullopt, boost::json::parse(R"({"companyRoleId":"role-2"})"),
       "agent-7", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role_reference_matches(c.record_reference, c.record_secondary, c.record_details,
                                     "role-1", c.reference, c.secondary),
              c.expected)
        << c.label;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
