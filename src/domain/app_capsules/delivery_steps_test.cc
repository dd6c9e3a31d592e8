// The local static and provider API step planners on hand-made contexts: statuses, flags and
// warnings per provider branch, and which source files a provider upload may carry.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/app_capsules/cloud_link.h"
#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/source_package.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::write_file;

// Builds planner input in memory; only the source folders exist on disk. Tests change one context
// between calls to move from one branch of a planner to the next, so earlier settings carry over
// until context() is called again.
class DeliveryStepTest : public nuvra::testing::TestEnvironment {
 protected:
  DeliveryPlanningContext context(std::string provider, std::string kind = "vite_app") {
    DeliveryPlanningContext c;
    // Seeded so that the tests can tell a planner that adds to the context's warnings from one
    // that replaces them.
    c.warnings = {"earlier warning"};
    c.provider_id = provider;
    c.provider_entry = find_publish_provider(provider);
    c.manifest.source_kind = std::move(kind);
    return c;
  }
  // Each file is 8 bytes long. An empty list gives a folder that exists but has nothing to upload,
  // which is not the same as having no folder.
  fs::path folder(std::string name, const std::vector<std::string>& files) {
    const fs::path dir = temp_path() / name;
    fs::create_directories(dir);
    for (const std::string& f : files) write_file(dir / f, "12345678");
    return dir;
  }
};

DeliveryRecord delivery(std::string provider, std::string status, std::optional<std::string> url) {
  DeliveryRecord r;
  // Has to run before the next line, which moves the string out of `provider`.
  r.delivery_id = "d-" + provider;
  r.provider_id = std::move(provider);
  r.status = std::move(status);
  r.url = std::move(url);
  return r;
}

TEST_F(DeliveryStepTest, LocalStaticFollowsPreviewReadinessAndTargetFlags) {
  DeliveryPlanningContext c = context("vercel");
  // With no target plan the step falls back to a default reason. It can run although the preview
  // is not ready, because preparing that preview is the next action.
  AppCapsuleDeliveryStep s = plan_local_static_delivery_step(c);
  EXPECT_EQ(s.status, "needs_runtime_build");
  EXPECT_EQ(s.next_action, "prepare_static_preview");
  EXPECT_TRUE(s.can_execute_now && s.write_allowed);
  EXPECT_FALSE(s.requires_auth);
  EXPECT_EQ(s.reason, "Delivery target was selected from manifest recommendations.");
  EXPECT_EQ(s.warnings, std::vector<std::string>{"earlier warning"});
  c.manifest.readiness.local_preview_ready = true;
  // All three flags are true to show which ones get through: the local command and browser flags
  // do, while requires_auth stays false for a local preview.
  c.target_plan =
      AppCapsuleExecutionTargetPlan{"local_static", "Local", 1, true, true, true, "why"};
  s = plan_local_static_delivery_step(c);
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.next_action, "open_local_preview");
  EXPECT_EQ(s.reason, "why");
  EXPECT_FALSE(s.requires_auth);
  EXPECT_TRUE(s.requires_local_command && s.uses_browser);
  EXPECT_FALSE(s.dry_run);
}

TEST_F(DeliveryStepTest, UnknownProviderAndUnsupportedKinds) {
  DeliveryPlanningContext c = context("nowhere");
  AppCapsuleDeliveryStep s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "blocked_provider_registry_missing");
  EXPECT_TRUE(s.requires_auth);
  EXPECT_FALSE(s.can_execute_now || s.write_allowed);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "earlier warning",
                            "Provider API adapter is not registered for this provider id yet."}));

  // An entry that lists no kinds supports none, and planning goes on in its branch.
  c = context("cloudflare");
  ASSERT_TRUE(c.provider_entry);
  // Clears the list in the context's own copy of the entry, so the registry is unchanged for other
  // tests.
  c.provider_entry->supported_source_kinds.clear();
  c.target_plan = AppCapsuleExecutionTargetPlan{"provider_api", "API", 1, false, false, false, ""};
  s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "blocked_provider_adapter_unimplemented");
  EXPECT_FALSE(s.requires_auth);
  ASSERT_EQ(s.warnings.size(), 3u);
  EXPECT_EQ(s.warnings[1], c.provider_entry->label +
                               " does not advertise first-class support for source kind "
                               "`vite_app` yet.");
  EXPECT_EQ(s.warnings[2], c.provider_entry->label +
                               " publishing is not available yet. Deploy there yourself, then "
                               "register the public URL with Nuvra Link.");
}

