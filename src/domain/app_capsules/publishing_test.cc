// Publishing against a loopback stand-in of the product cloud and of a published site: the
// Nuvra Link dry run and real registration, provider publishes of a given address, a failed
// registration that never undoes a publish, and two publishes racing on one capsule.
#include "domain/app_capsules/publishing.h"

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "domain/app_capsules/cloud_link.h"
#include "domain/company/project_workspace.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::testing::write_file;

// Publishes drafted capsules in a temporary environment and checks both the returned record and
// what reached the fake cloud or the disk. The fixture points registration at the loopback server,
// and its helpers draft a capsule and publish it, so a test mostly compares delivery records,
// their versions and the manifest. Separate tests cover the pure parsing and address-choice
// functions without the fixture. The last tests put threads and then a second process on one
// capsule and count the surviving records; the child process is this same program, started on one
// named test.
class PublishingTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Has to come before any test opens the database. A failed assertion here ends SetUp, and
    // GoogleTest then skips the test body.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // A credential inherited from the shell could stand in for an account, and the tests that
    // expect the sign-in error would then depend on the machine they run on.
    env_.unset("NUVRA_CLOUD_ACCESS_TOKEN");
    env_.unset("NUVRA_CLOUD_API_KEY");
    env_.set("NUVRA_CLOUD_APP_REGISTER_LINK_URL", cloud_.origin() + "/register");
  }
  // Drafts a capsule from a folder holding just an empty vite.config.ts. It can be called twice in
  // one test: the folder may already exist, and the second draft comes without the first one's
  // deliveries. On failure it reports and returns an empty record, so the caller runs on with an
  // empty capsule id.
  AppCapsuleRecord code_capsule() {
    const fs::path dir = temp_path() / "src" / "app";
    fs::create_directories(dir);
    write_file(dir / "vite.config.ts", "");
    AppCapsuleCreateDraftInput input;
    input.source_path = dir.string();
    auto made = create_app_capsule_draft(input);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : AppCapsuleRecord{};
  }
  // Unwraps both layers of the result. Fatal assertions need a void function, so a failure is only
  // noted and an empty record returned; callers therefore assert the number of delivery records
  // before they index into them.
  AppCapsuleRecord publish_api(AppCapsulePublishProviderApiInput input) {
    auto got = publish_app_capsule_provider_api(input);
    EXPECT_TRUE(got && *got) << (got ? "absent" : got.error().text());
    return got && *got ? **got : AppCapsuleRecord{};
  }
  // Built with the fixture, so its origin is known by the time SetUp runs. GoogleTest makes a new
  // fixture for each test, so request counts start from zero.
  nuvra::testing::FakeOAuthServer cloud_;
};

TEST_F(PublishingTest, ProviderPublishOfAGivenAddressRegistersALinkDryRun) {
  const AppCapsuleRecord capsule = code_capsule();
  const std::string site = cloud_.origin() + "/site";
  const AppCapsuleRecord done = publish_api({.capsule_id = capsule.manifest.capsule_id,
                                             .provider_id = "railway",
                                             .provider_project_id = " proj-1 ",
                                             .external_url = site,
                                             .dry_run = true});
  // One call leaves two records, the provider's delivery first and then the link. The check is
  // fatal because indexing a shorter vector below would be undefined.
  ASSERT_EQ(done.delivery_records.size(), 2u);
  const DeliveryRecord& provider = done.delivery_records[0];
  const DeliveryRecord& link = done.delivery_records[1];
  EXPECT_EQ(provider.provider_id, "railway");
  EXPECT_EQ(provider.version, 1);
  EXPECT_EQ(provider.url, site);
  EXPECT_EQ(provider.source_package_id, "proj-1");
  // Shows that the given address was taken as the result and no deployment was made.
  EXPECT_EQ(provider.repository_ref->at("response").at("mode"), "external_url");
  EXPECT_EQ(provider.repository_ref->at("dryRun"), true);
  EXPECT_EQ(link.provider_id, "nuvra_cloud");
  // Versions run across all of the capsule's deliveries, not per provider: the provider's record
  // took 1, so the link gets 2.
  EXPECT_EQ(link.version, 2);
  // With no cloud reply to supply an address, the link is derived from the capsule's own id.
  EXPECT_EQ(link.url, app_link_address(capsule.manifest.capsule_id));
  EXPECT_EQ(link.repository_ref->at("registerStatus"), "dry_run");
  // The provider step hands its address over explicitly, so the link names no source record.
  EXPECT_TRUE(link.repository_ref->at("sourceDeliveryId").is_null());
  EXPECT_EQ(done.manifest.status, "ready");
  EXPECT_TRUE(done.manifest.readiness.provider_ready);
  EXPECT_EQ(done.manifest.metadata_json.at("providerApiPublish").at("dryRun"), true);
  EXPECT_TRUE(done.manifest.metadata_json.at("runtimeDetection").is_object());
  // A dry run reaches no network.
  EXPECT_TRUE(cloud_.requests().empty());
  // Read back from disk as written.
  auto found = find_app_capsule(std::nullopt, capsule.manifest.capsule_id);
  ASSERT_TRUE(found && *found);
  // Comparing the full JSON forms covers every serialized field at once, so a value changed in
  // memory after the last write would show up here.
  EXPECT_EQ(to_json_value(**found), to_json_value(done));
}

