// Handlers of the index commands.
#include "commands/knowledge/index_commands.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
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

// Answers the commands that ingest an index, renew one of its sources, list its sources and delete
// one. The writing handlers pass the read-only guard before they open the database. Renewal and
// deletion do not patch rows: they load the stored sources and chunks, build a complete write
// request from what is kept plus what is new, and hand it to store_knowledge_index. Both then read
// the base again and answer with views built from the stored rows. Deletion does its reads and
// writes in one transaction and records the source as disabled in the metadata.
std::optional<std::string> source_error_message(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  // The first key that is present decides, even when its value is unusable: {"errorMessage": "  ",
  // "lastError": "x"} yields no error, because the blank errorMessage ends the search.
  for (const char* key : {"errorMessage", "lastError", "error"}) {
    const bj::value* v = value.as_object().if_contains(key);
    if (!v) continue;
    if (v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
    return std::nullopt;
  }
  return std::nullopt;
}

// Loads the chunks of the index once and matches them to each source in memory. The views keep the
// order in which the store lists the sources.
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
      // Times are compared as text, so this finds the newest only for timestamps in one format
      // that sorts by time.
      if (!latest || ch.created_at > *latest) latest = ch.created_at;
    }
    // A source without chunks has no chunk time, so its own update time stands in.
    v.last_indexed_at = latest.value_or(s.updated_at);
    v.error_message = source_error_message(s.metadata_json);
    // Provenance is asked only when the metadata gives no error text.
    if (!v.error_message) v.error_message = source_error_message(s.provenance_json);
    // An error outranks the chunks: a source with three chunks and an error text is "failed", not
    // "indexed".
    v.status = v.error_message ? "failed" : v.chunk_count > 0 ? "indexed" : "empty";
    // Moves the source out, so this has to stay after the last read of `s`.
    v.source = std::move(s);
    out.push_back(std::move(v));
  }
  return out;
}

// Owns both records by value; pointers taken into it are good only while it lives.
struct BaseAndIndex {
  dk::KnowledgeBaseRecord base;
  dk::KnowledgeIndexRecord index;
};

// Trims the base id, so callers pass it as received. An unknown base, a base without an index and
// an index id that leads to no row are refused with different messages.
Result<BaseAndIndex> resolve_knowledge_base_index(storage::Connection& c,
                                                  std::string_view knowledge_base_id) {
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(knowledge_base_id)));
  if (!base) return fail("Knowledge Base 不存在");
  if (!base->index_id) return fail("Knowledge Base {} 尚未建立索引", base->title);
  NUVRA_TRY_LET(auto index, dk::get_knowledge_index(c, *base->index_id));
  if (!index) return fail("Knowledge Index {} 不存在", *base->index_id);
  return BaseAndIndex{std::move(*base), std::move(*index)};
}

// The reference a source was read from: its source ref, else its resource id, else its uri.
std::optional<std::string> source_resource_ref(const dk::KnowledgeIndexSourceRecord& s) {
  return s.source_ref ? s.source_ref : s.resource_id ? s.resource_id : s.uri;
}

// A stored source written again as it is; its text is its chunks' texts, so the stored
// content hash follows what is left of it.
dk::KnowledgeSourceWriteRecord index_source_row(
    const dk::KnowledgeIndexSourceRecord& s,
    const std::vector<dk::KnowledgeIndexChunkRecord>& chunks) {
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
    // Chunks "A" and "B" become "A\n\nB". The flag, rather than a test for empty text, keeps the
    // separator even when the first chunk's text is empty.
    if (!first) w.text += "\n\n";
    w.text += ch.text;
    first = false;
  }
  return w;
}

