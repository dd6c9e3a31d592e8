// One JSON answer over the text model routes against a fake model on loopback: a provider that
// refuses the JSON format is asked again without it, and such a refusal never cools the route.
#include "commands/chat/runtime_text_prompt.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/config/app_config.h"
#include "commands/config/managed_gateway.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_catalog_step.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "storage/cloud_auth_lock.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::commands::chat {
namespace {

using testing::FakeModelReply;
using testing::FakeModelServer;

// GoogleTest builds a new fixture for each test, so every test has its own server with an empty
// reply queue and request log. A test queues its replies first, in the order the calls will
// consume them, then makes the call and reads the recorded requests.
class StructuredTextRequestTest : public testing::CommandTest {
 protected:
  // The address, model and key together describe one route. They are set for every test, not once
  // per suite, because the server and so its base URL are new each time.
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-json");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-json-test");
  }

  // A complete, unstreamed chat completion, the shape the plain call reads.
  static FakeModelReply says(std::string_view text) {
    FakeModelReply r;
    r.content_type = "application/json";
    // string_text supplies the quotes and the escaping, so an answer that is itself JSON stays one
    // string: {"ok":true} is sent as "content":"{\"ok\":true}". Pasting the text in raw would nest
    // an object where a string belongs.
    r.pieces = {R"({"choices":[{"message":{"content":)" + json::string_text(text) +
                R"(},"finish_reason":"stop"}]})"};
    return r;
  }
  // A refusal is status 400 with an error object. The message is free text: the tests below get a
  // second call both for one that names response_format and for a bare "bad request", so the retry
  // does not hang on the wording.
  static FakeModelReply refuses(std::string_view message) {
    FakeModelReply r;
    r.status = 400;
    r.content_type = "application/json";
    r.pieces = {R"({"error":{"message":)" + json::string_text(message) + "}}"};
    return r;
  }
  // The structured call is streamed: its answer comes as chat-completion chunks.
  static FakeModelReply streams(std::string_view text) {
    // Status and content type keep the defaults of FakeModelReply. The pieces are three
    // server-sent events: the text, the finish reason and the closing [DONE] mark. The blank line
    // after each one ends the event.
    FakeModelReply r;
    r.pieces = {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
                    json::string_text(text) + "}}]}\n\n",
                "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}"
                "\n\n",
                "data: [DONE]\n\n"};
    return r;
  }
  // Whether the request body asked for a JSON answer.
  static bool asks_for_json(const std::string& body) {
    // A body that does not parse, or is no object, counts as not asking for JSON. A false result
    // therefore does not prove that the body was well formed.
    auto parsed = json::parse(body);
    return parsed && parsed->is_object() && parsed->as_object().contains("response_format");
  }

  // Constructed before SetUp runs, so its base URL can be read there, and destroyed only after
  // TearDown.
  FakeModelServer server_;
};

TEST_F(StructuredTextRequestTest, ARefusedJsonFormatIsAskedAgainPlainOnTheSameRoute) {
  // The refusal must be queued first: it meets the call that carries response_format, and the
  // answer is left for the plain one.
  server_.push(refuses("response_format json_object is not supported"));
  server_.push(says(R"({"name":"Q3 hiring plan"})"));
  auto answer = run_structured_text_model_request("name it", std::nullopt, true, 12000);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->text, R"({"name":"Q3 hiring plan"})");
  EXPECT_EQ(answer->model, "fake-json");
  EXPECT_EQ(answer->route_model, "fake-json");
  const auto requests = server_.requests();
  // Stops the test on a wrong count, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(asks_for_json(requests[0].body)) << requests[0].body;
  EXPECT_FALSE(asks_for_json(requests[1].body)) << requests[1].body;
  // The second call must still carry the question. The format check before it would also pass for
  // an empty body.
  EXPECT_NE(requests[1].body.find("name it"), std::string::npos);
}

