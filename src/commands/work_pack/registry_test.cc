// The work pack registry: package checks, immutable versions, the uninstall guard, and writers
// in several processes at once or killed half way.
#include "commands/work_pack/registry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::work_pack {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Builds a small valid package without title, publisher or manifest. The "b" key stands before "a"
// on purpose, so a digest over sorted keys differs from one over the text as written. The extra
// text changes the content while id and version stay the same.
bj::value package(std::string_view id, std::string_view version, std::string_view extra = "") {
  auto v = json::parse(fmt::format(
      R"({{"schemaVersion":"nuvra.workpack.package.v1","kind":"workpack_package","id":"{}",)"
      R"("version":"{}","workflows":[{{"b":1,"a":"{}"}}]}})",
      id, version, extra));
  return std::move(*v);
}

// Leaves source, trust and receipt unset, so the install takes the default local source.
WorkPackPackageInstallInput input_of(bj::value p) {
  WorkPackPackageInstallInput in;
  in.package = std::move(p);
  return in;
}

class WorkPackRegistryTest : public testing::CommandTest {
 protected:
  fs::path registry() const { return work_pack_root() / "registry.json"; }

  // A failed install is reported here and answers an empty result, so the calling test goes on
  // without reading a missing value.
  WorkPackInstallResult install(bj::value p) {
    auto r = install_work_pack(input_of(std::move(p)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : WorkPackInstallResult{};
  }
};

// The cases sit on both sides of each rule: 160 bytes against 161, and " .. ", which is refused
// only because trimming comes before the comparison with "..". An expected value of "" stands for
// a refusal, which is unambiguous since an empty segment is never accepted.
TEST_F(WorkPackRegistryTest, PathSegmentsAreCheckedAfterTrimming) {
  struct Case {
    std::string text;
    std::string accepted;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"  demo-pack_1.0 ", "demo-pack_1.0"},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), ""},
      {"..", ""},
      {".", ""},
      {" .. ", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"a b", ""},
      {"   ", ""},
      {"ä", ""},
  };
  for (const Case& c : cases) {
    auto r = validate_package_path_segment(c.text, "packageId");
    if (c.accepted.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "packageId 包含不安全字符");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.accepted);
    }
  }
}

// Each case fails at one particular check, and the exact message shows which one. They follow the
// order of the checks: shape, format, id, version, title, manifest, source and receipt.
TEST_F(WorkPackRegistryTest, BadPackagesAndSourcesAreRefusedBeforeAnythingIsWritten) {
  // The two format fields each later case needs to get past the format check, written without
  // braces so that more keys can follow.
  const std::string head =
      R"("schemaVersion":"nuvra.workpack.package.v1","kind":"workpack_package")";
  struct Case {
    std::string package;
    std::optional<std::string> source;
    std::optional<std::string> receipt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[]", {}, {}, "Work Pack 包必须是 JSON 对象"},
      {R"({"schemaVersion":"nuvra.workpack.package.v2","kind":"workpack_package"})",
       {},
       {},
       "不支持的 Work Pack 包格式"},
      {R"({"schemaVersion":"nuvra.workpack.package.v1"})", {}, {}, "不支持的 Work Pack 包格式"},
      {"{" + head + "}", {}, {}, "Work Pack 包缺少 id"},
      {"{" + head + R"(,"id":7,"version":"1"})", {}, {}, "Work Pack 包缺少 id"},
      {"{" + head + R"(,"id":"../x","version":"1"})", {}, {}, "packageId 包含不安全字符"},
      {"{" + head + R"(,"id":"p"})", {}, {}, "Work Pack 包缺少 version"},
      {"{" + head + R"(,"id":"p","version":"1/2"})", {}, {}, "version 包含不安全字符"},
      {"{" + head + R"(,"id":"p","version":"1","title":"  "})", {}, {}, "Work Pack 包缺少 title"},
      {"{" + head + R"(,"id":"p","version":"1","manifest":{"packageId":"p","version":"2"}})",
       {},
       {},
       "Work Pack manifest 与包版本不一致"},
      {"{" + head + R"(,"id":"p","version":"1","manifest":{"version":"1"}})",
       {},
       {},
       "Work Pack manifest 与包版本不一致"},
      {"{" + head + R"(,"id":"p","version":"1"})", "LOCAL_JSON", {}, "不支持的 Work Pack 来源"},
      {"{" + head + R"(,"id":"p","version":"1"})",
       "cloud",
       {},
       "云端 Work Pack 必须使用 Hub fetch receipt 安装"},
      {"{" + head + R"(,"id":"p","version":"1"})", "cloud", "  ",
       "云端 Work Pack 必须使用 Hub fetch receipt 安装"},
      // Signed out: the receipt check asks for the sign-in before it looks for the receipt.
      {"{" + head + R"(,"id":"p","version":"1"})", "cloud", "r-1",
       "Nuvra Cloud login is required to download or install Hub Work Packs"},
  };
  for (const Case& c : cases) {
    WorkPackPackageInstallInput in = input_of(*json::parse(c.package));
    in.source = c.source;
    in.hub_receipt_id = c.receipt;
    auto r = install_work_pack(in);
    ASSERT_FALSE(r) << c.package;
    EXPECT_EQ(r.error().text(), c.error) << c.package;
  }
  // Runs after all the cases: not one of them may have created even the root directory.
  EXPECT_FALSE(fs::exists(work_pack_root()));
}

