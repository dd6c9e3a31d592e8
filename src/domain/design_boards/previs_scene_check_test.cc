// Previs documents: shot previs versions 1 and 2 with their sampled camera paths, and the
// version-3 scene from its actors to its timeline, paths and legacy motion, each refusal with
// its own message.
#include "domain/design_boards/previs_scene_check.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
using Change = std::function<void(bj::object&)>;

// Throws on malformed JSON, so a typo in a literal below stops the test with an exception instead
// of reaching a check.
bj::value parse(std::string_view text) { return bj::parse(text); }

// Base for the shot cases. It passes as it stands, even with the stray "note" key: an unknown key
// at this level is accepted here, while the version-3 scene refuses "extra".
bj::object shot(int version = 2) {
  // The version is spliced in as digits, so it parses as an integer. That matters because a
  // version written as the double 3.0 is refused.
  return parse(R"({"version":)" + std::to_string(version) + R"(,"revision":1,"aspectRatio":"16:9",
    "subject":{"shape":"person","pose":"standing","position":[0,0,0],"yaw":0,"scale":1},
    "blocks":[],"camera":{"position":[0,1.6,6],"target":[0,1,0],"fov":40},"motion":[],"note":1})")
      .as_object();
}

// Identity placement: no offset, the unit quaternion with w last, and scale 1, so a case that
// fails on an actor or prop is not failing on its transform.
bj::object transform() {
  return parse(R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})").as_object();
}

// A valid version-3 scene that the cases break one rule at a time. The cases refer to its ids by
// name ("hero", "box1", "cam"), so renaming one here breaks them. Its timeline is still and lasts
// 120 / 30 = 4 seconds, a figure the duration test relies on. Whole numbers are given as ints
// because fps 30.0 and profileVersion 1.0 are refused.
bj::object scene() {
  bj::object actor{{"id", "hero"},         {"name", "Hero"},
                   {"visible", true},      {"locked", false},
                   {"transform", transform()},
                   {"modelId", "builtin:mannequin-female"},
                   {"profileVersion", 1},  {"modelDigest", "nuvra-mannequin-female-v1"},
                   {"poseId", "standing"}, {"boneOverrides", bj::object{}}};
  bj::object prop{{"id", "box1"},    {"name", "Box"},       {"visible", true},
                  {"locked", false}, {"transform", transform()}, {"geometry", "box"},
                  {"size", bj::array{1, 1, 1}}};
  // A camera's id may not repeat an actor's: one of the cases renames this camera "hero" and gets
  // the duplicate message.
  bj::object camera{{"id", "cam"},
                    {"name", "Camera"},
                    {"position", bj::array{0, 1.6, 6}},
                    {"target", bj::array{0, 1, 0}},
                    {"fov", 40}};
  return bj::object{{"version", 3},
                    {"revision", 1},
                    {"aspectRatio", "16:9"},
                    {"actors", bj::array{actor}},
                    {"props", bj::array{prop}},
                    {"groups", bj::array{}},
                    {"cameras", bj::array{camera}},
                    {"activeCameraId", "cam"},
                    {"timeline", bj::object{{"fps", 30},
                                            {"durationFrames", 120},
                                            {"tracks", bj::array{}},
                                            {"cameraCuts", bj::array{}}}}};
}

// Returns a reference into the document, so changes made through it land in the scene under test.
// It goes stale once the actors array is cleared or grows.
bj::object& actor0(bj::object& d) { return d["actors"].as_array()[0].as_object(); }
bj::object& prop0(bj::object& d) { return d["props"].as_array()[0].as_object(); }
bj::object& timeline(bj::object& d) { return d["timeline"].as_object(); }
// Throws if "tracks" is missing or not an array; scene() starts with an empty one, so cases can
// push straight into it.
bj::array& tracks(bj::object& d) { return timeline(d)["tracks"].as_array(); }

// A bone name is passed for "boneRotation" tracks. Giving one to a plain "rotation" track is a
// refusal case of its own, which is why the helper does not tie the two together.
bj::object track(std::string id, std::string target, std::string channel, bj::array keys,
                 std::string bone = "") {
  bj::object t{{"id", id}, {"targetId", target}, {"channel", channel}, {"keys", keys}};
  // Leaves the key out altogether when there is no bone, rather than storing an empty name.
  if (!bone.empty()) t["boneName"] = bone;
  return t;
}
bj::object key(int frame, bj::value value) {
  return bj::object{{"frame", frame}, {"value", value}, {"interpolation", "linear"}};
}
// The identity rotation, used both as a bone override and as the value of rotation keys.
const bj::value kQuat = bj::array{0, 0, 0, 1};

// The clip belongs to "hero" unless a case overwrites actorId. The ids in track_ids must match
// tracks the case adds itself; nothing here creates them.
bj::object clip(std::string id, std::string kind, int start, int end, bj::array track_ids) {
  return bj::object{{"id", id},       {"actorId", "hero"}, {"kind", kind},
                    {"startFrame", start}, {"endFrame", end}, {"loop", false},
                    {"trackIds", track_ids}};
}

// Runs each change on its own copy of the base document. A null message means the document must
// pass; otherwise the check must fail with exactly that text. As the first failing rule gives the
// answer, a case also shows that no earlier rule refuses the document.
void expect_cases(const std::function<bj::object()>& base,
                  const std::vector<std::pair<Change, const char*>>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Built anew for each case, so one change can't leak into the next.
    bj::object d = base();
    cases[i].first(d);
    // Either key marks a previs source. Testing both lets the case that erases targetNodeId still
    // reach validate_previs_source through its contextKey.
    auto r = d.contains("targetNodeId") || d.contains("contextKey") ? validate_previs_source(d)
                                                                    : validate_scene(d);
    if (cases[i].second == nullptr) {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().text() << "\n" << bj::serialize(d);
    } else {
      // ASSERT leaves this function at once, so error() is not read from a status that succeeded.
      // The cases after it in the same table are then not run.
      ASSERT_FALSE(r) << "case " << i << " should fail with " << cases[i].second;
      EXPECT_EQ(r.error().text(), cases[i].second) << "case " << i;
    }
  }
}

