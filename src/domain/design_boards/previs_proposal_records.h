// The request of a previs scene proposal as the interface sends it: the shot, the user's
// instruction and the current scene (actors, props, paths, action clips, cameras). Unknown keys
// refuse the record; the proposal body restricts the free texts to its allowed values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::design_boards {

using ScenePoint = std::array<double, 3>;

// None of these six keys is marked defaulted or optional, so an actor must name them all.
// `position` reads from an array of exactly three numbers; [0,0] is refused for its length.
struct PromptActor {
  std::string id;
  std::string name;
  std::string model_id;
  std::string body_type;
  std::string pose_id;
  ScenePoint position{};
  friend bool operator==(const PromptActor&, const PromptActor&) = default;
};
// The order of the field() entries is more than layout: the tests show it as the order of the
// "expected one of" list and, for PromptPath, of the positional array form. Insert a new field
// with both in mind.
NUVRA_RECORD(PromptActor, "PromptActor", field("id", &T::id), field("name", &T::name),
             field("modelId", &T::model_id), field("bodyType", &T::body_type),
             field("poseId", &T::pose_id), field("position", &T::position), deny_unknown_fields())

struct PromptProp {
  std::string id;
  std::string name;
  std::string geometry;
  // Null in the JSON reads as no value, and omit_if_none leaves the key out again when a record
  // without one is written.
  std::optional<std::string> object_id;
  ScenePoint position{};
  friend bool operator==(const PromptProp&, const PromptProp&) = default;
};
NUVRA_RECORD(PromptProp, "PromptProp", field("id", &T::id), field("name", &T::name),
             field("geometry", &T::geometry), field("objectId", &T::object_id).omit_if_none(),
             field("position", &T::position), deny_unknown_fields())

struct PromptPath {
  std::string actor_id;
  std::string kind;
  ScenePoint from{};
  ScenePoint to{};
  // The key may be left out and then reads as 0, but an explicit null is refused, because the type
  // is a plain integer and not an optional.
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  friend bool operator==(const PromptPath&, const PromptPath&) = default;
};
// The default for startFrame serves only the object form. A path written as an array must still
// carry all six elements, so five are refused and not shifted.
NUVRA_RECORD(PromptPath, "PromptPath", field("actorId", &T::actor_id), field("kind", &T::kind),
             field("from", &T::from), field("to", &T::to),
             field("startFrame", &T::start_frame).defaulted(), field("endFrame", &T::end_frame),
             deny_unknown_fields())

struct PromptActionClip {
  std::string actor_id;
  std::string kind;
  // Unlike a path's start, this has no defaulted() below, so a clip without startFrame is refused
  // as a missing field despite the initializer here.
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  friend bool operator==(const PromptActionClip&, const PromptActionClip&) = default;
};
NUVRA_RECORD(PromptActionClip, "PromptActionClip", field("actorId", &T::actor_id),
             field("kind", &T::kind), field("startFrame", &T::start_frame),
             field("endFrame", &T::end_frame), deny_unknown_fields())

struct PromptCamera {
  std::string id;
  std::string name;
  ScenePoint position{};
  ScenePoint target{};
  double fov = 0;
  friend bool operator==(const PromptCamera&, const PromptCamera&) = default;
};
NUVRA_RECORD(PromptCamera, "PromptCamera", field("id", &T::id), field("name", &T::name),
             field("position", &T::position), field("target", &T::target), field("fov", &T::fov),
             deny_unknown_fields())

struct PrevisProposalSceneContext {
  // Reading the record settles only shapes and types. Nothing declared here compares frames with
  // the duration, matches actor ids or looks up the active camera among the cameras, so code using
  // the record can't assume it.
  std::uint64_t revision = 0;
  std::vector<PromptActor> actors;
  std::vector<PromptProp> props;
  std::vector<PromptPath> paths;
  std::vector<PromptActionClip> action_clips;
  std::vector<PromptCamera> cameras;
  std::string active_camera_id;
  std::uint32_t duration_frames = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const PrevisProposalSceneContext&,
                         const PrevisProposalSceneContext&) = default;
};
NUVRA_RECORD(PrevisProposalSceneContext, "PrevisProposalSceneContext",
             field("revision", &T::revision), field("actors", &T::actors),
             field("props", &T::props), field("paths", &T::paths),
             field("actionClips", &T::action_clips), field("cameras", &T::cameras),
             field("activeCameraId", &T::active_camera_id),
             field("durationFrames", &T::duration_frames), field("fps", &T::fps),
             deny_unknown_fields())

struct PrevisSceneProposalInput {
  // Null is accepted and reads as no value.
  std::optional<std::string> project_id;
  std::string board_id;
  std::string node_id;
  std::string instruction;
  // This key and parentRunId may be absent altogether: the test input omits both and is still
  // accepted.
  std::optional<std::string> base_scene_digest;
  std::optional<std::string> parent_run_id;
  PrevisProposalSceneContext scene;
  friend bool operator==(const PrevisSceneProposalInput&,
                         const PrevisSceneProposalInput&) = default;
};
NUVRA_RECORD(PrevisSceneProposalInput, "PrevisSceneProposalInput",
             field("projectId", &T::project_id), field("boardId", &T::board_id),
             field("nodeId", &T::node_id), field("instruction", &T::instruction),
             field("baseSceneDigest", &T::base_scene_digest),
             field("parentRunId", &T::parent_run_id), field("scene", &T::scene),
             deny_unknown_fields())

struct PrevisSceneProposalStartResult {
  std::string run_id;
};
// This is the reply, with no deny_unknown_fields(), unlike the request records above.
NUVRA_RECORD(PrevisSceneProposalStartResult, "PrevisSceneProposalStartResult",
             field("runId", &T::run_id))

}  // namespace nuvra::domain::design_boards
