// A personal brief's actions: admission before anything is opened, the pinned model destination
// before any byte leaves, the brief proven again around every outside call, results cut to the
// brief's form, public codes only, and replays that call nothing.
#include "domain/connectors/service/private_brief.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "domain/connectors/service/runner_test_support.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::RecordedModelRequest;

// The parse result is dereferenced unchecked, so the text must be valid JSON; the tests pass only
// fixed literals.
bj::value pj(std::string_view text) { return *nuvra::json::parse(text); }

// A 200 reply holding one choice whose message content is the text. The text goes through the JSON
// writer, so newlines and tabs in it are escaped and the body stays valid JSON.
FakeModelReply chat_reply(std::string_view text) {
  bj::object body{
      {"choices", bj::array{bj::object{{"message", bj::object{{"content", std::string(text)}}}}}}};
  return {200, "application/json", {}, {nuvra::json::write(body)}};
}

// Runs the brief actions against a real ledger and one local server. The hooks set up here capture
// the fixture and read its members when called, so a test changes behaviour by assigning
// sent_model_, model_pin_ or revoke_after_read_ after SetUp, without replacing a hook.
class PrivateBriefTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Google calls and model calls both end at the same fake server, so an empty request list
    // shows that neither kind was made.
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", "http://127.0.0.1:" + std::to_string(fake_.port()));
    // The spaces around the key are deliberate: the composition test expects the header "Bearer
    // sk-1" without them.
    model_ = BriefModelRoute{"acme", "m1", "http://127.0.0.1:" + std::to_string(fake_.port()),
                             "openai-completions", " sk-1 "};
    // Must follow the assignment of model_, because the pin holds the fingerprint of that exact
    // destination. The mailbox pin has no destination and carries none.
    model_pin_ = {"app:acme", "app:acme:model:m1", "grant-model", "t1",
                  model_destination_fingerprint(model_)};
    gmail_pin_ = {"app:gmail", "app:gmail:mailbox:me", "g1", "t1", std::nullopt};

    const auto gmail = test_support::gmail_read_route("role");
    auto chat = test_support::route_of("acme", "chat.generate", "app:acme");
    // The same grant id stands in model_pin_ and in the action's required grant; the "other grant"
    // case shows that a differing one is refused.
    chat.grant.id = "grant-model";
    records::ResourceHandle model_resource;
    model_resource.id = "app:acme:model:m1";
    model_resource.connector_id = "acme";
    // One projection serves both capabilities: each connection is listed with the resource its pin
    // names.
    projection_ =
        BriefProjection{{gmail.instance, chat.instance}, {*gmail.resource, model_resource}};

    auto& h = services_.context;
    // Counting the opens lets the admission test prove that a refusal came before the database was
    // touched.
    h.open_app_database = [this] {
      ++opened_;
      return ok();
    };
    h.check_role_scope = [](std::string_view, std::string_view) { return ok(); };
    h.load_projection = [this]() -> Result<BriefProjection> { return projection_; };
    // The two routes are captured by value because they are locals of SetUp and the hook outlives
    // it. The route is chosen by capability alone; the project, role and pin arguments are
    // ignored.
    h.resolve_route =
        [this, gmail, chat](
            std::string_view capability, std::string_view, std::string_view,
            const PrivateBriefConnectionPin&) -> Result<records::ResolvedConnectionRoute> {
      // Counted before the possible refusal below, so failed lookups count as well.
      ++resolved_;
      // Requests accumulate during a test, so with the flag set resolution succeeds until the
      // server has seen its first request and fails from then on. That places the revocation
      // between the preparation and the check after the read.
      if (revoke_after_read_ && !fake_.requests().empty()) return fail("grant revoked");
      return capability == "message.read" ? gmail : chat;
    };
    h.validate_request = [](const records::ResolvedConnectionRoute&,
                            const PrivateBriefConnectionPin&, std::string_view, std::string_view,
                            std::string_view) { return ok(); };
    // Taken from model_, never from sent_model_, so the context can still match the pin while the
    // route about to be used already points elsewhere.
    h.model_fingerprint = [this](const records::ResolvedConnectionRoute&) -> Result<std::string> {
      return model_destination_fingerprint(model_);
    };
    services_.env = test_support::env_with_config();
    services_.load_model_resolver = [this]() -> Result<ChatGenerateRouteResolver> {
      return ChatGenerateRouteResolver(
          [this](const records::ResolvedConnectionRoute&,
                 const bj::value& options) -> Result<std::vector<BriefModelRoute>> {
            // Kept so that a test can see the options as the resolver received them, after the
            // action changed them.
            seen_options_ = options;
            // sent_model_ wins when set; otherwise the pinned model is used.
            return std::vector<BriefModelRoute>{sent_model_.value_or(model_)};
          });
    };
    runner_.store.app_db = db_path_;
  }

  // A complete workflow action that passes admission. It sets no idempotency key; the loops that
  // run several similar actions set their own, so that one does not replay another.
  ExecuteConnectionCapabilityInput action(std::string capability, bj::value input) const {
    ExecuteConnectionCapabilityInput in;
    in.capability_id = std::move(capability);
    in.project_id = "p1";
    in.role_id = "r1";
    ConnectionActionContext ctx;
    ctx.caller = ConnectionActionCaller::kWorkflow;
    ctx.run_id = "run-1";
    ctx.node_id = "node-1";
    // Has to name the grant of the pin that run() picks for the same capability.
    ctx.required_grant_id = in.capability_id == "message.read" ? "g1" : "grant-model";
    in.invocation_context = ctx;
    in.input_json = std::move(input);
    return in;
  }

  Result<ConnectorActionResult> run(
      ExecuteConnectionCapabilityInput in,
      std::function<Status()> revalidate = [] { return ok(); }) {
    // Chosen in its own statement because the capability id is read here and the input is moved
    // away in the call below. The reference is to a fixture member, so a test's change to
    // model_pin_ takes effect.
    const PrivateBriefConnectionPin& pin =
        in.capability_id == "message.read" ? gmail_pin_ : model_pin_;
    return run_connection_action(runner_, services_, std::move(in), pin, std::move(revalidate));
  }

  // The server also answers mailbox calls and keeps requests for the whole test, so only
  // completion paths are counted and callers compare the number before and after.
  std::size_t model_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.target.starts_with("/chat/completions");
    return n;
  }

  // Declared before the services whose hooks use it, so it is destroyed after them.
  FakeModelServer fake_;
  PrivateBriefServices services_;
  ConnectionActionServices runner_;
  BriefProjection projection_;
  BriefModelRoute model_;
  // Empty means the resolver returns model_. Setting it simulates a destination that changed after
  // the pin was made.
  std::optional<BriefModelRoute> sent_model_;
  PrivateBriefConnectionPin model_pin_;
  PrivateBriefConnectionPin gmail_pin_;
  bj::value seen_options_;
  int opened_ = 0;
  int resolved_ = 0;
  bool revoke_after_read_ = false;
};