// Each motion lasts 2 seconds, so a list of n lasts 2n. Magnitude and direction are left out when
// empty, which lets a case show what a kind needs: "orbit" with a magnitude but no direction is
// refused, "push-in" passes without a direction, and "legacy-orbit" passes with neither.
bj::object motion(std::string kind, std::string magnitude = "", std::string direction = "") {
  bj::object m{{"seconds", 2}, {"kind", kind}};
  if (!magnitude.empty()) m["magnitude"] = magnitude;
  if (!direction.empty()) m["direction"] = direction;
  return m;
}

// Starts from a version-2 shot and covers the version rules, the motion choices, the distance from
// camera to target and the sampled camera path. The path cases start from a camera that is valid
// while still, so the refusal has to come from the movement.
TEST(PrevisShot, VersionsMotionsAndCameraPaths) {
  std::vector<std::pair<Change, const char*>> cases = {
      {[](auto&) {}, nullptr},
      {[](auto& d) { d["version"] = 3.0; }, "Invalid shot previs version"},
      {[](auto& d) { d["revision"] = 0; }, "Invalid shot previs version"},
      {[](auto& d) { d["version"] = 4; }, "Invalid shot previs version"},
      {[](auto& d) { d["version"] = 1; d["motion"] = bj::array{motion("track")}; },
       "Invalid shot previs choice"},
      {[](auto& d) { d["motion"] = bj::array{motion("pan")}; }, "Invalid shot previs choice"},
      {[](auto& d) { d["motion"] = bj::array{motion("orbit", "standard")}; },
       "Invalid shot previs choice"},
      {[](auto& d) { d["motion"] = bj::array{motion("push-in", "standard")}; }, nullptr},
      {[](auto& d) { d["motion"] = bj::array{motion("legacy-orbit")}; }, nullptr},
      {[](auto& d) {
         // Shorter lists of "fixed" motions are accepted in other tests, so the refusal here is of
         // the list as a whole and not of one entry.
         d["motion"] = bj::array{motion("fixed"), motion("fixed"), motion("fixed"), motion("fixed"),
                                 motion("fixed")};
       },
       "Invalid shot previs motion"},
      {[](auto& d) {
         // Nine equal blocks, refused with the message for the list rather than one for a number
         // or vector inside a block.
         bj::array blocks;
         for (int i = 0; i < 9; ++i)
           blocks.push_back(parse(R"({"position":[0,0,0],"size":[1,1,1]})"));
         d["blocks"] = blocks;
       },
       "Invalid shot previs blocks"},
      {[](auto& d) { d["camera"].as_object()["position"] = bj::array{0, 1.19, 0}; },
       "Invalid shot previs camera target"},
      {[](auto& d) {
         // The still camera is 0.4 from its target, enough to pass the check that refuses a
         // distance of 0.19 in the case above. Pushing in is what brings it too close.
         d["camera"].as_object()["position"] = bj::array{0, 1, 0.4};
         d["motion"] = bj::array{motion("push-in", "strong")};
       },
       "Invalid shot previs motion path"},
      // Both ends inside the box, the arc outside: found by the extreme sample.
      {[](auto& d) {
         // The radius is sqrt(15² + 15²), about 21.2. Turning right from this corner carries the
         // camera across the +z axis, where z peaks at 21.2 although the start has no coordinate
         // beyond 15. Checking just the two ends would miss it.
         d["camera"] = parse(R"({"position":[-15,0,15],"target":[0,0,0],"fov":40})");
         d["motion"] = bj::array{motion("orbit", "strong", "right")};
       },
       "Invalid shot previs motion path"},
      {[](auto& d) {
         // Same camera, turning the other way. The extreme on this side, x = -21.2, lies 45
         // degrees off, and the subtle arc stops while it is still inside the box.
         d["camera"] = parse(R"({"position":[-15,0,15],"target":[0,0,0],"fov":40})");
         d["motion"] = bj::array{motion("orbit", "subtle", "left")};
       },
       nullptr},
      // The second motion starts where the first ended.
      {[](auto& d) {
         // The camera looks along -z, so right is +x. With the 1.5 step that CameraMotionModel
         // measures for a standard track, x goes from 18 to 19.5 and then to 21. If each motion
         // began again at the document's camera, neither would leave the box.
         d["camera"] = parse(R"({"position":[18,0,1],"target":[18,0,0],"fov":40})");
         d["motion"] = bj::array{motion("track", "standard", "right"),
                                 motion("track", "standard", "right")};
       },
       "Invalid shot previs motion path"},
      {[](auto& d) {
         // The counterpart to the case above: one track to the right from x = 18 still fits, and
         // pulling out moves the camera back along its view, not further along x.
         d["camera"] = parse(R"({"position":[18,0,1],"target":[18,0,0],"fov":40})");
         d["motion"] = bj::array{motion("track", "standard", "right"), motion("pull-out", "strong")};
       },
       nullptr},
      {[](auto& d) { d["subject"].as_object()["yaw"] = 181; }, "Invalid shot previs number"},
      {[](auto& d) { d["subject"].as_object()["position"] = 1; }, "Invalid shot previs vector"},
  };
  // The lambda is needed because shot takes a parameter; its default value is lost when the
  // function is turned into a std::function without arguments.
  expect_cases([] { return shot(); }, cases);
  // A document that is not an object must come back as a refusal, not as an exception.
  EXPECT_FALSE(validate_scene(bj::value("x")));
}

