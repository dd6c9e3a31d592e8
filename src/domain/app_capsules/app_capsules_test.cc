// The capsule store against real folders: identifier rules, the source scan and the recipe
// catalog, the record files as stored, drafts, the local preview, and lost-update and crash
// safety of the two capsule files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/detection.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Checks the capsule store, source detection and provider lookup, using real folders under the
// test's temporary directory where files matter and plain tables where they do not. Store tests
// build a source folder with source(), turn it into a capsule with draft(), run preview,
// automation or binding by capsule id, and then look at the manifest and delivery records on disk.
// The last two tests put those files under stress: two threads changing one capsule, and a forked
// writer killed while it rewrites them.
class AppCapsuleStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // A source folder holding the given files (a name ending in "/" is a folder).
  fs::path source(std::string name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder is made even for an empty file list, which the "empty" recipe case relies on.
    // Reusing a name within one test adds files to the same folder.
    const fs::path dir = temp_path() / "src" / name;
    fs::create_directories(dir);
    for (const auto& [file, text] : files) {
      if (file.ends_with("/")) {
        fs::create_directories(dir / file);
      } else {
        write_file(dir / file, text);
      }
    }
    return dir;
  }
  AppCapsuleRecord draft(AppCapsuleCreateDraftInput input) {
    auto made = create_app_capsule_draft(input);
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // success. After a failure the caller gets a default record and carries on, because the check
    // is non-fatal.
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : AppCapsuleRecord{};
  }
};

// The order is trim, then empty, then length, then characters. A space followed by 161 slashes
// breaks both the length and the character rule and is reported as too long, so length comes
// first; three spaces trim to nothing and are reported as required.
TEST(AppCapsuleIdentifier, RulesRunInOrderOnTheTrimmedValue) {
  struct Case {
    std::string value;
    std::string answer;  // the value kept, or the error
    bool ok;
  };
  // The first two rows pin the limit at 160 characters, and the last one pads its value so that
  // the limit is seen to apply after trimming. A letter outside ASCII is refused for its
  // characters.
  const Case cases[] = {
      {std::string(160, 'a'), std::string(160, 'a'), true},
      {std::string(161, 'a'), "capsuleId is too long", false},
      {"  a-Z.0:_  ", "a-Z.0:_", true},
      {"a/b", "capsuleId contains unsupported characters", false},
      {"a b", "capsuleId contains unsupported characters", false},
      {"\xc3\xa9", "capsuleId contains unsupported characters", false},
      {"   ", "capsuleId is required", false},
      {" " + std::string(161, '/'), "capsuleId is too long", false},
  };
  for (const Case& c : cases) {
    auto got = validate_app_capsule_identifier(c.value, "capsuleId");
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    // The fatal check above has matched c.ok to the result, so this reads the side that exists.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.answer) << c.value;
  }
  // A blank or absent workspace becomes "local", while a given one keeps its case. The error names
  // workspaceId, so callers can tell which field was bad.
  EXPECT_EQ(normalize_app_capsule_workspace_id(std::string(" ")).value(), "local");
  EXPECT_EQ(normalize_app_capsule_workspace_id(std::nullopt).value(), "local");
  EXPECT_EQ(normalize_app_capsule_workspace_id(std::string("Local")).value(), "Local");
  EXPECT_EQ(normalize_app_capsule_workspace_id(std::string("w s")).error().text(),
            "workspaceId contains unsupported characters");
  // Modes are trimmed but matched with exact case, and an unknown mode gives no value. Kinds are
  // also matched with exact case, but an unknown one falls back to "static".
  EXPECT_EQ(normalize_project_workspace_mode(std::string("External")), std::nullopt);
  EXPECT_EQ(normalize_project_workspace_mode(std::string(" external ")), "external");
  EXPECT_EQ(normalize_app_capsule_kind(std::string("Agentic")), "static");
  EXPECT_EQ(normalize_app_capsule_kind(std::string("agentic")), "agentic");
  EXPECT_TRUE(new_app_capsule_id().starts_with("capsule-"));
  EXPECT_EQ(new_delivery_id().size(), std::string("delivery-").size() + 36);
}

