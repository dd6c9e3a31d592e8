/*
 * Gives a request a cancel check that answers true once the shared runtime is stopping, or when
 * the request's own earlier check does.
 */
#include "utils/http_client/runtime_stop.h"

#include <utility>

#include "utils/runtime.h"

namespace nuvra::utils::http_client {

void end_with_the_runtimes_stop(HttpRequest& request) {
  if (!request.cancelled) {
    request.cancelled = [] { return runtime::Runtime::shared().stopping(); };
    return;
  }
  request.cancelled = [caller = std::move(request.cancelled)] {
    return runtime::Runtime::shared().stopping() || caller();
  };
}

}  // namespace nuvra::utils::http_client
