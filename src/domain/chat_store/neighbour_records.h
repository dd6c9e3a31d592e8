// JSON records of neighbouring features read beside the chat store: one ground of a memory
// reading. Unknown members are ignored; a missing required member or one of the wrong type is
// refused by name. (The retry advice of a plugin action is the plugins' own record.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct ReadingGround {
  std::string quote;
  std::string message_id;
  std::string day;
};
NUVRA_RECORD(ReadingGround, "ReadingGround", field("quote", &T::quote),
             field("messageId", &T::message_id), field("day", &T::day))

inline Result<ReadingGround> read_reading_ground(const boost::json::value& value) {
  return from_json_value<ReadingGround>(value);
}

}  // namespace nuvra::domain::chat_store
