// The Railway publishes against a loopback Railway: the GraphQL documents and the "/up"
// upload, workspaces, saved targets and a deleted project, upload and deployment failures, the
// command-line route with a stand-in tool, and the results both routes record.
#include "domain/app_capsules/railway_client.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/deploy_test_support.h"
#include "testing/files.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;
using test_support::DeployTest;
using test_support::FakeModelReply;
using test_support::json_reply;
using test_support::path_of;
using test_support::RecordedModelRequest;

// A scripted Railway: the answer of each GraphQL operation by name, and of the upload.
struct RailwayScript {
  // With a single workspace the client needs no choice from the user: the first publish sends
  // "ws_1" as the new project's workspaceId.
  std::string workspaces = R"({"data":{"me":{"workspaces":[{"id":"ws_1","name":"Personal"}]}}})";
  // Asked for when the client holds a project token. Its ids differ from those of a created
  // project, so a test can tell which answer a result came from.
  std::string project_token =
      R"({"data":{"projectToken":{"project":{"id":"prj_t"},"environment":{"id":"env_t"}}}})";
  // Staging is listed before production, so the expected "env_prod" shows that the client does not
  // just take the first edge, which would give "env_stage".
  std::string project_create =
      R"({"data":{"projectCreate":{"id":"prj_new","name":"x","environments":{"edges":[)"
      R"({"node":{"id":"env_stage","name":"staging"}},{"node":{"id":"env_prod","name":"production"}}]}}}})";
  std::string service_create = R"({"data":{"serviceCreate":{"id":"svc_new","name":"x"}}})";
  // Empty lists make the client go on to create a domain, whose answer then supplies the published
  // address.
  std::string domains = R"({"data":{"domains":{"serviceDomains":[],"customDomains":[]}}})";
  std::string domain_create =
      R"({"data":{"serviceDomainCreate":{"id":"dom_1","domain":"my-app.up.railway.app"}}})";
  // One answer per poll, the last repeating: with these two a publish sees BUILDING, pauses once,
  // then sees SUCCESS.
  std::vector<std::string> deployment = {R"({"data":{"deployment":{"status":"BUILDING"}}})",
                                         R"({"data":{"deployment":{"status":"SUCCESS"}}})"};
  // Per upload, in order; the last repeats.
  std::vector<std::pair<int, std::string>> uploads = {
      {200,
       R"({"deploymentId":"dep_1","logsUrl":"https://railway.com/p/x/service/svc_log?id=1"})"}};
};

class RailwayClientTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    env_.set("RAILWAY_API_TOKEN", "rw-secret");
    source_ = temp_path() / "goapp";
    fs::create_directories(source_);
    write_file(source_ / "go.mod", "module x");
    write_file(source_ / "main.go", "package main");
    manifest_.capsule_id = "cap_r";
    manifest_.title = "My App";
    manifest_.source_kind = "go_app";
    // Names a file, yet the upload is expected to hold go.mod as well: the client packs the folder
    // around the file.
    manifest_.source_path = (source_ / "main.go").string();
    input_.capsule_id = "cap_r";
    serve();
  }
  // Installed once; the handler looks into script_ on every request, so a test changes the script
  // or resets the counters without calling this again. Uploads are told apart by path, everything
  // else by the operation name in the query.
  void serve() {
    handle([this](const RecordedModelRequest& r) -> FakeModelReply {
      std::lock_guard lock(script_mutex_);
      if (path_of(r).ends_with("/up")) {
        // The index stops at the last entry: with one scripted upload, the second request gives
        // min(1, 0) = 0 and the same answer. The list must not be empty, as size() - 1 would then
        // wrap round and the index run past the end.
        const auto& [status, body] =
            script_.uploads[std::min(uploads_, script_.uploads.size() - 1)];
        ++uploads_;
        return json_reply(status, body);
      }
      // Parsed only once uploads have been dealt with: their body is a gzip archive, and bj::parse
      // throws on text that is not JSON.
      const std::string query(bj::parse(r.body).at("query").as_string());
      // A substring search is enough because no name looked for below is contained in another, so
      // the order of the checks does not decide the answer.
      auto has = [&](std::string_view name) { return query.find(name) != std::string::npos; };
      if (has("NuvraRailwayWorkspaces")) return json_reply(200, script_.workspaces);
      if (has("NuvraRailwayProjectToken")) return json_reply(200, script_.project_token);
      if (has("NuvraRailwayProjectCreate")) return json_reply(200, script_.project_create);
      if (has("NuvraRailwayServiceCreate")) return json_reply(200, script_.service_create);
      if (has("NuvraRailwayDomains")) return json_reply(200, script_.domains);
      if (has("NuvraRailwayServiceDomainCreate")) return json_reply(200, script_.domain_create);
      if (has("NuvraRailwayDeployment")) {
        // The same clamp on its own counter: polls 0 and 1 take the two default answers, and from
        // poll 2 on SUCCESS repeats. polls_ therefore also tells how often the client asked.
        const auto& d = script_.deployment[std::min(polls_, script_.deployment.size() - 1)];
        ++polls_;
        return json_reply(200, d);
      }
      return json_reply(400, R"({"errors":[{"message":"unknown"}]})");
    });
  }
  Result<RailwayPublishResult> deploy() {
    return deploy_app_capsule_to_railway(manifest_, records_, input_);
  }
  // Returns the decoded bodies of the requests whose query holds the name. Tests use their number
  // to show that a call was or was not made, and "variables" to see what it carried.
  std::vector<bj::value> graphql(std::string_view name) const {
    std::vector<bj::value> out;
    for (const auto& r : requests_to("/graphql/v2")) {
      bj::value body = bj::parse(r.body);
      if (body.at("query").as_string().find(name) != bj::string::npos) out.push_back(body);
    }
    return out;
  }
  // The target's ids go into repository_ref, and a test leaves a key out to get a record without
  // that id. Fields not set here keep their defaults.
  DeliveryRecord railway_record(bj::value ref) {
    DeliveryRecord r;
    r.provider_id = "railway";
    r.status = "published";
    r.repository_ref = std::move(ref);
    return r;
  }