// There is no account and this is not a dry run, so registration is really attempted and fails.
// The command must still succeed and hand back the record with both outcomes in it.
TEST_F(PublishingTest, AFailedRegistrationIsRecordedAndThePublishStands) {
  const AppCapsuleRecord capsule = code_capsule();
  const AppCapsuleRecord done = publish_api({.capsule_id = capsule.manifest.capsule_id,
                                             .provider_id = "vercel",
                                             .external_url = "https://app.example"});
  ASSERT_EQ(done.delivery_records.size(), 2u);
  EXPECT_EQ(done.delivery_records[0].status, "published");
  const DeliveryRecord& failed = done.delivery_records[1];
  EXPECT_EQ(failed.status, "failed");
  // A failed attempt uses up a version as well, and it carries no address, so it cannot be
  // mistaken for a working link.
  EXPECT_EQ(failed.version, 2);
  EXPECT_EQ(failed.url, std::nullopt);
  EXPECT_EQ(failed.repository_ref->at("error"),
            "Sign in to Nuvra Cloud before publishing this app.");
  const auto& registration = done.manifest.metadata_json.at("nuvraLinkRegistration");
  EXPECT_EQ(registration.at("status"), "failed");
  // The manifest ties the failure to the provider delivery it was meant to link, so the failed
  // step can be traced back to its publish.
  EXPECT_EQ(registration.at("sourceDeliveryId"), bj::value(done.delivery_records[0].delivery_id));
  EXPECT_EQ(done.manifest.status, "ready");

  // Nothing is written when a refusal comes first.
  EXPECT_EQ(publish_app_capsule_provider_api(
                {.capsule_id = capsule.manifest.capsule_id, .provider_id = "netlify"})
                .error()
                .text(),
            "netlify provider API publishing is not implemented yet.");
  auto unchanged = find_app_capsule(std::nullopt, capsule.manifest.capsule_id);
  EXPECT_EQ((*unchanged)->delivery_records.size(), 2u);
  // The link alone now finds the published address, but registration still needs an account.
  EXPECT_EQ(
      publish_app_capsule_nuvra_cloud({.capsule_id = capsule.manifest.capsule_id}).error().text(),
      "Sign in to Nuvra Cloud before publishing this app.");
  // This capsule has no published address and there is still no account, yet the error is about
  // the address: that check comes before the sign-in check.
  const AppCapsuleRecord fresh = code_capsule();
  EXPECT_EQ(
      publish_app_capsule_nuvra_cloud({.capsule_id = fresh.manifest.capsule_id}).error().text(),
      "Nuvra Cloud publish is not ready: Nuvra Link needs an existing external URL before "
      "it can create a shareable link.");
}

