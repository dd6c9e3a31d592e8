// The registry is read and written through the MCP registry's own operations; the registration
// reply is read with a hard bound and never quoted in an error.
#include "domain/connectors/mcp_oauth/mcp_oauth_binding.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/mcp/mcp_registry.h"
#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::mcp_oauth {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

// Takes a server's reviewed descriptor from the MCP registry to a usable OAuth connection. A
// connection id is resolved to its server, registration obtains a client id which is then stored
// under the reviewed digest, and a context is built for the connect or rebuilt from the pending
// session. That context in turn yields the provider contract. A descriptor counts for a server
// only while the server is streamable HTTP and its url equals the descriptor's resource url.
bool binds(const mcp::McpServer& server, const McpOAuthReviewedDescriptor& descriptor) {
  return server.transport == mcp::McpTransport::kStreamableHttp && server.url &&
         urls_equal(*server.url, descriptor.resource_url);
}

// Absent, non-string and blank members all give nothing. The text comes back untrimmed, so a
// caller that needs it without surrounding blanks trims it itself.
std::optional<std::string> nonblank_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string() || trim(v->as_string()).empty()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

Result<std::optional<McpOAuthBinding>> find_mcp_oauth_binding(std::string_view connection_id) {
  NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
  // Comparing the count before and after pruning tells whether anything was dropped, so an
  // ordinary lookup does not rewrite the file. When a save is needed and fails, the lookup fails
  // too.
  const std::size_t before = registry.oauth_descriptors.size();
  prune_mcp_oauth_descriptors(registry.oauth_descriptors, registry.servers);
  if (registry.oauth_descriptors.size() != before) NUVRA_TRY(mcp::save_mcp_registry(registry));
  for (const mcp::McpServer& server : registry.servers) {
    auto found = registry.oauth_descriptors.find(server.id);
    if (found == registry.oauth_descriptors.end()) continue;
    // The whole id is compared exactly: server "s1" answers to "mcp.s1" but not to "MCP.s1" or
    // "mcp.s1 ".
    if (connection_id != "mcp." + server.id || !binds(server, found->second)) continue;
    return McpOAuthBinding{server.id, std::string(connection_id), server.name, found->second};
  }
  // An empty optional is a success, which lets callers tell an unknown connection from a registry
  // that could not be loaded.
  return std::optional<McpOAuthBinding>();
}

Result<McpOAuthReviewedDescriptor> bind_mcp_oauth_client_id(std::string_view server_id,
                                                            std::string_view expected_digest,
                                                            std::string_view client_id) {
  // A blank id is refused before the registry is touched, and the trimmed form is what gets
  // stored.
  const std::string id(trim(client_id));
  if (id.empty()) return fail("mcp_oauth_client_registration_failed");
  McpOAuthReviewedDescriptor updated;
  // The digest comparison and the store happen in one update callback, on the registry it is
  // handed, not on a copy loaded earlier that may have gone out of date.
  auto written =
      mcp::update_mcp_registry([&](mcp::McpRegistry& registry) -> Result<mcp::RegistryWrite> {
        prune_mcp_oauth_descriptors(registry.oauth_descriptors, registry.servers);
        auto found = registry.oauth_descriptors.find(std::string(server_id));
        // A descriptor that was just pruned, one that never existed and one with another digest
        // all give the same error.
        if (found == registry.oauth_descriptors.end() ||
            found->second.metadata_digest != expected_digest) {
          return fail("mcp_oauth_review_changed");
        }
        // The id is set on a copy and validated there, so a refused candidate leaves the
        // registry's entry as it was.
        McpOAuthReviewedDescriptor candidate = found->second;
        candidate.client_id = id;
        NUVRA_TRY(validate_mcp_oauth_descriptor(candidate));
        found->second = candidate;
        // The move must follow the copy into the registry, since it empties the candidate.
        updated = std::move(candidate);
        return mcp::RegistryWrite::kSave;
      });
  if (!written) return fail(written.error());
  return updated;
}

Result<McpOAuthConnectionContext> build_mcp_oauth_context(const McpOAuthReviewedDescriptor& d,
                                                          std::string instance_id,
                                                          std::string label,
                                                          std::string redirect_uri,
                                                          std::vector<std::string> scopes) {
  // The descriptor is validated first, so its own error wins over one about the arguments.
  NUVRA_TRY(validate_mcp_oauth_descriptor(d));
  if (trim(instance_id).empty() || trim(label).empty() || !is_secure_oauth_url(redirect_uri)) {
    return fail("mcp_oauth_adapter_contract_invalid");
  }
  // unique removes only neighbouring duplicates, hence the sort before it: {"write", "read",
  // "write"} becomes {"read", "write"}.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  // A descriptor that lists no supported scopes sets no restriction, and every requested scope
  // passes.
  if (!d.scopes_supported.empty()) {
    for (const std::string& scope : scopes) {
      if (std::find(d.scopes_supported.begin(), d.scopes_supported.end(), scope) ==
          d.scopes_supported.end()) {
        return fail("mcp_oauth_scope_not_reviewed");
      }
    }
  }
  return McpOAuthConnectionContext{d, std::move(instance_id), std::move(label),
                                   std::move(redirect_uri), std::move(scopes)};
}

