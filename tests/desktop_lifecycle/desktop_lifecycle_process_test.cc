// nuvra_desktop in the background, as a process: second launches hand over and end, links
// become wakes, the lifecycle commands, tray and shortcut act, settings survive a restart, and
// a stand-in work bar is started with its variables, reused, shown and stopped.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "platform/process.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/ipc_channel.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/product_version.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
int free_port() {
  // Port 0 in the zeroed address lets the kernel pick an unused port, and getsockname then reads
  // the choice back. The socket is closed before the number is returned, so that the work bar can
  // bind the port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t size = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  // The kernel fills in the port in network byte order, while the callers print it as a plain
  // decimal number.
  return ntohs(a.sin_port);
}

// Fixture for a real desktop process driven over its IPC socket. SetUp only prepares the
// environment; a test changes variables or installs a work bar first and then calls start(),
// because a program gets its environment when it is spawned. After that, call(), ok() and
// refused() send interface commands, standin() drives the simulated system, and events() reads
// what the desktop emitted. A test may stop and start the desktop several times on the same
// temporary folder, which is how persistence is checked.
class BackgroundDesktopTest : public testing::DesktopChannelTest {
 protected:
  BackgroundDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("XDG_CONFIG_HOME", (temp_path() / "config").string());
    // These variables take precedence over LANG when a locale is chosen, so one left over from the
    // caller's shell would change the texts the tests compare. With them gone, LANG=C decides.
    for (const char* name : {"NUVRA_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env_.unset(name);
    env_.set("LANG", "C");
    port_ = free_port();
    // The same port is kept in port_, because a test later checks that the work bar was handed
    // exactly this address.
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(port_));
    env_.set("FAKE_WORK_BAR_LOG", bar_log().string());
    // Programs are spawned with this folder as their working directory, so it has to exist before
    // the first start.
    fs::create_directories(cwd());
  }
  void TearDown() override {
    // The base tears down first and the work bars are looked at afterwards, so a bar still alive
    // at that point counts as one the desktop left behind. Clearing pid_ keeps a finished process
    // id from being signalled later.
    DesktopChannelTest::TearDown();
    pid_ = -1;
    // No stand-in work bar may outlive its test.
    for (int pid : bar_pids()) {
      // The ids come from the bar's own log, so a bar that was started and replaced during the
      // test is checked too, not just the last one.
      if (platform::process_alive(static_cast<std::uint32_t>(pid))) {
        ADD_FAILURE() << "work bar " << pid << " outlived the desktop";
        ::kill(pid, SIGKILL);
      }
    }
  }

  fs::path cwd() const { return temp_path() / "cwd"; }
  fs::path bar_log() const { return temp_path() / "work-bar.log"; }
  // Output of the desktop that start() runs. Second launches write to second.log instead, so that
  // the two can be searched separately.
  fs::path log() const { return temp_path() / "desktop.log"; }

  // The stand-in becomes the work bar of the development folder the desktop runs in.
  void install_work_bar(std::string mode = "") {
    // Call this before start(): the bar is looked for below the working directory, and its mode
    // travels in an environment variable. An empty mode leaves that variable alone and gives the
    // bar's ordinary behaviour.
    const fs::path dist = cwd() / "native" / "windows-work-bar" / "dist";
    fs::create_directories(dist);
    fs::copy_file(NUVRA_FAKE_WORK_BAR, dist / "NuvraWorkBarNative.exe",
                  fs::copy_options::overwrite_existing);
    if (!mode.empty()) env_.set("FAKE_WORK_BAR_MODE", mode);
  }

