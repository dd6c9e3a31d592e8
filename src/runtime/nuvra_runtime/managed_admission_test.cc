// Managed admission against a replaced cloud account, the checks of an applied gateway
// credential, and a gateway route's request that is refused before anything is sent.
#include "runtime/nuvra_runtime/managed_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/worker_mode.h"
#include "storage_plane/state_layout.h"
#include "testing/fake_model_server.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Replaces the account source, the credential loader and the model server with fakes, then checks
// which requests go out, with which token, and which error text a refusal carries. The fixture
// pairs a verified account of generation "gen-1" with a gateway route bound to the same
// generation. Tests install the account with a ScopedOverride and edit `account_.settings` in
// place, which the next load() picks up. The credential table, its writer, the payer cache and the
// shared runtime belong to the process, so tests that touch them put them back.
class FixedAccount final : public CloudAccountSource {
 public:
  CloudAccountSettings settings;
  CloudAccountSettings load() const override { return settings; }
};

// The fixture prepares the account but does not install it; a test without its own ScopedOverride
// runs against the signed-out source.
class ManagedAdmissionTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // In field order: signed in, account id, owner login generation, verified, access status.
    account_.settings = {true, "acct", "gen-1", true, ""};
  }
  // Each call makes a new cancellation flag, but copies of one route share theirs through the
  // pointer. The base address is the local server, so a request that got past a refusal would show
  // up in its list.
  TextModelRoute gateway() const {
    TextModelRoute r;
    r.model = "m";
    r.requested_model = "m";
    r.provider_id = "velkora";
    r.base_url = server_.base_url();
    r.cancellation = std::make_shared<std::atomic<bool>>(false);
    r.managed_credential = ManagedCredentialBinding{"gen-1", std::nullopt, "run-1"};
    return r;
  }
  FixedAccount account_;
  testing::FakeModelServer server_;
};

TEST_F(ManagedAdmissionTest, AdmissionNeedsTheSameVerifiedUnrevokedOwner) {
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  int ran = 0;
  const auto action = [&]() -> Status {
    ++ran;
    return {};
  };
  EXPECT_TRUE(with_managed_admission("gen-1", action));
  // Each case departs from the admitted state in one respect. The empty expectation is paired with
  // an account whose generation is empty too, so a bare comparison of the two would admit it.
  struct Case {
    const char* name;
    std::string expected;
    CloudAccountSettings settings;
  } refused[] = {
      {"empty expectation", "", {true, "acct", "", true, ""}},
      {"not verified", "gen-1", {true, "acct", "gen-1", false, ""}},
      {"revoked", "gen-1", {true, "acct", "gen-1", true, "device_revoked"}},
      {"other owner", "gen-1", {true, "acct", "gen-2", true, ""}},
  };
  for (const auto& c : refused) {
    account_.settings = c.settings;
    auto refusal = with_managed_admission(c.expected, action);
    ASSERT_FALSE(refusal) << c.name;
    EXPECT_EQ(refusal.error().text(), kStepAdmissionFailed) << c.name;
  }
  // A status other than "device_revoked" does not refuse. The generation is set back because the
  // last refused case left "gen-2" behind.
  account_.settings.access_status = "limited";
  account_.settings.owner_login_generation = "gen-1";
  EXPECT_TRUE(with_managed_admission("gen-1", action));
  // One run from the first call and one from the "limited" account; the four refusals did not
  // reach the action.
  EXPECT_EQ(ran, 2);
}

