// Argument texts and payload lookup.
#include "invoke/args.h"

#include <fmt/core.h>

namespace nuvra::invoke {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

Error missing_required_key(std::string_view key, std::string_view command) {
  return invalid_args(key, command,
                      fmt::format("command {} missing required key {}", command, key));
}

Error bytes_payload(std::string_view key, std::string_view command) {
  return invalid_args(
      key, command,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  command, key));
}

namespace args_detail {

Result<const boost::json::value*> lookup(const Invocation& invocation, std::string_view key) {
  const auto* value = std::get_if<boost::json::value>(&invocation.payload);
  if (!value) return fail(bytes_payload(key, invocation.command));
  const boost::json::object* object = value->if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

}  // namespace args_detail

}  // namespace nuvra::invoke
