// Closing a project terminal by its key: the trimmed key, the id that tells an earlier terminal
// of the key from the live one, and keys no terminal has; the shells it starts in a
// pseudo-terminal: output in order, reattachment, replacement, the limit and closing.
#include "domain/shared_helpers/project_terminals.h"

#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::shared_helpers {
namespace {

// Exercises the table of project terminals from outside, first with fake kill callbacks that need
// no process, then with real shells in a pseudo-terminal, and last with the plain rules on ids,
// reasons and sizes. In the shell tests a fixture starts terminals whose event and audit callbacks
// feed one shared recorder. The tests type commands, poll that recorder until the expected text or
// exit shows up, and then compare ids, sequence numbers and reasons. The table belongs to the
// whole process, so each fixture closes its sessions at the end; shells left running would count
// towards the next test's limit.
TEST(ProjectTerminalsTest, CloseByKeyChecksTheTerminalId) {
  std::vector<std::string> killed;
  const auto kill_as = [&](std::string name) {
    // The name is copied because the parameter is gone once kill_as returns, while the callback
    // lives on in the table. The list is captured by reference, so it has to outlive both
    // registrations.
    return [&killed, name](std::string_view reason) {
      killed.push_back(name + ":" + std::string(reason));
    };
  };
  const std::string first = register_project_terminal("k1", kill_as("first"));
  EXPECT_TRUE(close_project_terminal_by_key("  k1 ", std::nullopt, "user_closed"));
  EXPECT_EQ(killed, (std::vector<std::string>{"first:user_closed"}));

  // The first close removed the entry, so the same key is free again and this registration gets an
  // id of its own.
  const std::string second = register_project_terminal("k1", kill_as("second"));
  EXPECT_NE(first, second);
  // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(second.size(), 36u);
  // The key matches but the id belongs to the earlier terminal, so nothing may be killed and the
  // entry must stay; the close with the second id below depends on that.
  EXPECT_FALSE(close_project_terminal_by_key("k1", first, "stale"));
  EXPECT_EQ(killed.size(), 1u);
  EXPECT_FALSE(close_project_terminal_by_key("nobody", std::nullopt, "x"));
  EXPECT_TRUE(close_project_terminal_by_key("k1", second, "session_closed"));
  EXPECT_EQ(killed.back(), "second:session_closed");
  EXPECT_FALSE(close_project_terminal_by_key("k1", std::nullopt, "again"));
}

// What the terminals emitted, for one test.
struct Events : std::enable_shared_from_this<Events> {
  // Guards both `seen` and `audit`. Callbacks can append while the test body is polling, so the
  // readers take the lock too and return copies instead of references.
  std::mutex mutex;
  std::vector<std::pair<std::string, boost::json::value>> seen;

  // shared_from_this() needs the object to be owned by a shared_ptr already, which is why the
  // fixture creates it with make_shared; a plain local Events would throw here.
  ProjectTerminalEvents sink() {
    // Shared, as shells closed at the end of a test still report their exit afterwards.
    return [self = shared_from_this()](std::string_view event, std::string payload) {
      std::lock_guard lock(self->mutex);
      self->seen.emplace_back(std::string(event), boost::json::parse(payload));
    };
  }
  // The output so far, or of the chunks up to `upto_seq`.
  std::string output_of(const std::string& terminal_id,
                        std::optional<std::uint64_t> upto_seq = std::nullopt) {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [event, payload] : seen) {
      if (event == "project-terminal:output" &&
          payload.at("terminalId").as_string() == terminal_id &&
          (!upto_seq || payload.at("seq").to_number<std::uint64_t>() <= *upto_seq)) {
        // Each chunk is decoded separately and the raw bytes are joined in arrival order, so a
        // character split over two chunks comes out whole.
        out += *base64_decode(std::string(payload.at("data").as_string()));
      }
    }
    return out;
  }
  std::vector<std::string> audit_of(const std::string& terminal_id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : audit) {
      // A record without a reason is the opening row, so a terminal that ran and was closed by the
      // user reads {"opened", "user"}.
      if (r.terminal_id == terminal_id) out.push_back(r.reason.value_or("opened"));
    }
    return out;
  }
  ProjectTerminalAudit audit_sink() {
    return [self = shared_from_this()](const TerminalAuditRecord& r) {
      std::lock_guard lock(self->mutex);
      self->audit.push_back(r);
    };
  }
  std::vector<TerminalAuditRecord> audit;
  // Gives the payload of the first exit event for the terminal, or nothing while none has arrived,
  // so it can be polled with has_value().
  std::optional<boost::json::value> exit_of(const std::string& terminal_id) {
    std::lock_guard lock(mutex);
    for (const auto& [event, payload] : seen) {
      if (event == "project-terminal:exit" && payload.at("terminalId").as_string() == terminal_id) {
        return payload;
      }
    }
    return std::nullopt;
  }
  std::vector<std::int64_t> seqs_of(const std::string& terminal_id) {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& [event, payload] : seen) {
      if (event == "project-terminal:output" &&
          payload.at("terminalId").as_string() == terminal_id) {
        out.push_back(payload.at("seq").to_number<std::int64_t>());
      }
    }
    return out;
  }
};

