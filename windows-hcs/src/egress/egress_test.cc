// Egress endpoint paths and the listener hand-over over a real egress pipe.
#include "egress/egress.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/security.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

// Thirty-two hex digits in both letter cases, the length and alphabet the paths below must match;
// the refusal cases drop, add or replace one.
const std::string kDigits = "0123456789abcdefABCDEF0123456789";

TEST(EgressEndpoint, ReadsTheProcessAndThePipeName) {
  auto plain = read_egress_endpoint("/nuvra-egress/4120-" + kDigits);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->process_id, 4120u);
  EXPECT_EQ(plain->pipe_name, "\\\\.\\pipe\\NuvraSandboxEgress-4120-" + kDigits);
  // A plus sign and a leading zero still name process 4120, and the pipe name comes out with the
  // number in plain form, so differently spelled paths reach the same pipe.
  EXPECT_EQ(read_egress_endpoint("/nuvra-egress/+4120-" + kDigits)->pipe_name, plain->pipe_name);
  EXPECT_EQ(read_egress_endpoint("/nuvra-egress/04120-" + kDigits)->pipe_name, plain->pipe_name);
  // Covers 31 digits, 33 digits, a letter past f, process 0, no process, a prefix in another case,
  // 2^32, a negative number and nothing after the prefix.
  for (const std::string& bad :
       {"/nuvra-egress/4120-" + kDigits.substr(1), "/nuvra-egress/4120-" + kDigits + "a",
        "/nuvra-egress/4120-" + kDigits.substr(1) + "g", "/nuvra-egress/0-" + kDigits,
        "/nuvra-egress/-" + kDigits, "/Nuvra-Egress/4120-" + kDigits,
        "/nuvra-egress/4294967296-" + kDigits, "/nuvra-egress/-1-" + kDigits,
        std::string("/nuvra-egress/")}) {
    EXPECT_FALSE(read_egress_endpoint(bad).has_value()) << bad;
  }
  // 4294967295 is the largest 32-bit process id; one more is among the refused paths above.
  EXPECT_TRUE(read_egress_endpoint("/nuvra-egress/4294967295-" + kDigits).has_value());
}

class EgressHandOverTest : public ::testing::Test {
 protected:
  testing::SandboxEnvironment env;
  const Uuid vm = Uuid::random_v4();
  // Taken from the parsed path, so the pipe the test creates carries the name a reader of the
  // endpoint would use.
  std::string name() { return read_egress_endpoint(path())->pipe_name; }
  // The thread playing the desktop runs inside the test, so the announced process is the test's
  // own.
  std::string path() { return "/nuvra-egress/" + std::to_string(::getpid()) + "-" + kDigits; }
};

TEST_F(EgressHandOverTest, TheAnnouncedProcessAdoptsTheListener) {
  auto listener =
      platform::HvListener::bind_listen({vm.text(), std::string(kGuestEgressService)}, 32);
  ASSERT_TRUE(listener.has_value());
  // Created before the thread starts, because the thread opens the pipe by name at once.
  auto pipe = create_owner_pipe(platform::current_user_sid(), name());
  ASSERT_TRUE(pipe.has_value()) << pipe.error().display();
  std::thread desktop([this] {
    auto client = platform::open_pipe(name());
    ASSERT_TRUE(client.has_value());
    auto received = client->receive_with_handle(platform::kProtocolInfoSize).value();
    const auto fields = platform::read_protocol_info(received.first);
    EXPECT_EQ(fields->family, 34);
    EXPECT_NE(received.second, platform::kNoHandle);
    ::close(received.second);
    EXPECT_TRUE(client->write_all("\x01").has_value());
  });
  // The hand-over blocks until the other side answers, so the desktop has to run on a second
  // thread.
  auto handed = hand_over_egress_listener(*pipe, static_cast<std::uint32_t>(::getpid()), *listener,
                                          platform::deadline_after(std::chrono::seconds(10)));
  desktop.join();
  EXPECT_TRUE(handed.has_value()) << handed.error().display();
}

TEST_F(EgressHandOverTest, RefusalsOfTheExchange) {
  // Process 1 cannot match the test's own id. The zero answer is built with an explicit length,
  // since a plain literal would become an empty string and mean closing without an answer.
  const struct {
    std::uint32_t expected_pid;
    std::string answer;  // empty: close without answering
    std::string message;
  } cases[] = {
      {1, "\x01", "egress application PID mismatch"},
      {static_cast<std::uint32_t>(::getpid()), std::string("\0", 1), "egress listener not adopted"},
      {static_cast<std::uint32_t>(::getpid()), "", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto listener =
        platform::HvListener::bind_listen({vm.text(), std::string(kGuestEgressService)}, 32);
    auto pipe = create_owner_pipe(platform::current_user_sid(), name());
    ASSERT_TRUE(pipe.has_value());
    std::thread desktop([&] {
      auto client = platform::open_pipe(name());
      ASSERT_TRUE(client.has_value());
      // The mismatch is expected from the connection alone, so this client leaves without
      // receiving or answering.
      if (c.expected_pid == 1) return;
      auto received = client->receive_with_handle(platform::kProtocolInfoSize);
      if (received) ::close(received->second);
      if (!c.answer.empty()) {
        EXPECT_TRUE(client->write_all(c.answer).has_value());
      }
    });
    auto handed = hand_over_egress_listener(*pipe, c.expected_pid, *listener,
                                            platform::deadline_after(std::chrono::seconds(10)));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // joinable thread ends the process.
    desktop.join();
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error().display(), c.message);
  }
  auto listener =
      platform::HvListener::bind_listen({vm.text(), std::string(kGuestEgressService)}, 32);
  auto pipe = create_owner_pipe(platform::current_user_sid(), name());
  // No client opens this pipe, so the 100 ms deadline ends the wait and the expected process id
  // plays no part.
  auto nobody = hand_over_egress_listener(*pipe, 7, *listener,
                                          platform::deadline_after(std::chrono::milliseconds(100)));
  EXPECT_EQ(nobody.error().kind(), IoErrorKind::kTimedOut);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
