// A record argument whose free JSON member keeps each number literal's kind: the parsed payload
// holds the integer literal -0 as the float negative zero, as it holds "-0.0", where a body that
// writes a canonical text (integers as integers, floats with their fraction) needs the integer.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "invoke/args.h"
#include "invoke/invocation.h"
#include "utils/error.h"
#include "utils/json_literal_kinds.h"
#include "utils/json_members.h"

namespace nuvra::invoke {

// The record argument `key` as T, read from the parsed payload (which decides every refusal);
// then, when the arguments' text holds -0 in the record's member `member`, that member is read
// once more from its text with the literals' kinds into `value`.
template <class T>
struct RecordArgKeepingIntegerKind {
  using type = T;
  std::string_view key;
  std::string_view member;
  boost::json::value T::*value;
  Result<T> read(const Invocation& invocation) const {
    NUVRA_TRY_LET(T input, arg<T>(invocation, key));
    if (!invocation.doubled_key_text) return input;
    const std::optional<std::string_view> text =
        json::member_text_at(json::member_text(*invocation.doubled_key_text, key), {member});
    if (!text || !json::holds_integer_minus_zero(*text)) return input;
    if (Result<boost::json::value> kept = json::parse_keeping_integer_kind(*text)) {
      input.*value = std::move(*kept);
    }
    return input;
  }
  static T&& pass(T& input) { return std::move(input); }
};

template <class T>
RecordArgKeepingIntegerKind<T> record_arg_keeping_integer_kind(std::string_view key,
                                                               std::string_view member,
                                                               boost::json::value T::*value) {
  return {key, member, value};
}

}  // namespace nuvra::invoke
