// The credential request table: one promise per pending id, behind one lock.
#include "runtime/nuvra_runtime/managed_credentials.h"

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/worker_mode.h"
#include "utils/blocking_future.h"
#include "utils/cloud_deployment.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Gets the credential a gateway route is sent with: from the supervisor when the binding has a
// session id, otherwise from a blocking task in this process. A supervisor request registers a
// promise under a new id, writes one JSON-RPC line and waits on the future; the reply router moves
// the promise out of the map and completes it, which wakes the waiter. The mutex guards `closed`,
// `pending` and `writer`. Whoever takes a promise out of the map completes it, so a reply and a
// close cannot both set the same one.
struct Table {
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<std::string, std::promise<Result<ManagedCredential>>> pending;
  std::atomic<std::uint64_t> counter{0};
  RpcOutput* writer = nullptr;
};

// Allocated once and not deleted, so a thread that still waits or routes while statics are
// destroyed at exit finds a live mutex and map.
Table& table() {
  static Table* const kTable = new Table();
  return *kTable;
}

// An `error` member refuses the reply even when its value is null. A missing or non-string member
// only leaves its field empty; apply_managed_credential judges the values later.
Result<ManagedCredential> credential_from_reply(const bj::object& reply) {
  const bj::value* result = reply.if_contains("result");
  if (result == nullptr || reply.contains("error") || !result->is_object()) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  ManagedCredential credential;
  const bj::object& obj = result->as_object();
  if (const bj::value* v = obj.if_contains("baseUrl"); v != nullptr && v->is_string()) {
    credential.base_url = std::string(v->as_string());
  }
  if (const bj::value* v = obj.if_contains("token"); v != nullptr && v->is_string()) {
    credential.token = std::string(v->as_string());
  }
  if (const bj::value* v = obj.if_contains("expiresAt"); v != nullptr && v->is_string()) {
    credential.expires_at = std::string(v->as_string());
  }
  return credential;
}

}  // namespace

bool route_managed_credential_reply(const bj::value& message) {
  if (!message.is_object()) return false;
  const bj::object& obj = message.as_object();
  const bj::value* id = obj.if_contains("id");
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->as_string();
  // The prefix is 25 bytes long, so a bare prefix without a number passes too; it is consumed and
  // then matches no pending entry, as issued ids end in 1 or higher.
  if (text.size() <= 24 || !text.starts_with(kCredentialIdPrefix)) return false;
  // A message under such an id that has a `method` is a request, not an answer: it is consumed,
  // but the pending entry stays.
  if (obj.contains("method")) return true;
  std::promise<Result<ManagedCredential>> waiter;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().pending.find(std::string(text));
    // A second reply to the same id, or one that comes after a close, ends here: consumed without
    // effect.
    if (it == table().pending.end()) return true;
    waiter = std::move(it->second);
    table().pending.erase(it);
  }
  // Completed after the lock is released, so neither reading the reply nor waking the waiter holds
  // up other users of the table.
  waiter.set_value(credential_from_reply(obj));
  return true;
}

// The table does not own the writer. A resolve copies the pointer under the lock and writes after
// releasing it, so clearing it stops later requests but not one already past the copy; the writer
// must outlive those.
void set_managed_credential_writer(RpcOutput* out) {
  std::lock_guard lock(table().mutex);
  table().writer = out;
}

void close_managed_credential_requests() {
  std::unordered_map<std::string, std::promise<Result<ManagedCredential>>> dropped;
  {
    std::lock_guard lock(table().mutex);
    // Set in the same locked section as the swap: a request that registered between the two would
    // be missed and wait out its full 30 s.
    table().closed = true;
    table().writer = nullptr;
    dropped.swap(table().pending);
  }
  for (auto& [id, waiter] : dropped) {
    waiter.set_value(fail(std::string(kManagedCredentialUnavailable)));
  }
}

Result<ManagedCredential> resolve_managed_credential_via_supervisor(
    RpcOutput& out, std::string_view session_id, std::string_view run_id,
    const CancellationHandle& cancel) {
  std::future<Result<ManagedCredential>> reply;
  std::string id;
  {
    std::lock_guard lock(table().mutex);
    // Entries whose wait timed out or was cancelled still count towards the 64, so unanswered
    // requests can fill the table with nobody waiting.
    if (table().closed || table().pending.size() >= kMaxPendingCredentialRequests) {
      return fail(std::string(kManagedCredentialUnavailable));
    }
    // The first id ends in 1. The reset for tests leaves the counter alone, so a late reply to an
    // old id cannot complete a newer request.
    id = fmt::format("{}{}", kCredentialIdPrefix, table().counter.fetch_add(1) + 1);
    // Registered before the line is written; otherwise a quick reply would find no entry and be
    // dropped.
    reply = table().pending[id].get_future();
  }
  bj::object params;
  params["sessionId"] = session_id;
  params["runId"] = run_id;
  params["providerId"] = "velkora";
  bj::object request;
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "nuvra/managed-credential/resolve";
  request["params"] = std::move(params);
  const std::string line = json_line(bj::value(std::move(request)));
  if (!out.write_text(line)) {
    // The output is broken for every later request as well.
    close_managed_credential_requests();
    return fail(std::string(kManagedCredentialUnavailable));
  }
  // The entry stays registered when the wait gives up; a late reply or the close removes it.
  return wait_for_managed_credential(reply, cancel);
}

Result<ManagedCredential> ManagedCredentialLoader::load() const {
  return fail(std::string(kManagedCredentialUnavailable));
}

