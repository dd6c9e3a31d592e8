// Skills opened, edited, switched off and removed, and the template market, through head-less
// nuvra_desktop's outside test channel: a save survives a kill and a restart, and templates
// synced from a loopback market install from a local folder, a gzip tar (".TGZ", upper-case
// digest, blank mirrors), a zip made by the real zip, and git after an archive's 404, each with
// its progress events; the sync report names the one source that failed.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::read_text;
using testing::write_skill;
using testing::write_text;

constexpr std::string_view kProgress = "skills-template-install-progress";

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
// The market test uses this to publish a digest in upper case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Fixture for tests that need to kill and restart the program on the same data folder, or to
// follow the progress events of an install.
class SkillMarketDesktopTest : public nuvra::testing::DesktopChannelTest {
 protected:
  SkillMarketDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  fs::path skills_dir() const { return data_dir() / "components" / "skills"; }

  // SIGKILL gives the program no chance to write anything on its way out, so whatever a test finds
  // afterwards was already on disk. The old process is reaped before the new one starts on the
  // same data.
  void restart() {
    ::kill(pid_, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid_);
    pid_ = -1;
    start_desktop();
  }

  // "stage/status/message" of each progress event since the last call, in order.
  std::vector<std::string> progress() {
    // Works on the messages that earlier calls left in the channel's seen list. Calling it and
    // dropping the result therefore clears the way for the next install's events.
    std::vector<std::string> out;
    auto& seen = channel().seen;
    for (; scanned_ < seen.size(); ++scanned_) {
      const bj::object& o = seen[scanned_].as_object();
      const bj::value* event = o.if_contains("event");
      // Answers to calls and events with other names share the list, so anything that is not the
      // install progress event is passed over.
      if (!event || !event->is_string() || event->as_string() != kProgress) continue;
      const bj::value* raw = o.if_contains("payload");
      // The payload may come as JSON text or as a ready value; both end up as one object to read
      // from.
      bj::value p = raw->is_string() ? bj::parse(raw->as_string()) : *raw;
      out.push_back(std::string(p.at("stage").as_string()) + "/" +
                    std::string(p.at("status").as_string()) + "/" +
                    std::string(p.at("message").as_string()));
    }
    return out;
  }

  std::string file_bytes(const fs::path& path) { return read_text(path); }

  // Index of the first message progress() has not looked at yet. It moves past skipped messages
  // too, so no message is examined twice.
  std::size_t scanned_ = 0;
};

