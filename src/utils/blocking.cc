// The failure text of the blocking helper; the helper itself is a template in blocking.h.
#include "utils/blocking.h"

#include <fmt/core.h>

namespace nuvra::blocking_detail {

Error worker_failed(std::string_view label, std::string_view join_error) {
  return Error(fmt::format("{}_worker_failed: {}", label, join_error));
}

}  // namespace nuvra::blocking_detail
