// App capsules as the page drives them through head-less nuvra_desktop: drafts from HTML, a
// Vite folder and a Go folder, their detection and plans, the local preview, the automation
// switch, a provider publish of a given address with its Nuvra Link dry run; then the program
// is killed, started again, and every capsule reads back. Then real publishes to loopback
// Vercel and Railway and through a stand-in Railway tool, and a kill in the middle of one.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/connectors/auth/auth_registry.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Sends page commands to a running desktop process and compares its answers with the files and
// records it leaves in the data directory. A test starts the program, drafts a capsule from HTML
// or from a source folder, and passes the returned id to the later plan, preview, bind and publish
// commands. The program must be running before a helper that sends a command is used, while state
// it should find at start is written first. Because the state is on disk, a test can edit a
// manifest between two commands or kill the program and compare the answers after a restart.
class AppCapsuleChannelTest : public testing::DesktopChannelTest {
 protected:
  AppCapsuleChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The file names are paths relative to the new folder and may have folders of their own, such as
  // "src/main.ts". The returned path is what a draft takes as sourcePath.
  fs::path folder(std::string name, std::vector<std::pair<std::string, std::string>> files) {
    const fs::path dir = temp_path() / "apps" / name;
    for (const auto& [file, text] : files) testing::write_file(dir / file, text);
    return dir;
  }
  // Returns only the id. Tests that also need the manifest's path send the command themselves.
  std::string draft(bj::object input) {
    const bj::value made = ok(0, "app_capsule_create_draft", bj::object{{"input", input}});
    return std::string(made.at("manifest").at("capsuleId").as_string());
  }
  // Names no provider, so the answer shows which one the program chooses, such as "railway" for a
  // Go folder.
  bj::value plan(const std::string& id, std::string_view target) {
    return ok(0, "app_capsule_plan_delivery",
              bj::object{{"input", bj::object{{"capsuleId", id}, {"executionTarget", target}}}});
  }
};

// A capsule bound to a project lives in that project's capsule area and names the project;
// a blank project is refused and an unknown capsule answers null.
TEST_F(AppCapsuleChannelTest, ACapsuleBoundToAProjectLivesUnderIt) {
  start_desktop();
  // The test process opens the database itself to resolve the project, so it has to register the
  // migrations too; the program's own registration does not reach this process.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const std::string id = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  auto bind = [&](std::string capsule, std::string project_id) {
    return bj::object{{"input", bj::object{{"capsuleId", capsule}, {"projectId", project_id}}}};
  };
  // Two spaces count as no project id, so the value is trimmed before it is checked.
  EXPECT_EQ(refused("app_capsule_bind_project", bind(id, "  ")), "projectId is required");
  // An unknown capsule is not an error: the command succeeds and answers null.
  EXPECT_EQ(ok("app_capsule_bind_project", bind("nope", project->project_id)), nullptr);
  const bj::value bound = ok("app_capsule_bind_project", bind(id, project->project_id));
  ASSERT_TRUE(bound.is_object()) << bj::serialize(bound);
  const bj::value& manifest = bound.at("manifest");
  EXPECT_EQ(manifest.at("projectId"), bj::value(project->project_id));
  const fs::path manifest_path(std::string(manifest.at("manifestPath").as_string()));
  EXPECT_TRUE(fs::exists(manifest_path));
  // Both paths are resolved first, because a temporary folder reached through a symbolic link
  // would otherwise not share its beginning with the root. Searching backwards from position 0 can
  // only match at the start, so this is a prefix test.
  const fs::path root = fs::weakly_canonical(project->workspace_root);
  EXPECT_EQ(fs::weakly_canonical(manifest_path).string().rfind(root.string(), 0), 0u)
      << manifest_path << " under " << root;
  // The stored capsule reads back bound.
  const bj::value again = ok("app_capsule_bind_project", bind(id, project->project_id));
  // Binding to the same project a second time leaves the manifest where it is.
  EXPECT_EQ(again.at("manifest").at("manifestPath"), manifest.at("manifestPath"));
}

