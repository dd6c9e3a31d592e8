// Companies and projects as the organisation center calls them on head-less nuvra_desktop:
// creation, the listing with its recovery of a torn manifest, changes, status, deletion with
// and without files, a protected folder, read-only refusals, eight creates of one name at
// once from two connections, and the rows after the program is killed and started again; the
// profile table's column order; a roles table of an earlier layout taken in with its keys.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/processes.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Shared ground for the tests below: they drive the desktop through its commands and, where a
// command cannot produce the state they need, write rows straight into its database. GoogleTest
// makes a new fixture for each test, so companies and rows of one test are not passed on through
// it to the next.
class CompanyProjectsChannelTest : public testing::DesktopChannelTest {
 protected:
  CompanyProjectsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Many of the commands take their whole record under one key, "input". The wrapper keeps the
  // calls short. Commands that take their arguments at the top level or under "query" are called
  // without it.
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  // The desktop's app.db beside the running desktop: waits for its write lock instead of
  // failing at once while the desktop writes.
  Result<storage::Connection> open_app_db() {
    // This is a second connection to a file the running desktop also has open. Rows inserted
    // through it are visible to the desktop once they are committed, so a test can prepare data
    // without stopping the program.
    auto db = storage::Connection::open(data_dir() / "state" / "app.db");
    // SQLite keeps this setting per connection and not in the file, so it has to be set after each
    // open. The value is in milliseconds: a statement that meets the desktop's write lock waits up
    // to ten seconds before it gives up.
    if (db) NUVRA_TRY(db->exec("PRAGMA busy_timeout = 10000"));
    return db;
  }
  // Returns the listing as an array. An answer of another type becomes an empty array, so a
  // following size check fails with a plain message instead of an exception. Several tests call
  // this for its effect on the database: the first listing creates the default company, with the
  // tenant and user that inserted rows refer to.
  bj::array projects(bj::object query = {}) {
    bj::value v = ok("opc_project_list", bj::object{{"query", std::move(query)}});
    return v.is_array() ? v.as_array() : bj::array{};
  }
  // The result points into the array passed in and lives no longer than it. A call such as
  // by_id(projects(), id) may therefore be compared with nullptr in the same expression, but to
  // read the entry afterwards the array must first be kept in a variable. Each entry must have a
  // string "id".
  static const bj::object* by_id(const bj::array& list, std::string_view id) {
    for (const bj::value& p : list) {
      if (p.at("id").as_string() == id) return &p.as_object();
    }
    return nullptr;
  }
  // A role "role-1" of the company, owned by the local user.
  static void add_role_one(storage::Connection& db, const std::string& company_id) {
    // Tenant and user ids are taken from the existing rows, as the tests do not know them. With no
    // tenant or no user the SELECT gives no row, and the statement succeeds without inserting
    // anything, so a company has to be created first. The doubled braces are fmt escapes and reach
    // SQLite as '{}'. A failed assertion here leaves just this helper, not the calling test.
    ASSERT_TRUE(db.exec(fmt::format(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, summary, mission_md, "
        "operating_rules_md, success_metrics_md, headcount_mode, status, config_json, "
        "created_by, updated_by, created_at, updated_at) SELECT 'role-1', t.id, '{0}', 'r', "
        "'R', '', '', '', '', 'single', 'active', '{{}}', u.id, u.id, 'x', 'x' FROM tenants t, "
        "users u LIMIT 1",
        company_id)));
  }
  // The role template "tpl" (Scout) of the local tenant.
  static void add_scout_template(storage::Connection& db) {
    // The four texts are short and differ from each other, so that a test can tell which column an
    // answer came from: 'Watch' is the mission, 'Report' the rules, 'Plan then go' the workflow
    // and 'Finds' the success metrics. Like the role helper, it inserts nothing when no tenant or
    // user exists yet.
    ASSERT_TRUE(db.exec(
        "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, "
        "summary, status, mission_md, rules_md, workflow_md, success_metrics_md, created_by, "
        "updated_by, created_at, updated_at) SELECT 'tpl', t.id, 'custom', 'tpl', 'scout', "
        "'Scout', 'Looks ahead', 'active', 'Watch', 'Report', 'Plan then go', 'Finds', u.id, "
        "u.id, 'x', 'x' FROM tenants t, users u LIMIT 1"));
  }
  void set_read_only(bool read_only) {
    // The mode is a file beside the database, so it can be switched while the desktop is running.
    // The tests expect the very next command to go by the new content, without a restart.
    testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                        read_only ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
};

// Follows one company and its projects through their life: creation, refusals, listing, a damaged
// manifest, simultaneous creates, a killed program and the deletion. The steps build on one
// another, since later counts depend on which projects were made and deleted before. Two
// connections are opened, because the block with the simultaneous creates needs them.
TEST_F(CompanyProjectsChannelTest, CompaniesAndProjectsLiveThroughARestart) {
  start_desktop(2);
  // The name arrives with blanks around it, and the slug "acme" has none, so the text is trimmed
  // before the slug is made from it. A new company is a draft. The refusal further down shows the
  // other end of trimming: a name of blanks counts as having no characters.
  bj::value company = ok("opc_company_create", input({{"name", " Acme "}, {"summary", "s"}}));
  ASSERT_TRUE(company.is_object());
  EXPECT_EQ(company.at("slug"), "acme");
  EXPECT_EQ(company.at("status"), "draft");
  const std::string company_id(company.at("id").as_string());
  EXPECT_EQ(refused("opc_company_create", input({{"name", "   "}})), "组织名称需为 1-80 字");

  // The first listing brings the default company and its workspace project.
  bj::array first = projects();
  // The company created above has no project, so the single entry is the one that belongs to the
  // default company. Its id is kept, because later checks have to find the same project again
  // among newer ones.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("slug"), "default-workspace");
  const std::string default_id(first[0].at("id").as_string());
  // The confirmation is the project's exact name and no files are to be removed, so nothing about
  // the request itself could cause the refusal. What remains as the reason is that this is the
  // default project.
  EXPECT_EQ(refused("opc_project_delete", input({{"id", default_id},
                                                 {"deleteFiles", false},
                                                 {"confirmation", first[0].at("name")}})),
            "Default Workspace 是系统承接项目，不能删除。");

  bj::value alpha = ok("opc_project_create", input({{"companyId", company_id}, {"name", "Alpha"}}));
  ASSERT_TRUE(alpha.is_object());
  const std::string alpha_id(alpha.at("id").as_string());
  const fs::path alpha_root(std::string(alpha.at("workspaceRoot").as_string()));
  EXPECT_EQ(alpha.at("workspaceMode"), "managed");
  // A project created by a user starts without an owner role. The default project differs in this:
  // the query on time stamps further down joins it to a role through owner_role_id.
  EXPECT_EQ(alpha.at("ownerRoleId"), nullptr);
  const fs::path manifest = alpha_root / "project.nuvra.json";
  EXPECT_NE(testing::read_file(manifest).find(alpha_id), std::string::npos);

  // A folder that holds another project's manifest cannot become a new project's root.
  EXPECT_EQ(refused("opc_project_create", input({{"companyId", company_id},
                                                 {"name", "Copy"},
                                                 {"workspaceRoot", alpha_root.string()}})),
            "workspace_project_manifest_conflict");
  EXPECT_EQ(refused("opc_project_create",
                    input({{"companyId", company_id}, {"name", std::string(81, 'x')}})),
            "项目名称需为 1-80 字");
  // The whole argument is absent here, so the refusal comes from decoding the call and names the
  // argument instead of a field. A part of the text is searched for, since the rest of the message
  // is not the point.
  EXPECT_NE(refused("opc_project_create", bj::object{}).find("invalid args `input`"),
            std::string::npos);
  {
    // Eighty Chinese characters make a slug too long for a folder name; two such names that
    // differ only at their end still get folders of their own.
    auto han = [](std::string_view last) {
      // Seventy-nine equal characters and one more make eighty, the longest name allowed. With "目"
      // added behind it the name has eighty-one and is refused, which shows that the limit counts
      // characters. In UTF-8 each of these takes three bytes, so a limit on bytes would already
      // have refused the eighty.
      std::string name;
      for (int i = 0; i < 79; ++i) name += "项";
      return name + std::string(last);
    };
    EXPECT_EQ(refused("opc_project_create",
                      input({{"companyId", company_id}, {"name", han("项") + "目"}})),
              "项目名称需为 1-80 字");
    std::set<std::string> roots;
    for (std::string_view last : {"项", "目"}) {
      bj::value long_name =
          ok("opc_project_create", input({{"companyId", company_id}, {"name", han(last)}}));
      ASSERT_TRUE(long_name.is_object()) << long_name;
      EXPECT_EQ(long_name.at("name"), bj::value(han(last)));
      // The slug is kept at its full 479 bytes, while the folder name has to stay within 255, a
      // common limit for one path component. The folder can therefore not be named by the slug
      // alone, and the two lengths are checked apart.
      EXPECT_EQ(long_name.at("slug").as_string().size(), 479u);
      const fs::path root(std::string(long_name.at("workspaceRoot").as_string()));
      EXPECT_EQ(root.parent_path(), alpha_root.parent_path());
      EXPECT_LE(root.filename().string().size(), 255u);
      EXPECT_TRUE(fs::is_regular_file(root / "project.nuvra.json")) << root;
      // The paths are collected before each project is deleted together with its files. When the
      // second name is used, the first folder is already gone, so the two roots can differ just
      // because the names do and not because a folder was in the way.
      roots.insert(root.string());
      ASSERT_TRUE(ok("opc_project_delete", input({{"id", long_name.at("id")},
                                                  {"deleteFiles", true},
                                                  {"confirmation", long_name.at("name")}}))
                      .is_object());
    }
    EXPECT_EQ(roots.size(), 2u);
  }

  bj::value updated = ok("opc_project_update", input({{"id", alpha_id},
                                                      {"name", "Alpha One"},
                                                      {"summary", "  first  "},
                                                      {"iconUrl", "/icons/a.png"}}));
  EXPECT_EQ(updated.at("name"), "Alpha One");
  EXPECT_EQ(updated.at("summary"), "first");
  // Renaming a project does not move its folder. The root was chosen at creation and still carries
  // what was made from the old name, and the later deletion reads the same path from the
  // alpha_root kept at the start.
  EXPECT_EQ(updated.at("workspaceRoot"), alpha.at("workspaceRoot"));
  // Status words are compared with their letter case. "Paused" is refused and its text is repeated
  // in the message, while "paused" is accepted below.
  EXPECT_EQ(
      refused("opc_project_update_status", bj::object{{"id", alpha_id}, {"status", "Paused"}}),
      "不支持的治理对象状态: Paused");
  // Each listing stamps the owner role and the default project with its time, so the default
  // project comes back first ahead of newer projects; the company keeps its time.
  {
    const bj::value other = ok("opc_company_create", input({{"name", "Other"}}));
    ok("opc_project_create", input({{"companyId", other.at("id")}, {"name", "Beta"}}));
    ok("opc_project_create", input({{"companyId", other.at("id")}, {"name", "Gamma"}}));
    auto db = open_app_db();
    ASSERT_TRUE(db);
    // Reads three times for the default project in one row: of its company, of its owner role and
    // of the project itself. The join goes through owner_role_id, so it yields a row just when the
    // default project has such a role. Calling it before and after a listing shows which of the
    // three the listing moves.
    const auto stamps = [&] {
      auto s = db->prepare(
          "SELECT c.updated_at, r.updated_at, p.updated_at FROM projects p JOIN company_roles r "
          "ON r.id = p.owner_role_id JOIN companies c ON c.id = p.company_id WHERE p.id = ?1");
      EXPECT_TRUE(s && s->bind_text(1, default_id));
      auto step = s->step();
      EXPECT_TRUE(step && *step == storage::StepResult::kRow);
      return std::vector<std::string>{s->column_text(0), s->column_text(1), s->column_text(2)};
    };
    const std::vector<std::string> before = stamps();
    bj::array listed = projects();
    // The four are the default project, Alpha, Beta and Gamma. The two projects with long names
    // were deleted in their loop and no longer count.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].at("id"), bj::value(default_id));
    const std::vector<std::string> after = stamps();
    // Of the three stamps the company's stays, the role's moves, and the project's equals the
    // role's, so one listing writes the same time into both. The answer carries the new time and
    // not the one from before the listing.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[2], after[1]);
    EXPECT_EQ(listed[0].at("updatedAt"), bj::value(after[2]));
  }
  bj::value paused =
      ok("opc_project_update_status", bj::object{{"id", alpha_id}, {"status", "paused"}});
  EXPECT_EQ(paused.at("status"), "paused");
  // Both filters leave one project for different reasons: Alpha is the one that was paused, and it
  // is also the one project still listed in the first company.
  EXPECT_EQ(projects({{"status", "paused"}}).size(), 1u);
  EXPECT_EQ(projects({{"companyId", company_id}}).size(), 1u);

  // A torn manifest is put right by the next listing.
  testing::write_file(manifest, std::string(8, '\0'));
  projects();
  EXPECT_NE(testing::read_file(manifest).find(alpha_id), std::string::npos);

  // Eight creates of one name, four on each connection, sent before any answer.
  constexpr int kTwins = 8;
  // The calls alternate between the connections, so each carries four of them. Nothing is read
  // until the last is sent, which lets the creates overlap in the desktop. The ids from 1000 to
  // 1007 mark the answers that belong to this block.
  for (int i = 0; i < kTwins; ++i) {
    ASSERT_TRUE(channel(i % 2).send(
        bj::object{{"id", 1000 + i},
                   {"window", "main"},
                   {"command", "opc_project_create"},
                   {"args", input({{"companyId", company_id}, {"name", "Twin"}})}}));
  }
  std::set<std::string> slugs;
  for (int i = 0; i < kTwins; ++i) {
    // The predicate accepts any answer in the id range, because the four answers on one connection
    // may come back in another order than the calls. The slugs go into a set for the same reason:
    // what counts is which slugs were given, not who got which.
    auto answer = channel(i % 2).next([](const bj::object& o) {
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() >= 1000 && got->as_int64() < 1000 + kTwins;
    });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    slugs.insert(std::string(answer->at("value").at("slug").as_string()));
  }
  // Eight different slugs mean that no two creates saw the same slug as free. The plain "twin" and
  // the highest number, "twin-8", both being present shows that the numbers run without a gap from
  // the second project on.
  EXPECT_EQ(slugs.size(), static_cast<std::size_t>(kTwins));
  EXPECT_TRUE(slugs.contains("twin"));
  EXPECT_TRUE(slugs.contains("twin-8"));

  // Kill and start again: the rows and the change are still there.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been killed and waited for, so the system may give its id to another process.
  // The old value is dropped before a new desktop is started.
  pid_ = -1;
  start_desktop();
  bj::array after = projects({{"companyId", company_id}, {"limit", 50}});
  // One for Alpha and eight for the twins. The filter by company leaves out the default project
  // and the projects of the other company.
  EXPECT_EQ(after.size(), 1u + kTwins);
  const bj::object* alpha_after = by_id(after, alpha_id);
  ASSERT_NE(alpha_after, nullptr);
  EXPECT_EQ(alpha_after->at("name"), "Alpha One");
  EXPECT_EQ(alpha_after->at("status"), "paused");

  // The typed name must match in letter case: "alpha one" does not confirm "Alpha One". Blanks
  // around the name do no harm, as the accepted deletion that follows shows.
  EXPECT_EQ(
      refused("opc_project_delete",
              input({{"id", alpha_id}, {"deleteFiles", true}, {"confirmation", "alpha one"}})),
      "请完整输入项目名称后再删除。");
  bj::value deleted =
      ok("opc_project_delete",
         input({{"id", alpha_id}, {"deleteFiles", true}, {"confirmation", " Alpha One "}}));
  // Boost.JSON compares objects by their members and not by the order of the keys, so this fixes
  // the set of keys and their values. The deletion reports the project as archived, although it is
  // also gone from the next listing and its folder from the disk.
  EXPECT_EQ(deleted, (bj::object{{"projectId", alpha_id},
                                 {"archived", true},
                                 {"deletedFiles", true},
                                 {"workspaceRoot", alpha_root.string()},
                                 {"warning", nullptr}}));
  EXPECT_FALSE(fs::exists(alpha_root));
  EXPECT_EQ(by_id(projects(), alpha_id), nullptr);
}

// The default workspace of an earlier version, kept inside the data folder, is copied into the
// project's visible root when the desktop first opens its database: the live and staging
// artifacts to their new folders, links and other artifacts left behind.
TEST_F(CompanyProjectsChannelTest, AnEarlierDefaultWorkspaceIsProjectedIntoItsVisibleRoot) {
  // The folder is filled before the desktop is started for the first time, since the copy is
  // expected when the database is first opened. The tree holds one sample for each rule: an
  // ordinary folder, the two artifact folders that move, one artifact file that does not, and a
  // link.
  const fs::path legacy = data_dir() / "companies" / "local-company" / "projects" / "default-workspace";
  testing::write_file(legacy / "Chat" / "old.md", "old chat");
  // This folder differs from the "artifacts" below in its first letter alone. Both have to exist
  // side by side, so the test needs a file system that tells letter case apart. The capital one is
  // an ordinary entry and keeps its path in the copy.
  testing::write_file(legacy / "Artifacts" / "upper.txt", "an ordinary entry");
  testing::write_file(legacy / "artifacts" / "live" / "a" / "doc.json", "{}");
  testing::write_file(legacy / "artifacts" / "staging" / "s.txt", "staged");
  testing::write_file(legacy / "artifacts" / "other.txt", "left behind");
  fs::create_symlink(legacy / "Chat" / "old.md", legacy / "link.md");
  start_desktop();
  // A failed assertion inside start_desktop ends just that function. Without this check the test
  // would go on talking to a program that is not running.
  if (HasFatalFailure()) return;
  bj::array listed = projects();
  ASSERT_EQ(listed.size(), 1u);
  const fs::path root(std::string(listed[0].at("workspaceRoot").as_string()));
  EXPECT_NE(root, legacy);
  EXPECT_EQ(testing::read_file(root / "Chat" / "old.md"), "old chat");
  EXPECT_EQ(testing::read_file(root / "Artifacts" / "upper.txt"), "an ordinary entry");
  // The live artifacts land under ".nuvra" inside the capital "Artifacts" folder, while the
  // staging ones go directly below "Artifacts". Both meet there with the ordinary file copied from
  // the old folder of the same name.
  EXPECT_EQ(testing::read_file(root / "Artifacts" / ".nuvra" / "live" / "a" / "doc.json"), "{}");
  EXPECT_EQ(testing::read_file(root / "Artifacts" / "staging" / "s.txt"), "staged");
  EXPECT_FALSE(fs::exists(root / "Artifacts" / "other.txt"));
  EXPECT_FALSE(fs::exists(root / "artifacts"));
  // The status of the link itself is asked for. A plain exists() follows a link and would also say
  // no for a link whose target is gone, so it could not tell a link left behind from a broken one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.md")));
  // The earlier folder is only read.
  EXPECT_EQ(testing::read_file(legacy / "artifacts" / "other.txt"), "left behind");
}

// Walks through the kinds of folder a project can be bound to: a user's own folder, the data
// directory, a folder above it reached through a link, and a folder in a git repository. Last
// comes the read-only mode. Binding is accepted in each case; what differs is what a deletion or a
// listing may do with the folder.
TEST_F(CompanyProjectsChannelTest, ProtectedFoldersExternalRootsAndReadOnly) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Beta"}})).at("id").as_string());
  const fs::path own = temp_path() / "own-folder";
  fs::create_directories(own);
  // The marker file stands for the user's own content. It has to be there unchanged after the
  // project is deleted without its files.
  testing::write_file(own / "keep.txt", "mine");
  bj::value external = ok("opc_project_create", input({{"companyId", company_id},
                                                       {"name", "Own"},
                                                       {"workspaceMode", "external"},
                                                       {"workspaceRoot", own.string()}}));
  ASSERT_TRUE(external.is_object());
  EXPECT_EQ(external.at("workspaceMode"), "external");
  const std::string own_id(external.at("id").as_string());
  // An external folder the project keeps without files removed.
  bj::value kept = ok("opc_project_delete",
                      input({{"id", own_id}, {"deleteFiles", false}, {"confirmation", "Own"}}));
  EXPECT_EQ(kept.at("deletedFiles"), false);
  EXPECT_EQ(testing::read_file(own / "keep.txt"), "mine");

  // A project bound to the data directory: deleting its files is refused, nothing archived.
  bj::value risky = ok("opc_project_create", input({{"companyId", company_id},
                                                    {"name", "Risky"},
                                                    {"workspaceMode", "external"},
                                                    {"workspaceRoot", data_dir().string()}}));
  // The project itself is created without complaint even though its root is the data directory.
  // The protection sits in the deletion, and there just in the request to remove files.
  ASSERT_TRUE(risky.is_object());
  const std::string risky_id(risky.at("id").as_string());
  const std::string refusal =
      refused("opc_project_delete",
              input({{"id", risky_id}, {"deleteFiles", true}, {"confirmation", "Risky"}}));
  // The message ends with the path of the folder, so its beginning alone is compared. A position
  // of 0 from rfind with start 0 means that the text begins with the phrase.
  EXPECT_EQ(refusal.rfind("项目工作目录指向受保护目录，Nuvra 不会删除：", 0), 0u) << refusal;
  // The refused deletion must leave two things as they were: the project is still listed, so it
  // was not archived first, and the state folder with the running database still exists.
  EXPECT_NE(by_id(projects(), risky_id), nullptr);
  EXPECT_TRUE(fs::is_directory(data_dir() / "state"));

  // Listed external projects end with the content kind of their folder; managed ones have none.
  const fs::path code = temp_path() / "code-folder";
  fs::create_directories(code);
  // An empty object is enough as content: the name "package.json" in the folder is what makes this
  // project's kind "code".
  testing::write_file(code / "package.json", "{}");
  const std::string code_id(ok("opc_project_create", input({{"companyId", company_id},
                                                            {"name", "Code"},
                                                            {"workspaceMode", "external"},
                                                            {"workspaceRoot", code.string()}}))
                                .at("id")
                                .as_string());
  const std::string managed_id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Managed"}}))
          .at("id")
          .as_string());
  const bj::array listed = projects();
  ASSERT_NE(by_id(listed, code_id), nullptr);
  const bj::object& code_entry = *by_id(listed, code_id);
  EXPECT_EQ(code_entry.at("contentKind"), "code");
  // The last member of the object is looked at, as the kind is added behind the project's own
  // keys. A managed project has no such key at all, which is different from having it with a null
  // value.
  EXPECT_EQ((code_entry.end() - 1)->key(), "contentKind");
  EXPECT_EQ(code_entry.at("workspaceMode"), "external");  // the project's keys, not nested
  ASSERT_NE(by_id(listed, managed_id), nullptr);
  EXPECT_FALSE(by_id(listed, managed_id)->contains("contentKind"));

  // A folder that holds the data directory is refused as well, reached through a link too.
  const fs::path holder = temp_path() / "holder";
  fs::create_directories(holder / "inner");
  // The link points at the folder that contains the data directory, so a path made of harmless
  // names leads above the data. Comparing the written path with the protected one would not notice
  // it.
  fs::create_directory_symlink(data_dir().parent_path(), holder / "inner" / "up");
  const fs::path link = holder / "inner" / "up";
  bj::value wide = ok("opc_project_create", input({{"companyId", company_id},
                                                   {"name", "Wide"},
                                                   {"workspaceMode", "external"},
                                                   {"workspaceRoot", link.string()}}));
  ASSERT_TRUE(wide.is_object());
  const std::string wide_id(wide.at("id").as_string());
  // The message names the resolved folder and not the link that was given. This shows that the
  // path was followed to its real place before the comparison was made.
  EXPECT_EQ(refused("opc_project_delete",
                    input({{"id", wide_id}, {"deleteFiles", true}, {"confirmation", "Wide"}})),
            "项目工作目录指向受保护目录，Nuvra 不会删除：" +
                fs::canonical(data_dir().parent_path()).string());
  EXPECT_NE(by_id(projects(), wide_id), nullptr);
  EXPECT_TRUE(fs::is_directory(data_dir() / "state"));

  // An external folder inside a git repository: its manifest is excluded there, once.
  const fs::path repository = temp_path() / "repo";
  // An empty ".git" directory is all that marks this as a repository here; git itself is not run.
  // The "info" folder and its "exclude" file do not exist beforehand and are expected to be made.
  fs::create_directories(repository / ".git");
  fs::create_directories(repository / "site");
  ok("opc_project_create", input({{"companyId", company_id},
                                  {"name", "Site"},
                                  {"workspaceMode", "external"},
                                  {"workspaceRoot", (repository / "site").string()}}));
  // The manifest was already excluded when the project was created. The extra listing gives the
  // desktop a second occasion to add the line, and the exact comparison of the file below would
  // fail if it did.
  projects();
  EXPECT_TRUE(fs::exists(repository / "site" / "project.nuvra.json"));
  EXPECT_EQ(testing::read_file(repository / ".git" / "info" / "exclude"),
            "# Nuvra project manifest\n/site/project.nuvra.json\n");

  set_read_only(true);
  // Each refusal ends with the dotted name of the operation. The deletion is refused even though
  // it would remove no files, since archiving the project is a change too. Listing still works in
  // this mode and shows the project.
  EXPECT_EQ(refused("opc_project_create", input({{"companyId", company_id}, {"name", "No"}})),
            "当前处于只读模式，已阻止写操作: opc.project.create");
  EXPECT_EQ(refused("opc_company_create", input({{"name", "No"}})),
            "当前处于只读模式，已阻止写操作: opc.company.create");
  EXPECT_EQ(refused("opc_project_delete",
                    input({{"id", risky_id}, {"deleteFiles", false}, {"confirmation", "Risky"}})),
            "当前处于只读模式，已阻止写操作: opc.project.delete");
  EXPECT_NE(by_id(projects(), risky_id), nullptr);
  set_read_only(false);
}

// Covers the profile of a company from the defaults of a first read to a saved record that comes
// back after the program was killed. The order matters: the first read creates the row, and the
// later save is checked against the id of that row.
TEST_F(CompanyProjectsChannelTest, CompanyProfileReadSaveAndRestart) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Gamma"}, {"summary", " sells tea "}}))
          .at("id")
          .as_string());
  const std::string blank_id(
      ok("opc_company_create", input({{"name", "Blank"}})).at("id").as_string());
  {
    // A summary kept with its blanks is the default description as it is; one of blanks only
    // gives none.
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    // One statement sets both companies: the first gets a summary with blanks around it, the
    // second one of blanks alone. Writing into the table goes past the create command, so the
    // stored text has exactly these blanks.
    ASSERT_TRUE(db->exec(fmt::format(
        "UPDATE companies SET summary = CASE id WHEN '{}' THEN ' sells tea ' ELSE '  ' END "
        "WHERE id IN ('{}', '{}')",
        company_id, company_id, blank_id)));
  }
  bj::value first = ok("opc_get_company_profile", bj::object{{"companyId", company_id}});
  ASSERT_TRUE(first.is_object());
  // None of these values was entered for the profile. The name and the description come from the
  // company, the stage and the currency are defaults, and the logo has no value.
  EXPECT_EQ(first.at("name"), "Gamma");
  EXPECT_EQ(first.at("stage"), "startup");
  EXPECT_EQ(first.at("annualGoalCurrency"), "CNY");
  EXPECT_EQ(first.at("description"), " sells tea ");
  EXPECT_EQ(first.at("logoUrl"), nullptr);
  EXPECT_EQ(ok("opc_get_company_profile", bj::object{{"companyId", blank_id}}).at("description"),
            nullptr);
  // An unknown company is the failed read of its row, and no profile is written for it.
  EXPECT_EQ(refused("opc_get_company_profile", bj::object{{"companyId", "none"}}),
            "Failed to read company: Query returned no rows");
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    // A read creates a profile for a known company, so a read for an unknown one could leave an
    // orphan row behind. The count shows that the refusal comes before anything is written.
    EXPECT_EQ(storage::first_column_text(
                  *db, "SELECT count(*) FROM company_profiles WHERE company_id = 'none'"),
              "0");
  }

  // Starts from a complete, valid record and lays the given fields over it. Assigning through the
  // key replaces an existing member and adds a new one, so passing a blank "vision" yields a
  // record in which that one field is wrong.
  auto profile = [&](bj::object extra) {
    bj::object in{{"companyId", company_id},
                  {"name", "Gamma Co"},
                  {"vision", "Tea for all"},
                  {"primaryBusiness", "Tea"}};
    for (auto& [k, v] : extra) in[k] = v;
    return input(std::move(in));
  };
  EXPECT_EQ(refused("opc_upsert_company_profile", profile({{"vision", " "}})),
            "组织愿景需为 1-200 字");
  EXPECT_EQ(refused("opc_upsert_company_profile", profile({{"stage", "Growth"}})),
            "组织阶段仅支持 startup/growth/mature");
  // A goal is given along with the currency, so the currency has something to apply to. "AUD" is a
  // real currency code, which shows that the accepted ones are a fixed list and not whatever looks
  // like a code.
  EXPECT_EQ(refused("opc_upsert_company_profile",
                    profile({{"annualGoal", "1m"}, {"annualGoalCurrency", "AUD"}})),
            "年度目标币种仅支持 CNY/USD/GBP/EUR/JPY/SGD");
  // The name and the main business are absent here, not blank. This is refused while the record is
  // decoded, with a message about the argument, whereas a blank value gets the message of its own
  // field.
  EXPECT_NE(
      refused("opc_upsert_company_profile", input({{"companyId", company_id}, {"vision", "v"}}))
          .find("invalid args `input`"),
      std::string::npos);
  // Three conversions in one save: the lower-case currency is stored as "USD", the blank
  // description becomes null, and the stage is taken as sent. The blank description also shows
  // that the default taken from the company's summary does not come back.
  bj::value saved = ok("opc_upsert_company_profile", profile({{"stage", "growth"},
                                                              {"description", "   "},
                                                              {"annualGoal", "10m"},
                                                              {"annualGoalCurrency", "usd"}}));
  ASSERT_TRUE(saved.is_object());
  // The read above had already written a row with the defaults. The save updates that row instead
  // of adding a second one, so the id stays.
  EXPECT_EQ(saved.at("id"), first.at("id"));
  EXPECT_EQ(saved.at("stage"), "growth");
  EXPECT_EQ(saved.at("description"), nullptr);
  EXPECT_EQ(saved.at("annualGoalCurrency"), "USD");

  set_read_only(true);
  EXPECT_EQ(refused("opc_upsert_company_profile", profile({})),
            "当前处于只读模式，已阻止写操作: opc.company_profile.upsert");
  set_read_only(false);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::value after = ok("opc_get_company_profile", bj::object{{"companyId", company_id}});
  // The whole record is compared, with its id and times. The program was killed and not stopped,
  // so the saved row must already have been on disk when the answer was given.
  EXPECT_EQ(after, saved);
}

