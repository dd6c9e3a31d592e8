// nuvra_desktop --standin-ipc: calls and answers over the socket, grants, events streamed, and
// the runtime worker it keeps warm gone once the program ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/test_environment.h"

extern char** environ;

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class Channel {
 public:
  explicit Channel(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Channel() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const bj::value& line) {
    const std::string text = bj::serialize(line) + "\n";
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // The next line for which `match` holds; lines before it are kept in `seen`.
  std::optional<bj::value> next(const std::function<bool(const bj::object&)>& match,
                                std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t at;
      while ((at = buffer_.find('\n')) != std::string::npos) {
        bj::value v = bj::parse(buffer_.substr(0, at));
        buffer_.erase(0, at + 1);
        seen.push_back(v);
        if (v.is_object() && match(v.as_object())) return v;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<bj::value> call(int id, std::string_view window, std::string_view command,
                                bj::value args) {
    send(bj::object{{"id", id}, {"window", window}, {"command", command}, {"args", args}});
    return next([id](const bj::object& o) {
      return o.contains("id") && o.at("id").is_int64() && o.at("id").as_int64() == id;
    });
  }

  std::vector<bj::value> seen;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class StandinIpcTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("NUVRA_LOG_STYLE", "never");
    env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
    socket_ = (temp_path() / "ipc.sock").string();
    const std::string log = (temp_path() / "desktop.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {NUVRA_DESKTOP_PROGRAM, "--standin-ipc", socket_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, NUVRA_DESKTOP_PROGRAM, &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int stop_desktop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string socket_;
  pid_t pid_ = -1;
};

bool is_ok(const std::optional<bj::value>& answer) {
  return answer && answer->as_object().at("ok").as_bool();
}

TEST_F(StandinIpcTest, DrivesTheRuntimeWorkerLikeThePage) {
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Channel channel(socket_);
  ASSERT_TRUE(channel.connected());

  // Warmed at start-up, with the real worker found beside the program.
  std::string worker;
  int id = 1;
  for (int i = 0; i < 300 && worker != "warm"; ++i) {
    auto status = channel.call(id++, "main", "nuvra_runtime_warm_status", bj::object{});
    ASSERT_TRUE(is_ok(status)) << (status ? bj::serialize(*status) : "no answer");
    worker = std::string(status->as_object().at("value").as_object().at("worker").as_string());
    if (worker != "warm") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(worker, "warm");

  bj::object envelope{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "r1"}}}}}};
  auto created = channel.call(
      id++, "main", "nuvra_runtime_acp_request",
      bj::object{
          {"input", bj::object{{"method", "session/new"},
                               {"params", bj::object{{"cwd", "/tmp"}, {"_meta", envelope}}}}}});
  ASSERT_TRUE(is_ok(created)) << bj::serialize(*created);
  const std::string session(
      created->as_object().at("value").as_object().at("sessionId").as_string());

  // A background prompt answers at once; its completion arrives later as an event.
  auto accepted = channel.call(
      id++, "main", "nuvra_runtime_acp_request",
      bj::object{{"input", bj::object{{"method", "session/prompt"},
                                      {"background", true},
                                      {"params",
                                       bj::object{{"sessionId", session},
                                                  {"prompt", bj::array{bj::object{{"type", "text"},
                                                                                  {"text", "hi"}}}},
                                                  {"_meta", envelope}}}}}});
  ASSERT_TRUE(is_ok(accepted)) << bj::serialize(*accepted);
  auto completed = channel.next([](const bj::object& o) {
    return o.contains("event") &&
           bj::serialize(o.at("payload")).find("nuvra/sessionPromptCompleted") != std::string::npos;
  });
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->as_object().at("event").as_string(), "nuvra-runtime-supervisor://acp-event");
  EXPECT_TRUE(completed->as_object().at("window").is_null());

  // Refusals come back as errors with their texts.
  auto refused = channel.call(id++, "main", "nuvra_runtime_acp_request",
                              bj::object{{"input", bj::object{{"method", "session/update"}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->as_object().at("ok").as_bool());
  EXPECT_EQ(refused->as_object().at("error").as_string(),
            "Nuvra Runtime Supervisor ACP bridge does not allow method: session/update");
  auto unknown_window = channel.call(id++, "nowhere", "nuvra_runtime_warm_status", bj::object{});
  ASSERT_TRUE(unknown_window);
  EXPECT_FALSE(unknown_window->as_object().at("ok").as_bool());
  auto ungranted = channel.call(id++, "main", "plugin:nothing|here", bj::object{});
  ASSERT_TRUE(ungranted);
  EXPECT_FALSE(ungranted->as_object().at("ok").as_bool());

  const std::vector<int> workers = platform::process_descendants(pid_);
  ASSERT_FALSE(workers.empty());
  EXPECT_EQ(stop_desktop(), 0);
  for (int worker_pid : workers) {
    EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(worker_pid))) << worker_pid;
  }
}

}  // namespace
}  // namespace nuvra
