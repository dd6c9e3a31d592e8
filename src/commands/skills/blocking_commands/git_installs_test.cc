// Tests of discovery and installs from git with the real git on file:// repositories: the
// candidates and their conflicts, the stale-revision refusal, the selection checks, the batch
// installed all or nothing, one skill into its cluster folder, the update from source, and
// the clone's failure texts and proxy settings through a fake git.
#include <gtest/gtest.h>

#include "commands/skills/blocking_commands/blocking_test_fixture.h"
#include "commands/skills/blocking_commands/git_installs.h"
#include "commands/skills/blocking_commands/git_repository.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_versions.h"
#include "utils/hash.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace fs = std::filesystem;
using skills::testing::read_text;
using testing::write_script;
using testing::write_skill;
using testing::write_text;

// The tests build an input, run an install or discovery function, then check the result along with
// what is left behind, such as the skills folder, the reloaded registry and the count of temporary
// clones. GitInstallTest commits small repositories and keeps the commit in revision_, which
// request() copies into batch requests, so three_skills() has to run first. FakeGitTest puts a
// shell script where the managed git is looked up, which lets a test choose git's output and exit
// code, or record its arguments and environment.
class GitInstallTest : public testing::InstallTest {
 protected:
  // A repository with three skills under skills/ and one under docs/.
  fs::path three_skills() {
    // The repository's name matters to the single install, which places skills/notes under a
    // cluster folder called pack.
    const fs::path dir = repo("pack");
    write_skill(dir / "skills" / "deck", "Deck Maker", "Makes decks");
    write_skill(dir / "skills" / "notes", "Notes");
    // A second file beside SKILL.md lets the install and update tests show that the whole folder
    // is copied, subfolders included.
    write_text(dir / "skills" / "notes" / "templates" / "a.md", "template");
    write_skill(dir / "docs" / "example", "Example");
    // Batch installs compare this commit with the repository's HEAD, so a test that commits again
    // must refresh revision_ unless it wants a stale request.
    revision_ = commit(dir);
    return dir;
  }
  // Reads revision_ at the time of the call: a request built before a later commit keeps the older
  // revision, which is how the stale case is made.
  SkillGitBatchInstallRequest request(const fs::path& dir,
                                      std::vector<SkillGitInstallSelection> selections) {
    return {url(dir), std::nullopt, revision_, std::move(selections)};
  }
  std::string revision_;
};

TEST_F(GitInstallTest, DiscoveryListsCandidatesAndDeletesItsClone) {
  const fs::path dir = repo("mixed");
  write_skill(dir, "Root Skill");
  // "My Skill" and "my_skill" are different names that both reduce to the id my-skill, so the two
  // folders collide.
  write_skill(dir / "a", "My Skill");
  write_skill(dir / "b", "my_skill");
  write_text(dir / "___" / "SKILL.md", "no front matter\n");
  write_text(dir / "tagged" / "SKILL.md",
             "---\nname: Tagged\ncategory: office\ntags: [x, y]\n---\n");
  // This folder holds a proper SKILL.md and must still be missing from the candidates, because the
  // folder search leaves node_modules out.
  write_skill(dir / "node_modules" / "dep", "Dep");
  const std::string head = commit(dir);
  // The padded URL must come back trimmed, and a ref of blanks must count as no ref at all.
  auto discovery = discover_skills_from_git("  " + url(dir) + " ", std::string("  "));
  ASSERT_TRUE(discovery) << discovery.error().text();
  EXPECT_EQ(discovery->repo_url, url(dir));
  EXPECT_EQ(discovery->requested_git_ref, std::nullopt);
  EXPECT_EQ(discovery->resolved_revision, head);
  // Joining folder and verdict checks the order as well: by byte value "." sorts before "a", "b"
  // and "tagged".
  std::vector<std::string> subdirs;
  for (const auto& c : discovery->candidates) subdirs.push_back(c.repo_subdir + "=" + c.conflict);
  // "___" humanizes to nothing and has no name of its own: no candidate.
  EXPECT_EQ(subdirs, (std::vector<std::string>{".=none", "a=duplicate_suggested_id",
                                               "b=duplicate_suggested_id", "tagged=none"}));
  ASSERT_EQ(discovery->candidates.size(), 4u);
  EXPECT_EQ(discovery->candidates[0].name, "Root Skill");
  EXPECT_EQ(discovery->candidates[3].category, "office");
  EXPECT_EQ(discovery->candidates[3].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(temp_clones(), 0u);

  // Once my-skill is registered, both colliding folders report existing_skill_id, since that
  // verdict is tested before the duplicate one.
  ASSERT_TRUE(install_skill_from_local((dir / "a").string(), std::string("my-skill")));
  discovery = discover_skills_from_git(url(dir), std::nullopt);
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->candidates[1].conflict, "existing_skill_id");
  EXPECT_EQ(discovery->candidates[2].conflict, "existing_skill_id");
  // A blank address is refused before any clone starts.
  EXPECT_EQ(discover_skills_from_git(" ", std::nullopt).error().text(), "仓库地址不能为空");
}