// Pins the directions and some distances of the motion model with a camera on the +z axis looking
// at the origin, where right is +x and up is +y. Orbit, yaw and tilt are checked by sign alone, so
// their angles can change without failing here.
TEST(PrevisShot, CameraMotionModel) {
  const PrevisCameraState c{{0, 0, 5}, {0, 0, 0}};
  // A track shifts position and target by the same amount, which keeps the viewing direction.
  auto right = apply_camera_motion(c, motion("track", "standard", "right"), 1);
  EXPECT_NEAR(right.position[0], 1.5, 1e-9);  // looking along -z, right is +x
  EXPECT_NEAR(right.target[0], 1.5, 1e-9);
  // An orbit to the right takes the camera itself towards +x.
  auto orbit = apply_camera_motion(c, motion("orbit", "standard", "right"), 1);
  EXPECT_GT(orbit.position[0], 0);
  // A yaw shows in the target: turning left swings it towards -x.
  auto yaw = apply_camera_motion(c, motion("yaw", "standard", "left"), 1);
  EXPECT_LT(yaw.target[0], 0);
  auto tilt = apply_camera_motion(c, motion("tilt", "standard", "up"), 1);
  EXPECT_GT(tilt.target[1], 0);
  // A strong push covers 35% of the distance to the target and grows linearly with t. Halfway that
  // is 5 * (1 - 0.175) = 4.125.
  auto push = apply_camera_motion(c, motion("legacy-push-in", "strong"), 0.5);
  EXPECT_NEAR(push.position[2], 5 * (1 - 0.5 * 0.35), 1e-9);
  // Given without magnitude or direction, so the kind alone decides the 1.5 shift towards +x.
  auto pan = apply_camera_motion(c, motion("legacy-pan-x"), 1);
  EXPECT_NEAR(pan.position[0], 1.5, 1e-9);
}

