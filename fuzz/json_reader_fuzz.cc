// libFuzzer target for the JSON reader: any input must fail cleanly or parse to a value that
// writes and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nuvra::json::parse(text);
  if (!value) return 0;
  auto again = nuvra::json::parse(nuvra::json::write(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
