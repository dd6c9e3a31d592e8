// nuvra_command_run, computer_use_run_command and nuvra_command_cancel as the page calls them
// on head-less nuvra_desktop: every refusal is a blocked result with its code, an approval
// request comes only to desktop callers of nuvra_command_run, and a sandbox command without
// an installed sandbox is refused, never reported as run. The workspace shell runs a host
// command once its own approval is granted and refuses VM commands while the sandbox is not
// ready; with the built sandbox service running, a shell script and a sandbox policy run in
// a one-shot machine.
#include <chrono>
#include <expected>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../cli/child_process.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "domain/command_runs/analysis_runtime.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/sandbox/image_store.h"
#include "nuvra_command_fixture.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "sandbox_fixture.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using command_channel::NuvraCommandChannelTest;

// Each case goes through ok(), so the refusal has to arrive as a result value with a status, not
// as a channel error like those refused() reads elsewhere. The table is built from envelopes
// spoiled in one respect each, which ties every expected code to a single cause.
TEST_F(NuvraCommandChannelTest, RefusalsComeBackAsBlockedResults) {
  // A folder whose name only starts with the workspace's is not inside it.
  fs::create_directories(workspace_.string() + "-twin");
  // The same envelope with its own capabilityId gets as far as the sandbox dispatch in
  // ASandboxCommandWithoutTheHelperIsRefused, so the changed capability alone accounts for the
  // refusal here.
  auto other = envelope(status_in(workspace_.string()));
  other["capabilityId"] = "computer.app.open";
  struct Case {
    bj::object envelope;
    std::string code;
  };
  // The third argument of envelope() chooses the run: nullopt sends no bound run, and run-profile
  // sends one whose binding conflicts with the policy. The three cwd cases cover a folder other
  // than the workspace, a missing folder inside it, and a sibling. With a workspace /t/ws the
  // sibling is /t/ws-twin, which a plain prefix comparison of the two strings would accept.
  const std::vector<Case> cases{
      {other, "capability_mismatch"},
      {envelope(bj::object{{"cwd", workspace_.string()}}), "command_policy_required"},
      {envelope(bj::object{{"policyId", "nuvra.shell.anything"}}), "command_policy_denied"},
      {envelope(status_in(workspace_.string()), "desktop", std::nullopt),
       "run_workspace_binding_required"},
      {envelope(status_in(temp_path().string())), "command_cwd_binding_mismatch"},
      {envelope(status_in((workspace_ / "not-made").string())), "command_cwd_binding_mismatch"},
      {envelope(status_in(workspace_.string() + "-twin")), "command_cwd_binding_mismatch"},
      {envelope(status_in(workspace_.string()), "desktop", "run-profile"),
       "workspace_profile_policy_conflict"},
  };
  for (const auto& c : cases) {
    // Both command names must give the same code for the same envelope. A check added to just one
    // of them shows up here, with the failing command printed beside the code.
    for (std::string_view command : {"nuvra_command_run", "computer_use_run_command"}) {
      const bj::value result = ok(command, bj::object{{"input", c.envelope}});
      EXPECT_EQ(result.at("status"), "blocked") << c.code;
      EXPECT_EQ(result.at("error").at("code"), bj::value(c.code)) << command;
      EXPECT_TRUE(result.at("evidenceRefs").as_array().empty());
    }
  }
  // Looked at once after all 16 calls, eight cases through two commands. The folder itself must be
  // absent, so even an empty one created on the way to a refusal fails the test.
  EXPECT_FALSE(fs::exists(data_dir() / "observability" / "private-evidence"));
}

// One commit envelope is sent three ways, changing first the caller and then the command. All
// three get permission_required, so the presence of approvalRequest is the only difference a page
// can act on.
TEST_F(NuvraCommandChannelTest, ApprovalRequestsGoOnlyToDesktopCallersOfTheRunCommand) {
  const bj::object commit{
      {"policyId", "nuvra.git.commit"}, {"cwd", workspace_.string()}, {"message", "change"}};
  const bj::value desktop = ok("nuvra_command_run", bj::object{{"input", envelope(commit)}});
  EXPECT_EQ(desktop.at("error").at("code"), "permission_required");
  // Fatal, because the lines below reach into approvalRequest with at(), which throws when the
  // member is absent. The serialized answer is printed to show what came instead.
  ASSERT_TRUE(desktop.as_object().contains("approvalRequest")) << bj::serialize(desktop);
  const auto& request = desktop.at("approvalRequest");
  EXPECT_EQ(request.at("payloadJson").at("commandApprovalV1").at("policyId"), "nuvra.git.commit");
  // An approval record is filed under a company and carries an expiry, as the one built in the
  // analysis test shows, so a request with either member empty could not be turned into a usable
  // record.
  EXPECT_FALSE(request.at("companyId").as_string().empty());
  EXPECT_FALSE(request.at("expiresAt").as_string().empty());

  const bj::value browser =
      ok("nuvra_command_run", bj::object{{"input", envelope(commit, "browser")}});
  EXPECT_EQ(browser.at("error").at("code"), "permission_required");
  EXPECT_FALSE(browser.as_object().contains("approvalRequest"));
  // The caller is the desktop again, as in the first call, so here it is the command that
  // withholds the approval request and not the caller.
  const bj::value surface = ok("computer_use_run_command", bj::object{{"input", envelope(commit)}});
  EXPECT_EQ(surface.at("error").at("code"), "permission_required");
  EXPECT_FALSE(surface.as_object().contains("approvalRequest"));
}

// The status policy needs no confirmation, so the run passes the policy checks and stops only at
// the dispatch. That makes this refusal an error of the channel, read with refused(), and not a
// blocked result.
TEST_F(NuvraCommandChannelTest, ASandboxCommandWithoutTheHelperIsRefused) {
  const std::string error =
      refused("nuvra_command_run", bj::object{{"input", envelope(status_in(workspace_.string()))}});
  // Only the start is compared, because the code may be followed by a detail text.
  EXPECT_TRUE(error.starts_with("workspace_sandbox_unavailable")) << error;
  // The policy was announced before the dispatch refused it.
  std::size_t cursor = 0;
  // The search starts at cursor 0 because the event was sent before the refusal came back.
  // Starting behind the answer would miss it.
  auto selected = channel().next_from(cursor, [](const bj::object& o) {
    const auto* event = o.if_contains("event");
    return event && *event == "nuvra-command-run-progress";
  });
  ASSERT_TRUE(selected);
  const auto& raw = selected->at("payload");
  // The event payload is accepted either as JSON text or as a value already parsed; both forms end
  // up as one value, so the checks below need no second variant.
  const bj::value payload = raw.is_string() ? bj::parse(raw.as_string()) : raw;
  EXPECT_EQ(payload.at("stage"), "policy_selected");
  EXPECT_EQ(payload.at("policyId"), "nuvra.git.status");
  EXPECT_FALSE(fs::exists(data_dir() / "observability" / "private-evidence"));
  // The refused run released its id: the same id can be used again at once.
  auto again = envelope(status_in(workspace_.string()));
  again["requestId"] = "req-1-again";
  EXPECT_TRUE(refused("nuvra_command_run", bj::object{{"input", again}})
                  .starts_with("workspace_sandbox_unavailable"));
  // Cancel answers false when no run holds the id. The refused run above therefore left nothing
  // registered that could still be cancelled.
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", "req-1-again"}}), false);
  // An id of spaces counts as no id and gets the command's own code. A missing key never reaches
  // the command: it fails while the arguments are decoded, with the longer generic text checked
  // next.
  EXPECT_EQ(refused("nuvra_command_cancel", bj::object{{"requestId", "   "}}),
            "command_request_id_required");
  EXPECT_EQ(refused("nuvra_command_cancel", bj::object{}),
            "invalid args `requestId` for command `nuvra_command_cancel`: command "
            "nuvra_command_cancel missing required key requestId");
}

