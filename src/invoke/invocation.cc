// Payloads from JSON text, and where a call came from.
#include "invoke/invocation.h"

#include "utils/json_literal_kinds.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"

namespace nuvra::invoke {

Result<Payload> payload_from_json_text(std::string_view text,
                                       std::optional<std::string>* doubled_key_text) {
  if (text.empty()) return Payload(boost::json::value());
  NUVRA_TRY_LET(boost::json::value value, json::parse(text));
  // The text is kept for a key named twice, and for the integer literal -0 too, which the value
  // holds as the float negative zero where a canonical text needs the integer.
  if (doubled_key_text && (json::names_a_key_twice(text) || json::holds_integer_minus_zero(text)))
    *doubled_key_text = std::string(text);
  return Payload(std::move(value));
}

bool is_local_origin(std::string_view origin, std::string_view application_scheme) {
  return origin.empty() || (origin.starts_with(application_scheme) &&
                            origin.substr(application_scheme.size()).starts_with(':'));
}

}  // namespace nuvra::invoke