// Walks the full path with an account present: probe the address, bind the project to the cloud
// workspace, register once, and record the address the cloud returned. A second publish then shows
// that a private address stops the path at the probe.
TEST_F(PublishingTest, RealRegistrationBindsTheProjectAndSendsOneRequest) {
  // The cloud account store owns these tables; they stand in for its migration here.
  {
    // The inner scope closes this handle before the publish opens the database for itself.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE IF NOT EXISTS cloud_workspace_links (id TEXT PRIMARY KEY, local_tenant_id "
        "TEXT NOT NULL, local_company_id TEXT NOT NULL, local_project_id TEXT NOT NULL, "
        "account_id TEXT NOT NULL, cloud_organization_id TEXT NOT NULL, cloud_workspace_id TEXT "
        "NOT NULL, sync_status TEXT NOT NULL DEFAULT 'linked', last_synced_at TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, member_role TEXT, "
        "membership_revision TEXT, membership_source TEXT, membership_updated_at TEXT, UNIQUE "
        "(local_tenant_id, local_project_id, cloud_workspace_id))"));
  }
  const AppCapsuleRecord capsule = code_capsule();
  {
    auto db = storage::open_app_database();
    // Relies on the draft having given the capsule a project, since the optional project id is
    // dereferenced to build the statement.
    ASSERT_TRUE(db->exec("UPDATE projects SET workspace_mode = 'external' WHERE id = '" +
                         *capsule.manifest.project_id + "'"));
  }
  // Stands for a signed-in account. Its apiKey comes back below as the bearer header and its
  // workspaceId in the request body, which proves that the publish read this file.
  write_file(storage_plane::state_dir() / "cloud-account.json",
             R"({"apiKey":"tok-123","verified":true,"accountId":"acct-1",)"
             R"("organizationId":"org-1","workspaceId":"ws-1","memberRole":"owner",)"
             R"("workspaceSyncStatus":"linked"})");
  const std::string site = cloud_.origin() + "/site";
  // HEAD says 404 (some hosts refuse HEAD); GET decides.
  cloud_.script("/site", {.status = 404});
  // Replies to one path are handed out in the order they were scripted, so the 404 goes to the
  // first probe and this 200 to the second.
  cloud_.script("/site", {.status = 200, .content_type = "text/html", .body = "<p>"});
  // The public id sits inside data while the url is at the top level, so the reader has to look in
  // both places to put the answer together.
  cloud_.script("/register", {.body = R"({"code":0,"data":{"publicId":"pub-9"},)"
                                      R"("url":"https://nuvra.app/apps/pub-9"})"});
  auto done = publish_app_capsule_nuvra_cloud({.capsule_id = capsule.manifest.capsule_id,
                                               .external_url = site,
                                               .metadata_json = bj::parse(R"({"a":1})")});
  ASSERT_TRUE(done && *done) << (done ? "absent" : done.error().text());
  const DeliveryRecord& link = (*done)->delivery_records.at(0);
  EXPECT_EQ(link.url, "https://nuvra.app/apps/pub-9");
  EXPECT_EQ(link.repository_ref->at("registerMode"), "nuvra_link_api");
  // The address was given directly and no provider was named, so the record falls back to
  // "external".
  EXPECT_EQ(link.repository_ref->at("provider"), "external");
  const auto registers = cloud_.requests_to("/register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].header("authorization"), "Bearer tok-123");
  const bj::value body = json::parse(registers[0].body).value();
  EXPECT_EQ(body.at("workspaceId"), "ws-1");
  EXPECT_EQ(body.at("externalUrl"), bj::value(site));
  // The caller gave no public id, so null is sent and the cloud's reply supplies one.
  EXPECT_TRUE(body.at("publicId").is_null());
  EXPECT_EQ(body.at("metadata"), bj::parse(R"({"a":1,"version":1})"));
  // One HEAD and one GET. A count of one would mean the 404 had been taken as final.
  EXPECT_EQ(cloud_.requests_to("/site").size(), 2u);
  // The binding was written before the request and is found the next time.
  auto db = storage::open_app_database();
  auto count =
      db->prepare("SELECT count(*) FROM cloud_workspace_links WHERE sync_status = 'linked'");
  // The count has to be stepped onto its row before the column can be read. The table was created
  // empty above, so the single linked row can only come from the publish.
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 1);

  // An address that stays private is refused before anything is sent.
  cloud_.script("/private", {.status = 403});
  // Scripted twice because a refused HEAD is followed by a GET, and both must be refused for the
  // address to count as private.
  cloud_.script("/private", {.status = 403});
  EXPECT_EQ(publish_app_capsule_nuvra_cloud({.capsule_id = capsule.manifest.capsule_id,
                                             .external_url = cloud_.origin() + "/private"})
                .error()
                .text(),
            "Nuvra Link external URL is not publicly shareable: HTTP 403 access denied. Use a "
            "public provider URL before registering Nuvra Link.");
  // Still the one request from the first publish, so the refusal came before any registration.
  EXPECT_EQ(cloud_.requests_to("/register").size(), 1u);
}

// Calls the parsing and selection functions directly, with no server, database or capsule behind
// them.
TEST(CloudLinkParts, ResponsesAndAddressChoice) {
  LinkRegistrationRequest request;
  request.external_url = "https://x.example";
  struct Case {
    std::string body;
    std::string outcome;  // "publicId url" or the error
  };
  // The second argument of the parser, "local", is the id used when the reply has none:
  // {"data":{"url":"u1"}} gives "local u1". An id without a url gives the address derived from
  // that id, as with "top". A non-zero code is an error that quotes the message if there is one
  // and the code otherwise. In the array form the third position is data, whose first position is
  // the public id, hence "d". Columns count from 1 and point at the end of the offending value:
  // the 5 is character 16, and "0" closes at character 11.
  const Case cases[] = {
      {R"({"code":0,"data":{"url":"u1"}})", "local u1"},
      {R"({"data":{},"publicId":"top"})", "top " + app_link_address("top")},
      {R"({"code":7})", "Nuvra Link register failed: code 7"},
      {R"({"code":3,"message":"nope"})", "Nuvra Link register failed: nope"},
      {"[", "parse Nuvra Link register response failed: "},
      // Read as its record: null is none, the array form takes every position, and a value of
      // the wrong type or anything after the answer is refused with the reader's words.
      {R"({"code":null,"data":null,"url":"u2","extra":[1]})", "local u2"},
      {R"([0,null,["d",null,null],null,null,null])", "d " + app_link_address("d")},
      {R"({"data":{"url":5}})",
       "parse Nuvra Link register response failed: invalid type: integer `5`, expected a "
       "string at line 1 column 16"},
      {R"({"code":"0"})",
       "parse Nuvra Link register response failed: invalid type: string \"0\", expected i64 at "
       "line 1 column 11"},
      {R"([0,null])",
       "parse Nuvra Link register response failed: invalid length 2, expected struct "
       "NuvraCloudPublishResponse with 6 elements"},
      {R"("ok")",
       "parse Nuvra Link register response failed: invalid type: string \"ok\", expected struct "
       "NuvraCloudPublishResponse"},
      {R"({"code":0} x)", "parse Nuvra Link register response failed: trailing characters"},
  };
  for (const Case& c : cases) {
    auto got = parse_link_register_response(request, "local", c.body);
    const std::string text =
        got ? got->public_id + " " + got->url.value_or("-") : got.error().text();
    // Only the start is compared, which leaves the parser's own wording after "failed: " open for
    // the malformed bodies.
    EXPECT_TRUE(text.starts_with(c.outcome)) << c.body << " -> " << text;
  }
  DeliveryRecord a{.delivery_id = "a",
                   .provider_id = "vercel",
                   .url = "https://a.example",
                   .status = "published"};
  // Published, but with a blank address. Together with the Nuvra Cloud record below it must yield
  // no choice, so neither a blank url nor the cloud's own delivery can be the source of a link.
  DeliveryRecord b{
      .delivery_id = "b", .provider_id = "railway", .url = "  ", .status = "published"};
  DeliveryRecord own{.delivery_id = "c",
                     .provider_id = "nuvra_cloud",
                     .url = "https://c.example",
                     .status = "published"};
  DeliveryRecord link{
      .delivery_id = "d", .provider_id = "vercel", .url = app_link_address("z"), .status = "ready"};
  // With no provider or address given, the choice comes from the records, and the chosen record's
  // id is returned along with its provider.
  auto chosen = resolve_link_external_url({a, b, own, link}, std::nullopt, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->source_delivery_id, "a");
  EXPECT_EQ(chosen->provider, "vercel");
  // An address given by the caller wins over the record, and the provider name is trimmed from "
  // mine " to "mine".
  EXPECT_EQ(
      resolve_link_external_url({a}, std::string(" mine "), std::string(" https://e "))->provider,
      "mine");
  EXPECT_FALSE(resolve_link_external_url({b, own}, std::nullopt, std::nullopt));
  EXPECT_EQ(link_url_unshareable_reason(410), "HTTP 410 gone");
  // No value means no objection: a 410 blocks the link, while a 500 does not count as proof that
  // the address is private.
  EXPECT_EQ(link_url_unshareable_reason(500), std::nullopt);
  // A value that is not an object is replaced rather than extended, so the array is dropped and
  // only the new key remains.
  EXPECT_EQ(json_object_with(bj::parse("[1]"), "k", 2), bj::parse(R"({"k":2})"));
}

// Two processes' worth of publishes on one capsule: the lock keeps every record.
TEST_F(PublishingTest, RacingPublishesKeepEveryRecord) {
  // Drafted before any thread starts, so the threads compete over the publishes and the preview
  // alone.
  const AppCapsuleRecord capsule = code_capsule();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The capsule is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto got = publish_app_capsule_provider_api(
          {.capsule_id = capsule.manifest.capsule_id,
           .provider_id = "railway",
           .external_url = "https://r" + std::to_string(i) + ".example",
           .dry_run = true});
      EXPECT_TRUE(got) << got.error().text();
    });
  }
  threads.emplace_back([&] {
    EXPECT_TRUE(prepare_app_capsule_static_preview(std::nullopt, capsule.manifest.capsule_id));
  });
  // Joining comes before the read so that every write is finished, and before any fatal assertion,
  // because destroying a thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  auto found = find_app_capsule(std::nullopt, capsule.manifest.capsule_id);
  ASSERT_TRUE(found && *found);
  // Four provider records and four link records, each with its own version; the preview adds
  // its local record only when it ran before any publish.
  std::set<std::int64_t> versions;
  std::size_t published = 0;
  for (const auto& r : (*found)->delivery_records) {
    versions.insert(r.version);
    // Whether a local preview record exists depends on timing, so it is left out of the count. The
    // rest is fixed: 4 publishes times 2 records make 8.
    if (r.provider_id != "local_static") ++published;
  }
  EXPECT_EQ(published, 8u);
  // A set drops duplicates, so equal sizes mean that no two records share a version. A lost update
  // would lower the published count instead.
  EXPECT_EQ(versions.size(), (*found)->delivery_records.size());
  EXPECT_TRUE((*found)->manifest.local_preview_path.has_value());
}

