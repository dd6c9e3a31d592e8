// The VM desktop's life against a stand-in agent that serves a real mailbox: installing,
// status from both chats, stopping with a reason, finishing with the last end, the audit rows
// and approvals it leaves, keeping an agent's run, the watchdog and the earlier desktops.
#include "commands/sandbox/desktop/desktop_session.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_approvals.h"
#include "commands/sandbox/desktop/desktop_session_audit.h"
#include "commands/sandbox/desktop/desktop_session_commands.h"
#include "domain/command_runs/vm_shell.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cr = domain::command_runs;
using testing::write_file;

// Waits for a condition that the session's own threads make true.
template <class F>
bool eventually(F done) {
  // A thousand rounds of 10 ms bound the wait at about ten seconds, plus the time `done` itself
  // takes.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Rows of one query, each column as text ("" for null).
std::vector<std::vector<std::string>> rows(const std::string& sql) {
  // Opens the database anew for each query, so rows committed by the session's threads are seen
  // without sharing a connection with them.
  auto c = storage::open_app_database();
  EXPECT_TRUE(c) << c.error().text();
  std::vector<std::vector<std::string>> out;
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  while (true) {
    auto step = st->step();
    // A step error leaves the loop just as the end of the rows does, so a short result is not
    // proof that the table holds no more.
    if (!step || *step != storage::StepResult::kRow) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i)
      row.push_back(st->column_is_null(i) ? std::string() : st->column_text(i));
    out.push_back(std::move(row));
  }
  return out;
}

// A stand-in desktop agent: makes its mailbox, is ready, and on a stop request ends with a
// saved-files report; the run returns once the stop flag is set.
struct StandInAgent {
  // Counts calls of the runner. It is atomic because the agent's thread raises it while the test
  // thread reads it.
  std::atomic<int> runs = 0;
  // When false, requests are still taken out of the mailbox but get no reply and no ended.json, so
  // whoever waits for the stop runs into its own timeout.
  std::atomic<bool> answer_stop = true;
  // The last run handed to the runner. Read and write it only under `mutex`.
  DesktopAgentRun seen;
  std::mutex mutex;