// Follows one version through install, repeat, changed content, uninstall and return. The manual
// clock makes the timestamps exact, so whole records can be compared as text.
TEST_F(WorkPackRegistryTest, AVersionIsStoredOnceAndNeverChanges) {
  ManualClock clock(parse_rfc3339("2026-05-01T08:00:00.5+00:00").value());
  ScopedClockForTesting installed_clock(clock);
  WorkPackPackageInstallInput first = input_of(package("demo", "1.0.0"));
  // The outer spaces must vanish from the record's title but stay in the stored package and in its
  // digest, as the expected texts below show.
  first.package.as_object()["title"] = "  Demo pack ";
  first.package.as_object()["manifest"] =
      *json::parse(R"({"packageId":"demo","version":"1.0.0","integrity":{"manifestDigest":"m1"}})");
  first.source = "deep_link";
  first.source_ref = "  nuvra://pack  ";
  // The caller's claim must have no effect: the record expected below still says
  // "local_unverified".
  first.trust = "verified";
  auto made = install_work_pack(first);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->installed);
  EXPECT_FALSE(made->idempotent);
  // The text the digest is taken over, spelled out by hand: no spacing and keys ascending at every
  // level, so the workflow reads {"a":"","b":1} although the helper wrote "b" first.
  const std::string compact =
      R"({"id":"demo","kind":"workpack_package","manifest":{"integrity":{"manifestDigest":"m1"},)"
      R"("packageId":"demo","version":"1.0.0"},"schemaVersion":"nuvra.workpack.package.v1",)"
      R"("title":"  Demo pack ","version":"1.0.0","workflows":[{"a":"","b":1}]})";
  EXPECT_EQ(to_json_text(made->record),
            R"({"packageId":"demo","version":"1.0.0","title":"Demo pack","publisher":"local",)"
            R"("digest":"sha256:)" +
                sha256_hex_of_bytes(compact) +
                R"(","manifestDigest":"m1","source":"deep_link","sourceRef":"nuvra://pack",)"
                R"("trust":"local_unverified","status":"installed",)"
                R"("installedAt":"2026-05-01T08:00:00.500+00:00",)"
                R"("packagePath":"packages/demo/1.0.0/package.json",)"
                R"("updatedAt":"2026-05-01T08:00:00.500+00:00","instantiatedWorkflowId":null,)"
                R"("lastError":null,"hubReleaseId":null})");
  const fs::path file = work_pack_root() / "packages/demo/1.0.0/package.json";
  EXPECT_EQ(*json::parse(testing::read_file(file)), first.package);

  // A repetition answers the stored record and writes nothing.
  const std::string registry_bytes = testing::read_file(registry());
  const auto registry_time = fs::last_write_time(registry());
  // Moves the clock before the repetition, so a record stamped again would show 08:00:05.5 instead
  // of 08:00:00.5. The bytes and the file time compared below also rule out a rewrite with the
  // same content.
  clock.advance(std::chrono::seconds(5));
  auto again = install_work_pack(first);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->installed);
  EXPECT_TRUE(again->idempotent);
  EXPECT_EQ(to_json_text(again->record), to_json_text(made->record));
  EXPECT_EQ(testing::read_file(registry()), registry_bytes);
  EXPECT_EQ(fs::last_write_time(registry()), registry_time);

  // Same id and version with another title. This input is tried twice, while the version is
  // installed and again after its uninstall, and must be refused both times.
  WorkPackPackageInstallInput changed = first;
  changed.package.as_object()["title"] = "Other";
  EXPECT_EQ(install_work_pack(changed).error().text(), "同一 Work Pack 版本已安装，版本不可覆盖");

  // The spaces around the id show that uninstall trims its arguments just as install does.
  // Installed_at must keep the time of the first install.
  auto removed = uninstall_work_pack(" demo ", "1.0.0", false);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->status, "uninstalled");
  EXPECT_EQ(removed->installed_at, made->record.installed_at);
  EXPECT_TRUE(fs::exists(file)) << "uninstall keeps the package file";
  EXPECT_EQ(install_work_pack(changed).error().text(), "同一 Work Pack 版本已安装，版本不可覆盖");
  auto read = get_work_pack("demo", "1.0.0");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, first.package);

  // Coming back counts as an install, not as a repetition: installed_at takes the advanced clock,
  // five seconds after the first, while updated_at keeps its first value. The list must still hold
  // one record, not two.
  auto back = install_work_pack(first);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->installed);
  EXPECT_FALSE(back->idempotent);
  EXPECT_EQ(back->record.status, "installed");
  EXPECT_EQ(back->record.installed_at, "2026-05-01T08:00:05.500+00:00");
  EXPECT_EQ(back->record.updated_at, made->record.updated_at);
  auto listed = list_work_packs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(to_json_text((*listed)[0]), to_json_text(back->record));

  EXPECT_EQ(get_work_pack("demo", "2.0.0").error().text(), "找不到已安装的 Work Pack 版本");
  EXPECT_EQ(uninstall_work_pack("demo", "2.0.0", true).error().text(),
            "找不到要卸载的 Work Pack 版本");
  // The segment check comes before the lookup, so ".." gives the unsafe character message and not
  // the one for an unknown version.
  EXPECT_EQ(get_work_pack("..", "1").error().text(), "packageId 包含不安全字符");
}

