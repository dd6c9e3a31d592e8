// Whether a render XML document is exactly the one the editor writes for a video project
// snapshot: the XML read into canonical element values, the snapshot projected into the tree the
// document must have (skeleton, reference payloads, code component clips), and the two compared.
// Every difference is the one answer "video_render_snapshot_projection_mismatch".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::video_editor {

inline constexpr std::string_view kProjectionMismatch = "video_render_snapshot_projection_mismatch";
inline constexpr std::uint64_t kProjectionJsonBudget = 16'777'216;

Error projection_mismatch();

Status verify_render_snapshot_projection(const boost::json::value& snapshot, std::string_view xml);

// The element tree read from the XML text (comments and blank text dropped, properties apart).
Result<boost::json::value> read_render_document(std::string_view xml);
// The tree the document of `snapshot` must have, numbers and strings as the XML reader gives them.
Result<boost::json::value> project_render_snapshot(const boost::json::value& snapshot);
Status normalize_projected_numbers(boost::json::value& value);
void normalize_projected_strings(boost::json::value& element);

// The six JSON-valued reference payloads of the tractor, as one object.
Result<boost::json::object> project_timeline_reference_payloads(const boost::json::value& snapshot);

struct CodeComponentProjection {
  boost::json::array descriptors;
  std::unordered_set<std::string> asset_ids;
  std::unordered_set<std::string> clip_ids;
};
using AssetIndex = std::unordered_map<std::string, const boost::json::value*>;
Result<CodeComponentProjection> project_code_component_clips(const boost::json::value& snapshot,
                                                             const AssetIndex& assets);
bool is_code_component_frames_asset(const boost::json::value* asset);

// "producer_" and the asset id with every UTF-16 unit that is no ASCII letter or digit as "_".
Result<std::string> producer_id_for_asset(const boost::json::value& asset);

// The shared value operations.
bool is_truthy(const boost::json::value& value);
Result<double> finite_number(const boost::json::value& value);
// Shortest round-trip text: plain digits from 1e-6 up to 1e21, exponent form outside.
Result<std::string> projection_number_text(double x);
Result<std::vector<boost::json::value>> array_or_empty(const boost::json::value& value);
// 16 units a value, plus a string's bytes and a key's bytes; nothing 65 levels deep.
Status check_json_size_budget(const boost::json::value& value, std::uint64_t& budget);
boost::json::value make_render_element(std::string_view tag, boost::json::object attributes,
                                       boost::json::object properties, boost::json::array children);
bool is_track_hidden(const boost::json::array& tracks, const boost::json::value& track);
bool is_json_valued_render_property(std::string_view name);

}  // namespace nuvra::commands::video_editor
