// Note promotion.
#include "commands/knowledge/note_promotion.h"

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/note_reads.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::knowledge {
namespace {

namespace dk = domain::knowledge;
namespace bj = boost::json;

}  // namespace

// Turns a set of notes into a knowledge base and indexes it, reusing the base of an earlier
// promotion when one matches. The promotion loads the usable notes, builds metadata from them, and
// passes that metadata's id list to this search, which compares it with the lists stored in
// existing bases. The id found, or none, goes into the upsert, and the stored base's id then goes
// into the index refresh, so those steps must run in that order. The metadata carries titles and
// summaries but not bodies.
std::optional<dk::KnowledgeBaseRecord> find_note_knowledge_draft(
    std::vector<dk::KnowledgeBaseRecord> bases, const bj::value& note_ids,
    const std::optional<std::string>& scope_id) {
  // Stands in for a missing "noteIds", so such a base matches only when null is asked for.
  static const bj::value kNone;
  for (dk::KnowledgeBaseRecord& b : bases) {
    if (!b.metadata_json.is_object()) continue;
    const bj::object& m = b.metadata_json.as_object();
    const bj::value* source = m.if_contains("source");
    if (!source || !source->is_string() || source->as_string() != "nuvra_notes") continue;
    const bj::value* ids = m.if_contains("noteIds");
    // Arrays compare element by element: ["b","a"] does not match a base stored with ["a","b"].
    if ((ids ? *ids : kNone) != note_ids) continue;
    // No scope matches only no scope; an empty string is a scope of its own.
    if (b.scope_id != scope_id) continue;
    // Other statuses pass, including the "indexed" that a completed promotion leaves behind;
    // demanding "draft" would miss those bases.
    if (b.lifecycle_status == "archived" || b.lifecycle_status == "revoked") continue;
    // The list was taken by value, so the record can be moved out of it.
    return std::move(b);
  }
  return std::nullopt;
}

Result<NuvraNotePromotionResult> nuvra_note_promote_to_knowledge_draft(
    const NuvraNotePromoteToKnowledgeInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("nuvra_note.promote_to_knowledge"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::vector<dk::NuvraNoteRecord> notes;
  for (const std::string& raw : input.note_ids) {
    // Blank, unknown and archived notes are skipped silently, while a failed look-up ends the
    // promotion. Repeated ids are kept and count twice.
    if (is_blank(raw)) continue;
    NUVRA_TRY_LET(auto note, dk::get_nuvra_note(c, raw));
    if (note && !note->archived_at) notes.push_back(std::move(*note));
  }
  if (notes.empty()) return fail("At least one active Nuvra Note is required.");
  bj::array ids, entries;
  for (const auto& n : notes) {
    ids.emplace_back(n.id);
    entries.push_back(
        bj::object{{"id", n.id},
                   {"projectId", n.project_id ? bj::value(*n.project_id) : bj::value()},
                   {"rawContentIncluded", false},
                   {"sourceKind", n.source_kind},
                   {"sourceRefs", n.source_refs_json},
                   {"summary", n.summary},
                   {"title", n.title}});
  }
  const bj::value metadata = bj::object{
      {"collectionId", input.collection_id ? bj::value(*input.collection_id) : bj::value()},
      {"noteIds", ids},
      {"notes", std::move(entries)},
      {"redaction",
       bj::object{{"rawNoteBodyIncluded", false}, {"sourceRefsRawContentIncluded", false}}},
      {"schemaVersion", 1},
      {"source", "nuvra_notes"}};
  NUVRA_TRY_LET(auto bases, dk::list_knowledge_bases(c));
  // Only the id is kept: it steers the upsert below and later tells the caller whether a base
  // existed.
  std::optional<std::string> found;
  if (auto draft = find_note_knowledge_draft(std::move(bases), ids, input.project_id)) {
    found = std::move(draft->id);
  }

  std::string summary;
  // A given summary wins even when it is empty; only an absent one is built from the notes.
  if (input.summary) {
    summary = *input.summary;
  } else {
    int used = 0;
    for (const auto& n : notes) {
      // Takes the first three summaries that are not blank. For "", "S1", "S2", "S3", "S4" the
      // result is S1, S2 and S3 on separate lines, the newline going before each but the first.
      if (is_blank(n.summary) || used == 3) continue;
      if (used++) summary += '\n';
      summary += n.summary;
    }
  }
  NUVRA_TRY(storage::guard_read_only_write("knowledge.base_create"));
  dk::KnowledgeBaseUpsertRequest r;
  r.id = found;
  r.title = input.title;
  r.summary = summary;
  r.lifecycle_status = "draft";
  r.readiness_status = "not_configured";
  r.backend = "nuvra_local";
  // Tests presence, not content, so an empty project id still gives a project scope.
  if (input.project_id) {
    r.scope_kind = "project";
    r.scope_id = input.project_id;
  }
  r.source_count = 0;
  r.chunk_count = 0;
  r.metadata = metadata;
  NUVRA_TRY_LET(dk::KnowledgeBaseRecord stored, dk::upsert_knowledge_base(c, r));

  NUVRA_TRY(storage::guard_read_only_write("knowledge.index_ingest"));
  dk::KnowledgeIndexIngestInput in;
  in.knowledge_base_id = stored.id;
  in.title = stored.title;
  in.backend = "nuvra_local";
  in.scope_kind = r.scope_kind;
  in.scope_id = r.scope_id;
  in.source_kind = "nuvra_note";
  in.source_resource_refs.emplace();
  for (const auto& n : notes) in.source_resource_refs->push_back("nuvra_note:" + n.id);
  in.project_id = input.project_id;
  in.metadata_json = metadata;
  NUVRA_TRY_LET(dk::KnowledgeIndexIngestResult indexed, dk::refresh_knowledge_index(c, in));
  NuvraNotePromotionResult out;
  // The refresh may return a newer record of the base; the one from the upsert serves when it does
  // not.
  out.knowledge_base =
      indexed.knowledge_base ? std::move(*indexed.knowledge_base) : std::move(stored);
  out.note_count = notes.size();
  out.existing = found.has_value();
  out.metadata_json = metadata;
  return out;
}

Status register_note_promotion_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "nuvra_note_promote_to_knowledge_draft",
                                      "nuvra_note_promote_to_knowledge_draft",
                                      nuvra_note_promote_to_knowledge_draft,
                                      invoke::json_arg<NuvraNotePromoteToKnowledgeInput>("input"));
}

}  // namespace nuvra::commands::knowledge
