/*
 * Writes search hits and evidence items as JSON by handing both to to_json_text, which decides the
 * layout.
 */
#include "commands/chat/search_evidence.h"

#include <boost/json.hpp>

namespace nuvra::commands::chat {

std::string search_result_to_json(const SearchHit& result) { return to_json_text(result); }

std::string search_evidence_to_json(const NormalizedSearchResult& evidence) {
  return to_json_text(evidence);
}

}  // namespace nuvra::commands::chat