// Three policies are run in turn: a process listing, a software plan and a process kill. The first
// two complete without a confirmation; the kill is asked for, approved and sent again. None of
// them needs the sandbox whose absence stops nuvra.git.status.
TEST_F(NuvraCommandChannelTest, InternalPoliciesRunAndAConfirmingOneRunsOnceApproved) {
  const bj::value listed =
      ok("nuvra_command_run",
         bj::object{{"input", envelope(bj::object{{"policyId", "nuvra.process.list"}})}});
  EXPECT_EQ(listed.at("status"), "completed") << bj::serialize(listed);
  EXPECT_EQ(listed.at("commandResult").at("exitCode"), 0);
  // The quotes belong to the searched text, so a longer name that merely contains process.list
  // does not match.
  EXPECT_NE(listed.at("commandResult").at("stdoutPreview").as_string().find("\"process.list\""),
            std::string::npos);
  // Fatal, because the evidence path below is built from element 0 of this array.
  ASSERT_EQ(listed.at("evidenceRefs").as_array().size(), 1u);
  // The file lies in a folder named after the run and is named after the evidence id: an id
  // evidence-1 of run-1 is stored as computer-use/run-1/evidence-1.json. The page gets only the
  // id, never this path.
  const fs::path evidence =
      data_dir() / "observability" / "private-evidence" / "computer-use" / "run-1" /
      (std::string(listed.at("evidenceRefs").at(0).at("evidenceId").as_string()) + ".json");
  EXPECT_TRUE(fs::exists(evidence)) << evidence;
  // The evidence file keeps its members' order; its payload, a free value, is sorted.
  const bj::value document = bj::parse(testing::read_file(evidence));
  // A Boost.JSON object keeps its members in the order they were parsed, so comparing the key
  // lists checks the order in the file as well as the set of names. A member added to the evidence
  // file has to be added here at its place.
  EXPECT_EQ(testing::keys_of(document),
            (std::vector<std::string>{"schemaVersion", "evidenceId", "requestId", "capabilityId",
                                      "kind", "sensitivity", "storage", "cloudSyncPolicy",
                                      "sharePolicy", "createdAt", "payload"}));
  EXPECT_TRUE(testing::sorted_at_every_level(document.at("payload")));
  // The reference handed to the page has four of the file's members. Request id, creation time and
  // payload stay in the private file, and a new member leaking into the reference fails this
  // comparison.
  EXPECT_EQ(testing::keys_of(listed.at("evidenceRefs").at(0)),
            (std::vector<std::string>{"evidenceId", "kind", "sensitivity", "storage"}));
  std::vector<std::string> stages;
  std::size_t cursor = 0;
  // The cursor moves past each line found, so every progress event is taken once and in order. The
  // loop ends when 200 ms pass without another one, which means a normal pass always spends that
  // last wait.
  while (auto line = channel().next_from(
             cursor,
             [](const bj::object& o) {
               const auto* event = o.if_contains("event");
               return event && *event == "nuvra-command-run-progress";
             },
             std::chrono::milliseconds(200))) {
    const auto& raw = line->at("payload");
    const bj::value payload = raw.is_string() ? bj::parse(raw.as_string()) : raw;
    stages.emplace_back(payload.at("stage").as_string());
  }
  // The whole list is compared, so a repeated, missing or reordered stage fails too. The middle
  // stage shows that the policy was answered by an internal plan and not by the sandbox.
  EXPECT_EQ(stages,
            (std::vector<std::string>{"policy_selected", "internal_plan", "command_finished"}));

  // The software plan advises the one install route of this platform for a missing tool.
  const bj::value plan =
      ok("nuvra_command_run",
         bj::object{{"input", envelope(bj::object{{"policyId", "nuvra.system.software.plan"},
                                                  {"toolName", "fortran"}})}});
  EXPECT_EQ(plan.at("status"), "completed") << bj::serialize(plan);
  const std::string advice(plan.at("commandResult").at("stdoutPreview").as_string());
  // The parts are looked up in the printed text and not in a parsed value, so the JSON ones also
  // fix its compact form: a blank after a colon or a comma would break the match.
  for (std::string_view part :
       {R"("kind":"linux_package_manager_plan")",
        R"("policyId":"manual:linux-package-manager-install")",
        R"("packageManagers":["apt","dnf","pacman"])",
        "Nuvra can identify apt/dnf/pacman options, but Linux package installation is plan-only "
        "until a platform-specific approved policy is added."}) {
    EXPECT_NE(advice.find(part), std::string::npos) << part << "\n" << advice;
  }

  // A process of the test's own, ended through the confirming policy once it is approved.
  platform::SpawnRequest spawn;
  // The child must outlive the request, the approval and the second call, which a minute allows.
  // If the kill never arrived, wait() below would still return once the sleep ended by itself, and
  // the signal check would fail instead of the test hanging.
  spawn.program = "/bin/sleep";
  spawn.args = {"60"};
  spawn.capture_output = false;
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child) << child.error().text();
  auto kill = envelope(bj::object{{"policyId", "nuvra.process.kill"},
                                  {"cwd", workspace_.string()},
                                  {"pid", (*child)->pid()},
                                  {"processName", "sleep"}});
  const bj::value asked = ok("nuvra_command_run", bj::object{{"input", kill}});
  EXPECT_EQ(asked.at("error").at("code"), "permission_required");
  ASSERT_TRUE(asked.as_object().contains("approvalRequest"));
  // Two levels are checked: the outer value says that the child could be queried, the inner one
  // holds an exit status only once it has ended. Empty here means that asking for approval has not
  // touched the process.
  auto still = (*child)->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  const std::string record = approve(asked.at("approvalRequest"));
  // The second call sends the same envelope, pid included, with nothing but the confirmation
  // added. The id of the stored approval record is what links it to the granted request.
  kill["confirmation"] = bj::object{{"confirmed", true},
                                    {"confirmedBy", "user"},
                                    {"confirmedAt", "unix-ms:1"},
                                    {"approvalRecordId", record}};
  const bj::value ran = ok("nuvra_command_run", bj::object{{"input", kill}});
  EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
  EXPECT_EQ(ran.at("approvalRecordId"), bj::value(record));
  auto ended = (*child)->wait();
  ASSERT_TRUE(ended);
  // 15 is SIGTERM on Linux, so the child was asked to terminate. A sleep that ran out would have
  // no signal, and a forced kill would show 9.
  EXPECT_EQ(ended->signal, 15);
}

// The audit lists the tables of app.db with figures about them. The test takes one table whose
// rows hold a recognisable value, the workspace path, and checks that its rows are counted while
// the value stays out of the answer.
TEST_F(NuvraCommandChannelTest, TheScopeAuditAnswersWithMetadataOnly) {
  const bj::value report = ok("sqlite_app_db_scope_audit", bj::object{});
  EXPECT_EQ(report.at("databasePath"), bj::value((data_dir() / "state" / "app.db").string()));
  // Without this flag a report that omits the table would pass, since the loop would then check
  // nothing.
  bool bindings = false;
  for (const auto& t : report.at("tables").as_array())
    if (t.at("name") == "run_workspace_bindings") {
      bindings = true;
      // The test binds no run itself; both rows come from the fixture's setup. A binding added
      // there changes this number.
      EXPECT_EQ(t.at("rowCount"), 2);
    }
  EXPECT_TRUE(bindings);
  // The bound workspace path is a row value: it never appears.
  EXPECT_EQ(bj::serialize(report).find(workspace_.string()), std::string::npos);
}