// Gives each test its own folder, recorder and HOME. Members are destroyed in reverse order of
// declaration, so env_ goes before home_, the folder HOME was pointed at.
class ProjectTerminalShellTest : public ::testing::Test {
 protected:
  // The shells start in a home of their own: the user's start-up files are not part of a test,
  // and a tool they run can leave state behind when a test kills its shell.
  ProjectTerminalShellTest() { env_.set("HOME", home_.path().string()); }
  void TearDown() override {
    // Runs even when an ASSERT left the test early. Sessions that were refused, already closed or
    // listed twice just answer false, so the result is dropped.
    for (const auto& s : sessions_) (void)close_project_terminal_by_key(s, std::nullopt, "user");
  }
  Result<ProjectTerminalOpen> open(const std::string& session, const std::filesystem::path& dir,
                                   std::uint16_t cols = 80, std::uint16_t rows = 24) {
    // Noted before the start, so TearDown covers the session whatever the outcome. The push is not
    // locked, so this helper is for one thread only.
    sessions_.push_back(session);
    return start_project_terminal(
        ProjectTerminalStart{.session_id = session, .project_root = dir, .cols = cols, .rows = rows},
        events_->sink(), events_->audit_sink());
  }
  // Learns the process id by having the shell print it. The terminal may also echo the typed line,
  // but there "PID=" is followed by "$" and not by a digit, so only the shell's answer is
  // accepted. After a timeout the result is 0 and the test is already marked failed.
  pid_t shell_pid(const std::string& session, const std::string& id) {
    EXPECT_TRUE(write_project_terminal(session, id, "echo PID=$$\n"));
    pid_t pid = 0;
    EXPECT_TRUE(nuvra::testing::eventually([&] {
      const std::string out = events_->output_of(id);
      const auto at = out.rfind("PID=");
      // When "PID=" is the last thing received, at + 4 equals the size; indexing there yields the
      // NUL terminator, which is not a digit, so polling goes on.
      if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[at + 4]))) {
        return false;
      }
      pid = static_cast<pid_t>(std::stol(out.substr(at + 4)));
      return true;
    }));
    return pid;
  }

  nuvra::testing::TempDir dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  nuvra::testing::TempDir home_;
  nuvra::testing::ScopedEnv env_;
  std::vector<std::string> sessions_;
};