  // Spawns the desktop and returns once it answers a command, so a test can talk to it straight
  // away. The steps build on one another: the socket file must appear before the channel can
  // connect, and the channel must be connected before the first call. The fatal asserts need a
  // void function, so a failure shows up as a test failure and not as a return value.
  void start(std::vector<std::string> extra = {}) {
    // A new number for each start gives a restarted desktop its own socket path. With a fixed
    // name, a file left by the previous run would satisfy the wait below before the new process
    // listens.
    socket_ = (temp_path() / fmt::format("ipc-{}.sock", ++starts_)).string();
    std::vector<std::string> args{"--standin-ipc", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawn_program_logged_in(NUVRA_DESKTOP_PROGRAM, args, log().string(),
                                            cwd().string());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket_); }))
        << testing::read_file(log());
    channel_ = std::make_unique<testing::IpcChannel>(socket_);
    ASSERT_TRUE(channel_->connected());
    // Ready once the set-up hook has run (a call waits for the shell).
    ASSERT_TRUE(call("get_runtime_health_snapshot"));
  }

  // Ends the desktop from outside and returns its exit code. The channel is dropped and pid_
  // cleared, so start() may be called again in the same test; a test that expects an orderly end
  // compares the result with 0.
  int stop(int signal_number = SIGTERM) {
    ::kill(pid_, signal_number);
    const int code = testing::wait_exit_code(pid_);
    pid_ = -1;
    channel_.reset();
    return code;
  }

  // For a desktop that ends by itself, after quit_nuvra or a closed window. It sends no signal, so
  // an exit code of 0 here shows that the program's own quit path finished.
  int wait_exit() {
    const int code = testing::wait_exit_code(pid_);
    pid_ = -1;
    channel_.reset();
    return code;
  }

  // Sends one interface command as the given window and waits for its answer, which holds "ok" and
  // then "value" or "error". No answer gives nullopt. The window matters because permissions
  // depend on it: the file dialog test calls once as the assistant panel and is refused.
  std::optional<bj::value> call(std::string_view command, bj::value args = bj::object{},
                                std::string_view window = "main") {
    auto answer = channel_->call(++id_, window, command, std::move(args));
    if (!answer) return std::nullopt;
    return answer;
  }
  // For commands that must succeed: returns the answer's value. Null stands for a null value, a
  // missing value and a failed call alike, but a failed call has also recorded a test failure by
  // then, so checking is_null() on the result is enough.
  bj::value ok(std::string_view command, bj::value args = bj::object{}) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer) << command;
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->at("ok").as_bool()) << command << ": " << bj::serialize(*answer);
    return answer->as_object().contains("value") ? answer->at("value") : bj::value(nullptr);
  }
  // For commands that must fail: returns the error text. The two bracketed results are no error
  // text a test expects, so a comparison fails with a readable reason when the command succeeded
  // or got no answer.
  std::string refused(std::string_view command, bj::value args = bj::object{}) {
    auto answer = call(command, std::move(args));
    if (!answer) return "<no answer>";
    if (answer->at("ok").as_bool()) return "<ok>";
    return std::string(answer->at("error").as_string());
  }
  // Sends a request to the simulated system behind the desktop (windows, tray, monitors,
  // shortcuts, dialogs) instead of an interface command. It draws its id from the same counter as
  // call(), so answers to the two kinds of request can't be confused.
  bj::value standin(bj::object request) {
    request["id"] = ++id_;
    EXPECT_TRUE(channel_->send(request));
    const int id = id_;
    auto answer = channel_->next([id](const bj::object& o) {
      // Events share the channel and need not carry an id, so the member is looked up and its type
      // checked before the comparison.
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == id;
    });
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    return answer->as_object().contains("value") ? answer->at("value") : bj::value(nullptr);
  }

  // A stand-in request whose answer may never come, as when it ends the program.
  void standin_no_answer(bj::object request) {
    // Sending is all that is checked. Waiting for an answer, as standin() does, would record a
    // failure when the program closes the channel by ending.
    request["id"] = ++id_;
    EXPECT_TRUE(channel_->send(request));
  }

  // Every event of `name` read so far (reading on for a moment first), payloads as text.
  std::vector<std::string> events(std::string_view name, std::chrono::milliseconds settle = 300ms) {
    (void)channel_->next([](const bj::object&) { return false; }, settle);
    // The predicate above accepts no line, so the read lasts for the whole settle time and what
    // arrives meanwhile collects in the channel's seen list. That pause is what gives a check for
    // an absent event its meaning.
    std::vector<std::string> out;
    for (const bj::value& line : channel_->seen) {
      // The seen list holds answers as well as events; lines without a matching "event" name are
      // passed over and the rest keep their order of arrival.
      const auto* event = line.as_object().if_contains("event");
      if (event && event->is_string() && event->as_string() == name) {
        out.push_back(bj::serialize(line.at("payload")));
      }
    }
    return out;
  }
  // Waits until `count` events of `name` have arrived.
  std::vector<std::string> wait_events(std::string_view name, std::size_t count) {
    // The count covers everything since the last forget_events(), not just new arrivals. On a
    // timeout the events found so far are returned, so the caller's comparison shows what is
    // missing; more than the count may come back when several arrive together.
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> got;
    while (std::chrono::steady_clock::now() < end) {
      got = events(name, 100ms);
      if (got.size() >= count) break;
    }
    return got;
  }
  // Call this before the action under test, or events of earlier steps count towards the next
  // wait_events().
  void forget_events() { channel_->seen.clear(); }

  // A second launch: its exit code, or -1 when it did not end (it is then killed).
  int launch_again(std::vector<std::string> args) {
    // The launch inherits the current environment, so a test can point it at another data
    // directory by changing NUVRA_DATA_DIR around this call. Its output goes to second.log, away
    // from the running desktop's log.
    const pid_t pid = testing::spawn_program_logged_in(
        NUVRA_DESKTOP_PROGRAM, args, (temp_path() / "second.log").string(), cwd().string());
    return bounded_exit_code(pid);
  }
  static int bounded_exit_code(pid_t pid) {
    int status = 0;
    // WNOHANG returns at once while the child still runs, so the polling can give up in the end. A
    // plain waitpid would block the whole test on a launch that failed to hand over.
    const bool ended = testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    // An end by signal is reported as a shell does it, as 128 plus the signal number: SIGTERM, 15,
    // gives 143. It therefore can't be mistaken for an ordinary exit code of 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Whether a running instance holds the single-instance lock.
  bool instance_lock_held() {
    const fs::path lock = temp_path() / "runtime" / "nuvra" / "single-instance.lock";
    // Without O_CREAT the probe can't make the lock file itself, so a file that does not exist yet
    // reads as "not held". O_CLOEXEC keeps the descriptor, and any lock on it, out of programs
    // spawned later.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // A non-blocking attempt fails while another process holds the lock. If it succeeds the probe
    // owns the lock for a moment, and closing the descriptor right after gives it back.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // Splits the work bar's log into lines; no log file yet means no lines. A final newline adds no
  // empty line: "a\nb\n" gives "a" and "b", and so does "a\nb".
  std::vector<std::string> bar_lines() {
    auto text = testing::read_file_if_present(bar_log());
    std::vector<std::string> out;
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      // Without a further newline, end is npos and the length becomes a huge number, which substr
      // cuts down to the rest of the text. The check below then ends the loop, before npos + 1
      // would wrap to 0 and start over.
      out.push_back(text->substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  // One id for each work bar that logged a start, in ascending order and without repeats. Bars
  // that have ended stay in the log and so in the result, which lets a test count the starts over
  // its whole run.
  std::vector<int> bar_pids() {
    std::set<int> pids;
    for (const std::string& line : bar_lines()) {
      // A line begins with the process id, and stoi stops at the space after it.
      if (line.find(" start ") != std::string::npos) pids.insert(std::stoi(line));
    }
    return {pids.begin(), pids.end()};
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one. A leading space in
  // the text matters, since " quit" finds the word on its own but not the quoted word inside a
  // logged command.
  std::size_t bar_lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const std::string& line : bar_lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool bar_listening() { return bar_lines_with(" listening") > 0; }

  // Set in SetUp and the same for every start of the test.
  int port_ = 0;
  // Connected by start() and dropped by stop() and wait_exit(), so it belongs to one run of the
  // desktop. The seen events go with it.
  std::unique_ptr<testing::IpcChannel> channel_;
};

// What a program wrote for its user: `text` without the lines of its log ("[<time> <level> ...").
std::string without_log_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The piece keeps its newline, and the last one takes whatever is left. It is therefore never
    // empty while text remains, and remove_prefix below brings the loop nearer its end each time
    // round.
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    // A digit after the bracket marks the time of a log line. A line such as "[Startup] ..." has a
    // letter there and is kept as output for the user.
    if (!(line.size() > 1 && line[0] == '[' && line[1] >= '0' && line[1] <= '9')) out += line;
    text.remove_prefix(line.size());
  }
  return out;
}

// Builds the serialized intent in the fixed member order the desktop writes, so tests can compare
// text. The extra members go before "focus" and must bring their own leading comma: for
// "deep-link", "main" and ,"text":"b" the result is
// {"source":"deep-link","target":"main","text":"b","focus":true}.
std::string wake(std::string source, std::string target, std::string rest = "") {
  return R"({"source":")" + source + R"(","target":")" + target + "\"" + rest + R"(,"focus":true})";
}

// One desktop stays up while ten launches run against it one after another. For each, the test
// checks the exit code, the text printed for the user, the wake events in the running desktop, and
// the intent left for the interface to take.
TEST_F(BackgroundDesktopTest, SecondLaunchesHandOverTheirLinksOrWakeTheMainWindow) {
  start();
  // Resolved paths are used because the expected message names the folders in that form; a
  // symbolic link in the temporary path would otherwise break the comparison.
  const fs::path open_dir = fs::weakly_canonical(data_dir());
  // The folder is never created, and its name holds a space, so the message must carry the path
  // whole. The loop checks after each launch that it still does not exist.
  const fs::path other_dir = fs::weakly_canonical(temp_path()) / "throw-away data";
  struct Case {
    std::vector<std::string> args;
    // The wakes the launch must cause, in order. One launch with two links expects two.
    std::vector<std::string> wakes;
    // The data directory the launch asks for (none: the running one's) and what it then prints.
    fs::path data_dir = {};
    std::string says = {};
  };
  const std::string window_forward =
      "Nuvra was already running with this data directory, so its window was brought forward.\n";
  const std::string link_handed =
      "Nuvra was already running with this data directory, so the link was handed to it.\n";
  const std::vector<Case> cases = {
      {{},
       {wake("single-instance", "main")},
       other_dir,
       "Nuvra is already open with the data directory " + open_dir.string() +
           ", so that window is shown.\nOnly one Nuvra runs at a time: quit it first to open " +
           other_dir.string() + ".\n"},
      {{"nuvra://wake/main?text=b"},
       {wake("deep-link", "main", R"(,"text":"b")")},
       other_dir,
       "Nuvra is already open with the data directory " + open_dir.string() +
           ", so that window is shown.\nOnly one Nuvra runs at a time: quit it first to open " +
           other_dir.string() + ".\n"},
      // The open folder, named another way, is no other data directory.
      {{}, {wake("single-instance", "main")}, data_dir() / "state" / "..", window_forward},
      {{}, {wake("single-instance", "main")}, {}, window_forward},
      {{"nuvra://workspace/settings?tab=about"},
       {wake("deep-link", "workspace", R"(,"page":"settings","tab":"about")")},
       {},
       link_handed},
      {{"NUVRA://wake/main"}, {wake("single-instance", "main")}, {}, window_forward},
      {{"nuvra://wake/main?text=a", "nuvra://wake/quick"},
       {wake("deep-link", "main", R"(,"text":"a")"), wake("deep-link", "quick-entry")},
       {},
       link_handed},
      {{"nuvra://wake/main/"}, {wake("single-instance", "main")}, {}, link_handed},
      {{"--nuvra-background-work", "--standin-ipc", "/nowhere"},
       {wake("single-instance", "main")},
       {},
       window_forward},
      {{"nuvra://workspace/personalAgent?handoffId=h1&sendToken=a%2Fb"},
       {wake("deep-link", "workspace", R"(,"page":"personalAgent","payload":{"handoffId":"h1"})")},
       {},
       link_handed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.args.empty() ? std::string("(none)") : c.args.front()) + " " +
                 c.data_dir.string());
    forget_events();
    // The log file grows with every launch, so its size beforehand marks where this launch's
    // output begins. The first time there is no file and the mark is 0.
    const std::size_t before =
        testing::read_file_if_present(temp_path() / "second.log").value_or("").size();
    // Only the second launch may see the other directory. The variable is set back right after it,
    // before anything else in the test relies on it.
    if (!c.data_dir.empty()) env_.set("NUVRA_DATA_DIR", c.data_dir.string());
    // A launch for another data directory did not open it: it fails and makes nothing there.
    const bool refused = c.data_dir == other_dir;
    EXPECT_EQ(launch_again(c.args), refused ? 1 : 0);
    EXPECT_FALSE(fs::exists(other_dir));
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    EXPECT_EQ(without_log_lines(testing::read_file(temp_path() / "second.log").substr(before)),
              c.says);
    // The whole list is compared, so an extra wake or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(wait_events("desktop://wake-requested", c.wakes.size()), c.wakes);
    // Just one intent is kept, the latest: after the launch with two links it is the quick-entry
    // one. Taking it empties the place, which the next line checks and which also leaves a clean
    // state for the next case.
    auto pending = ok("take_pending_desktop_wake_intent");
    EXPECT_EQ(bj::serialize(pending), c.wakes.back());
    EXPECT_TRUE(ok("take_pending_desktop_wake_intent").is_null());
  }
  EXPECT_EQ(testing::read_file(temp_path() / "second.log").find("[StartupPerf]"), std::string::npos)
      << "no second launch got as far as a shell";
  // Only the running desktop says it holds its data directory (`make run` names the log then).
  constexpr std::string_view kHolds = "[Startup] this desktop holds the data directory ";
  EXPECT_EQ(testing::read_file(temp_path() / "second.log").find(kHolds), std::string::npos)
      << "a second launch said it holds a data directory";
  // The data directory is followed by a newline in the search, so a longer path that merely begins
  // with it would not pass.
  EXPECT_NE(testing::read_file(log()).find(std::string(kHolds) + data_dir().string() + "\n"),
            std::string::npos)
      << testing::read_file(log());
  auto windows = standin({{"standin", "windows"}});
  EXPECT_TRUE(windows.as_array()[0].at("visible").as_bool());
}

// A cloud work pack link asks the stored cloud account: signed out it leads to the sign-in,
// signed in without an authorised device to the device's, and with both to the install.
TEST_F(BackgroundDesktopTest, ACloudWorkPackLinkFollowsTheStoredAccount) {
  start();
  const std::string link = "nuvra://work-pack/install?packageId=acme/sales&version=3&source=cloud";
  // What the link's query has to become: the version stays the text "3" and is not turned into a
  // number, and itemId is null because the link names none.
  const bj::value install =
      bj::parse(R"({"packageId":"acme/sales","version":"3","itemId":null,"source":"cloud"})");
  // The two refusals differ only in their reason, so the rest of the wake is written once. The
  // parsed install request travels along in the payload.
  const auto login = [&](std::string reason) {
    return bj::value{{"source", "deep-link"},
                     {"target", "workspace"},
                     {"page", "settings"},
                     {"tab", "cloud"},
                     {"mode", "hub-work-pack-login-required"},
                     {"payload", {{"hubInstallLoginRequired",
                                   {{"reason", std::move(reason)}, {"workPackInstall", install}}}}},
                     {"focus", true}};
  };
  struct Case {
    const char* name;
    // An empty id is a case of its own: signed in, but with no authorised device. That is why
    // signed out needs the separate mark "-".
    std::string device_id;  // "-": signed out
    bj::value wake;
  };
  const Case cases[] = {
      {"signed out", "-",
       login("Nuvra Cloud login is required to download or install Hub Work Packs")},
      {"signed in, no device", "",
       login("Nuvra Desktop device authorization is required to download or install Hub Work "
             "Packs")},
      {"signed in with its device", "NV-0000-0000-0000-0001",
       bj::value{{"source", "deep-link"},
                 {"target", "workspace"},
                 {"page", "workflows"},
                 {"tab", "delivery_packs"},
                 {"mode", "work-pack-install"},
                 {"payload", {{"workPackInstall", install}}},
                 {"focus", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::cloud_account::CloudAccountSettings account;
    if (c.device_id != "-") {
      account.verified = true;
      account.account_id = "acct_1";
      account.api_key = std::string(commands::cloud_account::cloud_api_key_prefix()) + "-key";
      account.device_id = c.device_id;
    }
    // The account is written while the desktop is already running. The later cases can pass only
    // if the desktop reads the account again when a link arrives, since at its start none of these
    // had been saved.
    ASSERT_TRUE(commands::cloud_account::save_cloud_account_with_credentials(account));
    forget_events();
    EXPECT_EQ(launch_again({link}), 0);
    const std::vector<std::string> wakes = wait_events("desktop://wake-requested", 1);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(wakes.size(), 1u);
    // Compared as parsed values, so the order of members does not matter here, unlike in the tests
    // that compare serialized text.
    EXPECT_EQ(bj::parse(wakes[0]), c.wake) << wakes[0];
    (void)ok("take_pending_desktop_wake_intent");
  }
}

TEST_F(BackgroundDesktopTest, FourLaunchesAtOnceAllArrive) {
  start();
  // All four are spawned before the first is waited for, so their hand-overs can overlap. Waiting
  // inside the first loop would turn them into four launches in a row.
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    pids.push_back(testing::spawn_program_logged_in(
        NUVRA_DESKTOP_PROGRAM, {"nuvra://wake/main?text=" + std::to_string(i)},
        (temp_path() / "second.log").string(), cwd().string()));
  }
  for (pid_t pid : pids) EXPECT_EQ(bounded_exit_code(pid), 0);
  auto wakes = wait_events("desktop://wake-requested", 4);
  // Launches that run side by side may arrive in any order, so the wakes are looked up in a set.
  // The differing texts 0 to 3 show that no link was lost or replaced by another.
  std::set<std::string> got(wakes.begin(), wakes.end());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(got.contains(wake("deep-link", "main", R"(,"text":")" + std::to_string(i) + "\"")));
  }
}

