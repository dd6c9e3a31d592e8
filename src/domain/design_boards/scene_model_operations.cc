// Operations are read against a per-kind field table, so the model's answer is refused as a
// whole on any shape fault; the rules after that run per kind in their fixed order.
#include "domain/design_boards/scene_model_operations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// The operations as the codec reads them: one struct variant per kind, every variant refusing
// keys it does not name; optional keys are left out when absent.
using Point = std::array<double, 3>;
using Text = std::optional<std::string>;
using Position = std::optional<Point>;

// An absent body type or pose is also absent from the fields read_model_proposal produces, and
// check_model_operation depends on that: it checks these two only when the key is there.
struct AddActor {
  std::string model_id;
  Text body_type, pose_id;
  std::string name;
  Point position{};
};
// The key names matter beyond parsing. Each operation is written back to JSON through its record,
// and check_model_operation then looks the members up by the same strings, so a key renamed here
// must be renamed there too.
NUVRA_RECORD(AddActor, "AddActor", field("modelId", &T::model_id),
             field("bodyType", &T::body_type).omit_if_none(),
             field("poseId", &T::pose_id).omit_if_none(), field("name", &T::name),
             field("position", &T::position), deny_unknown_fields())
struct AddProp {
  std::string object_id, name;
  Point position{};
};
NUVRA_RECORD(AddProp, "AddProp", field("objectId", &T::object_id), field("name", &T::name),
             field("position", &T::position), deny_unknown_fields())
struct AddCamera {
  std::string name;
  Point position{}, target{};
  // Any number is read here; the range of 15 to 100 is applied in check_model_operation.
  double fov = 0;
};
NUVRA_RECORD(AddCamera, "AddCamera", field("name", &T::name), field("position", &T::position),
             field("target", &T::target), field("fov", &T::fov), deny_unknown_fields())
struct AddCameraPreset {
  std::string preset_id, name;
  Text actor_id;
};
NUVRA_RECORD(AddCameraPreset, "AddCameraPreset", field("presetId", &T::preset_id),
             field("name", &T::name), field("actorId", &T::actor_id).omit_if_none(),
             deny_unknown_fields())
struct SetActorPose {
  std::string actor_id, pose_id;
};
NUVRA_RECORD(SetActorPose, "SetActorPose", field("actorId", &T::actor_id),
             field("poseId", &T::pose_id), deny_unknown_fields())
struct SetActorBodyType {
  std::string actor_id, body_type;
};
NUVRA_RECORD(SetActorBodyType, "SetActorBodyType", field("actorId", &T::actor_id),
             field("bodyType", &T::body_type), deny_unknown_fields())
struct MoveActor {
  std::string actor_id;
  Point position{};
};
NUVRA_RECORD(MoveActor, "MoveActor", field("actorId", &T::actor_id),
             field("position", &T::position), deny_unknown_fields())
struct LinePath {
  std::string actor_id;
  Point to{};
  // When left out, the path starts at frame 0, because frame() reads a missing key as 0.
  std::optional<std::uint32_t> start_frame;
  std::uint32_t end_frame = 0;
};
NUVRA_RECORD(LinePath, "LinePath", field("actorId", &T::actor_id), field("to", &T::to),
             field("startFrame", &T::start_frame).omit_if_none(),
             field("endFrame", &T::end_frame), deny_unknown_fields())
struct HopPath {
  std::string actor_id;
  Point to{};
  // There is no start frame: the length needed for the hops is counted from frame 0.
  std::uint32_t end_frame = 0, hops = 0;
};
NUVRA_RECORD(HopPath, "HopPath", field("actorId", &T::actor_id), field("to", &T::to),
             field("endFrame", &T::end_frame), field("hops", &T::hops), deny_unknown_fields())
struct AddActionClip {
  std::string actor_id, action;
  std::uint32_t start_frame = 0, end_frame = 0;
  Text side;
};
NUVRA_RECORD(AddActionClip, "AddActionClip", field("actorId", &T::actor_id),
             field("action", &T::action), field("startFrame", &T::start_frame),
             field("endFrame", &T::end_frame), field("side", &T::side).defaulted().omit_if_none(),
             deny_unknown_fields())
