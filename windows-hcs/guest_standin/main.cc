// nuvra-guest-standin: the inside of a simulated sandbox VM, for tests. The Host Compute
// Service stand-in starts it for a compute system; it serves the guest side of guest control
// on the VM's control port (initialize, one command, its output, the result), runs the command
// with /bin/sh (or the named tool) in a scratch folder, connects to the helper's workspace
// share and holds it, and ends with its process group when its last handle closes.
//
// NUVRA_GUEST_STANDIN_MODE changes what the guest answers: "reject" refuses the command,
// "wrong-runner" acknowledges another runner digest, "hang" accepts the command and never
// answers, "exit-abnormally" reports an outcome other than "exited" as a plain object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/hyperv_socket.h"
#include "platform/stream_socket.h"
#include "proto/sandbox_protocol.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::platform::StreamSocket;

constexpr std::string_view kControlService = "00000fd2-facb-11e6-bd58-64006a7986d3";
constexpr std::string_view kShareService = "00003d18-facb-11e6-bd58-64006a7986d3";
constexpr std::size_t kStreamChunk = 16'384;

std::string mode() {
  const char* m = std::getenv("NUVRA_GUEST_STANDIN_MODE");
  return m ? m : "";
}

[[noreturn]] void end_vm() {
  ::kill(0, SIGKILL);
  std::_Exit(0);
}

// The handle pipe on descriptor 3: its end is the last handle of the compute system closing.
void watch_handle() {
  std::thread([] {
    char c;
    while (::read(3, &c, 1) != 0) {
      if (errno != EINTR) break;
    }
    end_vm();
  }).detach();
}