TEST_F(BackgroundDesktopTest, ALaunchDuringStartUpIsQueuedAndAStaleSocketBlocksNothing) {
  // A socket file left by a dead instance.
  const fs::path dir = temp_path() / "runtime" / "nuvra";
  // The folder is made here because no desktop has run yet in this test and bind needs it to
  // exist.
  fs::create_directories(dir);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir / "single-instance.sock").c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it. What remains
    // is a path that exists but refuses connections, just as after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  // start() is not used, since it returns only when the desktop is ready, and this test needs the
  // second launch to happen before that.
  socket_ = (temp_path() / "ipc-early.sock").string();
  pid_ = testing::spawn_program_logged_in(NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket_},
                                          log().string(), cwd().string());
  // As soon as it is the running instance, while it is still starting. The channel connects
  // while the second launch is on its way: the wake may be delivered before that launch ends.
  ASSERT_TRUE(testing::eventually([&] { return instance_lock_held(); }));
  // The held lock is the earliest sign that the first process is the running instance, so this
  // launch must hand its link over and not become a desktop itself.
  const pid_t second =
      testing::spawn_program_logged_in(NUVRA_DESKTOP_PROGRAM, {"nuvra://wake/main?text=early"},
                                       (temp_path() / "second.log").string(), cwd().string());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket_); }));
  // Connecting before the second launch is waited for means the channel is already reading when
  // the queued wake is delivered.
  channel_ = std::make_unique<testing::IpcChannel>(socket_);
  ASSERT_TRUE(channel_->connected());
  // The launch has to end with 0 even though it met both a leftover socket file and a desktop that
  // was still starting.
  EXPECT_EQ(bounded_exit_code(second), 0);
  EXPECT_EQ(wait_events("desktop://wake-requested", 1),
            std::vector<std::string>{wake("deep-link", "main", R"(,"text":"early")")});
}

TEST_F(BackgroundDesktopTest, WakeIntentsAreReadAsObjectsOrArraysOfEight) {
  start();
  // The beginning shared by the refusals; the command and the argument it names must match the
  // call.
  const std::string bad = "invalid args `wakeIntent` for command `show_main_window`: ";
  struct Case {
    bj::value intent;
    std::string pending;  // the intent the interface then takes, or the error's start
    bool ok;
  };
  // An array gives the members by position: source, target, page, tab, mode, text, payload, focus.
  // Nulls are left out of the intent that comes back, so the first case returns no tab or mode.
  // Seven elements are refused with a text that names the eight expected. The remaining cases lack
  // focus, spell a source in capitals or name an unknown target.
  const Case cases[] = {
      {bj::array{"deep-link", "workspace", "home", nullptr, nullptr, "hi", bj::object{{"k", 1}},
                 false},
       R"({"source":"deep-link","target":"workspace","page":"home","text":"hi",)"
       R"("payload":{"k":1},"focus":false})",
       true},
      {bj::object{{"source", "single-instance"}, {"target", "main"}, {"focus", true}},
       R"({"source":"single-instance","target":"main","focus":true})", true},
      {bj::array{"deep-link", "workspace", nullptr, nullptr, nullptr, nullptr, nullptr},
       bad + "invalid length 7, expected struct NuvraWakeIntent with 8 elements", false},
      {bj::object{{"source", "tray-menu"}, {"target", "main"}}, bad, false},
      {bj::object{{"source", "Tray-Menu"}, {"target", "main"}, {"focus", true}}, bad, false},
      {bj::object{{"source", "tray-menu"}, {"target", "settings"}, {"focus", true}}, bad, false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_TRUE(ok("show_main_window", bj::object{{"wakeIntent", c.intent}}).is_null());
      EXPECT_EQ(bj::serialize(ok("take_pending_desktop_wake_intent")), c.pending);
    } else {
      const std::string error = refused("show_main_window", bj::object{{"wakeIntent", c.intent}});
      // Only the start is compared, so a case that gives just the shared beginning leaves the rest
      // of the message open.
      EXPECT_TRUE(error.starts_with(c.pending)) << bj::serialize(c.intent) << " -> " << error;
    }
  }
  // Hiding twice succeeds twice, each with its event.
  forget_events();
  EXPECT_TRUE(ok("hide_main_window_to_background").is_null());
  EXPECT_TRUE(ok("hide_main_window_to_background").is_null());
  // Each event has an empty object as its payload. Two of them show that hiding a window which is
  // already hidden still announces itself.
  EXPECT_EQ(wait_events("desktop://main-window-hidden", 2), (std::vector<std::string>{"{}", "{}"}));
}

TEST_F(BackgroundDesktopTest, WakeCommandsHideAndSnapshots) {
  start();
  EXPECT_TRUE(ok("hide_main_window_to_background").is_null());
  auto snapshot = ok("get_runtime_health_snapshot");
  EXPECT_EQ(snapshot.at("lifecycleState"), "main-hidden-background");
  EXPECT_FALSE(snapshot.at("mainWindowVisible").as_bool());
  EXPECT_EQ(wait_events("desktop://main-window-hidden", 1), std::vector<std::string>{"{}"});

  EXPECT_TRUE(ok("show_main_window").is_null());
  // Called without an intent, show_main_window records one of its own, with the tray menu as its
  // source.
  EXPECT_EQ(bj::serialize(ok("take_pending_desktop_wake_intent")), wake("tray-menu", "main"));
  snapshot = ok("get_runtime_health_snapshot");
  EXPECT_EQ(snapshot.at("lifecycleState"), "main-visible");
  // The services come in a fixed order that this file indexes by number: 2 is launch at login, 3
  // the global shortcut and 4 the work bar. No bar was installed in this test, hence
  // "not-started".
  EXPECT_EQ(snapshot.at("services").as_array().size(), 5u);
  EXPECT_EQ(snapshot.at("services").as_array()[4].at("status"), "not-started");

  forget_events();
  EXPECT_TRUE(ok("show_quick_entry_window").is_null());
  // The two event names are gathered from the seen list and not through two events() calls,
  // because their order relative to each other is what the comparison checks.
  std::vector<std::string> names;
  (void)events("desktop://work-bar-opened");
  for (const bj::value& line : channel_->seen) {
    if (const auto* e = line.as_object().if_contains("event")) {
      if (*e == "desktop://work-bar-opened" || *e == "desktop://wake-requested") {
        names.emplace_back(e->as_string());
      }
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"desktop://work-bar-opened", "desktop://wake-requested"}))
      << "no native bar: the web interface shows its own";

  // rfind with position 0 can match only at the very start, so a result of 0 means the error
  // begins with this text.
  EXPECT_EQ(refused("show_main_window", bj::object{{"wakeIntent", bj::object{{"source", "x"}}}})
                .rfind("invalid args `wakeIntent` for command `show_main_window`: ", 0),
            0u);
  EXPECT_TRUE(ok("show_main_window", bj::object{{"wakeIntent", bj::object{{"source", "companion"},
                                                                          {"target", "chat"},
                                                                          {"focus", false}}}})
                  .is_null());
  // The intent is recorded as sent, with focus still false; the command does not replace it by its
  // own default.
  EXPECT_EQ(bj::serialize(ok("take_pending_desktop_wake_intent")),
            R"({"source":"companion","target":"chat","focus":false})");
}

