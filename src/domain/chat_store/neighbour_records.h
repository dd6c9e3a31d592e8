// JSON records of neighbouring features read beside the chat store: one ground of a memory
// reading. Unknown members are ignored; a missing required member or one of the wrong type is
// refused by name. (The retry advice of a plugin action is the plugins' own record.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// One ground of a memory reading is the context memory's own record.
using ::nuvra::domain::context_memory::ReadingGround;

inline Result<ReadingGround> read_reading_ground(const boost::json::value& value) {
  return from_json_value<ReadingGround>(value);
}

}  // namespace nuvra::domain::chat_store
