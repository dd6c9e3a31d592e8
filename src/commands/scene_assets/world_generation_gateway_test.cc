// A world generated through a loopback https gateway, with the signed-in cloud account's
// gateway address and token: the submission's request, the poll's answers while the task runs,
// the completed world's files staged into the project and the candidate built from them, and
// the refusals of an account whose gateway cannot be used.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/spatial_test_files.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/tls_server.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/image_codec/rgba_codec.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scene_assets {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace db = domain::design_boards;
using namespace domain::design_boards::testing;

// One canned HTTP response for the loopback gateway. Content-Length is the byte count of the body,
// so binary answers such as the splat and the JPEG pass through whole, and "Connection: close"
// announces that nothing follows. The reason phrase is a filler; only the status number carries
// meaning in these tests.
std::string answer(int status, const std::string& body,
                   const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Gives each test a project with one stored picture and a loopback https gateway of its own. The
// order is sign_in, then set_answer_for on the paths the command will ask, then call_json;
// afterwards gateway_.requests() shows what was really sent.
class WorldGatewayTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Comes before the first use of the app database, since the project lookup and
    // open_app_database below depend on the registered schema.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto dir = domain::company::project_workspace_dir(*c, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
    // The digest is computed from the bytes and used again as the file name, so reference, path
    // and content agree when the picture is stored. The 16 by 8 size differs from the 24 by 12
    // thumbnail used later, which lets the cover check tell the two apart.
    picture_ = png_of_size(16, 8, true);
    const std::string digest = sha256_hex_bytes(picture_);
    ref_ = {digest, "Design/Previs/Assets/" + digest + ".png", "background"};
    ASSERT_TRUE(db::store_verified_previs_asset(root_, ref_, picture_));
    // The http client has to accept the loopback server's own certificate, or the https requests
    // would fail before reaching a canned answer.
    utils::http_client::use_ca_bundle_for_testing(gateway_.certificate_file().string());
  }
  // The bundle is set through a free function and so outlives the fixture; it is set again here to
  // keep this server's certificate out of later tests in the same process.
  void TearDown() override { utils::http_client::use_ca_bundle_for_testing(""); }

  // Saves the account the commands will read; a later call in the same test puts new values in
  // place of the old. The has_gateway flag stays true throughout, so the refusals come from the
  // values of the verified flag, address and token and not from that flag.
  void sign_in(bool verified, std::string gateway_url, std::string token) {
    cloud_account::CloudAccountSettings s;
    s.verified = verified;
    s.account_id = "acct_1";
    s.api_key = "account-key";
    s.has_gateway = true;
    s.gateway_base_url = std::move(gateway_url);
    s.gateway_token = std::move(token);
    ASSERT_TRUE(cloud_account::save_cloud_account_with_credentials(s));
  }

  // The picture reference is the one stored in SetUp, so a refused submission in these tests is
  // not caused by a missing input image. Title and prompt go in untrimmed, which leaves the
  // trimming to the command.
  bj::object submit_args(std::string title, std::string prompt) const {
    return {{"projectId", project_},
            {"inputImage", bj::object{{"digest", ref_.digest},
                                      {"relativePath", ref_.relative_path},
                                      {"kind", "background"}}},
            {"title", std::move(title)},
            {"prompt", std::move(prompt)}};
  }
  // The answer as JSON; a refusal as its text.
  bj::value call_json(const std::string& command, const bj::object& args) {
    const auto out = call(command, bj::serialize(args));
    // A refusal becomes a JSON string while a run is a JSON object, so is_object() tells the two
    // apart and a refusal can be compared directly with its expected text.
    if (!out.ok) return bj::value(out.error());
    return bj::parse(out.json);
  }

  // GoogleTest builds a new fixture object for each test, so the request log starts empty and its
  // size can be compared with exact counts.
  nuvra::testing::TlsServer gateway_;
  std::string project_;
  fs::path root_;
  std::string picture_;
  db::PrevisAssetRef ref_;
};