const ManagedCredentialLoader& managed_credential_loader() {
  static const ManagedCredentialLoader kNoAccount;
  return platform::current_or<const ManagedCredentialLoader>(kNoAccount);
}

// A refused first check skips the load, and a refused second one drops the loaded credential
// instead of returning it.
Result<ManagedCredential> resolve_managed_model_credential(const ManagedCredentialBinding& binding) {
  NUVRA_TRY(with_managed_admission(binding.owner_login_generation, nullptr));
  NUVRA_TRY_LET(ManagedCredential loaded, managed_credential_loader().load());
  // The account may have changed while the credential was loaded.
  NUVRA_TRY(with_managed_admission(binding.owner_login_generation, nullptr));
  return loaded;
}

Result<ManagedCredential> wait_for_managed_credential(
    std::future<Result<ManagedCredential>>& reply, const CancellationHandle& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + kCredentialWait;
  while (true) {
    if (is_cancelled(cancel)) return fail(std::string(kModelRequestCancelled));
    // The valid() test must come before wait_for, which is undefined on a future without shared
    // state.
    if (std::chrono::steady_clock::now() >= deadline || !reply.valid()) {
      return fail(std::string(kManagedCredentialUnavailable));
    }
    if (reply.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  // A cancel that arrives together with the answer wins, so a cancelled step does not go on with a
  // credential.
  if (is_cancelled(cancel)) return fail(std::string(kModelRequestCancelled));
  try {
    return reply.get();
  } catch (const std::future_error&) {
    // The resolver went away without an answer.
    return fail(std::string(kManagedCredentialUnavailable));
  }
}

Result<TextModelRoute> apply_managed_credential(const TextModelRoute& route,
                                                const ManagedCredential& credential) {
  const auto unavailable = [] { return fail(std::string(kManagedCredentialUnavailable)); };
  auto expires = parse_rfc3339(credential.expires_at);
  // The margin is exclusive: checked at 12:00:00, an expiry of 12:01:00 is refused and 12:01:01
  // passes.
  if (!expires || *expires <= now() + kCredentialExpiryMargin) return unavailable();
  const std::string cloud = product_cloud_v1_base();
  // If either side names the product cloud, both must name it exactly; two different bases that
  // are both elsewhere pass this test.
  if ((credential.base_url == cloud || route.base_url == cloud) &&
      credential.base_url != route.base_url) {
    return unavailable();
  }
  TextModelRoute applied = route;
  if (credential.base_url == cloud) {
    applied.base_url = credential.base_url;
  } else {
    // A cloud device key is accepted with the cloud base only, so it is not sent to another host.
    if (is_cloud_device_api_key(credential.token)) return unavailable();
    // Trailing slashes go first, so a base ending in "/gw//" becomes "/gw/v1". The cloud base
    // above is used as it is.
    std::string base = credential.base_url;
    while (base.ends_with('/')) base.pop_back();
    applied.base_url = base + "/v1";
  }
  applied.api_key = credential.token;
  return applied;
}

Result<TextModelRoute> resolve_managed_route_credentials(const TextModelRoute& route) {
  if (!is_velkora_provider(route)) return route;
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (!route.managed_credential) return fail(std::string(kManagedCredentialUnavailable));
  const ManagedCredentialBinding& binding = *route.managed_credential;
  NUVRA_TRY(with_managed_admission(binding.owner_login_generation, nullptr));
  Result<ManagedCredential> credential = fail(std::string(kManagedCredentialUnavailable));
  if (binding.session_id) {
    RpcOutput* writer = nullptr;
    {
      std::lock_guard lock(table().mutex);
      // Only the pointer is read under the lock; the resolve below locks the same non-recursive
      // mutex and would deadlock if it were still held.
      writer = table().writer;
    }
    if (writer == nullptr) return fail(std::string(kManagedCredentialUnavailable));
    credential = resolve_managed_credential_via_supervisor(*writer, *binding.session_id,
                                                           binding.run_id, route.cancellation);
  } else if (is_stdio_worker_mode()) {
    // A worker has no cloud account of its own; only its supervisor hands out credentials.
    return fail(std::string(kManagedCredentialUnavailable));
  } else {
    // The resolver outlives a waiter that gives up; its late answer is dropped. It is blocking
    // work of the shared runtime, so the program's stop awaits it.
    std::future<Result<ManagedCredential>> reply = run_blocking_future(
        "managed_model_credential", [binding] { return resolve_managed_model_credential(binding); });
    // The task captured its own copy of the binding, because this wait can return while the task
    // still runs and the route may be gone by then.
    credential = wait_for_managed_credential(reply, route.cancellation);
    // Refused at the program's stop, or thrown: no credential, as the contract words it.
    if (!credential && credential.error().code() == "managed_model_credential_worker_failed") {
      credential = fail(std::string(kManagedCredentialUnavailable));
    }
  }
  NUVRA_TRY_LET(auto resolved, std::move(credential));
  NUVRA_TRY_LET(auto applied, apply_managed_credential(route, resolved));
  // The gate is given the applied route, so it judges the base and key that will really be sent.
  NUVRA_TRY(managed_request_gate(applied));
  return applied;
}

// The table stays closed between the two locked sections, so nothing registers in the gap. The
// writer is left null and must be set again.
void reset_managed_credential_requests_for_testing() {
  close_managed_credential_requests();
  std::lock_guard lock(table().mutex);
  table().closed = false;
}

std::size_t pending_managed_credential_requests() {
  std::lock_guard lock(table().mutex);
  return table().pending.size();
}

}  // namespace nuvra::runtime::nuvra_runtime