// Covers the parts of a version-3 scene other than its timeline and paths, including the links
// between them: ids shared across lists, group members, camera targets and asset references.
// Several cases break two rules at once and so fix which one is reported.
TEST(PrevisScene, ActorsPropsGroupsCamerasAndLighting) {
  // 64 lowercase hex digits, the shape of a SHA-256 in text. Both references below use it as their
  // digest and also as their file name.
  const std::string ref = std::string(64, 'a');
  const bj::value model_ref = bj::object{
      {"kind", "model"}, {"digest", ref}, {"relativePath", "Design/Previs/Assets/" + ref + ".glb"}};
  // A valid reference of a kind other than "model". It is accepted as a billboard background, so
  // when a prop refuses it, the kind is the cause.
  const bj::value picture_ref =
      bj::object{{"kind", "background"},
                 {"digest", ref},
                 {"relativePath", "Design/Previs/Assets/" + ref + ".png"}};
  std::vector<std::pair<Change, const char*>> cases = {
      {[](auto&) {}, nullptr},
      {[](auto& d) { d["actors"] = bj::array{}; d["props"] = bj::array{}; }, nullptr},
      {[](auto& d) { d["extra"] = 1; }, "Unsupported previs field"},
      {[](auto& d) { d["skyColor"] = "#12345"; }, "Invalid previs sky color"},
      {[](auto& d) {
         // "shadows" is left out, and the missing field is reported as a lighting error.
         d["lighting"] = parse(R"({"keyAzimuth":0,"keyElevation":30,"keyIntensity":1,
           "fillIntensity":1,"keyColor":"#ffffff"})");
       },
       "Invalid previs lighting"},
      {[](auto& d) {
         // The same lighting with "shadows" added, which gets the check as far as the values:
         // keyElevation is now 4 instead of 30 and draws the number message.
         d["lighting"] = parse(R"({"keyAzimuth":0,"keyElevation":4,"keyIntensity":1,
           "fillIntensity":1,"shadows":true,"keyColor":"#ffffff"})");
       },
       "Invalid shot previs number"},
      {[](auto& d) {
         // Actors and props may both be empty, as an earlier case shows, but a scene needs at
         // least one camera.
         d["cameras"].as_array().clear();
       },
       "Invalid previs camera count"},
      {[](auto& d) {
         // A copy of the array, not a reference: the loop grows the document's own array, and that
         // could move the element being copied.
         auto cams = d["cameras"].as_array();
         // Sixteen more cameras on top of the original make 17. Their ids differ, so the duplicate
         // rule can't answer first.
         for (int i = 0; i < 16; ++i) {
           auto c = cams[0];
           c.as_object()["id"] = "c" + std::to_string(i);
           d["cameras"].as_array().push_back(c);
         }
       },
       "Invalid previs camera count"},
      {[](auto& d) {
         // Copied out before the array is cleared, since a reference would dangle.
         auto a = d["actors"].as_array()[0];
         d["actors"].as_array().clear();
         // 33 actors, each with its own id for the same reason as the cameras above.
         for (int i = 0; i < 33; ++i) {
           a.as_object()["id"] = "a" + std::to_string(i);
           d["actors"].as_array().push_back(a);
         }
       },
       "Invalid previs actor count"},
      {[](auto& d) { d["cameras"].as_array()[0].as_object()["id"] = "hero"; }, "Duplicate previs ID"},
      {[](auto& d) { actor0(d)["boneOverrides"] = bj::object{{"hero", kQuat}}; }, nullptr},
      {[](auto& d) {
         // The digest is changed along with the model id, so the model version rule has nothing to
         // object to and the body type is what gets reported.
         actor0(d)["modelId"] = "builtin:proxy-person";
         actor0(d)["modelDigest"] = "proxy-person-v1";
         actor0(d)["bodyType"] = "standard";
       },
       "Invalid previs body type"},
      {[](auto& d) {
         // The digest still names the mannequin, yet the seat height is reported: that rule runs
         // before the model version rule.
         actor0(d)["modelId"] = "builtin:proxy-person";
         actor0(d)["seatHeight"] = 0;
       },
       "Invalid previs seat height"},
      {[](auto& d) {
         // Hand shapes too are judged before the digest left over from the mannequin. An empty
         // object is already refused for this model.
         actor0(d)["modelId"] = "builtin:proxy-person";
         actor0(d)["handShapes"] = bj::object{};
       },
       "Invalid previs hand shape"},
      {[](auto& d) { actor0(d)["handShapes"] = bj::object{{"r", "fist"}, {"l", "peace"}}; }, nullptr},
      {[](auto& d) { actor0(d)["modelDigest"] = "nuvra-mannequin-male-v1"; },
       "Invalid previs model version"},
      {[](auto& d) { actor0(d)["profileVersion"] = 1.0; }, "Invalid previs model version"},
      {[](auto& d) { actor0(d)["appearanceColor"] = "red"; }, "Invalid previs actor color"},
      {[](auto& d) {
         // Bones b0 to b64, 65 in all. Bone names are separate from scene ids: the earlier case
         // with a bone called "hero" passes although the actor has that id.
         bj::object bones;
         for (int i = 0; i < 65; ++i) bones["b" + std::to_string(i)] = kQuat;
         actor0(d)["boneOverrides"] = bones;
       },
       "Invalid previs bone count"},
      {[](auto& d) { prop0(d)["objectId"] = "chair"; }, "Unexpected previs builtin object"},
      {[](auto& d) { prop0(d)["geometry"] = "builtin-object"; }, "Invalid shot previs choice"},
      {[](auto& d) {
         // "builtin-object" and objectId belong together. The cases above refuse an objectId on a
         // box and a builtin object without one.
         prop0(d)["geometry"] = "builtin-object";
         prop0(d)["objectId"] = "dog";
       },
       nullptr},
      {[&](auto& d) { prop0(d)["assetRef"] = model_ref; }, "Unexpected previs model reference"},
      {[&](auto& d) {
         // The reference is sound in itself but describes a background, so the message is about
         // its kind.
         prop0(d)["geometry"] = "imported-model";
         prop0(d)["assetRef"] = picture_ref;
       },
       "Invalid previs model kind"},
      {[&](auto& d) {
         // A value that is not an object at all gets the reference message, not the kind message
         // above.
         prop0(d)["geometry"] = "imported-model";
         prop0(d)["assetRef"] = 5;
       },
       "Invalid previs model reference"},
      {[&](auto& d) {
         // The accepted form: an imported model with a model reference. The same reference on a
         // box is refused as unexpected.
         prop0(d)["geometry"] = "imported-model";
         prop0(d)["assetRef"] = model_ref;
       },
       nullptr},
      {[](auto& d) { prop0(d)["size"] = bj::array{0.05, 1, 1}; }, "Invalid shot previs number"},
      {[&](auto& d) { d["background"] = bj::object{{"mode", "panorama"}, {"assetRef", model_ref}}; },
       "Invalid previs background kind"},
      {[&](auto& d) {
         d["background"] = bj::object{{"mode", "billboard"}, {"assetRef", picture_ref}};
       },
       nullptr},
      {[](auto& d) {
         // An environment that has a "kind" is held to the spatial form, and "model" is not a kind
         // it takes. The form with an assetRef, used further down, carries no "kind".
         d["environment"] = bj::object{{"kind", "model"}, {"selection", 1}, {"transform", transform()}};
       },
       "Invalid spatial environment kind"},
      {[&](auto& d) {
         d["environment"] = bj::object{
             {"kind", "spatial"},
             {"selection", bj::object{{"schemaVersion", 1}, {"projectId", "p"}, {"assetId", "a"},
                                      {"revision", 1}, {"representationId", "r"},
                                      {"manifestSha256", ref}}},
             {"transform", transform()}};
       },
       "Invalid spatial scene selection"},
      {[&](auto& d) {
         // The form without a "kind": a model reference with its own scale, here too large at 2000
         // metres per unit.
         d["environment"] = bj::object{{"assetRef", model_ref}, {"metersPerUnit", 2000},
                                       {"transform", transform()}};
       },
       "Invalid previs environment scale"},
      {[](auto& d) { d["environment"] = 5; }, "Invalid previs object"},
      {[](auto& d) {
         // Each group would pass alone; the refusal comes from "hero" being in both. The next case
         // shows that a camera can't be a member.
         d["groups"] = parse(R"([{"id":"g1","name":"G","members":["hero"]},
                                 {"id":"g2","name":"G","members":["hero"]}])");
       },
       "Invalid previs group member"},
      {[](auto& d) { d["groups"] = parse(R"([{"id":"g1","name":"G","members":["cam"]}])"); },
       "Invalid previs group member"},
      {[](auto& d) { d["groups"] = parse(R"([{"id":"g1","name":"G","members":["hero","box1"]}])"); },
       nullptr},
      {[](auto& d) {
         // A copy of the valid camera with a new id, so what remains to refuse is that it follows
         // another camera. Pointing lookAtTargetId at an actor is accepted in the next case.
         auto c = d["cameras"].as_array()[0];
         c.as_object()["id"] = "cam2";
         c.as_object()["followTargetId"] = "cam";
         d["cameras"].as_array().push_back(c);
       },
       "Invalid previs camera reference"},
      {[](auto& d) { d["cameras"].as_array()[0].as_object()["lookAtTargetId"] = "hero"; }, nullptr},
      {[](auto& d) { d["cameras"].as_array()[0].as_object()["target"] = bj::array{0, 1.6, 5.85}; },
       "Invalid previs camera target"},
      {[](auto& d) { d["activeCameraId"] = "hero"; }, "Invalid previs active camera"},
      {[](auto& d) { d["legacyCameraId"] = "cam"; }, "Invalid previs legacy camera"},
      {[](auto& d) { d["legacyMotion"] = bj::array{motion("orbit", "standard")}; },
       "Invalid shot previs choice"},
      {[](auto& d) {
         // A legacyCameraId without any legacyMotion is refused two cases above; together they
         // pass. The reverse is allowed: the duration test validates scenes that have legacyMotion
         // and no legacyCameraId.
         d["legacyMotion"] = bj::array{motion("orbit", "subtle", "left")};
         d["legacyCameraId"] = "cam";
       },
       nullptr},
      {[](auto& d) { d["notes"] = std::string(1024 * 1024, 'x'); }, "Invalid previs scene size"},
  };
  expect_cases(scene, cases);
}

