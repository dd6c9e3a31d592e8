// The command bridge behind POST "/__api/<name>": the read-only allow-list, the refused write
// families, argument reading in listed order, and the command bodies run on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "invoke/args.h"
#include "utils/error.h"
#include "utils/json_members.h"
#include "utils/ordered_json.h"
#include "utils/record.h"

namespace nuvra::tavrel {

// The allow-list refusal, or success for one of its names.
Status check_browser_read_allowlist(std::string_view command);

// The body's text when it names a key twice, else none: the parsed arguments kept only the
// last value of such a key, which a record refuses.
using DoubledKeyText = std::optional<std::string>;

// The member `key` of `args` read as T: "missing argument: <key>" when absent (also when the
// arguments are not an object), "invalid argument <key>: <reader message>" when it does not
// read as T (JSON null included) or, for a record, when `doubled` names one of its keys twice
// ("duplicate field `<key>`").
template <class T>
Result<T> read_required_argument(const boost::json::value& args, std::string_view key,
                                 const DoubledKeyText& doubled = std::nullopt);
// Absent and null give none; another kind fails as above.
template <class T>
Result<std::optional<T>> read_optional_argument(const boost::json::value& args,
                                                std::string_view key,
                                                const DoubledKeyText& doubled = std::nullopt);

// A body's result as the bridge answers it, as the desktop writes the same result: a record
// in its own field order, a free value with its keys sorted.
template <class T>
Result<OrderedJson> as_ordered(Result<T>&& result) {
  if (!result) return fail(result.error());
  return to_ordered_json(*result);
}

// A success is written in the order it was built: a record in its own field order, a free
// value with its keys sorted.
using BridgeDone = std::function<void(Result<OrderedJson>)>;

// Checks and reads inline; a body runs on the runtime's blocking pool. `done` is called once,
// inline for a refusal or a bad argument, else from the blocking thread. `doubled_key_text`,
// the arguments' text when it names a key twice, goes with them to a registered body, whose
// records then refuse the doubled key as the desktop's do.
void dispatch_api_command(const std::string& command, const boost::json::value& args,
                          BridgeDone done,
                          std::optional<std::string> doubled_key_text = std::nullopt);

// The same, waiting for the result (tests and tools; never from an event-loop thread).
Result<OrderedJson> dispatch_api_command_wait(const std::string& command,
                                              const boost::json::value& args);

namespace bridge_detail {
const boost::json::value* member(const boost::json::value& args, std::string_view key);
Error invalid_argument(std::string_view key, const Error& reader);
// A record whose own text names a key twice is read from that text, and refuses it, as an
// invoke argument does; a free value keeps the last value, as the parse did. No doubled text,
// the common case, costs nothing more than the parse did.
template <class T>
Status check_doubled_key(const DoubledKeyText& doubled, std::string_view key) {
  if constexpr (invoke::kFreeValue<T>) return ok();
  Status checked = invoke::check_doubled_key_text<T>(
      doubled ? json::doubled_member_text(*doubled, key) : std::nullopt);
  if (checked) return ok();
  return fail(invalid_argument(key, checked.error()));
}
}  // namespace bridge_detail

template <class T>
Result<T> read_required_argument(const boost::json::value& args, std::string_view key,
                                 const DoubledKeyText& doubled) {
  const boost::json::value* found = bridge_detail::member(args, key);
  if (found == nullptr) return fail("missing argument: {}", key);
  NUVRA_TRY(bridge_detail::check_doubled_key<T>(doubled, key));
  Result<T> value = from_json_value<T>(*found);
  if (!value) return fail(bridge_detail::invalid_argument(key, value.error()));
  return value;
}

template <class T>
Result<std::optional<T>> read_optional_argument(const boost::json::value& args,
                                                std::string_view key,
                                                const DoubledKeyText& doubled) {
  const boost::json::value* found = bridge_detail::member(args, key);
  if (found == nullptr || found->is_null()) return std::optional<T>();
  NUVRA_TRY(bridge_detail::check_doubled_key<T>(doubled, key));
  Result<T> value = from_json_value<T>(*found);
  if (!value) return fail(bridge_detail::invalid_argument(key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace nuvra::tavrel
