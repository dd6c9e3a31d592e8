// A request made as the shared runtime's work: the runtime's stop ends it under way, so the
// program's exit does not wait out the request's own limit.
#pragma once

#include "utils/http_client/http_client.h"

namespace nuvra::utils::http_client {

// A cancel the request already has is kept: the request ends at whichever comes first.
void end_with_the_runtimes_stop(HttpRequest& request);

}  // namespace nuvra::utils::http_client