// Deals with the two records attached to a role, one for how it runs and one for its files, and
// with resolving them for a project. Resolving fills the gaps from the project's folder and leaves
// alone what was set explicitly.
TEST_F(CompanyProjectsChannelTest, RoleRuntimeAndAssetConfiguration) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Delta"}})).at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Writer"}}))
          .at("id")
          .as_string());
  EXPECT_EQ(refused("opc_upsert_role_runtime_config",
                    input({{"roleId", role_id}, {"thinkingEffort", "High"}})),
            "不支持的思考强度");
  EXPECT_EQ(refused("opc_upsert_role_runtime_config",
                    input({{"roleId", role_id}, {"adapterType", "nobody"}})),
            "不支持的角色适配器类型");
  // The model and the effort are trimmed before they are stored and checked, so " high " passes
  // where "High" was refused. The runtime family is not sent; it follows from the adapter type.
  bj::value runtime = ok("opc_upsert_role_runtime_config", input({{"roleId", role_id},
                                                                  {"adapterType", "claude_local"},
                                                                  {"model", " m1 "},
                                                                  {"thinkingEffort", " high "}}));
  ASSERT_TRUE(runtime.is_object());
  EXPECT_EQ(runtime.at("adapterType"), "claude_local");
  EXPECT_EQ(runtime.at("runtimeFamily"), "local");
  EXPECT_EQ(runtime.at("model"), "m1");
  EXPECT_EQ(runtime.at("schemaVersion"), 1);
  // Saving answers with the same record that a later read gives. The last check on resolving uses
  // this too: without a project nothing is filled in, and the stored record comes back as it is.
  EXPECT_EQ(ok("opc_get_role_runtime_config", bj::object{{"roleId", role_id}}), runtime);

  EXPECT_EQ(refused("opc_upsert_role_asset_config",
                    input({{"roleId", role_id}, {"agentsMdPath", "rel.md"}})),
            "代理指令文件必须是绝对路径");
  bj::value assets = ok("opc_upsert_role_asset_config",
                        input({{"roleId", role_id}, {"toolsMdPath", "/opt/TOOLS.md"}}));
  EXPECT_EQ(assets.at("toolsMdPath"), "/opt/TOOLS.md");
  EXPECT_EQ(assets.at("agentsMdPath"), nullptr);

  bj::value project =
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Site"}}));
  const fs::path root(std::string(project.at("workspaceRoot").as_string()));
  // One path was set and the other was not, which shows both sides of the rule. The instructions
  // file is placed under "Roles/writer" in the project's root, with the role's slug as folder,
  // while the tools file keeps its absolute path.
  bj::value resolved = ok("opc_resolve_role_asset_config",
                          bj::object{{"roleId", role_id}, {"projectId", project.at("id")}});
  EXPECT_EQ(resolved.at("agentsMdPath"),
            bj::value((root / "Roles" / "writer" / "AGENTS.md").string()));
  EXPECT_EQ(resolved.at("toolsMdPath"), "/opt/TOOLS.md");
  bj::value resolved_runtime = ok("opc_resolve_role_runtime_config",
                                  bj::object{{"roleId", role_id}, {"projectId", project.at("id")}});
  // No working directory was saved, so it is derived from the project's root and the role's slug,
  // the same folder in which the instructions file is expected.
  EXPECT_EQ(resolved_runtime.at("workingDirectory"),
            bj::value((root / "Roles" / "writer").string()));
  EXPECT_EQ(ok("opc_resolve_role_runtime_config", bj::object{{"roleId", role_id}}), runtime);

  set_read_only(true);
  // The input holds nothing but the role. In read-only mode the operation is refused by its name,
  // for the files and for the runtime alike.
  EXPECT_EQ(refused("opc_upsert_role_asset_config", input({{"roleId", role_id}})),
            "当前处于只读模式，已阻止写操作: opc.role_asset_config.upsert");
  EXPECT_EQ(refused("opc_upsert_role_runtime_config", input({{"roleId", role_id}})),
            "当前处于只读模式，已阻止写操作: opc.role_runtime_config.upsert");
  set_read_only(false);
}

// The values the role commands accept, record by record: the runtime and asset paths and
// settings with their limits, the adapter names and aliases, the texts of a role and the
// fields a record cannot do without.
TEST_F(CompanyProjectsChannelTest, RoleRecordsTakeOnlyTheValuesTheirBodiesAccept) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Limits"}})).at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Writer"}}))
          .at("id")
          .as_string());
  // A slash and 2000 letters, 2001 characters in all. The path is absolute, so the rule against
  // relative paths cannot be the one that refuses it, and the message has to be the one about
  // length.
  const std::string long_path = "/" + std::string(2000, 'p');
  // Adds the role to whatever fields are passed and wraps them. It serves the commands for the
  // role's files further down as well, since both take the role id beside their own fields.
  auto runtime = [&](bj::object fields) {
    fields["roleId"] = role_id;
    return input(std::move(fields));
  };
  // One wrong value in each row, with the message it must produce. The folder and the instructions
  // file appear twice, as relative and as too long, because the two faults have messages of their
  // own.
  const struct {
    const char* what;
    bj::object fields;
    std::string error;
  } runtime_refusals[] = {
      {"an adapter in capitals", {{"adapterType", "Claude"}}, "不支持的角色适配器类型"},
      {"an unknown pair", {{"runtimeFamily", "local"}, {"runtimeBackend", "cobol"}},
       "不支持的角色适配器类型"},
      {"a relative folder", {{"workingDirectory", "work"}}, "工作目录必须是绝对路径"},
      {"a long folder", {{"workingDirectory", long_path}}, "工作目录路径过长"},
      {"a relative instructions file", {{"instructionsFilePath", "AGENTS.md"}},
       "指令文件必须是绝对路径"},
      {"a long instructions file", {{"instructionsFilePath", long_path}}, "指令文件路径过长"},
      {"a long model", {{"model", std::string(161, 'm')}}, "模型标识过长"},
      {"an effort in capitals", {{"thinkingEffort", "High"}}, "不支持的思考强度"},
      {"a long command", {{"command", std::string(2001, 'c')}}, "命令配置过长"},
  };
  for (const auto& r : runtime_refusals) {
    EXPECT_EQ(refused("opc_upsert_role_runtime_config", runtime(r.fields)), r.error) << r.what;
  }
  // A role whose runtime was never saved has no time of saving. After the whole row of refusals
  // this is still so, which proves that none of them stored a part of its record.
  EXPECT_EQ(ok("opc_get_role_runtime_config", bj::object{{"roleId", role_id}}).at("updatedAt"),
            nullptr)
      << "a refusal changes nothing";
  // Several spellings lead to the same selection. Each row gives what is sent and the three values
  // it must be answered with: "gateway" alone and the pair of family and backend, for example, end
  // in the same adapter, family and backend.
  const struct {
    bj::object fields;
    const char* adapter;
    const char* family;
    const char* backend;
  } selections[] = {
      {{{"adapterType", "claude-code"}}, "claude_local", "local", "claude"},
      {{{"runtimeFamily", "gateway"}, {"runtimeBackend", "openclaw_gateway"}}, "nuvra_runtime",
       "nuvra-runtime", "nuvra_native"},
      {{{"adapterType", "gateway"}}, "nuvra_runtime", "nuvra-runtime", "nuvra_native"},
      {{{"adapterType", "hermes-agent"}, {"thinkingEffort", "max"}}, "hermes_local", "local",
       "hermes"},
  };
  for (const auto& sel : selections) {
    const bj::value got = ok("opc_upsert_role_runtime_config", runtime(sel.fields));
    EXPECT_EQ(got.at("adapterType"), sel.adapter) << bj::serialize(sel.fields);
    EXPECT_EQ(got.at("runtimeFamily"), sel.family);
    EXPECT_EQ(got.at("runtimeBackend"), sel.backend);
  }
  // Reads the runtime part of the role as it lies in the table, in contrast to what the command
  // answers. Each call opens its own connection, and a failed open gives an empty string.
  auto stored_runtime = [&] {
    auto db = open_app_db();
    return db ? storage::first_column_text(
                    *db, "SELECT json_extract(config_json, '$.runtimeConfig') FROM company_roles "
                         "WHERE id = '" +
                             role_id + "'")
              : std::string();
  };
  // The stored record has no "adapterType", although each answer has one. The adapter is thus
  // worked out from the stored family and backend on reading, and a change to that mapping changes
  // what old records answer.
  EXPECT_EQ(bj::parse(stored_runtime()).as_object().count("adapterType"), 0u) << stored_runtime();
  // Only the role: everything cleared but the version and the time.
  ok("opc_upsert_role_runtime_config",
     runtime({{"workingDirectory", "/w"}, {"model", "m"}, {"command", "go"}}));
  // A save replaces the whole record. The model "m" and the command "go" from the save before are
  // not mentioned here and must be gone afterwards, and the blank folder counts as no folder.
  ok("opc_upsert_role_runtime_config", runtime({{"workingDirectory", "  "}}));
  const bj::value cleared = ok("opc_get_role_runtime_config", bj::object{{"roleId", role_id}});
  // Goes through the keys of the answer instead of a fixed list, so a field added to the record
  // later is checked as well. It would have to be null after such a save, or be named here as an
  // exception.
  for (const auto& [key, value] : cleared.as_object()) {
    if (key == "roleId" || key == "schemaVersion" || key == "updatedAt") {
      EXPECT_FALSE(value.is_null()) << key;
    } else {
      EXPECT_TRUE(value.is_null()) << key << " " << bj::serialize(value);
    }
  }

  // The same two rules hold for each of the four paths, but the messages name the file or folder
  // concerned. The table pairs each key with its two texts.
  const struct {
    const char* key;
    const char* relative;
    const char* too_long;
  } assets[] = {
      {"agentsMdPath", "代理指令文件必须是绝对路径", "代理指令文件路径过长"},
      {"heartbeatMdPath", "HEARTBEAT 文件必须是绝对路径", "HEARTBEAT 文件路径过长"},
      {"toolsMdPath", "TOOLS 文件必须是绝对路径", "TOOLS 文件路径过长"},
      {"memoryPath", "记忆目录必须是绝对路径", "记忆目录路径过长"},
  };
  for (const auto& a : assets) {
    EXPECT_EQ(refused("opc_upsert_role_asset_config", runtime({{a.key, "rel/x"}})), a.relative);
    EXPECT_EQ(refused("opc_upsert_role_asset_config", runtime({{a.key, long_path}})), a.too_long);
    // An accepted path is stored as sent, and a blank one afterwards clears it. Each round
    // therefore leaves its key empty before the next key is tried.
    const bj::value set = ok("opc_upsert_role_asset_config", runtime({{a.key, "/abs/x"}}));
    EXPECT_EQ(set.at(a.key), "/abs/x");
    const bj::value blank = ok("opc_upsert_role_asset_config", runtime({{a.key, " "}}));
    EXPECT_EQ(blank.at(a.key), nullptr) << a.key;
  }
  // The last save stored nothing but blanks, yet the record has a time, so it is the act of saving
  // that sets it and not the presence of a value.
  EXPECT_TRUE(ok("opc_get_role_asset_config", bj::object{{"roleId", role_id}})
                  .at("updatedAt")
                  .is_string());

  // Builds a full content record in which the three long texts are given by their length alone.
  // Each is filled with a letter of its own.
  auto content = [&](std::string title, std::string summary, std::size_t mission,
                     std::size_t rules, std::size_t metrics) {
    return input({{"id", role_id},
                  {"title", std::move(title)},
                  {"summary", std::move(summary)},
                  {"missionMd", std::string(mission, 'm')},
                  {"operatingRulesMd", std::string(rules, 'r')},
                  {"successMetricsMd", std::string(metrics, 'k')}});
  };
  // The rows also fix the order of the checks. In the first one every text is too long and the
  // title is reported. Then the mission is reported before rules and metrics, and with 5000
  // characters of mission the rules are next. So 5000 passes and 5001 does not. In the last row a
  // field is absent, which is refused when the record is decoded.
  const struct {
    const char* what;
    bj::value args;
    std::string error;
  } content_refusals[] = {
      {"a long title first", content(std::string(81, 't'), "", 5001, 5001, 5001),
       "角色名称需为 1-80 字"},
      {"a blank title", content("  ", "s", 1, 1, 1), "角色名称需为 1-80 字"},
      {"an empty summary", content("T", " ", 1, 1, 1), "角色摘要需为 1-240 字"},
      {"a long summary", content("T", std::string(241, 's'), 1, 1, 1), "角色摘要需为 1-240 字"},
      {"a long mission", content("T", "s", 5001, 5001, 5001), "角色使命内容过长"},
      {"long rules", content("T", "s", 5000, 5001, 5001), "角色规则内容过长"},
      {"long metrics", content("T", "s", 5000, 5000, 5001), "角色 KPI 内容过长"},
      {"no metrics",
       input({{"id", role_id}, {"title", "T"}, {"summary", "s"}, {"missionMd", "m"},
              {"operatingRulesMd", "r"}}),
       "invalid args `input` for command `opc_company_role_update_content`: missing field "
       "`successMetricsMd`"},
  };
  for (const auto& r : content_refusals) {
    EXPECT_EQ(refused("opc_company_role_update_content", r.args), r.error) << r.what;
  }
  // The title has 82 characters with its blanks and 80 without, so the length is taken after
  // trimming. The mission is at its limit of 5000, and empty rules and metrics are accepted,
  // unlike an empty title or summary.
  const bj::value edited = ok("opc_company_role_update_content",
                              content(" " + std::string(80, 't') + " ", " s ", 5000, 0, 0));
  EXPECT_EQ(edited.at("title"), bj::value(std::string(80, 't')));
  EXPECT_EQ(edited.at("summary"), "s");

  // The last row names a role that this company does not have: just a "Writer" was created. The
  // name of the personal assistant is thus held back in advance, and the refusal reads like the
  // one for a name already in use.
  const struct {
    const char* what;
    bj::object fields;
    std::string error;
  } create_refusals[] = {
      {"a long title", {{"companyId", company_id}, {"title", std::string(81, 't')}},
       "角色名称需为 1-80 字"},
      {"a long summary",
       {{"companyId", company_id}, {"title", "T"}, {"summary", std::string(241, 's')}},
       "角色摘要需为 1-240 字"},
      {"no company", {{"title", "T"}},
       "invalid args `input` for command `opc_company_role_create`: missing field `companyId`"},
      {"the personal assistant's name",
       {{"companyId", company_id}, {"title", "Personal Assistant"}},
       "该组织下已存在名称相近的角色「Personal Assistant」，请使用不同的名称"},
  };
  for (const auto& r : create_refusals) {
    EXPECT_EQ(refused("opc_company_role_create", input(r.fields)), r.error) << r.what;
  }
  // The absent field is reported although no assignment with the id "a" exists. Decoding the
  // record comes before looking anything up.
  EXPECT_EQ(refused("opc_role_task_run_workflow", input({{"assignmentId", "a"}, {"title", "t"}})),
            "invalid args `input` for command `opc_role_task_run_workflow`: missing field `body`");
}

// Admission turns a folder into a project, and recovery brings back a project from the manifest in
// a folder. Both answer with a status for what they could not do, so their negative results are
// read with ok() and not with refused(). The read-only mode at the end is an exception and refuses
// the call.
TEST_F(CompanyProjectsChannelTest, AdmissionAndRecoveryOfACopiedFolder) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Gamma"}})).at("id").as_string());
  // Admission takes only writable companies; a new company is a draft until activated.
  const fs::path folder = temp_path() / "brought";
  fs::create_directories(folder);
  // The company was just created and is a draft, so it does not take the folder. The answer still
  // says which folder was meant, as a canonical path, and gives null for the project.
  bj::value refused_draft =
      ok("opc_project_directory_admit",
         input({{"directoryPath", folder.string()}, {"companyId", company_id}}));
  EXPECT_EQ(refused_draft.at("status"), "project_company_unavailable");
  EXPECT_EQ(refused_draft.at("project"), nullptr);
  EXPECT_EQ(refused_draft.at("canonicalRoot"), bj::value(fs::canonical(folder).string()));
  EXPECT_FALSE(refused_draft.as_object().contains("contentKind"));  // no project, no kind
  // A relative path gets its own status. No company is named in this call, and the missing company
  // is not what is reported.
  EXPECT_EQ(ok("opc_project_directory_admit", input({{"directoryPath", "rel/dir"}})).at("status"),
            "workspace_directory_not_absolute");

  // The listing makes the active default company: the single writable one is taken.
  projects();
  // No company is given here. The draft from the start of the test does not count as writable,
  // which leaves the default company as the one choice.
  bj::value ready = ok("opc_project_directory_admit", input({{"directoryPath", folder.string()}}));
  ASSERT_EQ(ready.at("status"), "project_ready") << bj::serialize(ready);
  const std::string project_id(ready.at("projectId").as_string());
  // The project takes its name from the last part of the folder's path, and its mode is external
  // because the folder belonged to the user before.
  EXPECT_EQ(ready.at("project").at("name"), "brought");
  EXPECT_EQ(ready.at("project").at("workspaceMode"), "external");
  // The external folder's kind follows the decision's own keys.
  EXPECT_EQ(ready.at("contentKind"), "files");
  // The kind is the last key of the answer, behind those of the decision. The folder held nothing
  // but what the admission put there, and its kind is "files".
  EXPECT_EQ(std::prev(ready.as_object().end())->key(), "contentKind");
  // The text of this manifest is kept, because the second half of the test writes it into another
  // folder to act as a copy made by the user.
  const std::string manifest = testing::read_file(folder / "project.nuvra.json");
  EXPECT_NE(manifest.find(project_id), std::string::npos);
  EXPECT_EQ(
      ok("opc_project_manifest_recover", input({{"directoryPath", folder.string()}})).at("status"),
      "project_already_registered");

  // The folder copied: admission refuses the foreign manifest, recovery explains the taken id.
  const fs::path copy = temp_path() / "copied";
  fs::create_directories(copy);
  testing::write_file(copy / "project.nuvra.json", manifest);
  // The same folder gives two different answers. Admission stops at the manifest, since it belongs
  // to another project. Recovery would accept a manifest, but its project id is already registered
  // with another root.
  EXPECT_EQ(
      ok("opc_project_directory_admit", input({{"directoryPath", copy.string()}})).at("status"),
      "workspace_project_manifest_conflict");
  EXPECT_EQ(
      ok("opc_project_manifest_recover", input({{"directoryPath", copy.string()}})).at("status"),
      "workspace_project_manifest_root_conflict");

  set_read_only(true);
  EXPECT_EQ(refused("opc_project_manifest_recover", input({{"directoryPath", copy.string()}})),
            "当前处于只读模式，已阻止写操作: opc.project.manifest_recover");
  set_read_only(false);
}

// Takes roles from creation through names, reporting lines, contents and templates to archiving,
// with the program killed in between. The lead and the writer are set up in the first part, and
// the effect of archiving the lead on the writer is seen after the restart.
TEST_F(CompanyProjectsChannelTest, RolesFromTheRoleCenterThroughARestart) {
  start_desktop(2);
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Delta"}})).at("id").as_string());
  bj::value lead =
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", " Sales Lead "}}));
  ASSERT_TRUE(lead.is_object());
  // The title is trimmed, put in lower case and joined with a hyphen to give the slug. As no
  // summary was sent, the role gets a standing text that asks for one, and this text matters again
  // when a template is linked.
  EXPECT_EQ(lead.at("slug"), "sales-lead");
  EXPECT_EQ(lead.at("status"), "draft");
  EXPECT_EQ(lead.at("summary"), "待补充角色职责摘要");
  const std::string lead_id(lead.at("id").as_string());
  // The title differs in letter case and has an exclamation mark, yet it is refused as too close
  // to "Sales Lead". The message repeats the title as it was typed and not the one already there.
  EXPECT_EQ(refused("opc_company_role_create",
                    input({{"companyId", company_id}, {"title", "sales lead!"}})),
            "该组织下已存在名称相近的角色「sales lead!」，请使用不同的名称");
  EXPECT_EQ(refused("opc_company_role_create", input({{"companyId", "nope"}, {"title", "x"}})),
            "组织不存在");

  // Eight creates of one new name at once, on two connections: one role, seven refusals.
  constexpr int kTwins = 8;
  // Same pattern as with the projects, but another outcome. Projects with equal names get numbered
  // slugs, whereas for roles a name may be used once in a company. The ids start at 2000 to mark
  // the answers of this block.
  for (int i = 0; i < kTwins; ++i) {
    ASSERT_TRUE(channel(i % 2).send(
        bj::object{{"id", 2000 + i},
                   {"window", "main"},
                   {"command", "opc_company_role_create"},
                   {"args", input({{"companyId", company_id}, {"title", "Twin"}})}}));
  }
  int created = 0;
  for (int i = 0; i < kTwins; ++i) {
    auto answer = channel(i % 2).next([](const bj::object& o) {
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() >= 2000 && got->as_int64() < 2000 + kTwins;
    });
    ASSERT_TRUE(answer);
    // Which of the eight calls wins is left open. The losers have to fail for the right reason, so
    // the error text is searched for the words about a similar name and not merely counted as a
    // failure.
    if (answer->at("ok").as_bool()) {
      ++created;
    } else {
      EXPECT_NE(bj::serialize(answer->at("error")).find("名称相近"), std::string::npos);
    }
  }
  EXPECT_EQ(created, 1);

  bj::value writer =
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Writer"}}));
  const std::string writer_id(writer.at("id").as_string());
  // A role in a second company is needed to tell "does not exist" from "exists elsewhere" when a
  // superior is chosen.
  const std::string elsewhere_id(
      ok("opc_company_create", input({{"name", "Elsewhere"}})).at("id").as_string());
  const std::string outsider_id(
      ok("opc_company_role_create", input({{"companyId", elsewhere_id}, {"title", "Outsider"}}))
          .at("id")
          .as_string());
  // The refusals in the order they are checked: itself, unknown, another company, a cycle.
  for (const auto& [to, text] : std::vector<std::pair<std::string, std::string>>{
           {writer_id, "角色不能汇报给自己"},
           {"no-such-role", "上级角色不存在"},
           {outsider_id, "上级角色必须属于同一个组织"}}) {
    EXPECT_EQ(refused("opc_company_role_update_reporting",
                      input({{"id", writer_id}, {"reportsToRoleId", to}})),
              text);
  }
  // The writer now reports to the lead. With this link in place the reverse request would close a
  // circle of two, which is the case refused next, so the order of the two calls cannot be
  // changed.
  bj::value reporting = ok("opc_company_role_update_reporting",
                           input({{"id", writer_id}, {"reportsToRoleId", lead_id}}));
  EXPECT_EQ(reporting.at("reportsToRoleId"), bj::value(lead_id));
  EXPECT_EQ(refused("opc_company_role_update_reporting",
                    input({{"id", lead_id}, {"reportsToRoleId", writer_id}})),
            "汇报关系会形成循环");
  bj::value content = ok("opc_company_role_update_content", input({{"id", writer_id},
                                                                   {"title", "Writer"},
                                                                   {"summary", "writes"},
                                                                   {"missionMd", "m"},
                                                                   {"operatingRulesMd", "r"},
                                                                   {"successMetricsMd", "k"}}));
  EXPECT_EQ(content.at("summary"), "writes");
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    // The template is written into the table while the desktop runs, as this test needs a template
    // with known texts and not the way one is imported.
    add_scout_template(*db);
  }
  // Linking a template fills only blank texts; a blank id removes the link and keeps them.
  bj::value linked =
      ok("opc_company_role_update_template", input({{"id", lead_id}, {"roleTemplateId", "tpl"}}));
  EXPECT_EQ(linked.at("roleTemplateId"), "tpl");
  // The template has a summary of its own, "Looks ahead", but the role keeps its standing text.
  // That text counts as filled, so just the three blank texts are taken from the template.
  EXPECT_EQ(linked.at("summary"), "待补充角色职责摘要");
  EXPECT_EQ(linked.at("missionMd"), "Watch");
  EXPECT_EQ(linked.at("operatingRulesMd"), "Report");
  EXPECT_EQ(linked.at("successMetricsMd"), "Finds");
  bj::value unlinked =
      ok("opc_company_role_update_template", input({{"id", lead_id}, {"roleTemplateId", " "}}));
  // Removing the link does not take the texts back. They became the role's own when the template
  // was linked.
  EXPECT_EQ(unlinked.at("roleTemplateId"), nullptr);
  EXPECT_EQ(unlinked.at("missionMd"), "Watch");
  EXPECT_EQ(
      refused("opc_company_role_update_status", bj::object{{"id", lead_id}, {"status", "Active"}}),
      "不支持的治理对象状态: Active");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  // The role's id from before the kill still names it. Archiving sets a time, which is what takes
  // the role out of the listing that follows.
  bj::value archived =
      ok("opc_company_role_update_status", bj::object{{"id", lead_id}, {"status", "archived"}});
  EXPECT_NE(archived.at("archivedAt"), nullptr);
  bj::value roles = ok("opc_company_role_list", bj::object{{"query", {{"companyId", company_id}}}});
  ASSERT_TRUE(roles.is_array());
  EXPECT_EQ(roles.as_array().size(), 2u);  // Twin and Writer; the lead is archived
  // The writer reported to the lead when the program was killed. After the lead was archived the
  // writer has no superior any more, so no role in the list points at one that is not listed.
  for (const bj::value& role : roles.as_array()) {
    EXPECT_EQ(role.at("reportsToRoleId"), nullptr) << bj::serialize(role);
  }
  // This second listing adds counts of skills and workflows to the roles of a company. It leaves
  // out the archived role as well, and both counts start at zero.
  bj::value counted = ok("opc_list_roles_by_company", bj::object{{"companyId", company_id}});
  ASSERT_TRUE(counted.is_array());
  ASSERT_EQ(counted.as_array().size(), 2u);
  EXPECT_EQ(counted.at(0).at("skillsCount"), 0);
  EXPECT_EQ(counted.at(0).at("workflowsCount"), 0);
  EXPECT_EQ(counted.at(0).at("companyId"), bj::value(company_id));
  set_read_only(true);
  EXPECT_EQ(
      refused("opc_company_role_create", input({{"companyId", company_id}, {"title", "Late"}})),
      "当前处于只读模式，已阻止写操作: opc.company_role.create");
  EXPECT_EQ(refused("opc_company_role_update_template", input({{"id", writer_id}})),
            "当前处于只读模式，已阻止写操作: opc.company_role.update_template");
  set_read_only(false);
}

// Two parts that share a role. First its folder in a project is set up twice, and the second time
// must not touch what is there. Then a task is asked for with an assignment of the wrong kind, and
// the refusal must leave no trace in the task table.
TEST_F(CompanyProjectsChannelTest, ARoleWorkspaceIsSetUpOnceAndTasksNeedAWorkflowAssignment) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Harbor"}})).at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Pilot"}}))
          .at("id")
          .as_string());
  bj::value project = ok("opc_project_create", input({{"companyId", company_id}, {"name", "Dock"}}));
  const std::string project_id(project.at("id").as_string());
  EXPECT_EQ(refused("opc_initialize_role_project_workspace", bj::object{{"roleId", role_id}}),
            "初始化项目工作空间文件时必须指定项目");
  const bj::object args{{"roleId", role_id}, {"projectId", project_id}};
  bj::value first = ok("opc_initialize_role_project_workspace", args);
  EXPECT_EQ(first.at("roleId"), bj::value(role_id));
  EXPECT_EQ(first.at("projectId"), bj::value(project_id));
  // The answer sorts the files into those made and those found. In the first run the four are in
  // the first list, in the second run in the other one, so together they name the same number of
  // files each time.
  EXPECT_EQ(first.at("createdFiles").as_array().size(), 4u);
  EXPECT_TRUE(first.at("existingFiles").as_array().empty());
  const fs::path memory(std::string(first.at("memoryPath").as_string()));
  ASSERT_TRUE(fs::exists(memory));
  // The text put into the memory file plays the part of the user's edits. If the second run wrote
  // its starting text again, the comparison of this file would show it.
  testing::write_file(memory, "kept by the user\n");
  bj::value second = ok("opc_initialize_role_project_workspace", args);
  EXPECT_TRUE(second.at("createdFiles").as_array().empty());
  EXPECT_EQ(second.at("existingFiles").as_array().size(), 4u);
  EXPECT_EQ(second.at("workingDirectory"), first.at("workingDirectory"));
  EXPECT_EQ(testing::read_file(memory), "kept by the user\n");

  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The assignment exists, belongs to the role and is active, but its kind is 'skill'. That leaves
  // the kind as the one thing the request can be refused for.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-skill', t.id, '{0}', '{1}', 'skill', 'skill/x', 'X', 'active', "
      "u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id, role_id)));
  const bj::value task = input({{"assignmentId", "asg-skill"}, {"title", "Go"}, {"body", "b"}});
  EXPECT_EQ(refused("opc_role_task_run_workflow", task), "所选 assignment 不是 workflow");
  // Refused before any Inbox task was made.
  auto tasks = db->prepare("SELECT count(*) FROM inbox_tasks");
  ASSERT_TRUE(tasks) << tasks.error().text();
  auto step = tasks->step();
  ASSERT_TRUE(step && *step == storage::StepResult::kRow);
  // The table is read through the test's own connection. Zero rows mean that the kind of the
  // assignment is checked before a task is stored, and not undone afterwards.
  EXPECT_EQ(tasks->column_int64(0), 0);
  set_read_only(true);
  EXPECT_EQ(refused("opc_initialize_role_project_workspace", args),
            "当前处于只读模式，已阻止写操作: opc.role_project_workspace.initialize");
  EXPECT_EQ(refused("opc_role_task_run_workflow", task),
            "当前处于只读模式，已阻止写操作: opc.role_task.run_workflow");
  set_read_only(false);
}

