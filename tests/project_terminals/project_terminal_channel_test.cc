// project_terminal_open, _write, _resize, _status and _close as the page calls them on
// head-less nuvra_desktop: output events in order, reattachment with the scrollback, the size
// bounds, refusals, and the shell's exit after a close.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Accepts the payload either as a JSON value or as a string holding JSON text, and unpacks the
// latter. A missing payload and text that does not parse both come back as null, so a caller that
// cannot be sure of the event checks `is_object()` before it calls `at()`.
bj::value payload_of(const bj::object& line) {
  const bj::value* raw = line.if_contains("payload");
  if (!raw) return nullptr;
  if (!raw->is_string()) return *raw;
  boost::system::error_code ec;
  bj::value parsed = bj::parse(raw->as_string(), ec);
  return ec ? bj::value(nullptr) : parsed;
}

// Both `make_project` and `open_shell` send commands, so `start_desktop` has to run before them.
// The root from the first goes into the second, whose terminal id serves `audit_rows` and whose
// pid serves `all_gone_within`. Those last two need no running desktop, so they also work after it
// has quit or been killed.
class ProjectTerminalChannelTest : public testing::DesktopChannelTest {
 protected:
  ProjectTerminalChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }

  // A project whose root every session without a chat may open terminals in.
  std::string make_project() {
    const std::string company_id(
        ok("opc_company_create", input({{"name", "Term"}})).at("id").as_string());
    const fs::path own = temp_path() / "term-project";
    fs::create_directories(own);
    EXPECT_TRUE(ok("opc_project_create", input({{"companyId", company_id},
                                                {"name", "Term"},
                                                {"workspaceMode", "external"},
                                                {"workspaceRoot", own.string()}}))
                    .is_object());
    // The desktop answers with the resolved root, so the path is returned canonical here; a
    // temporary directory reached through a symlink would otherwise not compare equal.
    return fs::canonical(own).string();
  }

  // Opens a terminal for the session and learns its shell's pid.
  std::pair<std::string, pid_t> open_shell(const std::string& session, const std::string& root) {
    bj::value opened =
        ok("project_terminal_open", input({{"sessionId", session}, {"projectRoot", root}}));
    const std::string id(opened.at("terminalId").as_string());
    // The terminal echoes the typed line, but that echo has `$$` before the colon. Only the
    // shell's answer, such as `4711:PID`, has the digits the pattern asks for.
    ok("project_terminal_write",
       input({{"sessionId", session}, {"terminalId", id}, {"data", "echo $$:PID\n"}}));
    const std::regex pattern("([0-9]+):PID");
    std::smatch m;
    std::string out = output_matching(
        id, [&](const std::string& text) { return std::regex_search(text, pattern); });
    // The wait can also end without a match, so the text is searched again. `m` holds iterators
    // into `out`, which is why the output is kept in a named string. A pid of 0 tells the caller
    // that the shell never answered.
    if (!std::regex_search(out, m, pattern)) return {id, 0};
    return {id, static_cast<pid_t>(std::stol(m[1].str()))};
  }

  // The terminal audit rows in app.db: event type and, for closed rows, the reason.
  std::vector<std::pair<std::string, std::string>> audit_rows(const std::string& terminal_id) {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    std::vector<std::pair<std::string, std::string>> rows;
    if (!c) return rows;
    // Opened rows carry no reason, and `coalesce` turns that into an empty string. When two rows
    // share a timestamp, the descending event type puts `opened` before `closed`, because `closed`
    // sorts first alphabetically.
    auto st = c->prepare(
        "SELECT event_type, coalesce(json_extract(details_json, '$.reason'), ''), scope_kind "
        "FROM audit_events WHERE event_type LIKE 'chat.terminal.%' AND "
        "json_extract(details_json, '$.terminalId') = ?1 ORDER BY occurred_at, event_type DESC");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, terminal_id));
    while (true) {
      auto step = st->step();
      // A failed step ends the loop just as the last row does; the list is then too short and the
      // caller's comparison with the expected rows fails.
      if (!step || *step != storage::StepResult::kRow) break;
      EXPECT_EQ(st->column_text(2), "chat_session");
      rows.emplace_back(st->column_text(0), st->column_text(1));
    }
    return rows;
  }

  static bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
    // answers it, hence the look into `/proc` below.
    if (::kill(pid, 0) != 0) return true;
    // A zombie nobody reaps yet has ended all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or a `)`, so the last
    // one is searched for. The state letter is two characters further: in `12 (sh) Z 1` the
    // parenthesis is at 6 and the `Z` at 8. If the process vanishes before the read, the line is
    // empty and the answer is false, which the next poll corrects.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  // Asks again every 10 ms until no pid is left or the limit has passed. An empty list succeeds on
  // the first pass, while a limit of zero fails without looking at all.
  static bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (pid_t p : pids) all = all && gone(p);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The output of the terminal seen so far, waiting until it holds `mark`.
  std::string output_until(const std::string& terminal_id, const std::string& mark) {
    // The search covers the terminal's output from its beginning, so a mark printed earlier
    // matches at once. Each wait therefore needs a mark that has not appeared before, and one that
    // the echo of the typed command does not contain.
    return output_matching(
        terminal_id, [&](const std::string& out) { return out.find(mark) != std::string::npos; });
  }
  // Rebuilds the output from the terminal's first event on each call, which is why the cursor and
  // the expected sequence start at zero. When no further event comes, it returns what it has
  // gathered, so callers must test the result for their text again.
  template <class Done>
  std::string output_matching(const std::string& terminal_id, Done done) {
    std::string out;
    std::size_t cursor = 0;
    std::int64_t last_seq = 0;
    while (!done(out)) {
      auto line = channel().next_from(cursor, [&](const bj::object& o) {
        const bj::value* event = o.if_contains("event");
        if (!event || *event != "project-terminal:output") return false;
        bj::value p = payload_of(o);
        // Other terminals' events are passed over, so the sequence check below holds for each
        // terminal by itself: its events must be numbered 1, 2, 3 without a gap.
        return p.is_object() && p.at("terminalId") == bj::string_view(terminal_id);
      });
      if (!line) break;
      bj::value p = payload_of(line->as_object());
      const std::int64_t seq = p.at("seq").to_number<std::int64_t>();
      EXPECT_EQ(seq, last_seq + 1) << "output events out of order";
      last_seq = seq;
      // The data is base64, and one piece of text may be split over two events. `done` is
      // therefore given the joined output, not the single chunk.
      out += *base64_decode(p.at("data").as_string());
    }
    return out;
  }
};