// Covers what may animate what, and when. The overlap cases come in pairs that differ by a frame
// or a few, so they fix whether a shared end frame counts as a collision: for clips, free tracks
// and paths it does not.
TEST(PrevisScene, TimelineTracksClipsCutsAndPaths) {
  // One key on the spine at the given frame. As target, channel and bone are the same each time,
  // two of these tracks compete whenever their time ranges overlap.
  auto bone_track = [](std::string id, int first) {
    return track(id, "hero", "boneRotation", bj::array{key(first, kQuat)}, "spine");
  };
  std::vector<std::pair<Change, const char*>> cases = {
      {[](auto& d) { timeline(d)["fps"] = 30.0; }, "Invalid previs FPS"},
      {[](auto& d) { timeline(d)["durationFrames"] = 3601; }, "Invalid previs timeline"},
      {[](auto& d) { timeline(d)["durationFrames"] = 3600; }, nullptr},
      {[&](auto& d) {
         // 13 - 10 = 3 frames is too short, while the next case passes with 14 - 10 = 4. No track
         // "t1" exists here, so the range is judged before the clip's tracks are looked up.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 10, 13, {"t1"})};
       },
       "Invalid previs action range"},
      {[&](auto& d) {
         // The key sits on the clip's first frame, which counts as inside the clip.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 10, 14, {"t1"})};
         tracks(d).push_back(bone_track("t1", 10));
       },
       nullptr},
      {[&](auto& d) {
         // Again "t1" is never added: the clip's own choices are checked before its tracks.
         auto c = clip("c1", "wave", 10, 14, {"t1"});
         c["side"] = "right";
         timeline(d)["actionClips"] = bj::array{c};
       },
       "Invalid shot previs choice"},
      {[&](auto& d) {
         // "box1" exists in the scene but is a prop, and a clip needs an actor.
         auto c = clip("c1", "wave", 10, 14, {"t1"});
         c["actorId"] = "box1";
         timeline(d)["actionClips"] = bj::array{c};
       },
       "Invalid previs action actor"},
      {[](auto& d) {
         // A camera takes position keys. The two cases that follow refuse a rotation track on a
         // camera and a fov track on an actor.
         tracks(d).push_back(track("t1", "cam", "position", bj::array{key(0, bj::array{0, 1, 2})}));
       },
       nullptr},
      {[](auto& d) { tracks(d).push_back(track("t1", "cam", "rotation", bj::array{key(0, kQuat)})); },
       "Invalid previs track target"},
      {[](auto& d) { tracks(d).push_back(track("t1", "hero", "fov", bj::array{key(0, 40)})); },
       "Invalid previs track target"},
      {[](auto& d) { tracks(d).push_back(track("t1", "hero", "rotation", bj::array{key(0, kQuat)}, "spine")); },
       "Invalid previs bone track"},
      {[](auto& d) { tracks(d).push_back(track("t1", "hero", "colour", bj::array{key(0, kQuat)})); },
       "Invalid previs channel"},
      {[&](auto& d) {
         // A "turn" clip may own a rotation track of the whole actor. The next case changes only
         // the kind to "walk" and is refused.
         timeline(d)["actionClips"] = bj::array{clip("c1", "turn", 0, 20, {"t1"})};
         tracks(d).push_back(track("t1", "hero", "rotation", bj::array{key(0, kQuat)}));
       },
       nullptr},
      {[&](auto& d) {
         timeline(d)["actionClips"] = bj::array{clip("c1", "walk", 0, 20, {"t1"})};
         tracks(d).push_back(track("t1", "hero", "rotation", bj::array{key(0, kQuat)}));
       },
       "Invalid previs track target"},
      {[&](auto& d) {
         // The clips meet at frame 30 and both drive the spine. Sharing just that frame is
         // allowed.
         timeline(d)["actionClips"] =
             bj::array{clip("c1", "wave", 0, 30, {"t1"}), clip("c2", "nod", 30, 60, {"t2"})};
         tracks(d).push_back(bone_track("t1", 0));
         tracks(d).push_back(bone_track("t2", 30));
       },
       nullptr},
      {[&](auto& d) {
         // The second clip now starts at 29. The keys still lie at 0 and 30, so it is the clips'
         // ranges that collide and not the keyed frames.
         timeline(d)["actionClips"] =
             bj::array{clip("c1", "wave", 0, 30, {"t1"}), clip("c2", "nod", 29, 60, {"t2"})};
         tracks(d).push_back(bone_track("t1", 0));
         tracks(d).push_back(bone_track("t2", 30));
       },
       "Invalid previs track target"},
      {[&](auto& d) {
         // The track "free" belongs to no clip. It may use the same bone from the clip's end frame
         // on.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 0, 30, {"t1"})};
         tracks(d).push_back(bone_track("t1", 0));
         tracks(d).push_back(bone_track("free", 30));
       },
       nullptr},
      {[&](auto& d) {
         // One frame earlier the free track falls inside the clip's range and is refused, although
         // the clip's own key is far away at frame 0.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 0, 30, {"t1"})};
         tracks(d).push_back(bone_track("t1", 0));
         tracks(d).push_back(bone_track("free", 29));
       },
       "Invalid previs track target"},
      {[&](auto& d) {
         // "ghost" names no track. One unresolved id is enough to refuse the clip even though "t1"
         // is found.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 0, 30, {"t1", "ghost"})};
         tracks(d).push_back(bone_track("t1", 0));
       },
       "Invalid previs action track"},
      {[&](auto& d) {
         // The track exists, but its key at frame 0 lies before the clip's start at 10.
         timeline(d)["actionClips"] = bj::array{clip("c1", "wave", 10, 30, {"t1"})};
         tracks(d).push_back(bone_track("t1", 0));
       },
       "Invalid previs action track"},
      {[](auto& d) {
         // Two keys of a track can't share a frame, even when their values are equal.
         tracks(d).push_back(
             track("t1", "hero", "position", bj::array{key(5, bj::array{0, 0, 0}), key(5, bj::array{0, 0, 0})}));
       },
       "Invalid previs keyframe"},
      {[](auto& d) {
         // Lengthened from 120 frames so that keys up to frame 2500 fit and the key count is what
         // fails.
         timeline(d)["durationFrames"] = 3600;
         for (int t = 0; t < 2; ++t) {
           bj::array keys;
           // 2501 keys for the first track and 2500 for the second. With the fov key added below,
           // the scene holds 5002 over three tracks. Each track has a different target, so none
           // conflicts with another.
           for (int f = 0; f < 2501 - t; ++f) keys.push_back(key(f, bj::array{0, 0, 0}));
           tracks(d).push_back(track("t" + std::to_string(t), t ? "box1" : "hero", "position", keys));
         }
         tracks(d).push_back(track("t9", "cam", "fov", bj::array{key(0, 40)}));
       },
       "Too many previs keyframes"},
      {[](auto& d) { timeline(d)["cameraCuts"] = parse(R"([{"frame":0,"cameraId":"cam"}])"); },
       "Invalid previs camera cut"},
      {[](auto& d) { timeline(d)["cameraCuts"] = parse(R"([{"frame":1,"cameraId":"hero"}])"); },
       "Invalid previs cut camera"},
      {[](auto& d) {
         // The ring's farthest point is at x = 15 + 6 = 21, beyond the bounds although its centre
         // is inside.
         d["paths"] = parse(R"([{"id":"p1","kind":"ring","targetId":"hero","startFrame":0,
           "endFrame":20,"facePath":true,"center":[15,0,0],"radius":6,"startAngle":0,"sweepAngle":90}])");
       },
       "Invalid previs ring bounds"},
      {[](auto& d) {
         // The sweep is not zero, but 0.05 is still too little to be accepted as a movement.
         d["paths"] = parse(R"([{"id":"p1","kind":"ring","targetId":"hero","startFrame":0,
           "endFrame":20,"facePath":true,"center":[0,0,0],"radius":6,"startAngle":0,"sweepAngle":0.05}])");
       },
       "Invalid previs ring sweep"},
      {[](auto& d) {
         // Five control points, one more than a cubic curve has.
         d["paths"] = parse(R"([{"id":"p1","kind":"bezier","targetId":"hero","startFrame":0,
           "endFrame":20,"facePath":true,"points":[[0,0,0],[1,0,0],[2,0,0],[3,0,0],[4,0,0]]}])");
       },
       "Invalid previs bezier path"},
      {[](auto& d) {
         // Four points this time, but the last equals the first, so the curve ends where it began.
         d["paths"] = parse(R"([{"id":"p1","kind":"bezier","targetId":"hero","startFrame":0,
           "endFrame":20,"facePath":true,"points":[[0,0,0],[1,0,0],[2,0,0],[0,0,0]]}])");
       },
       "Invalid previs bezier path"},
      {[](auto& d) {
         // A position track and a path would both place "hero", so the path is refused.
         tracks(d).push_back(track("t1", "hero", "position", bj::array{key(0, bj::array{0, 0, 0})}));
         d["paths"] = parse(R"([{"id":"p1","kind":"line","targetId":"hero","startFrame":0,
           "endFrame":20,"facePath":true,"from":[0,0,0],"to":[1,0,0]}])");
       },
       "Invalid previs path target"},
      {[](auto& d) {
         // Two paths may move the same prop one after the other: the second starts on the first
         // one's end frame, 20.
         d["paths"] = parse(R"([{"id":"p1","kind":"line","targetId":"box1","startFrame":0,
           "endFrame":20,"facePath":true,"from":[0,0,0],"to":[1,0,0]},
           {"id":"p2","kind":"line","targetId":"box1","startFrame":20,
           "endFrame":40,"facePath":false,"from":[1,0,0],"to":[2,0,0]}])");
       },
       nullptr},
      {[](auto& d) {
         // Starting at 10 instead, the second path shares frames 10 to 20 with the first.
         d["paths"] = parse(R"([{"id":"p1","kind":"line","targetId":"box1","startFrame":0,
           "endFrame":20,"facePath":true,"from":[0,0,0],"to":[1,0,0]},
           {"id":"p2","kind":"line","targetId":"box1","startFrame":10,
           "endFrame":40,"facePath":false,"from":[1,0,0],"to":[2,0,0]}])");
       },
       "Overlapping previs paths"},
      {[](auto& d) {
         // The frames and "facePath" are missing as well, yet the kind is what gets reported.
         d["paths"] = parse(R"([{"id":"p1","kind":"spiral","targetId":"box1"}])");
       },
       "Invalid previs path kind"},
  };
  expect_cases(scene, cases);
}