TEST_F(ManagedAdmissionTest, WithoutAnAccountSubsystemNothingIsAdmitted) {
  // No override is installed, so the default source answers with a signed-out account. A null
  // action would succeed if admitted, so the error comes from the admission.
  EXPECT_EQ(with_managed_admission("gen-1", nullptr).error().text(), kStepAdmissionFailed);
  auto sent = send_model_request(gateway(), boost::json::object{{"model", "m"}});
  ASSERT_FALSE(sent);
  // managed_request_gate() would have renamed this to kManagedCredentialUnavailable, so another
  // check on the send path refused first.
  EXPECT_EQ(sent.error().text(), kStepAdmissionFailed);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ManagedAdmissionTest, GatewayRequestsAreRefusedBeforeTheyAreSent) {
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  TextModelRoute unbound = gateway();
  // Without a binding there is no generation to compare the account with.
  unbound.managed_credential.reset();
  TextModelRoute cancelled = gateway();
  // Set before the route is copied into the table; the copy sees it through the shared flag, while
  // the other routes have flags of their own.
  cancelled.cancellation->store(true);
  TextModelRoute by_connection = gateway();
  // Only the connection id marks this route as managed, and that has to be enough for a refusal.
  by_connection.provider_id = "other";
  by_connection.connection_id = std::string(kManagedConnection);
  by_connection.managed_credential.reset();
  struct Case {
    const char* name;
    TextModelRoute route;
    std::string_view error;
  } cases[] = {
      {"no binding", unbound, kManagedCredentialUnavailable},
      {"gateway connection id", by_connection, kManagedCredentialUnavailable},
      {"cancelled", cancelled, kModelRequestCancelled},
      // In this process a credential could only come from the signed-in account.
      {"no session", gateway(), kManagedCredentialUnavailable},
  };
  for (const auto& c : cases) {
    auto sent = send_model_request(c.route, boost::json::object{{"model", "m"}});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());

  // The gate itself: a refused admission reads as an unavailable credential.
  TextModelRoute applied = gateway();
  // Called directly, the gate needs no loaded credential: a matching generation and an admitted
  // account are enough.
  EXPECT_TRUE(managed_request_gate(applied));
  // The route is unchanged. The gate reads the account again on each call, so a later revocation
  // takes effect on it.
  account_.settings.access_status = "device_revoked";
  EXPECT_EQ(managed_request_gate(applied).error().text(), kManagedCredentialUnavailable);
  TextModelRoute plain = gateway();
  // The account is still revoked here, yet the route passes, because another provider returns
  // before the lock and the account are touched.
  plain.provider_id = "openai";
  EXPECT_TRUE(managed_request_gate(plain));
}

// Outside a worker the credential comes from the signed-in account in this process; the
// account is checked before and after the load.
class LoadingCredential final : public ManagedCredentialLoader {
 public:
  // Has to be set before load() is called; an empty std::function throws.
  std::function<Result<ManagedCredential>()> load_fn;
  Result<ManagedCredential> load() const override { return load_fn(); }
};

TEST_F(ManagedAdmissionTest, InProcessGatewayRouteUsesTheSignedInAccountsCredential) {
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  LoadingCredential loader;
  platform::ScopedOverride<const ManagedCredentialLoader> with_loader(loader);
  std::string base = server_.base_url();
  base.resize(base.size() - 3);  // the "/v1" the application adds back
  const ManagedCredential fresh{base, "gw-token", format_rfc3339(now() + std::chrono::hours(1))};
  struct Case {
    const char* name;
    std::function<Result<ManagedCredential>()> load;
    std::string error;  // empty: sent with the token
  } cases[] = {
      {"loaded", [&] { return Result<ManagedCredential>(fresh); }, ""},
      {"load refused", [] { return Result<ManagedCredential>(fail("cloud_device_refresh_pending")); },
       "cloud_device_refresh_pending"},
      {"signed in anew during the load",
       [&] {
         // Changes the owner while the load is under way. The check after it then finds "gen-2"
         // against the route's "gen-1" and the fresh token is not used.
         account_.settings.owner_login_generation = "gen-2";
         return Result<ManagedCredential>(fresh);
       },
       std::string(kStepAdmissionFailed)},
      {"expiring", [&] {
         ManagedCredential soon = fresh;
         // 59 seconds left is already refused, while the full hour of `fresh` passes; the
         // applied-credential test has the near side of that limit with 61.
         soon.expires_at = format_rfc3339(now() + std::chrono::seconds(59));
         return Result<ManagedCredential>(soon);
       },
       std::string(kManagedCredentialUnavailable)},
  };
  for (const auto& c : cases) {
    // Set back on each turn, since one of the loads changes it for whatever comes after.
    account_.settings.owner_login_generation = "gen-1";
    loader.load_fn = c.load;
    // The server keeps its requests over all cases, so each one compares with the count at its own
    // start.
    const std::size_t before = server_.requests().size();
    if (c.error.empty()) server_.push(testing::FakeModelServer::chat_json("ok"));
    TextModelRoute r = gateway();
    // The queued answer is a single JSON body, so the route must not ask for a stream.
    r.stream = false;
    auto reply = complete_text_model_once(r, "p", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
      ASSERT_EQ(server_.requests().size(), before + 1) << c.name;
      // The token comes from the loader: the route was built without a key.
      EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer gw-token");
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().text(), c.error) << c.name;
      EXPECT_EQ(server_.requests().size(), before) << c.name;
    }
  }
}

