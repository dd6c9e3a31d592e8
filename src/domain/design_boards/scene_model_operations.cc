// Operations are read against a per-kind field table, so the model's answer is refused as a
// whole on any shape fault; the rules after that run per kind in their fixed order.
#include "domain/design_boards/scene_model_operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

enum class FieldType { kText, kPosition, kNumber, kFrame, kJoints, kCurls };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool optional = false;
};

struct KindSpec {
  std::string_view kind;
  std::vector<FieldSpec> fields;
};

constexpr auto T = FieldType::kText;
constexpr auto P = FieldType::kPosition;
constexpr auto N = FieldType::kNumber;
constexpr auto F = FieldType::kFrame;

const std::vector<KindSpec>& kind_specs() {
  static const std::vector<KindSpec> kSpecs = {
      {"addActor", {{"modelId", T}, {"bodyType", T, true}, {"poseId", T, true}, {"name", T},
                    {"position", P}}},
      {"addProp", {{"objectId", T}, {"name", T}, {"position", P}}},
      {"addCamera", {{"name", T}, {"position", P}, {"target", P}, {"fov", N}}},
      {"addCameraPreset", {{"presetId", T}, {"name", T}, {"actorId", T, true}}},
      {"setActorPose", {{"actorId", T}, {"poseId", T}}},
      {"setActorBodyType", {{"actorId", T}, {"bodyType", T}}},
      {"moveActor", {{"actorId", T}, {"position", P}}},
      {"linePath", {{"actorId", T}, {"to", P}, {"startFrame", F, true}, {"endFrame", F}}},
      {"hopPath", {{"actorId", T}, {"to", P}, {"endFrame", F}, {"hops", F}}},
      {"addActionClip", {{"actorId", T}, {"action", T}, {"startFrame", F}, {"endFrame", F},
                         {"side", T, true}}},
      {"setJoints", {{"actorId", T}, {"joints", FieldType::kJoints}}},
      {"setHandShape", {{"actorId", T}, {"hand", T}, {"shape", T}}},
      {"lookAt", {{"actorId", T}, {"targetId", T, true}, {"position", P, true}}},
      {"reachTo", {{"actorId", T}, {"limb", T}, {"targetId", T, true}, {"position", P, true}}},
      {"setPoseLayer", {{"actorId", T}, {"poseId", T}, {"layer", T}}},
      {"setFingers", {{"actorId", T}, {"hand", T}, {"curls", FieldType::kCurls}}},
      {"sitOn", {{"actorId", T}, {"targetId", T}}},
      {"faceTowards", {{"actorId", T}, {"targetId", T, true}, {"position", P, true}}},
      {"pointAt", {{"actorId", T}, {"hand", T}, {"targetId", T, true}, {"position", P, true}}},
  };
  return kSpecs;
}

struct JointValue {
  std::string_view name;
  int low, high;
  std::string_view meaning;
};
struct Joint {
  std::string_view name;
  std::vector<JointValue> values;
};