// The backups `nuvra ops db-backup` writes are listed from the backup preferences' database
// backup folder, newest first, with nothing else of that folder; a folder that is not there
// lists none.
TEST_F(NuvraCommandChannelTest, TheBackupListingShowsTheBackupsOfAppDb) {
  const fs::path folder = work_root() / "Backups" / "app-db";
  // Fatal, because the first listing is meant to meet a missing folder. With a folder already
  // there it would test something else.
  ASSERT_FALSE(fs::exists(folder));
  EXPECT_EQ(ok("sqlite_app_db_backups_list", bj::object{}), bj::array{});

  // Paths are kept in the order they were made, oldest first, while the listing runs the other
  // way. That is why entry i is compared with written[1 - i]: entry 0 with the second backup,
  // entry 1 with the first.
  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    // The backups are made by the command line program while the desktop runs, so the listing has
    // to read the folder at each call and cannot rely on what it saw earlier.
    const auto made = nuvra_cli_test::run_nuvra({"ops", "db-backup", "--json"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    written.emplace_back(bj::parse(made.out).at("backupPath").as_string());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // two names, not one
  }
  // What the backup does not write there is no backup of it.
  testing::write_file(folder / "notes.txt", "x");
  // Each decoy breaks one rule for a backup: here the stamp is too short, next it has 17
  // characters but ends in a letter, then the name is right but belongs to a folder, and last it
  // belongs to a symbolic link. The link points to a real backup and is dated 2099, so a listing
  // that followed links would put it first.
  testing::write_file(folder / "app-db-2026.db", "x");
  testing::write_file(folder / "app-db-2026010100000000x.db", "x");
  fs::create_directories(folder / "app-db-20260101000000000.db");
  fs::create_symlink(written[0], folder / "app-db-20990101000000000.db");

  const bj::value listed = ok("sqlite_app_db_backups_list", bj::object{});
  // Fatal, because the loop below indexes two entries.
  ASSERT_EQ(listed.as_array().size(), 2u) << bj::serialize(listed);
  for (std::size_t i = 0; i < 2; ++i) {
    const bj::value& entry = listed.at(i);
    const fs::path path = written[1 - i];
    EXPECT_EQ(testing::keys_of(entry),
              (std::vector<std::string>{"fileName", "backupPath", "sizeBytes", "createdAt"}));
    EXPECT_EQ(entry.at("fileName"), bj::value(path.filename().string()));
    EXPECT_EQ(entry.at("backupPath"), bj::value(path.string()));
    // The size is converted to the unsigned type before comparing, since a parsed JSON number of
    // this size is held as a signed integer while file_size returns an unsigned one.
    EXPECT_EQ(entry.at("sizeBytes").to_number<std::uint64_t>(), fs::file_size(path));
    // The prefix app-db- is seven characters long, and the stamp behind it has 17 digits down to
    // milliseconds. createdAt must be that stamp spelled out and not the file's own time:
    // app-db-20260101093015042.db gives 2026-01-01T09:30:15.042Z.
    const std::string d = path.filename().string().substr(7, 17);
    EXPECT_EQ(entry.at("createdAt"),
              bj::value(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" +
                        d.substr(8, 2) + ":" + d.substr(10, 2) + ":" + d.substr(12, 2) + "." +
                        d.substr(14, 3) + "Z"));
  }

  // Another backup root moves the folder, where no backup is yet.
  const fs::path other = temp_path() / "other-backups";
  // The preference is saved through the running desktop and must count for the next listing
  // without a restart. The new folder is never created, so the empty answer also shows that the
  // two earlier backups are no longer looked up.
  ok("save_backup_preferences",
     bj::object{{"preferences", bj::object{{"backupRootDir", other.string()}}}});
  EXPECT_EQ(ok("sqlite_app_db_backups_list", bj::object{}), bj::array{});
}

// The same envelope is sent twice, first without and then with a confirmation. In between,
// approve() turns the returned request into a stored record, and only its id travels back.
TEST_F(NuvraCommandChannelTest, TheWorkspaceShellRunsAHostCommandOnceItsApprovalIsGranted) {
  auto shell =
      envelope(bj::object{{"command", "echo hello from the shell"}, {"cwd", workspace_.string()}});
  const bj::value asked = ok("nuvra_shell_run", bj::object{{"input", shell}});
  EXPECT_EQ(asked.at("status"), "blocked");
  EXPECT_EQ(asked.at("error").at("code"), "permission_required");
  ASSERT_TRUE(asked.as_object().contains("approvalRequest")) << bj::serialize(asked);
  // The input names no policy at all, only a command and a folder. The shell command supplies this
  // policy id itself, and it appears both in the approval and in the result.
  EXPECT_EQ(asked.at("approvalRequest").at("payloadJson").at("commandApprovalV1").at("policyId"),
            "nuvra.shell.run");
  // Who confirmed and when may be left out or null: the approval record stands for them.
  shell["confirmation"] = bj::object{{"confirmed", true},
                                     {"confirmedBy", nullptr},
                                     {"approvalRecordId", approve(asked.at("approvalRequest"))}};
  const bj::value ran = ok("nuvra_shell_run", bj::object{{"input", shell}});
  EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
  // echo ends its line with a newline that the preview does not have, so the expected text is the
  // trimmed one. The analysis test further down expects its newline to stay.
  EXPECT_EQ(ran.at("commandResult").at("stdoutPreview"), "hello from the shell");
  EXPECT_EQ(ran.at("commandResult").at("policyId"), "nuvra.shell.run");
  // Foreground commands keep no live buffer, and a finished one has none left.
  EXPECT_TRUE(
      ok("nuvra_shell_output", bj::object{{"requestId", shell.at("requestId")}, {"offset", 0}})
          .is_null());
}

// The desktop starts with a known search path; its host commands see the usual tool folders
// first, then that path with only its adjacent repeats collapsed.
class NuvraCommandSearchPathTest : public NuvraCommandChannelTest {
 protected:
  // The variable has to be set in this hook because a process gets its environment when it starts;
  // a change after the desktop is up would not reach it. The path holds /usr/bin twice in a row to
  // give the collapsing something to do.
  void before_start() override { env_.set("PATH", "/usr/bin:/usr/bin:/sbin:/bin"); }
};

TEST_F(NuvraCommandSearchPathTest, AHostCommandStartsWithTheToolSearchPath) {
  // run_approved() stands for the request, approval and second call that the test above spells
  // out. printf without a newline prints the variable exactly as the command received it.
  const bj::value ran = run_approved(
      "nuvra_shell_run",
      envelope(bj::object{{"command", "printf '%s' \"$PATH\""}, {"cwd", workspace_.string()}}));
  EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
  // The first four folders come from the desktop, and the rest is the starting path with its
  // doubled /usr/bin reduced to one. /usr/bin and /bin still occur twice in the whole, because
  // those repeats are not adjacent; removing every duplicate would fail here.
  EXPECT_EQ(ran.at("commandResult").at("stdoutPreview"),
            "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/sbin:/bin");
}

// The run occupies one channel until it ends, while a second one polls its output, tries to start
// it again and cancels it. A file named go in the workspace decides when the second half of the
// output is written, so the state between the halves can be checked without a race.
TEST_F(NuvraCommandChannelTest, ABackgroundShellCommandIsReadLiveAndCancelled) {
  // "é" is split across two writes of a full output piece (4096 bytes) each; the second waits
  // for the test's go-ahead.
  auto shell = envelope(bj::object{
      {"command",
       "printf '%4095s\\303' ''; until [ -e go ]; do sleep 0.02; done; printf '\\251%4095s' ''; "
       "sleep 60"},
      {"cwd", workspace_.string()},
      {"background", true}});
  const bj::value asked = ok("nuvra_shell_run", bj::object{{"input", shell}});
  ASSERT_TRUE(asked.as_object().contains("approvalRequest")) << bj::serialize(asked);
  // A background command needs the same approval as a foreground one. It is obtained on the main
  // channel first, so that the call sent below starts the run at once.
  shell["confirmation"] = bj::object{{"confirmed", true},
                                     {"confirmedBy", "user"},
                                     {"confirmedAt", "unix-ms:1"},
                                     {"approvalRecordId", approve(asked.at("approvalRequest"))}};
  const bj::value id = shell.at("requestId");
  // The live text read until it holds `want` (or the wait gives up); `offset` moves on.
  auto read_live_until = [&](std::uint64_t& offset, std::string_view want) {
    std::string text;
    // The loop stops once enough bytes have arrived and leaves comparing them to the caller, so
    // wrong text fails quickly instead of being polled for to the end. With no output it gives up
    // after 1000 rounds of 20 ms, at least 20 seconds.
    for (int i = 0; i < 1000 && text.size() < want.size(); ++i) {
      const bj::value chunk =
          ok("nuvra_shell_output", bj::object{{"requestId", id}, {"offset", offset}});
      // Null until the run has registered its buffer.
      if (chunk.is_object()) {
        text += std::string(chunk.at("text").as_string());
        // The returned offset goes into the next request, so each round brings only what is new
        // and nothing is appended twice. The caller's variable is changed, which lets the second
        // reading go on where the first stopped.
        offset = chunk.at("nextOffset").to_number<std::uint64_t>();
      }
      if (text.size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  };

  // nuvra_shell_run is answered only when the command has ended, also with background set. On the
  // main channel ok() would wait for that answer and nobody could poll or cancel, so the run gets
  // a connection of its own.
  testing::IpcChannel runner(socket_);
  ASSERT_TRUE(runner.connected());
  // The message is only sent here and its answer is collected after the cancel. The number 9001
  // comes back in the answer, which is how it is recognised below.
  ASSERT_TRUE(runner.send(bj::object{{"id", 9001},
                                     {"window", "main"},
                                     {"command", "nuvra_shell_run"},
                                     {"args", bj::object{{"input", shell}}}}));

  // The incomplete character stays out until its last byte has arrived.
  std::uint64_t offset = 0;
  const std::string blanks(4095, ' ');
  EXPECT_EQ(read_live_until(offset, blanks), blanks);
  // The shell has written 4096 bytes, 4095 blanks and the first byte of the two-byte character.
  // The offset counts bytes of text handed out, so it stays one short until the character is
  // whole.
  EXPECT_EQ(offset, 4095u);
  // Reading again from 4095 returns nothing and does not move on, so a poller cannot skip the
  // withheld byte. A read from an offset beyond the end, 9999 below, is set back to 4096, the
  // number of bytes written so far.
  EXPECT_EQ(
      bj::serialize(ok("nuvra_shell_output", bj::object{{"requestId", id}, {"offset", offset}})),
      R"({"text":"","nextOffset":4095})");
  // A padded id names the same run; one id runs once at a time.
  EXPECT_EQ(
      ok("nuvra_shell_output",
         bj::object{{"requestId", " " + std::string(id.as_string()) + " "}, {"offset", 9999}}),
      bj::parse(R"({"text":"","nextOffset":4096})"));
  // The first run is still waiting for the go file, so its id is taken. The refusal comes as an
  // error and leaves that run untouched, as the readings after it show.
  EXPECT_EQ(refused("nuvra_shell_run", bj::object{{"input", shell}}),
            "command_request_already_active");

  // Written only after the checks on the split character. Any earlier, the second half could
  // arrive before them and the incomplete state would never be seen.
  testing::write_file(workspace_ / "go", "");
  EXPECT_EQ(read_live_until(offset, "\xc3\xa9" + blanks), "\xc3\xa9" + blanks);
  // The second reading brings 4097 bytes, two for the character and 4095 blanks, and 4095 + 4097 =
  // 8192, two full pieces.
  EXPECT_EQ(offset, 8192u);

  // True means that a live run had this id. The command is in its closing sleep of 60 seconds at
  // this point, so it cannot have ended by itself.
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", id}}), bj::value(true));
  // Progress events arrive on the same connection, so lines without the matching id are passed
  // over. The type is tested first because as_int64 throws on a value of another kind.
  const auto answer = runner.next([](const bj::object& o) {
    const auto* got = o.if_contains("id");
    return got && got->is_int64() && got->as_int64() == 9001;
  });
  ASSERT_TRUE(answer);
  // A cancelled command still counts as an answered call: the channel reports success, and the
  // cancellation is in the result's status and error code.
  ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
  const bj::value& ran = answer->at("value");
  EXPECT_EQ(ran.at("status"), "cancelled") << bj::serialize(ran);
  EXPECT_EQ(ran.at("error").at("code"), "command_cancelled");
  // Finished: no live buffer is left.
  EXPECT_TRUE(ok("nuvra_shell_output", bj::object{{"requestId", id}, {"offset", 0}}).is_null());
}

TEST_F(NuvraCommandChannelTest, VmShellCommandsWaitForAReadySandbox) {
  const bj::value readiness = ok("sandbox_vm_chat_readiness", bj::object{});
  // The serialized text is compared, which fixes the order of the members and rules out additional
  // ones.
  EXPECT_EQ(
      bj::serialize(readiness),
      R"({"available":false,"reason":"sandbox_windows_service_missing","canInstallService":true})");
  // The code equals the reason given by the readiness check. It is not permission_required, so a
  // user is not asked to approve a command that could not run anyway.
  const bj::value refused_vm =
      ok("nuvra_shell_run", bj::object{{"input", envelope(bj::object{{"command", "ls"},
                                                                     {"cwd", workspace_.string()},
                                                                     {"executionTarget", "vm"}})}});
  EXPECT_EQ(refused_vm.at("status"), "blocked");
  EXPECT_EQ(refused_vm.at("error").at("code"), "sandbox_windows_service_missing");
  // No target is named here, so the refusal has nothing to do with the sandbox. A relative folder
  // is turned down by its form, again before any approval is asked for.
  const bj::value invalid =
      ok("nuvra_shell_run",
         bj::object{{"input", envelope(bj::object{{"command", "ls"}, {"cwd", "relative"}})}});
  EXPECT_EQ(invalid.at("error").at("code"), "shell_cwd_invalid");
  // Without an offset the call fails while its arguments are decoded, so it does not matter that
  // no run is called x.
  EXPECT_NE(refused("nuvra_shell_output", bj::object{{"requestId", "x"}}).find("offset"),
            std::string::npos);
}

// The rows an analysis depends on are written straight into the app database from the test
// process. Then the page's calls follow in their order: a run without approval, the approval
// request, a stored record, the approved run, and reading back what it made.
TEST_F(NuvraCommandChannelTest, AnAnalysisRunsOnceApprovedAndItsOutputsAreReadBack) {
  // Each step needs the id from the one before: tenant, company, project, thread, run. Every step
  // is fatal, since the next would otherwise use an empty result.
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto company = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(company);
  auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                         tenant->owner_user_id);
  ASSERT_TRUE(project) << project.error().text();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The thread carries the project id, and it has to exist before the run that names it. The calls
  // below use its id as sessionId.
  domain::chat_store::UpsertChatThreadInput thread;
  thread.thread_id = thread.source_session_key = "chat-a";
  thread.source = "chat_v2";
  thread.title = "Analysis";
  thread.status = "active";
  thread.project_id = project->id;
  ASSERT_TRUE(domain::chat_store::upsert_chat_thread_row(*c, thread));
  domain::chat_store::StartChatRunInput run;
  run.run_id = "run-a";
  run.thread_id = "chat-a";
  run.source = "chat_v2";
  run.runtime_family = "nuvra";
  run.runtime_backend = "local";
  run.state = "in_progress";
  ASSERT_TRUE(domain::chat_store::insert_chat_run_transaction(*c, run));

  const bj::object scope{{"sessionId", "chat-a"}, {"runId", "run-a"}};
  // The code writes 42 to a relative path and prints one line, so the file and the standard output
  // can be told apart in the result. There is no approvalRecordId yet; it is added to this same
  // object later.
  bj::object input{{"sessionId", "chat-a"},
                   {"runId", "run-a"},
                   {"requestId", "call-1"},
                   {"code", "open('out/answer.txt', 'w').write(str(6 * 7))\nprint('ok')\n"}};
  const bj::value refused_run = ok("nuvra_analysis_run", bj::object{{"input", input}});
  // An analysis reports the missing approval in the status itself, where the command calls answer
  // blocked together with an error object.
  EXPECT_EQ(refused_run.at("status"), "approval_required");
  auto keys_of = [](const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    return keys;
  };
  // All 13 members are there although nothing ran, and the approved run below is held to the same
  // list. A reader can thus take any member without checking first whether it exists.
  EXPECT_EQ(keys_of(refused_run),
            (std::vector<std::string>{"status", "errorCode", "message", "exitCode", "durationMs",
                                      "stdout", "stderr", "outputTruncated", "runDir", "outDir",
                                      "inputs", "outputs", "approvalRecordId"}));
  const bj::value request = ok("nuvra_analysis_approval_request", bj::object{{"scope", scope}});
  EXPECT_EQ(request.at("payloadJson").at("analysisRunApprovalV1").at("policyId"),
            "nuvra.analysis.run");
  EXPECT_EQ(keys_of(request),
            (std::vector<std::string>{"companyId", "projectId", "payloadJson", "expiresAt"}));
  // The record is filled in by hand with the values a granted request would have. The payload is
  // copied from the request unchanged, because it names the policy that the run is checked
  // against.
  domain::company::NewApprovalRecord record;
  record.tenant_id = tenant->tenant_id;
  record.company_id = std::string(request.at("companyId").as_string());
  record.project_id = project->id;
  record.scope_kind = "company";
  // scope_id repeats the company id, so company_id has to be set first; reading an optional that
  // is still empty is undefined.
  record.scope_id = *record.company_id;
  record.trigger_kind = "manual_review";
  record.status = "approved";
  record.requested_by = tenant->owner_user_id;
  record.approved_by = tenant->owner_user_id;
  record.payload = request.at("payloadJson");
  record.requested_at = format_rfc3339(nuvra::now());
  // The decision lies a second in the past and the expiry ten minutes ahead, so the record is in
  // force whenever the desktop compares it with its own clock.
  record.decided_at = format_rfc3339(nuvra::now() - std::chrono::seconds(1));
  record.expires_at = format_rfc3339(nuvra::now() + std::chrono::seconds(600));
  auto stored = domain::company::create_approval_record(*c, record);
  ASSERT_TRUE(stored) << stored.error().text();
  input["approvalRecordId"] = stored->id;
  const bj::value ran = ok("nuvra_analysis_run", bj::object{{"input", input}});
  EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
  EXPECT_EQ(ran.at("stdout"), "ok\n");
  EXPECT_EQ(keys_of(ran),
            (std::vector<std::string>{"status", "errorCode", "message", "exitCode", "durationMs",
                                      "stdout", "stderr", "outputTruncated", "runDir", "outDir",
                                      "inputs", "outputs", "approvalRecordId"}));
  // Fatal, because the next line reads element 0. Only the file under out counts as an output,
  // while the printed line stays in stdout.
  ASSERT_EQ(ran.at("outputs").as_array().size(), 1u);
  EXPECT_EQ(ran.at("outputs").at(0).at("preview").at("text"), "42");
  // The time limit is read from "timeoutSec" as well as from "timeoutSeconds", not from both.
  bj::object slow = input;
  // A new request id with the same approval record: one approval covers further requests of the
  // run, even with different code. The limit of one second is far below the 20 seconds the script
  // sleeps, so the run must be stopped and cannot finish.
  slow["requestId"] = "call-2";
  slow["code"] = "import time\ntime.sleep(20)\n";
  slow["timeoutSec"] = 1;
  const bj::value stopped = ok("nuvra_analysis_run", bj::object{{"input", slow}});
  EXPECT_EQ(stopped.at("status"), "timed_out") << bj::serialize(stopped);
  // With both spellings present the input is refused as a duplicate. find() returns a position,
  // and equality with the length of the prefix means that the complaint comes directly after it.
  slow["timeoutSeconds"] = 1;
  EXPECT_EQ(refused("nuvra_analysis_run", bj::object{{"input", slow}}).find("duplicate field"),
            std::string("invalid args `input` for command `nuvra_analysis_run`: ").size());
  // One path is valid and the other leads out of the output folder. The call as a whole succeeds
  // and answers in the order of the paths, so a bad path does not cost the caller the good one.
  const bj::value sources =
      ok("nuvra_analysis_sources_read",
         bj::object{{"scope", scope}, {"paths", bj::array{"out/answer.txt", "../code"}}});
  EXPECT_EQ(sources.at(0).at("text"), "42");
  EXPECT_EQ(sources.at(0).at("produced"), true);
  EXPECT_EQ(sources.at(0).at("unchanged"), true);
  // Every entry states every member: a text has no data URL, a path that leaves "out" only its
  // path.
  EXPECT_EQ(testing::keys_of(sources.at(0)),
            (std::vector<std::string>{"path", "relativePath", "produced", "unchanged", "kind",
                                      "text", "truncated", "dataUrl"}));
  EXPECT_TRUE(sources.at(0).at("dataUrl").is_null());
  EXPECT_EQ(bj::serialize(sources.at(1)),
            R"({"path":"../code","relativePath":null,"produced":false,"unchanged":false,)"
            R"("kind":null,"text":null,"truncated":false,"dataUrl":null})");
}

// The manifest is rewritten before each call while the same desktop keeps running, so it has to be
// read again for every analysis. Each manifest has one defect, and the answer must name that
// defect.
TEST_F(NuvraCommandChannelTest, AnAnalysisRuntimeManifestIsCheckedBeforeAnythingRuns) {
  bj::object input = approved_analysis_input("chat-m", "run-m");
  // Without an approval every call would end in approval_required and the manifest would never be
  // looked at.
  ASSERT_TRUE(input.contains("approvalRecordId"));
  input["code"] = "print('ran')\n";
  const std::string lock = domain::command_runs::analysis_package_lock_sha256();
  // Only the python member, without the braces of the manifest around it; each case opens the
  // object before it and closes it after it. The interpreter named is the same in all cases, so it
  // cannot account for their differences.
  const std::string python = R"("python":{"source":"path","version":"","path":"/usr/bin/python3"})";
  struct Case {
    std::string manifest;
    std::string code;
    std::string message;  // its beginning
  };
  // The first manifest has the right version and lock but a byte that is not valid UTF-8, the
  // second has no schemaVersion, and the third has a lock hash other than the expected one. They
  // map to missing, invalid and outdated.
  const std::vector<Case> cases{
      // Not text at all: as good as no runtime, whatever it would parse to.
      {R"({"schemaVersion":1,"lockSha256":")" + lock + R"(","note":")" + std::string("\xff") +
           R"(",)" + python + "}",
       "analysis_runtime_missing", "The analysis runtime is not installed."},
      {R"({"lockSha256":")" + lock + R"(",)" + python + "}", "analysis_runtime_invalid",
       "The analysis runtime manifest cannot be read."},
      {R"({"schemaVersion":1,"lockSha256":")" + std::string(64, '0') + R"(",)" + python + "}",
       "analysis_runtime_outdated", "The analysis runtime was prepared for a different"},
  };
  const fs::path manifest = analysis_runtime_dir() / "nuvra-analysis-runtime.json";
  for (const auto& c : cases) {
    testing::write_file(manifest, c.manifest);
    const bj::value refused_run = ok("nuvra_analysis_run", bj::object{{"input", input}});
    EXPECT_EQ(refused_run.at("status"), "blocked") << c.code;
    EXPECT_EQ(refused_run.at("errorCode"), bj::value(c.code)) << bj::serialize(refused_run);
    EXPECT_TRUE(refused_run.at("message").as_string().starts_with(c.message)) << c.code;
    // No folder was made for the run, so the manifest is checked before anything is set up on
    // disk.
    EXPECT_TRUE(refused_run.at("runDir").is_null()) << c.code;
  }
}