TEST_F(DeliveryStepTest, CloudLinkRegistersTheLatestExternalAddress) {
  DeliveryPlanningContext c = context("nuvra_cloud");
  ASSERT_TRUE(c.provider_entry);
  // The target plan says no credential, yet registering an address needs the account.
  c.target_plan = AppCapsuleExecutionTargetPlan{"provider_api", "API", 1, false, false, false, ""};
  // The last usable record wins, so railway beats vercel. The four records after it must be
  // skipped: a blank url, a failed status, an address from app_link_address, and a delivery by
  // nuvra_cloud itself, which is not an external host.
  c.delivery_records = {delivery("vercel", "published", "https://a.vercel.example"),
                        delivery("railway", "ready", " https://b.up.example "),
                        delivery("netlify", "ready", "   "),
                        delivery("render", "failed", "https://c.example"),
                        delivery("cloudflare", "published", app_link_address("x")),
                        delivery("nuvra_cloud", "published", "https://d.example")};
  AppCapsuleDeliveryStep s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.next_action, "publish_nuvra_cloud");
  EXPECT_TRUE(s.requires_auth && s.can_execute_now && s.write_allowed);
  EXPECT_EQ(s.warnings.back(),
            "Nuvra Link will register the existing railway URL instead of hosting files on Nuvra "
            "Cloud.");

  // Drops vercel and railway. Only the four unusable records remain, so there is nothing to
  // register.
  c.delivery_records.erase(c.delivery_records.begin(), c.delivery_records.begin() + 2);
  s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "blocked_external_url_missing");
  EXPECT_EQ(s.next_action, "review_plan");
  EXPECT_TRUE(s.requires_auth);
  EXPECT_FALSE(s.can_execute_now || s.write_allowed);

  // A single page is shared from its preview; deliveries do not matter.
  c = context("nuvra_cloud", "single_html");
  c.delivery_records = {delivery("vercel", "published", "https://a.vercel.example")};
  s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "preview_share_ready");
  EXPECT_EQ(s.next_action, "prepare_static_preview");
  EXPECT_FALSE(s.requires_auth);
  EXPECT_TRUE(s.can_execute_now && s.write_allowed);
  EXPECT_FALSE(s.dry_run);
}

TEST_F(DeliveryStepTest, RailwayNeedsTokenAndFiles) {
  struct Case {
    bool token;
    std::vector<std::string> files;
    bool has_folder;  // false: the manifest names no source folder
    std::string status, reason, source_check;
  };
  // An empty folder and an absent one share the status `blocked_source_missing` but give different
  // reasons, so the user learns which of the two to fix.
  const std::vector<Case> cases = {
      {true,
       {},
       true,
       "blocked_source_missing",
       "The source folder has no files to upload.",
       "blocked"},
      {false,
       {"main.go"},
       true,
       "blocked_provider_auth",
       "Connect Railway before publishing.",
       "ready"},
      {true,
       {},
       false,
       "blocked_source_missing",
       "Railway builds from a source folder, and this app does not have one.",
       "blocked"},
      {true,
       {"main.go", "go.mod"},
       true,
       "ready",
       "Railway is ready to build and run this app from its source folder.",
       "ready"},
  };
  int n = 0;
  for (const Case& k : cases) {
    DeliveryPlanningContext c = context("railway", "go_app");
    c.credential_configured = k.token;
    // Set in each row, even with a token, so that the last expectation can show the text is left
    // out once a credential is configured.
    c.credential_problem = "No Railway connection.";
    // The counter gives each folder its own name, r0 to r2, so files of one row cannot turn up in
    // another.
    if (k.has_folder) c.manifest.source_path = folder("r" + std::to_string(n++), k.files).string();
    const AppCapsuleDeliveryStep s = plan_provider_api_delivery_step(c);
    const std::string label = k.status + "/" + k.reason;
    EXPECT_EQ(s.status, k.status) << label;
    EXPECT_EQ(s.reason, k.reason) << label;
    // Depends on the token alone: the rows with a token but no source are blocked without asking
    // for auth.
    EXPECT_EQ(s.requires_auth, !k.token) << label;
    EXPECT_EQ(s.can_execute_now, k.status == "ready") << label;
    ASSERT_TRUE(s.dry_run) << label;
    ASSERT_EQ(s.dry_run->checks.size(), 3u);
    EXPECT_EQ(s.dry_run->checks[1].status, k.source_check) << label;
    const bool warned_source = std::find(s.warnings.begin(), s.warnings.end(),
                                         s.dry_run->checks[1].message) != s.warnings.end();
    // Only a problem with the source is a warning; a good package is not.
    EXPECT_EQ(warned_source, k.source_check == "blocked") << label;
    EXPECT_EQ(std::find(s.warnings.begin(), s.warnings.end(), "No Railway connection.") !=
                  s.warnings.end(),
              !k.token)
        << label;
  }
}