// The hand-off while the extension works in a tab for a run: the capsule's session holds no
// tab, so the run's lease is left alone and the hand-off is recorded.
TEST_F(AppCapsuleChannelTest, AHandOffWhileARunHoldsABrowserTabLeavesItsLease) {
  const fs::path state = data_dir() / "state" / "extension" / "state.json";
  // Written before the start, so the program finds an active lease that belongs to run-1 and names
  // no session.
  testing::write_file(state, R"({"taskLeaseEpoch":"e1","taskLeases":[{"leaseId":"btl-1",)"
                             R"("taskId":"t-1","runId":"run-1","sessionId":null,)"
                             R"("bridgeSessionId":"b","epoch":"e1","tabId":7,"active":true}]})");
  start_desktop();
  const std::string id = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  const bj::value handed = ok(0, "app_capsule_prepare_browser_handoff",
                              bj::object{{"input", bj::object{{"capsuleId", id}}}});
  ASSERT_TRUE(handed.is_object()) << bj::serialize(handed);
  EXPECT_EQ(handed.at("status"), "handoff_requested");
  EXPECT_EQ(handed.at("browserSession").at("handoffStatus"), "requested");
  // Reads the state file itself, since the command's answer says nothing about leases of other
  // runs.
  EXPECT_EQ(bj::parse(testing::read_file(state)).at("taskLeases").at(0).at("active"), true);
}

// The runtime detection kept in a manifest's free metadata is a record: one that names a key
// twice is no stored detection, as one that does not read, where the parsed manifest kept the
// last value.
TEST_F(AppCapsuleChannelTest, AStoredDetectionNamingAKeyTwiceIsNotTaken) {
  start_desktop();
  const bj::value made =
      ok(0, "app_capsule_create_draft",
         bj::object{{"input", bj::object{{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}}}});
  const std::string id(made.at("manifest").at("capsuleId").as_string());
  const fs::path manifest(std::string(made.at("manifest").at("manifestPath").as_string()));
  // Returns the check's status, or the whole plan when there is no dry run, so that a failed
  // comparison prints what came instead. Null means the dry run had no runtime check.
  auto runtime_check = [&] {
    // The Vercel dry run shows whether a runtime recipe is stored.
    const bj::value planned =
        ok(0, "app_capsule_plan_delivery",
           bj::object{{"input", bj::object{{"capsuleId", id},
                                           {"executionTarget", "provider_api"},
                                           {"providerId", "vercel"}}}});
    if (!planned.at("dryRun").is_object()) return planned;
    for (const bj::value& check : planned.at("dryRun").at("checks").as_array()) {
      if (check.at("id") == "runtime") return check.at("status");
    }
    return bj::value(nullptr);
  };
  // Taken before the edit, to show that the stored detection is good and that only the doubled key
  // changes the result.
  EXPECT_EQ(runtime_check(), "ready");
  std::string text = testing::read_file(manifest);
  // The search text includes the space after the colon, so it depends on how the manifest is laid
  // out on disk.
  const std::string detection = R"("runtimeDetection": {)";
  const std::size_t at = text.find(detection);
  ASSERT_NE(at, std::string::npos) << text;
  // The new key goes in right after the opening brace, ahead of the original sourceKind. A reader
  // that keeps the last value would still see the original and report "ready", so only a reader
  // that refuses doubled keys gives "warning".
  text.insert(at + detection.size(), R"("sourceKind": "doubled",)");
  testing::write_file(manifest, text);
  // The program was not restarted, so this also shows that the manifest is read from disk again
  // for each plan.
  EXPECT_EQ(runtime_check(), "warning");
}