TEST_F(StructuredTextRequestTest, AFormatRefusalOnBothCallsFailsWithoutCoolingTheRouteDown) {
  // Two refusals are needed: one for the JSON call and one for the plain call that follows it.
  server_.push(refuses("bad request"));
  server_.push(refuses("still a bad request"));
  auto failed = run_structured_text_model_request("first", std::nullopt, false, 0);
  ASSERT_FALSE(failed);
  // One route tried, none skipped; the summary names the status of the plain call.
  EXPECT_NE(failed.error().text().find("attempted=1, skippedCooldown=0"), std::string::npos)
      << failed.error().text();
  EXPECT_NE(failed.error().text().find(R"("httpStatus":400)"), std::string::npos);
  // The summary counts routes, not calls: attempted=1 stands for two requests to the same route.
  EXPECT_EQ(server_.requests().size(), 2u);

  // The same route is asked again at once: nothing put it into a cool-down.
  server_.push(streams(R"({"ok":true})"));
  // A cooled route would be skipped, and the call would fail without reaching the server. The
  // streamed reply succeeds at once, so the total rises from 2 to 3 with no plain call after it.
  auto next = run_structured_text_model_request("second", std::nullopt, false, 0);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->text, R"({"ok":true})");
  EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace nuvra::commands::chat

namespace nuvra::commands::chat {
namespace {

// The one-prompt completion's routes: the process's own route answers first; the managed
// gateway is never taken from the environment; with nothing configured at all the admission
// cannot be loaded.
class CompletionRoutesTest : public testing::CommandTest {
 protected:
  // A value inherited from the shell that runs the tests would form a route of its own and answer
  // ahead of the one under test, so all of these start absent.
  void SetUp() override {
    CommandTest::SetUp();
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
          "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID",
          "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID"}) {
      env_.unset(name);
    }
  }
  testing::FakeModelServer server_;
};

// The cases share one fixture and run in order. The configured case has to stay last: its saved
// provider remains, and the two "nothing else" cases would then be answered instead of refused.
// Either the provider id or the connection id alone is enough to mark the environment's route as
// the gateway.
TEST_F(CompletionRoutesTest, TheEnvironmentRouteAnswersUnlessItIsTheManagedGateway) {
  struct Case {
    const char* name;
    const char* provider;     // NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID, empty for none
    const char* connection;   // NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID, empty for none
    bool configured;          // a saved provider on the same fake server
    std::string answer;       // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"own route", "", "", false, "from the environment", ""},
      {"gateway by provider, nothing else", "velkora", "", false, "",
       "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable"},
      {"gateway by connection, nothing else", "", "ai-provider:velkora", false, "",
       "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable"},
      {"gateway left out, the configuration answers", "velkora", "", true, "from the plan", ""},
  };
  // Keeps the provider from being saved again if more configured cases are added.
  bool saved = false;
  // Address, model and key are complete in each case, so a refused case is refused for its ids and
  // not for a missing setting.
  for (const Case& c : cases) {
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "env-model");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-env");
    // An empty text means the variable is absent, not set to nothing. The else branch also clears
    // the previous case: without it the provider id of the second case would still stand in the
    // third and hide whether the connection id works alone.
    if (*c.provider) {
      env_.set("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", c.provider);
    } else {
      env_.unset("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID");
    }
    if (*c.connection) {
      env_.set("NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID", c.connection);
    } else {
      env_.unset("NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID");
    }
    if (c.configured && !saved) {
      saved = true;
      // The saved provider uses the same address as the environment's route, so only the model and
      // the key, sk-plan against sk-env, tell the two apart.
      auto stored = call("save_provider",
                         R"({"providerName":"plan","baseUrl":")" + server_.base_url() +
                             R"(","apiKey":"sk-plan","apiType":"openai-completions",)"
                             R"("models":[{"id":"plan-model","name":"P"}],"clearApiKey":false})");
      ASSERT_TRUE(stored.ok) << stored.json;
      ASSERT_TRUE(call("set_primary_model", R"({"modelId":"plan/plan-model"})").ok);
    }
    // The server's log grows over the whole test, so each case compares against the count at its
    // own start.
    const std::size_t before = server_.requests().size();
    // A reply is queued only when a request is expected. One left over would be handed to the next
    // case.
    if (!c.answer.empty()) server_.push(testing::FakeModelServer::chat_json(c.answer));
    auto completed = complete_runtime_text_prompt("hello");
    if (c.answer.empty()) {
      ASSERT_FALSE(completed) << c.name;
      EXPECT_EQ(completed.error().text(), c.error) << c.name;
      // The refusal comes before any model is called.
      EXPECT_EQ(server_.requests().size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(completed) << c.name << ": " << completed.error().text();
    EXPECT_EQ(*completed, c.answer) << c.name;
    ASSERT_EQ(server_.requests().size(), before + 1) << c.name;
    // The bearer key is the evidence of which route answered, since the queued text comes back
    // whichever route asks for it.
    const std::string key = c.configured ? "Bearer sk-plan" : "Bearer sk-env";
    EXPECT_EQ(server_.requests().back().header("authorization"), key) << c.name;
  }
  // The chat title command asks the same completion: the configuration's route answers it.
  server_.push(testing::FakeModelServer::chat_json("Plan title"));
  // The variables of the last case are still set and still name the gateway, so this command too
  // must leave them out and use the saved provider.
  auto titled = call("chat_session_title", R"({"input":{"userText":"plan the week"}})");
  ASSERT_TRUE(titled.ok) << titled.json;
  EXPECT_EQ(titled.json, R"({"status":"ready","title":"Plan title","reasonCode":null})");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-plan");
}

}  // namespace
}  // namespace nuvra::commands::chat

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