// The smallest record that passes: the digest, capture and operation id are optional. The context
// key has to be the text of a JSON object; "[]" and an empty string are both refused.
bj::object source_of(bj::object scene) {
  return bj::object{{"targetNodeId", "node-1"}, {"contextKey", "{}"}, {"scene", scene}};
}

// A 10-second, 24 fps timeline with one camera cut.
bj::object timed_scene() {
  auto d = scene();
  timeline(d)["fps"] = 24;
  timeline(d)["durationFrames"] = 240;
  // Frame 1, because a cut at frame 0 is refused.
  timeline(d)["cameraCuts"] = parse(R"([{"frame":1,"cameraId":"cam"}])");
  return d;
}

// Every record here wraps the 10-second scene until the version-2 part. The capture cases depend
// on that length: the captured times and the recording's duration are compared with it.
TEST(PrevisSource, TargetContextDigestAndCapture) {
  const std::string hex(64, 'a');
  auto recording = [](double seconds, std::string mime) {
    return bj::object{{"mimeType", mime}, {"durationSeconds", seconds}, {"width", 1280},
                      {"height", 720},    {"sizeBytes", 1000}};
  };
  auto with_capture = [](bj::object& r, bj::value capture) { r["capture"] = capture; };
  // Must run after any change to the scene, or the stored digest no longer matches. The capture
  // lies outside the scene and does not affect it.
  auto digest_of = [](bj::object& r) { r["sceneDigest"] = previs_scene_digest(r["scene"]); };
  std::vector<std::pair<Change, const char*>> cases = {
      {[](auto&) {}, nullptr},
      {[](auto& r) { r.erase("targetNodeId"); }, "Invalid previs target"},
      {[](auto& r) { r["targetNodeId"] = ""; }, "Invalid Design Board id"},
      {[&](auto& r) { r["operationId"] = "previs-output-" + std::string(64, 'A'); },
       "Invalid previs operation ID"},
      {[](auto& r) { r["contextKey"] = "[]"; }, "Invalid previs context JSON"},
      {[](auto& r) { r["contextKey"] = ""; }, "Invalid previs context key"},
      {[&](auto& r) { r["sceneDigest"] = std::string(64, 'A'); }, "Invalid previs scene digest"},
      {[&](auto& r) { r["sceneDigest"] = hex; }, "Previs scene digest mismatch"},
      {[&](auto& r) { digest_of(r); }, nullptr},
      {[&](auto& r) {
         // The recording may fall slightly short of the scene: 9.8 of 10 seconds passes and 9.7 in
         // the next case does not. A codecs parameter after the type is accepted.
         with_capture(r, bj::object{{"kind", "recording"}, {"times", bj::array{0, 10}},
                                    {"recording", recording(9.8, "video/webm;codecs=vp9")}});
         digest_of(r);
       },
       nullptr},
      {[&](auto& r) {
         with_capture(r, bj::object{{"kind", "recording"}, {"times", bj::array{0, 10}},
                                    {"recording", recording(9.7, "video/webm")}});
         digest_of(r);
       },
       "Invalid previs recording"},
      {[&](auto& r) {
         // The length is right this time; the leading space in the type is what is refused.
         with_capture(r, bj::object{{"kind", "recording"}, {"times", bj::array{0, 10}},
                                    {"recording", recording(10, " video/webm")}});
         digest_of(r);
       },
       "Invalid previs recording"},
      {[&](auto& r) {
         // No digest is set. A recording needs one, while the contact sheet in the next case
         // passes without.
         with_capture(r, bj::object{{"kind", "recording"}, {"times", bj::array{0, 10}},
                                    {"recording", recording(10, "video/mp4")}});
       },
       "Invalid previs capture"},
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "contact-sheet"}, {"times", bj::array{0, 5, 10}}}); },
       nullptr},
      {[&](auto& r) {
         // A contact sheet's times are the start, the middle and the end, here 0, 5 and 10. An
         // error of 0.0001 in the middle is already too much.
         with_capture(r, bj::object{{"kind", "contact-sheet"}, {"times", bj::array{0, 5.0001, 10}}});
       },
       "Invalid previs capture"},
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "inspection"}, {"times", bj::array{10.5}}}); },
       "Invalid shot previs number"},
      {[&](auto& r) {
         // An inspection can't name a camera, even one that exists. The next case shows that a
         // keyframe can.
         with_capture(r, bj::object{{"kind", "inspection"}, {"times", bj::array{3}}, {"cameraId", "cam"}});
       },
       "Invalid previs capture camera"},
      {[&](auto& r) {
         with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{3}}, {"cameraId", "cam"}});
       },
       nullptr},
      {[&](auto& r) {
         // Two cameras for a single captured time.
         const bj::value cam = parse(R"({"position":[0,1,5],"target":[0,1,0],"fov":40})");
         with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{3}},
                                    {"cameras", bj::array{cam, cam}}});
       },
       "Invalid previs capture"},
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{3}},
                                                 {"recording", bj::object{}}}); },
       "Invalid previs recording"},
      {[&](auto& r) {
         // The id is well formed, but an operation id does not go with a keyframe. It is also
         // refused without a capture and accepted with the inspection below.
         r["operationId"] = "previs-output-" + std::string(64, 'b');
         with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{3}}});
       },
       "Invalid previs operation ID"},
      {[&](auto& r) { r["operationId"] = "previs-output-" + std::string(64, 'b'); },
       "Invalid previs operation ID"},
      {[&](auto& r) {
         r["operationId"] = "previs-output-" + std::string(64, 'b');
         with_capture(r, bj::object{{"kind", "inspection"}, {"times", bj::array{3}}});
       },
       nullptr},
  };
  expect_cases([] { return source_of(timed_scene()); }, cases);

  // Version 2: a keyframe only at 0, no recording; D is the sum of the motions.
  auto moving = shot();
  // Two motions of 2 seconds each, so the scene lasts 4 seconds and its contact sheet is taken at
  // 0, 2 and 4.
  moving["motion"] = bj::array{motion("fixed"), motion("fixed")};
  std::vector<std::pair<Change, const char*>> v2 = {
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{0}}}); }, nullptr},
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "keyframe"}, {"times", bj::array{1}}}); },
       "Invalid previs capture"},
      {[&](auto& r) { with_capture(r, bj::object{{"kind", "contact-sheet"}, {"times", bj::array{0, 2, 4}}}); },
       nullptr},
      {[&](auto& r) {
         // Times, length, type and digest all fit; the recording is refused because the scene is
         // version 2.
         with_capture(r, bj::object{{"kind", "recording"}, {"times", bj::array{0, 4}},
                                    {"recording", recording(4, "video/mp4")}});
         digest_of(r);
       },
       "Invalid previs capture"},
  };
  expect_cases([&] { return source_of(moving); }, v2);

  // Key order does not change the digest; one number does.
  const auto a = parse(R"({"b":1,"a":[1,2.5]})");
  EXPECT_EQ(previs_scene_digest(a), previs_scene_digest(parse(R"({"a":[1,2.5],"b":1})")));
  EXPECT_NE(previs_scene_digest(a), previs_scene_digest(parse(R"({"a":[1,2.6],"b":1})")));
}

