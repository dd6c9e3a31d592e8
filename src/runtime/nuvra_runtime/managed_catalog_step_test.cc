// The guarded cloud-owner step (refusals, the lock, the cancellation after the lock), the
// catalog step through a gateway route, and the admission planned from the gateway's models.
#include "runtime/nuvra_runtime/managed_catalog_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/value.hpp>

#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "storage/cloud_auth_lock.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Checks the owner-guarded step, the catalog step built on it, and the admission planned from
// configuration. The fixture installs a scripted account whose settings each case rewrites, so the
// same gateway route can be run as the owner, signed out or under another sign-in. A scripted
// catalog counts its calls and probes the owner lock from a second thread while it runs. Together
// the error text, the call count and the lock state show how far a request got before it was
// answered.
class CatalogStepAccount final : public CloudAccountSource {
 public:
  CloudAccountSettings settings;
  CloudAccountSettings load() const override { return settings; }
};

// Answers what it is told and counts the calls.
class ScriptedCatalog final : public ManagedModelCatalog {
 public:
  // Mutable because provider_entry is const and the catalog is installed through a const override,
  // yet each call has to be recorded.
  mutable int calls = 0;
  mutable bool lock_held_elsewhere = false;
  Result<OrderedFallbackRoutes> answer = OrderedFallbackRoutes{};
  Result<OrderedFallbackRoutes> provider_entry(const TextModelRoute&) const override {
    ++calls;
    // Another thread cannot take the owner lock while the step runs.
    std::thread probe([&] { lock_held_elsewhere = !storage::try_acquire_cloud_auth_owner_lock(); });
    // Joining before the return guarantees the flag is written by the time the test reads it.
    probe.join();
    return answer;
  }
};

bool owner_lock_free() {
  bool free = false;
  // Only whether the attempt succeeded is kept; the temporary result dies at the end of this
  // statement, so a successful probe does not go on holding the lock it is testing.
  std::thread probe([&] { free = storage::try_acquire_cloud_auth_owner_lock().has_value(); });
  probe.join();
  return free;
}

OrderedFallbackRoutes one_route(std::string model) {
  OrderedFallbackRoutes plan;
  plan.routes.push_back(OrderedModelRoute{"velkora/" + model, {}, "fp", {}, 0});
  return plan;
}

class ManagedCatalogStepTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // signed in, account, sign-in, verified, access status
    account_.settings = {true, "acct", "gen-1", true, ""};
  }
  TextModelRoute gateway(std::string owner = "gen-1") const {
    TextModelRoute r;
    r.provider_id = "velkora";
    // Copies of a route share this flag through the pointer, so setting it on one route also
    // cancels the copy placed in a case table.
    r.cancellation = std::make_shared<std::atomic<bool>>(false);
    // An empty owner leaves the binding unset, which is how the tests get a gateway route for
    // which route_owner returns an empty view.
    if (!owner.empty()) r.managed_credential = ManagedCredentialBinding{owner, std::nullopt, ""};
    return r;
  }
  CatalogStepAccount account_;
  // Declared after account_ so that the override is built once the account exists and is removed
  // before the account is destroyed.
  platform::ScopedOverride<const CloudAccountSource> installed_{account_};
};