const std::vector<Joint>& joint_table() {
  static const std::string_view kRaise =
      "0 arm hangs at the side, 90 level, 180 straight up; omitted means 75";
  static const std::string_view kForward =
      "direction of the raise: 0 out to the side, 90 straight ahead, negative behind";
  static const std::vector<Joint> kJoints = {
      {"waist", {{"lean", -30, 60, "forward +"}, {"side", -35, 35, "bend to own left +"},
                 {"twist", -45, 45, "turn to own left +"}}},
      {"chest", {{"lean", -20, 30, "forward +"}, {"side", -20, 20, "bend to own left +"},
                 {"twist", -30, 30, "turn to own left +"}}},
      {"neck", {{"nod", -30, 40, "look down +"}, {"turn", -50, 50, "turn to own left +"},
                {"tilt", -25, 25, "tilt to own left +"}}},
      {"head", {{"nod", -35, 40, "look down +"}, {"turn", -60, 60, "turn to own left +"},
                {"tilt", -30, 30, "tilt to own left +"}}},
      {"shoulder_l", {{"raise", 0, 180, kRaise}, {"forward", -40, 135, kForward},
                      {"twist", -80, 80, "rotate the arm outward +"}}},
      {"shoulder_r", {{"raise", 0, 180, kRaise}, {"forward", -40, 135, kForward},
                      {"twist", -80, 80, "rotate the arm outward +"}}},
      {"elbow_l", {{"bend", 0, 150, "bend the elbow"}, {"twist", -80, 80, "forearm twist"}}},
      {"elbow_r", {{"bend", 0, 150, "bend the elbow"}, {"twist", -80, 80, "forearm twist"}}},
      {"wrist_l", {{"bend", -70, 80, "toward the palm +"},
                   {"side", -25, 35, "toward the little finger +"}}},
      {"wrist_r", {{"bend", -70, 80, "toward the palm +"},
                   {"side", -25, 35, "toward the little finger +"}}},
      {"hip_l", {{"lift", -30, 125, "thigh forward +"}, {"spread", -20, 60, "leg out to the side +"},
                 {"twist", -40, 40, "rotate the leg outward +"}}},
      {"hip_r", {{"lift", -30, 125, "thigh forward +"}, {"spread", -20, 60, "leg out to the side +"},
                 {"twist", -40, 40, "rotate the leg outward +"}}},
      {"knee_l", {{"bend", 0, 150, "bend the knee"}}},
      {"knee_r", {{"bend", 0, 150, "bend the knee"}}},
      {"ankle_l", {{"point", -25, 45, "toes down +"}}},
      {"ankle_r", {{"point", -25, 45, "toes down +"}}},
  };
  return kJoints;
}

const Joint* find_joint(std::string_view name) {
  for (const Joint& j : joint_table()) {
    if (j.name == name) return &j;
  }
  return nullptr;
}

bj::array text_list(std::span<const std::string_view> values) {
  bj::array out;
  for (std::string_view v : values) out.emplace_back(v);
  return out;
}

