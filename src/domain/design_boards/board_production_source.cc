// The board production source, in its fixed step order. The saved revision is read whether it
// is the board's current one or a kept one, never from an archived board.
#include "domain/design_boards/board_production_source.h"
#include "domain/design_boards/board_json_access.h"

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_scene_check.h"
#include "domain/design_boards/scene_bindings.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "storage/app_database.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

using json_access::at;
using json_access::is_text;
using json_access::node_by_id;

namespace {

// Turns a request's reference to a saved board into a record of what the media job was made from,
// or checks a record the request already carries. Building proves the saved text against its id,
// revision and digest, finds the generation node and its scene, and gathers the assets, capture,
// recording and frozen bindings from that one document. The finished record is written to JSON and
// put through the same parsing and verification that a carried record gets, so both ways in meet
// one set of limits. Parsing judges the record by itself, while verification also reads the stored
// assets. The request is changed only after the last check has passed.
constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;
// Measured on the record as json::write renders it, not on the text it arrived in, so spacing in
// the caller's JSON does not count.
constexpr std::size_t kSourceByteLimit = 32768;

// Used both when a record is built and when it is parsed, so a record made for one capability does
// not pass under the other: a shot_document record offered for image.generate fails the scope
// check.
std::string expected_kind(std::string_view capability) {
  if (capability == "video.generate") return "shot_document";
  if (capability == "image.generate") return "keyframe_capture";
  return "";
}

// Upper-case digits are refused as well, because digests are compared as plain text and one digest
// must have one spelling.
bool lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The id check comes first and gives its own error; the trim comparison then refuses an id with
// outer blanks, such as " b", instead of quietly storing or matching the trimmed form. The
// caller's message is used only for that second case.
Status check_stored_id(const std::string& id, std::string_view message) {
  NUVRA_TRY(check_design_board_id(bj::value(id)));
  if (trim(id) != id) return fail(std::string(message));
  return ok();
}

// Both sides are compared in canonical form, so two spellings of one path match. An input that has
// no canonical path is passed over and does not stop the search.
bool is_submitted(const fs::path& canonical, const std::vector<std::string>& inputs) {
  for (const auto& input : inputs) {
    if (auto c = canonical_path(fs::path(input)); c && *c == canonical) return true;
  }
  return false;
}

// Returns the document text first and its stored digest second; nothing is verified here, so the
// caller must compare the two before using the text.
Result<std::pair<std::string, std::string>> read_saved_board(storage::Connection& c,
                                                             std::string_view project_id,
                                                             const MediaPrevisSourceRef& ref) {
  // The first half matches the board's current revision and the second a kept one, joined back to
  // the board so that archiving it hides its old revisions too. LIMIT 1 leaves a single row even
  // if the same revision is found in both halves.
  NUVRA_TRY_LET(
      auto s,
      c.prepare("SELECT document_json,document_sha256 FROM design_boards WHERE project_id=?1 AND "
                "id=?2 AND revision=?3 AND archived_at IS NULL\n"
                "         UNION ALL SELECT r.document_json,r.document_sha256 FROM "
                "design_board_revisions r\n"
                "         JOIN design_boards b ON b.id=r.board_id AND b.project_id=r.project_id\n"
                "         WHERE r.project_id=?1 AND r.board_id=?2 AND r.revision=?3 AND "
                "b.archived_at IS NULL LIMIT 1"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, ref.board_id));
  NUVRA_TRY(s.bind_int64(3, ref.board_revision));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow) return fail("Saved Board source revision unavailable");
  return std::pair<std::string, std::string>{s.column_text(0), s.column_text(1)};
}

// The text of the scene that `node`, a node of the saved `document` parsed from `text`, holds for
// the capability; none when it cannot be found.
std::optional<std::string_view> saved_scene_text(std::string_view text, const bj::value& document,
                                                 const bj::value& node,
                                                 std::string_view capability_id) {
  // The caller must have checked that nodes is an array, since as_array throws otherwise.
  const bj::array& nodes = at(document, "nodes").as_array();
  // The index comes from pointer subtraction, so the node must be a reference into this very
  // document's nodes array; a copy of the node would make the subtraction undefined.
  const std::optional<std::string_view> node_text = json::element_text_at(
      json::member_text(text, "nodes"), static_cast<std::size_t>(&node - nodes.data()));
  if (capability_id == "video.generate") {
    return json::member_text_at(node_text, {"data", "request", "shotPrevis"});
  }
  return json::member_text_at(node_text, {"data", "previsSource", "scene"});
}

