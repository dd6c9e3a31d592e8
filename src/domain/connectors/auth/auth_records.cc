// Texts of the lifecycle and its outcome.
#include "domain/connectors/auth/auth_records.h"

#include <array>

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

}  // namespace nuvra::domain::connectors::auth
