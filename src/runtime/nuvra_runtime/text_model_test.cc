// The text-model client: failure texts and their classification, request building, reply
// readers, the stream contract over a real exchange with the fake server, failover, the 409
// settlement retry and cancellation of each wait.
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_stream.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Dereferences the parse result without looking at it first, so the text must be valid JSON. That
// holds for the literals below and for request bodies captured by the fake server.
bj::value parse(std::string_view text) { return *json::parse(text); }

// Kind, retryability and stage are all read back out of the failure string itself, so its wording
// is an interface: rewording a message can change whether another route is tried. The structured
// form is `nuvra_model_failure:<stage>:<kind>|<detail>`, and the bar is part of what makes it
// count as structured.
TEST(ModelFailureTexts, ClassifyByTheCompiledContract) {
  struct Case {
    std::string text;
    std::string kind;
    bool retryable;
    std::string stage;
  };
  // The stage matters as much as the kind. The first two rows are both "timeout", yet the one at
  // "stream_read" must not be retried and the one at "request" may be. Likewise the two
  // tool_choice rows are both "unknown" with status 400, and the word "required" alone turns the
  // second answer into a retryable one.
  const std::vector<Case> cases = {
      {model_failure_text("stream_read", "timeout", "x"), "timeout", false, "stream_read"},
      {model_failure_text("request", "timeout", "x"), "timeout", true, "request"},
      // Without a bar or with an unknown stage the text is legacy: the phrase gives the kind,
      // and no legacy retry rule holds.
      {"nuvra_model_failure:request:timeout no bar timeout", "timeout", false, "request"},
      {"nuvra_model_failure:bogus:timeout|x", "timeout", false, "request"},
      {"model_input_journal_failed: canonical journal unavailable", "model_input_journal_failed",
       false, "request"},
      {"Nuvra Runtime text model returned HTTP 503: body", "server", true, "http_response"},
      {"Nuvra Runtime text model returned HTTP 418: rate limit", "rate_or_quota", false,
       "http_response"},
      {"Nuvra Runtime text model returned HTTP 400: tool_choice required not supported", "unknown",
       true, "http_response"},
      {"Nuvra Runtime text model returned HTTP 400: tool_choice not supported", "unknown", false,
       "http_response"},
      {"CONNECTED_BUT_UNSUPPORTED:x", "connected_but_unsupported", true, "admission"},
      {"connected_but_unsupported:x returned HTTP 400: y", "connected_but_unsupported", true,
       "admission"},
      {"Call Nuvra Runtime text model FAILED", "network", true, "request"},
      {"Call nuvra runtime text model failed returned HTTP 401: x", "authentication_expired", true,
       "http_response"},
      {"x returned HTTP abc", "unknown", false, "request"},
  };
  // Rows with both a legacy phrase and a status show the precedence: "Call ... failed" by itself
  // is "network" at stage "request", but with "returned HTTP 401" added it becomes
  // "authentication_expired" at stage "http_response". The prefix "connected_but_unsupported:"
  // outranks even a status and keeps stage "admission".
  for (const auto& c : cases) {
    EXPECT_EQ(model_failure_kind(c.text), c.kind) << c.text;
    // The status comes from the same text as the kind. For "returned HTTP abc" there are no digits
    // to read, so that row also covers classification without a usable status.
    EXPECT_EQ(is_retryable_model_failure(c.text, parse_http_status(c.text)), c.retryable) << c.text;
    EXPECT_EQ(failure_stage(c.text), c.stage) << c.text;
  }
  // A kind missing from the table yields the "unknown" spec instead of a failure, so a caller can
  // look up whatever kind it was given.
  EXPECT_EQ(model_error_spec("no_such_kind").ui_code, "unknown");
  EXPECT_EQ(parse_http_status("returned HTTP 429: x"), 429);
}

// The pointers follow RFC 6901: `~1` stands for a slash and `~0` for a tilde inside a key. So
// "/a/b~1c/1/~0d" goes through key "a", key "b/c", array element 1 and key "~d", and ends at true.
TEST(JsonPointer, FollowsTheEscapesAndArrayIndexRules) {
  const bj::value v = parse(R"({"a":{"b/c":[10,{"~d":true}],"":{"x":1}},"n":null})");
  // The rows that find nothing cover an index with a leading zero, an index equal to the array's
  // length, the "-" index, an unknown escape, a step below a null, and a pointer that does not
  // begin with a slash. An empty token is not among them: "/a//x" goes through the member whose
  // key is "".
  struct Case {
    const char* pointer;
    const char* expected;  // nullptr: nothing there
  } cases[] = {
      {"", R"({"a":{"":{"x":1},"b/c":[10,{"~d":true}]},"n":null})"},
      {"/a/b~1c/0", "10"},
      {"/a/b~1c/1/~0d", "true"},
      {"/a//x", "1"},
      {"/n", "null"},
      {"/a/b~1c/01", nullptr},
      {"/a/b~1c/2", nullptr},
      {"/a/b~1c/-", nullptr},
      {"/a/b~2c", nullptr},
      {"/n/x", nullptr},
      {"a", nullptr},
  };
  for (const auto& c : cases) {
    const bj::value* found = json_at(v, c.pointer);
    if (c.expected == nullptr) {
      // A missing place and a JSON null are different answers: "/n" must give a pointer to a null
      // value, while "/n/x" gives no pointer at all.
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      // The writer puts keys in sorted order, as the empty pointer's row shows: "" is written
      // before "b/c" although the input has them the other way round. Expected texts have to be
      // spelled in that order.
      EXPECT_EQ(json::write(*found), c.expected) << c.pointer;
    }
  }
}

// The limit is 1024 characters of detail, with the prefix not counted. The ASCII case alone could
// not tell characters from bytes, which is why a two-byte character is tried as well.
TEST(ModelFailureTexts, DetailIsCutToCharactersNotBytes) {
  const std::string detail(1500, 'a');
  EXPECT_EQ(model_failure_text("request", "timeout", detail).size(),
            std::string("nuvra_model_failure:request:timeout|").size() + 1024);
  std::string wide;
  // Two bytes are appended for one character, so 1100 rounds give 2200 bytes. Cut to 1024
  // characters that leaves 2048 bytes; a limit in bytes would have left 1024, and an odd one could
  // split a character.
  for (int i = 0; i < 1100; ++i) wide += "\xC3\xA9";
  const std::string cut = model_failure_text("request", "timeout", wide);
  EXPECT_EQ(cut.size(), std::string("nuvra_model_failure:request:timeout|").size() + 2048);
}

