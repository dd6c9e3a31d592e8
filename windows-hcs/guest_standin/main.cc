// nuvra-guest-standin: the inside of a simulated sandbox VM, for tests. The Host Compute
// Service stand-in starts it for a compute system; it serves the guest side of guest control
// on the VM's control port (initialize, one command, its output, the result), runs the command
// with /bin/sh (or the named tool) in a scratch folder (removed when the command or the VM
// ends; one a killed guest left is removed by the next guest's start), connects to the helper's
// workspace share (and holds it, or in "9p" mode uses it), and ends with its session (its commands'
// own process groups too) when its last handle closes.
//
// NUVRA_GUEST_STANDIN_MODE changes what the guest answers: "reject" refuses the command,
// "wrong-runner" acknowledges another runner digest, "hang" accepts the command and never
// answers, "exit-abnormally" reports an outcome other than "exited" as a plain object, "9p"
// runs the command's script as file operations on the workspace share instead of a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/host_compute.h"
#include "platform/hyperv_socket.h"
#include "platform/process.h"
#include "platform/stream_socket.h"
#include "proto/sandbox_protocol.h"
#include "user_share/wire.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::platform::StreamSocket;

// Both names are passed with the runtime id to hv_connect or HvListener: the guest listens on the
// first and connects out to the second.
constexpr std::string_view kControlService = "00000fd2-facb-11e6-bd58-64006a7986d3";
constexpr std::string_view kShareService = "00003d18-facb-11e6-bd58-64006a7986d3";
// The most bytes of raw output that deliver in run_command takes for one piece of text.
constexpr std::size_t kStreamChunk = 16'384;

// A scratch folder carries the guest's pid, so that what a guest ended from outside left is
// known as left.
constexpr std::string_view kScratchPrefix = "nuvra-guest-";

// The command under way: its process group and its scratch folder.
std::atomic<pid_t> g_command{0};
// Guards g_scratch, which the serving thread sets and clears while the handle watcher's thread may
// be taking it in end_vm.
std::mutex g_scratch_mutex;
std::string g_scratch;

// Makes the folder known to end_vm, so it has to run before the command starts writing there.
void set_scratch(std::string folder) {
  std::lock_guard lock(g_scratch_mutex);
  g_scratch = std::move(folder);
}