Result<McpOAuthConnectionContext> mcp_oauth_context_from_session(
    const auth::ConnectionPendingOAuthSession& session) {
  if (!session.context || !session.context->is_object() ||
      !session.context->as_object().contains("oauthDescriptor")) {
    return fail("mcp_oauth_session_context_missing");
  }
  const bj::object& context = session.context->as_object();
  // A descriptor naming a key twice in the stored context does not read.
  const std::optional<std::string_view> descriptor_text =
      json::member_text_at(session.context_text, {"oauthDescriptor"});
  // The raw text is passed beside the parsed value because a parsed object keeps one value per key
  // and can no longer show a repeat.
  auto descriptor = from_json_value_or_doubled_text<McpOAuthReviewedDescriptor>(
      context.at("oauthDescriptor"), descriptor_text);
  const std::optional<std::string> label = nonblank_text(context, "displayName");
  const std::optional<std::string> redirect = nonblank_text(context, "redirectUri");
  if (!descriptor || !label || !redirect) return fail("mcp_oauth_session_context_invalid");
  // Going through the same builder puts a stored session under the same checks as a new connect.
  // The instance id and scopes come from the session's own fields, not from its context.
  return build_mcp_oauth_context(*descriptor, session.instance_id, *label, *redirect,
                                 session.scopes);
}

managed_oauth::ManagedOAuthProviderContract mcp_oauth_provider_contract(
    const McpOAuthConnectionContext& context) {
  managed_oauth::ManagedOAuthProviderContract contract;
  // Provider and connector id are the same for every MCP server; the instance id tells connections
  // apart.
  contract.provider_id = "mcp";
  contract.instance_id = context.connection_instance_id;
  contract.connector_id = "mcp";
  contract.label = context.display_name;
  contract.redirect_uri = context.redirect_uri;
  contract.lifetime_seconds = 300;
  contract.refresh_unsupported = false;
  // Revocation is offered only when the reviewed descriptor names an endpoint for it.
  contract.revocation_unsupported = !context.descriptor.revocation_endpoint.has_value();
  return contract;
}

std::string mcp_registration_http_error(long status, std::string_view body) {
  std::string code;
  boost::system::error_code ec;
  bj::value parsed = bj::parse(body, ec);
  // A body naming a key twice is as malformed as one that does not parse: it gives no code.
  if (!ec && parsed.is_object() && !json::names_a_key_twice(body)) {
    if (const bj::value* error = parsed.as_object().if_contains("error");
        error && error->is_string()) {
      for (char c : error->as_string()) {
        // The limit counts characters kept, so dropped ones do not use it up.
        if (code.size() == 64) break;
        // isalnum is undefined for negative char values, hence the cast; the 0x80 bound keeps out
        // letters that a locale might add beyond ASCII.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 0x80) {
          code += static_cast<char>(std::tolower(u));
        } else if (c == '-' || c == '.' || c == '_') {
          code += c;
        }
      }
    }
  }
  // Reached for a malformed body, a missing or non-text "error", and one such as "!!" that loses
  // every character to the filter.
  if (code.empty()) code = "provider_error_unknown";
  return "mcp_oauth_client_registration_failed:http_" + std::to_string(status) + ":" + code;
}

Result<std::string> register_mcp_oauth_client(const McpOAuthReviewedDescriptor& descriptor,
                                              const std::string& redirect_uri) {
  NUVRA_TRY(validate_mcp_oauth_descriptor(descriptor));
  if (!descriptor.registration_endpoint) return fail("mcp_oauth_client_registration_unsupported");
  // The client is registered without a secret ("none"), which is why a reply that carries one is
  // refused below.
  const bj::object body{{"client_name", "Nuvra MCP OAuth"},
                        {"redirect_uris", bj::array{bj::value(redirect_uri)}},
                        {"grant_types", bj::array{"authorization_code", "refresh_token"}},
                        {"token_endpoint_auth_method", "none"},
                        {"response_types", bj::array{"code"}}};
  hc::HttpRequest request;
  request.method = "POST";
  request.url = *descriptor.registration_endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.body = json::write(body);
  request.timeout = std::chrono::seconds(30);
  request.user_agent = std::string(oauth::kUserAgent);
  // Asking for one byte over the limit lets a body of exactly 65,536 bytes pass while a longer one
  // shows itself.
  const hc::HttpReply reply = hc::fetch(request, kMcpRegistrationReplyLimit + 1);
  if (reply.failure || reply.body_truncated || reply.body.size() > kMcpRegistrationReplyLimit) {
    return fail("mcp_oauth_client_registration_failed");
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(mcp_registration_http_error(reply.status, reply.body));
  }
  boost::system::error_code ec;
  bj::value parsed = bj::parse(reply.body, ec);
  // Its members are read by hand: an answer naming one twice is as malformed as one that does
  // not parse, and the client id it would give is not taken.
  if (ec || json::names_a_key_twice(reply.body))
    return fail("mcp_oauth_client_registration_failed");
  if (!parsed.is_object()) return fail("mcp_oauth_client_registration_failed");
  const bj::object& o = parsed.as_object();
  // Tested before the client id, so a reply holding both is refused. A blank secret counts as
  // none.
  if (nonblank_text(o, "client_secret")) return fail("mcp_oauth_confidential_client_unsupported");
  const std::optional<std::string> id = nonblank_text(o, "client_id");
  if (!id) return fail("mcp_oauth_client_registration_failed");
  return std::string(trim(*id));
}

}  // namespace nuvra::domain::connectors::mcp_oauth