// An HTTP failure text carries a small JSON object after "providerHttpFailure=" and then an
// excerpt of the body. The error code is lifted out of the provider's body, the request id comes
// from the caller, and both must be acceptable before they appear in the object.
TEST(ModelFailureTexts, HttpFailureCarriesOnlySafeDiagnostics) {
  const std::string text = format_provider_http_failure(
      "text model", 401, std::string("req-1"),
      R"({"error":{"code":"invalid_api_key","message":"key sk-live-123 rejected"}})");
  // Just the start is compared. The code precedes the request id in the object, and a space
  // separates the object from whatever follows it.
  EXPECT_TRUE(text.starts_with(
      R"(Nuvra Runtime text model returned HTTP 401: providerHttpFailure={"providerErrorCode":)"
      R"("invalid_api_key","providerRequestId":"req-1"} )"))
      << text;
  // A body that is not JSON offers no code, and with no request id the object is left empty but
  // still written. The excerpt keeps 500 of the 2000 characters.
  const std::string long_body(2000, 'z');
  const std::string plain =
      format_provider_http_failure("text model", 500, std::nullopt, long_body);
  EXPECT_EQ(plain, "Nuvra Runtime text model returned HTTP 500: providerHttpFailure={} " +
                       std::string(500, 'z'));
  // Request ids that look like credentials are refused whatever their case, as "bearer:" and "SK-"
  // show, and so are a leading hyphen and an empty id. Further down, 129 characters is too long,
  // while letters and digits with dots, underscores and colons pass unchanged.
  for (std::string_view id : {std::string_view("bearer:abc"), std::string_view("SK-abc"),
                              std::string_view("-abc"), std::string_view("")}) {
    EXPECT_FALSE(sanitize_provider_request_id(id)) << id;
  }
  EXPECT_FALSE(sanitize_provider_request_id(std::string(129, 'a')));
  EXPECT_EQ(sanitize_provider_request_id("a1.b_c:d"), "a1.b_c:d");
  // Both header names are accepted, with "x-request-id" taking precedence over "request-id".
  HeaderMap headers{{"x-request-id", "first"}, {"request-id", "second"}};
  EXPECT_EQ(response_request_id(headers), "first");
  headers["x-request-id"] = "bad\nvalue";
  // An unacceptable value in the preferred header ends the search: the good "second" under
  // "request-id" is not used in its place.
  EXPECT_FALSE(response_request_id(headers));
  // Removing the marker and its object leaves the spaces on both sides, hence two between "a" and
  // "b". When the object has no closing brace its end cannot be found, and the text is returned
  // unchanged.
  EXPECT_EQ(strip_provider_http_failure(R"(a providerHttpFailure={"x":1} b)"), "a  b");
  EXPECT_EQ(strip_provider_http_failure(R"(a providerHttpFailure={"x": b)"),
            R"(a providerHttpFailure={"x": b)");
}

TEST(TextModelRequest, BodiesUrlsAndToolNames) {
  // Function names cannot hold a dot, so a name whose one special character is a dot has it turned
  // into an underscore, after trimming. A name that holds an underscore or a hyphen takes the v2
  // prefix and escapes instead, `_u`, `_h` and `_d` for underscore, hyphen and dot. Otherwise
  // "web.search" and "web_search" would become the same function.
  EXPECT_EQ(tool_function_name(" web.search "), "nuvra_tool__web_search");
  EXPECT_EQ(tool_function_name("web_search"), "nuvra_tool_v2__web_usearch");
  EXPECT_EQ(tool_function_name("a-b.c_d"), "nuvra_tool_v2__a_hb_dc_ud");

  TextModelRoute route;
  route.model = "m";
  route.requested_model = "m";
  route.api_key = "k";
  route.base_url = "http://h/v1/";
  // The base's trailing slash is absorbed, so the path does not get a double slash.
  EXPECT_EQ(build_text_model_http_request(route)->url, "http://h/v1/chat/completions");
  route.protocol = ModelProtocol::kResponses;
  // For the Responses protocol the base is trimmed first. One already ending in "/codex" gets
  // "/responses" alone; a base without it gets "/codex/responses", as the next case shows.
  route.base_url = " http://h/codex ";
  EXPECT_EQ(build_text_model_http_request(route)->url, "http://h/codex/responses");
  route.base_url = "http://h/v1";
  EXPECT_EQ(build_text_model_http_request(route)->url, "http://h/v1/codex/responses");
  // With the route's default reasoning mode the body has no "reasoning" member, so the provider's
  // own default applies. "stream_options" stays out of a Responses body too.
  const bj::object responses = build_request_body(route, "p", std::nullopt);
  EXPECT_FALSE(responses.contains("reasoning"));
  EXPECT_FALSE(responses.contains("stream_options"));

  // Provider and model are written in mixed case on purpose: recognition must not depend on it.
  // The copy also has its protocol set back, since `route` was switched to Responses above.
  TextModelRoute deepseek = route;
  deepseek.protocol = ModelProtocol::kChatCompletions;
  deepseek.provider_id = "DeepSeek-Official";
  deepseek.model = "DeepSeek-V4-Pro";
  deepseek.reasoning_mode = ReasoningMode::kLight;
  EXPECT_EQ(build_request_body(deepseek, "p", std::nullopt).at("thinking"),
            parse(R"({"type":"disabled"})"));
  // Even with reasoning enabled, "thinking" goes out as disabled here, because this request forces
  // a tool call. Forcing shows in "tool_choice", which names the one function offered instead of
  // leaving the choice to the model.
  deepseek.reasoning_mode = ReasoningMode::kEnabled;
  ModelToolRequest tools{{{"web.search", "Search", "Finds.", bj::object()}}, true};
  const bj::object with_tools = build_request_body(deepseek, "p", tools);
  EXPECT_EQ(with_tools.at("thinking"), parse(R"({"type":"disabled"})"));
  EXPECT_EQ(with_tools.at("tool_choice"),
            parse(R"({"type":"function","function":{"name":"nuvra_tool__web_search"}})"));
  // The description joins title, original tool id and description, adding a full stop after the
  // title. It keeps "web.search" readable for the model although the function's own name has lost
  // the dot.
  EXPECT_EQ(with_tools.at("tools").at(0).at("function").at("description"),
            "Search. Nuvra-owned tool id: web.search. Finds.");

  // A device key of the product cloud goes to the cloud only, never to another gateway.
  route.protocol = ModelProtocol::kChatCompletions;
  route.api_key = "nvk_device_0123456789";
  EXPECT_EQ(build_text_model_http_request(route).error().text(),
            "cloud_gateway_credential_mismatch");
  // The prefix "nvk_" is not enough to make a device key, so this one may go to another gateway.
  route.api_key = "nvk_plain_key";
  EXPECT_TRUE(build_text_model_http_request(route));

  // An absent key is reported when the request is built, before anything could be sent.
  route.api_key.reset();
  EXPECT_EQ(build_text_model_http_request(route).error().text(),
            "Nuvra Runtime text model API key is missing");
}