// The signed-in cloud account as the runtime's admission reads it.
class FixedCloudAccount final : public rt::CloudAccountSource {
 public:
  rt::CloudAccountSettings settings;
  // Returns a copy of the current settings at each load, so a change made between two cases is
  // seen by the next one.
  rt::CloudAccountSettings load() const override { return settings; }
};

// The account as the model settings read it: its identity and the gateway on the fake server.
class GatewayAccount final : public config::ManagedGatewayAccount {
 public:
  std::string base_url;
  // Gives the identity together with the address and the token that later appears as the bearer
  // key. The metadata below has the same identity and address but no token.
  std::optional<Credential> projection_identity() const override {
    return Credential{identity(), base_url, "gw-token"};
  }
  std::optional<bj::object> metadata_identity() const override {
    bj::object out = identity();
    out["gatewayBaseUrl"] = base_url;
    return out;
  }
  // These five values are the same ones write_projection puts into the file, so the file and the
  // account describe one identity. Change them together.
  static bj::object identity() {
    return {{"credentialRef", "ref-1"},
            {"accountId", "acct"},
            {"deviceId", "d"},
            {"cloudBaseUrl", "https://c"},
            {"portalBaseUrl", "https://p"}};
  }
};

// Stands in for the stored gateway credential. With available off it fails with the same text the
// completion is expected to report.
class GatewayCredential final : public rt::ManagedCredentialLoader {
 public:
  std::string base_url;
  bool available = true;
  Result<rt::ManagedCredential> load() const override {
    if (!available) return fail(std::string(rt::kManagedCredentialUnavailable));
    // The expiry is worked out at each load, one hour ahead, so the credential cannot run out
    // during a test.
    return rt::ManagedCredential{base_url, "gw-token", format_rfc3339(now() + std::chrono::hours(1))};
  }
};

// The gateway's catalog: the routes of the projected configuration, or a scripted failure.
class GatewayCatalog final : public rt::ManagedModelCatalog {
 public:
  // Mutable because provider_entry is const in the interface, yet the test has to see how often
  // and with which route it was asked.
  mutable int calls = 0;
  mutable std::string asked_base_url, asked_key;
  std::optional<std::string> failure;
  // The call is counted and the route recorded before a scripted failure is returned, so a failed
  // catalog request still shows as one call. On success the routes come from the configuration as
  // it is at that moment, including the projection file the case wrote.
  Result<rt::OrderedFallbackRoutes> provider_entry(const rt::TextModelRoute& route) const override {
    ++calls;
    asked_base_url = route.base_url;
    // A route without a key is recorded as empty text, which then fails the comparison with the
    // expected token.
    asked_key = route.api_key.value_or("");
    if (failure) return fail(*failure);
    NUVRA_TRY_LET(bj::value projected, config::load_app_config(true));
    return rt::managed_gateway_admission(projected);
  }
};