TEST_F(ProjectTerminalChannelTest, OpenWriteReattachResizeAndClose) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Term"}})).at("id").as_string());
  const fs::path own = temp_path() / "term-project";
  fs::create_directories(own / "sub");
  ASSERT_TRUE(ok("opc_project_create", input({{"companyId", company_id},
                                              {"name", "Term"},
                                              {"workspaceMode", "external"},
                                              {"workspaceRoot", own.string()}}))
                  .is_object());
  const std::string root = fs::canonical(own).string();

  // No chat has this session key, so every project's root counts.
  bj::value opened = ok("project_terminal_open",
                        input({{"sessionId", " chat-1 "}, {"projectRoot", own.string()}}));
  ASSERT_TRUE(opened.is_object());
  const bj::object& o = opened.as_object();
  // The exact size is asserted first because the loop below uses it as the bound for `keys`.
  // Boost's object iterates in insertion order, so the loop checks the order of the fields as well
  // as their names.
  ASSERT_EQ(o.size(), 7u);
  const char* keys[] = {"terminalId", "sessionId",  "projectRoot", "shell",
                        "reattached", "scrollback", "outputSeq"};
  std::size_t k = 0;
  for (const auto& item : o) EXPECT_EQ(item.key(), keys[k++]);
  // The session was sent as ` chat-1 ` with blanks around it; the answer shows the trimmed key,
  // and the later calls find the terminal by it.
  EXPECT_EQ(o.at("sessionId"), "chat-1");
  EXPECT_EQ(o.at("projectRoot"), bj::string_view(root));
  EXPECT_EQ(o.at("shell"), "shell");
  EXPECT_EQ(o.at("reattached"), false);
  const std::string id(o.at("terminalId").as_string());
  EXPECT_EQ(id.size(), 36u);

  // The echo of this line shows the unevaluated `T-$((6*7))`, so `T-42` can only come from a shell
  // that ran the command.
  EXPECT_EQ(ok("project_terminal_write",
               input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "echo T-$((6*7))\n"}})),
            nullptr);
  EXPECT_NE(output_until(id, "T-42").find("T-42"), std::string::npos);

  // The same session and root lead back to the running terminal instead of a second one. The size
  // asked for is out of bounds on both sides: 5000 columns become 1000 and 0 rows become 1, as
  // `stty size` shows below.
  bj::value again = ok(
      "project_terminal_open",
      input({{"sessionId", "chat-1"}, {"projectRoot", own.string()}, {"cols", 5000}, {"rows", 0}}));
  EXPECT_EQ(again.at("terminalId"), bj::string_view(id));
  EXPECT_EQ(again.at("reattached"), true);
  EXPECT_NE(base64_decode(again.at("scrollback").as_string())->find("T-42"), std::string::npos);
  EXPECT_GE(again.at("outputSeq").to_number<std::int64_t>(), 1);
  ok("project_terminal_write",
     input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "stty size\n"}}));
  // `stty size` prints the rows before the columns, so `1 1000` means one row of 1000 columns, and
  // `40 120` further down is the resize to 120 columns and 40 rows.
  EXPECT_NE(output_until(id, "1 1000").find("1 1000"), std::string::npos);
  EXPECT_EQ(ok("project_terminal_resize",
               input({{"sessionId", "chat-1"}, {"terminalId", id}, {"cols", 120}, {"rows", 40}})),
            nullptr);
  ok("project_terminal_write",
     input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "stty size; echo $$:PID\n"}}));
  const std::string sized = output_until(id, "40 120");
  EXPECT_NE(sized.find("40 120"), std::string::npos);
  // The echoed command line shows "$$:PID"; the shell's answer shows its digits.
  std::smatch pid_match;
  const std::regex pid_pattern("([0-9]+):PID");
  // `output_until` returned as soon as the size was there, perhaps before the pid was printed, so
  // this waits separately. The string is named because `pid_match` points into it.
  std::string with_pid = output_matching(
      id, [&](const std::string& out) { return std::regex_search(out, pid_pattern); });
  ASSERT_TRUE(std::regex_search(with_pid, pid_match, pid_pattern));
  const std::string digits = pid_match[1].str();

  EXPECT_EQ(ok("project_terminal_status", input({{"sessionId", "chat-1"}})),
            (bj::object{{"terminalId", id}, {"projectRoot", root}, {"shell", "shell"}}));
  // 65537 bytes is one more than 64 KiB. The refusal leaves the terminal running, as the close
  // that succeeds further down depends on it.
  EXPECT_EQ(
      refused(
          "project_terminal_write",
          input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", std::string(65537, 'x')}})),
      "terminal_write_too_large");
  EXPECT_EQ(refused("project_terminal_write",
                    input({{"sessionId", "chat-1"}, {"terminalId", "old"}, {"data", "x"}})),
            "terminal_not_running");
  // The temporary directory is the parent of the project's root; being above a bound root does not
  // make a folder one.
  EXPECT_EQ(refused("project_terminal_open",
                    input({{"sessionId", "chat-1"}, {"projectRoot", temp_path().string()}})),
            "terminal_cwd_not_bound");
  EXPECT_EQ(refused("project_terminal_open",
                    input({{"sessionId", std::string(257, 'a')}, {"projectRoot", root}})),
            "terminal_session_invalid");
  EXPECT_EQ(refused("project_terminal_close", input({{"sessionId", "chat-1"}, {"reason", "bye"}})),
            "terminal_close_reason_invalid");
  // A stale terminal id is no error for a close, unlike for a write: it answers false and leaves
  // the session's current terminal alone, so the next close still finds it and answers true.
  EXPECT_EQ(ok("project_terminal_close", input({{"sessionId", "chat-1"}, {"terminalId", "old"}})),
            false);
  EXPECT_EQ(ok("project_terminal_close", input({{"sessionId", "chat-1"}, {"terminalId", id}})),
            true);

  // Searching from the start of the channel finds the exit event even if it arrived before the
  // answer to the close.
  std::size_t cursor = 0;
  auto exit = channel().next_from(cursor, [&](const bj::object& line) {
    const bj::value* event = line.if_contains("event");
    return event && *event == "project-terminal:exit" &&
           payload_of(line).at("terminalId") == bj::string_view(id);
  });
  ASSERT_TRUE(exit);
  // The close gave no reason, and the event reports `user` in its place.
  EXPECT_EQ(payload_of(exit->as_object()).at("reason"), "user");
  ASSERT_FALSE(digits.empty());
  // Checked directly, without polling or `gone`: a zombie would still accept signal 0, so the
  // shell must already be reaped when the exit event is out.
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(digits)), 0), 0);
  EXPECT_EQ(ok("project_terminal_status", input({{"sessionId", "chat-1"}})), nullptr);
}