// Routes share one HTTP client only when time-out, loopback base, local-provider endpoint and
// product-cloud base all agree: a loopback route never takes a client made for a remote one, nor
// the other way round.
TEST(TextModelRequest, RoutesShareAnHttpClientOnlyWhenTheirKeysMatch) {
  // The base route of this test; the others are copies that differ in one respect, so a differing
  // key can be put down to that respect.
  TextModelRoute remote;
  remote.timeout_ms = 123457;  // a time-out no other test here uses
  remote.base_url = "https://models.example/v1";
  TextModelRoute loopback = remote;
  // Upper case in the host must not hide that it is the local machine.
  loopback.base_url = "http://LOCALHOST:8080/v1";
  TextModelRoute cloud = remote;
  cloud.base_url = product_cloud_v1_base();
  // The first take for a key reports that no client existed and leaves one behind; the second take
  // reports that it was found. The order of these calls is therefore part of the test, and the
  // loopback and cloud routes must each miss once before they can hit.
  EXPECT_FALSE(take_model_http_client(model_http_client_key(remote)));
  EXPECT_TRUE(take_model_http_client(model_http_client_key(remote)));
  EXPECT_FALSE(take_model_http_client(model_http_client_key(loopback)));
  EXPECT_FALSE(take_model_http_client(model_http_client_key(cloud)));
  EXPECT_TRUE(take_model_http_client(model_http_client_key(loopback)));

  // Loopback covers the whole 127.x range, the bracketed IPv6 form and "localhost" in any case.
  // The host is compared as a whole, so "localhost.example" is remote, as is a private network
  // address. A base that cannot be read as a URL counts as not loopback.
  const struct {
    const char* base;
    bool loopback;
  } cases[] = {{"http://127.5.0.1:9/v1", true},     {"http://[::1]:9/v1", true},
               {"https://LocalHost/x", true},       {"http://localhost.example/v1", false},
               {"http://10.0.0.2:11434/v1", false}, {"not a url", false}};
  for (const auto& c : cases) {
    TextModelRoute r = remote;
    r.base_url = c.base;
    EXPECT_EQ(model_http_client_key(r).loopback_base, c.loopback) << c.base;
  }

  // A local provider's endpoint has a client of its own; the registry is asked only for a
  // route that names its provider, and with none installed no endpoint is a local provider's.
  TextModelRoute lan = remote;
  // The key is computed once before a lookup is installed, to show that the address and provider
  // alone do not mark an endpoint as local.
  lan.base_url = "http://10.0.0.2:11434/v1";
  lan.provider_id = "ollama";
  EXPECT_FALSE(model_http_client_key(lan).local_provider_endpoint);
  std::vector<std::string> asked;
  // The lookup is shared by the whole process and this lambda refers to the local `asked`, so it
  // has to be taken out again before the test returns.
  install_local_provider_endpoint_lookup([&](std::string_view provider, std::string_view base) {
    asked.push_back(std::string(provider) + " " + std::string(base));
    return provider == "ollama" && base == "http://10.0.0.2:11434/v1";
  });
  TextModelRoute other = lan;
  other.provider_id = "lan-models";
  TextModelRoute unnamed = lan;
  unnamed.provider_id.reset();
  EXPECT_TRUE(model_http_client_key(lan).local_provider_endpoint);
  EXPECT_FALSE(model_http_client_key(other).local_provider_endpoint);
  EXPECT_FALSE(model_http_client_key(unnamed).local_provider_endpoint);
  // Two entries for three keys: the unnamed route was not asked about. This comparison must stay
  // ahead of the takes below, because computing their keys asks the lookup again and makes the
  // list longer.
  EXPECT_EQ(asked, (std::vector<std::string>{"ollama http://10.0.0.2:11434/v1",
                                             "lan-models http://10.0.0.2:11434/v1"}));
  // Another provider at the same address shares the remote route's client.
  EXPECT_TRUE(take_model_http_client(model_http_client_key(other)));
  // Timeout and address are the same as the route just above; the local-endpoint mark alone
  // separates the two keys, so this take finds no client the first time.
  EXPECT_FALSE(take_model_http_client(model_http_client_key(lan)));
  EXPECT_TRUE(take_model_http_client(model_http_client_key(lan)));
  // Later tests would otherwise call a lambda whose captured vector no longer exists.
  install_local_provider_endpoint_lookup(nullptr);
}

TEST(TextModelReply, ReadersFollowTheReplyRules) {
  // `\q` is not a JSON escape, yet the reply is still read: the backslash is kept as an ordinary
  // character. Text that is not JSON at all, such as "nope", remains an error.
  EXPECT_EQ(parse_model_response_json(R"({"a":"x\qy"})", "text model response")->at("a"), "x\\qy");
  EXPECT_TRUE(parse_model_response_json("nope", "text model response")
                  .error()
                  .text()
                  .starts_with("Parse Nuvra Runtime text model response failed: "));
  struct Case {
    std::string body;
    std::string error_start;  // empty: success
  };
  // A finish reason of "length" fails the reply although text is present, and text of spaces
  // counts as none. The tool call's arguments "[1]" are valid JSON but not an object, which makes
  // the call incomplete. The last body has no choices at all: a top-level "output_text" is enough,
  // and it is trimmed.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})",
       "nuvra_model_failure:response_validation:output_truncated|"},
      {R"({"choices":[{"message":{"content":"  "},"finish_reason":"stop"}]})",
       "nuvra_model_failure:response_validation:empty_response|"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       "nuvra_model_failure:response_validation:incomplete_response|"},
      {R"({"output_text":"  hi  "})", ""},
  };
  for (const auto& c : cases) {
    auto reply = extract_text_model_reply(parse(c.body));
    if (c.error_start.empty()) {
      ASSERT_TRUE(reply) << c.body;
      EXPECT_EQ(reply->text, "hi");
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_TRUE(reply.error().text().starts_with(c.error_start)) << reply.error().text();
    }
  }
  // A total the provider did not send stays absent. It is not worked out as 10 + 5, so callers can
  // tell a reported figure from a missing one.
  auto usage = extract_text_model_reply(parse(
      R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5}})"));
  EXPECT_EQ(usage->input_tokens, 10u);
  EXPECT_EQ(usage->output_tokens, 5u);
  EXPECT_FALSE(usage->total_tokens);
}

