// Adjacent fill: a plan short of its wanted length grows its segments into the unused speech
// right next to them, within the asset, its topic region and the material others take.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// Edits "startMs" and "endMs" of the segments in place; true when the remaining shortfall is
// at most 0.5 ms.
bool fill_adjacent_material(boost::json::array& segments, double wanted_ms,
                            const std::vector<std::optional<SegmentSpan>>& reserved,
                            const std::map<std::string, double, std::less<>>& durations,
                            const SentenceBoundsMap& bounds);

// Whether segment i comes before segment j: the smaller asset id (byte order) first, then the
// earlier start. Both must name present spans.
bool segment_index_order(const std::vector<std::optional<SegmentSpan>>& spans, std::size_t i,
                         std::size_t j);

// Halves away from zero; a value that is not finite becomes null.
boost::json::value rounded_ms(double ms);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
