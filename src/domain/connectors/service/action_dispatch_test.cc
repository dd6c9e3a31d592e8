// The dispatch wrapper's two safeguards, and the default audio model of speech actions.
#include "domain/connectors/service/action_dispatch.h"

#include <gtest/gtest.h>

#include "domain/connectors/service/audio_defaults.h"
#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// 32 hex digits in mixed case, so the tests can see that block ids are stored in lower case.
constexpr std::string_view kBlock = "0123456789ABCDEF0123456789abcdef";

// Fixture that runs the wrapper against a ledger database with a fake executor. Its members start
// out as a chat write that meets every condition for an acknowledgement, and each test changes
// what it needs before calling dispatch().
class DispatchTest : public LedgerTest {
 public:
  // The base set-up runs first because prepare() needs the database path.
  void SetUp() override {
    LedgerTest::SetUp();
    prepare("k");
  }
  // A fresh in-progress invocation and a complete chat write on it.
  void prepare(std::string key) {
    BeginConnectorInvocationInput in;
    in.connector_id = "notion";
    in.action_id = "document.write";
    in.idempotency_key = std::move(key);
    // std::get throws unless a new invocation was started, so each call to prepare() needs a key
    // not used before in the same test.
    invocation_id_ =
        std::get<InvocationStarted>(*begin_connector_invocation(db_path_, in)).invocation.id;
    result_.capability_id = "document.write";
    result_.route = test_route("document.write", "notion");
    result_.status = "completed";
    // The parent id has hyphens and capitals in it to exercise the compact form, and "mode" is
    // left out so that its null can be checked.
    result_.output_json = bj::object{{"parentBlockId", "0123-4567-89AB-CDEF-0123-4567-89ab-cdef"},
                                     {"appendedBlockIds", bj::array{kBlock}},
                                     {"pageId", "page-1"}};
    result_.detail_json = bj::object();
    input_.capability_id = "document.write";
    ConnectionActionContext ctx;
    ctx.caller = ConnectionActionCaller::kChat;
    ctx.action_invocation_id = invocation_id_;
    ctx.run_id = "run-1";
    ctx.session_id = "session-1";
    ctx.tool_call_id = "call-1";
    input_.invocation_context = ctx;
    // There is no requestedToolId here, so the tool id falls back to the capability id.
    input_json_ = bj::object{{"turnId", "turn-1"}};
  }

  // The fake executor returns a copy of result_, so what the wrapper erases or rejects does not
  // alter the fixture. The flag sets director_content on the store.
  ExecutorOutcome dispatch(bool director = false) {
    ConnectionActionExecutor executor =
        [this](const ConnectionActionEnv&, const ExecuteConnectionCapabilityInput&,
               const records::ResolvedConnectionRoute&,
               const bj::value&) -> ExecutorOutcome { return result_; };
    return dispatch_connection_action(ActionUsageStore{db_path_, director}, executor, {}, input_,
                                      result_.route, input_json_);
  }
  // Reads the invocation's stored result straight from its row; it is "{}" as long as no
  // acknowledgement has been written.
  std::string stored() {
    return text("SELECT bounded_result_json FROM connector_action_invocations WHERE id = '" +
                invocation_id_ + "'");
  }

  std::string invocation_id_;
  // Both the executor's answer and, through its route member, the route passed to the wrapper.
  ConnectorActionResult result_;
  ExecuteConnectionCapabilityInput input_;
  bj::value input_json_;
};

