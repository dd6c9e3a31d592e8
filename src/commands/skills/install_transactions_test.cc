// Tests of the install transactions: the batch commit, recovery by registry membership at each
// stopping point, the refusals that keep a transaction in place, the plugin-skill protocol and
// its recovery, the listing of installed folders and the link-refusing copy.
#include <gtest/gtest.h>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_test_fixture.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

// Builds on disk what an interrupted install leaves behind, namely a staging folder with its
// record, marked skill folders and registry entries, and then loads the registry, which runs
// recovery. Other tests run a whole commit and check that no marker or staging folder remains. The
// final tests cover the listing and the two copy functions, which treat links differently. The
// helpers only write state and do not start recovery themselves, so a test has to finish its setup
// before it calls load().
class TransactionTest : public testing::SkillStoreTest {
 protected:
  // The names are spelled out here and not taken from the constants, so a changed name on disk,
  // which would orphan folders left by an interrupted run, makes these tests fail.
  fs::path staging() const { return skills_dir() / ".batch-install-staging"; }
  fs::path plugin_staging() const { return skills_dir() / ".plugin-output-staging"; }

  // A batch transaction folder as a crash left it.
  fs::path batch(std::string_view name, std::vector<std::string> ids,
                 std::optional<std::string> registry = std::nullopt, std::uint32_t schema = 1) {
    const fs::path folder = staging() / std::string(name);
    // The phase is the same in every case, because recovery decides by the registry and not by it.
    SkillBatchInstallTransaction record{
        schema, std::move(ids), registry.value_or(skills_registry_file()), "directories_moved"};
    write_text(folder / "transaction.json", to_json_text(record));
    return folder;
  }
  // The state between the rename into place and the removal of the marker.
  void pending_skill(const std::string& id) {
    write_skill(skills_dir() / id, id);
    write_text(skills_dir() / id / ".nuvra-install-pending", "pending\n");
  }
  SkillEntry entry(const std::string& id, std::string source = "git") {
    SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (skills_dir() / id).string();
    e.source = std::move(source);
    e.enabled = true;
    // Fixed times make two entries for the same id and source equal, which the plugin recovery
    // relies on when it compares whole entries.
    e.installed_at = e.updated_at = "2025-01-01T00:00:00+00:00";
    return e;
  }
  void register_ids(const std::vector<std::string>& ids) {
    // Starts from the default registry, so each call replaces the earlier entries and does not add
    // to them.
    SkillsRegistry registry = default_skills_registry();
    for (const std::string& id : ids) registry.skills.push_back(entry(id));
    ASSERT_TRUE(save_skills_registry(registry));
  }
};