// A template's detail answers the row's columns in table order, then what is worked out on
// reading; a listing row answers its own twelve keys.
const std::vector<std::string> kTemplateDetailKeys{"id",
                                                   "tenantId",
                                                   "sourceKind",
                                                   "sourceRef",
                                                   "sourceVersion",
                                                   "slug",
                                                   "title",
                                                   "summary",
                                                   "icon",
                                                   "accentColor",
                                                   "tagline",
                                                   "category",
                                                   "status",
                                                   "identityMd",
                                                   "missionMd",
                                                   "rulesMd",
                                                   "workflowMd",
                                                   "deliverableTemplateMd",
                                                   "successMetricsMd",
                                                   "rawFrontmatterJson",
                                                   "rawSectionsJson",
                                                   "sourceMarkdownPath",
                                                   "derivedOpenclawSoulPath",
                                                   "derivedOpenclawAgentsPath",
                                                   "createdBy",
                                                   "updatedBy",
                                                   "createdAt",
                                                   "updatedAt",
                                                   "archivedAt",
                                                   "contentMarkdown",
                                                   "qualityWarnings",
                                                   "warningCount"};
// Shared by the tests that import templates and those that list them. It is compared as a vector,
// so a key in another place fails as well as an absent or an additional one.
const std::vector<std::string> kTemplateListingKeys{
    "id",        "slug",          "title",  "summary",   "category",        "sourceKind",
    "sourceRef", "sourceVersion", "status", "updatedAt", "qualityWarnings", "warningCount"};

// Starts with a template that was put into the table without any markdown, reads the text put
// together for it, and then saves a markdown of its own. The save is checked in three places: the
// answer, the stored front matter and the file on disk.
TEST_F(CompanyProjectsChannelTest, TemplateMarkdownIsReadAndSaved) {
  start_desktop();
  projects();  // the local tenant and its owner
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // Rules and workflow are left out on purpose. They are the two sections the warnings must name,
  // while the mission 'm' shows up in the text that is put together.
  ASSERT_TRUE(db->exec(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, summary, "
      "status, mission_md, created_by, updated_by, created_at, updated_at) SELECT 'tpl-1', t.id, "
      "'local_import', 'tpl-1', 'writer', 'Writer', 'writes', 'active', 'm', u.id, u.id, 'x', 'x' "
      "FROM tenants t, users u LIMIT 1"));
  bj::value detail = ok("opc_template_get", bj::object{{"id", "tpl-1"}});
  ASSERT_TRUE(detail.is_object());
  // The row has no text of its own, so one is built from its columns: the front matter from title
  // and summary, then a heading and the one section that is filled. Empty sections get no heading.
  EXPECT_EQ(detail.at("contentMarkdown"),
            "---\nname: Writer\ndescription: writes\n---\n\n# Writer\n\n## Mission\nm");
  EXPECT_EQ(detail.at("qualityWarnings"), (bj::array{"missing_rules", "missing_workflow"}));
  EXPECT_EQ(detail.at("warningCount"), 2);
  EXPECT_EQ(testing::keys_of(detail), kTemplateDetailKeys);
  EXPECT_EQ(refused("opc_template_get", bj::object{{"id", "nope"}}),
            "Failed to read template details: Query returned no rows");
  // Without front matter there is no name, and the save is refused for that reason. The markdown
  // that follows brings a name and is accepted.
  EXPECT_EQ(refused("opc_template_update_markdown",
                    bj::object{{"id", "tpl-1"}, {"content", "no frontmatter"}}),
            "模板 frontmatter 缺少 name");
  // The markdown's category is not taken: the stored one (none) stays.
  const std::string md = "---\nname: Writer Pro\ncategory: ops\n---\n## Core Mission\nship\n";
  bj::value saved =
      ok("opc_template_update_markdown", bj::object{{"id", "tpl-1"}, {"content", md}});
  ASSERT_TRUE(saved.is_object());
  // The answer of a save has the same keys in the same order as that of a read, so the caller can
  // use either in place of the other.
  EXPECT_EQ(testing::keys_of(saved), kTemplateDetailKeys);
  // The front matter as stored: its keys in byte order.
  EXPECT_EQ(testing::keys_of(saved.at("rawFrontmatterJson")),
            (std::vector<std::string>{"category", "name"}));
  // The slug follows the new name, although the row was made with the slug "writer". The file
  // below is named by this new slug, and the section "Core Mission" is accepted as the mission.
  EXPECT_EQ(saved.at("slug"), "writer-pro");
  EXPECT_EQ(saved.at("category"), nullptr);
  EXPECT_EQ(saved.at("missionMd"), "ship");
  EXPECT_EQ(saved.at("contentMarkdown"), bj::value(md));
  // Editing a template does not create a draft. The query names the template, and its list stays
  // empty.
  EXPECT_EQ(ok("opc_draft_list", bj::object{{"query", bj::object{{"templateId", "tpl-1"}}}}),
            bj::array());
  const fs::path file(std::string(saved.at("sourceMarkdownPath").as_string()));
  // The path is compared as a whole and not just by its end, and the file must hold the markdown
  // exactly as it was sent, with its last line break.
  EXPECT_EQ(file, data_dir() / "companies" / "templates" / "role" / "writer-pro.md");
  EXPECT_EQ(testing::read_file(file), md);
  set_read_only(true);
  EXPECT_EQ(refused("opc_template_update_markdown", bj::object{{"id", "tpl-1"}, {"content", md}}),
            "当前处于只读模式，已阻止写操作: opc.template.update_markdown");
  set_read_only(false);
}

// Binds skills and workflows to a role. A list sent to a set command replaces the earlier one, so
// the same command serves to fill, to change and to clear. Unknown ids are refused, and the
// refusals come first here while the lists are still empty.
TEST_F(CompanyProjectsChannelTest, RoleSkillAndWorkflowBindings) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Echo"}})).at("id").as_string());
  const std::string role_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Ops"}}))
          .at("id")
          .as_string());
  EXPECT_EQ(ok("opc_list_role_skill_bindings", bj::object{{"roleId", role_id}}), bj::array());
  // The id is repeated in the message with the blanks it was sent with, which explains the two
  // spaces after the colon.
  EXPECT_EQ(refused("opc_set_role_skill_bindings",
                    bj::object{{"roleId", role_id}, {"skillIds", bj::array{" nope "}}}),
            "能力不存在:  nope ");
  EXPECT_EQ(refused("opc_set_role_workflow_bindings",
                    bj::object{{"roleId", role_id}, {"workflowIds", bj::array{"wf-missing"}}}),
            "流程不存在: wf-missing");
  EXPECT_EQ(refused("opc_list_role_workflow_bindings", bj::object{{"roleId", "none"}}),
            "Failed to read company role: Query returned no rows");

  std::vector<std::string> workflows;
  for (const char* name : {"Second", "First"}) {
    // The payload is put together as text around the name and then parsed. The two workflows
    // differ in their names alone, and each has a single node, so that they can be created without
    // further setup.
    bj::value created = ok(
        "workflow_create",
        bj::object{{"payload", bj::parse(std::string(R"({"name":")") + name +
                                         R"(","nodes":[{"id":"n","type":"capability","name":"n",)"
                                         R"("capabilityId":"computer.gui.operate"}]})")}});
    ASSERT_TRUE(created.is_object()) << bj::serialize(created);
    workflows.emplace_back(created.at("id").as_string());
  }
  // Three ids are sent and the first one appears twice. The role ends with two bindings, so a
  // repeated id is bound once instead of being refused.
  bj::value bound =
      ok("opc_set_role_workflow_bindings",
         bj::object{{"roleId", role_id},
                    {"workflowIds",
                     bj::array{workflows[0].c_str(), workflows[1].c_str(), workflows[0].c_str()}}});
  ASSERT_TRUE(bound.is_array()) << bj::serialize(bound);
  ASSERT_EQ(bound.as_array().size(), 2u);
  EXPECT_EQ(bound.at(0).at("triggerMode"), "manual");
  EXPECT_EQ(
      ok("opc_list_role_workflow_bindings", bj::object{{"roleId", role_id}}).as_array().size(), 2u);
  bj::array roles =
      ok("opc_list_roles_by_company", bj::object{{"companyId", company_id}}).as_array();
  ASSERT_EQ(roles.size(), 1u);
  // The count in the listing of roles follows the bindings just made. It was zero for roles
  // without any in the test of the role center.
  EXPECT_EQ(roles[0].at("workflowsCount"), 2);
  // An empty list passes every check and clears the role's list.
  EXPECT_EQ(ok("opc_set_role_workflow_bindings",
               bj::object{{"roleId", role_id}, {"workflowIds", bj::array()}}),
            bj::array());

  set_read_only(true);
  EXPECT_EQ(refused("opc_set_role_skill_bindings",
                    bj::object{{"roleId", role_id}, {"skillIds", bj::array()}}),
            "当前处于只读模式，已阻止写操作: opc.role_skill_bindings.set");
  set_read_only(false);
}

// The editions shipped beside the program import for either locale, and an import's result
// answers its job, its templates and its skipped files in that order.
TEST_F(CompanyProjectsChannelTest, TheShippedTemplateEditionsImportAndAnswerInOrder) {
  // The variable has to be removed before the desktop starts, since a process gets its environment
  // when it is created. Without it the program looks for the templates in its own place.
  env_.unset("NUVRA_RESOURCE_DIR");
  start_desktop();
  // Collects the member names in the order the answer has them. Comparing two objects would not
  // notice a different order, so the names are compared as a vector.
  const auto keys = [](const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& member : v.as_object()) out.emplace_back(member.key());
    return out;
  };
  struct Case {
    bj::object args;
    std::string_view edition;
    std::string_view title;  // of the engineering role
  };
  // The first case sends no locale and the second asks for "zh-CN". They differ in the folder the
  // templates come from and in the title of the same role, which tells one edition from the other.
  for (const Case& c :
       {Case{{}, "/opc-templates/agency-agents", "Software Engineer"},
        Case{{{"locale", "zh-CN"}}, "/opc-templates/agency-agents-zh", "软件工程师"}}) {
    const bj::value imported = ok("opc_template_import_builtin", c.args);
    ASSERT_TRUE(imported.is_object()) << bj::serialize(imported);
    EXPECT_EQ(keys(imported),
              (std::vector<std::string>{"job", "importedTemplates", "skippedFiles"}));
    const bj::value& job = imported.at("job");
    EXPECT_EQ(keys(job).front(), "id");
    EXPECT_EQ(job.at("status"), "completed") << bj::serialize(job);
    // Just the end of the source is compared, because the beginning depends on where the program
    // is installed.
    EXPECT_TRUE(std::string(job.at("sourceRef").as_string()).ends_with(c.edition))
        << job.at("sourceRef");
    EXPECT_EQ(job.at("successCount"), 6);
    EXPECT_EQ(imported.at("skippedFiles"), bj::array{});
    // The flag is set from the template of the engineering category, whose title is known for each
    // edition. If no template has that category it stays false, so an absent role fails as well as
    // a wrong title.
    bool found = false;
    for (const bj::value& t : imported.at("importedTemplates").as_array()) {
      // Shipped roles carry every section the library checks for.
      EXPECT_EQ(t.at("warningCount"), 0) << t.at("title");
      EXPECT_EQ(t.at("sourceKind"), "agency_agents");
      if (t.at("category") == "engineering") found = t.at("title") == bj::value(c.title);
    }
    EXPECT_TRUE(found) << bj::serialize(imported.at("importedTemplates"));
  }

  const fs::path folder = temp_path() / "roles";
  // One file with front matter and one without. Together they make an import that is neither
  // complete nor failed, and the job must say "partial".
  testing::write_file(folder / "writer.md",
                      "---\nname: Writer\ndescription: Writes\n---\n## Mission\nWrite\n");
  testing::write_file(folder / "broken.md", "no frontmatter\n");
  const bj::value from_path = ok("opc_template_import_from_path",
                                 bj::object{{"path", folder.string()}, {"importKind", "local"}});
  ASSERT_TRUE(from_path.is_object()) << bj::serialize(from_path);
  EXPECT_EQ(keys(from_path),
            (std::vector<std::string>{"job", "importedTemplates", "skippedFiles"}));
  EXPECT_EQ(from_path.at("job").at("status"), "partial");
  ASSERT_EQ(from_path.at("importedTemplates").as_array().size(), 1u);
  // Each imported template answers as its listing row.
  EXPECT_EQ(testing::keys_of(from_path.at("importedTemplates").at(0)), kTemplateListingKeys);
  EXPECT_EQ(from_path.at("importedTemplates").at(0).at("title"), "Writer");
  ASSERT_EQ(from_path.at("skippedFiles").as_array().size(), 1u);
  // The entry begins with the path of the file that was left out. What follows the path is not
  // compared, so the wording of the reason may change without touching this test.
  EXPECT_TRUE(std::string(from_path.at("skippedFiles").at(0).as_string())
                  .starts_with((folder / "broken.md").string()));
  // The job can be read again by its id and is then equal to the one answered by the import.
  EXPECT_EQ(ok("opc_template_import_job_get", bj::object{{"id", from_path.at("job").at("id")}}),
            from_path.at("job"));
}

// Sets up a small pack with one template and uses it three ways: read from the pack, copied into
// the table, and named by its built-in id when a role is created. The thread through the test is
// the id of the copy, which each later step must lead back to.
TEST_F(CompanyProjectsChannelTest, BuiltinTemplatesAreReadCopiedAndUsedForRoles) {
  const fs::path pack = temp_path() / "res" / "opc-templates" / "agency-en";
  fs::create_directories(pack / "templates" / "design");
  testing::write_file(pack / "manifest.json",
                      R"({"packId":"agency-agents","locale":"en","defaultLocale":"en"})");
  testing::write_file(pack / "templates" / "design" / "ux.md",
                      "---\nname: UX Designer\ndescription: designs\n---\n## Core Mission\n"
                      "delight\n");
  // The pack has to lie in place and the variable has to be set before the start, because the
  // program takes its environment from this process at that moment.
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "res").string());
  start_desktop();
  // The id spells out where the template is: the pack's id, then its path below "templates"
  // without the extension, with "__slash__" for the separator. "design/ux.md" thus gives the part
  // "design__slash__ux".
  const std::string id = "builtin__agency-agents__pack__design__slash__ux";
  bj::value detail =
      ok("opc_builtin_template_catalog_get", bj::object{{"id", id}, {"locale", "en"}});
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail.at("title"), "UX Designer");
  // The heading "Core Mission" is read as the mission, and its text loses the line break at the
  // end. The category comes from the folder, as the front matter does not name one.
  EXPECT_EQ(detail.at("missionMd"), "delight");
  EXPECT_EQ(detail.at("category"), "design");
  EXPECT_EQ(detail.at("sourceVersion"), "bundled-en");
  EXPECT_EQ(testing::keys_of(detail), kTemplateDetailKeys);
  // This id has the prefix but no part that names a pack. The message shows that the rest, "x",
  // was looked for in the pack "agency-agents". The second id lacks the prefix itself and is
  // refused before any search.
  EXPECT_EQ(refused("opc_builtin_template_catalog_get", bj::object{{"id", "builtin__x"}}),
            "未找到内置模板: agency-agents/x");
  EXPECT_EQ(refused("opc_builtin_template_catalog_get", bj::object{{"id", "local"}}),
            "不是内置模板 ID: local");

  // The copy is a row of the table with a kind of its own, and its slug comes from the title, "UX
  // Designer", not from the file name "ux".
  bj::value copy = ok("opc_builtin_template_copy_to_local", bj::object{{"id", id}});
  ASSERT_TRUE(copy.is_object());
  EXPECT_EQ(copy.at("sourceKind"), "builtin_copy");
  EXPECT_EQ(testing::keys_of(copy), kTemplateDetailKeys);
  EXPECT_EQ(copy.at("slug"), "ux-designer");
  // A second copy updates the first in place; the built-in id has no row of its own.
  EXPECT_EQ(ok("opc_builtin_template_copy_to_local", bj::object{{"id", id}}).at("id"),
            copy.at("id"));
  // The search text is trimmed, as the row is found with blanks around "UX". The copy remembers
  // the built-in id as its source, which is what lets a second copy find the first.
  const bj::value listed =
      ok("opc_template_list", bj::object{{"query", bj::object{{"search", " UX "}}}});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(testing::keys_of(listed.at(0)), kTemplateListingKeys);
  EXPECT_EQ(listed.at(0).at("sourceRef"), id.c_str());
  EXPECT_EQ(ok("opc_template_list", bj::object{{"query", bj::object{{"sourceKind", "custom"}}}}),
            bj::array{});
  // Reading from the table by the built-in id fails even after the copy was made. The copy has an
  // id of its own, and the built-in one is valid just for the catalog commands.
  EXPECT_EQ(refused("opc_template_get", bj::object{{"id", id}}),
            "Failed to read template details: Query returned no rows");
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Foxtrot"}})).at("id").as_string());
  // A role cannot point at a template that has no row, so the built-in id is exchanged for that of
  // the copy. Here the summary comes from the template, since none was sent and a new role has no
  // earlier text to keep.
  bj::value role =
      ok("opc_company_role_create",
         input({{"companyId", company_id}, {"title", "Designer"}, {"roleTemplateId", id}}));
  ASSERT_TRUE(role.is_object());
  EXPECT_EQ(role.at("roleTemplateId"), copy.at("id"));
  EXPECT_EQ(role.at("missionMd"), "delight");
  EXPECT_EQ(role.at("summary"), "designs");
  // An id with a space before it is still resolved through the local copy.
  EXPECT_EQ(ok("opc_company_role_create", input({{"companyId", company_id},
                                                 {"title", "Second Designer"},
                                                 {"roleTemplateId", " " + id}}))
                .at("roleTemplateId"),
            copy.at("id"));
  set_read_only(true);
  EXPECT_EQ(refused("opc_builtin_template_copy_to_local", bj::object{{"id", id}}),
            "当前处于只读模式，已阻止写操作: opc.builtin_template.copy_to_local");
  set_read_only(false);
}

// An installed pack's pointer and manifest are records of named members: one that names a key
// twice fails the listing with its file's parse text, as one that does not parse does, instead
// of the last value picking the version or the template folder.
TEST_F(CompanyProjectsChannelTest, AnInstalledPackFileThatNamesAKeyTwiceFailsTheListing) {
  // Both versions get a template folder. Whichever of the two version values were picked, it would
  // lead to an existing folder, so a pointer read by its last value would not be noticed by a
  // failure further on.
  const fs::path locale = data_dir() / "template-packs" / "packs" / "studio" / "en";
  fs::create_directories(locale / "1.0.0" / "templates");
  fs::create_directories(locale / "2.0.0" / "templates");
  const fs::path pointer = locale / "current.json";
  const fs::path manifest = locale / "1.0.0" / "manifest.json";
  struct Case {
    fs::path file;
    std::string text;
    std::string refusal;
  };
  // In both rows the last of the two values is a good one: version "1.0.0" exists, and "templates"
  // is the real folder. A reader that keeps the last value would go on without an error, so the
  // refusal proves that the repetition itself was seen.
  const Case cases[] = {
      {pointer, R"({"version":"2.0.0","version":"1.0.0"})",
       "解析 " + pointer.string() + " 失败: duplicate field `version`"},
      {manifest,
       R"({"packId":"studio","locale":"en","templateRoot":"x","templateRoot":"templates"})",
       "解析模板包 manifest 失败(" + manifest.string() + "): duplicate field `templateRoot`"},
  };
  start_desktop();
  const bj::value get{{"id", "builtin__studio__pack__a"}, {"locale", "en"}};
  // At this point neither the pointer nor the manifest exists. The pack is then simply not found,
  // which is the answer the two damaged files must not be confused with.
  EXPECT_EQ(refused("opc_builtin_template_catalog_get", get), "未找到内置模板: studio/a");
  for (const Case& c : cases) {
    // The pointer is first put back to a good state in each round. The second case needs this,
    // since its manifest is reached through the pointer, and the first case then overwrites the
    // pointer again. The desktop is not restarted, so the files must be read on each call.
    testing::write_file(pointer, R"({"version":"1.0.0"})");
    testing::write_file(c.file, c.text);
    EXPECT_EQ(refused("opc_builtin_template_catalog_get", get), c.refusal) << c.text;
  }
}