// Appends `value` to the string array under `key` unless it is there; a non-array member is
// replaced by a new array.
void push_unique_json_string(bj::object& object, std::string_view key, const std::string& value) {
  bj::value* member = object.if_contains(key);
  // The pointer is taken from the assignment's result, so it refers to the new array inside the
  // object whether the key was missing or held another type.
  if (!member || !member->is_array()) member = &(object[key] = bj::array());
  bj::array& list = member->as_array();
  for (const bj::value& v : list) {
    // Strings are compared exactly, and a match leaves the list as it was, so adding the same
    // value twice is harmless.
    if (v.is_string() && v.as_string() == value) return;
  }
  list.emplace_back(value);
}

}  // namespace

// Shared by the ingest and refresh commands; `operation` goes to the guard alone and does not
// change how the index is written.
Result<dk::KnowledgeIndexIngestResult> knowledge_index_ingest(
    const dk::KnowledgeIndexIngestInput& input, std::string_view operation) {
  NUVRA_TRY(storage::guard_read_only_write(operation));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return dk::refresh_knowledge_index(c, input);
}

// Reads one source again and writes the whole index back: the other sources and their chunks are
// carried over, and the target's are replaced by what was loaded. The target may be named by its
// id or by a reference.
Result<KnowledgeSourceRefreshResult> knowledge_source_refresh(
    const KnowledgeSourceRefreshInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.source_refresh"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(BaseAndIndex resolved, resolve_knowledge_base_index(c, input.knowledge_base_id));
  // Both pointers look into `resolved`, which must stay unmoved for as long as they are used.
  const dk::KnowledgeBaseRecord* base = &resolved.base;
  const dk::KnowledgeIndexRecord* index = &resolved.index;
  NUVRA_TRY_LET(auto sources, dk::list_knowledge_index_sources(c, index->id));

  const std::string source_id(trim(input.source_id.value_or("")));
  const std::string ref(trim(input.resource_ref.value_or("")));
  const dk::KnowledgeIndexSourceRecord* target = nullptr;
  for (const auto& s : sources) {
    // The checks for emptiness keep a blank argument from matching a source whose stored id or
    // reference is an empty string.
    const bool by_id = !source_id.empty() && s.id == source_id;
    // A reference may match any of the three stored places. The first source that fits by id or by
    // reference is taken, in list order.
    const bool by_ref =
        !ref.empty() && (s.source_ref == ref || s.resource_id == ref || s.uri == ref);
    if (by_id || by_ref) {
      target = &s;
      break;
    }
  }
  if (!target) return fail("Knowledge source 不存在");
  std::optional<std::string> read_ref;
  // A given reference is read even when the target was found by its id. With sourceId "s1" and
  // resourceRef "/new", the loader is asked for "/new", whatever reference s1 has stored.
  if (!ref.empty()) {
    read_ref = ref;
  } else {
    read_ref = source_resource_ref(*target);
  }
  if (!read_ref) return fail("Knowledge source {} 缺少可刷新的 resource ref", target->id);

  dk::KnowledgeSourceRequest request;
  request.source_kind = target->source_kind;
  request.source_resource_refs = {*read_ref};
  // The connection reads are asked within the index's own scope.
  request.scope_kind = index->scope_kind;
  request.scope_id = index->scope_id;
  std::vector<std::string> diagnostics;
  std::vector<dk::LoadedKnowledgeSource> loaded =
      dk::load_knowledge_sources(c, request, diagnostics);
  // Returning before anything is written leaves the stored source and its chunks as they were when
  // the reference yields nothing.
  if (loaded.empty()) return fail("Knowledge source {} 刷新后没有可索引内容", target->id);
  // Loading may give ids other than the target's, so they are collected to decide which stored
  // rows give way.
  std::set<std::string> ids;
  for (const auto& s : loaded) ids.insert(s.id);
  NUVRA_TRY_LET(auto chunks, dk::list_knowledge_index_chunks(c, index->id));

  dk::KnowledgeIndexWriteRequest write;
  write.title = index->title;
  write.backend = index->backend;
  write.index_id = index->id;
  write.scope_kind = index->scope_kind;
  write.scope_id = index->scope_id;
  // The index takes over the base's current metadata, not the metadata it had itself.
  write.index_metadata = base->metadata_json;
  // Drops the target and each stored source that was just loaded under the same id. With target
  // "t" and loaded "t" and "u", the stored rows of both go, so neither ends up in the request
  // twice.
  auto kept = [&](const std::string& id) { return id != target->id && !ids.contains(id); };
  for (const auto& s : sources) {
    if (kept(s.id)) write.sources.push_back(index_source_row(s, chunks));
  }
  for (const auto& s : loaded) write.sources.push_back(dk::source_from_loaded(s));
  for (const auto& ch : chunks) {
    // Kept chunks are taken as stored and not cut again, so a changed chunk size reaches only the
    // renewed source.
    if (kept(ch.source_id)) write.chunks.push_back(dk::chunk_from_stored(ch));
  }
  // Size and overlap come from the base's metadata and apply to the freshly loaded text below.
  const dk::ChunkingParams chunking = dk::knowledge_chunking_params(&base->metadata_json);
  for (const auto& p : dk::chunk_loaded_sources(loaded, chunking.size, chunking.overlap)) {
    write.chunks.push_back(dk::chunk_from_pending(p));
  }
  // The messages are copied into the summary, since `diagnostics` itself is moved into the result
  // at the end.
  bj::array diag;
  for (const auto& d : diagnostics) diag.emplace_back(d);
  write.run_summary = bj::object{{"diagnostics", std::move(diag)},
                                 {"operation", "source_refresh"},
                                 {"refreshedSourceCount", loaded.size()},
                                 {"resourceRef", *read_ref},
                                 {"sourceId", target->id}};
  NUVRA_TRY_LET(dk::StoredKnowledgeIndex stored, dk::store_knowledge_index(c, write));
  // Read again after the write, so the answer carries the base as it is now stored and not the
  // record resolved at the start.
  NUVRA_TRY_LET(auto again, dk::get_knowledge_base(c, base->id));
  if (!again) return fail("Knowledge Base 刷新来源后不可读取");
  KnowledgeSourceRefreshResult result;
  result.base = std::move(*again);
  // Has to run before the next line, which moves `stored.index` and its id away.
  NUVRA_TRY_ASSIGN(result.sources, list_knowledge_source_views(c, stored.index.id));
  result.index = std::move(stored.index);
  result.refresh_run = std::move(stored.refresh_run);
  result.diagnostics = std::move(diagnostics);
  return result;
}

