// The production source of a media job made from a saved board: which board revision and
// generation node, which previs scene (by revision and digest), the previs asset files it uses,
// and where they apply the recorded camera timeline, the keyframe capture and the frozen scene
// assets. Built from the board when a request names it, verified when a request carries one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/design_scene_records.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/video_records/previs_recording.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct PrevisCapture {
  std::string kind;
  std::vector<double> times;
  std::string camera_id;
  std::vector<Camera> cameras;
};
NUVRA_RECORD(PrevisCapture, "Capture", field("kind", &T::kind), field("times", &T::times),
             field("cameraId", &T::camera_id), field("cameras", &T::cameras), deny_unknown_fields())

using video_records::PrevisRecording;

struct BoardProductionSource {
  std::uint8_t schema_version = 1;
  std::string project_id;
  std::string board_id;
  std::int64_t board_revision = 0;
  std::string generation_node_id;
  std::string shot_node_id;
  std::string source_kind;
  std::int64_t scene_revision = 0;
  std::string scene_digest;
  std::vector<PrevisAssetRef> resources;
  std::optional<PrevisCapture> capture;
  std::optional<PrevisRecording> recording;
  std::optional<boost::json::value> scene_assets;
};
NUVRA_RECORD(BoardProductionSource, "Source", field("schemaVersion", &T::schema_version),
             field("projectId", &T::project_id), field("boardId", &T::board_id),
             field("boardRevision", &T::board_revision),
             field("generationNodeId", &T::generation_node_id),
             field("shotNodeId", &T::shot_node_id), field("sourceKind", &T::source_kind),
             field("sceneRevision", &T::scene_revision), field("sceneDigest", &T::scene_digest),
             field("resources", &T::resources), field("capture", &T::capture).omit_if_none(),
             field("recording", &T::recording).omit_if_none(),
             field("sceneAssets", &T::scene_assets).omit_if_none(), deny_unknown_fields())

// What a media request hands over; `production_source` is filled on success.
struct BoardProductionRequest {
  std::optional<std::string> project_id;
  std::string capability_id;
  std::optional<MediaPrevisSourceRef> previs_source_ref;
  std::optional<boost::json::value> production_source;
  // The request's picture inputs, or for a ComfyUI video its reference videos.
  std::vector<std::string> submitted_inputs;
};

Status resolve_board_production_source(BoardProductionRequest& request);
Status verify_stored_production_source(const boost::json::value& record,
                                       std::string_view project_id, std::string_view capability_id);
Result<BoardProductionSource> parse_production_source(const boost::json::value& record,
                                                      std::string_view project_id,
                                                      std::string_view capability_id);
// True when the recording is invalid for the source kind; no recording is valid.
bool check_recording_timeline(const std::optional<PrevisRecording>& recording,
                              std::string_view source_kind);

}  // namespace nuvra::domain::design_boards
