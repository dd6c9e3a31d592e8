// Handlers of the knowledge base and binding commands. The writing ones pass the read-only
// guard before anything else; every body runs on the blocking pool, since each is database work.
#include "commands/knowledge/knowledge_base_commands.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::knowledge {
namespace {

namespace dk = domain::knowledge;
namespace bj = boost::json;
using invoke::json_arg;

// Every handler opens its own database connection, calls the knowledge store on it and passes the
// first error straight back to its caller. Create and update share one request builder, while
// publish, archive and revoke share one lifecycle setter and differ only in the states they pass.
// The search scope resolver is the one with real logic: it collects reasons per base id from picks
// and active bindings, then joins them onto the list of usable bases. Registration at the end ties
// each command name to its handler and its JSON argument.
dk::KnowledgeBaseUpsertRequest base_request(const KnowledgeBaseUpsertCommandInput& input) {
  dk::KnowledgeBaseUpsertRequest r;
  r.id = input.id;
  r.title = input.title;
  r.summary = input.summary;
  r.backend = input.backend;
  r.scope_kind = input.scope_kind;
  r.scope_id = input.scope_id;
  r.metadata = input.metadata_json.value_or(bj::object());
  return r;
}

// The three lifecycle commands come through here with fixed states, so a caller can choose the
// base but not the state. An empty readiness means that no new readiness is handed to the store,
// as archive does.
Result<dk::KnowledgeBaseRecord> set_lifecycle(std::string_view operation, const std::string& id,
                                              std::string_view lifecycle,
                                              std::optional<std::string_view> readiness) {
  NUVRA_TRY(storage::guard_read_only_write(operation));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return dk::set_knowledge_base_lifecycle(c, trim(id), lifecycle, readiness);
}

template <class Body, class... Args>
Status blocking(invoke::CommandTable& table, std::string name, Body body, Args... args) {
  // The name serves as both command name and label. It is copied before the call because the name
  // itself is moved into an argument there.
  std::string label = name;
  return invoke::add_blocking_command(table, std::move(name), std::move(label), std::move(body),
                                      std::move(args)...);
}

}  // namespace

Result<std::vector<dk::KnowledgeBaseRecord>> knowledge_base_list() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return dk::list_knowledge_bases(c);
}

// Index, sources and test run are looked up only when the base carries their ids; otherwise those
// parts of the answer stay empty. An unknown id is an error, not an empty detail.
Result<KnowledgeBaseDetail> knowledge_base_get(const std::string& id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(id)));
  if (!base) return fail("Knowledge Base 不存在");
  KnowledgeBaseDetail detail;
  if (base->index_id) {
    NUVRA_TRY_ASSIGN(detail.index, dk::get_knowledge_index(c, *base->index_id));
    NUVRA_TRY_ASSIGN(detail.sources, dk::list_knowledge_index_sources(c, *base->index_id));
  }
  NUVRA_TRY_ASSIGN(detail.bindings,
                   dk::list_knowledge_bindings(c, base->id, std::nullopt, std::nullopt));
  if (base->last_test_run_id) {
    NUVRA_TRY_ASSIGN(detail.latest_test_run,
                     dk::get_knowledge_test_run(c, *base->last_test_run_id));
  }
  // The base is moved out last: its id, index id and test run id are still read by the lookups
  // above.
  detail.base = std::move(*base);
  return detail;
}

Result<dk::KnowledgeBaseRecord> knowledge_base_create(
    const KnowledgeBaseUpsertCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.base_create"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  dk::KnowledgeBaseUpsertRequest r = base_request(input);
  // The command input has no fields for status or counts, so a new base starts from these four
  // values whatever the caller sends. Update does not set them and leaves the request's defaults.
  r.lifecycle_status = "draft";
  r.readiness_status = "not_configured";
  r.source_count = 0;
  r.chunk_count = 0;
  return dk::upsert_knowledge_base(c, r);
}

