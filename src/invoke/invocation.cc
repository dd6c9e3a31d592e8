// Payloads from JSON text, and where a call came from.
#include "invoke/invocation.h"

#include "utils/json_reader.h"

namespace nuvra::invoke {

Result<Payload> payload_from_json_text(std::string_view text,
                                       std::optional<std::string>* doubled_key_text) {
  if (text.empty()) return Payload(boost::json::value());
  bool doubled = false;
  NUVRA_TRY_LET(boost::json::value value, json::parse(text, doubled));
  if (doubled && doubled_key_text) *doubled_key_text = std::string(text);
  return Payload(std::move(value));
}

bool is_local_origin(std::string_view origin, std::string_view application_scheme) {
  return origin.empty() || (origin.starts_with(application_scheme) &&
                            origin.substr(application_scheme.size()).starts_with(':'));
}

}  // namespace nuvra::invoke
