/*
 * Runs the internal command executor against the real system: its own process, a spawned sleep, a
 * listening loopback socket and a temporary home folder. Most cases go both ways, calling a
 * document function directly and then passing the same policy through run_internal_command to see
 * how its answer becomes standard output, standard error and an exit code. The helpers at the top
 * build such a command from the policy table and search process documents. The volume query is the
 * exception: there a scripted VolumeInfo replaces PowerShell and records what it was asked.
 */
#include "domain/command_runs/internal_commands.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "platform/override.h"
#include "platform/process.h"
#include "platform/volume_info.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::command_runs {
namespace {
namespace bj = boost::json;
using namespace std::chrono_literals;

// The policy must be in the capability table, as its action and output budget are copied from
// there. A test therefore runs with the real limits unless it changes a field afterwards.
PreparedCommand internal(std::string policy, bj::value input) {
  const auto* p = workflow_capabilities::find_command_policy(policy);
  PreparedCommand c;
  c.policy_id = policy;
  c.action = p->action;
  c.max_output_bytes = p->max_output_bytes;
  c.input = std::move(input);
  c.cwd = "/";
  return c;
}

std::string own_name() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty name.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  return path.substr(path.rfind('/') + 1);
}

bool listed(const bj::object& doc, std::uint32_t pid) {
  for (const auto& e : doc.at("processes").as_array())
    if (e.at("pid").to_number<std::uint32_t>() == pid) return true;
  return false;
}

TEST(InternalCommands, ListsAndFindsProcessesByName) {
  const auto self = platform::current_process_id();
  auto all = list_local_processes(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("kind"), "process.list");
  EXPECT_TRUE(listed(*all, self));
  // Starting from 0, each pid must be at least as large as the one before, which pins the
  // ascending order of the list.
  std::uint32_t previous = 0;
  for (const auto& e : all->at("processes").as_array()) {
    EXPECT_GE(e.at("pid").to_number<std::uint32_t>(), previous);
    previous = e.at("pid").to_number<std::uint32_t>();
    EXPECT_FALSE(e.as_object().contains("args"));
  }

  // The query is the program's own name in capitals with blanks around it, so a hit proves that it
  // is trimmed and compared without regard to case.
  std::string upper = own_name();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = list_local_processes("  " + upper + " ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("kind"), "process.find");
  EXPECT_TRUE(listed(*found, self));
  auto none = list_local_processes("no-process-is-called-this");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->at("processes").as_array().empty());
  // A query of blanks counts as no query, so the kind is the list and not an empty search.
  EXPECT_EQ(list_local_processes("   ")->at("kind"), "process.list");

  // An input that is not an object behaves as one without members.
  auto run = run_internal_command(internal("nuvra.process.find", bj::array{1}), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(json::parse(run->stdout_bytes)->at("kind"), "process.list");
  EXPECT_EQ(run->exit_code, 0);
}

TEST(InternalCommands, EndsOnlyTheNamedProcess) {
  platform::SpawnRequest spawn;
  // Sleeps far longer than the checks need, so the child is still alive when the last call ends
  // it.
  spawn.program = "/bin/sleep";
  spawn.args = {"30"};
  spawn.capture_output = false;
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child) << child.error().text();
  const auto pid = (*child)->pid();

  struct Case {
    bj::value pid;
    std::string code;
  };
  // Each row breaks one rule: zero, process 1, a negative number, a fraction, a number sent as
  // text, and 2^32, which would wrap to 0 if it were cut to 32 bits. The last row is a valid pid
  // that belongs to the caller itself, hence the different code.
  for (const auto& c : std::vector<Case>{{0, "process_pid_invalid"},
                                         {1, "process_pid_invalid"},
                                         {-5, "process_pid_invalid"},
                                         {3.5, "process_pid_invalid"},
                                         {"1234", "process_pid_invalid"},
                                         {4'294'967'296ULL, "process_pid_invalid"},
                                         {platform::current_process_id(), "process_pid_protected"}})
    EXPECT_EQ(terminate_local_process(bj::object{{"pid", c.pid}}).error(), c.code)
        << bj::serialize(c.pid);
  // One letter too many here and one too few below: the whole name has to match, not a prefix.
  // Both refusals must leave the child running for the call that follows them.
  EXPECT_EQ(terminate_local_process(bj::object{{"pid", pid}, {"processName", "sleepy"}}).error(),
            "process_name_mismatch");
  EXPECT_EQ(terminate_local_process(bj::object{{"pid", pid}, {"processName", "slee"}}).error(),
            "process_name_mismatch");
  auto ended = terminate_local_process(bj::object{{"pid", pid}, {"processName", " SLEEP "}});
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->at("signal"), "term");
  EXPECT_EQ(ended->at("name"), "sleep");
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  // 15 is SIGTERM. The status comes from the child itself, so this shows that the signal arrived
  // and was not just reported.
  EXPECT_EQ(status->signal, 15);
}

