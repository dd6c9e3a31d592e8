// Argument texts and payload lookup.
#include "invoke/args.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "utils/json_members.h"

namespace nuvra::invoke {

// Finds arguments in an invocation's payload and words the failures. A lookup gives an error for a
// bytes payload, a null pointer for an absent key, or a pointer into the invocation's own parsed
// value, which is valid only as long as that value. The doubled-key functions go back to the
// argument's text, because the parsed value no longer shows that a key was repeated.
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace {

Error lookup_failure(const Invocation& invocation, std::string_view key, std::string sentence) {
  if (invocation.lookup_failure_text == LookupFailureText::kBare) return Error(std::move(sentence));
  // The whole sentence becomes the reason: key `id` of command `open` gives "invalid args `id` for
  // command `open`: command open missing required key id".
  return invalid_args(key, invocation.command, sentence);
}

}  // namespace

Error missing_required_key(const Invocation& invocation, std::string_view key) {
  return lookup_failure(invocation, key,
                        fmt::format("command {} missing required key {}", invocation.command, key));
}

Error bytes_payload(const Invocation& invocation, std::string_view key) {
  return lookup_failure(
      invocation, key,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  invocation.command, key));
}

namespace args_detail {

Result<const boost::json::value*> lookup(const Invocation& invocation, std::string_view key) {
  const auto* value = std::get_if<boost::json::value>(&invocation.payload);
  if (!value) return fail(bytes_payload(invocation, key));
  const boost::json::object* object = value->if_object();
  // An array or null payload has no keys, so it counts as an absent key: arg() then reads an
  // optional as none and fails for a required type.
  if (!object) return nullptr;
  return object->if_contains(key);
}

}  // namespace args_detail

std::optional<std::string_view> doubled_key_member(const Invocation& invocation,
                                                   std::string_view key,
                                                   std::initializer_list<std::string_view> path) {
  if (!invocation.doubled_key_text || invocation.doubled_keys == DoubledKeys::kLastValue) {
    return std::nullopt;
  }
  return json::doubled_member_text(*invocation.doubled_key_text, key, path);
}

Status refuse_doubled_key(const Invocation& invocation, std::string_view key) {
  const std::optional<std::string_view> text = doubled_key_member(invocation, key);
  if (!text) return ok();
  // The text may repeat a key at a deeper level, so the error names that key as well as the
  // argument.
  const std::optional<std::string> doubled = json::key_named_twice(*text);
  if (!doubled) return ok();
  return fail(invalid_args(key, invocation.command, fmt::format("duplicate field `{}`", *doubled)));
}

}  // namespace nuvra::invoke