// The analysis runtime as scripts/prepare-analysis-runtime makes it: the locked set installed
// by pip from a folder of wheels made here (stand-ins of the pinned packages, each a module with
// its version), and a manifest the desktop accepts.
class PreparedAnalysisRuntimeTest : public NuvraCommandChannelTest {
 protected:
  // The order matters: all wheels are built, one is taken away, the preparation must fail, the
  // wheel is built again, and the preparation must succeed. Failing first also shows that a broken
  // attempt does not stand in the way of the next one.
  void before_start() override {
    const fs::path wheels = temp_path() / "wheels";
    fs::create_directories(wheels);
    platform::SpawnRequest make;
    make.program = "/usr/bin/python3";
    make.args = {"-c", kMakeWheels, wheels.string()};
    auto made = platform::run_captured(make, std::chrono::seconds(60));
    // The expected value is tested before its status, since a program that could not be run has no
    // status. The message is likewise taken from whichever side is there.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);
    // Set before the first prepare(), which passes it on. The folder above it is used for nothing
    // else, so whatever is found there after the failure was left by the preparation.
    runtime_ = temp_path() / "prepared" / "analysis";
    // A wheel folder without one of the pinned packages prepares nothing.
    fs::remove(wheels / "six-1.17.0-py3-none-any.whl");
    // The outer value only says that the script ran and was captured; its failure shows in the
    // exit status. The error text has to name the absent package, otherwise a failure for another
    // reason would pass as well.
    auto refused = prepare(wheels);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->status.success());
    EXPECT_NE(refused->err.find("six"), std::string::npos) << refused->err;
    EXPECT_FALSE(fs::exists(runtime_));
    EXPECT_TRUE(fs::is_empty(runtime_.parent_path())) << "a staging folder was left behind";