  // Held by the handler while it reads script_ and advances the counters. Tests change them
  // without it, so do that only between publishes, when no request is under way.
  std::mutex script_mutex_;
  RailwayScript script_;
  // These run on through all publishes of a test until it sets them back.
  std::size_t uploads_ = 0, polls_ = 0;
  fs::path source_;
  AppCapsuleManifest manifest_;
  std::vector<DeliveryRecord> records_;
  AppCapsulePublishProviderApiInput input_;
};

TEST_F(RailwayClientTest, AFirstPublishCreatesProjectServiceAndDomain) {
  auto got = deploy();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, "https://my-app.up.railway.app");
  EXPECT_EQ(got->domain, "my-app.up.railway.app");
  EXPECT_EQ(got->deployment_id, "dep_1");
  EXPECT_EQ(got->project_id, "prj_new");
  EXPECT_EQ(got->environment_id, "env_prod");
  // The created service wins over the "svc_log" named in the path of logsUrl.
  EXPECT_EQ(got->service_id, "svc_new");
  EXPECT_EQ(got->status, "SUCCESS");
  EXPECT_EQ(bj::serialize(got->raw),
            R"({"logsUrl":"https://railway.com/p/x/service/svc_log?id=1","status":"SUCCESS"})");
  // BUILDING, one pause, SUCCESS: the client asks first and waits only after an unfinished state.
  EXPECT_EQ(pauses(), 1u);

  const auto create = graphql("NuvraRailwayProjectCreate");
  ASSERT_EQ(create.size(), 1u);
  // The whole document is compared, so even a change of spacing in the client breaks this, while
  // the handler looks for the operation name alone.
  EXPECT_EQ(create[0].at("query"),
            "mutation NuvraRailwayProjectCreate($name: String, $workspaceId: String) { "
            "projectCreate(input: { name: $name, workspaceId: $workspaceId }) { id name "
            "environments { edges { node { id name } } } } }");
  // The title "My App" has become "my-app".
  EXPECT_EQ(create[0].at("variables"),
            (bj::value(bj::object{{"name", "my-app"}, {"workspaceId", "ws_1"}})));
  EXPECT_EQ(graphql("NuvraRailwayServiceDomainCreate")[0].at("variables"),
            (bj::value(bj::object{
                {"input", bj::object{{"serviceId", "svc_new"}, {"environmentId", "env_prod"}}}})));

  // The path is given without its query; the full target checked below shows that the service
  // travels as serviceId.
  const auto up = requests_to("/project/prj_new/environment/env_prod/up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].target, "/project/prj_new/environment/env_prod/up?serviceId=svc_new");
  EXPECT_EQ(up[0].header("content-type"), "application/gzip");
  EXPECT_EQ(up[0].header("authorization"), "Bearer rw-secret");
  // The body is a gzip tar of the package: the system's tar lists it.
  const fs::path archive = temp_path() / "up.tar.gz";
  write_file(archive, up[0].body);
  // 1f 8b are the two bytes that open a gzip stream.
  ASSERT_EQ(up[0].body.substr(0, 2), "\x1f\x8b");
  const fs::path listing = temp_path() / "list.txt";
  ASSERT_EQ(std::system(("tar -tzf " + archive.string() + " > " + listing.string()).c_str()), 0);
  // The names are relative to the source folder, with no prefix and no further entry.
  EXPECT_EQ(read_file(listing), "go.mod\nmain.go\n");
}

TEST_F(RailwayClientTest, WorkspacesDecideWhereANewProjectGoes) {
  // want_workspace goes unread when want_error is set, as the loop then ends its turn early.
  struct Case {
    std::string workspaces;
    std::optional<std::string> team;
    bj::value want_workspace;
    std::string want_error;
  };
  // An empty list publishes with a null workspaceId, two workspaces are refused with their names
  // joined by a comma, and a given team is trimmed from " chosen " to "chosen" and sent although
  // the list does not hold it.
  const std::vector<Case> cases = {
      {R"({"data":{"me":{"workspaces":[]}}})", std::nullopt, nullptr, ""},
      {R"({"data":{"me":{"workspaces":[{"id":"w1","name":"Personal"},{"id":"w2","name":"Team"}]}}})",
       std::nullopt, nullptr,
       "[railway_workspace_required] Choose the Railway workspace for this app: Personal, Team."},
      {R"({"data":{"me":{"workspaces":[{"id":"w1","name":"Personal"},{"id":"w2"}]}}})", " chosen ",
       "chosen", ""},
  };
  for (const Case& c : cases) {
    script_.workspaces = c.workspaces;
    input_.provider_team_id = c.team;
    // Starts the request counts afresh, so calls made by the previous case do not reach the
    // expectations of this one.
    mark();
    auto got = deploy();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      // The refusal has to come before a project is made at Railway.
      EXPECT_TRUE(graphql("NuvraRailwayProjectCreate").empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(graphql("NuvraRailwayWorkspaces").size(), c.team ? 0u : 1u);
    EXPECT_EQ(graphql("NuvraRailwayProjectCreate").at(0).at("variables").at("workspaceId"),
              c.want_workspace);
  }
}

TEST_F(RailwayClientTest, ASavedTargetIsReusedAndReplacedOnceWhenRailwayLostIt) {
  // The dry-run entry is the later one, and the result still has to come from "prj_old".
  records_ = {
      railway_record(bj::object{
          {"projectId", "prj_old"}, {"environmentId", "env_old"}, {"serviceId", "svc_old"}}),
      railway_record(
          bj::object{{"projectId", "prj_dry"}, {"environmentId", "env_dry"}, {"dryRun", true}})};
  auto reused = deploy();
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_EQ(reused->project_id, "prj_old");
  EXPECT_EQ(reused->service_id, "svc_old");
  EXPECT_TRUE(graphql("NuvraRailwayProjectCreate").empty());
  EXPECT_EQ(requests_to("/project/prj_old/environment/env_old/up").size(), 1u);

  // The saved project was deleted at Railway: one new project, a second upload.
  mark();
  // Without this the coming publish would miss the 404: uploads_ is already 1 here and would pick
  // the second answer.
  uploads_ = 0;
  polls_ = 0;
  // One publish uses both answers: the first goes to the saved target, the second to its
  // replacement.
  script_.uploads = {{404, "{}"},
                     {200, R"({"deploymentId":"dep_2","deploymentDomain":"d.up.railway.app"})"}};
  auto replaced = deploy();
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(replaced->project_id, "prj_new");
  EXPECT_EQ(replaced->url, "https://d.up.railway.app");
  EXPECT_EQ(graphql("NuvraRailwayProjectCreate").size(), 1u);
  EXPECT_EQ(requests_to("/project/prj_old/environment/env_old/up").size(), 1u);
  EXPECT_EQ(requests_to("/project/prj_new/environment/env_prod/up").size(), 1u);
  // The upload named its domain: none is asked for.
  EXPECT_TRUE(graphql("NuvraRailwayDomains").empty());

  // Not found twice, or for a target that was not saved, is a refusal.
  uploads_ = 0;
  // Every upload now gets 404. records_ still names "prj_old", so the replacement is refused too,
  // and the client gives up with an error instead of making projects without end.
  script_.uploads = {{404, "{}"}};
  EXPECT_EQ(deploy().error().text(),
            "[railway_upload_rejected] Railway could not find the project or environment for "
            "this app.");
}

TEST_F(RailwayClientTest, UploadAndDeploymentFailuresAreCoded) {
  struct Case {
    std::pair<int, std::string> upload;
    std::vector<std::string> deployment;
    std::string want;
  };
  // Expected only where the upload's answer gave a full log address; the timeout case has none, so
  // its text ends without this.
  const std::string log = " Build log: https://railway.com/p/x/service/svc_log?id=1";
  // A refused upload never reaches polling, hence the empty lists. The 500 body is JSON, so its
  // message is trimmed and quoted; the 502 body is not, so the status stands alone. The deployment
  // state is reported in lower case, "DEPLOYING" as "deploying".
  const std::vector<Case> cases = {
      {{401, "{}"},
       {},
       "[railway_auth_required] Railway did not accept this token for the "
       "upload. Reconnect Railway in App Connections."},
      {{413, "{}"},
       {},
       "[source_package_too_large] Railway refused the upload as too large. Add "
       "build output and data folders to .gitignore or .railwayignore."},
      {{500, R"({"message":" internal "})"},
       {},
       "[railway_upload_rejected] Railway rejected the upload (HTTP 500). Railway: internal"},
      {{502, "gateway"}, {}, "[railway_upload_rejected] Railway rejected the upload (HTTP 502)."},
      {{200, R"({"logsUrl":"x"})"}, {}, "Railway accepted the upload but returned no deployment."},
      {{200, R"({"deploymentId":"d","logsUrl":"https://railway.com/p/x/service/svc_log?id=1"})"},
       {R"({"data":{"deployment":{"status":"crashed"}}})"},
       "[railway_deployment_failed] Railway could not start this app (deployment crashed)." + log},
      {{200, R"({"deploymentId":"d"})"},
       {R"({"data":{"deployment":{"status":"DEPLOYING"}}})"},
       "[railway_deployment_timeout] Railway is still deploying this app (state deploying)."},
  };
  for (const Case& c : cases) {
    uploads_ = 0;
    polls_ = 0;
    script_.uploads = {c.upload};
    // An empty list keeps the former one, so the handler is never left with an empty vector to
    // index.
    if (!c.deployment.empty()) script_.deployment = c.deployment;
    auto got = deploy();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().text().find("rw-secret"), std::string::npos);
  }
  // The counter was reset for the last case, so this is its count alone: DEPLOYING repeats for 300
  // polls before the client reports the timeout.
  EXPECT_EQ(polls_, 300u);
}

TEST_F(RailwayClientTest, GraphqlFailuresAreRewritten) {
  const RailwayAccessToken token = railway_access_token_from_env("t", "account");
  struct Case {
    int status;
    std::string body, want;
  };
  const std::string auth =
      "[railway_auth_required] Railway did not accept this token. Reconnect Railway in App "
      "Connections with an account or workspace token.";
  // A refused token arrives as HTTP 401 or 403 or as HTTP 200 with an errors entry, and all give
  // the same text. Other failures are cut to 300 characters: the 33 of "Railway GraphQL failed:
  // HTTP 500 " and 267 of the z's, not counting the code in front.
  const std::vector<Case> cases = {
      {200, R"({"errors":[{"message":"Not Authorized"}]})", auth},
      {401, "{}", auth},
      {403, "nope", auth},
      {200, R"({"errors":[{"message":"Token not found"}]})", auth},
      {500, std::string(400, 'z'),
       "[railway_request_failed] " +
           std::string("Railway GraphQL failed: HTTP 500 " + std::string(400, 'z')).substr(0, 300)},
  };
  for (const Case& c : cases) {
    // Replaces the scripted handler of the set-up. Capturing c by reference holds because the call
    // below finishes within the same turn of the loop.
    handle([&](const auto&) { return json_reply(c.status, c.body); });
    EXPECT_EQ(railway_graphql_call(token, "query Q", bj::object{}).error().text(), c.want)
        << c.body;
  }
}

TEST_F(RailwayClientTest, AProjectTokenDeploysIntoItsOwnProject) {
  env_.unset("RAILWAY_API_TOKEN");
  env_.set("RAILWAY_TOKEN", "pt-secret");
  // A saved record of the token's project without a service: a new service there.
  records_ = {railway_record(bj::object{{"projectId", "prj_t"}, {"environmentId", "env_x"}})};
  auto got = deploy();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->project_id, "prj_t");
  EXPECT_EQ(got->environment_id, "env_t");
  EXPECT_EQ(got->service_id, "svc_new");
  EXPECT_TRUE(graphql("NuvraRailwayWorkspaces").empty());
  const auto up = requests_to("/project/prj_t/environment/env_t/up");
  ASSERT_EQ(up.size(), 1u);
  // A project token travels in its own header, with no Bearer header beside it.
  EXPECT_EQ(up[0].header("project-access-token"), "pt-secret");
  EXPECT_EQ(up[0].header("authorization"), "");
}

TEST_F(RailwayClientTest, TheSourceAndTokenAreCheckedFirst) {
  // The token is still set here, so this message comes from the folder check alone.
  manifest_.source_path = (temp_path() / "missing" / "app.go").string();
  EXPECT_EQ(deploy().error().text(), "Railway publish needs the app's source folder.");
  // The folder itself is accepted too, which lets the publish get as far as the missing token.
  manifest_.source_path = source_.string();
  env_.unset("RAILWAY_API_TOKEN");
  EXPECT_EQ(deploy().error().text(),
            "[railway_auth_required] Connect Railway in App Connections before publishing. "
            "Railway API token 未配置。请先连接 Railway。");
  // Both refusals come before the first request.
  EXPECT_TRUE(server_.requests().empty());
  // The upload address is derived from this one: "/graphql/v2/" is taken off, last slash included,
  // which leaves scheme, host and port.
  env_.set("RAILWAY_GRAPHQL_URL", "http://127.0.0.1:9/graphql/v2/");
  EXPECT_EQ(railway_upload_base(), "http://127.0.0.1:9");
}

TEST_F(RailwayClientTest, DryRunsAndOutcomes) {
  struct Case {
    std::optional<std::string> service_name, target;
    std::string title, want_slug;
  };
  // The name comes from serviceName, then target, then title. In "Hello!! World" both marks and
  // the space become a dash each, giving three; dashes at the ends go, so " -Target- " yields
  // "target"; 60 letters are cut to 48.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Hello!! World", "hello---world"},
      {" svc ", " Target ", "T", "svc"},
      {std::nullopt, " -Target- ", "T", "target"},
      {std::nullopt, std::nullopt, std::string(60, 'Q'), std::string(48, 'q')},
  };
  for (const Case& c : cases) {
    // Set anew in each turn, so the serviceName of an earlier case is gone.
    input_.metadata_json = bj::object{{"projectId", "p9"}};
    if (c.service_name) input_.metadata_json->as_object()["serviceName"] = *c.service_name;
    input_.target = c.target;
    manifest_.title = c.title;
    const RailwayPublishResult r = railway_dry_run_result(manifest_, input_);
    EXPECT_EQ(r.url, "https://" + c.want_slug + ".up.railway.app") << c.title;
    EXPECT_EQ(r.deployment_id, "dry-run-" + c.want_slug);
    EXPECT_EQ(r.project_id, "p9");
    EXPECT_EQ(r.status, "SUCCESS");
  }
  RailwayPublishResult r;
  r.url = "https://a.up.railway.app";
  r.service_id = "s";
  r.raw = bj::object{{"k", 1}};
  // Unset optionals are written as null instead of being left out, and the publish's own raw value
  // is nested under "response".
  EXPECT_EQ(
      bj::serialize(railway_publish_outcome(r).raw),
      R"({"domain":null,"environmentId":null,"executor":"railway_api","response":{"k":1},"serviceId":"s"})");
}