TEST_F(TransactionTest, BatchCommitInstallsAllAndCleansUp) {
  const fs::path repo = temp_path() / "repo";
  write_skill(repo / "a", "a");
  write_skill(repo / "b", "b");
  write_text(repo / "b" / "ref" / "notes.txt", "pip install x\n");
  ASSERT_TRUE(ensure_skills_dir());
  std::vector<BatchSkillInstall> plan = {{"a", repo / "a", entry("a")},
                                         {"b", repo / "b", entry("b")}};
  ASSERT_TRUE(commit_batch_skill_install(skills_dir(), plan, load()));
  SkillsRegistry registry = load();
  ASSERT_EQ(registry.skills.size(), 2u);
  // entry() leaves this flag unset, so a true value shows that the commit filled it from the
  // installed folder.
  EXPECT_TRUE(registry.skills[1].has_skill_md);
  EXPECT_EQ(read_text(skills_dir() / "b" / "ref" / "notes.txt"), "pip install x\n");
  EXPECT_FALSE(fs::exists(skills_dir() / "a" / ".nuvra-install-pending"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(TransactionTest, RecoveryRollsBackWhenAnyIdIsMissing) {
  register_ids({"one", "two"});
  for (const char* id : {"one", "two", "three"}) pending_skill(id);
  // "three" is not registered, so the batch counts as uncommitted and all three folders go,
  // including the two that have entries.
  batch("1-1", {"one", "two", "three"});
  // Recovery removes folders only; the two registry entries stay.
  EXPECT_EQ(load().skills.size(), 2u);
  for (const char* id : {"one", "two", "three"}) EXPECT_FALSE(fs::exists(skills_dir() / id)) << id;
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(TransactionTest, RecoveryCommitsWhenEveryIdIsRegistered) {
  register_ids({"one"});
  pending_skill("one");
  write_skill(skills_dir() / "other", "other");  // no marker: never touched
  batch("1-1", {"one", "other"});
  // Both ids must be registered before load() runs. With "other" missing, the batch would be
  // rolled back and "one" deleted.
  register_ids({"one", "other"});
  load();
  EXPECT_TRUE(fs::exists(skills_dir() / "one" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(skills_dir() / "one" / ".nuvra-install-pending"));
  EXPECT_TRUE(fs::exists(skills_dir() / "other" / "SKILL.md"));
}

TEST_F(TransactionTest, RecoveryEdgeCases) {
  // A record without ids counts as committed, so only its staging folder is removed.
  batch("1-1", {});
  load();
  EXPECT_FALSE(fs::exists(staging()));
  // A plain file in the staging root is no transaction. It is passed over, and the root stays
  // because it is not empty.
  write_text(staging() / "stray.txt", "x");
  load();
  EXPECT_TRUE(fs::exists(staging() / "stray.txt"));
}

TEST_F(TransactionTest, FolderWithoutRecordIsDropped) {
  // A crash before transaction.json was renamed into place: nothing was moved yet.
  write_skill(staging() / "1-1" / "a", "a");
  // The half-written record still has its temporary name, so recovery sees no record and drops the
  // folder without trying to parse it.
  write_text(staging() / "1-1" / ".transaction.json.tmp", "{\"schemaV");
  EXPECT_TRUE(load_skills_registry());
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(TransactionTest, RefusedTransactionsStayInPlace) {
  // The record's text and the beginning of the error that loading must give.
  struct Case {
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {to_json_text(SkillBatchInstallTransaction{2, {"x"}, skills_registry_file(), "prepared"}),
       "不支持的技能安装事务版本"},
      {to_json_text(
           SkillBatchInstallTransaction{1, {"x"}, skills_registry_file() + "X", "prepared"}),
       "技能安装事务注册表路径不匹配"},
      {"{\"schemaVersion\":1}", "解析技能安装事务标记失败: missing field `skillIds`"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's refused record, which would otherwise still be there to stop
    // recovery.
    fs::remove_all(staging());
    pending_skill("x");
    write_text(staging() / "1-1" / "transaction.json", c.record);
    // Called directly and not through load(), since the error itself is examined.
    auto registry = load_skills_registry();
    ASSERT_FALSE(registry) << c.error;
    EXPECT_EQ(registry.error().text().rfind(c.error, 0), 0u) << registry.error().text();
    // A refusal deletes nothing: the marked folder and the record both stay for a later run.
    EXPECT_TRUE(fs::exists(skills_dir() / "x" / ".nuvra-install-pending"));
    EXPECT_TRUE(fs::exists(staging() / "1-1" / "transaction.json"));
  }
}

TEST_F(TransactionTest, PluginOutputReplacesAndRecoversTheFormerFolder) {
  write_skill(skills_dir() / "p", "old");
  register_ids({"p"});
  const fs::path produced = temp_path() / "produced";
  write_skill(produced, "new");
  // Same id as the registered entry but another source, so the commit has to replace the entry and
  // not add one.
  SkillEntry next = entry("p", "plugin_provider");
  ASSERT_TRUE(commit_plugin_skill_output("p", produced, next));
  EXPECT_NE(read_text(skills_dir() / "p" / "SKILL.md").find("new"), std::string::npos);
  EXPECT_FALSE(fs::exists(skills_dir() / "p" / ".nuvra-install-pending"));
  EXPECT_FALSE(fs::exists(plugin_staging()));
  EXPECT_EQ(load().skills[0].source, "plugin_provider");

  // Stopped after the old folder was moved aside, and the registry entry differs: rolled back.
  const fs::path folder = plugin_staging() / "plugin-1-1";
  SkillEntry other = next;
  // One changed field is enough: the registry's entry no longer equals the record, so recovery
  // treats the transaction as uncommitted.
  other.updated_at = "2030-01-01T00:00:00+00:00";
  write_text(folder / "transaction.json",
             to_json_text(PluginSkillInstallTransaction{1, "p", other}, json::Style::kPretty));
  fs::rename(skills_dir() / "p", folder / "previous");
  load();
  // "new" is the content installed above and then moved aside as "previous", so finding it here
  // proves that the folder was put back.
  EXPECT_NE(read_text(skills_dir() / "p" / "SKILL.md").find("new"), std::string::npos);
  EXPECT_FALSE(fs::exists(plugin_staging()));

  write_text(plugin_staging() / "plugin-2-2" / "transaction.json",
             to_json_text(PluginSkillInstallTransaction{2, "p", other}));
  EXPECT_EQ(load_skills_registry().error().text(), "不支持的插件技能事务版本");
}

TEST_F(TransactionTest, ListingSkipsHiddenPendingAndDeepFolders) {
  write_skill(skills_dir() / "a", "a");
  write_skill(skills_dir() / "group" / "tool", "tool");
  // Two levels below the cluster "group", which is deeper than the listing looks; "group/a" has no
  // SKILL.md of its own.
  write_skill(skills_dir() / "group" / "a" / "b", "deep");
  write_skill(skills_dir() / ".git", "hidden");
  pending_skill("pending");
  // A folder named SKILL.md in the root is taken for a cluster, and its member "x" holds no skill,
  // so it adds nothing.
  fs::create_directories(skills_dir() / "SKILL.md" / "x");
  // Here SKILL.md is itself a folder, which still makes "dirmd" count as a skill.
  fs::create_directories(skills_dir() / "dirmd" / "SKILL.md");
  auto listed = list_installed_skill_dirs(skills_dir());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const fs::path& p : *listed) names.push_back(fs::relative(p, skills_dir()).string());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dirmd", "group/tool"}));
  EXPECT_TRUE(has_skill_md(skills_dir() / "dirmd"));
}

TEST_F(TransactionTest, ListingSkipsLinkedFolders) {
  write_skill(skills_dir() / "a", "a");
  write_skill(temp_path() / "outside", "outside");
  // The link leads to a complete skill, so it is left out for being a link and not for lacking a
  // SKILL.md. The second link checks the same inside a cluster.
  fs::create_directory_symlink(temp_path() / "outside", skills_dir() / "linked");
  fs::create_directories(skills_dir() / "group");
  fs::create_directory_symlink(temp_path() / "outside", skills_dir() / "group" / "inner");
  auto listed = list_installed_skill_dirs(skills_dir());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), skills_dir() / "a");
}

TEST_F(TransactionTest, CopyRefusesLinksAnywhere) {
  const fs::path source = temp_path() / "src";
  write_skill(source, "s");
  write_text(source / "deep" / "file.txt", "x");
  // The link points to a file within the same source folder and is refused all the same.
  fs::create_symlink(source / "deep" / "file.txt", source / "deep" / "link");
  Status copied = copy_skill_dir(source, temp_path() / "out");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "复制技能目录失败：不允许符号链接");
  // A link as the source itself is refused with a different message from a link found inside it.
  fs::create_directory_symlink(source, temp_path() / "linked");
  EXPECT_EQ(copy_skill_dir(temp_path() / "linked", temp_path() / "out2").error().text(),
            "复制技能目录失败：技能目录必须是普通目录");
  EXPECT_EQ(copy_dir_recursive(temp_path() / "nope", temp_path() / "o").error().text(),
            "Source directory does not exist: " + (temp_path() / "nope").string());
  // copy_dir_recursive passes over links and copies the rest, where copy_skill_dir fails on the
  // same source.
  ASSERT_TRUE(copy_dir_recursive(source, temp_path() / "skipped"));
  EXPECT_TRUE(fs::exists(temp_path() / "skipped" / "deep" / "file.txt"));
  // Looks at the entry itself without following it, so a copied link would be noticed even if it
  // led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path() / "skipped" / "deep" / "link")));
}

}  // namespace
}  // namespace nuvra::commands::skills