// A quit ends every terminal before the program goes, tmux's client included, and leaves a
// closed row for every opened one.
TEST_F(ProjectTerminalChannelTest, TheQuitEndsEveryTerminalAndClosesItsRows) {
  start_desktop();
  const std::string root = make_project();
  std::vector<std::pair<std::string, pid_t>> shells;
  for (const char* session : {"q-1", "q-2", "q-3"}) shells.push_back(open_shell(session, root));
  // A pid of 0 would make the later checks meaningless, since `kill` takes it as the caller's own
  // process group.
  for (const auto& [id, pid] : shells) ASSERT_GT(pid, 0) << id;

  // tmux in the terminal: the alternate screen and a command typed into its pane.
  const std::string tmux_socket = (temp_path() / "tmux.sock").string();
  // The private socket and the empty configuration keep this tmux apart from one the user runs.
  // Its server detaches from the terminal and outlives the client, so it is ended through the same
  // socket after the quit.
  ok("project_terminal_write",
     input({{"sessionId", "q-2"},
            {"terminalId", shells[1].first},
            {"data", "tmux -S " + tmux_socket + " -f /dev/null new-session\n"}}));
  // This escape sequence switches to the alternate screen, so seeing it means tmux has taken over
  // the terminal and the next command reaches its pane.
  EXPECT_NE(output_until(shells[1].first, "\x1b[?1049h").find("\x1b[?1049h"), std::string::npos);
  ok("project_terminal_write", input({{"sessionId", "q-2"},
                                      {"terminalId", shells[1].first},
                                      {"data", "echo IN-TMUX-$((2*3))\r"}}));
  EXPECT_NE(output_until(shells[1].first, "IN-TMUX-6").find("IN-TMUX-6"), std::string::npos);

  // The reason is sent with blanks around it, and the audit row checked below holds the trimmed
  // `user`.
  EXPECT_EQ(ok("project_terminal_close",
               input({{"sessionId", "q-1"}, {"terminalId", shells[0].first}, {"reason", " user "}})),
            true);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(testing::wait_exit_code(pid_), 0) << testing::read_file(log_);
  // The process has been reaped and its number may be given to another one, so it must not be
  // signalled again.
  pid_ = -1;
  (void)::system(("tmux -S " + tmux_socket + " kill-server 2>/dev/null").c_str());
  std::vector<pid_t> pids;
  for (const auto& [id, pid] : shells) pids.push_back(pid);
  // The limit is short on purpose: the shells have to be ended before the program exits, not some
  // time after it.
  EXPECT_TRUE(all_gone_within(pids, std::chrono::milliseconds(100)));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(audit_rows(shells[0].first),
            (Rows{{"chat.terminal.opened", ""}, {"chat.terminal.closed", "user"}}));
  // Starts at 1 because the first terminal was closed by request and keeps its own reason; the two
  // that were still open get `app_exit`.
  for (std::size_t i = 1; i < shells.size(); ++i) {
    EXPECT_EQ(audit_rows(shells[i].first),
              (Rows{{"chat.terminal.opened", ""}, {"chat.terminal.closed", "app_exit"}}));
  }
}

