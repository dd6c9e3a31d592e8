// Questions the board rules and the board library ask about nodes: what media a node supplies,
// lookups by id, input limits of generation nodes, cycles among connections, and which node
// represents a board. Pure; none fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::design_boards {

bool is_image_source_node(const boost::json::value& node, std::string_view type);
bool is_video_source_node(const boost::json::value& node, std::string_view type);
bool is_audio_source_node(const boost::json::value& node, std::string_view type);
bool is_image_node(const boost::json::value& node, std::string_view type);
bool is_motion_reference_request(const boost::json::value& node);
bool has_text_transcript(const boost::json::value& node);

const boost::json::value* find_node_by_id(const boost::json::array& nodes, std::string_view id);
bool actors_include_id(const boost::json::array* actors, std::string_view id);
bool has_work_nodes(const boost::json::array& nodes);
std::set<std::string> string_set_of_array(const boost::json::array& array);
template <class V>
std::set<std::string> node_id_set(const std::map<std::string, V>& nodes) {
  std::set<std::string> out;
  for (const auto& [id, _] : nodes) out.insert(id);
  return out;
}

// Per receiving node, its "input" connections counted by the source node's type.
struct GenerationInputCounters {
  std::uint32_t brand_and_product = 0;
  std::uint32_t references = 0;
  std::uint32_t characters = 0;
};
bool generation_inputs_exceed_limits(
    const std::map<std::string, GenerationInputCounters>& counters);
bool input_graph_has_cycle(const std::set<std::string>& ids,
                           const std::map<std::string, std::vector<std::string>>& graph);

// Scanned from the last node to the first.
const boost::json::value* newest_primary_result(const boost::json::array& nodes,
                                                std::string_view media_kind);
using MaterialPreviewResolver =
    std::function<std::optional<boost::json::value>(const boost::json::value& node)>;
std::optional<boost::json::value> newest_brand_or_product_node(
    const boost::json::array& nodes, const MaterialPreviewResolver& resolve);
std::optional<boost::json::value> newest_character_node(const boost::json::array& nodes,
                                                        const MaterialPreviewResolver& resolve);

}  // namespace nuvra::domain::design_boards
