// The fixed-shape digest of each source asset that the auto-edit planner shows the text model:
// identity, role, size, transcript coverage, shots, scene tags and a trimmed visual analysis.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

// The label of a list item: a string's trimmed text, an object's trimmed "label", else its
// "tag"; none for a blank text or any other value.
std::optional<std::string> item_label_text(const boost::json::value& item);

boost::json::array auto_edit_asset_digests(const boost::json::array& assets,
                                           std::size_t limit, const boost::json::object& roles);
boost::json::array auto_edit_frame_digests(const boost::json::array& frames, std::size_t limit);
boost::json::array auto_edit_shot_digests(const boost::json::array& shots, std::size_t limit);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