    // Names behind the folder argument limit the script to those packages, so only the removed
    // wheel is written again.
    make.args.push_back("six");
    made = platform::run_captured(make, std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success());
    auto prepared = prepare(wheels);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->status.success()) << prepared->err;
    // The desktop is started after this hook and takes the variable with it. A failed assertion
    // above leaves the function early, and the variable is then never set.
    env_.set("NUVRA_ANALYSIS_RUNTIME_DIR", runtime_.string());
  }
  // Runs the preparation script with node against runtime_. The two pip options --no-index and
  // --find-links make pip take packages from the given folder alone, so the result depends neither
  // on the network nor on what an index offers. A script that fails is still a value here; only a
  // run that could not be captured is an error.
  std::expected<platform::CapturedRun, platform::CaptureFailure> prepare(const fs::path& wheels) {
    platform::SpawnRequest request;
    request.program = "node";
    request.args = {NUVRA_PREPARE_ANALYSIS_RUNTIME,
                    "--runtime-dir",
                    runtime_.string(),
                    "--python",
                    "/usr/bin/python3",
                    "--no-index",
                    "--find-links",
                    wheels.string()};
    return platform::run_captured(request, std::chrono::seconds(120));
  }
  // Writes a pure-Python wheel of each pinned package (or only of those named after the folder).
  static constexpr const char* kMakeWheels = R"PY(
