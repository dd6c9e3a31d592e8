// MCP server trust over the company store's approval records.
#include "commands/mcp/server_trust.h"

#include <algorithm>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/execution/mcp_trust_lookup.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/app_database.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::mcp {

namespace bj = boost::json;
namespace company = domain::company;
namespace execution = domain::execution;
namespace m = domain::mcp;

namespace {

// Manages a user's standing consent, per chat, to run an MCP server's tools without being asked
// again. Each consent is an approval record scoped to the chat session, and revoking one marks it
// cancelled instead of deleting it. The mcp_server_trust_* entry points trim and bound the ids,
// load the enabled servers where names are needed, and pass on to the inner functions, which
// expect checked ids. A grant first confirms the chat, then looks for an existing entry, and only
// then writes. Nothing is held in memory between calls, so each one works from the stored records.
constexpr std::string_view kTrustTrigger = "mcp_server_trust";

// The trimmed id when it has 1 to 200 bytes.
std::optional<std::string> bounded_id(std::string_view text) {
  // Length is measured after trimming and in bytes: 100 two-byte characters fit, 101 do not.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > 200) return std::nullopt;
  return std::string(trimmed);
}

// Reads the registry anew on each call, so a server switched off since the last call is no longer
// in the list.
Result<EnabledServers> enabled_servers() {
  NUVRA_TRY_LET(m::McpRegistry registry, m::load_mcp_registry());
  EnabledServers out;
  for (const m::McpServer& s : registry.servers) {
    if (s.enabled) out.emplace_back(s.id, s.name);
  }
  return out;
}

// The returned pointer refers into `enabled`, which must outlive it; null means the server is not
// there.
const std::string* enabled_name(const EnabledServers& enabled, std::string_view id) {
  for (const auto& [server_id, name] : enabled) {
    if (server_id == id) return &name;
  }
  return nullptr;
}

// Cancels every grant of `server_id` among `records`; how many were cancelled.
Result<std::uint32_t> cancel_grants(const std::vector<company::ApprovalRecord>& records,
                                    std::string_view server_id, std::string_view comment) {
  NUVRA_TRY_LET(company::LocalTenantContext local, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // One timestamp is shared by all grants cancelled in this call.
  const std::string now = now_rfc3339();
  std::uint32_t cancelled = 0;
  for (const company::ApprovalRecord& record : records) {
    // A record without a server id compares unequal to any id, so it is skipped as well.
    if (execution::mcp_trust_approval_server_id(record) != server_id) continue;
    // The first failing update ends the loop and its error is returned in place of the count.
    NUVRA_TRY(company::decide_approval_record(db, record.id, "cancelled", local.owner_user_id,
                                              std::string(comment), now));
    ++cancelled;
  }
  return cancelled;
}

}  // namespace

// The two optional layers tell three cases apart: the outer one is empty when the chat is missing
// or deleted, the inner one is empty when the chat has no project, and otherwise the project id is
// inside. Callers that only ask whether the chat exists must test the outer layer.
Result<std::optional<std::optional<std::string>>> chat_project_of_session(
    std::string_view session_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Reading inside a lambda lets errors from prepare, bind and step all get the same prefix below.
  auto read = [&]() -> Result<std::optional<std::optional<std::string>>> {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT project_id FROM chat_threads WHERE thread_id = ?1 "
                                     "AND deleted_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY_LET(storage::StepResult step, s.step());
    if (step != storage::StepResult::kRow) return std::nullopt;
    if (s.column_is_null(0) || is_blank(s.column_text(0))) {
      // The inner optional is wrapped explicitly, because a plain std::nullopt would mean that the
      // chat does not exist. A blank project id is treated like NULL.
      return std::optional<std::optional<std::string>>(std::optional<std::string>());
    }
    return std::optional<std::optional<std::string>>(std::string(s.column_text(0)));
  };
  auto project = read();
  if (!project) return fail("chat_thread_read_failed: {}", project.error());
  return project;
}

Result<std::vector<McpServerTrustEntry>> list_mcp_server_trusts(std::string_view session_id,
                                                                const EnabledServers& enabled,
                                                                bool chat_exists) {
  std::vector<McpServerTrustEntry> out;
  // A missing chat gives an empty list, not an error, and its records are not read.
  if (!chat_exists) return out;
  NUVRA_TRY_LET(auto records, execution::mcp_trust_approval_from_db(std::string(session_id)));
  for (const company::ApprovalRecord& record : records) {
    std::optional<std::string> server_id = execution::mcp_trust_approval_server_id(record);
    if (!server_id) continue;
    const std::string* name = enabled_name(enabled, *server_id);
    // Grants of servers that are not enabled are left out of the list, but their records stay
    // untouched.
    if (name == nullptr) continue;
    // The first record of a server wins: with r1 and r2 both for one server, a single entry
    // carrying r1's id is listed.
    const bool listed = std::any_of(out.begin(), out.end(), [&](const McpServerTrustEntry& e) {
      return e.server_id == *server_id;
    });
    // The name comes from the enabled servers, so a renamed server appears under its current name,
    // not the one saved with the grant.
    if (!listed) out.push_back({*server_id, *name, record.id});
  }
  return out;
}

Result<std::vector<McpServerTrustEntry>> list_mcp_server_trusts_for_chat(
    std::string_view session_id, const EnabledServers& enabled) {
  NUVRA_TRY_LET(auto project, chat_project_of_session(session_id));
  return list_mcp_server_trusts(session_id, enabled, project.has_value());
}

// Granting twice returns the entry already listed instead of adding a record. That check sees only
// servers in `enabled`, so the caller should pass a server taken from that list.
Result<McpServerTrustEntry> grant_mcp_server_trust(std::string_view session_id,
                                                   std::string_view server_id,
                                                   std::string_view server_name,
                                                   const EnabledServers& enabled) {
  NUVRA_TRY_LET(auto project, chat_project_of_session(session_id));
  if (!project) return fail("mcp_server_trust_chat_missing");
  NUVRA_TRY_LET(auto existing, list_mcp_server_trusts(session_id, enabled, true));
  for (const McpServerTrustEntry& e : existing) {
    if (e.server_id == server_id) return e;
  }
  NUVRA_TRY_LET(company::LocalTenantContext local, company::resolve_local_tenant_context());
  company::NewApprovalRecord record;
  record.tenant_id = local.tenant_id;
  // *project is the inner optional and **project the id. A chat in a project takes its company
  // from that project, and the grant fails if either lookup fails; a chat without one uses the
  // default company and leaves project_id unset.
  if (*project) {
    NUVRA_TRY_LET(company::Project p, company::get_active_project(**project));
    NUVRA_TRY_LET(company::Company c, company::get_active_company(p.company_id));
    record.company_id = c.id;
    record.project_id = p.id;
  } else {
    NUVRA_TRY_LET(company::Company c,
                  company::ensure_default_company(local.tenant_id, local.owner_user_id));
    record.company_id = c.id;
  }
  const std::string now = now_rfc3339();
  // The session id is stored as the scope, which is what count_mcp_server_trust_chats later uses
  // to tell chats apart.
  record.scope_kind = "chat_session";
  record.scope_id = std::string(session_id);
  record.trigger_kind = std::string(kTrustTrigger);
  // The record is created already decided: the local owner both requests and approves it, with the
  // same time for both steps.
  record.status = "approved";
  record.requested_by = local.owner_user_id;
  record.approved_by = local.owner_user_id;
  record.decision_comment =
      "Don't ask again in this chat before " + std::string(server_name) + "'s tools";
  record.payload =
      bj::object{{"mcpServerTrustApprovalV1", bj::object{{"sessionId", session_id},
                                                         {"serverId", server_id},
                                                         {"serverName", server_name}}}};
  record.requested_at = now;
  record.decided_at = now;
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(company::ApprovalRecord stored, company::create_approval_record(db, record));
  return McpServerTrustEntry{std::string(server_id), std::string(server_name), stored.id};
}

// Checks neither the chat nor whether the server is enabled, so grants of a switched-off server
// can still be cancelled. Having nothing to cancel is a success.
Status revoke_mcp_server_trust(std::string_view session_id, std::string_view server_id) {
  NUVRA_TRY_LET(auto records, execution::mcp_trust_approval_from_db(std::string(session_id)));
  NUVRA_TRY(cancel_grants(records, server_id, "Asked again by the user"));
  return ok();
}

Result<std::uint32_t> revoke_mcp_server_trust_everywhere(std::string_view server_id) {
  // Passing no session id asks for the records without limiting them to one chat.
  NUVRA_TRY_LET(auto records, execution::mcp_trust_approval_from_db(std::nullopt));
  return cancel_grants(records, server_id, "Asked again in every chat by the user");
}

// Counts chats, not grants. Records for chats A, A and B, with B deleted, give 1, whereas revoking
// everywhere goes through all three records.
Result<std::uint32_t> count_mcp_server_trust_chats(std::string_view server_id) {
  NUVRA_TRY_LET(auto records, execution::mcp_trust_approval_from_db(std::nullopt));
  std::set<std::string> seen;
  std::uint32_t count = 0;
  for (const company::ApprovalRecord& record : records) {
    if (execution::mcp_trust_approval_server_id(record) != server_id) continue;
    // The chat is noted before it is looked up, so even a deleted one is queried just once.
    if (!seen.insert(record.scope_id).second) continue;
    NUVRA_TRY_LET(auto project, chat_project_of_session(record.scope_id));
    if (project) ++count;
  }
  return count;
}

// The name written into the grant is taken from the registry by id, so the input cannot choose it.
// An unknown or disabled server is refused.
Result<McpServerTrustEntry> mcp_server_trust_grant(const McpServerTrustInput& input) {
  std::optional<std::string> session = bounded_id(input.session_id);
  if (!session) return fail("mcp_server_trust_session_invalid");
  std::optional<std::string> server = bounded_id(input.server_id);
  if (!server) return fail("mcp_server_trust_server_invalid");
  NUVRA_TRY_LET(EnabledServers enabled, enabled_servers());
  const std::string* name = enabled_name(enabled, *server);
  if (name == nullptr) return fail("mcp_server_trust_server_unavailable");
  return grant_mcp_server_trust(*session, *server, *name, enabled);
}

Status mcp_server_trust_revoke(const McpServerTrustInput& input) {
  std::optional<std::string> session = bounded_id(input.session_id);
  if (!session) return fail("mcp_server_trust_session_invalid");
  std::optional<std::string> server = bounded_id(input.server_id);
  if (!server) return fail("mcp_server_trust_server_invalid");
  return revoke_mcp_server_trust(*session, *server);
}

Result<std::uint32_t> mcp_server_trust_revoke_all(std::string_view server_id) {
  std::optional<std::string> server = bounded_id(server_id);
  if (!server) return fail("mcp_server_trust_server_invalid");
  return revoke_mcp_server_trust_everywhere(*server);
}

Result<std::vector<McpServerTrustEntry>> mcp_server_trust_list(std::string_view session_id) {
  std::optional<std::string> session = bounded_id(session_id);
  if (!session) return fail("mcp_server_trust_session_invalid");
  // The registry is needed for the names, so a failure to load it fails the listing too.
  NUVRA_TRY_LET(EnabledServers enabled, enabled_servers());
  return list_mcp_server_trusts_for_chat(*session, enabled);
}

Result<std::uint32_t> mcp_server_trust_count(std::string_view server_id) {
  std::optional<std::string> server = bounded_id(server_id);
  if (!server) return fail("mcp_server_trust_server_invalid");
  return count_mcp_server_trust_chats(*server);
}

}  // namespace nuvra::commands::mcp
