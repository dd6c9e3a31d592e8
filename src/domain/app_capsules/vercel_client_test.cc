// The Vercel deployment client against a loopback Vercel: the create with its sorted body and
// query, uploads of only the missing files, the status and alias polls, and every failure text.
#include "domain/app_capsules/vercel_client.h"

#include <openssl/evp.h>

#include <atomic>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/deploy_test_support.h"
#include "testing/files.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::write_file;
using test_support::DeployTest;
using test_support::json_reply;
using test_support::path_of;
using test_support::RecordedModelRequest;

// Computes the digest apart from the client's own helper, so a mistake in the client's hex output
// would show up as a difference.
std::string sha1_of(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Gives each test a three-file Vite site, a token from the environment, a team and no delivery
// records. Tests change the manifest, records or input and then call deploy(), which passes them
// on unaltered.
class VercelClientTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    env_.set("VERCEL_TOKEN", "vt-secret");
    source_ = temp_path() / "site";
    fs::create_directories(source_ / "src");
    write_file(source_ / "index.html", "<p>home</p>");
    write_file(source_ / "src" / "main.js", "console.log(1)");
    write_file(source_ / "vite.config.ts", "export default {}");
    manifest_.capsule_id = "cap_0123456789abcdef";
    // Becomes the project name "my-app", because there is no earlier published record.
    manifest_.title = "My App!";
    manifest_.source_kind = "vite_app";
    manifest_.source_path = source_.string();
    input_.capsule_id = manifest_.capsule_id;
    // The spaces are deliberate: requests and outcome are expected to carry "team_1".
    input_.provider_team_id = " team_1 ";
  }
  Result<VercelDeploymentOutcome> deploy() {
    return deploy_app_capsule_to_vercel(manifest_, records_, input_);
  }

  fs::path source_;
  AppCapsuleManifest manifest_;
  std::vector<DeliveryRecord> records_;
  AppCapsulePublishProviderApiInput input_;
};

