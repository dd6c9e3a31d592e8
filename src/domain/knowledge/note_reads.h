// The notes the knowledge base reads: one `nuvra_notes` row by id, archived or not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::knowledge {

struct NuvraNoteRecord {
  std::string id;
  std::optional<std::string> project_id;
  std::string title;
  std::string body;
  std::string summary;
  std::string source_kind;
  boost::json::value source_refs_json;
  boost::json::value tags_json;
  std::optional<std::string> archived_at;
};

// The note of the trimmed id, or none.
Result<std::optional<NuvraNoteRecord>> get_nuvra_note(storage::Connection& c, std::string_view id);

}  // namespace nuvra::domain::knowledge