  DesktopAgentRunner runner() {
    return [this](const DesktopAgentRun& run) -> Result<cr::CommandRunOutcome> {
      {
        // The lock covers only the copy. Held over the loop below, it would block a test that
        // reads `seen` while the desktop is open.
        std::lock_guard hold(mutex);
        seen = run;
      }
      ++runs;
      // The desktop's id is whatever follows the last slash of the command: "... --mailbox
      // .nuvra/vm-desktop/udesk-1" gives "udesk-1".
      const std::string id = run.command.substr(run.command.rfind('/') + 1);
      const fs::path box = run.project_root / ".nuvra" / "vm-desktop" / id;
      fs::create_directories(box);
      // This file is what turns the desktop's state to "ready"; its width comes back in the status
      // as 1280.
      write_file(box / "ready.json", R"({"width":1280,"height":720})");
      // Only the stop flag ends the run. Writing ended.json does not, so the session has to set
      // the flag after it has read the report.
      while (!run.stop->load()) {
        // With an error code, a mailbox that cannot be opened gives an empty range; the plain
        // constructor would throw on the agent's thread.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box, ec)) {
          const std::string name = e.path().filename().string();
          if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
          // Drops the 4 characters of "req-" and the 5 of ".json": "req-12.json" has 11
          // characters, so 11 - 9 = 2 are kept from position 4, which is "12".
          const std::string n = name.substr(4, name.size() - 9);
          const auto request = json::parse(testing::read_file(e.path()));
          // Taken away once read, or the next round 5 ms later would handle the same request
          // again.
          fs::remove(e.path(), ec);
          // Requests other than "stop" are swallowed without a reply. The exchange test depends on
          // that to reach its timeout.
          if (!answer_stop || request->at("op") != "stop") continue;
          // The reply repeats the request's number both in its file name and, as a number, in
          // `id`, so it can be matched to the request.
          write_file(box / ("res-" + n + ".json"),
                     json::write(bj::object{{"id", std::stoull(n)}, {"ok", true}}));
          write_file(box / "ended.json",
                     R"({"reason":"stopped","recovered":{"dir":"Recovered/2026-02-03_101112",)"
                     R"("files":3,"skipped":1}})");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Exit code 0 without a timeout is the outcome that maps to "stopped", the reason used when
      // none was recorded earlier.
      cr::CommandRunOutcome outcome;
      outcome.exit_code = 0;
      return outcome;
    };
  }
};

class DesktopSessionTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Short intervals keep the tests quick. The last one is the watchdog's round: a 200 ms sleep
    // in a later test covers ten of them.
    install_desktop_session_intervals({std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                                       std::chrono::milliseconds(20)});
    // Resolved first, because the path is compared as text with views, audit details and
    // approvals, and a symlink in the temporary folder would give one folder two spellings.
    project_ = fs::canonical(temp_path()) / "proj";
    fs::create_directories(project_);
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // SQLite keeps this setting per connection, so it eases only the inserts below. Connections
    // the session opens later are not affected, which is why the tenant and company rows are still
    // needed.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    // The approvals a session asks for name the project's tenant and company, which must be.
    auto made = c->exec(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t', 't', "
        "'T', 'local', 'x', 'x');"
        "INSERT INTO companies (id, tenant_id, name, slug, status, created_by, updated_by, "
        "created_at, updated_at) VALUES ('c', 't', 'C', 'c', 'active', 'u', 'u', 'x', 'x');"
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at, workspace_root) VALUES ('p1', 't', 'c', 'p1', 'P', "
        "'active', 'u', 'u', 'x', 'x', '" +
        project_.string() +
        "');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "metadata_json, created_at, updated_at) VALUES ('th1', 'key1', 'nuvra', 'Plans', 'p1', "
        "'{}', 'x', 'x');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "metadata_json, created_at, updated_at) VALUES ('th2', 'key2', 'nuvra', 'Other', 'p1', "
        "'{}', 'x', 'x');");
    ASSERT_TRUE(made) << made.error().text();
  }
  void TearDown() override {
    // A session still open is ended, its closed row written, before the agent and the data
    // folder go.
    if (auto open = current_desktop_session()) open->stop->store(true);
    (void)eventually([] {
      // A free slot alone does not show that the closed row is written, so opened and closed rows
      // are counted too. Only rows with an approval id count: the rows tests insert by hand have
      // none, and an opened row that never gets its closed one would keep this waiting the full
      // ten seconds.
      return !current_desktop_session() &&
             rows("SELECT 1 FROM audit_events WHERE event_type = 'chat.vm_desktop.opened' AND "
                  "json_extract(details_json, '$.approvalId') IS NOT NULL")
                     .size() ==
                 rows("SELECT 1 FROM audit_events WHERE event_type = 'chat.vm_desktop.closed' AND "
                      "json_extract(details_json, '$.approvalId') IS NOT NULL")
                     .size();
    });
    // The installed function points into this fixture's `agent`, so it must be gone before the
    // fixture is destroyed.
    install_desktop_agent_runner(nullptr);
    // Default-constructed intervals replace the short ones, which would otherwise carry over into
    // the next test.
    install_desktop_session_intervals({});
    CommandTest::TearDown();
  }

  // Builds a session without installing it. The limits, ten idle minutes and one hour in all, lie
  // far beyond a test's length, so the watchdog stays out of the way unless a test lowers them.
  // "appr-1" is only text: no approval record is made for it, so tests can expect exactly the
  // records their own command adds.
  SandboxDesktopSession session(std::string chat, std::string desktop) {
    auto s = SandboxDesktopSession::fresh(std::chrono::steady_clock::now());
    s.chat_session_id = std::move(chat);
    s.project_root = project_;
    s.project_id = "p1";
    s.desktop_session = std::move(desktop);
    s.approval_id = "appr-1";
    s.idle_limit_ms = 600000;
    s.max_duration_ms = 3600000;
    return s;
  }
  // An audit row of chat th1 at 2026-01-0<digit after the id's letter>.
  static std::string row(const char* id, const char* type, const std::string& details) {
    // The day comes from the id's second character: "a3" is dated 2026-01-03T00:00:00Z. An id
    // therefore needs a digit from 1 to 9 there, and the digits set the order in time.
    return "INSERT INTO audit_events (id, tenant_id, actor_type, actor_id, event_type, "
           "scope_kind, scope_id, severity, message, details_json, occurred_at, created_at) "
           "VALUES ('" + std::string(id) + "', 't', 'user', 'u', '" + type +
           "', 'chat_session', 'th1', 'info', 'm', '" + details + "', '2026-01-0" + id[1] +
           "T00:00:00Z', 'x');";
  }
  fs::path mailbox(const std::string& desktop) {
    return project_ / ".nuvra" / "vm-desktop" / desktop;
  }
  // Asks through the command rather than the session functions. The first status in a data folder
  // also closes desktops left open there, so calling it can write audit rows and delete files.
  bj::object status(const std::string& chat) {
    auto out = call("sandbox_desktop_session_status",
                    json::write(bj::object{{"input", bj::object{{"sessionId", chat}}}}));
    EXPECT_TRUE(out.ok) << out.error();
    return json::parse(out.json)->as_object();
  }

  fs::path project_;
  StandInAgent agent;
};

