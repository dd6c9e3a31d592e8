// The repair of a model's transcript shorts before they are compiled: each short rebuilt from
// the model's fields (defaults, clamps and fixes recorded as warning codes), shorts without
// segments rejected with a note.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/video_auto_edit/plan_output.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct RepairedShorts {
  std::vector<boost::json::value> shorts;
  std::vector<std::string> notes;
};

// The first pass alone: each short rebuilt from the model's fields, with its warnings.
PlanText<RepairedShorts> rebuild_transcript_shorts(const std::vector<boost::json::value>& shorts,
                                                   const boost::json::value& request);
// The first pass, then: one topic a short, no footage used twice, overlapping pairs flagged,
// short ones lengthened with adjacent speech, long ones trimmed at a boundary.
PlanText<RepairedShorts> repair_transcript_plan_shorts(const std::vector<boost::json::value>& shorts,
                                                       const boost::json::value& request);

// Appends the code to "validationWarnings" (made when missing; left alone when not an array).
void add_short_warning(boost::json::value& short_value, std::string_view code);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
