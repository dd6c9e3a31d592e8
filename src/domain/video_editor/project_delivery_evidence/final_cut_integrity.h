// Whether a final cut's integrity report and its speech checks cover the whole timeline, beat
// by beat, without gaps, overlaps or doubtful frames.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// Whether the probed width or height differs from the timeline's, or the timeline's is not a
// positive integer.
bool final_cut_dimensions_mismatch(const boost::json::value& document,
                                   const boost::json::value& probe);

// Nothing, or "video_final_cut_integrity_invalid".
Status check_final_cut_integrity(const boost::json::value& document,
                                 const boost::json::value& integrity_report,
                                 const boost::json::value& speech_checks);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