TEST_F(PrivateBriefTest, AdmissionRefusesBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    std::function<void(ExecuteConnectionCapabilityInput&)> change;
    const char* code;
  };
  // Anything wrong with the caller, run, node or grant gives the same code; only a missing project
  // or role has a code of its own.
  const std::vector<Case> cases = {
      {"chat caller",
       [](auto& in) { in.invocation_context->caller = ConnectionActionCaller::kChat; },
       "personal_brief_run_required"},
      {"no context", [](auto& in) { in.invocation_context.reset(); },
       "personal_brief_run_required"},
      {"no node", [](auto& in) { in.invocation_context->node_id.reset(); },
       "personal_brief_run_required"},
      {"empty run", [](auto& in) { in.invocation_context->run_id = ""; },
       "personal_brief_run_required"},
      {"no grant", [](auto& in) { in.invocation_context->required_grant_id.reset(); },
       "personal_brief_run_required"},
      {"other grant", [](auto& in) { in.invocation_context->required_grant_id = "grant-other"; },
       "personal_brief_run_required"},
      {"no project", [](auto& in) { in.project_id.reset(); }, "personal_brief_project_required"},
      {"no role", [](auto& in) { in.role_id.reset(); }, "personal_brief_role_required"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh action: "no context" empties the optional that the following changes
    // dereference.
    auto in = action("chat.generate", pj(R"({"prompt":"hi"})"));
    c.change(in);
    EXPECT_EQ(run(in).error().text(), c.code) << c.name;
  }
  // Together these three checks fix the order: admission comes before the database hook, the
  // ledger row and the network.
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 0);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PrivateBriefTest, CompositionRequestBytesAndOnlyTheTextReturned) {
  fake_.respond_with([](const RecordedModelRequest&) { return chat_reply("Morning brief"); });
  // 16384 is the largest accepted maxTokens, as the next test refuses 16385. The null temperature
  // must reach the model as null and not turn into the default 0.2.
  auto in = action("chat.generate", pj(R"({"prompt":"hi","maxTokens":16384,"temperature":null,
                                          "allowProviderFallback":true})"));
  // run() takes its input by value, so the same action can be sent again below.
  auto got = run(in);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(nuvra::json::write(got->output_json), R"({"text":"Morning brief"})");
  EXPECT_EQ(got->message, "Private brief input completed");
  EXPECT_EQ(got->detail_json.at("writeOperation"), false);
  EXPECT_EQ(got->detail_json.at("rawProviderPayloadIncluded"), false);
  // The input asked for fallback, yet the resolver is told false: a brief stays on its pinned
  // model whatever the input says.
  EXPECT_EQ(seen_options_.at("allowProviderFallback"), false);
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-1");
  // The exact body shows sorted keys and that allowProviderFallback is not passed on to the
  // provider.
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":16384,"messages":[{"content":"hi","role":"user"}],"model":"m1",)"
            R"("temperature":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations WHERE status = 'succeeded'"),
            1);

  // The same key replays the stored result: the context is proven again, nothing is sent.
  const int resolved = resolved_;
  // Checked before the second run, so there is a single stored row for it to replay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 1);
  auto again = run(in);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_GT(resolved_, resolved);
}