// Follows the whole path: a refused create, one upload, an accepted create, then polls through
// building, ready without an alias and ready with it.
TEST_F(VercelClientTest, UploadsOnlyMissingFilesAndWaitsForTheProductionAlias) {
  std::atomic<int> creates{0}, polls{0};
  // The digest of src/main.js, the one file the loopback server claims to lack.
  const std::string missing = sha1_of("console.log(1)");
  handle([&](const RecordedModelRequest& r) {
    const std::string path = path_of(r);
    // The counter moves only for the create path, since the path is compared first. The first
    // create is refused and the second falls through to the next branch.
    if (path == "/v13/deployments" && creates++ == 0) {
      return json_reply(400,
                        R"({"error":{"code":"missing_files","missing":[")" + missing + R"("]}})");
    }
    if (path == "/v13/deployments") {
      return json_reply(200,
                        R"({"id":"dpl_1","url":"my-app-abc.vercel.app","readyState":"BUILDING",)"
                        R"("projectId":"prj_1","inspectorUrl":"https://vercel.com/i/1"})");
    }
    if (path == "/v2/files") return json_reply(200, "{}");
    if (path == "/v13/deployments/dpl_1") {
      // Poll 1 is still building, polls 2 and 3 are ready with the alias unassigned, and poll 4
      // has it assigned.
      const int n = ++polls;
      if (n == 1) return json_reply(200, R"({"id":"dpl_1","readyState":"BUILDING"})");
      const std::string assigned = n < 4 ? "false" : "true";
      return json_reply(200, R"({"id":"dpl_1","readyState":"READY","target":"production",)"
                             R"("aliasAssigned":)" +
                                 assigned +
                                 R"(,"alias":["shop.example.com","my-app.vercel.app"],"extra":1})");
    }
    return json_reply(404, "{}");
  });
  auto got = deploy();
  ASSERT_TRUE(got) << got.error().text();
  // The alias under vercel.app is chosen although the custom domain is listed first.
  EXPECT_EQ(got->public_url, "https://my-app.vercel.app");
  EXPECT_EQ(got->deployment_url, "https://my-app-abc.vercel.app");
  EXPECT_EQ(got->deployment_id, "dpl_1");
  // The status replies carry no project id, so this can only come from the create reply.
  EXPECT_EQ(got->project_id, "prj_1");
  EXPECT_EQ(got->project_name, "my-app");
  EXPECT_EQ(got->team_id, "team_1");
  EXPECT_EQ(got->ready_state, "READY");
  // Missing from the last poll as well; the client falls back to the create reply.
  EXPECT_EQ(got->inspector_url, "https://vercel.com/i/1");
  // "aliasAssigned" and "extra" were in the last reply but are not kept, and members absent from
  // it, such as "url", are not filled in from the create reply.
  EXPECT_EQ(bj::serialize(got->response),
            R"({"alias":["shop.example.com","my-app.vercel.app"],"id":"dpl_1",)"
            R"("readyState":"READY","target":"production"})");
  EXPECT_EQ(polls.load(), 4);
  // No pause before the first status request; one before each after it.
  EXPECT_EQ(pauses(), 3u);

  const auto created = requests_to("/v13/deployments");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].target, "/v13/deployments?teamId=team_1&skipAutoDetectionConfirmation=1");
  EXPECT_EQ(created[0].header("authorization"), "Bearer vt-secret");
  // The second create has to repeat the first exactly, or the uploaded digests might not fit it.
  EXPECT_EQ(created[0].body, created[1].body);
  // Doubled braces stand for single ones in the format string. The sizes are byte counts, for
  // instance 11 for "<p>home</p>", and the files are listed by path.
  const std::string want_body = fmt::format(
      R"({{"files":[{{"file":"index.html","sha":"{}","size":11}},)"
      R"({{"file":"src/main.js","sha":"{}","size":14}},)"
      R"({{"file":"vite.config.ts","sha":"{}","size":17}}],)"
      R"("meta":{{"nuvraCapsuleId":"cap_0123456789abcdef","nuvraSourceKind":"vite_app"}},)"
      R"("name":"my-app","projectSettings":{{"framework":"vite"}},"target":"production"}})",
      sha1_of("<p>home</p>"), missing, sha1_of("export default {}"));
  EXPECT_EQ(created[0].body, want_body);
  const auto uploads = requests_to("/v2/files");
  // The other two files were not named as missing, so a second upload here would mean the list had
  // been ignored.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/v2/files?teamId=team_1");
  EXPECT_EQ(uploads[0].header("x-vercel-digest"), missing);
  EXPECT_EQ(uploads[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(uploads[0].body, "console.log(1)");
  const auto status = requests_to("/v13/deployments/dpl_1");
  EXPECT_EQ(status[0].target, "/v13/deployments/dpl_1?teamId=team_1");
}

// A "missing" member that is not an array gives the client no usable list, so it has to send the
// whole package.
TEST_F(VercelClientTest, MissingFilesWithoutAListUploadsEverythingOnce) {
  // Twenty more files with different contents exceed the number of upload workers, so workers must
  // take more than one file each.
  for (int i = 0; i < 20; ++i) write_file(source_ / fmt::format("f{}.txt", i), std::to_string(i));
  handle([&](const RecordedModelRequest& r) {
    if (path_of(r) == "/v2/files") return json_reply(200, "{}");
    // Both creates get this refusal, which leads to the final message after exactly one round of
    // uploads.
    return json_reply(400, R"({"error":{"code":"missing_files","missing":"all"}})");
  });
  auto got = deploy();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "[vercel_deployment_request_failed] Vercel still reports missing files after the "
            "upload. Try publishing again.");
  EXPECT_EQ(requests_to("/v13/deployments").size(), 2u);
  // Three files from the fixture and twenty from here make 23 distinct digests. A set shows that
  // each was sent but would not reveal one sent twice.
  std::set<std::string> digests;
  for (const auto& u : requests_to("/v2/files")) digests.insert(u.header("x-vercel-digest"));
  EXPECT_EQ(digests.size(), 23u);
}