// Used by both processes, which keeps the parent's expected counts in step with the number of
// publishes the child makes.
constexpr int kPublishRounds = 6;
constexpr const char* kPublishedCapsule = "NUVRA_TEST_PUBLISHED_CAPSULE";

// The other process of the test below: this program again, on that test's data folder and
// fake cloud, publishing the capsule it names.
TEST(PublishingChild, Publish) {
  // In an ordinary run the variable read below may be unset, and building a string from a null
  // pointer is undefined, so the skip must come first.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  // This test does not use the fixture, and the parent's registration does not carry over to a new
  // process, so the migrations are registered again.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  const std::string id = std::getenv(kPublishedCapsule);
  // Said once setup is done but before the first publish, so that the parent's previews can
  // overlap with this loop instead of following it.
  nuvra::testing::say_probe_ready();
  for (int i = 0; i < kPublishRounds; ++i) {
    auto done = publish_app_capsule_provider_api({.capsule_id = id,
                                                  .provider_id = "vercel",
                                                  .external_url = "https://app.example",
                                                  .dry_run = true});
    // A failure ends the loop and makes the process exit with a non-zero code, which is how the
    // parent learns of it.
    ASSERT_TRUE(done && *done) << (done ? "absent" : done.error().text());
  }
}

// Another process publishing while this one prepares previews of the same capsule: the
// capsule lock keeps every record of both, each with its own version.
TEST_F(PublishingTest, TwoProcessesPublishAndPreviewOneCapsuleAndKeepEveryRecord) {
  const AppCapsuleRecord capsule = code_capsule();
  const std::string id = capsule.manifest.capsule_id;
  const fs::path log = temp_path() / "publishing-child.log";
  // The name must match the suite and test above exactly, as it selects what the child runs. The
  // capsule id travels in the environment, and the log keeps the child's output for the failure
  // messages below.
  const nuvra::testing::StartedProbe child = nuvra::testing::start_test_child(
      "PublishingChild.Publish", log.string(), {{kPublishedCapsule, id}});
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.ready) << nuvra::testing::read_file_if_present(log).value_or("");
  for (int i = 0; i < kPublishRounds; ++i) {
    auto preview = prepare_app_capsule_static_preview(std::nullopt, id);
    EXPECT_TRUE(preview && *preview) << (preview ? "absent" : preview.error().text());
  }
  // Waiting for the exit guarantees that the child's last write is on disk before the capsule is
  // read back.
  ASSERT_EQ(nuvra::testing::wait_exit_code(child.pid), 0)
      << nuvra::testing::read_file_if_present(log).value_or("");
  auto found = find_app_capsule(std::nullopt, id);
  ASSERT_TRUE(found && *found);
  const auto& records = (*found)->delivery_records;
  std::size_t provider = 0, links = 0;
  std::set<std::int64_t> versions;
  for (const DeliveryRecord& r : records) {
    if (r.provider_id == "vercel") ++provider;
    if (r.provider_id == "nuvra_cloud") ++links;
    versions.insert(r.version);
  }
  // Six rounds must leave six provider records, and six links below. Preview records are not
  // counted by kind, but the version check covers them too.
  EXPECT_EQ(provider, static_cast<std::size_t>(kPublishRounds));
  EXPECT_EQ(links, static_cast<std::size_t>(kPublishRounds));
  EXPECT_EQ(versions.size(), records.size()) << "every record has a version of its own";
  EXPECT_TRUE((*found)->manifest.local_preview_path.has_value());
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