// A missing or non-integer number becomes 0 here and is not reported; the timeline check in
// parse_production_source judges the result once the record is written.
PrevisRecording recording_of(const bj::value& scene) {
  PrevisRecording r;
  const auto& timeline = at(scene, "timeline");
  r.fps = static_cast<std::uint32_t>(board_integer(&at(timeline, "fps")).value_or(0));
  r.duration_frames =
      static_cast<std::uint32_t>(board_integer(&at(timeline, "durationFrames")).value_or(0));
  if (const auto* cuts = at(timeline, "cameraCuts").if_array()) {
    for (const auto& cut : *cuts) {
      r.cuts.push_back(static_cast<std::uint32_t>(board_integer(&at(cut, "frame")).value_or(0)));
    }
  }
  return r;
}

// The first recorded previs take feeding the node that the request also submits.
const bj::value* recording_source(const bj::value& document, std::string_view node_id,
                                  const std::vector<std::string>& inputs) {
  const auto* edges = at(document, "edges").if_array();
  if (edges == nullptr) return nullptr;
  for (const auto& edge : *edges) {
    // The edge has to be an input edge that ends at this node; other edges of the board say
    // nothing about this job.
    if (!is_text(at(edge, "kind"), "input") || !is_text(at(edge, "target"), node_id)) continue;
    const auto& role = at(edge, "inputRole");
    // An edge without a text role still counts; only a role that names something other than a
    // reference video rules the edge out.
    if (role.is_string() && role.as_string() != "reference_video") continue;
    const bj::value* source = node_by_id(document, at(edge, "source"));
    if (source == nullptr) continue;
    const auto& data = at(*source, "data");
    if (!is_text(at(*source, "type"), "reference") || !is_text(at(data, "kind"), "video") ||
        !is_text(at(at(at(data, "previsSource"), "capture"), "kind"), "recording") ||
        !at(data, "path").is_string()) {
      continue;
    }
    // A take whose file has no canonical path is skipped, and the search goes on to the next edge.
    // With no submitted inputs no take can match, and the record is then built without a
    // recording.
    const auto canonical = canonical_path(std::string(at(data, "path").as_string()));
    if (canonical && is_submitted(*canonical, inputs)) return source;
  }
  return nullptr;
}

}  // namespace

// The result is inverted: true means refuse. A recording on anything but a shot document is
// refused whatever its timeline holds, because the kind is tested first.
bool check_recording_timeline(const std::optional<PrevisRecording>& recording,
                              std::string_view source_kind) {
  if (!recording) return false;
  return source_kind != "shot_document" ||
         !video_records::check_previs_recording_timeline(*recording);
}

