// An image workflow exported from ComfyUI in its API format, taken in as an image model: the
// format checks, the node accessors, marker titles, the proposed slots with their candidates,
// the check of the chosen slots, and the stored copy named by its own SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::size_t kComfyUiWorkflowMaxBytes = 524288;
inline constexpr std::size_t kComfyUiWorkflowMaxNodes = 500;
inline constexpr std::size_t kComfyUiWorkflowMaxImages = 4;
inline constexpr std::size_t kComfyUiWorkflowMaxModelFiles = 100;
inline constexpr std::string_view kComfyUiWorkflowChanged =
    "comfyui_workflow_changed: 找不到导入的工作流文件或它被改动过，请在设置 → 本地能力里重新导入。";

// Node id to node object ("class_type", "inputs", "_meta"), ordered by id bytes.
using ComfyUiNodeMap = std::map<std::string, boost::json::object>;

struct SlotCandidate {
  std::string node;
  std::string input;
  std::string class_type;
  std::string title;
  std::optional<std::string> preview;
};
NUVRA_RECORD(SlotCandidate, "SlotCandidate", field("node", &T::node), field("input", &T::input),
             field("classType", &T::class_type), field("title", &T::title),
             field("preview", &T::preview))

struct SlotCandidates {
  std::vector<SlotCandidate> texts, images, outputs;
};
NUVRA_RECORD(SlotCandidates, "SlotCandidates", field("texts", &T::texts),
             field("images", &T::images), field("outputs", &T::outputs))

struct ComfyUiSlotDetection {
  Slots slots;
  SlotCandidates candidates;
  std::vector<std::string> marked;
};

Result<ComfyUiNodeMap> parse_comfyui_api_workflow(std::string_view text);
std::vector<std::string> sorted_comfyui_node_ids(const ComfyUiNodeMap& nodes);

std::string comfyui_node_class_type(const ComfyUiNodeMap& nodes, std::string_view id);
const boost::json::object* comfyui_node_inputs(const ComfyUiNodeMap& nodes, std::string_view id);
std::string comfyui_node_title(const ComfyUiNodeMap& nodes, std::string_view id);
std::optional<std::string> comfyui_node_marker(const ComfyUiNodeMap& nodes, std::string_view id);
std::optional<std::string> comfyui_node_text_input(const ComfyUiNodeMap& nodes, std::string_view id);
std::optional<std::string> comfyui_node_seed_input(const ComfyUiNodeMap& nodes, std::string_view id);
bool comfyui_node_has_size_inputs(const ComfyUiNodeMap& nodes, std::string_view id);
std::optional<std::pair<std::string, std::uint64_t>> comfyui_link_ref(const boost::json::value& v);

// The error of an imported workflow file that is missing or was changed.
Error comfyui_workflow_changed_error();
// A node class that ComfyUI's object info says comes from "custom_nodes".
bool is_custom_node(const boost::json::value& object_info, std::string_view class_name);
// "Empty…Latent…" with integer width and height (not links).
bool is_empty_latent_node(const ComfyUiNodeMap& nodes, std::string_view id);
// A node with a linked "positive" input, else a CFGGuider or BasicGuider.
bool is_guider_node(const ComfyUiNodeMap& nodes, std::string_view id);
// Breadth-first up the links of `input` of `start`: the first node (of at most 64 distinct
// ones) with a prompt input, as (node id, input name).
std::optional<std::pair<std::string, std::string>> find_upstream_node(const ComfyUiNodeMap& nodes,
                                                                      std::string_view start,
                                                                      std::string_view input);

Result<ComfyUiSlotDetection> detect_comfyui_workflow_slots(const ComfyUiNodeMap& nodes);
Status validate_comfyui_workflow_slots(const ComfyUiNodeMap& nodes, const Slots& slots);
Result<std::string> validate_comfyui_workflow_name(std::string_view name);
std::vector<std::string> comfyui_node_types(const ComfyUiNodeMap& nodes);
std::vector<ModelFile> comfyui_model_file_refs(const ComfyUiNodeMap& nodes);
// What a server's node catalogue lacks for a workflow: its node types that the catalogue does
// not list, then the model files a loader input offers choices for but not this one.
std::vector<std::string> comfyui_workflow_missing_parts(const boost::json::value& catalog,
                                                        const std::vector<std::string>& node_types,
                                                        const std::vector<ModelFile>& files);

// The stored copy: "<state>/comfyui-workflows/<sha256 hex>.json", compact JSON with sorted keys.
std::filesystem::path comfyui_workflows_dir();
std::string comfyui_workflow_canonical_bytes(const ComfyUiNodeMap& nodes);
Result<std::string> store_imported_comfyui_workflow(const std::filesystem::path& folder,
                                                    std::string_view bytes);
Result<boost::json::object> load_imported_comfyui_workflow(const std::filesystem::path& folder,
                                                           std::string_view digest);
// Deletes each file named "<digest>.json" (repeated ".json" suffixes counted as one) whose
// digest is not kept; ".json.partial" files, folders and other names stay; never fails.
void clean_comfyui_workflow_folder(const std::filesystem::path& folder,
                                   const std::set<std::string>& keep);

bool is_comfyui_workflow_slug(std::string_view slug);
std::string comfyui_workflow_slug(std::string_view name, std::string_view digest);
std::string comfyui_workflow_model_id(std::size_t image_count, std::string_view slug);
Status validate_user_workflow_record(const UserWorkflow& workflow, std::string_view model_id);

}  // namespace nuvra::commands::config
