// Query parameter filters over form-decoded pairs.
#include "utils/query_params.h"

#include <array>

#include "utils/text.h"

namespace nuvra {

// Cuts a query into form-decoded pairs on demand and judges by name which to keep.
// next_kept_query_pair pulls from QueryPairs::next until its predicate, for instance one of the
// three filters, accepts a name. The position is kept in the QueryPairs object, so a further call
// goes on after the last pair.
bool keep_non_tracking_param(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  if (lower.starts_with("utm_")) return false;
  for (std::string_view id : {"gclid", "fbclid", "mc_cid", "mc_eid", "igshid"}) {
    if (lower == id) return false;
  }
  return true;
}

bool keep_non_sensitive_param(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  for (std::string_view word :
       {"token", "access_token", "auth", "key", "sig", "signature", "session", "password", "code"}) {
    // Whole names count here: "access_token_hint" passes, while keep_non_secret_param finds
    // "token" inside it.
    if (lower == word) return false;
  }
  return true;
}

bool keep_non_secret_param(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  for (std::string_view word :
       {"api_key", "apikey", "token", "secret", "password", "signature", "credential"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> QueryPairs::next() {
  while (!done_) {
    const auto amp = rest_.find('&');
    const std::string_view piece = rest_.substr(0, amp);
    if (amp == std::string_view::npos) {
      // Set before the last piece is looked at, so that piece is still returned and the next call
      // ends.
      done_ = true;
    } else {
      rest_.remove_prefix(amp + 1);
    }
    // "&&" and an empty query give empty pieces; "=x" is not empty and gives a pair with an empty
    // name.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    return std::pair{form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1))};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> next_kept_query_pair(
    QueryPairs& pairs, const std::function<bool(std::string_view)>& keep) {
  while (auto pair = pairs.next()) {
    if (keep(pair->first)) return pair;
  }
  return std::nullopt;
}

}  // namespace nuvra
