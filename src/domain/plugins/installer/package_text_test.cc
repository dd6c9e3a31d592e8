// The package text functions at their edges: where a front matter block begins and ends and
// which line decides, TOML key lines, headings and summaries, and names from package paths.
#include "domain/plugins/installer/package_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
using Text = std::optional<std::string>;

// Runs each row through both front matter readers, so a change that makes the two differ fails
// here.
TEST(PackageFrontMatterTest, TheFirstMatchingLineOfALeadingBlockDecides) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    Text value;
  };
  // In the closing row "--- more" still ends the block, since the search asks for no line end
  // after the dashes. In the Windows row the "\r" goes with the line split and the blank before it
  // with the trim. The folded row is absent because of its ">", while "|" comes back as the value;
  // in neither case is the indented text below read.
  const std::vector<Case> cases = {
      {"plain block", "---\nname: Reader\n---\nBody", "name", "Reader"},
      {"blank first line", "\n---\nname: Reader\n---\n", "name", std::nullopt},
      {"no closing marker", "---\nname: Reader\n", "name", std::nullopt},
      {"folded value", "---\ndescription: >\n  Long text\n---\n", "description", std::nullopt},
      {"literal value", "---\ndescription: |\n  Long text\n---\n", "description", "|"},
      {"quoted colon", "---\nname: \"a: b\"\n---\n", "name", "a: b"},
      {"every quote stripped", "---\nname: \"'x'\"\"\n---\n", "name", "x"},
      {"first line empty", "---\nname:\nname: Second\n---\n", "name", std::nullopt},
      {"first line wins", "---\nname: One\nname: Two\n---\n", "name", "One"},
      {"key in another case", "---\nName: Reader\n---\n", "name", std::nullopt},
      {"text after the opening", "--- extra\nname: Reader\n---\n", "name", "Reader"},
      {"closing line continues", "---\nname: Reader\n--- more\n", "name", "Reader"},
      {"windows line ends", "---\r\nname: Reader \r\n---\r\n", "name", "Reader"},
      {"after the block", "---\nother: 1\n---\nname: Body\n", "name", std::nullopt},
      {"spaces around the key", "---\n  name  :  Reader  \n---\n", "name", "Reader"},
  };
  // The row's name is attached to each check so that a failure tells which text broke the rule.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_codex_frontmatter(c.text, c.key), c.value) << c.name;
    EXPECT_EQ(parse_claude_frontmatter(c.text, c.key), c.value) << c.name;
  }
}

TEST(PackageTomlLineTest, KeyBlankEqualsLines) {
  // The lines differ in what decides a match: "description" comes twice with the first one empty,
  // "prompt" is indented, "model" has no blank before its "=", and "effort" has two.
  const std::string text =
      "description = \"\"\n"
      "  prompt = \"Run it\"\n"
      "description = \"Word\"\n"
      "model= \"x\"\n"
      "effort  = \"high\"\n"
      "title = 'Single'\n";
  // The empty first line is passed over and the second one answers.
  EXPECT_EQ(toml_string_value(text, "description"), Text("Word"));
  EXPECT_EQ(toml_string_value(text, "prompt"), Text("Run it"));
  EXPECT_EQ(toml_string_value(text, "title"), Text("Single"));
  // The line exists, but "model=" does not begin with "model =", so the key counts as missing.
  EXPECT_EQ(toml_string_value(text, "model"), std::nullopt);
  EXPECT_EQ(toml_string_value(text, "effort"), std::nullopt);
  EXPECT_TRUE(toml_has_key(text, "prompt"));
  // The two functions part here: the key is present though toml_string_value would return nothing
  // for this text.
  EXPECT_TRUE(toml_has_key("description = \"\"", "description")) << "an empty value has the key";
  EXPECT_FALSE(toml_has_key(text, "model"));
  EXPECT_FALSE(toml_has_key(text, "effort"));
  // A shorter key must not match the start of a longer one; the prefix compared is "desc =".
  EXPECT_FALSE(toml_has_key(text, "desc"));
}