// Several folders hold markers for more than one recipe, so the rows pin the precedence:
// package.json beats go.mod, go.mod beats index.html, and a Next dependency still gives nextjs_app
// beside a Dockerfile.
TEST_F(AppCapsuleStoreTest, RecipeRowsFollowTheMarkersInTestOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string recipe, kind;
    std::optional<std::string> build, start, output;
    std::string first_target;
  };
  // Dependency names match whole or up to a slash: "astro/config" counts as Astro, but "next-auth"
  // does not count as Next. Framework rows get build and dev commands without any scripts, with
  // pnpm-lock.yaml switching npm to pnpm. Plain Node projects get only the commands their scripts
  // back: "dev" wins over "start", and a missing "build" leaves no build command. An unparsable
  // package.json still marks a Node project but yields no scripts. An existing dist folder becomes
  // the output directory for a Node project, while a static folder keeps ".".
  const std::vector<Case> cases = {
      {"next-docker",
       {{"package.json", R"({"dependencies":{"next":"14"}})"}, {"Dockerfile", ""}},
       "nextjs_app",
       "next_app",
       "npm run build",
       "npm run dev",
       ".next",
       "provider_api"},
      {"next-auth-only",
       {{"package.json",
         R"({"dependencies":{"next-auth":"1"},"scripts":{"build":"x","start":"y"}})"}},
       "existing_project",
       "existing_project",
       "npm run build",
       "npm run start",
       std::nullopt,
       "provider_cli"},
      {"astro-sub",
       {{"package.json", R"({"devDependencies":{"astro/config":"1"}})"}},
       "astro_app",
       "astro_app",
       "npm run build",
       "npm run dev",
       "dist",
       "provider_api"},
      {"vite-pnpm",
       {{"vite.config.ts", ""}, {"pnpm-lock.yaml", ""}},
       "vite_app",
       "vite_app",
       "pnpm run build",
       "pnpm run dev",
       "dist",
       "provider_api"},
      {"node-dev-start",
       {{"package.json", R"({"scripts":{"dev":"a","start":"b"}})"}, {"go.mod", ""}, {"dist/", ""}},
       "existing_project",
       "existing_project",
       std::nullopt,
       "npm run dev",
       "dist",
       "provider_cli"},
      {"node-neither",
       {{"package.json", "{not json"}},
       "existing_project",
       "existing_project",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "provider_cli"},
      {"python",
       {{"requirements.txt", ""}},
       "python_app",
       "python_app",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "provider_cli"},
      {"go",
       {{"go.mod", ""}, {"index.html", ""}},
       "go_app",
       "go_app",
       "go build ./...",
       "go run .",
       std::nullopt,
       "provider_cli"},
      {"static",
       {{"index.html", ""}, {"dist/", ""}},
       "static_dir",
       "static_dir",
       std::nullopt,
       std::nullopt,
       ".",
       "local_static"},
      {"empty",
       {},
       "existing_project",
       "existing_project",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "human_guided"},
  };
  for (const Case& c : cases) {
    const fs::path dir = source(c.name, c.files);
    const auto d = detect_app_capsule_runtime_recipe({dir.string(), std::nullopt, std::nullopt});
    EXPECT_EQ(d.recipe.recipe_id, c.recipe) << c.name;
    EXPECT_EQ(d.source_kind, c.kind) << c.name;
    EXPECT_EQ(d.recipe.build_command, c.build) << c.name;
    EXPECT_EQ(d.recipe.start_command, c.start) << c.name;
    EXPECT_EQ(d.recipe.output_dir, c.output) << c.name;
    // Fatal because calling front() on an empty plan would be undefined.
    ASSERT_FALSE(d.execution_plan.empty()) << c.name;
    EXPECT_EQ(d.execution_plan.front().target, c.first_target) << c.name;
    EXPECT_EQ(d.execution_plan.front().priority, 1) << c.name;
    // The recommended targets must mirror the plan. The equal sizes, checked first, are what make
    // comparing the two last entries meaningful.
    ASSERT_EQ(d.recommended_execution_targets.size(), d.execution_plan.size()) << c.name;
    EXPECT_EQ(d.recommended_execution_targets.back(), d.execution_plan.back().target) << c.name;
  }
}

