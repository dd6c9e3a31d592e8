/*
 * Feeds the whole text to Boost.JSON's stream parser in one write and, on a fault, walks the text
 * again to turn the stopping offset into a line and a byte column.
 */
#include "utils/json_located.h"

#include <algorithm>

#include <boost/json/stream_parser.hpp>

namespace nuvra::json {

std::expected<boost::json::value, JsonTextFault> parse_json_located(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  std::size_t stop = used;
  bool eof = false;
  if (!ec) {
    // finish() is what faults a value still open, as in "[1,", so that fault sits at the text's
    // end.
    parser.finish(ec);
    if (ec) {
      eof = true;
      stop = text.size();
    } else if (used < text.size()) {
      // Trailing content after one whole value.
      stop = used;
      ec = boost::json::error::extra_data;
    }
  }
  if (!ec && parser.done()) return parser.release();
  JsonTextFault fault;
  fault.category = eof || ec == boost::json::error::incomplete ? "Eof" : "Syntax";
  for (std::size_t i = 0; i < std::min(stop, text.size()); ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      fault.column = 1;
    } else {
      ++fault.column;
    }
  }
  return std::unexpected(fault);
}

}  // namespace nuvra::json
