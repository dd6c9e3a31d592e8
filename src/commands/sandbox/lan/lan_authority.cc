/*
 * Sends requests to the cloud authority for one LAN owner and turns the answers into checked
 * values. Both the lease request and the node listing pass through lan_authority_request, which
 * confirms the owner before sending and again once the body has arrived, then returns the
 * envelope's payload as text. The callers parse that text into their own record and check its
 * fields before handing anything on. Failures are short error codes, and a failed step ends the
 * request at once.
 */
#include "commands/sandbox/lan/lan_authority.h"

#include <thread>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "utils/ids.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace ca = commands::cloud_account;

// Applies to one wait, not to the whole request: an ordinary call waits up to three times, so the
// owner checks together can take longer than this.
constexpr auto kOwnerWait = std::chrono::seconds(8);

// `data` is the request's own payload record, so null never reads. It is kept as its text, from
// which that record is read: a key the record names twice refuses it, where a parsed value
// would have kept only the last value.
struct LanAuthorityResponse {
  std::int32_t code = 0;
  RawJson data;
};
NUVRA_RECORD(LanAuthorityResponse, "Response", field("code", &T::code),
             field("data", &T::data).required())

struct LanNodeList {
  std::string account_id;
  std::vector<Node> nodes;
};
NUVRA_RECORD(LanNodeList, "List", field("accountId", &T::account_id), field("nodes", &T::nodes))

// The device session read under the refresh lock must still be the owner's own.
bool device_session_of(const ca::CloudAccountSettings& account, const LanOwner& owner) {
  // The account and device may match while the login generation differs, and that alone is enough
  // to refuse.
  return account.owner_login_generation == owner.owner_login_generation &&
         account.account_id == owner.account_id && account.device_id == owner.device_id &&
         account.verified && account.device_session.has_value() &&
         is_cloud_device_api_key(account.api_key);
}