// The scene of a 4-second timeline: the legacy motion's seconds count only while nothing on the
// timeline or a path moves.
TEST(PrevisSource, DurationFollowsTheTimelineOrTheLegacyMotion) {
  const bj::array legacy{motion("fixed"), motion("legacy-orbit"), motion("fixed")};  // 6 s
  const struct {
    const char* name;
    Change change;
    double seconds;
  } cases[] = {
      {"still timeline", [](bj::object&) {}, 4},
      {"legacy motion", [&](bj::object& d) { d["legacyMotion"] = legacy; }, 6},
      {"empty legacy motion", [](bj::object& d) { d["legacyMotion"] = bj::array{}; }, 4},
      {"a cut wins over the legacy motion",
       [&](bj::object& d) {
         // A single cut is enough for the timeline to count as animated, so its 4 seconds win over
         // the motion's 6.
         d["legacyMotion"] = legacy;
         timeline(d)["cameraCuts"] = parse(R"([{"frame":1,"cameraId":"cam"}])");
       },
       4},
      {"a path wins over the legacy motion",
       [&](bj::object& d) {
         // The path ends at frame 10, but the result is the whole timeline's 4 seconds and not the
         // path's length.
         d["legacyMotion"] = legacy;
         d["paths"] = parse(R"([{"id":"walk","kind":"line","targetId":"hero","startFrame":0,
           "endFrame":10,"facePath":true,"from":[0,0,0],"to":[1,0,0]}])");
       },
       4},
  };
  for (const auto& c : cases) {
    bj::object d = scene();
    c.change(d);
    // The duration function expects a checked scene, so validity is asserted first; a broken case
    // stops here instead of giving a meaningless number.
    ASSERT_TRUE(validate_scene(d)) << c.name << ": " << validate_scene(d).error().text();
    // Null when the scene has no legacy motion, which the duration function takes as "none". The
    // pointer leads into d, so d has to outlive the call.
    const bj::value* moves = d.if_contains("legacyMotion");
    EXPECT_DOUBLE_EQ(previs_scene_duration_seconds(moves, d), c.seconds) << c.name;
  }
  EXPECT_DOUBLE_EQ(sum_motion_seconds(legacy), 6);
  EXPECT_DOUBLE_EQ(previs_scene_duration_seconds(nullptr, scene()), 4);

  // A recording of a still timeline with a legacy motion must last the motion, not the timeline.
  bj::object moving = scene();
  // Three motions make 6 seconds against a timeline of 4, so the two possible lengths can't be
  // confused.
  moving["legacyMotion"] = bj::array{motion("fixed"), motion("fixed"), motion("fixed")};
  bj::object record = source_of(moving);
  record["sceneDigest"] = previs_scene_digest(moving);
  record["capture"] = bj::object{{"kind", "recording"}, {"times", bj::array{0, 6}},
                                 {"recording", bj::object{{"mimeType", "video/mp4"},
                                                          {"durationSeconds", 6},
                                                          {"width", 640},
                                                          {"height", 360},
                                                          {"sizeBytes", 1}}}};
  EXPECT_TRUE(validate_previs_source(record)) << validate_previs_source(record).error().text();
  // These are the timeline's times, and they are refused. The digest stays valid because the scene
  // itself has not changed.
  record["capture"].as_object()["times"] = bj::array{0, 4};
  EXPECT_FALSE(validate_previs_source(record));
}

TEST(PrevisSource, CameraIdListed) {
  // Includes an entry with a numeric id and one without any id; both must be passed over so that
  // "close" at the end is still found.
  const bj::value cameras = parse(R"([{"id":"wide"},{"id":7},{"name":"x"},{"id":"close"}])");
  EXPECT_TRUE(camera_id_listed(cameras, "close"));
  // Ids are compared exactly, including case.
  EXPECT_FALSE(camera_id_listed(cameras, "Close"));
  // The number 7 does not match the text "7".
  EXPECT_FALSE(camera_id_listed(cameras, "7"));
  // A value that is not an array lists no cameras, and asking is not an error.
  EXPECT_FALSE(camera_id_listed(bj::value(nullptr), "wide"));
}

}  // namespace
}  // namespace nuvra::domain::design_boards
