/*
 * Reduces a web address to the form that is stored, and reads the host out of one. Both functions
 * trim and parse the text anew and return nothing when it does not parse; they share no state, and
 * only the first one restricts the scheme or edits the address.
 */
#include "storage/sqlite/nuvra_note_capture/capture_address.h"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "utils/query_params.h"
#include "utils/text.h"

namespace nuvra::storage::nuvra_note_capture {
namespace {

bool is_secret_parameter(std::string_view name) { return !keep_non_sensitive_param(name); }

}  // namespace

std::optional<std::string> normalize_capture_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trim(text));
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lowercase(url.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Credentials are cleared from the authority; an address without a host has none to clear.
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  url.remove_userinfo();
  url.remove_fragment();
  if (url.has_query()) {
    bool secret = false;
    for (auto param : url.params()) secret = secret || is_secret_parameter(param.key);
    // The query is rebuilt only when a parameter must go, so any other query keeps its exact
    // spelling. Edits go to a copy because the loop still reads the parameters of `url`.
    if (secret) {
      boost::urls::url kept = url;
      kept.remove_query();
      for (auto param : url.params()) {
        if (is_secret_parameter(param.key)) continue;
        // Keeps "?a" and "?a=" distinct: a null value appends the bare key.
        if (param.has_value) {
          kept.params().append({param.key, param.value});
        } else {
          kept.params().append({param.key, nullptr});
        }
      }
      if (kept.params().empty()) kept.remove_query();
      url = std::move(kept);
    }
  }
  return std::string(url.buffer());
}

std::optional<std::string> capture_address_host(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trim(text));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace nuvra::storage::nuvra_note_capture