// Retries only while the owner check fails with kLanOwnerUnavailable; success or another error
// returns at once. The expiry is checked first on each pass, which is what bounds the loop: with
// 30 seconds left on the previous lease, a busy owner is retried for about 30 seconds.
Status recheck_renewal_owner(const LanOwner& owner, std::int64_t previous_expires_at) {
  while (true) {
    NUVRA_TRY(check_lan_lease_expiry(previous_expires_at));
    Status checked = verify_lan_owner(owner);
    if (checked || checked.error().text() != kLanOwnerUnavailable) return checked;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A failed read is an error, while a successful read without a chunk marks the end of the body.
Result<std::string> read_body(http::HttpExchange& exchange) {
  std::string body;
  while (true) {
    auto chunk = exchange.read_some();
    if (!chunk) return fail("lan_authority_unavailable");
    if (!*chunk) return body;
    // Refused before the chunk is kept, so an oversized answer is never held in full.
    if ((*chunk)->size() > kLanAuthorityBodyLimit - body.size()) {
      // The body never grows past the limit, so the subtraction cannot wrap. With 1,048,570 bytes
      // held, a chunk of 6 is kept and one of 7 is refused.
      return fail("lan_discovery_invalid");
    }
    body += **chunk;
  }
}

}  // namespace

Result<std::string> lan_authority_request(const LanOwner& owner, const LanAuthorityCall& call) {
  NUVRA_TRY(wait_for_lan_owner(kOwnerWait, call.previous_expires_at, owner));
  NUVRA_TRY_LET(ca::CloudAccountSettings account, ca::with_cloud_device_refresh_lock_g());
  // Asked again because the owner may have changed, or the previous lease run out, while the
  // refresh lock was being taken.
  NUVRA_TRY(wait_for_lan_owner(kOwnerWait, call.previous_expires_at, owner));
  if (!device_session_of(account, owner)) return fail("lan_device_credentials_unavailable");
  NUVRA_TRY_LET(std::string origin,
                ca::validate_cloud_origin(
                    ca::resolve_cloud_base_url(account.cloud_base_url, account.portal_base_url)));
  NUVRA_TRY_LET(http::HttpRequest request, ca::build_cloud_http_client());
  request.method = call.method;
  // Must come before Authorization is added below, or a request without a body would lose its key.
  if (!call.body) request.headers.clear();
  request.url = origin + call.path;
  request.body = call.body;
  request.headers.emplace_back("Authorization", "Bearer " + account.api_key);

  http::HttpExchange exchange(std::move(request));
  if (!exchange.start()) return fail("lan_authority_unavailable");
  const long status = exchange.status();
  // The status decides before the body is read, so a 401 is a denial whatever its body says, and a
  // 302 counts as unavailable.
  if (status == 401 || status == 403) return fail("lan_authority_denied");
  if (status < 200 || status > 299) return fail("lan_authority_unavailable");
  NUVRA_TRY_LET(std::string body, read_body(exchange));

  // The renewal loop needs an expiry to end on; kRenewal without one falls back to the ordinary
  // wait.
  if (call.after_body == LanAfterBody::kRenewal && call.previous_expires_at) {
    NUVRA_TRY(recheck_renewal_owner(owner, *call.previous_expires_at));
  } else {
    NUVRA_TRY(wait_for_lan_owner(kOwnerWait, std::nullopt, owner));
  }
  auto envelope = from_json_text<LanAuthorityResponse>(body);
  // Null data is refused before the code is looked at, so code 7 with null data is invalid, not
  // denied.
  if (!envelope || envelope->data.text == "null") return fail("lan_authority_invalid");
  if (envelope->code != 0) return fail("lan_authority_denied");
  return std::move(envelope->data.text);
}

Result<Lease> request_lan_lease(const LanOwner& owner, const Node& node,
                                std::string_view project_id,
                                const std::optional<Lease>& previous) {
  bj::object body;
  body["project"] = project_id;
  // A renewal sends the old token, and its expiry travels in the call so that the request stops
  // once that lease has run out.
  if (previous) body["previous"] = previous->lease;
  LanAuthorityCall call{
      .method = "POST",
      .path = "/api/cloud/sandbox-nodes/" + node.organization_id + "/" + node.node_id + "/runs",
      .body = bj::serialize(body),
      .previous_expires_at =
          previous ? std::optional<std::int64_t>(previous->expires_at) : std::nullopt,
      .after_body = previous ? LanAfterBody::kRenewal : LanAfterBody::kWait};
  NUVRA_TRY_LET(std::string data, lan_authority_request(owner, call));
  auto lease = from_json_text<Lease>(data);
  if (!lease) return fail("lan_authority_invalid");
  // Measured after the answer arrived, in whole seconds. With the clock at 1,000, expiries from
  // 1,001 to 1,125 pass, while 1,000 and 1,126 are refused.
  const std::int64_t ahead = lease->expires_at - unix_now();
  if (!is_uuid(lease->run) || lease->lease.empty() || lease->lease.size() > 4096 ||
      (previous && lease->run != previous->run) || ahead < 1 || ahead > kLanLeaseLongest) {
    return fail("lan_lease_invalid");
  }
  return *lease;
}

bool is_valid_lan_identifier(std::string_view text) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must precede front(). Identifiers become path segments in request_lan_lease,
  // and the rule on the first character keeps out "." and "..".
  if (text.empty() || text.size() > 128 || !alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

Result<std::vector<Node>> discover_lan_nodes(const LanOwner& owner) {
  NUVRA_TRY_LET(
      std::string data,
      lan_authority_request(owner, {.method = "GET", .path = "/api/cloud/sandbox-nodes"}));
  auto list = from_json_text<LanNodeList>(data);
  if (!list) return fail("lan_authority_invalid");
  if (list->account_id != owner.account_id) return fail("lan_account_changed");
  for (std::size_t i = 0; i < list->nodes.size(); ++i) {
    const Node& node = list->nodes[i];
    bool repeated = false;
    // Only node_id is compared, so the same id under two organizations is refused too.
    for (std::size_t j = 0; j < i; ++j) repeated |= list->nodes[j].node_id == node.node_id;
    if (!is_valid_lan_identifier(node.organization_id) || !is_valid_lan_identifier(node.node_id) ||
        repeated || node.port == 0 || node.host.empty() || node.host.size() > 253 ||
        node.tls_server_name.size() > 253 || node.organization_name.size() > 256) {
      return fail("lan_discovery_invalid");
    }
    // Decoded only to prove that it yields bytes; the node keeps its encoded text.
    auto cert = decode_lan_node_certificate(node);
    if (!cert || cert->empty()) return fail("lan_discovery_invalid");
  }
  return std::move(list->nodes);
}

}  // namespace nuvra::commands::sandbox