// A load the request stopped waiting for is the shared runtime's work: the program's stop awaits
// it, so it never runs on into the exit beneath what it reads; once stopped, none starts.
TEST_F(ManagedAdmissionTest, TheRuntimesStopAwaitsACredentialLoadLeftBehind) {
  // A worker process never loads in process; the worker loop tests put the flag back.
  ASSERT_FALSE(is_stdio_worker_mode()) << "an earlier test left the stdio worker flag set";
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  LoadingCredential loader;
  platform::ScopedOverride<const ManagedCredentialLoader> with_loader(loader);
  // Shared and captured by value, because the load goes on after the call that started it has
  // returned.
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  loader.load_fn = [loads, ended]() -> Result<ManagedCredential> {
    ++*loads;
    // Long enough for the load to be still running when the cancelled call returns, so stop() has
    // something to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended->store(true);
    return fail("cloud_device_refresh_pending");
  };
  TextModelRoute r = gateway();
  // Cancels only after the load has begun. An earlier cancellation could end the call before a
  // load starts, and there would be nothing left behind to await.
  std::thread cancel([flag = r.cancellation, loads] {
    (void)testing::eventually([&] { return loads->load() > 0; });
    flag->store(true);
  });
  auto resolved = resolve_managed_route_credentials(r);
  cancel.join();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), kModelRequestCancelled);
  runtime::Runtime::shared().stop();
  // Read right after stop(). Later the load would have ended by itself, and the value would say
  // nothing about the stop.
  const bool ended_at_stop = ended->load();
  // Made while the runtime is stopped: it has to be refused without reaching the loader.
  auto after = resolve_managed_route_credentials(gateway());
  // Started again before the assertions, so a failing one cannot leave the shared runtime stopped
  // for later tests.
  runtime::Runtime::shared().start();
  // Whatever happened, the loader is not left running beneath this test's objects.
  if (loads->load() > 0) (void)testing::eventually([&] { return ended->load(); });
  EXPECT_TRUE(ended_at_stop) << "the load ran on past the runtime's stop";
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kManagedCredentialUnavailable);
  // Still the first load only; the attempt on the stopped runtime did not add one.
  EXPECT_EQ(loads->load(), 1);
}