// The command-line route with a stand-in `railway` that records what it was given.
class RailwayCliTest : public RailwayClientTest {
 protected:
  void SetUp() override {
    RailwayClientTest::SetUp();
    tool_ = temp_path() / "railway";
    env_.set("NUVRA_RAILWAY_CLI_PATH", tool_.string());
    env_.set("NUVRA_TEST_RAILWAY_CLI_AVAILABLE", "1");
    seen_ = temp_path() / "seen.txt";
  }
  // Writes an executable script that notes its folder, arguments and three variables in seen_,
  // then runs body. ${NAME-unset} prints "unset" for an absent variable but not for an empty one,
  // and doubled braces are fmt's escape for single ones. Each run overwrites seen_.
  void tool(std::string_view body) {
    write_file(tool_,
               fmt::format("#!/bin/sh\n{{ pwd; echo \"$@\"; echo \"T=${{RAILWAY_TOKEN-unset}}\"; "
                           "echo \"A=${{RAILWAY_API_TOKEN-unset}}\"; echo "
                           "\"P=${{RAILWAY_PROJECT_ID-unset}}\"; }} > '{}'\n{}\n",
                           seen_.string(), body));
    ::chmod(tool_.c_str(), 0755);
  }
  fs::path tool_, seen_;
};

TEST_F(RailwayCliTest, ADeploymentIdInTheOutputIsPolledUntilLive) {
  // The id stands in quotes with a comma after it, and both have to be stripped to give "dep_cli".
  tool("echo 'Uploading...'; echo 'Deployment: \"dep_cli\",'");
  // The tool prints no address, so the second poll has to supply it, along with the service.
  script_.deployment = {
      R"({"data":{"deployment":{"status":"BUILDING"}}})",
      R"({"data":{"deployment":{"id":"dep_cli","status":"SUCCESS","url":"cli.up.railway.app","serviceId":"svc_c"}}})"};
  input_.metadata_json = bj::object{{"railwayProjectId", "prj_m"}};
  auto got = publish_railway_cli(manifest_, input_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, "https://cli.up.railway.app");
  EXPECT_EQ(got->deployment_id, "dep_cli");
  EXPECT_EQ(got->service_id, "svc_c");
  EXPECT_EQ(got->project_id, "prj_m");
  EXPECT_EQ(got->status, "SUCCESS");
  EXPECT_EQ(pauses(), 1u);
  // The folder is compared in canonical form because pwd may print it with symbolic links
  // resolved. The project from the metadata reaches the tool as a variable, not as an argument.
  EXPECT_EQ(read_file(seen_), fmt::format("{}\nup --ci --detach\nT=unset\nA=rw-secret\nP=prj_m\n",
                                          fs::canonical(source_).string()));
}