// A manifest stored as an array of its 25 values reads as the keyed one. The workspace mode,
// project route, source ownership and project signals have defaults, so an array that stops
// among them is found short at the title, the first value it still needs.
TEST_F(AppCapsuleChannelTest, AManifestInItsArrayFormIsShortAtTheFirstValueWithoutADefault) {
  start_desktop();
  const std::string id = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  auto get = [&] { return bj::object{{"workspaceId", nullptr}, {"capsuleId", id}}; };
  const bj::value keyed = ok("app_capsule_get", get());
  ASSERT_TRUE(keyed.is_object()) << bj::serialize(keyed);
  const bj::object& manifest = keyed.at("manifest").as_object();
  const fs::path path(std::string(manifest.at("manifestPath").as_string()));
  // A Boost.JSON object is walked in the order its members were read, so the array has the values
  // in the order of the keyed answer.
  bj::array values;
  for (const auto& member : manifest) values.push_back(member.value());
  // The array form goes by position, so a manifest with a member more or less would shift the
  // lengths expected below.
  ASSERT_EQ(values.size(), 25u) << bj::serialize(manifest);
  testing::write_file(path, bj::serialize(values));
  EXPECT_EQ(ok("app_capsule_get", get()).at("manifest"), keyed.at("manifest"));
  struct Case {
    std::size_t kept;
    std::string length;
  };
  // Counting from 0, positions 4 to 7 have defaults and position 8 is the title. With 4 values
  // kept, the four defaults are filled in and reading stops at the title, hence length 8; keeping
  // 5, 7 or 8 stops at the same place. With 9 kept the title is there and the next value is
  // missing, hence length 9.
  for (const Case& c : std::vector<Case>{{4, "invalid length 8, "},
                                         {5, "invalid length 8, "},
                                         {7, "invalid length 8, "},
                                         {8, "invalid length 8, "},
                                         {9, "invalid length 9, "},
                                         {24, "invalid length 24, "}}) {
    // Each case is cut from the full array again, so the cases do not build on one another.
    testing::write_file(path, bj::serialize(bj::array(values.begin(), values.begin() + c.kept)));
    const std::string error = refused("app_capsule_get", get());
    // Only the start of the message is compared, which leaves the column after the line number
    // open.
    EXPECT_EQ(error.rfind("parse " + path.string() + " failed: " + c.length +
                              "expected struct AppCapsuleManifest with 25 elements at line 1",
                          0),
              0u)
        << c.kept << " values: " << error;
  }
}

// The delivery inputs refuse a key given twice; the plan's array form holds 4 to 6 positions,
// the last two left off reading as absent.
TEST_F(AppCapsuleChannelTest, DeliveryInputsRefuseADoubledKeyAndTakeAShortArray) {
  start_desktop();
  const std::string id = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  // Sent as raw text because a JSON object built in code cannot hold the same key twice.
  EXPECT_EQ(refused_text("app_capsule_plan_delivery",
                         R"({"input":{"capsuleId":")" + id + R"(","capsuleId":"nope"}})"),
            "invalid args `input` for command `app_capsule_plan_delivery`: duplicate field "
            "`capsuleId`");
  // The two values disagree on purpose: whichever one won would decide between a dry run and a
  // real publish.
  EXPECT_EQ(refused_text("app_capsule_publish_nuvra_cloud",
                         R"({"input":{"capsuleId":")" + id + R"(","dryRun":true,"dryRun":false}})"),
            "invalid args `input` for command `app_capsule_publish_nuvra_cloud`: duplicate field "
            "`dryRun`");
  // The answer to the keyed form is the measure for the array forms below.
  const bj::value keyed =
      ok("app_capsule_plan_delivery", bj::object{{"input", bj::object{{"capsuleId", id}}}});
  // The capsule id is the second position and the nulls stand for members not given. The arrays
  // have 4, 5 and 6 positions and must all plan the same.
  for (const bj::array& positional :
       {bj::array{nullptr, bj::value(id), nullptr, nullptr},
        bj::array{nullptr, bj::value(id), nullptr, nullptr, nullptr},
        bj::array{nullptr, bj::value(id), nullptr, nullptr, nullptr, nullptr}}) {
    const bj::value planned = ok("app_capsule_plan_delivery", bj::object{{"input", positional}});
    ASSERT_TRUE(planned.is_object()) << bj::serialize(positional);
    EXPECT_EQ(planned.at("status"), keyed.at("status")) << bj::serialize(positional);
    EXPECT_EQ(planned.at("providerId"), keyed.at("providerId")) << bj::serialize(positional);
  }
  // None of the first four positions has a default, so the reported length is the number of values
  // given: 1, 2 and 3.
  const struct {
    bj::array input;
    std::size_t length;
  } short_arrays[] = {{bj::array{nullptr}, 1},
                      {bj::array{nullptr, bj::value(id)}, 2},
                      {bj::array{nullptr, bj::value(id), nullptr}, 3}};
  for (const auto& c : short_arrays) {
    EXPECT_EQ(refused("app_capsule_plan_delivery", bj::object{{"input", c.input}}),
              "invalid args `input` for command `app_capsule_plan_delivery`: invalid length " +
                  std::to_string(c.length) +
                  ", expected struct AppCapsuleDeliveryPlanInput with 6 elements")
        << bj::serialize(c.input);
  }
}

