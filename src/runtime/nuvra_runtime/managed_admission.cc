// The owner lock is re-entrant within a thread, so a check inside another check holds.
#include "runtime/nuvra_runtime/managed_admission.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <mutex>

#include "platform/override.h"
#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "storage/atomic_file.h"
#include "storage/cloud_auth_lock.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {
// Decides whether managed work may go ahead by reading the cloud account anew under the owner lock
// and comparing it with the account the work was set up for. Owner steps and gateway requests go
// through with_managed_admission(), which keeps the lock while the action runs; their own code
// adds cancellation and error texts. The account comes from the installed CloudAccountSource, or
// from a signed-out one. The payer functions cache one file read behind a mutex and compare it
// with the account on each call. The gateway target test works on its arguments alone.
const CloudAccountSource& no_account_source() {
  static const CloudAccountSource kNoAccount;
  return kNoAccount;
}
}  // namespace

CloudAccountSettings load_cloud_account_config() {
  return platform::current_or<const CloudAccountSource>(no_account_source()).load();
}

Result<CloudAccountSettings> admit_runtime_step() {
  // Held across the read, the save and the second read, so no other holder of the lock changes the
  // record between them.
  NUVRA_TRY_LET(auto lock, storage::acquire_cloud_auth_owner_lock());
  CloudAccountSettings account = load_cloud_account_config();
  if (!account.verified || account.access_status == "device_revoked") {
    return fail(std::string(kStepAdmissionFailed));
  }
  // A record without a generation could never pass with_managed_admission() later, so it gets one
  // here.
  if (account.owner_login_generation.empty()) {
    NUVRA_TRY(platform::current_or<const CloudAccountSource>(no_account_source())
                  .assign_owner_login_generation());
    // `account` is a copy from before the save, so the new generation is visible only after
    // another load.
    account = load_cloud_account_config();
    if (!account.verified || account.owner_login_generation.empty()) {
      return fail(std::string(kStepAdmissionFailed));
    }
  }
  return account;
}

Status with_managed_admission(std::string_view expected_generation,
                              const std::function<Status()>& action, AdmittingFlag flag) {
  auto lock = storage::acquire_cloud_auth_owner_lock();
  if (!lock) return fail(std::string(kStepAdmissionFailed));
  const CloudAccountSettings account = load_cloud_account_config();
  const bool admitting =
      flag == AdmittingFlag::kSignedIn ? account.signed_in : account.verified;
  // The empty expectation is refused first: compared with an account that has no generation, "" ==
  // "" would count as a match.
  if (expected_generation.empty() || !admitting || account.access_status == "device_revoked" ||
      account.owner_login_generation != expected_generation) {
    return fail(std::string(kStepAdmissionFailed));
  }
  // Runs with the lock still held. Without an action, the admission itself is the result.
  return action ? action() : Status();
}

Status run_as_cloud_owner(std::string_view owner_id, const CancellationHandle& cancel,
                          const std::function<Status()>& step) {
  return with_managed_admission(
      owner_id,
      [&]() -> Status {
        // Checked under the lock, since the request may have been cancelled while it waited for
        // it.
        if (is_cancelled(cancel)) return fail(std::string(kModelRequestCancelled));
        return step ? step() : Status();
      },
      AdmittingFlag::kSignedIn);
}

bool is_velkora_provider(const TextModelRoute& route) {
  // Either one is enough: provider "other" on the managed connection still has to pass the gate.
  return route.provider_id == kManagedProvider || route.connection_id == kManagedConnection;
}

Status managed_request_gate(const TextModelRoute& route) {
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (!is_velkora_provider(route)) return {};
  if (!route.managed_credential || route.managed_credential->owner_login_generation.empty()) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  Status admitted =
      with_managed_admission(route.managed_credential->owner_login_generation, [&]() -> Status {
        if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
        return {};
      });
  // The text tells the two refusals apart: a cancellation passes through, a failed lock or
  // admission is renamed.
  if (!admitted && admitted.error().text() != kModelRequestCancelled) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return admitted;
}