// Tries the lock from a second thread, as a rival of the calling thread would. The result is a
// temporary destroyed within the same statement, and join makes the flag visible before it is
// read.
bool owner_lock_free() {
  bool free = false;
  std::thread probe([&] { free = storage::try_acquire_cloud_auth_owner_lock().has_value(); });
  probe.join();
  return free;
}

// The completion on behalf of a cloud account: a managed request context on the thread turns
// the gateway's catalog into the admission; every refusal is one of three texts.
class ManagedCompletionTest : public CompletionRoutesTest {
 protected:
  void SetUp() override {
    // Also clears the text model variables, so no route from the environment can answer in place
    // of the managed one.
    CompletionRoutesTest::SetUp();
    // After the harness's set-up: its wiring installs the real cloud account once per process,
    // which would otherwise stand over these in the first test a process runs.
    with_cloud_.emplace(cloud_);
    with_gateway_.emplace(gateway_);
    with_credential_.emplace(credential_);
    with_catalog_.emplace(catalog_);
    // signed in, account, sign-in, verified, access status
    cloud_.settings = {true, "acct", "gen-1", true, ""};
    // The port is known only at run time. Account and credential must name the same server,
    // because the requests are counted there.
    gateway_.base_url = server_.base_url();
    credential_.base_url = server_.base_url();
  }
  // Writes the two models in the order m1, m2, which is the order the admission's routes are later
  // checked for.
  void write_projection() {
    // An output stream does not create directories. Without this the write would fail silently and
    // the case would look like one without a gateway entry.
    std::filesystem::create_directories(config::cloud_gateway_projection_file().parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(config::cloud_gateway_projection_file())
        << R"({"schemaVersion":2,"providerId":"velkora","projection":"nuvra-sidecar",)"
           R"("credentialRef":"ref-1","accountId":"acct","deviceId":"d","cloudBaseUrl":"https://c",)"
           R"("portalBaseUrl":"https://p","gatewayBaseUrl":")"
        << server_.base_url() << R"(","models":[{"id":"m1"},{"id":"m2"}]})";
  }

  // The overrides below refer to these four objects and are declared after them. Members are
  // destroyed in reverse order, so each override is gone before the object it points to.
  FixedCloudAccount cloud_;
  GatewayAccount gateway_;
  GatewayCredential credential_;
  GatewayCatalog catalog_;
  std::optional<platform::ScopedOverride<const rt::CloudAccountSource>> with_cloud_;
  std::optional<platform::ScopedOverride<const config::ManagedGatewayAccount>> with_gateway_;
  std::optional<platform::ScopedOverride<const rt::ManagedCredentialLoader>> with_credential_;
  std::optional<platform::ScopedOverride<const rt::ManagedModelCatalog>> with_catalog_;
};