// Goals and budget policies share their status words but differ in what archiving does: a goal
// keeps no archive time, a budget policy does and drops out of its list. The test also follows the
// audit event written for the goal.
TEST_F(CompanyProjectsChannelTest, GoalsAndBudgetPoliciesChangeStatus) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Golf"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The goal is inserted by hand with a known id, so the later commands can name it without
  // reading it back first.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO goals (id, tenant_id, company_id, slug, title, status, priority, created_by, "
      "updated_by, created_at, updated_at) SELECT 'goal-1', t.id, '{}', 'g', 'Grow', 'active', "
      "'high', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  bj::value listed =
      ok("opc_goal_list", bj::object{{"query", bj::object{{"companyId", company_id}}}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("projectId"), nullptr);
  // The word "done" is not one of the status values, even though it would make sense for a goal.
  // The refused change leaves no audit event, as the single event counted at the end shows.
  EXPECT_EQ(refused("opc_goal_update_status", bj::object{{"id", "goal-1"}, {"status", "done"}}),
            "不支持的治理对象状态: done");
  bj::value archived =
      ok("opc_goal_update_status", bj::object{{"id", "goal-1"}, {"status", "archived"}});
  EXPECT_EQ(archived.at("status"), "archived");
  // The status says archived while the time stays null. This is the expected answer for goals and
  // the opposite of what the budget policy gives below.
  EXPECT_EQ(archived.at("archivedAt"), nullptr);
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO budget_policies (id, tenant_id, company_id, scope_kind, scope_id, "
      "period_kind, currency, hard_limit_minor, action_on_soft_limit, action_on_hard_limit, "
      "status, created_by, updated_by, created_at, updated_at) SELECT 'budget-1', t.id, '{0}', "
      "'company', '{0}', 'monthly', 'CNY', 500, 'notify', 'block', 'active', u.id, u.id, 'x', "
      "'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  EXPECT_EQ(ok("opc_budget_policy_list", bj::object{}).as_array().size(), 1u);
  bj::value paused =
      ok("opc_budget_policy_update_status", bj::object{{"id", "budget-1"}, {"status", "archived"}});
  // The answer is the full record with the limit from the inserted row, and the time is set by the
  // change to "archived".
  EXPECT_EQ(paused.at("hardLimitMinor"), 500);
  EXPECT_NE(paused.at("archivedAt"), nullptr);
  EXPECT_EQ(ok("opc_budget_policy_list", bj::object{}).as_array().size(), 0u);
  // The first archive time stays through a second archive and a return to "active".
  for (const char* status : {"archived", "active"}) {
    bj::value again =
        ok("opc_budget_policy_update_status", bj::object{{"id", "budget-1"}, {"status", status}});
    EXPECT_EQ(again.at("status"), status);
    // Each round compares with the first archive time. Going back to "active" changes the status
    // but does not clear the time, which explains why the list below is still empty.
    EXPECT_EQ(again.at("archivedAt"), paused.at("archivedAt"));
  }
  EXPECT_EQ(ok("opc_budget_policy_list", bj::object{}).as_array().size(), 0u);
  // Just the beginning is compared. The status is a valid one, so the unknown id is what the read
  // fails on.
  EXPECT_TRUE(refused("opc_goal_update_status", bj::object{{"id", "none"}, {"status", "paused"}})
                  .starts_with("Failed to read goal: "));
  bj::value events = ok("opc_audit_event_list",
                        bj::object{{"query", bj::object{{"eventType", "goal.status_changed"}}}});
  ASSERT_TRUE(events.is_array());
  // One event for the one accepted change of the goal. It names the goal as its scope and carries
  // the new status in its details.
  ASSERT_EQ(events.as_array().size(), 1u);
  EXPECT_EQ(events.at(0).at("scopeId"), "goal-1");
  EXPECT_EQ(events.at(0).at("detailsJson").at("status"), "archived");
  set_read_only(true);
  EXPECT_EQ(refused("opc_goal_update_status", bj::object{{"id", "goal-1"}, {"status", "active"}}),
            "当前处于只读模式，已阻止写操作: opc.goal.update_status");
  EXPECT_EQ(refused("opc_budget_policy_update_status",
                    bj::object{{"id", "budget-1"}, {"status", "active"}}),
            "当前处于只读模式，已阻止写操作: opc.budget_policy.update_status");
  set_read_only(false);
}

// Checks how the lists of the governance records treat their queries: defaults, filters, limits,
// wrong types, blanks and other companies. It prepares its rows by hand, since what matters is the
// reading. The long insert in the middle gives each list at least one record.
TEST_F(CompanyProjectsChannelTest, ExecutionPoliciesAndAssignmentsListWithTheirQueries) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Hotel"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_role_one(*db, company_id);
  // The two statements go in one call. The small subselect with the values 1 and 2 makes two
  // assignments out of one statement, "asg-1" and "asg-2", with the times 'x1' and 'x2', and the
  // CASE gives the policy to the first alone.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO execution_policies (id, tenant_id, company_id, company_role_id, policy_name, "
      "tool_policy_json, status, created_by, updated_by, created_at, updated_at) SELECT 'pol-1', "
      "t.id, '{0}', 'role-1', 'Default', 'not json', 'active', u.id, u.id, 'x', 'x' FROM "
      "tenants t, users u LIMIT 1;"
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, policy_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-' || n.v, t.id, '{0}', 'role-1', CASE WHEN n.v = 1 THEN 'pol-1' "
      "END, 'workflow', 'wf', 'W', 'active', u.id, u.id, 'x' || n.v, 'x' || n.v FROM tenants t, "
      "users u, (SELECT 1 AS v UNION SELECT 2) n",
      company_id)));
  bj::value policies = ok("opc_execution_policy_list", bj::object{});
  ASSERT_EQ(policies.as_array().size(), 1u);
  // The tool policy was stored as 'not json'. The list answers an empty object in its place, so
  // one unreadable column does not make the whole listing fail.
  EXPECT_EQ(policies.at(0).at("toolPolicyJson"), bj::object());
  EXPECT_EQ(policies.at(0).at("archivedAt"), nullptr);
  auto assignments = [&](bj::object query) {
    std::vector<std::string> ids;
    bj::value listed = ok("opc_agent_assignment_list", bj::object{{"query", std::move(query)}});
    for (const bj::value& a : listed.as_array()) ids.emplace_back(a.at("id").as_string());
    return ids;
  };
  using V = std::vector<std::string>;
  // The newer time comes first, as 'x2' sorts behind 'x1' and the order is descending. Since the
  // times are plain text, it is the text order that counts.
  EXPECT_EQ(assignments({}), (V{"asg-2", "asg-1"}));
  EXPECT_EQ(assignments({{"policyId", "pol-1"}}), (V{"asg-1"}));
  // The blank policy filter is ignored, or "asg-2", which has no policy, could not appear. The
  // limit of 0 is raised to one, and the newest record is what remains.
  EXPECT_EQ(assignments({{"policyId", " "}, {"limit", 0}}), (V{"asg-2"}));
  // The types are strict: 2.0 is refused although it is a whole number, and so is the text "5".
  // The value 4294967296 is two to the power of 32, one more than the largest unsigned number of
  // 32 bits. Each text names the type found and the one expected.
  const struct {
    const char* command;
    bj::object query;
    const char* error;
  } refusals[] = {
      {"opc_agent_assignment_list", {{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {"opc_agent_assignment_list",
       {{"limit", 2.0}},
       "invalid type: floating point `2.0`, expected u32"},
      {"opc_execution_policy_list",
       {{"status", 1}},
       "invalid type: integer `1`, expected a string"},
      {"opc_execution_policy_list", {{"limit", "5"}}, "invalid type: string \"5\", expected u32"},
      {"opc_goal_list",
       {{"limit", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {"opc_goal_list", {{"ownerRoleId", bj::array{}}}, "invalid type: sequence, expected a string"},
      {"opc_workflow_binding_list", {{"goalId", false}},
       "invalid type: boolean `false`, expected a string"},
      {"opc_budget_policy_list", {{"limit", 1e2}},
       "invalid type: floating point `100.0`, expected u32"},
  };
  // The first part of the message is the same for every list and names the command, so the table
  // holds just the part that differs.
  for (const auto& r : refusals) {
    EXPECT_EQ(refused(r.command, bj::object{{"query", r.query}}),
              fmt::format("invalid args `query` for command `{}`: {}", r.command, r.error));
  }

  // Each list of the family: the company's own records, none for another company, all of the
  // tenant without a query.
  const std::string other_id(
      ok("opc_company_create", input({{"name", "India"}})).at("id").as_string());
  // One record of each kind for the first company, except that the second company gets a workflow
  // binding. That binding, 'wb-0', has neither goal nor role and an unreadable guard policy, for
  // the checks on null and empty values that follow.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO goals (id, tenant_id, company_id, slug, title, status, priority, created_by, "
      "updated_by, created_at, updated_at) SELECT 'goal-1', t.id, '{0}', 'g', 'Grow', 'active', "
      "'high', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO budget_policies (id, tenant_id, company_id, scope_kind, scope_id, "
      "period_kind, currency, hard_limit_minor, action_on_soft_limit, action_on_hard_limit, "
      "status, created_by, updated_by, created_at, updated_at) SELECT 'budget-1', t.id, '{0}', "
      "'company', '{0}', 'monthly', 'CNY', 500, 'notify', 'block', 'active', u.id, u.id, 'x', "
      "'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
      "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
      "SELECT 'wb-1', t.id, '{0}', 'role-1', 'wf', 'role', 'manual', 'draft', u.id, u.id, 'x', "
      "'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO workflow_bindings (id, tenant_id, company_id, workflow_id, binding_kind, "
      "trigger_mode, guard_policy_json, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'wb-0', t.id, '{1}', 'wf-0', 'role_capability', 'auto', 'not json', "
      "'active', u.id, u.id, 'w', 'w' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
      "trigger_kind, status, requested_by, payload_json, requested_at, created_at, updated_at) "
      "SELECT 'ap-1', t.id, '{0}', 'company_role', 'role-1', 'manual', 'pending', u.id, '{{}}', "
      "'x', 'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id, other_id)));
  // `trims`: the list compares its filters trimmed, so a company id with blanks around it
  // lists the same records; the others compare the text as sent.
  const struct {
    const char* command;
    std::size_t own;
    bool trims;
  } family[] = {
      {"opc_goal_list", 1, true},
      {"opc_audit_event_list", 1, true},
      {"opc_budget_policy_list", 1, true},
      {"opc_approval_record_list", 1, false},
      {"opc_agent_assignment_list", 2, false},
      {"opc_workflow_binding_list", 1, false},
      {"opc_execution_policy_list", 1, true},
  };
  // Bindings of the other company's: one without goal and role, whose guard policy does not
  // parse; a goal filter leaves it out, a blank role filter is ignored, a limit of 0 gives one.
  const bj::value bindings =
      ok("opc_workflow_binding_list",
         bj::object{{"query", bj::object{{"companyId", other_id}, {"companyRoleId", " "}}}});
  ASSERT_EQ(bindings.as_array().size(), 1u);
  EXPECT_EQ(bindings.at(0).at("guardPolicyJson"), bj::object{});
  EXPECT_EQ(bindings.at(0).at("goalId"), nullptr);
  // A filter on the goal compares with the column, and a binding without a goal does not match any
  // value. It is left out rather than treated as fitting.
  EXPECT_EQ(ok("opc_workflow_binding_list",
               bj::object{{"query", bj::object{{"companyId", other_id}, {"goalId", "goal-1"}}}}),
            bj::array{});
  EXPECT_EQ(ok("opc_workflow_binding_list", bj::object{{"query", bj::object{{"limit", 0}}}})
                .as_array()
                .size(),
            1u);
  // One audit event of the company: the goal's status change.
  ok("opc_goal_update_status", bj::object{{"id", "goal-1"}, {"status", "paused"}});
  // Each list is asked four times: for its own company, for the other one, without a query, and
  // with blanks around the id. The trace puts the command's name into the message when one of them
  // fails.
  for (const auto& f : family) {
    SCOPED_TRACE(f.command);
    const bj::value own =
        ok(f.command, bj::object{{"query", bj::object{{"companyId", company_id}}}});
    ASSERT_TRUE(own.is_array());
    EXPECT_EQ(own.as_array().size(), f.own);
    for (const bj::value& record : own.as_array()) {
      EXPECT_EQ(record.at("companyId"), company_id.c_str());
    }
    // The binding list is skipped here because the second company does have a binding. For the
    // other lists that company must give an empty array.
    if (std::string_view(f.command) != "opc_workflow_binding_list") {
      EXPECT_EQ(ok(f.command, bj::object{{"query", bj::object{{"companyId", other_id}}}}),
                bj::array{});
    }
    // Without a query the records of the whole tenant are listed, which may be more than those of
    // the one company. The lower bound is therefore all that can be asked for in a common check.
    EXPECT_GE(ok(f.command, bj::object{}).as_array().size(), f.own);
    const bj::value padded =
        ok(f.command, bj::object{{"query", bj::object{{"companyId", "  " + company_id + "  "}}}});
    ASSERT_TRUE(padded.is_array());
    // The two families differ on purpose in this test: a list that trims finds its records again,
    // and one that compares the text as sent finds none.
    EXPECT_EQ(padded.as_array().size(), f.trims ? f.own : 0u);
  }
  // Each filter of a trimming list is compared trimmed.
  const struct {
    const char* command;
    bj::object query;
    std::size_t listed;
  } padded_filters[] = {
      {"opc_execution_policy_list", {{"companyRoleId", "  role-1  "}}, 1},
      {"opc_execution_policy_list", {{"status", " active "}}, 1},
      {"opc_execution_policy_list", {{"companyRoleId", " role-2 "}}, 0},
      {"opc_goal_list", {{"status", "\tpaused "}}, 1},
      {"opc_budget_policy_list", {{"scopeId", " " + company_id}, {"scopeKind", "company "}}, 1},
      {"opc_audit_event_list", {{"eventType", " goal.status_changed\n"}}, 1},
  };
  // The blanks include a tab and a line break, so more than the space character is trimmed. The
  // row with 'role-2' shows that trimming does not turn a filter off: a name that fits nothing
  // still gives nothing.
  for (const auto& p : padded_filters) {
    SCOPED_TRACE(bj::serialize(p.query));
    const bj::value listed = ok(p.command, bj::object{{"query", p.query}});
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.as_array().size(), p.listed);
  }
}

// An approval moves from pending to a decision, and the test asks what may still change
// afterwards. It covers a repeated decision after a restart, editing the content of a decided
// approval, the expiry of a pending one and a late cancellation.
TEST_F(CompanyProjectsChannelTest, ApprovalsAreDecidedOnceAndSurviveARestart) {
  start_desktop();
  projects();  // the local tenant and its owner
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // Two approvals alike but for their ids. The first is decided before the program is killed, the
  // second after it, so one shows that the decision was kept and the other that new ones still
  // work.
  for (const char* id : {"approval-a", "approval-b"}) {
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
        "trigger_kind, status, requested_by, payload_json, requested_at, created_at, updated_at) "
        "SELECT '{}', t.id, 'c', 'company', 'c', 'manual_review', 'pending', u.id, '{{}}', "
        "'2026-01-01T00:00:00+00:00', 'x', 'x' FROM tenants t, users u LIMIT 1",
        id)));
  }
  EXPECT_EQ(refused("opc_approval_record_update_status",
                    bj::object{{"id", "approval-a"}, {"status", "Approved"}}),
            "不支持的审批状态: Approved");
  bj::value approved = ok(
      "opc_approval_record_update_status",
      bj::object{{"id", "approval-a"}, {"status", "approved"}, {"decisionComment", "looks good"}});
  EXPECT_EQ(approved.at("status"), "approved");
  EXPECT_EQ(approved.at("decisionComment"), "looks good");
  // The time of the decision is set by the desktop, as the request does not contain one. The
  // comment is stored as sent.
  EXPECT_NE(approved.at("decidedAt"), nullptr);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  // A second decision leaves the first in place.
  bj::value again = ok("opc_approval_record_update_status",
                       bj::object{{"id", "approval-a"}, {"status", "rejected"}});
  // The second decision is answered with the record as it stands and not with an error. A caller
  // that wants to know whether its decision counted has to look at the status it gets back.
  EXPECT_EQ(again.at("status"), "approved");
  EXPECT_EQ(again.at("decisionComment"), "looks good");
  bj::value rejected = ok("opc_approval_record_update_status",
                          bj::object{{"id", "approval-b"}, {"status", "rejected"}});
  EXPECT_EQ(rejected.at("status"), "rejected");
  bj::value pending =
      ok("opc_approval_record_list",
         bj::object{{"query", bj::object{{"status", "rejected"}, {"companyId", " "}}}});
  ASSERT_TRUE(pending.is_array());
  ASSERT_EQ(pending.as_array().size(), 1u);
  EXPECT_EQ(pending.at(0).at("id"), "approval-b");
  EXPECT_EQ(ok("opc_approval_record_list", bj::object{}).as_array().size(), 2u);
  EXPECT_EQ(ok("opc_workflow_binding_list", bj::object{}), bj::array());
  // Content of a decided approval without a command approval can still be edited.
  const bj::object content{{"id", "approval-b"},
                           {"scopeKind", "workflow_run"},
                           {"scopeId", "run-9"},
                           {"triggerKind", "workflow_node"},
                           {"payloadJson", bj::object{{"title", "Ship it"}}},
                           {"expiresAt", " "}};
  bj::value edited = ok("opc_approval_record_update_content", content);
  EXPECT_EQ(edited.at("scopeId"), "run-9");
  // The blank expiry is stored as null, meaning that the approval has none. The edit also moves
  // the approval to another scope.
  EXPECT_EQ(edited.at("expiresAt"), nullptr);
  bj::object wrong = content;
  wrong["triggerKind"] = "whim";
  EXPECT_EQ(refused("opc_approval_record_update_content", wrong), "不支持的审批触发类型: whim");
  // The trigger is checked before the project.
  wrong["projectId"] = "no-such-project";
  // Both the trigger and the project are wrong now, and the trigger is what gets reported. After
  // the trigger is put right in the next step, the same request fails on the project.
  EXPECT_EQ(refused("opc_approval_record_update_content", wrong), "不支持的审批触发类型: whim");
  wrong["triggerKind"] = content.at("triggerKind");
  EXPECT_EQ(refused("opc_approval_record_update_content", wrong),
            "project 不存在，或不属于当前 company");

  // Decisions on pending approvals, one approval a row: who is named approver, whether a time
  // is set, and an approval past its expiry (written with another offset) expiring.
  const struct {
    // The columns are the inserted expiry, the status asked for, the one stored, and whether an
    // approver and a time are set. The first row's expiry is midnight UTC on the first of January
    // 2020, long past, so the approval expires although "approved" was asked. A decision to leave
    // it pending sets neither approver nor time.
    const char* id;
    const char* expires_at;
    const char* asked;
    const char* stored;
    bool approver;
    bool decided;
  } decisions[] = {
      {"d-expired", "'2020-01-01T08:00:00+08:00'", "approved", "expired", false, true},
      {"d-again", "NULL", "pending", "pending", false, false},
      {"d-cancel", "NULL", "cancelled", "cancelled", false, true},
      {"d-reject", "NULL", "rejected", "rejected", true, true},
      {"d-future", "'2999-01-01T00:00:00+00:00'", "approved", "approved", true, true},
  };
  // The expiry is placed into the statement as it stands in the table, with its own quotes where
  // it is a time. This is what allows NULL to be written as a keyword and not as a text.
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.id);
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
        "trigger_kind, status, requested_by, payload_json, requested_at, expires_at, "
        "created_at, updated_at) SELECT '{}', t.id, 'c', 'company', 'c', 'manual_review', "
        "'pending', u.id, '{{}}', '2026-01-01T00:00:00+00:00', {}, 'x', 'x' FROM tenants t, "
        "users u LIMIT 1",
        d.id, d.expires_at)));
    const bj::value decided =
        ok("opc_approval_record_update_status", bj::object{{"id", d.id}, {"status", d.asked}});
    EXPECT_EQ(decided.at("status"), d.stored);
    // Approving and rejecting name the person who decided. Cancelling and expiring are ends of
    // another sort: they set the time but name nobody.
    EXPECT_EQ(decided.at("approvedBy").is_null(), !d.approver);
    EXPECT_EQ(decided.at("decidedAt").is_null(), !d.decided);
    const bj::value events =
        ok("opc_audit_event_list",
           bj::object{{"query", bj::object{{"eventType", "approval_record.status_changed"},
                                           {"scopeId", d.id}}}});
    ASSERT_EQ(events.as_array().size(), 1u);
    // The event records what was stored and not what was asked for. For the expired approval the
    // two differ, and the event must say "expired".
    EXPECT_EQ(events.at(0).at("detailsJson").at("status"), d.stored);
  }
  // An approved approval may still be cancelled: the approver stays, the time is new.
  const bj::value cancelled = ok("opc_approval_record_update_status",
                                 bj::object{{"id", "d-future"}, {"status", "cancelled"}});
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  EXPECT_FALSE(cancelled.at("approvedBy").is_null());

  set_read_only(true);
  EXPECT_EQ(refused("opc_approval_record_update_status",
                    bj::object{{"id", "approval-b"}, {"status", "cancelled"}}),
            "当前处于只读模式，已阻止写操作: opc.approval_record.update_status");
  EXPECT_EQ(refused("opc_approval_record_update_content", content),
            "当前处于只读模式，已阻止写操作: opc.approval_record.update_content");
  set_read_only(false);
}

// Approval records answer in their own key order wherever they are answered, their free payload
// sorted; the operating snapshot keeps its sections in order.
TEST_F(CompanyProjectsChannelTest, ApprovalsAndTheOperatingSnapshotKeepTheirKeyOrder) {
  start_desktop();
  projects();  // the local tenant, its owner and the default company
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // This text is not passed through fmt, so the braces of the empty payload stand single. In the
  // statements built with fmt::format they have to be doubled.
  ASSERT_TRUE(db->exec(
      "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
      "trigger_kind, status, requested_by, payload_json, requested_at, created_at, updated_at) "
      "SELECT 'approval-k', t.id, 'c', 'company', 'c', 'manual_review', 'pending', u.id, '{}', "
      "'2026-01-01T00:00:00+00:00', 'x', 'x' FROM tenants t, users u LIMIT 1"));
  // The order of this list is the order in the answer. Three of the keys, those beginning with
  // "business", have no column of the same name in the insert above.
  const std::vector<std::string> approval_keys{
      "id",           "tenantId",      "companyId",       "projectId",
      "scopeKind",    "scopeId",       "triggerKind",     "status",
      "requestedBy",  "approvedBy",    "decisionComment", "payloadJson",
      "businessKind", "businessTitle", "businessUrgency", "requestedAt",
      "decidedAt",    "expiresAt",     "createdAt",       "updatedAt"};
  // The payload is sent with its keys in the wrong order at both levels: "zeta" before "alpha",
  // and "y" before "b" inside it. Sorting at the top alone would therefore not be enough.
  const bj::value edited =
      ok("opc_approval_record_update_content",
         bj::object{
             {"id", "approval-k"},
             {"scopeKind", "workflow_run"},
             {"scopeId", "run-1"},
             {"triggerKind", "workflow_node"},
             {"payloadJson", bj::object{{"zeta", 1}, {"alpha", bj::object{{"y", 1}, {"b", 2}}}}}});
  const bj::value decided = ok("opc_approval_record_update_status",
                               bj::object{{"id", "approval-k"}, {"status", "approved"}});
  const bj::value listed = ok("opc_approval_record_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  const struct {
    const char* what;
    // The rows hold references, so the three answers they refer to have to stay alive until the
    // loop is done. They are local variables of the test for that reason.
    const bj::value& approval;
  } answers[] = {{"update_content", edited}, {"update_status", decided}, {"list", listed.at(0)}};
  // The same record is answered by an edit, a decision and a list. Its keys must come in the
  // record's order each time, while the payload inside is sorted, so two different rules apply
  // within one answer.
  for (const auto& a : answers) {
    EXPECT_EQ(testing::keys_of(a.approval), approval_keys) << a.what;
    EXPECT_EQ(testing::keys_of(a.approval.at("payloadJson")),
              (std::vector<std::string>{"alpha", "zeta"}))
        << a.what;
    EXPECT_TRUE(testing::sorted_at_every_level(a.approval.at("payloadJson"))) << a.what;
  }

  const bj::value companies = ok("opc_company_list", bj::object{});
  ASSERT_FALSE(companies.as_array().empty());
  // The company is taken from the list and not created here, as the default company already exists
  // after the first listing. What is compared is the order of the sections, not their values.
  const bj::value snapshot =
      ok("opc_get_company_operating_snapshot", bj::object{{"companyId", companies.at(0).at("id")}});
  EXPECT_EQ(
      testing::keys_of(snapshot),
      (std::vector<std::string>{"headline", "roles", "approvalSummary", "autonomySummary",
                                "deliverableSummary", "recentChanges", "bootstrapReceipt",
                                "approvals", "attentionRoles", "recentRuns", "executionBoard"}));
  const std::vector<std::string> headline = testing::keys_of(snapshot.at("headline"));
  // The headline has more keys than the two compared, so just its beginning is fixed. The
  // assertion on the size comes first because the two elements are read by index.
  ASSERT_GE(headline.size(), 2u);
  EXPECT_EQ(headline[0], "companyId");
  EXPECT_EQ(headline[1], "companyName");
  EXPECT_EQ(testing::keys_of(snapshot.at("approvalSummary")),
            (std::vector<std::string>{"pendingCount", "latestRequestedAt", "triggerKinds",
                                      "scopeKinds", "businessBreakdown"}));
}

// The program killed while it republishes and repairs a manifest, 30 times: after each restart
// the listing leaves a manifest that parses and names its project, with no pending publication.
TEST_F(CompanyProjectsChannelTest, ManifestsSurviveKillsDuringPublicationAndRepair) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Crash"}})).at("id").as_string());
  bj::value project =
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Sturdy"}}));
  const std::string project_id(project.at("id").as_string());
  const fs::path manifest =
      fs::path(std::string(project.at("workspaceRoot").as_string())) / "project.nuvra.json";
  // Each round leaves the desktop a different moment to be killed in. In even rounds the manifest
  // is torn beforehand, so that a repair is under way, and in odd rounds it is intact and gets
  // republished by the rename alone.
  for (int round = 0; round < 30; ++round) {
    if (round % 2 == 0) testing::write_file(manifest, std::string(16, '\0'));
    // The rename is sent and not waited for, and the listing follows at once. The kill can thus
    // fall before, during or after either of them. The new name carries the number of the round,
    // so each update has a change to write.
    ASSERT_TRUE(channel().send(bj::object{
        {"id", 5000 + round},
        {"window", "main"},
        {"command", "opc_project_update"},
        {"args", input({{"id", project_id}, {"name", fmt::format("Sturdy {}", round)}})}}));
    ASSERT_TRUE(channel().send(bj::object{{"id", 6000 + round},
                                          {"window", "main"},
                                          {"command", "opc_project_list"},
                                          {"args", bj::object{}}}));
    // The pause runs through 0, 3, 6 and so on up to 18 milliseconds and starts again every seven
    // rounds. Round 8, for example, waits 3. As seven is odd, each pause meets both a torn and an
    // intact manifest within the thirty rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 3));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    // The new start and the listing are the desktop's chance to finish or undo what the kill
    // interrupted. The manifest is read after that and not directly after the kill, when it may
    // still be torn.
    start_desktop();
    projects();
    const std::string text = testing::read_file(manifest);
    bj::error_code ec;
    bj::value parsed = bj::parse(text, ec);
    // The parse takes an error code instead of throwing, so the message can show the round and the
    // text that did not parse. The check on the project's id then excludes a manifest that is
    // valid but empty of meaning.
    ASSERT_FALSE(ec) << "round " << round << ": " << text;
    EXPECT_EQ(parsed.at("projectId"), bj::value(project_id)) << "round " << round;
  }
  auto db = open_app_db();
  ASSERT_TRUE(db);
  auto pending = db->prepare("SELECT count(*) FROM project_manifest_publications");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->step());
  // Each publication that was begun is expected to have left the table again. A row remaining here
  // would mean that a restart did not carry an interrupted publication to its end.
  EXPECT_EQ(pending->column_int64(0), 0);
}

// A torn manifest repaired by the listing shows as a recovery, with its quarantine copy; a
// manifest of another project is reported and left alone.
TEST_F(CompanyProjectsChannelTest, TheListingRepairsATornManifestAndHealthReportsIt) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Mend"}})).at("id").as_string());
  bj::value torn = ok("opc_project_create", input({{"companyId", company_id}, {"name", "Torn"}}));
  bj::value foreign =
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Foreign"}}));
  const fs::path torn_manifest =
      fs::path(std::string(torn.at("workspaceRoot").as_string())) / "project.nuvra.json";
  const fs::path foreign_manifest =
      fs::path(std::string(foreign.at("workspaceRoot").as_string())) / "project.nuvra.json";
  // The intact text is read before the damage is done. The repair is later held to these exact
  // bytes, not just to a manifest that parses.
  const std::string good = testing::read_file(torn_manifest);
  testing::write_file(torn_manifest, std::string(8, '\0'));
  // A well-formed manifest that names another project. There is nothing to mend about it, so it
  // stands for a conflict and not for damage.
  const std::string other =
      R"({"companyId":"c-x","kind":"project","product":"Nuvra","projectId":"p-x","schemaVersion":1})";
  testing::write_file(foreign_manifest, other);

  projects();
  // One listing treats the two files differently: zero bytes are replaced by the right manifest, a
  // valid manifest of someone else's project stays as it was found.
  EXPECT_EQ(testing::read_file(torn_manifest), good);
  EXPECT_EQ(testing::read_file(foreign_manifest), other);

  // After a restart the health still tells of the repair.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::value health = ok("opc_project_manifest_health", bj::object{});
  // The repair was made by the process that has since been killed. That it is still reported means
  // the record of it was stored and not just kept in memory.
  ASSERT_EQ(health.at("recoveries").as_array().size(), 1u) << bj::serialize(health);
  const bj::value& recovered = health.at("recoveries").at(0);
  EXPECT_EQ(recovered.at("projectId"), torn.at("id"));
  EXPECT_EQ(recovered.at("reason"), "recovered");
  // There is nothing left to repair, so the offer is off. The copy kept in quarantine holds the
  // eight zero bytes that were found, which allows a look at the damage afterwards.
  EXPECT_EQ(recovered.at("canRepair"), false);
  ASSERT_TRUE(recovered.at("backupPath").is_string());
  EXPECT_EQ(testing::read_file(std::string(recovered.at("backupPath").as_string())),
            std::string(8, '\0'));
  EXPECT_TRUE(recovered.at("recoveredAt").is_number());
  ASSERT_EQ(health.at("issues").as_array().size(), 1u);
  EXPECT_EQ(health.at("issues").at(0).at("projectId"), foreign.at("id"));
  EXPECT_EQ(health.at("issues").at(0).at("reason"), "conflict");

  // A manifest that is no JSON is not torn: the listing leaves it, the health offers its
  // repair, and the repair quarantines it; another project's manifest is never repaired.
  bj::value garbled =
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Garbled"}}));
  const fs::path garbled_manifest =
      fs::path(std::string(garbled.at("workspaceRoot").as_string())) / "project.nuvra.json";
  // The text breaks off in the middle, as a half-written or badly edited file might. It differs
  // from the zero bytes above in that something readable may still be in it, and the listing does
  // not replace it by itself.
  testing::write_file(garbled_manifest, "{\"projectId\": ");
  projects();
  EXPECT_EQ(testing::read_file(garbled_manifest), "{\"projectId\": ");
  const bj::value before = ok("opc_project_manifest_health", bj::object{});
  bool offered = false;
  // The foreign manifest is still among the issues, so the one for this project has to be searched
  // for by its id and cannot be taken by position.
  for (const bj::value& issue : before.at("issues").as_array()) {
    if (issue.at("projectId") == garbled.at("id")) {
      offered = issue.at("reason") == "malformed" && issue.at("canRepair") == true;
    }
  }
  EXPECT_TRUE(offered) << bj::serialize(before);
  // The repair on request does what the listing would not: it moves the unreadable text aside and
  // writes a good manifest. The text that was found can be read back from the backup.
  const bj::value repaired =
      ok("opc_project_manifest_repair", bj::object{{"projectId", garbled.at("id")}});
  EXPECT_EQ(repaired.at("reason"), "recovered");
  EXPECT_EQ(testing::read_file(std::string(repaired.at("backupPath").as_string())),
            "{\"projectId\": ");
  EXPECT_EQ(bj::parse(testing::read_file(garbled_manifest)).at("projectId"), garbled.at("id"));
  // An explicit request does not override the conflict either. The file of the other project must
  // be unchanged after the refusal.
  EXPECT_EQ(refused("opc_project_manifest_repair", bj::object{{"projectId", foreign.at("id")}}),
            "project_manifest_repair_conflict");
  EXPECT_EQ(testing::read_file(foreign_manifest), other);
}

// Setting the mode of a company rewrites the profile of each of its policies. The test follows the
// counts in the answer, the audit events and a case in which one policy cannot be changed, where
// none of them may be.
TEST_F(CompanyProjectsChannelTest, TheAutonomyModeRewritesThePoliciesOfTheCompany) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Auto"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_role_one(*db, company_id);
  // Two policies of different sorts: the first is active and has a mode and a runtime, the second
  // is paused and its profile is the JSON value null. Both must take the new mode, so the change
  // has to cope with a profile that is no object.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO execution_policies (id, tenant_id, company_id, company_role_id, policy_name, "
      "execution_profile_json, status, created_by, updated_by, created_at, updated_at) SELECT "
      "'pol-' || n.v, t.id, '{0}', 'role-1', 'P', CASE WHEN n.v = 1 THEN "
      "'{{\"autonomyMode\":\"manual\",\"runtime\":\"openclaw\"}}' ELSE 'null' END, "
      "CASE WHEN n.v = 1 THEN 'active' ELSE 'paused' END, u.id, u.id, 'x' || n.v, 'x' || n.v "
      "FROM tenants t, users u, (SELECT 1 AS v UNION SELECT 2) n",
      company_id)));
  // The mode is compared with its letter case, so "Manual" is refused. Blanks around it are
  // accepted, as the call after it shows.
  EXPECT_EQ(refused("opc_company_update_autonomy_mode",
                    bj::object{{"companyId", company_id}, {"mode", "Manual"}}),
            "autonomyMode 必须是 manual / supervised / semi_auto / full_auto");
  bj::value update = ok("opc_company_update_autonomy_mode",
                        bj::object{{"companyId", company_id}, {"mode", " semi_auto "}});
  EXPECT_EQ(update.at("mode"), "semi_auto");
  // Both policies were rewritten, and they belong to a single role. The summary beneath counts the
  // active policy alone, which is why its numbers add up to one and not to two.
  EXPECT_EQ(update.at("updatedPolicyCount"), 2);
  EXPECT_EQ(update.at("updatedRoleCount"), 1);
  EXPECT_EQ(update.at("summary"), (bj::object{{"operatingMode", "semi_auto"},
                                              {"activePolicyCount", 1},
                                              {"manualCount", 0},
                                              {"supervisedCount", 0},
                                              {"semiAutoCount", 1},
                                              {"fullAutoCount", 0}}));
  bj::value policies = ok("opc_execution_policy_list", bj::object{});
  for (const bj::value& p : policies.as_array()) {
    EXPECT_EQ(p.at("executionProfileJson").at("autonomyMode"), "semi_auto");
  }
  // The same mode again writes nothing and is still recorded.
  bj::value again = ok("opc_company_update_autonomy_mode",
                       bj::object{{"companyId", company_id}, {"mode", "semi_auto"}});
  // Every policy already has the mode, so none is written and the list of changed ids is empty. An
  // event is still recorded, and together with the first call that makes two.
  EXPECT_EQ(again.at("updatedPolicyCount"), 0);
  EXPECT_EQ(again.at("updatedPolicyIds"), bj::array{});
  bj::value events =
      ok("opc_audit_event_list",
         bj::object{{"query", bj::object{{"eventType", "company.autonomy_mode_updated"}}}});
  ASSERT_EQ(events.as_array().size(), 2u);
  // A runtime adapter bound to a policy without a runtime refuses the change of every policy.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, policy_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-rt', t.id, '{0}', 'role-1', 'pol-2', 'runtime_adapter', "
      "'runtime/openclaw', 'OpenClaw', 'active', u.id, u.id, 'x', 'x' FROM tenants t, users u "
      "LIMIT 1",
      company_id)));
  // The new assignment points at the second policy, whose profile began as null and has no
  // runtime. The first policy has one, but the refusal covers the whole request.
  EXPECT_EQ(refused("opc_company_update_autonomy_mode",
                    bj::object{{"companyId", company_id}, {"mode", "full_auto"}}),
            "存在 runtime_adapter assignment 时，execution policy.runtime 不能为空");
  const bj::value kept = ok("opc_execution_policy_list", bj::object{});
  // If the policies were changed one after another without a way back, one of them could now be in
  // "full_auto". Both still have the mode from before, and the number of events has not grown.
  for (const bj::value& p : kept.as_array()) {
    EXPECT_EQ(p.at("executionProfileJson").at("autonomyMode"), "semi_auto");
  }
  EXPECT_EQ(ok("opc_audit_event_list",
               bj::object{{"query", bj::object{{"eventType", "company.autonomy_mode_updated"}}}})
                .as_array()
                .size(),
            2u);
  set_read_only(true);
  EXPECT_EQ(refused("opc_company_update_autonomy_mode", bj::object{{"companyId", company_id}}),
            "当前处于只读模式，已阻止写操作: opc.company.update_autonomy_mode");
  set_read_only(false);
}

