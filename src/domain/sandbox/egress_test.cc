// The guest's CONNECT proxy over socket pairs, with a network of the test's making: the answers
// and what is recorded as refused, a tunnel with early data both ways, the connection budget
// of the accept loop, and the identifier and address rules.
#include "domain/sandbox/egress.h"
#include "domain/sandbox/windows_service.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/hyperv_socket.h"
#include "platform/named_pipe.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

// The port stays zero. That is enough here because the networks these tests supply ignore the
// address they are asked to connect to.
sockaddr_storage v4(const char* ip) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  return s;
}

// Blocks until the peer ends its side. An error ends the loop just as an orderly close does, so
// callers judge only by the bytes collected.
std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Builds the expected answer byte for byte. The length covers the prefix and the newline: for
// "malformed request" it is 15 + 17 + 1 = 33.
std::string refusal(int code, std::string_view reason, std::string_view message) {
  const std::string body = "Nuvra Sandbox: " + std::string(message) + "\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// This answer has no body and no Content-Length: whatever follows the empty line already belongs
// to the tunnel.
constexpr const char* kEstablished =
    "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\n\r\n";

// Calls the proxy directly with one end of a socket pair as the guest, and replaces name
// resolution and connecting with lambdas, so no test using it touches a real network. Each
// upstream connection gets its own echo thread, joined in TearDown.
class Egress : public ::testing::Test {
 protected:
  void SetUp() override {
    EgressPolicy policy;
    // The names lead to different outcomes further on: they all pass the allow-list, and the
    // resolver and connect below decide where each one stops.
    policy.hosts = {"example.com", "mixed.test", "private.test", "nowhere.test", "dead.test"};
    policy.subdomain_suffixes = {"pkg.dev"};
    network_.resolve = [](const std::string& host,
                          std::uint16_t) -> Result<std::vector<sockaddr_storage>> {
      if (host == "example.com" || host == "a.pkg.dev" || host == "dead.test")
        return std::vector{v4("93.184.216.34")};
      if (host == "private.test") return std::vector{v4("10.0.0.7")};
      // One public and one private address: a single private one is enough to refuse the host.
      if (host == "mixed.test") return std::vector{v4("93.184.216.34"), v4("192.168.1.2")};
      // "nowhere.test" is allowed but ends here, which separates a failed lookup from a refusal by
      // the list.
      return fail("no such host");
    };
    // Every public address is an echo server on the other end of a socket pair.
    network_.connect = [this](const sockaddr_storage& address,
                              std::chrono::milliseconds) -> Result<int> {
      // Read at call time through `this`, so a test can make connects fail after SetUp. Any entry
      // fails every connect; the address itself is not compared.
      if (!dead_ips_.empty()) return fail("refused");
      (void)address;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return fail("socketpair");
      // The thread owns its end of the pair and runs until the proxy's end is closed or shut down.
      // The prefix is added once per received chunk, so replies depend on how the data arrives.
      // The vector has no lock; the tests that open tunnels through it serve one connection at a
      // time.
      echoes_.emplace_back([fd = pair[1]] {
        char chunk[4096];
        while (true) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          std::string reply = "echo:" + std::string(chunk, static_cast<std::size_t>(n));
          if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
      });
      return pair[0];
    };
    // The network is copied into the shared state, so later changes must go through shared_ or
    // through members the lambdas read.
    shared_ = make_egress_shared(std::move(policy), network_);
    shared_->io_timeout = std::chrono::milliseconds(2000);
  }
  void TearDown() override {
    // A std::thread destroyed while joinable ends the process. The join also waits for the proxy's
    // side: an upstream socket left open would hang the test here.
    for (auto& t : echoes_) t.join();
  }
  // The proxy's whole answer to a guest that sends `request` and then stops writing.
  std::string exchange(const std::string& request) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The handler takes over pair[1], so only pair[0] is closed here. Capturing by reference works
    // because the thread is joined before the locals go.
    std::thread served([&] { handle_egress_connection(shared_, 1, pair[1]); });
    ::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    // With the guest's writing side shut, a head without its empty line can be judged at once
    // instead of after the I/O time-out. The read returns only when the proxy ends the connection.
    std::string answer = read_to_end(pair[0]);
    served.join();
    ::close(pair[0]);
    return answer;
  }
  EgressNetwork network_;
  std::shared_ptr<EgressShared> shared_;
  std::vector<std::thread> echoes_;
  // Works as a switch: empty lets connects succeed, anything in it makes them fail.
  std::vector<std::string> dead_ips_;
};