TEST_F(ProjectTerminalShellTest, OutputArrivesInOrderAndReattachKeepsTheTerminal) {
  auto opened = open("s-order", dir_.path());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->reattached);
  EXPECT_EQ(opened->shell, "shell");
  EXPECT_EQ(opened->session_id, "s-order");
  ASSERT_TRUE(write_project_terminal("s-order", opened->terminal_id,
                                     "for i in 1 2 3 4 5; do echo line-$i-$((i*11)); done\n"));
  // The awaited text cannot come from an echo of the command, which holds "line-$i-$((i*11))";
  // "line-5-55" exists only after the shell has computed 5*11.
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    return events_->output_of(opened->terminal_id).find("line-5-55") != std::string::npos;
  }));
  const std::string out = events_->output_of(opened->terminal_id);
  EXPECT_LT(out.find("line-1-11"), out.find("line-4-44"));
  const std::vector<std::int64_t> seqs = events_->seqs_of(opened->terminal_id);
  // Numbering starts at 1 and has no gaps: the event at index 0 carries seq 1, the one at index 4
  // carries seq 5.
  for (std::size_t i = 0; i < seqs.size(); ++i)
    EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));

  // The path is spelled differently but names the same folder, so this has to reattach and not
  // replace. The size 5000 by 0 is out of range on purpose.
  auto again = open("s-order", dir_.path() / ".", 5000, 0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->reattached);
  EXPECT_EQ(again->terminal_id, opened->terminal_id);
  EXPECT_NE(base64_decode(again->scrollback)->find("line-5-55"), std::string::npos);
  // `seqs` was copied before the reattach, and more chunks may have been read since, so the
  // counter can be larger but not smaller.
  EXPECT_GE(again->output_seq, seqs.size());
  // The reattach resized to the bounds: 1000 by 1.
  ASSERT_TRUE(write_project_terminal("s-order", opened->terminal_id, "stty size\n"));
  EXPECT_TRUE(nuvra::testing::eventually(
      [&] { return events_->output_of(opened->terminal_id).find("1 1000") != std::string::npos; }));
  // Zero is raised to the minimum of 2 columns and 1 row. stty prints rows first, hence "1 2"
  // below; the carriage return in the search text keeps it from matching the "1 2 3 4 5" of the
  // loop typed earlier.
  ASSERT_TRUE(resize_project_terminal("s-order", opened->terminal_id, 0, 0));
  ASSERT_TRUE(write_project_terminal("s-order", opened->terminal_id, "stty size\n"));
  EXPECT_TRUE(nuvra::testing::eventually(
      [&] { return events_->output_of(opened->terminal_id).find("1 2\r") != std::string::npos; }));

  auto status = read_project_terminal_status(" s-order ");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->terminal_id, opened->terminal_id);
  EXPECT_EQ(status->shell, "shell");
}

TEST_F(ProjectTerminalShellTest, AnotherFolderReplacesAndCloseEndsTheShell) {
  std::filesystem::create_directories(dir_.path() / "b");
  auto first = open("s-move", dir_.path());
  ASSERT_TRUE(first) << first.error().text();
  // Taken while the first shell still runs, because after the replacement its id no longer accepts
  // writes.
  const pid_t first_pid = shell_pid("s-move", first->terminal_id);
  auto second = open("s-move", dir_.path() / "b");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->terminal_id, first->terminal_id);
  EXPECT_FALSE(second->reattached);
  ASSERT_TRUE(
      nuvra::testing::eventually([&] { return events_->exit_of(first->terminal_id).has_value(); }));
  EXPECT_EQ(events_->exit_of(first->terminal_id)->at("reason"), "project_changed");
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that has
  // not been waited for still counts as existing, so this also waits for the shell to be reaped.
  EXPECT_TRUE(nuvra::testing::eventually([&] { return ::kill(first_pid, 0) != 0; }));
  // The session does have a running terminal at this point; the write is refused because the id is
  // that of the replaced one.
  EXPECT_EQ(write_project_terminal("s-move", first->terminal_id, "x").error().text(),
            "terminal_not_running");

  const pid_t pid = shell_pid("s-move", second->terminal_id);
  // A close meant for the replaced terminal must not hit its successor, so the status below still
  // has to find one.
  EXPECT_FALSE(close_project_terminal_by_key("s-move", first->terminal_id, "user"));
  EXPECT_TRUE(read_project_terminal_status("s-move"));
  EXPECT_TRUE(close_project_terminal_by_key("s-move", second->terminal_id, "session_closed"));
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return events_->exit_of(second->terminal_id).has_value(); }));
  EXPECT_EQ(events_->exit_of(second->terminal_id)->at("reason"), "session_closed");
  EXPECT_TRUE(nuvra::testing::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(read_project_terminal_status("s-move"));
  EXPECT_EQ(resize_project_terminal("s-move", second->terminal_id, 80, 24).error().text(),
            "terminal_not_running");
}