TEST_F(BackgroundDesktopTest, WakeIntentsKeepTheirMembersAndAreTakenOnce) {
  start();
  // The answer column serves both outcomes: a text that begins with "invalid args" marks a case
  // that must be refused, and any other is the intent expected back.
  struct Case {
    std::string intent;  // the argument as sent
    std::string answer;  // the pending intent taken back, or the refusal
  };
  // The payload is a free value: its members come back in byte order of their keys.
  const std::vector<Case> cases = {
      {R"({"focus":true,"payload":{"b":1,"a":[2]},"text":"hi","mode":"m","tab":"t","page":"p",)"
       R"("target":"workspace","source":"launch-at-login"})",
       R"({"source":"launch-at-login","target":"workspace","page":"p","tab":"t","mode":"m",)"
       R"("text":"hi","payload":{"a":[2],"b":1},"focus":true})"},
      {R"({"source":"quick-entry","target":"main","page":null,"focus":false})",
       R"({"source":"quick-entry","target":"main","focus":false})"},
      {R"({"source":"deep-link","target":"chat"})",
       "invalid args `wakeIntent` for command `show_main_window`: missing field `focus`"},
      {R"({"source":"launcher","target":"main","focus":true})",
       "invalid args `wakeIntent` for command `show_main_window`: unknown variant `launcher`, "
       "expected one of `app-launch`, `launch-at-login`, `tray-menu`, `global-shortcut`, "
       "`deep-link`, `single-instance`, `companion`, `quick-entry`"},
      {R"({"source":"companion","target":"desk","focus":true})",
       "invalid args `wakeIntent` for command `show_main_window`: unknown variant `desk`, "
       "expected one of `main`, `quick-entry`, `workspace`, `chat`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The JSON text is parsed here, so the members reach the desktop in the order written above.
    // The first case sends them almost reversed and expects the fixed order back.
    const bj::object args{{"wakeIntent", bj::parse(c.intent)}};
    if (c.answer.starts_with("invalid args")) {
      EXPECT_EQ(refused("show_main_window", args), c.answer);
      EXPECT_TRUE(ok("take_pending_desktop_wake_intent").is_null()) << "a refusal records nothing";
      continue;
    }
    EXPECT_TRUE(ok("show_main_window", args).is_null());
    EXPECT_EQ(bj::serialize(ok("take_pending_desktop_wake_intent")), c.answer);
    EXPECT_TRUE(ok("take_pending_desktop_wake_intent").is_null()) << "taken once";
  }
  // A null intent is no intent: the main window's own wake.
  EXPECT_TRUE(ok("show_main_window", bj::object{{"wakeIntent", nullptr}}).is_null());
  EXPECT_EQ(bj::serialize(ok("take_pending_desktop_wake_intent")), wake("tray-menu", "main"));
}

TEST_F(BackgroundDesktopTest, BuildInformationAndAQuitWithNoHelperRunning) {
  start();
  const bj::value info = ok("get_build_info");
  std::vector<std::string> keys;
  for (const auto& member : info.as_object()) keys.emplace_back(member.key());
  // The order of the keys is compared too, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "builtAt", "profile", "target",
                                            "line", "portable"}));
  EXPECT_EQ(std::string_view(info.at("version").as_string()), kProductVersion);
  const std::string commit(info.at("commit").as_string());
  // A full Git commit name: 40 lowercase hexadecimal digits. The "line" member below must be its
  // first eight.
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  EXPECT_EQ(std::string(info.at("line").as_string()), commit.substr(0, 8));
  // The JSON parser chooses the signed or the unsigned kind by the size of the number, so both are
  // accepted.
  EXPECT_TRUE(info.at("builtAt").is_uint64() || info.at("builtAt").is_int64());
  EXPECT_FALSE(info.at("portable").as_bool());
  EXPECT_EQ(bj::serialize(ok("get_build_info")), bj::serialize(info)) << "constants of the build";

  // Neither a manager service nor a work bar runs here: the quit still ends the program with 0.
  EXPECT_TRUE(bar_pids().empty());
  (void)call("quit_nuvra");
  // The answer to the quit is ignored above, because the program may close the channel before it
  // is written. The exit code is what counts.
  EXPECT_EQ(wait_exit(), 0) << testing::read_file(log());
}

TEST_F(BackgroundDesktopTest, SettingsSurviveARestartAndABrokenFileGivesDefaultsUntilASave) {
  start();
  // The values are chosen to be told apart after the restart. The same object is changed and saved
  // again near the end of the test, so later steps depend on what it holds here.
  bj::object settings{{"launchAtLogin", true},
                      {"launchAtLoginMode", "main-window"},
                      {"runInBackground", false},
                      {"lockScreenRemoteEnabled", true},
                      {"closeButtonBehavior", "ask"},
                      {"quickEntryEnabled", true},
                      {"nativeQuickEntryEnabled", false},
                      {"globalShortcut", "Ctrl+Alt+N"},
                      {"showMenuBarOrTrayIcon", true}};
  auto saved = ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  EXPECT_EQ(saved, settings);
  // Turning launch at login on writes this entry below XDG_CONFIG_HOME, which SetUp points into
  // the test's folder. The user's real autostart folder stays untouched.
  EXPECT_TRUE(fs::exists(temp_path() / "config" / "autostart" / "nuvra-desktop.desktop"));
  EXPECT_EQ(stop(), 0);

  start();
  EXPECT_EQ(ok("get_desktop_background_settings"), settings);
  // The chord was saved by the previous process, so being registered here shows that a start reads
  // the settings and applies them.
  EXPECT_EQ(ok("get_global_shortcut_status"), (bj::object{{"shortcut", "Ctrl+Alt+N"},
                                                          {"registered", true},
                                                          {"conflict", false},
                                                          {"error", nullptr}}));
  EXPECT_EQ(stop(), 0);

  const fs::path file = data_dir() / "state" / "desktop" / "desktop-background.json";
  // JSON that breaks off after a key, written while no desktop runs so that nothing can overwrite
  // it before the next start reads it.
  testing::write_file(file, "{\"launchAtLogin\": ");
  start();
  EXPECT_EQ(ok("get_desktop_background_settings").at("globalShortcut"), "Ctrl+Shift+Space");
  EXPECT_EQ(testing::read_file(file), "{\"launchAtLogin\": ") << "left alone until a save";
  // This save does two things: it replaces the broken file with a complete one and, as launch at
  // login is now off, removes the autostart entry made in the first run.
  settings["launchAtLogin"] = false;
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  EXPECT_NE(testing::read_file(file).find("\"launchAtLogin\": false"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp_path() / "config" / "autostart" / "nuvra-desktop.desktop"));
  EXPECT_EQ(refused("set_launch_at_login", bj::object{}),
            "invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login "
            "missing required key enabled");
}

TEST_F(BackgroundDesktopTest, PortableInstallationsRefuseLaunchAtLogin) {
  fs::create_directories(temp_path() / "portable");
  env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
  // With the data directory variable taken away, the portable root set above is the one that the
  // desktop finds. Both changes have to come before start().
  env_.unset("NUVRA_DATA_DIR");
  start();
  EXPECT_EQ(refused("set_launch_at_login", bj::object{{"enabled", true}}),
            "unsupported_in_portable_mode: launch-at-login is disabled for portable Nuvra builds");
  auto services = ok("get_runtime_health_snapshot").at("services").as_array();
  EXPECT_EQ(services[2].at("status"), "disabled");
  // Switching it off is still accepted in portable mode, so only the request to enable is refused.
  EXPECT_TRUE(ok("set_launch_at_login", bj::object{{"enabled", false}}).is_object());
}

TEST_F(BackgroundDesktopTest, ShortcutConflictsAreEmittedBeforeTheRefusalAndPressesWake) {
  start();
  // The conflict is planted for this one chord, so registering Ctrl+Alt+K fails while other
  // chords, such as Ctrl+Alt+J further down, still work.
  standin({{"standin", "inject_shortcut_conflict"},
           {"shortcut", "Ctrl+Alt+K"},
           {"error", "taken by X"}});
  forget_events();
  EXPECT_EQ(refused("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Alt+K"}}),
            "global_shortcut_conflict: taken by X");
  // The status event came before the answer.
  bool status_seen = false;
  // refused() has just read up to the answer, and this loop reads nothing more from the channel.
  // Going through wait_events() here would also accept an event that came after the answer.
  for (const bj::value& line : channel_->seen) {
    if (line.as_object().contains("event") &&
        line.at("event") == "desktop://global-shortcut-status-changed") {
      status_seen = true;
      EXPECT_EQ(
          bj::serialize(line.at("payload")),
          R"({"shortcut":"Ctrl+Alt+K","registered":false,"conflict":true,"error":"taken by X"})");
    }
  }
  EXPECT_TRUE(status_seen);
  auto services = ok("get_runtime_health_snapshot").at("services").as_array();
  // The failed registration stays visible in the health snapshot, with the system's error text as
  // its detail.
  EXPECT_EQ(services[3].at("status"), "conflict");
  EXPECT_EQ(services[3].at("detail"), "taken by X");

  EXPECT_EQ(ok("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Alt+J"}}).at("registered"),
            true);
  // An unreadable chord gets the same error prefix as a taken one. The call after it shows that a
  // valid chord can still be set once this has failed.
  EXPECT_EQ(refused("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Nope"}}),
            "global_shortcut_conflict: invalid global shortcut `Ctrl+Nope`: unknown key `Nope`");
  EXPECT_EQ(ok("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Alt+J"}}).at("registered"),
            true);
  forget_events();
  // The release is sent first and is accepted, but the single expected wake belongs to the press
  // that follows. The chord is sent in small letters, so the match does not depend on case.
  EXPECT_EQ(
      standin({{"standin", "press_shortcut"}, {"shortcut", "ctrl+alt+j"}, {"state", "released"}}),
      true);
  EXPECT_EQ(standin({{"standin", "press_shortcut"}, {"shortcut", "ctrl+alt+j"}}), true);
  EXPECT_EQ(wait_events("desktop://wake-requested", 1),
            std::vector<std::string>{wake("global-shortcut", "quick-entry")});
  EXPECT_EQ(
      ok("set_global_shortcut", bj::object{{"shortcut", nullptr}}),
      (bj::object{
          {"shortcut", nullptr}, {"registered", false}, {"conflict", false}, {"error", nullptr}}));
  // Setting the chord to null must also remove it from the system's registrations, not just from
  // the reported status.
  EXPECT_EQ(standin({{"standin", "shortcuts"}}), bj::array{});
}

