// A loopback listener that plays the work bar's desktop-control driver in tests: one request
// line per connection, answered from a queue of replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "commands/computer_use/work_bar_driver.h"
#include "desktop_lifecycle/work_bar.h"
#include "utils/json_reader.h"

namespace nuvra::commands::computer_use {

namespace bj = boost::json;

// The process id the tests give the stand-in's target app: a child of the test program that
// waits until the program ends, so a session's watcher of its target app finds it running (and
// it is not the program itself, whose own windows a session never follows).
inline std::int64_t target_app_pid() {
  static const pid_t pid = [] {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    return child;
  }();
  return pid;
}
// `text` with every 4242, the target app's id in the tests' texts, replaced by that pid.
inline std::string with_target_pid(std::string text) {
  const std::string pid = std::to_string(target_app_pid());
  for (auto at = text.find("4242"); at != std::string::npos; at = text.find("4242", at)) {
    text.replace(at, 4, pid);
    at += pid.size();
  }
  return text;
}

// One connection per request: reads the line, answers with the next queued reply (an empty
// reply closes without answering; a reply "<sleep>" answers nothing until the client gives up).
class FakeDriver {
 public:
  FakeDriver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDriver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  void reply(std::string line) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(line));
  }
  // Runs on the listener's thread for each request, before it is answered.
  void on_request(std::function<void(const bj::value&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The answer to every request of `command` while no queued reply is waiting.
  void answer(std::string command, std::string line) {
    std::lock_guard lock(mutex_);
    answers_[std::move(command)] = std::move(line);
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.emplace_back(r.at("command").as_string());
    return out;
  }
  std::vector<bj::value> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bj::value last_payload() { return requests().back().at("payload"); }
  // Each request as it came, without its line feed.
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch = 0;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        raw_lines_.push_back(line);
        if (auto parsed = json::parse(line)) requests_.push_back(*parsed);
        if (!replies_.empty()) {
          answer = replies_.front();
          replies_.pop_front();
        } else if (!requests_.empty() && requests_.back().is_object()) {
          const auto* command = requests_.back().as_object().if_contains("command");
          if (command && command->is_string()) {
            auto it = answers_.find(std::string(command->as_string()));
            if (it != answers_.end()) answer = it->second;
          }
        }
      }
      std::function<void(const bj::value&)> hook;
      bj::value last;
      {
        std::lock_guard lock(mutex_);
        hook = hook_;
        if (!requests_.empty()) last = requests_.back();
      }
      if (hook) hook(last);
      if (answer == "<sleep>") {
        std::this_thread::sleep_for(kWorkBarDriverTimeout + std::chrono::milliseconds(300));
      } else if (!answer.empty()) {
        answer += "\n";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::string> replies_;
  std::map<std::string, std::string> answers_;
  std::function<void(const bj::value&)> hook_;
  std::vector<bj::value> requests_;
  std::vector<std::string> raw_lines_;
  std::thread thread_;
};

// The work bar program where the desktop looks for it in the folder it runs in, which becomes
// the current folder while this lives: a script that notes its process id in "<program>.starts"
// and runs until its parent ends or "<program>.stop" exists. The driver is played apart from
// it, by FakeDriver: with NUVRA_TEST_WORK_BAR_DRIVER_PORT set to the driver's port, the script
// listens on the command address the desktop gave it (NUVRA_WORK_BAR_IPC_ADDR), after the delay
// "<program>.delay" names in milliseconds when it exists, and passes each connection through to
// the driver, as a real work bar answers on the address it is given.
class StandinWorkBarProgram {
 public:
  explicit StandinWorkBarProgram(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()),
        program_(folder / desktop_lifecycle::kWorkBarDistPath /
                 desktop_lifecycle::kWorkBarExeName) {
    std::filesystem::create_directories(program_.parent_path());
    // Its listener is open before the start is noted; the desktop's requests wait for it.
    std::ofstream(program_) << R"(#!/usr/bin/perl
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
my $me = $0;
my $parent = getppid();
my $driver = $ENV{NUVRA_TEST_WORK_BAR_DRIVER_PORT};
my $address = $ENV{NUVRA_WORK_BAR_IPC_ADDR} // "";
my $listener;
if (open(my $delay, "<", "$me.delay")) {
  my $ms = <$delay> // 0;
  close $delay;
  select(undef, undef, undef, $ms / 1000);
}
if ($driver && $address =~ /^(.*):(\d+)$/) {
  $listener = IO::Socket::INET->new(LocalAddr => $1, LocalPort => $2, Listen => 16,
                                    ReuseAddr => 1);
}
open(my $starts, ">>", "$me.starts") or die;
print $starts "$$\n";
close $starts;
sub running { return getppid() == $parent && !-e "$me.stop"; }
while (running()) {
  if (!$listener) { select(undef, undef, undef, 0.1); next; }
  next unless IO::Select->new($listener)->can_read(0.1);
  my $client = $listener->accept or next;
  my $up = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $driver);
  if (!$up) { close $client; next; }
  my $ends = IO::Select->new($client, $up);
  my $open = 1;
  while ($open) {
    for my $end ($ends->can_read(0.1)) {
      my $n = sysread($end, my $data, 65536);
      if ($n) { syswrite($end == $client ? $up : $client, $data); next; }
      if ($end == $up) { $open = 0; last; }
      $ends->remove($client);
      shutdown($up, 1);
    }
  }
  close $client;
  close $up;
}
)";
    ::chmod(program_.c_str(), 0755);
    std::filesystem::current_path(folder);
  }
  ~StandinWorkBarProgram() {
    desktop_lifecycle::stop_work_bar_helper("test-end");
    std::filesystem::current_path(previous_);
  }
  StandinWorkBarProgram(const StandinWorkBarProgram&) = delete;
  StandinWorkBarProgram& operator=(const StandinWorkBarProgram&) = delete;

  const std::filesystem::path& program() const { return program_; }
  // The process ids of its runs so far, in start order.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(program_.string() + ".starts");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Every run ends soon after; none stays while the file is there.
  void stop_runs() const { std::ofstream(program_.string() + ".stop") << "stop"; }
  void allow_runs() const { std::filesystem::remove(program_.string() + ".stop"); }
  // Runs started from now on open their listener only `delay` after they start, as a work bar
  // that is slow to come up.
  void listen_after(std::chrono::milliseconds delay) const {
    std::ofstream(program_.string() + ".delay") << delay.count();
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path program_;
};

}  // namespace nuvra::commands::computer_use
