// `nuvra ops` as a process: the mode switch really blocks and frees guarded writes of both
// programs, the gates come before the guard, and refused commands change nothing.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "storage/read_only_guard.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Every test gets a fresh fixture object. The paths used below, work_root() and data_dir(), come
// from the base class, and the checks depend on the child commands working in those same
// directories.
class OpsProcessTest : public nuvra::testing::TestEnvironment {};

// Each run_nuvra call is a separate process, so the mode has to survive on disk between steps. The
// steps build on each other: switch on, see writes refused, try to leave without confirming,
// leave, then repeat the same writes successfully.
TEST_F(OpsProcessTest, ReadOnlyModeSetHereBlocksGuardedWritesUntilSwitchedOff) {
  auto shown = run_nuvra({"ops", "mode", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(json_of(shown.out).at("readOnly"), bj::value(false));

  ASSERT_EQ(run_nuvra({"ops", "mode", "--read-only", "true", "--json"}).exit_code, 0);
  // The guard of this process and of the next commands reads the state copy.
  EXPECT_TRUE(nuvra::storage::system_mode_is_read_only());
  // The refusal must name the guarded operation. That shows that the guard stopped the write and
  // not, for example, a bad key or value.
  auto set = run_nuvra({"config", "set", "a", "1", "--json"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_NE(set.err.find("config.save"), std::string::npos) << set.err;
  auto backup = run_nuvra({"ops", "db-backup", "--json"});
  EXPECT_EQ(backup.exit_code, 1);
  EXPECT_NE(backup.err.find("ops.db_backup"), std::string::npos) << backup.err;
  // A refused backup may not even create its directory, so the guard has to run before any file
  // system work.
  EXPECT_FALSE(fs::exists(work_root() / "Backups"));
  // The confirmation comes before the guard.
  EXPECT_EQ(error_code(run_nuvra({"ops", "db-retention", "--json"})), "confirm_required");
  // Diagnostics still read.
  EXPECT_EQ(run_nuvra({"ops", "db-diagnostics", "--json"}).exit_code, 0);

  // Turning read-only on needed no confirmation, but turning it off does. The state is read again
  // after the refusal to show that the mode did not move.
  auto refused = run_nuvra({"ops", "mode", "--read-only", "false", "--json"});
  EXPECT_EQ(error_code(refused), "confirm_required");
  EXPECT_TRUE(nuvra::storage::system_mode_is_read_only());
  auto preview = run_nuvra({"ops", "mode", "--read-only", "false", "--dry-run", "--json"});
  ASSERT_EQ(preview.exit_code, 0);
  // Boost.JSON compares objects without regard to key order, so this checks the preview's full
  // content but not its layout.
  EXPECT_EQ(json_of(preview.out),
            json_of(R"({"dryRun":true,"input":{"readOnly":false},"operation":"ops.mode",)"
                    R"("wouldChange":true})"));
  EXPECT_TRUE(nuvra::storage::system_mode_is_read_only());

  ASSERT_EQ(run_nuvra({"ops", "mode", "--read-only", "false", "--confirm"}).exit_code, 0);
  EXPECT_FALSE(nuvra::storage::system_mode_is_read_only());
  // The write refused earlier now succeeds with the same arguments, which ties the earlier failure
  // to the mode alone.
  EXPECT_EQ(run_nuvra({"config", "set", "a", "1"}).exit_code, 0);
  auto made = run_nuvra({"ops", "db-backup", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string path(json_of(made.out).at("backupPath").as_string());
  // rfind with position 0 can match only at the start, so a result of 0 means the path begins with
  // this prefix.
  EXPECT_EQ(path.rfind((work_root() / "Backups" / "app-db" / "app-db-").string(), 0), 0u) << path;
  // The fixed parts are "app-db-" (7) and ".db" (3). With 17 variable characters between them the
  // file name is 27 long.
  EXPECT_EQ(fs::path(path).filename().string().size(), std::string("app-db-.db").size() + 17);
}

// Source names are case sensitive, and when both options are wrong only the source is reported, as
// the third case shows with x and y.
TEST_F(OpsProcessTest, AuditNamesAreExactAndTheSourceIsReportedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--source", "Workflow"},
       "Invalid source value: Workflow (allowed: workflow, backup, template, skill, config, "
       "system, operations)"},
      {{"--source", "workflow", "--level", "fatal"},
       "Invalid level value: fatal (allowed: info, warning, error)"},
      {{"--source", "x", "--level", "y"},
       "Invalid source value: x (allowed: workflow, backup, template, skill, config, system, "
       "operations)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ops", "audit", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole message is compared, so the wording and the order of the allowed names are part of
    // what callers can rely on.
    EXPECT_EQ(json_of(r.err).at("error").at("message"), bj::value(c.message));
  }
  auto listed = run_nuvra({"ops", "audit", "--source", "config", "--limit", "5", "--json"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(json_of(listed.out).is_array());
}

// Exit code 2 marks arguments the parser rejects, while 1 marks a command that parsed and was then
// refused. Keep the two apart when adding cases.
TEST_F(OpsProcessTest, ParserRefusesValuesOutsideTheirForms) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ops", "mode", "--read-only", "yes"},
           {"ops", "db-retention", "--max-rows-per-table", "0x10", "--confirm"},
           {"ops", "db-retention", "--keep-recent-per-group", "-1", "--confirm"},
           {"ops", "assets", "--limit", "abc"}}) {
    EXPECT_EQ(run_nuvra(args).exit_code, 2) << args[1] << " " << args[2];
  }
  // A leading plus sign is a valid number, so this gets past the parser. Without --confirm the
  // command then stops with 1.
  EXPECT_EQ(run_nuvra({"ops", "db-retention", "--max-rows-per-table", "+5"}).exit_code, 1);
}

}  // namespace

namespace {

// The usage views read what the audit log holds this month; the export is guarded.
TEST_F(OpsProcessTest, UsageOverviewAndExportedReport) {
  {
    // The stream does not create missing directories, so they are made first. The inner scope
    // closes the file, which flushes the record before a child process reads it.
    fs::create_directories(data_dir() / "observability" / "operations");
    std::ofstream log(data_dir() / "observability" / "operations" / "audit-events.jsonl");
    // Whole seconds: the default window ends at the current second.
    const std::string at =
        nuvra::format_rfc3339(std::chrono::floor<std::chrono::seconds>(nuvra::now()));
    log << R"({"id":"a1","source":"config","level":"info","action":"config.save","summary":"s",)"
        << R"("detail":"latency_ms=20","payloadJson":null,"occurredAt":")" << at
        << R"(","relatedResourceId":null})"
        << "\n";
  }
  // The bare form and the explicit overview form must give the same figures.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ops", "usage", "--json"}, {"ops", "usage", "overview", "--json"}}) {
    auto r = run_nuvra(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const bj::value v = json_of(r.out);
    // The single record written above counts as 1 request and 900 estimated tokens.
    EXPECT_EQ(v.at("totalRequests"), 1);
    EXPECT_EQ(v.at("totalEstimatedTokens"), 900);
    // Key order is checked on the raw text, because comparing parsed objects would ignore it.
    EXPECT_LT(r.out.find("\"totalRequests\""), r.out.find("\"estimationBasis\""));
  }

  auto exported = run_nuvra({"ops", "usage", "export", "--format", "csv", "--json"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const bj::value result = json_of(exported.out);
  EXPECT_EQ(result.at("recordCount"), 1);
  const fs::path path(std::string(result.at("path").as_string()));
  EXPECT_EQ(path.parent_path(), work_root() / "Exports" / "Operations");
  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header.rfind("id,occurredAt,source,", 0), 0u);

  ASSERT_EQ(run_nuvra({"ops", "mode", "--read-only", "true"}).exit_code, 0);
  // The earlier export created this directory. Removing it lets the last check prove that the
  // refused export wrote nothing.
  fs::remove_all(work_root() / "Exports");
  // This is the one-word spelling of the export command, and the guard reports it under its
  // operation name.
  auto refused = run_nuvra({"ops", "usage-export", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("operations.export_usage_report"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(work_root() / "Exports"));
}

TEST_F(OpsProcessTest, AssetsListTheLocalManager) {
  // The local manager is listed whatever the limit, so a limit of 0 does not produce an empty
  // list.
  for (const std::string limit : {"0", "50", "5000"}) {
    auto r = run_nuvra({"ops", "assets", "--limit", limit, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const bj::value v = json_of(r.out);
    ASSERT_EQ(v.as_array().size(), 1u);
    EXPECT_EQ(v.at(0).at("id"), "manager-local");
    EXPECT_EQ(v.at(0).at("rootPath"), bj::value(data_dir().string()));
    EXPECT_LT(r.out.find("\"id\""), r.out.find("\"lastActiveAt\""));
  }
}

}  // namespace