// Puts a package file in place with no registry beside it, the state left by an install that
// stopped between its two writes.
TEST_F(WorkPackRegistryTest, ALeftOverPackageFileIsReusedOnlyWithTheSameContent) {
  const fs::path file = work_pack_root() / "packages/p/1/package.json";
  testing::write_file(file, json::write(package("p", "1", "other"), json::Style::kPretty));
  // The left-over file has the same id and version but another workflow value, so its digest
  // differs and the install stops before a registry is written.
  EXPECT_EQ(install_work_pack(input_of(package("p", "1"))).error().text(),
            "同一 Work Pack 版本已存在不同内容，拒绝覆盖");
  EXPECT_FALSE(fs::exists(registry()));
  // Same value, other formatting: the digest is taken over the value, so the file is kept.
  testing::write_file(file, json::write(package("p", "1"), json::Style::kCompact));
  auto made = install_work_pack(input_of(package("p", "1")));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->installed);
  // An install writes the pretty form, so finding the compact text unchanged proves that the
  // existing file was kept and not written again.
  EXPECT_EQ(testing::read_file(file), json::write(package("p", "1"), json::Style::kCompact));
}

TEST_F(WorkPackRegistryTest, ListingSortsByIdThenVersionNumbers) {
  // Installed out of order, so the result cannot come from the order of insertion. Plain text
  // order would put "1.10.0" ahead of "1.9.0".
  for (auto [id, version] : {std::pair{"b", "1.0"},
                             {"a", "1.10.0"},
                             {"a", "1.9.0"},
                             {"a", "1.9.0-rc.1"},
                             {"a", "01.9"}}) {
    install(package(id, version));
  }
  auto listed = list_work_packs();
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& r : *listed) order.push_back(r.package_id + "@" + r.version);
  EXPECT_EQ(order,
            (std::vector<std::string>{"a@01.9", "a@1.9.0", "a@1.9.0-rc.1", "a@1.10.0", "b@1.0"}));
}

