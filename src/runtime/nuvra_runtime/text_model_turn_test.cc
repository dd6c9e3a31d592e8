// The run's model route, and the passthrough's stall and skip rules over the fake server.
#include "runtime/nuvra_runtime/text_model_turn.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/output_lines.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Checks the text-model turn at two levels. The upper tests call the route and line helpers
// directly and compare the routes or bytes they return. The passthrough tests send a whole prompt
// through run_prompt, with backends built from a made-up environment that points at a local fake
// server, then examine both the lines written and the requests the server received. Route
// cooldowns outlive a single prompt, so each passthrough test clears them before its first run.
// parse_reply expects valid JSON.
bj::value parse_reply(std::string_view text) { return *json::parse(text); }

// Both model names start out equal, so a test can tell when only one was rewritten. The key
// matters too: a list whose only route has no key is refused.
TextModelRoute route(std::string provider, std::string model) {
  TextModelRoute r;
  r.provider_id = std::move(provider);
  r.model = model;
  r.requested_model = model;
  r.api_key = "k";
  return r;
}

TEST(TextDeltaLine, SameBytesAsTheGenericWriter) {
  // The texts cover the empty string, JSON escapes, a control character and multi-byte characters.
  // The session id holds quotes as well, so escaping is compared in both fields.
  for (std::string_view text : {"", "plain", "quote \" back\\slash\nline", "\x01 é 😀", "\"id\""}) {
    const std::string generic =
        json_line(bj::object{{"jsonrpc", "2.0"},
                             {"method", "session/update"},
                             {"params", agent_message_chunk_params("s \"1\"", text)}});
    EXPECT_EQ(text_delta_line("s \"1\"", text), generic) << text;
  }
}

