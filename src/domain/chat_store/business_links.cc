// The business link table and its upsert.
#include "domain/chat_store/business_links.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/chat_store/json_compaction.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

// Stores and lists links between chat messages and their sources in one SQLite table. A save trims
// and checks its input, derives an id if none was given, upserts the row and reads it back, so the
// caller gets what the table holds. Listing runs a newest-first query with an optional kind
// filter. Both paths use the same column table to build SQL and decode rows, and the migration has
// to be registered and applied before either can work.
constexpr std::string_view kBusinessLinksV1 = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_business_links (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  source_run_id TEXT,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'unknown',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_business_links_source_kind_updated
  ON chat_v2_business_links(source_kind, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_v2_business_links_updated
  ON chat_v2_business_links(updated_at DESC);
)sql";

constexpr std::array kMigrations = {
    storage::Migration{460, "0046_chat_v2_business_links_v1", kBusinessLinksV1},
};

// This list feeds the insert SQL, the binding, the select list and the row readers. A new column
// therefore needs an entry here as well as in the schema, and one in the conflict clause of the
// save if updates should change it.
const storage::RowTable<ChatV2BusinessLink> kLinkRows(
    "chat_v2_business_links",
    {
        storage::column<&ChatV2BusinessLink::schema_version>("schema_version"),
        storage::column<&ChatV2BusinessLink::id>("id"),
        storage::column<&ChatV2BusinessLink::session_id>("session_id"),
        storage::column<&ChatV2BusinessLink::message_id>("message_id"),
        storage::column<&ChatV2BusinessLink::source_kind>("source_kind"),
        storage::column<&ChatV2BusinessLink::source_id>("source_id"),
        storage::column<&ChatV2BusinessLink::source_run_id>("source_run_id"),
        storage::column<&ChatV2BusinessLink::title>("title"),
        storage::column<&ChatV2BusinessLink::summary>("summary"),
        storage::column<&ChatV2BusinessLink::status>("status"),
        storage::column<&ChatV2BusinessLink::metadata_json>("metadata_json"),
        storage::column<&ChatV2BusinessLink::created_at>("created_at"),
        storage::column<&ChatV2BusinessLink::updated_at>("updated_at"),
    });

// Returns the trimmed text, so stored values and the ids built from them carry no surrounding
// blanks. Text made only of blanks fails like empty text, and the label names the field in the
// error.
Result<std::string> required(std::string_view label, std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return fail("chat_v2 business link {} cannot be empty", label);
  return std::string(t);
}

}  // namespace

Status register_chat_business_link_migrations() {
  return storage::register_app_migrations(kMigrations);
}

Result<ChatV2BusinessLink> read_chat_v2_business_link_row(const storage::Statement& statement) {
  return kLinkRows.read_named(statement);
}

