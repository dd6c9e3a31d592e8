// Note reads.
#include "domain/knowledge/note_reads.h"

#include <boost/json.hpp>

#include "domain/knowledge/knowledge_records.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {

Result<std::optional<NuvraNoteRecord>> get_nuvra_note(storage::Connection& c, std::string_view id) {
  // The query runs inside a lambda so that a failed prepare, bind or step ends up in one place,
  // where the shared message is put in front of the error.
  auto read = [&]() -> Result<std::optional<NuvraNoteRecord>> {
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare("SELECT id, project_id, title, body, summary, source_kind, "
                  "source_refs_json, archived_at, tags_json FROM nuvra_notes WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, trim(id)));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // No matching row is a success with an empty optional, which callers must tell apart from an
    // error.
    if (step != storage::StepResult::kRow) return std::optional<NuvraNoteRecord>();
    NuvraNoteRecord n;
    n.id = st.column_text(0);
    // Column numbers follow the SELECT list, not the order of the record's fields: archived_at is
    // 7 and tags_json is 8.
    n.project_id = storage::optional_text(st, 1);
    n.title = st.column_text(2);
    n.body = st.column_text(3);
    n.summary = st.column_text(4);
    n.source_kind = st.column_text(5);
    n.source_refs_json = parse_knowledge_json_column(st.column_text(6));
    n.archived_at = storage::optional_text(st, 7);
    n.tags_json = parse_knowledge_json_column(st.column_text(8));
    return std::optional<NuvraNoteRecord>(std::move(n));
  }();
  if (!read) return fail("读取 Nuvra Note 失败: {}", read.error());
  return read;
}

}  // namespace nuvra::domain::knowledge