TEST_F(BackgroundDesktopTest, ShortcutAndLoginSettersKeepWhatTheyWereGiven) {
  start();
  // The chord is registered trimmed; the settings keep it as sent.
  forget_events();
  EXPECT_EQ(ok("set_global_shortcut", bj::object{{"shortcut", "  Ctrl+Alt+P "}}),
            (bj::object{{"shortcut", "Ctrl+Alt+P"},
                        {"registered", true},
                        {"conflict", false},
                        {"error", nullptr}}));
  EXPECT_EQ(wait_events("desktop://global-shortcut-status-changed", 1).size(), 1u);
  // The status above reports the trimmed chord, while the stored setting still has its spaces: one
  // is what the system was given, the other what the user sent.
  EXPECT_EQ(ok("get_desktop_background_settings").at("globalShortcut"), "  Ctrl+Alt+P ");
  // The same chord again changes nothing and says nothing.
  forget_events();
  EXPECT_EQ(ok("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Alt+P"}}).at("registered"),
            true);
  // events() reads on for 300 ms before it answers, so an empty list means the event did not come
  // in that time.
  EXPECT_TRUE(events("desktop://global-shortcut-status-changed").empty());
  // Only the status event is missing. The settings did change, from the spaced text to the trimmed
  // one, and that is still announced.
  EXPECT_EQ(wait_events("desktop://background-settings-changed", 1).size(), 1u);

  // With quick entry off a chord is stored but not registered.
  auto settings = ok("get_desktop_background_settings").as_object();
  settings["quickEntryEnabled"] = false;
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  // The status has no chord and no error, since nothing was tried. The chord is found again in the
  // settings, ready for when quick entry is turned on.
  EXPECT_EQ(
      ok("set_global_shortcut", bj::object{{"shortcut", "Ctrl+Alt+Q"}}),
      (bj::object{
          {"shortcut", nullptr}, {"registered", false}, {"conflict", false}, {"error", nullptr}}));
  EXPECT_EQ(ok("get_desktop_background_settings").at("globalShortcut"), "Ctrl+Alt+Q");
  EXPECT_EQ(standin({{"standin", "shortcuts"}}), bj::array{});

  // Without a mode the stored one stays.
  settings = ok("set_launch_at_login", bj::object{{"enabled", false}, {"mode", "main-window"}})
                 .as_object();
  EXPECT_EQ(settings.at("launchAtLoginMode"), "main-window");
  // Leaving out the mode must not reset it, so the value from the previous call is expected again.
  settings = ok("set_launch_at_login", bj::object{{"enabled", false}}).as_object();
  EXPECT_EQ(settings.at("launchAtLogin"), false);
  EXPECT_EQ(settings.at("launchAtLoginMode"), "main-window");
  EXPECT_TRUE(refused("set_launch_at_login", bj::object{{"enabled", true}, {"mode", "hidden"}})
                  .starts_with("invalid args `mode` for command `set_launch_at_login`: "));
  const bj::value snapshot = ok("get_runtime_health_snapshot");
  std::vector<std::string> ids;
  for (const bj::value& service : snapshot.at("services").as_array())
    ids.emplace_back(service.at("id").as_string());
  // Only the first four ids are pinned, in order. Other tests reach the services by index and
  // depend on this order.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
            (std::vector<std::string>{"desktop-lifecycle", "menu-bar-or-tray", "launch-at-login",
                                      "global-shortcut"}));
}

TEST_F(BackgroundDesktopTest, TrayItemsAndClicksAct) {
  start();
  // The chord in the menu label below is the default one, since this test saves no settings before
  // reading the tray.
  auto tray = standin({{"standin", "tray"}});
  ASSERT_TRUE(tray.is_object());
  EXPECT_EQ(tray.at("menu").as_array()[1].at("label"),
            "Nuvra Work Bar Ready \u00b7 Ctrl+Shift+Space");
  // The application's own icon, installed beside the program.
  const fs::path icon =
      fs::path(NUVRA_DESKTOP_PROGRAM).parent_path() / "resources" / "icons" / "nuvra.png";
  EXPECT_EQ(tray.at("image"), bj::value(icon.string()));
  // The eight bytes that open every PNG file, so an empty file or one of another type at this path
  // fails.
  EXPECT_TRUE(testing::read_file_if_present(icon).value_or("").starts_with("\x89PNG\r\n\x1a\n"));
  forget_events();
  EXPECT_EQ(standin({{"standin", "click_tray_item"}, {"item", "open-connections"}}), true);
  EXPECT_EQ(standin({{"standin", "click_tray_icon"}, {"button", "left"}, {"state", "up"}}), true);
  auto wakes = wait_events("desktop://wake-requested", 2);
  // Both clicks count as tray wakes but lead to different places: the menu item opens a page of
  // the workspace, and the left click on the icon opens quick entry.
  EXPECT_EQ(wakes,
            (std::vector<std::string>{wake("tray-menu", "workspace", R"(,"page":"appConnections")"),
                                      wake("tray-menu", "quick-entry")}));
  EXPECT_EQ(standin({{"standin", "click_tray_item"}, {"item", "toggle-show-menu-bar"}}), true);
  // The event is waited for before the tray is read again, because the toggle has taken effect by
  // the time it is announced.
  ASSERT_EQ(wait_events("desktop://background-settings-changed", 1).size(), 1u);
  EXPECT_FALSE(standin({{"standin", "tray"}}).at("visible").as_bool());
  EXPECT_EQ(standin({{"standin", "click_tray_item"}, {"item", "open-main"}}), false)
      << "a hidden icon takes no clicks";
  EXPECT_EQ(ok("get_desktop_background_settings").at("showMenuBarOrTrayIcon"), false);
}

// The label of the menu item `id`, in the menu or a submenu; empty when there is none.
std::string menu_label(const bj::value& menu, std::string_view id) {
  // Searches depth first: an item's own id is compared before its submenu is entered. The first
  // match with a label wins, and an empty result from a submenu lets the search go on with the
  // next item.
  for (const bj::value& item : menu.as_array()) {
    const bj::object& o = item.as_object();
    // The id is looked up and not assumed, so an entry without one is passed over.
    if (const auto* got = o.if_contains("id"); got && got->as_string() == id) {
      return std::string(o.at("label").as_string());
    }
    if (const auto* items = o.if_contains("items")) {
      if (std::string label = menu_label(*items, id); !label.empty()) return label;
    }
  }
  return "";
}