TEST_F(DeliveryStepTest, VercelTeamCredentialAndSourceCheck) {
  DeliveryPlanningContext c = context("vercel");
  ASSERT_TRUE(c.provider_entry);
  c.credential_configured = true;
  // Kept while a credential is configured, to show that the flag decides: the exact warning list
  // below has no room for this text.
  c.credential_problem = "stale text";
  c.target_plan = AppCapsuleExecutionTargetPlan{"provider_api", "API", 1, true, false, false, ""};
  // The path is padded and its folder empty, yet the Vercel step is ready, whereas the Railway
  // step blocks on an empty folder.
  c.manifest.source_path = "  " + folder("empty", {}).string() + " ";
  AppCapsuleDeliveryStep s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "ready");
  EXPECT_FALSE(s.requires_auth);
  EXPECT_TRUE(s.can_execute_now && s.write_allowed);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "earlier warning",
                            "Vercel App Connection is configured for provider API publishing."}));
  ASSERT_TRUE(s.dry_run);

  // No team id is set yet, so the team blocks the step even with a configured credential, and
  // requires_auth stays false because auth is not the problem.
  c.provider_team_required = true;
  s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "blocked_provider_team");
  EXPECT_EQ(s.next_action, "select_provider_team");
  EXPECT_FALSE(s.requires_auth || s.can_execute_now);

  c.provider_team_id = "team_1";
  // With the team chosen, the credential becomes the blocker, and the text ignored earlier is now
  // the last warning.
  c.credential_configured = false;
  s = plan_provider_api_delivery_step(c);
  EXPECT_EQ(s.status, "blocked_provider_auth");
  EXPECT_TRUE(s.requires_auth);
  EXPECT_EQ(s.warnings.back(), "stale text");

  // Over the per-file limit: the packager's text is a warning and the plan hands off.
  const fs::path big = folder("big", {});
  write_file(big / "data.bin", "");
  // 100 MiB is 104'857'600 bytes, so the file is one byte larger than that.
  fs::resize_file(big / "data.bin", 104'857'601);  // sparse: the size is what counts
  c.manifest.source_path = big.string();
  // The credential is still unset from the step before, so this also shows that the size problem
  // outranks it: the status names the package, requires_auth is false and the next action leads to
  // the browser.
  s = plan_provider_api_delivery_step(c);
  // Removed before the checks, because a failed ASSERT would leave the test early.
  fs::remove(big / "data.bin");
  EXPECT_EQ(s.status, "blocked_provider_api_package_too_large");
  EXPECT_EQ(s.next_action, "open_browser_handoff");
  EXPECT_TRUE(s.uses_browser);
  EXPECT_FALSE(s.requires_auth || s.requires_local_command);
  ASSERT_TRUE(s.dry_run);
  EXPECT_EQ(s.warnings.back(), s.dry_run->checks.at(2).message);
}

TEST(SourcePackageEntry, SecretsDependenciesAndCachesStayOut) {
  const fs::path root = "/p/app";
  // `cargo` is passed to the filter next to the root; it is not derived from the row's path.
  struct Row {
    const char* relative;
    bool is_dir;
    bool cargo;
    bool kept;
  };
  // `.env` files and `.env.` plus a suffix are dropped, except for example, sample, template and
  // defaults; `.envrc` stays because no dot follows `.env`. A folder named `.env` and a file named
  // `node_modules` both stay, so the entry type matters. `target`, `.nuvra` and
  // `Artifacts/app-capsules` are dropped at the root but kept deeper down, and `target` goes only
  // with `cargo` set. `.git` and `.DS_Store` are dropped below the root too.
  const Row rows[] = {
      {".env", false, false, false},
      {".env.local", false, false, false},
      {"web/.env.production", false, false, false},
      {".env.example", false, false, true},
      {".env.sample", false, false, true},
      {".env.template", false, false, true},
      {".env.defaults", false, false, true},
      {".envrc", false, false, true},
      {".env", true, false, true},
      {"node_modules", false, false, true},
      {"node_modules", true, false, false},
      {"web/.git", true, false, false},
      {"__pycache__", true, false, false},
      {".IDEA", true, false, true},
      {"target", true, true, false},
      {"target", true, false, true},
      {"crates/target", true, true, true},
      {"Artifacts/app-capsules", true, false, false},
      {"web/Artifacts/app-capsules", true, false, true},
      {".nuvra", true, false, false},
      {"docs/.nuvra", true, false, true},
      {"Thumbs.db", false, false, false},
      {"sub/.DS_Store", false, false, false},
      {"project.nuvra.json", false, false, false},
      {"src/main.rs", false, true, true},
  };
  for (const Row& r : rows) {
    const fs::path path = root / r.relative;
    // Counts path components below the root, so `target` gives 1 and `crates/target` gives 2. No
    // file has to exist for this, as the paths are only taken apart.
    const auto depth = static_cast<std::size_t>(
        std::distance(fs::path(r.relative).begin(), fs::path(r.relative).end()));
    SourceWalkEntry entry{path, depth, r.is_dir, false, {}};
    // The trailing slash in the message separates folder and file rows that share a name, such as
    // `node_modules`.
    EXPECT_EQ(include_source_package_entry(root, r.cargo, entry), r.kept)
        << r.relative << (r.is_dir ? "/" : "");
  }
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
