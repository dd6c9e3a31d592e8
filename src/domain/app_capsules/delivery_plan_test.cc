// Delivery planning of capsules on disk: provider choice, the adapters' statuses and next
// actions, the dry-run checks, and that planning never writes the capsule.
#include "domain/app_capsules/delivery_plan.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Fixture for plans made from real folders: folder_capsule writes sources and drafts a capsule
// from them, and plan runs the planner on a capsule id. Both helpers record a failure without
// stopping the test and then return a default value.
class DeliveryPlanTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  AppCapsuleRecord folder_capsule(std::string name,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = temp_path() / "src" / name;
    fs::create_directories(dir);
    for (const auto& [file, text] : files) write_file(dir / file, text);
    AppCapsuleCreateDraftInput input;
    input.source_path = dir.string();
    auto made = create_app_capsule_draft(input);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : AppCapsuleRecord{};
  }
  AppCapsuleDeliveryPlan plan(AppCapsuleDeliveryPlanInput input) {
    auto got = plan_app_capsule_delivery(input);
    // Two layers can fail: the call may return an error, or it may succeed with an empty optional.
    // The message tells the two apart.
    EXPECT_TRUE(got && *got) << (got ? "absent" : got.error().text());
    return got && *got ? **got : AppCapsuleDeliveryPlan{};
  }
};

// Compares the complete warning text, so a fragment of a warning does not match.
bool has_warning(const AppCapsuleDeliveryPlan& plan, std::string_view text) {
  return std::find(plan.warnings.begin(), plan.warnings.end(), text) != plan.warnings.end();
}

TEST_F(DeliveryPlanTest, ProviderAndAdapterFollowTargetAndSource) {
  const std::string vite =
      folder_capsule("vite", {{"vite.config.ts", ""}, {"index.html", ""}}).manifest.capsule_id;
  const std::string go = folder_capsule("go", {{"go.mod", "module x"}}).manifest.capsule_id;
  // An empty provider, target or team leaves that input field unset; the planner is not handed an
  // empty string.
  struct Case {
    std::string capsule, provider, target, team;
    std::string want_provider, want_status, want_next;
  };
  // The padded `provider_cli` row ends like the first row, because a target name in the provider
  // field does not count as a choice of provider. The go row without a target ends like the one
  // with `provider_api`. An unknown target such as `carrier_pigeon` asks for guidance instead of
  // picking a host.
  const std::vector<Case> cases = {
      // No configured connection: Vite goes to the product cloud, which needs a published URL.
      {vite, "", "provider_api", "", "nuvra_cloud", "blocked_external_url_missing", "review_plan"},
      {go, "", "provider_api", "", "railway", "blocked_provider_auth", "connect_provider"},
      {vite, " provider_cli ", "provider_api", "", "nuvra_cloud", "blocked_external_url_missing",
       "review_plan"},
      {vite, "vercel", "provider_api", "", "vercel", "blocked_provider_team",
       "select_provider_team"},
      {vite, "vercel", "provider_api", "team_1", "vercel", "blocked_provider_auth",
       "connect_provider"},
      {vite, "cloudflare", "provider_api", "", "cloudflare",
       "blocked_provider_adapter_unimplemented", "connect_provider"},
      {vite, "netlify", "provider_api", "", "netlify", "blocked_provider_registry_missing",
       "connect_provider"},
      {go, "", "", "", "railway", "blocked_provider_auth", "connect_provider"},
      {vite, "", "local_static", "", "local_static", "needs_runtime_build",
       "prepare_static_preview"},
      {vite, "", "browser_extension", "", "nuvra_cloud", "blocked_browser_session",
       "open_browser_handoff"},
      {vite, "", "carrier_pigeon", "", "user_defined", "needs_user_guidance",
       "ask_for_delivery_target"},
  };
  for (const Case& c : cases) {
    AppCapsuleDeliveryPlanInput input;
    input.capsule_id = c.capsule;
    if (!c.provider.empty()) input.provider_id = c.provider;
    if (!c.target.empty()) input.execution_target = c.target;
    if (!c.team.empty()) input.provider_team_id = c.team;
    const AppCapsuleDeliveryPlan p = plan(input);
    const std::string label = c.provider + "/" + c.target;
    EXPECT_EQ(p.provider_id, c.want_provider) << label;
    EXPECT_EQ(p.status, c.want_status) << label;
    EXPECT_EQ(p.next_action, c.want_next) << label;
    // The local preview can always be written; nothing else here can run yet.
    EXPECT_EQ(p.can_execute_now, c.target == "local_static") << label;
    EXPECT_EQ(p.provider_options.size(), 5u);
    // The flag says that this route needs a team, not that one is missing: it stays true in the
    // `team_1` row, where the status has moved on to the credential.
    EXPECT_EQ(p.provider_team_required, p.provider_id == "vercel" && c.target == "provider_api");
  }
  // Texts of the connection and grant problems reach the plan.
  AppCapsuleDeliveryPlanInput railway_cli{.capsule_id = go, .execution_target = "provider_cli"};
  // No provider is named, so railway is derived for the go source, and the adapter id below shows
  // it as `provider_cli:` plus `railway`.
  const auto cli = plan(railway_cli);
  EXPECT_EQ(cli.status, "blocked_provider_auth");
  EXPECT_TRUE(has_warning(
      cli,
      "No configured Railway App Connection instance is available for provider API delivery."));
  ASSERT_TRUE(cli.dry_run);
  EXPECT_EQ(cli.dry_run->adapter_id, "provider_cli:railway");
  EXPECT_EQ(cli.dry_run->checks.size(), 4u);
  AppCapsuleDeliveryPlanInput api{.capsule_id = go, .execution_target = "provider_api"};
  const auto railway_api = plan(api);
  ASSERT_TRUE(railway_api.dry_run);
  // The folder holds only go.mod with the text `module x`, which is 8 characters, hence 1 file and
  // 8 bytes.
  EXPECT_EQ(railway_api.dry_run->checks.at(1).message,
            "Source package check passed: 1 files, 8 bytes.");
}

