// Loop-ledger listing, context facts and context compilations of chat V2.
#include "domain/chat_store/context_records.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/ranges.h>

#include "domain/chat_store/json_compaction.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::column;
using storage::Connection;
using storage::RowTable;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

const RowTable<ChatV2LoopLedgerEntryRecord>& loop_ledger_rows() {
  using R = ChatV2LoopLedgerEntryRecord;
  static const RowTable<R> table("chat_v2_loop_ledger_entries",
                                 {column<&R::schema_version>("schema_version"),
                                  column<&R::id>("id"),
                                  column<&R::session_id>("session_id"),
                                  column<&R::turn_id>("turn_id"),
                                  column<&R::run_id>("run_id"),
                                  column<&R::source_id>("source_id"),
                                  column<&R::runtime_backend>("runtime_backend"),
                                  column<&R::ledger_sequence>("ledger_sequence"),
                                  column<&R::iteration_index>("iteration_index"),
                                  column<&R::phase>("phase"),
                                  column<&R::model_item_count>("model_item_count"),
                                  column<&R::tool_use_count>("tool_use_count"),
                                  column<&R::observation_count>("observation_count"),
                                  column<&R::budget_reason_code>("budget_reason_code"),
                                  column<&R::termination_status>("termination_status"),
                                  column<&R::termination_reason_code>("termination_reason_code"),
                                  column<&R::summary>("summary"),
                                  column<&R::evidence_refs_json>("evidence_refs_json"),
                                  column<&R::entry_json>("entry_json"),
                                  column<&R::occurred_at>("occurred_at"),
                                  column<&R::created_at>("created_at"),
                                  column<&R::updated_at>("updated_at")});
  return table;
}

const RowTable<ChatV2ContextFactRecord>& context_fact_rows() {
  using R = ChatV2ContextFactRecord;
  // used_as_evidence is fetched first, before every other column.
  static const RowTable<R> table("chat_v2_context_facts",
                                 {column<&R::used_as_evidence>("used_as_evidence"),
                                  column<&R::schema_version>("schema_version"),
                                  column<&R::id>("id"),
                                  column<&R::session_id>("session_id"),
                                  column<&R::turn_id>("turn_id"),
                                  column<&R::kind>("kind"),
                                  column<&R::title>("title"),
                                  column<&R::summary>("summary"),
                                  column<&R::preview>("preview"),
                                  column<&R::source_refs_json>("source_refs_json"),
                                  column<&R::evidence_refs_json>("evidence_refs_json"),
                                  column<&R::authority>("authority"),
                                  column<&R::freshness>("freshness"),
                                  column<&R::token_estimate>("token_estimate"),
                                  column<&R::visibility>("visibility"),
                                  column<&R::retention>("retention"),
                                  column<&R::compaction_status>("compaction_status"),
                                  column<&R::metadata_json>("metadata_json"),
                                  column<&R::redaction_json>("redaction_json"),
                                  column<&R::created_at>("created_at"),
                                  column<&R::updated_at>("updated_at")});
  return table;
}

const RowTable<ChatV2ContextCompilationRecord>& compilation_rows() {
  using R = ChatV2ContextCompilationRecord;
  static const RowTable<R> table(
      "chat_v2_context_compilations",
      {column<&R::schema_version>("schema_version"), column<&R::compiler_id>("compiler_id"),
       column<&R::session_id>("session_id"), column<&R::turn_id>("turn_id"),
       column<&R::context_fingerprint>("context_fingerprint"),
       column<&R::prompt_cache_prefix_hash>("prompt_cache_prefix_hash"),
       column<&R::selected_fact_ids_json>("selected_fact_ids_json"),
       column<&R::omitted_facts_json>("omitted_facts_json"),
       column<&R::trimmed_facts_json>("trimmed_facts_json"),
       column<&R::required_missing_json>("required_missing_json"),
       column<&R::answer_evidence_refs_json>("answer_evidence_refs_json"),
       column<&R::conflicts_json>("conflicts_json"), column<&R::metabolism_json>("metabolism_json"),
       column<&R::summary_json>("summary_json"), column<&R::created_at>("created_at"),
       column<&R::updated_at>("updated_at")});
  return table;
}

std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 500); }

// Lower case with separators dropped, so "raw_tool_output", "rawToolOutput" and
// "raw-tool-output" name the same thing.
std::string key_word(std::string_view key) {
  std::string out;
  for (char ch : key) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  return out;
}