// A killed program leaves no shell behind, and the next start closes the rows it left open.
TEST_F(ProjectTerminalChannelTest, AKilledProgramLeavesNoShellAndItsRowsCloseNextTime) {
  start_desktop();
  const std::string root = make_project();
  std::vector<std::pair<std::string, pid_t>> shells;
  for (const char* session : {"k-1", "k-2", "k-3"}) shells.push_back(open_shell(session, root));
  // One of them ignores hang-ups.
  ok("project_terminal_write", input({{"sessionId", "k-3"},
                                      {"terminalId", shells[2].first},
                                      {"data", "trap '' HUP\n"}}));
  // With the three above, these make eight open terminals, and the ninth is refused.
  for (int i = 4; i <= 8; ++i) (void)open_shell("k-" + std::to_string(i), root);
  EXPECT_EQ(refused("project_terminal_open", input({{"sessionId", "k-9"}, {"projectRoot", root}})),
            "terminal_limit_reached");
  // SIGKILL cannot be caught, so the program gets no chance to end its shells or to write closed
  // rows.
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  std::vector<pid_t> pids;
  for (const auto& [id, pid] : shells) pids.push_back(pid);
  // The third shell ignores the hang-up that comes with the loss of its terminal, so this passes
  // only if something stronger than SIGHUP ends it.
  EXPECT_TRUE(all_gone_within(pids, std::chrono::seconds(2)));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Read before the restart, to show that the closed row comes from the next run and not from the
  // killed one.
  EXPECT_EQ(audit_rows(shells[0].first), (Rows{{"chat.terminal.opened", ""}}));

  start_desktop();
  bj::value next = ok("project_terminal_open", input({{"sessionId", "k-1"}, {"projectRoot", root}}));
  // The session key is the same, but its old terminal did not survive, so a new id is given rather
  // than a reattachment.
  EXPECT_NE(next.at("terminalId"), bj::string_view(shells[0].first));
  for (const auto& [id, pid] : shells) {
    EXPECT_EQ(audit_rows(id),
              (Rows{{"chat.terminal.opened", ""}, {"chat.terminal.closed", "app_ended"}}));
  }
}