// A draft is made from a template, outlives a kill and becomes a role. Around this the test sets
// the cases that could get in its way: a role of the same name in another company, a second
// adoption, a draft of another kind, a draft without usable content, and the personal assistant's
// own template.
TEST_F(CompanyProjectsChannelTest, ARoleDraftIsSavedFromATemplateAndAdoptedOnce) {
  start_desktop();
  projects();  // the local tenant, its owner and the default company
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_scout_template(*db);
  bj::value templates =
      ok("opc_template_list", bj::object{{"query", bj::object{{"search", " Scout "}}}});
  // The search finds the template by its title with blanks around the word. A category that does
  // not exist gives an empty list and not an error.
  ASSERT_EQ(templates.as_array().size(), 1u);
  EXPECT_EQ(templates.at(0).at("id"), "tpl");
  EXPECT_EQ(
      ok("opc_template_list", bj::object{{"query", bj::object{{"category", "none"}}}}).as_array(),
      bj::array());
  bj::value draft = ok("opc_template_save_role_draft", bj::object{{"templateId", "tpl"}});
  EXPECT_EQ(draft.at("draftKind"), "role");
  // The one recommended workflow is the slug of the template. The same list must reappear in the
  // role's configuration after the adoption.
  EXPECT_EQ(draft.at("contentJson").at("recommendedWorkflows"), bj::array{"scout"});
  const std::string draft_id(draft.at("id").as_string());
  EXPECT_EQ(ok("opc_draft_list", bj::object{}).as_array().size(), 1u);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  // A role of the same name in another company does not stand in the way.
  const std::string other_id(
      ok("opc_company_create", input({{"name", "Elsewhere"}})).at("id").as_string());
  // Titles are compared within one company. The draft is adopted into the default company, so this
  // "Scout" in the other company must not block it, and the check on the company id below confirms
  // where the role went.
  ok("opc_company_role_create", input({{"companyId", other_id}, {"title", "Scout"}}));
  bj::value role = ok("opc_role_draft_adopt", bj::object{{"draftId", draft_id}});
  EXPECT_EQ(role.at("slug"), "scout");
  EXPECT_EQ(role.at("status"), "draft");
  EXPECT_EQ(role.at("headcountMode"), "single_agent");
  EXPECT_EQ(role.at("roleTemplateId"), "tpl");
  EXPECT_EQ(role.at("missionMd"), "Watch");
  // The role keeps two ways back to its origin, the template and the draft. The draft's id is
  // found in the configuration a second time, beside the runtime and workflows the draft
  // recommended.
  EXPECT_EQ(role.at("sourceDraftId"), bj::value(draft_id));
  EXPECT_EQ(role.at("configJson"), (bj::object{{"adoptedFromDraftId", draft_id},
                                               {"recommendedRuntime", "openclaw"},
                                               {"recommendedWorkflows", bj::array{"scout"}}}));
  EXPECT_NE(role.at("companyId"), bj::value(other_id));
  // What stops a second adoption is the name, now taken by the first one. The message is therefore
  // the one for similar names and does not speak of the draft.
  EXPECT_EQ(refused("opc_role_draft_adopt", bj::object{{"draftId", draft_id}}),
            "该组织下已存在名称相近的角色「Scout」，请使用不同的名称");
  // Only role drafts are adopted; a document that is no object gives empty texts and nulls.
  ASSERT_TRUE(db->exec(
      "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
      "content_json, created_by, updated_by, created_at, updated_at) SELECT 'd-skill', t.id, "
      "'tpl', 'skill', 'Skill', 'draft', '{}', u.id, u.id, 'x', 'x' FROM tenants t, users u "
      "LIMIT 1;"
      "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
      "content_json, created_by, updated_by, created_at, updated_at) SELECT 'd-bare', t.id, "
      "'tpl', 'role', 'Bare Role', 'draft', '[1]', u.id, u.id, 'x', 'x' FROM tenants t, users u "
      "LIMIT 1"));
  // The kind is checked on a draft that is otherwise complete, so it is the reason for the
  // refusal. The message names the one kind that can be adopted.
  EXPECT_EQ(refused("opc_role_draft_adopt", bj::object{{"draftId", "d-skill"}}),
            "只有 role draft 可以采纳为 company role");
  bj::value bare = ok("opc_role_draft_adopt", bj::object{{"draftId", "d-bare"}});
  // The stored document is the array [1] and offers no texts, so mission and rules stay empty. The
  // success metrics do not come from the document but from the template, which has 'Finds'.
  EXPECT_EQ(bare.at("missionMd"), "");
  EXPECT_EQ(bare.at("operatingRulesMd"), "");
  EXPECT_EQ(bare.at("successMetricsMd"), "Finds");
  EXPECT_EQ(bare.at("configJson"), (bj::object{{"adoptedFromDraftId", "d-bare"},
                                               {"recommendedRuntime", nullptr},
                                               {"recommendedWorkflows", nullptr}}));
  // The beginning is compared, since what follows the colon is the text of the failed read.
  EXPECT_TRUE(refused("opc_role_draft_adopt", bj::object{{"draftId", "none"}})
                  .starts_with("Failed to read draft details: "));
  // Saving the template again is a second draft.
  EXPECT_NE(ok("opc_template_save_role_draft", bj::object{{"templateId", " tpl "}}).at("id"),
            bj::value(draft_id));
  // The personal assistant's own template adopted before the assistant was first opened: the
  // assistant's slug stays its own, so it still opens.
  const bj::value assistant_draft =
      ok("opc_template_save_role_draft",
         bj::object{{"templateId",
                     "builtin__nuvra-curated-roles__pack__personal__slash__personal-assistant"}});
  // The adoption is refused although no such role has been opened yet. Otherwise the role made
  // from the draft would take the name the assistant needs, and opening it just afterwards would
  // fail.
  EXPECT_EQ(refused("opc_role_draft_adopt", bj::object{{"draftId", assistant_draft.at("id")}}),
            "该组织下已存在名称相近的角色「Personal Assistant」，请使用不同的名称");
  const bj::value opened = ok("personal_agent_open", bj::object{});
  ASSERT_TRUE(opened.is_object()) << bj::serialize(opened);
  EXPECT_EQ(opened.at("title"), "Personal Assistant");
  // Opening is repeatable: the second call finds the role that the first one made.
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("roleId"), opened.at("roleId"));
  // The stored documents keep the role draft's key order.
  const struct {
    const char* what;
    bj::value id;
  } stored[] = {{"a stored template's draft", bj::value(draft_id)},
                {"the personal assistant's draft", assistant_draft.at("id")}};
  for (const auto& d : stored) {
    // The document is read from the table and not from an answer, because the order of its keys as
    // stored is what is to be checked, and an answer could have put them in order by itself.
    const std::string text =
        storage::first_column_text(*db, "SELECT content_json FROM opc_drafts WHERE id = '" +
                                            std::string(d.id.as_string()) + "'");
    EXPECT_EQ(
        testing::keys_of(bj::parse(text)),
        (std::vector<std::string>{"templateId", "title", "summary", "missionMd", "operatingRulesMd",
                                  "recommendedRuntime", "recommendedWorkflows"}))
        << d.what << ": " << text;
  }
  set_read_only(true);
  // Both steps on the way from template to role write, and both are refused under their own names.
  EXPECT_EQ(refused("opc_template_save_role_draft", bj::object{{"templateId", "tpl"}}),
            "当前处于只读模式，已阻止写操作: opc.template.save_role_draft");
  EXPECT_EQ(refused("opc_role_draft_adopt", bj::object{{"draftId", draft_id}}),
            "当前处于只读模式，已阻止写操作: opc.role_draft.adopt");
  set_read_only(false);
}

// Reads one note of a project by its file name and goes through the reasons why a note cannot be
// read: an unknown name, no project id, and a project without a folder.
TEST_F(CompanyProjectsChannelTest, AProjectNoteIsReadFromItsWorkspace) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Notes"}})).at("id").as_string());
  bj::value project = ok("opc_project_create", input({{"companyId", company_id}, {"name", "N"}}));
  const std::string project_id(project.at("id").as_string());
  // The note is written straight into the project's folder, as a user with an editor would do it,
  // and not through the save command.
  testing::write_file(
      fs::path(std::string(project.at("workspaceRoot").as_string())) / "Notes" / "project.md",
      "# Launch plan\n");
  bj::value note = ok("opc_project_note_get",
                      bj::object{{"projectId", project_id}, {"fileName", " project.md "}});
  // The mark of the heading is not part of the summary. The name of the file was given with blanks
  // and still found.
  EXPECT_EQ(note.at("summary"), "Launch plan");
  EXPECT_EQ(note.at("exists"), true);
  // The names of the notes are fixed and compared with their letter case, so "PROJECT.md" is not
  // one of them. In the next request the file name is wrong too, but the blank project id is
  // reported, which shows what is checked first.
  EXPECT_EQ(refused("opc_project_note_get",
                    bj::object{{"projectId", project_id}, {"fileName", "PROJECT.md"}}),
            "不支持的项目笔记文件");
  EXPECT_EQ(refused("opc_project_note_get", bj::object{{"projectId", " "}, {"fileName", "x"}}),
            "项目 ID 不能为空");
  // A managed project whose root was taken away has nowhere to keep its notes.
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The root is taken away in the table, as the commands used in this test always leave a managed
  // project with one. The file that is asked for is a valid note, so the folder is what is
  // lacking.
  ASSERT_TRUE(db->exec(
      fmt::format("UPDATE projects SET workspace_root = NULL WHERE id = '{}'", project_id)));
  EXPECT_EQ(refused("opc_project_note_get",
                    bj::object{{"projectId", project_id}, {"fileName", "decisions.md"}}),
            "项目缺少 workspaceRoot，无法保存项目笔记");
}

// The three notes of a project: written with their starting texts where missing, never over a
// file the user keeps (an empty one included), saved and read by a name with spaces around it,
// and in read-only mode still listed and read while saving and writing defaults are refused.
TEST_F(CompanyProjectsChannelTest, ProjectNotesStartFromTheirDefaultsAndKeepUserEdits) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Noted"}})).at("id").as_string());
  bj::value project = ok("opc_project_create", input({{"companyId", company_id}, {"name", "P"}}));
  const std::string project_id(project.at("id").as_string());
  // The folder is named here but not created. The first part of the test depends on this, as it
  // checks that read-only mode leaves no files behind.
  const fs::path notes = fs::path(std::string(project.at("workspaceRoot").as_string())) / "Notes";
  const bj::object by_project{{"projectId", project_id}};

  set_read_only(true);
  EXPECT_EQ(refused("opc_project_note_ensure_defaults", by_project),
            "当前处于只读模式，已阻止写操作: opc.project_note.ensure_defaults");
  EXPECT_EQ(refused("opc_project_note_save",
                    input({{"projectId", project_id}, {"fileName", "project.md"}, {"content", "x"}})),
            "当前处于只读模式，已阻止写操作: opc.project_note.save");
  EXPECT_FALSE(fs::exists(notes / "project.md"));
  // The list has its three entries whether the files exist or not. In read-only mode it can thus
  // show which notes there could be, without making them.
  bj::value listed = ok("opc_project_note_list", by_project);
  ASSERT_EQ(listed.as_array().size(), 3u);
  for (const bj::value& note : listed.as_array()) EXPECT_EQ(note.at("exists"), false);
  set_read_only(false);

  // Two of the three notes are given by the user beforehand, one with text and one empty. The
  // empty one is the harder case: it exists, so it counts as kept, although there is nothing in
  // it.
  testing::write_file(notes / "decisions.md", "- Decision: ship on Friday\n");
  testing::write_file(notes / "release.md", "");
  bj::value first = ok("opc_project_note_ensure_defaults", by_project);
  EXPECT_EQ(first.at("projectId"), bj::value(project_id));
  // Just the note that had no file is named as created. The two others are compared with their
  // earlier content further down.
  EXPECT_EQ(first.at("created"), (bj::array{"project.md"}));
  const std::string brief = testing::read_file(notes / "project.md");
  // The length fixes the whole starting text together with its beginning and end. Any change of
  // the wording in between that alters the number of bytes will be noticed here.
  EXPECT_EQ(brief.size(), 279u);
  EXPECT_TRUE(brief.starts_with("# Project Brief\n\n## Goal\n\n")) << brief;
  EXPECT_TRUE(brief.ends_with("- Prefer verified local context before external search.\n"));
  EXPECT_EQ(testing::read_file(notes / "decisions.md"), "- Decision: ship on Friday\n");
  EXPECT_EQ(testing::read_file(notes / "release.md"), "");
  const bj::array& after = first.at("notes").as_array();
  ASSERT_EQ(after.size(), 3u);
  // The two arrays run in step with the notes in the answer, so the order of the three is checked
  // along with their kinds and titles. The size was asserted before, because the loop reads by
  // index.
  const char* kinds[] = {"project", "decisions", "release"};
  const char* titles[] = {"Project Brief", "Decisions", "Release Notes"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].at("kind"), kinds[i]);
    EXPECT_EQ(after[i].at("title"), titles[i]);
    EXPECT_EQ(after[i].at("exists"), true);
  }
  // The summary is the first line of the file without its heading mark. The third note has empty
  // content, which is the user's empty file and not an absent one.
  EXPECT_EQ(after[0].at("summary"), "Project Brief");
  EXPECT_EQ(after[2].at("content"), "");

  // Removing the two files turns them into missing ones. The next call writes these and reports
  // them in the order of the list, while the brief written earlier stays out of the answer.
  fs::remove(notes / "decisions.md");
  fs::remove(notes / "release.md");
  bj::value second = ok("opc_project_note_ensure_defaults", by_project);
  EXPECT_EQ(second.at("created"), (bj::array{"decisions.md", "release.md"}));
  EXPECT_EQ(testing::read_file(notes / "decisions.md").size(), 134u);
  EXPECT_EQ(testing::read_file(notes / "release.md").size(), 134u);
  EXPECT_TRUE(testing::read_file(notes / "release.md").starts_with("# Release Notes\n"));
  // With the three files in place a further call creates nothing. The brief is compared with the
  // text from the first time to make sure it was not written again.
  EXPECT_EQ(ok("opc_project_note_ensure_defaults", by_project).at("created"), bj::array{});
  EXPECT_EQ(testing::read_file(notes / "project.md"), brief);

  bj::value saved = ok("opc_project_note_save", input({{"projectId", project_id},
                                                       {"fileName", " project.md "},
                                                       {"content", "# Launch\nsoon"}}));
  // The answer gives the file name without the blanks it was sent with, and the content goes to
  // the file without a line break being added.
  EXPECT_EQ(saved.at("fileName"), "project.md");
  EXPECT_EQ(saved.at("content"), "# Launch\nsoon");
  EXPECT_EQ(testing::read_file(notes / "project.md"), "# Launch\nsoon");
  // A name outside the fixed three is refused, and the check after it shows that no file of that
  // name was made on the way.
  EXPECT_EQ(refused("opc_project_note_save", input({{"projectId", project_id},
                                                    {"fileName", "notes.md"},
                                                    {"content", "x"}})),
            "不支持的项目笔记文件");
  EXPECT_FALSE(fs::exists(notes / "notes.md"));
  set_read_only(true);
  // Reading is allowed in read-only mode. The summary also shows that the saved text is read,
  // whose first line is "# Launch".
  EXPECT_EQ(ok("opc_project_note_get", bj::object{{"projectId", project_id},
                                                  {"fileName", "project.md"}})
                .at("summary"),
            "Launch");
  set_read_only(false);
}

// Where a project's notes live and how a note is read: the summary of its first line, the
// places of a managed and of an external project, and the projects that have no notes.
TEST_F(CompanyProjectsChannelTest, ProjectNotesAreReadWhereTheProjectKeepsThem) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Places"}})).at("id").as_string());
  bj::value managed = ok("opc_project_create", input({{"companyId", company_id}, {"name", "M"}}));
  const std::string managed_id(managed.at("id").as_string());
  const fs::path notes = fs::path(std::string(managed.at("workspaceRoot").as_string())) / "Notes";
  const bj::object by_managed{{"projectId", managed_id}};
  // Listing a project whose folder is not there yet creates nothing.
  const bj::value fresh = ok("opc_project_note_list", by_managed);
  // The entries describe files that do not exist yet. Their paths are already known, while the
  // time is null and the content empty, and listing them has not created the folder.
  ASSERT_EQ(fresh.as_array().size(), 3u);
  // The id of a note is made of the project's id, a colon and the file name. The relative path
  // starts below the project's root, and the absolute path has to point at the same file.
  EXPECT_EQ(fresh.at(0).at("id"), bj::value(managed_id + ":project.md"));
  EXPECT_EQ(fresh.at(0).at("relativePath"), "Notes/project.md");
  EXPECT_EQ(fresh.at(0).at("storageMode"), "nuvra_managed");
  EXPECT_EQ(fresh.at(0).at("absolutePath"), bj::value((notes / "project.md").string()));
  EXPECT_EQ(fresh.at(0).at("updatedAt"), nullptr);
  EXPECT_EQ(fresh.at(0).at("content"), "");
  EXPECT_FALSE(fs::exists(notes));

  // The first line that is not blank gives the summary, without its leading marks and outer
  // blanks. Marks at the end stay, as in "Plan ###". A line of marks alone gives an empty summary,
  // and the search does not go on to "Plan" on the next line.
  const struct {
    const char* content;
    const char* summary;
  } summaries[] = {
      {"### Plan ###\nmore", "Plan ###"}, {"\n \n  # Ship it  \r\nnext", "Ship it"},
      {"###\nPlan", ""},                  {"plain first line\n# heading", "plain first line"},
      {"   \n\t\n", ""},
  };
  // The five contents go into the same note one after another, each save replacing the last. Even
  // a note of blanks exists and has a time, although its summary is empty.
  for (const auto& c : summaries) {
    const bj::value saved = ok("opc_project_note_save", input({{"projectId", managed_id},
                                                              {"fileName", "decisions.md"},
                                                              {"content", c.content}}));
    EXPECT_EQ(saved.at("summary"), c.summary) << c.content;
    EXPECT_EQ(saved.at("exists"), true);
    EXPECT_TRUE(saved.at("updatedAt").is_string());
  }

  const fs::path own = temp_path() / "own-notes";
  fs::create_directories(own);
  bj::value external = ok("opc_project_create", input({{"companyId", company_id},
                                                       {"name", "Own"},
                                                       {"workspaceMode", "external"},
                                                       {"workspaceRoot", own.string()}}));
  const std::string external_id(external.at("id").as_string());
  // The folder of an external project belongs to the user. Its notes are therefore written below
  // the data directory, in a folder named by the project's id, and the mode in the answer is
  // another one than for a managed project.
  const bj::value made = ok("opc_project_note_ensure_defaults", bj::object{{"projectId", external_id}});
  EXPECT_EQ(made.at("created"), (bj::array{"project.md", "decisions.md", "release.md"}));
  const bj::value& brief = made.at("notes").at(0);
  EXPECT_EQ(brief.at("storageMode"), "internal_projection");
  // Here the relative path starts at the data directory and includes the project's id, whereas for
  // the managed project it began with "Notes".
  EXPECT_EQ(brief.at("relativePath"), bj::value("project-notes/" + external_id + "/project.md"));
  EXPECT_EQ(brief.at("absolutePath"),
            bj::value((data_dir() / "project-notes" / external_id / "project.md").string()));
  EXPECT_TRUE(fs::exists(data_dir() / "project-notes" / external_id / "release.md"));
  EXPECT_FALSE(fs::exists(own / "Notes")) << "the notes stay out of the user's folder";

  // A project without a workspace folder has no notes; an archived one is not found.
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec("UPDATE projects SET workspace_root = '  ' WHERE id = '" + managed_id + "'"));
  // The root is two blanks now, which counts as no root. Listing is refused like writing, because
  // without a folder there is not even a place where notes could be.
  for (const char* command : {"opc_project_note_list", "opc_project_note_ensure_defaults"}) {
    EXPECT_EQ(refused(command, by_managed), "项目缺少 workspaceRoot，无法保存项目笔记") << command;
  }
  EXPECT_EQ(refused("opc_project_note_save", input({{"projectId", managed_id},
                                                    {"fileName", "release.md"},
                                                    {"content", "x"}})),
            "项目缺少 workspaceRoot，无法保存项目笔记");
  ASSERT_TRUE(db->exec("UPDATE projects SET archived_at = 'x' WHERE id = '" + external_id + "'"));
  // The blanks around the id do not matter, and the project is looked up and not found because it
  // is archived. Position 0 from rfind means that the message begins with this text.
  EXPECT_EQ(refused("opc_project_note_get",
                    bj::object{{"projectId", " " + external_id + " "}, {"fileName", "project.md"}})
                .rfind("Failed to read project: ", 0),
            0u);
}

// A draft's stored snapshots are records: one that names a key twice fails the validation and
// the instantiation as a snapshot that does not read, where the parsed payload kept the last
// value; the company snapshot, read by hand, is refused as a missing one.
TEST_F(CompanyProjectsChannelTest, ASetupDraftSnapshotNamingAKeyTwiceIsRefused) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Doubled"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // The role and the assignment are needed so that both lists in the draft's payload have a first
  // element. The edits below insert their second key there and would change nothing in an empty
  // list.
  add_role_one(*db, company_id);
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-1', t.id, '{0}', 'role-1', 'skill', 'skill/none', 'None', "
      "'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  const std::string draft_id(
      ok("opc_company_create_setup_draft", bj::object{{"companyId", company_id}})
          .at("id")
          .as_string());
  struct Case {
    const char* name;
    const char* list;  // the payload member whose first element gets a key twice
    const char* key;
    const char* validation;     // the validation's refusal, none when it passes
    const char* instantiation;  // the start of the instantiation's refusal
  };
  // The two rows differ in when the repetition is seen. The validation reads the assignments and
  // fails on them, but it does not decode the roles, so a doubled title passes it and is refused
  // just at the instantiation.
  const Case cases[] = {
      {"an assignment", "agentAssignments", "targetRef",
       "解析 agent assignment snapshot 失败: duplicate field `targetRef`",
       "解析 agent assignment snapshot 失败: duplicate field `targetRef`"},
      {"a role", "roles", "title", nullptr,
       "解析 company role snapshot 失败: duplicate field `title`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored payload is written with its keys sorted: the key put first is not the one a
    // parse keeps.
    ASSERT_TRUE(db->exec(fmt::format(
        "UPDATE company_setup_drafts SET payload_json = replace(payload_json, '\"{0}\":[{{', "
        "'\"{0}\":[{{\"{1}\":\"doubled\",') WHERE id = '{2}'",
        c.list, c.key, draft_id)));
    // In the passing case "valid" is still false. This comes from the skill 'skill/none', which
    // does not exist, and has nothing to do with the doubled key.
    if (c.validation != nullptr) {
      EXPECT_TRUE(refused("opc_company_validate_setup_draft", bj::object{{"draftId", draft_id}})
                      .starts_with(c.validation));
    } else {
      EXPECT_EQ(
          ok("opc_company_validate_setup_draft", bj::object{{"draftId", draft_id}}).at("valid"),
          false);
    }
    // A free slug is given, so the instantiation cannot fail because the original company's slug
    // is taken. The snapshot is what it has to stumble over.
    const std::string refusal = refused(
        "opc_company_instantiate_setup_draft",
        bj::object{{"draftId", draft_id}, {"input", bj::object{{"companySlug", "doubled-two"}}}});
    EXPECT_TRUE(refusal.starts_with(c.instantiation)) << refusal;
    // Put back for the next case.
    ASSERT_TRUE(
        db->exec(fmt::format("UPDATE company_setup_drafts SET payload_json = replace(payload_json, "
                             "'\"{0}\":\"doubled\",', '') WHERE id = '{1}'",
                             c.key, draft_id)));
  }
  // The company snapshot is a single object and not a list, so the text replaced here has no
  // bracket. Its doubled slug leads to the message for an absent snapshot, not to one that names
  // the field.
  ASSERT_TRUE(db->exec(fmt::format(
      "UPDATE company_setup_drafts SET payload_json = replace(payload_json, '\"company\":{{', "
      "'\"company\":{{\"slug\":\"doubled\",') WHERE id = '{0}'",
      draft_id)));
  EXPECT_EQ(refused("opc_company_instantiate_setup_draft",
                    bj::object{{"draftId", draft_id},
                               {"input", bj::object{{"companySlug", "doubled-two"}}}}),
            "company setup draft 缺少 company snapshot");
}

// A draft is a portable copy of a company's setup. The test makes one, validates it, restarts the
// program, edits a reference in it and builds a new company from it, and checks along the way that
// stored and answered records keep their key order.
TEST_F(CompanyProjectsChannelTest, ASetupDraftIsMadeValidatedAndEditedThroughARestart) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Blueprint"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_role_one(*db, company_id);
  // The assignment names a skill that does not exist. This is the reference the validation has to
  // report and the one that is edited later.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-1', t.id, '{0}', 'role-1', 'skill', 'skill/none', 'None', "
      "'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  bj::value draft = ok("opc_company_create_setup_draft", bj::object{{"companyId", company_id}});
  const std::string draft_id(draft.at("id").as_string());
  EXPECT_EQ(draft.at("title"), "Blueprint Setup Draft");
  EXPECT_EQ(draft.at("payloadJson").at("roles").as_array().size(), 1u);
  bj::value validation = ok("opc_company_validate_setup_draft", bj::object{{"draftId", draft_id}});
  EXPECT_EQ(validation.at("valid"), false);
  // The draft is not valid because of one reference, and the warning names its kind and its
  // target. A draft like this can still be instantiated, as the end of the test shows.
  EXPECT_EQ(validation.at("warnings"), bj::array{"Missing skill ref: skill/none"});

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::value listed = ok("opc_company_setup_draft_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), bj::value(draft_id));
  // The assignment is addressed by its position in the payload, here the first and only one. The
  // edit changes the reference, the name and the status together.
  bj::value edited =
      ok("opc_company_setup_draft_update_assignment", bj::object{{"draftId", draft_id},
                                                                 {"assignmentIndex", 0},
                                                                 {"targetRef", "runtime/openclaw"},
                                                                 {"targetName", "OpenClaw"},
                                                                 {"status", "paused"}});
  EXPECT_EQ(edited.at("payloadJson").at("agentAssignments").at(0).at("targetRef"),
            "runtime/openclaw");
  // The edited draft is read again and equals the answer of the edit, so what was answered is also
  // what was stored.
  EXPECT_EQ(ok("opc_company_setup_draft_get", bj::object{{"id", draft_id}}), edited);
  // The snapshots of the payload keep their records' key order, stored and answered, through
  // an edit; the payload itself keeps its keys in ascending order.
  {
    // The stored text is parsed on its own and placed beside the answer. The order of keys could
    // be right in one and wrong in the other, if it were put right on reading.
    const bj::value stored = bj::parse(storage::first_column_text(
        *db, "SELECT payload_json FROM company_setup_drafts WHERE id = '" + draft_id + "'"));
    const std::vector<std::string> role_keys{"id",
                                             "tenantId",
                                             "companyId",
                                             "reportsToRoleId",
                                             "roleTemplateId",
                                             "sourceDraftId",
                                             "slug",
                                             "title",
                                             "summary",
                                             "missionMd",
                                             "operatingRulesMd",
                                             "successMetricsMd",
                                             "headcountMode",
                                             "status",
                                             "configJson",
                                             "createdBy",
                                             "updatedBy",
                                             "createdAt",
                                             "updatedAt",
                                             "archivedAt"};
    const std::vector<std::string> assignment_keys{
        "id",        "tenantId",       "companyId", "projectId",  "companyRoleId",
        "policyId",  "assignmentKind", "targetRef", "targetName", "configJson",
        "status",    "createdBy",      "updatedBy", "createdAt",  "updatedAt",
        "archivedAt"};
    const struct {
      const char* what;
      const bj::value& payload;
    } payloads[] = {{"stored", stored}, {"answered", edited.at("payloadJson")}};
    // The missing references of the edit, in groups of their record's order.
    const bj::value summary = bj::parse(storage::first_column_text(
        *db,
        "SELECT reference_summary_json FROM company_setup_drafts WHERE id = '" + draft_id + "'"));
    // The groups are checked in the table and in the answer through pointers to both. The list
    // must not be empty, as its first element is read.
    for (const bj::value* groups : std::initializer_list<const bj::value*>{
             &summary.at("missingRefGroups"),
             &edited.at("referenceSummaryJson").at("missingRefGroups")}) {
      ASSERT_FALSE(groups->as_array().empty()) << summary;
      EXPECT_EQ(testing::keys_of(groups->at(0)),
                (std::vector<std::string>{"kind", "count", "items"}));
    }
    for (const auto& row : payloads) {
      EXPECT_EQ(testing::keys_of(row.payload.at("roles").at(0)), role_keys) << row.what;
      EXPECT_EQ(testing::keys_of(row.payload.at("agentAssignments").at(0)), assignment_keys)
          << row.what;
      // The payload's own keys are in ascending order, unlike those of the records in it, which
      // follow the record. The sections without records are there too.
      EXPECT_EQ(testing::keys_of(row.payload),
                (std::vector<std::string>{"agentAssignments", "company", "executionPolicies",
                                          "goals", "projects", "roles", "workflowBindings"}))
          << row.what;
    }
  }
  // The draft's company has no workflow bindings, so position 0 does not exist in that list. The
  // message says that the binding was not found.
  EXPECT_EQ(refused("opc_company_setup_draft_update_binding", bj::object{{"draftId", draft_id},
                                                                         {"bindingIndex", 0},
                                                                         {"workflowId", "w"},
                                                                         {"status", "active"}}),
            "未找到指定 binding");
  // A replacement that matches nothing is an error and not a silent success, so a caller with a
  // mistyped reference will learn of it.
  EXPECT_EQ(refused("opc_company_setup_draft_replace_reference", bj::object{{"draftId", draft_id},
                                                                            {"kind", "workflow"},
                                                                            {"oldRef", "nothing"},
                                                                            {"newRef", "x"}}),
            "没有匹配到需要替换的 setup draft 引用");
  EXPECT_EQ(refused("opc_company_create_setup_draft", bj::object{{"companyId", "missing"}}),
            "公司不存在");
  bj::value made = ok(
      "opc_company_instantiate_setup_draft",
      bj::object{{"draftId", draft_id}, {"input", bj::object{{"companyName", "Blueprint Two"}}}});
  // The new name comes from the request, but the slug does not follow it: it is made from the
  // original company's slug with "-copy". That is why the same draft cannot be instantiated twice
  // without a slug of its own.
  EXPECT_EQ(made.at("company").at("slug"), "blueprint-copy");
  EXPECT_EQ(made.at("company").at("name"), "Blueprint Two");
  EXPECT_EQ(made.at("counts").at("roles"), 1);
  EXPECT_EQ(made.at("counts").at("agentAssignments"), 1);
  // The same draft again without a new slug: the slug is taken and nothing is created.
  const std::size_t companies_before = ok("opc_company_list", bj::object{}).as_array().size();
  EXPECT_TRUE(refused("opc_company_instantiate_setup_draft", bj::object{{"draftId", draft_id}})
                  .starts_with("Failed to create company: "));
  // The number of companies is the same as before the refused call. The failure comes while the
  // company is created, and nothing of it may remain.
  EXPECT_EQ(ok("opc_company_list", bj::object{}).as_array().size(), companies_before);
  bj::value receipt = ok("opc_get_company_bootstrap_receipt",
                         bj::object{{"companyId", made.at("company").at("id")}});
  // The receipt belongs to the new company and leads back to the draft it came from, by id and by
  // title.
  EXPECT_EQ(receipt.at("draftId"), bj::value(draft_id));
  EXPECT_EQ(receipt.at("draftTitle"), "Blueprint Setup Draft");
  EXPECT_EQ(receipt.at("counts").at("roles"), 1);
  bj::value companies = ok("opc_company_list", bj::object{});
  bool found = false;
  for (const bj::value& c : companies.as_array())
    found = found || c.at("id") == made.at("company").at("id");
  EXPECT_TRUE(found);
  set_read_only(true);
  EXPECT_EQ(refused("opc_company_create_setup_draft", bj::object{{"companyId", company_id}}),
            "当前处于只读模式，已阻止写操作: opc.company.create_setup_draft");
  EXPECT_EQ(refused("opc_company_instantiate_setup_draft", bj::object{{"draftId", draft_id}}),
            "当前处于只读模式，已阻止写操作: opc.company.instantiate_setup_draft");
  EXPECT_EQ(refused("opc_company_setup_draft_update_binding", bj::object{{"draftId", draft_id},
                                                                         {"bindingIndex", 0},
                                                                         {"workflowId", "w"},
                                                                         {"status", "active"}}),
            "当前处于只读模式，已阻止写操作: opc.company_setup_draft.update_binding");
  set_read_only(false);
}