TEST_F(ManagedAdmissionTest, AppliedCredentialChecksExpiryBaseAndKey) {
  const std::string cloud = product_cloud_v1_base();
  // Expiries are computed from the current time when the table is built, so the 59 and 61 second
  // cases sit one second on either side of the limit.
  const auto in = [](int seconds) { return format_rfc3339(now() + std::chrono::seconds(seconds)); };
  TextModelRoute r = gateway();
  r.base_url = "https://gateway.example/v1";
  struct Case {
    const char* name;
    std::string route_base;
    ManagedCredential credential;
    std::string base;  // empty: refused
  } cases[] = {
      {"59 s left", r.base_url, {"https://gw.example/", "tok", in(59)}, ""},
      {"61 s left", r.base_url, {"https://gw.example/", "tok", in(61)}, "https://gw.example/v1"},
      {"unparsable expiry", r.base_url, {"https://gw.example", "tok", "soon"}, ""},
      {"device key on a gateway", r.base_url, {"https://gw.example", "nvk_device_x", in(600)}, ""},
      {"device key on the cloud", cloud, {cloud, "nvk_device_x", in(600)}, cloud},
      {"cloud route, other base", cloud, {"https://gw.example", "tok", in(600)}, ""},
      {"cloud base, other route", r.base_url, {cloud, "tok", in(600)}, ""},
  };
  for (const auto& c : cases) {
    TextModelRoute route = r;
    route.base_url = c.route_base;
    auto applied = apply_managed_credential(route, c.credential);
    if (c.base.empty()) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().text(), kManagedCredentialUnavailable) << c.name;
      continue;
    }
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().text();
    // The credential's base replaces the route's own, so "gateway.example" does not survive a
    // successful application.
    EXPECT_EQ(applied->base_url, c.base) << c.name;
    EXPECT_EQ(applied->api_key, c.credential.token) << c.name;
  }
}

// Stands in for the worker's output. The mutex lets one thread write while another polls lines(),
// and line() returns a copy that stays valid after the lock is released.
class RecordingOutput final : public RpcOutput {
 public:
  Status write_text(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    // Stored before the failure is reported, so lines() counts attempts and not only successful
    // writes.
    lines_.emplace_back(bytes);
    if (fail_) return fail("broken pipe");
    return {};
  }
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string line(std::size_t i) {
    std::lock_guard lock(mutex_);
    return lines_.at(i);
  }
  // Set by the tests without the lock, so change it only while no other thread is writing.
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ManagedAdmissionTest, SupervisedCredentialWaitEndsOnCancelAndAFailedWriteClosesTheTable) {
  // The request table belongs to the process, so entries or a closed state from an earlier test
  // are cleared first.
  reset_managed_credential_requests_for_testing();
  RecordingOutput out;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Waits for the written request before it cancels, so the flag is raised on a reply that is
  // being waited for and not on a call that has yet to begin.
  std::thread later([&] {
    while (out.lines() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto waited = resolve_managed_credential_via_supervisor(out, "s", "r", cancel);
  later.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), kModelRequestCancelled);
  // No reply ever comes, so a short wait shows that the flag ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // The failed write refuses this call and closes the table. The next call is refused as well,
  // although the output works again by then.
  out.fail_ = true;
  EXPECT_EQ(resolve_managed_credential_via_supervisor(out, "s", "r").error().text(),
            kManagedCredentialUnavailable);
  out.fail_ = false;
  // Taken after the failed attempt, which was recorded too; an equal count later means the last
  // call wrote nothing.
  const std::size_t written = out.lines();
  EXPECT_EQ(resolve_managed_credential_via_supervisor(out, "s", "r").error().text(),
            kManagedCredentialUnavailable);
  EXPECT_EQ(out.lines(), written);
  reset_managed_credential_requests_for_testing();
}

TEST_F(ManagedAdmissionTest, SupervisedGatewayRouteSendsWithTheRoutedCredential) {
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  reset_managed_credential_requests_for_testing();
  RecordingOutput out;
  // The writer is a plain pointer to the local `out`, so it has to be cleared before this test
  // returns.
  set_managed_credential_writer(&out);
  server_.push(testing::FakeModelServer::chat_json("ok"));
  TextModelRoute r = gateway();
  // The session id set here and the "run-1" from gateway() both have to appear in the request the
  // supervisor receives.
  r.managed_credential->session_id = "sess";
  r.stream = false;
  // Plays the supervisor: it waits for the first written line, then answers under the id found in
  // it. The main thread is blocked in the completion meanwhile, so the reply has to come from
  // here.
  std::thread supervisor([&] {
    while (out.lines() == 0) std::this_thread::yield();
    auto request = json::parse(out.line(0));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("params").at("sessionId"), "sess");
    EXPECT_EQ(request->at("params").at("runId"), "run-1");
    // The gateway base without its "/v1", which the credential's application adds back.
    std::string base = server_.base_url();
    base.resize(base.size() - 3);
    boost::json::object result{{"baseUrl", base + "/"},
                               {"token", "gw-token"},
                               {"expiresAt", format_rfc3339(now() + std::chrono::hours(1))}};
    // True means a waiting request took the reply.
    EXPECT_TRUE(route_managed_credential_reply(
        boost::json::object{{"id", request->at("id")}, {"result", std::move(result)}}));
  });
  auto reply = complete_text_model_once(r, "p", std::nullopt);
  supervisor.join();
  // The clean-up comes before the assertions, because a failing ASSERT leaves the function and
  // would keep the writer pointing at a dead object.
  set_managed_credential_writer(nullptr);
  reset_managed_credential_requests_for_testing();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->text, "ok");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer gw-token");
}