TEST_F(ManagedCatalogStepTest, TheOwnerStepRunsOnlyForTheSignedInOwnerAndFreesTheLock) {
  struct Case {
    const char* name;
    std::string owner;
    CloudAccountSettings settings;
    bool cancelled;
    std::string error;  // empty: the step ran
  } cases[] = {
      {"owner", "gen-1", {true, "acct", "gen-1", true, ""}, false, ""},
      {"empty owner id", "", {true, "acct", "gen-1", true, ""}, false,
       std::string(kStepAdmissionFailed)},
      // Verified but holding no credential is not signed in.
      {"signed out", "gen-1", {false, "acct", "gen-1", true, ""}, false,
       std::string(kStepAdmissionFailed)},
      {"device revoked", "gen-1", {true, "acct", "gen-1", true, "device_revoked"}, false,
       std::string(kStepAdmissionFailed)},
      {"other account", "gen-1", {true, "acct", "gen-2", true, ""}, false,
       std::string(kStepAdmissionFailed)},
      // The refusal comes before the cancellation is looked at.
      {"other account, cancelled", "gen-1", {true, "acct", "gen-2", true, ""}, true,
       std::string(kStepAdmissionFailed)},
      {"owner, cancelled", "gen-1", {true, "acct", "gen-1", true, ""}, true,
       std::string(kModelRequestCancelled)},
  };
  for (const Case& c : cases) {
    account_.settings = c.settings;
    auto cancel = std::make_shared<std::atomic<bool>>(c.cancelled);
    int ran = 0;
    bool held = false;
    Status done = run_as_cloud_owner(c.owner, cancel, [&]() -> Status {
      ++ran;
      // Sampled inside the step, since the lock should be held only for that long; the check after
      // the call then proves it was released, for refused cases as well.
      held = !owner_lock_free();
      return {};
    });
    EXPECT_TRUE(owner_lock_free()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name;
      EXPECT_EQ(ran, 1) << c.name;
      EXPECT_TRUE(held) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().text(), c.error) << c.name;
    // A refusal must come before the callback, so a count of 0 separates "never ran" from "ran and
    // failed".
    EXPECT_EQ(ran, 0) << c.name;
  }
  // A step's own failure comes back as it is.
  account_.settings = {true, "acct", "gen-1", true, ""};
  // A null cancellation pointer counts as not cancelled, so the step still runs and its own error
  // text is what returns.
  Status failed = run_as_cloud_owner("gen-1", nullptr, [] { return Status(fail("step broke")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "step broke");
}

TEST_F(ManagedCatalogStepTest, TheCatalogStepKeepsOnlyTheCancellationText) {
  ScriptedCatalog catalog;
  platform::ScopedOverride<const ManagedModelCatalog> with_catalog(catalog);
  TextModelRoute cancelled = gateway();
  cancelled.cancellation->store(true);
  TextModelRoute other = gateway("");
  other.provider_id = "openai";
  TextModelRoute by_connection = gateway("");
  // With the provider id cleared, the connection id alone has to mark this as a gateway route.
  // Were it not recognised, the request would go straight to the catalog and count one call
  // instead of being refused with none.
  by_connection.provider_id.reset();
  by_connection.connection_id = std::string(kManagedConnection);
  struct Case {
    const char* name;
    TextModelRoute route;
    CloudAccountSettings settings;
    Result<OrderedFallbackRoutes> answer;
    std::string error;  // empty: the catalog's admission
    // Tells apart refusals that share one text: "other sign-in" stops before the catalog with 0
    // calls, while "catalog failure" reaches it with 1.
    int calls;
  } cases[] = {
      {"answered", gateway(), {true, "acct", "gen-1", true, ""}, one_route("m1"), "", 1},
      {"cancelled", cancelled, {true, "acct", "gen-1", true, ""}, one_route("m1"),
       std::string(kModelRequestCancelled), 0},
      {"another provider asks directly", other, {}, one_route("m2"), "", 1},
      {"gateway without owner", gateway(""), {true, "acct", "gen-1", true, ""}, one_route("m1"),
       std::string(kManagedCredentialUnavailable), 0},
      {"gateway connection without owner", by_connection, {true, "acct", "gen-1", true, ""},
       one_route("m1"), std::string(kManagedCredentialUnavailable), 0},
      {"other sign-in", gateway(), {true, "acct", "gen-2", true, ""}, one_route("m1"),
       std::string(kManagedCredentialUnavailable), 0},
      {"catalog failure", gateway(), {true, "acct", "gen-1", true, ""},
       fail("cloud_model_catalog_http_500"), std::string(kManagedCredentialUnavailable), 1},
      {"catalog cancelled", gateway(), {true, "acct", "gen-1", true, ""},
       fail(std::string(kModelRequestCancelled)), std::string(kModelRequestCancelled), 1},
  };
  for (const Case& c : cases) {
    account_.settings = c.settings;
    // One catalog serves the whole table, so its count and lock flag are cleared to keep an
    // earlier case from leaking into this one.
    catalog.calls = 0;
    catalog.lock_held_elsewhere = false;
    catalog.answer = c.answer;
    auto admission = run_managed_step_with_credentials(c.route);
    EXPECT_EQ(catalog.calls, c.calls) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(admission) << c.name << ": " << admission.error().text();
      ASSERT_EQ(admission->routes.size(), 1u) << c.name;
      EXPECT_EQ(admission->routes[0].model_ref, c.answer->routes[0].model_ref) << c.name;
      // Only the gateway step runs under the owner lock.
      EXPECT_EQ(catalog.lock_held_elsewhere, is_velkora_provider(c.route)) << c.name;
    } else {
      ASSERT_FALSE(admission) << c.name;
      EXPECT_EQ(admission.error().text(), c.error) << c.name;
    }
    EXPECT_TRUE(owner_lock_free()) << c.name;
  }
}

TEST_F(ManagedCatalogStepTest, WithoutTheCloudAccountNoCatalogIsAnswered) {
  // The fixture's account is signed in as gen-1 and the route is bound to gen-1, so the owner
  // check passes and the refusal starts from the base catalog.
  auto admission = run_managed_step_with_credentials(gateway());
  ASSERT_FALSE(admission);
  EXPECT_EQ(admission.error().text(), kManagedCredentialUnavailable);
  TextModelRoute other = gateway("");
  other.provider_id = "openai";
  // This call skips the step that rewrites errors, so the text compared below is the base
  // catalog's own.
  auto direct = managed_catalog_provider_entry(other);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), kManagedCredentialUnavailable);
}