// Gives each test a server of its own and a route that points to it. Queued replies are handed out
// in the order they were pushed, one per request, so a test must push as many as the requests it
// expects, and the server's request list shows what was really sent.
class FakeServerTest : public ::testing::Test {
 protected:
  // Cooldowns outlive a single call and are kept outside the fixture. Without clearing them, a 429
  // in one test could make the next one skip its route.
  void SetUp() override { clear_route_cooldowns(); }
  // Every route built here has the same model, provider and key, so a test that needs two
  // distinguishable routes must change the model itself.
  TextModelRoute route(ModelProtocol protocol = ModelProtocol::kChatCompletions) const {
    TextModelRoute r;
    r.model = "m";
    r.requested_model = "m";
    r.provider_id = "fake";
    r.api_key = "k";
    r.base_url = server_.base_url();
    r.protocol = protocol;
    // A fresh flag for each call, but held by shared pointer: a copy of the route shares the flag,
    // so cancelling one cancels the other.
    r.cancellation = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  // Streams on exactly one route, without failover or cooldown, so a test sees the failure of that
  // exchange unaltered. `deltas` may be null when the pieces of text do not matter.
  Result<TextModelReply> stream(const TextModelRoute& r,
                                std::vector<std::string>* deltas = nullptr) {
    return stream_text_model_turn(
        r, build_request_body(r, "p", std::nullopt), [&](const TextModelStreamEvent& e) -> Status {
          // Other kinds of event are accepted and dropped. Returning success for them too matters,
          // as the sink's status is the stream's means of hearing that its reader has failed.
          if (deltas && e.kind == TextModelStreamEvent::Kind::kTextDelta) {
            deltas->push_back(e.text);
          }
          return {};
        });
  }
  FakeModelServer server_;
};

// A stream can arrive whole at the HTTP level and still break the contract. These cases do so, and
// each must end in a failure even where usable text came first.
TEST_F(FakeServerTest, StreamContractFailures) {
  struct Case {
    std::string name;
    ModelProtocol protocol;
    std::vector<std::string> pieces;
    std::string expected;  // a substring of the failure
  };
  // Text before the fault does not save a turn: "a" followed by two different finish reasons is
  // incomplete, and "a" followed by "length" is truncated. In the Responses cases, a function call
  // announced at output index 2 is still open when the answer completes, and a "completed" event
  // whose status says "in_progress" contradicts itself. A failed event passes the provider's own
  // code on as the failure's kind.
  const std::vector<Case> cases = {
      {"conflicting finish",
       ModelProtocol::kChatCompletions,
       {FakeModelServer::chat_delta("a"), FakeModelServer::chat_finish("tool_calls"),
        FakeModelServer::chat_finish("stop"), FakeModelServer::sse_done()},
       "incomplete_response|"},
      {"length",
       ModelProtocol::kChatCompletions,
       {FakeModelServer::chat_delta("a"), FakeModelServer::chat_finish("length")},
       "output_truncated|"},
      {"malformed",
       ModelProtocol::kChatCompletions,
       {"data: {oops\n\n"},
       "nuvra_model_failure:stream_decode:sse_malformed|Malformed model stream event"},
      {"bad tool index",
       ModelProtocol::kChatCompletions,
       {FakeModelServer::sse(R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})")},
       "incomplete_response|"},
      {"tool calls not an array",
       ModelProtocol::kChatCompletions,
       {FakeModelServer::sse(R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})")},
       R"("lastEvent":"tool_delta","messageEvents":0)"},
      {"pending tool item",
       ModelProtocol::kResponses,
       {FakeModelServer::sse(
            R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call"}})"),
        FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"x"})"),
        FakeModelServer::sse(R"({"type":"response.completed","response":{"status":"completed"}})")},
       "incomplete_response|"},
      {"in progress",
       ModelProtocol::kResponses,
       {FakeModelServer::sse(
           R"({"type":"response.completed","response":{"status":"in_progress"}})")},
       "incomplete_response|"},
      {"failed event",
       ModelProtocol::kResponses,
       {FakeModelServer::sse(
           R"({"type":"response.failed","response":{"error":{"code":"context_length_exceeded"}}})")},
       "nuvra_model_failure:provider_event:context_length_exceeded|Codex Responses stream failed"},
  };
  for (const auto& c : cases) {
    FakeModelReply reply;
    reply.pieces = c.pieces;
    server_.push(reply);
    auto result = stream(route(c.protocol));
    ASSERT_FALSE(result) << c.name;
    // A substring is sought because most of these texts go on with counters of the stream, which
    // are not the point of the case.
    EXPECT_NE(result.error().text().find(c.expected), std::string::npos)
        << c.name << ": " << result.error().text();
  }
}

// One tool-call delta: the index must be a non-negative integer, each member of its type; the
// id and name are trimmed to none when blank, the argument fragment kept as it came.
TEST(ToolCallDeltas, ReadOrRefuseWithTheValidationFailure) {
  // One message serves both a bad index and a wrongly typed member, so a refusal does not say
  // which of the two it was.
  const std::string refused =
      "nuvra_model_failure:response_validation:incomplete_response|"
      "Model tool delta has an invalid index or field type";
  struct Case {
    std::string element;
    std::string expected;  // "index|id|name|arguments" with "-" for none, or the failure
  };
  // The index must be a JSON integer: 1.0 is refused although its value is whole, and so is a
  // missing index. Null members count as absent. Blank id and name become none, but a blank
  // argument fragment is kept, since fragments are joined later and a space may lie inside a
  // string.
  const std::vector<Case> cases = {
      {R"({"index":2})", "2|-|-|"},
      {R"({"index":1.0})", refused},
      {R"({"index":-1})", refused},
      {R"({"index":"0"})", refused},
      {R"({"id":"a"})", refused},
      {R"([0])", refused},
      {R"({"index":0,"function":"f"})", refused},
      {R"({"index":0,"id":7})", refused},
      {R"({"index":0,"function":{"name":1}})", refused},
      {R"({"index":0,"function":{"arguments":{}}})", refused},
      {R"({"index":0,"id":"  ","function":{"arguments":" "}})", "0|-|-| "},
      {R"({"index":3,"id":null,"function":null})", "3|-|-|"},
      {R"({"index":1,"id":" c1 ","function":{"name":" f ","arguments":"{\"q\":"}})",
       "1|c1|f|{\"q\":"},
      {R"({"index":1,"function":{"name":null,"arguments":null}})", "1|-|-|"},
  };
  for (const Case& c : cases) {
    auto d = parse_tool_call_delta(parse(c.element));
    // Flattens either outcome to one string. With index 1, id " c1 ", name " f " and the fragment
    // `{"q":`, the result is `1|c1|f|{"q":`, trimmed in the middle fields and untouched in the
    // last.
    const std::string got = d ? std::to_string(d->index) + "|" + d->id.value_or("-") + "|" +
                                    d->name.value_or("-") + "|" + d->arguments
                              : d.error().text();
    EXPECT_EQ(got, c.expected) << c.element;
  }
}

TEST_F(FakeServerTest, StreamedRequestRefusesBeforeSendingAndPicksTheProtocolsBody) {
  TextModelRoute cancelled = route(ModelProtocol::kResponses);
  // The flag is set before the call, so this covers a request that is already cancelled when it
  // starts, not one interrupted on its way.
  cancelled.cancellation->store(true);
  TextModelRoute unsupported = route(ModelProtocol::kUnsupported);
  unsupported.protocol_name = "grpc-stream";
  const std::pair<TextModelRoute, std::string> refusals[] = {
      {cancelled, "Nuvra Runtime model request cancelled"},
      {unsupported, "connected_but_unsupported:grpc-stream"},
  };
  for (const auto& [r, text] : refusals) {
    auto result = stream_text_model_request(r, "p", std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), text);
  }
  // No reply was pushed for the refusals, and none is needed: both must be decided before a
  // connection is used.
  EXPECT_TRUE(server_.requests().empty());

  FakeModelReply responses;
  responses.pieces = {
      FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"hi"})"),
      FakeModelServer::sse(R"({"type":"response.completed","response":{"status":"completed"}})")};
  server_.push(responses);
  auto answered =
      stream_text_model_request(route(ModelProtocol::kResponses), "p", std::nullopt, true);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->text, "hi");
  FakeModelReply chat;
  chat.pieces = {FakeModelServer::chat_delta("yo"), FakeModelServer::chat_finish("stop"),
                 FakeModelServer::sse_done()};
  server_.push(chat);
  auto chatted =
      stream_text_model_request(route(ModelProtocol::kChatCompletions), "p", std::nullopt, false);
  ASSERT_TRUE(chatted) << chatted.error().text();
  EXPECT_EQ(chatted->text, "yo");
  // The list is cumulative and in order of arrival. Two entries confirm that the refusals above
  // added nothing and that each accepted call sent one request.
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].target.ends_with("/responses")) << sent[0].target;
  // In a Responses body JSON mode is found under text.format, whereas a chat body has it under
  // "response_format". The `true` passed as last argument is what asks for it.
  EXPECT_EQ(parse(sent[0].body).at("text").at("format").at("type"), "json_object");
  EXPECT_TRUE(sent[1].target.ends_with("/chat/completions")) << sent[1].target;
}