// With an empty scan, only the path, the HTML text and the content kind can decide. The path is
// lower-cased and must end in the extension, so Index.HTML matches and page.html.bak does not. The
// content kind must be exactly "html", and blank HTML text counts as none.
TEST(AppCapsuleRuntimeDetection, SingleHtmlTestsTheLowerCasedPathAndTheExactContentKind) {
  const AppCapsuleSourceScan none;
  struct Case {
    AppCapsuleRuntimeDetectInput input;
    std::string recipe;
  };
  const Case cases[] = {
      {{"/x/Index.HTML", std::nullopt, std::nullopt}, "single_html_static"},
      {{"/x/page.html.bak", std::nullopt, std::nullopt}, "existing_project"},
      {{std::nullopt, std::nullopt, "HTML"}, "existing_project"},
      {{std::nullopt, std::nullopt, "html"}, "single_html_static"},
      {{std::nullopt, std::string("   "), std::nullopt}, "existing_project"},
      {{std::nullopt, std::string("<p>"), std::nullopt}, "single_html_static"},
  };
  for (const Case& c : cases) {
    const auto d = build_app_capsule_runtime_detection(c.input, none);
    EXPECT_EQ(d.recipe.recipe_id, c.recipe) << c.input.source_path.value_or("-");
  }
  // With no input at all the recipe stays unknown, and the policy and the single warning both hold
  // back automatic local installs.
  const auto unknown = build_app_capsule_runtime_detection({}, none);
  EXPECT_EQ(unknown.recipe.local_execution_policy, "needs_user_intent");
  EXPECT_EQ(unknown.warnings,
            std::vector<std::string>{
                "Runtime recipe is unknown; do not run local installs automatically."});
}

// The preview is classified from strings alone; the test creates none of these paths. Non-blank
// HTML or the exact hint "html" wins first, even over a next.config.js path. Next comes a trimmed,
// case-blind .htm or .html ending, then "next.config" found anywhere in the path, even in a folder
// name. Everything else is an existing project. Confidence falls along that order: 0.96, 0.9,
// 0.78, 0.45.
TEST(AppCapsuleSourcePreview, TheFirstMatchingRuleClassifiesTheSource) {
  using O = std::optional<std::string>;
  struct Case {
    O path, html, hint;
    std::string kind;
    double confidence;
    bool optional_preview;
    std::vector<std::string> execution_targets;
  };
  const std::vector<std::string> html_targets{"local_static"};
  const std::vector<std::string> next_targets{"provider_api", "provider_cli", "browser_extension"};
  const std::vector<std::string> other_targets{"provider_api", "provider_cli", "human_guided"};
  const std::vector<Case> cases = {
      {O("/site/next.config.js"), O("<p>hi</p>"), {}, "single_html", 0.96, false, html_targets},
      {{}, O(""), O("html"), "single_html", 0.96, false, html_targets},
      {O(" /x/PAGE.HTM "), {}, {}, "single_html", 0.9, false, html_targets},
      {O("/x/next.config.old/app"), {}, {}, "next_app", 0.78, true, next_targets},
      {O("/x/app"), O("   "), O("HTML"), "existing_project", 0.45, true, other_targets},
      {{}, {}, {}, "existing_project", 0.45, true, other_targets},
  };
  for (const Case& c : cases) {
    const AppCapsuleSourceDetection d = describe_project_source_preview(c.path, c.html, c.hint);
    const std::string label = c.path.value_or("-") + "|" + c.html.value_or("-");
    EXPECT_EQ(d.source_kind, c.kind) << label;
    EXPECT_DOUBLE_EQ(d.confidence, c.confidence) << label;
    EXPECT_EQ(d.local_preview_optional, c.optional_preview) << label;
    EXPECT_EQ(d.recommended_execution_targets, c.execution_targets) << label;
  }
}

