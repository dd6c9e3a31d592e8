// The git proxy between a guest and a GitHub stand-in: the real git client clones and pushes
// through the egress with the run's authority as its only trust, the stand-in (git
// http-backend behind TLS for the git host name) accepting only the injected token; and the
// proxy's refusals and header rules, byte for byte, over a TLS client of the test's own.
#include "domain/sandbox/git_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "domain/sandbox/egress.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "testing/test_environment.h"

extern char** environ;

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "ghp_TestToken123";

// The output of a program run with `input` on its standard input.
std::string run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args, envs;
  // The arrays point into the strings of `argv` and `env`, which the caller keeps alive beyond the
  // spawn; posix_spawn wants a null pointer at the end of each.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Input is fed from its own thread because a program may write output before it has read
  // everything. With one thread both pipes could fill up, each side waiting for the other.
  std::thread feed([fd = in[1], &input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A program that exits early closes its end, and the write then fails; SetUp ignores
      // SIGPIPE, so this ends the loop and not the test process.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::string output;
  char chunk[65536];
  while (true) {
    // The parent has closed its copy of the write end, so read returns 0 once the program has
    // closed its own.
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  feed.join();
  // With a failed spawn there is no child to wait for; the closed pipe ends already let both loops
  // finish, and the output is empty.
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return output;
}

// GitHub as the proxy sees it: TLS for "github.com" from an authority the proxy's upstream
// configuration trusts, git http-backend over the repositories below `root`, keep-alive, and a
// 401 for any request without the user's token.
class GitHost {
 public:
  explicit GitHost(fs::path root) : root_(std::move(root)) {
    auto material = issue_git_credential_material(std::time(nullptr));
    EXPECT_TRUE(material);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, material->server.get());
    SSL_CTX_use_PrivateKey(ctx_, material->server_key.get());
    std::vector<X509Ptr> roots;
    // The authority is moved away here, so `material` keeps just the server's certificate and key
    // from this point on.
    roots.push_back(std::move(material->authority));
    auto client = build_git_upstream_tls_config(roots);
    EXPECT_TRUE(client);
    client_ = *client;
    keep_ = std::move(material->server_key);
  }
  // Each serving thread ends when its peer closes, so the proxy must be stopped first or these
  // joins wait on open connections. The context is freed last because the threads use it.
  ~GitHost() {
    for (auto& t : threads_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::shared_ptr<SSL_CTX> client_config() const { return client_; }
  // One connection's upstream end; served on a thread of its own.
  int connect() {
    // A socket pair replaces TCP: the proxy gets one end as its upstream connection and a new
    // thread serves the other.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // The relay may call connect() from its own threads, so growing threads_ needs the lock.
    std::lock_guard hold(mutex_);
    threads_.emplace_back([this, fd = pair[1]] { serve(fd); });
    return pair[0];
  }
  // Returns a copy, because serving threads may append to heads_ while a test looks through the
  // result.
  std::vector<std::string> heads() {
    std::lock_guard hold(mutex_);
    return heads_;
  }

 private:
  // A small HTTP/1.1 server for one connection: it records each head, decodes the body, runs the
  // git backend and answers, until the peer closes or a step fails. It ignores "Connection:
  // close", leaving it to the proxy to end the connection.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string buffer;
    // Appends whatever one SSL_read yields; an error and a close both return false, and either one
    // ends the connection.
    auto fill = [&] {
      char chunk[16384];
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    // Returns the line without its "\r\n", so an empty string is the blank line that ends the
    // trailers.
    auto take_line = [&]() -> std::optional<std::string> {
      while (buffer.find("\r\n") == std::string::npos)
        if (!fill()) return std::nullopt;
      const auto end = buffer.find("\r\n");
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return line;
    };
    auto take = [&](std::size_t n) -> std::optional<std::string> {
      while (buffer.size() < n)
        if (!fill()) return std::nullopt;
      std::string out = buffer.substr(0, n);
      buffer.erase(0, n);
      return out;
    };
    if (SSL_accept(ssl) == 1) {
      while (true) {
        // Bytes beyond the head stay in `buffer`, where take() and take_line() find the start of
        // the body.
        while (buffer.find("\r\n\r\n") == std::string::npos)
          if (!fill()) goto done;
        const auto end = buffer.find("\r\n\r\n");
        const std::string head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        {
          // Recorded before the token is checked, so a test also sees the heads of requests that
          // get a 401.
          std::lock_guard hold(mutex_);
          heads_.push_back(head);
        }
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        // Index of the "\r\n" before the next header. For "GET /x HTTP/1.1\r\nHost: h\r\n\r\n" it
        // is 15, the header spans 17 to 23, and the next round finds a line end at 26, right
        // behind 24, and stops.
        std::size_t at = head.find("\r\n");
        {
          const std::string line = head.substr(0, at);
          method = line.substr(0, line.find(' '));
          // Takes what lies between the first and the last space: for "GET /x HTTP/1.1" that is
          // two characters from index 4.
          target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
        }
        while (true) {
          const auto next = head.find("\r\n", at + 2);
          if (next == std::string::npos || next == at + 2) break;
          const std::string line = head.substr(at + 2, next - at - 2);
          const auto colon = line.find(':');
          headers.emplace_back(ascii_lowercase(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
          at = next;
        }
        // Names were lowered while parsing, so lookups use lower case. The first match wins, and a
        // missing header reads as empty.
        auto header = [&](std::string_view name) -> std::string {
          for (const auto& [n, v] : headers)
            if (n == name) return v;
          return {};
        };
        std::string body;
        if (ascii_lowercase(header("transfer-encoding")) == "chunked") {
          while (true) {
            auto size_line = take_line();
            if (!size_line) goto done;
            // stoul stops at the first character that is no hex digit, so a chunk extension after
            // ";" is ignored.
            const std::size_t size = std::stoul(*size_line, nullptr, 16);
            if (size == 0) {
              while (true) {
                auto trailer = take_line();
                if (!trailer) goto done;
                if (trailer->empty()) break;
              }
              break;
            }
            // Takes the chunk and the "\r\n" behind it in one go, then keeps just the first `size`
            // bytes.
            auto piece = take(size + 2);
            if (!piece) goto done;
            body += piece->substr(0, size);
          }
        } else if (!header("content-length").empty()) {
          auto piece = take(std::stoul(header("content-length")));
          if (!piece) goto done;
          body = *piece;
        }
        std::string answer;
        // The comparison covers the whole header value, so a guest's own credentials passed
        // through by mistake would earn a 401 and fail the clone and push tests.
        if (header("authorization") !=
            "Basic " + base64_encode("x-access-token:" + std::string(kToken))) {
          answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        } else {
          const auto question = target.find('?');
          // The CGI environment of git http-backend. CONTENT_LENGTH is the size of the decoded
          // body, so a chunked request reaches the backend with a plain length.
          std::vector<std::string> env = {
              "GIT_PROJECT_ROOT=" + root_.string(), "GIT_HTTP_EXPORT_ALL=1",
              "REQUEST_METHOD=" + method, // GitHub's repository names ignore case.
              "PATH_INFO=" + ascii_lowercase(target.substr(0, question)),
              "QUERY_STRING=" + (question == std::string::npos ? "" : target.substr(question + 1)),
              "CONTENT_TYPE=" + header("content-type"),
              "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_USER=x-access-token",
              "REMOTE_ADDR=127.0.0.1", "PATH=/usr/bin:/bin"};
          // git may compress a request body; the backend needs this variable to know that it has
          // to inflate it.
          if (!header("content-encoding").empty())
            env.push_back("HTTP_CONTENT_ENCODING=" + header("content-encoding"));
          // Carries the client's wish for a newer git wire protocol; without it the backend
          // answers in the original one.
          if (!header("git-protocol").empty())
            env.push_back("GIT_PROTOCOL=" + header("git-protocol"));
          const std::string cgi =
              run_program({"/usr/lib/git-core/git-http-backend"}, env, body);
          // With no blank line in the output all of it counts as head and the body stays empty.
          const auto split = cgi.find("\r\n\r\n");
          std::string cgi_head = cgi.substr(0, split);
          const std::string cgi_body = split == std::string::npos ? "" : cgi.substr(split + 4);
          // A CGI program gives its status as a "Status:" line and leaves it out on success, so
          // 200 is the default; the other lines are passed on as headers.
          std::string status = "200 OK";
          std::string rest;
          std::size_t from = 0;
          while (from < cgi_head.size()) {
            auto line_end = cgi_head.find("\r\n", from);
            if (line_end == std::string::npos) line_end = cgi_head.size();
            const std::string line = cgi_head.substr(from, line_end - from);
            if (line.starts_with("Status: "))
              status = line.substr(8);
            else if (!line.empty())
              rest += line + "\r\n";
            from = line_end + 2;
          }
          if (method == "POST") {
            // As GitHub answers packs: chunked, in pieces, with a chunk extension.
            answer = "HTTP/1.1 " + status + "\r\n" + rest + "Transfer-Encoding: chunked\r\n\r\n";
            // A body of 1,500 bytes goes out as pieces of 700, 700 and 100, with the size lines
            // "2BC;x=1" twice and then "64;x=1". The proxy's chunk parser thus meets extensions
            // and several chunks.
            for (std::size_t at = 0; at < cgi_body.size(); at += 700) {
              const std::string piece = cgi_body.substr(at, 700);
              char size[32];
              std::snprintf(size, sizeof size, "%zX;x=1\r\n", piece.size());
              answer += size + piece + "\r\n";
            }
            answer += "0\r\n\r\n";
          } else {
            // Advertisements carry a Content-Length, so a single clone takes the proxy through
            // both its length and its chunked copying.
            answer = "HTTP/1.1 " + status + "\r\n" + rest + "Content-Length: " +
                     std::to_string(cgi_body.size()) + "\r\n\r\n" + cgi_body;
          }
        }
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
  done:
    // Jumps from the nested loops land here too, so the SSL object and the socket are released on
    // each way out.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  fs::path root_;
  SSL_CTX* ctx_ = nullptr;
  KeyPtr keep_;
  std::shared_ptr<SSL_CTX> client_;
  // Guards threads_ and heads_, which test, relay and serving threads touch while connections are
  // open.
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

// Just what the resolver returns; the connect function in start() ignores its address argument, so
// nothing is ever dialled.
sockaddr_storage public_address() {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, "140.82.112.3", &in->sin_addr);
  return s;
}

class GitProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-ins write to sockets the proxy may already have closed.
    ::signal(SIGPIPE, SIG_IGN);
    // make_repo creates its bare repositories below this same directory, which the backend serves
    // as its project root.
    host_ = std::make_unique<GitHost>(dir_.path() / "repos");
    auto credential = issue_sandbox_git_credential();
    ASSERT_TRUE(credential);
    // Holds the run's authority as PEM; git reads it through GIT_SSL_CAINFO and GuestClient loads
    // it as its trusted root.
    guest_ca_ = dir_.path() / "guest-ca.pem";
    std::ofstream(guest_ca_) << credential->authority_pem;
    guest_config_ = credential->server_config;
  }
  void TearDown() override {
    if (relay_) (void)stop_vm_egress(std::move(*relay_));
    host_.reset();
  }
  // The relay on a loopback TCP listener, the git host reached through the stand-in.
  std::uint16_t start(bool allow_push, std::string token = std::string(kToken)) {
    // Starts the relay with a policy that allows one host and returns its port. Resolution and
    // connection are replaced by functions, so the tests need no network beyond loopback.
    EgressPolicy policy;
    policy.hosts = {"github.com"};
    EgressNetwork network;
    network.resolve = [](const std::string& host,
                         std::uint16_t) -> Result<std::vector<sockaddr_storage>> {
      if (host != "github.com") return fail("unknown");
      return std::vector{public_address()};
    };
    // The returned descriptor is one end of a socket pair, which hand_off_git_connection later
    // closes.
    network.connect = [this](const sockaddr_storage&, std::chrono::milliseconds) -> Result<int> {
      return host_->connect();
    };
    auto shared = make_egress_shared(std::move(policy), std::move(network));
    // Above the ten-second cap on the handshake, so that cap and not this value limits the
    // handshake here.
    shared->io_timeout = std::chrono::seconds(20);
    git_ = build_git_handoff_config(std::move(token), allow_push, guest_config_,
                                    host_->client_config());
    // The fixture keeps its own reference, so tests can read the counters or swap the TLS
    // configurations while the relay runs.
    shared->git = git_;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    relay_ = start_vm_egress_on_listener(shared, listener);
    return ntohs(address.sin_port);
  }
  EgressAccounting stop() {
    auto report = stop_vm_egress(std::move(*relay_));
    // Clearing relay_ keeps TearDown from stopping the same relay twice; a test must have called
    // start() before stop().
    relay_.reset();
    return report;
  }
  // git through the proxy, its exit status and standard error.
  std::pair<int, std::string> git(std::uint16_t port, const std::vector<std::string>& args,
                                  const fs::path& cwd) {
    // A temporary HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of the
    // result, and the run's authority is what git is given to verify the proxy's certificate.
    std::string command = "cd '" + cwd.string() + "' && HOME='" + dir_.path().string() +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_SSL_CAINFO='" + guest_ca_.string() +
                          "' git -c http.proxy=http://127.0.0.1:" + std::to_string(port) +
                          " -c user.name=t -c user.email=t@example.com";
    // Arguments are joined by spaces without quoting, so they must not contain characters the
    // shell would interpret.
    for (const auto& a : args) command += " " + a;
    // Standard error goes to a file because std::system returns just the status; the next call
    // overwrites it.
    command += " 2>'" + (dir_.path() / "git.err").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream err(dir_.path() / "git.err");
    return {WEXITSTATUS(status), std::string(std::istreambuf_iterator<char>(err), {})};
  }
  void make_repo(const std::string& name) {
    const fs::path bare = dir_.path() / "repos" / "acme" / name;
    fs::create_directories(bare.parent_path());
    ASSERT_EQ(std::system(("git init -q --bare -b main '" + bare.string() +
                           "' && git -C '" + bare.string() +
                           "' config http.receivepack true")
                              .c_str()),
              0);
    const fs::path seed = dir_.path() / ("seed-" + name);
    ASSERT_EQ(std::system(("git init -q -b main '" + seed.string() + "' && cd '" + seed.string() +
                           "' && echo one > a.txt && git add a.txt && git -c user.name=t -c "
                           "user.email=t@example.com commit -qm one && git push -q '" +
                           bare.string() + "' main")
                              .c_str()),
              0);
  }

  ::nuvra::testing::TempDir dir_;
  std::unique_ptr<GitHost> host_;
  fs::path guest_ca_;
  std::shared_ptr<SSL_CTX> guest_config_;
  std::shared_ptr<GitHandoffConfig> git_;
  std::optional<EgressRelay> relay_;
};

TEST_F(GitProxy, ACloneCountsOneFetchAndAPushTwo) {
  make_repo("widget.git");
  const std::uint16_t port = start(true);
  // The URL is spelled with capitals on purpose; the account is later found under "acme/widget".
  auto [cloned, clone_err] =
      git(port, {"clone", "-q", "https://github.com/Acme/Widget.git", "work"}, dir_.path());
  ASSERT_EQ(cloned, 0) << clone_err;
  EXPECT_EQ(fs::exists(dir_.path() / "work" / "a.txt"), true);
  const fs::path work = dir_.path() / "work";
  ASSERT_EQ(std::system(("cd '" + work.string() +
                         "' && echo two > b.txt && git add b.txt && git -c user.name=t -c "
                         "user.email=t@example.com commit -qm two")
                            .c_str()),
            0);
  // Written without ".git": the same repository.
  auto [pushed, push_err] = git(port, {"push", "-q", "https://github.com/acme/widget", "main"}, work);
  ASSERT_EQ(pushed, 0) << push_err;
  {
    // The relay is still running and may change the map, so the test takes the same mutex as
    // with_repo.
    std::lock_guard hold(git_->repos_mutex);
    // One push is two counted requests: the GET for the ref advertisement and the POST with the
    // pack.
    EXPECT_EQ(git_->repos.at("acme/widget").pushes, 2u);
  }
  // Taken before the chunked push, so it shows that the small push went out with a plain length
  // and that the later chunked head comes from the small post buffer.
  const auto plain_heads = host_->heads();
  EXPECT_TRUE(std::none_of(plain_heads.begin(), plain_heads.end(), [](const auto& h) {
    return h.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  }));
  // A post buffer this small sends the pack as a chunked body, after a probe request.
  ASSERT_EQ(std::system(("cd '" + work.string() +
                         "' && echo three > c.txt && git add c.txt && git -c user.name=t -c "
                         "user.email=t@example.com commit -qm three")
                            .c_str()),
            0);
  auto [chunked_push, chunked_err] = git(
      port, {"-c", "http.postBuffer=16", "push", "-q", "https://github.com/acme/widget", "main"},
      work);
  ASSERT_EQ(chunked_push, 0) << chunked_err;
  // Looks into the bare repository itself: the file is there only if the chunked pack passed
  // through the proxy intact.
  EXPECT_EQ(std::system(("git --git-dir='" + (dir_.path() / "repos" / "acme" / "widget.git").string() +
                         "' cat-file -e main:c.txt")
                            .c_str()),
            0);
  const EgressAccounting report = stop();
  EXPECT_TRUE(report.git_connected);
  ASSERT_EQ(report.repos.size(), 1u);
  const GitRepoAccount& account = report.repos.at("acme/widget");
  // The clone's advertisement GET counts once, while its upload-pack POSTs add nothing.
  EXPECT_EQ(account.fetches, 1u);
  // Two from the first push, then three from the chunked one: its GET, the probe POST and the POST
  // that carries the pack.
  EXPECT_EQ(account.pushes, 5u);
  EXPECT_EQ(account.refused_pushes, 0u);
  EXPECT_EQ(account.last_status, 200);
  // A lower bound, because how many connections git opens or reuses is its own affair.
  EXPECT_GE(report.hosts.at("github.com").connections, 1u);
  EXPECT_GT(report.hosts.at("github.com").bytes_in, 0u);
  bool chunked = false;
  for (const auto& head : host_->heads())
    chunked = chunked || head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  EXPECT_TRUE(chunked);
  // The guest never sent the token; every request upstream carried it.
  for (const auto& head : host_->heads())
    EXPECT_NE(head.find("\r\nAuthorization: Basic " +
                        base64_encode("x-access-token:" + std::string(kToken))),
              std::string::npos)
        << head;
}

TEST_F(GitProxy, APushTheRunDidNotDeclareIsRefused) {
  make_repo("widget.git");
  const std::uint16_t port = start(false);
  auto [cloned, clone_err] =
      git(port, {"clone", "-q", "https://github.com/acme/widget.git", "work"}, dir_.path());
  ASSERT_EQ(cloned, 0) << clone_err;
  // There is nothing new to push, and it does not matter: the proxy refuses the advertisement GET,
  // before git can compare any refs.
  auto [pushed, push_err] =
      git(port, {"push", "-q", "https://github.com/acme/widget.git", "main"}, dir_.path() / "work");
  EXPECT_NE(pushed, 0);
  const GitRepoAccount account = stop().repos.at("acme/widget");
  EXPECT_EQ(account.fetches, 1u);
  // The refusal returns before the counting step, so the attempt shows up under refused_pushes
  // alone.
  EXPECT_EQ(account.pushes, 0u);
  EXPECT_EQ(account.refused_pushes, 1u);
  // The refusal came after the clone and replaced its status.
  EXPECT_EQ(account.last_status, 403);
}

// A TLS client of the test's own behind the CONNECT, trusting the run's authority.
class GuestClient {
 public:
  // Opens the tunnel in plain text, checks the answer to the CONNECT byte for byte and then runs
  // the TLS handshake on the same socket.
  GuestClient(std::uint16_t port, const fs::path& ca) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string connect = "CONNECT github.com:443 HTTP/1.1\r\nHost: github.com:443\r\n\r\n";
    ::send(fd_, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string established;
    // Reading one byte at a time stops exactly at the blank line, so no byte meant for the TLS
    // layer is swallowed.
    char c = 0;
    while (!established.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) established += c;
    EXPECT_EQ(established,
              "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n\r\n");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "github.com");
    // Makes the handshake check the certificate's name as well as its chain, so the proxy has to
    // present one valid for this host.
    SSL_set1_host(ssl_, "github.com");
    EXPECT_EQ(SSL_connect(ssl_), 1);
  }
  // SSL_set_fd does not take over the descriptor, so the socket is closed separately, after the
  // SSL object is gone.
  ~GuestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // Sends the bytes and reads until the proxy closes.
  std::string exchange(const std::string& bytes) {
    // Everything goes out in one write and the sending side is then shut, which the proxy reads as
    // the end of the guest's stream. A connection that would be kept alive therefore ends after
    // its answer too.
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    ::shutdown(fd_, SHUT_WR);
    std::string out;
    char chunk[4096];
    while (true) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(GitProxy, RequestsThatAreNotGitOrAreFramedAmbiguouslyAreRefused) {
  const std::uint16_t port = start(true);
  // The expected answers come from the same function the proxy uses, so these cases check which
  // refusal is chosen and that nothing else is sent.
  const std::string not_git =
      git_proxy_error_response(403, "only git fetch and push over HTTPS may use the GitHub connection");
  const std::string ambiguous = git_proxy_error_response(400, "the request body framing is ambiguous");
  const std::string upload = "POST /acme/widget.git/git-upload-pack HTTP/1.1\r\n";
  // Each group fails at a different stage: an owner of 40 characters passes the head parser but
  // exceeds the limit of 39, HTTP/1.0 already fails in the parser, and a 16,400-byte header never
  // fits the 16,384-byte head limit. The framing cases use a valid target so that they get as far
  // as the body check.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", not_git},
      {"GET /acme/widget.git/info/refs?service=git-upload-pack&x=1 HTTP/1.1\r\n\r\n", not_git},
      {"GET /acme/widget%2e/info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n", not_git},
      {"GET /acme/widget/info/refs?service=git-upload-pack#x HTTP/1.1\r\n\r\n", not_git},
      {"GET /acme\\x/widget/info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n", not_git},
      {"GET /" + std::string(40, 'o') + "/widget/info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n",
       not_git},
      {"GET /acme/../info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n", not_git},
      {"GET /./widget/info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n", not_git},
      {"PUT /acme/widget.git/git-upload-pack HTTP/1.1\r\n\r\n", not_git},
      {"POST /acme/widget.git/git-upload-pack?x HTTP/1.1\r\n\r\n", not_git},
      {"GET /acme/widget/info/refs?service=git-upload-pack HTTP/1.0\r\n\r\n",
       git_proxy_error_response(400, "malformed request")},
      {"GET /acme/widget/info/refs?service=git-upload-pack HTTP/1.1\r\nBad Name: x\r\n\r\n",
       git_proxy_error_response(400, "malformed request")},
      {"GET /acme/widget/info/refs HTTP/1.1\r\nX: " + std::string(16'400, 'a') + "\r\n\r\n",
       git_proxy_error_response(400, "malformed or oversized request")},
      {"GET /acme/widget/info/refs?service=git-upload-pack HTTP/1.1\r\nHost: x\r\n",
       git_proxy_error_response(400, "malformed or oversized request")},
      {upload + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", ambiguous},
      {upload + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", ambiguous},
      {upload + "Transfer-Encoding: gzip\r\n\r\n", ambiguous},
      {upload + "Content-Length: 4, 5\r\n\r\n", ambiguous},
      {upload + "Content-Length: 4\r\nContent-Length: 5\r\n\r\n", ambiguous},
      {upload + "Content-Length: -4\r\n\r\n", ambiguous},
  };
  for (const auto& c : cases) {
    // A refusal ends the connection, so each case needs a client of its own.
    GuestClient client(port, guest_ca_);
    // A head cut off ends the stream inside it.
    EXPECT_EQ(client.exchange(c.request), c.answer) << c.request.substr(0, 120);
  }
  // Of the refusals just one for an undeclared push is entered in an account, and these cases
  // contain none.
  EXPECT_TRUE(stop().repos.empty());
}

// What reaches GitHub: the guest's credentials and hop headers left out, the token added, the
// interim answer to "Expect" given by the proxy itself, one repository key for every spelling.
TEST_F(GitProxy, TheUpstreamSeesTheTokenAndNoneOfTheGuestsCredentials) {
  make_repo("widget.git");
  const std::uint16_t port = start(true);
  GuestClient client(port, guest_ca_);
  // git's flush packet, a complete if empty request of four bytes, matching the agreeing lengths
  // "4, 4" in the head.
  const std::string body = "0000";
  const std::string answer = client.exchange(
      "POST /ACME/Widget.git/git-upload-pack HTTP/1.1\r\nHost: evil.example\r\n"
      "Authorization: Basic Z3Vlc3Q6c2VjcmV0\r\nCookie: session=1\r\nProxy-Connection: keep-alive\r\n"
      "Expect: 100-continue\r\nContent-Type: application/x-git-upload-pack-request\r\n"
      "Content-Length: 4, 4\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  // The first "100 Continue" starts at index 9, so a search from 10 finds just a second one, which
  // would mean that the interim answer was sent twice.
  EXPECT_EQ(answer.find("100 Continue", 10), std::string::npos);
  const auto heads = host_->heads();
  ASSERT_EQ(heads.size(), 1u);
  // Comparing the whole head also fixes the order: request line, Host and token first, then the
  // guest's remaining headers as sent. The target keeps its capitals, because just the account key
  // is lowered.
  EXPECT_EQ(heads[0],
            "POST /ACME/Widget.git/git-upload-pack HTTP/1.1\r\nHost: github.com\r\n"
            "Authorization: Basic " + base64_encode("x-access-token:" + std::string(kToken)) +
                "\r\nContent-Type: application/x-git-upload-pack-request\r\n"
                "Content-Length: 4, 4\r\nConnection: close\r\n\r\n");
  const auto report = stop();
  ASSERT_EQ(report.repos.size(), 1u);
  // An upload-pack POST is part of a fetch already counted by its advertisement.
  EXPECT_EQ(report.repos.at("acme/widget").fetches, 0u);
  // The key is lower case and without ".git" although the request said "/ACME/Widget.git".
  EXPECT_EQ(report.repos.at("acme/widget").last_status, 200);
}

// Repositories past the 32nd are served but not reported.
TEST_F(GitProxy, OnlyThirtyTwoRepositoriesAreReported) {
  const std::uint16_t port = start(true);
  // None of these repositories exists, which does not matter here: a request is counted once the
  // upstream has answered, whatever the status. r0 to r31 fill the 32 places and r32 finds none
  // left.
  for (int i = 0; i < 33; ++i) {
    GuestClient client(port, guest_ca_);
    const std::string answer = client.exchange("GET /acme/r" + std::to_string(i) +
                                               "/info/refs?service=git-upload-pack HTTP/1.1\r\n"
                                               "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  }
  EXPECT_EQ(host_->heads().size(), 33u);
  const auto report = stop();
  EXPECT_EQ(report.repos.size(), 32u);
  EXPECT_FALSE(report.repos.contains("acme/r32"));
  EXPECT_EQ(report.repos.at("acme/r0").fetches, 1u);
}

// What the guest hears, in the relay's own format, when TLS cannot be set up on either side.
TEST_F(GitProxy, TlsThatCannotBeSetUpIsABadGateway) {
  const std::uint16_t port = start(true);
  // Kept aside because the loop overwrites the configuration, and the last case needs a working
  // upstream side again.
  const auto trusted = git_->upstream_client_config;
  // The cases fail at successive points of the hand-off: during the upstream handshake, before it
  // for want of a client context, and after it when the guest's SSL object cannot be made.
  const struct {
    const char* name;
    std::shared_ptr<SSL_CTX> upstream;
    std::shared_ptr<SSL_CTX> guest;
    std::string message;
  } cases[] = {
      // The upstream trusts nothing the stand-in shows.
      {"untrusted git host", *build_git_upstream_tls_config({}), guest_config_,
       "GitHub's certificate could not be verified"},
      {"no upstream client", nullptr, guest_config_, "the host could not be reached"},
      {"no guest server", trusted, nullptr, "the host could not be reached"},
  };
  for (const auto& c : cases) {
    // The relay holds the same config object, so the connection opened below is handled with the
    // swapped contexts.
    git_->upstream_client_config = c.upstream;
    git_->guest_server_config = c.guest;
    // A plain socket is enough, since the failure is reported before any TLS begins on the guest's
    // side.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string connect = "CONNECT github.com:443 HTTP/1.1\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[1024];
    // The answer has no successor on this connection, so reading until the proxy closes yields
    // exactly one response.
    while (true) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The relay's own format has no full stop after the message, unlike git_proxy_error_response,
    // and the length is computed from this text.
    const std::string body = "Nuvra Sandbox: " + c.message + "\n";
    EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n"
                      "Content-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
        << c.name;
  }
  // No request was ever read in these cases, so no account may exist.
  EXPECT_TRUE(stop().repos.empty());
}

}  // namespace
}  // namespace nuvra::sandbox
