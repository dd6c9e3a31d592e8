// `nuvra ui` on a real terminal: tmux runs it over a data directory the stores wrote, types
// keys and reads the screen. Views, the filter, a run's stages, the cancel question, the desktop
// and reveal actions, resizing, and the terminal given back on quit and on SIGTERM.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "platform/shell_open.h"
#include "storage/app_database.h"
#include "testing/fake_desktop_instance.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace wf = nuvra::domain::workflow;

// Drives `nuvra ui` in a detached tmux session, sending keys and polling the captured screen until
// an expected text shows up. The fixture first stores one run and one deliverable in the default
// project, then the command line points the program at that data through environment variables. A
// command passes through the shell of popen and then the shell of the pane, which is why paths and
// arguments are quoted. The pane's shell outlives the program and records the terminal mode before
// and after it, so the tests wait for its exit line before they compare the two.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened gives an empty string, so callers that need content have to check
// for it.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One tmux server of this test on its own socket.
class Tmux {
 public:
  explicit Tmux(fs::path dir) : dir_(std::move(dir)), socket_(dir_ / "tmux.sock") {}
  // Stopping the server also ends the pane and its long sleep. The result is ignored because the
  // server may not have been started.
  ~Tmux() { (void)run({"kill-server"}); }

  // Returns the raw status from pclose, 0 for success, or -1 when no pipe could be opened, in
  // which case `out` stays untouched. The empty config file keeps the user's tmux settings from
  // changing keys or layout, and error output is dropped.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::string command = "tmux -f /dev/null -S " + shell_quote(socket_.string());
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    std::string text;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    // The output has been read to its end by now, so tmux cannot be stuck writing to a full pipe
    // while pclose waits for it.
    const int status = ::pclose(pipe);
    if (out) *out = std::move(text);
    return status;
  }

  // Detached, so the test itself needs no terminal. The size is given explicitly because the
  // layout depends on it. An ASSERT that fails here leaves this helper, not the test.
  void start(const std::string& shell_command, int width, int height) const {
    ASSERT_EQ(run({"new-session", "-d", "-s", "ui", "-x", std::to_string(width), "-y",
                   std::to_string(height), shell_command}),
              0);
  }
  // tmux reads names such as Tab, BSpace, Enter and C-c as keys and sends other arguments as typed
  // characters.
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "ui"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(run(args), 0);
  }
  // Plain text of the visible pane, without colour sequences. It is empty when the capture fails.
  std::string screen() const {
    std::string out;
    (void)run({"capture-pane", "-p", "-t", "ui"}, &out);
    return out;
  }
  // The screen once it shows `text`; a test failure after 60 s.
  std::string wait_for(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Kept outside the loop so that a timeout can print what was on the screen instead.
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen();
      // Rows are separated by newlines in the capture, so a text that wraps onto a second row does
      // not match.
      if (last.find(text) != std::string::npos) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // This failure is not fatal: the caller carries on with the last screen.
    ADD_FAILURE() << "never showed \"" << text << "\"; last screen:\n" << last;
    return last;
  }
  // The process of the pane is the shell that runs `command`, not the program inside it. Without
  // output the result is 0, which the caller has to reject.
  pid_t pane_pid() const {
    std::string out;
    (void)run({"display-message", "-p", "-t", "ui", "#{pane_pid}"}, &out);
    return static_cast<pid_t>(std::atoi(out.c_str()));
  }

 private:
  // Must stay declared before socket_: members are initialized in declaration order, and the
  // socket path is built from this one.
  fs::path dir_;
  fs::path socket_;
};

class TerminalUiProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A missing tmux fails the test instead of skipping it.
    if (std::system("tmux -V >/dev/null 2>&1") != 0) FAIL() << "tmux is not installed";
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    // Tenant, company and project are resolved in this order because each step needs the ids of
    // the one before.
    auto tenant = nuvra::domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto company =
        nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company);
    auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                  tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_ = project->id;

    wf::WorkflowRunDetail d;
    d.run.id = "run-live";
    // The filter test types "wf" and expects this run to remain as its one result.
    d.run.workflow_id = "wf_weekly";
    d.run.workflow_version = 1;
    d.run.definition_snapshot.id = "wf_weekly";
    d.run.project_id = project_;
    // Node runs are read back through the definition's nodes.
    wf::WorkflowNode definition_node;
    definition_node.id = "collect";
    d.run.definition_snapshot.nodes = {definition_node};
    d.run.started_at = nuvra::now_rfc3339();
    wf::WorkflowRunNode n;
    n.run_id = d.run.id;
    // Has to equal the id of the definition node above, or the stage would not be read back.
    n.node_id = "collect";
    n.status = "pending";
    d.node_runs = {n};
    // Comes before the create call, which stores the run as it stands in `d`.
    wf::initial_workflow_run_state(d.run);
    ASSERT_TRUE(wf::create_workflow_run_execution(d));

    report_ = work_root() / "report.docx";
    fs::create_directories(work_root());
    // A real file, because the reveal test opens it and resolves its canonical path.
    std::ofstream(report_) << "report";
    auto c = nuvra::storage::open_app_database();
    ASSERT_TRUE(c);
    nuvra::domain::company::Deliverable item;
    item.kind = "word_document";
    item.project_id = project_;
    item.title = "Weekly report";
    item.source_path = report_.string();
    item.updated_at = nuvra::now_rfc3339();
    ASSERT_TRUE(nuvra::domain::company::record_deliverable(*c, tenant->tenant_id,
                                                           tenant->owner_user_id, item, "k1"));
    // Built last, once the environment has its folders, so a setup that stops earlier has no tmux
    // server to clean up.
    tmux_.emplace(temp_dir());
  }

  // `nuvra ui` in a shell that records the terminal mode before and after it and its exit.
  std::string command(const std::string& args = "") const {
    const std::string env = "NUVRA_DATA_DIR=" + shell_quote(data_dir().string()) +
                            " NUVRA_WORK_ROOT=" + shell_quote(work_root().string()) +
                            " NUVRA_STANDIN_ROOT=" + shell_quote(standin_root().string()) +
                            " TERM=xterm-256color";
    // Already quoted; the file names are appended outside the quotes, and the shell joins
    // '/tmp/x'/before into one word.
    const std::string dir = shell_quote(temp_dir().string());
    // Semicolons rather than && let the exit line and the second stty run even when the program
    // fails. The echo must directly follow the program, as $? holds the status of the last
    // command. The final sleep keeps the pane alive so that its screen can still be read.
    return "stty -g > " + dir + "/before; env -u XDG_RUNTIME_DIR " + env + " " + shell_quote(NUVRA_CLI_PATH) + " ui " +
           args + "; echo EXIT=$?; stty -g > " + dir + "/after; sleep 600";
  }

  // The folder above the data directory, which keeps the socket and the mode files out of the data
  // the program reads.
  fs::path temp_dir() const { return data_dir().parent_path(); }

  // Call this after waiting for the exit line: the screen is captured once here, without polling.
  void expect_terminal_restored() {
    const std::string screen = tmux_->screen();
    // The alternate screen is gone: only the shell's own line is left on the normal screen.
    EXPECT_EQ(screen.find("Auto-refresh"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("───"), std::string::npos) << screen;
    // The shell writes "after" once it has printed the exit line, so the file may not be there
    // yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(temp_dir() / "after") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The redirection creates the file before stty fills it, so its existence alone does not mean
    // it has content.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slurp(temp_dir() / "after"), slurp(temp_dir() / "before"));
    // Two empty files would compare equal above, so the recorded mode must also have content.
    EXPECT_FALSE(slurp(temp_dir() / "before").empty());
  }

  std::string project_;
  fs::path report_;
  std::optional<Tmux> tmux_;
};

