// The VM browser's requests through the mailbox: which routes pass, which names are requests,
// and one pass that forwards to a loopback manager and leaves each answer beside its request.
#include "commands/sandbox/desktop/desktop_bridge.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Most refused paths differ from an allowed one in a single point: the method's case, a 65th id
// character, an underscore, an empty id, a further path segment. The last case shows that ".."
// counts only before the query.
TEST(VmBridge, Routes) {
  struct Case {
    std::string method;
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/extension/health", true},
      {"GET", "/extension/agent-bootstrap", true},
      {"GET", "/extension/invocations/poll?wait=1", true},
      {"POST", "/extension/health", false},
      {"get", "/extension/health", false},
      {"POST", "/extension/pair", true},
      {"POST", "/extension/unpair", true},
      {"POST", "/extension/heartbeat", true},
      {"POST", "/extension/invocations/inv-1/ack", true},
      {"POST", "/extension/invocations/inv-1/result", true},
      {"POST", "/extension/invocations/inv-1/error", true},
      {"POST", "/extension/invocations/inv-1/done", false},
      {"POST", "/extension/invocations/inv-1/result/x", false},
      {"POST", "/extension/invocations/" + std::string(65, 'a') + "/ack", false},
      {"POST", "/extension/invocations/in_v/ack", false},
      {"POST", "/extension/invocations//ack", false},
      {"GET", "/extension/../health", false},
      {"GET", "/extension/%68ealth", false},
      {"GET", "/Extension/health", false},
      {"PUT", "/extension/pair", false},
      {"GET", "/extension/health?x=..", true},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the comparison itself prints just two booleans.
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(vm_bridge_route_allowed(c.method, c.path), c.allowed);
  }
}

// The digits must number exactly 16: two or 17 of them are refused, and so are the answer's prefix
// and the ".part" suffix of a file still being written.
TEST(VmBridge, RequestNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"http-0000000000000042.json", 42},
      {"http-9999999999999999.json", 9999999999999999ull},
      {"http-42.json", std::nullopt},
      {"http-00000000000000042.json", std::nullopt},
      {"http-000000000000004x.json", std::nullopt},
      {"httpres-0000000000000042.json", std::nullopt},
      {"http-0000000000000042.json.part", std::nullopt},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_vm_bridge_request_id(name), id);
  }
}

// Gives a test a mailbox path, a way to drop requests and wait for answers, and a fake manager
// that records what reaches it. The folder itself is made by the test.
class VmBridgeMailbox : public ::nuvra::testing::TestEnvironment {
 protected:
  fs::path mailbox() const { return temp_path() / "proj" / ".nuvra" / "vm-desktop" / "desk-0001"; }
  void request(std::uint64_t id, const std::string& text) {
    // The longest name used here, "httpres-" with 16 digits and ".json", takes 29 characters and
    // the closing zero.
    char name[40];
    std::snprintf(name, sizeof name, "http-%016llu.json", static_cast<unsigned long long>(id));
    // Laid down whole under a name outside the pattern, then renamed: the poller never reads
    // a request half written.
    const fs::path staged = mailbox() / (std::string("staged-") + name);
    ::nuvra::testing::write_file(staged, text);
    // A rename within one folder is atomic, so the file appears under its request name with its
    // full text.
    fs::rename(staged, mailbox() / name);
  }
  // Waits up to 10 seconds (1000 steps of 10 ms) because the answer is written on another thread.
  // After that it returns an empty string, which fails the caller's comparison instead of hanging
  // the test.
  std::string answer(std::uint64_t id) {
    char name[40];
    std::snprintf(name, sizeof name, "httpres-%016llu.json", static_cast<unsigned long long>(id));
    const fs::path file = mailbox() / name;
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(file) ? ::nuvra::testing::read_file(file) : std::string();
  }
  // Builds the expected file byte for byte, in the order status, contentType, body, so a change in
  // key order or spacing fails the tests too.
  static std::string response(int status, const std::string& type, const std::string& body) {
    return R"({"status":)" + std::to_string(status) + R"(,"contentType":")" + type +
           R"(","body":")" + base64_encode(body) + R"("})";
  }
  static std::string refusal(int status, const std::string& code) {
    return response(status, "application/json", R"({"ok":false,"error":{"code":")" + code + R"("}})");
  }
  nuvra::testing::FakeOAuthServer manager_;
};