// Follows one desktop from install to its audit rows. The holder's chat sees the desktop itself,
// the other chat sees only who holds it, and extending or closing works from the holder's chat
// alone.
TEST_F(DesktopSessionTest, AnOpenDesktopIsSeenFromBothChatsAndEndsWithTheCloseReason) {
  install_desktop_agent_runner(agent.runner());
  const std::string desk = "udesk-00aa11bb22cc33dd";
  auto installed = install_desktop_session(session("th1", desk));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->session, desk);
  EXPECT_EQ(installed->workspace_root, project_.string());
  EXPECT_FALSE(installed->machine);
  // There is a single slot for all chats, so a second install is refused even with another chat
  // and another id.
  EXPECT_EQ(install_desktop_session(session("th2", "udesk-ffffffffffffffff")).error().text(),
            "sandbox_desktop_already_open");

  // The state is asked for only once `desktop` is an object, because looking up a member of a JSON
  // null would throw.
  ASSERT_TRUE(eventually([&] { return status("th1").at("desktop").is_object() &&
                                      status("th1").at("desktop").at("state") == "ready"; }));
  {
    // The runner fills `seen` on its own thread, hence the lock even for reading.
    std::lock_guard hold(agent.mutex);
    EXPECT_EQ(agent.seen.command,
              "/usr/libexec/nuvra-desktop-agent --mailbox .nuvra/vm-desktop/" + desk);
    // The run gets one minute more than the desktop's longest time, 3,660,000 ms in all, so the
    // watchdog's limit falls before the run's own timeout.
    EXPECT_EQ(agent.seen.timeout_ms, 3600000u + 60000u);
    EXPECT_EQ(agent.seen.output_limit, 65536u);
    EXPECT_EQ(agent.seen.project_id, "p1");
  }
  const bj::object mine = status("th1");
  EXPECT_EQ(mine.at("desktop").at("width"), 1280);
  EXPECT_EQ(mine.at("openElsewhere"), false);
  EXPECT_FALSE(mine.contains("elsewhere"));
  const bj::object theirs = status("th2");
  EXPECT_TRUE(theirs.at("desktop").is_null());
  EXPECT_EQ(theirs.at("openElsewhere"), true);
  // The holder is named by its chat's title, "Plans", and not by its id.
  EXPECT_EQ(theirs.at("elsewhere"),
            (bj::object{{"holderKind", "chat"}, {"holderName", "Plans"}, {"machine", false},
                        {"movable", true}}));

  const auto input = [](const char* chat) {
    return json::write(bj::object{{"input", bj::object{{"sessionId", chat}}}});
  };
  // A chat that does not hold the desktop gets a plain null or false, not an error, and the
  // holder's desktop goes on.
  EXPECT_EQ(call("sandbox_desktop_session_extend", input("th2")).json, "null");
  EXPECT_EQ(call("sandbox_desktop_session_close", input("th2")).json, "false");
  // The spaces around the chat id are trimmed before the lookup.
  auto extended = call("sandbox_desktop_session_extend", input(" th1 "));
  ASSERT_TRUE(extended.ok) << extended.error();
  EXPECT_EQ(json::parse(extended.json)->at("session"), bj::value(desk));

  EXPECT_EQ(call("sandbox_desktop_session_close", input("th1")).json, "true");
  // The slot is freed by the session's own threads, so the test waits instead of expecting it
  // empty when close returns.
  ASSERT_TRUE(eventually([] { return !current_desktop_session(); }));
  // The refused install of th2 started no agent.
  EXPECT_EQ(agent.runs, 1);
  const bj::object after = status("th1");
  EXPECT_TRUE(after.at("desktop").is_null());
  ASSERT_TRUE(after.contains("lastEnd")) << json::write(after);
  // The agent's report says "stopped", but the reason recorded when the user closed the desktop
  // takes precedence. The saved files still come from the report.
  EXPECT_EQ(after.at("lastEnd").at("reason"), "user_closed");
  EXPECT_EQ(after.at("lastEnd").at("recovered"),
            (bj::object{{"dir", "Recovered/2026-02-03_101112"}, {"files", 3}, {"skipped", 1}}));
  // The last end is kept for the chat that held the desktop, so the other chat does not see it.
  EXPECT_FALSE(status("th2").contains("lastEnd"));
  EXPECT_FALSE(fs::exists(mailbox(desk))) << "a finished desktop's files are discarded";

  // Sorted by type, descending: "opened" comes before "closed" because 'o' sorts after 'c', and
  // two rows written in the same second cannot swap places.
  const auto audit = rows(
      "SELECT event_type, scope_kind, scope_id, project_id, message, details_json FROM "
      "audit_events WHERE event_type LIKE 'chat.vm_desktop.%' ORDER BY event_type DESC");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0][0], "chat.vm_desktop.opened");
  EXPECT_EQ(audit[0][4], "Opened a VM desktop.");
  EXPECT_EQ(*json::parse(audit[0][5]),
            (bj::object{{"desktopSession", desk},
                        {"projectRoot", project_.string()},
                        {"approvalId", "appr-1"},
                        {"machine", false}}));
  EXPECT_EQ(audit[1][0], "chat.vm_desktop.closed");
  EXPECT_EQ((std::vector<std::string>{audit[1][1], audit[1][2], audit[1][3], audit[1][4]}),
            (std::vector<std::string>{"chat_session", "th1", "p1", "Closed the VM desktop."}));
  // Compared as JSON objects, so the order of the keys does not matter. `openMinutes` is 0 as the
  // desktop lived for seconds; 3 and 1 are `files` and `skipped` of the agent's report.
  EXPECT_EQ(*json::parse(audit[1][5]), (bj::object{{"desktopSession", desk},
                                                    {"projectRoot", project_.string()},
                                                    {"approvalId", "appr-1"},
                                                    {"machine", false},
                                                    {"openMinutes", 0},
                                                    {"recoveredFiles", 3},
                                                    {"notRecoveredFiles", 1},
                                                    {"reason", "user_closed"}}));

  // A new desktop of the same chat forgets the last end.
  ASSERT_TRUE(install_desktop_session(session("th1", "udesk-0000000000000002")));
  // Installing cleared it: the status must not show how the previous desktop ended beside the new
  // one.
  EXPECT_FALSE(status("th1").contains("lastEnd"));
}

