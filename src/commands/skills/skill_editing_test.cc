// Tests of opening, editing, switching and removing skills through the command harness: the
// validation warnings in order, a folder outside the registry, the save that snapshots first and
// keeps the description, the read-only guard, and removal with and without its folder.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_editing.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skill_versions.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

class SkillEditingTest : public testing::SkillStoreTest {
 protected:
  // An unexpected refusal is recorded with its reply and yields a JSON null instead of being
  // parsed.
  bj::value answer(std::string_view command, const bj::object& args) {
    auto r = call(std::string(command), bj::serialize(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.json;
    return r.ok ? bj::parse(r.json) : bj::value();
  }
  // An unexpected success is recorded and yields an empty string, so the caller's comparison with
  // the error text fails too.
  std::string refusal(std::string_view command, const bj::object& args) {
    auto r = call(std::string(command), bj::serialize(args));
    EXPECT_FALSE(r.ok) << command << ": " << r.json;
    return r.ok ? "" : r.error();
  }
};

TEST_F(SkillEditingTest, WarningsComeInTheirOrder) {
  // Warnings and text are checked separately, since neither follows from the other: "empty" has
  // two warnings and still returns its text, while "binary" has one and returns none.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no SKILL.md at all
    std::vector<std::string> warnings;
    bool read;
  };
  // The binary case contains "---" and is not blank, so the encoding warning is the one thing it
  // can report.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {"缺少 SKILL.md"}, false},
      {"empty",
       "  \n",
       {"SKILL.md 为空", "未检测到 Frontmatter（建议补充 name/description）"},
       true},
      {"plain", "# Title\n", {"未检测到 Frontmatter（建议补充 name/description）"}, true},
      {"good", "---\nname: A\n---\n", {}, true},
      {"binary",
       std::string("\xff\xfe---"),
       {"读取 SKILL.md 失败: stream did not contain valid UTF-8"},
       false},
  };
  for (const Case& c : cases) {
    const fs::path folder = temp_path() / "cases" / c.name;
    fs::create_directories(folder);
    // The "missing" case leaves its folder empty.
    if (c.text) write_text(folder / "SKILL.md", *c.text);
    const SkillMdCheck check = check_skill_md(folder);
    EXPECT_EQ(check.warnings, c.warnings) << c.name;
    EXPECT_EQ(check.text.has_value(), c.read) << c.name;
  }
}

TEST_F(SkillEditingTest, ExternalFolderIsDescribedReadOnly) {
  // The space in the folder name must come out as a dash in the id, and the path is passed with
  // blanks around it to show that it is trimmed.
  const fs::path folder = temp_path() / "my tool";
  write_text(folder / "SKILL.md",
             "---\nname: Tool\ndescription: Cuts things\ncategory: office\ntags: [a, b]\n---\n");
  bj::value detail =
      answer("get_external_skill_detail",
             bj::object{{"path", "  " + folder.string() + "  "}, {"adapter", "claude"}});
  const bj::value& entry = detail.at("entry");
  // Built from the adapter and the folder name, although the front matter names the skill "Tool".
  EXPECT_EQ(entry.at("id").as_string(), "claude:my-tool");
  EXPECT_EQ(entry.at("name").as_string(), "Tool");
  EXPECT_EQ(entry.at("description").as_string(), "Cuts things");
  EXPECT_EQ(entry.at("category").as_string(), "office");
  EXPECT_EQ(entry.at("source").as_string(), "local");
  EXPECT_EQ(entry.at("adapter").as_string(), "claude");
  EXPECT_TRUE(entry.at("readOnly").as_bool());
  EXPECT_EQ(entry.at("usedByRoleCount").as_int64(), 0);
  EXPECT_TRUE(detail.at("versions").as_array().empty());
  EXPECT_TRUE(detail.at("validationWarnings").as_array().empty());
  // Describing a folder must not create a registry.
  EXPECT_FALSE(fs::exists(registry_path()));
  EXPECT_EQ(refusal("get_external_skill_detail",
                    bj::object{{"path", (temp_path() / "gone").string()}, {"adapter", "claude"}}),
            "技能目录不存在");
}

