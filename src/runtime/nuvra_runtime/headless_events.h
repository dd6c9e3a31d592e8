// `read_headless_canonical_events`: one page of the persisted canonical events of a head-less
// chat run, read from app.db without writing. Failures are bare codes ("headless_...").
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// The ids, the page bounds and the database are checked here; reading the run's events
// needs the chat session store, so until it exists a run that is found is refused as not
// readable ("headless_canonical_rejected").
Result<boost::json::object> read_headless_canonical_events(std::string_view session_id,
                                                           std::string_view turn_id,
                                                           std::string_view run_id,
                                                           std::uint64_t cursor,
                                                           std::uint64_t limit);

}  // namespace nuvra::runtime::nuvra_runtime
