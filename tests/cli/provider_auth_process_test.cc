// `nuvra provider-auth` as a process: the gates, the previews, the refusals of a provider that
// never connected, and the sign-in's callback listener driven over raw TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace bj = boost::json;
using nuvra_cli_test::Env;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;
using nuvra_cli_test::run_on_pty;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects (retrying while the listener comes up), sends `request` and reads the reply to EOF.
std::string send_callback(std::uint16_t port, const std::string& request) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)::write(fd, request.data(), request.size());
      std::string reply;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, n);
      ::close(fd);
      return reply;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "<no listener>";
}

class ProviderAuthProcessTest : public nuvra::testing::TestEnvironment {};

TEST_F(ProviderAuthProcessTest, GatesPreviewsAndRefusals) {
  for (const std::string step : {"start", "smoke"}) {
    auto r = run_nuvra({"providers", step, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(json_of(r.err).at("error").at("code"), "interactive_command_blocked") << step;
  }
  auto preview = run_nuvra({"provider-auth", "expire", "--dry-run", "--confirm", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(json_of(preview.out).at("input"),
            json_of(R"({"message":"qa forced token expiration","providerId":"openai"})"));
  EXPECT_EQ(
      json_of(run_nuvra({"provider-auth", "disconnect", "--json"}).err).at("error").at("code"),
      "confirm_required");
  auto never = run_nuvra({"provider-auth", "expire", "--provider", "other", "--confirm", "--json"});
  EXPECT_EQ(json_of(never.err).at("error").at("message"),
            bj::value("provider openai 尚未连接，无法强制过期"));
  auto overview = run_nuvra({"provider-auth", "overview", "--json"});
  ASSERT_EQ(overview.exit_code, 0) << overview.err;
  EXPECT_TRUE(json_of(overview.out).is_object());
}

TEST_F(ProviderAuthProcessTest, AnErrorCallbackFailsTheSignInWithItsText) {
  const std::uint16_t port = free_port();
  Env env;
  env.set["NUVRA_OAUTH_CALLBACK_PORT_OPENAI"] = std::to_string(port);
  std::string reply;
  std::thread browser([&] {
    reply =
        send_callback(port, "GET /auth/callback?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto r = run_on_pty({"provider-auth", "start", "--json"}, env);
  browser.join();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("access_denied"), std::string::npos) << r.out;
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_NE(reply.find("access_denied"), std::string::npos);
  auto overview = json_of(run_nuvra({"provider-auth", "overview", "--json"}).out);
  for (const auto& p : overview.at("providers").as_array()) {
    if (p.at("providerId") == "openai") {
      EXPECT_NE(p.at("lifecycleState"), "connected");
    }
  }
}

}  // namespace