// What the draft of a company with two same-slug roles, a missing workflow, a policy and four
// kinds of assignment says about itself, and the company made from it.
TEST_F(CompanyProjectsChannelTest, ASetupDraftCarriesItsRecordsIntoTheCompanyMadeFromIt) {
  start_desktop();
  // The summary is given as blanks, so that the draft has to find a text of its own in its place.
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Atlas"}, {"summary", "   "}}))
          .at("id")
          .as_string());
  const std::string outside_id(
      ok("opc_company_create", input({{"name", "Outside"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_role_one(*db, company_id);
  // The second role has the slug 'R' where the first has 'r'. The table takes both, as they differ
  // in letter case, but they become equal once slugs are put in lower case. 'role-x' belongs to
  // the outside company, and the binding names a workflow that does not exist.
  const std::string rows = fmt::format(
      "INSERT INTO company_roles (id, tenant_id, company_id, reports_to_role_id, slug, title, "
      "summary, mission_md, operating_rules_md, success_metrics_md, headcount_mode, status, "
      "config_json, created_by, updated_by, created_at, updated_at) SELECT 'role-2', t.id, "
      "'{0}', 'role-1', 'R', 'R2', '', '', '', '', 'single', 'active', '{{}}', u.id, u.id, 'y', "
      "'y' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, summary, mission_md, "
      "operating_rules_md, success_metrics_md, headcount_mode, status, config_json, created_by, "
      "updated_by, created_at, updated_at) SELECT 'role-x', t.id, '{1}', 'x', 'X', '', '', '', "
      "'', 'single', 'active', '{{}}', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO execution_policies (id, tenant_id, company_id, company_role_id, policy_name, "
      "status, created_by, updated_by, created_at, updated_at) SELECT 'pol-1', t.id, '{0}', "
      "'role-1', 'P', 'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
      "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
      "SELECT 'wb-1', t.id, '{0}', 'role-1', 'wf-gone', 'role', 'manual', 'active', u.id, u.id, "
      "'x', 'x' FROM tenants t, users u LIMIT 1;",
      company_id, outside_id);
  Status inserted = db->exec(rows);
  ASSERT_TRUE(inserted) << inserted.error().text();
  // Assignments, oldest first: the draft lists them newest first.
  const struct {
    // Each row is a case of its own: a skill that does not exist, a runtime reference without a
    // slash, one with a slash and nothing behind it, a kind that is not looked up, and a role from
    // another company. The last column goes into updated_at and decides the order in the draft.
    const char* id;
    const char* role;
    const char* kind;
    const char* target;
    const char* at;
  } assignments[] = {
      {"asg-skill", "role-1", "skill", "skill/alpha", "1"},
      {"asg-bare", "role-1", "runtime_adapter", "runtime", "2"},
      {"asg-slash", "role-2", "runtime_adapter", "runtime/", "3"},
      {"asg-other", "role-1", "custom", "anything", "4"},
      {"asg-outside", "role-x", "custom", "anything", "5"},
  };
  for (const auto& a : assignments) {
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
        "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
        "updated_at) SELECT '{1}', t.id, '{0}', '{2}', '{3}', '{4}', 'N', 'active', u.id, u.id, "
        "'x', '{5}' FROM tenants t, users u LIMIT 1",
        company_id, a.id, a.role, a.kind, a.target, a.at)));
  }

  bj::value draft = ok("opc_company_create_setup_draft", bj::object{{"companyId", company_id}});
  const std::string draft_id(draft.at("id").as_string());
  // The company had no usable summary, so the draft describes itself with a standard sentence and
  // the company's name.
  EXPECT_EQ(draft.at("summary"), "Portable company operating setup for Atlas");
  EXPECT_EQ(draft.at("status"), "draft");
  EXPECT_EQ(draft.at("payloadJson").at("company").at("title"), "Atlas");
  const bj::value validation =
      ok("opc_company_validate_setup_draft", bj::object{{"draftId", draft_id}});
  EXPECT_EQ(validation.at("valid"), false);
  // The warnings are in alphabetical order, unlike the references below. "runtime" is reported and
  // "runtime/" is not, so for this kind it is the slash that makes a reference count as present.
  // The custom target does not appear at all.
  EXPECT_EQ(validation.at("warnings"),
            (bj::array{"Missing runtime_adapter ref: runtime", "Missing skill ref: skill/alpha",
                       "Missing workflow ref: wf-gone"}));
  // Bindings first, then assignments in payload order (newest first).
  std::vector<std::string> missing;
  for (const bj::value& m : validation.at("missingRefs").as_array()) {
    missing.emplace_back(m.at("targetRef").as_string());
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"wf-gone", "runtime", "skill/alpha"}));
  std::vector<std::string> groups;
  for (const bj::value& g : validation.at("missingRefGroups").as_array()) {
    groups.emplace_back(g.at("kind").as_string());
  }
  // The groups are ordered by the name of their kind, which differs again from the order of the
  // single references. The counts cover the whole payload and not just what is missing.
  EXPECT_EQ(groups, (std::vector<std::string>{"runtime_adapter", "skill", "workflow"}));
  EXPECT_EQ(validation.at("counts"),
            (bj::object{{"workflowBindings", 1}, {"agentAssignments", 5}}));

  // The bare skill id matches the prefixed target; the new name goes with it.
  const bj::value replaced =
      ok("opc_company_setup_draft_replace_reference", bj::object{{"draftId", draft_id},
                                                                 {"kind", "skill"},
                                                                 {"oldRef", "alpha"},
                                                                 {"newRef", "skill/beta"},
                                                                 {"newName", "Beta"}});
  // The assignment is found by its id, since its place in the list depends on the times. The flag
  // becomes true just when both the target and the name have changed.
  bool renamed = false;
  for (const bj::value& a : replaced.at("payloadJson").at("agentAssignments").as_array()) {
    if (a.at("id") == "asg-skill") {
      renamed = a.at("targetRef") == "skill/beta" && a.at("targetName") == "Beta";
    }
  }
  EXPECT_TRUE(renamed);
  // There are still three groups, because "skill/beta" does not exist either. Replacing a
  // reference does not by itself make it valid; the summary is worked out again after the edit.
  EXPECT_EQ(replaced.at("referenceSummaryJson").at("missingRefGroups").as_array().size(), 3u);
  // The kind "runtime" is not one that can be replaced. The message speaks of the kind, and not of
  // "a" matching nothing.
  EXPECT_EQ(
      refused(
          "opc_company_setup_draft_replace_reference",
          bj::object{{"draftId", draft_id}, {"kind", "runtime"}, {"oldRef", "a"}, {"newRef", "b"}}),
      "暂不支持该类型的 setup draft 引用替换");
  // One event for the one replacement that was made. The refused request with the other kind left
  // none.
  const bj::value replace_events = ok(
      "opc_audit_event_list",
      bj::object{{"query", bj::object{{"eventType", "company_setup_draft.reference_replaced"}}}});
  ASSERT_EQ(replace_events.as_array().size(), 1u);
  EXPECT_EQ(replace_events.at(0).at("detailsJson").at("newName"), "Beta");

  const bj::value made =
      ok("opc_company_instantiate_setup_draft",
         bj::object{{"draftId", draft_id},
                    {"input", bj::object{{"companyName", "   "}, {"companySlug", "!!!"}}}});
  const bj::value& company = made.at("company");
  // Both inputs are unusable: the name is blank, and nothing remains of "!!!" as a slug. Each
  // falls back to the value made from the draft, as if it had not been sent.
  EXPECT_EQ(company.at("name"), "Atlas");
  EXPECT_EQ(company.at("slug"), "atlas-copy");
  EXPECT_EQ(company.at("status"), "draft");
  // This counts what the draft holds, five assignments. One of them is not made, because its role
  // is not part of the draft, so the receipt of the new company counts four.
  EXPECT_EQ(made.at("counts"), (bj::object{{"projects", 0},
                                           {"roles", 2},
                                           {"goals", 0},
                                           {"workflowBindings", 1},
                                           {"executionPolicies", 1},
                                           {"agentAssignments", 5}}));
  const std::string new_id(company.at("id").as_string());
  const bj::value roles =
      ok("opc_company_role_list", bj::object{{"query", {{"companyId", new_id}}}});
  // The new roles have new ids, so the test finds them by title. Three maps keep the slug, the id
  // and the superior of each, which allows the links between the new records to be compared.
  std::map<std::string, std::string> slug_of_title;
  std::map<std::string, bj::value> id_of_title;
  std::map<std::string, bj::value> manager_of_title;
  for (const bj::value& r : roles.as_array()) {
    slug_of_title[std::string(r.at("title").as_string())] = r.at("slug").as_string();
    id_of_title[std::string(r.at("title").as_string())] = r.at("id");
    manager_of_title[std::string(r.at("title").as_string())] = r.at("reportsToRoleId");
  }
  // The two slugs that differed in letter case would now collide, and one role gets a number. It
  // is "R2" that keeps the plain slug and "R" that becomes "r-2".
  EXPECT_EQ(slug_of_title, (std::map<std::string, std::string>{{"R", "r-2"}, {"R2", "r"}}));
  // The superior is the new role "R" and not the old 'role-1'. The reporting line was carried over
  // to the ids of the copy.
  EXPECT_EQ(manager_of_title["R2"], id_of_title["R"]);
  EXPECT_EQ(manager_of_title["R"], nullptr);
  // The missing workflow's binding starts as a draft; the assignment of the outside role is
  // not made, the others keep or lose their status by their references.
  const bj::value bindings =
      ok("opc_workflow_binding_list", bj::object{{"query", bj::object{{"companyId", new_id}}}});
  ASSERT_EQ(bindings.as_array().size(), 1u);
  EXPECT_EQ(bindings.at(0).at("status"), "draft");
  // The binding also points at the new role. It was active in the original and starts as a draft
  // here, because a binding to a workflow that does not exist should not be running.
  EXPECT_EQ(bindings.at(0).at("companyRoleId"), id_of_title["R"]);
  const bj::value made_assignments =
      ok("opc_agent_assignment_list", bj::object{{"query", bj::object{{"companyId", new_id}}}});
  std::map<std::string, std::string> status_of_target;
  for (const bj::value& a : made_assignments.as_array()) {
    status_of_target[std::string(a.at("targetRef").as_string())] = a.at("status").as_string();
  }
  // The key is the target, so the two assignments to "anything" would fall together in this map.
  // That the outside one was not made is shown by the receipt's count instead. "runtime/" stays
  // active because it was not reported as missing.
  EXPECT_EQ(status_of_target, (std::map<std::string, std::string>{{"anything", "active"},
                                                                  {"runtime", "draft"},
                                                                  {"runtime/", "active"},
                                                                  {"skill/beta", "draft"}}));

  // The receipt of the copy names its draft and what is left; a company with nothing in it
  // gets the three warnings in byte order.
  const bj::value receipt =
      ok("opc_get_company_bootstrap_receipt", bj::object{{"companyId", new_id}});
  EXPECT_EQ(receipt.at("draftId"), bj::value(draft_id));
  EXPECT_EQ(receipt.at("counts").at("agentAssignments"), 4);
  const bj::array& warnings = receipt.at("warnings").as_array();
  // The three are the workflow, the runtime without a slash and the skill. The warning is searched
  // for, since the receipt may contain others as well.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      bj::value("Bootstrap completed with 3 unresolved reference(s).")),
            warnings.end())
      << bj::serialize(warnings);
  const std::string empty_id(
      ok("opc_company_create", input({{"name", "Bare"}})).at("id").as_string());
  const bj::value bare =
      ok("opc_get_company_bootstrap_receipt", bj::object{{"companyId", empty_id}});
  EXPECT_EQ(bare.at("draftId"), nullptr);
  EXPECT_EQ(bare.at("draftTitle"), nullptr);
  // A company made by hand has no draft, so those fields are null. The warnings say what it lacks,
  // and as this is an ordered array their order is checked too.
  EXPECT_EQ(bare.at("warnings"), (bj::array{"No project was created for this organization yet.",
                                            "No roles were created for this organization yet.",
                                            "No workflow bindings were created yet."}));
  EXPECT_EQ(refused("opc_get_company_bootstrap_receipt", bj::object{{"companyId", "none"}}),
            "Failed to read company: Query returned no rows");
}

// Policies, assignments and bindings depend on one another: a binding needs an active assignment
// to the same workflow, and a policy cannot be stopped while an active assignment uses it. The
// test first runs into these rules and then takes the steps in the order that satisfies them.
TEST_F(CompanyProjectsChannelTest, PolicyBindingAndAssignmentChangesKeepEachOtherConsistent) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Rules"}})).at("id").as_string());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_role_one(*db, company_id);
  // The rows are chosen for the first refusal. The binding names 'wf-1', whose assignment is
  // paused, and the one active assignment names 'wf-0'. So there is an active workflow assignment
  // for the role, just not the right one.
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO execution_policies (id, tenant_id, company_id, company_role_id, policy_name, "
      "status, created_by, updated_by, created_at, updated_at) SELECT 'pol-1', t.id, '{0}', "
      "'role-1', 'P', 'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, policy_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-1', t.id, '{0}', 'role-1', 'pol-1', 'workflow', 'wf-1', 'W', "
      "'paused', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO agent_assignments (id, tenant_id, company_id, company_role_id, "
      "assignment_kind, target_ref, target_name, status, created_by, updated_by, created_at, "
      "updated_at) SELECT 'asg-0', t.id, '{0}', 'role-1', 'workflow', 'wf-0', 'W0', "
      "'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1;"
      "INSERT INTO workflow_bindings (id, tenant_id, company_id, company_role_id, workflow_id, "
      "binding_kind, trigger_mode, status, created_by, updated_by, created_at, updated_at) "
      "SELECT 'wb-1', t.id, '{0}', 'role-1', 'wf-1', 'role', 'manual', 'draft', u.id, u.id, "
      "'x', 'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  // The role's one active workflow assignment names another workflow.
  EXPECT_EQ(refused("opc_workflow_binding_update_status",
                    bj::object{{"id", "wb-1"}, {"status", "active"}}),
            "激活 workflow binding 前，必须存在同一 company role 下处于 active 的对应 workflow "
            "assignment");
  // This one change makes the binding's activation possible, which was refused before. It also
  // brings the policy into use, and that is what the attempt to archive it meets afterwards.
  EXPECT_EQ(
      ok("opc_agent_assignment_update_status", bj::object{{"id", "asg-1"}, {"status", "active"}})
          .at("status"),
      "active");
  EXPECT_EQ(
      ok("opc_workflow_binding_update_status", bj::object{{"id", "wb-1"}, {"status", "active"}})
          .at("status"),
      "active");
  EXPECT_EQ(refused("opc_execution_policy_update_status",
                    bj::object{{"id", "pol-1"}, {"status", "archived"}}),
            "存在 active 的 agent assignment 绑定该 execution policy，不能直接暂停或归档 policy");
  // An archived binding keeps no archive time and stays listed with its status.
  const bj::value archived_binding =
      ok("opc_workflow_binding_update_status", bj::object{{"id", "wb-1"}, {"status", "archived"}});
  EXPECT_EQ(archived_binding.at("status"), "archived");
  // Like the goals, a binding is archived by its status alone. Without a time it stays in the
  // list, where a reader has to look at the status.
  EXPECT_EQ(archived_binding.at("archivedAt"), nullptr);
  const bj::value still_listed = ok("opc_workflow_binding_list", bj::object{});
  ASSERT_EQ(still_listed.as_array().size(), 1u);
  EXPECT_EQ(still_listed.at(0).at("status"), "archived");
  EXPECT_EQ(refused("opc_workflow_binding_update_status",
                    bj::object{{"id", "none"}, {"status", "paused"}}),
            "Failed to read workflow binding: Query returned no rows");
  // The blank policy removes the link between the assignment and its policy. The assignment
  // remains active, but the policy is free from here on, which is why it can be paused at the end
  // of this part after it could not be archived before.
  bj::value updated = ok("opc_agent_assignment_update_content",
                         bj::object{{"id", "asg-1"},
                                    {"policyId", " "},
                                    {"assignmentKind", "workflow"},
                                    {"targetRef", "wf-1"},
                                    {"targetName", "Weekly"},
                                    {"configJson", bj::object{{"cadence", "weekly"}}}});
  EXPECT_EQ(updated.at("policyId"), nullptr);
  EXPECT_EQ(updated.at("targetName"), "Weekly");
  bj::value policy =
      ok("opc_execution_policy_update_content",
         bj::object{{"id", "pol-1"},
                    {"policyName", "Renamed"},
                    {"contextPolicyJson", bj::object{}},
                    {"toolPolicyJson", bj::object{}},
                    {"delegationPolicyJson", bj::object{}},
                    {"executionProfileJson", bj::object{{"autonomyMode", "manual"}}}});
  EXPECT_EQ(policy.at("policyName"), "Renamed");
  // Only a text mode is checked, and a blank one stands for "supervised".
  for (const auto& [mode, error] : std::initializer_list<std::pair<bj::value, const char*>>{
           {"Manual", "autonomyMode 必须是 manual / supervised / semi_auto / full_auto"},
           {3, nullptr},
           {"", nullptr},
           {" full_auto ", nullptr}}) {
    SCOPED_TRACE(bj::serialize(mode));
    // The record is complete in each round except for the mode, so that the mode is what decides.
    // The number 3 is accepted because it is no text, and the padded " full_auto " because it is
    // checked without its blanks.
    bj::object changed{{"id", "pol-1"},
                       {"policyName", "Renamed"},
                       {"contextPolicyJson", bj::object{}},
                       {"toolPolicyJson", bj::object{}},
                       {"delegationPolicyJson", bj::object{}},
                       {"executionProfileJson", bj::object{{"autonomyMode", mode}}}};
    if (error) {
      EXPECT_EQ(refused("opc_execution_policy_update_content", changed), error);
    } else {
      // The mode comes back as it was sent, with its blanks, as a number or empty. The check does
      // not alter what is stored.
      EXPECT_EQ(ok("opc_execution_policy_update_content", changed)
                    .at("executionProfileJson")
                    .at("autonomyMode"),
                mode);
    }
  }
  // The same policy could not be archived earlier. In between its assignment was released, and no
  // other one uses it, so the change of status goes through.
  EXPECT_EQ(
      ok("opc_execution_policy_update_status", bj::object{{"id", "pol-1"}, {"status", "paused"}})
          .at("status"),
      "paused");

  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO budget_policies (id, tenant_id, company_id, scope_kind, scope_id, "
      "period_kind, currency, hard_limit_minor, action_on_soft_limit, action_on_hard_limit, "
      "status, created_by, updated_by, created_at, updated_at) SELECT 'bp-1', t.id, '{0}', "
      "'company', '{0}', 'monthly', 'CNY', 100, 'notify', 'block', 'active', u.id, u.id, 'x', "
      "'x' FROM tenants t, users u LIMIT 1",
      company_id)));
  // The scope moves from the company to the role, the period from monthly to weekly, and the
  // currency is sent with blanks to see that it is trimmed. The object is kept, as two more
  // requests use it with a changed currency.
  bj::object budget{{"id", "bp-1"},
                    {"scopeKind", "role"},
                    {"scopeId", "role-1"},
                    {"periodKind", "weekly"},
                    {"currency", " EUR "},
                    {"hardLimitMinor", 900},
                    {"softLimitMinor", 300},
                    {"actionOnSoftLimit", "approval"},
                    {"actionOnHardLimit", "block"},
                    {"rulesJson", bj::object{}}};
  bj::value revised = ok("opc_budget_policy_update_content", budget);
  EXPECT_EQ(revised.at("currency"), "EUR");
  EXPECT_EQ(revised.at("scopeKind"), "role");
  budget["currency"] = "  ";
  EXPECT_EQ(refused("opc_budget_policy_update_content", budget), "budget policy.currency 不能为空");
  set_read_only(true);
  // The currency is still blank at this point. The refusal names the mode and not the currency, so
  // the mode is looked at before the content.
  EXPECT_EQ(refused("opc_budget_policy_update_content", budget),
            "当前处于只读模式，已阻止写操作: opc.budget_policy.update_content");
  set_read_only(false);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Eight listings sent with a project create, on two connections, before any answer: every call
// is answered once, and the project created is in the listing that follows; its manifest, torn,
// is repaired by the one-project repair, also after a restart.
TEST_F(CompanyProjectsChannelTest, ListingsBesideACreateAreEachAnsweredOnce) {
  // Both connections are needed for the first part. After the restart further down a single one is
  // enough.
  start_desktop(2);
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Busy"}})).at("id").as_string());
  constexpr int kLists = 8;
  constexpr int kCreate = 3100;
  for (int i = 0; i < kLists; ++i) {
    // The create is placed in the middle, after four listings have been sent and before the other
    // four. It goes over the second connection, which therefore carries five calls while the first
    // carries four.
    if (i == kLists / 2) {
      ASSERT_TRUE(channel(1).send(
          bj::object{{"id", kCreate},
                     {"window", "main"},
                     {"command", "opc_project_create"},
                     {"args", input({{"companyId", company_id}, {"name", "Beside"}})}}));
    }
    // The query is sent as null and not left out, and the listing has to accept this as no filter.
    ASSERT_TRUE(channel(i % 2).send(bj::object{{"id", 3000 + i},
                                               {"window", "main"},
                                               {"command", "opc_project_list"},
                                               {"args", bj::object{{"query", nullptr}}}}));
  }
  // Recognises the answers of this block by their ids: 3000 to 3007 for the listings and 3100 for
  // the create. Anything else on the connection is passed over.
  auto ours = [](const bj::object& o) {
    const auto* id = o.if_contains("id");
    return id && id->is_int64() &&
           ((id->as_int64() >= 3000 && id->as_int64() < 3000 + kLists) ||
            id->as_int64() == kCreate);
  };
  std::map<std::int64_t, int> answered;
  std::string created_id;
  for (int c = 0; c < 2; ++c) {
    // The second connection is asked for one answer more because of the create. Reading exactly as
    // many as were sent means that an absent answer is reported with its channel and number.
    const int expected = kLists / 2 + (c == 1 ? 1 : 0);
    for (int n = 0; n < expected; ++n) {
      auto answer = channel(c).next(ours);
      ASSERT_TRUE(answer) << "channel " << c << " answered " << n << " of " << expected;
      const std::int64_t id = answer->at("id").as_int64();
      ++answered[id];
      ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
      if (id == kCreate) {
        created_id = std::string(answer->at("value").at("id").as_string());
      } else {
        EXPECT_TRUE(answer->at("value").is_array());
      }
    }
  }
  // Nine different ids have been answered. Together with the nine answers read this already
  // excludes that one call was answered twice in place of another.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kLists + 1));
  // A later call on each connection comes after any stray second answer would have.
  for (int c = 0; c < 2; ++c) (void)ok(c, "opc_company_list", bj::object{});
  // The list of lines seen contains the answers that were read above as well. Each id is therefore
  // counted once by the first loop and once more for each time it occurs on the wire, and a total
  // of two stands for exactly one answer.
  for (int c = 0; c < 2; ++c) {
    for (const bj::value& line : channel(c).seen) {
      if (line.is_object() && ours(line.as_object())) ++answered[line.at("id").as_int64()];
    }
  }
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 2) << "answers to " << id;
  ASSERT_FALSE(created_id.empty());
  const bj::array listed = projects({{"companyId", company_id}});
  // The pointer leads into the listing, which is kept in a variable for that reason and is still
  // used after this for the path of the manifest.
  const bj::object* created = by_id(listed, created_id);
  ASSERT_NE(created, nullptr);

  const fs::path manifest =
      fs::path(std::string(created->at("workspaceRoot").as_string())) / "project.nuvra.json";
  const std::string good = testing::read_file(manifest);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // The file is damaged while no desktop is running, so nothing can have repaired it in passing.
  // The repair command is then the first one sent after the start, before a listing could do the
  // work.
  testing::write_file(manifest, std::string(4, '\0'));
  start_desktop();
  bj::value repaired = ok("opc_project_manifest_repair", bj::object{{"projectId", created_id}});
  EXPECT_EQ(repaired.at("projectId"), bj::value(created_id));
  EXPECT_EQ(testing::read_file(manifest), good);
  // An unknown project gets another code than a project whose manifest cannot be repaired.
  EXPECT_EQ(refused("opc_project_manifest_repair", bj::object{{"projectId", "no-such-project"}}),
            "workspace_project_unavailable");
  set_read_only(true);
  // This refusal has a code of its own, unlike the sentence with the operation's name that the
  // other writing commands give in read-only mode.
  EXPECT_EQ(refused("opc_project_manifest_repair", bj::object{{"projectId", created_id}}),
            "project_manifest_repair_read_only");
}

// A role given its governance from the role page: goal, binding, policy and assignments
// created as drafts, then switched on in the order the rules ask for (policy before its
// assignment, the covering workflow assignment before the binding).
TEST_F(CompanyProjectsChannelTest, ARoleIsGovernedFromItsPage) {
  start_desktop();
  const bj::value company = ok("opc_company_create", input({{"name", "Governed"}}));
  const bj::value company_id = company.at("id");
  const bj::value role =
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Growth Lead"}}));
  const bj::value role_id = role.at("id");
  const bj::value goal = ok("opc_company_role_create_goal", bj::object{{"companyRoleId", role_id}});
  // The slug is made from the role's title with "-goal" behind it, since the request contains
  // nothing but the role. The binding likewise gets a provisional workflow named after the role.
  EXPECT_EQ(goal.at("slug"), "growth-lead-goal");
  const bj::value binding = ok("opc_company_role_create_workflow_binding",
                               bj::object{{"companyRoleId", role_id}, {"goalId", goal.at("id")}});
  EXPECT_EQ(binding.at("workflowId"), "draft/growth-lead");
  const bj::value policy =
      ok("opc_company_role_create_execution_policy", bj::object{{"companyRoleId", role_id}});
  const bj::value runtime =
      ok("opc_company_role_create_agent_assignment", bj::object{{"companyRoleId", role_id}});
  // The request did not name a policy. The assignment found the one that was created for the role
  // just before, so the order of these two creates matters.
  EXPECT_EQ(runtime.at("policyId"), policy.at("id"));
  // This assignment names the same provisional workflow as the binding. Without it the binding
  // could not be switched on at the end, because it needs an active assignment to its own
  // workflow.
  const bj::value workflow = ok("opc_company_role_create_agent_assignment",
                                bj::object{{"companyRoleId", role_id},
                                           {"assignmentKind", "workflow"},
                                           {"targetRef", "draft/growth-lead"}});
  const bj::value budget = ok("opc_company_create_budget_policy",
                              bj::object{{"companyId", company_id},
                                         {"scopeKind", "workflow_binding"},
                                         {"scopeId", binding.at("id")}});
  EXPECT_EQ(budget.at("scopeKind"), "workflow_binding");

  // The assignment was linked to a policy that is still a draft, so it is refused until the policy
  // is active. The calls that follow go through the chain: policy, the two assignments, binding.
  EXPECT_EQ(refused("opc_agent_assignment_update_status",
                    bj::object{{"id", runtime.at("id")}, {"status", "active"}}),
            "激活 agent assignment 前，关联的 execution policy 必须先处于 active");
  ok("opc_execution_policy_update_status", bj::object{{"id", policy.at("id")}, {"status", "active"}});
  ok("opc_agent_assignment_update_status", bj::object{{"id", runtime.at("id")}, {"status", "active"}});
  ok("opc_agent_assignment_update_status", bj::object{{"id", workflow.at("id")}, {"status", "active"}});
  EXPECT_EQ(ok("opc_workflow_binding_update_status",
               bj::object{{"id", binding.at("id")}, {"status", "active"}})
                .at("status"),
            "active");

  // The types go into a set, as the order and number of the events do not matter here. Each of the
  // five creates must have left an event of its own type.
  const bj::value events = ok("opc_audit_event_list", bj::object{});
  std::set<std::string> types;
  for (const bj::value& e : events.as_array()) types.emplace(e.at("eventType").as_string());
  for (const char* type : {"goal.created", "workflow_binding.created", "execution_policy.created",
                           "agent_assignment.created", "budget_policy.created"}) {
    EXPECT_TRUE(types.count(type)) << type;
  }
}