TEST_F(FakeServerTest, EndMarkerWithoutSpaceAndTrailingWhiteSpace) {
  FakeModelReply reply;
  // Covers the loose forms of an event line: no space after the colon, CRLF line ends, white space
  // around the end marker, and no blank line after it. Missing the marker would make a finished
  // answer look broken off.
  reply.pieces = {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n",
                  FakeModelServer::chat_finish("stop"), "  data:[DONE]  \r\n"};
  server_.push(reply);
  std::vector<std::string> deltas;
  auto result = stream(route(), &deltas);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "a");
  // The hand-written chunk has no usage, so the 5 can come from the fake server's finish chunk
  // alone.
  EXPECT_EQ(result->total_tokens, 5u);
}

// The members of a chunk's first choice and of its usage, as the stream reads and counts them:
// a stream without text fails, and its failure carries the counts.
TEST_F(FakeServerTest, ChunkMembersAreReadFromTheFirstChoiceAndTheUsage) {
  // Written out here because the fake server's own finish chunk brings a total with it. Sent last,
  // that usage would replace the figures the second half of the test has just supplied.
  const std::string finish =
      FakeModelServer::sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;  // substrings of the failure
  };
  // The counters describe the data chunks and leave the end marker out: finish plus usage makes
  // "dataEvents" 2, and "lastEvent" still names the chunk before the marker. In the last case the
  // text "x" sits in the second choice, so the turn counts as empty.
  const std::vector<Case> cases = {
      {"reasoning under either key",
       {FakeModelServer::sse(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"),
        FakeModelServer::sse(R"({"choices":[{"delta":{"reasoning":"more"}}]})"), finish,
        FakeModelServer::sse_done()},
       {R"("reasoningEvents":2)", R"("finishReason":"stop")", R"("textChars":0)"}},
      {"a whole message",
       {FakeModelServer::sse(R"({"choices":[{"message":{"content":""}}]})"), finish,
        FakeModelServer::sse_done()},
       {R"("messageEvents":1)", R"("lastEvent":"finish")"}},
      {"a delta that is no object",
       {finish, FakeModelServer::sse(R"({"choices":[{"delta":["content"]}]})"),
        FakeModelServer::sse_done()},
       {R"("lastEvent":"other")", R"("reasoningEvents":0)"}},
      {"usage only",
       {finish, FakeModelServer::sse(R"({"choices":[],"usage":{"prompt_tokens":3}})"),
        FakeModelServer::sse_done()},
       {R"("lastEvent":"usage")", R"("dataEvents":2)"}},
      {"empty content in a later choice only",
       {FakeModelServer::sse(R"({"choices":[{"delta":{}},{"delta":{"content":"x"}}]})"), finish,
        FakeModelServer::sse_done()},
       {"empty_response|", R"("textChars":0)"}},
  };
  for (const auto& c : cases) {
    FakeModelReply reply;
    reply.pieces = c.pieces;
    server_.push(reply);
    auto result = stream(route());
    ASSERT_FALSE(result) << c.name;
    // Several parts are sought separately, so a case does not depend on the order of the counters
    // or on those it leaves out.
    for (const std::string& part : c.expected) {
      EXPECT_NE(result.error().text().find(part), std::string::npos)
          << c.name << ": " << part << " in " << result.error().text();
    }
  }

  // Usage under either naming; the last chunk that has any wins.
  struct Usage {
    std::string usage;
    std::optional<std::uint64_t> input, output, total;
  };
  // In the second row "input_tokens" wins over "prompt_tokens", giving 4 and not 8, and the absent
  // total is not filled in with 4 + 1. In the third row a total alone leaves the two parts empty.
  const std::vector<Usage> usages = {
      {R"({"prompt_tokens":7,"completion_tokens":2,"total_tokens":9})", 7u, 2u, 9u},
      {R"({"input_tokens":4,"output_tokens":1,"prompt_tokens":8})", 4u, 1u, std::nullopt},
      {R"({"total_tokens":6})", std::nullopt, std::nullopt, 6u},
  };
  for (const auto& u : usages) {
    FakeModelReply reply;
    reply.pieces = {FakeModelServer::chat_delta("a"),
                    FakeModelServer::sse(R"({"choices":[],"usage":)" + u.usage + "}"), finish,
                    FakeModelServer::sse_done()};
    server_.push(reply);
    auto result = stream(route());
    ASSERT_TRUE(result) << u.usage << ": " << result.error().text();
    EXPECT_EQ(result->text, "a");
    EXPECT_EQ(result->input_tokens, u.input) << u.usage;
    EXPECT_EQ(result->output_tokens, u.output) << u.usage;
    EXPECT_EQ(result->total_tokens, u.total) << u.usage;
  }
}

// Follows one pair of routes through four outcomes in turn. The steps share the server's queue and
// the cooldowns, so each depends on the state the one before it left behind.
TEST_F(FakeServerTest, FailoverCoolsDownOn429NotOn5xxAndNeverAfterOutput) {
  TextModelRoute first = route();
  TextModelRoute second = route();
  // A different model keeps the cooldown of the first route from covering the second as well.
  second.model = "m2";
  second.requested_model = "m2";
  second.route_order = 1;
  FakeModelReply failing;
  failing.status = 429;
  failing.pieces = {R"({"error":{"code":"rate_limit_exceeded"}})"};
  FakeModelReply ok;
  ok.pieces = {FakeModelServer::chat_delta("fine"), FakeModelServer::chat_finish("stop"),
               FakeModelServer::sse_done()};
  server_.push(failing);
  server_.push(ok);
  const TextModelStreamSink sink = [](const TextModelStreamEvent&) -> Status { return {}; };
  // The first route takes the 429 and the second the good answer. The reply lists both attempts in
  // order, the failed one first, so a caller can see what happened before the success.
  auto answered = call_text_model_streaming({first, second}, "p", std::nullopt, sink);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->model, "m2");
  EXPECT_EQ(answered->attempts.size(), 2u);
  EXPECT_EQ(answered->attempts[0].status, "failed");
  EXPECT_TRUE(route_in_cooldown(first));

  // The cooled-down route is skipped without a request.
  server_.push(ok);
  // Requests are counted from here on, since the server remembers the earlier ones. One more
  // request for two routes means the cooling one was passed over without contact.
  const auto before = server_.requests().size();
  auto again = call_text_model_streaming({first, second}, "p", std::nullopt, sink);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attempts[0].status, "skipped_cooldown");
  EXPECT_EQ(server_.requests().size(), before + 1);

  // A 503 is retried on the next route but does not cool the route down.
  clear_route_cooldowns();
  FakeModelReply server_error;
  server_error.status = 503;
  server_error.pieces = {"{}"};
  server_.push(server_error);
  server_.push(ok);
  ASSERT_TRUE(call_text_model_streaming({first, second}, "p", std::nullopt, sink));
  EXPECT_FALSE(route_in_cooldown(first));

  // After streamed output, the failure is the answer and no other route is tried.
  FakeModelReply cut;
  // The stream ends after one piece of text, with neither a finish reason nor an end marker.
  cut.pieces = {FakeModelServer::chat_delta("half")};
  server_.push(cut);
  // Left unused on purpose: had a second route been tried, this good answer would have turned the
  // call into a success and raised the count by two. Trying again after "half" would give the
  // reader the start of one answer joined to another.
  server_.push(ok);
  const auto count = server_.requests().size();
  auto failed = call_text_model_streaming({first, second}, "p", std::nullopt, sink);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("nuvra_model_failure:response_validation:"));
  EXPECT_EQ(server_.requests().size(), count + 1);
}