TEST_F(ManagedAdmissionTest, PayerIsNamedOnlyForItsOwnSignedInAccount) {
  // Twelve bytes is the shortest valid id and eleven is refused. The third is 94 bytes, over the
  // limit of 84; the last has a valid length and fails on the space alone.
  EXPECT_TRUE(is_valid_payer_organization_id("org_12345678"));
  EXPECT_FALSE(is_valid_payer_organization_id("org_1234567"));
  EXPECT_FALSE(is_valid_payer_organization_id("org_" + std::string(90, 'a')));
  EXPECT_FALSE(is_valid_payer_organization_id("org_1234 5678"));
  const auto write_payer = [](std::string_view org) {
    const auto dir = storage_plane::state_path("cloud");
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // cache is dropped.
    std::ofstream(dir / "payer.json")
        << R"({"accountId":"acct","organizationId":")" << org << R"("})";
    forget_stored_payer();
  };
  // A file that is not a whole payer record names no payer, whatever else it holds.
  const auto write_text = [](std::string_view text) {
    const auto dir = storage_plane::state_path("cloud");
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "payer.json") << text;
    forget_stored_payer();
  };
  // In turn: a missing member, a member under another name, a number for the account, text after
  // the value, and an array that is too short.
  for (const char* text : {R"({"accountId":"acct"})",
                           R"({"accountId":"acct","payerOrganizationId":"org_company01"})",
                           R"({"accountId":7,"organizationId":"org_company01"})",
                           R"({"accountId":"acct","organizationId":"org_company01"} x)",
                           R"(["acct"])"}) {
    write_text(text);
    platform::ScopedOverride<const CloudAccountSource> installed(account_);
    EXPECT_FALSE(current_payer_organization_id()) << text;
  }
  // An extra member is ignored, and an array holding both values in field order is read like the
  // object.
  for (const char* text : {R"({"accountId":"acct","organizationId":"org_company01","name":"n"})",
                           R"(["acct","org_company01"])"}) {
    write_text(text);
    platform::ScopedOverride<const CloudAccountSource> installed(account_);
    EXPECT_EQ(current_payer_organization_id(), "org_company01") << text;
  }
  EXPECT_EQ(to_json_text(StoredPayer{"acct", "org_company01"}),
            R"({"accountId":"acct","organizationId":"org_company01"})");
  // A whole record, but its id is too long, so the check on reading refuses it.
  write_payer("org_" + std::string(90, 'a'));
  {
    platform::ScopedOverride<const CloudAccountSource> installed(account_);
    EXPECT_FALSE(current_payer_organization_id());
  }
  write_payer("org_company01");
  // The earlier overrides ended with their blocks. This call already caches the payer, so the
  // answers after it change with the account and not with the file.
  EXPECT_FALSE(current_payer_organization_id()) << "nobody is signed in";
  platform::ScopedOverride<const CloudAccountSource> installed(account_);
  EXPECT_EQ(current_payer_organization_id(), "org_company01");
  account_.settings.account_id = "someone-else";
  EXPECT_FALSE(current_payer_organization_id());
  // Set back because the request built below needs the payer to match again.
  account_.settings.account_id = "acct";

  // Product-cloud requests carry it; others never do.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  ::setenv("NUVRA_CLOUD_ORIGIN", origin.c_str(), 1);
  // A provider that is not managed, with a key of its own, so building the request needs no
  // managed credential and the base address alone decides about the header.
  TextModelRoute cloud = gateway();
  cloud.provider_id = "cloud-text";
  cloud.managed_credential.reset();
  // Computed while the variable is set, so it names the local origin as the product cloud.
  cloud.base_url = product_cloud_v1_base();
  cloud.api_key = "k";
  auto built = build_text_model_http_request(cloud);
  cloud.base_url = server_.base_url();
  auto plain = build_text_model_http_request(cloud);
  ::unsetenv("NUVRA_CLOUD_ORIGIN");
  // An empty string stands for a header that is not there.
  const auto header = [](const BuiltHttpRequest& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "X-Nuvra-Company") return v;
    return std::string();
  };
  ASSERT_TRUE(built && plain);
  EXPECT_EQ(header(*built), "org_company01");
  EXPECT_EQ(header(*plain), "");
  // Drops the cached payer so that later tests in this process do not inherit it.
  forget_stored_payer();
}

