// Every step is written onto the capability run before the next exchange, so the run alone
// tells what happened; an answer the gateway may or may not have acted on leaves the run
// "running" without a task id, and nothing here ever submits it again.
#include "commands/scene_assets/world_generation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_usage.h"
#include "commands/scene_assets/image_world_support.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/store_paths.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::scene_assets {

namespace bj = boost::json;
namespace db = domain::design_boards;
namespace wc = domain::workflow_capabilities;
namespace http = utils::http_client;
namespace fs = std::filesystem;

namespace {

// Byte ceilings: 64 MiB for the splat, 20 MiB each for the collider and the thumbnail, and 10 MiB
// for the decoded reference image that is sent. A size exactly at its limit is accepted.
constexpr std::uint64_t kSplatBudget = 67108864;
constexpr std::uint64_t kSmallArtifactBudget = 20971520;
constexpr std::size_t kReferenceImageLimit = 10485760;
// Shared by submit, when no answer came back, and by poll, when a running run has no task id, so
// both report the same situation in the same words.
constexpr std::string_view kOutcomeUnknown =
    "Scene submission outcome unknown; do not resubmit automatically";

struct SceneGateway {
  std::string base;
  std::string token;
};

// Refuses unless the cloud account is verified, then resolves credentials and cuts the base
// address down to its bare origin. The callers append paths that start with a slash, so a base
// that kept its own trailing slash would double it.
Result<SceneGateway> resolve_scene_gateway() {
  const cloud_account::CloudAccountSettings account =
      cloud_account::load_cloud_account_with_migration();
  if (!cloud_account::load_cloud_account_config().verified) {
    return fail("Sign in to Nuvra before generating a 3D scene");
  }
  NUVRA_TRY_LET(cloud_account::VelkoraGatewayCredentials credentials,
                cloud_account::resolve_velkora_gateway_credentials(account));
  NUVRA_TRY_LET(std::string base, scene_gateway_origin(credentials.base_url));
  return SceneGateway{std::move(base), std::move(credentials.token)};
}

// Submission, status query and artifact download all build their requests here, which is what puts
// the bearer token on each of them.
http::HttpRequest gateway_request(const SceneGatewayClient& client, const SceneGateway& gateway,
                                  std::string method, std::string url) {
  http::HttpRequest r = client.request(std::move(method), std::move(url));
  r.headers.emplace_back("Authorization", "Bearer " + gateway.token);
  return r;
}

// Accepts any 2xx status. Other statuses fail with the number alone, and the reply's body is not
// carried into the message.
Result<bj::value> read_scene_gateway_json(const http::HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    return fail("Scene gateway request failed ({})", reply.status);
  }
  auto parsed = json::parse(reply.body);
  if (!parsed) return fail("Invalid scene gateway response");
  return std::move(*parsed);
}

// Status 0 stands for an exchange that ended without an HTTP reply. It must be tested before the
// status ranges, since otherwise it would be reported as a failed request with status 0.
bool answered(const http::HttpReply& reply) { return reply.status != 0; }

// Streams one artifact into memory under a byte budget. The announced length lets an oversized
// file be refused before its body is read, but it is only a shortcut: a missing or unparsable
// header is passed over, and the loop counts the bytes that really arrive.
Result<std::string> download_scene_artifact(const SceneGatewayClient& client,
                                            const SceneGateway& gateway, std::string_view task_id,
                                            std::string_view key, std::uint64_t budget) {
  http::HttpExchange exchange(gateway_request(
      client, gateway, "GET",
      gateway.base + "/v1/tasks/" + std::string(task_id) + "/artifacts/" + std::string(key) +
          "/content"));
  if (!exchange.start()) return fail("Scene artifact download failed");
  const std::string unavailable =
      "Scene artifact " + std::string(key) + " unavailable or exceeds budget";
  if (exchange.status() < 200 || exchange.status() > 299) return fail(unavailable);
  if (auto length = exchange.header("content-length")) {
    auto announced = parse_plus_decimal_u64(trim(*length));
    if (announced && *announced > budget) return fail(unavailable);
  }
  std::string body;
  for (;;) {
    auto piece = exchange.read_some();
    if (!piece) return fail("Scene artifact stream failed");
    if (!*piece) break;
    // Checked before appending, so `body` never grows past the budget. With a budget of 100 and 90
    // bytes held, a piece of 10 is taken and a piece of 11 ends the download.
    if (body.size() + (*piece)->size() > budget) {
      return fail("Scene artifact " + std::string(key) + " exceeds budget");
    }
    body += **piece;
  }
  // A successful reply with no bytes is refused here, so an empty file never gets as far as being
  // staged as a resource.
  if (body.empty()) return fail("Scene artifact " + std::string(key) + " is empty");
  return body;
}