TEST_F(SkillEditingTest, SaveSnapshotsFirstAndKeepsTheDescription) {
  install_published({{.id = "deck", .name = "Deck", .description = "Builds decks"}});
  // Kept to prove below that the snapshot holds the text from before the save.
  const std::string before = read_text(skills_dir() / "deck" / "SKILL.md");
  const std::string content =
      "---\nname: Deck Two\ndescription: Something else\ntags: [slides]\n---\nBody\n";
  // The id is given padded and in capitals, and must still reach "deck".
  bj::value detail =
      answer("save_skill_md", bj::object{{"skillId", " DECK "}, {"content", content}});
  EXPECT_EQ(detail.at("skillMd").as_string(), content);
  EXPECT_EQ(detail.at("entry").at("name").as_string(), "Deck Two");
  // The new front matter says "Something else", yet the registry's description stays.
  EXPECT_EQ(detail.at("entry").at("description").as_string(), "Builds decks");
  EXPECT_EQ(detail.at("entry").at("tags"), (bj::array{"slides"}));
  // One save makes one version, and the installation before it added none.
  ASSERT_EQ(detail.at("versions").as_array().size(), 1u);
  EXPECT_EQ(detail.at("versions").at(0).at("note").as_string(), "编辑前自动备份");
  const fs::path backup(std::string(detail.at("versions").at(0).at("backupPath").as_string()));
  // The old text in the backup shows that the snapshot was taken before the file was replaced.
  EXPECT_EQ(read_text(backup / "SKILL.md"), before);
  EXPECT_EQ(read_text(skills_dir() / "deck" / "SKILL.md"), content);
  // Only SKILL.md is left in the folder: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(skills_dir() / "deck")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md"}));
  EXPECT_EQ(find_entry(load(), "deck")->name, "Deck Two");
}

TEST_F(SkillEditingTest, RefusalsWriteNothing) {
  install_published({{.id = "deck", .name = "Deck"}});
  // The registry and SKILL.md are kept as text, so that any change made by a refused command would
  // show.
  const std::string registry = read_text(registry_path());
  const std::string md = read_text(skills_dir() / "deck" / "SKILL.md");
  set_read_only(true);
  struct Case {
    const char* command;
    bj::object args;
    const char* error;
  };
  // The operation named in the message is the guard's own label, which can differ from the
  // command: set_skill_enabled reports skills.set_enabled.
  const std::vector<Case> cases = {
      {"save_skill_md",
       {{"skillId", "deck"}, {"content", "x"}},
       "当前处于只读模式，已阻止写操作: skills.save_skill_md"},
      {"set_skill_enabled",
       {{"skillId", "deck"}, {"enabled", false}},
       "当前处于只读模式，已阻止写操作: skills.set_enabled"},
      {"remove_skill", {{"skillId", "deck"}}, "当前处于只读模式，已阻止写操作: skills.remove"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.command, c.args), c.error) << c.command;
  // Switched off again so that the later calls reach the id check instead of stopping at the
  // guard.
  set_read_only(false);
  EXPECT_EQ(read_text(registry_path()), registry);
  EXPECT_EQ(read_text(skills_dir() / "deck" / "SKILL.md"), md);
  // The guard comes before the snapshot, so a refused save or removal leaves no version folder
  // either.
  EXPECT_FALSE(fs::exists(skills_dir() / ".versions"));
  // An id that slugs to nothing is refused before the registry is read: a broken registry
  // would otherwise answer first.
  write_text(registry_path(), "{broken");
  for (const char* command : {"set_skill_enabled", "remove_skill", "get_skill_detail"}) {
    bj::object args{{"skillId", "…"}};
    // The one command of the three that takes a second argument.
    if (std::string_view(command) == "set_skill_enabled") args["enabled"] = true;
    EXPECT_EQ(refusal(command, args), "技能 ID 无效") << command;
  }
}

