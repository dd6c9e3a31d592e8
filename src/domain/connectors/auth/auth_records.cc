// Texts of the lifecycle and its outcome.
#include "domain/connectors/auth/auth_records.h"

#include <array>

#include "utils/text.h"

namespace nuvra::domain::connectors::auth {

std::string_view lifecycle_text(ConnectionLifecycleState state) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "disconnected", "pending", "exchanging", "connected", "refreshing", "token_expired", "error"};
  return kTexts[static_cast<std::size_t>(state)];
}

ConnectionAuthOutcome outcome_of(ConnectionLifecycleState state) {
  switch (state) {
    case ConnectionLifecycleState::kDisconnected:
      return ConnectionAuthOutcome::kNeedsLogin;
    case ConnectionLifecycleState::kPending:
    case ConnectionLifecycleState::kExchanging:
      return ConnectionAuthOutcome::kPending;
    case ConnectionLifecycleState::kConnected:
    case ConnectionLifecycleState::kRefreshing:
      return ConnectionAuthOutcome::kConnected;
    case ConnectionLifecycleState::kTokenExpired:
      return ConnectionAuthOutcome::kTokenExpired;
    case ConnectionLifecycleState::kError:
      break;
  }
  return ConnectionAuthOutcome::kError;
}

std::string_view outcome_text(ConnectionAuthOutcome outcome) {
  static constexpr std::array<std::string_view, 5> kTexts = {"needs_login", "pending", "connected",
                                                             "token_expired", "error"};
  return kTexts[static_cast<std::size_t>(outcome)];
}

std::string normalize_connection_resource_key(std::string_view name) {
  std::string key;
  for (unsigned char ch : trim(name)) {
    const char lower = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
    const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ||
                      lower == '.' || lower == '_' || lower == '-';
    // A character outside ASCII is one "-" for its whole sequence of bytes.
    if (ch >= 0x80 && (ch & 0xC0) == 0x80) continue;
    const char out = keep && ch < 0x80 ? lower : '-';
    if (out == '-' && !key.empty() && key.back() == '-') continue;
    key.push_back(out);
  }
  const std::size_t first = key.find_first_not_of('-');
  if (first == std::string::npos) return "resource";
  return key.substr(first, key.find_last_not_of('-') - first + 1);
}

}  // namespace nuvra::domain::connectors::auth
