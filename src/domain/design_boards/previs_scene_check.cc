// Previs documents are checked as parsed JSON in a fixed order, since the first failing rule's
// message is what the board shows; identifier sets are built as the document is walked.
#include "domain/design_boards/previs_scene_check.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_value_rules.h"
#include "domain/design_boards/scene_model_operations.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/store_paths.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// 2^53 - 1, the largest integer up to which a double holds each whole number exactly, so a
// revision survives a reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxRevision = 9007199254740991ull;
// One MiB, measured in bytes on the scene as written out again and not on the incoming text.
constexpr std::size_t kSceneSizeLimit = 1024 * 1024;
const std::initializer_list<std::string_view> kAspectRatios = {"16:9", "9:16", "1:1",
                                                               "4:3",  "3:4",  "21:9"};

// A JSON integer literal of 0 or more.
std::optional<std::uint64_t> integer_of(const bj::value& v) { return json_unsigned(&v); }

// A key holding null counts as present, so its value still goes through the checks. A value that
// isn't an object has no keys.
bool has(const bj::value& object, std::string_view key) {
  const auto* o = object.if_object();
  return o != nullptr && o->contains(key);
}

// Callers chain this, as in at(at(record, "capture"), "kind"), before asking has(), so the lookup
// must keep giving a usable value for a missing key or a non-object.
const bj::value& at(const bj::value& object, std::string_view key) {
  return previs_member(object, key);
}

