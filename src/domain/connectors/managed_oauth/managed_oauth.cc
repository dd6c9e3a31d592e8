// Managed OAuth descriptors are built at each request, so a change of the broker provider list
// takes effect at the next catalog build.
#include "domain/connectors/managed_oauth/managed_oauth.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::managed_oauth {

namespace bj = boost::json;

namespace {

// Maps a provider id to its managed sign-in descriptor, checks that descriptor against a small
// contract and renders it as JSON for a manifest. The lookup tries the fixed providers first and
// then the list from the environment, building its results with this helper, which sets local
// custody and managed OAuth as the default. Rendering and the broker test both run the contract
// check, so an inconsistent descriptor is neither connectable nor treated as broker-backed. The
// check itself works on plain integers and strings, into which a descriptor is converted first.
ManagedOAuthDescriptor descriptor(std::vector<ConnectionAuthMode> modes, std::string adapter,
                                  ManagedOAuthAvailability availability) {
  return ManagedOAuthDescriptor{std::move(modes),
                                {CredentialCustody::kLocal},
                                std::move(adapter),
                                ConnectionAuthMode::kManagedOAuth,
                                availability};
}

}  // namespace

std::string_view auth_mode_text(ConnectionAuthMode mode) {
  switch (mode) {
    case ConnectionAuthMode::kManagedOAuth:
      return "managed_oauth";
    case ConnectionAuthMode::kByoOAuth:
      return "byo_oauth";
    case ConnectionAuthMode::kApiCredential:
      return "api_credential";
    case ConnectionAuthMode::kNoAuth:
      return "no_auth";
  }
  // A value outside the cases above still needs a text, and gets the one of no authentication.
  return "no_auth";
}

// Everything other than local is written as "cloud". The contract check uses these texts as its
// scopes, too.
std::string_view custody_text(CredentialCustody custody) {
  return custody == CredentialCustody::kLocal ? "local" : "cloud";
}

std::string_view availability_text(ManagedOAuthAvailability availability) {
  switch (availability) {
    case ManagedOAuthAvailability::kProduction:
      return "production";
    case ManagedOAuthAvailability::kPrivateBeta:
      return "private_beta";
    case ManagedOAuthAvailability::kUnavailable:
      return "unavailable";
    case ManagedOAuthAvailability::kSuspended:
      return "suspended";
  }
  return "unavailable";
}

// Returns the first broken rule's code, or none. The default mode must be among the modes whatever
// the availability, so an empty mode list fails at once.
std::optional<std::string> managed_oauth_contract_error(const ManagedOAuthContract& contract) {
  auto has = [&](std::int32_t mode) {
    return std::find(contract.modes.begin(), contract.modes.end(), mode) != contract.modes.end();
  };
  if (contract.modes.empty() || !has(contract.default_mode)) {
    return "managed_oauth_default_mode_invalid";
  }
  // The remaining rules bind production contracts alone; an unavailable descriptor may lack an
  // adapter or custody.
  if (contract.non_production) return std::nullopt;
  if (!has(0) || !contract.contract_id || contract.contract_id->empty() ||
      contract.scopes.empty()) {
    return "managed_oauth_production_contract_incomplete";
  }
  return std::nullopt;
}

// The adapter id becomes the contract id and the custody texts become the scopes, so a production
// descriptor without custody is reported as incomplete.
std::optional<std::string> managed_oauth_contract_error(const ManagedOAuthDescriptor& d) {
  ManagedOAuthContract contract;
  for (ConnectionAuthMode mode : d.delivery_modes) {
    contract.modes.push_back(static_cast<std::int32_t>(mode));
  }
  contract.default_mode = static_cast<std::int32_t>(d.default_auth_mode);
  contract.non_production = d.availability != ManagedOAuthAvailability::kProduction;
  contract.contract_id = d.broker_adapter_id;
  for (CredentialCustody custody : d.supported_custody) {
    contract.scopes.emplace_back(custody_text(custody));
  }
  return managed_oauth_contract_error(contract);
}