TEST_F(ProjectTerminalShellTest, ACharacterSplitBetweenReadsArrivesWhole) {
  // Chunks are bytes: the two events together hold the character unchanged.
  auto opened = open("s-utf8", dir_.path());
  ASSERT_TRUE(opened);
  // The euro sign's three bytes, the last one a fifth of a second later.
  ASSERT_TRUE(write_project_terminal("s-utf8", opened->terminal_id,
                                     "printf 'A\\342\\202'; sleep 0.2; printf '\\254B\\n'\n"));
  // Waiting for "B" with a real line end skips any echo of the command, where B is followed by a
  // backslash and an n.
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return events_->output_of(opened->terminal_id).find("B\r\n") != std::string::npos; }));
  const std::string out = events_->output_of(opened->terminal_id);
  // The literal is cut before the B because B is a hex digit and would otherwise be read as part
  // of the \xAC escape.
  EXPECT_NE(out.find("A\xE2\x82\xAC"
                     "B"),
            std::string::npos)
      << out;
  // These three bytes are U+FFFD, the replacement character, which would appear if each chunk were
  // turned into text by itself and the half character replaced.
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
}

TEST_F(ProjectTerminalShellTest, AShellThatEndsCountsAsAbsent) {
  auto opened = open("s-exit", dir_.path());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(write_project_terminal("s-exit", opened->terminal_id, "exit 3\n"));
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return events_->exit_of(opened->terminal_id).has_value(); }));
  EXPECT_EQ(events_->exit_of(opened->terminal_id)->at("exitCode"), 3);
  EXPECT_EQ(events_->exit_of(opened->terminal_id)->at("reason"), "shell_exited");
  EXPECT_EQ(events_->audit_of(opened->terminal_id),
            (std::vector<std::string>{"opened", "shell_exited"}));
  // Once the shell has ended by itself the session has neither a status nor anything to close,
  // although nobody called close.
  EXPECT_FALSE(read_project_terminal_status("s-exit"));
  EXPECT_FALSE(close_project_terminal_by_key("s-exit", std::nullopt, "user"));
}

TEST_F(ProjectTerminalShellTest, EightTerminalsAtMostButAReplacementStillOpens) {
  std::filesystem::create_directories(dir_.path() / "other");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto opened = open("s-limit-" + std::to_string(i), dir_.path());
    ASSERT_TRUE(opened) << i << ": " << opened.error().text();
  }
  // Refused because eight are running; a new session does not push out an older one.
  auto ninth = open("s-limit-8", dir_.path());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text(), "terminal_limit_reached");
  // Still eight running, but this session already holds one of the places: its old shell is closed
  // for the change of folder, so the count does not grow.
  auto moved = open("s-limit-3", dir_.path() / "other");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(moved->reattached);
}

