// Whether a final cut's integrity report and its speech checks cover the whole timeline, beat
// by beat, without gaps, overlaps or doubtful frames.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// Nothing, or "video_final_cut_integrity_invalid".
Status check_final_cut_integrity(const boost::json::value& document,
                                 const boost::json::value& integrity_report,
                                 const boost::json::value& speech_checks);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
