// What a thread snapshot keeps of a Gmail message resource: a header, the same bounded to 512
// bytes, the internal date and the plain-text body. Pure readers of the JSON Gmail returns;
// attachment content is never fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::service {

// The first "headers" entry whose name matches ignoring ASCII case and whose value is a text;
// empty when there is none. Borrowed from `part`.
std::string_view gmail_header_value(const boost::json::value& part, std::string_view name);
// At most 512 bytes, cut on a character boundary.
std::string bounded_gmail_header(const boost::json::value& part, std::string_view name);
// "internalDate" read as a signed 64-bit decimal text; none otherwise.
std::optional<std::int64_t> gmail_internal_date_ms(const boost::json::value& message);
// Appends the text of the plain-text parts under `part`, keeping `buffer` at or below `limit`
// bytes; true only when nothing was skipped (attachment, unreadable or non-plain part, depth
// beyond 8) and nothing was cut.
bool collect_plain_text_body(const boost::json::value& part, std::string& buffer, std::size_t limit,
                             int depth);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace nuvra::domain::connectors::service