import os, re, sys, zipfile
pins = {"numpy": "2.2.6", "pandas": "2.2.3", "python-dateutil": "2.9.0.post0", "pytz": "2025.2",
        "tzdata": "2025.2", "six": "1.17.0", "matplotlib": "3.10.3", "contourpy": "1.3.2",
        "cycler": "0.12.1", "fonttools": "4.58.0", "kiwisolver": "1.4.8", "packaging": "25.0",
        "pillow": "11.2.1", "pyparsing": "3.2.3", "openpyxl": "3.1.5", "et-xmlfile": "2.0.0"}
modules = {"python-dateutil": "dateutil", "pillow": "PIL", "fonttools": "fontTools"}
for name in sys.argv[2:] or list(pins):
    version = pins[name]
    dist = re.sub(r"[-_.]+", "_", name)
    info = "%s-%s.dist-info" % (dist, version)
    module = modules.get(name, dist.lower())
    files = {module + "/__init__.py": "__version__ = %r\n" % version,
             info + "/METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version),
             info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                              "Tag: py3-none-any\n"}
    files[info + "/RECORD"] = "".join(f + ",,\n" for f in files) + info + "/RECORD,,\n"
    path = os.path.join(sys.argv[1], "%s-%s-py3-none-any.whl" % (dist, version))
    with zipfile.ZipFile(path, "w") as z:
        for f, text in files.items():
            z.writestr(f, text)
)PY";
  // Shared by the failed and the successful preparation, and read by the test to find the manifest
  // and the installed packages.
  fs::path runtime_;
};

TEST_F(PreparedAnalysisRuntimeTest, AnAnalysisRunsWithThePreparedPackages) {
  const fs::path manifest = runtime_ / "nuvra-analysis-runtime.json";
  auto written = json::parse(testing::read_file(manifest));
  ASSERT_TRUE(written);
  // The hash written by the script must be the one the program computes from its own package lock.
  // If the two drift apart, the desktop answers analysis_runtime_outdated, as the manifest test
  // shows.
  EXPECT_EQ(written->at("lockSha256"),
            bj::value(domain::command_runs::analysis_package_lock_sha256()));
  EXPECT_EQ(written->at("python").at("source"), "path");
  EXPECT_EQ(written->at("python").at("path"), "/usr/bin/python3");

  // As in the analysis test, the tenant, company, project, thread and run are created in this
  // order, under ids of their own.
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto company = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(company);
  auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                         tenant->owner_user_id);
  ASSERT_TRUE(project) << project.error().text();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  domain::chat_store::UpsertChatThreadInput thread;
  thread.thread_id = thread.source_session_key = "chat-p";
  thread.source = "chat_v2";
  thread.title = "Analysis";
  thread.status = "active";
  thread.project_id = project->id;
  ASSERT_TRUE(domain::chat_store::upsert_chat_thread_row(*c, thread));
  domain::chat_store::StartChatRunInput run;
  run.run_id = "run-p";
  run.thread_id = "chat-p";
  run.source = "chat_v2";
  run.runtime_family = "nuvra";
  run.runtime_backend = "local";
  run.state = "in_progress";
  ASSERT_TRUE(domain::chat_store::insert_chat_run_transaction(*c, run));
  const bj::object scope{{"sessionId", "chat-p"}, {"runId", "run-p"}};
  const bj::value request = ok("nuvra_analysis_approval_request", bj::object{{"scope", scope}});
  // The approval is stored before the only analysis call, since this test is about the packages
  // and does not repeat the refused first attempt.
  domain::company::NewApprovalRecord record;
  record.tenant_id = tenant->tenant_id;
  record.company_id = std::string(request.at("companyId").as_string());
  record.project_id = project->id;
  record.scope_kind = "company";
  record.scope_id = *record.company_id;
  record.trigger_kind = "manual_review";
  record.status = "approved";
  record.requested_by = tenant->owner_user_id;
  record.approved_by = tenant->owner_user_id;
  record.payload = request.at("payloadJson");
  record.requested_at = format_rfc3339(nuvra::now());
  record.decided_at = format_rfc3339(nuvra::now() - std::chrono::seconds(1));
  record.expires_at = format_rfc3339(nuvra::now() + std::chrono::seconds(600));
  auto stored = domain::company::create_approval_record(*c, record);
  ASSERT_TRUE(stored) << stored.error().text();

  // The packages come from the runtime's site-packages, not from the interpreter's own.
  const std::string site = bj::serialize(bj::value((runtime_ / "site-packages").string()));
  // The site-packages path was serialized as a JSON string, quotes included, so it can stand in
  // the Python code as a string literal. Each import must find the prepared copy, and comparing
  // numpy's file with that path tells it from a copy installed for the system.
  const bj::object input{
      {"sessionId", "chat-p"},
      {"runId", "run-p"},
      {"requestId", "call-p"},
      {"code",
       "import dateutil, numpy, openpyxl, pandas\n"
       "print(numpy.__version__, pandas.__version__, dateutil.__version__, openpyxl.__version__)\n"
       "print(numpy.__file__.startswith(" +
           site + "))\n"},
      {"approvalRecordId", stored->id}};
  const bj::value ran = ok("nuvra_analysis_run", bj::object{{"input", input}});
  EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
  // The versions are the pinned ones the wheels were built with, in the order of the print call.
  // True is the answer of the path check.
  EXPECT_EQ(ran.at("stdout"), "2.2.6 2.2.3 2.9.0.post0 3.1.5\nTrue\n");
}

