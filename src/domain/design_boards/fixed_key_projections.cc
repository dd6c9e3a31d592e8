// The projections copy values whole, of any JSON type, so a consumer sees exactly the keys it
// was promised and nothing else of the source.
#include "domain/design_boards/fixed_key_projections.h"

#include <cmath>

#include <boost/json.hpp>

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

// Builds JSON from two sources: arrays given by a caller and a joint table compiled into the
// program. project_fixed_keys yields one object per input item in the same order, and the two
// named projections only supply its key lists. On the joint side, previs_joint_table ties the axis
// arrays to joint names and render_joint_reference walks that table, so a changed limit shows up
// in the table and the reference alike.
bj::array project_fixed_keys(const bj::array& items, std::initializer_list<std::string_view> keys) {
  bj::array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    // An item that is not an object gives a null pointer and becomes an object of nulls. It is not
    // skipped, so output index i still belongs to input item i.
    const auto* o = item.if_object();
    bj::object reduced;
    for (auto key : keys) {
      const auto* v = o ? o->if_contains(key) : nullptr;
      // An absent key and a stored null look the same in the result. The copy is deep, so the
      // output does not depend on the source staying alive.
      reduced[key] = v ? *v : bj::value(nullptr);
    }
    out.push_back(std::move(reduced));
  }
  return out;
}

bj::array project_capture_cameras(const bj::array& cameras) {
  return project_fixed_keys(cameras, {"position", "target", "fov"});
}

bj::array project_timeline_transitions(const bj::array& transitions) {
  return project_fixed_keys(transitions, {"id", "kind", "trackId", "fromClipId", "toClipId",
                                          "cutFrame", "durationFrames", "params"});
}

namespace {

// Each row is name, lowest value, highest value and meaning; a closing "+" in the meaning tells
// which way positive values turn.
constexpr PrevisJointAxis kSpine[] = {
    {"lean", -30, 60, "forward +"},
    {"side", -35, 35, "bend to own left +"},
    {"twist", -45, 45, "turn to own left +"}};
constexpr PrevisJointAxis kChest[] = {
    {"lean", -20, 30, "forward +"},
    {"side", -20, 20, "bend to own left +"},
    {"twist", -30, 30, "turn to own left +"}};
constexpr PrevisJointAxis kNeck[] = {
    {"nod", -30, 40, "look down +"},
    {"turn", -50, 50, "turn to own left +"},
    {"tilt", -25, 25, "tilt to own left +"}};
constexpr PrevisJointAxis kHead[] = {
    {"nod", -35, 40, "look down +"},
    {"turn", -60, 60, "turn to own left +"},
    {"tilt", -30, 30, "tilt to own left +"}};
// Left and right use this one array, so its meanings must hold for both sides: they say outward or
// to the side, not left or right. The 75 for an omitted raise exists only in the text, as a row
// has no field for a default.
constexpr PrevisJointAxis kShoulder[] = {
    {"raise", 0, 180, "0 arm hangs at the side, 90 level, 180 straight up; omitted means 75"},
    {"forward", -40, 135, "direction of the raise: 0 out to the side, 90 straight ahead, "
                          "negative behind"},
    {"twist", -80, 80, "rotate the arm outward +"}};
constexpr PrevisJointAxis kElbow[] = {{"bend", 0, 150, "bend the elbow"},
                                                           {"twist", -80, 80, "forearm twist"}};
constexpr PrevisJointAxis kWrist[] = {
    {"bend", -70, 80, "toward the palm +"}, {"side", -25, 35, "toward the little finger +"}};
constexpr PrevisJointAxis kHip[] = {
    {"lift", -30, 125, "thigh forward +"},
    {"spread", -20, 60, "leg out to the side +"},
    {"twist", -40, 40, "rotate the leg outward +"}};
constexpr PrevisJointAxis kKnee[] = {{"bend", 0, 150, "bend the knee"}};
constexpr PrevisJointAxis kAnkle[] = {{"point", -25, 45, "toes down +"}};

// JSON has no infinity or NaN, so a limit that is not finite would be rendered as null, meaning no
// bound.
bj::value bound(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

}  // namespace

std::span<const PrevisJoint> previs_joint_table() {
  // Built once on first use and kept until the program ends, which is why a span into it can be
  // returned.
  static const PrevisJoint kTable[] = {
      {"waist", kSpine},      {"chest", kChest},      {"neck", kNeck},       {"head", kHead},
      {"shoulder_l", kShoulder}, {"shoulder_r", kShoulder}, {"elbow_l", kElbow},
      {"elbow_r", kElbow},    {"wrist_l", kWrist},    {"wrist_r", kWrist},   {"hip_l", kHip},
      {"hip_r", kHip},        {"knee_l", kKnee},      {"knee_r", kKnee},     {"ankle_l", kAnkle},
      {"ankle_r", kAnkle}};
  return kTable;
}

bj::object render_joint_reference() {
  bj::object joints;
  for (const auto& joint : previs_joint_table()) {
    bj::object axes;
    for (const auto& axis : joint.axes) {
      // Members keep their insertion order, so range is written before meaning; a second axis of
      // the same name in one joint would replace the first.
      axes[axis.name] = bj::object{{"range", bj::array{bound(axis.low), bound(axis.high)}},
                                   {"meaning", axis.meaning}};
    }
    joints[joint.name] = std::move(axes);
  }
  return joints;
}

}  // namespace nuvra::domain::design_boards
