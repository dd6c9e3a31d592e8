// The product notices' two documents in "state/notices": the user's notice state
// ("state.json") and the cache of the last fetched feed ("feed.json"), each replaced whole
// through a temporary file so a crash never leaves half a document.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct ProductNoticeState {
  bool enabled = true;
  std::vector<boost::json::value> dismissed;
};
NUVRA_RECORD(ProductNoticeState, "ProductNoticeState", field("enabled", &T::enabled),
             field("dismissed", &T::dismissed))

struct FeedCache {
  boost::json::value fetched_at;
  boost::json::value notices;
};
NUVRA_RECORD(FeedCache, "FeedCache", field("fetchedAt", &T::fetched_at),
             field("notices", &T::notices))

std::filesystem::path notice_state_path();
std::filesystem::path notice_feed_cache_path();

// "notice_state_path_invalid" for a path without a folder; "notice_state_write_failed" for any
// failed step, the previous document left as it was.
Status write_notice_file(const std::filesystem::path& path, std::string_view pretty_json);
Status write_notice_state(const ProductNoticeState& state);
Status write_notice_feed_cache(const FeedCache& cache);

}  // namespace nuvra::domain::shared_helpers