Result<ChatV2BusinessLink> save_chat_business_link(storage::Connection& c,
                                                   const SaveChatV2BusinessLinkInput& input) {
  ChatV2BusinessLink link;
  // The order of these checks decides which error is reported: with both sessionId and title
  // blank, the caller hears about sessionId. Nothing has been written yet when one fails.
  NUVRA_TRY_ASSIGN(link.session_id, required("sessionId", input.session_id));
  NUVRA_TRY_ASSIGN(link.message_id, required("messageId", input.message_id));
  NUVRA_TRY_ASSIGN(link.source_kind, required("sourceKind", input.source_kind));
  NUVRA_TRY_ASSIGN(link.source_id, required("sourceId", input.source_id));
  NUVRA_TRY_ASSIGN(link.title, required("title", input.title));
  NUVRA_TRY_ASSIGN(link.status, required("status", input.status));
  // A blank run id is treated as absent, so it is stored as no value and yields the same derived
  // id as a missing one.
  if (input.source_run_id && !is_blank(*input.source_run_id)) {
    link.source_run_id = std::string(trim(*input.source_run_id));
  }
  if (input.id && !is_blank(*input.id)) {
    link.id = std::string(trim(*input.id));
  } else {
    // Built from the trimmed fields, so it has to come after the checks above. Kind "
    // scheduled_task_run ", source "sched_1" and no run give
    // "chatv2biz:scheduled_task_run:sched_1:none"; padding in the input does not create a second
    // link.
    link.id = fmt::format("chatv2biz:{}:{}:{}", link.source_kind, link.source_id,
                          link.source_run_id.value_or("none"));
  }
  // Trimming comes first so that leading blanks do not use up the 500 characters.
  link.summary = std::string(truncate_chars(trim(input.summary), 500));
  // Absent metadata becomes an empty object, matching the column's default of '{}'.
  link.metadata_json = input.metadata_json ? compact_json_for_storage(*input.metadata_json)
                                           : boost::json::value(boost::json::object());
  // One clock reading serves both fields, so a new row starts with equal times. On a conflict
  // created_at is left out of the update list, and the row keeps its first value.
  link.created_at = link.updated_at = now_rfc3339();
  // The lambda gathers prepare, bind and run failures into one Status, so the message prefix is
  // added in a single place.
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare(kLinkRows.insert_sql(
                      "ON CONFLICT(id) DO UPDATE SET schema_version = 1, session_id = "
                      "excluded.session_id, message_id = excluded.message_id, source_kind = "
                      "excluded.source_kind, source_id = excluded.source_id, source_run_id = "
                      "excluded.source_run_id, title = excluded.title, summary = "
                      "excluded.summary, status = excluded.status, metadata_json = "
                      "excluded.metadata_json, updated_at = excluded.updated_at")));
    NUVRA_TRY(kLinkRows.bind(st, link));
    return st.run();
  };
  if (Status s = write(); !s) return fail("写入 chat_v2_business_links 失败: {}", s.error());
  // Reading back matters after an update: the local link holds a fresh created_at, while the
  // stored row still has the original one.
  auto read = [&]() -> Result<std::optional<ChatV2BusinessLink>> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare(fmt::format("SELECT {} FROM chat_v2_business_links WHERE id = ?1",
                                        kLinkRows.select_list())));
    NUVRA_TRY(st.bind_text(1, link.id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // A missing row is not an error at this point; the empty optional lets the caller below report
    // it separately from a failed read.
    if (step != storage::StepResult::kRow) return std::optional<ChatV2BusinessLink>();
    NUVRA_TRY_LET(ChatV2BusinessLink stored, read_chat_v2_business_link_row(st));
    return std::optional<ChatV2BusinessLink>(std::move(stored));
  }();
  if (!read) return fail("读取 chat_v2_business_links 失败: {}", read.error());
  if (!*read) return fail("写入 chat_v2_business_links 后未找到记录");
  return std::move(**read);
}

Result<std::vector<ChatV2BusinessLink>> list_chat_business_links(
    storage::Connection& c, std::optional<std::string_view> source_kind, std::uint32_t limit) {
  // A limit of 0 becomes 1 and 500 becomes 200.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, 200);
  // This flag decides both whether the SQL contains ?2 and whether ?2 is bound; the two must
  // agree.
  const bool by_kind = source_kind && !is_blank(*source_kind);
  auto st = c.prepare(
      fmt::format("SELECT {} FROM chat_v2_business_links{} ORDER BY updated_at DESC LIMIT ?1",
                  kLinkRows.select_list(), by_kind ? " WHERE source_kind = ?2" : ""));
  if (!st) return fail("准备读取 chat_v2_business_links 失败: {}", st.error());
  if (Status b = st->bind_int64(1, clamped); !b) {
    return fail("准备读取 chat_v2_business_links 失败: {}", b.error());
  }
  if (by_kind) {
    // Saved kinds are trimmed, so the filter is trimmed as well to match them exactly.
    if (Status b = st->bind_text(2, trim(*source_kind)); !b) {
      return fail("准备读取 chat_v2_business_links 失败: {}", b.error());
    }
  }
  std::vector<ChatV2BusinessLink> out;
  for (;;) {
    auto step = st->step();
    if (!step) return fail("读取 chat_v2_business_links 失败: {}", step.error());
    if (*step == storage::StepResult::kDone) break;
    auto link = kLinkRows.read(*st);
    // One unreadable row fails the whole listing, and the rows gathered so far are dropped.
    if (!link) return fail("解析 chat_v2_business_links 失败: {}", link.error());
    out.push_back(std::move(*link));
  }
  return out;
}

}  // namespace nuvra::domain::chat_store