TEST_F(TerminalUiProcessTest, ViewsFilterStagesCancelAndQuit) {
  tmux_->start(command(), 120, 40);
  // The count is the one run stored in SetUp.
  tmux_->wait_for("Recent tasks · 1");
  std::string screen = tmux_->wait_for("Weekly report");
  EXPECT_NE(screen.find("RUNTIME WORKSPACE"), std::string::npos) << screen;

  tmux_->keys({"Tab"});
  screen = tmux_->wait_for("[Tasks]");
  EXPECT_NE(screen.find("Selected item"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter  View stages and outputs"), std::string::npos) << screen;

  // "q" typed while filtering goes into the filter.
  tmux_->keys({"/", "q", "z"});
  // The underscore marks the input position while the filter is being edited.
  tmux_->wait_for("Filter: qz_  Enter apply / Esc clear");
  tmux_->wait_for("0 results");
  // Two backspaces take out "z" and "q" before the filter that matches is typed.
  tmux_->keys({"BSpace", "BSpace", "w", "f", "Enter"});
  screen = tmux_->wait_for("Filter: wf");
  EXPECT_NE(screen.find("1 results"), std::string::npos) << screen;

  tmux_->keys({"Enter"});
  screen = tmux_->wait_for("RUN  run-live");
  EXPECT_NE(screen.find("Task detail"), std::string::npos) << screen;
  // The stage rows may be drawn a frame after the heading.
  screen = tmux_->wait_for("collect  / attempt");
  EXPECT_NE(screen.find("Task detail"), std::string::npos) << screen;

  tmux_->keys({"c"});
  tmux_->wait_for("Cancel run run-live?  y confirm / any other key dismiss");
  tmux_->keys({"n"});
  // The help line is back once the question is gone, so waiting for it avoids checking a screen
  // drawn before the key was handled.
  screen = tmux_->wait_for(" c  Cancel");
  EXPECT_EQ(screen.find("Cancel run run-live?"), std::string::npos) << screen;
  tmux_->keys({"c"});
  tmux_->wait_for("Cancel run run-live?");
  tmux_->keys({"y"});
  tmux_->wait_for("Cancellation requested. Wait for the stored final status.");
  // The run's stored state reflects the request once the next snapshot comes in.
  tmux_->wait_for("canceled");

  // Outside the filter the same letter quits.
  tmux_->keys({"q"});
  tmux_->wait_for("EXIT=0");
  expect_terminal_restored();
}

TEST_F(TerminalUiProcessTest, DesktopPageRevealAndResize) {
  // The running desktop, which the page link is handed to.
  nuvra::testing::FakeDesktopInstance desktop;
  ASSERT_TRUE(desktop.listening());
  tmux_->start(command(), 120, 40);
  tmux_->wait_for("Weekly report");
  tmux_->keys({"d"});
  tmux_->wait_for("Opened the Desktop page; select the matching run/project there.");
  EXPECT_NE(desktop.line().find("nuvra://workspace/dashboard"), std::string::npos);
  // The views follow one another as Overview, Tasks, Deliveries, Projects; two steps lead from the
  // first to the third.
  tmux_->keys({"Tab", "Tab"});
  tmux_->wait_for("[Deliveries]");
  tmux_->keys({"o"});
  tmux_->wait_for("Opened in the file manager.");
  // The link and the revealed file are both recorded in this one log, the file by its resolved
  // path.
  const std::string opened = slurp(nuvra::platform::shell_sink_dir() / "opened.jsonl");
  EXPECT_NE(opened.find("nuvra://workspace/dashboard"), std::string::npos) << opened;
  EXPECT_NE(opened.find(fs::canonical(report_).string()), std::string::npos) << opened;

  // A narrow terminal: the one-view bar and the short help line; too small: only the notice.
  ASSERT_EQ(tmux_->run({"resize-window", "-t", "ui", "-x", "60", "-y", "20"}), 0);
  std::string screen = tmux_->wait_for("Tab → Projects");
  EXPECT_EQ(screen.find("Selected item"), std::string::npos) << screen;
  ASSERT_EQ(tmux_->run({"resize-window", "-t", "ui", "-x", "30", "-y", "10"}), 0);
  screen = tmux_->wait_for("q quit");
  EXPECT_EQ(screen.find("[Deliveries]"), std::string::npos) << screen;
  ASSERT_EQ(tmux_->run({"resize-window", "-t", "ui", "-x", "120", "-y", "40"}), 0);
  // The chosen view survives the resizing: Deliveries is still selected when there is room again.
  tmux_->wait_for("[Deliveries]");

  // Enter on a project focuses it and goes back to the Overview.
  tmux_->keys({"Tab", "Enter"});
  screen = tmux_->wait_for("Recent tasks · 1");
  EXPECT_NE(screen.find("[Overview]"), std::string::npos) << screen;
  // Ctrl-C is handled as an ordinary quit with status 0, unlike the SIGTERM case below.
  tmux_->keys({"C-c"});
  tmux_->wait_for("EXIT=0");
  expect_terminal_restored();
}

TEST_F(TerminalUiProcessTest, TerminalGivenBackWhenTerminated) {
  // With --run-id the program opens directly on that run's detail.
  tmux_->start(command("--run-id run-live"), 100, 30);
  tmux_->wait_for("RUN  run-live");
  const pid_t shell = tmux_->pane_pid();
  ASSERT_GT(shell, 0);
  // Linux lists a thread's child processes here, separated by spaces. The first stty has ended by
  // now, so the remaining child is the program; env has replaced itself with it and kept the
  // process id.
  const std::string children = slurp(fs::path("/proc") / std::to_string(shell) / "task" /
                                     std::to_string(shell) / "children");
  const pid_t ui = static_cast<pid_t>(std::atoi(children.c_str()));
  ASSERT_GT(ui, 0) << children;
  ASSERT_EQ(::kill(ui, SIGTERM), 0);
  // 143 is 128 + 15, the shell's convention for an end by SIGTERM, whose number is 15.
  tmux_->wait_for("EXIT=143");
  expect_terminal_restored();
}

}  // namespace