// Follows one skill through install, edit, disable, enable and removal. The restarts sit right
// after the edit and the disable, so the checks behind them read what was stored and not what the
// program still held in memory.
TEST_F(SkillMarketDesktopTest, DetailEditSwitchAndRemoveAcrossARestart) {
  write_skill(temp_path() / "deck", "Deck", "Builds decks");
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  start_desktop();
  ok("install_skill_from_local", bj::object{{"localPath", (temp_path() / "deck").string()}});
  bj::value detail = ok("get_skill_detail", bj::object{{"skillId", "Deck"}});
  EXPECT_EQ(detail.at("entry").at("id").as_string(), "deck");
  EXPECT_TRUE(detail.at("validationWarnings").as_array().empty());

  const std::string content = "---\nname: Deck Pro\ndescription: Other\n---\nNew body\n";
  detail = ok("save_skill_md", bj::object{{"skillId", "deck"}, {"content", content}});
  // The saved front matter says "Other", yet the entry keeps the description it was installed
  // with. The name does follow the new text, as the check for "Deck Pro" shows.
  EXPECT_EQ(detail.at("entry").at("description").as_string(), "Builds decks");
  restart();
  detail = ok("get_skill_detail", bj::object{{"skillId", "deck"}});
  EXPECT_EQ(detail.at("skillMd").as_string(), content);
  EXPECT_EQ(detail.at("entry").at("name").as_string(), "Deck Pro");
  // There was one save, so there is one backup, and its note marks it as made before the edit.
  ASSERT_EQ(detail.at("versions").as_array().size(), 1u);
  EXPECT_EQ(detail.at("versions").at(0).at("note").as_string(), "编辑前自动备份");

  EXPECT_EQ(ok("set_skill_enabled", bj::object{{"skillId", "deck"}, {"enabled", false}}),
            bj::value("技能已禁用"));
  // The switch has to survive a kill just as the edit did, so the flag is read back from a fresh
  // process.
  restart();
  EXPECT_FALSE(ok("get_all_skills", bj::object{}).at(0).at("enabled").as_bool());
  EXPECT_EQ(ok("set_skill_enabled", bj::object{{"skillId", "deck"}, {"enabled", true}}),
            bj::value("技能已启用"));

  // The mode file is changed under the running program, and the very next call obeys it. The
  // refusal has to come before any deletion, so SKILL.md is checked as well as the message.
  write_text(data_dir() / "state" / "operations" / "system-mode.json", R"({"readOnly":true})");
  EXPECT_EQ(refused("remove_skill", bj::object{{"skillId", "deck"}}),
            "当前处于只读模式，已阻止写操作: skills.remove");
  EXPECT_TRUE(fs::exists(skills_dir() / "deck" / "SKILL.md"));
  write_text(data_dir() / "state" / "operations" / "system-mode.json", R"({"readOnly":false})");
  // A blank id gets its own error, different from the one for an id that matches no skill.
  EXPECT_EQ(refused("remove_skill", bj::object{{"skillId", " "}}), "技能 ID 无效");
  // The id matches without regard to case, and the message carries the display name from the
  // edited SKILL.md instead of the id.
  EXPECT_EQ(ok("remove_skill", bj::object{{"skillId", "DECK"}}), bj::value("技能 Deck Pro 已删除"));
  EXPECT_FALSE(fs::exists(skills_dir() / "deck"));
  EXPECT_EQ(refused("get_skill_detail", bj::object{{"skillId", "deck"}}), "技能不存在");

  // No gateway package is installed: nothing to scan or deploy. The six built-in skills the
  // first listing brought in are the enabled ones left, and none reaches the gateway.
  EXPECT_EQ(ok("scan_openclaw_builtin_skills", bj::object{}), bj::array());
  // The slug ".." is answered like any unknown name; it is not followed as a path.
  EXPECT_EQ(refused("deploy_builtin_skill", bj::object{{"slug", ".."}}), "未找到内置技能: ..");
  EXPECT_EQ(ok("sync_skills_to_openclaw", bj::object{}),
            bj::value("已同步 0 / 6 个启用技能到 OpenClaw"));

  // The source folder is still there after the removal, since the install worked on a copy. Opened
  // as an external skill, its id is built from the adapter and the folder name, codex:deck, and
  // the entry is read-only.
  detail = ok("get_external_skill_detail",
              bj::object{{"path", (temp_path() / "deck").string()}, {"adapter", "codex"}});
  EXPECT_EQ(detail.at("entry").at("id").as_string(), "codex:deck");
  EXPECT_TRUE(detail.at("entry").at("readOnly").as_bool());
}

