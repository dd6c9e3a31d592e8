// The contribution sequences over a foreign package's files: what each kind takes, the fields
// of its records, and the sequence itself (list order, staying at the end).
#include "domain/plugins/bundle_projections.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/installer/package_text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

using Next = std::optional<bj::object> (*)(BundleFileCursor&);

// Drains one sequence with a fresh cursor and then asks once more, so each test using it also
// checks that an exhausted cursor stays at the end. The cursor only points to `files`, which must
// outlive it.
bj::array all(const std::vector<BundleFile>& files, Next next) {
  bj::array out;
  BundleFileCursor cursor(files);
  while (auto record = next(cursor)) out.emplace_back(std::move(*record));
  EXPECT_EQ(next(cursor), std::nullopt) << "the end is reported again";
  return out;
}

// at() throws when the key is missing, so a record without a path fails the test instead of being
// skipped.
std::vector<std::string> paths(const bj::array& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(r.at("relativePath").as_string());
  return out;
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

TEST(BundleProjectionTest, TemplateTwinsAreLeftOutOnlyBesideTheirRenderedFile) {
  // "a" has both the template and its rendered file, "b" just the template, so the same suffix has
  // to give opposite answers.
  const std::vector<BundleFile> files = {
      {"commands/a.md", ""}, {"commands/a.md.tmpl", ""}, {"commands/b.md.tmpl", ""}};
  EXPECT_FALSE(keep_unless_tmp_sibling(files, "commands/a.md.tmpl"));
  EXPECT_TRUE(keep_unless_tmp_sibling(files, "commands/b.md.tmpl"));
  EXPECT_TRUE(keep_unless_tmp_sibling(files, "commands/a.md"));
  // ".tmp" does not end in ".tmpl" and is kept at once. ".tmpl" does, but its twin is the empty
  // path, which no file here has.
  EXPECT_TRUE(keep_unless_tmp_sibling(files, ".tmp"));
  EXPECT_TRUE(keep_unless_tmp_sibling(files, ".tmpl"));
}

TEST(BundleProjectionTest, AgentProfilesOfBothDialects) {
  // The include marker sits in the front matter description and not in the body, which shows that
  // the whole text is searched. The quotes around the value are expected to be gone from the
  // record.
  const std::string reviewer =
      "---\nname: Code Reviewer\ndescription: \"Reviews {{include:x}}\"\n---\nBody";
  // One list serves both dialects, so the differences in the results come from their rules alone.
  // It holds a template with and without its twin, a YAML agent, a file with no name before its
  // suffix, an upper-case suffix and an agents folder that is not at the root.
  const std::vector<BundleFile> files = {
      {"agents/reviewer.md", reviewer}, {"agents/planner.yaml", "name: planner\n"},
      {"agents/a.md", "x"},             {"agents/a.md.tmpl", "y"},
      {"agents/b.md.tmpl", ""},         {"agents/.md", ""},
      {"agents/c.MD", ""},              {"other/agents/d.md", ""}};
  const bj::array codex = all(files, next_codex_agent_projection);
  // Codex keeps both the template and its rendered file. The last two paths drop out: the suffix
  // match is case-sensitive and "agents/" must open the path.
  EXPECT_EQ(paths(codex),
            (std::vector<std::string>{"agents/reviewer.md", "agents/planner.yaml", "agents/a.md",
                                      "agents/a.md.tmpl", "agents/b.md.tmpl", "agents/.md"}));
  // Comparing serialized text fixes the order of the fields as well as their values.
  EXPECT_EQ(bj::serialize(codex[0]),
            bj::serialize(bj::object{{"id", "reviewer"},
                                     {"name", "Code Reviewer"},
                                     {"description", "Reviews {{include:x}}"},
                                     {"relativePath", "agents/reviewer.md"},
                                     {"sourceFormat", "markdown"},
                                     {"digest", digest(reviewer)},
                                     {"hasTemplateIncludes", true},
                                     {"projectedTarget", "nuvra_agent_profile_candidate"},
                                     {"state", "needs_review"}}));
  // The YAML file has no front matter fences, yet its name is read and equals the id taken from
  // the path.
  EXPECT_EQ(codex[1].at("id"), "planner");
  EXPECT_EQ(codex[1].at("name"), "planner");
  // The key has to be present with a null value; at() would throw if it were left out.
  EXPECT_EQ(codex[1].at("description"), nullptr);
  EXPECT_EQ(codex[1].at("sourceFormat"), "yaml");
  EXPECT_EQ(codex[3].at("id"), "a");
  EXPECT_EQ(codex[3].at("sourceFormat"), "markdown_template");
  // "agents/.md" leaves nothing once the suffix is removed, so the fallback id applies.
  EXPECT_EQ(codex[5].at("id"), "agent");

  const bj::array claude = all(files, next_claude_agent_projection);
  // Claude drops the YAML file and the template beside "agents/a.md", but keeps
  // "agents/b.md.tmpl", whose rendered file is not in the list.
  EXPECT_EQ(paths(claude), (std::vector<std::string>{"agents/reviewer.md", "agents/a.md",
                                                     "agents/b.md.tmpl", "agents/.md"}));
  // Both suffixes are stripped from "b.md.tmpl", and the format stays "markdown" although the file
  // is a template.
  EXPECT_EQ(claude[2].at("id"), "b");
  EXPECT_EQ(claude[2].at("sourceFormat"), "markdown");
  EXPECT_EQ(claude[3].at("id"), "agent");
  EXPECT_EQ(claude[0].at("name"), "Code Reviewer");
}

TEST(BundleProjectionTest, SkillsNameThemselvesOrTheirFolder) {
  // The last file gives `description` twice, first with a bare ">" and then with text. The
  // expected null shows that the later line does not stand in for the first.
  const std::vector<BundleFile> files = {
      {"skills/pdf/tools/SKILL.md", "no front matter"},
      {"skills/SKILL.md", ""},
      {"skills/pdf/skill.md", ""},
      {"skills/pdf/SKILL.md", "---\nname: pdf-kit\ndescription: >\ndescription: later\n---\n"}};
  const bj::array codex = all(files, next_codex_skill_projection);
  // The lower-case "skill.md" is passed over, while skills nested deeper and one directly under
  // "skills" are both accepted for Codex.
  ASSERT_EQ(paths(codex), (std::vector<std::string>{"skills/pdf/tools/SKILL.md", "skills/SKILL.md",
                                                    "skills/pdf/SKILL.md"}));
  // The folder nearest the file gives the name, so it is "tools" and not "pdf".
  EXPECT_EQ(codex[0].at("name"), "tools");
  // With no folder of its own the skill takes the name of the "skills" folder; the final fallback
  // "skill" is not reached.
  EXPECT_EQ(codex[1].at("id"), "skills");
  EXPECT_EQ(bj::serialize(codex[2]),
            bj::serialize(bj::object{{"id", "pdf-kit"},
                                     {"name", "pdf-kit"},
                                     {"description", nullptr},
                                     {"relativePath", "skills/pdf/SKILL.md"},
                                     {"digest", digest(files[3].content)},
                                     {"projectedTarget", "nuvra_skill_instruction"},
                                     {"state", "projectable"}}));
  // For Claude, exactly one folder between "skills" and the file is accepted here: the nested
  // skill and the one directly under "skills" both drop out.
  EXPECT_EQ(paths(all(files, next_claude_skill_projection)),
            std::vector<std::string>{"skills/pdf/SKILL.md"});
}

TEST(BundleProjectionTest, CommandShortcutsReadTomlLinesOrMarkdown) {
  // The two TOML files differ just in the blanks around "=". The second has none before it, and
  // the expected row shows neither its description nor its prompt being recognized.
  const std::vector<BundleFile> files = {
      {"commands/deploy.toml", "description = \"Ship it\"\nprompt = \"Deploy now\"\n"},
      {"commands/tight.toml", "description= \"Ship it\"\nprompt=\"Deploy now\"\n"},
      {"commands/empty.md", ""},
      {"commands/review.md", "---\ndescription: Review a change\n---\n{{include:rules}}"},
      {"commands/review.md.tmpl", "template"},
      {"commands/.md", " \n"}};
  // The parts of a command record that vary; the loop below fills in the constant fields and takes
  // the path from the file list.
  struct Expect {
    const char* id;
    const char* format;
    std::optional<std::string> description;
    bool prompt, includes;
  };
  // Rows follow the order of `files`, because Codex takes all six and record i therefore belongs
  // to file i. The template "review.md.tmpl" has a prompt but no description, and the blank
  // "commands/.md" has neither.
  const std::vector<Expect> codex_expected = {
      {"deploy", "toml", "Ship it", true, false},
      {"tight", "toml", std::nullopt, false, false},
      {"empty", "markdown", std::nullopt, false, false},
      {"review", "markdown", "Review a change", true, true},
      {"review", "markdown_template", std::nullopt, true, false},
      {"command", "markdown", std::nullopt, false, false}};
  const bj::array codex = all(files, next_codex_command_projection);
  // The size is asserted before the loop, which uses one index for the records, the expected rows
  // and the files.
  ASSERT_EQ(codex.size(), codex_expected.size());
  for (std::size_t i = 0; i < codex.size(); ++i) {
    const Expect& e = codex_expected[i];
    const bj::value want = bj::object{
        {"id", e.id},
        {"relativePath", files[i].path},
        {"sourceFormat", e.format},
        {"description", e.description ? bj::value(*e.description) : bj::value(nullptr)},
        {"hasPrompt", e.prompt},
        {"hasDescription", e.description.has_value()},
        {"hasTemplateIncludes", e.includes},
        {"projectedTarget", "nuvra_command_shortcut"},
        {"state", "preview_only"}};
    EXPECT_EQ(bj::serialize(codex[i]), bj::serialize(want)) << files[i].path;
  }
  const bj::array claude = all(files, next_claude_command_projection);
  // Neither TOML file is a Claude command, and "review.md.tmpl" gives way to the rendered file
  // beside it.
  EXPECT_EQ(paths(claude), (std::vector<std::string>{"commands/empty.md", "commands/review.md",
                                                     "commands/.md"}));
  EXPECT_EQ(claude[1].at("sourceFormat"), "markdown");
  EXPECT_EQ(claude[1].at("description"), "Review a change");
  EXPECT_EQ(claude[2].at("id"), "command");
}

TEST(BundleProjectionTest, BrandAssetsTakeTheirKindFromThePackageFirst) {
  // The first two files share their content, so their digests must agree although path, kind and
  // type differ. "assets/Icon.PNG" drops out for its upper-case suffix and "logo.png" for lying
  // outside "assets/".
  const std::vector<BundleFile> files = {{"assets/logo-small.png", "a"},
                                         {"assets/banner.jpeg", "a"},
                                         {"assets/Icon.PNG", "b"},
                                         {"assets/app-icon.svg", "c"},
                                         {"logo.png", "d"}};
  // The first file is declared as the composer icon although its name says logo, so the
  // declaration has to win over the name. The null "logo" shows that an unset entry is tolerated.
  const bj::object package{{"composerIcon", "assets/logo-small.png"}, {"logo", nullptr}};
  bj::array assets;
  BundleFileCursor cursor(files);
  // The asset function takes the package as a second argument and so does not fit `Next`; the loop
  // from all() is repeated here.
  while (auto record = next_plugin_asset_projection(cursor, package))
    assets.emplace_back(std::move(*record));
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(bj::serialize(assets[0]),
            bj::serialize(bj::object{{"relativePath", "assets/logo-small.png"},
                                     {"assetKind", "composer_icon"},
                                     {"mediaType", "image/png"},
                                     {"digest", digest("a")},
                                     {"projectedTarget", "nuvra_plugin_brand_asset"},
                                     {"state", "metadata_only"}}));
  EXPECT_EQ(assets[1].at("assetKind"), "asset");
  EXPECT_EQ(assets[1].at("mediaType"), "image/jpeg");
  EXPECT_EQ(assets[1].at("digest"), assets[0].at("digest")) << "the digest is of the bytes alone";
  // The package does not mention "assets/app-icon.svg", so its kind comes from the file name. It
  // is at index 2 because the upper-case "Icon.PNG" gave no record.
  EXPECT_EQ(assets[2].at("assetKind"), "icon");
  EXPECT_EQ(assets[2].at("mediaType"), "image/svg+xml");
}

TEST(BundleProjectionTest, DocumentationIsTheRootMarkdown) {
  // The heading ends in a blank that must be trimmed from the title, and the 250-character line
  // exceeds the summary limit, so the record is expected to hold its first 240 characters.
  const std::string readme = "# Reader Kit \n\n" + std::string(250, 'w') + "\nsecond line\n";
  const std::vector<BundleFile> files = {{"README.md", readme},
                                         {"docs/guide.md", "# Guide"},
                                         {"README.md.tmpl", "# T"},
                                         {"NOTES.md", "---\nname: x\n---\n## Only sub\n"},
                                         {"bad.md", std::string("# Caf\xff", 6)}};
  const bj::array docs = all(files, next_plugin_documentation_projection);
  // Documentation is limited to Markdown at the package root: "docs/guide.md" lies deeper and
  // "README.md.tmpl" has the wrong suffix.
  ASSERT_EQ(paths(docs), (std::vector<std::string>{"README.md", "NOTES.md", "bad.md"}));
  EXPECT_EQ(bj::serialize(docs[0]),
            bj::serialize(bj::object{{"id", "README"},
                                     {"title", "Reader Kit"},
                                     {"relativePath", "README.md"},
                                     {"summary", std::string(240, 'w')},
                                     {"digest", digest(readme)},
                                     {"projectedTarget", "nuvra_plugin_documentation"},
                                     {"state", "preview_only"}}));
  // A second-level heading does not count as a title, so "## Only sub" leaves it null.
  EXPECT_EQ(docs[1].at("title"), nullptr);
  EXPECT_EQ(docs[1].at("summary"), bj::value("name: x")) << "front matter lines are not passed over";
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as the
  // three bytes EF BF BD.
  EXPECT_EQ(docs[2].at("title"), "Caf\xef\xbf\xbd");
  EXPECT_EQ(docs[2].at("digest"), bj::value(digest(files[4].content))) << "the digest covers the raw bytes";
}

}  // namespace
}  // namespace nuvra::domain::plugins