TEST_F(SkillEditingTest, EnableSwitchAndRemoval) {
  install_published({{.id = "deck", .name = "Deck"}, {.id = "notes", .name = "Notes"}});
  EXPECT_EQ(answer("set_skill_enabled", bj::object{{"skillId", "Deck"}, {"enabled", false}}),
            bj::value("技能已禁用"));
  // Loaded from disk again, so this checks the stored flag and not just the reply.
  EXPECT_FALSE(find_entry(load(), "deck")->enabled);
  EXPECT_EQ(answer("set_skill_enabled", bj::object{{"skillId", "deck"}, {"enabled", true}}),
            bj::value("技能已启用"));
  EXPECT_TRUE(find_entry(load(), "deck")->enabled);
  EXPECT_EQ(refusal("set_skill_enabled", bj::object{{"skillId", "other"}, {"enabled", true}}),
            "技能不存在");

  // Taken before the removal, which must not add a governance revision.
  const std::size_t revisions = load().governance_revisions.size();
  EXPECT_EQ(answer("remove_skill", bj::object{{"skillId", " deck "}}),
            bj::value("技能 Deck 已删除"));
  EXPECT_FALSE(fs::exists(skills_dir() / "deck"));
  EXPECT_EQ(find_entry(load(), "deck"), nullptr);
  EXPECT_EQ(load().governance_revisions.size(), revisions);
  // The versions outlive the skill: they can still be listed by id after the entry and the folder
  // are gone.
  auto versions = list_skill_version_records("deck");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].note, "remove-skill");
  // Nothing hidden is left behind in the skills folder but the versions and the status.
  for (const auto& e : fs::directory_iterator(skills_dir())) {
    const std::string name = e.path().filename().string();
    // A staging folder left over from the removal would fail here.
    EXPECT_TRUE(name == ".versions" || name == "notes" || name == "registry.json" ||
                name == "sync-status.json")
        << name;
  }

  // A folder already gone: the entry goes, no snapshot is taken.
  fs::remove_all(skills_dir() / "notes");
  EXPECT_EQ(answer("remove_skill", bj::object{{"skillId", "notes"}}),
            bj::value("技能 Notes 已删除"));
  EXPECT_TRUE(load().skills.empty());
  // Without a folder there is nothing to copy, so no version folder may appear for this id.
  EXPECT_FALSE(fs::exists(skills_dir() / ".versions" / "notes"));
  // A second removal finds no entry and is refused.
  EXPECT_EQ(refusal("remove_skill", bj::object{{"skillId", "notes"}}), "技能不存在");
}

TEST_F(SkillEditingTest, DetailOfAnInstalledSkill) {
  install_published({{.id = "nuvra-word", .name = "Word"}});
  // "docx" is a legacy id and must open the built-in skill that replaced it.
  bj::value detail = answer("get_skill_detail", bj::object{{"skillId", "docx"}});
  EXPECT_EQ(detail.at("entry").at("id").as_string(), "nuvra-word");
  EXPECT_TRUE(detail.at("validationWarnings").as_array().empty());
  EXPECT_TRUE(detail.at("skillMd").is_string());
  // The entry stays registered while its file is gone: the detail must still open, with a null
  // text and a warning.
  fs::remove(skills_dir() / "nuvra-word" / "SKILL.md");
  detail = answer("get_skill_detail", bj::object{{"skillId", "nuvra-word"}});
  EXPECT_TRUE(detail.at("skillMd").is_null());
  EXPECT_EQ(detail.at("validationWarnings"), (bj::array{"缺少 SKILL.md"}));
  EXPECT_EQ(refusal("get_skill_detail", bj::object{{"skillId", "absent"}}), "技能不存在");
}

}  // namespace
}  // namespace nuvra::commands::skills