// A toggle of the tray's submenu flips its setting and its label says what is now in force; a
// second click flips both back. The hidden icon takes no second click.
TEST_F(BackgroundDesktopTest, TheTraysTogglesFlipTheirSettingAndTheLabelFollows) {
  // The autostart entry follows the launch-at-login setting, so the loop checks this file too when
  // that toggle is clicked.
  const fs::path entry = temp_path() / "config" / "autostart" / "nuvra-desktop.desktop";
  struct Case {
    const char* item;
    const char* setting;
    // Not always the item that is clicked: the menu bar toggle reports its state on a separate
    // row, show-menu-bar-status.
    const char* label_item;
    const char* on;
    const char* off;
    bool clicked_twice;
  };
  // The menu bar toggle has to stay last. It hides the tray icon, and a hidden icon takes no
  // clicks, so any case after it could not act; for the same reason it is clicked only once.
  const Case cases[] = {
      {"toggle-launch-at-login", "launchAtLogin", "toggle-launch-at-login", "Launch at Login: On",
       "Launch at Login: Off", true},
      {"toggle-run-in-background", "runInBackground", "toggle-run-in-background",
       "Run in Background: On", "Run in Background: Off", true},
      {"toggle-show-menu-bar", "showMenuBarOrTrayIcon", "show-menu-bar-status", "Menu Bar Icon: On",
       "Menu Bar Icon: Off", false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The setting is read through the interface and the label through the tray, so a toggle that
    // updates just one of them is caught.
    auto state = [&] { return ok("get_desktop_background_settings").at(c.setting).as_bool(); };
    auto label = [&] {
      return menu_label(standin({{"standin", "tray"}}).at("menu"), c.label_item);
    };
    const bool before = state();
    EXPECT_EQ(label(), before ? c.on : c.off);
    for (int click = 1; click <= (c.clicked_twice ? 2 : 1); ++click) {
      forget_events();
      EXPECT_EQ(standin({{"standin", "click_tray_item"}, {"item", c.item}}), true);
      ASSERT_EQ(wait_events("desktop://background-settings-changed", 1).size(), 1u);
      // The first click gives the opposite of the starting value and the second gives it back. The
      // test works from whatever the default is and does not assume it.
      const bool now = click % 2 == 1 ? !before : before;
      EXPECT_EQ(state(), now) << "click " << click;
      EXPECT_EQ(label(), now ? c.on : c.off) << "click " << click;
      // Wrapped in a string_view so that the characters are compared; two char pointers would be
      // compared by address.
      if (std::string_view(c.setting) == "launchAtLogin") {
        EXPECT_EQ(fs::exists(entry), now) << "click " << click;
      }
    }
  }
  EXPECT_FALSE(standin({{"standin", "tray"}}).at("visible").as_bool());
}

TEST_F(BackgroundDesktopTest, TheCloseButtonHidesQuitsOrCloses) {
  start();
  EXPECT_TRUE(standin({{"standin", "close_window"}, {"label", "main"}}).is_null());
  auto windows = standin({{"standin", "windows"}});
  // The window must still be there and merely be hidden; a closed one would be missing from the
  // list.
  ASSERT_EQ(windows.as_array().size(), 1u);
  EXPECT_FALSE(windows.as_array()[0].at("visible").as_bool()) << "hidden to the background";
  ASSERT_EQ(wait_events("desktop://main-window-hidden", 1).size(), 1u);

  auto settings = ok("get_desktop_background_settings").as_object();
  settings["closeButtonBehavior"] = "quit";
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  // The close ends the program, so no answer can be relied on and the exit code is checked
  // instead.
  standin_no_answer({{"standin", "close_window"}, {"label", "main"}});
  EXPECT_EQ(wait_exit(), 0) << "close-to-quit ends the program";

  start();
  // The settings object still comes from the first run. With background running off, the close
  // ends the program even though the button is set to hide.
  settings["runInBackground"] = false;
  settings["closeButtonBehavior"] = "hide-to-background";
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  standin_no_answer({{"standin", "close_window"}, {"label", "main"}});
  EXPECT_EQ(wait_exit(), 0) << "without background running the last window ends it";
}

TEST_F(BackgroundDesktopTest, TheAssistantPanelOpensBesideTheMainWindow) {
  start();
  standin({{"standin", "set_monitors"},
           {"monitors", bj::array{bj::object{{"width", 1920}, {"height", 1040}, {"scale", 1.0}}}}});
  EXPECT_TRUE(ok("assistant_panel_set_session", bj::object{{"sessionId", "s1"}}).is_null());
  EXPECT_EQ(refused("assistant_panel_set_session", bj::object{{"sessionId", 5}})
                .rfind("invalid args `sessionId` for command `assistant_panel_set_session`: ", 0),
            0u);
  // Hiding a panel that was never made answers null and makes none.
  EXPECT_TRUE(ok("assistant_panel_hide").is_null());
  // Taken after the hide and before the first toggle, so it shows that the hide did not create the
  // panel window.
  const bj::value before = standin({{"standin", "windows"}});
  for (const bj::value& w : before.as_array()) {
    EXPECT_NE(w.at("label"), "nuvra-assistant-panel");
  }
  EXPECT_TRUE(ok("assistant_panel_toggle").is_null());
  // Stays empty when no window has the panel's label, which the assert below turns into a clear
  // failure before any member is read.
  bj::object panel;
  const bj::value windows = standin({{"standin", "windows"}});
  for (const bj::value& w : windows.as_array()) {
    if (w.at("label") == "nuvra-assistant-panel") panel = w.as_object();
  }
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(panel.at("width"), 420);
  EXPECT_EQ(panel.at("height"), 680);
  // The right edge less the width and a margin of 16: 1920 - 420 - 16 = 1484. The top margin is 8,
  // and the screen is tall enough for the full height of 680.
  EXPECT_EQ(panel.at("x"), 1484);
  EXPECT_EQ(panel.at("y"), 8);
  EXPECT_FALSE(panel.at("decorations").as_bool());
  EXPECT_TRUE(panel.at("visible").as_bool());
  EXPECT_EQ(panel.at("url"), "nuvra-app://localhost/index.html?standalone=assistant-panel");
  // Three outcomes: nullopt when there is no panel window, otherwise whether it is visible.
  // Comparing with false below therefore also proves that hiding keeps the window.
  auto panel_visible = [&]() -> std::optional<bool> {
    const bj::value now = standin({{"standin", "windows"}});
    for (const bj::value& w : now.as_array()) {
      if (w.at("label") == "nuvra-assistant-panel") return w.at("visible").as_bool();
    }
    return std::nullopt;
  };
  EXPECT_TRUE(ok("assistant_panel_hide").is_null());
  EXPECT_EQ(panel_visible(), false);
  EXPECT_TRUE(ok("assistant_panel_toggle").is_null());
  EXPECT_EQ(panel_visible(), true);
  // The link toggles it as the command does: visible and focused, so it hides.
  EXPECT_EQ(launch_again({"nuvra://assistant-panel"}), 0);
  // The second launch may end before the running desktop has acted on the link, so the hidden
  // state is waited for and not read once.
  ASSERT_TRUE(testing::eventually([&] {
    const bj::value now = standin({{"standin", "windows"}});
    for (const bj::value& w : now.as_array()) {
      if (w.at("label") == "nuvra-assistant-panel") return !w.at("visible").as_bool();
    }
    return false;
  }));
}

// With monitors of different scales the panel opens at the top right of the monitor under the
// cursor, in that monitor's pixels; without a cursor, on the primary monitor.
TEST_F(BackgroundDesktopTest, TheAssistantPanelOpensOnTheMonitorUnderTheCursor) {
  start();
  standin(
      {{"standin", "set_monitors"},
       {"monitors",
        bj::array{bj::object{{"x", 0},
                             {"y", 0},
                             {"width", 1920},
                             {"height", 1040},
                             {"scale", 1.0},
                             {"primary", true}},
                  bj::object{
                      {"x", 1920}, {"y", 0}, {"width", 2560}, {"height", 1400}, {"scale", 2.0}}}}});
  // Positions are in the monitor's pixels, sizes in units before scaling. On the scale-2 monitor
  // the right edge is 1920 + 2560 = 4480; less the width 420 x 2 and the margin 16 x 2, x is 3608,
  // and y is 8 x 2 = 16. Its height is 1400 / 2 = 700 units, too little for 680 with margins, so
  // 668 is expected, 32 less than the screen.
  struct Case {
    const char* what;
    bj::object cursor;  // the "set_cursor" members; none: no cursor position
    int x, y;
    int height;
  } cases[] = {
      {"cursor on the scale-2 monitor", {{"x", 2500}, {"y", 300}}, 3608, 16, 668},
      {"cursor on the primary monitor", {{"x", 100}, {"y", 100}}, 1484, 8, 680},
      {"no cursor position", {}, 1484, 8, 680},
      {"back on the scale-2 monitor", {{"x", 4400}, {"y", 1300}}, 3608, 16, 668},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bj::object cursor = c.cursor;
    // Without x and y the same request takes the cursor position away, which is how the third case
    // arises.
    cursor["standin"] = "set_cursor";
    standin(cursor);
    // Hidden first, so that the toggle shows the panel again and places it afresh. In the first
    // case there is no panel yet and the hide simply answers null.
    EXPECT_TRUE(ok("assistant_panel_hide").is_null());
    EXPECT_TRUE(ok("assistant_panel_toggle").is_null());
    bj::object panel;
    const bj::value windows = standin({{"standin", "windows"}});
    for (const bj::value& w : windows.as_array()) {
      if (w.at("label") == "nuvra-assistant-panel") panel = w.as_object();
    }
    ASSERT_FALSE(panel.empty());
    EXPECT_TRUE(panel.at("visible").as_bool());
    EXPECT_EQ(panel.at("x"), c.x) << bj::serialize(panel);
    EXPECT_EQ(panel.at("y"), c.y) << bj::serialize(panel);
    EXPECT_EQ(panel.at("width"), 420) << bj::serialize(panel);
    EXPECT_EQ(panel.at("height"), c.height) << bj::serialize(panel);
  }
}

TEST_F(BackgroundDesktopTest, AStartAtLoginInTheBackgroundStaysHiddenAndWindowFitsSmallScreens) {
  // The main window is sized while the desktop starts, so the monitor has to be given through the
  // environment; a set_monitors request after start() would come too late.
  env_.set("NUVRA_STANDIN_MONITORS", R"([{"x":0,"y":0,"width":1366,"height":728,"scale":1.0}])");
  start({"--nuvra-launch-at-login"});
  auto main = standin({{"standin", "windows"}}).as_array()[0].as_object();
  EXPECT_FALSE(main.at("visible").as_bool());
  // A margin of 12 on each side is left free: 1366 - 24 = 1342 and 728 - 24 = 704, with the window
  // at 12, 12.
  EXPECT_EQ(main.at("width"), 1342);
  EXPECT_EQ(main.at("height"), 704);
  EXPECT_EQ(main.at("minWidth"), 1120);
  // The minimum height equals the fitted height, so the limit does not force the window to be
  // taller than the screen allows. The minimum width of 1120 fits as it is.
  EXPECT_EQ(main.at("minHeight"), 704);
  EXPECT_EQ(main.at("x"), 12);
  EXPECT_EQ(main.at("y"), 12);
  EXPECT_FALSE(main.at("decorations").as_bool());
  EXPECT_NE(testing::read_file(log()).find(
                "main window fitted to a small screen: 1342x704 (usable 1366x728)"),
            std::string::npos);
}

// Only the exact login flag, wherever it stands, makes a start at login: one with a value
// joined to it, or in other letters, is ignored and the main window shows as on a plain start.
TEST_F(BackgroundDesktopTest, OnlyTheExactLoginFlagStartsInTheBackground) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  // The last case puts the flag behind two unknown arguments, so its place must not matter and the
  // strangers must not stop the reading.
  const std::vector<Case> cases = {
      {{}, true},
      {{"--nuvra-launch-at-login=1"}, true},
      {{"--NUVRA-LAUNCH-AT-LOGIN"}, true},
      {{"--bogus-flag", "-x", "--nuvra-launch-at-login"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    start(c.args);
    const bj::value windows = standin({{"standin", "windows"}});
    ASSERT_EQ(windows.as_array().size(), 1u);
    EXPECT_EQ(windows.as_array()[0].at("visible").as_bool(), c.visible);
    // The desktop has to be gone before the next case: while it runs, another start would hand
    // over to it instead of becoming a desktop of its own.
    EXPECT_EQ(stop(), 0);
  }
  EXPECT_EQ(testing::read_file(log()).find("unknown flag"), std::string::npos);
}

TEST_F(BackgroundDesktopTest, TheWorkBarGetsItsVariablesIsReusedShownAndQuit) {
  install_work_bar();
  start();
  // start() returns when the desktop answers, which may be before the bar listens, so the bar's
  // own log line is waited for.
  ASSERT_TRUE(testing::eventually([&] { return bar_listening(); })) << testing::read_file(log());
  const std::string ipc = "127.0.0.1:" + std::to_string(port_);
  // The counts in this test are exact: a second bar started by mistake would log its start and
  // variables again and make them 2.
  EXPECT_EQ(bar_lines_with("start STARTED_BY=1"), 1u);
  EXPECT_EQ(bar_lines_with("var BRIDGE_URL=http://127.0.0.1:8787"), 1u);
  EXPECT_EQ(
      bar_lines_with("var BRIDGE_DESCRIPTOR=" +
                     (data_dir() / "state" / "runtime" / "native-work-bar-bridge.json").string()),
      1u);
  EXPECT_EQ(bar_lines_with("var IPC_ADDR=" + ipc), 1u);
  EXPECT_EQ(bar_lines_with(std::string("var DESKTOP_EXE=") + NUVRA_DESKTOP_PROGRAM), 1u);
  // The desktop's view can lag behind the bar's log, so the status is polled as well.
  ASSERT_TRUE(testing::eventually([&] {
    return ok("get_runtime_health_snapshot").at("services").as_array()[4].at("status") == "ready";
  }));

  forget_events();
  EXPECT_TRUE(ok("show_quick_entry_window").is_null());
  EXPECT_EQ(
      bar_lines_with(
          R"(command {"schemaVersion":1,"command":"show","payload":{"source":"nuvra-desktop"}})"),
      1u);
  // With a native bar that shows itself, the web interface must not be woken too, or both would
  // open. The work-bar-opened event is still sent.
  EXPECT_TRUE(events("desktop://wake-requested").empty()) << "the bar showed itself";
  EXPECT_EQ(events("desktop://work-bar-opened").size(), 1u);

  // Applying settings with quick entry on reuses the running bar.
  auto settings = ok("get_desktop_background_settings").as_object();
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  EXPECT_EQ(bar_pids().size(), 1u);

  // Quick entry off stops it with "quit".
  settings["quickEntryEnabled"] = false;
  ok("save_desktop_background_settings", bj::object{{"settings", settings}});
  // This is the bar's own word that it is going. The leading space keeps the logged command, where
  // quit stands in quotes, from being counted.
  EXPECT_EQ(bar_lines_with(" quit"), 1u);
  EXPECT_TRUE(testing::eventually(
      [&] { return !platform::process_alive(static_cast<std::uint32_t>(bar_pids()[0])); }));
  EXPECT_EQ(ok("get_runtime_health_snapshot").at("services").as_array()[4].at("status"),
            "not-started");

  // A quick-entry wake starts it on demand and shows it.
  EXPECT_TRUE(ok("show_quick_entry_window").is_null());
  // The log still holds the first bar, so two ids mean exactly one new start.
  EXPECT_EQ(bar_pids().size(), 2u);
  EXPECT_EQ(stop(), 0) << "SIGTERM";
  // A stop by signal must take the bar along as well. Both bars are checked, the one that quit
  // earlier and the one started on demand.
  for (int pid : bar_pids()) EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(pid)));
}

