// The supervisor's cloud model step check over the model configuration and the signed-in
// account.
#include "commands/config/cloud_model_step.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace rtm = runtime::nuvra_runtime;

using CloudModelStepTest = nuvra::testing::TestEnvironment;

// Checks check_cloud_model_step against real configuration files and replaced account sources. A
// table first covers the mix of configuration, request binding, direct route and sign-in,
// comparing the explicit flag, the attempted flag and the owner. After it come an account record
// without an owner, a save that fails, and an unreadable configuration without a direct route. The
// cases share one configuration file, so the order of writes matters.
class VerifiedAccount final : public rtm::CloudAccountSource {
 public:
  rtm::CloudAccountSettings load() const override { return {true, "acct-1", "gen-1", true, ""}; }
};

// The supervisor's step check over the same configuration: (explicit, attempted, owner).
TEST_F(CloudModelStepTest, ExplicitAttemptedAndTheAdmittedOwner) {
  const bj::value plain = bj::object{{"prompt", bj::array{}}};
  // Nests the provider under _meta, nuvraRunEnvelope, modelRoute and binding, the path on which a
  // request names its own route.
  const auto bound_to = [](std::string_view provider) {
    return bj::value(bj::object{
        {"_meta", bj::object{{"nuvraRunEnvelope",
                              bj::object{{"modelRoute",
                                          bj::object{{"binding", bj::object{{"providerId", provider},
                                                                            {"model", "m"}}}}}}}}}});
  };
  // The default model and the one configured provider are both the gateway, so even a request
  // without a binding targets it.
  const std::string gateway_config =
      R"({"agents":{"defaults":{"model":{"primary":"velkora/m"}}},)"
      R"("models":{"providers":{"velkora":{"baseUrl":"https://gw.test/v1",)"
      R"("models":[{"id":"m"}]}}}})";
  const VerifiedAccount account;
  // One row holds the inputs and the three expected results. For the signed-out row the default
  // model makes the step explicit and the account is asked, but the refusal leaves the owner
  // empty: true, true, nullopt.
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    bj::value params;
    bool direct;
    bool signed_in;
    bool explicit_step, attempted;
    std::optional<std::string> owner;
  } cases[] = {
      {"nothing configured", "", plain, false, true, false, false, std::nullopt},
      {"default model is the gateway, signed out", gateway_config, plain, false, false, true,
       true, std::nullopt},
      {"default model is the gateway, signed in", gateway_config, plain, false, true, true, true,
       "gen-1"},
      {"bound to the gateway", gateway_config, bound_to("velkora"), false, true, true, true,
       "gen-1"},
      // The gateway is still a configured route, so the account is asked for its owner.
      {"direct environment route: the default does not count", gateway_config, plain, true, true,
       false, true, "gen-1"},
      {"unreadable configuration with a direct route", "{oops", plain, true, true, false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Removed first so that a row with an empty config finds no file instead of the one the
    // previous row wrote.
    std::filesystem::remove(nuvra_runtime_config_file());
    if (!c.config.empty()) nuvra::testing::write_file(nuvra_runtime_config_file(), c.config);
    // Declared inside the loop so that the override ends with its row; otherwise a later
    // signed-out row would still see the verified account.
    std::optional<platform::ScopedOverride<const rtm::CloudAccountSource>> installed;
    if (c.signed_in) installed.emplace(account);
    auto step = check_cloud_model_step(c.params, c.direct);
    // A refused admission must also arrive here as a value, so the signed-out row passes this
    // assertion.
    ASSERT_TRUE(step) << c.name << ": " << step.error().text();
    EXPECT_EQ(step->explicit_step, c.explicit_step) << c.name;
    EXPECT_EQ(step->attempted, c.attempted) << c.name;
    EXPECT_EQ(step->owner, c.owner) << c.name;
  }

  // A verified record without an owner is saved once and the step gets the owner the save gave;
  // a save that fails answers with its own text, not as a refusal.
  class OwnerlessAccount final : public rtm::CloudAccountSource {
   public:
    explicit OwnerlessAccount(Status save) : save_(std::move(save)) {}
    // The answer depends on the counter: no owner before the first successful save, "gen-saved"
    // after it. The new owner can therefore only be seen by loading again after the save.
    rtm::CloudAccountSettings load() const override {
      return {true, "acct-1", saves_ > 0 ? "gen-saved" : "", true, ""};
    }
    // Counts successful saves only, so a failing save leaves the record without an owner.
    Status assign_owner_login_generation() const override {
      if (save_) ++saves_;
      return save_;
    }
    // Mutable because the overridden methods are const, yet the save has to be counted.
    mutable int saves_ = 0;

   private:
    Status save_;
  };
  nuvra::testing::write_file(nuvra_runtime_config_file(), gateway_config);
  {
    // A default Status means success. The first check loads an empty owner, saves, and gets
    // "gen-saved" with the counter at 1; the second finds the owner in place and leaves the
    // counter at 1.
    const OwnerlessAccount older{Status()};
    platform::ScopedOverride<const rtm::CloudAccountSource> installed(older);
    auto step = check_cloud_model_step(bound_to("velkora"), false);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(step->owner, "gen-saved");
    EXPECT_EQ(older.saves_, 1);
    ASSERT_TRUE(check_cloud_model_step(bound_to("velkora"), false));
    EXPECT_EQ(older.saves_, 1) << "an owned record is not saved again";
  }
  {
    // This error text differs from the admission refusal, so the step check hands it on as an
    // error instead of answering with an attempted step.
    const OwnerlessAccount unwritable{fail("Failed to write cloud account settings: disk full")};
    platform::ScopedOverride<const rtm::CloudAccountSource> installed(unwritable);
    auto step = check_cloud_model_step(bound_to("velkora"), false);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().text(), "Failed to write cloud account settings: disk full");
  }

  // The same broken text as in the last table row, but with no direct environment route, which
  // turns the empty answer into an error.
  nuvra::testing::write_file(nuvra_runtime_config_file(), "{oops");
  auto unreadable = check_cloud_model_step(plain, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "cloud_model_step_admission_failed");
}

}  // namespace
}  // namespace nuvra::commands::config