TEST(InternalCommands, PortInspectionAndErrorDocuments) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one and getsockname below reads it
  // back. A fixed number could clash with another program.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  auto open = inspect_loopback_port(bj::object{{"port", port}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->at("listening"), true);
  EXPECT_EQ(open->at("loopback").at("ipv4"), true);
  ::close(fd);
  // The same port number after the close, so the listener is the one thing that differs between
  // the two answers.
  auto closed = inspect_loopback_port(bj::object{{"port", port}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("listening"), false);

  // 0 and 65536 lie just outside the valid range of 1 to 65535. A number sent as text and a null
  // are refused with the same code.
  for (const bj::value& bad : {bj::value(0), bj::value(65'536), bj::value("8080"), bj::value()})
    EXPECT_EQ(inspect_loopback_port(bj::object{{"port", bad}}).error(), "port_invalid");
  auto run = run_internal_command(internal("nuvra.port.inspect", bj::object{}), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_TRUE(run->stdout_bytes.empty());
  // Compared as whole text, so the set of members, their order and the missing line end are all
  // pinned.
  EXPECT_EQ(
      run->stderr_bytes,
      R"({"errorCode":"port_invalid","kind":"cleanup.error","schemaVersion":1,"status":"blocked"})");
}

TEST(InternalCommands, TheBudgetCutsTheDocumentAndOneProgressRecordNamesTheProfile) {
  auto command = internal("nuvra.process.list", nullptr);
  // Far shorter than a process list, so the cut must happen. The 50 bytes that remain are no
  // longer complete JSON, yet the run still counts as a success with exit code 0.
  command.max_output_bytes = 50;
  std::vector<CommandProgress> seen;
  // The sink holds a reference to seen, which therefore has to outlive the run.
  auto sink = std::make_shared<const std::function<void(CommandProgress)>>(
      [&](CommandProgress p) { seen.push_back(std::move(p)); });
  auto run = run_internal_command(command, sink);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes.size(), 50u);
  EXPECT_TRUE(run->output_truncated);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out || run->cancelled);
  // Stops the test here when nothing was reported, as the next lines index the first record.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stage, "internal_plan");
  EXPECT_EQ(seen[0].metadata->at("sandboxProfile"), "nuvra-vm-v1");

  // An action without a body here is refused, not answered.
  auto plan = run_internal_command(internal("nuvra.git.status", nullptr), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->exit_code, 1);
  EXPECT_NE(plan->stderr_bytes.find("cleanup_policy_mismatch"), std::string::npos);
  // Without digests the clean-up refuses before it looks at anything.
  auto cleanup = run_internal_command(internal("nuvra.system.cleanup.execute", nullptr), {});
  ASSERT_TRUE(cleanup);
  EXPECT_NE(cleanup->stderr_bytes.find("cleanup_candidate_digest_required"), std::string::npos);
}

class DiskInspection : public testing::TestEnvironment {};

TEST_F(DiskInspection, ReportsTheCleanupHomesVolume) {
  env_.set("NUVRA_COMPUTER_CLEANUP_HOME", "  " + temp_path().string() + "  ");
  auto home = resolve_cleanup_home();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, temp_path());
  // Blanks count as not set, so the answer falls back to HOME, even though that folder was not
  // created.
  env_.set("NUVRA_COMPUTER_CLEANUP_HOME", "   ");
  env_.set("HOME", (temp_path() / "profile").string());
  EXPECT_EQ(*resolve_cleanup_home(), temp_path() / "profile");

  env_.set("NUVRA_COMPUTER_CLEANUP_HOME", temp_path().string());
  auto run = run_internal_command(internal("nuvra.system.disk.inspect", nullptr), {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0);
  auto doc = json::parse(run->stdout_bytes);
  ASSERT_TRUE(doc) << run->stdout_bytes;
  EXPECT_EQ(doc->at("kind"), "disk.inspect");
  const auto& disk = doc->at("disk");
  EXPECT_EQ(disk.at("scope"), "home_volume");
  // The run answers for the platform it runs on, whose drive is not asked.
  EXPECT_EQ(doc->at("platform"), "linux");
  EXPECT_EQ(disk.at("platform"), "linux");
  EXPECT_TRUE(disk.at("totalBytes").is_null());
  EXPECT_TRUE(disk.at("availableBytes").is_null());
  // A Windows build asks the drive that holds the home.
  const auto windows = inspect_home_volume("windows", temp_path());
  EXPECT_EQ(windows.at("platform"), "windows");
  // An assertion and not an expectation, since to_number below throws on a null.
  ASSERT_TRUE(windows.at("totalBytes").is_number());
  EXPECT_GE(windows.at("totalBytes").to_number<std::uint64_t>(),
            windows.at("availableBytes").to_number<std::uint64_t>());
}

// PowerShell as the volume query sees it: the scripts it was given and a fixed answer.
class ScriptedDrives : public platform::VolumeInfo {
 public:
  // Left empty it stands for a query that failed.
  std::optional<std::string> answer;
  // Mutable because the overridden method is const but still has to record its calls.
  mutable std::vector<std::string> scripts;
  std::optional<std::string> drive_query_output(std::string_view script) const override {
    scripts.emplace_back(script);
    return answer;
  }
};

TEST(HomeVolumeQueryTest, AsksTheDriveOfThePathAndReadsTheFirstTwoNumbers) {
  EXPECT_EQ(home_volume_drive_name("D:\\Data"), "D");
  EXPECT_EQ(home_volume_drive_name("/home/someone"), "C");
  EXPECT_EQ(home_volume_drive_name(""), "C");
  EXPECT_EQ(home_volume_script("D"),
            "$d=Get-PSDrive -Name 'D'; [Console]::Out.Write(\"$($d.Used+$d.Free) $($d.Free)\")");

  struct Case {
    std::string output;
    std::optional<std::uint64_t> total, available;
  };
  // Words that are not plain unsigned numbers are skipped and do not take a place: in "abc 7" the
  // 7 becomes the total and the available bytes stay missing. A leading plus is accepted, a minus
  // is not, and a plus alone is no number.
  const Case cases[] = {
      {"5000 1234", 5000, 1234},
      {"abc 7", 7, std::nullopt},
      {"+12\n\t34 56", 12, 34},
      {"-5 +", std::nullopt, std::nullopt},
      {"18446744073709551616 3", 3, std::nullopt},  // one past the largest is no number
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto usage = parse_home_volume_output(c.output);
    EXPECT_EQ(usage.total_bytes, c.total) << c.output;
    EXPECT_EQ(usage.available_bytes, c.available) << c.output;
  }

  ScriptedDrives drives;
  drives.answer = "5000 1234";
  // Declared after drives, so it is destroyed first and the override ends before the object it
  // points to.
  platform::ScopedOverride<const platform::VolumeInfo> use(drives);
  const auto usage = query_home_volume_usage("windows", "D:\\Data");
  EXPECT_EQ(usage.total_bytes, 5000u);
  EXPECT_EQ(usage.available_bytes, 1234u);
  ASSERT_EQ(drives.scripts.size(), 1u);
  EXPECT_NE(drives.scripts[0].find("-Name 'D'"), std::string::npos);
  // Only Windows is asked.
  const auto other = query_home_volume_usage("linux", "D:\\Data");
  EXPECT_FALSE(other.total_bytes || other.available_bytes);
  // Still one script: the Linux call returned without reaching the override at all.
  EXPECT_EQ(drives.scripts.size(), 1u);
  // A query that fails leaves both numbers null in the document.
  drives.answer.reset();
  const auto failed = inspect_home_volume("windows", "/home/someone");
  EXPECT_TRUE(failed.at("totalBytes").is_null());
  EXPECT_TRUE(failed.at("availableBytes").is_null());
  // The path has no drive prefix, so the failed query was still asked of drive C.
  EXPECT_NE(drives.scripts.back().find("-Name 'C'"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::command_runs