// Builds one template for each way of getting a skill, syncs them from a loopback market and
// installs them in turn. The order matters: the first sync must see a failing index, the second a
// working one, and the installs need the templates that the second sync brought in.
TEST_F(SkillMarketDesktopTest, MarketSyncThenInstallsFromEachSource) {
  nuvra::testing::FakeOAuthServer server;
  // A gzip tar and a zip of one skill folder each, made by the real tools.
  write_skill(temp_path() / "tgz" / "pack-main", "Tar Skill", "From a tarball");
  // Both archives hold a top folder called pack-main, so the skill names in SKILL.md are what
  // tells the two installs apart.
  write_skill(temp_path() / "zip" / "pack-main", "Zip Skill", "From a zip");
  const fs::path tgz = temp_path() / "pack.tgz";
  const fs::path zip = temp_path() / "pack.zip";
  // The -C option makes pack-main the top entry of the archive, without the temporary path in
  // front of it. The zip below gets the same layout by changing into the folder first.
  ASSERT_EQ(std::system(("tar -czf '" + tgz.string() + "' -C '" + (temp_path() / "tgz").string() +
                         "' pack-main")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("cd '" + (temp_path() / "zip").string() + "' && zip -qr '" + zip.string() +
                         "' pack-main")
                            .c_str()),
            0);
  // Kept in a variable because the same bytes are both served and hashed for the template's
  // checksum.
  const std::string tgz_bytes = file_bytes(tgz);
  server.route("/files/PACK.TGZ", {200, "application/gzip", tgz_bytes});
  server.route("/files/pack.zip", {200, "application/zip", file_bytes(zip)});
  // A bare repository for the git fallback.
  const fs::path work = temp_path() / "work";
  fs::create_directories(work);
  testing::test_git({"init", "-q", "-b", "main"}, work);
  // The skill sits two folders down, so the clone is of use only together with the repoSubdir
  // given in the index.
  write_skill(work / "skills" / "cloned", "Cloned", "From git");
  testing::test_git({"add", "-A"}, work);
  testing::test_git({"commit", "-q", "-m", "c"}, work);
  // A bare clone carries what was committed, which is why the add and commit come first.
  const fs::path bare = temp_path() / "bare.git";
  testing::test_git({"clone", "-q", "--bare", work.string(), bare.string()}, temp_path());
  write_skill(temp_path() / "local-repo", "Local", "From a folder");

  const std::string origin = server.origin();
  // Each record leads to a different path: a plain folder, a checked tar, an unchecked zip, a
  // missing archive with a repository behind it, and a missing archive with no repository either.
  // The tar record also carries blank mirrors and spaces around its address and digest, all of
  // which the install has to cope with.
  bj::array index{
      bj::object{
          {"id", "t-local"}, {"name", "Local"}, {"repoUrl", (temp_path() / "local-repo").string()}},
      bj::object{{"id", "t-tar"},
                 {"name", "Tar"},
                 {"category", "writing"},
                 {"tags", bj::array{"x"}},
                 {"mirrorArchiveUrls", bj::array{"", "  "}},
                 {"archiveUrl", " " + origin + "/files/PACK.TGZ "},
                 {"checksumSha256", "  " + upper(sha256_hex_of_bytes(tgz_bytes)) + " "}},
      bj::object{{"id", "t-zip"}, {"name", "Zip"}, {"archiveUrl", origin + "/files/pack.zip"}},
      bj::object{{"id", "t-git"},
                 {"name", "Git"},
                 {"archiveUrl", origin + "/files/missing.zip"},
                 {"repoUrl", "file://" + bare.string()},
                 {"repoSubdir", "skills/cloned"}},
      bj::object{{"id", "t-broken"},
                 {"name", "Broken"},
                 {"archiveUrl", origin + "/files/missing.zip"},
                 {"repoUrl", "file://" + (temp_path() / "nowhere.git").string()}},
  };
  // Index entries are whole template records: the keys each case leaves to the defaults.
  for (bj::value& entry : index) {
    // A key is added only where the record lacks it, so t-tar keeps its category "writing" while
    // t-zip gets "tools".
    const bj::object defaults{{"description", ""}, {"category", "tools"},   {"tags", bj::array{}},
                              {"repoUrl", ""},     {"recommended", false},  {"installCount", 0},
                              {"heatScore", 0},    {"updatedAt", "2026-01-01"}};
    for (const auto& kv : defaults) {
      if (!entry.as_object().contains(kv.key())) entry.as_object()[kv.key()] = kv.value();
    }
  }
  // The OpenClaw source fails all three ways at first (maker index, static index, walk).
  server.route("/maker/skills/index.json", {500, "application/json", "{}"});
  // With the first source failing, this single item is what the first sync has to work with.
  server.route("/claw/api/skills",
               {200, "application/json",
                R"({"data":[{"slug":"hub-one","repo":"https://github.com/o/r"}]})"});
  // All four addresses point at the loopback server and are set before the start, so the program
  // takes them up. Nothing is routed under /api or /raw, which makes the static index and the
  // folder walk fail too.
  env_.set("NUVRA_ENDPOINT_SKILLS_MAKER", origin + "/maker");
  env_.set("NUVRA_ENDPOINT_GITHUB_API", origin + "/api");
  env_.set("NUVRA_ENDPOINT_GITHUB_RAW", origin + "/raw");
  env_.set("NUVRA_ENDPOINT_CLAWHUB", origin + "/claw");
  start_desktop();

  // No sync has run yet, so there is no report to give. The catalogue is already filled from the
  // built-in defaults.
  EXPECT_TRUE(ok("get_skill_templates_sync_report", bj::object{}).is_null());
  EXPECT_EQ(ok("get_skill_templates", bj::object{}).at(0).at("id").as_string(),
            "nuvra-video-shorts");
  // The six office skills that ship with the program, in the default catalogue and in every
  // catalogue a market sync brings.
  struct Office {
    // The title is expected as the template's first tag, while its name is the id; installs and
    // heat are the exact numbers the catalogue must show.
    std::string id, title;
    std::int64_t installs, heat;
  };
  const Office office[] = {
      {"nuvra-word", "Word 文件审阅", 0, 0},  {"nuvra-docx", "Word 文档处理", 130, 76},
      {"nuvra-ppt", "PPT 文稿处理", 125, 75}, {"nuvra-pptx", "PowerPoint 文件编辑", 0, 0},
      {"nuvra-pdf", "PDF 文档处理", 150, 80}, {"nuvra-xlsx", "Excel 表格处理", 136, 77}};
  // Returns a pointer into the list it was given, or null if the id is absent. The list must
  // outlive the pointer, so callers pass a named value and not the result of a call.
  const auto find_template = [](const bj::value& list, const std::string& id) -> const bj::value* {
    for (const bj::value& t : list.as_array())
      if (t.at("id") == id.c_str()) return &t;
    return nullptr;
  };
  const bj::value defaults = ok("get_skill_templates", bj::object{});
  for (const Office& o : office) {
    const bj::value* t = find_template(defaults, o.id);
    // ASSERT and not EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(t, nullptr) << o.id;
    EXPECT_EQ(t->at("name"), o.id.c_str());
    EXPECT_EQ(t->at("category"), "效率办公");
    EXPECT_EQ(t->at("tags").at(0), o.title.c_str()) << o.id;
    EXPECT_EQ(t->at("builtinRelativePath"), ("skills/" + o.id).c_str());
    EXPECT_EQ(t->at("updatedAt"), "2026-12-04");
    EXPECT_EQ(t->at("recommended"), true);
    EXPECT_EQ(t->at("installCount"), o.installs) << o.id;
    EXPECT_EQ(t->at("heatScore"), o.heat) << o.id;
  }
  EXPECT_EQ(find_template(defaults, "nuvra-xlsx")->at("tags"),
            (bj::array{"Excel 表格处理", "Excel", "Excel 工作簿处理", "表格", "数据处理"}));
  // A string where a boolean belongs is turned down while the arguments are read, before any sync
  // starts.
  EXPECT_TRUE(refused("sync_skill_templates", bj::object{{"force", "yes"}})
                  .starts_with("invalid args `force` for command `sync_skill_templates`"));
  // One source fails and the other succeeds, and the call as a whole still succeeds: the failure
  // shows up in that source's own line of the report.
  bj::value report = ok("sync_skill_templates_report", bj::object{{"force", true}});
  const bj::array& lines = report.at("sourceReports").as_array();
  ASSERT_EQ(lines.size(), 2u) << bj::serialize(report);
  EXPECT_EQ(lines.at(0).at("source").as_string(), "openclaw/skills");
  EXPECT_FALSE(lines.at(0).at("success").as_bool());
  EXPECT_TRUE(lines.at(1).at("success").as_bool());
  // The item counts once under "data" and once in the walk over every object of the answer.
  EXPECT_EQ(lines.at(1).at("count").as_int64(), 2);
  EXPECT_FALSE(report.at("usedCache").as_bool());
  // The report is kept: asking for it later gives the same value the sync returned.
  EXPECT_EQ(ok("get_skill_templates_sync_report", bj::object{}), report);

  // Routing the same path again replaces the 500 answer, so the next forced sync finds a working
  // index.
  server.route("/maker/skills/index.json", {200, "application/json", bj::serialize(index)});
  bj::value list = ok("sync_skill_templates", bj::object{{"force", true}});
  EXPECT_TRUE(std::any_of(list.as_array().begin(), list.as_array().end(),
                          [](const bj::value& t) { return t.at("id") == "t-zip"; }));
  for (const Office& o : office) EXPECT_NE(find_template(list, o.id), nullptr) << o.id;
  // The five index records are counted once each; the built-in office skills in the list are not
  // part of this number.
  EXPECT_EQ(ok("get_skill_templates_sync_report", bj::object{})
                .at("sourceReports")
                .at(0)
                .at("count")
                .as_int64(),
            5);
  (void)progress();

  // Earlier events were dropped just above, so the list compared below is the whole story of this
  // install. A local folder has no download step.
  bj::value local = ok("install_skill_from_template", bj::object{{"templateId", "t-local"}});
  EXPECT_EQ(local.at("name").as_string(), "Local");
  EXPECT_EQ(progress(), (std::vector<std::string>{"resolve_template/running/正在解析模板来源",
                                                  "write_skill/running/正在从本地仓库写入技能文件",
                                                  "sync_openclaw/running/正在同步技能到 OpenClaw",
                                                  "completed/success/模板安装完成：Local"}));

  // The name comes from the SKILL.md inside the archive, the category from the template record.
  // Success also shows that the upper-case digest with spaces around it was accepted.
  bj::value tar = ok("install_skill_from_template", bj::object{{"templateId", "t-tar"}});
  EXPECT_EQ(tar.at("name").as_string(), "Tar Skill");
  EXPECT_EQ(tar.at("category").as_string(), "writing");
  // There is one download event, for the trimmed archive address: the blank mirrors were skipped
  // without being tried.
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "resolve_template/running/正在解析模板来源",
                            "download_archive/running/正在下载归档: " + origin + "/files/PACK.TGZ",
                            "write_skill/running/归档已下载，正在写入技能文件",
                            "sync_openclaw/running/正在同步技能到 OpenClaw",
                            "completed/success/模板安装完成：Tar Skill"}));

  // This template has no checksum, and the archive installs without one. Its events are dropped
  // afterwards so that the git case starts from an empty list.
  EXPECT_EQ(
      ok("install_skill_from_template", bj::object{{"templateId", "t-zip"}}).at("name").as_string(),
      "Zip Skill");
  (void)progress();

  bj::value cloned = ok("install_skill_from_template", bj::object{{"templateId", "t-git"}});
  EXPECT_EQ(cloned.at("name").as_string(), "Cloned");
  // The download is announced first and the clone follows once the archive is missing. The size is
  // asserted because steps[1] and steps[2] are read directly.
  const std::vector<std::string> steps = progress();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[1], "download_archive/running/正在下载归档: " + origin + "/files/missing.zip");
  EXPECT_EQ(steps[2], "git_clone/running/正在执行 Git clone 安装");

  // Template ids are compared exactly, unlike skill ids, where "DECK" finds deck.
  EXPECT_EQ(refused("install_skill_from_template", bj::object{{"templateId", "T-LOCAL"}}),
            "模板不存在");
  // Every source failing: the error, and the last event says so.
  const std::string broken =
      refused("install_skill_from_template", bj::object{{"templateId", "t-broken"}});
  const std::vector<std::string> failed = progress();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "failed/error/模板安装失败：" + broken);

  // Skills that ship with the program carry a marker file in their folder and are left out here.
  // The four names that remain also show that the broken template left no entry behind.
  std::vector<std::string> names;
  const bj::value all = ok("get_all_skills", bj::object{});
  for (const bj::value& e : all.as_array()) {
    if (!fs::exists(fs::path(std::string(e.at("path").as_string())) / ".nuvra-bundled-skill")) {
      names.push_back(std::string(e.at("name").as_string()));
    }
  }
  // Sorted because the order of the listing is not what is being tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cloned", "Local", "Tar Skill", "Zip Skill"}));
  bj::value status = ok("get_skills_sync_status", bj::object{});
  // A lower bound, since enabled skills that ship with the program add to the four installed here.
  EXPECT_GE(status.at("enabledSkills").as_int64(), 4);
}