TEST_F(PrivateBriefTest, ModelInputRulesAndWireFailures) {
  struct Case {
    const char* input;
    int status;
    const char* reply;
    // Empty: refused before any request.
    const char* body_tail;
    // Null when the call is expected to succeed.
    const char* error;
  };
  // A maxTokens of -3, 2.5 or "9" does not stop the call, while the integers 0 and 16385 do. A
  // missing temperature becomes 0.2 and any given value, even "hot", is sent as it is. A 429 and
  // an unreadable body end in the same public code, without the provider's text.
  const std::vector<Case> cases = {
      {R"({"prompt":"a"})", 200, "ok", R"("temperature":0.2})", nullptr},
      {R"({"prompt":"a","maxTokens":-3})", 200, "ok", R"("temperature":0.2})", nullptr},
      {R"({"prompt":"a","maxTokens":2.5,"temperature":"hot"})", 200, "ok",
       R"("temperature":"hot"})", nullptr},
      {R"({"prompt":"a","maxTokens":"9"})", 200, "ok", R"("temperature":0.2})", nullptr},
      {R"({"prompt":"a","maxTokens":16385})", 200, "ok", "", "personal_brief_model_unavailable"},
      {R"({"prompt":"a","maxTokens":0})", 200, "ok", "", "personal_brief_model_unavailable"},
      {R"({"prompt":"a"})", 429, R"({"error":"slow down"})", R"("temperature":0.2})",
       "personal_brief_model_unavailable"},
      {R"({"prompt":"a"})", 200, "not json", R"("temperature":0.2})",
       "personal_brief_model_unavailable"},
  };
  // The last field is the callback that proves the brief again; it is left empty here, so only the
  // input rules and the wire can fail.
  const PrivateBriefContextRequest request{model_pin_, "p1", "r1", "chat.generate", {}};
  const auto route = test_support::route_of("acme", "chat.generate", "app:acme");
  for (const Case& c : cases) {
    const std::size_t before = model_requests();
    // "ok" with status 200 is a marker for a well-formed completion; any other reply is sent as
    // raw bytes. The case is captured by reference and the handler is replaced on the next pass.
    fake_.respond_with([&c](const RecordedModelRequest&) {
      return c.status == 200 && std::string_view(c.reply) == "ok"
                 ? chat_reply("ok")
                 : FakeModelReply{c.status, "application/json", {}, {c.reply}};
    });
    // Calls the model step directly, without the ledger, so the cases need no keys of their own.
    auto got = call_private_brief_model(services_, request, route, pj(c.input), std::nullopt);
    if (c.error) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().text(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().text();
      EXPECT_EQ(nuvra::json::write(got->output_json), R"({"text":"ok"})");
      // This step reports a single detail; writeOperation appears only in results that went
      // through run(), as the composition test shows.
      EXPECT_EQ(nuvra::json::write(got->detail_json), R"({"rawProviderPayloadIncluded":false})");
      EXPECT_EQ(got->message, "Private brief model completed");
    }
    if (std::string_view(c.body_tail).empty()) {
      EXPECT_EQ(model_requests(), before) << c.input;
    } else {
      ASSERT_EQ(model_requests(), before + 1) << c.input;
      // Comparing the end is enough for the temperature, because it sorts last among the body's
      // keys.
      EXPECT_TRUE(fake_.requests().back().body.ends_with(c.body_tail))
          << c.input << ": " << fake_.requests().back().body;
    }
  }
}