Result<dk::KnowledgeBaseRecord> knowledge_base_update(
    const KnowledgeBaseUpsertCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.base_update"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  dk::KnowledgeBaseUpsertRequest r = base_request(input);
  // Metadata sent by the caller, even an empty object, replaces the stored one, so nothing has to
  // be read first and no transaction is opened here.
  if (input.metadata_json) return dk::upsert_knowledge_base(c, r);
  // The stored metadata is read and written back in one transaction, so a watcher's status
  // saved in between is not overwritten with an older copy.
  auto tx = storage::Transaction::immediate(c);
  // An immediate SQLite transaction takes the write lock at its start, so a competing writer can
  // make this step fail, before anything is read.
  if (!tx) return fail("启动 Knowledge 事务失败: {}", tx.error());
  // With a blank id, or one that matches no base, the request keeps the empty object from the
  // builder and the upsert still runs.
  if (r.id && !is_blank(*r.id)) {
    NUVRA_TRY_LET(auto existing, dk::get_knowledge_base(c, trim(*r.id)));
    if (existing) r.metadata = std::move(existing->metadata_json);
  }
  NUVRA_TRY_LET(dk::KnowledgeBaseRecord stored, dk::upsert_knowledge_base(c, r));
  // The record is returned only once the commit has succeeded, so a caller never gets a result
  // that was not saved.
  if (Status s = tx->commit(); !s) return fail("提交 Knowledge 事务失败: {}", s.error());
  return stored;
}

Result<std::vector<dk::KnowledgeBindingRecord>> knowledge_binding_list(
    const std::optional<KnowledgeBaseBindingListQuery>& query) {
  const KnowledgeBaseBindingListQuery q = query.value_or(KnowledgeBaseBindingListQuery{});
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  if (q.consumer_ids) {
    // One id that is not blank is enough to choose the list lookup, which then gets the whole list
    // and ignores the single consumer id. For example, ["", "a"] goes that way, while ["", " "] or
    // an empty list falls through to the single consumer lookup.
    const bool any = std::any_of(q.consumer_ids->begin(), q.consumer_ids->end(),
                                 [](const std::string& id) { return !is_blank(id); });
    if (any) {
      return dk::list_knowledge_bindings_for_consumers(c, q.knowledge_base_id, q.consumer_kind,
                                                       *q.consumer_ids);
    }
  }
  return dk::list_knowledge_bindings(c, q.knowledge_base_id, q.consumer_kind, q.consumer_id);
}

Result<dk::KnowledgeBindingRecord> knowledge_binding_upsert(
    const KnowledgeBaseBindingUpsertCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.binding_upsert"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  dk::KnowledgeBindingUpsertRequest r;
  r.id = input.id;
  r.knowledge_base_id = input.knowledge_base_id;
  r.consumer_kind = input.consumer_kind;
  r.consumer_id = input.consumer_id;
  r.scope_kind = input.scope_kind;
  r.scope_id = input.scope_id;
  r.status = input.status;
  // An absent policy or metadata goes to the store as an empty object; unlike the base update, no
  // stored value is read back here first.
  r.policy = input.policy_json.value_or(bj::object());
  r.metadata = input.metadata_json.value_or(bj::object());
  return dk::upsert_knowledge_binding(c, r);
}

Status knowledge_binding_delete(const std::string& id) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.binding_delete"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Deleting a binding goes through the store's archive call.
  return dk::archive_knowledge_binding(c, trim(id));
}