// Skill and workflow drafts of a template, previewed and saved, then edited and renamed in
// status as the page does it.
TEST_F(CompanyProjectsChannelTest, SkillAndWorkflowDraftsOfATemplate) {
  start_desktop();
  projects();  // the local tenant, its owner and the default company
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_scout_template(*db);
  // Generating gives a preview and stores nothing. The three filled sections appear under their
  // headings; the success metrics are not part of the skill's text.
  const bj::value skill = ok("opc_template_generate_skill_draft", bj::object{{"templateId", "tpl"}});
  EXPECT_EQ(skill.at("contentMarkdown"),
            "# Scout\n\n## Mission\nWatch\n\n## Rules\nReport\n\n## Workflow\nPlan then go");
  const bj::value workflow =
      ok("opc_template_generate_workflow_draft", bj::object{{"templateId", "tpl"}});
  // The title of the template gets "Workflow" behind it. The suggestion has three nodes and asks
  // for one input, "task".
  EXPECT_EQ(workflow.at("title"), "Scout Workflow");
  EXPECT_EQ(workflow.at("inputSchema").at("required"), bj::array{"task"});
  EXPECT_EQ(workflow.at("suggestedNodes").as_array().size(), 3u);
  EXPECT_EQ(ok("opc_template_generate_role_draft", bj::object{{"templateId", "tpl"}})
                .at("recommendedWorkflows"),
            bj::array{"scout"});
  // A template without mission and rules (as an imported one is stored) takes its trimmed
  // summary and tagline in their place; without a tagline the rules stay empty.
  ASSERT_TRUE(db->exec(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, summary, "
      "tagline, status, mission_md, rules_md, workflow_md, success_metrics_md, created_by, "
      "updated_by, created_at, updated_at) SELECT 'tpl-bare', tenant_id, 'imported', 'tpl-bare', "
      "'seller', 'Seller', ' Sells well ', ' bold ', 'active', '  ', '', '', '', created_by, "
      "updated_by, 'x', 'x' FROM role_templates WHERE id = 'tpl'"));
  const bj::value bare =
      ok("opc_template_generate_role_draft", bj::object{{"templateId", "tpl-bare"}});
  // The mission stored with this template is two blanks, so it counts as absent and the summary
  // stands in. Both replacements lose the blanks around them. After the tagline is set to NULL
  // there is nothing left for the rules.
  EXPECT_EQ(bare.at("missionMd"), "Sells well") << bj::serialize(bare);
  EXPECT_EQ(bare.at("operatingRulesMd"), "bold") << bj::serialize(bare);
  ASSERT_TRUE(db->exec("UPDATE role_templates SET tagline = NULL WHERE id = 'tpl-bare'"));
  EXPECT_EQ(ok("opc_template_generate_role_draft", bj::object{{"templateId", "tpl-bare"}})
                .at("operatingRulesMd"),
            "");

  const bj::value saved = ok("opc_template_save_workflow_draft", bj::object{{"templateId", "tpl"}});
  EXPECT_EQ(saved.at("draftKind"), "workflow");
  // The draft takes its summary from the template. Saving the skill draft after it gives a second
  // record with an id of its own.
  EXPECT_EQ(saved.at("summary"), "Looks ahead");
  const bj::value id = saved.at("id");
  const bj::value second = ok("opc_template_save_skill_draft", bj::object{{"templateId", "tpl"}});
  EXPECT_NE(second.at("id"), id);
  // The stored documents keep their records' key order; the free values inside are sorted.
  const struct {
    const char* what;
    // The draft is held by reference, so the two answers have to outlive the table. Both are
    // variables of the test.
    const bj::value& draft;
    std::vector<std::string> keys;
  } stored[] = {
      {"workflow", saved, {"templateId", "title", "description", "inputSchema", "suggestedNodes"}},
      {"skill", second, {"templateId", "title", "description", "contentMarkdown"}},
  };
  // Two rules meet in one document: its own keys follow the record, and the values inside are
  // sorted at each level. The text is taken from the table, since an answer might have been
  // ordered on the way out.
  for (const auto& d : stored) {
    const bj::value document = bj::parse(
        storage::first_column_text(*db, "SELECT content_json FROM opc_drafts WHERE id = '" +
                                            std::string(d.draft.at("id").as_string()) + "'"));
    EXPECT_EQ(testing::keys_of(document), d.keys) << d.what << ": " << bj::serialize(document);
    for (const auto& [key, value] : document.as_object()) {
      EXPECT_TRUE(testing::sorted_at_every_level(value)) << d.what << " " << key;
    }
  }
  EXPECT_EQ(ok("opc_draft_update_status", bj::object{{"id", id}, {"status", "adopted"}}).at("status"),
            "adopted");
  const bj::value edited =
      ok("opc_draft_update_content",
         bj::object{{"id", id}, {"title", "T"}, {"summary", "S"}, {"contentJson", nullptr}});
  // A null content is accepted and stored as null. It is not the same as leaving the key out,
  // which the request further down is refused for. The status set before stays as it was, since an
  // edit does not touch it.
  EXPECT_EQ(edited.at("contentJson"), nullptr);
  EXPECT_EQ(edited.at("status"), "adopted");
  EXPECT_EQ(ok("opc_draft_get", bj::object{{"id", id}}), edited);
  EXPECT_EQ(refused("opc_draft_update_content", bj::object{{"id", id}, {"title", "T"}, {"summary", "S"}}),
            "invalid args `contentJson` for command `opc_draft_update_content`: command "
            "opc_draft_update_content missing required key contentJson");
  EXPECT_TRUE(refused("opc_draft_get", bj::object{{"id", "none"}}).starts_with("Failed to read draft"));
  set_read_only(true);
  EXPECT_EQ(refused("opc_template_save_skill_draft", bj::object{{"templateId", "tpl"}}),
            "当前处于只读模式，已阻止写操作: opc.template.save_skill_draft");
  // The status "x" is not a valid one either. In read-only mode the request is stopped before
  // anyone looks at it.
  EXPECT_EQ(refused("opc_draft_update_status", bj::object{{"id", id}, {"status", "x"}}),
            "当前处于只读模式，已阻止写操作: opc.draft.update_status");
  // Generating a draft does not write anything, so it works in read-only mode, where saving the
  // same draft is refused.
  ok("opc_template_generate_skill_draft", bj::object{{"templateId", "tpl"}});
  set_read_only(false);

  // The OpenClaw files hold the template's sections; exporting a draft marks it exported.
  const bj::value exported = ok("opc_draft_export_openclaw_files", bj::object{{"draftId", id}});
  EXPECT_EQ(exported.at("templateId"), "tpl");
  // The heading for the identity is written although the template has none, which leaves an empty
  // section. The same happens to the deliverables in the other file, so the layout does not depend
  // on what is filled in.
  EXPECT_EQ(testing::read_file(std::string(exported.at("soulPath").as_string())),
            "# Identity\n\n\n\n# Mission\n\nWatch");
  EXPECT_EQ(testing::read_file(std::string(exported.at("agentsPath").as_string())),
            "# Rules\n\nReport\n\n# Workflow\n\nPlan then go\n\n# Deliverables\n\n\n\n"
            "# Success Metrics\n\nFinds");
  EXPECT_EQ(exported.at("soulPath"), bj::value((data_dir() / "exports" / "openclaw" / "tpl" /
                                                "SOUL.md").string()));
  // The draft was "adopted" before and is "exported" now. The export replaced the status without
  // regard to the earlier one. Exporting the template itself gives the same answer and the same
  // files.
  EXPECT_EQ(ok("opc_draft_get", bj::object{{"id", id}}).at("status"), "exported");
  EXPECT_EQ(ok("opc_template_export_openclaw_files", bj::object{{"templateId", "tpl"}}), exported);
  // A stored id that would name a folder outside the export folder is never used as one.
  ASSERT_TRUE(db->exec(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, summary, "
      "status, created_by, updated_by, created_at, updated_at) SELECT '..', t.id, 'custom', "
      "'odd', 'odd', 'Odd', '', 'active', u.id, u.id, 'x', 'x' FROM tenants t, users u LIMIT 1"));
  EXPECT_EQ(refused("opc_template_export_openclaw_files", bj::object{{"templateId", ".."}}),
            "模板 ID 不能用作导出目录");
  // With ".." as folder name the files would land directly in "exports". That the file is not
  // there shows that the refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(data_dir() / "exports" / "SOUL.md"));
}

// A saved skill draft adopted as the page does it: the skill folder, the installed skill, the
// draft marked exported, and the refusals that leave the draft as it was.
TEST_F(CompanyProjectsChannelTest, ASkillDraftIsAdoptedAsAnInstalledSkill) {
  start_desktop();
  projects();
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  add_scout_template(*db);
  const bj::value draft = ok("opc_template_save_skill_draft", bj::object{{"templateId", "tpl"}});
  const bj::value id = draft.at("id");
  const bj::value workflow =
      ok("opc_template_save_workflow_draft", bj::object{{"templateId", "tpl"}});
  // The workflow draft of the same template serves as the wrong kind. The refusal names the one
  // kind that can be adopted as a skill.
  EXPECT_EQ(refused("opc_skill_draft_adopt", bj::object{{"draftId", workflow.at("id")}}),
            "只有 skill draft 可以采纳为 execution skill");
  set_read_only(true);
  EXPECT_EQ(refused("opc_skill_draft_adopt", bj::object{{"draftId", id}}),
            "当前处于只读模式，已阻止写操作: opc.skill_draft.adopt");
  set_read_only(false);
  // After the two refusals the draft still has its first status, and the folder for the skill does
  // not exist. Neither a part of the files nor the mark is left behind.
  EXPECT_EQ(ok("opc_draft_get", bj::object{{"id", id}}).at("status"), "draft");
  const fs::path folder = data_dir() / "companies" / "generated" / "skills" / "opc-scout";
  EXPECT_FALSE(fs::exists(folder));

  // The content is chosen to be awkward: the title has quotation marks, and the text has line
  // breaks at its start and end. The skill's folder is nevertheless named after the template's
  // slug, "scout", and not after this title.
  ok("opc_draft_update_content",
     bj::object{{"id", id},
                {"title", "T"},
                {"summary", "S"},
                {"contentJson", bj::object{{"title", "Scout \"Pro\""},
                                           {"description", "Looks ahead"},
                                           {"contentMarkdown", "\n# Scout\n\nWatch\n"}}}});
  const bj::value skill = ok("opc_skill_draft_adopt", bj::object{{"draftId", id}});
  ASSERT_TRUE(skill.is_object()) << skill;
  EXPECT_EQ(skill.at("id"), "opc-scout");
  EXPECT_EQ(skill.at("source"), "local");
  EXPECT_EQ(skill.at("hasSkillMd"), true);
  // The quotation marks are escaped inside the quoted title, or the front matter could not be read
  // back. The text has lost its outer line breaks, and one of the tags is the template's slug.
  EXPECT_EQ(testing::read_file(folder / "SKILL.md"),
            "---\nname: \"Scout \\\"Pro\\\"\"\ndescription: \"Looks ahead\"\ncategory: \"opc\"\n"
            "tags:\n  - opc\n  - opc-template\n  - scout\n---\n\n# Scout\n\nWatch");
  EXPECT_EQ(testing::read_file(folder / "README.md"), "# Scout \"Pro\"\n\nLooks ahead\n");
  // The installed skill has a folder of its own path, given in the answer, and its text must be
  // found there. The folder checked above is the place where it was generated.
  EXPECT_TRUE(fs::exists(fs::path(std::string(skill.at("path").as_string())) / "SKILL.md"));
  EXPECT_EQ(ok("opc_draft_get", bj::object{{"id", id}}).at("status"), "exported");
  bool audited = false;
  const bj::value events = ok("opc_audit_event_list", bj::object{});
  for (const bj::value& e : events.as_array()) {
    // Several events exist by now, from saving and editing the drafts, so the one for the adoption
    // is searched for by its type. It names the draft as its scope.
    if (e.at("eventType") == "skill_draft.adopted") {
      audited = true;
      EXPECT_EQ(e.at("scopeId"), id);
    }
  }
  EXPECT_TRUE(audited);
  // A second adoption rewrites the same folder and installs the same skill again.
  EXPECT_EQ(ok("opc_skill_draft_adopt", bj::object{{"draftId", id}}).at("id"), "opc-scout");
}

// The founder programs workspace of a project: trimmed id, empty catalog, then one snapshot
// with the project's case for it.
TEST_F(CompanyProjectsChannelTest, ALogoAndAnIconAreTakenInAndTheProfileIsSavedTwice) {
  start_desktop();
  bj::value company = ok("opc_company_create", input({{"name", " Omega "}}));
  ASSERT_TRUE(company.is_object());
  const std::string company_id(company.at("id").as_string());
  EXPECT_EQ(company.at("name"), "Omega");
  EXPECT_EQ(company.at("summary"), "");
  EXPECT_EQ(company.at("archivedAt"), nullptr);

  // The same kind of helper as in the profile test: a valid record over which the given fields are
  // laid. The later saves pass just what they want to change, and what they do not mention is sent
  // with the values given here or not at all.
  auto profile = [&](bj::object extra) {
    bj::object in{{"companyId", company_id},
                  {"name", "Omega Co"},
                  {"vision", "Last word"},
                  {"primaryBusiness", "Endings"}};
    for (auto& [k, v] : extra) in[k] = v;
    return input(std::move(in));
  };
  // The first save makes the row; nothing was read before it.
  bj::value first = ok("opc_upsert_company_profile", profile({{"annualGoal", " 5m "}}));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("companyId"), bj::value(company_id));
  // The goal is trimmed, and because there is a goal its currency is filled with "CNY". The second
  // save sends no goal and then has no currency either.
  EXPECT_EQ(first.at("annualGoal"), "5m");
  EXPECT_EQ(first.at("annualGoalCurrency"), "CNY");
  EXPECT_EQ(first.at("stage"), "startup");
  EXPECT_EQ(first.at("logoUrl"), nullptr);

  // Three by two pixels with four bytes each make the 24 bytes. All have the same value, as the
  // content of the picture plays no part, just that it is a real PNG.
  image_codec::RgbaImage image{3, 2, std::vector<std::uint8_t>(24, 120)};
  auto png = image_codec::encode_png(image);
  ASSERT_TRUE(png) << png.error().text();
  const fs::path picture = temp_path() / "Mark.PNG";
  testing::write_file(picture, std::string(png->begin(), png->end()));
  // The name's extension decides, in any letter case; what the file holds is not read.
  const fs::path fake = temp_path() / "fake.png";
  testing::write_file(fake, "plain text in a picture's name");
  const fs::path other = temp_path() / "Mark.GIF";
  // The bytes are those of the good picture, and just the extension differs. It is refused for its
  // name, as the text file named ".png" is accepted for its name at the end.
  testing::write_file(other, std::string(png->begin(), png->end()));
  fs::create_directories(temp_path() / "folder.svg");

  auto logo_args = [&](const fs::path& file) {
    return bj::object{{"companyId", company_id}, {"filePath", file.string()}};
  };
  EXPECT_EQ(refused("opc_upload_company_logo", logo_args(other)),
            "Logo 仅支持 png/jpg/jpeg/webp/svg");
  // The extension is allowed, but the path is a directory. It is reported as a file that does not
  // exist.
  EXPECT_EQ(refused("opc_upload_company_logo", logo_args(temp_path() / "folder.svg")),
            "Logo 文件不存在");
  EXPECT_EQ(refused("opc_upload_company_logo",
                    bj::object{{"companyId", "none"}, {"filePath", picture.string()}}),
            "组织不存在");
  EXPECT_NE(refused("opc_upload_company_logo", bj::object{{"companyId", company_id}})
                .find("invalid args `filePath`"),
            std::string::npos);
  bj::value logo = ok("opc_upload_company_logo", logo_args(picture));
  ASSERT_TRUE(logo.is_object());
  // The answer has one member and not the whole profile. The address is the path of the copy in
  // the data directory, named after the company, with the extension in lower case although the
  // original had capitals.
  ASSERT_EQ(logo.as_object().size(), 1u);
  const std::string logo_url(logo.at("logoUrl").as_string());
  const std::string logos = (data_dir() / "companies/imports/assets/logos").string();
  EXPECT_TRUE(logo_url.starts_with(logos + "/" + company_id + "-")) << logo_url;
  EXPECT_TRUE(logo_url.ends_with(".png")) << logo_url;
  EXPECT_EQ(testing::read_file(logo_url), std::string(png->begin(), png->end()));
  // Taking in a logo leaves the profile as it was.
  EXPECT_EQ(ok("opc_get_company_profile", bj::object{{"companyId", company_id}}), first);

  // The second save keeps the row and its creation, and stores the logo the interface sends.
  bj::value second = ok("opc_upsert_company_profile",
                        profile({{"name", " Omega Ltd "}, {"logoUrl", " " + logo_url + " "}}));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("createdAt"), first.at("createdAt"));
  // The times are compared as text, which works for stamps written in one format. Equality is
  // allowed, since two saves can fall into the same moment.
  EXPECT_GE(second.at("updatedAt").as_string(), first.at("updatedAt").as_string());
  EXPECT_EQ(second.at("name"), "Omega Ltd");
  EXPECT_EQ(second.at("logoUrl"), bj::value(logo_url));
  // The goal of the first save is gone because the second did not send it. A save stores the whole
  // record, and leaving a field out clears it.
  EXPECT_EQ(second.at("annualGoal"), nullptr);
  EXPECT_EQ(second.at("annualGoalCurrency"), nullptr);
  EXPECT_EQ(ok("opc_get_company_profile", bj::object{{"companyId", company_id}}), second);
  bj::value saves =
      ok("opc_audit_event_list",
         bj::object{{"query", bj::object{{"eventType", "company_profile.updated"}}}});
  ASSERT_EQ(saves.as_array().size(), 2u);
  for (const bj::value& e : saves.as_array()) {
    EXPECT_EQ(e.at("scopeKind"), "company_profile");
    EXPECT_EQ(e.at("scopeId"), first.at("id"));
    // The event says whose profile was saved but not what was changed. Two saves give two events,
    // both for the same profile row.
    EXPECT_EQ(e.at("detailsJson"), (bj::object{{"companyId", company_id}}));
  }
  bj::value uploads =
      ok("opc_audit_event_list",
         bj::object{{"query", bj::object{{"eventType", "company_profile.logo_uploaded"}}}});
  // Just the upload that succeeded is recorded. The three refused ones and the one without a file
  // path left nothing.
  ASSERT_EQ(uploads.as_array().size(), 1u);
  EXPECT_EQ(uploads.as_array()[0].at("detailsJson"),
            (bj::object{{"companyId", company_id}, {"logoUrl", logo_url}}));

  bj::value project = ok("opc_project_create", input({{"companyId", company_id}, {"name", "Pic"}}));
  const std::string project_id(project.at("id").as_string());
  auto icon_args = [&](const fs::path& file) {
    return bj::object{{"projectId", project_id}, {"filePath", file.string()}};
  };
  EXPECT_EQ(refused("opc_upload_project_icon", icon_args(other)),
            "项目图标仅支持 png/jpg/jpeg/webp/svg");
  const fs::path upper = temp_path() / "ee-icon.PNG";
  // The file holds a plain text under a name with a capital extension. It is copied byte for byte
  // and gets the small extension, as with the logo.
  testing::write_file(upper, "drawn elsewhere");
  const bj::value upper_icon = ok("opc_upload_project_icon", icon_args(upper));
  ASSERT_TRUE(upper_icon.is_object());
  const std::string upper_url(upper_icon.at("iconUrl").as_string());
  EXPECT_TRUE(upper_url.ends_with(".png")) << upper_url;
  EXPECT_EQ(testing::read_file(upper_url), "drawn elsewhere");
  EXPECT_EQ(refused("opc_upload_project_icon", icon_args(temp_path() / "none.png")),
            "项目图标文件不存在");
  fs::create_symlink(picture, temp_path() / "linked.png");
  // The link points at a picture that was accepted under its own name, and it is still treated as
  // not being there. A link is not followed when an icon is taken in.
  EXPECT_EQ(refused("opc_upload_project_icon", icon_args(temp_path() / "linked.png")),
            "项目图标文件不存在");
  bj::value icon = ok("opc_upload_project_icon", icon_args(picture));
  ASSERT_TRUE(icon.is_object());
  ASSERT_EQ(icon.as_object().size(), 1u);
  const std::string icon_url(icon.at("iconUrl").as_string());
  EXPECT_TRUE(icon_url.starts_with(
      (data_dir() / "companies/imports/assets/project-icons").string() + "/" + project_id + "-"))
      << icon_url;
  const bj::array listing = projects();
  const bj::object* listed = by_id(listing, project_id);
  ASSERT_NE(listed, nullptr);
  // The icon appears in the listing without another save. This differs from the logo, which
  // changed nothing in the profile until it was sent with the record.
  EXPECT_EQ(listed->at("iconUrl"), bj::value(icon_url));

  // While the signed-in account's organisation link names the company with a local name, the
  // cloud keeps its name: a changed name in the input is not stored, the other fields are, and
  // the answer shows the link's name.
  testing::write_file(data_dir() / "state" / "cloud-account.json", R"({"verified":true,"accountId":"acct_1"})");
  // Writes the file that links an organisation of the cloud to a local company. The name in the
  // cloud stays the same in each use, "Omega Cloud"; what varies is the company the link points at
  // and the local name.
  auto link = [&](std::string_view company, std::string_view local_name) {
    testing::write_file(
        data_dir() / "state" / "cloud" / "organization-link.json",
        fmt::format(R"({{"accountId":"acct_1","organizationId":"org_00000001",)"
                    R"("localCompanyId":"{}","name":"Omega Cloud","localName":"{}"}})",
                    company, local_name));
  };
  // Reads the column itself. It is needed beside the command's answer, because with a link in
  // place the two may show different names.
  auto stored_name = [&] {
    auto db = open_app_db();
    return db ? storage::first_column_text(
                    *db,
                    "SELECT name FROM company_profiles WHERE company_id = '" + company_id + "'")
              : std::string();
  };
  auto read_name = [&] {
    return ok("opc_get_company_profile", bj::object{{"companyId", company_id}}).at("name");
  };
  link(company_id, "Omega Local");
  bj::value linked =
      ok("opc_upsert_company_profile", profile({{"name", "Renamed"}, {"vision", "Next word"}}));
  ASSERT_TRUE(linked.is_object());
  // Three names are in play now: the one sent was dropped, the stored one is unchanged, and the
  // answer shows the local name of the link. The other field of the same request was stored.
  EXPECT_EQ(linked.at("name"), "Omega Local");
  EXPECT_EQ(linked.at("vision"), "Next word");
  EXPECT_EQ(stored_name(), "Omega Ltd");
  // Read back, the profile shows the cloud organisation's name over the stored one.
  EXPECT_EQ(read_name(), "Omega Cloud");
  EXPECT_EQ(stored_name(), "Omega Ltd");
  link("another-company", "Omega Local");
  // The link now points at another company, so it has no effect on this one. The stored name
  // shows, and a new name can be saved again.
  EXPECT_EQ(read_name(), "Omega Ltd");
  EXPECT_EQ(ok("opc_upsert_company_profile", profile({{"name", "Renamed"}})).at("name"),
            "Renamed");
  link(company_id, "  ");
  // A local name of blanks counts as none, and the save then stores the name that was sent.
  // Reading still shows the cloud's name, so the two directions go by different conditions.
  EXPECT_EQ(ok("opc_upsert_company_profile", profile({{"name", "Again"}})).at("name"), "Again");
  EXPECT_EQ(stored_name(), "Again");
  EXPECT_EQ(read_name(), "Omega Cloud");
  // An account that is not verified shows the stored name.
  testing::write_file(data_dir() / "state" / "cloud-account.json",
                      R"({"verified":false,"accountId":"acct_1"})");
  // The same link is still on disk, and just the account has changed. The link counts for a
  // verified account alone, and without one the stored name is shown.
  EXPECT_EQ(read_name(), "Again");
  testing::write_file(data_dir() / "state" / "cloud-account.json",
                      R"({"verified":true,"accountId":"acct_1"})");

  set_read_only(true);
  // The two uploads are refused under their own names. The file itself is fine, as it was accepted
  // earlier in the test.
  EXPECT_EQ(refused("opc_upload_company_logo", logo_args(picture)),
            "当前处于只读模式，已阻止写操作: opc.company_profile.upload_logo");
  EXPECT_EQ(refused("opc_upload_project_icon", icon_args(picture)),
            "当前处于只读模式，已阻止写操作: opc.project.upload_icon");
  EXPECT_EQ(refused("opc_company_create", input({{"name", "Later"}})),
            "当前处于只读模式，已阻止写操作: opc.company.create");
  set_read_only(false);
  const bj::value text_logo = ok("opc_upload_company_logo", logo_args(fake));
  ASSERT_TRUE(text_logo.is_object());
  EXPECT_EQ(testing::read_file(std::string(text_logo.at("logoUrl").as_string())),
            "plain text in a picture's name");
}

// Reads the workspace of a project in three states of the catalog: empty, with one entry, and with
// a second one whose evidence is incomplete. The catalog rows are inserted by hand, with the entry
// as JSON text in one column.
TEST_F(CompanyProjectsChannelTest, TheFounderProgramsWorkspaceIsReadForAProject) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Founders"}})).at("id").as_string());
  bj::value project = ok("opc_project_create", input({{"companyId", company_id}, {"name", "F"}}));
  const std::string project_id(project.at("id").as_string());
  bj::value empty =
      ok("founder_program_workspace_get", bj::object{{"projectId", " " + project_id}});
  ASSERT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.at("generatedAt").as_string().ends_with("+00:00")) << empty;
  // The time of the answer is different in each run. After its form has been checked it is
  // replaced by a fixed value, so that the rest of the object can be compared as a whole.
  empty.as_object()["generatedAt"] = "t";
  EXPECT_EQ(empty, bj::parse(fmt::format(
                       R"({{"projectId":"{}","profile":null,"rows":[],"counts":{{"programs":0,)"
                       R"("verified":0,"applicationCases":0,"packets":0}},"generatedAt":"t",)"
                       R"("readOnly":true}})",
                       project_id)));

  // The text is used twice: as the stored entry and as the expected answer, so the entry must come
  // back with the values it went in with. It contains no single quote, which allows it to stand
  // inside an SQL text without further treatment.
  const std::string entry =
      R"({"id":"yc:1","schemaVersion":1,"slug":"y","name":"YC","operator":"Y",)"
      R"("lifecycleStatus":"verified","officialUrl":"https://y.example","applicationUrl":null,)"
      R"("openStatus":{"status":"known","value":true,"evidenceRefs":["e1"]},)"
      R"("deadline":{"status":"unknown","value":null,"evidenceRefs":[]},)"
      R"("funding":{"status":"unknown","value":null,"evidenceRefs":[]},)"
      R"("dilution":{"status":"unknown","value":null,"evidenceRefs":[]},)"
      R"("residency":{"status":"unknown","value":null,"evidenceRefs":[]},)"
      R"("eligibility":{"status":"unknown","value":null,"evidenceRefs":[]},"evidence":[],)"
      R"("verifiedAt":null,"verifier":null,"confidence":0.5,"snapshotDigest":"d",)"
      R"("changeSummary":null})";
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO founder_program_catalog_entries (id, schema_version, slug, name, operator, "
        "lifecycle_status, official_url, snapshot_digest, program_json, created_at, updated_at) "
        "VALUES ('yc:1', 1, 'y', 'YC', 'Y', 'verified', 'https://y.example', 'd', '{}', 'c', 'u')",
        entry)));
  }
  bj::value one = ok("founder_program_workspace_get", bj::object{{"projectId", project_id}});
  ASSERT_TRUE(one.is_object());
  // The project has no case for this entry yet, so the second member of the row is null. The
  // counts follow the catalog for programs and verified ones, and the project for cases.
  EXPECT_EQ(one.at("rows"), bj::parse("[{\"program\":" + entry + ",\"applicationCase\":null}]"));
  EXPECT_EQ(one.at("counts"),
            bj::parse(R"({"programs":1,"verified":1,"applicationCases":0,"packets":0})"));

  // A source that does not say whether it is the operator's own reads as not official.
  {
    // The second entry is made from the first by replacing text. The lengths 6 and 13 are those of
    // the searched pieces with their quotes and brackets. The second search cannot hit
    // "evidenceRefs", because the closing quote stands directly behind "evidence".
    std::string second = entry;
    second.replace(second.find(R"("yc:1")"), 6, R"("yc:2")");
    second.replace(second.find(R"("evidence":[])"), 13,
                   R"("evidence":[{"id":"e1","sourceType":"page","title":"T","url":"u",)"
                   R"("publisher":"Y","accessedAt":"a","summary":"s"}])");
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO founder_program_catalog_entries (id, schema_version, slug, name, operator, "
        "lifecycle_status, official_url, snapshot_digest, program_json, created_at, updated_at) "
        "VALUES ('yc:2', 1, 'y2', 'YC2', 'Y', 'verified', 'https://y.example', 'd', '{}', 'c', "
        "'u')",
        second)));
  }
  bj::value two = ok("founder_program_workspace_get", bj::object{{"projectId", project_id}});
  ASSERT_TRUE(two.is_object()) << two;
  ASSERT_EQ(two.at("rows").as_array().size(), 2u) << two;
  // Two members are in the answer that the stored evidence does not have: "official" as false and
  // "coveredFields" as an empty list. The others are passed on.
  EXPECT_EQ(two.at("rows").as_array()[1].at("program").at("evidence"),
            bj::parse(R"([{"id":"e1","sourceType":"page","title":"T","url":"u","publisher":"Y",)"
                      R"("official":false,"accessedAt":"a","coveredFields":[],"summary":"s"}])"));

  // Three different faults: an id of blanks, an id that no project has, and no id at all. The last
  // one is found while the arguments are decoded and has the longer message.
  EXPECT_EQ(refused("founder_program_workspace_get", bj::object{{"projectId", "  "}}),
            "project_id_required");
  EXPECT_EQ(refused("founder_program_workspace_get", bj::object{{"projectId", "nope"}}),
            "project_not_found");
  EXPECT_EQ(refused("founder_program_workspace_get", bj::object{}),
            "invalid args `projectId` for command `founder_program_workspace_get`: command "
            "founder_program_workspace_get missing required key projectId");
}