// The order of steps matters: making the preview turns the HTML capsule's local plan to "ready",
// and the dry-run publish does the same for the Vite capsule's provider plan. Each plan is
// therefore asked for before and after.
TEST_F(AppCapsuleChannelTest, DraftsPlansPreviewAndPublishAcrossAKill) {
  start_desktop();
  const std::string html = draft({{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}});
  // The build script makes the folder buildable and the pnpm lock file decides how it is called:
  // the detected command is "pnpm run build", not the script's own "vite build".
  const fs::path vite = folder("vite", {{"vite.config.ts", ""},
                                        {"package.json", R"({"scripts":{"build":"vite build"}})"},
                                        {"pnpm-lock.yaml", ""},
                                        {"src/main.ts", "x"}});
  const std::string vite_id = draft({{"title", "Vite"}, {"sourcePath", vite.string()}});
  const fs::path go = folder("go", {{"go.mod", "module x"}, {"main.go", "package main"}});
  const std::string go_id = draft({{"title", "Go"}, {"sourcePath", go.string()}});

  const bj::value detected = ok(0, "app_capsule_detect_runtime_recipe",
                                bj::object{{"input", bj::object{{"sourcePath", vite.string()}}}});
  EXPECT_EQ(detected.at("recipe").at("buildCommand"), "pnpm run build");

  // There is no preview yet; the same plan is asked for again once one has been made.
  EXPECT_EQ(plan(html, "local_static").at("status"), "needs_runtime_build");
  // A Vite app's default provider plan needs the address of a page published elsewhere, and this
  // capsule has none until the publish below gives it one.
  EXPECT_EQ(plan(vite_id, "provider_api").at("status"), "blocked_external_url_missing");
  const bj::value go_plan = plan(go_id, "provider_api");
  EXPECT_EQ(go_plan.at("providerId"), "railway");
  // The checks are looked up by position here, so a check put in front of this one would change
  // what is compared.
  EXPECT_EQ(go_plan.at("dryRun").at("checks").at(1).at("status"), "ready");
  // This fixture sets up no Railway connection or token, so a publish through the tool is held
  // back at the sign-in.
  EXPECT_EQ(plan(go_id, "provider_cli").at("status"), "blocked_provider_auth");

  const bj::value preview = ok(0, "app_capsule_prepare_static_preview",
                               bj::object{{"workspaceId", nullptr}, {"capsuleId", html}});
  EXPECT_EQ(
      testing::read_file(std::string(preview.at("manifest").at("localPreviewPath").as_string())),
      "<h1>Hi</h1>");
  EXPECT_EQ(plan(html, "local_static").at("status"), "ready");
  // Saved now so that the setting can be looked for after the restart.
  ok(0, "app_capsule_save_publish_automation_settings",
     bj::object{
         {"input", bj::object{{"capsuleId", vite_id}, {"autoPublishOnSourceChange", true}}}});

  // The address is given and the run is dry, so no provider is called, yet the records are stored
  // like those of a real publish.
  const bj::value published =
      ok(0, "app_capsule_publish_provider_api",
         bj::object{{"input", bj::object{{"capsuleId", vite_id},
                                         {"providerId", "vercel"},
                                         {"externalUrl", "https://vite.example"},
                                         {"dryRun", true}}}});
  const auto& records = published.at("deliveryRecords").as_array();
  // One publish leaves two records: the provider's own, then the Nuvra Link registration of the
  // same address.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("providerId"), "vercel");
  EXPECT_EQ(records[1].at("providerId"), "nuvra_cloud");
  EXPECT_EQ(records[1].at("repositoryRef").at("registerStatus"), "dry_run");
  // Once published elsewhere, the Nuvra Link plan is ready and names the host it registers.
  const bj::value link_plan = plan(vite_id, "provider_api");
  EXPECT_EQ(link_plan.at("status"), "ready");
  EXPECT_EQ(link_plan.at("requiresAuth"), true);
  // Looks at the last warning only, since others may stand before it.
  EXPECT_EQ(link_plan.at("warnings").as_array().back(),
            "Nuvra Link will register the existing vercel URL instead of hosting files on Nuvra "
            "Cloud.");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so its number may be given to another one and must not be
  // kept. SIGKILL gives the program no chance to save on exit, so what reads back was on disk
  // already.
  pid_ = -1;
  start_desktop();
  const bj::value listed = ok(0, "app_capsule_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 3u);
  // The id is sent with a space on either side and is still found.
  const bj::value again = ok(0, "app_capsule_get", bj::object{{"capsuleId", " " + vite_id + " "}});
  EXPECT_EQ(again.at("deliveryRecords"), published.at("deliveryRecords"));
  EXPECT_EQ(again.at("manifest").at("metadataJson").at("publishAutomation").at("status"),
            "enabled");
  EXPECT_EQ(ok(0, "app_capsule_get", bj::object{{"capsuleId", "capsule-none"}}), nullptr);

  // The title is a required member; a blank one is the default title.
  EXPECT_EQ(refused("app_capsule_create_draft",
                    bj::object{{"input", bj::object{{"sourceHtml", "<p>x</p>"}}}}),
            "invalid args `input` for command `app_capsule_create_draft`: missing field `title`");
  // Null is not the same as leaving the title out: it is refused for its type, with another
  // message.
  EXPECT_EQ(
      refused("app_capsule_create_draft",
              bj::object{{"input", bj::object{{"sourceHtml", "<p>x</p>"}, {"title", nullptr}}}}),
      "invalid args `input` for command `app_capsule_create_draft`: invalid type: null, "
      "expected a string");
  // The two refused drafts left nothing behind, so the count is still the three from before the
  // kill.
  ASSERT_EQ(ok(0, "app_capsule_list", bj::object()).as_array().size(), 3u);
  // A blank title does count as given, so the draft is made.
  const bj::value untitled =
      ok(0, "app_capsule_create_draft",
         bj::object{{"input", bj::object{{"sourceHtml", "<p>x</p>"}, {"title", "  "}}}});
  EXPECT_EQ(untitled.at("manifest").at("title"), "Untitled App Capsule");
  EXPECT_EQ(untitled.at("manifest").at("status"), "draft");
  EXPECT_EQ(testing::read_file(
                fs::path(std::string(untitled.at("manifest").at("sourceHtmlPath").as_string()))),
            "<p>x</p>");
}

// A loopback Vercel and Railway on one port, with the connections, grant and tool a publish
// needs written before the program starts.
class ProviderPublishChannelTest : public AppCapsuleChannelTest {
 protected:
  // The environment, the database rows and the sign-in registry are all written before a test
  // starts the program, because a child process gets its environment at launch and later changes
  // would not reach it.
  void SetUp() override {
    AppCapsuleChannelTest::SetUp();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
    // The three service addresses lead to the one loopback server, which tells the services apart
    // by path.
    env_.set("VERCEL_API_BASE_URL", origin);
    env_.set("RAILWAY_GRAPHQL_URL", origin + "/graphql/v2");
    env_.set("NUVRA_CLOUD_APP_REGISTER_LINK_URL", origin + "/register");
    // Tokens from the machine's own environment are removed so that they cannot stand in for the
    // stored Vercel connection or the Railway token set here.
    env_.unset("VERCEL_TOKEN");
    env_.unset("RAILWAY_TOKEN");
    env_.set("RAILWAY_API_TOKEN", "rw-secret");
    // With the canned answer unset, the script written below is really run.
    env_.unset("NUVRA_RAILWAY_CLI_MOCK_JSON");
    env_.set("NUVRA_TEST_RAILWAY_CLI_AVAILABLE", "1");
    const fs::path tool = temp_path() / "railway";
    // The script prints the token it was given to its error output and the address to its standard
    // output. The first is there to test redaction, the second is what the publish has to find.
    testing::write_file(tool,
                        "#!/bin/sh\necho \"$RAILWAY_API_TOKEN\" >&2\n"
                        "echo 'live at https://cli-app.up.railway.app'\n");
    ::chmod(tool.c_str(), 0755);
    env_.set("NUVRA_RAILWAY_CLI_PATH", tool.string());

    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // Adds one connection for each provider, under the ids that the secret, the grant and the
    // connection action refer to.
    for (const auto& [id, connector] :
         {std::pair{"vc_1", "vercel"}, std::pair{"rw_1", "railway"}}) {
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
          "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
          "updated_at) VALUES ('{0}', '{1}', 'app', 'provider-api', '{0}', 'configured', "
          "'api-key', '[\"delivery.publish\"]', '{{}}', 't', 't')",
          id, connector)));
    }
    ASSERT_TRUE(
        db->exec("INSERT INTO app_connection_grants (id, instance_id, capability_id, scope_kind, "
                 "scope_id, status, created_at, updated_at) VALUES ('g_cli', 'rw_1', "
                 "'delivery.publish', 'capability', 'delivery.publish', 'active', 't', 't')"));
    namespace auth = domain::connectors::auth;
    auth::ConnectionSecretValue secret;
    secret.access_token = "vt-secret";
    // The secret is stored under the connection's id and generation 1, and the registry entry
    // below gives the same pair.
    auto ref = auth::store_connection_secret("vc_1", 1, secret);
    ASSERT_TRUE(ref) << ref.error().text();
    auth::ConnectionAuthRegistry registry;
    auth::ConnectionAuthState entry;
    entry.instance_id = "vc_1";
    entry.connector_id = "vercel";
    entry.auth_kind = "api-key";
    entry.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    entry.generation = 1;
    entry.updated_at = "2026-03-01T09:00:00+00:00";
    // The snapshot must exist before its member can be set. The registry gets only the reference
    // to the secret, not the token.
    entry.auth = auth::ConnectionAuthSnapshot{};
    entry.auth->secret_ref = *ref;
    registry.connections["vc_1"] = entry;
    ASSERT_TRUE(auth::save_connection_auth_registry(
        auth::resolve_connection_auth_registry_path().path, registry));

    // Requests are answered by what they ask for and not from a queue, so the test does not depend
    // on how often the program polls.
    server_.respond_with([this](const testing::RecordedModelRequest& r) {
      // Cuts off the query, such as a team id; without a question mark the whole target is kept.
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/v13/deployments") {
        // Sends the first character of an answer and then holds the connection open, so the
        // program is still waiting when it is killed.
        if (hold_vercel_) {
          testing::FakeModelReply held = json(200, "{");
          held.hold = true;
          return held;
        }
        return json(200, R"({"url":"vite-x.vercel.app","readyState":"READY","target":"preview"})");
      }
      if (path.ends_with("/up")) {
        return json(200, R"({"deploymentId":"dep_1","deploymentDomain":"go.up.railway.app"})");
      }
      if (path == "/graphql/v2") {
        const std::string body = r.body;
        // All GraphQL calls go to one path, so they are told apart by the operation name in the
        // body. A call that matches none of the three names gets a finished deployment.
        if (body.find("NuvraRailwayWorkspaces") != std::string::npos) {
          return json(200, R"({"data":{"me":{"workspaces":[{"id":"ws_1","name":"Me"}]}}})");
        }
        if (body.find("NuvraRailwayProjectCreate") != std::string::npos) {
          return json(200, R"({"data":{"projectCreate":{"id":"prj_1","environments":{"edges":[)"
                           R"({"node":{"id":"env_1","name":"production"}}]}}}})");
        }
        if (body.find("NuvraRailwayServiceCreate") != std::string::npos) {
          return json(200, R"({"data":{"serviceCreate":{"id":"svc_1"}}})");
        }
        return json(200, R"({"data":{"deployment":{"status":"SUCCESS"}}})");
      }
      // Everything else, including the link registration, is answered as unavailable. That is why
      // the second record of a publish is "failed" in these tests.
      return json(503, R"({"error":"cloud unavailable"})");
    });
  }
  static testing::FakeModelReply json(int status, std::string body) {
    testing::FakeModelReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.pieces = {std::move(body)};
    return reply;
  }
  bj::value publish(std::string_view command, bj::object input) {
    return ok(0, command, bj::object{{"input", std::move(input)}});
  }

  testing::FakeModelServer server_;
  // Atomic because the test changes it while the server's handler may be reading it on another
  // thread.
  std::atomic<bool> hold_vercel_{false};
};