TEST_F(FakeServerTest, ProductCloudRetriesCreditSettlementWithTheBodyIntact) {
  // The cloud's base is derived from this variable, so it must be set before the route asks for it
  // below. That makes the fake server pass for the cloud, whose routes get the settlement retry.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ::setenv("NUVRA_CLOUD_ORIGIN", origin.c_str(), 1);
  // Shrinks the waits between sends from a second's unit to a millisecond's. The setting is shared
  // by the process, hence the reset at the end.
  set_credit_settlement_pause_unit(std::chrono::milliseconds(1));
  TextModelRoute r = route();
  r.base_url = product_cloud_v1_base();
  r.stream = false;
  const FakeModelReply pending = FakeModelServer::settlement_pending();
  server_.push(pending);
  server_.push(pending);
  server_.push(FakeModelServer::chat_json("settled"));
  auto reply = complete_text_model_once(r, "p", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, "settled");
  // Two pending answers and the settled one, all within a single call: the caller is not told of
  // the retries.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_FALSE(server_.requests()[0].header("x-nuvra-request-id").empty());

  // Five sends at most; the last 409's body is still read whole from its start.
  for (int i = 0; i < 5; ++i) server_.push(pending);
  auto exhausted = complete_text_model_once(r, "p", std::nullopt);
  ASSERT_FALSE(exhausted);
  // The failure is recognised from its text, which needs the body of the last 409. Looking at the
  // body to decide on a retry must therefore not use it up.
  EXPECT_TRUE(is_credit_settlement_pending_failure(exhausted.error().text()))
      << exhausted.error().text();
  EXPECT_EQ(server_.requests().size(), 8u);
  ::unsetenv("NUVRA_CLOUD_ORIGIN");
  set_credit_settlement_pause_unit(std::chrono::milliseconds(1000));
}

TEST_F(FakeServerTest, CancelEndsEachWaitAtOnce) {
  // A refused connection is the step's own error, not the cancellation.
  TextModelRoute refused = route();
  // Nothing is expected to listen on this port, so the connection is refused while the flag stays
  // false.
  refused.base_url = "http://127.0.0.1:1/v1";
  auto failed = stream(refused);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text(), kModelRequestCancelled);

  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  // The two waits differ in what the client has already received. With no pieces it is still
  // waiting for the answer to begin; with one delta it is in the middle of reading the body.
  for (const Case& c :
       {Case{"before the headers", {}}, Case{"mid-body", {FakeModelServer::chat_delta("a")}}}) {
    // A separate server for each case, so that the wait for the first request and the wait for the
    // disconnect concern this exchange alone.
    FakeModelServer server;
    FakeModelReply held;
    held.pieces = c.pieces;
    // Keeps the connection open after the pieces are sent. The server will not end the exchange,
    // so a return in good time is the work of the cancellation.
    held.hold = true;
    server.push(held);
    TextModelRoute r = route();
    r.base_url = server.base_url();
    // Cancels from a second thread, as the main one is blocked in the call. It waits for the
    // request to arrive and then 50 ms more, which gives the client time to reach the wait under
    // test. Both `r` and `server` are captured by reference and must outlive it.
    std::thread canceller([&] {
      server.wait_for_requests(1, std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.cancellation->store(true);
    });
    auto result = stream(r);
    // Taken before the join, so that the time spent waiting for the thread does not count towards
    // the measured gap.
    const auto returned = std::chrono::steady_clock::now();
    // Has to come before the assertions: a fatal one returns from the test, and destroying a
    // thread that was not joined ends the whole process.
    canceller.join();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), kModelRequestCancelled) << c.name;
    // Returning early is not enough; the connection must be closed too, within 100 ms. Otherwise
    // the provider could go on producing an answer nobody reads.
    const auto closed = server.wait_for_disconnect(std::chrono::seconds(2));
    ASSERT_TRUE(closed) << c.name;
    EXPECT_LT(*closed - returned, std::chrono::milliseconds(100)) << c.name;
  }

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // A pause of 16 seconds, cancelled after about 20 ms, must end in under one. Sleeping through
  // the pause and checking the flag afterwards would fail the time limit.
  auto paused = cancellable_pause(std::chrono::seconds(16), cancel);
  later.join();
  ASSERT_FALSE(paused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A body read as a whole: one broken off keeps the kind of its failure under the stage
// "response_read"; bytes that are not UTF-8 are refused as such.
TEST_F(FakeServerTest, WholeBodyReadsNameTheirFailure) {
  struct Case {
    std::string body;
    bool reset;
    std::string expected;
  };
  // The byte \xe9 begins a longer UTF-8 sequence, but a quote follows it, so the body is refused
  // before its JSON matters. In the second case the connection is reset inside the body, and the
  // failure has stage "response_read". The third shows that a good body comes back byte for byte.
  const std::vector<Case> cases = {
      {"{\"text\":\"caf\xe9\"}", false, "Model response is not UTF-8"},
      {R"({"choices":[)", true,
       "nuvra_model_failure:response_read:transport_failed|Model response body read failed"},
      {R"({"ok":true})", false, ""},
  };
  for (const auto& c : cases) {
    FakeModelReply reply;
    reply.content_type = "application/json";
    reply.pieces = {c.body};
    reply.reset = c.reset;
    server_.push(reply);
    const TextModelRoute r = route();
    // Goes to the transport directly, past the request builder and the reply readers, so that the
    // read of the body is tested by itself.
    auto sent = curl_model_transport()->send(
        ModelHttpRequest{r.base_url + "/chat/completions", {}, "{}"}, r.cancellation);
    // Sending must succeed even where the body is broken off later: the two steps report their
    // failures separately, and the fault has to appear in the read.
    ASSERT_TRUE(sent) << sent.error().text();
    auto text = read_model_response_text(**sent);
    if (c.expected.empty()) {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, c.body);
    } else {
      ASSERT_FALSE(text) << c.body;
      EXPECT_EQ(text.error().text(), c.expected);
    }
  }
}