// The first recorded reason stays; a stop of a desktop already stopping sends nothing more.
TEST_F(DesktopSessionTest, TheFirstReasonWinsAndAStoppedDesktopIsNotAskedAgain) {
  agent.answer_stop = false;  // never writes ended.json: the wait runs out
  install_desktop_agent_runner(agent.runner());
  const std::string desk = "udesk-1111111111111111";
  auto s = session("th1", desk);
  // The test keeps using `s` after this. The installed session shares its state, so stopping
  // through `s` reaches the open desktop.
  ASSERT_TRUE(install_desktop_session(s));
  ASSERT_TRUE(eventually([&] { return fs::exists(mailbox(desk) / "ready.json"); }));
  // False means the 50 ms passed without an ended.json. The reason is recorded all the same.
  EXPECT_FALSE(stop_desktop_session(s, "user_closed", 50));
  // True without any report from the agent: a stop is already under way, so there is nothing to
  // send, and "idle" does not replace "user_closed".
  EXPECT_TRUE(stop_desktop_session(s, "idle", 50)) << "already stopping";
  ASSERT_TRUE(eventually([] { return !current_desktop_session(); }));
  EXPECT_EQ(desktop_last_end("th1")->reason, "user_closed");
  EXPECT_FALSE(desktop_last_end("th1")->recovered);
  const auto closed = rows(
      "SELECT details_json FROM audit_events WHERE event_type = 'chat.vm_desktop.closed'");
  ASSERT_EQ(closed.size(), 1u);
  // Without a report the counts are left out of the row. Zero would claim that nothing needed
  // saving.
  EXPECT_FALSE(json::parse(closed[0][0])->as_object().contains("recoveredFiles"));
}