TEST_F(ProviderPublishChannelTest, VercelRailwayAndTheToolPublishAndAKillLosesNothing) {
  start_desktop();
  const fs::path vite = folder("vite", {{"vite.config.ts", ""}, {"index.html", "<p>v</p>"}});
  const std::string vite_id = draft({{"title", "Vite"}, {"sourcePath", vite.string()}});
  const fs::path go = folder("go", {{"go.mod", "module x"}, {"main.go", "package main"}});
  const std::string go_id = draft({{"title", "Go"}, {"sourcePath", go.string()}});

  // The failed link registration does not fail the command: the Vercel deployment stands and both
  // outcomes are recorded.
  const bj::value vercel =
      publish("app_capsule_publish_provider_api",
              {{"capsuleId", vite_id}, {"providerId", "vercel"}, {"providerTeamId", "team_1"}});
  const auto& v = vercel.at("deliveryRecords").as_array();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].at("url"), "https://vite-x.vercel.app");
  EXPECT_EQ(v[0].at("repositoryRef").at("projectName"), "vite");
  EXPECT_EQ(v[1].at("status"), "failed");

  const bj::value api = publish("app_capsule_publish_provider_api",
                                {{"capsuleId", go_id}, {"providerId", "railway"}});
  const bj::value cli = publish("app_capsule_publish_provider_cli", {{"capsuleId", go_id}});
  const auto& g = cli.at("deliveryRecords").as_array();
  // The answer lists the capsule's whole history: two records from the API publish, then two from
  // the tool. Record 2 is therefore the tool's own and carries version 3.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].at("url"), "https://go.up.railway.app");
  EXPECT_EQ(g[0].at("repositoryRef").at("projectId"), "prj_1");
  EXPECT_EQ(g[2].at("executionTarget"), "provider_cli");
  EXPECT_EQ(g[2].at("url"), "https://cli-app.up.railway.app");
  EXPECT_EQ(g[2].at("version"), 3);
  // The tool echoed the token: it is redacted wherever its output is kept.
  EXPECT_EQ(bj::serialize(cli).find("rw-secret"), std::string::npos);
  // The Vercel token belongs to another connection and must not show up in the Railway answer
  // either.
  EXPECT_EQ(bj::serialize(cli).find("vt-secret"), std::string::npos);
  // The marker shows that the tool's output was kept with the token replaced, and not simply
  // dropped.
  EXPECT_NE(bj::serialize(g[2].at("repositoryRef").at("response")).find("[redacted]"),
            std::string::npos);

  // A publish killed while Vercel has not answered: everything written before reads back.
  hold_vercel_ = true;
  // Counted before sending, so that the wait below ends with the first new request.
  const int before = static_cast<int>(server_.requests().size());
  // Sent without waiting for the answer, because none comes while the server holds its reply. The
  // id is counted up so that it differs from those of earlier commands.
  ASSERT_TRUE(channel().send(bj::object{
      {"id", ++id_},
      {"window", "main"},
      {"command", "app_capsule_publish_provider_api"},
      {"args",
       bj::object{{"input", bj::object{{"capsuleId", vite_id}, {"providerTeamId", "team_1"}}}}}}));
  // Waits up to 20 seconds, 2000 times 10 ms, so that the kill falls after the request has gone
  // out and before it is answered.
  for (int i = 0; i < 2000 && static_cast<int>(server_.requests().size()) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // Released before the restart, so that a request from the new process would be answered in full.
  hold_vercel_ = false;
  start_desktop();
  // The records equal those of the first publish, so the interrupted one neither damaged them nor
  // added a half-finished entry.
  EXPECT_EQ(ok(0, "app_capsule_get", bj::object{{"capsuleId", vite_id}}).at("deliveryRecords"),
            vercel.at("deliveryRecords"));
  EXPECT_EQ(ok(0, "app_capsule_get", bj::object{{"capsuleId", go_id}}).at("deliveryRecords"),
            cli.at("deliveryRecords"));
  EXPECT_EQ(api.at("deliveryRecords").as_array().size(), 2u);
}