Result<BoardProductionSource> parse_production_source(const bj::value& record,
                                                      std::string_view project_id,
                                                      std::string_view capability_id) {
  // Size is tested before the record is read into its struct, so an oversized record gets this
  // error even when its fields are wrong too.
  if (json::write(record).size() > kSourceByteLimit) {
    return fail("Previs production source exceeds limits");
  }
  auto read = from_json_value<BoardProductionSource>(record);
  if (!read) return fail("Invalid previs production source");
  BoardProductionSource s = std::move(*read);
  for (const std::string* id :
       {&s.project_id, &s.board_id, &s.generation_node_id, &s.shot_node_id}) {
    NUVRA_TRY(check_stored_id(*id, "Invalid previs source id"));
  }
  const std::string kind = expected_kind(capability_id);
  // The sign tests stand before the casts because a negative revision cast to unsigned would turn
  // into a huge number. The upper bound is 2^53 - 1, the last integer up to which a double holds
  // each whole number exactly. A board may be at revision 0, but a scene must be at 1 or above,
  // and 130 resources is the most that passes.
  if ((s.schema_version != 1 && s.schema_version != 2) || s.project_id != project_id ||
      s.source_kind != kind || s.board_revision < 0 ||
      static_cast<std::uint64_t>(s.board_revision) > kMaxSafeInteger || s.scene_revision < 1 ||
      static_cast<std::uint64_t>(s.scene_revision) > kMaxSafeInteger ||
      !lower_hex_64(s.scene_digest) || s.resources.size() > 130) {
    return fail("Invalid previs production source scope or version");
  }
  if (check_recording_timeline(s.recording, kind)) return fail("Invalid previs recording timeline");
  for (const auto& r : s.resources) NUVRA_TRY(verify_scene_asset_digest(r));
  // The schema version and the frozen assets go together: version 1 must not carry them and
  // version 2 must, so a reader can tell from the version alone what to expect.
  if (s.schema_version == 1) {
    if (s.scene_assets) return fail("Unexpected v1 Scene source");
  } else {
    if (!s.scene_assets) return fail("Missing frozen Scene assets");
    // No scene is handed over because a stored record holds only the scene's digest. The builder
    // makes the same call with the scene itself.
    NUVRA_TRY_LET(FrozenSceneAssetBinding frozen,
                  parse_frozen_scene_assets(*s.scene_assets, project_id, nullptr));
    if (const auto* legacy = std::get_if<FrozenLegacySceneAsset>(&frozen)) {
      // A legacy binding names one asset file, which must also be listed in resources, since that
      // list is what verification walks to read the stored files.
      if (std::find(s.resources.begin(), s.resources.end(), legacy->resource) ==
          s.resources.end()) {
        return fail("Frozen Scene resource is missing");
      }
    }
  }
  if (kind == "keyframe_capture") {
    if (!s.capture) return fail("Missing previs capture");
    const auto& c = *s.capture;
    NUVRA_TRY(check_stored_id(c.camera_id, "Invalid previs capture camera id"));
    // The size test must come before times[0] is read. The finite test is needed because NaN
    // compares false with both bounds and would slip through; times from 0 to 3600 pass, both ends
    // included.
    if (c.kind != "keyframe" || c.times.size() != 1 || !std::isfinite(c.times[0]) ||
        c.times[0] < 0 || c.times[0] > 3600 || c.cameras.size() != 1) {
      return fail("Invalid previs capture");
    }
    const Camera& cam = c.cameras[0];
    // The flag gathers each number of the camera first, so the range tests below are not fooled by
    // NaN. A field of view from 15 to 100 and a roll from -45 to 45 pass; no roll at all is fine.
    bool finite = std::isfinite(cam.fov);
    for (double v : cam.position) finite = finite && std::isfinite(v);
    for (double v : cam.target) finite = finite && std::isfinite(v);
    if (cam.roll) finite = finite && std::isfinite(*cam.roll);
    if (!finite || cam.fov < 15 || cam.fov > 100 || (cam.roll && std::fabs(*cam.roll) > 45)) {
      return fail("Invalid previs capture camera");
    }
  } else if (s.capture || s.shot_node_id != s.generation_node_id) {
    return fail("Invalid shot document source");
  }
  return s;
}