// Decodes the thumbnail and encodes it again as PNG, because poll stages the result under the
// "png" format whatever the gateway delivered.
Result<std::string> thumbnail_png(std::string_view bytes) {
  // Another format, damaged data and a size over budget are all refused by the decoder.
  const auto within_budget = [](std::uint64_t w, std::uint64_t h) {
    // The side checks come first and stop the evaluation, so the product stays small: at most 4096
    // x 4096 x 4 = 67108864, which cannot overflow 64 bits.
    return w <= 4096 && h <= 4096 && w * h * 4 <= 128ull * 1024 * 1024;
  };
  auto image = image_codec::decode_rgba(image_codec::byte_span(bytes), within_budget);
  if (!image) return fail("World thumbnail invalid");
  auto png = image_codec::encode_png(*image);
  if (!png) return fail("World thumbnail conversion failed");
  return std::string(png->begin(), png->end());
}

// Builds the form by hand: each part opens with two dashes and the boundary, a blank line
// separates its headers from its content, and the last boundary carries two more dashes to close
// the form. Empty guidance still sends a `prompt` part with no content. The picture's bytes go in
// as they are, without base64.
std::string multipart_body(std::string_view boundary, std::string_view model,
                           std::string_view title, std::string_view guidance,
                           std::string_view picture) {
  std::string out;
  const auto text_field = [&](std::string_view name, std::string_view value) {
    out += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
  };
  text_field("model", model);
  text_field("display_name", title);
  text_field("prompt", guidance);
  out += "--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"input_reference\"; "
         "filename=\"reference.png\"\r\nContent-Type: image/png\r\n\r\n";
  out += picture;
  out += "\r\n--" + std::string(boundary) + "--\r\n";
  return out;
}

// Opens a connection for this one transition and lets it go on return, so submit and poll hold no
// database connection while they wait on the gateway.
Result<wc::CapabilityRunRecord> set_state(std::string_view run_id, std::string_view status,
                                          bj::value output,
                                          std::optional<std::string> error = std::nullopt) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return record_scene_world_transition(c, run_id, status, std::move(output), std::move(error));
}

// The view points into `v`, so the value must outlive it; callers copy the text when they need it
// longer. A missing member and one that is not a string look the same to the caller.
std::optional<std::string_view> text_member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

}  // namespace

// Accepts an https address made of a host, an optional port and at most one closing slash, and
// answers scheme plus lowercased authority without that slash. Any path, query or fragment is
// refused, as is user information before an at sign. The scheme itself is compared
// case-sensitively.
Result<std::string> scene_gateway_origin(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return fail("cloud_origin_invalid");
  const std::string_view rest = address.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  const bool host_ok = !authority.empty() && authority.find('@') == std::string_view::npos &&
                       authority.front() != ':' &&
                       std::none_of(authority.begin(), authority.end(), [](char c) {
                         // The cast matters where char is signed: bytes from 0x80 up would
                         // otherwise be negative and be rejected along with the spaces and control
                         // characters.
                         return static_cast<unsigned char>(c) <= 0x20 || c == '\\';
                       });
  if (!host_ok || (!tail.empty() && tail != "/")) return fail("cloud_origin_invalid");
  return std::string(kScheme) + ascii_lowercase(authority);
}

// Answers nothing when any part of the calibration is missing or out of range, and poll then
// closes the run as failed. The frame must be the one expected here, the scale must lie above 0
// and up to 10000, and the ground offset must lie within 10000 either way.
std::optional<SpatialCalibration> read_spatial_calibration(const bj::value& world) {
  const auto* o = world.if_object();
  const auto* c = o ? o->if_contains("spatial_calibration") : nullptr;
  if (c == nullptr || !c->is_object()) return std::nullopt;
  const auto& cal = c->get_object();
  const auto* frame = cal.if_contains("coordinate_frame");
  if (frame == nullptr || *frame != "worldlabs_spz_opencv") return std::nullopt;
  const auto scale = json_number(cal.if_contains("metric_scale_factor"));
  const auto ground = json_number(cal.if_contains("ground_plane_offset"));
  // The finite test rejects NaN, which would slip through the range comparisons because each of
  // them is false for NaN. A scale of exactly 1 is refused as well and counts as no usable
  // calibration.
  if (!scale || !std::isfinite(*scale) || *scale <= 0 || *scale > 10000 || *scale == 1) {
    return std::nullopt;
  }
  if (!ground || !std::isfinite(*ground) || std::fabs(*ground) > 10000) return std::nullopt;
  return SpatialCalibration{*scale, *ground};
}

