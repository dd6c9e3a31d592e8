// The records of a web search run as the providers hand them over and the outputs write them.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::nuvra_search {

// One raw provider hit.
struct SearchHit {
  std::string title, url, snippet;
  std::optional<double> score;
  std::optional<std::string> published_at, source;
  boost::json::value metadata;
};
NUVRA_RECORD(SearchHit, "SearchHit", field("title", &T::title), field("url", &T::url),
             field("snippet", &T::snippet), field("score", &T::score),
             field("publishedAt", &T::published_at), field("source", &T::source),
             field("metadata", &T::metadata))

}  // namespace nuvra::domain::nuvra_search