// Follows one run through its whole life: submission, a poll while the task is in progress, a poll
// that finds it completed and stages the files, and a poll of the finished run.
TEST_F(WorldGatewayTest, SubmittedPictureBecomesAStagedWorldCandidate) {
  // The token is saved with blanks around it; the Authorization checks below expect "Bearer
  // tok-1", so it must have been trimmed on the way.
  sign_in(true, gateway_.url(), " tok-1 ");
  gateway_.set_answer_for("/worldlabs/v1/worlds", answer(200, R"({"id":"task_1"})"));
  gateway_.set_answer_for("/worldlabs/v1/worlds/task_1",
                          answer(200, R"({"id":"task_1","status":"in_progress"})"));

  const bj::value submitted = call_json("submit_scene_image_world",
                                        submit_args("  Hall  ", " look north "));
  ASSERT_TRUE(submitted.is_object()) << submitted;
  const std::string run_id(submitted.at("id").as_string());
  EXPECT_TRUE(run_id.starts_with("scene-"));
  EXPECT_EQ(submitted.at("status"), "running");
  // The task id is kept in the run's output because the poll receives only project and run ids and
  // needs it to form the path ending in "/worlds/task_1".
  EXPECT_EQ(submitted.at("outputJson"), (bj::object{{"stage", "generating"}, {"taskId", "task_1"}}));
  // Title and prompt appear trimmed: "  Hall  " is recorded as "Hall", and the prompt only as the
  // hash of "look north", not as its text.
  EXPECT_EQ(submitted.at("inputJson"),
            (bj::object{{"title", "Hall"},
                        {"guidanceSha256", sha256_hex_bytes("look north")},
                        {"imageSha256", sha256_hex_bytes(picture_)},
                        {"modelId", "marble-1.1"}}));

  ASSERT_EQ(gateway_.requests().size(), 1u);
  const std::string sent = gateway_.requests()[0];
  // Only the first 80 characters are printed on failure, since the rest of the request contains
  // the raw picture.
  EXPECT_TRUE(sent.starts_with("POST /worldlabs/v1/worlds HTTP/1.1\r\n")) << sent.substr(0, 80);
  EXPECT_NE(sent.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  // Returns the offset and not just a yes or no, because the same values serve twice: for the
  // presence of each part and for the order of the parts.
  const auto field_at = [&](const std::string& part) { return sent.find(part); };
  const std::size_t model = field_at("name=\"model\"\r\n\r\nmarble-1.1\r\n");
  const std::size_t title = field_at("name=\"display_name\"\r\n\r\nHall\r\n");
  const std::size_t prompt = field_at("name=\"prompt\"\r\n\r\nlook north\r\n");
  const std::size_t file = field_at(
      "name=\"input_reference\"; filename=\"reference.png\"\r\nContent-Type: image/png\r\n\r\n" +
      picture_ + "\r\n");
  // These must be fatal and come before the order checks: npos is the largest size_t, so a missing
  // file part would otherwise satisfy "prompt < file".
  ASSERT_NE(model, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  ASSERT_NE(prompt, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(model, title);
  EXPECT_LT(title, prompt);
  EXPECT_LT(prompt, file);

  const bj::object poll{{"projectId", project_}, {"runId", run_id}};
  // While the gateway reports "in_progress" the poll changes nothing: the whole record equals the
  // one the submission returned.
  EXPECT_EQ(call_json("poll_scene_image_world", poll), submitted);

  const std::string splat = spz4({});
  const std::string collider = triangle_glb();
  // Replaces the "in_progress" answer on the same path. The artifact list offers two splats, of
  // which the 500k one is expected, and ends with an entry without a key, which must not stop the
  // others from being staged.
  gateway_.set_answer_for(
      "/worldlabs/v1/worlds/task_1",
      answer(200, R"({"id":"task_1","status":"completed","world_id":"world_9",)"
                  R"("spatial_calibration":{"metric_scale_factor":2.5,"ground_plane_offset":-2,)"
                  R"("coordinate_frame":"worldlabs_spz_opencv"},)"
                  R"("artifacts":[{"key":"spz-full-res"},{"key":"spz-500k"},)"
                  R"({"key":"collider-glb"},{"key":"thumbnail"},{"url":"x"}]})"));
  gateway_.set_answer_for("/v1/tasks/task_1/artifacts/spz-500k/content",
                          answer(200, splat, "application/octet-stream"));
  gateway_.set_answer_for("/v1/tasks/task_1/artifacts/collider-glb/content",
                          answer(200, collider, "model/gltf-binary"));
  gateway_.set_answer_for("/v1/tasks/task_1/artifacts/thumbnail/content",
                          answer(200, jpeg_of_size(24, 12), "image/jpeg"));
  const bj::value done = call_json("poll_scene_image_world", poll);
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done.at("status"), "succeeded");
  const bj::object& out = done.at("outputJson").as_object();
  EXPECT_EQ(out.at("taskId"), "task_1");
  EXPECT_EQ(out.at("worldId"), "world_9");
  const bj::object& candidate = out.at("candidate").as_object();
  // Staged resources name their file relative to the project workspace, so the bytes are read back
  // from under root_ and compared with what the gateway served.
  const auto staged_bytes = [&](const bj::value& resource) {
    return nuvra::testing::read_file(root_ / std::string(resource.at("relativePath").as_string()));
  };
  EXPECT_EQ(staged_bytes(candidate.at("visual")), splat);
  EXPECT_EQ(staged_bytes(candidate.at("collider")), collider);
  // The calibration carried over: the ground plane offset -2 becomes the y position and the scale
  // factor 2.5 applies to all three axes. Visual and collider must get the same transform or they
  // would drift apart in the scene.
  const bj::value placed = bj::parse(
      R"({"position":[0.0,-2.0,0.0],"rotation":[1.0,0.0,0.0,0.0],"scale":[2.5,2.5,2.5]})");
  EXPECT_EQ(bj::parse(bj::serialize(candidate.at("visualToScene"))), placed);
  EXPECT_EQ(bj::parse(bj::serialize(candidate.at("colliderToScene"))), placed);
  // The JPEG thumbnail is staged as a PNG cover of the same size.
  ASSERT_TRUE(out.at("cover").is_object());
  EXPECT_EQ(out.at("cover").at("format"), "png");
  const std::string cover = staged_bytes(out.at("cover"));
  // Decoding shows that the cover is a real PNG and not JPEG bytes under a new name; 24 by 12
  // shows that it came from the thumbnail.
  auto decoded = image_codec::decode_png_rgb(image_codec::byte_span(cover));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 24u);
  EXPECT_EQ(decoded->height, 12u);
  const bj::object& task = out.at("sourceTask").as_object();
  EXPECT_EQ(task.at("providerId"), "velkora");
  EXPECT_EQ(task.at("worldId"), "world_9");
  EXPECT_EQ(task.at("modelId"), "marble-1.1");
  EXPECT_EQ(task.at("coordinateFrame"), "worldlabs_spz_opencv");

  // The query and every download carried the token; the full-resolution splat was not fetched.
  std::vector<std::string> targets;
  // Cutting each request at " HTTP/1.1" leaves method and path, for example "GET
  // /worldlabs/v1/worlds/task_1", so headers and the multipart body stay out of the comparison.
  for (const std::string& r : gateway_.requests()) {
    EXPECT_NE(r.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
    targets.push_back(r.substr(0, r.find(" HTTP/1.1")));
  }
  // Six requests in order: one submission, one status query for each of the two polls, then splat,
  // collider and thumbnail, which the second poll fetched.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "POST /worldlabs/v1/worlds", "GET /worldlabs/v1/worlds/task_1",
                         "GET /worldlabs/v1/worlds/task_1",
                         "GET /v1/tasks/task_1/artifacts/spz-500k/content",
                         "GET /v1/tasks/task_1/artifacts/collider-glb/content",
                         "GET /v1/tasks/task_1/artifacts/thumbnail/content"}));
  // A finished run is answered as it is, without asking the gateway.
  EXPECT_EQ(call_json("poll_scene_image_world", poll), done);
  // The count is still six, so the last poll was answered from the stored run.
  EXPECT_EQ(gateway_.requests().size(), targets.size());
}