TEST_F(DeliveryPlanTest, NuvraLinkIsReadyOnceAnotherHostPublished) {
  AppCapsuleRecord capsule = folder_capsule("static", {{"index.html", "<p>x</p>"}});
  DeliveryRecord published;
  published.delivery_id = "delivery-1";
  published.capsule_id = capsule.manifest.capsule_id;
  published.provider_id = "vercel";
  published.status = "published";
  published.url = "https://app.vercel.example";
  capsule.delivery_records.push_back(published);
  // The planner is given only a capsule id, so the added delivery has to be written back before
  // planning can see it.
  ASSERT_TRUE(write_app_capsule(capsule));
  AppCapsuleDeliveryPlanInput input{.capsule_id = capsule.manifest.capsule_id,
                                    .provider_id = "nuvra_cloud",
                                    .execution_target = "provider_api"};
  const auto p = plan(input);
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(p.next_action, "publish_nuvra_cloud");
  EXPECT_TRUE(p.can_execute_now && p.write_allowed);
  EXPECT_TRUE(has_warning(p,
                          "Nuvra Link will register the existing vercel URL "
                          "instead of hosting files on Nuvra Cloud."));
}

TEST_F(DeliveryPlanTest, PlanningRedetectsCodeProjectsWithoutWriting) {
  const AppCapsuleRecord capsule = folder_capsule("grow", {{"package.json", "{}"}});
  const std::string manifest_before = read_file(capsule.manifest.manifest_path);
  // The draft was made from package.json alone. This file appears afterwards, so the `nextjs`
  // result shows that planning looks at the folder again instead of relying on the draft.
  write_file(fs::path(*capsule.manifest.source_path) / "next.config.js", "");
  AppCapsuleDeliveryPlanInput input{.capsule_id = capsule.manifest.capsule_id};
  const auto p = plan(input);
  EXPECT_EQ(p.execution_target, "provider_api");
  EXPECT_EQ(p.project_signals.framework, "nextjs");
  EXPECT_EQ(read_file(capsule.manifest.manifest_path), manifest_before);
  // A well-formed id without a capsule is a successful call with an empty optional, while an id
  // with a slash is an error. Callers have to check both layers.
  EXPECT_FALSE(*plan_app_capsule_delivery({.capsule_id = "capsule-missing"}));
  EXPECT_EQ(plan_app_capsule_delivery({.capsule_id = "a/b"}).error().text(),
            "capsuleId contains unsupported characters");
}