// Describes the downloaded world as one spatial representation. Visual and collider share a single
// placement, so they stay aligned with each other. A scale of 2 and an offset of 1.5 give a
// translation of (0, 1.5, 0) and a scale of (2, 2, 2); the offset is used as given and is not
// multiplied by the scale.
db::SceneSpatialRepresentationV2 world_candidate(
    const db::SceneSpatialResourceV2& visual,
    const std::optional<db::SceneSpatialResourceV2>& collider,
    const SpatialCalibration& calibration) {
  const double s = calibration.metric_scale_factor;
  const db::SceneSpatialTransformV2 placed{
      {0, calibration.ground_plane_offset, 0}, {1, 0, 0, 0}, {s, s, s}};
  db::SceneSpatialRepresentationV2 r;
  r.kind = "spatial";
  r.id = "world";
  r.label = "3D space";
  r.coordinate_frame = "y_up_right_handed";
  r.scene_unit = "meters";
  r.scale_evidence = "source_estimate";
  r.visual = visual;
  r.visual_to_scene = placed;
  if (collider) {
    r.collider = collider;
    r.collider_to_scene = placed;
  }
  // A fixed starting entry that makes the candidate complete. save_accepted_world overwrites it
  // with the entry sent at acceptance.
  r.entry = db::SceneSpatialEntryV2{{0, 1.6, 3}, {0, 1.6, 0}};
  return r;
}