// Separates a definite refusal from an unknown outcome. A 422 ends the run as failed; a 408, a 500
// or an unusable task id may follow a submission that the gateway did accept, so the run stays
// "running" at stage "submitting".
TEST_F(WorldGatewayTest, SubmissionAnswersDecideTheRunsState) {
  sign_in(true, gateway_.url(), "tok-1");
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string run_status;
    bj::value output;
  };
  // The last case answers 200, yet its id "a/b" contains a slash, which would alter the path of a
  // later status query; it is therefore treated like an answer without an id.
  const std::vector<Case> cases = {
      {422, "{}", "Scene gateway rejected submission (422)", "failed",
       bj::object{{"stage", "rejected"}}},
      {408, "{}", "Scene gateway request failed (408)", "running",
       bj::object{{"stage", "submitting"}}},
      {500, "{}", "Scene gateway request failed (500)", "running",
       bj::object{{"stage", "submitting"}}},
      {200, R"({"id":"a/b"})", "Scene gateway returned an invalid task id", "running",
       bj::object{{"stage", "submitting"}}},
  };
  for (const Case& c : cases) {
    gateway_.set_answer_for("/worldlabs/v1/worlds", answer(c.status, c.body));
    EXPECT_EQ(call_json("submit_scene_image_world", submit_args("Hall", "")), bj::value(c.error))
        << c.status;
    // The command answered only with the error text, so the run it left behind has to be found
    // through the run list.
    const bj::value runs = call_json("capability_run_list", bj::object{{"query", bj::object{}}});
    ASSERT_TRUE(runs.is_array() && !runs.as_array().empty()) << runs;
    bj::value run;
    // Runs of earlier cases are listed too, and the last three cases leave the same status and
    // output. The last match is kept; any of them is in the state that the poll below needs.
    for (const bj::value& r : runs.as_array()) {
      if (r.at("outputJson") == c.output && r.at("status") == c.run_status.c_str()) run = r;
    }
    ASSERT_TRUE(run.is_object()) << c.status << ": " << runs;
    if (c.run_status == "failed") {
      // The failed run keeps the same message the command returned. It is finished, so the check
      // of the unknown outcome does not apply to it.
      EXPECT_EQ(run.at("errorMessage"), c.error.c_str());
      continue;
    }
    // No task id: the outcome stays unknown and nothing is sent again.
    const std::size_t sent = gateway_.requests().size();
    EXPECT_EQ(call_json("poll_scene_image_world",
                        bj::object{{"projectId", project_}, {"runId", run.at("id")}}),
              bj::value("Scene submission outcome unknown; do not resubmit automatically"));
    EXPECT_EQ(gateway_.requests().size(), sent);
  }
}