// Sets the last activity back by hand and shows that an exchange brings it forward again, even one
// that gets no answer.
TEST_F(DesktopSessionTest, AnExchangeCountsAsActivityOfTheOpenDesktop) {
  install_desktop_agent_runner(agent.runner());
  const std::string desk = "udesk-2222222222222222";
  auto s = session("th1", desk);
  ASSERT_TRUE(install_desktop_session(s));
  ASSERT_TRUE(eventually([&] { return fs::exists(mailbox(desk) / "ready.json"); }));
  {
    // `last_activity` is shared with the open desktop and read by its threads, so the change
    // reaches them and needs the lock. Five minutes stays under the ten-minute limit, or the
    // watchdog would end the desktop here.
    std::lock_guard hold(s.last_activity->mutex);
    s.last_activity->at = std::chrono::steady_clock::now() - std::chrono::minutes(5);
  }
  // Five minutes are 300000 ms; the bound leaves one second of slack.
  ASSERT_GE(s.idle_ms(), 299000u);
  // The stand-in answers only stops: this one runs out, but it was activity all the same.
  auto out = call("sandbox_desktop_exchange",
                  json::write(bj::object{{"input", bj::object{{"workspaceRoot", project_.string()},
                                                               {"session", desk},
                                                               {"request", bj::object{{"op", "screenshot"}}},
                                                               {"timeoutMs", 1000}}}}));
  ASSERT_TRUE(out.ok) << out.error();
  // A timeout is a successful call whose JSON says `ok` false, so callers must look inside the
  // reply and not just at `out.ok`.
  EXPECT_EQ(out.json, R"({"ok":false,"error":"sandbox_desktop_timeout"})");
  // The idle time fell from about 300000 ms to the short time since the exchange.
  EXPECT_LT(s.idle_ms(), 60000u);
}

// Each case sets a limit to 0, which is over as soon as the desktop opens, and waits for the
// watchdog to end it.
TEST_F(DesktopSessionTest, TheWatchdogEndsADesktopOverItsLimits) {
  struct Case {
    std::uint64_t idle_limit_ms;
    std::uint64_t max_duration_ms;
    std::string reason;
  };
  // In the first two cases only one limit is over and names the reason. With both over, the
  // longest time goes before idleness, so the last case expects "max_time".
  const Case cases[] = {{600000, 0, "max_time"}, {0, 3600000, "idle"}, {0, 0, "max_time"}};
  for (const Case& c : cases) {
    install_desktop_agent_runner(agent.runner());
    auto s = session("th1", "udesk-2222222222222222");
    s.idle_limit_ms = c.idle_limit_ms;
    s.max_duration_ms = c.max_duration_ms;
    ASSERT_TRUE(install_desktop_session(s));
    // The slot must be free before the next round, which installs again under the same desktop id.
    ASSERT_TRUE(eventually([] { return !current_desktop_session(); })) << c.reason;
    EXPECT_EQ(desktop_last_end("th1")->reason, c.reason);
  }
}

// These runs return at once, with no mailbox and no ended.json, so the reason can come only from
// the run's own outcome.
TEST_F(DesktopSessionTest, AnAgentThatEndsByItselfFinishesWithItsOutcome) {
  struct Case {
    Result<cr::CommandRunOutcome> run;
    std::string reason;
  };
  cr::CommandRunOutcome zero, one, timed;
  zero.exit_code = 0;
  one.exit_code = 1;
  timed.timed_out = true;
  // The third case has neither an exit code nor a timeout and counts as failed, not as a normal
  // end. A run that could not start keeps its error code after "failed:".
  const Case cases[] = {{zero, "stopped"},
                        {one, "failed"},
                        {cr::CommandRunOutcome{}, "failed"},
                        {timed, "max_time"},
                        {fail("sandbox_egress_unavailable"), "failed:sandbox_egress_unavailable"}};
  for (const Case& c : cases) {
    // Checks the mapping by itself first, then below through a whole session, so a failure shows
    // which of the two is wrong.
    EXPECT_EQ(desktop_end_reason_of_run(c.run), c.reason);
    // `c` is captured by reference, which holds because each round waits for its desktop to finish
    // before the loop moves on.
    install_desktop_agent_runner([&](const DesktopAgentRun&) { return c.run; });
    ASSERT_TRUE(install_desktop_session(session("th1", "udesk-3333333333333333")));
    ASSERT_TRUE(eventually([] { return !current_desktop_session(); })) << c.reason;
    EXPECT_EQ(desktop_last_end("th1")->reason, c.reason);
  }
}

