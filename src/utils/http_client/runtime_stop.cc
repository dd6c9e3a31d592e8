#include "utils/http_client/runtime_stop.h"

#include "utils/runtime.h"

namespace nuvra::utils::http_client {

void end_with_the_runtimes_stop(HttpRequest& request) {
  request.cancelled = [] { return runtime::Runtime::shared().stopping(); };
}

}  // namespace nuvra::utils::http_client