// The cases follow the checks along the path: context, token, owner, account, gateway entry,
// credential, catalog. Each failing case breaks one of them and leaves the rest good, so the
// expected text and the number of catalog calls show where it stopped.
TEST_F(ManagedCompletionTest, TheManagedAdmissionAnswersOnlyForTheOwningSignedInAccount) {
  const std::string unavailable(rt::kManagedCredentialUnavailable);
  const std::string cancelled(rt::kModelRequestCancelled);
  // Expected only from the guarded configuration load. For the same account mismatch the
  // completion itself reports the unavailable text.
  const std::string refused(rt::kStepAdmissionFailed);
  // kNoToken has an owner but a null token, kNoOwner has a token but no owner, and kCancelled is
  // kOwner with the token already set.
  enum class Scope { kNone, kNoToken, kNoOwner, kOwner, kCancelled };
  struct Case {
    const char* name;
    Scope scope;
    rt::CloudAccountSettings account;
    bool projected;             // the cloud account's projection file is there
    bool credential;            // the managed credential can be loaded
    std::optional<std::string> catalog_failure;
    std::string error;          // empty: the gateway answers
    std::string guarded_error;  // the configuration load as the owner; empty: loaded
    // Zero when the refusal comes before the catalog is asked; a catalog that fails or is
    // cancelled still counts as 1.
    int catalog_calls;
  } cases[] = {
      {"no context: the local path, which has nothing", Scope::kNone,
       {true, "acct", "gen-1", true, ""}, true, true, std::nullopt,
       std::string(rt::kRouteUnavailable), "", 0},
      {"context without a token", Scope::kNoToken, {true, "acct", "gen-1", true, ""}, true, true,
       std::nullopt, unavailable, "", 0},
      {"token already set", Scope::kCancelled, {true, "acct", "gen-1", true, ""}, true, true,
       std::nullopt, cancelled, cancelled, 0},
      {"no owning account", Scope::kNoOwner, {true, "acct", "gen-1", true, ""}, true, true,
       std::nullopt, unavailable, refused, 0},
      {"signed out", Scope::kOwner, {false, "acct", "gen-1", true, ""}, true, true, std::nullopt,
       unavailable, refused, 0},
      {"device revoked", Scope::kOwner, {true, "acct", "gen-1", true, "device_revoked"}, true,
       true, std::nullopt, unavailable, refused, 0},
      {"another account signed in", Scope::kOwner, {true, "acct", "gen-2", true, ""}, true, true,
       std::nullopt, unavailable, refused, 0},
      {"no managed gateway entry", Scope::kOwner, {true, "acct", "gen-1", true, ""}, false, true,
       std::nullopt, unavailable, "", 0},
      {"no managed credential", Scope::kOwner, {true, "acct", "gen-1", true, ""}, true, false,
       std::nullopt, unavailable, "", 0},
      {"catalog request failed", Scope::kOwner, {true, "acct", "gen-1", true, ""}, true, true,
       "cloud_model_catalog_http_502", unavailable, "", 1},
      {"catalog request cancelled", Scope::kOwner, {true, "acct", "gen-1", true, ""}, true, true,
       cancelled, cancelled, "", 1},
      {"owner signed in", Scope::kOwner, {true, "acct", "gen-1", true, ""}, true, true,
       std::nullopt, "", "", 1},
  };
  for (const Case& c : cases) {
    // The doubles and the file outlive a case, so each one sets them all again. The file is
    // removed first, because the case without a gateway entry follows cases that wrote one.
    cloud_.settings = c.account;
    credential_.available = c.credential;
    catalog_.failure = c.catalog_failure;
    catalog_.calls = 0;
    std::filesystem::remove(config::cloud_gateway_projection_file());
    if (c.projected) write_projection();
    // The flag starts as true only for the cancelled case. The same token goes into the context
    // and, further down, into the route of the guarded load.
    auto token = std::make_shared<std::atomic<bool>>(c.scope == Scope::kCancelled);
    // Lives until the end of the iteration, so the context also covers the later loads of this
    // case and is gone before the next. For kNone it stays empty.
    std::optional<rt::ScopedManagedCredential> scope;
    switch (c.scope) {
      case Scope::kNone:
        break;
      case Scope::kNoToken:
        scope.emplace(rt::ManagedCredentialScope{"gen-1", std::nullopt, nullptr});
        break;
      case Scope::kNoOwner:
        scope.emplace(rt::ManagedCredentialScope{std::nullopt, std::nullopt, token});
        break;
      case Scope::kOwner:
      case Scope::kCancelled:
        // The owner matches the third account setting, gen-1. The case with another account
        // changes that setting to gen-2 and leaves the owner as it is.
        scope.emplace(rt::ManagedCredentialScope{"gen-1", std::nullopt, token});
        break;
    }
    const std::size_t before = server_.requests().size();
    if (c.error.empty()) server_.push(testing::FakeModelServer::chat_json("from the gateway"));
    auto completed = complete_runtime_text_prompt("hello");
    EXPECT_EQ(catalog_.calls, c.catalog_calls) << c.name;
    // Checked after successes and refusals alike: an early return must not leave the lock held, or
    // later sign-in work would find it taken.
    EXPECT_TRUE(owner_lock_free()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(completed) << c.name << ": " << completed.error().text();
      EXPECT_EQ(*completed, "from the gateway") << c.name;
      // The catalog was asked through the credentialed gateway route.
      EXPECT_EQ(catalog_.asked_base_url, server_.base_url() + "/v1") << c.name;
      EXPECT_EQ(catalog_.asked_key, "gw-token") << c.name;
      // One request means the first route answered and the second, m2, was not tried.
      ASSERT_EQ(server_.requests().size(), before + 1) << c.name;
      EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer gw-token") << c.name;
      EXPECT_NE(server_.requests().back().body.find(R"("model":"m1")"), std::string::npos)
          << server_.requests().back().body;
      // The admission's routes in the catalog's order, each bound to the owner and the request.
      auto admission = load_managed_model_admission();
      // Two layers are checked: the load must succeed, and the admission inside it must be present
      // before its routes are read.
      ASSERT_TRUE(admission && *admission) << c.name;
      ASSERT_EQ((*admission)->routes.size(), 2u) << c.name;
      EXPECT_EQ((*admission)->routes[0].model_ref, "velkora/m1") << c.name;
      EXPECT_EQ((*admission)->routes[1].model_ref, "velkora/m2") << c.name;
    } else {
      ASSERT_FALSE(completed) << c.name;
      EXPECT_EQ(completed.error().text(), c.error) << c.name;
      EXPECT_EQ(server_.requests().size(), before) << c.name;
    }
    // These two cases have no token to hand on, so their guarded_error is never compared.
    if (c.scope == Scope::kNone || c.scope == Scope::kNoToken) continue;
    // The guarded configuration load on its own.
    rt::TextModelRoute route;
    route.provider_id = "velkora";
    route.cancellation = token;
    // An empty owner stands for a request without an owning account, and the guarded load refuses
    // it.
    const std::string owner = c.scope == Scope::kNoOwner ? "" : "gen-1";
    // This load checks the owner and the cancellation, not the gateway: it succeeds in the cases
    // where the entry or the credential is absent or the catalog fails.
    auto loaded = load_app_config_as_cloud_owner(owner, route);
    EXPECT_TRUE(owner_lock_free()) << c.name;
    if (c.guarded_error.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text(), c.guarded_error) << c.name;
    }
  }
}