std::optional<std::uint64_t> unsigned_of(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

Result<bj::value> read_field(const bj::value& v, FieldType type, std::string_view name) {
  const auto refuse = [&] { return fail("invalid type for `{}`", name); };
  switch (type) {
    case FieldType::kText:
      if (!v.is_string()) return refuse();
      return v;
    case FieldType::kNumber: {
      auto n = json_number(&v);
      if (!n) return refuse();
      return bj::value(*n);
    }
    case FieldType::kFrame: {
      auto n = unsigned_of(v);
      if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return refuse();
      return bj::value(*n);
    }
    case FieldType::kPosition: {
      const auto* a = v.if_array();
      if (a == nullptr || a->size() != 3) return refuse();
      bj::array out;
      for (const auto& e : *a) {
        auto n = json_number(&e);
        if (!n) return refuse();
        out.emplace_back(*n);
      }
      return bj::value(std::move(out));
    }
    case FieldType::kCurls: {
      const auto* o = v.if_object();
      if (o == nullptr) return refuse();
      bj::object out;
      for (const auto& [k, e] : *o) {
        auto n = json_number(&e);
        if (!n) return refuse();
        out[k] = *n;
      }
      return bj::value(std::move(out));
    }
    case FieldType::kJoints: {
      const auto* o = v.if_object();
      if (o == nullptr) return refuse();
      bj::object out;
      for (const auto& [joint, values] : *o) {
        const auto* inner = values.if_object();
        if (inner == nullptr) return refuse();
        bj::object degrees;
        for (const auto& [k, e] : *inner) {
          auto n = json_number(&e);
          if (!n) return refuse();
          degrees[k] = *n;
        }
        out[joint] = std::move(degrees);
      }
      return bj::value(std::move(out));
    }
  }
  return refuse();
}

Result<ModelOperation> read_operation(const bj::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return fail("operation is not an object");
  const auto* kind = o->if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return fail("operation has no kind");
  const auto& specs = kind_specs();
  auto spec = std::find_if(specs.begin(), specs.end(),
                           [&](const KindSpec& s) { return s.kind == kind->get_string(); });
  if (spec == specs.end()) return fail("unknown operation kind `{}`", kind->get_string());
  ModelOperation op;
  op.kind = std::string(spec->kind);
  for (const auto& [key, value] : *o) {
    if (key == "kind") continue;
    auto field = std::find_if(spec->fields.begin(), spec->fields.end(),
                              [&](const FieldSpec& f) { return f.name == key; });
    if (field == spec->fields.end()) return fail("unknown field `{}`", std::string_view(key));
  }
  for (const FieldSpec& f : spec->fields) {
    const auto* value = o->if_contains(f.name);
    if (value == nullptr) {
      if (f.optional) continue;
      return fail("missing field `{}`", f.name);
    }
    NUVRA_TRY_LET(bj::value read, read_field(*value, f.type, f.name));
    op.fields[f.name] = std::move(read);
  }
  return op;
}

const bj::value* get(const ModelOperation& op, std::string_view key) {
  return op.fields.if_contains(key);
}

std::string_view text(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::uint64_t frame(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return v != nullptr ? unsigned_of(*v).value_or(0) : 0;
}

Status need(bool ok, std::string_view what) {
  if (ok) return nuvra::ok();
  return fail("Invalid {}", what);
}

bool is_position(const bj::value* v) {
  if (v == nullptr || !v->is_array() || v->get_array().size() != 3) return false;
  return std::all_of(v->get_array().begin(), v->get_array().end(), [](const bj::value& e) {
    auto n = json_number(&e);
    return n && std::isfinite(*n) && std::fabs(*n) <= 20;
  });
}

Status check_id(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return need(v != nullptr && v->is_string() && is_proposal_text(v->get_string(), 128), key);
}

Status check_name(const ModelOperation& op) {
  return need(is_proposal_text(text(op, "name"), 120), "name");
}

Status check_choice(const ModelOperation& op, std::string_view key,
                    std::span<const std::string_view> vocabulary) {
  return need(scene_vocabulary_has(vocabulary, text(op, key)), key);
}

Status check_target(const ModelOperation& op) {
  if (get(op, "targetId") == nullptr) return need(is_position(get(op, "position")), "target");
  if (get(op, "position") != nullptr) return fail("Invalid target");
  return check_id(op, "targetId");
}

constexpr std::array<std::string_view, 2> kActorModels = {"builtin:mannequin-female",
                                                          "builtin:mannequin-male"};
constexpr std::array<std::string_view, 3> kHands = {"left", "right", "both"};
constexpr std::array<std::string_view, 2> kSides = {"left", "right"};

Status check_joints(const bj::value* v) {
  const auto* joints = v != nullptr ? v->if_object() : nullptr;
  if (joints == nullptr || joints->empty() || joints->size() > 16) return fail("Invalid joints");
  for (const auto& [name, values] : *joints) {
    const Joint* joint = find_joint(name);
    const auto* degrees = values.if_object();
    if (joint == nullptr || degrees == nullptr || degrees->empty()) return fail("Invalid joints");
    for (const auto& [value_name, number] : *degrees) {
      const bool known = std::any_of(joint->values.begin(), joint->values.end(),
                                     [&](const JointValue& jv) { return jv.name == value_name; });
      auto n = json_number(&number);
      if (!known || !n || !std::isfinite(*n) || std::fabs(*n) > 180) return fail("Invalid joints");
    }
  }
  return ok();
}

Status check_curls(const bj::value* v) {
  const auto* curls = v != nullptr ? v->if_object() : nullptr;
  if (curls == nullptr || curls->empty()) return fail("Invalid curls");
  for (const auto& [finger, number] : *curls) {
    auto n = json_number(&number);
    if (!scene_vocabulary_has(kSceneFingers, finger) || !n || !std::isfinite(*n) || *n < -50 ||
        *n > 150) {
      return fail("Invalid curls");
    }
  }
  return ok();
}

}  // namespace

bool scene_vocabulary_has(std::span<const std::string_view> vocabulary, std::string_view value) {
  return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

bool is_proposal_text(std::string_view value, std::size_t max_chars) {
  if (!is_valid_utf8(value) || is_blank(value)) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = next_utf8_scalar(value, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    ++count;
  }
  return count <= max_chars;
}

bj::object build_available_catalog() {
  bj::object joints;
  for (const Joint& joint : joint_table()) {
    bj::object values;
    for (const JointValue& v : joint.values) {
      values[v.name] = bj::object{{"meaning", v.meaning}, {"range", bj::array{v.low, v.high}}};
    }
    joints[joint.name] = std::move(values);
  }
  return bj::object{
      {"actionKinds", text_list(kSceneActionKinds)},
      {"bodyTypes", text_list(kSceneBodyTypes)},
      {"cameraPresetIds", text_list(kSceneCameraPresetIds)},
      {"fingers", text_list(kSceneFingers)},
      {"handShapes", text_list(kSceneHandShapes)},
      {"joints", std::move(joints)},
      {"limbs", text_list(kSceneLimbs)},
      {"objectIds", text_list(kSceneObjectIds)},
      {"objectTopHeights", bj::object{{"chair", 0.9},
                                      {"chairSeat", 0.45},
                                      {"stool", 0.48},
                                      {"sofaSeat", 0.45},
                                      {"table", 0.75},
                                      {"desk", 0.75},
                                      {"bed", 0.65}}},
      {"poseIds", text_list(kScenePoseIds)},
      {"poseLayers", text_list(kScenePoseLayers)},
      {"seatObjectIds", text_list(kSceneSeatObjectIds)},
  };
}

Result<ModelProposal> read_model_proposal(const bj::value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return fail("proposal is not an object");
  for (const auto& [key, member] : *o) {
    if (key != "baseRevision" && key != "summary" && key != "operations") {
      return fail("unknown field `{}`", std::string_view(key));
    }
  }
  const auto* revision = o->if_contains("baseRevision");
  const auto* summary = o->if_contains("summary");
  const auto* operations = o->if_contains("operations");
  if (revision == nullptr || summary == nullptr || operations == nullptr) {
    return fail("missing proposal field");
  }
  auto base = unsigned_of(*revision);
  if (!base || !summary->is_string() || !operations->is_array()) {
    return fail("invalid proposal field type");
  }
  ModelProposal proposal;
  proposal.base_revision = *base;
  proposal.summary = std::string(summary->get_string());
  for (const auto& op : operations->get_array()) {
    NUVRA_TRY_LET(ModelOperation read, read_operation(op));
    proposal.operations.push_back(std::move(read));
  }
  return proposal;
}

Status check_model_operation(const ModelOperation& op, std::uint32_t duration_frames) {
  const std::string_view k = op.kind;
  if (k == "addActor") {
    NUVRA_TRY(check_choice(op, "modelId", kActorModels));
    NUVRA_TRY(check_name(op));
    if (get(op, "bodyType")) NUVRA_TRY(check_choice(op, "bodyType", kSceneBodyTypes));
    if (get(op, "poseId")) NUVRA_TRY(check_choice(op, "poseId", kScenePoseIds));
    return need(is_position(get(op, "position")), "position");
  }
  if (k == "addProp") {
    NUVRA_TRY(check_choice(op, "objectId", kSceneObjectIds));
    NUVRA_TRY(check_name(op));
    return need(is_position(get(op, "position")), "position");
  }
  if (k == "addCamera") {
    NUVRA_TRY(check_name(op));
    NUVRA_TRY(need(is_position(get(op, "position")), "position"));
    NUVRA_TRY(need(is_position(get(op, "target")), "target"));
    const auto fov = json_number(get(op, "fov"));
    return need(fov && std::isfinite(*fov) && *fov >= 15 && *fov <= 100, "fov");
  }
  if (k == "addCameraPreset") {
    NUVRA_TRY(check_choice(op, "presetId", kSceneCameraPresetIds));
    NUVRA_TRY(check_name(op));
    if (get(op, "actorId")) NUVRA_TRY(check_id(op, "actorId"));
    return ok();
  }
  // Every other kind names its actor first, except a clip, whose side comes first.
  if (k == "addActionClip" && get(op, "side")) NUVRA_TRY(check_choice(op, "side", kSides));
  NUVRA_TRY(check_id(op, "actorId"));
  if (k == "setActorPose") return check_choice(op, "poseId", kScenePoseIds);
  if (k == "setActorBodyType") return check_choice(op, "bodyType", kSceneBodyTypes);
  if (k == "moveActor") return need(is_position(get(op, "position")), "position");
  if (k == "linePath") {
    NUVRA_TRY(need(is_position(get(op, "to")), "to"));
    const std::uint64_t end = frame(op, "endFrame");
    return need(frame(op, "startFrame") < end && end <= duration_frames, "frames");
  }
  if (k == "hopPath") {
    NUVRA_TRY(need(is_position(get(op, "to")), "to"));
    const std::uint64_t hops = frame(op, "hops");
    NUVRA_TRY(need(hops >= 1 && hops <= 6, "hops"));
    const std::uint64_t end = frame(op, "endFrame");
    return need(8 * hops <= end && end <= duration_frames, "frames");
  }
  if (k == "addActionClip") {
    NUVRA_TRY(check_choice(op, "action", kSceneActionKinds));
    const std::uint64_t end = frame(op, "endFrame");
    NUVRA_TRY(need(end <= duration_frames, "frames"));
    const std::string_view action = text(op, "action");
    const std::uint64_t least = (action == "walk" || action == "run") ? 4 : 8;
    const std::uint64_t minimum =
        std::min<std::uint64_t>(frame(op, "startFrame") + least,
                                std::numeric_limits<std::uint32_t>::max());
    return need(end >= minimum, "frames");
  }
  if (k == "setJoints") return check_joints(get(op, "joints"));
  if (k == "setHandShape") {
    NUVRA_TRY(check_choice(op, "hand", kHands));
    return check_choice(op, "shape", kSceneHandShapes);
  }
  if (k == "lookAt" || k == "faceTowards") return check_target(op);
  if (k == "reachTo") {
    NUVRA_TRY(check_choice(op, "limb", kSceneLimbs));
    return check_target(op);
  }
  if (k == "setPoseLayer") {
    NUVRA_TRY(check_choice(op, "poseId", kScenePoseIds));
    return check_choice(op, "layer", kScenePoseLayers);
  }
  if (k == "setFingers") {
    NUVRA_TRY(check_choice(op, "hand", kHands));
    return check_curls(get(op, "curls"));
  }
  if (k == "sitOn") return check_id(op, "targetId");
  if (k == "pointAt") {
    NUVRA_TRY(check_choice(op, "hand", kSides));
    return check_target(op);
  }
  return fail("Invalid operation kind");
}

Result<bj::value> model_proposal_to_json(const ModelProposal& proposal) {
  bj::array operations;
  for (const ModelOperation& op : proposal.operations) {
    if (op.fields.contains("kind")) return fail("Invalid model proposal");
    bj::object o = op.fields;
    o["kind"] = op.kind;
    operations.emplace_back(std::move(o));
  }
  // Through the writer and back, so the members stand in ascending key order.
  bj::object out{{"baseRevision", proposal.base_revision},
                 {"operations", std::move(operations)},
                 {"summary", proposal.summary}};
  NUVRA_TRY_LET(bj::value sorted, json::parse(json::write(out)));
  return sorted;
}

bool bezier_path_has_extent(std::span<const std::array<double, 3>> points) {
  for (std::size_t i = 0; i + 3 < points.size(); i += 3) {
    const auto& a = points[i];
    const auto& b = points[i + 3];
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    if (std::sqrt(dx * dx + dy * dy + dz * dz) >= 0.001) return true;
  }
  return false;
}

}  // namespace nuvra::domain::design_boards