void hold_share(std::string runtime_id) {
  std::thread([runtime_id] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
      auto share = nuvra::platform::hv_connect({runtime_id, std::string(kShareService)},
                                               std::chrono::seconds(1));
      if (share) {
        char c;
        [[maybe_unused]] auto r = share->read_some(&c, 1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

std::optional<bj::value> read_frame(StreamSocket& s) {
  unsigned char header[4];
  if (!s.read_exact(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  const std::uint32_t length = nuvra::proto::read_be32(header);
  std::string payload(length, '\0');
  if (!s.read_exact(payload.data(), length)) return std::nullopt;
  auto v = nuvra::json::parse(payload);
  if (!v) return std::nullopt;
  return *v;
}

bool write_frame(StreamSocket& s, const bj::value& v) {
  return s.write_all(nuvra::proto::frame_bytes(nuvra::json::write(v))).has_value();
}

// The longest prefix of `buffer` (at most `limit` bytes) that ends on a character boundary.
std::size_t boundary(const std::string& buffer, std::size_t limit) {
  std::size_t cut = std::min(buffer.size(), limit);
  while (cut > 0 && cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80)
    --cut;
  return cut;
}

struct CommandRun {
  int exit_code = 0;
  bool timed_out = false;
  bool truncated = false;
  std::string out;
  std::string err;
};

std::string program_of(std::string_view executable) {
  if (executable == "python") return "python3";
  if (executable == "shell") return "/bin/sh";
  return std::string(executable);
}

CommandRun run_command(const bj::object& command, bool streaming, std::uint64_t budget,
                       const std::function<bool(bool err, std::string text)>& emit) {
  CommandRun run;
  char scratch_template[] = "/tmp/nuvra-guest-XXXXXX";
  const char* scratch = ::mkdtemp(scratch_template);
  fs::path cwd = scratch ? fs::path(scratch) : fs::temp_directory_path();
  const std::string relative(command.at("cwd").as_string());
  if (relative != ".") {
    cwd /= relative;
    std::error_code ec;
    fs::create_directories(cwd, ec);
  }
  std::vector<std::string> args = {program_of(command.at("executable").as_string())};
  for (const auto& a : command.at("argv").as_array()) args.emplace_back(a.as_string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.exit_code = 127;
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(command.at("timeout_ms").to_number<std::int64_t>());
  std::string pending[2];
  std::uint64_t used = 0;
  bool open[2] = {true, true};
  const auto deliver = [&](int which, bool all) {
    std::string& buffer = pending[which];
    while (!buffer.empty() && (all || buffer.size() >= kStreamChunk)) {
      std::size_t cut = boundary(buffer, kStreamChunk);
      if (cut == 0) cut = std::min(buffer.size(), kStreamChunk);
      std::string text = nuvra::utf8_lossy(buffer.substr(0, cut));
      buffer.erase(0, cut);
      if (used + text.size() > budget) {
        run.truncated = true;
        text.resize(boundary(text, budget - used));
      }
      used += text.size();
      if (text.empty()) continue;
      if (streaming) {
        emit(which == 1, std::move(text));
      } else {
        (which == 0 ? run.out : run.err) += text;
      }
    }
  };
  while (open[0] || open[1]) {
    pollfd fds[2] = {{open[0] ? out_pipe[0] : -1, POLLIN, 0},
                     {open[1] ? err_pipe[0] : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    if (n == 0) {
      deliver(0, true);
      deliver(1, true);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        open[i] = false;
        continue;
      }
      pending[i].append(buffer, static_cast<std::size_t>(got));
      deliver(i, false);
    }
  }
  deliver(0, true);
  deliver(1, true);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = run.timed_out       ? 124
                  : WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
  std::error_code ec;
  if (scratch) fs::remove_all(scratch, ec);
  return run;
}

void serve(StreamSocket host) {
  auto init = read_frame(host);
  if (!init || !init->is_object()) return;
  const std::string run_ref(init->at("run_ref").as_string());
  const bool streaming = init->as_object().contains("profile");
  std::string runner(init->at("runner_sha256").as_string());
  if (mode() == "wrong-runner") runner = std::string(64, '0');
  write_frame(host, bj::object{{"guest_control_version", 1},
                               {"type", "initialized_ack_v1"},
                               {"run_ref", run_ref},
                               {"runner_sha256", runner}});
  auto command = read_frame(host);
  if (!command || !command->is_object()) return;
  const std::string command_ref(command->at("command_ref").as_string());
  const bj::object header{
      {"guest_control_version", 1}, {"run_ref", run_ref}, {"command_ref", command_ref}};
  const auto with = [&](const bj::object& members) {
    bj::object o = header;
    for (const auto& member : members) o[member.key()] = member.value();
    return o;
  };
  if (mode() == "reject") {
    write_frame(host, with({{"type", "command_rejected_v1"}, {"reason", "spawn_failed"}}));
    write_frame(host, with({{"type", "result_v1"},
                            {"outcome", "rejected"},
                            {"exit_code", 126},
                            {"stdout", ""},
                            {"stderr", ""},
                            {"output_truncated", false},
                            {"timed_out", false},
                            {"teardown_failed", false}}));
    return;
  }
  write_frame(host, with({{"type", "command_accepted_v1"}}));
  if (mode() == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  const std::uint64_t budget = std::min<std::uint64_t>(
      command->at("output_budget_bytes").to_number<std::uint64_t>(), streaming ? 1'048'576 : 4'096);
  std::uint64_t sequence = 0;
  CommandRun run =
      run_command(command->as_object(), streaming, budget, [&](bool err, std::string text) {
        bj::object output = with({{"type", "command_output_v1"}});
        output["sequence"] = sequence++;
        output["stream"] = err ? "stderr" : "stdout";
        output["text"] = std::move(text);
        return write_frame(host, output);
      });
  bj::value outcome = "exited";
  if (mode() == "exit-abnormally") outcome = bj::object{{"exited", nullptr}};
  bj::object result = with({{"type", "result_v1"}});
  result["outcome"] = outcome;
  result["exit_code"] = run.exit_code;
  result["stdout"] = run.out;
  result["stderr"] = run.err;
  result["output_truncated"] = run.truncated;
  result["timed_out"] = run.timed_out;
  result["teardown_failed"] = false;
  write_frame(host, result);
  read_frame(host);
}

}  // namespace

int main(int argc, char** argv) {
  std::string runtime_id;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--runtime-id") runtime_id = argv[i + 1];
  }
  if (runtime_id.empty()) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  watch_handle();
  auto listener =
      nuvra::platform::HvListener::bind_listen({runtime_id, std::string(kControlService)}, 1);
  if (!listener) return 3;
  hold_share(runtime_id);
  auto host = listener->accept(std::nullopt);
  if (host) serve(std::move(*host));
  // A VM runs until it is terminated.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