// The same channel with the built sandbox service running as the service manager starts it
// and a signed image installed in the data folder's sandbox store.
class NuvraCommandVmChannelTest : public NuvraCommandChannelTest {
 protected:
  // The service, the image, the store's state and the bound workspace must all be in place before
  // the desktop starts, because the first test line already expects the sandbox to be ready.
  void before_start() override {
    sandbox_ = std::make_unique<sandbox_vm::testing::SandboxEnvironment>();
    sandbox_->install_service();
    const fs::path store = data_dir() / "runtime" / "sandbox-vm";
    // The chat shell's strict check wants the image to attest its egress relay, and the guest
    // contract the node version it names.
    const std::string digest =
        sandbox_vm::testing::write_signed_image(store, false, 6, [&](bj::object& manifest) {
          for (auto& tool : manifest["tools"].as_array())
            if (tool.at("key") == "node") tool.as_object()["version"] = "24.15.0";
          const std::string sbom =
              R"({"name":"nuvra-sandbox-vm-x86_64","nuvraRootAttestation":{"fixedBinaries":[{"path":"/usr/libexec/nuvra-egress-relay","sha256":")" +
              std::string(64, 'c') + "\"}]}}";
          testing::write_file(store / "images" / "x86_64" / ".staging" / "image" / "sbom.spdx.json",
                              sbom);
          // The staged file has just been replaced, so its manifest entry must take the new hash
          // and size. With the old ones the entry would describe other bytes than those on disk.
          for (auto& f : manifest["files"].as_array())
            if (f.at("kind") == "sbom") {
              f.as_object()["sha256"] = sha256_hex_bytes(sbom);
              f.as_object()["size"] = sbom.size();
            }
        });
    // The store runs the image its state names as current, so writing the image files is not
    // enough. Digest and version must match what write_signed_image() was given and returned, here
    // version 6.
    sandbox::SandboxImageStoreState state;
    state.current =
        sandbox::SandboxImageSlot{sandbox::SandboxImageArchitecture::kX86_64, digest, 6};
    ASSERT_TRUE(
        sandbox::write_sandbox_image_store_state(sandbox::open_sandbox_image_store(store), state));
    // Started last of the sandbox parts, when the image and the state it works with are complete.
    start_service();
    // The shell and the policy below send workspace_ as cwd under run-vm, so this folder must be
    // in place before the run is bound; a cwd outside the bound workspace is refused with
    // command_cwd_binding_mismatch. The canonical form keeps symbolic links from making one folder
    // look like two.
    workspace_ = fs::canonical(sandbox_->workspace());
    bind("run-vm", std::nullopt);
  }
  // The base class finishes first, so the service is still there while the fixture shuts down.
  void TearDown() override {
    NuvraCommandChannelTest::TearDown();
    // The check matters because kill() gives zero and negative numbers a wider meaning: -1 would
    // signal every process the user may signal. waitpid() then collects the ended service, so no
    // zombie is left behind.
    if (service_pid_ > 0) {
      ::kill(service_pid_, SIGTERM);
      ::waitpid(service_pid_, nullptr, 0);
    }
  }
  void start_service() {
    // The arguments and the log path are built before the fork. In the child of a process that may
    // have several threads, allocating memory can block for good, so it only opens, redirects and
    // executes.
    const testing::PreparedExec exec(sandbox_->service().string(),
                                     {sandbox_->owner_sid(), "--service-v1"},
                                     {{"NUVRA_STANDIN_SERVICE", "NuvraSandboxVMService"}});
    const std::string log = (temp_path() / "service.log").string();
    service_pid_ = ::fork();
    if (service_pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Replaces the child with the service and its redirected output; the loop below belongs to
      // the parent.
      exec.run();
    }
    // Waits for the reported state, not merely for the process, because a service that has been
    // started may not be answering yet. 3000 rounds of 10 ms give it about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto status = platform::query_service_status("NuvraSandboxVMService");
      if (status && status->current_state == platform::kServiceRunning) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the sandbox service did not start";
  }

  // Owns the environment the service runs in. Members are destroyed after TearDown, so the service
  // has ended before this goes.
  std::unique_ptr<sandbox_vm::testing::SandboxEnvironment> sandbox_;
  // -1 as long as no service was started, which TearDown takes as nothing to stop.
  pid_t service_pid_ = -1;
};

TEST_F(NuvraCommandVmChannelTest, ShellScriptsAndVmPoliciesRunInAOneShotMachine) {
  // A ready sandbox answers with this one member; reason and canInstallService appear only in the
  // answer of a sandbox that is not ready.
  EXPECT_EQ(bj::serialize(ok("sandbox_vm_chat_readiness", bj::object{})), R"({"available":true})");

  const bj::value shell = run_approved(
      "nuvra_shell_run", envelope(bj::object{{"command", "echo from the vm $NUVRA_SANDBOX_POLICY"},
                                             {"cwd", workspace_.string()},
                                             {"executionTarget", "vm"},
                                             {"network", "none"}},
                                  "desktop", "run-vm"));
  EXPECT_EQ(shell.at("status"), "completed") << bj::serialize(shell);
  const auto& result = shell.at("commandResult");
  // The variable is expanded inside the machine, so its value shows both where the script ran and
  // under which policy.
  EXPECT_EQ(result.at("stdoutPreview"), "from the vm chat-shell-v1");
  EXPECT_EQ(result.at("exitCode"), 0);
  const auto& evidence = result.at("sandboxEvidence");
  EXPECT_EQ(evidence.at("target"), "vm");
  EXPECT_EQ(evidence.at("network"), "none");
  EXPECT_EQ(evidence.at("policyId"), "chat-shell-v1");
  // With the network set to none the list of hosts is present but empty, so a reader need not tell
  // a missing list from one without entries.
  EXPECT_EQ(evidence.at("egress").at("hosts"), bj::array{});
  EXPECT_EQ(evidence.at("vmStopConfirmed"), true);
  // The blank before and the semicolon after belong to the searched text, so a longer field name
  // or target does not match.
  EXPECT_NE(std::string(shell.at("receipt").at("privateSummary").as_string()).find(" target=vm;"),
            std::string::npos);
  // The run cache of the script went with the run.
  EXPECT_FALSE(fs::exists(workspace_ / ".nuvra" / "vm-cache-runs"));

  // A sandbox policy runs through the same service, capped far below its own limits; its
  // receipt goes into the private evidence, not into the result.
  const bj::value status =
      ok("nuvra_command_run",
         bj::object{{"input", envelope(status_in(workspace_.string()), "desktop", "run-vm")}});
  // Only an exit code is demanded, not a particular one: the test is about the command having run
  // in the machine, not about what git says of the folder.
  ASSERT_TRUE(status.at("commandResult").at("exitCode").is_number()) << bj::serialize(status);
  EXPECT_FALSE(status.at("commandResult").as_object().contains("sandboxEvidence"));
  // The receipt can be reached only through the evidence id, by opening the stored file as the
  // desktop laid it out, in the folder of the run.
  const std::string evidence_id(status.at("evidenceRefs").at(0).at("evidenceId").as_string());
  const bj::value stored =
      bj::parse(testing::read_file(data_dir() / "observability" / "private-evidence" /
                                   "computer-use" / "run-vm" / (evidence_id + ".json")));
  const auto& payload = stored.at("payload").as_object();
  ASSERT_TRUE(payload.contains("sandboxVm")) << bj::serialize(stored);
  const auto& receipt = payload.at("sandboxVm");
  EXPECT_EQ(receipt.at("policyId"), "project-command-v1");
  EXPECT_EQ(receipt.at("executableKey"), "git");
  EXPECT_EQ(receipt.at("timeoutMs"), 10000);
  EXPECT_EQ(receipt.at("maxOutputBytes"), 4096);
  EXPECT_EQ(receipt.at("vmStopConfirmed"), true);
  // The host folder is left out of the stored payload even though the request named it.
  EXPECT_FALSE(payload.contains("cwd"));
}