TEST_F(PrivateBriefTest, DestinationOrCodexRoutesNeverSendChatCompletions) {
  fake_.respond_with([](const RecordedModelRequest&) { return chat_reply("ok"); });
  const PrivateBriefContextRequest request{model_pin_, "p1", "r1", "chat.generate", {}};
  const auto route = test_support::route_of("acme", "chat.generate", "app:acme");

  // A new base URL after the context was resolved: refused before any request.
  sent_model_ = model_;
  // The pin still holds the fingerprint of the old base URL, so the longer one no longer matches.
  sent_model_->base_url += "/v2";
  EXPECT_EQ(call_private_brief_model(services_, request, route, pj(R"({"prompt":"a"})"), {})
                .error()
                .text(),
            "personal_brief_model_destination_changed");

  // The Codex protocol goes to the Codex route even with a key; without a sign-in it fails.
  sent_model_ = model_;
  sent_model_->protocol = "openai-codex-responses";
  PrivateBriefConnectionPin codex_pin = model_pin_;
  // The pin follows the changed protocol; otherwise the call would stop as a changed destination
  // and never reach the Codex route.
  codex_pin.model_destination_fingerprint = model_destination_fingerprint(*sent_model_);
  const PrivateBriefContextRequest codex{codex_pin, "p1", "r1", "chat.generate", {}};
  EXPECT_EQ(
      call_private_brief_model(services_, codex, route, pj(R"({"prompt":"a"})"), {}).error().text(),
      "personal_brief_model_unavailable");

  // A brief that no longer prepares stops the call with its own code.
  const PrivateBriefContextRequest stale{model_pin_, "p1", "r1", "chat.generate",
                                         [] { return fail("personal_brief_scope_changed"); }};
  // With the pinned model back in place, the failing callback is the only thing that can stop this
  // call.
  sent_model_.reset();
  EXPECT_EQ(
      call_private_brief_model(services_, stale, route, pj(R"({"prompt":"a"})"), {}).error().text(),
      "personal_brief_scope_changed");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PrivateBriefTest, ResultsOutsideTheBriefFormFailAndLeaveTheirCode) {
  // One character over the limit.
  const std::string long_text(kBriefTextLimit + 1, 'x');
  for (const std::string& reply : {long_text, std::string(" \n\t ")}) {
    fake_.respond_with([&reply](const RecordedModelRequest&) { return chat_reply(reply); });
    auto in = action("chat.generate", pj(R"({"prompt":"hi"})"));
    // The blank reply has 4 characters and gets "k-4", the long one gets another number. With a
    // shared key the second run could replay the first one's failure.
    in.invocation_context->idempotency_key = "k-" + std::to_string(reply.size());
    EXPECT_EQ(run(in).error().text(), kBriefSourceOrModelUnavailable);
  }
  // The longest text is kept untrimmed.
  const std::string edge = " " + std::string(kBriefTextLimit - 1, 'y');
  fake_.respond_with([&edge](const RecordedModelRequest&) { return chat_reply(edge); });
  auto ok_run = run(action("chat.generate", pj(R"({"prompt":"edge"})")));
  ASSERT_TRUE(ok_run) << ok_run.error().text();
  EXPECT_EQ(ok_run->output_json.at("text").as_string(), edge);
}