bool names_raw_content(std::string_view key, const boost::json::value& value) {
  static constexpr std::array kRawKeys = {std::string_view("rawprompt"),
                                          std::string_view("rawtooloutput"),
                                          std::string_view("rawadapterpayload"),
                                          std::string_view("rawproviderresponse"),
                                          std::string_view("rawscreenshot"),
                                          std::string_view("artifactbytes"),
                                          std::string_view("rawfilecontent"),
                                          std::string_view("rawfilebody"),
                                          std::string_view("base64"),
                                          std::string_view("screenshotbytes")};
  const std::string word = key_word(key);
  if (word == "secretsincluded") return value.is_bool() && value.as_bool();
  return std::find(kRawKeys.begin(), kRawKeys.end(), word) != kRawKeys.end();
}

// A credential written out in a text: the assignment and header markers, or a known token
// prefix, anywhere in the lower-cased text ("task-7" holds "sk-" and is refused too); and
// whatever else the secret patterns find, such as a private-key block.
bool looks_like_credential(std::string_view text) {
  static constexpr std::array kMarkers = {
      std::string_view("bearer "),   std::string_view("token="),
      std::string_view("token:"),    std::string_view("password="),
      std::string_view("password:"), std::string_view("api_key="),
      std::string_view("api-key="),  std::string_view("authorization:"),
      std::string_view("sk-"),       std::string_view("ghp_"),
      std::string_view("xoxb-"),     std::string_view("xoxp-")};
  const std::string lower = lowercase_unicode(text);
  for (std::string_view marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return redact_secret_patterns(text).redactions > 0;
}

void collect_raw_paths(const boost::json::value& value, const std::string& path,
                       std::vector<std::string>& out) {
  if (const auto* text = value.if_string()) {
    if (looks_like_credential(*text)) out.push_back(path.empty() ? "$" : path);
    return;
  }
  if (const auto* array = value.if_array()) {
    const std::size_t n = std::min<std::size_t>(array->size(), 80);
    for (std::size_t i = 0; i < n; ++i) {
      collect_raw_paths((*array)[i], fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      std::string child = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
      if (names_raw_content(key, member.value())) {
        out.push_back(std::move(child));
        continue;
      }
      collect_raw_paths(member.value(), child, out);
    }
  }
}

template <class Row>
Result<std::vector<Row>> list_rows(Connection& c, const RowTable<Row>& rows,
                                   std::string_view where_order, std::string_view session_id,
                                   std::optional<std::string_view> turn_id, std::int64_t limit,
                                   std::string_view prepare_error, std::string_view read_error,
                                   std::string_view parse_error) {
  auto prepared = c.prepare(
      fmt::format("SELECT {} FROM {} {} LIMIT ?3", rows.select_list(), rows.table(), where_order));
  if (!prepared) return fail("{}{}", prepare_error, prepared.error());
  Statement& s = *prepared;
  NUVRA_TRY(s.bind_text(1, session_id));
  if (turn_id) {
    NUVRA_TRY(s.bind_text(2, *turn_id));
  } else {
    NUVRA_TRY(s.bind_null(2));
  }
  NUVRA_TRY(s.bind_int64(3, clamp_limit(limit)));
  return storage::collect_rows(
      s, [&](const Statement& row) { return rows.read_named(row); }, read_error, parse_error);
}

std::optional<std::string_view> non_blank_turn(std::optional<std::string_view> turn_id) {
  if (!turn_id || is_blank(*turn_id)) return std::nullopt;
  return trim(*turn_id);
}

}  // namespace

Result<ChatV2ContextFactRecord> read_chat_v2_context_fact_row(const Statement& statement) {
  return context_fact_rows().read_named(statement);
}

Result<ChatV2LoopLedgerEntryRecord> read_loop_ledger_entry_row(const Statement& statement) {
  return loop_ledger_rows().read_named(statement);
}

Result<std::vector<ChatV2LoopLedgerEntryRecord>> list_chat_v2_loop_ledger_entries(
    Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::int64_t limit) {
  const std::string_view session = trim(session_id);
  if (session.empty()) return fail("chat_v2 loop ledger sessionId cannot be empty");
  const auto turn = non_blank_turn(turn_id);
  return list_rows(
      c, loop_ledger_rows(),
      turn ? "WHERE session_id = ?1 AND turn_id = ?2 ORDER BY iteration_index ASC"
           : "WHERE session_id = ?1 AND ?2 IS NULL ORDER BY updated_at DESC, "
             "turn_id ASC, iteration_index ASC",
      session, turn, limit, "准备读取 chat_v2_loop_ledger_entries 失败: ",
      "读取 chat_v2_loop_ledger_entries 失败: ", "解析 chat_v2_loop_ledger_entries 失败: ");
}

Result<std::vector<ChatV2ContextFactRecord>> list_chat_v2_context_facts(
    Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::int64_t limit) {
  const auto turn = non_blank_turn(turn_id);
  return list_rows(c, context_fact_rows(),
                   turn ? "WHERE session_id = ?1 AND turn_id = ?2 ORDER BY updated_at DESC"
                        : "WHERE session_id = ?1 AND ?2 IS NULL ORDER BY updated_at DESC",
                   session_id, turn, limit, "准备读取 chat_v2_context_facts 失败: ",
                   "读取 chat_v2_context_facts 失败: ", "解析 chat_v2_context_facts 失败: ");
}

Status reject_raw_context_fields(std::string_view label, const boost::json::value& value) {
  std::vector<std::string> paths;
  collect_raw_paths(value, "", paths);
  if (paths.empty()) return ok();
  return fail("{} contains raw context fields that cannot be persisted: {}", label,
              fmt::join(paths, ", "));
}

Result<ChatV2ContextFactRecord> upsert_chat_v2_context_fact(
    Connection& c, const UpsertChatV2ContextFactInput& input) {
  const boost::json::value metadata =
      input.metadata_json ? *input.metadata_json : boost::json::value(boost::json::object());
  NUVRA_TRY(reject_raw_context_fields("context fact metadata", metadata));
  NUVRA_TRY(reject_raw_context_fields("context fact redaction", input.redaction_json));
  ChatV2ContextFactRecord row;
  row.id = input.id;
  row.session_id = input.session_id;
  row.turn_id = input.turn_id;
  row.kind = input.kind;
  row.title = input.title;
  row.summary = input.summary;
  row.preview = input.preview;
  row.source_refs_json = input.source_refs_json;
  row.evidence_refs_json = input.evidence_refs_json;
  row.authority = input.authority;
  row.freshness = input.freshness;
  row.token_estimate = input.token_estimate < 1 ? 0 : input.token_estimate;
  row.visibility = input.visibility;
  row.retention = input.retention;
  row.compaction_status = input.compaction_status;
  row.used_as_evidence = input.used_as_evidence;
  row.metadata_json = metadata;
  row.redaction_json = input.redaction_json;
  row.created_at = row.updated_at = now_rfc3339();
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(Statement s,
                  c.prepare(context_fact_rows().insert_sql(
                      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, summary = "
                      "excluded.summary, preview = excluded.preview, source_refs_json = "
                      "excluded.source_refs_json, evidence_refs_json = "
                      "excluded.evidence_refs_json, authority = excluded.authority, freshness = "
                      "excluded.freshness, token_estimate = excluded.token_estimate, visibility "
                      "= excluded.visibility, retention = excluded.retention, compaction_status "
                      "= excluded.compaction_status, used_as_evidence = "
                      "excluded.used_as_evidence, metadata_json = excluded.metadata_json, "
                      "redaction_json = excluded.redaction_json, updated_at = "
                      "excluded.updated_at")));
    NUVRA_TRY(context_fact_rows().bind(s, row));
    return s.run();
  };
  if (Status s = write(); !s) return fail("写入 chat_v2_context_facts 失败: {}", s.error());
  auto read = [&]() -> Result<std::optional<ChatV2ContextFactRecord>> {
    NUVRA_TRY_LET(Statement s, c.prepare(fmt::format("SELECT {} FROM chat_v2_context_facts "
                                                     "WHERE id = ?1",
                                                     context_fact_rows().select_list())));
    NUVRA_TRY(s.bind_text(1, input.id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatV2ContextFactRecord>();
    NUVRA_TRY_LET(auto stored, read_chat_v2_context_fact_row(s));
    return std::optional<ChatV2ContextFactRecord>(std::move(stored));
  };
  auto stored = read();
  if (!stored) return fail("读取 chat_v2_context_facts 失败: {}", stored.error());
  if (!*stored) return fail("写入 chat_v2_context_facts 后未找到记录");
  return std::move(**stored);
}

Result<std::vector<ChatV2ContextFactRecord>> upsert_chat_v2_context_facts(
    Connection& c, const std::vector<UpsertChatV2ContextFactInput>& inputs) {
  std::vector<ChatV2ContextFactRecord> out;
  if (inputs.empty()) return out;
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开启 chat_v2 context fact 批量事务失败: {}", tx.error());
  for (const UpsertChatV2ContextFactInput& input : inputs) {
    NUVRA_TRY_LET(ChatV2ContextFactRecord stored, upsert_chat_v2_context_fact(c, input));
    out.push_back(std::move(stored));
  }
  if (Status s = tx->commit(); !s)
    return fail("提交 chat_v2 context fact 批量事务失败: {}", s.error());
  return out;
}

Result<std::optional<ChatV2ContextCompilationRecord>> read_chat_v2_context_compilation(
    Connection& c, std::string_view compiler_id) {
  auto read = [&]() -> Result<std::optional<ChatV2ContextCompilationRecord>> {
    NUVRA_TRY_LET(Statement s, c.prepare(fmt::format("SELECT {} FROM "
                                                     "chat_v2_context_compilations WHERE "
                                                     "compiler_id = ?1",
                                                     compilation_rows().select_list())));
    NUVRA_TRY(s.bind_text(1, compiler_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatV2ContextCompilationRecord>();
    NUVRA_TRY_LET(auto stored, compilation_rows().read(s));
    return std::optional<ChatV2ContextCompilationRecord>(std::move(stored));
  };
  auto stored = read();
  if (!stored) return fail("读取 chat_v2_context_compilations 失败: {}", stored.error());
  return stored;
}

Result<ChatV2ContextCompilationRecord> save_chat_v2_context_compilation(
    Connection& c, const SaveChatV2ContextCompilationInput& input) {
  const std::pair<std::string_view, const boost::json::value*> checked[] = {
      {"selected fact ids", &input.selected_fact_ids_json},
      {"omitted facts", &input.omitted_facts_json},
      {"trimmed facts", &input.trimmed_facts_json},
      {"required missing", &input.required_missing_json},
      {"answer evidence refs", &input.answer_evidence_refs_json},
      {"conflicts", &input.conflicts_json},
      {"metabolism", &input.metabolism_json},
      {"summary", &input.summary_json}};
  for (const auto& [label, value] : checked) NUVRA_TRY(reject_raw_context_fields(label, *value));
  ChatV2ContextCompilationRecord row;
  row.compiler_id = input.compiler_id;
  row.session_id = input.session_id;
  row.turn_id = input.turn_id;
  row.context_fingerprint = input.context_fingerprint;
  row.prompt_cache_prefix_hash = input.prompt_cache_prefix_hash;
  row.selected_fact_ids_json = input.selected_fact_ids_json;
  row.omitted_facts_json = input.omitted_facts_json;
  row.trimmed_facts_json = input.trimmed_facts_json;
  row.required_missing_json = input.required_missing_json;
  row.answer_evidence_refs_json = input.answer_evidence_refs_json;
  row.conflicts_json = input.conflicts_json;
  row.metabolism_json = input.metabolism_json;
  row.summary_json = input.summary_json;
  row.created_at = row.updated_at = now_rfc3339();
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare(compilation_rows().insert_sql(
            "ON CONFLICT(compiler_id) DO UPDATE SET context_fingerprint = "
            "excluded.context_fingerprint, prompt_cache_prefix_hash = "
            "excluded.prompt_cache_prefix_hash, selected_fact_ids_json = "
            "excluded.selected_fact_ids_json, omitted_facts_json = excluded.omitted_facts_json, "
            "trimmed_facts_json = excluded.trimmed_facts_json, required_missing_json = "
            "excluded.required_missing_json, answer_evidence_refs_json = "
            "excluded.answer_evidence_refs_json, conflicts_json = excluded.conflicts_json, "
            "metabolism_json = excluded.metabolism_json, summary_json = excluded.summary_json, "
            "updated_at = excluded.updated_at")));
    NUVRA_TRY(compilation_rows().bind(s, row));
    return s.run();
  };
  if (Status s = write(); !s) return fail("写入 chat_v2_context_compilations 失败: {}", s.error());
  NUVRA_TRY_LET(auto stored, read_chat_v2_context_compilation(c, input.compiler_id));
  if (!stored) return fail("写入 chat_v2_context_compilations 后未找到记录");
  return std::move(*stored);
}

}  // namespace nuvra::domain::chat_store
