// An asset's transcript as graded words, and the per-asset word index the compiler and the
// sentence ends pass read: the words with the request's earlier sentence ends as anchors and
// its topic starts as topic borders.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

// The words of the first transcript list of the metadata, in time order: a segment's valid
// word timings when it has any, else its text spread over its span (not timed); each word
// graded, the known ends acting as sentence ends. A metadata without a transcript gives none.
std::vector<TranscriptWord> read_transcript_segments(const boost::json::value& metadata,
                                                     const std::vector<double>& known_ends);

// Function words a cut never ends on.
bool is_function_word(std::string_view text);

// Asset id to its words and topic starts; a later asset with the same id replaces an earlier.
SentenceBoundsMap sentence_bounds_map(const boost::json::value& request);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