// A terminal opened in a chat's folder names the project of the folder's source: a worktree
// names its own project (none when it has none), and a folder that two sources name belongs to
// the later one, the worktree after the thread's project.
TEST_F(ProjectTerminalChannelTest, AChatFolderNamesTheProjectOfItsSource) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Term"}})).at("id").as_string());
  const fs::path own = temp_path() / "chat-project";
  const fs::path tree = temp_path() / "chat-tree";
  fs::create_directories(own);
  fs::create_directories(tree);
  const std::string project(ok("opc_project_create", input({{"companyId", company_id},
                                                            {"name", "Chat"},
                                                            {"workspaceMode", "external"},
                                                            {"workspaceRoot", own.string()}}))
                                .at("id")
                                .as_string());
  struct Case {
    const char* thread;
    fs::path worktree;
    const char* worktree_project;
    fs::path opened;
    const char* audited_project;  // "<none>" when the row names none
  };
  // In the first case the thread has a project, yet the worktree's folder names none, so the row
  // has none. In the second the worktree's path is the project's own root; both sources name that
  // folder, and `p-tree` wins over the thread's project.
  const Case cases[] = {
      {"chat-w1", tree, "", tree, "<none>"},
      {"chat-w2", own, "p-tree", own, "p-tree"},
  };
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  for (const Case& k : cases) {
    const std::string metadata =
        bj::serialize(bj::object{{"codeWorktree", bj::object{{"path", k.worktree.string()},
                                                             {"branch", "b"},
                                                             {"sourceRoot", own.string()},
                                                             {"projectId", k.worktree_project},
                                                             {"baseRef", nullptr},
                                                             {"createdAt", "t"},
                                                             {"approvalId", nullptr}}}});
    // `?1` fills both the thread id and the session key, so opening a terminal with that name as
    // its session finds this chat. The row must be in place before the open, which reads the
    // folders from it.
    auto st = c->prepare(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "metadata_json, created_at, updated_at) VALUES (?1, ?1, 'chat_v2', 'T', ?2, ?3, 'a', "
        "'a')");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(st->bind_text(1, k.thread));
    ASSERT_TRUE(st->bind_text(2, project));
    ASSERT_TRUE(st->bind_text(3, metadata));
    ASSERT_TRUE(st->run()) << k.thread;
    const bj::value opened =
        ok("project_terminal_open",
           input({{"sessionId", k.thread}, {"projectRoot", k.opened.string()}}));
    ASSERT_TRUE(opened.is_object()) << k.thread;
    auto row = c->prepare(
        "SELECT coalesce(project_id, '<none>') FROM audit_events WHERE event_type = "
        "'chat.terminal.opened' AND json_extract(details_json, '$.terminalId') = ?1");
    ASSERT_TRUE(row) << row.error().text();
    ASSERT_TRUE(row->bind_text(1, std::string(opened.at("terminalId").as_string())));
    auto step = row->step();
    ASSERT_TRUE(step && *step == storage::StepResult::kRow) << k.thread;
    EXPECT_EQ(row->column_text(0), k.audited_project) << k.thread;
    ok("project_terminal_close",
       input({{"sessionId", k.thread}, {"terminalId", opened.at("terminalId")}}));
  }
}