// The market diagnostics: both sources probed in order with their own Accept headers and the
// head alone awaited; an answer of any status is a result, a source that does not answer is one
// too, and a proxy setting that does not parse refuses before anything is sent.
TEST_F(SkillMarketDesktopTest, MarketConnectivityProbesBothSourcesInOrder) {
  nuvra::testing::FakeOAuthServer server;
  // A 204 without a body counts as a success and a 404 does not, although both are answers that
  // carry a status code.
  server.route("/api/repos/openclaw/skills/contents/skills", {204, "application/json", ""});
  server.route("/claw/api/skills", {404, "application/json", "{}"});
  const std::string origin = server.origin();
  env_.set("NUVRA_ENDPOINT_GITHUB_API", origin + "/api");
  env_.set("NUVRA_ENDPOINT_CLAWHUB", origin + "/claw");
  env_.set("NUVRA_ENDPOINT_SKILLS_MAKER", origin + "/maker");
  env_.set("NUVRA_ENDPOINT_GITHUB_RAW", origin + "/raw");
  start_desktop();
  bj::value report = ok("test_skill_market_connectivity", bj::object{});
  // A boost::json object keeps its keys in insertion order, so comparing the vectors checks the
  // order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : report.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ranAt", "items"}));
  const bj::array& items = report.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  for (const bj::value& item : items) {
    keys.clear();
    for (const auto& kv : item.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "url", "success", "statusCode",
                                              "latencyMs", "message"}));
    // The time differs from run to run, so just its type is checked.
    EXPECT_TRUE(item.at("latencyMs").is_number());
  }
  EXPECT_EQ(items[0].at("source"), "openclaw/skills");
  // The address in the report includes the query, while the fake server's routes are given by path
  // alone.
  EXPECT_EQ(items[0].at("url"),
            bj::value(origin + "/api/repos/openclaw/skills/contents/skills?ref=main"));
  EXPECT_EQ(items[0].at("success"), true);
  EXPECT_EQ(items[0].at("statusCode"), 204);
  EXPECT_EQ(items[0].at("message"), "连接成功");
  EXPECT_EQ(items[1].at("url"), bj::value(origin + "/claw/api/skills?sort=downloads"));
  EXPECT_EQ(items[1].at("success"), false);
  EXPECT_EQ(items[1].at("statusCode"), 404);
  EXPECT_EQ(items[1].at("message"), "HTTP 404 Not Found");
  const auto github = server.requests_to("/api/repos/openclaw/skills/contents/skills");
  // Exactly one request: a probe is not repeated.
  ASSERT_EQ(github.size(), 1u);
  EXPECT_EQ(github[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(github[0].header("User-Agent"), "Nuvra/1.1");
  // No credentials go out with the probe.
  EXPECT_EQ(github[0].header("Authorization"), "");
  const auto claw = server.requests_to("/claw/api/skills");
  ASSERT_EQ(claw.size(), 1u);
  EXPECT_EQ(claw[0].header("Accept"), "application/json");

  // A source with nobody listening: no status, the proxy hint, and the call still resolves.
  const std::uint16_t closed = [] {
    // The server lives until the lambda returns, so its port was free a moment ago and now has no
    // listener. A connection to it is refused quickly instead of waiting for a timeout.
    nuvra::testing::FakeOAuthServer gone;
    return gone.port();
  }();
  // The running program keeps the environment it was started with, so it has to be killed and
  // started again to see the new address.
  env_.set("NUVRA_ENDPOINT_CLAWHUB", "http://127.0.0.1:" + std::to_string(closed));
  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  report = ok("test_skill_market_connectivity", bj::object{});
  const bj::value& offline = report.at("items").at(1);
  EXPECT_EQ(offline.at("success"), false);
  // Null and not 0, which keeps "no answer" apart from a real status.
  EXPECT_TRUE(offline.at("statusCode").is_null());
  const std::string message(offline.at("message").as_string());
  // The middle of the message is the connection error itself, whose wording can vary, so only the
  // fixed start and end are compared.
  EXPECT_TRUE(message.starts_with("请求失败: ")) << message;
  EXPECT_TRUE(message.ends_with("。可在「设置 -> 安装与网络」配置代理后重试")) << message;
  // One source being down does not spoil the result of the other.
  EXPECT_EQ(report.at("items").at(0).at("success"), true);

  // Written while the program runs and picked up by the next call. The scheme gopher is not
  // accepted for a proxy.
  write_text(data_dir() / "state" / "install-settings.json", R"({"httpsProxy":"gopher://x"})");
  // The whole text is kept, because both sync commands below must refuse in exactly the same
  // words.
  const std::string refusal = refused("test_skill_market_connectivity", bj::object{});
  EXPECT_TRUE(refusal.starts_with("HTTPS 代理地址无效(gopher://x): ")) << refusal;
  // A market refresh builds the same client: the setting ends it before any source is asked
  // and before a report is written.
  EXPECT_EQ(refused("sync_skill_templates_report", bj::object{{"force", true}}), refusal);
  EXPECT_EQ(refused("sync_skill_templates", bj::object{{"force", true}}), refusal);
  EXPECT_TRUE(ok("get_skill_templates_sync_report", bj::object{}).is_null());
  EXPECT_TRUE(server.requests_to("/maker/skills/index.json").empty());
  // One request from the first probe and one from the probe after the restart. The three refused
  // calls added none.
  EXPECT_EQ(server.requests_to("/api/repos/openclaw/skills/contents/skills").size(), 2u);
}

}  // namespace
}  // namespace nuvra::commands::skills