// Follows one acknowledgement from dispatch to the database row and checks the normalized ids, the
// replaced route detail and the trimmed output.
TEST_F(DispatchTest, ChatNotionWriteLeavesABoundedAcknowledgement) {
  ASSERT_TRUE(dispatch());
  auto ack = nuvra::json::parse(stored());
  ASSERT_TRUE(ack);
  const bj::value& a = ack->at("providerAcknowledgement");
  EXPECT_EQ(a.at("parentBlockId"), bj::value("0123456789abcdef0123456789abcdef"));
  // The single block id comes back in lower case and in the compact form.
  EXPECT_EQ(a.at("effectRefs"), (bj::array{"0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(a.at("toolId"), bj::value("document.write"));
  EXPECT_EQ(a.at("replayResult").at("route").at("detailJson"),
            (bj::object{{"resolver", "provider-reconciliation-v1"}}));
  EXPECT_EQ(a.at("replayResult").at("outputJson").at("pageId"), bj::value("page-1"));
  // The executor gave no "mode", and the replay holds null in its place instead of leaving the key
  // out.
  EXPECT_TRUE(a.at("replayResult").at("outputJson").at("mode").is_null());
  // Searches the whole stored text, so the string would be found in whichever member it was left.
  EXPECT_EQ(stored().find("host=example"), std::string::npos);
}

// Each case breaks one condition and leaves the others valid. The action must still succeed; what
// is missing is the acknowledgement.
TEST_F(DispatchTest, NoAcknowledgementUnlessEveryConditionHolds) {
  struct Case {
    std::string name;
    std::function<void(DispatchTest&)> change;
  } cases[] = {
      {"capital status", [](DispatchTest& t) { t.result_.status = "Completed"; }},
      {"workflow caller",
       [](DispatchTest& t) {
         t.input_.invocation_context->caller = ConnectionActionCaller::kWorkflow;
       }},
      {"space in session",
       [](DispatchTest& t) { t.input_.invocation_context->session_id = "a b"; }},
      {"no turn", [](DispatchTest& t) { t.input_json_ = bj::object(); }},
      {"51 blocks",
       [](DispatchTest& t) {
         // One more than the limit of 50, with each id valid, so the count alone is the reason.
         t.result_.output_json.as_object()["appendedBlockIds"] =
             bj::array(51, bj::value(std::string(kBlock)));
       }},
      {"non-hex block",
       [](DispatchTest& t) {
         // Still 32 characters long, but the last one, "g", is not a hex digit.
         t.result_.output_json.as_object()["appendedBlockIds"] =
             bj::array{"0123456789abcdef0123456789abcdeg"};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Runs before the change, which undoes the previous case. The keys k0, k1 and so on differ
    // from the "k" used in SetUp.
    prepare("k" + std::to_string(n++));
    c.change(*this);
    ASSERT_TRUE(dispatch()) << c.name;
    EXPECT_EQ(stored(), "{}") << c.name;
  }
}

// Closing the invocation first leaves no in-progress row to write to, so storing fails after the
// executor has succeeded.
TEST_F(DispatchTest, AnAcknowledgementThatCannotBeKeptIsAnUnknownOutcome) {
  ASSERT_TRUE(
      record_connector_terminal(db_path_, invocation_id_, ConnectorInvocationOutcome::kSucceeded));
  auto r = dispatch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dispatch_class, DispatchClass::kOutcomeUnknown);
  // The store's own error text reaches the caller unchanged.
  EXPECT_EQ(r.error().message, "in-progress connector invocation not found: " + invocation_id_);
}

TEST_F(DispatchTest, DirectorContentBudgetAndRawPayload) {
  // A workflow caller leaves no acknowledgement, so the budget is the one thing that can fail
  // here.
  input_.invocation_context->caller = ConnectionActionCaller::kWorkflow;
  // {"a":"..."} of exactly 512000 bytes passes; one byte more does not.
  const std::size_t frame = std::string(R"({"a":""})").size();
  // The frame is 8 bytes, so the value is 511992 characters long. The extra "raw" member would
  // push the output over the limit if it were measured before being erased.
  result_.output_json = bj::object{{"a", std::string(512000 - frame, 'x')}, {"raw", "payload"}};
  auto ok_run = dispatch(true);
  ASSERT_TRUE(ok_run);
  EXPECT_FALSE(ok_run->output_json.as_object().contains("raw"));
  // With 511993 characters the output is 512001 bytes, one over the limit.
  result_.output_json = bj::object{{"a", std::string(512001 - frame, 'x')}};
  auto over = dispatch(true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "[connection_action_outcome_unknown] Director content requires reconciliation after "
            "exceeding its output budget");
  // Unclassified, because the bracketed code in this message is not among those the classifier
  // looks for.
  EXPECT_EQ(over.error().dispatch_class, DispatchClass::kUnclassified);
}

// A code counts in brackets or at the start before a colon. The third text has the code after
// another word, without brackets, and stays unclassified.
TEST(ClassifyExecutorError, ByCode) {
  EXPECT_EQ(classify_executor_error("[managed_audio_submission_unconfirmed] x").dispatch_class,
            DispatchClass::kOutcomeUnknown);
  EXPECT_EQ(classify_executor_error("audio_voice_not_dispatched: y").dispatch_class,
            DispatchClass::kNotDispatched);
  EXPECT_EQ(classify_executor_error("later audio_voice_not_dispatched").dispatch_class,
            DispatchClass::kUnclassified);
}

// The order matters: of the two "openai" instances, oa-1 comes first and is the one expected when
// no target is given.
std::vector<records::ConnectionInstance> instances() {
  std::vector<records::ConnectionInstance> out(3);
  out[0].id = "gw-audio";
  out[0].connector_id = "velkora_audio";
  out[1].id = "oa-1";
  out[1].connector_id = "openai";
  out[2].id = "oa-2";
  out[2].connector_id = "openai";
  return out;
}

// Supplies the same default model for both audio capabilities, so a table row needs one value
// whichever it uses.
Result<ExecuteConnectionCapabilityInput> with_default(ExecuteConnectionCapabilityInput in,
                                                      std::string model_default) {
  return apply_default_audio_model(
      std::move(in),
      [&]() -> Result<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"audio.transcribe", model_default},
                                                  {"audio.synthesize", model_default}};
      },
      []() -> Result<std::vector<records::ConnectionInstance>> { return instances(); });
}

// Defaults are written as connector, slash, model, and split at the first slash: "velkora/tts/v2"
// gives the model "tts/v2". want_target and want_model describe the request afterwards, where an
// empty want_model means no modelId was added.
TEST(DefaultAudioModel, Table) {
  struct Case {
    std::string name;
    std::string capability;
    std::optional<bj::value> input;
    std::optional<std::string> target;
    std::string model_default;
    std::optional<std::string> want_target;
    std::optional<std::string> want_model;
    std::string error;
  } cases[] = {
      {"other capability", "web.search", std::nullopt, std::nullopt, "openai/whisper", std::nullopt,
       std::nullopt, ""},
      {"caller's model", "audio.transcribe", bj::object{{"model", "m"}}, std::nullopt,
       "openai/whisper", std::nullopt, std::nullopt, ""},
      {"blank model", "audio.transcribe", bj::object{{"model", "  "}}, std::nullopt,
       "openai/whisper", "oa-1", "whisper", ""},
      {"gateway", "audio.synthesize", std::nullopt, std::nullopt, "velkora/tts/v2", "gw-audio",
       "tts/v2", ""},
      {"no slash", "audio.synthesize", std::nullopt, std::nullopt, "whisper", std::nullopt,
       std::nullopt, ""},
      {"other connector target", "audio.synthesize", std::nullopt, "gw-audio", "openai/tts",
       "gw-audio", std::nullopt, ""},
      {"own target", "audio.synthesize", std::nullopt, "oa-2", "openai/tts", "oa-2", "tts", ""},
      {"no instance", "audio.synthesize", std::nullopt, std::nullopt, "eleven/v1", std::nullopt,
       std::nullopt, "默认音频模型的连接不可用，请在模型设置中重新选择"},
  };
  for (const auto& c : cases) {
    ExecuteConnectionCapabilityInput in;
    in.capability_id = c.capability;
    in.input_json = c.input;
    in.target_instance_id = c.target;
    auto out = with_default(in, c.model_default);
    // A row with an error text expects the call to fail, and skips the checks on the returned
    // request.
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->target_instance_id, c.want_target) << c.name;
    // The input may still be absent, as in the row for another capability, so it is tested before
    // the lookup.
    const bj::value* model = out->input_json && out->input_json->is_object()
                                 ? out->input_json->as_object().if_contains("modelId")
                                 : nullptr;
    EXPECT_EQ(model ? std::optional<std::string>(model->as_string()) : std::nullopt, c.want_model)
        << c.name;
    // For audio requests the input must be filled in even when no model was added, as in the row
    // without a slash.
    if (c.capability != "web.search") {
      EXPECT_TRUE(out->input_json) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