TEST_F(AppCapsuleStoreTest, ScanReadsOneLevelAndRoutesBySignals) {
  const fs::path dir = source(
      "scan", {{"yarn.lock", ""},
               {"package-lock.json", ""},
               {"package.json", R"({"dependencies":{"b":"1","a":"1"},"devDependencies":{"a":"2"},)"
                                R"("scripts":{"z":"","build":""}})"}});
  const auto scan = scan_app_capsule_source(dir.string());
  // Both a Yarn and an npm lock file are present, and Yarn wins.
  EXPECT_EQ(scan.package_manager, "yarn");
  // Dependencies and devDependencies merge into one sorted list, so "a", present in both, appears
  // once. Scripts are sorted by name, and one with an empty command still counts.
  EXPECT_EQ(scan.dependencies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scan.scripts, (std::vector<std::string>{"build", "z"}));
  EXPECT_EQ(scan_app_capsule_source(source("bun", {{"bun.lock", ""}}).string()).package_manager,
            "bun");
  // A static kind whose folder holds package.json still is a code project.
  EXPECT_EQ(app_capsule_project_route(std::nullopt, "static_dir", scan), "code_project_capsule");
  // The same kind without package.json is a managed artifact. The external mode below overrides
  // the kind, so even single HTML becomes a code project.
  EXPECT_EQ(app_capsule_project_route(std::nullopt, "static_dir", {}), "managed_artifact_capsule");
  EXPECT_EQ(app_capsule_project_route("external", "single_html", {}), "code_project_capsule");

  // Folder of a chosen path.
  const fs::path app = source("app", {{"index.html", ""}});
  // An existing file resolves to its folder. A missing path ending in .html is taken for a file
  // and gives its parent, while a missing path without an extension is taken for the folder
  // itself. A blank path resolves to nothing.
  EXPECT_EQ(resolve_source_directory((app / "index.html").string()), app);
  EXPECT_EQ(resolve_source_directory((app / "out" / "site.html").string()), app / "out");
  EXPECT_EQ(resolve_source_directory((app / "nothing").string()), app / "nothing");
  EXPECT_EQ(resolve_source_directory(std::string("  ")), std::nullopt);
  AppCapsuleManifest m;
  m.source_path = (app / "missing" / "index.html").string();
  // Unlike resolve_source_directory above, the lookup from a manifest returns a missing .html path
  // unchanged instead of cutting it back to its parent.
  EXPECT_EQ(capsule_source_directory(m), app / "missing" / "index.html");

  const auto detection = build_app_capsule_runtime_detection({}, {});
  // The code project route with nothing found gives two warnings; another route, called with its
  // last flag set, gives none.
  const auto weak =
      code_project_signals(std::nullopt, {}, detection, "code_project_capsule", false);
  EXPECT_EQ(weak.warnings.size(), 2u);
  EXPECT_TRUE(code_project_signals(std::nullopt, {}, detection, "other", true).warnings.empty());
}

// Spaces around the id are trimmed, and both bare ids and prefixed adapter ids lead to the same
// provider. Case must match, and an adapter id that the provider does not list finds nothing.
TEST(AppCapsuleProviders, LookupByAnyAdapterIdWithCaseKept) {
  EXPECT_EQ(find_publish_provider(" railway ")->provider_id, "railway");
  EXPECT_EQ(find_publish_provider("provider_cli:vercel")->provider_id, "vercel");
  EXPECT_EQ(find_publish_provider("browser:aws")->label, "AWS");
  EXPECT_FALSE(find_publish_provider("Vercel"));
  EXPECT_FALSE(find_publish_provider("provider_mcp:vercel"));
  EXPECT_FALSE(find_publish_provider(""));
  std::vector<std::string> order, next;
  // Joins id, availability and publish mode so that one comparison pins the order as well as the
  // values. The second list collects the providers that accept next_app sources.
  for (const auto& o : list_publish_provider_options()) {
    order.push_back(o.provider_id + "/" + o.availability + "/" + o.publish_mode);
    if (std::find(o.supported_source_kinds.begin(), o.supported_source_kinds.end(), "next_app") !=
        o.supported_source_kinds.end()) {
      next.push_back(o.provider_id);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "nuvra_cloud/available/external_url", "vercel/available/source_deploy",
                       "cloudflare/coming_soon/unavailable", "railway/available/source_deploy",
                       "aws/coming_soon/unavailable"}));
  EXPECT_EQ(next, (std::vector<std::string>{"vercel", "railway"}));
}