TEST(DeliveryPlanParts, VercelDryRunChecksAndProviderChoice) {
  const auto vercel = *find_publish_provider("vercel");
  DeliveryPlanningContext c;
  c.provider_entry = vercel;
  c.manifest.source_kind = "single_html";
  // Captures by reference, so each change made to `c` below takes effect in the next call.
  auto status = [&](bool credential, bool team, std::optional<SourcePackageCheck> package) {
    return plan_vercel_api_delivery(c, vercel, credential, team, package);
  };
  // Credential and team are both present, yet the plan is blocked until the local preview is
  // marked ready on the next line.
  EXPECT_EQ(status(true, true, std::nullopt).status, "blocked");
  c.manifest.readiness.local_preview_ready = true;
  const auto ready = status(true, true, std::nullopt);
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.summary, "Vercel API publishing is ready for `single_html`.");
  EXPECT_EQ(ready.checks.at(3).status, "warning");
  // Only the source kind changes; preview, credential and team stay as they were, so the results
  // of checks 2 and 4 come from `go_app`.
  c.manifest.source_kind = "go_app";
  const auto unsupported = status(true, true, std::nullopt);
  EXPECT_EQ(unsupported.checks.at(2).status, "warning");
  EXPECT_EQ(unsupported.checks.at(4).message,
            "Nuvra needs a configured Vercel credential and supported source before deployment.");
  // Credential and team are missing as well, but the closing advice is about the size of the
  // upload. The packager's text reaches check 2 unchanged.
  const auto too_big =
      status(false, false, SourcePackageCheck{false, "[source_package_too_large] x"});
  EXPECT_EQ(too_big.checks.at(2).message, "[source_package_too_large] x");
  EXPECT_EQ(too_big.checks.at(4).message,
            "Leave build output and data folders out of the upload, then check again.");
  // The context still describes Vercel, so the Railway planner returns no plan even with both
  // flags true.
  EXPECT_FALSE(plan_railway_cli_delivery(c, true, true));

  struct Choice {
    std::optional<std::string> explicit_id;
    std::string target, kind, want;
  };
  // An explicit id is trimmed and kept, so ` mine ` gives `mine`. A target name in that place is
  // ignored and the source kind decides, which gives railway for `go_app`. Without an explicit id,
  // `local_static` wins over the kind, and an empty target gives `user_defined` even for a known
  // kind.
  const Choice choices[] = {
      {std::string(" provider_cli "), "provider_cli", "go_app", "railway"},
      {std::string(" mine "), "provider_api", "vite_app", "mine"},
      {std::nullopt, "", "vite_app", "user_defined"},
      {std::nullopt, "provider_api", "single_html", "nuvra_cloud"},
      {std::nullopt, "local_static", "go_app", "local_static"},
      {std::nullopt, "browser_extension", "python_app", "railway"},
  };
  for (const Choice& choice : choices) {
    EXPECT_EQ(default_publish_provider(choice.explicit_id, choice.target, choice.kind), choice.want)
        << choice.target;
  }
}

TEST(DeliveryPlanParts, ProviderApiAdapterDescriptor) {
  const auto vercel = find_publish_provider("vercel");
  PublishProvider unnamed = *vercel;
  // Without an adapter id in the entry, the descriptor builds one from the provider argument,
  // `provider_api:` plus `acme`, while the label still comes from the entry.
  unnamed.api_adapter_id.clear();
  struct Case {
    std::optional<PublishProvider> entry;
    std::string provider, runtime_kind, adapter_id, label;
  };
  // The runtime kind is passed through, but the adapter id keeps its `provider_api:` prefix even
  // for `provider_mcp`. With no entry at all the label becomes the generic one.
  const Case cases[] = {
      {vercel, "vercel", "provider_api", "provider_api:vercel", "Vercel API adapter"},
      {vercel, "vercel", "provider_mcp", "provider_api:vercel", "Vercel API adapter"},
      {unnamed, "acme", "provider_api", "provider_api:acme", "Vercel API adapter"},
      {std::nullopt, "acme", "provider_mcp", "provider_api:acme", "Provider API adapter"},
  };
  for (const Case& c : cases) {
    const RuntimeAdapterDescriptor d =
        provider_api_adapter_descriptor(c.entry, c.provider, c.runtime_kind);
    EXPECT_EQ(d.adapter_id, c.adapter_id) << c.provider;
    EXPECT_EQ(d.label, c.label) << c.provider;
    EXPECT_EQ(d.runtime_kind, c.runtime_kind) << c.provider;
    EXPECT_EQ(d.provider_id, c.provider) << c.provider;
    EXPECT_EQ(d.adapter_kind, "provider_api") << c.provider;
    EXPECT_FALSE(d.configured) << c.provider;
    EXPECT_FALSE(d.write_capable) << c.provider;
  }
}

TEST(DeliveryPlanParts, DeployProviderRank) {
  // Ids match exactly, so `Vercel` gets 9, the same rank as an unlisted or empty id.
  const std::pair<const char*, int> cases[] = {
      {"vercel", 0}, {"cloudflare", 1}, {"railway", 2}, {"Vercel", 9}, {"netlify", 9}, {"", 9}};
  for (const auto& [id, rank] : cases) EXPECT_EQ(deploy_provider_rank(id), rank) << id;
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