TEST_F(WorkPackRegistryTest, UninstallIsRefusedWhileAnUnarchivedInstanceUsesTheVersion) {
  // The migrations create the tables that the instance rows and package bindings below are
  // inserted into.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  install(package("p", "1"));
  // No package bindings at all: nothing uses the version.
  ASSERT_TRUE(uninstall_work_pack("p", "1", false));
  install(package("p", "1"));
  {
    // The connection lives only in this block, so it is closed before uninstall opens its own.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    for (const char* id : {"i1", "i2", "i3", "i4"}) {
      domain::company::testing::TestWorkPackInstance w;
      w.id = id;
      w.tenant_id = tenant->tenant_id;
      if (w.id == "i3") w.archived_at = "2026-01-01";
      ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*c, w));
    }
    // One binding per instance; i4 uses another version, i3 is archived.
    ASSERT_TRUE(c->exec(
        "INSERT INTO work_pack_instance_packages VALUES ('i1','p','1','d','local_json','t'), "
        "('i2','p','1','d','local_json','t'), ('i3','p','1','d','local_json','t'), "
        "('i4','p','2','d','local_json','t')"));
  }
  // Of the four bindings only i1 and i2 count: i3 is archived and i4 is bound to version 2, which
  // gives the 2 in the message.
  EXPECT_EQ(uninstall_work_pack("p", "1", false).error().text(),
            "work_pack_package_in_use: 2 个工作包实例仍在使用这个版本，请先归档或升级它们");
  // The same two instances still use the version; force alone makes the difference.
  auto forced = uninstall_work_pack("p", "1", true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(forced->status, "uninstalled");
}