TEST_F(RailwayCliTest, AProjectTokenGoesUnderItsOwnVariable) {
  // Both set: the project token wins and the account variable is removed from the tool's.
  env_.set("RAILWAY_TOKEN", "pt-cli");
  // An address but no deployment id: the publish succeeds at once with the id left unset.
  tool("echo 'done: https://x-y.up.railway.app/'");
  auto got = publish_railway_cli(manifest_, input_);
  ASSERT_TRUE(got) << got.error().text();
  // The trailing slash stays in the url and is dropped from the domain.
  EXPECT_EQ(got->url, "https://x-y.up.railway.app/");
  EXPECT_EQ(got->domain, "x-y.up.railway.app");
  EXPECT_FALSE(got->deployment_id);
  EXPECT_EQ(got->raw.at("mode"), "railway_cli");
  EXPECT_NE(read_file(seen_).find("T=pt-cli\nA=unset\n"), std::string::npos);
}

TEST_F(RailwayCliTest, OutputIsRedactedAndFailuresNamed) {
  // The message joins standard output and standard error with a space, which is why " oops"
  // follows the line break.
  tool("echo \"token is $RAILWAY_API_TOKEN\"; echo oops >&2; exit 3");
  auto failed = publish_railway_cli(manifest_, input_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Railway CLI publish failed: token is [redacted]\n oops\n");
  // The exit code is 0, but "deployment=dep_joined" does not count as an id and there is no
  // address, so the run still fails.
  tool("echo 'deployment=dep_joined'; echo \"$RAILWAY_API_TOKEN\" >&2");
  auto unresolved = publish_railway_cli(manifest_, input_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(),
            "Railway CLI completed but Nuvra could not resolve a public Railway URL.");
  // "TRUE" does not switch the tool on as "1" does.
  env_.set("NUVRA_TEST_RAILWAY_CLI_AVAILABLE", "TRUE");
  EXPECT_EQ(publish_railway_cli(manifest_, input_).error().text(),
            "Railway CLI is not available. Install Railway CLI before publishing.");
}

// A setting whose value is not text counts as unset: the tool is the one on the search path,
// and a mock answer that is not text is no mock.
TEST_F(RailwayCliTest, SettingsThatAreNotTextCountAsUnset) {
  tool("echo 'live at https://path-app.up.railway.app'");
  const char* path = std::getenv("PATH");
  env_.set("PATH", temp_path().string() + ":" + (path ? path : ""));
  env_.set("NUVRA_RAILWAY_CLI_PATH", "/nowhere/railway\xff");
  env_.set("NUVRA_RAILWAY_CLI_MOCK_JSON", "{\"url\":\"mock.up.railway.app\xff\"}");
  // Nor is the test switch: the tool answers its version check itself.
  env_.set("NUVRA_TEST_RAILWAY_CLI_AVAILABLE", "1\xff");
  auto got = publish_railway_cli(manifest_, input_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, "https://path-app.up.railway.app");
  EXPECT_TRUE(fs::exists(seen_));
}

TEST_F(RailwayCliTest, AMockAnswerNeedsNoToolNoTokenAndNoFolder) {
  env_.unset("RAILWAY_API_TOKEN");
  manifest_.source_path.reset();
  env_.set("NUVRA_RAILWAY_CLI_MOCK_JSON",
           R"({"data":{"deployment":{"id":"dep_m","url":"m.up.railway.app"}}})");
  auto got = publish_railway_cli(manifest_, input_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, "https://m.up.railway.app");
  EXPECT_EQ(got->deployment_id, "dep_m");
  // The mock names no state, and none is made up for it.
  EXPECT_FALSE(got->status);
  // An empty object still counts as a mock answer: it is refused for its missing address, and the
  // tool is not tried instead.
  env_.set("NUVRA_RAILWAY_CLI_MOCK_JSON", "{}");
  EXPECT_EQ(publish_railway_cli(manifest_, input_).error().text(),
            "Railway mock JSON did not include a public url.");
  EXPECT_FALSE(fs::exists(seen_));
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