TEST_F(ProjectTerminalShellTest, ClosingAllEndsEveryShellBeforeItReturns) {
  std::vector<std::pair<std::string, pid_t>> shells;
  for (const char* session : {"s-all-1", "s-all-2"}) {
    auto opened = open(session, dir_.path());
    ASSERT_TRUE(opened);
    shells.emplace_back(opened->terminal_id, shell_pid(session, opened->terminal_id));
  }
  // One closed just before the exit still reports its end before the exit returns.
  auto closed = open("s-all-closed", dir_.path());
  ASSERT_TRUE(closed);
  ASSERT_TRUE(close_project_terminal_by_key("s-all-closed", closed->terminal_id, "user"));
  bool foreign_killed = false;
  // An entry made by plain registration has no shell behind it, yet the shutdown must reach it
  // too, through its callback and with the same reason.
  register_project_terminal(
      "s-all-foreign", [&](std::string_view reason) { foreign_killed = reason == "app_exit"; });
  stop_all_project_terminals();
  EXPECT_TRUE(foreign_killed);
  for (const auto& [id, pid] : shells) {
    // Reported before the shutdown returns, not eventually.
    ASSERT_TRUE(events_->exit_of(id).has_value());
    EXPECT_EQ(events_->exit_of(id)->at("reason"), "app_exit");
    EXPECT_EQ(events_->audit_of(id), (std::vector<std::string>{"opened", "app_exit"}));
    // Checked once without polling, so the shell must be dead and reaped by the time the shutdown
    // returns.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  EXPECT_FALSE(read_project_terminal_status("s-all-1"));
  ASSERT_TRUE(events_->exit_of(closed->terminal_id).has_value());
  // The terminal was closed first as "user", and the shutdown must not overwrite that with
  // "app_exit".
  EXPECT_EQ(events_->exit_of(closed->terminal_id)->at("reason"), "user");
}

// The ring keeps the newest bytes, the counter counts chunks, and nothing falls between a
// snapshot and the events after it.
TEST_F(ProjectTerminalShellTest, ScrollbackKeepsTheNewestBytesAndSeqCountsChunks) {
  auto opened = open("s-ring", dir_.path());
  ASSERT_TRUE(opened);
  // 300,000 digits (no line breaks, so the terminal adds nothing), then a mark.
  ASSERT_TRUE(write_project_terminal(
      "s-ring", opened->terminal_id,
      "stty -echo; head -c 300000 /dev/zero | tr '\\0' 7; echo; echo END-$((1+1))\n"));
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return events_->output_of(opened->terminal_id).find("END-2") != std::string::npos; }));
  // Opening the same session and folder again is how a snapshot is obtained; the shell keeps
  // running.
  auto snap = open("s-ring", dir_.path());
  ASSERT_TRUE(snap);
  const std::string ring = *base64_decode(snap->scrollback);
  // The prompt may still be coming: the snapshot covers exactly the chunks up to its seq.
  const std::string all = events_->output_of(opened->terminal_id, snap->output_seq);
  EXPECT_EQ(ring.size(), kProjectTerminalRingBytes);
  // Has to stop the test on failure, as the unsigned subtraction below would wrap around if less
  // output than the ring size had been collected.
  ASSERT_GE(all.size(), ring.size());
  EXPECT_EQ(ring, all.substr(all.size() - ring.size()));
  ASSERT_GE(events_->seqs_of(opened->terminal_id).size(), snap->output_seq);
  ASSERT_TRUE(write_project_terminal("s-ring", opened->terminal_id, "echo AFTER\n"));
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    return events_->seqs_of(opened->terminal_id).size() > snap->output_seq;
  }));
  // The index counts from 0 and seq from 1: with output_seq 40, indexes 0 to 39 hold seqs 1 to 40,
  // and index 40 must hold 41. A client can thus show the snapshot and continue with the next
  // event, missing and repeating nothing.
  EXPECT_EQ(events_->seqs_of(opened->terminal_id).at(snap->output_seq),
            static_cast<std::int64_t>(snap->output_seq + 1));
  // The reattach wrote no audit row.
  EXPECT_EQ(events_->audit_of(opened->terminal_id), (std::vector<std::string>{"opened"}));
}

// A job in a process group of its own that ignores hang-ups still ends with its terminal.
TEST_F(ProjectTerminalShellTest, CloseEndsJobsOutsideTheShellsGroup) {
  auto opened = open("s-jobs", dir_.path());
  ASSERT_TRUE(opened);
  // `set -m` turns on job control, which puts the background job in its own process group. Ignored
  // signals stay ignored across exec, so the sleep shrugs off both HUP and TERM, and signalling
  // only the shell's group would leave it running.
  ASSERT_TRUE(write_project_terminal(
      "s-jobs", opened->terminal_id,
      "set -m; (trap '' HUP TERM; exec sleep 300) & echo JOB=$!\n"));
  pid_t job = 0;
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    const std::string out = events_->output_of(opened->terminal_id);
    const auto at = out.rfind("JOB=");
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[at + 4]))) {
      return false;
    }
    job = static_cast<pid_t>(std::stol(out.substr(at + 4)));
    return true;
  }));
  // Proves the job is alive before the close; otherwise its absence afterwards would show nothing.
  ASSERT_EQ(::kill(job, 0), 0);
  ASSERT_TRUE(close_project_terminal_by_key("s-jobs", opened->terminal_id, "user"));
  ASSERT_TRUE(
      nuvra::testing::eventually([&] { return events_->exit_of(opened->terminal_id).has_value(); }));
  EXPECT_TRUE(nuvra::testing::eventually([&] { return ::kill(job, 0) != 0; }));
  const boost::json::value exit = *events_->exit_of(opened->terminal_id);
  std::vector<std::string> keys;
  for (const auto& item : exit.as_object()) keys.emplace_back(item.key());
  // Boost.JSON objects keep insertion order, so this pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"terminalId", "sessionId", "reason", "exitCode"}));
  EXPECT_EQ(exit.at("reason"), "user");
  EXPECT_EQ(events_->audit_of(opened->terminal_id), (std::vector<std::string>{"opened", "user"}));
}