// Six requests, one per outcome: forwarded with headers, forwarded with a header dropped, route
// refused, unreadable, origin refused, body not base64. Six is below the limit of eight in flight,
// so one pass can take them all.
TEST_F(VmBridgeMailbox, APassForwardsTheAllowedRoutesAndAnswersEveryRequest) {
  fs::create_directories(mailbox());
  manager_.route("/extension/health", {200, "text/plain", "up"});
  manager_.route("/extension/pair", {201, "application/json", R"({"paired":true})"});
  request(1, json::write(bj::object{{"method", "POST"},
                                    {"path", "/extension/pair"},
                                    {"contentType", "application/json"},
                                    {"origin", "chrome-extension://abc"},
                                    {"authorization", "Bearer nxv-1"},
                                    {"body", base64_encode(R"({"code":"c"})")}}));
  // The line break would smuggle a second header into the forwarded request; the value has to
  // disappear as a whole, not just be cut at the break.
  request(2, json::write(bj::object{{"method", "GET"},
                                    {"path", "/extension/health"},
                                    {"authorization", "Bearer x\r\nInjected: 1"}}));
  request(3, json::write(bj::object{{"method", "DELETE"}, {"path", "/extension/pair"}}));
  request(4, "not json");
  request(5, json::write(bj::object{{"method", "GET"},
                                    {"path", "/extension/health"},
                                    {"origin", "https://evil.example"}}));
  // Method and path are allowed here, so the refusal can come from the body alone: "!!" is not
  // base64.
  request(6, json::write(bj::object{{"method", "POST"}, {"path", "/extension/pair"}, {"body", "!!"}}));
  ::nuvra::testing::write_file(mailbox() / "http-7.json", "left alone");

  auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Returns once the requests are handed to the pool; the answers arrive later, which is why they
  // are waited for below.
  serve_vm_bridge_mailbox(mailbox(), manager_.origin(), in_flight);

  EXPECT_EQ(answer(1), response(201, "application/json", R"({"paired":true})"));
  EXPECT_EQ(answer(2), response(200, "text/plain", "up"));
  EXPECT_EQ(answer(3), refusal(403, "vm_bridge_route_forbidden"));
  EXPECT_EQ(answer(4), refusal(400, "vm_bridge_request_invalid"));
  EXPECT_EQ(answer(5), refusal(403, "origin_not_allowed"));
  EXPECT_EQ(answer(6), refusal(400, "vm_bridge_request_invalid"));
  // The counter drops in the completion callback, after the answer file is written, so seeing the
  // answers does not yet mean that it is back at zero.
  for (int i = 0; i < 1000 && in_flight->load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(in_flight->load(), 0u);

  const auto pairs = manager_.requests_to("/extension/pair");
  // Requests 3 and 6 name the same path but are refused before anything is sent, so the manager
  // sees request 1 alone.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].method, "POST");
  // The manager gets the decoded body, not the base64 the mailbox carried.
  EXPECT_EQ(pairs[0].body, R"({"code":"c"})");
  EXPECT_EQ(pairs[0].header("authorization"), "Bearer nxv-1");
  EXPECT_EQ(pairs[0].header("origin"), "chrome-extension://abc");
  EXPECT_EQ(pairs[0].header("content-type"), "application/json");
  const auto health = manager_.requests_to("/extension/health");
  // Request 2 alone: request 5 asks for the same path but is refused for its origin.
  ASSERT_EQ(health.size(), 1u);
  // A header that would split the request is left out; the request still goes.
  EXPECT_EQ(health[0].header("authorization"), "");
  EXPECT_EQ(health[0].header("injected"), "");

  // Every request was taken; a name outside the pattern stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mailbox())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("httpres-")) left.push_back(name);
  }
  // The staged names were renamed away and the six requests removed, so the seven-byte-short name
  // "http-7.json" is all that remains besides the answers.
  EXPECT_EQ(left, (std::vector<std::string>{"http-7.json"}));
}

// The poller and the answers it starts are the shared runtime's work: once the runtime has
// stopped (the program's exit stops it before static objects go), no pass runs on.
TEST_F(VmBridgeMailbox, NoPassRunsOnceTheRuntimeHasStopped) {
  fs::create_directories(mailbox());
  manager_.route("/extension/health", {200, "text/plain", "up"});
  const std::string health = json::write(bj::object{{"method", "GET"}, {"path", "/extension/health"}});
  start_vm_browser_bridge(mailbox(), manager_.origin(), "desk-0001",
                          std::make_shared<VmBridgeControl>());
  request(1, health);
  // Proves that the poller is running before the stop; without it the check below would pass even
  // if no pass had ever run.
  EXPECT_EQ(answer(1), response(200, "text/plain", "up"));

  runtime::Runtime::shared().stop();
  request(2, health);
  // At a pause of 30 ms this is time for several passes, so a poller still alive would have taken
  // the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read before the runtime starts again, so that nothing started afterwards can influence the
  // result.
  const bool taken = !fs::exists(mailbox() / "http-0000000000000002.json");
  // The runtime is shared by the whole process, so it is started again before the check, whatever
  // that check finds.
  runtime::Runtime::shared().start();
  EXPECT_FALSE(taken) << "a pass ran after the runtime had stopped";
}

}  // namespace
}  // namespace nuvra::commands::sandbox