TEST(ManagedGatewayTarget, BindingDecidesWhenAnEntryMatchesElseTheDefault) {
  ManagedGatewayConfig config;
  // The first entry has the model id "other", so "gpt-x" can match it only through the name after
  // the slash. The second is of the managed provider but on another connection, so matching it
  // gives false.
  config.entries = {{"velkora", "other", "velkora/gpt-x", std::string(kManagedConnection), {}},
                    {"velkora", "m2", "velkora/m2", std::string("ai-provider:elsewhere"), {}}};
  config.default_model_ref = "velkora/gpt-x";
  const auto params = [](std::string_view holder, std::string_view binding) {
    return *json::parse(std::string(R"({")") + std::string(holder) +
                        R"(":{"nuvraRunEnvelope":{"modelRoute":{"binding":)" +
                        std::string(binding) + "}}}}");
  };
  // The default model points at the gateway, which makes the flag telling: true on an optional
  // step can only come from the binding, and false on a required one shows that the matched entry
  // kept the default from being asked.
  struct Case {
    const char* name;
    boost::json::value params;
    bool optional_step;
    bool expected;
  } cases[] = {
      {"name after the slash", params("_meta", R"({"providerId":"velkora","model":"gpt-x"})"), true,
       true},
      {"entry of another connection", params("_meta", R"({"providerId":"velkora","model":"m2"})"),
       false, false},
      {"from metadata", params("metadata", R"({"providerId":" velkora ","model":"gpt-x"})"), true,
       true},
      {"unknown connection, default",
       params("_meta", R"({"providerId":"velkora","model":"m2",)"
                       R"("connectionId":"nope"})"),
       false, true},
      {"unknown connection, optional",
       params("_meta", R"({"providerId":"velkora","model":"m2",)"
                       R"("connectionId":"nope"})"),
       true, false},
      {"no binding", boost::json::object{}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_targets_managed_gateway(config, c.params, c.optional_step), c.expected)
        << c.name;
  }
  config.default_model_ref = "openai/gpt-x";
  EXPECT_FALSE(request_targets_managed_gateway(config, boost::json::object{}, false));
  // Without a slash there is no provider part, so even the managed provider's bare name is not
  // taken as the gateway.
  config.default_model_ref = "velkora";
  EXPECT_FALSE(request_targets_managed_gateway(config, boost::json::object{}, false));
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