// Keeping adopts an agent's registered desktop run: its stop flag is the run's, its time is
// what the run has left, and the desktop ends when the run is gone.
TEST_F(DesktopSessionTest, KeepAdoptsARegisteredRunAndEndsWhenItIsGone) {
  cr::VmShellRequest run;
  // The desktop's id is read from the end of this script, so keeping works only when the id asked
  // for is the one in the registered command.
  run.script = "/usr/libexec/nuvra-desktop-agent --mailbox .nuvra/vm-desktop/udesk-4444444444444444";
  run.workspace_root = project_.string();
  run.network = cr::ShellNetworkMode::kPublicHttps;
  run.timeout_ms = 90000;
  // The same pointer is given to the registry and later compared with the session's flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto registered = cr::register_desktop_mailbox_session("req-9", run, flag);
  ASSERT_TRUE(registered);
  const auto keep = [](const char* chat, const char* request, const char* desk) {
    return json::write(bj::object{
        {"input", bj::object{{"sessionId", chat}, {"requestId", request}, {"desktopSession", desk}}}});
  };
  // First an unknown request, then a known request with another desktop's id. Both give the same
  // error: request and desktop must match together.
  EXPECT_EQ(call("sandbox_desktop_session_keep", keep("th1", "req-8", "udesk-4444444444444444"))
                .error(),
            "sandbox_desktop_not_open");
  EXPECT_EQ(call("sandbox_desktop_session_keep", keep("th1", "req-9", "udesk-5555555555555555"))
                .error(),
            "sandbox_desktop_not_open");
  auto kept = call("sandbox_desktop_session_keep", keep("th1", "req-9", "udesk-4444444444444444"));
  ASSERT_TRUE(kept.ok) << kept.error();
  const bj::object view = json::parse(kept.json)->as_object();
  EXPECT_EQ(view.at("session"), "udesk-4444444444444444");
  // No agent is started in this test and nothing writes ready.json, so the state stays at
  // "starting".
  EXPECT_EQ(view.at("state"), "starting");
  // One minute is held back from the run's 90000 ms, leaving at most 30000. The lower bound allows
  // ten seconds for a slow machine.
  EXPECT_LE(view.at("endsInMs").to_number<std::uint64_t>(), 30000u);
  EXPECT_GT(view.at("endsInMs").to_number<std::uint64_t>(), 20000u);
  // Keeping the same desktop again from the same chat is harmless: the unchanged opening time
  // shows that no second session was made.
  auto again = call("sandbox_desktop_session_keep", keep("th1", "req-9", "udesk-4444444444444444"));
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(json::parse(again.json)->at("openedAt"), view.at("openedAt"))
      << "the same desktop again is its view";
  // From another chat the repeat is refused, since the desktop now belongs to th1.
  EXPECT_EQ(call("sandbox_desktop_session_keep", keep("th2", "req-9", "udesk-4444444444444444"))
                .error(),
            "sandbox_desktop_already_open");
  const auto open = current_desktop_session();
  ASSERT_TRUE(open);
  // Compares the pointers, not the values: a separate flag that was also false would never reach
  // the run.
  EXPECT_EQ(open->stop, flag) << "stopping the desktop stops the adopted run";
  EXPECT_EQ(open->request_id, "req-9");

  const auto approval = rows(
      "SELECT trigger_kind, status, scope_id, decision_comment, payload_json FROM "
      "approval_records");
  // Two keeps succeeded, yet there is one approval: the repeat does not record another.
  ASSERT_EQ(approval.size(), 1u);
  // The last column is left out here because it is JSON; it is compared below as a parsed object,
  // free of key order.
  EXPECT_EQ((std::vector<std::string>(approval[0].begin(), approval[0].end() - 1)),
            (std::vector<std::string>{"vm_desktop_session", "approved", "th1",
                                      "Opened by the user in the Chat panel"}));
  EXPECT_EQ(*json::parse(approval[0][4]),
            (bj::object{{"vmDesktopSessionApprovalV1",
                         bj::object{{"sessionId", "th1"},
                                    {"projectId", "p1"},
                                    {"projectRoot", project_.string()},
                                    {"desktopSession", "udesk-4444444444444444"},
                                    {"network", "public_https"},
                                    {"policyId", "chat-shell-v1"},
                                    {"machine", nullptr}}}}));
  // The session carries the id of the record just written, which lets its audit rows name their
  // approval.
  EXPECT_EQ(open->approval_id,
            rows("SELECT id FROM approval_records")[0][0]);

  // Stands for the run's end: a kept desktop has no run of its own to return and notices only that
  // the registration is gone.
  cr::unregister_desktop_mailbox_session(registered);
  ASSERT_TRUE(eventually([] { return !current_desktop_session(); }));
  EXPECT_TRUE(flag->load());
  // No reason was recorded and no ended.json exists, and a kept run that disappears like this is
  // put down to its time running out.
  EXPECT_EQ(desktop_last_end("th1")->reason, "max_time");
}