TEST_F(AppCapsuleStoreTest, StoredRecordsReadByTheirRules) {
  // Holds the fields shared by the documents below. It leaves out the project fields and also
  // provenanceJson and metadataJson, which each case adds in its own form.
  const std::string base =
      R"("schemaVersion":1,"capsuleId":"c","workspaceId":"local","title":"t",)"
      R"("capsuleKind":"static","status":"draft","sourceKind":"static_dir",)"
      R"("serviceRequirements":[],"recommendedTargets":[],"recommendedExecutionTargets":[],)"
      R"("readiness":{"sourceDetected":true,"previewReady":false,"manifestReady":true,)"
      R"("localPreviewReady":false,"providerReady":false},"manifestPath":"/m/manifest.json",)"
      R"("createdAt":"a","updatedAt":"b")";
  const fs::path file = temp_path() / "m.json";
  // An unknown field is skipped, missing project signals take their defaults, and provenanceJson
  // may be null as long as the key is there.
  write_file(file, "{" + base + R"(,"provenanceJson":null,"metadataJson":{},"extra":1})");
  auto read = read_app_capsule_json_document(file);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->project_signals, AppCapsuleProjectSignals{});
  EXPECT_EQ(read->project_id, std::nullopt);
  EXPECT_TRUE(read->provenance_json.is_null());
  const fs::path again = temp_path() / "new" / "folder" / "manifest.json";
  // The writer creates the missing parent folders. The checks below pin the text: unknown fields
  // are gone, absent optionals are written as null, the indent is two spaces, empty arrays stay on
  // one line and no newline ends the file.
  ASSERT_TRUE(write_json_file_pretty(again, *read));
  const std::string text = read_file(again);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\n  \"projectId\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"serviceRequirements\": [],"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // Leaving out provenanceJson is an error, although an explicit null was accepted above.
  write_file(file, "{" + base + R"(,"metadataJson":{}})");
  EXPECT_NE(read_app_capsule_json_document(file).error().text().find("provenanceJson"),
            std::string::npos);
  // The shared part already has a title, so this second one makes a duplicate, which is refused
  // instead of letting the last value win.
  write_file(file, "{" + base + R"(,"provenanceJson":1,"metadataJson":{},"title":"again"})");
  EXPECT_NE(read_app_capsule_json_document(file).error().text().find("duplicate field `title`"),
            std::string::npos);
  const fs::path missing = temp_path() / "gone" / "manifest.json";
  EXPECT_EQ(read_app_capsule_json_document(missing).error().text(),
            "read " + missing.string() + " failed: No such file or directory");

  const fs::path folder = temp_path() / "records";
  // A missing records file means that no deliveries exist yet, but an existing file with no
  // content is a parse error. Callers can therefore tell a new capsule from a damaged one.
  EXPECT_TRUE(read_delivery_records(folder)->empty());
  ASSERT_TRUE(
      write_json_file_pretty(folder / "delivery-records.json", std::vector<DeliveryRecord>{}));
  EXPECT_EQ(read_file(folder / "delivery-records.json"), "[]");
  EXPECT_TRUE(read_delivery_records(folder)->empty());
  write_file(folder / "delivery-records.json", "");
  EXPECT_TRUE(read_delivery_records(folder).error().text().starts_with("parse "));

  AppCapsuleRuntimeRecipe recipe;
  // JSON has no form for NaN, so a confidence that is not a number must be written as null.
  recipe.confidence = std::nan("");
  EXPECT_TRUE(to_json_value(recipe).at("confidence").is_null());
}

