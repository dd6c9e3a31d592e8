// Reading invoke arguments by key, with the standard texts: "invalid args `<key>` for command
// `<name>`: <reason>", the reason being the missing-key text, the bytes-payload text or the
// JSON reader's own message. A command registered with bare lookup failures answers the
// missing-key and bytes-payload sentences alone.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/invocation.h"
#include "utils/error.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::invoke {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command <name> missing required key <key>" and "command <name> expected a value for key <key>
// but the IPC call used a bytes payload", wrapped or alone as the invocation's command answers.
Error missing_required_key(const Invocation& invocation, std::string_view key);
Error bytes_payload(const Invocation& invocation, std::string_view key);

// The text of the argument `key`, or of its member `path` further down (each an object's
// member), when that text names a key twice; none when it does not, when the arguments' text
// named no key twice at all, or when the command takes a doubled key's last value
// (DoubledKeys::kLastValue). The parsed value kept only the last value of such a key.
std::optional<std::string_view> doubled_key_member(
    const Invocation& invocation, std::string_view key,
    std::initializer_list<std::string_view> path = {});

// The record T read from `text` with the record codec, for a member of the arguments' text
// that names a key twice: the record refuses the key ("duplicate field `<key>`") where the
// parsed value kept its last value. A failure is the reader's message without a position, as
// a read of the parsed value words it.
template <class T>
Result<T> read_record_text(std::string_view text) {
  json::TextReader reader(text);
  T out{};
  if (!record::Codec<T>::read(reader, out)) return fail(std::string(reader.message()));
  return out;
}

// A free JSON value keeps the parse's rule: the last value of a doubled key counts.
template <class T>
inline constexpr bool kFreeValue = std::is_same_v<T, boost::json::value> ||
                                   std::is_same_v<T, OrderedJson> || std::is_same_v<T, RawJson>;
template <class T>
inline constexpr bool kFreeValue<std::optional<T>> = kFreeValue<T>;

// For the text of a member that names a key twice (none: the common case, nothing to do): the
// record T read from it, which refuses the key where the parsed value kept its last value.
// Free values keep the last value and pass. The failure is the reader's bare message, which
// each argument reader wraps in its own words.
template <class T>
Status check_doubled_key_text(std::optional<std::string_view> text) {
  if constexpr (kFreeValue<T>) {
    return ok();
  } else {
    if (!text) return ok();
    Result<T> read = read_record_text<T>(*text);
    if (read) return ok();
    return fail(read.error());
  }
}

namespace args_detail {

// The value under `key`, nullptr when absent or when the payload is not an object; the error
// for a bytes payload.
Result<const boost::json::value*> lookup(const Invocation& invocation, std::string_view key);

// When the arguments' text names a key twice inside the member `key`, that member is read
// from the text as well: the parsed value kept only the last value, where a record refuses
// a key given twice ("duplicate field `<key>`"). Free maps and free values inside it keep
// the last value, as they do in any text. The arguments' own keys count once, with their
// last value, as the parsed payload has them; so do all keys of a command registered with
// DoubledKeys::kLastValue.
template <class T>
Status read_doubled_key_text(const Invocation& invocation, std::string_view key) {
  if constexpr (kFreeValue<T>) return ok();
  Status checked = check_doubled_key_text<T>(doubled_key_member(invocation, key));
  if (checked) return ok();
  return fail(invalid_args(key, invocation.command, checked.error().text()));
}

}  // namespace args_detail

// For a record that its handler reads from the parsed argument `key` with a reader of its own
// and that holds no free value: a key that the argument's text names twice, refused as the
// record codec refuses it ("duplicate field `<key>`").
Status refuse_doubled_key(const Invocation& invocation, std::string_view key);