// A preflight decides and runs nothing. A request it turns down is still an answered call with a
// decision and reasons; only a call without its input is an error.
TEST_F(NuvraCommandChannelTest, TheComputerUsePreflightAnswersItsDecision) {
  auto unknown = envelope(bj::object{});
  unknown["capabilityId"] = "computer.nothing.such";
  const bj::value refused_capability = ok("computer_use_preflight", bj::object{{"input", unknown}});
  EXPECT_EQ(refused_capability.at("decision"), "blocked");
  EXPECT_EQ(refused_capability.at("reasons").at(0).at("code"), "capability_unknown");
  EXPECT_TRUE(refused_capability.at("confirmationPrompt").is_null());
  auto unnamed = envelope(bj::object{});
  unnamed["capabilityId"] = "computer.context.read";
  unnamed["requestId"] = "";
  // The capability is a known one this time, so the empty request id is what blocks it.
  const bj::value no_id = ok("computer_use_preflight", bj::object{{"input", unnamed}});
  EXPECT_EQ(no_id.at("decision"), "blocked");
  // Every reason is looked through, because others may be listed as well and their order is not
  // fixed here.
  bool names_the_id = false;
  for (const auto& r : no_id.at("reasons").as_array())
    names_the_id = names_the_id || r.at("code") == "request_id_required";
  EXPECT_TRUE(names_the_id) << bj::serialize(no_id);
  EXPECT_NE(refused("computer_use_preflight", bj::object{}).find("input"), std::string::npos);
}

TEST_F(NuvraCommandChannelTest, BadArgumentsAreRejected) {
  EXPECT_NE(refused("nuvra_command_run", bj::object{}).find("input"), std::string::npos);
  auto missing = envelope(status_in(workspace_.string()));
  // The envelope is otherwise complete, so the error must name exactly the removed field. It is
  // refused while being decoded, not answered as blocked.
  missing.erase("caller");
  EXPECT_NE(
      refused("nuvra_command_run", bj::object{{"input", missing}}).find("missing field `caller`"),
      std::string::npos);
  EXPECT_EQ(refused("nuvra_command_cancel", bj::object{{"requestId", "  "}}),
            "command_request_id_required");
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", "never-started"}}), false);
}

TEST_F(NuvraCommandChannelTest, AWindowCaptureIsLookedUpInThePrivateEvidence) {
  // Every use of this helper expects a failure and returns its text, so the three steps below
  // differ only in the id and in what lies on disk.
  const auto promote = [this](std::string id) {
    return refused("computer_use_promote_window_capture",
                   bj::object{{"input", bj::object{{"evidenceId", std::move(id)},
                                                   {"captureArtifactId", "shots"},
                                                   {"projectId", "p"}}}});
  };
  // Each of the three keys is required, and the positional form needs all three.
  const std::string invalid =
      "invalid args `input` for command `computer_use_promote_window_capture`: ";
  // One key is taken out per round of a complete input: without projectId the text ends in missing
  // field and that name. The order of the keys does not matter.
  for (const char* key : {"evidenceId", "captureArtifactId", "projectId"}) {
    bj::object input{
        {"evidenceId", "evidence-1"}, {"captureArtifactId", "shots"}, {"projectId", "p"}};
    input.erase(key);
    EXPECT_EQ(refused("computer_use_promote_window_capture", bj::object{{"input", input}}),
              invalid + "missing field `" + key + "`");
  }
  EXPECT_EQ(refused("computer_use_promote_window_capture",
                    bj::object{{"input", bj::array{"evidence-1", "shots"}}}),
            invalid +
                "invalid length 2, expected struct ComputerUseCapturePromotionInput with 3 "
                "elements");
  // An id with a path in it is refused for its form, with a code of its own, before any file is
  // looked for. The well-formed id after it gets as far as the lookup and is merely missing.
  EXPECT_EQ(promote("evidence-../x"), "computer_capture_evidence_id_invalid");
  EXPECT_EQ(promote("evidence-1"), "computer_capture_evidence_missing");
  // The promotion input names no run, so evidence stored under run-1 has to be found by its id
  // alone.
  const std::filesystem::path folder =
      data_dir() / "observability" / "private-evidence" / "computer-use" / "run-1";
  std::filesystem::create_directories(folder);
  // The stream is a temporary and is closed at the end of the statement, so the file is complete
  // before it is read. The record is well formed and calls itself a PNG, but its data is no
  // picture.
  std::ofstream(folder / "evidence-1.json") << R"({"capabilityId":"computer.window.screenshot",)"
                                               R"("kind":"screenshot","payload":{"mimeType":)"
                                               R"("image/png","data":"AAAA"}})";
  // The same id as before, now with a file behind it, moves the answer from missing to invalid.
  EXPECT_EQ(promote("evidence-1"), "computer_capture_image_invalid");

  // A real picture promoted into an artifact of the project answers in its record's key order.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  // The capture is promoted into an existing artifact, so one called shots is created first, in
  // the same project that the promotion names.
  ok("live_artifact_create", bj::object{{"input", bj::object{{"artifactId", "shots"},
                                                             {"kind", "live_document"},
                                                             {"title", "Shots"},
                                                             {"documentFormat", "html_template_v1"},
                                                             {"projectId", *project}}}});
  std::ofstream(folder / "evidence-2.json")
      << R"({"capabilityId":"computer.window.screenshot","kind":"screenshot","payload":)"
         R"({"mimeType":"image/png","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}})";
  const bj::value promoted = ok("computer_use_promote_window_capture",
                                bj::object{{"input", bj::object{{"evidenceId", "evidence-2"},
                                                                {"captureArtifactId", "shots"},
                                                                {"projectId", *project}}}});
  EXPECT_EQ(testing::keys_of(promoted), (std::vector<std::string>{"path", "digest", "mimeType",
                                                                  "width", "height", "byteLength"}))
      << bj::serialize(promoted);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The skill marketplace policies start npm with the pinned client; a stand-in npm on PATH
// writes down the arguments it was given.
class SkillMarketplaceChannelTest : public NuvraCommandChannelTest {};

// The desktop is restarted with a search path on which a small script answers as npm and records
// its arguments. The first policy must start it with one exact list, the second must not start it
// at all.
TEST_F(SkillMarketplaceChannelTest, TheMarketplaceClientGetsThePinnedVector) {
  const fs::path bin = temp_path() / "bin";
  const fs::path record = temp_path() / "npm-args.txt";
  // The script prints one argument per line, so an argument containing a blank can still be told
  // from two. The redirection truncates the file, which therefore describes the latest start only.
  testing::write_file(bin / "npm", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                       record.string() + "\n");
  // A written file has no execute permission by default, and without it the search would pass this
  // npm by.
  fs::permissions(bin / "npm", fs::perms::owner_all);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // Once collected, the old process number may be given to another process, so it is not kept. The
  // desktop had to end because changes to the environment do not reach a process already running.
  pid_ = -1;
  // getenv returns null for an unset variable, and building a string from null is undefined, hence
  // the fallback. The pointer is used up before set() replaces the value it refers to.
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Commands put the host's tool folders first; the stand-in folder takes their place.
  env_.set("NUVRA_STANDIN_TOOL_FOLDERS", bin.string());
  // Only now are the script, the path and the tool folder all in place for the new desktop to pick
  // up.
  start_desktop();

  // The provider is sent with a blank on either side, yet the recorded arguments have it without,
  // so it is trimmed before it goes into the command line.
  const bj::value status =
      ok("nuvra_command_run",
         bj::object{{"input", envelope(bj::object{{"policyId", "nuvra.skill.marketplace.status"},
                                                  {"providerId", " skillry "}})}});
  EXPECT_EQ(status.at("status"), "completed") << bj::serialize(status);
  // Seven arguments, one per line. The version is spelled out so that npm cannot choose a newer
  // one, and what follows the bare double dash goes to the client and not to npm.
  EXPECT_EQ(testing::read_file(record),
            "exec\n--yes\n--package\nskillry-cli@0.1.1\n--\nskillry\nstatus\n");

  // Removed so that its absence at the end proves something: left over from the first call, the
  // file would say nothing about the second.
  fs::remove(record);
  // A slug with a path in it is refused as a blocked result before npm is started. The provider is
  // valid, so the slug alone is the cause.
  const bj::value refused =
      ok("nuvra_command_run",
         bj::object{{"input", envelope(bj::object{{"policyId", "nuvra.skill.marketplace.install"},
                                                  {"providerId", "skillry"},
                                                  {"skillSlug", "../escape"}})}});
  EXPECT_EQ(refused.at("status"), "blocked") << bj::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code"), "skill_slug_invalid");
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace nuvra