// A desktop's agent run and watchdog are the shared runtime's work: once the program's stop has
// begun none of it runs (a detached agent ran on while the exit destroyed what it used), and a
// desktop that no agent will ever end is finished at once instead of holding the slot.
TEST_F(DesktopSessionTest, NothingOfADesktopRunsOnceTheRuntimeHasStopped) {
  install_desktop_agent_runner(agent.runner());
  // Started first: a runtime never started would start again on the first work.
  runtime::Runtime::shared().start();
  // Stopped before the install, so the agent run and the watchdog are both offered to a runtime
  // that takes no more work.
  runtime::Runtime::shared().stop();
  auto installed = install_desktop_session(session("th1", "udesk-6666666666666666"));
  // Read before the sleep, to show that the slot was freed by the time install returned and not by
  // some later round.
  const bool finished = !current_desktop_session().has_value();
  // Ten of the watchdog's rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int runs = agent.runs;
  // Started again ahead of the first ASSERT: a failed one leaves the test at once, and later tests
  // would find the shared runtime stopped.
  runtime::Runtime::shared().start();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(finished);
  ASSERT_TRUE(desktop_last_end("th1"));
  EXPECT_EQ(desktop_last_end("th1")->reason, "app_exit");
}

// Assisting records an approval for one reply on the desktop that is already open. The input is
// checked before the desktop is looked for.
TEST_F(DesktopSessionTest, AssistChecksItsInputThenRecordsTheReplyOnTheOpenDesktop) {
  install_desktop_agent_runner(agent.runner());
  const auto assist = [&](const std::string& chat, const std::string& run,
                          const std::string& by) {
    return call("sandbox_desktop_session_assist",
                json::write(bj::object{{"input", bj::object{{"sessionId", chat},
                                                             {"runId", run},
                                                             {"approvedBy", by}}}}));
  };
  struct Refusal {
    std::string chat, run, by, error;
  };
  // The rows also fix the order of the checks: chat, run, approver, then the open desktop. The
  // second row has both a bad run and a bad approver and gets the run's error. Approvers must
  // match exactly, so "User" and " user" are refused, and the last row passes each input check but
  // finds nothing open.
  const Refusal refusals[] = {
      {"", "run-1", "user", "terminal_session_invalid"},
      {"th1", "", "bogus", "sandbox_desktop_run_invalid"},
      {"th1", std::string(257, 'r'), "user", "sandbox_desktop_run_invalid"},
      {"th1", "run\n1", "user", "sandbox_desktop_run_invalid"},
      {"th1", "run-1", "User", "sandbox_desktop_approver_invalid"},
      {"th1", "run-1", " user", "sandbox_desktop_approver_invalid"},
      {"th1", "run-1", "user", "sandbox_desktop_not_open"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(assist(r.chat, r.run, r.by).error(), r.error) << r.run;

  auto s = session("th1", "udesk-6666666666666666");
  // The reply tells only that a machine is set, as true, and not its name.
  s.machine = "my-computer";
  ASSERT_TRUE(install_desktop_session(s));
  EXPECT_EQ(assist("th2", "run-1", "user").error(), "sandbox_desktop_not_open")
      << "another chat's desktop is not this chat's";
  // The spaces around the run id are trimmed, and the approval below holds "run-7".
  auto out = assist("th1", "  run-7  ", "model_review");
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(json::parse(out.json)->at("machine"), true);
  const auto approval =
      rows("SELECT trigger_kind, decision_comment, payload_json FROM approval_records");
  ASSERT_EQ(approval.size(), 1u);
  EXPECT_EQ(approval[0][0], "vm_desktop_assist");
  EXPECT_EQ(approval[0][1], "Allowed by the approval reviewer for this reply");
  // `desktopApprovalId` links this approval to the one the desktop was opened with, the "appr-1"
  // given by `session`.
  EXPECT_EQ(*json::parse(approval[0][2]),
            (bj::object{{"vmDesktopAssistApprovalV1",
                         bj::object{{"sessionId", "th1"},
                                    {"runId", "run-7"},
                                    {"projectId", "p1"},
                                    {"desktopSession", "udesk-6666666666666666"},
                                    {"desktopApprovalId", "appr-1"},
                                    {"approvedBy", "model_review"}}}}));
  EXPECT_EQ(desktop_assist_comment("user"), "Allowed by the user for this reply");
  EXPECT_EQ(desktop_assist_comment("full_access"), "The chat's approval mode is full access");
}

// Moving needs a usable desktop before it stops anyone's; the chat that holds the desktop gets
// its own view back.
TEST_F(DesktopSessionTest, MoveHereReturnsTheOwnDesktopAndStopsNothingWhenItCannotOpen) {
  install_desktop_agent_runner(agent.runner());
  ASSERT_TRUE(install_desktop_session(session("th1", "udesk-7777777777777777")));
  const auto move = [&](const char* chat) {
    return call("sandbox_desktop_session_move_here",
                json::write(bj::object{
                    {"input", bj::object{{"sessionId", chat}, {"projectRoot", project_.string()}}}}));
  };
  auto own = move("th1");
  ASSERT_TRUE(own.ok) << own.error();
  EXPECT_EQ(json::parse(own.json)->at("session"), "udesk-7777777777777777");
  // The rest needs a computer where desktops cannot open, and the test fails here if it runs on
  // one where they can.
  const auto reason = desktop_unavailable_reason();
  ASSERT_TRUE(reason) << "this computer has no sandbox service";
  // The other chat is told why no desktop can open here, and not that one is already open.
  EXPECT_EQ(move("th2").error(), *reason);
  EXPECT_FALSE(current_desktop_session()->stop->load()) << "the holder's desktop stays";
  // Neither the flag nor a reason may be set: a recorded reason would stay and mislabel the
  // holder's later end.
  EXPECT_FALSE(current_desktop_session()->recorded_end_reason());
}

// A desktop left open by an earlier run is closed once, at the first status, and its files go;
// rows without a desktop id and desktops closed normally are left alone.
TEST_F(DesktopSessionTest, DesktopsAnEarlierRunLeftOpenAreClosedOnce) {
  const std::string left = "udesk-8888888888888888";
  fs::create_directories(mailbox(left));
  write_file(mailbox(left) / "ready.json", "{}");
  // The frames lie in the desktop's runtime folder, apart from the mailbox, so both places have to
  // be cleared.
  const fs::path frames = sandbox_desktop_runtime_dir(left);
  fs::create_directories(frames);
  write_file(frames / "frame-1.png", "x");
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    const std::string root = project_.string();
    // Four rows, one to close: a1 was left open, a2 names no desktop, and a3 has its closed row in
    // a4.
    auto made = c->exec(
        row("a1", "chat.vm_desktop.opened",
            R"({"desktopSession":")" + left + R"(","projectRoot":")" + root + R"("})") +
        row("a2", "chat.vm_desktop.opened", R"({"projectRoot":"/x"})") +
        row("a3", "chat.vm_desktop.opened", R"({"desktopSession":"udesk-done000000000000"})") +
        row("a4", "chat.vm_desktop.closed", R"({"desktopSession":"udesk-done000000000000"})"));
    ASSERT_TRUE(made) << made.error().text();
  }
  (void)status("th1");
  (void)status("th1");
  // Newest first: the row written now comes before a4, which is dated 2026-01-04.
  const auto closed = rows(
      "SELECT scope_id, project_id, message, details_json FROM audit_events WHERE event_type = "
      "'chat.vm_desktop.closed' ORDER BY occurred_at DESC");
  // One is a4 and the other closes a1. The second status added nothing.
  ASSERT_EQ(closed.size(), 2u) << "one new row, once";
  EXPECT_EQ(closed[0][0], "th1");
  EXPECT_EQ(closed[0][2], "Closed the VM desktop.");
  // Only what the opened row held, plus the reason. No open time is given, as nobody knows when
  // the desktop really ended.
  EXPECT_EQ(*json::parse(closed[0][3]),
            (bj::object{{"desktopSession", left},
                        {"projectRoot", project_.string()},
                        {"reason", "app_ended"}}));
  EXPECT_FALSE(fs::exists(mailbox(left)));
  EXPECT_FALSE(fs::exists(frames));
}

// The sweep belongs to a data folder: a process that moves on to another folder closes what
// was left open there too.
TEST_F(DesktopSessionTest, EachDataFolderHasItsEarlierDesktopsClosed) {
  (void)status("th1");
  // From here on the database is a new one without the project and chats of SetUp, so the audit
  // row alone must be enough to close the desktop.
  env_.set("NUVRA_DATA_DIR", (temp_path() / "data-2").string());
  const std::string left = "udesk-9999999999999999";
  // The mailbox lies in the project folder, which does not move with the data folder.
  fs::create_directories(mailbox(left));
  write_file(mailbox(left) / "ready.json", "{}");
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto made = c->exec(row("a1", "chat.vm_desktop.opened",
                            R"({"desktopSession":")" + left + R"(","projectRoot":")" +
                                project_.string() + R"("})"));
    ASSERT_TRUE(made) << made.error().text();
  }
  (void)status("th1");
  const auto closed = rows(
      "SELECT json_extract(details_json, '$.desktopSession'), json_extract(details_json, "
      "'$.reason') FROM audit_events WHERE event_type = 'chat.vm_desktop.closed'");
  // Exactly one row, and it names the desktop of the second folder.
  EXPECT_EQ(closed, (std::vector<std::vector<std::string>>{{left, "app_ended"}}));
  EXPECT_FALSE(fs::exists(mailbox(left)));
}

}  // namespace
}  // namespace nuvra::commands::sandbox