// A non-blank index id goes straight to the rows without looking at the base, so the base id
// beside it need not exist. With the base id alone, the base must exist and have an index.
Result<std::vector<KnowledgeSourceStatusView>> knowledge_source_list(
    const KnowledgeSourceListInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::string index_id;
  if (input.index_id && !is_blank(*input.index_id)) {
    index_id = std::string(trim(*input.index_id));
  } else if (input.knowledge_base_id && !is_blank(*input.knowledge_base_id)) {
    const std::string id(trim(*input.knowledge_base_id));
    NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, id));
    if (!base) return fail("Knowledge Base {} 不存在", id);
    if (!base->index_id) return fail("Knowledge Base {} 尚未建立索引", base->title);
    index_id = *base->index_id;
  } else {
    return fail("knowledgeBaseId 或 indexId 必填");
  }
  return list_knowledge_source_views(c, index_id);
}

// The base id is trimmed while it is resolved, but the source id is compared exactly, so a padded
// source id finds nothing.
Result<KnowledgeSourceDeleteResult> knowledge_source_delete(
    const KnowledgeSourceDeleteInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("knowledge.source_delete"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The rows are read inside the write's transaction, so a refresh landing in between is not
  // overwritten with the older view.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("启动 Knowledge Index 事务失败: {}", tx.error());
  NUVRA_TRY_LET(BaseAndIndex resolved, resolve_knowledge_base_index(c, input.knowledge_base_id));
  const dk::KnowledgeIndexRecord& index = resolved.index;
  NUVRA_TRY_LET(auto sources, dk::list_knowledge_index_sources(c, index.id));
  auto target = std::find_if(sources.begin(), sources.end(),
                             [&](const auto& s) { return s.id == input.source_id; });
  if (target == sources.end()) return fail("Knowledge source {} 不存在", input.source_id);
  NUVRA_TRY_LET(auto chunks, dk::list_knowledge_index_chunks(c, index.id));
  // Kept for both the disabled list and the run summary; it is empty when the source has none of
  // the three references.
  const std::optional<std::string> resource_ref = source_resource_ref(*target);

  dk::KnowledgeIndexWriteRequest write;
  write.title = index.title;
  write.backend = index.backend;
  write.index_id = index.id;
  write.scope_kind = index.scope_kind;
  write.scope_id = index.scope_id;
  for (const auto& s : sources) {
    if (s.id != input.source_id) write.sources.push_back(index_source_row(s, chunks));
  }
  for (const auto& ch : chunks) {
    if (ch.source_id != input.source_id) write.chunks.push_back(dk::chunk_from_stored(ch));
  }
  // Works on a copy of the base's metadata so that its other members survive; metadata that is not
  // an object is replaced by an empty one.
  bj::object metadata = resolved.base.metadata_json.is_object()
                            ? resolved.base.metadata_json.as_object()
                            : bj::object();
  bj::value* policies = metadata.if_contains("sourcePolicies");
  // A policy member of another type, such as a string, is replaced by an object before the lists
  // are added.
  if (!policies || !policies->is_object()) policies = &(metadata["sourcePolicies"] = bj::object());
  // The list grows across deletes: after "a-web" and then "b-failed" it holds both, in that order.
  push_unique_json_string(policies->as_object(), "disabledSourceIds", input.source_id);
  if (resource_ref) {
    push_unique_json_string(policies->as_object(), "disabledResourceRefs", *resource_ref);
  }
  // Copied and not moved, because the same object is written to the base further down.
  write.index_metadata = metadata;
  // The deletedResourceRef key is present in any case, with null for a source that had no
  // reference.
  write.run_summary =
      bj::object{{"operation", "source_delete"},
                 {"deletedSourceId", input.source_id},
                 {"deletedResourceRef", resource_ref ? bj::value(*resource_ref) : nullptr}};
  NUVRA_TRY_LET(dk::StoredKnowledgeIndex stored, dk::store_knowledge_index(c, write));
  // The base keeps the policy too: the next delete starts from the base's metadata and the next
  // ingest copies it to the index, so neither loses the sources disabled so far.
  NUVRA_TRY(dk::set_knowledge_base_metadata(c, resolved.base.id, metadata));
  // Reached only when the index write and the base's metadata update have both succeeded, so the
  // two are committed together.
  if (Status s = tx->commit(); !s) return fail("提交 Knowledge Index 事务失败: {}", s.error());

  NUVRA_TRY_LET(auto again, dk::get_knowledge_base(c, resolved.base.id));
  if (!again) return fail("Knowledge Base 删除来源后不可读取");
  KnowledgeSourceDeleteResult result;
  result.base = std::move(*again);
  NUVRA_TRY_ASSIGN(result.sources, list_knowledge_source_views(c, stored.index.id));
  result.index = std::move(stored.index);
  result.refresh_run = std::move(stored.refresh_run);
  result.diagnostics = {
      fmt::format("Knowledge source {} disabled for future refresh.", input.source_id)};
  return result;
}

// Stops at the first command that cannot be registered and returns its error.
Status register_knowledge_index_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // This command and the next run the same function and differ in the operation name they give to
  // the guard.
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
  // These two run inline on the delivering thread, so they never overlap each other.
  NUVRA_TRY(invoke::add_sync_command(bare, "knowledge_source_list", knowledge_source_list,
                                     json_arg<KnowledgeSourceListInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(bare, "knowledge_source_delete", knowledge_source_delete,
                                     json_arg<KnowledgeSourceDeleteInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::knowledge