TEST(RouteFailure, SummaryListsFailedAttemptsOnly) {
  TextModelRouteAttempt failed;
  failed.provider_id = "p";
  failed.model = "m";
  failed.requested_model = "m";
  failed.protocol = "openai_chat_completions";
  failed.status = "failed";
  // The space makes this id unacceptable, and the expected summary has no connection id at all. It
  // is left out without spoiling the rest of the attempt.
  failed.connection_id = "bad id";
  failed.error = "Nuvra Runtime text model returned HTTP 429: providerHttpFailure={} x";
  // Copied from the failed attempt, so status and error are the two things that keep it out of the
  // listed attempts.
  TextModelRouteAttempt skipped = failed;
  skipped.status = "skipped_cooldown";
  skipped.error.reset();
  // The skipped attempt shows up in the count and not in the list. The 429 gives kind
  // "quota_exhausted" and "retryable" true, and the error text itself is replaced by
  // "errorRedacted". Keys are in sorted order, as other code may read this object back out of the
  // message.
  const std::string text = format_route_failure({failed, skipped}, 1, 1);
  EXPECT_EQ(text,
            "Nuvra Runtime text model provider unavailable. No available text model route is "
            "currently healthy in AI Provider. Switch models, add balance, or resync available "
            "providers in AI Provider. attempted=1, skippedCooldown=1, errorKinds=quota_exhausted "
            R"(modelFailure={"attempts":[{"errorKind":"quota_exhausted","errorRedacted":true,)"
            R"("failureStage":"http_response","httpStatus":429,"model":"m",)"
            R"("protocol":"openai_chat_completions","providerId":"p","reasoningMode":"auto",)"
            R"("retryable":true,"status":"failed"}],"requested":{"model":"m","providerId":"p",)"
            R"("reasoningMode":"auto"},"schemaVersion":1})");
  // A completed attempt is written without error fields, but does say whether remote content was
  // created.
  TextModelRouteAttempt completed = skipped;
  completed.status = "completed";
  completed.connection_id.reset();
  EXPECT_EQ(json::write(route_attempt_json(completed)),
            R"({"model":"m","protocol":"openai_chat_completions","providerId":"p",)"
            R"("reasoningMode":"auto","remoteContentCreated":false,"status":"completed"})");
  // An empty list still gives the full envelope with its schema version, so a reader need not
  // treat it as a special case.
  EXPECT_EQ(json::write(provider_failover_value({})), R"({"attempts":[],"schemaVersion":1})");
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime

namespace nuvra::runtime::nuvra_runtime {
namespace {

TEST_F(FakeServerTest, StructuredCallCapsTokensAndFallsBackFromJsonMode) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TextModelRoute limited = route();
  // The route's own limit is below the 10000 asked for, and the lower number wins: 2000 goes out.
  // The next call uses a route without a limit, where 10000 comes down to 4096.
  limited.max_tokens = 2000;
  server_.push(FakeModelServer::chat_json("a"));
  auto first = run_structured_text_model({limited}, "p", 5000, 10000, cancel, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "a");
  // The answer names the provider that gave it, which a caller with several routes could not tell
  // from the text.
  EXPECT_EQ(first->provider_key, "fake");
  server_.push(FakeModelServer::chat_json("b"));
  ASSERT_TRUE(run_structured_text_model({route()}, "p", 5000, 10000, cancel, false));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse(requests[0].body).at("max_tokens"), 2000);
  EXPECT_EQ(parse(requests[1].body).at("max_tokens"), 4096);
  EXPECT_EQ(parse(requests[1].body).at("stream"), false);

  // A provider that rejects JSON mode is asked once more on the same route without it.
  FakeModelReply rejected;
  rejected.status = 400;
  rejected.content_type = "application/json";
  rejected.pieces = {R"({"error":{"message":"response_format is not supported"}})"};
  server_.push(rejected);
  server_.push(FakeModelServer::chat_json("plain"));
  auto fallback = run_structured_text_model({route()}, "p", 5000, 100, cancel, true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->text, "plain");
  // Read again because the earlier list was a copy taken at that moment. Entries 2 and 3 belong to
  // the fallback: the rejected request, and its repeat.
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(parse(requests[2].body).at("response_format").at("type"), "json_object");
  EXPECT_EQ(parse(requests[2].body).at("stream"), true);
  EXPECT_FALSE(parse(requests[3].body).as_object().contains("response_format"));
}

TEST_F(FakeServerTest, StructuredCallStopsOnTruncationAndSkipsCoolingRoutes) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TextModelRoute second = route();
  second.model = "m2";
  // An answer cut at the limit ends the call: the second route is not asked, as the count of one
  // request shows. Truncation has its own failure value, so the caller can tell it from having no
  // provider.
  server_.push(FakeModelServer::chat_json("cut", "length"));
  auto truncated = run_structured_text_model({route(), second}, "p", 5000, 100, cancel, false);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), StructuredCallFailure::kOutputTruncated);
  EXPECT_EQ(server_.requests().size(), 1u);

  std::vector<TextModelRoute> cooling;
  for (std::string model : {"c1", "c2", "c3"}) {
    TextModelRoute r = route();
    r.model = model;
    // The cooldown is started from a real 429 failure text, since a 5xx failure does not cool a
    // route down. Three distinct models keep the three cooldowns apart.
    start_route_cooldown(r, format_provider_http_failure("text model", 429, std::nullopt, "{}"));
    cooling.push_back(r);
  }
  // With all routes cooling, the call must give up at once instead of spending its allowance of
  // 60000 on waiting for one to recover.
  const auto start = std::chrono::steady_clock::now();
  auto none = run_structured_text_model(cooling, "p", 60000, 100, cancel, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), StructuredCallFailure::kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(server_.requests().size(), 1u);
  // A cancelled call reports the same value as one without a usable route, so a caller that must
  // know the difference has to look at its own flag.
  cancel->store(true);
  EXPECT_EQ(run_structured_text_model({route()}, "p", 5000, 100, cancel, false).error(),
            StructuredCallFailure::kUnavailable);
}