TEST_F(AppCapsuleStoreTest, DraftFromHtmlAndFromFolders) {
  AppCapsuleCreateDraftInput html;
  html.source_html = "<h1>Hi</h1>";
  // The caller's runtimeDetection is there to be overwritten: the draft puts its own detection
  // under that key and keeps the other keys.
  html.metadata_json = bj::parse(R"({"a":1,"runtimeDetection":5})");
  const AppCapsuleRecord made = draft(html);
  const AppCapsuleManifest& m = made.manifest;
  EXPECT_EQ(m.title, "Untitled App Capsule");
  EXPECT_EQ(m.status, "draft");
  EXPECT_EQ(m.capsule_kind, "static");
  EXPECT_EQ(m.source_kind, "single_html");
  EXPECT_EQ(m.capsule_project_route, "managed_artifact_capsule");
  EXPECT_EQ(m.source_ownership, "nuvra_managed");
  // No project was given in the input, yet the draft comes out assigned to one.
  EXPECT_TRUE(m.project_id.has_value());
  ASSERT_TRUE(m.source_html_path);
  EXPECT_EQ(read_file(*m.source_html_path), "<h1>Hi</h1>");
  EXPECT_EQ(m.provenance_json, bj::parse(R"({"promotion":"app_capsule_draft","schemaVersion":1,)"
                                         R"("source":"preview_pane","sourceArtifactId":null})"));
  EXPECT_EQ(m.metadata_json.at("a"), 1);
  EXPECT_EQ(m.metadata_json.at("runtimeDetection").at("recipe").at("recipeId"),
            "single_html_static");
  const fs::path folder = fs::path(m.manifest_path).parent_path();
  EXPECT_EQ(read_file(folder / "delivery-records.json"), "[]");
  // A blank workspace and a padded id still find the capsule. Comparing the JSON forms checks each
  // serialised field of the manifest and the delivery records at once.
  auto found = find_app_capsule(std::string(" "), " " + m.capsule_id + " ");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(to_json_value(**found), to_json_value(made));
  // Looking in another workspace is a successful call with an empty answer, not an error.
  EXPECT_FALSE(*find_app_capsule(std::string("other"), m.capsule_id));

  const fs::path site = source("site", {{"Index.HTML", ""}, {"page.htm", ""}});
  AppCapsuleCreateDraftInput upper;
  upper.source_path = (site / "Index.HTML").string();
  upper.capsule_kind = "agentic";
  // An array has no place for a runtimeDetection key, so such metadata is stored as given.
  upper.metadata_json = bj::parse("[1, 2]");
  const AppCapsuleRecord u = draft(upper);
  // The ending is matched with exact case here, unlike in runtime detection: Index.HTML sets no
  // HTML path, while page.htm below is recorded as its own path instead of a copy.
  EXPECT_EQ(u.manifest.source_html_path, std::nullopt);
  EXPECT_EQ(u.manifest.metadata_json, bj::parse("[1,2]"));
  EXPECT_EQ(u.manifest.service_requirements.size(), 3u);
  AppCapsuleCreateDraftInput htm;
  htm.source_path = (site / "page.htm").string();
  EXPECT_EQ(draft(htm).manifest.source_html_path, htm.source_path);

  // An empty .git folder is enough for the Git signal, and go.mod counts as a package manifest.
  const fs::path go = source("goapp", {{"go.mod", "module x"}, {".git/", ""}});
  AppCapsuleCreateDraftInput code;
  code.source_path = go.string();
  code.title = "  Service ";
  const AppCapsuleRecord g = draft(code);
  EXPECT_EQ(g.manifest.title, "Service");
  EXPECT_EQ(g.manifest.capsule_project_route, "code_project_capsule");
  EXPECT_TRUE(g.manifest.project_signals.has_git);
  EXPECT_TRUE(g.manifest.project_signals.has_package_manifest);
  EXPECT_EQ(g.manifest.recommended_execution_targets.front(), "provider_cli");

  AppCapsuleCreateDraftInput missing;
  missing.source_path = (temp_path() / "nope").string();
  auto refused = create_app_capsule_draft(missing);
  // The refusal puts a code in brackets before the message, so a caller can tell a missing folder
  // from other errors.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("[source_folder_missing] The folder "));

  AppCapsuleListQuery two;
  two.limit = 2;
  EXPECT_EQ(list_app_capsules(two)->size(), 2u);
  AppCapsuleListQuery all;
  // Four drafts succeeded: the HTML one, Index.HTML, page.htm and the Go folder. A count of four
  // shows that the refused draft left nothing behind.
  EXPECT_EQ(list_app_capsules(all)->size(), 4u);
}

TEST_F(AppCapsuleStoreTest, StaticPreviewPrefersTheSourceAndFallsBackToThePlaceholder) {
  // The page on disk and the HTML passed to the draft differ on purpose, so the preview's text
  // reveals which source was used.
  const fs::path site = source("page", {{"page.html", "<p>from path</p>"}});
  AppCapsuleCreateDraftInput input;
  input.source_html = "<p>copy</p>";
  input.source_path = (site / "page.html").string();
  input.title = "A <b> & co";
  const AppCapsuleRecord made = draft(input);
  const std::string id = made.manifest.capsule_id;
  auto first = prepare_app_capsule_static_preview(std::nullopt, id);
  // The outer value tells whether the call worked and the inner one whether the capsule exists.
  // The error text is read only when the outer one failed, since an absent capsule carries no
  // error.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  const AppCapsuleManifest& m = (*first)->manifest;
  EXPECT_EQ(m.status, "ready");
  EXPECT_TRUE(m.readiness.local_preview_ready && m.readiness.preview_ready);
  EXPECT_TRUE(m.project_signals.has_local_preview);
  ASSERT_TRUE(m.local_preview_path);
  EXPECT_EQ(read_file(*m.local_preview_path), "<p>copy</p>");
  ASSERT_EQ((*first)->delivery_records.size(), 1u);
  EXPECT_EQ((*first)->delivery_records[0].provider_id, "local_static");
  EXPECT_EQ((*first)->delivery_records[0].provenance_ref, m.manifest_path);

  // Removes the sources one at a time. Without the stored copy the preview reads the original
  // path, and without either it writes the placeholder. Each preview goes to the same file, so the
  // path in the first result stays good for reading.
  fs::remove(*m.source_html_path);
  ASSERT_TRUE(prepare_app_capsule_static_preview(std::nullopt, id));
  EXPECT_EQ(read_file(*m.local_preview_path), "<p>from path</p>");
  fs::remove(site / "page.html");
  auto placeholder = prepare_app_capsule_static_preview(std::nullopt, id);
  ASSERT_TRUE(placeholder && *placeholder);
  // The title "A <b> & co" must be escaped in both the page title and the heading, or it would end
  // up as markup in the placeholder.
  const std::string page = read_file(*m.local_preview_path);
  EXPECT_NE(page.find("<title>A &lt;b&gt; &amp; co</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>A &lt;b&gt; &amp; co</h1>"), std::string::npos);
  EXPECT_NE(page.find("<code>single_html</code>"), std::string::npos);
  // Still one local record, its path refreshed.
  EXPECT_EQ((*placeholder)->delivery_records.size(), 1u);
  EXPECT_FALSE(*prepare_app_capsule_static_preview(std::nullopt, "capsule-none"));
}