struct SetJoints {
  std::string actor_id;
  // Joint name to value name to degrees, for example {"neck": {"turn": 30}}. Any names are read at
  // this point; check_joints compares them with the joint table.
  std::map<std::string, std::map<std::string, double>> joints;
};
NUVRA_RECORD(SetJoints, "SetJoints", field("actorId", &T::actor_id), field("joints", &T::joints),
             deny_unknown_fields())
struct SetHandShape {
  std::string actor_id, hand, shape;
};
NUVRA_RECORD(SetHandShape, "SetHandShape", field("actorId", &T::actor_id),
             field("hand", &T::hand), field("shape", &T::shape), deny_unknown_fields())
struct LookAt {
  std::string actor_id;
  // Both ways of naming a target are optional in the record, since a field table cannot say
  // "exactly one of these". check_target applies that rule, here and for the other operations with
  // the same pair.
  Text target_id;
  Position position;
};
NUVRA_RECORD(LookAt, "LookAt", field("actorId", &T::actor_id),
             field("targetId", &T::target_id).omit_if_none(),
             field("position", &T::position).omit_if_none(), deny_unknown_fields())
struct ReachTo {
  std::string actor_id, limb;
  Text target_id;
  Position position;
};
NUVRA_RECORD(ReachTo, "ReachTo", field("actorId", &T::actor_id), field("limb", &T::limb),
             field("targetId", &T::target_id).omit_if_none(),
             field("position", &T::position).omit_if_none(), deny_unknown_fields())
struct SetPoseLayer {
  std::string actor_id, pose_id, layer;
};
NUVRA_RECORD(SetPoseLayer, "SetPoseLayer", field("actorId", &T::actor_id),
             field("poseId", &T::pose_id), field("layer", &T::layer), deny_unknown_fields())
struct SetFingers {
  std::string actor_id, hand;
  std::map<std::string, double> curls;
};
NUVRA_RECORD(SetFingers, "SetFingers", field("actorId", &T::actor_id), field("hand", &T::hand),
             field("curls", &T::curls), deny_unknown_fields())
struct SitOn {
  std::string actor_id, target_id;
};
NUVRA_RECORD(SitOn, "SitOn", field("actorId", &T::actor_id), field("targetId", &T::target_id),
             deny_unknown_fields())
struct FaceTowards {
  std::string actor_id;
  Text target_id;
  Position position;
};
NUVRA_RECORD(FaceTowards, "FaceTowards", field("actorId", &T::actor_id),
             field("targetId", &T::target_id).omit_if_none(),
             field("position", &T::position).omit_if_none(), deny_unknown_fields())
struct PointAt {
  std::string actor_id, hand;
  Text target_id;
  Position position;
};
NUVRA_RECORD(PointAt, "PointAt", field("actorId", &T::actor_id), field("hand", &T::hand),
             field("targetId", &T::target_id).omit_if_none(),
             field("position", &T::position).omit_if_none(), deny_unknown_fields())

using OperationWire =
    std::variant<AddActor, AddProp, AddCamera, AddCameraPreset, SetActorPose, SetActorBodyType,
                 MoveActor, LinePath, HopPath, AddActionClip, SetJoints, SetHandShape, LookAt,
                 ReachTo, SetPoseLayer, SetFingers, SitOn, FaceTowards, PointAt>;
// The "kind" member selects the struct, and the remaining members are read by that struct's
// record. A kind added here also needs its branch in check_model_operation, or each such operation
// ends there as an invalid one.
NUVRA_ENUM(OperationWire, "ModelOperation", internally_tagged("kind"),
           struct_variant<AddActor>("addActor"), struct_variant<AddProp>("addProp"),
           struct_variant<AddCamera>("addCamera"),
           struct_variant<AddCameraPreset>("addCameraPreset"),
           struct_variant<SetActorPose>("setActorPose"),
           struct_variant<SetActorBodyType>("setActorBodyType"),
           struct_variant<MoveActor>("moveActor"), struct_variant<LinePath>("linePath"),
           struct_variant<HopPath>("hopPath"), struct_variant<AddActionClip>("addActionClip"),
           struct_variant<SetJoints>("setJoints"), struct_variant<SetHandShape>("setHandShape"),
           struct_variant<LookAt>("lookAt"), struct_variant<ReachTo>("reachTo"),
           struct_variant<SetPoseLayer>("setPoseLayer"),
           struct_variant<SetFingers>("setFingers"), struct_variant<SitOn>("sitOn"),
           struct_variant<FaceTowards>("faceTowards"), struct_variant<PointAt>("pointAt"));