// Each case spoils one property of an otherwise usable account. The account is checked before a
// run is created, so a refusal leaves neither a run nor a request behind.
TEST_F(WorldGatewayTest, AccountsWhoseGatewayCannotBeUsedAreRefusedBeforeAnyRun) {
  // Built from the connector records' own prefix, so the case follows if that prefix changes.
  // Address and sign-in are valid here; only the kind of key leads to the refusal.
  const std::string device_key =
      std::string(domain::connectors::records::cloud_device_api_key_prefix()) + "abc";
  struct Case {
    const char* what;
    bool verified;
    std::string url, token, error;
  };
  // A token of two blanks counts as no token, and a missing address gives the same text as a
  // missing token.
  const std::vector<Case> cases = {
      {"signed out", false, gateway_.url(), "tok-1",
       "Sign in to Nuvra before generating a 3D scene"},
      {"no token", true, gateway_.url(), "  ", "Velkora gateway token is not configured"},
      {"no address", true, "", "tok-1", "Velkora gateway token is not configured"},
      {"device key", true, gateway_.url(), device_key, "cloud_account_usage_unavailable"},
      {"plain http", true, "http://localhost:1", "tok-1", "cloud_origin_invalid"},
      {"a path", true, gateway_.url() + "api", "tok-1", "cloud_origin_invalid"},
  };
  for (const Case& c : cases) {
    sign_in(c.verified, c.url, c.token);
    EXPECT_EQ(call_json("submit_scene_image_world", submit_args("Hall", "")), bj::value(c.error))
        << c.what;
  }
  // Checked once after the loop, which covers all six cases together: a single run or request from
  // any of them would show here.
  EXPECT_EQ(call_json("capability_run_list", bj::object{{"query", bj::object{}}}), bj::array());
  EXPECT_TRUE(gateway_.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::scene_assets