// Binding moves the folder into the project and re-roots the paths below it.
TEST_F(AppCapsuleStoreTest, BindingMovesTheFolderIntoTheProject) {
  // A draft is already assigned to a project, so moving it needs a second one. This project has
  // its own workspace root, which gives the capsule a different folder to move to.
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto co = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(co);
  company::NewProject fresh;
  fresh.tenant_id = tenant->tenant_id;
  fresh.company_id = co->id;
  fresh.workspace_root = (temp_path() / "other-project").string();
  fresh.workspace_mode = "external";
  fresh.slug = "other";
  fresh.name = "Other";
  fresh.status = "active";
  fresh.created_by = fresh.updated_by = tenant->owner_user_id;
  auto other = company::create_project(fresh);
  ASSERT_TRUE(other) << other.error().text();

  const fs::path app = source("bind", {{"index.html", "<p>x</p>"}});
  AppCapsuleCreateDraftInput input;
  input.source_path = (app / "index.html").string();
  const AppCapsuleRecord made = draft(input);
  const std::string id = made.manifest.capsule_id;
  // Preparing a preview first puts a path inside the capsule folder into both the manifest and a
  // delivery record, which gives the move something to re-root in each file.
  ASSERT_TRUE(prepare_app_capsule_static_preview(std::nullopt, id));
  // Taken before binding, because afterwards the manifest names only the new folder.
  const fs::path old_folder = fs::path(made.manifest.manifest_path).parent_path();

  // The capsule id and the mode are padded to show that binding trims both.
  auto bound = bind_app_capsule_project({std::nullopt, " " + id + " ", other->id, " external "});
  ASSERT_TRUE(bound && *bound) << (bound ? "absent" : bound.error().text());
  const AppCapsuleManifest& m = (*bound)->manifest;
  auto root = project_app_capsule_root(other->id);
  ASSERT_TRUE(root);
  const fs::path target = root->root / id;
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(m.manifest_path, (target / "manifest.json").string());
  EXPECT_EQ(m.local_preview_path, (target / "local-preview" / "index.html").string());
  EXPECT_EQ((*bound)->delivery_records.at(0).local_preview_path, m.local_preview_path);
  EXPECT_EQ(m.project_id, other->id);
  EXPECT_EQ(m.project_workspace_mode, "external");
  // The external mode decides the route and the ownership here, although the source is a single
  // HTML page that would otherwise be a managed artifact.
  EXPECT_EQ(m.capsule_project_route, "code_project_capsule");
  EXPECT_EQ(m.source_ownership, "user_codebase");
  EXPECT_TRUE(m.project_signals.has_local_preview);
  // The source path outside the capsule folder stays as it was.
  EXPECT_EQ(m.source_path, input.source_path);
  // Reading the capsule again by id proves that the new location was saved and that the store
  // finds the capsule there.
  auto reread = find_app_capsule(std::nullopt, id);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->manifest.manifest_path, m.manifest_path);

  // Bound where it lives: nothing moves. A taken target stops before anything changes.
  EXPECT_TRUE(bind_app_capsule_project({std::nullopt, id, other->id, std::nullopt}));
  const AppCapsuleRecord second = draft(input);
  // Occupies the target folder beforehand. Binding must refuse without merging or overwriting, and
  // the manifest must still be in its old place.
  fs::create_directories(root->root / second.manifest.capsule_id);
  EXPECT_EQ(bind_app_capsule_project({std::nullopt, second.manifest.capsule_id, other->id, {}})
                .error()
                .text(),
            "target app capsule directory already exists: " +
                (root->root / second.manifest.capsule_id).string());
  EXPECT_TRUE(fs::exists(second.manifest.manifest_path));

  struct Refusal {
    AppCapsuleBindProjectInput input;
    std::string error;
  };
  // None of these capsules or projects exist, so the expected messages show that the identifiers
  // are validated before anything is looked up.
  const Refusal refusals[] = {
      {{std::nullopt, "c", " ", {}}, "projectId is required"},
      {{std::nullopt, "c d", "p", {}}, "capsuleId contains unsupported characters"},
      {{std::nullopt, std::string(161, 'c'), "p", {}}, "capsuleId is too long"},
      {{std::string("w/1"), "c", "p", {}}, "workspaceId contains unsupported characters"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(bind_app_capsule_project(r.input).error().text(), r.error);
  }
  // An unknown capsule gives an empty answer even when the project is real.
  EXPECT_FALSE(*bind_app_capsule_project({std::nullopt, "capsule-none", other->id, {}}));
}