// A Vite app drafted with a page of HTML beside its folder deploys the folder, named as the Vite
// app it is.
TEST_F(ProviderPublishChannelTest, AVercelDeploymentNamesTheFrameworkOfTheFolderItUploads) {
  start_desktop();
  const fs::path vite = folder("vite", {{"vite.config.ts", ""}, {"index.html", "<p>v</p>"}});
  // The kind is given outright, because the draft has both a page and a folder and either could be
  // the source.
  const std::string id = draft({{"title", "Page"},
                                {"sourceKind", "vite_app"},
                                {"sourceHtml", "<p>v</p>"},
                                {"sourcePath", vite.string()}});
  publish("app_capsule_publish_provider_api",
          {{"capsuleId", id}, {"providerId", "vercel"}, {"providerTeamId", "team_1"}});
  std::optional<bj::value> body;
  // Skips the other calls a publish makes, such as the link registration, and keeps the last
  // deployment request.
  for (const auto& r : server_.requests()) {
    if (r.target.substr(0, r.target.find('?')) == "/v13/deployments") body = bj::parse(r.body);
  }
  ASSERT_TRUE(body);
  // The folder holds two files, vite.config.ts and index.html, and both have to be in the upload.
  EXPECT_EQ(body->at("files").as_array().size(), 2u) << bj::serialize(*body);
  EXPECT_EQ(body->at("projectSettings").at("framework"), "vite") << bj::serialize(*body);
}