// Compares whole messages, because the code in brackets and the wording after it both reach the
// user.
TEST_F(VercelClientTest, RefusalsAndBuildFailuresAreCodedMessages) {
  struct Case {
    std::string label;
    int create_status;
    std::string create_body;
    std::string poll_body;  // empty: no deployment id, the create stands
    std::string want;
  };
  // The refusals include bodies that add nothing: an empty object, text that is not JSON and a
  // blank message. The 500 case sends 400 characters and expects 300. The last two fail while
  // polling: one message keeps a single dot after "failed", and a lower-case "canceled" is
  // reported in capitals.
  const std::vector<Case> cases = {
      {"401", 401, "{}", "",
       "[vercel_auth_required] Vercel authorization is no longer valid. Refresh or reconnect "
       "Vercel before publishing."},
      {"402", 402, "not json", "",
       "[vercel_plan_limit] This Vercel team has reached a plan limit or needs a payment method."},
      {"403", 403, R"({"error":{"message":"  "}})", "",
       "[vercel_project_create_forbidden] Vercel does not allow this account to create projects "
       "in the selected team."},
      {"404", 404, "{}", "",
       "[vercel_team_not_found] Vercel could not find the selected team for this account. Choose "
       "the team again and retry."},
      {"429 with detail", 429,
       R"({"error":{"message":" Too many requests ","code":"rate_limited"}})", "",
       "[vercel_rate_limited] Vercel is limiting requests from this account. Wait a few minutes "
       "and publish again. Vercel: Too many requests (rate_limited)"},
      {"500", 500, R"({"error":{"message":")" + std::string(400, 'x') + R"("}})", "",
       "[vercel_deployment_request_failed] Vercel rejected the deployment request (HTTP 500). "
       "Vercel: " +
           std::string(300, 'x')},
      {"no url", 200, R"({"id":"dpl_9"})", "", "Vercel deployment response did not include url."},
      {"build error", 200, R"({"id":"dpl_9","url":"x.vercel.app"})",
       R"({"readyState":"ERROR","errorMessage":"Build failed.","inspectorUrl":"https://i/9"})",
       "[vercel_build_failed] Vercel could not build this app: Build failed. Build log: "
       "https://i/9"},
      {"canceled", 200, R"({"id":"dpl_9","url":"x.vercel.app"})", R"({"state":"canceled"})",
       "[vercel_build_failed] Vercel could not build this app: the deployment ended as "
       "CANCELED."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case installs its own handler, and statuses apply only to the create; polls are
    // answered with 200.
    handle([&](const RecordedModelRequest& r) {
      if (path_of(r) == "/v13/deployments") return json_reply(c.create_status, c.create_body);
      return json_reply(200, c.poll_body);
    });
    auto got = deploy();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // No message may carry the access token, whatever the reply was.
    EXPECT_EQ(got.error().text().find("vt-secret"), std::string::npos);
  }
}

// The state never leaves BUILDING, so only the request limit can end the wait.
TEST_F(VercelClientTest, AStuckBuildTimesOutAfterTwoHundredPolls) {
  handle([&](const RecordedModelRequest& r) {
    if (path_of(r) == "/v13/deployments") {
      return json_reply(200, R"({"id":"dpl_5","url":"x.vercel.app","readyState":"QUEUED"})");
    }
    return json_reply(200, R"({"readyState":"BUILDING","inspectorUrl":"https://i/5"})");
  });
  auto got = deploy();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "[vercel_deployment_timeout] Vercel is still building this deployment (state "
            "BUILDING). Follow it at https://i/5");
  EXPECT_EQ(requests_to("/v13/deployments/dpl_5").size(), 200u);
  // One fewer than the requests, because the first poll of a deployment that is not ready goes out
  // without a pause.
  EXPECT_EQ(pauses(), 199u);
}

// Looks at when a ready deployment stops waiting for its alias and which address it then reports.
TEST_F(VercelClientTest, AliasWaitsStopAtTenOrAtAnAliasError) {
  struct Case {
    std::string created;
    std::size_t want_polls;
    std::string want_url;
  };
  // The first case uses up all ten waits and still succeeds, with its only alias as the address.
  // The second stops at once on the alias error and, having no alias, keeps its own address. The
  // third is a preview, so it neither waits nor uses its alias, even though that one ends in
  // vercel.app.
  const std::vector<Case> cases = {
      {R"({"id":"d","url":"d.vercel.app","readyState":"READY","target":"production",)"
       R"("aliasAssigned":false,"alias":["a.example.com"]})",
       10, "https://a.example.com"},
      {R"({"id":"d","url":"d.vercel.app","readyState":"READY","target":"production",)"
       R"("aliasAssigned":false,"aliasError":{"code":"x"}})",
       0, "https://d.vercel.app"},
      {R"({"id":"d","url":"d.vercel.app","readyState":"READY","target":"preview",)"
       R"("aliasAssigned":false,"alias":["p.vercel.app"]})",
       0, "https://d.vercel.app"},
  };
  for (const Case& c : cases) {
    std::atomic<std::size_t> polls{0};
    handle([&](const RecordedModelRequest& r) {
      if (path_of(r) == "/v13/deployments") return json_reply(200, c.created);
      ++polls;
      // Polls repeat the created deployment, so nothing changes between rounds and only the wait
      // limit can end the first case.
      return json_reply(200, c.created);
    });
    auto got = deploy();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(polls.load(), c.want_polls) << c.created;
    EXPECT_EQ(got->public_url, c.want_url);
  }
}

// The blank team is trimmed to nothing and treated as not chosen.
TEST_F(VercelClientTest, TheTeamIsCheckedBeforeAnythingIsReadOrSent) {
  input_.provider_team_id = "  ";
  auto got = deploy();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "[vercel_team_required] Choose the Vercel team that should own this deployment "
            "before publishing.");
  // The refusal comes before any request, so a missing choice leaves nothing behind at Vercel.
  EXPECT_TRUE(server_.requests().empty());
  // Without a token anywhere, the default connection is asked for.
  env_.unset("VERCEL_TOKEN");
  // The team is still blank here. The connection error comes out instead of the team one because
  // the token is resolved first.
  EXPECT_EQ(deploy().error().text(), "Vercel App Connection app:vercel is not connected.");
}

