// Texts of the handler frame.
#include "invoke/handler_frame.h"

#include <fmt/core.h>

namespace nuvra::invoke {

Error missing_state(std::string_view key, std::string_view command) {
  return Error(fmt::format("state `{}` is not managed for command `{}`", key, command));
}

}  // namespace nuvra::invoke