// The view points into the process environment without a copy, so use it before the variable can
// change. Unset gives none, while a variable set to nothing gives an empty view.
std::optional<std::string_view> managed_oauth_broker_providers_setting() {
  const char* raw = std::getenv("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS");
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

bool is_managed_oauth_broker_provider(std::string_view provider_id) {
  const std::optional<std::string_view> raw = managed_oauth_broker_providers_setting();
  if (!raw || !is_valid_utf8(*raw)) return false;
  std::string_view rest = *raw;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole rest. For "acme, globex" and the id
    // "globex", the first round compares "acme", the second " globex" trimmed, which matches.
    if (trim(rest.substr(0, comma)) == provider_id) return true;
    // This must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<ManagedOAuthDescriptor> managed_oauth_descriptor_for(std::string_view provider_id) {
  using M = ConnectionAuthMode;
  using A = ManagedOAuthAvailability;
  if (provider_id == "google") {
    // Google starts as unavailable; its policy code raises this when the configured app passes.
    return descriptor({M::kManagedOAuth, M::kByoOAuth}, "google_native_pkce_v1", A::kUnavailable);
  }
  if (provider_id == "notion") {
    return descriptor({M::kManagedOAuth, M::kByoOAuth}, "notion_broker_v1", A::kProduction);
  }
  if (provider_id == "vercel") {
    return descriptor({M::kManagedOAuth, M::kApiCredential}, "vercel_broker_v1", A::kProduction);
  }
  // The list is consulted last, so naming "notion" or "vercel" in it does not replace their own
  // adapters.
  if (is_managed_oauth_broker_provider(provider_id)) {
    return descriptor({M::kManagedOAuth, M::kByoOAuth}, "nuvra_broker_v1", A::kProduction);
  }
  return std::nullopt;
}

// True just for providers that got their descriptor from the environment list, as the fixed ones
// carry other adapter ids.
bool provider_uses_managed_broker(std::string_view provider_id) {
  auto d = managed_oauth_descriptor_for(provider_id);
  return d && d->broker_adapter_id == "nuvra_broker_v1" && !managed_oauth_contract_error(*d);
}

bj::object managed_oauth_descriptor_json(const ManagedOAuthDescriptor& d) {
  auto has = [&](ConnectionAuthMode mode) {
    return std::find(d.delivery_modes.begin(), d.delivery_modes.end(), mode) !=
           d.delivery_modes.end();
  };
  const bool production = d.availability == ManagedOAuthAvailability::kProduction;
  bj::object managed;
  managed["availability"] = availability_text(d.availability);
  // Production alone is not enough: the managed mode must be offered and the contract must hold.
  managed["connectEnabled"] =
      production && has(ConnectionAuthMode::kManagedOAuth) && !managed_oauth_contract_error(d);
  managed["brokerAdapterId"] = d.broker_adapter_id ? bj::value(*d.broker_adapter_id) : nullptr;
  bj::array custody;
  for (CredentialCustody c : d.supported_custody) custody.emplace_back(custody_text(c));
  managed["supportedCustody"] = custody;
  // Local custody is preferred wherever it stands in the list; otherwise the first entry is the
  // default, and null when there is none.
  const bool local = std::find(d.supported_custody.begin(), d.supported_custody.end(),
                               CredentialCustody::kLocal) != d.supported_custody.end();
  managed["defaultCustody"] = local ? bj::value("local")
                              : d.supported_custody.empty()
                                  ? bj::value(nullptr)
                                  : bj::value(custody_text(d.supported_custody[0]));
  managed["rawCredentialsIncluded"] = false;
  bj::array advanced_modes;
  for (ConnectionAuthMode m : d.delivery_modes) {
    if (m != ConnectionAuthMode::kManagedOAuth) advanced_modes.emplace_back(auth_mode_text(m));
  }
  bj::object advanced;
  // Only these two modes enable the advanced part, though the list holds every unmanaged mode:
  // with no_auth alone it would be ["no_auth"] and enabled false.
  advanced["enabled"] =
      has(ConnectionAuthMode::kByoOAuth) || has(ConnectionAuthMode::kApiCredential);
  advanced["deliveryModes"] = std::move(advanced_modes);
  bj::object out;
  out["managedOAuth"] = std::move(managed);
  out["advancedAuth"] = std::move(advanced);
  out["defaultAuthMode"] = auth_mode_text(d.default_auth_mode);
  return out;
}

// A manifest that is not an object stays untouched. Otherwise the three descriptor keys are added
// or overwritten and its other keys remain.
void insert_managed_oauth_descriptor(bj::value& manifest, const ManagedOAuthDescriptor& d) {
  if (!manifest.is_object()) return;
  // The loop keeps the temporary object alive until it ends, so its values can be moved out.
  for (auto& [key, value] : managed_oauth_descriptor_json(d)) {
    manifest.as_object()[key] = std::move(value);
  }
}

}  // namespace nuvra::domain::connectors::managed_oauth
