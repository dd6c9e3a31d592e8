// Handlers of the index commands.
#include "commands/knowledge/index_commands.h"

#include <set>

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

std::optional<std::string> source_error_message(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"errorMessage", "lastError", "error"}) {
    const bj::value* v = value.as_object().if_contains(key);
    if (!v) continue;
    if (v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::vector<KnowledgeSourceStatusView>> list_knowledge_source_views(
    storage::Connection& c, const std::string& index_id) {
  NUVRA_TRY_LET(auto sources, dk::list_knowledge_index_sources(c, index_id));
  NUVRA_TRY_LET(auto chunks, dk::list_knowledge_index_chunks(c, index_id));
  std::vector<KnowledgeSourceStatusView> out;
  for (auto& s : sources) {
    KnowledgeSourceStatusView v;
    std::optional<std::string> latest;
    for (const auto& ch : chunks) {
      if (ch.source_id != s.id) continue;
      ++v.chunk_count;
      if (!latest || ch.created_at > *latest) latest = ch.created_at;
    }
    v.last_indexed_at = latest.value_or(s.updated_at);
    v.error_message = source_error_message(s.metadata_json);
    if (!v.error_message) v.error_message = source_error_message(s.provenance_json);
    v.status = v.error_message ? "failed" : v.chunk_count > 0 ? "indexed" : "empty";
    v.source = std::move(s);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<dk::KnowledgeIndexIngestResult> knowledge_index_ingest(
    const dk::KnowledgeIndexIngestInput& input, std::string_view operation) {
  NUVRA_TRY(storage::guard_read_only_write(operation));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return dk::refresh_knowledge_index(c, input);
}

Result<KnowledgeSourceRefreshResult> knowledge_source_refresh(
    const KnowledgeSourceRefreshInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.source_refresh"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(input.knowledge_base_id)));
  if (!base) return fail("Knowledge Base 不存在");
  if (!base->index_id) return fail("Knowledge Base {} 尚未建立索引", base->title);
  NUVRA_TRY_LET(auto index, dk::get_knowledge_index(c, *base->index_id));
  if (!index) return fail("Knowledge Index {} 不存在", *base->index_id);
  NUVRA_TRY_LET(auto sources, dk::list_knowledge_index_sources(c, index->id));

  const std::string source_id(trim(input.source_id.value_or("")));
  const std::string ref(trim(input.resource_ref.value_or("")));
  const dk::KnowledgeIndexSourceRecord* target = nullptr;
  for (const auto& s : sources) {
    const bool by_id = !source_id.empty() && s.id == source_id;
    const bool by_ref =
        !ref.empty() && (s.source_ref == ref || s.resource_id == ref || s.uri == ref);
    if (by_id || by_ref) {
      target = &s;
      break;
    }
  }
  if (!target) return fail("Knowledge source 不存在");
  std::optional<std::string> read_ref;
  if (!ref.empty()) {
    read_ref = ref;
  } else {
    read_ref = target->source_ref    ? target->source_ref
               : target->resource_id ? target->resource_id
                                     : target->uri;
  }
  if (!read_ref) return fail("Knowledge source {} 缺少可刷新的 resource ref", target->id);

  dk::KnowledgeSourceRequest request;
  request.source_kind = target->source_kind;
  request.source_resource_refs = {*read_ref};
  std::vector<std::string> diagnostics;
  std::vector<dk::LoadedKnowledgeSource> loaded =
      dk::load_knowledge_sources(c, request, diagnostics);
  if (loaded.empty()) return fail("Knowledge source {} 刷新后没有可索引内容", target->id);
  std::set<std::string> ids;
  for (const auto& s : loaded) ids.insert(s.id);
  NUVRA_TRY_LET(auto chunks, dk::list_knowledge_index_chunks(c, index->id));

  dk::KnowledgeIndexWriteRequest write;
  write.title = index->title;
  write.backend = index->backend;
  write.index_id = index->id;
  write.scope_kind = index->scope_kind;
  write.scope_id = index->scope_id;
  write.index_metadata = base->metadata_json;
  auto kept = [&](const std::string& id) { return id != target->id && !ids.contains(id); };
  for (const auto& s : sources) {
    if (!kept(s.id)) continue;
    dk::KnowledgeSourceWriteRecord w;
    w.id = s.id;
    w.source_kind = s.source_kind;
    w.title = s.title;
    w.uri = s.uri;
    w.connector_id = s.connector_id;
    w.resource_id = s.resource_id;
    w.source_ref = s.source_ref;
    w.metadata = s.metadata_json;
    w.provenance = s.provenance_json;
    bool first = true;
    for (const auto& ch : chunks) {
      if (ch.source_id != s.id) continue;
      if (!first) w.text += "\n\n";
      w.text += ch.text;
      first = false;
    }
    write.sources.push_back(std::move(w));
  }
  for (const auto& s : loaded) write.sources.push_back(dk::source_from_loaded(s));
  for (const auto& ch : chunks) {
    if (kept(ch.source_id)) write.chunks.push_back(dk::chunk_from_stored(ch));
  }
  const dk::ChunkingParams chunking = dk::knowledge_chunking_params(&base->metadata_json);
  for (const auto& p : dk::chunk_loaded_sources(loaded, chunking.size, chunking.overlap)) {
    write.chunks.push_back(dk::chunk_from_pending(p));
  }
  bj::array diag;
  for (const auto& d : diagnostics) diag.emplace_back(d);
  write.run_summary = bj::object{{"diagnostics", std::move(diag)},
                                 {"operation", "source_refresh"},
                                 {"refreshedSourceCount", loaded.size()},
                                 {"resourceRef", *read_ref},
                                 {"sourceId", target->id}};
  NUVRA_TRY_LET(dk::StoredKnowledgeIndex stored, dk::store_knowledge_index(c, write));
  NUVRA_TRY_LET(auto again, dk::get_knowledge_base(c, base->id));
  if (!again) return fail("Knowledge Base 刷新来源后不可读取");
  KnowledgeSourceRefreshResult result;
  result.base = std::move(*again);
  NUVRA_TRY_ASSIGN(result.sources, list_knowledge_source_views(c, stored.index.id));
  result.index = std::move(stored.index);
  result.refresh_run = std::move(stored.refresh_run);
  result.diagnostics = std::move(diagnostics);
  return result;
}

Status register_knowledge_index_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "knowledge_index_ingest", "knowledge_index_ingest",
      [](const dk::KnowledgeIndexIngestInput& input) {
        return knowledge_index_ingest(input, "knowledge.index_ingest");
      },
      json_arg<dk::KnowledgeIndexIngestInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "knowledge_index_refresh", "knowledge_index_refresh",
      [](const dk::KnowledgeIndexIngestInput& input) {
        return knowledge_index_ingest(input, "knowledge.index_refresh");
      },
      json_arg<dk::KnowledgeIndexIngestInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "knowledge_source_refresh",
                                         "knowledge_source_refresh", knowledge_source_refresh,
                                         json_arg<KnowledgeSourceRefreshInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::knowledge
