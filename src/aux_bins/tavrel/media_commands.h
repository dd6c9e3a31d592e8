// The bridge's media reads: a local client follows image and video generation jobs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::tavrel {

// "list_media_jobs", "get_media_job", "get_media_job_recovery"; any other name is
// "unknown_media_read_command". A record answers in its own field order.
Result<OrderedJson> run_media_read_command(
    std::string_view command, const boost::json::value& args,
    const std::optional<std::string>& doubled_key_text = std::nullopt);

}  // namespace nuvra::tavrel