// One route's request with JSON mode: a provider that rejects it is asked once more without
// it; the product cloud is not, and neither is a provider when the fallback is off.
TEST_F(FakeServerTest, ARouteRequestFallsBackFromARejectedJsonMode) {
  FakeModelReply rejected;
  rejected.status = 400;
  rejected.content_type = "application/json";
  rejected.pieces = {R"({"error":{"message":"response_format is not supported"}})"};
  struct Case {
    const char* name;
    bool json;
    bool fallback;
    bool product_cloud;
    std::size_t requests;
    bool answered;
  };
  const Case cases[] = {
      {"rejected, asked again", true, true, false, 2, true},
      {"fallback off", true, false, false, 1, false},
      {"product cloud", true, true, true, 1, false},
      {"no JSON mode", false, true, false, 1, true},
  };
  nuvra::testing::ScopedEnv env;
  // The fixture's server plays the product cloud, while each case's own server plays an ordinary
  // provider. The variable must be set before the cloud's base is asked for below.
  env.set("NUVRA_CLOUD_ORIGIN", server_.base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the request count starts from nought.
    FakeModelServer server;
    if (c.json) server.push(rejected);
    // With the fallback off this answer stays in the queue. It is pushed all the same, so that a
    // repeat sent by mistake would succeed and contradict the expected outcome.
    server.push(FakeModelServer::chat_json("plain"));
    TextModelRoute r = route();
    r.base_url = c.product_cloud ? product_cloud_v1_base() : server.base_url();
    if (c.product_cloud) server_.push(rejected);
    auto reply = request_text_model_on_route(r, "p", std::nullopt, c.json, c.fallback);
    EXPECT_EQ(reply.has_value(), c.answered) << (reply ? reply->text : reply.error().text());
    if (c.product_cloud) {
      // Whatever the cloud answered, nothing went out without JSON mode.
      for (const auto& request : server_.requests()) {
        EXPECT_TRUE(parse(request.body).as_object().contains("response_format"));
      }
      // The checks below read the case's own server, which a cloud request does not reach.
      continue;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(parse(requests[0].body).as_object().contains("response_format"), c.json);
    EXPECT_EQ(parse(requests[0].body).at("stream"), false);
    // The repeat differs from the first request in the missing JSON mode, and its answer is the
    // one the caller gets.
    if (c.requests == 2) {
      EXPECT_FALSE(parse(requests[1].body).as_object().contains("response_format"));
      EXPECT_EQ(reply->text, "plain");
    }
  }
}

TEST_F(FakeServerTest, AResponsesRouteFallsBackWithoutTheOutputLimit) {
  FakeModelReply rejected;
  rejected.status = 400;
  rejected.content_type = "application/json";
  // Unlike the chat cases, this message does not mention JSON mode, and the Responses route still
  // falls back on the 400.
  rejected.pieces = {R"({"error":{"message":"bad"}})"};
  server_.push(rejected);
  // The repeat is rejected as well, which must end the call: two requests, and no third attempt
  // with something else removed.
  server_.push(rejected);
  TextModelRoute r = route(ModelProtocol::kResponses);
  r.max_tokens = 500;
  auto reply = request_text_model_on_route(r, "p", std::nullopt, true, true);
  ASSERT_FALSE(reply);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse(requests[0].body).at("text").at("format").at("type"), "json_object");
  EXPECT_TRUE(parse(requests[0].body).as_object().contains("max_output_tokens"));
  // Kept in a variable because `format` points into it; a pointer into a temporary would be left
  // dangling.
  const boost::json::value second = parse(requests[1].body);
  const boost::json::value* format = second.as_object().contains("text")
                                         ? second.at("text").as_object().if_contains("format")
                                         : nullptr;
  // Several shapes are accepted: no "text", no "format" inside it, or a format of another type.
  // What matters is that JSON mode is no longer asked for.
  EXPECT_TRUE(format == nullptr || !format->is_object() ||
              format->as_object().at("type") != "json_object")
      << requests[1].body;
  EXPECT_FALSE(parse(requests[1].body).as_object().contains("max_output_tokens"));
}

// A completed attempt with neither error nor reason has nothing to explain and is left out. The
// others keep their order and the same JSON form as elsewhere.
TEST(AttemptDiagnostics, OnlyAttemptsWithAnErrorOrAReason) {
  TextModelRouteAttempt ok_attempt;
  ok_attempt.provider_id = "p";
  ok_attempt.model = "m";
  ok_attempt.status = "completed";
  TextModelRouteAttempt failed = ok_attempt;
  failed.status = "failed";
  failed.error = "boom";
  TextModelRouteAttempt skipped = ok_attempt;
  skipped.status = "skipped_admission";
  skipped.admission_reason = "requires_action";
  const boost::json::array list = attempt_diagnostics_list({ok_attempt, failed, skipped});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], route_attempt_json(failed));
  EXPECT_EQ(list[1], route_attempt_json(skipped));
}

TEST(SkippedRouteAttemptTest, AnOutcomePassedOverBecomesASkippedAttempt) {
  // The outcome has no model id, so its reference must serve as the model. The white space in
  // front and the control character at the end are dropped, and the 200 letters that remain are
  // cut to 160.
  UnavailableModelRoute outcome{.model_ref = " \t" + std::string(200, 'k') + "\x01",
                                .reason = "cooldown_active",
                                .connection_id = std::nullopt,
                                .resource_id = std::nullopt,
                                .provider_id = std::nullopt,
                                .model_id = std::nullopt,
                                .position = 3};
  TextModelRouteAttempt a = new_skipped_route_attempt(outcome);
  EXPECT_EQ(a.provider_id, "unknown");
  EXPECT_EQ(a.model, std::string(160, 'k'));
  EXPECT_EQ(a.requested_model, a.model);
  EXPECT_EQ(a.protocol, "unavailable");
  EXPECT_EQ(a.status, "skipped_admission");
  EXPECT_EQ(a.admission_reason, "cooldown_active");
  EXPECT_FALSE(a.error);
  // The position becomes the route order, which is what later places the attempt among the real
  // ones.
  EXPECT_EQ(a.route_order, 3u);
  EXPECT_EQ(a.reasoning_mode, ReasoningMode::kAuto);
  EXPECT_EQ(a.requested_reasoning_mode, ReasoningMode::kAuto);

  outcome.provider_id = "openai";
  // With a model id present the reference is no longer used. The control character inside is
  // removed and not replaced, and the spaces are trimmed, which gives "gpt-x".
  outcome.model_id = " gpt\x7f-x ";
  outcome.connection_id = "ai-provider:openai";
  outcome.resource_id = "ai-provider:openai:model:gpt-x";
  a = new_skipped_route_attempt(outcome);
  EXPECT_EQ(a.provider_id, "openai");
  EXPECT_EQ(a.model, "gpt-x");
  EXPECT_EQ(a.connection_id, "ai-provider:openai");
  EXPECT_EQ(a.resource_id, "ai-provider:openai:model:gpt-x");
}

TEST(SkippedRouteAttemptTest, TheWalkListsPassedOverOutcomesOnceBeforeTheAdmittedRoute) {
  clear_route_cooldowns();
  // Makes an attempt that can be recognised in the result by its position alone.
  auto skipped = [](std::uint64_t position) {
    return new_skipped_route_attempt(
        UnavailableModelRoute{.model_ref = "ref-" + std::to_string(position),
                              .reason = "credential_missing",
                              .position = position});
  };
  TextModelRoute first;
  first.base_url = "http://127.0.0.1:9/v1";
  first.model = first.requested_model = "m1";
  first.route_order = 2;
  // The lists are cumulative: each route carries what was passed over before it, so the second
  // repeats orders 0 and 1. The walk has to drop those repeats, or they would appear twice after a
  // failover.
  first.pre_attempts = {skipped(0), skipped(1)};
  TextModelRoute second = first;
  second.model = second.requested_model = "m2";
  second.route_order = 4;
  // Order 5 is not before the route: it is never listed.
  second.pre_attempts = {skipped(0), skipped(1), skipped(3), skipped(5)};
  // Stands in for the network. The order of the attempts comes from the walk itself, and the base
  // address is not contacted.
  const RouteAttemptFn attempt =
      [](const TextModelRoute& route,
         const std::optional<ModelToolRequest>&) -> Result<TextModelReply> {
    // A 503 is a failure that lets the walk go on to the next route; one that is not retryable
    // would end it at "m1".
    if (route.model == "m1") return fail("Model provider returned HTTP 503: busy");
    return TextModelReply{};
  };
  auto answered = run_text_model_failover({first, second}, std::nullopt, attempt, nullptr);
  ASSERT_TRUE(answered) << answered.error().text();
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& a : answered->attempts) seen.emplace_back(a.route_order, a.status);
  // Orders 0 and 1 come before the first route at 2. After its failure just 3 is new, then the
  // second route completes at 4. Order 5 lies behind the route that answered and is missing.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {{0, "skipped_admission"},
                                                                       {1, "skipped_admission"},
                                                                       {2, "failed"},
                                                                       {3, "skipped_admission"},
                                                                       {4, "completed"}};
  EXPECT_EQ(seen, expected);
  clear_route_cooldowns();
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