TEST_F(ManagedCatalogStepTest, TheAdmissionListsTheGatewayModelsInTheirOrder) {
  // Five gateway entries yield two routes: " m2 " trims to a repeat of "m2", the blank id and the
  // entry without an id are skipped, and "m1" remains. The configured primary "other/x" is
  // replaced in the planned copy, so no route for it may appear.
  auto config = json::parse(R"({
    "agents": {"defaults": {"model": {"primary": "other/x"}}},
    "models": {"providers": {
      "other": {"baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-o", "api": "openai-completions",
                "models": [{"id": "x", "name": "x"}]},
      "velkora": {"baseUrl": "http://127.0.0.1:9/v1", "apiKey": "sk-gw",
                  "api": "openai-completions", "managedBy": "nuvra-sidecar",
                  "models": [{"id": "m2", "name": "m2"}, {"id": " m2 "}, {"id": "  "},
                             {"name": "no id"}, {"id": "m1", "name": "m1"}]}}}})");
  ASSERT_TRUE(config);
  const OrderedFallbackRoutes admission = managed_gateway_admission(*config);
  ASSERT_EQ(admission.routes.size(), 2u);
  EXPECT_EQ(admission.routes[0].model_ref, "velkora/m2");
  EXPECT_EQ(admission.routes[1].model_ref, "velkora/m1");
  EXPECT_EQ(admission.routes[0].environment.at("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID"), "velkora");
  EXPECT_EQ(admission.routes[1].environment.at("NUVRA_RUNTIME_TEXT_MODEL_MODEL"), "m1");
  EXPECT_EQ(admission.routes[1].environment.at("NUVRA_RUNTIME_TEXT_MODEL_API_KEY"), "sk-gw");
  // Position follows the deduplicated list, so "m1" is at 1 although it is the fifth entry in the
  // configuration.
  EXPECT_EQ(admission.routes[1].position, 1u);
  EXPECT_TRUE(admission.unavailable.empty());

  // Four ways to list nothing: an empty array, an object where the array belongs, no gateway
  // provider, and a root that is not an object. Each leaves no refs, so planning stops before the
  // configuration is copied.
  for (const char* text : {R"({"models": {"providers": {"velkora": {"models": []}}}})",
                           R"({"models": {"providers": {"velkora": {"models": {"id": "m"}}}}})",
                           R"({"models": {"providers": {}}})", "[]"}) {
    const OrderedFallbackRoutes none = managed_gateway_admission(*json::parse(text));
    EXPECT_TRUE(none.routes.empty()) << text;
    EXPECT_TRUE(none.unavailable.empty()) << text;
  }
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
