// Router decisions that a loopback process test cannot reach: a remote peer on the work-bar
// routes, the webhook id, and the bridge hand-off.
#include "aux_bins/tavrel/router.h"

#include <gtest/gtest.h>

#include "aux_bins/tavrel/command_bridge.h"
#include "utils/record.h"

namespace nuvra::tavrel {

// Records whose keys are declared out of byte order.
struct BridgedInner {
  int d = 0;
  int c = 0;
};
NUVRA_RECORD(BridgedInner, "BridgedInner", field("d", &T::d), field("c", &T::c))
struct BridgedPair {
  int b = 0;
  BridgedInner a;
};
NUVRA_RECORD(BridgedPair, "BridgedPair", field("b", &T::b), field("a", &T::a))

namespace {

HttpRequest request(std::string method, std::string path,
                    std::map<std::string, std::string, std::less<>> headers = {},
                    std::string body = "") {
  return HttpRequest{.method = std::move(method),
                     .path = std::move(path),
                     .headers = std::move(headers),
                     .body = std::move(body)};
}

TEST(RouterTest, WorkBarNeedsALoopbackPeer) {
  ServiceConfig config{.work_bar_token = "wb"};
  HttpRequest r =
      request("POST", "/native/work-bar/attention", {{"authorization", "Bearer wb"}}, "{}");
  EXPECT_TRUE(is_work_bar_request(r, {.peer = "127.0.0.1:1", .peer_is_loopback = true}, config));
  EXPECT_FALSE(is_work_bar_request(r, {.peer = "10.0.0.2:1", .peer_is_loopback = false}, config));
  EXPECT_FALSE(is_work_bar_request(r, {.peer_is_loopback = true}, ServiceConfig{}));
  RouteDecision remote =
      route_tavrel_request(r, {.peer = "10.0.0.2:1", .peer_is_loopback = false}, config);
  ASSERT_TRUE(std::holds_alternative<std::string>(remote));
  EXPECT_TRUE(std::get<std::string>(remote).ends_with("native Work Bar credential required"));
}

TEST(RouterTest, ChannelWebhookIds) {
  EXPECT_EQ(channel_webhook_id("/channels/Foo_Bar/webhook"), "foo-bar");
  EXPECT_EQ(channel_webhook_id("/channels//x//webhook"), "x");
  EXPECT_EQ(channel_webhook_id("/channels//webhook"), std::nullopt);
  EXPECT_EQ(channel_webhook_id("/channels/a/b/webhook"), std::nullopt);
  EXPECT_EQ(channel_webhook_id("/channels/x/webhooks"), std::nullopt);
}

TEST(RouterTest, BridgeCallsCarryNameArgumentsAndCors) {
  ServiceConfig config{.allowed_origins = {"http://localhost:1420"}};
  HttpRequest empty =
      request("POST", "/__api/workflow_list", {{"origin", "http://localhost:1420"}});
  RouteDecision decision = route_tavrel_request(empty, {.peer_is_loopback = true}, config);
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(decision));
  const BridgeCall& call = std::get<BridgeCall>(decision);
  EXPECT_EQ(call.command, "workflow_list");
  EXPECT_EQ(call.args, boost::json::value(boost::json::object()));
  ASSERT_EQ(call.cors.size(), 2u);
  EXPECT_EQ(call.cors[0].second, "http://localhost:1420");

  HttpRequest broken = request("POST", "/__api/x", {}, "{");
  RouteDecision dropped = route_tavrel_request(broken, {.peer_is_loopback = true}, config);
  ASSERT_TRUE(std::holds_alternative<DropConnection>(dropped));
  EXPECT_TRUE(std::get<DropConnection>(dropped).error.starts_with("invalid json body: "));
}

TEST(RouterTest, BridgeAnswers) {
  // A free value answers with its keys sorted, a record in its own field order.
  EXPECT_EQ(bridge_answer(as_ordered(Result<boost::json::value>(boost::json::object{
                              {"b", 1}, {"a", boost::json::object{{"d", 3}, {"c", 4}}}})),
                          {}),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 25\r\nContent-Type: "
            "application/json; charset=utf-8\r\n\r\n{\"a\":{\"c\":4,\"d\":3},\"b\":1}");
  const BridgedPair pair{.b = 1, .a = {.d = 3, .c = 4}};
  EXPECT_EQ(bridge_answer(as_ordered(Result<BridgedPair>(pair)), {}),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 25\r\nContent-Type: "
            "application/json; charset=utf-8\r\n\r\n{\"b\":1,\"a\":{\"d\":3,\"c\":4}}");
  EXPECT_EQ(bridge_answer(fail("boom"), {{"Vary", "Origin"}}),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: "
            "4\r\nContent-Type: text/plain; charset=utf-8\r\nVary: Origin\r\n\r\nboom");
}

}  // namespace
}  // namespace nuvra::tavrel