// Sets up a profile, the cases and the packets for a project in one call and then calls again. The
// second call must find everything in place, so the ids, times and states from the first answer
// are kept and compared.
TEST_F(CompanyProjectsChannelTest, FounderProgramDogfoodInitializesAProjectAndRepeatsQuietly) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Dogfood"}})).at("id").as_string());
  const std::string project_id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "D"}}))
          .at("id")
          .as_string());
  // The id comes with a blank in front and a tab behind it. The answer gives it without either.
  bj::value first =
      ok("founder_program_dogfood_initialize", bj::object{{"projectId", " " + project_id + "\t"}});
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first.at("projectId"), bj::value(project_id));
  EXPECT_EQ(first.at("readOnly"), true);
  EXPECT_EQ(first.at("counts"),
            bj::parse(R"({"programs":20,"verified":20,"applicationCases":20,"packets":5})"));

  const bj::object& profile = first.at("profile").as_object();
  std::vector<std::string> keys;
  for (const auto& member : profile) keys.emplace_back(member.key());
  // The keys are collected into a vector to compare their order as well. The same is done for the
  // evidence further down.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "schemaVersion", "tenantId", "companyId",
                                            "projectId", "revision", "status", "fields", "digest",
                                            "createdBy", "createdAt", "updatedAt", "archivedAt"}));
  EXPECT_EQ(profile.at("revision"), 1);
  EXPECT_EQ(profile.at("createdBy"), "nuvra-dogfood");
  EXPECT_EQ(profile.at("fields").as_array()[0],
            bj::parse(R"({"key":"company.name","value":"Nuvra","status":"confirmed",)"
                      R"("sourceRefs":["organization:nuvra"],"confirmedBy":"nuvra-founder",)"
                      R"("confirmedAt":"2026-10-09T00:00:00Z","measuredAt":null,)"
                      R"("sensitivity":"internal","required":true})"));
  // This is a field without a value: it has no source and nobody who confirmed it, and it is not
  // required. It stands beside the first field, which is confirmed, so both forms of the record
  // are covered.
  EXPECT_EQ(profile.at("fields").as_array()[6],
            bj::parse(R"({"key":"team.founderEquity","value":null,"status":"missing",)"
                      R"("sourceRefs":[],"confirmedBy":null,"confirmedAt":null,)"
                      R"("measuredAt":null,"sensitivity":"restricted","required":false})"));
  // The stored revision text keeps each field's keys in the field record's order.
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    const std::string stored = storage::first_column_text(
        *db, "SELECT fields_json FROM startup_profile_revisions WHERE project_id = '" + project_id +
                 "'");
    // The beginning of the text is compared as it is stored, without parsing. This is the
    // strictest test of the order of keys, and it also shows that no blanks are written between
    // them.
    EXPECT_TRUE(stored.starts_with(
        R"([{"key":"company.name","value":"Nuvra","status":"confirmed",)"
        R"("sourceRefs":["organization:nuvra"],"confirmedBy":"nuvra-founder",)"
        R"("confirmedAt":"2026-10-09T00:00:00Z","measuredAt":null,"sensitivity":"internal",)"
        R"("required":true},)"))
        << stored;
  }

  // Rows by name without regard to case; a packet case names its live document.
  const bj::array& rows = first.at("rows").as_array();
  // The digits come first, and the second name begins with a small letter. By plain byte order a
  // capital "A" would stand before a small "a", so the second and third rows would change places
  // if case counted.
  EXPECT_EQ(rows[0].at("program").at("name"), "500 Global Eurasia");
  EXPECT_EQ(rows[1].at("program").at("name"), "a16z speedrun");
  EXPECT_EQ(rows[2].at("program").at("name"), "Afore Alpha");
  // The benchmark's evidence item as the catalog keeps it: its operator as publisher, the
  // covered fields of its topics in order ("cohort" covers none).
  const bj::object& evidence = rows[0].at("program").at("evidence").as_array()[0].as_object();
  std::vector<std::string> evidence_keys;
  for (const auto& member : evidence) evidence_keys.emplace_back(member.key());
  EXPECT_EQ(evidence_keys,
            (std::vector<std::string>{"id", "sourceType", "title", "url", "publisher", "official",
                                      "accessedAt", "coveredFields", "summary"}));
  EXPECT_EQ(bj::value(evidence),
            bj::parse(R"({"id":"500-global-eurasia-official","sourceType":"official_program_page",)"
                      R"("title":"500 Global Eurasia program page",)"
                      R"("url":"https://500.co/accelerators","publisher":"500 Global",)"
                      R"("official":true,"accessedAt":"2026-10-09T00:00:00Z",)"
                      R"("coveredFields":["openStatus","eligibility","residency","deadline",)"
                      R"("funding","dilution"],)"
                      R"("summary":"Official evidence reviewed for 500 Global Eurasia program page."})"));
  std::size_t packets = 0;
  for (const bj::value& row : rows) {
    const bj::value& c = row.at("applicationCase");
    // Each row joins a program with the project's case for it. The ids on both sides must agree,
    // or a case would be shown with the wrong program.
    EXPECT_EQ(c.at("programEntryId"), row.at("program").at("id"));
    // Just some of the cases have a packet, five of the twenty. Those without one are passed over,
    // and those with one must wait for the founder's decision.
    if (c.at("packetArtifactId").is_null()) continue;
    ++packets;
    EXPECT_EQ(c.at("state"), "founder_review");
    EXPECT_TRUE(c.at("packetArtifactId").as_string().starts_with("founder-program-packet-"));
  }
  EXPECT_EQ(packets, 5u);

  // Again: the same profile, cases and packets.
  bj::value second = ok("founder_program_dogfood_initialize", bj::object{{"projectId", project_id}});
  ASSERT_TRUE(second.is_object()) << second;
  EXPECT_EQ(second.at("profile"), first.at("profile"));
  // The rows are compared pair by pair, which relies on both answers having the same order.
  // Unchanged ids and creation times show that the cases were found again and not made anew.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bj::value& before = rows[i].at("applicationCase");
    const bj::value& after = second.at("rows").as_array()[i].at("applicationCase");
    EXPECT_EQ(after.at("id"), before.at("id"));
    EXPECT_EQ(after.at("createdAt"), before.at("createdAt"));
    EXPECT_EQ(after.at("packetArtifactId"), before.at("packetArtifactId"));
    EXPECT_EQ(after.at("state"), before.at("state"));
  }
  // The plain read gives the same counts as the first call. Had the second call added anything,
  // the numbers would be higher here.
  EXPECT_EQ(ok("founder_program_workspace_get", bj::object{{"projectId", project_id}}).at("counts"),
            first.at("counts"));

  EXPECT_EQ(refused("founder_program_dogfood_initialize", bj::object{{"projectId", " "}}),
            "project_id_required");
  EXPECT_EQ(refused("founder_program_dogfood_initialize", bj::object{{"projectId", "nope"}}),
            "project_not_found");
  EXPECT_EQ(refused("founder_program_dogfood_initialize", bj::object{}),
            "invalid args `projectId` for command `founder_program_dogfood_initialize`: command "
            "founder_program_dogfood_initialize missing required key projectId");
}

// Asks for each action whether a member may do it in a project. The decision depends on the mode
// of the project's tenant and not on the action, so the same five cases must give the same answers
// for each of the six actions.
TEST_F(CompanyProjectsChannelTest, MemberAdmissionFollowsTheTenantModeForEveryAction) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Acme"}})).at("id").as_string());
  const std::string local_id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Local"}}))
          .at("id")
          .as_string());
  // The second project is made like the first and then moved to another tenant in the table. The
  // mode of that tenant is stored with blanks around it and still must not be taken for the local
  // one.
  const std::string team_id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Team"}}))
          .at("id")
          .as_string());
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    // The second project belongs to a tenant of another mode.
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
        "('tenant-team', 'team', 'Team', ' team_cloud ', 'x', 'x'); "
        "UPDATE projects SET tenant_id = 'tenant-team' WHERE id = '{}'",
        team_id)));
  }
  // The answer written whole, keys in their order.
  const auto admission = [](bool allowed, std::string_view action, bj::value ref) {
    // Builds the answer for both decisions and turns it into text. Comparing texts checks the
    // order of the keys too, which comparing objects would not do. A refusal has no role, and
    // instead it says how to get out of the situation.
    return bj::serialize(bj::object{
        {"schemaVersion", 1},
        {"decision", allowed ? "allow" : "deny"},
        {"action", action},
        {"memberRole", allowed ? bj::value("owner") : bj::value(nullptr)},
        {"sourceOfTruth", allowed ? "local_single_user" : "unresolved"},
        {"projectionState", allowed ? "current" : "unresolved"},
        {"membershipRevision", nullptr},
        {"projectRef", std::move(ref)},
        {"reasonCode",
         allowed ? "work_scope_membership_allowed" : "work_scope_membership_unresolved"},
        {"recoveryAction",
         allowed ? bj::value(nullptr) : bj::value("connect_or_sync_membership")},
        {"requiresCapabilityApproval", false}});
  };
  for (const char* action : {"read_workspace", "start_execution", "write_project",
                             "manage_scheduled_task", "publish_share",
                             "promote_organization_skill"}) {
    struct Case {
      bj::value project;
      std::string answer;
    };
    // An allowed project, one of the other tenant, one that does not exist, a blank id and no id.
    // The reference names the trimmed id even for an unknown project, and it is null when there is
    // no id to name.
    const Case cases[] = {
        {bj::value("  " + local_id + " "), admission(true, action, bj::value("project:" + local_id))},
        {bj::value(team_id), admission(false, action, bj::value("project:" + team_id))},
        {bj::value(" nope "), admission(false, action, bj::value("project:nope"))},
        {bj::value("  "), admission(false, action, nullptr)},
        {bj::value(nullptr), admission(false, action, nullptr)},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(bj::serialize(ok("project_member_admission_resolve",
                                 input({{"projectId", c.project}, {"action", action}}))),
                c.answer)
          << action << " " << bj::serialize(c.project);
    }
  }
  // The record as the array of its fields.
  EXPECT_EQ(ok("project_member_admission_resolve",
               bj::object{{"input", bj::array{local_id, "publish_share"}}})
                .at("decision"),
            "allow");
  // The list of actions is closed. An unknown one is refused when the record is decoded, so there
  // is no decision to deny it, and the same holds for a request without an action.
  const std::string bad = refused("project_member_admission_resolve",
                                  input({{"projectId", local_id}, {"action", "delete_project"}}));
  EXPECT_TRUE(bad.starts_with("invalid args `input` for command "
                              "`project_member_admission_resolve`: unknown variant `delete_project`"))
      << bad;
  EXPECT_TRUE(refused("project_member_admission_resolve", input({{"projectId", local_id}}))
                  .starts_with("invalid args `input` for command "
                               "`project_member_admission_resolve`: missing field `action`"));
}

// Where a project's files live when its own root is blank: the managed default, or, for any
// other mode (letter case counts), the refusal that names the project.
TEST_F(CompanyProjectsChannelTest, ABlankRootFallsBackToTheManagedFolderOnly) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Roots"}})).at("id").as_string());
  const std::string id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Blank"}}))
          .at("id")
          .as_string());
  // The flag says whether the request has to fail with the message about the folder. A root can be
  // blank or absent altogether, and both are tried with the managed mode.
  struct Case {
    const char* root;  // nullptr: no root at all
    const char* mode;
    bool refused;
  };
  const Case cases[] = {
      {"   ", "managed", false},
      {nullptr, "managed", false},
      {nullptr, "Managed", true},
      {"  ", "external", true},
  };
  for (const Case& c : cases) {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    auto update =
        db->prepare("UPDATE projects SET workspace_root = ?1, workspace_mode = ?2 WHERE id = ?3");
    ASSERT_TRUE(update);
    // A null pointer has to be stored as SQL NULL and not as an empty text. The choice between the
    // two bindings keeps the case without a root apart from the one with blanks.
    ASSERT_TRUE(c.root ? update->bind_text(1, c.root) : update->bind_null(1));
    ASSERT_TRUE(update->bind_text(2, c.mode));
    ASSERT_TRUE(update->bind_text(3, id));
    ASSERT_TRUE(update->run());
    // A whole record is decoded first; then the command finds the project's folder before it
    // looks for the material set.
    const std::string error = refused(
        "accept_image_material_candidate",
        input({{"operationId", "op-root"},
               {"projectId", id},
               {"setId", "no-such-set"},
               {"expectedRevision", 1},
               {"source", bj::object{{"kind", "material_revision_evidence"},
                                     {"setId", "no-such-set"},
                                     {"revision", 1},
                                     {"referenceId", "ref"}}},
               {"clientKey", "root-1"},
               {"targetRole", "pose"},
               {"mode", "append"}}));
    const std::string no_root = "project " + id + " has no workspace root";
    // The request fails in each case, since the material set does not exist. What counts is the
    // reason: when a folder was found, the error must be another one than this text, and when none
    // was found it must be exactly this.
    EXPECT_EQ(error == no_root, c.refused) << c.mode << ": " << error;
    // Makes sure that the request was refused at all. Without it a request that succeeded would
    // pass the check above for the cases in which the folder is found.
    EXPECT_NE(error, "<ok>");
  }
}

// One HOME, no NUVRA_WORK_ROOT, data directories one after another: a try-out folder named by
// either variable keeps its work files inside itself, so the profile's default workspace stays
// the profile installation's and every one of them stores a chat thread; the profile's own
// folder named by variable finds its project again.
TEST_F(CompanyProjectsChannelTest, EachDataDirectoryChatsInADefaultWorkspaceOfItsOwn) {
  // The workspace of the profile is worked out from the home folder once and compared in each
  // round, because the other data directories must not change it.
  const fs::path home = temp_path() / "home";
  const fs::path profile_workspace = home / "Nuvra" / "Projects" / "default-workspace";
  env_.unset("NUVRA_WORK_ROOT");
  struct Case {
    const char* what;
    const char* variable;  // nullptr: neither data directory variable is set
    fs::path data;
    fs::path workspace;
  };
  // The order of the rows matters. The first one has no variable and creates the profile's
  // project, which the others are compared with. The last names the same folder in another
  // spelling, with a "." in the path and a slash at the end, and must be recognised as the
  // profile's own.
  const Case cases[] = {
      {"the profile's own", nullptr, home / ".Nuvra", profile_workspace},
      {"a try-out folder", "NUVRA_DATA_DIR", temp_path() / "try",
       temp_path() / "try" / "Nuvra" / "Projects" / "default-workspace"},
      {"the second variable", "TESSAROLY_MANAGER_DIR", temp_path() / "manager",
       temp_path() / "manager" / "Nuvra" / "Projects" / "default-workspace"},
      {"the profile's own by name", "NUVRA_DATA_DIR", home / "." / ".Nuvra" / "",
       profile_workspace},
  };
  std::string profile_project;
  int thread = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are removed at the start of each round, so that none is left from the round
    // before. They are set before the desktop starts, since it inherits the environment at that
    // moment.
    env_.unset("NUVRA_DATA_DIR");
    env_.unset("TESSAROLY_MANAGER_DIR");
    if (c.variable != nullptr) env_.set(c.variable, c.data.string());
    start_desktop();
    if (HasFatalFailure()) return;
    // Each round uses a thread id of its own, "t1" to "t4". The first and the last round share a
    // data directory, and equal ids would meet in the same database.
    const std::string id = "t" + std::to_string(++thread);
    ok("upsert_chat_thread", input({{"threadId", id},
                                    {"sourceSessionKey", id},
                                    {"source", "chat_v2"},
                                    {"title", c.what},
                                    {"pinned", false},
                                    {"status", "active"}}));
    const bj::object* project = nullptr;
    const bj::array listed = projects();
    for (const bj::value& p : listed) {
      if (p.at("slug") == "default-workspace") project = &p.as_object();
    }
    ASSERT_NE(project, nullptr) << bj::serialize(listed);
    const fs::path root(std::string(project->at("workspaceRoot").as_string()));
    // The two paths may be spelled differently, above all in the last round. They are brought into
    // a canonical form before they are compared, which also works when a part does not exist.
    EXPECT_EQ(fs::weakly_canonical(root), fs::weakly_canonical(c.workspace));
    const bj::value manifest = bj::parse(testing::read_file(c.workspace / "project.nuvra.json"));
    EXPECT_EQ(manifest.at("projectId"), project->at("id"));
    const std::string project_id(project->at("id").as_string());
    // Remembers the project of the round without a variable. It is filled in the first round,
    // before any comparison with it is made.
    if (c.variable == nullptr) profile_project = project_id;
    if (c.workspace == profile_workspace) {
      EXPECT_EQ(project_id, profile_project);
    }
    // The profile's workspace still names the profile's project.
    const bj::value profile_manifest =
        bj::parse(testing::read_file(profile_workspace / "project.nuvra.json"));
    // Checked in every round, also after a desktop with another data directory has run. If that
    // one had taken over the profile's workspace, the manifest would now name its project.
    EXPECT_EQ(profile_manifest.at("projectId").as_string(), profile_project);
    // The program is stopped in an orderly way here and must end with code 0 within ten seconds.
    // The next round starts another one, perhaps on the same folder, so the old process has to be
    // gone.
    EXPECT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
    pid_ = -1;
  }
}

// The desktop's app.db gives the organization profile its columns in the order of the steps
// that add them: the goal currency, then the stamps of the compliance step.
TEST_F(CompanyProjectsChannelTest, TheProfileTableTakesItsColumnsInTheOrderOfItsSteps) {
  start_desktop();
  // A command is answered before the table is looked at. The answer comes from the database, so it
  // is open and its tables are laid out by then.
  ASSERT_TRUE(ok("opc_company_list", bj::object{}).is_array());
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  auto s = db->prepare("SELECT name FROM pragma_table_info('company_profiles') ORDER BY cid");
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::string> columns;
  while (*s->step() == storage::StepResult::kRow) columns.push_back(s->column_text(0));
  // The order is that of the column numbers. The currency stands behind the two times and apart
  // from the goal it belongs to, and the three columns after it came later still. A table made in
  // one step with another order would fail here.
  EXPECT_EQ(columns,
            (std::vector<std::string>{"id", "tenant_id", "company_id", "name", "logo_url", "vision",
                                      "primary_business", "description", "stage", "annual_goal",
                                      "created_at", "updated_at", "annual_goal_currency",
                                      "created_by", "updated_by", "archived_at"}));
}

// The approval records of the app.db the desktop migrated are kept as their store lays them
// out: the project after the request's own columns, a company to every request, the payload an
// empty object unless given, and the three indexes by company scope, trigger and project; a
// request without a company is refused, and the desktop still lists and decides the others.
TEST_F(CompanyProjectsChannelTest, ApprovalRecordsKeepTheirLaidOutTableAndIndexes) {
  start_desktop();
  projects();  // the local tenant, its owner and the default company
  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  const struct {
    const char* query;
    const char* expected;
  } rows[] = {
      {"SELECT group_concat(name || CASE WHEN \"notnull\" THEN '!' ELSE '' END || "
       "coalesce('=' || dflt_value, ''), ',') FROM pragma_table_info('approval_records')",
       "id,tenant_id!,company_id!,scope_kind!,scope_id!,trigger_kind!,status!,requested_by!,"
       "approved_by,decision_comment,payload_json!='{}',requested_at!,decided_at,expires_at,"
       "created_at!,updated_at!,project_id"},
      {"SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END, ',') FROM "
       "pragma_index_xinfo('idx_approval_records_company_scope') WHERE key = 1",
       "company_id,scope_kind,scope_id,status,requested_at DESC"},
      {"SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END, ',') FROM "
       "pragma_index_xinfo('idx_approval_records_trigger_status') WHERE key = 1",
       "trigger_kind,status,requested_at DESC"},
      {"SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END, ',') FROM "
       "pragma_index_xinfo('idx_approval_records_company_project_status') WHERE key = 1",
       "company_id,project_id,status,requested_at DESC"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_approval_records_tenant_requested'",
       "0"},
      {"SELECT COUNT(*) FROM schema_migrations WHERE version = "
       "'0016_approval_records_project_id'",
       "1"},
  };
  for (const auto& r : rows) EXPECT_EQ(storage::first_column_text(*db, r.query), r.expected);

  // The statement leaves out the company and gives everything else that must not be null. SQLite
  // then refuses it with a message that names the column.
  Status orphan = db->exec(
      "INSERT INTO approval_records (id, tenant_id, scope_kind, scope_id, trigger_kind, status, "
      "requested_by, requested_at, created_at, updated_at) SELECT 'approval-x', t.id, "
      "'company', 'c', 'manual_review', 'pending', u.id, 'r', 'x', 'x' FROM tenants t, users u "
      "LIMIT 1");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "NOT NULL constraint failed: approval_records.company_id");
  // This one names a company, and leaves out the payload. Its default, an empty object, is what
  // the listing has to answer below. The rows of tenant, user and company are joined, so a company
  // must exist already.
  ASSERT_TRUE(db->exec(
      "INSERT INTO approval_records (id, tenant_id, company_id, scope_kind, scope_id, "
      "trigger_kind, status, requested_by, requested_at, created_at, updated_at) SELECT "
      "'approval-y', t.id, c.id, 'company', c.id, 'manual_review', 'pending', u.id, "
      "'2026-01-01T00:00:00+00:00', 'x', 'x' FROM tenants t, users u, companies c LIMIT 1"));
  // Just the second record is listed, which also shows that nothing of the refused one was kept.
  const bj::value listed = ok("opc_approval_record_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  EXPECT_EQ(listed.at(0).at("payloadJson"), bj::object{});
  EXPECT_EQ(ok("opc_approval_record_update_status",
               bj::object{{"id", "approval-y"}, {"status", "approved"}})
                .at("status"),
            "approved");
}

// A roles table as an earlier build left it, with no keys on a role's template and draft and
// a role naming a template and a draft that are not there: the desktop keeps every role (its
// reporting line and the project it owns too), a link that points nowhere reads as none, a link
// that holds stays, and from then on the table itself refuses a link to nothing.
TEST_F(CompanyProjectsChannelTest, AnEarlierRolesTableKeepsEveryRoleAndOnlyTheLinksThatHold) {
  // First a current database is filled, then the desktop is stopped, and the roles table is
  // rebuilt in its earlier form by hand. The next start has to bring it back to the current
  // layout. The company, the lead and the project are made with commands, since they have to be
  // ordinary records.
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Atlas"}})).at("id").as_string());
  const std::string lead_id(
      ok("opc_company_role_create", input({{"companyId", company_id}, {"title", "Lead"}}))
          .at("id")
          .as_string());
  const std::string site_id(
      ok("opc_project_create", input({{"companyId", company_id}, {"name", "Site"}}))
          .at("id")
          .as_string());
  {
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    add_scout_template(*db);
  }
  // The lead gets a link to a template that exists. It is the link that must come through the
  // change, in contrast to the two of the role inserted later.
  ok("opc_company_role_update_template", input({{"id", lead_id}, {"roleTemplateId", "tpl"}}));
  // The desktop has to be gone before its table is replaced. An orderly stop with code 0 also
  // gives it the chance to finish its work on the database.
  EXPECT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
  pid_ = -1;
  {
    // The connection lives in this block alone, so it is closed before the desktop is started
    // again and brings the table up to date.
    auto db = open_app_db();
    ASSERT_TRUE(db) << db.error().text();
    // Foreign keys are switched off before BEGIN, because SQLite ignores that setting inside a
    // transaction. The rows are copied with SELECT *, so the columns must come in the same order
    // as in the current table; the two added by ALTER TABLE come last for that reason. Deleting
    // the row from schema_migrations makes the step count as not done yet. The role 'role-gone'
    // then names a template and a draft that do not exist, and it reports to the lead.
    ASSERT_TRUE(db->exec(fmt::format(
        "PRAGMA foreign_keys = OFF;"
        "BEGIN;"
        "CREATE TABLE company_roles_earlier (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, "
        "company_id TEXT NOT NULL, role_template_id TEXT, source_draft_id TEXT, slug TEXT NOT "
        "NULL, title TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '', mission_md TEXT NOT NULL "
        "DEFAULT '', operating_rules_md TEXT NOT NULL DEFAULT '', success_metrics_md TEXT NOT "
        "NULL DEFAULT '', headcount_mode TEXT NOT NULL, status TEXT NOT NULL, config_json TEXT "
        "NOT NULL DEFAULT '{{}}', created_by TEXT NOT NULL, updated_by TEXT NOT NULL, created_at "
        "TEXT NOT NULL, updated_at TEXT NOT NULL, archived_at TEXT, UNIQUE (company_id, slug), "
        "FOREIGN KEY (tenant_id) REFERENCES tenants(id), FOREIGN KEY (company_id) REFERENCES "
        "companies(id), FOREIGN KEY (created_by) REFERENCES users(id), FOREIGN KEY (updated_by) "
        "REFERENCES users(id));"
        "ALTER TABLE company_roles_earlier ADD COLUMN reports_to_role_id TEXT;"
        "ALTER TABLE company_roles_earlier ADD COLUMN department_id TEXT;"
        "INSERT INTO company_roles_earlier SELECT * FROM company_roles;"
        "DROP TABLE company_roles;"
        "ALTER TABLE company_roles_earlier RENAME TO company_roles;"
        "CREATE INDEX idx_company_roles_company_status ON company_roles(company_id, status, "
        "updated_at DESC);"
        "CREATE INDEX idx_company_roles_template ON company_roles(tenant_id, role_template_id, "
        "updated_at DESC);"
        "CREATE INDEX idx_company_roles_reports_to ON company_roles(company_id, "
        "reports_to_role_id, updated_at DESC);"
        "DELETE FROM schema_migrations WHERE version = "
        "'0134_company_role_template_and_draft_keys';"
        "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, "
        "source_draft_id, slug, title, summary, headcount_mode, status, created_by, updated_by, "
        "created_at, updated_at, reports_to_role_id) SELECT 'role-gone', tenant_id, company_id, "
        "'tpl-gone', 'draft-gone', 'writer', 'Writer', 'writes', 'single_agent', 'active', "
        "created_by, updated_by, created_at, updated_at, id FROM company_roles WHERE id = '{0}';"
        "UPDATE projects SET owner_role_id = 'role-gone' WHERE id = '{1}';"
        "COMMIT;",
        lead_id, site_id)));
  }
  start_desktop();
  const bj::value roles =
      ok("opc_company_role_list", bj::object{{"query", {{"companyId", company_id}}}});
  ASSERT_TRUE(roles.is_array()) << bj::serialize(roles);
  // Two roles, the lead and the inserted one. The role with the broken links must not be dropped
  // for them.
  ASSERT_EQ(roles.as_array().size(), 2u) << bj::serialize(roles);
  const bj::object* writer = by_id(roles.as_array(), "role-gone");
  const bj::object* lead = by_id(roles.as_array(), lead_id);
  ASSERT_TRUE(writer && lead) << bj::serialize(roles);
  // The two links that led nowhere are null now. The other values, with the reporting line among
  // them, came through the rebuilding of the table, and so did the lead's link to the existing
  // template.
  EXPECT_EQ(writer->at("roleTemplateId"), nullptr);
  EXPECT_EQ(writer->at("sourceDraftId"), nullptr);
  EXPECT_EQ(writer->at("reportsToRoleId"), bj::value(lead_id));
  EXPECT_EQ(writer->at("title"), "Writer");
  EXPECT_EQ(writer->at("summary"), "writes");
  EXPECT_EQ(lead->at("roleTemplateId"), "tpl");
  // The project the role owns still names it.
  const bj::array listed = projects({{"companyId", company_id}});
  const bj::object* site = by_id(listed, site_id);
  ASSERT_TRUE(site) << bj::serialize(listed);
  // The project refers to the role by its id. If the table had been replaced with foreign keys in
  // force, this reference could have been lost or could have stood in the way.
  EXPECT_EQ(site->at("ownerRoleId"), "role-gone");

  auto db = open_app_db();
  ASSERT_TRUE(db) << db.error().text();
  // Lists the foreign keys of the two columns with the tables they lead to, in the form
  // "column>table". The inner query sorts them, because the order in which SQLite reports the keys
  // is not the point.
  EXPECT_EQ(storage::first_column_text(
                *db,
                "SELECT group_concat(\"from\" || '>' || \"table\", ' ') FROM (SELECT * FROM "
                "pragma_foreign_key_list('company_roles') WHERE \"from\" IN "
                "('role_template_id', 'source_draft_id') ORDER BY \"from\")"),
            "role_template_id>role_templates source_draft_id>opc_drafts");
  // Whether keys are enforced is a setting of the connection and not of the file. It is switched
  // on here explicitly, so that the update below is judged by the table's keys.
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON"));
  Status dangling =
      db->exec("UPDATE company_roles SET role_template_id = 'tpl-gone' WHERE id = 'role-gone'");
  // The update sets the same dangling template that the earlier table had accepted. It must fail
  // now, and for the reason of the key, so the text of the error is looked at as well.
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().text().find("FOREIGN KEY constraint failed"), std::string::npos)
      << dangling.error().text();
}

}  // namespace
}  // namespace nuvra
