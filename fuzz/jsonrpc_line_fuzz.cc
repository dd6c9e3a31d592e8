// libFuzzer target: the worker's JSON-RPC line reader (splitting, UTF-8 check, parse, split).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/nuvra_runtime/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nuvra::runtime::nuvra_runtime::drive_line_reader(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
