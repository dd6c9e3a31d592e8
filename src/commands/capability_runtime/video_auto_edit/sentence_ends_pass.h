// The sentence ends pass: the transcript around the proposed shorts cut into numbered clauses,
// the question which clauses end a thought and which start a new topic, and the answer written
// back into the request as per-asset time lists the next word build reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct SentenceEndClause {
  std::string asset_id;
  std::string text;
  double start = 0;
  double end = 0;
  friend bool operator==(const SentenceEndClause&, const SentenceEndClause&) = default;
};
// Consecutive clauses of one asset.
using SentenceEndExcerpt = std::vector<SentenceEndClause>;

std::vector<SentenceEndExcerpt> collect_sentence_end_excerpts(
    const std::vector<boost::json::value>& shorts, const boost::json::value& request);
std::size_t sentence_end_clause_count(const std::vector<SentenceEndExcerpt>& excerpts);
std::string build_sentence_end_prompt(const std::vector<SentenceEndExcerpt>& excerpts,
                                      double minimum_seconds, double short_seconds);
// The request with "sentenceEnds" and "topicStarts" set, and how many sentence ends were
// accepted; nothing when the answer holds no such list or the request is no object.
std::optional<std::pair<boost::json::value, std::size_t>> apply_sentence_end_answer(
    const boost::json::value& request, const std::vector<SentenceEndExcerpt>& excerpts,
    std::string_view answer);
// Every topic start of the request, ascending, as "m:ss".
std::vector<std::string> topic_start_labels(const boost::json::value& request);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