// The connection action publishes through the route's connection: its parameters are read
// leniently from either spelling, and its answer names the provider's delivery record.
TEST_F(ProviderPublishChannelTest, TheConnectionActionPublishesAndAnswersItsDeliveryRecord) {
  start_desktop();
  const fs::path go = folder("go", {{"go.mod", "module x"}, {"main.go", "package main"}});
  const std::string go_id = draft({{"title", "Go"}, {"sourcePath", go.string()}});
  // Adds the same confirmed and approved write intent to each input, so a refusal comes from the
  // capsule id and not from a missing approval. Each call passes its own idempotency key, so none
  // can be taken for a repeat of another.
  const auto action = [](std::string key, bj::object input) {
    input["writeIntent"] =
        bj::object{{"reason", "ship it"},
                   {"confirmed", true},
                   {"riskAccepted", true},
                   {"approval", bj::object{{"status", "approved"}, {"id", "a"}}}};
    return bj::object{
        {"input", bj::object{{"capabilityId", "delivery.publish"},
                             {"targetInstanceId", "rw_1"},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  };
  struct Refusal {
    const char* key;
    bj::object input;
    const char* error;
  } refusals[] = {
      {"p-blank", {{"capsule_id", "   "}}, "delivery.publish requires capsuleId"},
      {"p-none",
       {{"capsuleId", "capsule-none"}},
       "App Capsule was not found for railway delivery."},
  };
  // Looks for the message inside the error, since the command may put text around it.
  for (const Refusal& r : refusals) {
    const std::string error = refused("connection_execute_capability", action(r.key, r.input));
    EXPECT_NE(error.find(r.error), std::string::npos) << r.key << ": " << error;
  }

  // Uses the underscore spelling for two parameters, spaces around the id, and a word in place of
  // a boolean, all of which have to be accepted.
  const bj::value done =
      ok("connection_execute_capability", action("p-go", {{"capsule_id", " " + go_id + " "},
                                                          {"provider_project_id", "prj_9"},
                                                          {"dryRun", "yes"}}));
  EXPECT_EQ(done.at("message"), "railway delivery.publish completed.");
  const bj::value records =
      ok(0, "app_capsule_get", bj::object{{"capsuleId", go_id}}).at("deliveryRecords");
  // The first record is the provider's; the link registration comes after it and is not the one
  // the action reports.
  const bj::value& record = records.as_array().front();
  // Compared as text because two equal JSON objects may differ in member order, and the order is
  // to be checked here too.
  EXPECT_EQ(bj::serialize(done.at("outputJson")),
            bj::serialize(bj::object{{"capsuleId", go_id},
                                     {"deliveryId", record.at("deliveryId")},
                                     {"deliveryStatus", record.at("status")},
                                     {"providerProjectId", "prj_9"},
                                     {"status", "completed"},
                                     {"url", record.at("url")},
                                     {"version", record.at("version")}}));
  // The executor adds its own records beside the branch's metadata.
  const bj::object& detail = done.at("detailJson").as_object();
  const bj::object metadata{{"action", "delivery.publish"},
                            {"adapterId", "railway-provider-api"},
                            {"connectionInstanceId", "rw_1"},
                            {"deliveryRecordRef", record.at("deliveryId")},
                            {"provenanceRef", record.at("provenanceRef")},
                            {"rawProviderPayloadIncluded", false}};
  // Checks only that these members are there with these values, so further members in the detail
  // are no failure.
  for (const auto& [key, value] : metadata) {
    ASSERT_TRUE(detail.contains(key)) << key;
    EXPECT_EQ(detail.at(key), value) << key;
  }
}

}  // namespace
}  // namespace nuvra