// With no source directory the preview page is the whole package, renamed from preview.html to
// index.html.
TEST_F(VercelClientTest, AOnePagePreviewDeploysAsIndexHtml) {
  const fs::path page = temp_path() / "preview.html";
  write_file(page, "<h1>hi</h1>");
  manifest_.source_path.reset();
  manifest_.local_preview_path = page.string();
  handle([&](const RecordedModelRequest&) {
    // The reply has no id, so there is nothing to poll and the deployment succeeds on the create
    // alone.
    return json_reply(200, R"({"url":"one.vercel.app","readyState":"READY"})");
  });
  auto got = deploy();
  ASSERT_TRUE(got) << got.error().text();
  const auto created = requests_to("/v13/deployments");
  ASSERT_EQ(created.size(), 1u);
  const bj::value body = bj::parse(created[0].body);
  ASSERT_EQ(body.at("files").as_array().size(), 1u);
  EXPECT_EQ(body.at("files").at(0).at("file"), "index.html");
  // Without a source path no framework is found, and the request says so with an explicit null.
  EXPECT_TRUE(body.at("projectSettings").at("framework").is_null());
  // Takes away the last source, so the next deployment fails while choosing its package.
  manifest_.local_preview_path.reset();
  EXPECT_EQ(deploy().error().text(),
            "Vercel deployment needs a local preview file or source directory.");
}

// Checks each step of the naming order, then the dry run that uses the same name.
TEST_F(VercelClientTest, ProjectNamesPreferTheLastPublishedName) {
  DeliveryRecord published;
  published.provider_id = "vercel";
  published.status = "published";
  published.repository_ref = bj::object{{"projectName", "Kept Name"}};
  // Starts as a copy of the published record, so only the status and name set it apart.
  DeliveryRecord failed = published;
  failed.status = "failed";
  failed.repository_ref = bj::object{{"projectName", "not-this"}};
  DeliveryRecord symbols = published;
  // Published, but its name has no letter or digit and leaves an empty slug.
  symbols.repository_ref = bj::object{{"projectName", "!!!"}};
  struct Case {
    std::vector<DeliveryRecord> records;
    std::string title;
    std::optional<std::string> project;
    std::string want;
  };
  // The first case lists its records oldest first: the search from the end passes over the symbols
  // and the failed record and reaches "Kept Name". The next ones use the title, where "Ü" and "é"
  // turn into dashes that are merged or trimmed. A title of only symbols falls back to the project
  // id, then to the capsule id. The last is cut from 60 characters to 52.
  const std::vector<Case> cases = {
      {{published, failed, symbols}, "Title", std::nullopt, "kept-name"},
      {{}, "My App!", std::nullopt, "my-app"},
      {{}, "  --Über  Café--  ", std::nullopt, "ber-caf"},
      {{}, "!!!", " Proj X ", "proj-x"},
      {{}, "!!!", std::nullopt, "nuvra-app-cap-01234567"},
      {{}, std::string(60, 'a'), std::nullopt, std::string(52, 'a')},
  };
  for (const Case& c : cases) {
    manifest_.title = c.title;
    input_.provider_project_id = c.project;
    EXPECT_EQ(vercel_project_name_for(manifest_, c.records, input_), c.want) << c.title;
  }
  // The manifest still holds the title from the last case, which is why the address has 52
  // letters.
  const auto dry = vercel_dry_run_outcome(manifest_, {}, input_);
  EXPECT_EQ(dry.public_url, "https://" + std::string(52, 'a') + ".vercel.app");
  EXPECT_EQ(dry.deployment_id, "dry-run-cap_0123456789abcdef");
  EXPECT_EQ(bj::serialize(dry.response), R"({"mode":"local_dry_run","readyState":"READY"})");
}

// The near misses differ by case, a leading space or one missing character, and none may match.
// The matching digest is second in its list, so a check of the first entry alone would fail.
TEST(VercelUploadFileDigest, IsInTheListOnlyByteForByte) {
  VercelUploadFile file;
  file.sha = std::string(40, 'a');
  struct Case {
    std::vector<std::string> digests;
    bool in;
  };
  const Case cases[] = {
      {{}, false},
      {{std::string(40, 'b'), std::string(40, 'a')}, true},
      {{std::string(40, 'A')}, false},
      {{" " + std::string(40, 'a')}, false},
      {{std::string(39, 'a')}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_digest_in_list(file, c.digests), c.in) << c.digests.size();
  }
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