TEST_F(Egress, RefusalsAndWhatTheyRecord) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // A long run of bytes without an empty line gets the same answer as a head that breaks off
  // early.
  const std::string over(8193, 'x');
  // The cases follow a request deeper into the proxy: method, form of the target, allow-list,
  // resolved addresses, failed lookup. The method is case-sensitive, so "connect" gets 405, and a
  // second space after CONNECT already makes the request malformed.
  const std::vector<Case> cases = {
      {"connect example.com:443 HTTP/1.1\r\n\r\n",
       refusal(405, "Method Not Allowed", "only CONNECT is supported")},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", refusal(400, "Bad Request", "malformed request")},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", refusal(400, "Bad Request", "malformed request")},
      {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n",
       refusal(400, "Bad Request", "malformed request")},
      {"CONNECT example.com:443 HTTP/2\r\n\r\n", refusal(400, "Bad Request", "malformed request")},
      {"CONNECT  example.com:443 HTTP/1.1\r\n\r\n",
       refusal(400, "Bad Request", "malformed request")},
      {over, refusal(400, "Bad Request", "malformed or incomplete request")},
      {"CONNECT example.com:443 HTTP/1.1\r\n", refusal(400, "Bad Request",
                                                       "malformed or incomplete request")},
      {"GET http://user@Plain.Example.org:80/x HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "plain HTTP is not allowed; use HTTPS")},
      // Refused as plain HTTP even when its host is no name; only names are recorded.
      {"POST HTTP://10.0.0.1/x HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "plain HTTP is not allowed; use HTTPS")},
      {"GET /x HTTP/1.1\r\n\r\n", refusal(405, "Method Not Allowed", "only CONNECT is supported")},
      {"CONNECT blocked.org:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "this host is not on the allowed list")},
      {"CONNECT example.com:80 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "this host is not on the allowed list")},
      // A suffix matches below it, never itself.
      {"CONNECT pkg.dev:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "this host is not on the allowed list")},
      {"CONNECT private.test:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "the host resolved to a private address")},
      {"CONNECT mixed.test:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "the host resolved to a private address")},
      {"CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n",
       refusal(502, "Bad Gateway", "the host name could not be resolved")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(exchange(c.request), c.answer);
  }
  // Set only after the loop, whose requests all end before a connect. "dead.test" is allowed and
  // resolves to a public address, so the connect is the step that fails.
  dead_ips_ = {"93.184.216.34"};
  EXPECT_EQ(exchange("CONNECT dead.test:443 HTTP/1.1\r\n\r\n"),
            refusal(502, "Bad Gateway", "the host could not be reached"));
  // Names turned away by policy are recorded, in lower case; "example.com" is here because of its
  // port 80 request. The two 502 hosts, "nowhere.test" and "dead.test", are not, nor are malformed
  // targets. The report is read without its mutex because every handler thread has been joined.
  EXPECT_EQ(shared_->report.refused_hosts,
            (std::set<std::string>{"blocked.org", "example.com", "mixed.test", "pkg.dev",
                                   "plain.example.org", "private.test"}));
  // No request got as far as a tunnel, so no host has an account.
  EXPECT_TRUE(shared_->report.hosts.empty());
}

TEST_F(Egress, ATunnelCarriesEarlyDataFirstAndCountsBothWays) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread served([&] { handle_egress_connection(shared_, 7, pair[1]); });
  // Upper case and a trailing dot are normalized before the allow-list.
  const std::string head = "CONNECT A.PKG.DEV.:443 HTTP/1.1\r\nHost: x\r\n\r\nearly";
  ::send(pair[0], head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char chunk[4096];
  // The bytes sent along with the head must reach the upstream, and their echo must come after the
  // 200 answer, never before it.
  const std::string wanted = std::string(kEstablished) + "echo:early";
  // The answer and the echo are separate writes on a stream and may arrive in one read or several,
  // so the loop collects until the full length is there.
  while (got.size() < wanted.size()) {
    const ssize_t n = ::recv(pair[0], chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, wanted);
  ::send(pair[0], "more", 4, MSG_NOSIGNAL);
  // Nine bytes: "echo:" (5) and "more" (4). They come in one read because the echo thread sends
  // its reply in a single call.
  EXPECT_EQ(::recv(pair[0], chunk, sizeof chunk, 0), 9);
  EXPECT_EQ(std::string(chunk, 9), "echo:more");
  ::shutdown(pair[0], SHUT_WR);
  // The guest has stopped writing; the tunnel then winds down and delivers nothing further.
  EXPECT_EQ(read_to_end(pair[0]), "");
  // Joining first makes the accounting final and lets it be read without the mutex.
  served.join();
  ::close(pair[0]);
  ASSERT_EQ(shared_->report.hosts.size(), 1u);
  // The account is kept under the normalized name, not under "A.PKG.DEV." as the guest wrote it.
  const EgressHostAccount& account = shared_->report.hosts.at("a.pkg.dev");
  EXPECT_EQ(account.connections, 1u);
  // Out is "early" + "more" = 5 + 4 = 9; in is "echo:early" + "echo:more" = 10 + 9 = 19; together
  // 28. The CONNECT head and the 200 answer are not counted.
  EXPECT_EQ(account.bytes_out, 9u);
  EXPECT_EQ(account.bytes_in, 19u);
  EXPECT_EQ(shared_->bytes.load(), 28u);
}

TEST_F(Egress, TheConnectionAfterTheBudgetGets503) {
  ::nuvra::testing::TempDir dir;
  const std::string path = (dir.path() / "listener.sock").string();
  // Non-blocking, as the accept loop requires of its listener. The loop also closes it, so the
  // test does not.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  // The counts below are written for a budget of 32; this fails early if the limit changes.
  ASSERT_EQ(shared_->limits.concurrent_connections, 32u);
  // Far beyond the test's length: only the stop can end the waiting connections.
  shared_->io_timeout = std::chrono::hours(1);
  EgressRelay egress = start_vm_egress_on_listener(shared_, listener);
  // Connects and sends nothing, which leaves the proxy waiting for a head and the connection
  // counted as active.
  auto dial = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(dial());
  // A connect succeeds as soon as the listener's backlog takes it, before the loop accepts it. The
  // wait, at most 500 times 10 ms or 5 seconds, makes sure all 32 hold their place before the next
  // one dials.
  for (int i = 0; i < 500 && shared_->active.load() < 32; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(shared_->active.load(), 32u);
  // The 33rd connection is answered without having sent a request: the budget is checked before
  // any head is needed.
  const int extra = dial();
  EXPECT_EQ(read_to_end(extra), refusal(503, "Service Unavailable", "connection budget exhausted"));
  ::close(extra);
  // Stopping ends the 32 that still wait for their heads: shut down with no answer, or, for a
  // connection whose thread saw the stop flag before its first read, the incomplete-request one.
  const EgressAccounting report = stop_vm_egress(std::move(egress));
  // The stop returns only after the held connections have given up their places.
  EXPECT_EQ(shared_->active.load(), 0u);
  EXPECT_TRUE(report.hosts.empty());
  const std::string incomplete =
      refusal(400, "Bad Request", "malformed or incomplete request");
  // The guest ends are still open here, so what the proxy wrote before ending each connection can
  // be read.
  for (int fd : held) {
    const std::string got = read_to_end(fd);
    EXPECT_TRUE(got.empty() || got == incomplete) << got;
    ::close(fd);
  }
}

// A tunnel that carries nothing either way for an I/O time-out is closed.
TEST_F(Egress, AnIdleTunnelIsClosed) {
  // Short, so that the time-out is reached quickly; it is set before the handler starts.
  shared_->io_timeout = std::chrono::milliseconds(200);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread served([&] { handle_egress_connection(shared_, 3, pair[1]); });
  const std::string head = "CONNECT example.com:443 HTTP/1.1\r\n\r\n";
  ::send(pair[0], head.data(), head.size(), MSG_NOSIGNAL);
  // The guest neither sends more nor shuts its writing side, so only the idle time-out can end
  // this read.
  EXPECT_EQ(read_to_end(pair[0]), kEstablished);
  served.join();
  ::close(pair[0]);
  // A tunnel counts as a connection even when it carried no bytes.
  EXPECT_EQ(shared_->report.hosts.at("example.com").connections, 1u);
  // What the accept loop does once a connection has ended: its duplicates go.
  for (auto& [number, fds] : shared_->registry) {
    // The handler was called without an accept loop, so the test does the clearing. A duplicate
    // left open would keep its socket from being fully closed.
    for (int fd : fds) ::close(fd);
  }
  shared_->registry.clear();
}

// The run's total of accepted connections counts those that have ended too.
TEST_F(Egress, AcceptedConnectionsAreCountedOverTheWholeRun) {
  ::nuvra::testing::TempDir dir;
  const std::string path = (dir.path() / "listener.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Lowered before the relay starts, so the accept thread sees it from its first connection.
  shared_->limits.total_connections = 2;
  EgressRelay egress = start_vm_egress_on_listener(shared_, listener);
  // Each call is a complete connection: a request that is refused at once, then the answer read to
  // the end. A refused request uses up the budget just like a tunnel.
  auto ask = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_to_end(fd);
    ::close(fd);
    return answer;
  };
  const std::string refused = refusal(405, "Method Not Allowed", "only CONNECT is supported");
  EXPECT_EQ(ask(), refused);
  EXPECT_EQ(ask(), refused);
  // Waits until neither earlier connection is active, so the 503 that follows can only come from
  // the total of two, not from connections still open.
  for (int i = 0; i < 500 && shared_->active.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ask(), refusal(503, "Service Unavailable", "connection budget exhausted"));
  stop_vm_egress(std::move(egress));
  // The connection turned away with 503 is not added to the total.
  EXPECT_EQ(shared_->accepted.load(), 2u);
}

// The listener as the service hands it over: on the identifier's pipe, from the running
// service's own process, then served until the stop.
class EgressAdoption : public ::nuvra::testing::TestEnvironment {};

// Plays the service's side of the handover step by step, then a guest that connects through the
// adopted listener. The status file names this process as the running service, which is what the
// relay compares the pipe's server with.
TEST_F(EgressAdoption, TheHandedOverListenerServesTheGuest) {
  const platform::HvSocketAddress address{"6f7b1e3c-0000-4000-8000-000000000001",
                                          "00000443-facb-11e6-bd58-64006a7986d3"};
  auto listener = platform::HvListener::bind_listen(address, 8);
  ASSERT_TRUE(listener) << listener.error().display();
  // This process plays the running service.
  ::nuvra::testing::write_file(
      platform::service_status_file(kSandboxServiceName),
      "{\"processId\":" + std::to_string(::getpid()) +
          ",\"currentState\":4,\"controlsAccepted\":5,\"win32ExitCode\":0}");

  EgressPolicy policy;
  policy.hosts = {"example.com"};
  EgressNetwork network;
  network.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<sockaddr_storage>> {
    return std::vector{v4("93.184.216.34")};
  };
  // Filled by the connect lambda on a relay thread. It is looked at only after the relay has
  // stopped, and may still be empty if no connect took place.
  std::thread upstream_end;
  network.connect = [&](const sockaddr_storage&, std::chrono::milliseconds) -> Result<int> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return fail("socketpair");
    upstream_end = std::thread([fd = pair[1]] {
      char chunk[64];
      // Reads once, answers once and closes, so the byte counts at the end are fixed.
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) ::send(fd, "pong", 4, MSG_NOSIGNAL);
      ::close(fd);
    });
    return pair[0];
  };
  // Returns before a listener exists; the accept thread waits for the pipe, which the test creates
  // only afterwards.
  auto started = start_vm_egress(policy, std::nullopt, network);
  ASSERT_TRUE(started);
  EgressRelay egress = std::move(*started);
  // The pipe name is derived from the relay's id, so both sides agree on it without passing
  // anything else.
  auto endpoint = parse_egress_identifier(egress.egress_id);
  ASSERT_TRUE(endpoint);

  const std::string sddl = "D:P(A;;GA;;;SY)(A;;0x00100083;;;" + platform::current_user_sid() +
                           ")S:(ML;;NW;;;ME)";
  auto pipe = platform::PipeInstance::create_first(
      endpoint->pipe_name, platform::security_descriptor_from_sddl(sddl).value());
  ASSERT_TRUE(pipe) << pipe.error().display();
  ASSERT_TRUE(pipe->connect());
  // The socket is duplicated for this process id because the relay runs in the same process as the
  // pretended service.
  auto duplicated = platform::duplicate_socket_for_process(*listener, ::getpid());
  ASSERT_TRUE(duplicated);
  ASSERT_TRUE(pipe->client().send_with_handle(duplicated->protocol_info, duplicated->handle));
  ::close(duplicated->handle);
  // The relay confirms with one byte of value 1. Waiting for it means that the listener has been
  // taken before the guest dials.
  char adopted = 0;
  ASSERT_TRUE(pipe->client().read_exact(&adopted, 1));
  EXPECT_EQ(adopted, 1);

  auto guest = platform::hv_connect(address, std::chrono::seconds(5));
  ASSERT_TRUE(guest) << guest.error().display();
  ASSERT_TRUE(guest->write_all("CONNECT example.com:443 HTTP/1.1\r\n\r\nping"));
  // Sized to the 200 answer plus the four bytes of "pong", so read_exact ends without waiting for
  // a close.
  std::string got(std::string(kEstablished).size() + 4, '\0');
  ASSERT_TRUE(guest->read_exact(got.data(), got.size()));
  EXPECT_EQ(got, std::string(kEstablished) + "pong");
  guest->close();
  const EgressAccounting report = stop_vm_egress(std::move(egress));
  // Joined only if the connect ran; joining a thread object that never started would throw.
  if (upstream_end.joinable()) upstream_end.join();
  ASSERT_EQ(report.hosts.size(), 1u);
  // "ping" went out and "pong" came in, four bytes each, although "ping" was sent together with
  // the head.
  EXPECT_EQ(report.hosts.at("example.com").bytes_out, 4u);
  EXPECT_EQ(report.hosts.at("example.com").bytes_in, 4u);
}

// A pipe served by any process other than the running service is left without an answer.
TEST_F(EgressAdoption, AnotherPipeServerGetsNoAdoption) {
  const platform::HvSocketAddress address{"6f7b1e3c-0000-4000-8000-000000000002",
                                          "00000443-facb-11e6-bd58-64006a7986d3"};
  auto listener = platform::HvListener::bind_listen(address, 8);
  ASSERT_TRUE(listener);
  ::nuvra::testing::write_file(
      platform::service_status_file(kSandboxServiceName),
      "{\"processId\":" + std::to_string(::getpid() + 1) +
          ",\"currentState\":4,\"controlsAccepted\":5,\"win32ExitCode\":0}");
  EgressPolicy policy;
  policy.hosts = {"example.com"};
  auto started = start_vm_egress(policy, std::nullopt);
  ASSERT_TRUE(started);
  EgressRelay egress = std::move(*started);
  auto endpoint = parse_egress_identifier(egress.egress_id);
  ASSERT_TRUE(endpoint);
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;0x00100083;;;" + platform::current_user_sid() +
                           ")S:(ML;;NW;;;ME)";
  auto pipe = platform::PipeInstance::create_first(
      endpoint->pipe_name, platform::security_descriptor_from_sddl(sddl).value());
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->connect());
  auto duplicated = platform::duplicate_socket_for_process(*listener, ::getpid());
  ASSERT_TRUE(duplicated);
  (void)pipe->client().send_with_handle(duplicated->protocol_info, duplicated->handle);
  ::close(duplicated->handle);
  char adopted = 0;
  // The read must fail, not deliver some other byte. The result of the send is ignored above
  // because the relay may drop the pipe before it completes.
  EXPECT_FALSE(pipe->client().read_exact(&adopted, 1));
  const EgressAccounting report = stop_vm_egress(std::move(egress));
  EXPECT_TRUE(report.hosts.empty());
}

// Public HTTPS never carries git access; a relay's limits follow its policy kind, and one
// that never served still reports its git part.
TEST(EgressStart, PolicyKindAndGitAccess) {
  VmGitAccess access;
  access.handoff = build_git_handoff_config("t", false, nullptr, nullptr);
  // Refused at the start, before any relay exists, so nothing has to be stopped here.
  auto refused = start_vm_egress(public_https_egress_policy(), std::move(access));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox_egress_unavailable");

  auto open = start_vm_egress(public_https_egress_policy(), std::nullopt);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->shared->limits.concurrent_connections, 96u);
  // The I/O time-out comes from the policy's idle limit of 120 seconds and replaces the 60-second
  // default.
  EXPECT_EQ(open->shared->io_timeout, std::chrono::seconds(120));
  EXPECT_FALSE(stop_vm_egress(std::move(*open)).git_connected);

  // A second access is needed because the first was moved into the refused call.
  VmGitAccess git;
  git.handoff = build_git_handoff_config("t", false, nullptr, nullptr);
  // An empty policy is still a listed one, since public_https is false, so it gets the smaller
  // limits.
  auto listed = start_vm_egress(EgressPolicy{}, std::move(git));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->shared->limits.total_connections, 512u);
  EXPECT_EQ(listed->shared->limits.total_bytes, 2'147'483'648ULL);
  const EgressAccounting report = stop_vm_egress(std::move(*listed));
  // Connected means that the run carried git access, not that a guest used it: no listener was
  // ever handed over.
  EXPECT_TRUE(report.git_connected);
  EXPECT_TRUE(report.repos.empty());
  EXPECT_EQ(git_summary_json(report), (boost::json::object{{"connected", true}, {"repos", boost::json::array{}}}));

  // A relay dropped on an error path, unstopped, ends its accept thread and takes nothing down.
  std::shared_ptr<EgressShared> left;
  {
    auto dropped = start_vm_egress(EgressPolicy{}, std::nullopt);
    ASSERT_TRUE(dropped);
    // Keeps the shared state alive past the relay, so its stop flag can still be read.
    left = dropped->shared;
    EgressRelay replaced = std::move(*dropped);
    // Assigning over a running relay must end the first one, whose thread would otherwise be
    // replaced while joinable and end the process. The second is ended by the destructor at the
    // closing brace.
    replaced = *start_vm_egress(EgressPolicy{}, std::nullopt);
  }
  EXPECT_TRUE(left->stop.load());
}

TEST(EgressIdentifier, Forms) {
  // 32 hex digits in both cases of letters: 16 + 6 + 10.
  const std::string hex = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string text;
    // Empty means that the identifier must be refused.
    std::optional<std::string> pipe;
  };
  // The process id is read as a number, so "+42" is accepted and comes out as "42" in the pipe
  // name. 4294967295 is the largest 32-bit value and the next one is refused, as are zero and an
  // empty id. The digits must number exactly 32, without the dashes of a UUID.
  const std::vector<Case> cases = {
      {"/nuvra-egress/42-" + hex, "\\\\.\\pipe\\NuvraSandboxEgress-42-" + hex},
      {"/nuvra-egress/+42-" + hex, "\\\\.\\pipe\\NuvraSandboxEgress-42-" + hex},
      {"/nuvra-egress/4294967295-" + hex, "\\\\.\\pipe\\NuvraSandboxEgress-4294967295-" + hex},
      {"/nuvra-egress/4294967296-" + hex, std::nullopt},
      {"/nuvra-egress/0-" + hex, std::nullopt},
      {"/nuvra-egress/-" + hex, std::nullopt},
      {"/nuvra-egress/42-" + hex + "0", std::nullopt},
      {"/nuvra-egress/42-" + hex.substr(1) + "g", std::nullopt},
      {"/nuvra-egress/42-01234567-89ab-cdef-0123-456789abcdef", std::nullopt},
      {"nuvra-egress/42-" + hex, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_egress_identifier(c.text);
    if (c.pipe) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->pipe_name, *c.pipe);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), "invalid egress identifier");
    }
  }
  // A new identifier is one the service reads.
  EXPECT_TRUE(parse_egress_identifier(new_egress_id()));
}

TEST(EgressAddresses, WhichArePublic) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},   {"0.1.2.3", false},       {"10.1.1.1", false},
      {"100.64.0.1", false},     {"100.128.0.1", true},    {"127.0.0.1", false},
      {"169.254.1.1", false},    {"172.16.0.1", false},    {"172.32.0.1", true},
      {"192.0.0.1", false},      {"192.0.2.1", false},     {"192.168.0.1", false},
      {"198.18.0.1", true},      {"198.19.255.255", true}, {"198.51.100.1", false},
      {"203.0.113.9", false},    {"224.0.0.1", false},     {"255.255.255.255", false},
      {"::", false},             {"::1", false},           {"fd00::1", false},
      {"fe80::1", false},        {"ff02::1", false},       {"2001:db8::1", false},
      {"2001:2::1", true},       {"2606:4700::1", true},   {"::ffff:10.0.0.1", false},
      {"::ffff:93.184.216.34", true}, {"not an address", false},
  };
  for (const auto& [ip, expected] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(is_public_address(ip), expected);
  }
}

}  // namespace
}  // namespace nuvra::sandbox
