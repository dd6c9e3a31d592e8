// What the previs text model is offered and may answer: the scene editor's vocabularies and
// joint table (the catalog written into the prompt), the proposal the model returns with its
// nineteen operation kinds, the rules each operation meets before it is accepted and the
// JSON it is written back as.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

inline constexpr std::array<std::string_view, 7> kSceneBodyTypes = {
    "standard", "broad", "muscular", "slender", "teen", "child", "chibi"};
inline constexpr std::array<std::string_view, 20> kScenePoseIds = {
    "standing",      "t_pose",          "sitting",         "squat",         "wave",
    "reach",         "arms_crossed",    "phone",           "hands_up",      "hands_forward",
    "hands_on_hips", "thinking",        "bow",             "seated_listening",
    "seated_speaking", "kneeling",      "look_back",       "pointing",      "holding_object",
    "fighting_stance"};
inline constexpr std::array<std::string_view, 27> kSceneObjectIds = {
    "chair", "stool",     "sofa",     "table",    "desk",      "bed",  "shelf",
    "lamp",  "tableLamp", "tv",       "washer",   "plant",     "fridge", "microwave",
    "mug",   "book",      "suitcase", "trashcan", "carton",    "bottle", "laptop",
    "airplane", "cannon", "ship",     "dragon",   "dinosaur",  "dog"};
inline constexpr std::array<std::string_view, 14> kSceneCameraPresetIds = {
    "front_medium", "front_close", "front_wide",    "side_follow",    "side_close",
    "back_medium",  "top_wide",    "high_45",       "low_angle",      "low_wide",
    "shoulder_left", "shoulder_right", "birdseye",  "dutch"};
inline constexpr std::array<std::string_view, 19> kSceneActionKinds = {
    "walk",  "run",        "wave",  "nod",   "shake_head", "reach",    "hands_up",
    "sit_down", "stand_up", "turn", "kneel_down", "kowtow", "punch",   "palm_push",
    "block", "kick",       "dodge", "hit_react", "fall_down"};
inline constexpr std::array<std::string_view, 8> kSceneHandShapes = {
    "relaxed", "open", "fist", "point", "pinch", "hold", "peace", "thumbs_up"};
inline constexpr std::array<std::string_view, 4> kSceneLimbs = {"leftHand", "rightHand",
                                                                "leftFoot", "rightFoot"};
inline constexpr std::array<std::string_view, 5> kSceneFingers = {"thumb", "index", "middle",
                                                                  "ring", "pinky"};
inline constexpr std::array<std::string_view, 2> kScenePoseLayers = {"upper", "lower"};
inline constexpr std::array<std::string_view, 4> kSceneSeatObjectIds = {"chair", "stool", "sofa",
                                                                        "bed"};

bool scene_vocabulary_has(std::span<const std::string_view> vocabulary, std::string_view value);

// Not blank after trimming, at most `max_chars` scalar values counted untrimmed, and no
// character below U+0020 or in U+007F..U+009F (tabs and line breaks included).
bool is_proposal_text(std::string_view text, std::size_t max_chars);

// The `availableCatalog` object; written out, its members come in ascending key order.
boost::json::object build_available_catalog();

struct ModelOperation {
  std::string kind;
  // The kind's fields as read: texts, positions (three numbers), numbers, frames and the
  // joint and curl objects; absent optional fields are not members.
  boost::json::object fields;
};

struct ModelProposal {
  std::uint64_t base_revision = 0;
  std::string summary;
  std::vector<ModelOperation> operations;
};

// The model's answer text: exactly the three keys; each operation by its "kind" first, then
// that kind's fields with no others. A key named twice in the proposal or an operation is
// refused, where a parsed answer would keep its last value; the joint and curl objects are
// maps and keep it. The refusal names what did not fit.
Result<ModelProposal> read_model_proposal(std::string_view text);
Status check_model_operation(const ModelOperation& operation, std::uint32_t duration_frames);
// {baseRevision, operations, summary}; each operation {"kind", its fields}, keys ascending.
Result<boost::json::value> model_proposal_to_json(const ModelProposal& proposal);

// Whether any two successive anchors (points 0, 3, 6, ...) lie at least 0.001 apart.
bool bezier_path_has_extent(std::span<const std::array<double, 3>> points);

}  // namespace nuvra::domain::design_boards