// Preview and automation race on one capsule: the lock keeps each one's change.
TEST_F(AppCapsuleStoreTest, ConcurrentCommandsKeepBothChanges) {
  const fs::path app = source("race", {{"index.html", "<p>x</p>"}});
  // Each round uses a new capsule that has neither change yet, so an update lost in one round
  // cannot be hidden by an earlier one.
  for (int round = 0; round < 10; ++round) {
    AppCapsuleCreateDraftInput input;
    input.source_path = app.string();
    const std::string id = draft(input).manifest.capsule_id;
    // The threads borrow id by reference, so both must be joined before the round ends. A failed
    // ASSERT leaves only the lambda, and the checks after the joins still run.
    std::thread preview([&] { ASSERT_TRUE(prepare_app_capsule_static_preview(std::nullopt, id)); });
    std::thread automation([&] {
      ASSERT_TRUE(save_app_capsule_publish_automation({std::nullopt, id, true}));
    });
    preview.join();
    automation.join();
    auto found = find_app_capsule(std::nullopt, id);
    ASSERT_TRUE(found && *found);
    // Both changes land in the same manifest. If each command wrote back its own earlier reading,
    // the later write would drop the preview path or the automation entry.
    EXPECT_TRUE((*found)->manifest.local_preview_path.has_value()) << round;
    EXPECT_TRUE((*found)->manifest.metadata_json.at("publishAutomation").is_object()) << round;
    EXPECT_EQ((*found)->delivery_records.size(), 1u);
  }
}

// A writer killed at any moment leaves the old or the new file, never a cut-off one.
TEST_F(AppCapsuleStoreTest, KilledRewritesLeaveFilesThatParse) {
  AppCapsuleCreateDraftInput input;
  input.source_html = std::string(64 * 1024, 'x');
  const AppCapsuleRecord made = draft(input);
  const std::string id = made.manifest.capsule_id;
  const fs::path folder = fs::path(made.manifest.manifest_path).parent_path();
  for (int round = 0; round < 50; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not return to the test runner, so it rewrites the capsule in an endless
      // loop until the signal arrives.
      AppCapsuleRecord r = made;
      for (int i = 0;; ++i) {
        // Changes the size on each pass, from 4096 to 4192 padding characters and from 1 to 5
        // records, so a file cut off or mixed with older content would not parse.
        r.manifest.metadata_json =
            bj::object{{"round", i}, {"pad", std::string(4096 + i % 97, 'p')}};
        // The draft starts with no records, so pass 0 creates one with the id "d" and later passes
        // copy the first. Pass 4 reaches five records, and pass 5 shrinks back to one.
        r.delivery_records.resize(1 + i % 5, r.delivery_records.empty()
                                                 ? DeliveryRecord{.delivery_id = "d"}
                                                 : r.delivery_records.front());
        // Uses _exit so that the forked copy does not run the parent's exit handlers. A normal
        // exit also makes the WIFSIGNALED check in the parent fail, so write errors do not go
        // unnoticed.
        if (!write_app_capsule(r)) _exit(3);
      }
    }
    // Waits from 1 to 7 milliseconds in turn, so the kill lands at different points of the write:
    // round 0 waits 1 ms, round 6 waits 7 ms and round 7 starts again at 1 ms.
    usleep(1000 * (1 + round % 7));
    kill(child, SIGKILL);
    int status = 0;
    // The child must have ended before the files are read, or it could still be writing them, and
    // without this call it would stay behind as a zombie.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << round;
    ASSERT_TRUE(read_app_capsule_json_document(folder / "manifest.json")) << round;
    ASSERT_TRUE(read_delivery_records(folder)) << round;
  }
  // After the last kill the capsule must also be found through the normal lookup, not only parse
  // as two separate files.
  auto found = find_app_capsule(std::nullopt, id);
  EXPECT_TRUE(found && *found);
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
