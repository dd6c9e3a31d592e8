// The text functions commands and agents are taken over with, and the plan items they make:
// front matter with block values, the first body line, the description caps and the agent
// summary, the generated SKILL.md sentences, and what is ignored.
#include "commands/plugin_import_plan/command_agent_projection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::plugin_import_plan {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(CommandProjectionText, FrontMatterAndDescriptions) {
  // The input mixes a byte order mark, CRLF and LF line ends, and spaces after the closing fence;
  // none of them may stop the front matter from being found or leak into the body.
  auto split = split_front_matter("\xEF\xBB\xBF---\r\ndescription: >\n  two\n  lines\nhint: \"'q'\"\n---  \nBody\n");
  ASSERT_TRUE(split.front_matter);
  EXPECT_EQ(split.body, "Body\n");
  // The folded block value comes back as one line, its two indented lines joined by a space.
  EXPECT_EQ(command_front_matter_value(*split.front_matter, "description"), "two lines");
  EXPECT_EQ(command_front_matter_value(*split.front_matter, "hint"), "q");
  EXPECT_EQ(command_front_matter_value(*split.front_matter, "missing"), std::nullopt);
  // An opening fence with no closing one is not front matter: the whole text stays the body, so
  // its first line is the fence itself.
  const auto unclosed = split_front_matter("---\nkey: v\n# Title here\n");
  EXPECT_FALSE(unclosed.front_matter);
  EXPECT_EQ(first_body_line(unclosed.body), "---");
  // Blank and whitespace lines are passed over and the heading marks are dropped.
  EXPECT_EQ(first_body_line("\n  \n## Tidy things up\nmore"), "Tidy things up");

  EXPECT_EQ(normalized_description("  a \n b\t c "), "a b c");
  // The cap is 300 characters with the ellipsis counted: 301 become 299 and the ellipsis, while
  // exactly 300 stay untouched.
  const std::string long_text(301, 'x');
  EXPECT_EQ(normalized_description(long_text), std::string(299, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(normalized_description(std::string(300, 'x')), std::string(300, 'x'));
  // Inner double quotes turn into single ones, so the quoted value needs no escapes.
  EXPECT_EQ(yaml_quoted("say \"hi\""), "\"say 'hi'\"");

  // A short first sentence takes the second along, a longer one stands alone. An example block is
  // cut off, and a literal backslash followed by n ends the text like a real line break.
  const std::pair<const char*, const char*> summaries[] = {
      {"Reviews pull requests carefully. Then more. Examples: one", "Reviews pull requests carefully."},
      {"Short one. Then a longer second sentence. Third.", "Short one. Then a longer second sentence."},
      {"Use it well <example>x</example>", "Use it well"},
      {"First line\\nsecond", "First line"},
  };
  for (const auto& [text, expected] : summaries) EXPECT_EQ(agent_description_summary(text), expected) << text;
}

class CommandProjectionTest : public nuvra::testing::TestEnvironment {};

TEST_F(CommandProjectionTest, PlanItemsAndIgnoredOnes) {
  const fs::path root = temp_path() / "pkg";
  testing::write_file(root / "commands" / "ship.md",
                      "---\nargument-hint: <branch>\n---\nRun !`git status` then ask the Agent.\n");
  testing::write_file(root / "commands" / "blank.md", "---\ndescription: x\n---\n   \n");
  // One byte over the limit of 262,144, so the file counts as unreadable.
  testing::write_file(root / "commands" / "big.md", std::string(262145, 'a'));
  testing::write_file(root / "commands" / "t.toml", "prompt = \"x\"\n");
  // The link points at a command that is itself accepted, so its refusal can come from nothing but
  // being a link.
  fs::create_symlink(root / "commands" / "ship.md", root / "commands" / "linked.md");
  bj::array commands;
  for (const char* id : {"ship", "blank", "big", "linked"}) {
    commands.push_back(bj::object{{"id", id}, {"relativePath", std::string("commands/") + id + ".md"},
                                  {"sourceFormat", "markdown"}});
  }
  commands.push_back(bj::object{{"id", "t"}, {"relativePath", "commands/t.toml"}, {"sourceFormat", "toml"}});
  // The display name is blank, so the generated text has to fall back to the package name "kit".
  const bj::value projection = bj::object{
      {"package", bj::object{{"name", "kit"}, {"displayName", " "}}}, {"commands", commands}};
  std::vector<IgnoredProjection> ignored;
  const auto items = plan_command_projections(projection, root, "claude", "claude-plugin://kit@mk/",
                                              {{"claude-kit-ship", std::nullopt}}, {}, ignored);
  ASSERT_EQ(items.size(), 1u);
  const PluginImportCommandItem& ship = items[0];
  // The front matter has no description, so the first body line serves as one.
  EXPECT_EQ(ship.description, "Run !`git status` then ask the Agent.");
  EXPECT_TRUE(ship.runs_shell);
  EXPECT_TRUE(ship.conflict);  // installed without a source reference
  EXPECT_FALSE(ship.already_imported);
  EXPECT_NE(ship.skill_md.find(" The command expects: <branch>."), std::string::npos);
  EXPECT_NE(ship.skill_md.find("do that part yourself in this chat"), std::string::npos);
  EXPECT_NE(ship.skill_md.find("run the ones you need with run_command"), std::string::npos);
  EXPECT_NE(ship.skill_md.find("command of the kit plugin"), std::string::npos) << ship.skill_md;
  std::vector<std::string> ignored_ids;
  for (const auto& i : ignored) ignored_ids.push_back(i.id);
  // The ignored ids keep the projection's order.
  EXPECT_EQ(ignored_ids, (std::vector<std::string>{"blank", "big", "linked", "t"}));

  std::vector<IgnoredProjection> none;
  // The same target id, now installed with this command's own source reference, is an earlier
  // import and no conflict.
  const auto again = plan_command_projections(projection, root, "claude", "claude-plugin://kit@mk/",
                                              {{"claude-kit-ship", "claude-plugin://kit@mk/commands/ship"}},
                                              {}, none);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].conflict);
  EXPECT_TRUE(again[0].already_imported);
}

}  // namespace
}  // namespace nuvra::commands::plugin_import_plan