TEST(RunModelRoute, ReasoningModeAndBinding) {
  // Provider and model match whatever their case: "DEEPSEEK" with "DeepSeek-Chat" becomes
  // "deepseek-reasoner" once reasoning is enabled. The light and automatic modes below leave the
  // model as it was spelled.
  auto deepseek = apply_reasoning_mode(route("DEEPSEEK", "DeepSeek-Chat"), ReasoningMode::kEnabled);
  EXPECT_EQ(deepseek.model, "deepseek-reasoner");
  EXPECT_EQ(apply_reasoning_mode(route("deepseek", "deepseek-chat"), ReasoningMode::kLight).model,
            "deepseek-chat");
  EXPECT_EQ(apply_reasoning_mode(route("deepseek", "DeepSeek-Chat"), ReasoningMode::kAuto).model,
            "DeepSeek-Chat");
  // For this provider the mode travels in reasoning_mode and the model name stays, unlike the swap
  // above.
  auto official =
      apply_reasoning_mode(route("deepseek-official", "deepseek-v4-pro"), ReasoningMode::kLight);
  EXPECT_EQ(official.model, "deepseek-v4-pro");
  EXPECT_EQ(official.reasoning_mode, ReasoningMode::kLight);
  // A provider without such a rule falls back to kAuto, even though kEnabled was asked for.
  EXPECT_EQ(apply_reasoning_mode(route("openai", "gpt-4o"), ReasoningMode::kEnabled).reasoning_mode,
            ReasoningMode::kAuto);

  // The binding names the second route, so b/m2 moves to the front and route_order is numbered
  // again from 0. The spaces around "enabled" are trimmed before the mode is matched.
  auto moved = apply_run_model_route(
      {route("a", "m1"), route("b", "m2")},
      parse_reply(
          R"({"modelRoute":{"reasoningMode":" enabled ","binding":{"providerId":"b","model":"m2"}}})"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)[0].model, "m2");
  EXPECT_EQ((*moved)[0].route_order, 0u);
  EXPECT_EQ((*moved)[1].route_order, 1u);
  EXPECT_EQ((*moved)[0].requested_reasoning_mode, ReasoningMode::kEnabled);
  // A blank model makes the binding select nothing, so the order stays. The mode is matched by
  // case: "Enabled" is not recognised and counts as kAuto.
  auto blank = apply_run_model_route(
      {route("a", "m1"), route("b", "m2")},
      parse_reply(
          R"({"modelRoute":{"reasoningMode":"Enabled","binding":{"providerId":"b","model":" "}}})"));
  EXPECT_EQ((*blank)[0].model, "m1");
  EXPECT_EQ((*blank)[0].requested_reasoning_mode, ReasoningMode::kAuto);

  // Dropping the only route for want of a key leaves no route to try, which is reported as a
  // refusal and not as an empty list.
  TextModelRoute keyless = route("a", "m1");
  keyless.api_key.reset();
  auto none = apply_run_model_route({keyless}, bj::value(nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, -32010);
  EXPECT_EQ(none.error().message, kNoUsableRoute);
}

class PassthroughTest : public ::testing::Test {
 protected:
  EnvLookup env() const {
    const std::string base = server_.base_url();
    // The address is captured by value, so the lookup does not refer back to the fixture. The
    // connection id "c1" and model "m" are what the skip list below has to match.
    return [base](std::string_view name) -> std::optional<std::string> {
      if (name == "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL") return base;
      if (name == "NUVRA_RUNTIME_TEXT_MODEL_API_KEY") return std::string("k");
      if (name == "NUVRA_RUNTIME_TEXT_MODEL_MODEL") return std::string("m");
      if (name == "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID") return std::string("c1");
      return std::nullopt;
    };
  }

  // Runs one prompt to its end on the calling thread and returns the lines it wrote, parsed. The
  // request is spliced into the params as text, so it must be a complete JSON value.
  std::vector<bj::value> run(std::string_view request, std::chrono::milliseconds stall,
                             const bj::value& id = bj::value(7)) {
    // No route plan is given, so the environment's route is the only one.
    auto backends = text_model_backends({env(), stall});
    MemoryLineSink sink;
    RunCancellation cancellation;
    // A null id becomes an optional that holds null, which is not the same as a request without an
    // id.
    const std::optional<bj::value> request_id = id;
    PromptLineWriter writer(sink, request_id, cancellation);
    bj::value params = parse_reply(
        R"({"sessionId":"s","prompt":[{"text":"x"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}},"adapterEnvironment":{"modelRequest":)" +
        std::string(request) + "}}}");
    PromptInputs inputs{writer, request_id, std::move(params), ServeMode::kModel, "", cancellation};
    EXPECT_TRUE(run_prompt(inputs, *backends));
    std::vector<bj::value> lines;
    for (const auto& l : sink.lines()) lines.push_back(parse_reply(l));
    return lines;
  }

  FakeModelServer server_;
};

TEST_F(PassthroughTest, SilenceAfterTheHeadersIsAStreamReadStall) {
  clear_route_cooldowns();
  FakeModelReply held;
  held.hold = true;
  server_.push(held);
  // A stall of 200 ms replaces the default of 180000 ms, so the silence is noticed quickly.
  const auto lines = run(R"({"messages":[]})", std::chrono::milliseconds(200));
  ASSERT_FALSE(lines.empty());
  const std::string message(lines.back().at("error").at("message").as_string());
  EXPECT_EQ(lines.back().at("error").at("code"), -32011);
  // The stall ends the exchange, not the prompt: the prompt is still answered.
  EXPECT_NE(message.find("errorKinds=timeout"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("failureStage":"stream_read")"), std::string::npos) << message;
  // The provider's connection must be dropped after the stall, not left open behind the answered
  // prompt.
  ASSERT_TRUE(server_.wait_for_disconnect(std::chrono::seconds(2)));
  for (const auto& l : lines) {
    if (l.as_object().contains("method")) {
      EXPECT_EQ(l.at("params").at("requestId"), 7);
    }
  }
}

TEST_F(PassthroughTest, SkipListAndNullIdAndOnlyTheListedKeys) {
  clear_route_cooldowns();
  // The entry matches the only route by connection and model, so nothing is left to try and the
  // server sees no request.
  auto skipped = run(R"({"messages":[],"nuvraSkipRoutes":[{"connectionId":"c1","model":"m"}]})",
                     std::chrono::seconds(5));
  const std::string summary(skipped.back().at("error").at("message").as_string());
  EXPECT_TRUE(summary.starts_with("Nuvra Runtime text model provider unavailable.")) << summary;
  EXPECT_TRUE(server_.requests().empty());

  const auto lines =
      run(R"({"messages":[{"role":"assistant","tool_calls":[{"id":"1"}]}],"seed":3,"other":1})",
          std::chrono::seconds(5), bj::value(nullptr));
  for (const auto& l : lines) {
    if (l.as_object().contains("method")) {
      EXPECT_FALSE(l.at("params").as_object().contains("requestId"));
    }
  }
  // The count covers both runs of this test, so it also confirms that the skipped one sent
  // nothing. In the body, "seed" is passed on, "other" is dropped, and "stream" is true although
  // the request did not ask for it.
  ASSERT_EQ(server_.requests().size(), 1u);
  const bj::value body = parse_reply(server_.requests()[0].body);
  EXPECT_EQ(body.at("seed"), 3);
  EXPECT_FALSE(body.as_object().contains("other"));
  EXPECT_EQ(body.at("stream"), true);
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