// Runs the four registry commands by name with JSON arguments, so it covers the argument names and
// the form of the answers as well as the bodies.
TEST_F(WorkPackRegistryTest, CommandsAnswerThroughTheTable) {
  const std::string pkg = json::write(package("cmd", "1.0"));
  auto made = call("work_pack_registry_install",
                   R"({"input":{"package":)" + pkg + R"(,"trust":"trusted"}})");
  ASSERT_TRUE(made.ok) << made.error();
  // The second call leaves out the trust field and is still a repetition, because only the package
  // goes into the digest.
  auto repeat = call("work_pack_registry_install", R"({"input":{"package":)" + pkg + "}}");
  ASSERT_TRUE(repeat.ok);
  EXPECT_NE(repeat.json.find(R"("installed":false,"idempotent":true)"), std::string::npos);
  // The answer must equal the installed text exactly, even though the file in between was written
  // in the pretty form.
  EXPECT_EQ(call("work_pack_registry_get", R"({"packageId":"cmd","version":"1.0"})").json, pkg);
  // No force is given, so this also shows that the argument may be left out.
  auto removed = call("work_pack_registry_uninstall", R"({"packageId":"cmd","version":"1.0"})");
  ASSERT_TRUE(removed.ok) << removed.error();
  EXPECT_NE(removed.json.find(R"("status":"uninstalled")"), std::string::npos);
  auto listed = call("work_pack_registry_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_NE(listed.json.find(R"("trust":"local_unverified")"), std::string::npos);
}

// Every record the registry lists has its package file, and the file holds that digest.
void expect_registry_sound() {
  // Parsing is the first check: a registry cut off in the middle of a write would fail here. Only
  // listed records are followed, so a package file without a record does not count as damage.
  auto file = read_work_pack_registry();
  ASSERT_TRUE(file) << file.error().text();
  for (const auto& r : file->records) {
    const fs::path path = work_pack_root() / r.package_path;
    ASSERT_TRUE(fs::exists(path)) << r.package_path;
    auto parsed = json::parse(testing::read_file(path));
    ASSERT_TRUE(parsed) << r.package_path;
    EXPECT_EQ(work_pack_package_digest(*parsed).value(), r.digest) << r.package_path;
  }
}

// Environment variables that carry the pack id and the number of versions from the kill test to
// its child process.
constexpr const char* kInstallerPack = "NUVRA_TEST_WORK_PACK_INSTALLER_ID";
constexpr const char* kInstallerCount = "NUVRA_TEST_WORK_PACK_INSTALLER_COUNT";

// Installs the versions 0 to count - 1 of `id`: "ok", or the first refusal.
std::string install_versions(const std::string& id, int count) {
  // Goes in order and stops at the first refusal. A version that is already installed is not a
  // refusal, so a run over versions left by an earlier one passes through them.
  for (int i = 0; i < count; ++i) {
    auto installed = install_work_pack(input_of(package(id, std::to_string(i))));
    if (!installed) return installed.error().text();
  }
  return "ok";
}

// The installer the kill test below: this program again, on the test's data folder, with the
// command families registered as the fixture has them, installing the versions the test names
// and ending without cleaning up.
TEST(WorkPackInstallerChild, Run) {
  // In an ordinary run this test is skipped; it does its work only when another test starts this
  // program as a child.
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  testing::CommandHarness harness;
  const std::string id = std::getenv(kInstallerPack);
  const int count = std::atoi(std::getenv(kInstallerCount));
  // Said only after the harness is up, so the parent's delay before the kill starts once set-up is
  // done and not while the process is still starting.
  testing::say_probe_ready();
  EXPECT_EQ(install_versions(id, count), "ok");
}

// One of the installers released together, each with a pack of its own.
TEST(WorkPackInstallerRace, Run) {
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  testing::CommandHarness harness;
  // The process id gives each child a pack of its own, so every install must add a record and none
  // can pass as a repetition.
  const std::string id = "p" + std::to_string(::getpid());
  testing::answer_race([&] { return install_versions(id, 1); });
}

// Each of the 60 rounds starts an installer, kills it after a random delay and checks what is on
// disk. SIGKILL cannot be caught, so the child gets no chance to finish a write or clean up.
TEST_F(WorkPackRegistryTest, InstallsKilledAtRandomLeaveASoundRegistry) {
  // The fixed seed gives the same series of delays in every run, though the point each kill hits
  // still depends on timing.
  std::mt19937 random(42);
  const fs::path log = temp_path() / "installer.log";
  for (int round = 0; round < 60; ++round) {
    // Only three pack ids are used in turn, so round 3 works on "killed-0" again and meets the
    // records and left-over files of round 0. With 1000 versions to install, the child has plenty
    // left to do when the kill comes.
    const testing::StartedProbe child = testing::start_test_child(
        "WorkPackInstallerChild.Run", log.string(),
        {{kInstallerPack, "killed-" + std::to_string(round % 3)}, {kInstallerCount, "1000"}});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << testing::read_file_if_present(log).value_or("");
    // A delay from 0 to 19'999 microseconds, so just under 20 milliseconds at most.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child.pid, SIGKILL);
    // Waits until the child has really ended, so the check below does not read while it is still
    // writing.
    testing::wait_exit_code(child.pid);
    expect_registry_sound();
  }
  // And the registry still takes installs after all that.
  install(package("after", "1"));
  expect_registry_sound();
}

// Eight children install at the same time into one data directory. If two of them read the
// registry before either wrote it, the later write would drop the other's record and the list
// would hold fewer than eight.
TEST_F(WorkPackRegistryTest, EightProcessesInstallingAtOnceLoseNoRecord) {
  const fs::path log = temp_path() / "installers.log";
  const std::vector<std::string> answers =
      testing::race_in_children(8, "WorkPackInstallerRace.Run", log.string());
  // Each child answers "ok" or its first refusal; on a mismatch the children's log is added to the
  // message.
  EXPECT_EQ(answers, std::vector<std::string>(8, "ok"))
      << testing::read_file_if_present(log).value_or("");
  auto listed = list_work_packs();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 8u);
  // The count alone would miss a record with a missing or wrong package file, so each one is
  // checked against its file too.
  expect_registry_sound();
}

}  // namespace
}  // namespace nuvra::commands::work_pack