// Does not compare the record with the board it names; it checks the record's own limits and that
// its assets still read back from the project.
Status verify_stored_production_source(const bj::value& record, std::string_view project_id,
                                       std::string_view capability_id) {
  NUVRA_TRY_LET(fs::path root, resolve_design_board_project_root(project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(BoardProductionSource s,
                parse_production_source(record, project_id, capability_id));
  // Runs after parsing, which has checked each reference with verify_scene_asset_digest, so no
  // file is opened for a reference that failed there.
  for (const auto& r : s.resources) NUVRA_TRY(read_stored_previs_asset(root, r));
  if (s.scene_assets) {
    NUVRA_TRY(verify_frozen_scene_assets(c, project_id, root, *s.scene_assets, nullptr));
  }
  return ok();
}

// A request with neither a reference nor a record passes untouched, even without a project. On
// failure production_source keeps what it held on entry.
Status resolve_board_production_source(BoardProductionRequest& request) {
  if (!request.previs_source_ref && !request.production_source) return ok();
  if (!request.project_id || is_blank(*request.project_id)) {
    return fail("Previs production source requires an explicit project");
  }
  if (request.production_source) {
    if (request.previs_source_ref) return fail("Conflicting previs production sources");
    return verify_stored_production_source(*request.production_source, *request.project_id,
                                           request.capability_id);
  }
  const auto& inputs = request.submitted_inputs;
  NUVRA_TRY_LET(std::string project_id, check_design_board_project(*request.project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  const MediaPrevisSourceRef& ref = *request.previs_source_ref;
  NUVRA_TRY(check_design_board_id(bj::value(ref.board_id)));
  NUVRA_TRY(check_design_board_id(bj::value(ref.generation_node_id)));
  // The sign test shields the cast, as a negative revision would otherwise wrap to a large
  // unsigned value.
  if (ref.board_revision < 0 || static_cast<std::uint64_t>(ref.board_revision) > kMaxSafeInteger) {
    return fail("Invalid Board source revision");
  }
  NUVRA_TRY_LET(auto saved, read_saved_board(c, project_id, ref));
  auto parsed = json::parse(saved.first);
  if (!parsed) return fail("Invalid saved Board source");
  // The node, data and scene used below point into this value, so it must stay alive and unmoved
  // until the function returns.
  const bj::value document = std::move(*parsed);
  const auto revision = board_integer(&at(document, "revision"));
  // The row was found by its columns, so the id and revision inside the text are compared as well.
  // The digest is computed from the parsed document, and all three must agree before anything in
  // it is used.
  if (!is_text(at(document, "id"), ref.board_id) || !revision || *revision != ref.board_revision ||
      design_board_document_digest(document) != saved.second) {
    return fail("Saved Board source integrity mismatch");
  }
  NUVRA_TRY(validate_board_document(document, project_id));
  if (!at(document, "nodes").is_array()) return fail("Invalid Board source nodes");
  const bj::value* node = node_by_id(document, bj::value(ref.generation_node_id));
  if (node == nullptr) return fail("Board generation source unavailable");
  const auto& data = at(*node, "data");
  if (!is_text(at(*node, "type"), "generation") ||
      !is_text(at(at(data, "request"), "capabilityId"), request.capability_id)) {
    return fail("Board generation source capability mismatch");
  }
  // A bound slot's asset reference is read from the saved text when that names a key twice.
  NUVRA_TRY_LET(auto frozen_binding,
                freeze_scene_binding(document, ref.generation_node_id,
                                     json::names_a_key_twice(saved.first)
                                         ? std::optional<std::string_view>(saved.first)
                                         : std::nullopt));

  const bj::value* scene = nullptr;
  std::string shot_node_id;
  std::optional<PrevisCapture> capture;
  const std::string kind = expected_kind(request.capability_id);
  if (request.capability_id == "video.generate") {
    scene = &at(at(data, "request"), "shotPrevis");
    NUVRA_TRY(validate_scene(*scene));
    shot_node_id = ref.generation_node_id;
  } else if (request.capability_id == "image.generate") {
    const auto& source = at(data, "previsSource");
    NUVRA_TRY(validate_previs_source(source));
    scene = &at(source, "scene");
    // The digest stored beside the scene is recomputed, so a scene edited after it was frozen no
    // longer matches.
    if (!is_text(at(source, "sceneDigest"), previs_scene_digest(*scene))) {
      return fail("Missing or invalid frozen scene digest");
    }
    bool matched = false;
    // The loop goes on after a match on purpose: a later composition image whose path cannot be
    // resolved still refuses the request. A source node without a text path is skipped instead. A
    // document with no edges leaves matched false and is refused below.
    if (const auto* edges = at(document, "edges").if_array()) {
      for (const auto& edge : *edges) {
        if (!shared_helpers::is_composition_input_reference(edge, ref.generation_node_id)) {
          continue;
        }
        const bj::value* source_node = node_by_id(document, at(edge, "source"));
        if (source_node == nullptr || !at(at(*source_node, "data"), "path").is_string()) continue;
        auto canonical =
            canonical_path(std::string(at(at(*source_node, "data"), "path").as_string()));
        if (!canonical) return fail("Previs composition image unavailable");
        matched = matched || is_submitted(*canonical, inputs);
      }
    }
    if (!matched) return fail("Frozen previs composition image is not a submitted input");
    shot_node_id = std::string(at(source, "targetNodeId").as_string());
    auto read_capture = from_json_value<PrevisCapture>(at(source, "capture"));
    if (!read_capture) return fail("Invalid previs capture");
    capture = std::move(*read_capture);
  } else {
    return fail("Unsupported previs production capability");
  }
  const auto version = board_integer(&at(*scene, "version"));
  if (!version || *version != 3) return fail("Previs production source requires scene v3");

  BoardProductionSource record;
  record.project_id = at(document, "projectId").is_string()
                          ? std::string(at(document, "projectId").as_string())
                          : std::string();
  record.board_id = ref.board_id;
  record.board_revision = ref.board_revision;
  record.generation_node_id = ref.generation_node_id;
  record.shot_node_id = shot_node_id;
  record.source_kind = kind;
  // A missing or negative scene revision becomes 0, which parsing then refuses because it asks for
  // at least 1.
  record.scene_revision =
      std::max<std::int64_t>(0, board_integer(&at(*scene, "revision")).value_or(0));
  record.scene_digest = previs_scene_digest(*scene);
  // The scene is a free member of the saved document, which kept only the last value of a key
  // named twice: its asset references are read from the document's text then.
  const std::optional<std::string_view> scene_text =
      json::names_a_key_twice(saved.first)
          ? saved_scene_text(saved.first, document, *node, request.capability_id)
          : std::nullopt;
  NUVRA_TRY_ASSIGN(record.resources, scene_text ? collect_previs_asset_refs(*scene, *scene_text)
                                                : collect_previs_asset_refs(*scene));
  if (request.capability_id == "video.generate") {
    // Finding no take is not an error; the recording is then left out of the written record.
    if (const bj::value* take = recording_source(document, ref.generation_node_id, inputs)) {
      const auto& take_source = at(at(*take, "data"), "previsSource");
      NUVRA_TRY(validate_previs_source(take_source));
      // The take must have been made from the scene the node holds now. If the digests differ, the
      // message tells the user that the previs has changed and has to be recorded and connected
      // again.
      if (!is_text(at(take_source, "sceneDigest"), record.scene_digest)) {
        return fail("预演已变化，请重新录制并连接参考视频。");
      }
      // Taken from the node's own scene, which the digest match above has just tied to the take.
      record.recording = recording_of(*scene);
    }
  }
  // Video uses the binding frozen from the document in this call, while an image reuses the one
  // kept with its previs source when it was captured, if there is one.
  std::optional<bj::value> frozen =
      request.capability_id == "video.generate"
          ? frozen_binding
          : (at(data, "previsSource").as_object().contains("sceneAssets")
                 ? std::optional<bj::value>(at(at(data, "previsSource"), "sceneAssets"))
                 : std::nullopt);
  if (frozen) {
    // Asked here as well as below because the next call needs the project id, which was left empty
    // above if the document had none.
    if (!at(document, "projectId").is_string()) return fail("Missing Board project");
    NUVRA_TRY(parse_frozen_scene_assets(*frozen, record.project_id, scene));
    // Must be raised together with setting scene_assets, or parsing refuses the record in either
    // direction.
    record.schema_version = 2;
    record.scene_assets = std::move(frozen);
  }
  record.capture = std::move(capture);
  if (!at(document, "projectId").is_string()) return fail("Missing Board project");
  const bj::value written = nuvra::to_json_value(record);
  // Parses the written JSON and not the struct, so the form that gets stored is the form that was
  // checked.
  NUVRA_TRY(parse_production_source(written, record.project_id, request.capability_id));
  if (record.scene_assets) {
    // The scene is passed here, which the verification after it cannot do, so this is the last
    // step that sees the bindings and the scene together.
    NUVRA_TRY(verify_frozen_scene_assets(c, project_id, project.workspace_root,
                                         *record.scene_assets, scene));
  }
  // Uses the request's project id where the parse above used the document's, so a document that
  // names another project fails here at the latest.
  NUVRA_TRY(verify_stored_production_source(written, project_id, request.capability_id));
  // Set last so that no failure leaves a half-checked record behind. The reference stays set too,
  // so resolving the same request again would report conflicting sources; a later check has to
  // carry the record alone.
  request.production_source = written;
  return ok();
}

}  // namespace nuvra::domain::design_boards