TEST_F(PrivateBriefTest, ContextFailuresLeaveNoInvocationRow) {
  auto in = action("chat.generate", pj(R"({"prompt":"hi"})"));
  EXPECT_EQ(run(in, [] { return fail("personal_brief_scope_or_method_changed"); }).error().text(),
            "personal_brief_scope_or_method_changed");
  // The hook still reports the fingerprint of model_, so the context check finds the difference
  // before the model is asked.
  model_pin_.model_destination_fingerprint = "sha256:old";
  EXPECT_EQ(run(in).error().text(), "personal_brief_model_destination_changed");
  // Both failures happen while the context is prepared, before a ledger row is begun; a failure
  // during execution does leave one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 0);
  EXPECT_TRUE(fake_.requests().empty());
}

// Adds a stored Google connection and a mailbox server that knows only the profile.
class PrivateBriefGmailTest : public PrivateBriefTest {
 protected:
  void SetUp() override {
    PrivateBriefTest::SetUp();
    auth::ConnectionSecretValue secret;
    secret.access_token = "ya29.brief";
    // The token is stored under the Google Drive connection although the pin names Gmail; the
    // snapshot test checks that the mailbox read uses it.
    test_support::store_connected("app:google-drive", "google", "oauth", {}, secret);
    fake_.respond_with([](const RecordedModelRequest& r) -> FakeModelReply {
      if (r.target.starts_with("/gmail/v1/users/me/profile"))
        return {200, "application/json", {}, {R"({"emailAddress":"me@example.com"})"}};
      // Thread reads end here with a 404, which is why the snapshots below report their coverage
      // as "unavailable".
      return {404, "application/json", {}, {"{}"}};
    });
  }
};

TEST_F(PrivateBriefGmailTest, SnapshotKeepsItsDocumentAndReplacesItsDetails) {
  // The address differs from the profile's in case and outer spaces and still matches. The
  // repeated thread id leads to one read, so two requests are expected in all.
  auto got = run(action("message.read", pj(R"({"accountEmail":" Me@Example.COM ",
                                               "threadIds":["ab12","ab12"]})")));
  ASSERT_TRUE(got) << got.error().text();
  // A thread that cannot be read lowers the coverage; the action itself still succeeds.
  EXPECT_EQ(got->output_json.at("coverage"), "unavailable");
  EXPECT_TRUE(got->output_json.as_object().contains("messages"));
  // The executor's own details must not show through in the brief's result.
  EXPECT_EQ(nuvra::json::write(got->detail_json).find("requiredOAuthScopes"), std::string::npos);
  EXPECT_EQ(got->detail_json.at("writeOperation"), false);
  EXPECT_EQ(got->message, "Private brief input completed");
  // One profile and one thread read, under the Google connection's token.
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer ya29.brief");
  // The stored copy is the transient form.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations WHERE status = 'succeeded'"),
            1);
}