// Checks everything it can locally, records a run, and only then posts to the gateway. Input that
// is refused, or an account that is not signed in, therefore leaves no run behind. The run goes
// from "queued" to "running" with stage "submitting", and from there to "generating" with a task
// id or to "failed" when the gateway turns it down.
Result<wc::CapabilityRunRecord> submit_scene_image_world(std::string_view project_id,
                                                         const domain::workflow::PrevisAssetRef& image,
                                                         std::string_view title,
                                                         const std::optional<std::string>& prompt) {
  fs::path root;
  {
    // The inner block closes the connection before the image is read and the gateway is contacted;
    // only `root` is kept.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(root, domain::company::check_writable_project(c, project_id));
  }
  const std::string trimmed_title(trim(title));
  // The title is counted after trimming, so one made only of spaces has length 0 and is refused.
  // Guidance is counted as given, spaces included, and trimmed only later for sending.
  const std::size_t title_chars = char_count(trimmed_title);
  if (title_chars < 1 || title_chars > 256) return fail("Scene title must be 1..256 characters");
  const std::string guidance = prompt.value_or("");
  if (char_count(guidance) > 2000) return fail("Scene guidance exceeds 2000 characters");
  if (image.kind != "background") return fail("Reference must be a project image");
  NUVRA_TRY_LET(db::PrevisAssetPayload payload, db::read_previs_asset_payload(root, image));
  auto picture = base64_decode(payload.base64);
  if (!picture) return fail("Reference image unavailable");
  if (picture->empty() || picture->size() > kReferenceImageLimit) {
    return fail("Reference image must be at most 10 MB");
  }
  // Judged by the decoded bytes, not by the file name. PNG alone goes through, because
  // multipart_body labels the part as image/png.
  switch (image_codec::sniff_image_format(image_codec::byte_span(*picture))) {
    case image_codec::ImageFormat::kPng:
      break;
    case image_codec::ImageFormat::kJpeg:
    case image_codec::ImageFormat::kWebp:
      return fail("Project reference is not a PNG image");
    case image_codec::ImageFormat::kOther:
      return fail("Unsupported reference image");
  }
  NUVRA_TRY_LET(SceneGateway gateway, resolve_scene_gateway());
  const std::string model = resolve_image_to_world_model();
  const std::string trimmed_guidance(trim(guidance));

  wc::CreateCapabilityRunInput create;
  create.id = new_scene_world_run_id();
  create.capability_id = std::string(kImageWorldCapability);
  create.status = "queued";
  create.provider_id = std::string(kImageWorldProvider);
  create.route_id = std::string(kImageWorldRoute);
  create.project_id = std::string(project_id);
  create.source_kind = "previs_asset";
  create.source_id = image.digest;
  create.resource_refs = std::vector<std::string>{image.relative_path};
  // The run keeps hashes of the guidance and the picture instead of their content. The model id is
  // stored because poll reads it back when it describes the source of the finished world.
  create.input = bj::object{{"title", trimmed_title},
                            {"guidanceSha256", sha256_hex_bytes(trimmed_guidance)},
                            {"imageSha256", sha256_hex_bytes(*picture)},
                            {"modelId", model}};
  std::string run_id;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(wc::CapabilityRunRecord run, wc::create_capability_run(c, create));
    run_id = run.id;
  }
  // Must be written before the POST. If the process ends during the exchange, the run already says
  // "submitting" without a task id, and poll reports that as an unknown outcome.
  NUVRA_TRY_LET(auto submitting,
                set_state(run_id, "running", bj::object{{"stage", "submitting"}}));
  (void)submitting;

  NUVRA_TRY_LET(SceneGatewayClient client, build_scene_gateway_client());
  NUVRA_TRY_LET(std::string boundary_suffix, db::random_name_suffix());
  const std::string boundary = "nuvra-scene-" + boundary_suffix + boundary_suffix;
  http::HttpRequest request =
      gateway_request(client, gateway, "POST", gateway.base + "/worldlabs/v1/worlds");
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = multipart_body(boundary, model, trimmed_title, trimmed_guidance, *picture);
  const http::HttpReply reply = http::fetch(request);
  if (!answered(reply)) return fail("{}. Run: {}", kOutcomeUnknown, run_id);
  // A 4xx is taken as a definite refusal, so the run can be closed as failed. A 408 is left out
  // because a timeout does not tell whether the gateway took the request; it falls through to the
  // JSON reader, fails there and leaves the run as it stands.
  if (reply.status >= 400 && reply.status <= 499 && reply.status != 408) {
    const std::string rejected = fmt::format("Scene gateway rejected submission ({})", reply.status);
    NUVRA_TRY_LET(auto closed,
                  set_state(run_id, "failed", bj::object{{"stage", "rejected"}}, rejected));
    (void)closed;
    return fail(rejected);
  }
  // A 5xx, an unreadable body or an answer without a usable task id returns an error from here
  // without changing the run. It stays "running" with no task id, as it does when there is no
  // reply.
  NUVRA_TRY_LET(bj::value answer, read_scene_gateway_json(reply));
  NUVRA_TRY_LET(std::string task_id, parse_scene_gateway_task_id(answer));
  return set_state(run_id, "running", bj::object{{"stage", "generating"}, {"taskId", task_id}});
}