TEST(PackageMarkdownTest, FirstHeadingAndSummaryLine) {
  struct Case {
    const char* name;
    std::string text;
    Text heading, summary;
  };
  // This makes 241 characters but 243 bytes in UTF-8. Keeping 240 characters leaves one whole "é",
  // while a cut at 240 bytes would split it and fail the row below.
  const std::string long_line = std::string(239, 'a') + "\u00e9\u00e9";
  // Headings and summaries are found independently, so one can be absent while the other is
  // present. "## Sub" is no first heading because its second character is not a blank, yet it is
  // still skipped as a summary. An indented "#" line counts as a heading since lines are trimmed
  // before the test.
  const std::vector<Case> cases = {
      {"heading then text", "# Title \nFirst line.\nSecond.", "Title", "First line."},
      {"level two first", "## Sub\n# Main\ntext", "Main", "text"},
      {"a bare mark is no heading", "#  \n# Later\n", "Later", std::nullopt},
      {"front matter lines are body", "---\nname: x\n---\n# T\n", "T", "name: x"},
      {"indented heading", "   # Indented\n", "Indented", std::nullopt},
      {"240 characters", long_line, std::nullopt, std::string(239, 'a') + "\u00e9"},
      {"nothing", "\n  \n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(markdown_first_heading(c.text), c.heading) << c.name;
    EXPECT_EQ(markdown_summary_line(c.text), c.summary) << c.name;
  }
}

// Every path goes through all seven functions, even those made for another folder, which pins what
// each does with an ending it does not know.
TEST(PackagePathNamesTest, NamesAndFormatsFromPaths) {
  struct Case {
    const char* path;
    Text command, agent, template_name;
    const char* documentation;
    Text parent;
    const char* command_format;
    const char* agent_format;
  };
  // "agents/.md" has no name once the ending is gone, but its documentation id is an empty string,
  // not an absent one. "a//b.MD" shows two edges: the empty segment between the slashes gives no
  // parent, and the upper-case ending matches nothing, so the id keeps it and the formats fall
  // back to "toml" and "yaml".
  const std::vector<Case> cases = {
      {"commands/review.md", "review", "review", "review", "review", "commands", "markdown",
       "markdown"},
      {"commands/review.md.tmpl", "review", "review", "review", "review.md.tmpl", "commands",
       "markdown_template", "markdown_template"},
      {"commands/run.toml", "run", std::nullopt, std::nullopt, "run.toml", "commands", "toml",
       "yaml"},
      {"agents/helper.yml", std::nullopt, "helper", std::nullopt, "helper.yml", "agents", "toml",
       "yaml"},
      {"agents/helper.yaml", std::nullopt, "helper", std::nullopt, "helper.yaml", "agents", "toml",
       "yaml"},
      {"agents/.md", std::nullopt, std::nullopt, std::nullopt, "", "agents", "markdown",
       "markdown"},
      {"README.md", "README", "README", "README", "README", std::nullopt, "markdown", "markdown"},
      {"skills/SKILL.md", "SKILL", "SKILL", "SKILL", "SKILL", "skills", "markdown", "markdown"},
      {"a//b.MD", std::nullopt, std::nullopt, std::nullopt, "b.MD", std::nullopt, "toml", "yaml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_command_name_from_path(c.path), c.command) << c.path;
    EXPECT_EQ(codex_agent_name_from_path(c.path), c.agent) << c.path;
    EXPECT_EQ(template_name_from_path(c.path), c.template_name) << c.path;
    EXPECT_EQ(documentation_id_from_path(c.path), c.documentation) << c.path;
    EXPECT_EQ(parent_path_segment(c.path), c.parent) << c.path;
    EXPECT_EQ(codex_command_source_format(c.path), c.command_format) << c.path;
    EXPECT_EQ(codex_agent_source_format(c.path), c.agent_format) << c.path;
  }
}

TEST(PackageValuesTest, TrimmedFieldsBrandKindsAndTemplateSiblings) {
  const bj::value manifest = bj::parse(R"({"name":"  Reader\u3000","blank":"  ","n":1})");
  EXPECT_EQ(json_trimmed_string_field(manifest, "name"), Text("Reader"));
  EXPECT_EQ(json_trimmed_string_field(manifest, "blank"), std::nullopt);
  // A number is not turned into text; it reads as absent.
  EXPECT_EQ(json_trimmed_string_field(manifest, "n"), std::nullopt);
  EXPECT_EQ(json_trimmed_string_field(manifest, "missing"), std::nullopt);
  // A bare JSON string has no members, even when its text equals the key.
  EXPECT_EQ(json_trimmed_string_field(bj::value("name"), "name"), std::nullopt);
  EXPECT_EQ(trimmed_text("\t a b \n"), "a b");

  // Both declared paths lack the words "icon" and "logo", so their kinds can come from the package
  // members alone.
  const bj::object package{{"composerIcon", "assets/c.png"}, {"logo", "assets/l.png"}};
  // "bicongraph" contains "icon" inside a longer word and still counts, while "ICON" does not,
  // because the search respects case.
  for (const auto& [path, kind] :
       std::vector<std::pair<const char*, const char*>>{{"assets/c.png", "composer_icon"},
                                                        {"assets/l.png", "logo"},
                                                        {"assets/bicongraph.svg", "icon"},
                                                        {"assets/ICON.svg", "asset"},
                                                        {"assets/my-logo.svg", "logo"},
                                                        {"assets/photo.png", "asset"}}) {
    EXPECT_EQ(brand_asset_kind(path, package), kind) << path;
  }
  // A null member matches no path, and with neither word in the path the result is the plain
  // "asset".
  EXPECT_EQ(brand_asset_kind("assets/c.png", bj::object{{"composerIcon", nullptr}}), "asset");
}

// The tests are separate functions that may overlap, so each row states all six answers, not one
// kind.
TEST(PackagePathTestsTest, WhichPathsHoldWhichContribution) {
  struct Case {
    const char* path;
    bool codex_agent, codex_skill, claude_skill, codex_command, asset, documentation;
  };
  // The answers stand in the order of the fields above. "skills/pdf/SKILL.md" is a skill for both
  // kinds, while the deeper path and the one without a folder are Codex skills alone.
  // "docs/guide.md" is nothing, because documentation must lie at the root.
  const std::vector<Case> cases = {
      {"agents/a.md", true, false, false, false, false, false},
      {"agents/a.md.tmpl", true, false, false, false, false, false},
      {"agents/a.yml", true, false, false, false, false, false},
      {"agents/a.MD", false, false, false, false, false, false},
      {"skills/pdf/SKILL.md", false, true, true, false, false, false},
      {"skills/pdf/tools/SKILL.md", false, true, false, false, false, false},
      {"skills/SKILL.md", false, true, false, false, false, false},
      {"skills/pdf/skill.md", false, false, false, false, false, false},
      {"commands/run.toml", false, false, false, true, false, false},
      {"commands/run.md.tmpl", false, false, false, true, false, false},
      {"commands/run.txt", false, false, false, false, false, false},
      {"assets/banner.jpeg", false, false, false, false, true, false},
      {"assets/Icon.PNG", false, false, false, false, false, false},
      {"README.md", false, false, false, false, false, true},
      {"README.md.tmpl", false, false, false, false, false, false},
      {"docs/guide.md", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_codex_agent_file(c.path), c.codex_agent) << c.path;
    EXPECT_EQ(is_codex_skill_file(c.path), c.codex_skill) << c.path;
    EXPECT_EQ(is_claude_skill_file(c.path), c.claude_skill) << c.path;
    EXPECT_EQ(is_codex_command_file(c.path), c.codex_command) << c.path;
    EXPECT_EQ(is_plugin_asset_file(c.path), c.asset) << c.path;
    EXPECT_EQ(is_plugin_documentation_file(c.path), c.documentation) << c.path;
  }
  // The fallback covers unknown endings, upper-case ones and names with no ending. In "a.svg.png"
  // the final ending decides.
  for (const auto& [path, type] :
       std::vector<std::pair<const char*, const char*>>{{"a.svg", "image/svg+xml"},
                                                        {"a.jpg", "image/jpeg"},
                                                        {"a.jpeg", "image/jpeg"},
                                                        {"a.webp", "image/webp"},
                                                        {"a.png", "image/png"},
                                                        {"a.gif", "image/png"},
                                                        {"a.SVG", "image/png"},
                                                        {"logo", "image/png"},
                                                        {"a.svg.png", "image/png"}}) {
    EXPECT_EQ(plugin_asset_media_type(path), type) << path;
  }
  // The well-known digest of "abc" checks the hash itself together with the prefix and the
  // lower-case digits.
  EXPECT_EQ(sha256_hex("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nuvra::domain::plugins