// Reads the argument `key` as T. A std::optional T is optional: absent or null reads as none.
// Any other T is required: absent fails with the missing-key text, null with the reader's type
// message (unless T itself takes null, as a free JSON value does). Records are read from an
// object by field name or from an array of their fields in declared order.
template <class T>
Result<T> arg(const Invocation& invocation, std::string_view key) {
  const boost::json::value* found = nullptr;
  NUVRA_TRY_ASSIGN(found, args_detail::lookup(invocation, key));
  if constexpr (record::kIsOptional<T>) {
    if (!found || found->is_null()) return T{};
  } else {
    if (!found) return fail(missing_required_key(invocation, key));
  }
  NUVRA_TRY(args_detail::read_doubled_key_text<T>(invocation, key));
  Result<T> value = from_json_value<T>(*found);
  if (!value) return fail(invalid_args(key, invocation.command, value.error().text()));
  return value;
}

// The argument `key` as its parsed value, for a handler that reads the record T out of it
// itself, looking at the value as given (which members were named, a form of its own), or
// with a reader of its own (T = void, see refuse_doubled_key). A key that the argument's text
// names twice is refused all the same, before the handler reads anything.
template <class T = void>
struct RecordValueArg {
  using type = boost::json::value;
  std::string_view key;
  Result<type> read(const Invocation& invocation) const {
    NUVRA_TRY_LET(type value, arg<type>(invocation, key));
    if constexpr (std::is_void_v<T>) {
      NUVRA_TRY(refuse_doubled_key(invocation, key));
    } else {
      NUVRA_TRY(args_detail::read_doubled_key_text<T>(invocation, key));
    }
    return value;
  }
  static type&& pass(type& value) { return std::move(value); }
};

template <class T = void>
RecordValueArg<T> record_value_arg(std::string_view key) {
  return {key};
}

// The record argument `key` as T, with the text of its member `member` kept in `text` when that
// text names a key twice, for a body that reads a record of its own kind out of that member
// (the parsed value kept only the key's last value). Several members may be kept so, each in
// its own field.
template <class T>
struct RecordArgKeepingDoubledMember {
  using type = T;
  struct Kept {
    std::string_view member;
    std::optional<std::string> T::*text;
  };
  std::string_view key;
  std::vector<Kept> kept;
  Result<type> read(const Invocation& invocation) const {
    NUVRA_TRY_LET(type input, arg<type>(invocation, key));
    for (const Kept& k : kept) {
      if (auto found = doubled_key_member(invocation, key, {k.member})) {
        input.*(k.text) = std::string(*found);
      }
    }
    return input;
  }
  static type&& pass(type& value) { return std::move(value); }
};

// The free value `key` (boost::json::value, or std::optional of one) with its text kept when
// that text names a key twice, for a body that reads records of its own out of the value: the
// parsed value kept only the last value of such a key, where a record refuses it.
template <class T>
struct ValueArgKeepingDoubledText {
  struct Kept {
    T value;
    std::optional<std::string> text;
  };
  using type = Kept;
  std::string_view key;
  Result<type> read(const Invocation& invocation) const {
    NUVRA_TRY_LET(T value, arg<T>(invocation, key));
    std::optional<std::string> text;
    if (auto found = doubled_key_member(invocation, key)) text = std::string(*found);
    return type{std::move(value), std::move(text)};
  }
  static type&& pass(type& value) { return std::move(value); }
};

template <class T = boost::json::value>
ValueArgKeepingDoubledText<T> value_arg_keeping_doubled_text(std::string_view key) {
  return {key};
}

template <class T>
RecordArgKeepingDoubledMember<T> record_arg_keeping_doubled_member(
    std::string_view key, std::string_view member, std::optional<std::string> T::*text) {
  return {key, {{member, text}}};
}

template <class T>
RecordArgKeepingDoubledMember<T> record_arg_keeping_doubled_members(
    std::string_view key,
    std::initializer_list<typename RecordArgKeepingDoubledMember<T>::Kept> kept) {
  return {key, std::vector<typename RecordArgKeepingDoubledMember<T>::Kept>(kept)};
}

}  // namespace nuvra::invoke
