// The refusing state's two fixed frames and its exchange with clients that behave and clients
// that do not.
#include "admission/admission.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/stream_socket.h"
#include "proto/sandbox_protocol.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;

// The lengths are spelled out because the strings begin with zero bytes: the payload here is 0x37
// = 55 bytes, and the one below is 0x38 = 56.
const std::string kUnavailableFrame =
    std::string("\0\0\0\x37", 4) + R"({"code":"workspace_sandbox_unavailable","kind":"error"})";
const std::string kFailedFrame =
    std::string("\0\0\0\x38", 4) + R"({"code":"sandbox_helper_protocol_failed","kind":"error"})";

// A request the decoder accepts, with the time-out and the output budget exactly at their limits,
// so that adding 1 to either makes it refused.
bj::object admitted_request() {
  return bj::parse(R"({"kind":"setup","version":2,"run_ref":"r","image_digest":")" +
                   std::string(64, 'b') +
                   R"(","architecture":"x86_64","sandbox_image_store_root":"/s/runtime/sandbox-vm",
      "host_workspace_path":"/w","workspace_identity":"i","policy_id":"p",
      "guest_command":{"workspace_root":"/workspace","cwd":".","executable":"git","argv":[],
        "timeout_ms":43200000,"output_budget_bytes":1048576},
      "readonly_dependency_roots":[],"readonly_hardlinked_files":[]})")
      .as_object();
}

// Puts the length header in front of the serialized JSON.
std::string framed(const bj::value& v) { return proto::frame_bytes(bj::serialize(v)); }

// Each refused request starts from the accepted one and is changed in one respect, so the failure
// can be put down to that change. "not json" has a correct length header and fails on its content.
TEST(FixedHelperErrorFrame, TwoFramesByteForByte) {
  bj::object ok = admitted_request();
  bj::object v1 = ok;
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  bj::object long_timeout = ok;
  long_timeout["guest_command"].as_object()["timeout_ms"] = 43'200'001;
  bj::object big_budget = ok;
  big_budget["guest_command"].as_object()["output_budget_bytes"] = 1'048'577;
  bj::object tool = ok;
  tool["policy_id"] = "chat-shell-v1";
  const struct {
    std::string frame;
    const std::string* expected;
  } cases[] = {
      {framed(ok), &kUnavailableFrame},    {proto::frame_bytes("not json"), &kFailedFrame},
      {framed(v1), &kFailedFrame},         {framed(long_timeout), &kFailedFrame},
      {framed(big_budget), &kFailedFrame}, {framed(tool), &kFailedFrame},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_helper_error_frame(c.frame), *c.expected);
}

// The client reads on its own thread because the service call does not return until the client has
// closed after the answer.
TEST(RefusalExchange, AnswersAWholeFrameAndWaitsForTheClient) {
  auto [client, service] = platform::stream_socket_pair().value();
  ASSERT_TRUE(client.write_all(framed(admitted_request())).has_value());
  std::thread close_after_answer([&client = client] {
    std::string answer(kUnavailableFrame.size(), '\0');
    ASSERT_TRUE(client.read_exact(answer.data(), answer.size()).has_value());
    EXPECT_EQ(answer, kUnavailableFrame);
    client.close();
  });
  EXPECT_TRUE(refuse_setup_connection(service, platform::deadline_after(std::chrono::seconds(5)))
                  .has_value());
  close_after_answer.join();
}

// The lengths are 0, then 0x00100001 = 1,048,577, then the letters "NUVR" read as a number above
// 1.3 billion.
TEST(RefusalExchange, BadLengthsGetNothing) {
  for (const std::string& header : {std::string("\0\0\0\0", 4), std::string("\0\x10\0\x01", 4),
                                    std::string("NUVR\0\0\0\x01", 8)}) {
    auto [client, service] = platform::stream_socket_pair().value();
    ASSERT_TRUE(client.write_all(header).has_value());
    auto refused =
        refuse_setup_connection(service, platform::deadline_after(std::chrono::seconds(5)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid setup size");
    // Nothing waiting on the client's side shows that the refusal was silent.
    EXPECT_EQ(client.available().value(), 0u);
  }
}

// The header promises 16 bytes that never come while the client stays open, so the payload read
// ends by the deadline and not by a close. The limit of 200 ms keeps the test short.
TEST(RefusalExchange, AQuietClientRunsOutOfTime) {
  auto [client, service] = platform::stream_socket_pair().value();
  ASSERT_TRUE(client.write_all(std::string("\0\0\0\x10", 4)).has_value());
  auto refused =
      refuse_setup_connection(service, platform::deadline_after(std::chrono::milliseconds(200)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::kTimedOut);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