namespace {

namespace bj = boost::json;

// `loaded` is kept apart from `payer` so that a missing or refused file is remembered too and not
// read on each call. The mutex guards both.
struct PayerCell {
  std::mutex mutex;
  bool loaded = false;
  std::optional<StoredPayer> payer;
};
PayerCell& payer_cell() {
  // Allocated once and not destroyed, so it stays usable while static objects are torn down at
  // exit.
  static PayerCell* const kCell = new PayerCell();
  return *kCell;
}

std::optional<StoredPayer> read_stored_payer() {
  auto text = storage::read_file_if_exists(storage_plane::state_path("cloud") / "payer.json");
  if (!text || !*text) return std::nullopt;
  auto payer = from_json_text<StoredPayer>(**text);
  if (!payer || !is_valid_payer_organization_id(payer->organization_id)) return std::nullopt;
  return std::move(*payer);
}

std::optional<std::string> binding_member(const bj::object& binding, std::string_view key) {
  const bj::value* v = binding.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

}  // namespace

bool is_valid_payer_organization_id(std::string_view id) {
  // The length includes the prefix, which leaves 8 to 80 characters after "org_".
  if (!id.starts_with("org_") || id.size() < 12 || id.size() > 84) return false;
  for (char c : id.substr(4)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> current_payer_organization_id() {
  std::optional<StoredPayer> payer;
  {
    // Holding the lock over the file read makes concurrent first callers share one read; the
    // account is loaded after its release.
    std::lock_guard lock(payer_cell().mutex);
    if (!payer_cell().loaded) {
      payer_cell().payer = read_stored_payer();
      payer_cell().loaded = true;
    }
    payer = payer_cell().payer;
  }
  if (!payer) return std::nullopt;
  const CloudAccountSettings account = load_cloud_account_config();
  // Compared on each call, so a cached payer is not used after a sign-out or a change of account.
  if (!account.signed_in || account.account_id != payer->account_id) return std::nullopt;
  return payer->organization_id;
}

void forget_stored_payer() {
  std::lock_guard lock(payer_cell().mutex);
  payer_cell().loaded = false;
  payer_cell().payer.reset();
}

bool request_targets_managed_gateway(const ManagedGatewayConfig& config, const bj::value& params,
                                     bool optional_step) {
  const bj::value* holder = nullptr;
  if (params.is_object()) {
    holder = params.as_object().if_contains("_meta");
    // Looked at only when "_meta" is absent; a "_meta" without a run envelope does not fall back
    // to it.
    if (holder == nullptr) holder = params.as_object().if_contains("metadata");
  }
  const bj::value* binding =
      holder != nullptr ? json_at(*holder, "/nuvraRunEnvelope/modelRoute/binding") : nullptr;
  if (binding != nullptr && binding->is_object()) {
    const auto provider = binding_member(binding->as_object(), "providerId");
    const auto model = binding_member(binding->as_object(), "model");
    const auto connection = binding_member(binding->as_object(), "connectionId");
    const auto resource = binding_member(binding->as_object(), "resourceId");
    if (provider && model) {
      for (const auto& entry : config.entries) {
        const auto slash = entry.name.find('/');
        // Cuts at the first slash: "velkora/gpt-x" matches the model "gpt-x", and "a/b/c" would
        // match "b/c".
        const bool model_matches =
            entry.model_id == *model ||
            (slash != std::string::npos && entry.name.substr(slash + 1) == *model);
        if (entry.provider_id != *provider || !model_matches) continue;
        // An entry without a connection does not match a binding that names one.
        if (connection && entry.connection_id != connection) continue;
        if (resource && entry.resource_id != resource) continue;
        // The first matching entry settles the answer, also when it is false; the default model is
        // then not consulted.
        return *provider == kManagedProvider && entry.connection_id == kManagedConnection;
      }
    }
  }
  if (optional_step || !config.default_model_ref) return false;
  const auto slash = config.default_model_ref->find('/');
  return slash != std::string::npos &&
         std::string_view(*config.default_model_ref).substr(0, slash) == kManagedProvider;
}

}  // namespace nuvra::runtime::nuvra_runtime
