// Tests of the SKILL.md readers: slugs, both front-matter readers and the shared value rules,
// the name and description resolution, the Python detector and the starter prompt.
#include <gtest/gtest.h>

#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_test_fixture.h"
#include "testing/test_environment.h"

namespace nuvra::commands::skills {
namespace {

// Fixes the exact results of the readers, including how they treat odd input, so a change in
// stripping order, delimiter rules or fallbacks shows up as a failed comparison. The string
// functions are tested on literals, mostly in tables whose rows label their own failures. The
// functions that take a folder run under SkillFolderReadTest, where one test rewrites the same
// SKILL.md between checks; this works because the readers keep nothing from an earlier call.
TEST(SkillSlugTest, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Sales Deck_2.0", "sales-deck-20"},
      {"--a__b--", "a-b"},
      {"  Hello  World ", "hello-world"},
      {"a.b", "ab"},
      {"\xe2\x80\x94", ""},
      {"\xe6\x8a\x80\xe8\x83\xbd", ""},
      {"Web Search_Pro!", "web-search-pro"},
      {"tab\there", "tabhere"},
      {"douyin-hot-trend-1.1.0", "douyin-hot-trend-110"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(skill_slug(in), out) << in;
}

TEST(FrontMatterValueTest, CleaningAndLists) {
  EXPECT_EQ(clean_front_matter_value("  \"'x'\" "), "x");
  EXPECT_EQ(clean_front_matter_value("b,, "), "b");
  // Quotes are stripped before the commas, so a quote before a comma stays.
  EXPECT_EQ(clean_front_matter_value("\"c\","), "c\"");
  EXPECT_EQ(clean_front_matter_value_opt(" \"\" "), std::nullopt);
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_front_matter_list("[a, b,]"), (V{"a", "b"}));
  EXPECT_EQ(parse_front_matter_list("x,"), (V{"x"}));
  EXPECT_EQ(parse_front_matter_list("[]"), V{});
  // Both layers of brackets are removed, and the repeated value stays, as this function does not
  // deduplicate.
  EXPECT_EQ(parse_front_matter_list("[[a, a]]"), (V{"a", "a"}));
  EXPECT_EQ(parse_front_matter_list("  "), V{});
  V values;
  push_unique_value(values, " a ");
  push_unique_value(values, "'a'");
  push_unique_value(values, "");
  // The spaced and the quoted form both clean to a, and the empty one is refused, so three pushes
  // leave one value.
  EXPECT_EQ(values, V{"a"});
  EXPECT_EQ(dedupe_values({"b", " b", "c"}), (V{"b", "c"}));
  EXPECT_EQ(split_front_matter_line(" key : a:b "),
            (std::optional<std::pair<std::string, std::string>>{{"key", "a:b"}}));
  EXPECT_EQ(split_front_matter_line("no colon"), std::nullopt);
}

TEST(FrontMatterTest, BlockNeedsTheLeadingDelimiter) {
  // The newline in front moves the first delimiter off the start of the text, which is what
  // separates the two readers: one finds no block, the other still finds the name.
  const std::string text = "\n---\nname: Late\n---\nbody";
  EXPECT_EQ(front_matter_block(text), std::nullopt);
  EXPECT_EQ(parse_skill_front_matter(text).name, "");
  EXPECT_EQ(read_skill_md_header(text).name, "Late");
  // Four dashes close the block too, since just the first three are compared. The newline after
  // the opening delimiter is part of the result.
  EXPECT_EQ(front_matter_block("---\nname: x\n----\nrest"),
            std::optional<std::string_view>("\nname: x"));
}

// The rows below fill these members by position, so a member added in the middle shifts the values
// of each row.
struct FrontMatterCase {
  std::string_view label;
  std::string_view text;
  std::string name;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string emoji;
};

TEST(FrontMatterTest, Table) {
  const FrontMatterCase cases[] = {
      {"folded description",
       "---\nname: Deck\ndescription: >\n  Builds decks\n---\n",
       "Deck",
       "Builds decks",
       "",
       {},
       ""},
      {"list item as description",
       "---\nname: N\ncategory: x\n- item\n---\n",
       "N",
       "- item",
       "x",
       {},
       ""},
      {"list item skipped without category", "---\nname: N\n- item\n---\n", "N", "", "", {}, ""},
      {"inline tags", "---\nname: N\ntags: [a, 'b', \"\"]\n---\n", "N", "", "", {"a", "b"}, ""},
      // The lone "-" ends the list; being a plain line, it also reads as the description.
      {"block tags",
       "---\nname: N\ntags:\n  - a\n\n  - b\n  -\n  - c\n---\n",
       "N",
       "-",
       "",
       {"a", "b"},
       ""},
      {"emoji in metadata",
       "---\nname: N\nmetadata: {\"openclaw\": {\"emoji\": \"🦞\"}}\n---\n",
       "N",
       "",
       "",
       {},
       "🦞"},
      {"emoji in single quotes",
       "---\nname: N\nmetadata: {'emoji': '🦞'}\n---\n",
       "N",
       "",
       "",
       {},
       ""},
      {"description on the next line",
       "---\nname: N\ndescription:\n  \"Makes notes\"\n---\n",
       "N",
       "Makes notes",
       "",
       {},
       ""},
      {"no name, no plain description", "---\ndescription:\nplain\n---\n", "", "", "", {}, ""},
      {"object line ignored", "---\nname: N\n{a}\nplain\n---\n", "N", "plain", "", {}, ""},
  };
  for (const FrontMatterCase& c : cases) {
    // All five fields are compared for each row, so an expected empty string also shows that a
    // line was not picked up by the wrong field.
    const SkillFrontMatter fm = parse_skill_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.label;
    EXPECT_EQ(fm.description, c.description) << c.label;
    EXPECT_EQ(fm.category, c.category) << c.label;
    EXPECT_EQ(fm.tags, c.tags) << c.label;
    EXPECT_EQ(fm.emoji, c.emoji) << c.label;
  }
}

TEST(SkillMdHeaderTest, Cases) {
  SkillMdHeader h = read_skill_md_header("# Title\nTurns notes into slides\n");
  EXPECT_EQ(h.name, std::nullopt);
  EXPECT_EQ(h.description, "Turns notes into slides");
  // The third "---" comes after the header has closed and does not reopen it, so the second name
  // is ignored.
  h = read_skill_md_header(
      "---\nname: \"A\"\nversion: 1.2\ndescription: 'Says'\n---\n---\nname: B\n");
  EXPECT_EQ(h.name, "A");
  EXPECT_EQ(h.version, "1.2");
  EXPECT_EQ(h.description, "Says");
  // A description-less header falls back to the first content line, here the name line.
  h = read_skill_md_header("---\nname: Only\n---\n");
  EXPECT_EQ(h.description, "name: Only");
  // Keys are matched with their case, so "Name:" is not a name.
  EXPECT_EQ(read_skill_md_header("---\nName: X\n---\n").name, std::nullopt);
}

class SkillFolderReadTest : public nuvra::testing::TestEnvironment {};

TEST_F(SkillFolderReadTest, NameAndDescription) {
  using testing::write_text;
  // Nothing has been written yet at the first check, which therefore covers the missing file.
  const auto folder = temp_path() / "deck";
  EXPECT_EQ(read_skill_name_and_description(folder, "deck"),
            (std::pair<std::string, std::string>{"deck", ""}));
  write_text(folder / "SKILL.md", "---\nname: Deck\ndescription: >\n  Builds decks\n---\n");
  // The fallback "x" must not appear, because the file has a name. The description comes from the
  // second reader, since the first one gives just ">".
  EXPECT_EQ(read_skill_name_and_description(folder, "x"),
            (std::pair<std::string, std::string>{"Deck", "Builds decks"}));
  // With no header, the name falls back while the description still comes from the body, which
  // shows that the two are chosen separately.
  write_text(folder / "SKILL.md", "# Title\nTurns notes into slides\n");
  EXPECT_EQ(read_skill_name_and_description(folder, "fallback"),
            (std::pair<std::string, std::string>{"fallback", "Turns notes into slides"}));
}

TEST_F(SkillFolderReadTest, RequiresPython) {
  using testing::write_text;
  const auto folder = temp_path() / "py";
  // The first row needs the indentation trimmed, the second needs case to be ignored, the third
  // matches by line start, and "pythonic" checks that a longer word is not enough.
  const std::pair<std::string_view, bool> cases[] = {
      {"Run it.\n  pip install requests\n", true},
      {"Requires Python 3.11 somewhere", true},
      {"python3 script.py\n", true},
      {"uses a pythonic style\n", false},
      {"# no\n", false},
  };
  for (const auto& [text, expected] : cases) {
    write_text(folder / "SKILL.md", text);
    EXPECT_EQ(skill_requires_python(folder), expected) << text;
  }
  EXPECT_FALSE(skill_requires_python(temp_path() / "missing"));
}

TEST(SkillStarterPromptTest, Forms) {
  // The description is given here but left out of the sentence, because the name is blank.
  EXPECT_EQ(skill_starter_prompt(" ", "x"), "请使用当前技能帮助我完成这个任务。");
  EXPECT_EQ(skill_starter_prompt(" Deck ", " "), "请使用「Deck」技能帮助我完成这个任务。");
  EXPECT_EQ(skill_starter_prompt("Deck", "Builds decks"),
            "请使用「Deck」技能帮我处理：Builds decks");
  EXPECT_EQ(external_skill_id("openclaw", "My Skill"), "openclaw:my-skill");
}

}  // namespace
}  // namespace nuvra::commands::skills