double distance(const PrevisPoint& a, const PrevisPoint& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// ---- camera motion --------------------------------------------------------------------------

std::string_view text_of(const bj::value& motion, std::string_view key) {
  // A missing or non-string member reads as empty text. The view points into the document, so it
  // must not outlive it.
  const auto& v = at(motion, key);
  return v.is_string() ? std::string_view(v.as_string()) : std::string_view();
}

// The unit depends on the kind: a fraction of the camera distance for push-in and pull-out, scene
// units for track, degrees for the rest. A magnitude that is neither subtle nor strong takes the
// middle column, and an unlisted kind gives 0. For example, track with strong gives 3.
double amount(std::string_view kind, std::string_view magnitude) {
  const int column = magnitude == "subtle" ? 0 : magnitude == "strong" ? 2 : 1;
  static const std::map<std::string_view, std::array<double, 3>> kAmounts = {
      {"push-in", {0.15, 0.35, 0.55}}, {"pull-out", {0.15, 0.35, 0.55}},
      {"track", {0.75, 1.5, 3}},       {"yaw", {10, 20, 35}},
      {"tilt", {8, 16, 25}},           {"orbit", {20, 45, 70}}};
  auto it = kAmounts.find(kind);
  return it == kAmounts.end() ? 0 : it->second[column];
}

// Left and down are negative; everything else, a missing direction included, is positive. Kinds
// without a direction therefore run forwards.
double sign_of(const bj::value& motion) {
  const auto d = text_of(motion, "direction");
  return d == "left" || d == "down" ? -1 : 1;
}

PrevisPoint add(const PrevisPoint& a, const PrevisPoint& b, double k = 1) {
  return {a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]};
}
PrevisPoint sub(const PrevisPoint& a, const PrevisPoint& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The unit vector to the right of a gaze f, always horizontal: f = (0, 0, -5) gives h = 5 and (1,
// 0, 0). A nearly vertical gaze has no usable horizontal part, so a fixed axis avoids dividing by
// almost zero.
PrevisPoint right_of(const PrevisPoint& f) {
  const double h = std::sqrt(f[0] * f[0] + f[2] * f[2]);
  if (h < 0.001) return {1, 0, 0};
  return {-f[2] / h, 0, f[0] / h};
}

// Rotates by a radians and keeps height and length: (0, 0, 1) turned by a quarter goes to (1, 0,
// 0).
PrevisPoint turn_about_y(const PrevisPoint& v, double a) {
  return {v[0] * std::cos(a) + v[2] * std::sin(a), v[1], v[2] * std::cos(a) - v[0] * std::sin(a)};
}

// Total turn in degrees of the kinds that rotate, 0 for the others.
double total_angle(const bj::value& motion) {
  // The signs must match the angles in apply_camera_motion, yaw's minus included, because
  // check_camera_motion_path divides by this total to find when a turn reaches a given angle. A
  // standard yaw to the right gives -20.
  const auto kind = text_of(motion, "kind");
  const double a = amount(kind, text_of(motion, "magnitude"));
  const double s = sign_of(motion);
  if (kind == "orbit" || kind == "tilt") return s * a;
  if (kind == "yaw") return -s * a;
  return 0;
}

// ---- version-3 scene ------------------------------------------------------------------------

struct SceneIds {
  // One namespace for the whole scene: actors, props, groups, cameras, clips, tracks and paths all
  // enter their ids here, so an actor and a track can't share one.
  std::unordered_set<std::string> all;
  // Actors and props together, the things that can be grouped, moved along a path or followed by a
  // camera.
  std::unordered_set<std::string> objects;
  std::unordered_set<std::string> actors;
  std::unordered_set<std::string> cameras;
  // Objects already taken by a group, kept so that none is in two groups or listed twice.
  std::unordered_set<std::string> grouped;
};

// For ids that define something; references use check_previs_id and look into the sets instead. As
// sets fill during the walk, a definition must be visited before what refers to it.
Result<std::string> new_id(const bj::value& v, SceneIds& ids) {
  NUVRA_TRY_LET(std::string id, check_previs_id(v));
  if (!ids.all.insert(id).second) return fail("Duplicate previs ID");
  return id;
}

Status check_lighting(const bj::value& l) {
  static constexpr std::string_view kKeys[] = {"keyAzimuth",    "keyElevation", "keyIntensity",
                                               "fillIntensity", "shadows",      "keyColor"};
  NUVRA_TRY(check_previs_fields(l, {"keyAzimuth", "keyElevation", "keyIntensity", "fillIntensity",
                                    "shadows", "keyColor"}));
  // All six keys are required, and a missing one is reported before a value is looked at.
  for (auto key : kKeys) {
    if (!has(l, key)) return fail("Invalid previs lighting");
  }
  NUVRA_TRY(check_previs_number(at(l, "keyAzimuth"), -180, 180));
  NUVRA_TRY(check_previs_number(at(l, "keyElevation"), 5, 90));
  NUVRA_TRY(check_previs_number(at(l, "keyIntensity"), 0, 4));
  NUVRA_TRY(check_previs_number(at(l, "fillIntensity"), 0, 4));
  NUVRA_TRY(check_previs_bool(at(l, "shadows")));
  if (!is_previs_hex_colour(at(l, "keyColor"))) return fail("Invalid previs lighting");
  return ok();
}

// `text`, when given, is the reference's own text: a key it names twice fails the read.
Result<PrevisAssetRef> read_asset_ref(const bj::value& v, std::optional<std::string_view> text,
                                      std::string_view unreadable) {
  // The reader's own error is replaced by the caller's message, while a digest failure is passed
  // on as it is.
  auto ref = from_json_value_or_doubled_text<PrevisAssetRef>(v, text);
  if (!ref) return fail(std::string(unreadable));
  NUVRA_TRY(verify_scene_asset_digest(*ref));
  return std::move(*ref);
}

Status check_actor(const bj::value& a, SceneIds& ids) {
  NUVRA_TRY(check_previs_fields(
      a, {"id", "name", "visible", "locked", "transform", "modelId", "profileVersion",
          "modelDigest", "poseId", "boneOverrides", "handShapes", "appearanceColor", "bodyType",
          "seatHeight"}));
  // Compared as JSON values, so a modelId of another type is simply not the proxy and does no harm
  // here; the choice check further down refuses it.
  const bool proxy = at(a, "modelId") == bj::value("builtin:proxy-person");
  if (has(a, "seatHeight")) {
    const auto& h = at(a, "seatHeight");
    // Seat height, hand shapes and body type belong to the mannequin models, so the proxy person
    // may carry none of them.
    if (proxy || !check_previs_number(h, 0, 3)) return fail("Invalid previs seat height");
  }
  if (has(a, "handShapes")) {
    const auto* shapes = at(a, "handShapes").if_object();
    if (shapes == nullptr || proxy) return fail("Invalid previs hand shape");
    for (const auto& [key, value] : *shapes) {
      // Only the keys r and l are taken; either may be missing, and an empty object passes.
      if ((key != "r" && key != "l") ||
          !check_previs_choice(value, kSceneHandShapes)) {
        return fail("Invalid previs hand shape");
      }
    }
  }
  NUVRA_TRY_LET(std::string id, new_id(at(a, "id"), ids));
  // Entered in both sets: `objects` serves groups, paths and camera targets, `actors` serves
  // action clips and bone tracks.
  ids.objects.insert(id);
  ids.actors.insert(id);
  NUVRA_TRY(check_previs_name(at(a, "name")));
  NUVRA_TRY(check_previs_bool(at(a, "visible")));
  NUVRA_TRY(check_previs_bool(at(a, "locked")));
  if (has(a, "bodyType")) {
    NUVRA_TRY(check_previs_choice(at(a, "bodyType"), kSceneBodyTypes));
    if (proxy) return fail("Invalid previs body type");
  }
  if (has(a, "appearanceColor") && !is_previs_hex_colour(at(a, "appearanceColor"))) {
    return fail("Invalid previs actor color");
  }
  NUVRA_TRY(check_previs_transform(at(a, "transform")));
  // Must come before the digest lookup: as_string() needs a string, and kDigests.at() throws for a
  // model it doesn't list. A new model has to be added in both places.
  NUVRA_TRY(check_previs_choice(at(a, "modelId"), {"builtin:proxy-person", "builtin:mannequin-male",
                                                   "builtin:mannequin-female"}));
  static const std::map<std::string, std::string> kDigests = {
      {"builtin:proxy-person", "proxy-person-v1"},
      {"builtin:mannequin-male", "nuvra-mannequin-male-v1"},
      {"builtin:mannequin-female", "nuvra-mannequin-female-v1"}};
  const auto version = integer_of(at(a, "profileVersion"));
  const std::string model(at(a, "modelId").as_string());
  // An absent or non-integer version compares unequal to 1 and is refused. The digest must be the
  // one fixed for this very model, so a male mannequin with the female digest fails.
  if (version != 1u || at(a, "modelDigest") != bj::value(kDigests.at(model))) {
    return fail("Invalid previs model version");
  }
  NUVRA_TRY(check_previs_choice(at(a, "poseId"), kScenePoseIds));
  const auto* bones = at(a, "boneOverrides").if_object();
  if (bones == nullptr || bones->size() > 64) return fail("Invalid previs bone count");
  for (const auto& [bone, rotation] : *bones) {
    // The bone name is a JSON key, wrapped as a value so that it passes the same id rule as other
    // names.
    NUVRA_TRY(check_previs_id(bj::value(bone)));
    NUVRA_TRY(check_previs_quaternion(rotation));
  }
  return ok();
}

// The geometry decides the other members: imported-model needs assetRef, builtin-object needs
// objectId, and each is refused with a geometry that doesn't use it. `text` is this prop's own
// JSON, handed on so that keys doubled inside the reference can be found.
Status check_prop(const bj::value& p, std::optional<std::string_view> text, SceneIds& ids) {
  NUVRA_TRY(check_previs_fields(p, {"id", "name", "visible", "locked", "transform", "geometry",
                                    "size", "assetRef", "objectId"}));
  NUVRA_TRY_LET(std::string id, new_id(at(p, "id"), ids));
  ids.objects.insert(id);
  NUVRA_TRY(check_previs_name(at(p, "name")));
  NUVRA_TRY(check_previs_bool(at(p, "visible")));
  NUVRA_TRY(check_previs_bool(at(p, "locked")));
  NUVRA_TRY(check_previs_transform(at(p, "transform")));
  // Also what makes the as_string() below valid.
  NUVRA_TRY(check_previs_choice(at(p, "geometry"),
                                {"box", "sphere", "cylinder", "legacy-animal", "legacy-object",
                                 "imported-model", "builtin-object"}));
  const std::string_view geometry = at(p, "geometry").as_string();
  if (geometry == "imported-model") {
    NUVRA_TRY_LET(auto ref,
                  read_asset_ref(at(p, "assetRef"), json::member_text_at(text, {"assetRef"}),
                                 "Invalid previs model reference"));
    if (ref.kind != "model") return fail("Invalid previs model kind");
  } else if (has(p, "assetRef")) {
    return fail("Unexpected previs model reference");
  }
  if (geometry == "builtin-object") {
    NUVRA_TRY(check_previs_choice(at(p, "objectId"), kSceneObjectIds));
  } else if (has(p, "objectId")) {
    return fail("Unexpected previs builtin object");
  }
  NUVRA_TRY(check_previs_vector(at(p, "size"), 0.1, 10));
  return ok();
}

Status check_environment(const bj::value& e, std::optional<std::string_view> text) {
  // The presence of `kind` alone selects the spatial form with a selection; without it the
  // environment must be a model reference with a scale. Both forms end in the same transform
  // check.
  if (e.is_object() && has(e, "kind")) {
    NUVRA_TRY(check_previs_fields(e, {"kind", "selection", "transform"}));
    if (at(e, "kind") != bj::value("spatial")) return fail("Invalid spatial environment kind");
    auto selection = from_json_value_or_doubled_text<SceneAssetSelectionV2>(
        at(e, "selection"), json::member_text_at(text, {"selection"}));
    if (!selection) return fail("Invalid spatial environment selection");
    NUVRA_TRY(validate_spatial_scene_selection(*selection));
    return check_previs_transform(at(e, "transform"));
  }
  NUVRA_TRY(check_previs_fields(e, {"assetRef", "metersPerUnit", "transform"}));
  NUVRA_TRY_LET(auto ref,
                read_asset_ref(at(e, "assetRef"), json::member_text_at(text, {"assetRef"}),
                               "Invalid previs environment reference"));
  if (ref.kind != "model") return fail("Invalid previs environment kind");
  if (!check_previs_number(at(e, "metersPerUnit"), 0.001, 1000)) {
    return fail("Invalid previs environment scale");
  }
  return check_previs_transform(at(e, "transform"));
}

Status check_camera(const bj::value& c, SceneIds& ids) {
  NUVRA_TRY(check_previs_fields(c, {"id", "name", "position", "target", "fov", "roll",
                                    "followTargetId", "followAnchor", "followOffset",
                                    "lookAtTargetId", "lookAtOffset"}));
  NUVRA_TRY_LET(std::string id, new_id(at(c, "id"), ids));
  ids.cameras.insert(id);
  NUVRA_TRY(check_previs_name(at(c, "name")));
  NUVRA_TRY_LET(auto position, check_previs_vector(at(c, "position"), -20, 20));
  NUVRA_TRY_LET(auto target, check_previs_vector(at(c, "target"), -20, 20));
  // Position and target need some distance, as their difference is the gaze; (0, 1, 0) and (0, 1,
  // 0.1) are refused.
  if (distance(position, target) < 0.2) return fail("Invalid previs camera target");
  NUVRA_TRY(check_previs_number(at(c, "fov"), 15, 100));
  if (has(c, "roll")) NUVRA_TRY(check_previs_number(at(c, "roll"), -45, 45));
  for (std::string_view key : {"followTargetId", "lookAtTargetId"}) {
    if (!has(c, key)) continue;
    NUVRA_TRY_LET(std::string target_id, check_previs_id(at(c, key)));
    // Actors and props have all been walked by now, so the set is complete. Cameras aren't in it,
    // so a camera can't follow or look at another one.
    if (!ids.objects.contains(target_id)) return fail("Invalid previs camera reference");
  }
  for (std::string_view key : {"followAnchor", "followOffset", "lookAtOffset"}) {
    if (has(c, key)) NUVRA_TRY(check_previs_vector(at(c, key), -20, 20));
  }
  return ok();
}

// ---- timeline -------------------------------------------------------------------------------

struct Clip {
  // An action clip as its tracks need it: whom it moves, what the action is and between which
  // frames.
  std::string actor;
  std::string kind;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// Ranges that only touch don't overlap: 0 to 24 and 24 to 48 may follow each other, because 24 <
// 24 is false.
bool overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

Status check_keyframe_value(std::string_view channel, const bj::value& v) {
  if (channel == "rotation" || channel == "boneRotation") return check_previs_quaternion(v);
  if (channel == "position" || channel == "target") {
    NUVRA_TRY(check_previs_vector(v, -20, 20));
  } else if (channel == "scale") {
    NUVRA_TRY(check_previs_vector(v, 0.2, 4));
  } else {
    // What remains is fov, since check_timeline has already limited the channel to its six names.
    // A new channel needs its own branch, or it would be held to 15 to 100.
    NUVRA_TRY(check_previs_number(v, 15, 100));
  }
  return ok();
}

// What check_timeline leaves for check_paths: the length and the channels already driven by
// tracks.
struct Timeline {
  std::uint64_t duration = 0;
  // The frames of the clips driving each target, channel and bone; several clips may share a key
  // if their ranges don't overlap.
  std::unordered_map<std::string, std::vector<Range>> clip_ranges;  // by track key
  std::unordered_set<std::string> used_keys;                         // free and clip tracks
};

// Clips are read first and claim track ids; the tracks are then walked and matched to those
// claims; the claims and the unclaimed tracks are settled once all tracks are known. Camera cuts
// come last. `out` is filled along the way, so use it only after success.
Status check_timeline(const bj::value& doc, SceneIds& ids, Timeline& out) {
  const auto& tl = at(doc, "timeline");
  NUVRA_TRY(check_previs_fields(tl, {"fps", "durationFrames", "tracks", "cameraCuts", "actionClips"}));
  const auto fps = integer_of(at(tl, "fps"));
  if (!fps || (*fps != 24 && *fps != 25 && *fps != 30)) return fail("Invalid previs FPS");
  const auto duration = integer_of(at(tl, "durationFrames"));
  // At most 120 seconds, so the limit follows the frame rate: 2880 frames at 24 fps, 3600 at 30.
  if (!duration || *duration < 1 || *duration > *fps * 120) return fail("Invalid previs timeline");
  out.duration = *duration;

  // Track id to the clip that names it. The tracks aren't read yet, so nothing here shows that a
  // claimed track exists.
  std::unordered_map<std::string, Clip> claimed;
  if (has(tl, "actionClips")) {
    const auto* clips = at(tl, "actionClips").if_array();
    if (clips == nullptr || clips->size() > 64) return fail("Invalid previs action clips");
    for (const auto& c : *clips) {
      NUVRA_TRY(check_previs_fields(c, {"id", "actorId", "kind", "startFrame", "endFrame", "loop",
                                        "trackIds", "side"}));
      if (has(c, "side")) NUVRA_TRY(check_previs_choice(at(c, "side"), {"left"}));
      NUVRA_TRY(new_id(at(c, "id"), ids));
      NUVRA_TRY_LET(std::string actor, check_previs_id(at(c, "actorId")));
      if (!ids.actors.contains(actor)) return fail("Invalid previs action actor");
      NUVRA_TRY(check_previs_choice(
          at(c, "kind"), {"walk", "run", "wave", "nod", "shake_head", "reach", "hands_up",
                          "sit_down", "stand_up", "turn", "kneel_down", "kowtow", "punch",
                          "palm_push", "block", "kick", "dodge", "hit_react", "fall_down"}));
      const auto start = integer_of(at(c, "startFrame"));
      const auto end = integer_of(at(c, "endFrame"));
      // A clip spans at least 4 frames: a start of 10 needs an end of 14 or more. The start is
      // compared with the duration first, so adding 4 can't overflow.
      if (!start || !end || *start >= *duration || *start + 4 > *end || *end > *duration) {
        return fail("Invalid previs action range");
      }
      NUVRA_TRY(check_previs_bool(at(c, "loop")));
      const auto* track_ids = at(c, "trackIds").if_array();
      if (track_ids == nullptr || track_ids->empty() || track_ids->size() > 8) {
        return fail("Invalid previs action tracks");
      }
      std::set<std::string> mine;
      for (const auto& t : *track_ids) {
        NUVRA_TRY_LET(std::string track, check_previs_id(t));
        // A track belongs to one clip at most: `mine` catches a repeat within this clip, `claimed`
        // a track taken by an earlier one.
        if (!mine.insert(track).second || claimed.contains(track)) {
          return fail("Invalid previs action tracks");
        }
      }
      // Entered only after the whole list has passed.
      for (const auto& track : mine) {
        claimed[track] = Clip{actor, std::string(at(c, "kind").as_string()), *start, *end};
      }
    }
  }

  const auto* tracks = at(tl, "tracks").if_array();
  if (tracks == nullptr || tracks->size() > 256) return fail("Invalid previs tracks");
  std::size_t total_keys = 0;
  std::size_t clip_tracks = 0;
  std::vector<std::pair<std::string, std::uint64_t>> free_tracks;  // key, first frame
  std::unordered_set<std::string> free_keys;
  for (const auto& t : *tracks) {
    NUVRA_TRY(check_previs_fields(t, {"id", "targetId", "channel", "boneName", "keys"}));
    NUVRA_TRY_LET(std::string id, new_id(at(t, "id"), ids));
    NUVRA_TRY_LET(std::string target, check_previs_id(at(t, "targetId")));
    if (!check_previs_choice(at(t, "channel"),
                             {"position", "rotation", "scale", "boneRotation", "target", "fov"})) {
      return fail("Invalid previs channel");
    }
    const std::string channel(at(t, "channel").as_string());
    const bool bone = channel == "boneRotation";
    // boneName must be there exactly when the channel is boneRotation; both a missing and a
    // surplus name are refused.
    if (bone != has(t, "boneName")) return fail("Invalid previs bone track");
    std::string bone_name;
    if (bone) NUVRA_TRY_ASSIGN(bone_name, check_previs_id(at(t, "boneName")));
    bool target_ok = false;
    // Positions can be animated on objects and cameras, rotation and scale only on objects, bones
    // only on actors, and the remaining channels, target and fov, only on cameras.
    if (channel == "position") {
      target_ok = ids.objects.contains(target) || ids.cameras.contains(target);
    } else if (channel == "rotation" || channel == "scale") {
      target_ok = ids.objects.contains(target);
    } else if (bone) {
      target_ok = ids.actors.contains(target);
    } else {
      target_ok = ids.cameras.contains(target);
    }
    auto clip = claimed.find(id);
    if (target_ok && clip != claimed.end()) {
      // A clip's track must move the clip's own actor, and through bones. The exception is turn,
      // which may also rotate the actor as a whole.
      target_ok = (bone || (channel == "rotation" && clip->second.kind == "turn")) &&
                  target == clip->second.actor;
    }
    if (!target_ok) return fail("Invalid previs track target");
    // Without a bone the key ends in a colon, as in "a1:position:". check_paths builds that same
    // form, so the two must change together.
    const std::string key = target + ":" + channel + ":" + bone_name;
    out.used_keys.insert(key);
    if (clip != claimed.end()) {
      const Range range{clip->second.start, clip->second.end};
      auto& ranges = out.clip_ranges[key];
      for (const auto& r : ranges) {
        // Clip tracks on the same key must take turns, whereas a free track, one no clip claims,
        // must be the only free one on its key.
        if (overlaps(r, range)) return fail("Invalid previs track target");
      }
      ranges.push_back(range);
      ++clip_tracks;
    } else {
      const auto* keys = at(t, "keys").if_array();
      // The first frame is needed for the comparison after this loop, so it is read ahead of the
      // full key check below, and an empty or missing list must be caught here.
      const auto first_frame =
          keys && !keys->empty() ? integer_of(previs_member((*keys)[0], "frame")) : std::nullopt;
      if (!first_frame) return fail("Invalid previs keyframe");
      if (!free_keys.insert(key).second) return fail("Invalid previs track target");
      free_tracks.emplace_back(key, *first_frame);
    }
    const auto* keys = at(t, "keys").if_array();
    if (keys == nullptr || keys->empty() || keys->size() > 5000) return fail("Invalid previs keys");
    total_keys += keys->size();
    // The 5000 keys are a budget for all tracks together: two tracks of 3000 each pass the check
    // above but fail here.
    if (total_keys > 5000) return fail("Too many previs keyframes");
    std::optional<std::uint64_t> previous;
    for (const auto& k : *keys) {
      NUVRA_TRY(check_previs_fields(k, {"frame", "value", "interpolation"}));
      const auto frame = integer_of(at(k, "frame"));
      if (!frame || *frame > *duration) return fail("Invalid previs keyframe");
      // Both ends count as inside, so a clip from 10 to 34 may have keys on 10 and on 34.
      if (clip != claimed.end() && (*frame < clip->second.start || *frame > clip->second.end)) {
        return fail("Invalid previs action track");
      }
      // Frames rise strictly, so no two keys of a track share a frame.
      if (previous && *frame <= *previous) return fail("Invalid previs keyframe");
      previous = frame;
      NUVRA_TRY(check_previs_choice(at(k, "interpolation"), {"step", "linear", "smooth"}));
      NUVRA_TRY(check_keyframe_value(channel, at(k, "value")));
    }
  }
  // Track ids are unique, so each claim is met at most once, and equal counts prove that all were
  // met. A clip naming an unknown track, or the id of something else such as a camera, leaves the
  // count short.
  if (claimed.size() != clip_tracks) return fail("Invalid previs action track");
  // Done after the loop because the tracks may come in any order. A free track and clips may share
  // a key only for a bone, and the free track must begin at or after the end of every such clip:
  // with a clip from 0 to 24, a first key on 24 passes and one on 23 doesn't.
  for (const auto& [key, first] : free_tracks) {
    auto ranges = out.clip_ranges.find(key);
    if (ranges == out.clip_ranges.end()) continue;
    if (key.find(":boneRotation:") == std::string::npos) return fail("Invalid previs track target");
    for (const auto& r : ranges->second) {
      if (first < r.end) return fail("Invalid previs track target");
    }
  }

  const auto* cuts = at(tl, "cameraCuts").if_array();
  if (cuts == nullptr || cuts->size() > 16) return fail("Invalid previs camera cuts");
  std::uint64_t last = 0;
  for (const auto& cut : *cuts) {
    NUVRA_TRY(check_previs_fields(cut, {"frame", "cameraId"}));
    const auto frame = integer_of(at(cut, "frame"));
    // `last` starts at 0, so a cut on frame 0 is refused as well, and later cuts must rise
    // strictly.
    if (!frame || *frame <= last || *frame > *duration) return fail("Invalid previs camera cut");
    last = *frame;
    NUVRA_TRY_LET(std::string camera, check_previs_id(at(cut, "cameraId")));
    if (!ids.cameras.contains(camera)) return fail("Invalid previs cut camera");
  }
  return ok();
}

// Needs the finished timeline: its duration bounds the ranges and its used keys show which
// positions are already animated.
Status check_paths(const bj::value& doc, SceneIds& ids, const Timeline& tl) {
  if (!has(doc, "paths")) return ok();
  const auto* paths = at(doc, "paths").if_array();
  if (paths == nullptr || paths->size() > 128) return fail("Invalid previs paths");
  std::unordered_map<std::string, std::vector<Range>> by_target;
  for (const auto& p : *paths) {
    const auto& kind_value = at(p, "kind");
    const std::string_view kind =
        kind_value.is_string() ? std::string_view(kind_value.as_string()) : std::string_view();
    if (kind == "line") {
      NUVRA_TRY(check_previs_fields(
          p, {"id", "kind", "targetId", "startFrame", "endFrame", "facePath", "from", "to"}));
    } else if (kind == "ring") {
      NUVRA_TRY(check_previs_fields(p, {"id", "kind", "targetId", "startFrame", "endFrame",
                                        "facePath", "center", "radius", "startAngle",
                                        "sweepAngle"}));
    } else if (kind == "bezier") {
      NUVRA_TRY(check_previs_fields(
          p, {"id", "kind", "targetId", "startFrame", "endFrame", "facePath", "points"}));
    } else {
      return fail("Invalid previs path kind");
    }
    NUVRA_TRY(new_id(at(p, "id"), ids));
    NUVRA_TRY_LET(std::string target, check_previs_id(at(p, "targetId")));
    // An object's position is driven by tracks or by paths, not both.
    if (!ids.objects.contains(target) || tl.used_keys.contains(target + ":position:")) {
      return fail("Invalid previs path target");
    }
    const auto start = integer_of(at(p, "startFrame"));
    const auto end = integer_of(at(p, "endFrame"));
    if (!start || !end || *start >= tl.duration || *start >= *end || *end > tl.duration) {
      return fail("Invalid previs path range");
    }
    const Range range{*start, *end};
    auto& ranges = by_target[target];
    for (const auto& r : ranges) {
      // A target may have several paths, one after the other; one may start on the frame where
      // another ends.
      if (overlaps(r, range)) return fail("Overlapping previs paths");
    }
    ranges.push_back(range);
    NUVRA_TRY(check_previs_bool(at(p, "facePath")));
    if (kind == "line") {
      NUVRA_TRY_LET(auto from, check_previs_vector(at(p, "from"), -20, 20));
      NUVRA_TRY_LET(auto to, check_previs_vector(at(p, "to"), -20, 20));
      if (distance(from, to) < 0.001) return fail("Invalid previs path length");
    } else if (kind == "ring") {
      NUVRA_TRY_LET(auto center, check_previs_vector(at(p, "center"), -20, 20));
      NUVRA_TRY_LET(double radius, check_previs_number(at(p, "radius"), 0.1, 20));
      // Keeps the full circle within 20 on x and z, whatever part of it is swept: a centre at x =
      // 15 allows a radius of 5 but not 6. Height needs no such test, as the centre's range covers
      // it.
      if (std::fabs(center[0]) + radius > 20 || std::fabs(center[2]) + radius > 20) {
        return fail("Invalid previs ring bounds");
      }
      NUVRA_TRY(check_previs_number(at(p, "startAngle"), -360, 360));
      NUVRA_TRY_LET(double sweep, check_previs_number(at(p, "sweepAngle"), -720, 720));
      if (std::fabs(sweep) < 0.1) return fail("Invalid previs ring sweep");
    } else {
      const auto* points = at(p, "points").if_array();
      const std::size_t n = points ? points->size() : 0;
      // Cubic segments share their end points, so one to four of them take 4, 7, 10 or 13 points.
      // A missing list counts as 0 and is refused here, before it is dereferenced.
      if (n != 4 && n != 7 && n != 10 && n != 13) return fail("Invalid previs bezier path");
      std::vector<PrevisPoint> pts;
      for (const auto& v : *points) {
        NUVRA_TRY_LET(auto pt, check_previs_vector(v, -20, 20));
        pts.push_back(pt);
      }
      if (!bezier_path_has_extent(pts)) return fail("Invalid previs bezier path");
    }
  }
  return ok();
}

Status check_legacy_motion(const bj::value& doc) {
  if (!has(doc, "legacyMotion")) return ok();
  // An explicit legacy camera wins; otherwise the motion belongs to the active camera.
  const auto& wanted = has(doc, "legacyCameraId") ? at(doc, "legacyCameraId") : at(doc, "activeCameraId");
  const bj::value* camera = nullptr;
  // as_array() relies on the camera list having been checked, so this must run after that part of
  // validate_previs_scene.
  for (const auto& c : at(doc, "cameras").as_array()) {
    if (at(c, "id") == wanted) {
      camera = &c;
      break;
    }
  }
  if (camera == nullptr) return fail("Invalid previs legacy camera");
  // The old motion list is checked by wrapping it in a version 2 shot with the chosen camera. The
  // subject and empty blocks are fixed values that pass check_shot, and version 2 keeps
  // validate_scene from coming back to this path.
  bj::object shot{
      {"version", 2},
      {"revision", at(doc, "revision")},
      {"aspectRatio", at(doc, "aspectRatio")},
      {"subject", bj::object{{"shape", "person"},
                             {"pose", "standing"},
                             {"position", bj::array{0, 0, 0}},
                             {"yaw", 0},
                             {"scale", 1}}},
      {"blocks", bj::array{}},
      {"camera", bj::object{{"position", at(*camera, "position")},
                            {"target", at(*camera, "target")},
                            {"fov", at(*camera, "fov")}}},
      {"motion", at(doc, "legacyMotion")}};
  return validate_scene(shot);
}

// ---- shot previs ----------------------------------------------------------------------------

Status check_revision(const bj::value& doc) {
  const auto revision = integer_of(at(doc, "revision"));
  if (!revision || *revision < 1 || *revision > kMaxRevision) {
    return fail("Invalid shot previs version");
  }
  return ok();
}

// Checks versions 1 and 2, which share everything but the motion rules. For version 2 the camera
// state is carried from one motion to the next, so each is judged from where the previous one
// ended.
Status check_shot(const bj::value& doc, std::uint64_t version) {
  NUVRA_TRY(check_previs_choice(at(doc, "aspectRatio"), kAspectRatios));
  const auto& subject = at(doc, "subject");
  NUVRA_TRY(check_previs_choice(at(subject, "shape"), {"person", "animal", "object"}));
  NUVRA_TRY(check_previs_choice(at(subject, "pose"), {"standing", "sitting"}));
  NUVRA_TRY(check_previs_vector(at(subject, "position"), -20, 20));
  NUVRA_TRY(check_previs_number(at(subject, "yaw"), -180, 180));
  NUVRA_TRY(check_previs_number(at(subject, "scale"), 0.2, 4));
  const auto* blocks = at(doc, "blocks").if_array();
  if (blocks == nullptr || blocks->size() > 8) return fail("Invalid shot previs blocks");
  for (const auto& b : *blocks) {
    NUVRA_TRY(check_previs_vector(at(b, "position"), -20, 20));
    NUVRA_TRY(check_previs_vector(at(b, "size"), 0.1, 10));
  }
  const auto& camera = at(doc, "camera");
  NUVRA_TRY_LET(auto position, check_previs_vector(at(camera, "position"), -20, 20));
  NUVRA_TRY_LET(auto target, check_previs_vector(at(camera, "target"), -20, 20));
  NUVRA_TRY(check_previs_number(at(camera, "fov"), 15, 100));
  if (distance(position, target) < 0.2) return fail("Invalid shot previs camera target");
  const auto* motions = at(doc, "motion").if_array();
  if (motions == nullptr || motions->size() > 4) return fail("Invalid shot previs motion");
  // Uses the position and target checked just above, with their minimum distance, as the start of
  // the first motion.
  PrevisCameraState state{position, target};
  for (const auto& m : *motions) {
    NUVRA_TRY(check_previs_number(at(m, "seconds"), 0.5, 30));
    if (version == 1) {
      NUVRA_TRY(check_previs_choice(at(m, "kind"), {"fixed", "push-in", "pull-out", "pan", "orbit"}));
      // Version 1 motions are checked for length and kind only; their camera path isn't followed.
      continue;
    }
    NUVRA_TRY(check_previs_choice(
        at(m, "kind"), {"fixed", "push-in", "pull-out", "orbit", "track", "yaw", "tilt",
                        "legacy-pan-x", "legacy-orbit", "legacy-push-in", "legacy-pull-out"}));
    const std::string_view kind = at(m, "kind").as_string();
    // fixed and the legacy kinds need no magnitude or direction and get no path check, but a
    // legacy motion still moves the state that later motions start from.
    if (kind != "fixed" && !kind.starts_with("legacy-")) {
      NUVRA_TRY(check_previs_choice(at(m, "magnitude"), {"subtle", "standard", "strong"}));
      if (kind == "track" || kind == "orbit" || kind == "yaw") {
        NUVRA_TRY(check_previs_choice(at(m, "direction"), {"left", "right"}));
      } else if (kind == "tilt") {
        NUVRA_TRY(check_previs_choice(at(m, "direction"), {"up", "down"}));
      }
      // Must see the state before this motion is applied; the line after the block then advances
      // it to the motion's end.
      NUVRA_TRY(check_camera_motion_path(state, m));
    }
    state = apply_camera_motion(state, m, 1);
  }
  return ok();
}

}  // namespace

// Gives the camera at progress t of one motion, 0 being its start and 1 its end. Values outside
// that range work too, which check_camera_motion_path uses to look at a quarter turn. fixed and
// unknown kinds return the camera unchanged.
PrevisCameraState apply_camera_motion(const PrevisCameraState& c, const bj::value& motion,
                                      double t) {
  const std::string_view kind = text_of(motion, "kind");
  const double k = amount(kind, text_of(motion, "magnitude"));
  const double s = sign_of(motion);
  const PrevisPoint& p = c.position;
  const PrevisPoint& target = c.target;
  const PrevisPoint f = sub(target, p);
  constexpr double kDegree = std::numbers::pi / 180;
  if (kind == "push-in" || kind == "pull-out" || kind == "legacy-push-in" ||
      kind == "legacy-pull-out") {
    const double step = kind.starts_with("legacy-") ? 0.35 : k;
    const PrevisPoint d = sub(p, target);
    // Scales the offset from the target, which stays put: from 10 away, a standard push-in (0.35)
    // ends at 6.5 and a standard pull-out at 13.5. The suffix test covers the legacy names as
    // well.
    const double scale = kind.ends_with("push-in") ? 1 - t * step : 1 + t * step;
    return {{target[0] + d[0] * scale, target[1] + d[1] * scale, target[2] + d[2] * scale}, target};
  }
  if (kind == "legacy-pan-x") {
    const PrevisPoint shift{1.5 * t, 0, 0};
    return {add(p, shift), add(target, shift)};
  }
  // Position and target shift by the same amount, so the gaze keeps its direction.
  if (kind == "track") {
    const PrevisPoint r = right_of(f);
    const double d = t * s * k;
    return {add(p, r, d), add(target, r, d)};
  }
  if (kind == "yaw") {
    // The minus makes "right" turn towards right_of: a gaze of (0, 0, -1) turned by -20 degrees
    // gains a positive x of about 0.34.
    const double a = t * (-s) * k * kDegree;
    return {p, add(p, turn_about_y(f, a))};
  }
  if (kind == "tilt") {
    const double a = t * s * k * kDegree;
    const PrevisPoint r = right_of(f);
    // r cross f, the upward direction perpendicular to the gaze: r = (1, 0, 0) and f = (0, 0, -1)
    // give (0, 1, 0). As r is a unit vector at right angles to f, u is as long as f, and the mix
    // below keeps the distance to the target.
    const PrevisPoint u{r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                        r[0] * f[1] - r[1] * f[0]};
    const PrevisPoint turned{f[0] * std::cos(a) + u[0] * std::sin(a),
                             f[1] * std::cos(a) + u[1] * std::sin(a),
                             f[2] * std::cos(a) + u[2] * std::sin(a)};
    return {p, add(p, turned)};
  }
  if (kind == "orbit" || kind == "legacy-orbit") {
    // The legacy orbit is always an eighth of a circle and ignores magnitude and direction.
    const double a = kind == "orbit" ? t * s * k * kDegree : t * std::numbers::pi / 4;
    return {add(target, turn_about_y(sub(p, target), a)), target};
  }
  return c;
}

// Checks the whole motion at a few moments instead of sampling it. Straight motions reach their
// extremes at the start or end; a rotation can swing further in between, so the turning points of
// each coordinate are added to the list.
Status check_camera_motion_path(const PrevisCameraState& c, const bj::value& motion) {
  std::vector<double> times{0, 1};
  const double f = total_angle(motion);
  if (f != 0) {
    const double fr = f * std::numbers::pi / 180;
    // Progress at which the angle is exactly 90 degrees. It may be negative or above 1; it only
    // serves to obtain the second vector, and a negative angle cancels out.
    const PrevisCameraState q = apply_camera_motion(c, motion, (std::numbers::pi / 2) / fr);
    const std::string_view kind = text_of(motion, "kind");
    // Only the turning vector matters: the camera seen from the target for an orbit, the target
    // seen from the camera for yaw and tilt.
    const PrevisPoint a = kind == "orbit" ? sub(c.position, c.target) : sub(c.target, c.position);
    const PrevisPoint b = kind == "orbit" ? sub(q.position, c.target) : sub(q.target, c.position);
    for (int j = 0; j < 3; ++j) {
      for (int k = -1; k <= 1; ++k) {
        // Each coordinate follows a cos x + b sin x, with its extremes at atan2(b, a) and half
        // turns from there. An orbit by 70 degrees from an offset of (-5, 0, 5) has b = (5, 0, 5);
        // z peaks at 45 degrees, so t = 0.64, at 7.07, more than at either end (5 and 6.41).
        const double m = (k * std::numbers::pi + std::atan2(b[j], a[j])) / fr;
        if (m > 0 && m < 1) times.push_back(m);
      }
    }
  }
  for (double t : times) {
    const auto state = apply_camera_motion(c, motion, t);
    for (const auto& point : {state.position, state.target}) {
      for (double v : point) {
        // The tiny margin on 20, like the one on 0.2 below, absorbs rounding, so a motion ending
        // exactly on the limit still passes.
        if (!std::isfinite(v) || std::fabs(v) > 20.000000001) {
          return fail("Invalid shot previs motion path");
        }
      }
    }
    if (distance(state.position, state.target) < 0.199999999) {
      return fail("Invalid shot previs motion path");
    }
  }
  return ok();
}

// Entry point for all versions: the revision rule is common, then version 3 goes to the full scene
// check and 1 and 2 to check_shot. `text` is the raw JSON and matters only for version 3, where
// doubled keys in asset references are looked for.
Status validate_scene(const bj::value& doc, std::optional<std::string_view> text) {
  if (!doc.is_object()) return fail("Invalid shot previs version");
  const auto version = integer_of(at(doc, "version"));
  if (!version) return fail("Invalid shot previs version");
  NUVRA_TRY(check_revision(doc));
  if (*version == 3) return validate_previs_scene(doc, text);
  if (*version != 1 && *version != 2) return fail("Invalid shot previs version");
  return check_shot(doc, *version);
}

// The order carries meaning beyond the messages: actors and props fill the object ids that groups
// and cameras refer to, cameras must be known before the timeline, and the timeline before the
// paths. Moving a step up would make valid references fail.
Status validate_previs_scene(const bj::value& doc, std::optional<std::string_view> text) {
  if (json::write(doc).size() > kSceneSizeLimit) return fail("Invalid previs scene size");
  NUVRA_TRY(check_previs_fields(
      doc, {"version", "revision", "aspectRatio", "actors", "props", "groups", "cameras",
            "activeCameraId", "timeline", "paths", "legacyMotion", "legacyCameraId", "background",
            "environment", "skyColor", "lighting"}));
  if (has(doc, "skyColor") && !is_previs_hex_colour(at(doc, "skyColor"))) {
    return fail("Invalid previs sky color");
  }
  if (has(doc, "lighting")) NUVRA_TRY(check_lighting(at(doc, "lighting")));
  NUVRA_TRY(check_previs_choice(at(doc, "aspectRatio"), kAspectRatios));
  SceneIds ids;
  const auto* actors = at(doc, "actors").if_array();
  if (actors == nullptr || actors->size() > 32) return fail("Invalid previs actor count");
  for (const auto& a : *actors) NUVRA_TRY(check_actor(a, ids));
  const auto* props = at(doc, "props").if_array();
  if (props == nullptr || props->size() > 128) return fail("Invalid previs prop count");
  // The raw text of the props array is located once and then split per element, so that each prop
  // gets exactly its own text.
  const std::optional<std::string_view> props_text = json::member_text_at(text, {"props"});
  for (std::size_t i = 0; i < props->size(); ++i) {
    NUVRA_TRY(check_prop((*props)[i], json::element_text_at(props_text, i), ids));
  }
  if (has(doc, "background")) {
    const auto& b = at(doc, "background");
    NUVRA_TRY(check_previs_fields(b, {"mode", "assetRef"}));
    NUVRA_TRY(check_previs_choice(at(b, "mode"), {"billboard", "panorama"}));
    NUVRA_TRY_LET(auto ref, read_asset_ref(at(b, "assetRef"),
                                           json::member_text_at(text, {"background", "assetRef"}),
                                           "Invalid previs background reference"));
    if (ref.kind != "background") return fail("Invalid previs background kind");
  }
  if (has(doc, "environment")) {
    NUVRA_TRY(
        check_environment(at(doc, "environment"), json::member_text_at(text, {"environment"})));
  }
  const auto* groups = at(doc, "groups").if_array();
  if (groups == nullptr || groups->size() > 32) return fail("Invalid previs group count");
  for (const auto& g : *groups) {
    NUVRA_TRY(check_previs_fields(g, {"id", "name", "members"}));
    NUVRA_TRY(new_id(at(g, "id"), ids));
    NUVRA_TRY(check_previs_name(at(g, "name")));
    const auto* members = at(g, "members").if_array();
    // 160 is the most a scene can hold, 32 actors plus 128 props.
    if (members == nullptr || members->size() > 160) return fail("Invalid previs group members");
    for (const auto& m : *members) {
      NUVRA_TRY_LET(std::string member, check_previs_id(m));
      // A member must be a known actor or prop and not yet in a group, so groups can't contain
      // groups.
      if (!ids.objects.contains(member) || !ids.grouped.insert(member).second) {
        return fail("Invalid previs group member");
      }
    }
  }
  const auto* cameras = at(doc, "cameras").if_array();
  if (cameras == nullptr || cameras->empty() || cameras->size() > 16) {
    return fail("Invalid previs camera count");
  }
  for (const auto& c : *cameras) NUVRA_TRY(check_camera(c, ids));
  NUVRA_TRY_LET(std::string active, check_previs_id(at(doc, "activeCameraId")));
  if (!ids.cameras.contains(active)) return fail("Invalid previs active camera");
  if (has(doc, "legacyCameraId")) {
    // A legacy camera makes sense only along with a legacy motion.
    if (!has(doc, "legacyMotion")) return fail("Invalid previs legacy camera");
    NUVRA_TRY_LET(std::string legacy, check_previs_id(at(doc, "legacyCameraId")));
    if (!ids.cameras.contains(legacy)) return fail("Invalid previs legacy camera");
  }
  Timeline timeline;
  NUVRA_TRY(check_timeline(doc, ids, timeline));
  NUVRA_TRY(check_paths(doc, ids, timeline));
  return check_legacy_motion(doc);
}

// Seconds that aren't numbers are skipped, and a value that isn't an array gives 0, so this can
// run on unchecked input.
double sum_motion_seconds(const bj::value& motions) {
  double total = 0;
  if (const auto* a = motions.if_array()) {
    for (const auto& m : *a) {
      const auto& seconds = at(m, "seconds");
      if (seconds.is_number()) total += seconds.to_number<double>();
    }
  }
  return total;
}

bool camera_id_listed(const bj::value& cameras, std::string_view id) {
  const auto* list = cameras.if_array();
  return list != nullptr && std::any_of(list->begin(), list->end(), [&](const bj::value& c) {
           const auto& v = at(c, "id");
           return v.is_string() && v.as_string() == id;
         });
}

namespace {

bool non_empty_array(const bj::value& v) { return v.is_array() && !v.as_array().empty(); }

// True for an empty text, so callers test the length as well.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_recording(const bj::value& r, const bj::value& scene, double duration) {
  const auto invalid = [] { return fail("Invalid previs recording"); };
  if (!r.is_object()) return invalid();
  const auto& mime = at(r, "mimeType");
  if (!mime.is_string()) return invalid();
  // Drops parameters after the type: "video/webm;codecs=vp9" counts as video/webm. Without a
  // semicolon the whole text is kept.
  const std::string_view type = std::string_view(mime.as_string()).substr(0, mime.as_string().find(';'));
  if (type != "video/webm" && type != "video/mp4") return invalid();
  const auto& seconds = at(r, "durationSeconds");
  const auto fps = integer_of(at(at(scene, "timeline"), "fps")).value_or(30);
  if (!seconds.is_number() || !std::isfinite(seconds.to_number<double>()) ||
      std::fabs(seconds.to_number<double>() - duration) >
          std::max(2.0 / static_cast<double>(fps), 0.25)) {
    return invalid();
  }
  for (std::string_view side : {"width", "height"}) {
    const auto v = integer_of(at(r, side));
    if (!v || *v < 1 || *v > 4096) return invalid();
  }
  const auto size = integer_of(at(r, "sizeBytes"));
  if (!size || *size < 1 || *size > 128ull * 1024 * 1024) return invalid();
  return ok();
}

// Expects a scene that validate_scene has accepted. Times are seconds within the scene's duration,
// and the kind fixes how many there are and where they lie.
Status check_capture(const bj::value& record, const bj::value& scene) {
  const auto& capture = at(record, "capture");
  const auto& kind_value = at(capture, "kind");
  const auto* times = at(capture, "times").if_array();
  if (!kind_value.is_string() || times == nullptr || times->size() > 3) {
    return fail("Invalid previs capture");
  }
  const auto version = integer_of(at(scene, "version")).value_or(0);
  // Version 3 may take its length from the timeline or the legacy motion; the older versions have
  // only their motions to add up.
  const double d = version == 3 ? previs_scene_duration_seconds(
                                      has(scene, "legacyMotion") ? &at(scene, "legacyMotion")
                                                                 : nullptr,
                                      scene)
                                : sum_motion_seconds(at(scene, "motion"));
  std::vector<double> t;
  for (const auto& v : *times) {
    NUVRA_TRY_LET(double x, check_previs_number(v, 0, d));
    t.push_back(x);
  }
  const std::string_view kind = kind_value.as_string();
  std::size_t count = 0;
  if (kind == "keyframe") {
    // Before version 3 a keyframe can only be the start of the shot.
    if (t.size() != 1 || (version != 3 && t[0] != 0)) return fail("Invalid previs capture");
    count = 1;
  } else if (kind == "recording") {
    if (t.size() != 2 || t[0] != 0 || t[1] != d || version != 3 || !has(record, "sceneDigest")) {
      return fail("Invalid previs capture");
    }
    count = 2;
  } else if (kind == "contact-sheet") {
    // Start, middle and end, compared exactly: 120 frames at 24 fps need 0, 2.5 and 5. The sender
    // must therefore derive the times with the same arithmetic.
    if (t.size() != 3 || t[0] != 0 || t[1] != d / 2 || t[2] != d) {
      return fail("Invalid previs capture");
    }
    count = 3;
  } else if (kind == "inspection") {
    if (t.size() != 1) return fail("Invalid previs capture");
    count = 1;
  } else {
    return fail("Invalid previs capture");
  }
  if (kind == "recording") {
    NUVRA_TRY(check_recording(at(capture, "recording"), scene, d));
  } else if (has(capture, "recording")) {
    return fail("Invalid previs recording");
  }
  if (has(capture, "cameraId")) {
    NUVRA_TRY_LET(std::string camera, check_previs_id(at(capture, "cameraId")));
    // Only a version 3 keyframe may name its camera, and it must be one of the scene's.
    if (version != 3 || kind != "keyframe" || !camera_id_listed(at(scene, "cameras"), camera)) {
      return fail("Invalid previs capture camera");
    }
  }
  if (has(capture, "cameras")) {
    const auto* cameras = at(capture, "cameras").if_array();
    // When cameras are given, there is one for each captured time.
    if (cameras == nullptr || cameras->size() != count) return fail("Invalid previs capture");
    // Leaves the coordinates practically unbounded, unlike the 20 that limits cameras in a scene.
    constexpr double kAny = std::numeric_limits<double>::max();
    for (const auto& c : *cameras) {
      NUVRA_TRY(check_previs_vector(at(c, "position"), -kAny, kAny));
      NUVRA_TRY(check_previs_vector(at(c, "target"), -kAny, kAny));
      NUVRA_TRY(check_previs_number(at(c, "fov"), 15, 100));
      if (has(c, "roll")) NUVRA_TRY(check_previs_number(at(c, "roll"), -45, 45));
    }
  }
  return ok();
}

}  // namespace

std::string previs_scene_digest(const bj::value& scene) {
  // Hashes the scene as json::write puts it out, so spacing in the incoming text has no effect. A
  // change in how that writer formats values would make stored digests mismatch.
  return sha256_hex_of_bytes(json::write(scene));
}

double previs_scene_duration_seconds(const bj::value* legacy_motion, const bj::value& scene) {
  const auto& tl = at(scene, "timeline");
  const double frames = static_cast<double>(integer_of(at(tl, "durationFrames")).value_or(0));
  // A missing fps counts as 1, so the division below still has a divisor; missing frames give a
  // duration of 0.
  const double fps = static_cast<double>(integer_of(at(tl, "fps")).value_or(1));
  // Action clips needn't be asked about: in a checked scene each clip names at least one track
  // that exists.
  const bool animated = non_empty_array(at(tl, "tracks")) || non_empty_array(at(tl, "cameraCuts")) ||
                        non_empty_array(at(scene, "paths"));
  // The legacy motion sets the length only while the timeline is idle; one track, cut or path is
  // enough for the frames to decide, such as 120 at 24 fps for 5 seconds.
  if (!animated && legacy_motion != nullptr && non_empty_array(*legacy_motion)) {
    return sum_motion_seconds(*legacy_motion);
  }
  return frames / fps;
}

// Checks a stored source record from the outside in. The scene must pass before its digest and
// capture are looked at, since the capture rules read duration, fps and cameras from it.
Status validate_previs_source(const bj::value& record) {
  if (!record.is_object() || !has(record, "targetNodeId")) return fail("Invalid previs target");
  NUVRA_TRY(check_design_board_id(at(record, "targetNodeId")));
  if (has(record, "operationId")) {
    const auto& op = at(record, "operationId");
    const std::string_view prefix = "previs-output-";
    // The 14 characters of the prefix plus 64 lowercase hex digits make 78.
    if (!op.is_string() || op.as_string().size() != 78 ||
        !std::string_view(op.as_string()).starts_with(prefix) ||
        !lower_hex(std::string_view(op.as_string()).substr(prefix.size()))) {
      return fail("Invalid previs operation ID");
    }
  }
  const auto& context = at(record, "contextKey");
  if (!context.is_string() || context.as_string().empty() ||
      char_count(context.as_string()) > 64000 ||
      std::string_view(context.as_string()).find('\0') != std::string_view::npos) {
    return fail("Invalid previs context key");
  }
  auto parsed = json::parse(std::string_view(context.as_string()));
  // The context must parse to an object, but its content isn't examined, and the parsed value is
  // dropped.
  if (!parsed || !parsed->is_object()) return fail("Invalid previs context JSON");
  const auto& scene = at(record, "scene");
  NUVRA_TRY(validate_scene(scene));
  if (has(record, "sceneDigest")) {
    const auto& digest = at(record, "sceneDigest");
    if (!digest.is_string() || digest.as_string().size() != 64 || !lower_hex(digest.as_string())) {
      return fail("Invalid previs scene digest");
    }
    // Recomputed from the scene in this very record, so a digest taken from another revision of
    // the scene is refused.
    if (previs_scene_digest(scene) != std::string_view(digest.as_string())) {
      return fail("Previs scene digest mismatch");
    }
  }
  if (has(record, "capture")) NUVRA_TRY(check_capture(record, scene));
  if (has(record, "operationId")) {
    // An operation id belongs to a recording, contact sheet or inspection. A record with a
    // keyframe capture, or with no capture at all, can't carry one.
    const auto& kind = at(at(record, "capture"), "kind");
    if (!has(record, "capture") ||
        (kind != bj::value("recording") && kind != bj::value("contact-sheet") &&
         kind != bj::value("inspection"))) {
      return fail("Invalid previs operation ID");
    }
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