// Moves a run forward by at most one transition per call. A run that is not "running" comes back
// as stored, with no gateway call. Errors along the way, such as a broken download, return without
// writing to the run, so its task id remains and a later poll can try again. Success is written
// last, when each resource has been imported.
Result<wc::CapabilityRunRecord> poll_scene_image_world(std::string_view project_id,
                                                       std::string_view run_id) {
  wc::CapabilityRunRecord run;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(fs::path ignored, domain::company::project_workspace_dir(c, project_id));
    (void)ignored;
    NUVRA_TRY_LET(run, load_owned_scene_world_run(c, project_id, run_id));
  }
  if (run.status != "running") return run;
  // Without a task id there is nothing to ask the gateway about: the submission was never
  // confirmed. The call reports that instead of submitting again.
  const auto stored_task = text_member(run.output, "taskId");
  if (!stored_task) return fail(std::string(kOutcomeUnknown));
  const std::string task_id(*stored_task);

  NUVRA_TRY_LET(SceneGateway gateway, resolve_scene_gateway());
  NUVRA_TRY_LET(SceneGatewayClient client, build_scene_gateway_client());
  const http::HttpReply reply =
      http::fetch(gateway_request(client, gateway, "GET", scene_world_url(gateway.base, task_id)));
  if (!answered(reply)) return fail("Scene task query failed");
  NUVRA_TRY_LET(bj::value world, read_scene_gateway_json(reply));
  NUVRA_TRY_LET(std::string answered_id, parse_scene_gateway_task_id(world));
  // Guards against storing another task's world on this run, should the gateway answer with a
  // different id than the one asked for.
  if (answered_id != task_id) return fail("Scene task identity changed");

  const auto status = text_member(world, "status");
  // Still in progress, so the record goes back unchanged and nothing is written. A missing status
  // equals none of the names compared here and ends as unknown.
  if (status == "queued" || status == "in_progress") return run;
  if (status == "failed") {
    return set_state(run.id, "failed", bj::object{{"taskId", task_id}}, "World generation failed");
  }
  if (status != "completed") return fail("Unknown scene task status");
  const auto world_id_text = text_member(world, "world_id");
  if (!world_id_text) return fail("Completed world has no id");
  const std::string world_id(*world_id_text);
  const auto calibration = read_spatial_calibration(world);
  if (!calibration) {
    // Without calibration the world cannot be placed in meters, so the run is closed before
    // anything is downloaded. The world id is kept in the output, so the run still shows which
    // world was generated.
    return set_state(run.id, "failed", bj::object{{"taskId", task_id}, {"worldId", world_id}},
                     "World was generated but lacks usable spatial calibration; no scene was "
                     "accepted");
  }
  const std::vector<std::string> keys = list_world_artifact_keys(world);
  const auto listed = [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  // The 500k splat is preferred even when the full-resolution one is listed too; the latter is
  // only the fallback. With neither, the poll fails and the run stays "running".
  const std::string visual_key =
      listed("spz-500k") ? "spz-500k" : listed("spz-full-res") ? "spz-full-res" : "";
  if (visual_key.empty()) return fail("World has no SPZ visual");

  fs::path root;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // The start of the poll only looked up the project's workspace. Writability is checked here
    // because the steps below import files under `root`; a status query alone does not need it.
    NUVRA_TRY_LET(root, domain::company::check_writable_project(c, project_id));
  }
  NUVRA_TRY_LET(std::string splat,
                download_scene_artifact(client, gateway, task_id, visual_key, kSplatBudget));
  NUVRA_TRY_LET(db::SceneSpatialResourceV2 visual,
                stage_and_import_spatial_resource(root, splat, "spz"));
  std::optional<db::SceneSpatialResourceV2> collider;
  // A world without a collider is fine, but a listed one must arrive: if its download or import
  // fails, the poll fails with it instead of succeeding without a collider. The thumbnail below
  // follows the same rule.
  if (listed("collider-glb")) {
    NUVRA_TRY_LET(std::string glb, download_scene_artifact(client, gateway, task_id,
                                                           "collider-glb", kSmallArtifactBudget));
    NUVRA_TRY_LET(collider, stage_and_import_spatial_resource(root, glb, "glb"));
  }
  // Stays JSON null when no thumbnail is listed, so the output has a `cover` key either way.
  bj::value cover = nullptr;
  if (listed("thumbnail")) {
    NUVRA_TRY_LET(std::string thumb, download_scene_artifact(client, gateway, task_id,
                                                             "thumbnail", kSmallArtifactBudget));
    NUVRA_TRY_LET(std::string png, thumbnail_png(thumb));
    NUVRA_TRY_LET(db::SceneSpatialResourceV2 staged,
                  stage_and_import_spatial_resource(root, png, "png"));
    cover = to_json_value(staged);
  }
  const auto input_model = text_member(run.input, "modelId");
  // Records where the scene came from, using the calibration numbers as read. The model is the one
  // stored at submission, so a change of the configured model in between does not alter it; the
  // literal serves only runs whose input lacks one.
  const db::SceneSpatialSourceTaskV2 source{"velkora",
                                            task_id,
                                            world_id,
                                            std::string(input_model.value_or("marble-1.1")),
                                            "worldlabs_spz_opencv",
                                            calibration->metric_scale_factor,
                                            calibration->ground_plane_offset};
  bj::object output{{"taskId", task_id},
                    {"worldId", world_id},
                    {"candidate", to_json_value(world_candidate(visual, collider, *calibration))},
                    {"cover", std::move(cover)},
                    {"sourceTask", to_json_value(source)}};
  // The candidate, cover and source are stored on the run as JSON and no scene is saved yet. That
  // happens on acceptance, where save_accepted_world parses these same records back.
  return set_state(run.id, "succeeded", std::move(output));
}

}  // namespace nuvra::commands::scene_assets