TEST_F(GitInstallTest, FolderWithoutAnyNameGivesNoCandidate) {
  const fs::path dir = repo("blank");
  write_text(dir / "___" / "SKILL.md", "# only a heading\n");
  // With no front matter the name falls back to the folder, "named" becoming "Named"; the heading
  // is not taken as a name, while the first plain line becomes the description.
  write_text(dir / "named" / "SKILL.md", "# heading\nPlain description\n");
  commit(dir);
  auto discovery = discover_skills_from_git(url(dir), std::nullopt);
  ASSERT_TRUE(discovery);
  ASSERT_EQ(discovery->candidates.size(), 1u);
  EXPECT_EQ(discovery->candidates[0].name, "Named");
  EXPECT_EQ(discovery->candidates[0].description, "Plain description");
}

TEST_F(GitInstallTest, UrlThatLooksLikeAnOptionIsAnAddress) {
  // The clone passes "--" ahead of the address, so git takes this text as a repository that it
  // cannot find. The rfind at position 0 is a prefix test, as the rest of the message is git's
  // own.
  auto discovery = discover_skills_from_git("--upload-pack=touch /tmp/x", std::nullopt);
  ASSERT_FALSE(discovery);
  EXPECT_EQ(discovery.error().text().rfind("Git clone 失败：", 0), 0u) << discovery.error().text();
  EXPECT_EQ(temp_clones(), 0u);
}