TEST_F(BackgroundDesktopTest, AWorkBarThatIgnoresQuitIsTerminatedOnQuit) {
  // The mode has to be chosen before start(), as the bar reads it from its environment.
  install_work_bar("ignore-quit");
  start();
  ASSERT_TRUE(testing::eventually([&] { return bar_listening(); }));
  (void)call("quit_nuvra");
  EXPECT_EQ(wait_exit(), 0);
  // The two checks tell the stages apart: the desktop did send the command, but the bar never
  // logged that it was quitting. That it is gone at the end is therefore the desktop's doing.
  EXPECT_EQ(bar_lines_with(R"("command":"quit")"), 1u);
  EXPECT_EQ(bar_lines_with(" quit"), 0u) << "it did not go by itself";
  for (int pid : bar_pids()) EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(pid)));
}

TEST_F(BackgroundDesktopTest, AWorkBarThatDiesAtOnceIsAFailedStartAndTheWebInterfaceShows) {
  install_work_bar("die");
  start();
  // The wait is for the desktop to notice the failed start and log it. Asking for quick entry
  // earlier could meet a bar that still seems to be starting.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(log()).find("exited during startup with status exit status: 1") !=
           std::string::npos;
  })) << testing::read_file(log());
  forget_events();
  EXPECT_TRUE(ok("show_quick_entry_window").is_null());
  // With no native bar to show, the request falls back to a wake for the web interface, the
  // opposite of the test with a working bar.
  EXPECT_EQ(events("desktop://wake-requested"),
            std::vector<std::string>{wake("tray-menu", "quick-entry")});
  EXPECT_EQ(ok("get_runtime_health_snapshot").at("services").as_array()[4].at("status"),
            "not-started");
}

TEST_F(BackgroundDesktopTest, AdaptersProxyAndAnalyticsAnswerThroughTheChannel) {
  // A stand-in coding agent on the search path; the runtime worker lies beside the program.
  const fs::path bin = temp_path() / "bin";
  // The script prints the version line that the detection has to return unchanged, with the
  // brackets escaped for the shell.
  testing::write_file(bin / "claude", "#!/bin/sh\necho 2.0.1 \\(Claude Code\\)\n");
  // A freshly written file is not executable by itself, and the search path only offers programs
  // that are.
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // The script's folder comes first, so it is found ahead of a program of the same name installed
  // on the machine.
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "ProgramFiles").string());
  testing::write_file(standin_root() / "registry" / "HKCU.json",
                      R"({"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings":)"
                      R"({"ProxyEnable":{"type":"REG_DWORD","data":1},)"
                      R"("ProxyServer":{"type":"REG_SZ","data":"http=a:1;https=b:2"}}})");
  start();
  auto list = ok("adapter_detect_list").as_array();
  // Fatal, because fixed positions in the list are read below.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].at("adapter_type"), "nuvra_runtime");
  EXPECT_TRUE(list[0].at("installed").as_bool()) << "the worker beside the desktop";
  EXPECT_EQ(list[2].at("adapter_type"), "claude_local");
  EXPECT_EQ(list[2].at("version"), "2.0.1 (Claude Code)");
  EXPECT_EQ(list[2].as_object().size(), 14u);
  EXPECT_EQ(ok("adapter_refresh_detection").as_array().size(), 8u);
  EXPECT_EQ(
      ok("detect_system_proxy"),
      (bj::object{{"detected", true}, {"httpProxy", "http://a:1"}, {"httpsProxy", "http://b:2"}}));
  EXPECT_EQ(refused("plugin:aptabase|track_event", bj::object{{"name", "opened"}}),
            "usage analytics is not configured in this build");
}

