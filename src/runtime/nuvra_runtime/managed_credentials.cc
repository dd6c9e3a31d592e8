// The credential request table: one promise per pending id, behind one lock.
#include "runtime/nuvra_runtime/managed_credentials.h"

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

struct Table {
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<std::string, std::promise<Result<ManagedCredential>>> pending;
  std::atomic<std::uint64_t> counter{0};
};

Table& table() {
  static Table* const kTable = new Table();
  return *kTable;
}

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
  return credential;
}

}  // namespace

bool route_managed_credential_reply(const bj::value& message) {
  if (!message.is_object()) return false;
  const bj::object& obj = message.as_object();
  const bj::value* id = obj.if_contains("id");
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->as_string();
  if (text.size() <= 24 || !text.starts_with(kCredentialIdPrefix)) return false;
  if (obj.contains("method")) return true;
  std::promise<Result<ManagedCredential>> waiter;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().pending.find(std::string(text));
    if (it == table().pending.end()) return true;
    waiter = std::move(it->second);
    table().pending.erase(it);
  }
  waiter.set_value(credential_from_reply(obj));
  return true;
}

void close_managed_credential_requests() {
  std::unordered_map<std::string, std::promise<Result<ManagedCredential>>> dropped;
  {
    std::lock_guard lock(table().mutex);
    table().closed = true;
    dropped.swap(table().pending);
  }
  for (auto& [id, waiter] : dropped) {
    waiter.set_value(fail(std::string(kManagedCredentialUnavailable)));
  }
}

Result<ManagedCredential> resolve_managed_credential_via_supervisor(RpcOutput& out,
                                                                    std::string_view session_id,
                                                                    std::string_view run_id) {
  const std::string id = fmt::format("{}{}", kCredentialIdPrefix, table().counter.fetch_add(1) + 1);
  std::future<Result<ManagedCredential>> reply;
  {
    std::lock_guard lock(table().mutex);
    if (table().closed || table().pending.size() >= kMaxPendingCredentialRequests) {
      return fail(std::string(kManagedCredentialUnavailable));
    }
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
    std::lock_guard lock(table().mutex);
    table().pending.erase(id);
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return reply.get();
}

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