Result<KnowledgeSearchScopeResult> resolve_knowledge_search_scope(
    const KnowledgeSearchScopeInput& input) {
  // Maps a base id to its reasons in the order they were added: picked, then project, then
  // assistant. An entry is created only together with a reason, so a base found here has at least
  // one.
  std::map<std::string, std::vector<std::string>> reasons;
  auto add_reason = [&](const std::string& id, std::string_view reason) {
    std::vector<std::string>& list = reasons[id];
    // Several active bindings of one consumer can point at the same base; the reason is still
    // listed once.
    if (std::ranges::find(list, reason) == list.end()) list.emplace_back(reason);
  };
  std::set<std::string> picked;
  for (const std::string& raw :
       input.picked_knowledge_base_ids.value_or(std::vector<std::string>{})) {
    std::string_view id = trim(raw);
    // Picks may arrive with either prefix or bare, and the removed lengths, 16 and 10, are those
    // of the two literals. "nuvra:knowledge:kb1", "knowledge:kb1" and "kb1" all become "kb1",
    // which the set keeps once.
    if (id.starts_with("nuvra:knowledge:")) {
      id.remove_prefix(16);
    } else if (id.starts_with("knowledge:")) {
      id.remove_prefix(10);
    }
    // A blank pick, or a prefix with nothing after it, is dropped.
    if (!id.empty()) picked.emplace(id);
  }
  for (const std::string& id : picked) add_reason(id, "picked");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The tuple holds the consumer kind to query, a pointer to the optional id, and the reason to
  // report. Bindings of kind "role" are reported as "assistant".
  for (const auto& [kind, consumer, reason] : {std::tuple{"project", &input.project_id, "project"},
                                               std::tuple{"role", &input.role_id, "assistant"}}) {
    if (!*consumer || is_blank(**consumer)) continue;
    NUVRA_TRY_LET(auto bindings, dk::list_knowledge_bindings(c, std::nullopt, std::string(kind),
                                                             std::string(trim(**consumer))));
    for (const dk::KnowledgeBindingRecord& binding : bindings) {
      if (binding.status == "active") add_reason(binding.knowledge_base_id, reason);
    }
  }
  NUVRA_TRY_LET(auto bases, dk::list_knowledge_bases(c));
  KnowledgeSearchScopeResult result;
  for (dk::KnowledgeBaseRecord& base : bases) {
    // A draft passes if it has an index id, since publishing is not required. Revoking fails this
    // test twice, by lifecycle and by readiness.
    const bool usable = !base.archived_at && base.lifecycle_status != "revoked" &&
                        base.lifecycle_status != "archived" &&
                        base.readiness_status != "needs_connection" && base.index_id &&
                        !is_blank(*base.index_id);
    if (!usable) continue;
    // Reasons are only looked up for listed, usable bases, so a pick or binding that names any
    // other base drops out without an error.
    auto found = reasons.find(base.id);
    result.bases.push_back(KnowledgeScopeBase{
        .id = base.id,
        .title = std::move(base.title),
        .summary = std::move(base.summary),
        .source_count = base.source_count,
        .chunk_count = base.chunk_count,
        .reasons = found == reasons.end() ? std::vector<std::string>() : found->second});
  }
  // Stability keeps the store's order inside both groups: A (none), B (picked), C (none), D
  // (project) becomes B, D, A, C.
  std::ranges::stable_partition(result.bases,
                                [](const KnowledgeScopeBase& b) { return !b.reasons.empty(); });
  return result;
}

// Registration stops at the first command that fails and returns its error, leaving the later ones
// unregistered.
Status register_knowledge_base_commands(invoke::CommandTable& table) {
  NUVRA_TRY(blocking(table, "knowledge_search_scope", resolve_knowledge_search_scope,
                     json_arg<KnowledgeSearchScopeInput>("input")));
  NUVRA_TRY(blocking(table, "knowledge_base_list", knowledge_base_list));
  NUVRA_TRY(blocking(table, "knowledge_base_get", knowledge_base_get, json_arg<std::string>("id")));
  NUVRA_TRY(blocking(table, "knowledge_base_create", knowledge_base_create,
                     json_arg<KnowledgeBaseUpsertCommandInput>("input")));
  NUVRA_TRY(blocking(table, "knowledge_base_update", knowledge_base_update,
                     json_arg<KnowledgeBaseUpsertCommandInput>("input")));
  NUVRA_TRY(blocking(
      table, "knowledge_base_publish",
      [](const std::string& id) {
        return set_lifecycle("knowledge.base_publish", id, "published", "ready");
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(blocking(
      table, "knowledge_base_archive",
      [](const std::string& id) {
        // Archiving passes no readiness; the "archived" lifecycle alone is enough to take the base
        // out of the search scope.
        return set_lifecycle("knowledge.base_archive", id, "archived", std::nullopt);
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(blocking(
      table, "knowledge_base_revoke",
      [](const std::string& id) {
        return set_lifecycle("knowledge.base_revoke", id, "revoked", "needs_connection");
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(blocking(table, "knowledge_binding_list", knowledge_binding_list,
                     json_arg<std::optional<KnowledgeBaseBindingListQuery>>("query")));
  NUVRA_TRY(blocking(table, "knowledge_binding_upsert", knowledge_binding_upsert,
                     json_arg<KnowledgeBaseBindingUpsertCommandInput>("input")));
  NUVRA_TRY(blocking(table, "knowledge_binding_delete", knowledge_binding_delete,
                     json_arg<std::string>("id")));
  return ok();
}

}  // namespace nuvra::commands::knowledge