TEST_F(GitInstallTest, BatchInstallsAllAndPublishes) {
  const fs::path dir = three_skills();
  // The second selection uses a backslash and a padded id; both are normalized, giving the
  // subfolder skills/notes and the installed folder notes.
  auto result = install_skills_from_git(
      request(dir, {{"skills/deck", "deck-maker"}, {"skills\\notes", " notes "}}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->resolved_revision, revision_);
  ASSERT_EQ(result->skills.size(), 2u);
  EXPECT_EQ(result->skills[0].name, "Deck Maker");
  EXPECT_EQ(result->skills[0].resolved_revision, revision_);
  EXPECT_EQ(result->skills[1].repo_subdir, "skills/notes");
  EXPECT_TRUE(result->skills[1].has_skill_md);
  EXPECT_EQ(read_text(skills_dir() / "notes" / "templates" / "a.md"), "template");
  // Neither the pending marker nor the staging folder may outlive a committed batch.
  EXPECT_FALSE(fs::exists(skills_dir() / "notes" / ".nuvra-install-pending"));
  EXPECT_FALSE(fs::exists(skills_dir() / ".batch-install-staging"));
  EXPECT_EQ(temp_clones(), 0u);
  SkillsRegistry registry = load();
  for (const char* id : {"deck-maker", "notes"}) {
    const std::string digest = sha256_hex_of_bytes(read_text(skills_dir() / id / "SKILL.md"));
    // The draft reference is built from the skill id and the first 24 hex digits of the SHA-256 of
    // the installed SKILL.md, so it changes whenever that file's bytes do.
    const std::string draft = "skill_revision:" + std::string(id) + ":" + digest.substr(0, 24);
    // Points into the local registry copy, which therefore has to stay alive and unchanged until
    // the checks below are done.
    const SkillGovernanceRevision* published = nullptr;
    for (const auto& r : registry.governance_revisions) {
      if (r.skill_id == id && r.status == SkillRevisionStatus::kLegacyLocalPublished)
        published = &r;
    }
    ASSERT_NE(published, nullptr) << id;
    // The published revision names the draft as its source, and its own reference is computed from
    // that draft, so the two checks tie the pair together.
    EXPECT_EQ(published->source_revision_ref, draft);
    EXPECT_EQ(published->revision_ref,
              skill_revision_ref(id, SkillRevisionStatus::kLegacyLocalPublished, draft,
                                 std::nullopt, std::nullopt, std::nullopt));
  }
}

TEST_F(GitInstallTest, BatchRefusals) {
  const fs::path dir = three_skills();
  struct Case {
    std::vector<SkillGitInstallSelection> selections;
    std::string error;
  };
  write_skill(skills_dir() / "taken", "Taken");  // a folder the registry does not know
  // Each selection breaks one rule. An id such as "My Skill" is refused, not turned into a slug,
  // and "skills/deck" with "skills\\deck" counts as one folder twice although the ids differ.
  const Case cases[] = {
      {{}, "至少选择一个技能"},
      {{{"skills/deck", "My Skill"}}, "技能 ID 无效"},
      {{{"skills/deck", "a"}, {"skills/notes", "a"}}, "重复 skill id"},
      {{{"skills/deck", "a"}, {"skills\\deck", "b"}}, "重复技能目录"},
      {{{"../other", "a"}}, "所选技能不属于已扫描仓库"},
      {{{"skills/deck", "taken"}}, "skill id 已存在"},
  };
  for (const Case& c : cases) {
    auto result = install_skills_from_git(request(dir, c.selections));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // The requested id "other" is free, so the refusal that follows comes from the chosen folder,
  // whose skill is by now registered as deck-maker.
  ASSERT_TRUE(
      install_skill_from_local((dir / "skills" / "deck").string(), std::string("deck-maker")));
  EXPECT_EQ(install_skills_from_git(request(dir, {{"skills/deck", "other"}})).error().text(),
            "所选技能与现有 skills 冲突");
  // The request is built before the new commit and so carries the old revision. Its folder would
  // also conflict with the registered deck-maker; getting the stale text shows that the revision
  // is compared first.
  auto stale = request(dir, {{"skills/deck", "deck"}});
  write_skill(dir / "skills" / "deck", "Deck Maker", "changed");
  commit(dir);
  EXPECT_EQ(install_skills_from_git(stale).error().text(), "扫描结果已过期，请重新扫描后安装");
  // The local install is the single registry entry: no refused batch added one, and the folder
  // "taken" was not adopted.
  EXPECT_EQ(load().skills.size(), 1u);
  EXPECT_EQ(temp_clones(), 0u);
}

TEST_F(GitInstallTest, LinkInsideASkillFailsTheWholeBatch) {
  const fs::path dir = three_skills();
  // The link resolves to a real file inside the same repository, and it is refused all the same.
  fs::create_symlink("../deck/SKILL.md", dir / "skills" / "notes" / "link.md");
  // Without this refresh the request would fail as stale and the copy step would not be reached.
  revision_ = commit(dir);
  auto result =
      install_skills_from_git(request(dir, {{"skills/deck", "deck"}, {"skills/notes", "notes"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "复制技能目录失败：不允许符号链接");
  // The deck selection comes first and has nothing wrong with it, yet it must not appear, because
  // one bad skill undoes the batch.
  EXPECT_FALSE(fs::exists(skills_dir() / "deck"));
  EXPECT_FALSE(fs::exists(skills_dir() / ".batch-install-staging"));
  EXPECT_TRUE(load().skills.empty());
}

TEST_F(GitInstallTest, OneSkillIntoItsClusterAndUpdateFromSource) {
  const fs::path dir = three_skills();
  // Without a skill id the entry is registered as notes, the id that the update calls below use.
  auto entry =
      install_skill_from_git(url(dir), std::string("skills/notes"), std::nullopt, std::nullopt);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->path, (skills_dir() / "pack" / "notes").string());
  EXPECT_EQ(entry->source_url, url(dir));
  EXPECT_EQ(load().governance_revisions.back().risk_summary, "Installed by the user (git)");

  write_skill(dir / "skills" / "notes", "Notes", "Second version");
  commit(dir);
  auto updated = update_skill_from_source("notes");
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->description, "Second version");
  // An update keeps the original install time and, unlike a batch install, leaves the resolved
  // revision empty.
  EXPECT_EQ(updated->installed_at, entry->installed_at);
  EXPECT_EQ(updated->resolved_revision, std::nullopt);
  EXPECT_EQ(read_text(skills_dir() / "pack" / "notes" / "templates" / "a.md"), "template");
  SkillsRegistry registry = load();
  EXPECT_EQ(registry.governance_revisions.back().risk_summary, "Installed by the user (update)");
  auto versions = list_skill_versions("notes");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->at(0).note, "update-from-source");

  // When the folder has gone from the repository the update must fail and leave the installed
  // second version as it was.
  fs::remove_all(dir / "skills" / "notes");
  commit(dir);
  EXPECT_EQ(update_skill_from_source("notes").error().text(), "更新失败：仓库子目录不存在");
  EXPECT_NE(read_text(skills_dir() / "pack" / "notes" / "SKILL.md").find("Second version"),
            std::string::npos);
  EXPECT_EQ(temp_clones(), 0u);

  // With no id given, the local install goes by the folder name: the next check finds it as deck,
  // not as deck-maker from its title.
  ASSERT_TRUE(install_skill_from_local((dir / "skills" / "deck").string(), std::nullopt));
  EXPECT_EQ(update_skill_from_source("deck").error().text(), "仅支持更新 Git 来源的技能");
  EXPECT_EQ(update_skill_from_source("none").error().text(), "技能不存在");
}

TEST_F(GitInstallTest, ReadOnlyRefusesInstallsButNotDiscovery) {
  const fs::path dir = three_skills();
  set_read_only(true);
  // The message carries the operation name, which differs between the single and the batch
  // install.
  EXPECT_EQ(
      install_skill_from_git(url(dir), std::nullopt, std::nullopt, std::nullopt).error().text(),
      "当前处于只读模式，已阻止写操作: skills.install_from_git");
  // The empty selection list is also invalid, so this text shows that the read-only guard runs
  // before the selections are checked.
  EXPECT_EQ(install_skills_from_git(request(dir, {})).error().text(),
            "当前处于只读模式，已阻止写操作: skills.install_skills_from_git");
  EXPECT_TRUE(discover_skills_from_git(url(dir), std::nullopt));
  // The prefix this-> is needed because the new variable call hides the member function within its
  // own initializer. Read-only mode is still on, so the argument error shows that decoding happens
  // before the command body.
  auto call =
      this->call("install_skills_from_git", R"({"request":{"repoUrl":"x","selections":[]}})");
  EXPECT_EQ(call.error(),
            "invalid args `request` for command `install_skills_from_git`: missing field "
            "`resolvedRevision`");
}

// Covers what a real repository cannot produce on demand: chosen error texts, a git that will not
// start, and the exact command line and environment.
class FakeGitTest : public testing::InstallTest {
 protected:
  // The base setup must come first, since the runtime is activated inside the folders it prepares.
  // The script itself is written later by the tests.
  void SetUp() override {
    InstallTest::SetUp();
    git_ = activate_runtime() / "core_tools" / "git" / "bin" / "git.exe";
  }
  void fake_git(std::string_view stderr_text) {
    write_text(temp_path() / "git-stderr", stderr_text);
    write_script(git_,
                 "#!/bin/sh\ncat '" + (temp_path() / "git-stderr").string() + "' >&2\nexit 128\n");
  }
  void settings(std::string_view json) {
    write_text(data_dir() / "state" / "install-settings.json", json);
  }
  fs::path git_;
};

TEST_F(FakeGitTest, CloneFailureTexts) {
  // Some texts match several rules and pin their order: the second contains both "repository not
  // found" and "authentication failed" and must give the authentication message. The last matches
  // none, so it is trimmed and gets the proxy hint.
  const std::pair<std::string, std::string> cases[] = {
      {"fatal: could not read Username for 'https://x': terminal prompts disabled",
       "Git "
       "仓库需要认证或当前没有访问权限。请检查仓库是否私有、凭证是否可用，或改用公开仓库地址。"},
      {"remote: Repository not found.\nfatal: Authentication failed",
       "Git "
       "仓库需要认证或当前没有访问权限。请检查仓库是否私有、凭证是否可用，或改用公开仓库地址。"},
      {"fatal: repository 'x' does not exist",
       "模板仓库不存在或地址已失效。请联系模板提供方更新仓库地址，或选择其它可用模板。"},
      {"fatal: unable to access: Could not resolve host: github.com",
       "Git 连接失败，可能是网络或代理问题。请在设置中配置 HTTP/HTTPS 代理后重试。"},
      {"fatal: Failed to connect to github.com port 443",
       "Git 连接失败，可能是网络或代理问题。请在设置中配置 HTTP/HTTPS 代理后重试。"},
      {"Received HTTP code 407 from PROXY after CONNECT",
       "Git 代理连接失败。请检查代理地址与端口，必要时设置 NO_PROXY 后重试。"},
      {"server certificate verification failed",
       "Git TLS/证书校验失败。请检查企业代理证书链，或改用可访问的镜像源。"},
      {"gnutls_handshake() failed: TLS alert",
       "Git TLS/证书校验失败。请检查企业代理证书链，或改用可访问的镜像源。"},
      {"  fatal: something else  ",
       "fatal: something else。如在中国网络环境，建议到设置中配置代理后重试。"},
  };
  for (const auto& [stderr_text, message] : cases) {
    fake_git(stderr_text);
    auto cloned = clone_skill_repository("https://example.com/r.git", std::nullopt);
    ASSERT_FALSE(cloned) << stderr_text;
    EXPECT_EQ(cloned.error().text(), "Git clone 失败：" + message) << stderr_text;
  }
  // With a proxy configured, the hint to set one is dropped and git's text stands alone.
  settings(R"({"proxy":"http://127.0.0.1:9"})");
  fake_git("fatal: something else");
  EXPECT_EQ(clone_skill_repository("u", std::nullopt).error().text(),
            "Git clone 失败：fatal: something else");
  EXPECT_EQ(temp_clones(), 0u);
  // A file without the execute bit cannot be started, which reaches the branch for a failed launch
  // and not the one for a bad exit code. The system's reason is left uncompared.
  write_text(git_, "not executable");
  ::chmod(git_.c_str(), 0644);
  EXPECT_EQ(clone_skill_repository("u", std::nullopt)
                .error()
                .text()
                .rfind("Git clone 失败：执行 git clone 失败: ", 0),
            0u);
}

TEST_F(FakeGitTest, ProxySettingsReachGitAndPromptsAreOff) {
  const fs::path out = temp_path() / "git-call";
  // Arguments are written one per line, then the sorted environment is appended, so a single file
  // holds the whole call.
  write_script(git_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\nenv | sort >> '" +
                         out.string() + "'\n");
  // One setting per case: the padded proxy is trimmed, the blank httpsProxy falls back to the
  // proxy, and noProxy passes through.
  settings(R"({"proxy":" http://p:1 ","httpsProxy":"  ","noProxy":"localhost"})");
  env_.set("ALL_PROXY", "http://stale");
  auto cloned = clone_skill_repository("-x", std::string(" main "));
  ASSERT_TRUE(cloned) << cloned.error().text();
  const std::string call = read_text(out);
  // Matching one unbroken string checks the order too: -c settings before the subcommand, and "--"
  // before an address that starts with a dash.
  EXPECT_NE(call.find("-c\nhttp.proxy=http://p:1\n-c\nhttps.proxy=http://p:1\nclone\n--depth\n1\n"
                      "--branch\nmain\n--\n-x\n" +
                      cloned->string() + "\n"),
            std::string::npos)
      << call;
  // The newline after GIT_ASKPASS= makes this a check for an empty value; the ALL_PROXY entry
  // shows that the inherited one was replaced.
  for (const char* line : {"HTTPS_PROXY=http://p:1", "ALL_PROXY=http://p:1", "NO_PROXY=localhost",
                           "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=\n"}) {
    EXPECT_NE(call.find(line), std::string::npos) << line;
  }
  // After a successful clone the folder belongs to the caller, here the test.
  fs::remove_all(*cloned);
  // Unreadable settings act as no proxy settings, and the inherited HTTP_PROXY and ALL_PROXY must
  // then be removed from git's environment.
  settings("not json");
  env_.set("HTTP_PROXY", "http://stale");
  cloned = clone_skill_repository("u", std::nullopt);
  ASSERT_TRUE(cloned);
  EXPECT_EQ(read_text(out).find("PROXY"), std::string::npos) << read_text(out);
  fs::remove_all(*cloned);
}

TEST_F(FakeGitTest, HeadRevisionChecks) {
  write_script(git_, "#!/bin/sh\necho ABCDEF0123456789abcdef0123456789ABCDEF01\n");
  // The digits come back in the case git printed, without the newline that echo adds.
  EXPECT_EQ(*resolve_git_head_revision(temp_path()), "ABCDEF0123456789abcdef0123456789ABCDEF01");
  write_script(git_, "#!/bin/sh\necho abc\n");
  EXPECT_EQ(resolve_git_head_revision(temp_path()).error().text(),
            "Git revision 不是有效的 40 位 commit");
  write_script(git_, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(resolve_git_head_revision(temp_path()).error().text(), "读取 Git revision 失败");
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
