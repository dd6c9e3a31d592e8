// Ledger JSON admission: the secret-looking value rules and the size budgets.
#include "domain/execution_ledger/ledger_json.h"

#include <array>

#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Keys that only name a secret's kind and hold counts or flags: their values are judged as any
// other value. Usage counters, and an execution target's "requiresCredential" flag, which an app
// capsule's runtime detection writes into every plan, so that a runtime.detect node (and the
// source package node that carries the detection) can keep its output in the ledger.
constexpr std::array<std::string_view, 5> kUsageKeys = {"costmicros", "inputtokens", "outputtokens",
                                                        "totaltokens", "requirescredential"};
constexpr std::array<std::string_view, 19> kSecretFragments = {
    "password",        "passwd",     "secret",      "token",        "apikey",
    "authorization",   "credential", "privatekey",  "clientsecret", "rawadapter",
    "rawprovider",     "rawpayload", "requestbody", "responsebody", "requestheaders",
    "responseheaders", "headers",    "cookies",     "setcookie"};
constexpr std::array<std::string_view, 7> kPlaceholders = {
    "none", "denied", "blocked", "redacted", "unavailable", "not_included", "not_requested"};
constexpr std::array<std::string_view, 4> kPrivateKeyMarkers = {
    "-----begin private key-----", "-----begin encrypted private key-----",
    "-----begin rsa private key-----", "-----begin ec private key-----"};

// ASCII-only trimming: the rules count bytes and fold only A to Z.
std::string_view trim_ascii(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool text_is_secret(std::string_view raw) {
  std::string_view trimmed = trim(raw);
  std::string lower = ascii_lowercase(trimmed);
  if (lower.starts_with("bearer ") || lower.starts_with("basic ")) return true;
  for (auto marker : kPrivateKeyMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // Model provider API keys: "sk-" and at least 13 more bytes.
  return trimmed.size() > 15 && trimmed.starts_with("sk-");
}

std::string normalize_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

bool placeholder_is_secret(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return true;
    case boost::json::kind::string: {
      std::string lower = ascii_lowercase(trim_ascii(v.get_string()));
      for (auto p : kPlaceholders) {
        if (lower == p) return false;
      }
      return true;
    }
    case boost::json::kind::array:
      return !v.get_array().empty();
    case boost::json::kind::object:
      return !v.get_object().empty();
  }
  return true;
}

// Names of headers that carry credentials whatever their value looks like.
bool header_name_is_secret(const std::string& normalized) {
  static constexpr std::array<std::string_view, 6> kCredentialHeaders = {
      "authorization", "proxyauthorization", "cookie", "setcookie", "xapikey", "apikey"};
  for (auto h : kCredentialHeaders)
    if (normalized == h) return true;
  for (auto f : kSecretFragments)
    if (normalized.find(f) != std::string::npos) return true;
  return false;
}

// A header map is admitted when no header is a credential: a name that names one (with a value
// that is not a placeholder) or a value that looks like one is refused. Anything but a map of
// texts keeps the placeholder rule of secret keys.
bool headers_hold_secret(const boost::json::value& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return placeholder_is_secret(value);
  for (const auto& entry : *o) {
    if (!entry.value().is_string()) {
      if (placeholder_is_secret(entry.value())) return true;
      continue;
    }
    if (header_name_is_secret(normalize_key(entry.key())) && placeholder_is_secret(entry.value()))
      return true;
    if (text_is_secret(entry.value().get_string())) return true;
  }
  return false;
}

}  // namespace

bool contains_forbidden_secret(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return text_is_secret(value.get_string());
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) {
        if (contains_forbidden_secret(element)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& entry : value.get_object()) {
        std::string key = normalize_key(entry.key());
        bool usage = false;
        for (auto k : kUsageKeys) usage = usage || key == k;
        if (!usage) {
          bool secret_key = false;
          for (auto f : kSecretFragments) {
            if (key.find(f) != std::string::npos) {
              secret_key = true;
              break;
            }
          }
          if (secret_key) {
            const bool header_map =
                key == "headers" || key == "requestheaders" || key == "responseheaders";
            if (header_map ? headers_hold_secret(entry.value())
                           : placeholder_is_secret(entry.value()))
              return true;
            continue;
          }
        }
        if (contains_forbidden_secret(entry.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

Result<std::string> admit_ledger_json(std::string_view label, const boost::json::value& value) {
  if (contains_forbidden_secret(value)) {
    return fail(
        "{} contains a forbidden secret-looking key; persist a redacted summary or credential "
        "reference",
        label);
  }
  std::string text = json::write(value);
  if (text.size() > kLedgerJsonBudgetBytes) {
    return fail(
        "{} exceeds the {} byte execution ledger budget; persist the body outside app.db and "
        "store only externalRef + digest",
        label, kLedgerJsonBudgetBytes);
  }
  return text;
}

Result<boost::json::value> parse_admitted_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("parse admitted execution JSON: {}", parsed.error());
  return std::move(*parsed);
}

Result<std::optional<std::string>> check_summary_budget(std::string_view label,
                                                        std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>();
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() > kLedgerSummaryBudgetBytes) {
    return fail("{} exceeds the {} byte execution ledger summary budget", label,
                kLedgerSummaryBudgetBytes);
  }
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace nuvra::domain::execution_ledger