// An entry counts only if it is an object, its managedBy is exactly nuvra-sidecar and its baseUrl
// is a string that is not empty. Other shapes, down to a top-level array, give the same
// unavailable text and no crash.
TEST_F(ManagedCompletionTest, TheGatewayEntryMustBeTheSidecarsWithABaseUrl) {
  struct Case {
    const char* config;
    std::optional<std::string> base_url;  // none: unavailable
  } cases[] = {
      {R"({"models":{"providers":{"velkora":{"managedBy":"nuvra-sidecar","baseUrl":"http://g/v1"}}}})",
       "http://g/v1"},
      {R"({"models":{"providers":{}}})", std::nullopt},
      {R"({"models":{"providers":{"velkora":"http://g/v1"}}})", std::nullopt},
      {R"({"models":{"providers":{"velkora":{"baseUrl":"http://g/v1"}}}})", std::nullopt},
      {R"({"models":{"providers":{"velkora":{"managedBy":"user","baseUrl":"http://g/v1"}}}})",
       std::nullopt},
      {R"({"models":{"providers":{"velkora":{"managedBy":"nuvra-sidecar","baseUrl":""}}}})",
       std::nullopt},
      {R"({"models":{"providers":{"velkora":{"managedBy":"nuvra-sidecar"}}}})", std::nullopt},
      {R"({"models":{"providers":{"velkora":{"managedBy":"nuvra-sidecar","baseUrl":7}}}})",
       std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto config = json::parse(c.config);
    // The text must parse first, so that a failure below comes from the entry and not from a
    // typing slip in the table.
    ASSERT_TRUE(config) << c.config;
    auto base = managed_gateway_entry_base_url(*config);
    if (c.base_url) {
      ASSERT_TRUE(base) << c.config;
      EXPECT_EQ(*base, *c.base_url);
    } else {
      ASSERT_FALSE(base) << c.config;
      EXPECT_EQ(base.error().text(), rt::kManagedCredentialUnavailable) << c.config;
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::chat