// Takes the name under the lock and deletes outside it, so a slow removal does not hold the mutex.
// The exchange leaves the name empty, and a second caller then finds nothing to do.
void remove_scratch() {
  std::string folder;
  {
    std::lock_guard lock(g_scratch_mutex);
    folder = std::exchange(g_scratch, {});
  }
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// With the variable unset, none of the comparisons in serve and main match, and the command runs
// in the ordinary way.
std::string mode() {
  const char* m = std::getenv("NUVRA_GUEST_STANDIN_MODE");
  return m ? m : "";
}

// The whole VM: every command's process group in the guest's session, then the guest's own.
[[noreturn]] void end_vm() {
  // The command first, so nothing writes in its folder while it goes.
  if (const pid_t command = g_command.load(); command > 0) ::kill(-command, SIGKILL);
  remove_scratch();
  // Only a session it leads: anything else is its starter's.
  if (::getsid(0) == ::getpid()) nuvra::platform::hcs::end_session(::getpid());
  ::kill(0, SIGKILL);
  // Keeps the promise of [[noreturn]] should control come back from the kill; it runs no
  // destructors or exit handlers.
  std::_Exit(0);
}

// The handle pipe on descriptor 3: its end is the last handle of the compute system closing.
void watch_handle() {
  // Detached, because the read blocks for the whole life of the guest and nobody joins it.
  std::thread([] {
    char c;
    // Bytes that arrive are ignored; a result of 0 means the write end is closed. An interrupted
    // read is tried again, while another error, such as descriptor 3 not being open, ends the
    // guest just as the close does.
    while (::read(3, &c, 1) != 0) {
      if (errno != EINTR) break;
    }
    end_vm();
  }).detach();
}

// Retries in the background, since the helper may not be listening on the share yet. Each attempt
// waits up to a second with 50 ms between attempts, and the thread gives up after about 200
// seconds without failing the session.
void hold_share(std::string runtime_id) {
  std::thread([runtime_id] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
      auto share = nuvra::platform::hv_connect({runtime_id, std::string(kShareService)},
                                               std::chrono::seconds(1));
      if (share) {
        char c;
        // Nothing is asked of the share: this blocking read just keeps the connection open. When
        // it returns for whatever reason, the thread is done and does not connect again.
        [[maybe_unused]] auto r = share->read_some(&c, 1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
}

// Reads a 4-byte big-endian length that does not count itself, then that many bytes of JSON. A
// closed connection, a short frame and bad JSON all give nullopt, so serve ends the session the
// same way for each.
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

// False means the write failed; main ignores SIGPIPE so that a host that has gone shows up here
// instead of killing the guest.
bool write_frame(StreamSocket& s, const bj::value& v) {
  return s.write_all(nuvra::proto::frame_bytes(nuvra::json::write(v))).has_value();
}

// The longest prefix of `buffer` (at most `limit` bytes) that ends on a character boundary.
std::size_t boundary(const std::string& buffer, std::size_t limit) {
  // A byte of the form 10xxxxxx continues a character, so the cut moves back until the byte after
  // it starts one. For "a" followed by a two-byte character and a limit of 2, the cut goes from 2
  // to 1. A buffer that fits within the limit is returned whole, and a run of continuation bytes
  // alone gives 0.
  std::size_t cut = std::min(buffer.size(), limit);
  while (cut > 0 && cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80)
    --cut;
  return cut;
}

// What serve copies into the result frame. When output is streamed, out and err stay empty because
// the text has already gone out through emit.
struct CommandRun {
  int exit_code = 0;
  bool timed_out = false;
  bool truncated = false;
  std::string out;
  std::string err;
};

// Names other than these two pass through unchanged, and execvp looks them up in PATH unless they
// contain a slash.
std::string program_of(std::string_view executable) {
  if (executable == "python") return "python3";
  if (executable == "shell") return "/bin/sh";
  return std::string(executable);
}

// Forks the command into its own process group and reads its two pipes in one poll loop until both
// close or the time is up. Text goes to emit while streaming and into the returned run otherwise;
// both streams draw on the one budget.
CommandRun run_command(const bj::object& command, bool streaming, std::uint64_t budget,
                       const std::function<bool(bool err, std::string text)>& emit) {
  CommandRun run;
  std::string scratch_template =
      (fs::temp_directory_path() /
       (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  // mkdtemp fills in the X characters in place, so scratch points into scratch_template, which has
  // to outlive it.
  const char* scratch = ::mkdtemp(scratch_template.data());
  if (scratch) set_scratch(scratch);
  fs::path cwd = scratch ? fs::path(scratch) : fs::temp_directory_path();
  const std::string relative(command.at("cwd").as_string());
  // A cwd of "src" becomes a "src" folder below the scratch folder, created here because the
  // scratch folder starts empty. A failure to create it is not reported at this point; it shows as
  // the child's chdir failing.
  if (relative != ".") {
    cwd /= relative;
    std::error_code ec;
    fs::create_directories(cwd, ec);
  }
  std::vector<std::string> args = {program_of(command.at("executable").as_string())};
  for (const auto& a : command.at("argv").as_array()) args.emplace_back(a.as_string());
  // The pointers refer to the strings in args, so args may not change after this. Both are built
  // before the fork because other threads are running, and a child forked from a threaded process
  // should not allocate memory before exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the command; the copies dup2 makes on 1 and
  // 2 lack the flag and survive. Failure is reported as exit code 127, like a program that cannot
  // be started.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.exit_code = 127;
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The shell's usual codes tell the two failures apart: 126 when the folder cannot be entered,
    // 127 when the program cannot be run. _Exit leaves the parent's copied buffers and exit
    // handlers alone.
    if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  // The child made itself a group leader, so its pid is also the group number that end_vm negates
  // to kill the command with its children.
  if (pid > 0) g_command.store(pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(command.at("timeout_ms").to_number<std::int64_t>());
  // Bytes read but not yet delivered, index 0 for stdout and 1 for stderr, as in open and deliver.
  std::string pending[2];
  std::uint64_t used = 0;
  bool open[2] = {true, true};
  // Sends what has gathered in one buffer. Without `all`, it waits for a full chunk: 40,000 bytes
  // of ASCII go out as two pieces of 16,384 and leave 7,232 pending. With `all`, it empties the
  // buffer.
  const auto deliver = [&](int which, bool all) {
    std::string& buffer = pending[which];
    while (!buffer.empty() && (all || buffer.size() >= kStreamChunk)) {
      std::size_t cut = boundary(buffer, kStreamChunk);
      // A chunk made up of continuation bytes alone has no boundary to cut at; taking it whole
      // keeps the loop from standing still.
      if (cut == 0) cut = std::min(buffer.size(), kStreamChunk);
      std::string text = nuvra::utf8_lossy(buffer.substr(0, cut));
      buffer.erase(0, cut);
      // The budget counts the converted text, not the raw bytes. With a budget of 4,096 and 4,090
      // used, a 10-byte ASCII piece is cut to 6 and the run is marked truncated. The buffer was
      // already shortened, so the excess is dropped and the pipes are still drained, which keeps
      // the command from blocking on a full pipe.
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
  // Ends when both pipes reach their end, not when the command exits: a background child that
  // inherited them keeps the loop going, up to the deadline.
  while (open[0] || open[1]) {
    // poll skips a negative descriptor, so a stream that has ended no longer wakes the loop.
    pollfd fds[2] = {{open[0] ? out_pipe[0] : -1, POLLIN, 0},
                     {open[1] ? err_pipe[0] : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The whole group is killed, so children of the shell go too. Output already gathered is still
    // delivered after the loop.
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // Waiting at most 100 ms at a time gives the quiet branch below a chance to run long before
    // the deadline.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    if (n == 0) {
      // After a quiet slice, partial chunks are sent as they are, so a short line from a slow
      // command does not wait for 16,384 bytes.
      deliver(0, true);
      deliver(1, true);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable, because bytes may still be in the pipe; the read that
      // returns 0 marks the stream as ended.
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
  // Cleared once the child is reaped, since from then on the number may belong to another process
  // and end_vm must not signal it.
  g_command.store(0);
  // A time-out wins over the wait status, which would otherwise show the SIGKILL sent above. A
  // command ended by signal 9 on its own account reports 128 + 9 = 137.
  run.exit_code = run.timed_out       ? 124
                  : WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
  remove_scratch();
  return run;
}

// A small 9P2000.L client on the workspace share, for "9p" mode: the command's script is read
// as one file operation per line ("ls P", "cat P", "put P TEXT", "mv A B", "rm P", "mkdir P",
// paths relative to the share's root) and each answer printed, a refusal as "P: errno N".
class NinePClient {
 public:
  explicit NinePClient(StreamSocket s) : s_(std::move(s)) {}

  // A reply without its 7-byte header. error() gives the errno of an error reply and 0 for other
  // types; a lost connection is the nullopt of rpc instead.
  struct Reply {
    std::uint8_t type = 0;
    std::string body;
    std::uint32_t error() const { return type == 7 && body.size() >= 4 ? le32(body.data()) : 0; }
  };
  static std::uint32_t le32(const char* p) { return nuvra::sandbox_vm::ninep::read_le32(p); }
  using Msg = nuvra::sandbox_vm::ninep::Writer;
  // Sends one request and waits for its reply. The frame is a 4-byte size that counts itself, a
  // type byte, a 2-byte tag and the body, hence the 7: a body of 4 bytes gives a size of 11. The
  // tag is fixed at 1 because a second request is not sent before the first is answered.
  std::optional<Reply> rpc(std::uint8_t type, const Msg& m) {
    Msg frame;
    frame.n(m.data.size() + 7, 4).n(type, 1).n(1, 2);
    frame.data += m.data;
    if (!s_.write_all(frame.data)) return std::nullopt;
    char header[7];
    if (!s_.read_exact(header, 7)) return std::nullopt;
    Reply r;
    r.type = static_cast<std::uint8_t>(header[4]);
    // The size on the wire includes the header that has just been read.
    r.body.resize(le32(header) - 7);
    if (!s_.read_exact(r.body.data(), r.body.size())) return std::nullopt;
    return r;
  }
  // Agrees the protocol version and then attaches fid 0 to the share's root. It must succeed
  // before walk is used, because walks start from fid 0.
  bool start() {
    auto v = rpc(100, Msg{}.n(65536, 4).str("9P2000.L"));
    auto a = rpc(104, Msg{}.n(0, 4).n(0xFFFFFFFF, 4).str("guest").str("nuvra-workspace").n(0, 4));
    return v && v->type == 101 && a && a->type == 105;
  }
  // Walks fid 0 to `names` as `fid`; the errno of a refusal.
  std::uint32_t walk(std::uint32_t fid, const std::vector<std::string>& names) {
    Msg m;
    m.n(0, 4).n(fid, 4).n(names.size(), 2);
    for (const auto& n : names) m.str(n);
    auto r = rpc(110, m);
    // A lost reply is reported as errno 5, as in run_share_line. With no names, the walk makes
    // `fid` another handle on the root.
    return r ? r->error() : 5;
  }
  // Gives the fid back so that the next script line can use the same number; the reply is of no
  // interest.
  void clunk(std::uint32_t fid) { rpc(120, Msg{}.n(fid, 4)); }

 private:
  StreamSocket s_;
};

// Drops empty parts and ".", so "a//./b/" gives "a" and "b", and "." gives no names, meaning the
// root. A ".." is kept and left for the server to answer.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// Carries out one line and returns its output. "put a.txt hello world" splits into the operation,
// the path "a.txt" and the text "hello world", so the first path cannot contain a space. Fid 1 is
// the working handle and is released before each return that follows a successful walk.
std::string run_share_line(NinePClient& c, const std::string& line) {
  const auto space = line.find(' ');
  const std::string op = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  std::string arg = rest.substr(0, rest.find(' '));
  const std::string text =
      rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
  const auto refused = [&](std::uint32_t e) { return arg + ": errno " + std::to_string(e) + "\n"; };
  auto names = split_path(arg);
  using Msg = NinePClient::Msg;
  if (op == "ls" || op == "cat") {
    if (auto e = c.walk(1, names)) return refused(e);
    auto opened = c.rpc(12, Msg{}.n(1, 4).n(0, 4));
    if (!opened || opened->error()) {
      c.clunk(1);
      return refused(opened ? opened->error() : 5);
    }
    std::string out;
    std::vector<std::string> listing;
    // Reads until a reply carries no data. For a file the next offset is the bytes read so far;
    // for a folder it is the value stored in the last entry received.
    for (std::uint64_t offset = 0;;) {
      auto r = c.rpc(op == "ls" ? 40 : 116, Msg{}.n(1, 4).n(offset, 8).n(8192, 4));
      if (!r || r->error()) {
        c.clunk(1);
        return refused(r ? r->error() : 5);
      }
      // The reply body starts with a 4-byte count, and the data follows it.
      const std::uint32_t count = NinePClient::le32(r->body.data());
      if (count == 0) break;
      const std::string data = r->body.substr(4, count);
      if (op == "cat") {
        out += data;
        offset += count;
        continue;
      }
      // Entries are packed end to end: 13 bytes that are skipped, an 8-byte next offset, a type
      // byte, a 2-byte name length and the name, numbers little-endian. "src" therefore takes 24 +
      // 3 = 27 bytes. Type 4 is a folder and gets a slash.
      for (std::size_t at = 0; at < data.size();) {
        offset = 0;
        for (int k = 7; k >= 0; --k)
          offset = (offset << 8) |
                   static_cast<unsigned char>(data[at + 13 + static_cast<std::size_t>(k)]);
        const std::size_t len = static_cast<unsigned char>(data[at + 22]) |
                                static_cast<std::size_t>(static_cast<unsigned char>(data[at + 23]))
                                    << 8;
        listing.push_back(data.substr(at + 24, len) + (data[at + 21] == 4 ? "/" : ""));
        at += 24 + len;
      }
    }
    c.clunk(1);
    if (op == "ls") {
      // Sorting makes the output independent of the server's order. The slash is already part of
      // the name, so "a.txt" comes before "a/".
      std::sort(listing.begin(), listing.end());
      for (const auto& n : listing) out += n + "\n";
    }
    return out;
  }
  // The remaining operations act on a name inside a folder, so the root itself is refused with
  // errno 22, before the operation is even looked at.
  if (names.empty()) return refused(22);
  const std::string leaf = names.back();
  names.pop_back();
  // Fid 1 is the parent folder here, and the last name travels in the request itself.
  if (auto e = c.walk(1, names)) return refused(e);
  std::optional<NinePClient::Reply> r;
  if (op == "put") {
    // A successful create turns fid 1 from the folder into the new open file, which is why the
    // write below goes to the same fid.
    r = c.rpc(14, Msg{}.n(1, 4).str(leaf).n(1, 4).n(0100644, 4).n(0, 4));
    if (r && !r->error()) {
      Msg w;
      w.n(1, 4).n(0, 8).n(text.size(), 4);
      w.data += text;
      r = c.rpc(118, w);
    }
  } else if (op == "rm") {
    r = c.rpc(76, Msg{}.n(1, 4).str(leaf).n(0, 4));
  } else if (op == "mkdir") {
    r = c.rpc(72, Msg{}.n(1, 4).str(leaf).n(0755, 4).n(0, 4));
  } else if (op == "mv") {
    // For "mv", the rest of the line is the target path; its folder is walked to as fid 2. A
    // refusal of that walk is still printed under the source path.
    auto to = split_path(text);
    const std::string to_leaf = to.empty() ? "" : to.back();
    if (!to.empty()) to.pop_back();
    if (auto e = c.walk(2, to)) {
      c.clunk(1);
      return refused(e);
    }
    r = c.rpc(74, Msg{}.n(1, 4).str(leaf).n(2, 4).str(to_leaf));
    c.clunk(2);
  } else {
    c.clunk(1);
    return refused(95);
  }
  c.clunk(1);
  // These operations print nothing when they succeed.
  if (!r || r->error()) return refused(r ? r->error() : 5);
  return "";
}

// Runs the script in the command's second argument, line by line, over one connection. A refused
// line adds its errno text to the output and the next line still runs, with the exit code left at
// 0; 112 means the share could not be reached and 113 that the opening exchange failed.
CommandRun run_share_script(const std::string& runtime_id, const bj::object& command) {
  CommandRun run;
  const auto& argv = command.at("argv").as_array();
  const std::string script = argv.size() > 1 ? std::string(argv[1].as_string()) : "";
  std::optional<StreamSocket> share;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!share && std::chrono::steady_clock::now() < deadline) {
    auto connected = nuvra::platform::hv_connect({runtime_id, std::string(kShareService)},
                                                 std::chrono::seconds(1));
    if (connected)
      share = std::move(*connected);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!share) {
    run.exit_code = 112;
    return run;
  }
  NinePClient client(std::move(*share));
  if (!client.start()) {
    run.exit_code = 113;
    return run;
  }
  std::size_t i = 0;
  while (i < script.size()) {
    const std::size_t end = std::min(script.find('\n', i), script.size());
    const std::string line = script.substr(i, end - i);
    i = end + 1;
    if (!line.empty()) run.out += run_share_line(client, line);
  }
  return run;
}

// Serves one session in a fixed order: initialize and its acknowledgement, the command and its
// acceptance, output, the result. A frame that is missing or not an object where one is expected
// ends the session without an answer.
void serve(StreamSocket host, const std::string& runtime_id) {
  auto init = read_frame(host);
  if (!init || !init->is_object()) return;
  const std::string run_ref(init->at("run_ref").as_string());
  // A "profile" member in the first frame selects streaming: output goes out as it appears and the
  // cap below is larger.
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
  // Copies the common members and adds the given ones, leaving header unchanged for the next
  // frame.
  const auto with = [&](const bj::object& members) {
    bj::object o = header;
    for (const auto& member : members) o[member.key()] = member.value();
    return o;
  };
  // A refusal still ends with a result frame, so the host gets both the reason and a final
  // outcome.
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
  // The watcher's thread is still running, so closing the last handle ends a hanging guest as
  // well.
  if (mode() == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  // The host's figure can lower the cap but not raise it: a request for 1,048,576 bytes without
  // streaming is held to 4,096.
  const std::uint64_t budget = std::min<std::uint64_t>(
      command->at("output_budget_bytes").to_number<std::uint64_t>(), streaming ? 1'048'576 : 4'096);
  // One counter for both streams, from 0, so the frames of stdout and stderr have a single order.
  std::uint64_t sequence = 0;
  const auto emit = [&](bool err, std::string text) {
    bj::object output = with({{"type", "command_output_v1"}});
    output["sequence"] = sequence++;
    output["stream"] = err ? "stderr" : "stdout";
    output["text"] = std::move(text);
    return write_frame(host, output);
  };
  CommandRun run;
  if (mode() == "9p") {
    run = run_share_script(runtime_id, command->as_object());
    // The whole output goes out as one frame, and the exchange empties run.out so that the result
    // does not repeat it.
    if (streaming && !run.out.empty()) emit(false, std::exchange(run.out, {}));
  } else {
    run = run_command(command->as_object(), streaming, budget, emit);
  }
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
  // Waits for the host's next frame or its close, so the socket is not dropped the moment the
  // result has been written.
  read_frame(host);
}

}  // namespace

int main(int argc, char** argv) {
  std::string runtime_id;
  // Stops one short of the end because the flag needs a value after it; if the flag is repeated,
  // the last value counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--runtime-id") runtime_id = argv[i + 1];
  }
  if (runtime_id.empty()) return 2;
  nuvra::platform::remove_temp_folders_of_ended_processes(kScratchPrefix);
  ::signal(SIGPIPE, SIG_IGN);
  // Started ahead of the listener and the accept, which has no time limit, so that a closed handle
  // ends the guest while it waits.
  watch_handle();
  auto listener =
      nuvra::platform::HvListener::bind_listen({runtime_id, std::string(kControlService)}, 1);
  if (!listener) return 3;
  // In "9p" mode run_share_script makes the share connection itself, so no second one is held.
  if (mode() != "9p") hold_share(runtime_id);
  auto host = listener->accept(std::nullopt);
  if (host) serve(std::move(*host), runtime_id);
  // A VM runs until it is terminated.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