// A shell that cannot be started is reported as such, and leaves no terminal and no row.
TEST_F(ProjectTerminalChannelTest, AShellThatCannotStartIsReported) {
  const fs::path bad = temp_path() / "bin" / "badshell";
  testing::write_file(bad, "not a program\n");
  // The execute permission lets the start get as far as the file's content, which is neither a
  // binary nor a script with an interpreter line. Without it the error would be about permission
  // instead of the format.
  fs::permissions(bad, fs::perms::owner_all);
  // Set before the start, because a process receives its environment when it is launched.
  env_.set("SHELL", bad.string());
  start_desktop();
  const std::string root = make_project();
  EXPECT_EQ(refused("project_terminal_open", input({{"sessionId", "s-1"}, {"projectRoot", root}})),
            "terminal_shell_start_failed: Exec format error");
  EXPECT_EQ(ok("project_terminal_status", input({{"sessionId", "s-1"}})), nullptr);
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto st = c->prepare("SELECT count(*) FROM audit_events WHERE event_type LIKE 'chat.terminal.%'");
  ASSERT_TRUE(st);
  (void)st->step();
  // `count(*)` yields one row even when nothing matches, so zero here means that no terminal event
  // was written for any session.
  EXPECT_EQ(st->column_int64(0), 0);
}

}  // namespace
}  // namespace nuvra