// Holds the answer once its shape is right. Vocabularies, ranges and frame limits have not been
// applied to its operations yet.
struct ProposalWire {
  std::uint64_t base_revision = 0;
  std::string summary;
  std::vector<OperationWire> operations;
};
NUVRA_RECORD(ProposalWire, "ModelProposal", field("baseRevision", &T::base_revision),
             field("summary", &T::summary), field("operations", &T::operations),
             deny_unknown_fields())

struct JointValue {
  // Checking uses the name alone. The limits and the meaning go into the catalog, where they tell
  // the model what a value does and how far it should go.
  std::string_view name;
  int low, high;
  std::string_view meaning;
};
struct Joint {
  std::string_view name;
  std::vector<JointValue> values;
};

// Built on the first call and kept until the program ends, so the pointers find_joint returns stay
// valid. The catalog and check_joints both read this table, so a joint added here is offered and
// accepted at once. It has 16 joints, the same number as the limit in check_joints, which has to
// grow with it.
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

// Null for an unknown name, which the caller must test before using the result. Names match
// exactly, so "shoulder" finds nothing while "shoulder_l" does.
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

// Boost.JSON may hold a non-negative integer as signed or unsigned, so both forms are accepted. A
// negative number, a floating-point value such as 24.0 and a text all give none.
std::optional<std::uint64_t> unsigned_of(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Null means the key is absent. A member holding JSON null still gives a pointer, so callers use
// this to ask whether a key was given, not whether its value is usable. The pointer refers into
// the operation and lasts as long as its fields are unchanged.
const bj::value* get(const ModelOperation& op, std::string_view key) {
  return op.fields.if_contains(key);
}

// An absent key and a value that is no string both give an empty view, which leaves the refusal to
// the check it is passed to. The view refers to the operation's own storage.
std::string_view text(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Absent, negative and fractional values all read as 0. For a start frame this is the default; an
// end frame of 0 then fails the length checks of the callers.
std::uint64_t frame(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return v != nullptr ? unsigned_of(*v).value_or(0) : 0;
}

// The key name becomes the message, so need(false, "fov") gives "Invalid fov".
Status need(bool ok, std::string_view what) {
  if (ok) return nuvra::ok();
  return fail("Invalid {}", what);
}

// Exactly three finite numbers, each from -20 to 20 with both ends included: [0, 1.6, 20] passes
// and [0, 0, 20.5] does not. A null pointer is refused, so a required position needs no separate
// test for its presence.
bool is_position(const bj::value* v) {
  if (v == nullptr || !v->is_array() || v->get_array().size() != 3) return false;
  return std::all_of(v->get_array().begin(), v->get_array().end(), [](const bj::value& e) {
    auto n = json_number(&e);
    return n && std::isfinite(*n) && std::fabs(*n) <= 20;
  });
}

// Tests the form of the id, at most 128 characters. Whether the scene has anything with that id is
// not looked at here, as the operation is checked without the scene.
Status check_id(const ModelOperation& op, std::string_view key) {
  const auto* v = get(op, key);
  return need(v != nullptr && v->is_string() && is_proposal_text(v->get_string(), 128), key);
}

Status check_name(const ModelOperation& op) {
  return need(is_proposal_text(text(op, "name"), 120), "name");
}

// A missing key is compared as empty text and so normally refused. For an optional key the caller
// therefore asks get() first and calls this only when the key is there.
Status check_choice(const ModelOperation& op, std::string_view key,
                    std::span<const std::string_view> vocabulary) {
  return need(scene_vocabulary_has(vocabulary, text(op, key)), key);
}

// Exactly one of targetId and position must be given. With neither, the position test fails on
// null and the answer is "Invalid target"; with both, the answer is the same; a malformed id alone
// gives "Invalid targetId".
Status check_target(const ModelOperation& op) {
  if (get(op, "targetId") == nullptr) return need(is_position(get(op, "position")), "target");
  if (get(op, "position") != nullptr) return fail("Invalid target");
  return check_id(op, "targetId");
}

constexpr std::array<std::string_view, 2> kActorModels = {"builtin:mannequin-female",
                                                          "builtin:mannequin-male"};
// Hand shapes and finger curls may be set on both hands at once. Pointing and the side of an
// action clip need a single one, hence the shorter list below.
constexpr std::array<std::string_view, 3> kHands = {"left", "right", "both"};
constexpr std::array<std::string_view, 2> kSides = {"left", "right"};

Status check_joints(const bj::value* v) {
  const auto* joints = v != nullptr ? v->if_object() : nullptr;
  // An empty object is refused because the operation would change nothing. The same holds below
  // for a joint without values.
  if (joints == nullptr || joints->empty() || joints->size() > 16) return fail("Invalid joints");
  for (const auto& [name, values] : *joints) {
    const Joint* joint = find_joint(name);
    const auto* degrees = values.if_object();
    // The joint is tested for null here, before the loop below reads its values.
    if (joint == nullptr || degrees == nullptr || degrees->empty()) return fail("Invalid joints");
    for (const auto& [value_name, number] : *degrees) {
      const bool known = std::any_of(joint->values.begin(), joint->values.end(),
                                     [&](const JointValue& jv) { return jv.name == value_name; });
      auto n = json_number(&number);
      // The bound is the same for every joint, 180 degrees either way, and not the range in the
      // table: a waist lean of 90 passes here although the catalog gives -30 to 60. A value name
      // belonging to another joint is refused, such as "nod" on the waist.
      if (!known || !n || !std::isfinite(*n) || std::fabs(*n) > 180) return fail("Invalid joints");
    }
  }
  return ok();
}

// Needs at least one finger and accepts any subset of them. Both limits are included: -50 and 150
// pass, 151 is refused.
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

// The limit counts Unicode code points, not bytes: 120 letters "é" take 240 bytes and still pass a
// limit of 120. Control characters are refused, line breaks and tabs among them, so accepted text
// stays on one line.
bool is_proposal_text(std::string_view value, std::size_t max_chars) {
  // The encoding has to be checked before the loop, which decodes the text one scalar at a time.
  if (!is_valid_utf8(value) || is_blank(value)) return false;
  std::size_t count = 0;
  // The loop has no step of its own because next_utf8_scalar moves `i` past the scalar it reads.
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = next_utf8_scalar(value, i);
    // These are the control characters below the space, then DEL and the block after it up to
    // 0x9f.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    ++count;
  }
  return count <= max_chars;
}

// The lists are the same constants check_model_operation tests against, so an entry added to one
// of them is offered and accepted together. The actor model ids are not part of the catalog.
bj::object build_available_catalog() {
  bj::object joints;
  for (const Joint& joint : joint_table()) {
    bj::object values;
    for (const JointValue& v : joint.values) {
      // The waist's lean, for example, becomes {"meaning": "forward +", "range": [-30, 60]}.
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

// Reads the text into typed operations, then turns each back into a kind and a JSON object, so
// later code can handle all kinds alike by key. One malformed operation fails the whole proposal.
// Values are not judged here: the caller still has to run check_model_operation on each operation,
// with the duration of the scene.
Result<ModelProposal> read_model_proposal(std::string_view text) {
  NUVRA_TRY_LET(ProposalWire wire, from_json_text<ProposalWire>(text));
  ModelProposal proposal;
  proposal.base_revision = wire.base_revision;
  proposal.summary = std::move(wire.summary);
  for (const OperationWire& op : wire.operations) {
    // Writing the typed struct back, instead of keeping the parsed input, yields just the members
    // its record names, without the optional ones that were absent.
    bj::value written = to_json_value(op);
    ModelOperation read;
    bj::object& o = written.as_object();
    // The kind has to be copied before it is erased, and erased before the fields are moved out,
    // because model_proposal_to_json refuses fields that still contain it.
    read.kind = std::string(o.at("kind").as_string());
    o.erase("kind");
    read.fields = std::move(o);
    proposal.operations.push_back(std::move(read));
  }
  return proposal;
}

// The first fault found decides the message, so the order of the checks within a kind is part of
// the behaviour. Frame numbers are held against `duration_frames`, which itself is allowed as an
// end frame.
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
    // Both limits are included, so 15 and 100 pass.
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
  // All kinds not handled above reach this line, so an unknown kind without a sound actorId is
  // answered with "Invalid actorId" and not with the message at the end.
  NUVRA_TRY(check_id(op, "actorId"));
  if (k == "setActorPose") return check_choice(op, "poseId", kScenePoseIds);
  if (k == "setActorBodyType") return check_choice(op, "bodyType", kSceneBodyTypes);
  if (k == "moveActor") return need(is_position(get(op, "position")), "position");
  if (k == "linePath") {
    NUVRA_TRY(need(is_position(get(op, "to")), "to"));
    const std::uint64_t end = frame(op, "endFrame");
    // The end must lie after the start, so a path of no length is refused. With a duration of 48,
    // frames 0 to 48 pass and an end of 49 does not. A missing end frame reads as 0 and fails here
    // as well.
    return need(frame(op, "startFrame") < end && end <= duration_frames, "frames");
  }
  if (k == "hopPath") {
    NUVRA_TRY(need(is_position(get(op, "to")), "to"));
    const std::uint64_t hops = frame(op, "hops");
    NUVRA_TRY(need(hops >= 1 && hops <= 6, "hops"));
    const std::uint64_t end = frame(op, "endFrame");
    // Each hop needs eight frames counted from frame 0: three hops need an end of at least 24, six
    // need 48. The hop count was limited just before, so the product stays small.
    return need(8 * hops <= end && end <= duration_frames, "frames");
  }
  if (k == "addActionClip") {
    NUVRA_TRY(check_choice(op, "action", kSceneActionKinds));
    const std::uint64_t end = frame(op, "endFrame");
    NUVRA_TRY(need(end <= duration_frames, "frames"));
    const std::string_view action = text(op, "action");
    // Walking and running may be as short as four frames, other actions need eight. From a start
    // of 10, a walk must end at 14 or later and any other action at 18 or later.
    const std::uint64_t least = (action == "walk" || action == "run") ? 4 : 8;
    // The sum is made in 64 bits, so a start near the 32-bit limit does not wrap round to a small
    // number; it is then capped at the largest value an end frame can hold.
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
  // Checks the form of the id only; whether the target is something to sit on is not decided here.
  if (k == "sitOn") return check_id(op, "targetId");
  if (k == "pointAt") {
    NUVRA_TRY(check_choice(op, "hand", kSides));
    return check_target(op);
  }
  return fail("Invalid operation kind");
}

// The reverse of read_model_proposal: the kind goes back in among the fields of each operation.
Result<bj::value> model_proposal_to_json(const ModelProposal& proposal) {
  bj::array operations;
  for (const ModelOperation& op : proposal.operations) {
    // A "kind" among the fields would be overwritten silently by the operation's own, so it is
    // refused. Proposals from read_model_proposal have it removed already.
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

// Points 0, 3, 6 and so on are the ends of the cubic segments, and those between them are control
// points, which are not looked at. With seven points it compares 0 with 3 and 3 with 6. A curve
// that bulges but returns to the same place at each end has no extent, and neither has a list of
// fewer than four points.
bool bezier_path_has_extent(std::span<const std::array<double, 3>> points) {
  for (std::size_t i = 0; i + 3 < points.size(); i += 3) {
    const auto& a = points[i];
    const auto& b = points[i + 3];
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    // Each segment is measured alone and the distances are not added up: two steps of 0.0006 stay
    // below the limit of 0.001 and give false.
    if (std::sqrt(dx * dx + dy * dy + dz * dz) >= 0.001) return true;
  }
  return false;
}

}  // namespace nuvra::domain::design_boards