// Twelve sessions opening at once: eight shells, four refusals, no more.
TEST_F(ProjectTerminalShellTest, ParallelOpensNeverPassTheLimit) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::size_t opened = 0;
  for (int i = 0; i < 12; ++i) {
    // Filled completely before the first thread starts: the threads read sessions_ without a lock,
    // and a push_back meanwhile could move the strings. For the same reason they call
    // start_project_terminal directly and not open().
    sessions_.push_back("s-par-" + std::to_string(i));
  }
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      auto r = start_project_terminal(ProjectTerminalStart{.session_id = sessions_[i],
                                                           .project_root = dir_.path()},
                                      events_->sink(), events_->audit_sink());
      std::lock_guard lock(mutex);
      if (r) {
        ++opened;
      } else {
        errors.push_back(r.error().text());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, kMaxProjectTerminals);
  // The refusals are 12 - 8 = 4 equal texts, so the order in which the threads finish does not
  // matter.
  EXPECT_EQ(errors, std::vector<std::string>(12 - kMaxProjectTerminals, "terminal_limit_reached"));
  EXPECT_EQ(list_live_terminal_ids().size(), kMaxProjectTerminals);
}

TEST(ProjectTerminalRulesTest, SessionIdsReasonsAndSizes) {
  EXPECT_EQ(*validate_terminal_session_id("  s1 "), "s1");
  EXPECT_TRUE(validate_terminal_session_id(std::string(256, 'a')));
  // The length 3 is given explicitly, since building the string from the literal alone would stop
  // at the NUL and leave "a", a valid id.
  for (const std::string& bad :
       {std::string(257, 'a'), std::string("  "), std::string("a\0b", 3)}) {
    EXPECT_EQ(validate_terminal_session_id(bad).error().text(), "terminal_session_invalid");
  }
  EXPECT_EQ(*normalize_terminal_close_reason(std::nullopt), "user");
  EXPECT_EQ(*normalize_terminal_close_reason(" "), "user");
  EXPECT_EQ(*normalize_terminal_close_reason(" session_closed "), "session_closed");
  // The module itself closes with this reason when the folder changes, but it is not accepted as a
  // requested one.
  EXPECT_EQ(normalize_terminal_close_reason("project_changed").error().text(),
            "terminal_close_reason_invalid");
  // Each side is bounded on its own: 5000 columns fall to 1000 while 0 rows rise to 1, and below 1
  // column rises to 2 while 600 rows fall to 500.
  EXPECT_EQ(bound_terminal_size(5000, 0), (std::pair<std::uint16_t, std::uint16_t>{1000, 1}));
  EXPECT_EQ(bound_terminal_size(1, 600), (std::pair<std::uint16_t, std::uint16_t>{2, 500}));
  EXPECT_EQ(bound_terminal_size(80, 24), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
}

TEST(ProjectTerminalRulesTest, WriteSizeIsCheckedBeforeTheLookUp) {
  // Exactly 65,536 bytes are still allowed, so the call gets as far as the look-up and fails
  // there; one byte more is refused for its size although the session does not exist either.
  EXPECT_EQ(write_project_terminal("nobody", "t", std::string(65536, 'x')).error().text(),
            "terminal_not_running");
  EXPECT_EQ(write_project_terminal("nobody", "t", std::string(65537, 'x')).error().text(),
            "terminal_write_too_large");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