TEST_F(BackgroundDesktopTest, ALinkOpenedOnTheDesktopReachesTheRunningDesktop) {
  // The desktop's own folders of applications and defaults, in the test's folder.
  const fs::path data_home = temp_path() / "data-home";
  // Together with the config folder set in SetUp, these two keep the registration inside the
  // test's folder and keep handlers installed on the machine from being found.
  env_.set("XDG_DATA_HOME", data_home.string());
  env_.set("XDG_DATA_DIRS", (temp_path() / "no-system-data").string());
  start();
  const fs::path entry = data_home / "applications" / "nuvra-desktop.desktop";
  const fs::path program = fs::canonical(NUVRA_DESKTOP_PROGRAM);
  // The registration is not finished for certain when start() returns, so the file of defaults is
  // polled.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(temp_path() / "config" / "mimeapps.list")
               .value_or("")
               .find("x-scheme-handler/nuvra=nuvra-desktop.desktop") != std::string::npos;
  })) << testing::read_file(log());
  // Compared byte for byte. setsid --fork starts the program in a session of its own and returns
  // at once, and %u is where the link is put in.
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Nuvra\nExec=setsid --fork " +
                program.string() +
                " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/nuvra;\n");

  // The desktop's own programs answer for it: xdg-mime names the entry, and xdg-open hands a
  // link to it, which reaches the running desktop as a second launch. Without a desktop
  // session of its own, xdg-open takes the scheme's handler only where a display is named.
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
    // These variables can lead xdg-open to a desktop environment's own opener or to a browser
    // instead of the registered entry.
    env_.unset(name);
  }
  env_.set("DISPLAY", ":0");
  const fs::path query_log = temp_path() / "xdg-mime.log";
  const pid_t query = testing::spawn_program_logged_in(
      "/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/nuvra"}, query_log.string(),
      cwd().string());
  EXPECT_EQ(bounded_exit_code(query), 0);
  EXPECT_EQ(testing::read_file(query_log), "nuvra-desktop.desktop\n");

  struct Case {
    std::string link;
    std::string wake;
  };
  const std::vector<Case> cases = {
      {"nuvra://wake/main?text=linked", wake("deep-link", "main", R"(,"text":"linked")")},
      {"nuvra://workspace/settings?tab=about",
       wake("deep-link", "workspace", R"(,"page":"settings","tab":"about")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    forget_events();
    const pid_t opener = testing::spawn_program_logged_in(
        "/usr/bin/xdg-open", {c.link}, (temp_path() / "xdg-open.log").string(), cwd().string());
    EXPECT_EQ(bounded_exit_code(opener), 0) << testing::read_file(temp_path() / "xdg-open.log");
    EXPECT_EQ(wait_events("desktop://wake-requested", 1), std::vector<std::string>{c.wake});
  }

  // A second start finds the registration in place and leaves the defaults as they are.
  EXPECT_EQ(stop(), 0);
  // Set back by an hour, so that a rewrite of the entry would show clearly in its time. The value
  // is read back because the file system may store it less finely.
  fs::last_write_time(entry, fs::file_time_type::clock::now() - 1h);
  const auto written = fs::last_write_time(entry);
  start();
  EXPECT_EQ(ok("get_runtime_health_snapshot").is_object(), true);
  // The registration runs beside the start, so the check waits a little to give an unwanted
  // rewrite time to happen.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fs::last_write_time(entry), written);
}

// The processes running `program` with `arg` among their arguments.
std::vector<pid_t> processes_with(const fs::path& program, std::string_view arg) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // In /proc the folders with purely numeric names are processes; the other entries are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // The link can't be read when the process has just ended or belongs to another user, and such
    // a process is skipped. The program must be given as a resolved path, because the exe link
    // holds one.
    if (ec || exe != program) continue;
    const std::string args = testing::read_file_if_present(entry.path() / "cmdline").value_or("");
    // Arguments in cmdline each end with a zero byte. Including it in the search keeps an argument
    // that merely begins with the wanted text from matching.
    if (args.find(std::string(arg) + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The parent of a process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  const std::string stat =
      testing::read_file_if_present(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces, so read after its ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // For "42 (a b) S 7 ..." the rest is " S 7 ...", so the state reads S and the parent 7.
  // Searching for the last bracket also copes with a name that contains one.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Of the processes found, those whose parent is not one of them: a child the program has just
// forked runs its parent's command line until it starts its own program, and is no second start.
std::vector<pid_t> first_of_their_line(const std::vector<pid_t>& found) {
  std::vector<pid_t> out;
  for (pid_t pid : found) {
    // With 10 and 11 found and 10 the parent of 11, only 10 is kept. A process that has ended
    // meanwhile has parent 0, which is never in the list, so it is kept as well.
    if (std::find(found.begin(), found.end(), parent_of(pid)) == found.end()) out.push_back(pid);
  }
  return out;
}

// With no desktop running, a link opened on the desktop (xdg-open, as the work bar's hand-off
// does) starts one through the registered handler, and that desktop handles the link as a
// running one would: the work bar's compose link wakes the personal agent's page with its text.
TEST_F(BackgroundDesktopTest, ALinkOpenedWithNoDesktopRunningStartsOneThatHandlesIt) {
  const fs::path data_home = temp_path() / "data-home";
  env_.set("XDG_DATA_HOME", data_home.string());
  env_.set("XDG_DATA_DIRS", (temp_path() / "no-system-data").string());
  // The first start registers the handler; the desktop then quits.
  start();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(temp_path() / "config" / "mimeapps.list")
               .value_or("")
               .find("x-scheme-handler/nuvra=nuvra-desktop.desktop") != std::string::npos;
  })) << testing::read_file(log());
  // No desktop may be left running, or the link would be handed to it and the start through the
  // handler would not be tested.
  EXPECT_EQ(stop(), 0);

  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
    env_.unset(name);
  }
  // xdg-open takes the scheme's handler only where a display is named; no X server answers at
  // this one, so the desktop it starts runs head-less and shows no window on anyone's screen.
  env_.set("DISPLAY", ":64999");
  const std::string link =
      "nuvra://workspace/personalAgent?mode=compose&text=plan%20the%20week&handoffId=workbar-9-1";
  // Without a desktop session xdg-open runs the handler itself; the desktop it starts goes on
  // in a session of its own, so xdg-open returns while it runs.
  const pid_t opener = testing::spawn_program_logged_in(
      "/usr/bin/xdg-open", {link}, (temp_path() / "xdg-open.log").string(), cwd().string());
  const fs::path program = fs::canonical(NUVRA_DESKTOP_PROGRAM);
  // The desktop started by the link is not a child with its output caught here, so this log file
  // is the way to see what it did.
  const fs::path kept = data_dir() / "observability" / "logs" / "stderr.log";
  // A whole start through xdg-open: on a busy machine it takes longer than one wait.
  auto within = [](std::chrono::seconds limit, const auto& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // The result is stored and not asserted at once. A fatal failure here would leave the test
  // before the desktop started by xdg-open is stopped, and nothing else would stop it.
  const bool handled = within(60s, [&] {
    const std::string text = testing::read_file_if_present(kept).value_or("");
    return text.find("[DeepLink] received URL: " + link) != std::string::npos &&
           text.find(
               "dispatch wake source=DeepLink target=Workspace "
               "page=Some(\"personalAgent\")") != std::string::npos;
  });
  // Looked up while the processes still run; their command lines can't be read from /proc
  // afterwards.
  const std::vector<pid_t> started = processes_with(program, link);
  const std::vector<pid_t> desktops = first_of_their_line(started);
  const int opener_exit = bounded_exit_code(opener);
  // Read after xdg-open has ended and before the signals below, so it shows that the desktop
  // outlives the program that opened the link.
  const bool desktop_ran_on =
      !desktops.empty() && platform::process_alive(static_cast<std::uint32_t>(desktops.front()));
  // All the processes found are signalled, including a forked child that does not count as a start
  // of its own. The fixture's pid_ knows nothing of them.
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  for (pid_t pid : started) {
    EXPECT_TRUE(
        within(60s, [&] { return !platform::process_alive(static_cast<std::uint32_t>(pid)); }));
  }
  // The checks come last, when the started processes have been told to end and waited for.
  EXPECT_EQ(opener_exit, 0) << testing::read_file(temp_path() / "xdg-open.log");
  EXPECT_TRUE(desktop_ran_on) << "xdg-open waited for the desktop to end";
  EXPECT_TRUE(handled) << testing::read_file_if_present(kept).value_or("<no log file>");
  EXPECT_EQ(desktops.size(), 1u) << "the desktop the link started";
  // xdg-open's terminal gets nothing of the desktop: the banner opens the log file.
  const std::string opener_output = testing::read_file(temp_path() / "xdg-open.log");
  EXPECT_EQ(opener_output.find("[DeepLink]"), std::string::npos) << opener_output;
  EXPECT_EQ(opener_output.find("Nuvra"), std::string::npos) << opener_output;
  // The log file must hold the program's start-up banner, the text that was required to be absent
  // from the opener's output.
  EXPECT_NE(testing::read_file_if_present(kept).value_or("").find("Nuvra 启动"), std::string::npos);
}

// A desktop the system starts for a link has no terminal of its own: the link is handled as by
// a running desktop, and its log goes to the data directory's log file, where `nuvra logs`
// reads it, instead of to whoever opened the link.
TEST_F(BackgroundDesktopTest, ADesktopStartedForALinkHandlesItAndKeepsItsLogInTheDataDirectory) {
  // The link is given to a first launch, with no desktop to hand it to, so the process has to
  // start fully and then wake itself.
  start({"nuvra://wake/main?text=started"});
  EXPECT_EQ(wait_events("desktop://wake-requested", 1),
            std::vector<std::string>{wake("deep-link", "main", R"(,"text":"started")")});
  const fs::path kept = data_dir() / "observability" / "logs" / "stderr.log";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(kept).value_or("").find(
               "[DeepLink] received URL: nuvra://wake/main?text=started") != std::string::npos;
  })) << testing::read_file_if_present(kept).value_or("<no log file>");
  // The caught output must not hold the link's log lines as well: they are moved to the file, not
  // copied.
  EXPECT_EQ(testing::read_file(log()).find("[DeepLink]"), std::string::npos)
      << testing::read_file(log());
  EXPECT_EQ(stop(), 0);
  // A desktop started without a link keeps its standard error.
  start();
  // The control case: the same log file now gets start-up lines, so their absence before came from
  // the link and not from the way the output is caught.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(log()).find("[StartupPerf] shell setup finished") !=
           std::string::npos;
  }));
}

TEST_F(BackgroundDesktopTest, FileDialogsWaitForTheUsersAnswer) {
  start();
  const fs::path notes = temp_path() / "notes";
  struct Case {
    std::string name;
    std::string command;
    bj::object options;
    // What the simulated user picks, always as a list, whatever the form in which the caller gets
    // it.
    bj::value paths;  // the user's answer; null cancels
    std::string answer;
  };
  // The answer's form follows the options: one choice comes back as a plain string, "multiple"
  // gives an array, and a cancelled dialog gives null and not an error.
  const std::vector<Case> cases = {
      {"save", "plugin:dialog|save",
       bj::object{{"title", "Save the notes"}, {"defaultPath", (notes / "a.md").string()}},
       bj::array{(notes / "b.md").string()}, bj::serialize(bj::value((notes / "b.md").string()))},
      {"open one", "plugin:dialog|open",
       bj::object{
           {"filters", bj::array{bj::object{{"name", "Notes"}, {"extensions", bj::array{"md"}}}}}},
       bj::array{(notes / "a.md").string()}, bj::serialize(bj::value((notes / "a.md").string()))},
      {"open several", "plugin:dialog|open", bj::object{{"multiple", true}},
       bj::array{(notes / "a.md").string(), (notes / "b.md").string()},
       bj::serialize(bj::array{(notes / "a.md").string(), (notes / "b.md").string()})},
      {"cancelled", "plugin:dialog|open", bj::object{{"directory", true}}, nullptr, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is taken and the command sent by hand, because call() would wait for an answer that
    // can come only after the test has answered the dialog.
    const int call_id = ++id_;
    // Every line read from here on is looked through for the call's answer.
    std::size_t cursor = channel_->seen.size();
    const auto answers_call = [call_id](const bj::object& o) {
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == call_id;
    };
    ASSERT_TRUE(channel_->send(bj::object{{"id", call_id},
                                          {"window", "main"},
                                          {"command", c.command},
                                          {"args", bj::object{{"options", c.options}}}}));
    // The dialog shows over the calling window, and the call waits for the user.
    bj::value open;
    // The dialog opens some time after the command is sent, so the list is polled until it holds
    // exactly one.
    ASSERT_TRUE(testing::eventually([&] {
      open = standin({{"standin", "dialogs"}});
      return open.is_array() && open.as_array().size() == 1;
    }));
    // A reference into the value that the polling filled, so that value is declared outside the
    // lambda and must not be changed while the reference is in use.
    const bj::object& dialog = open.as_array()[0].as_object();
    EXPECT_EQ(dialog.at("kind"), c.command == "plugin:dialog|save" ? "save" : "open");
    EXPECT_EQ(dialog.at("window"), "main");
    for (const auto& [key, value] : c.options) {
      EXPECT_EQ(dialog.at("options").at(key), value) << key;
    }
    // The check for silence runs on a copy, so the real position stays before the call. The later
    // search can then still find an answer that was read in between by a standin request.
    std::size_t early = cursor;
    EXPECT_FALSE(channel_->next_from(early, answers_call, 200ms)) << "answered before the user";
    standin({{"standin", "answer_dialog"}, {"dialog", dialog.at("id")}, {"paths", c.paths}});
    auto answer = channel_->next_from(cursor, answers_call);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    // A missing value counts as null, which is how the cancelled case is compared.
    EXPECT_EQ(bj::serialize(answer->as_object().contains("value") ? answer->at("value")
                                                                  : bj::value(nullptr)),
              c.answer);
    EXPECT_TRUE(standin({{"standin", "dialogs"}}).as_array().empty());
  }

  // Only the main windows hold the dialog grants, and a message dialog none at all.
  EXPECT_EQ(refused("plugin:dialog|message", bj::object{{"message", "hi"}}),
            "Command plugin:dialog|message not allowed by ACL");
  // Opens the panel so that a second window exists to call from. The same command with valid
  // options is refused there, so the permission depends on the calling window.
  ok("assistant_panel_toggle");
  auto from_panel =
      call("plugin:dialog|open", bj::object{{"options", bj::object{}}}, "nuvra-assistant-panel");
  ASSERT_TRUE(from_panel);
  EXPECT_EQ(from_panel->at("error"), "Command plugin:dialog|open not allowed by ACL");
  // Options that are not options are refused before any dialog shows.
  auto bad = refused("plugin:dialog|save", bj::object{{"options", bj::object{{"multiple", "x"}}}});
  EXPECT_NE(bad.find("invalid args `options` for command `plugin:dialog|save`"), std::string::npos)
      << bad;
  // An empty list shows that the refused calls left no dialog open.
  EXPECT_TRUE(standin({{"standin", "dialogs"}}).as_array().empty());
}

}  // namespace
}  // namespace nuvra