TEST_F(PrivateBriefGmailTest, ScopeRefusalsAndAGrantRevokedDuringTheRead) {
  // Six entries but five distinct ids: the repeat does not bring the list back within the limit.
  const std::string six = R"({"accountEmail":"me@example.com","threadIds":["a1","a2","a3","a4",
                             "a5","a5"]})";
  for (const std::string& input :
       {six, std::string(R"({"accountEmail":"me@ex@ample.com","threadIds":[]})"),
        std::string(R"({"accountEmail":"me@example.com","threadIds":[],"lookbackDays":30})"),
        std::string(R"({"accountEmail":"me@example.com","threadIds":["a1"],
                       "inputMode":"inbox_triage"})")}) {
    auto in = action("message.read", pj(input));
    // The inputs differ in length, so each gets its own key and its own row.
    in.invocation_context->idempotency_key = "scope-" + std::to_string(input.size());
    EXPECT_EQ(run(in).error().text(), "gmail_snapshot_invalid_scope") << input;
  }
  EXPECT_TRUE(fake_.requests().empty());

  // The grant is gone once the mailbox was read: the check after the read stops the action.
  revoke_after_read_ = true;
  auto in = action("message.read", pj(R"({"accountEmail":"me@example.com","threadIds":["ab"]})"));
  EXPECT_EQ(run(in).error().text(), "personal_brief_route_unavailable");
  // The baseline for the last part, which must tell its own requests from these.
  const std::size_t read = fake_.requests().size();
  EXPECT_GE(read, 1u);
  // The scope refusals came from the executor, so each left its failed row too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations WHERE status = 'failed'"), 5);

  // A brief whose own configuration changed meanwhile leaves only the generic code.
  revoke_after_read_ = false;
  // A new key, so the action runs again and does not replay the revoked one.
  in.invocation_context->idempotency_key = "changed-brief";
  // The callback passes until a new request has been made, so the brief is admitted and then fails
  // after the read. The same code is returned as it stands when it fails before execution, but
  // here it is replaced.
  EXPECT_EQ(run(in,
                [this, read]() -> Status {
                  if (fake_.requests().size() > read)
                    return fail("personal_brief_scope_or_method_changed");
                  return ok();
                })
                .error()
                .text(),
            "personal_brief_execution_unavailable");
  EXPECT_GT(fake_.requests().size(), read);
}

TEST_F(PrivateBriefGmailTest, VerificationReturnsOnlyTheOutput) {
  auto read = read_private_brief_action_output(
      services_, gmail_pin_, "p1", "r1", "message.read",
      pj(R"({"accountEmail":"me@example.com","threadIds":["ab"]})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->at("coverage"), "unavailable");
  // The resolve hook would hand out the chat route for this name, so the refusal does not come
  // from the hook.
  EXPECT_EQ(read_private_brief_action_output(services_, gmail_pin_, "p1", "r1", "message.send",
                                             bj::object())
                .error()
                .text(),
            "personal_brief_route_unavailable");
  // Replaces the mailbox answers as well; only the model is asked from here on.
  fake_.respond_with([](const RecordedModelRequest&) { return chat_reply("  "); });
  EXPECT_EQ(read_private_brief_action_output(services_, model_pin_, "p1", "r1", "chat.generate",
                                             pj(R"({"prompt":"x"})"))
                .error()
                .text(),
            "personal_brief_execution_unavailable");
  // Verification runs the real calls but never enters them in the ledger.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_action_invocations"), 0);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
