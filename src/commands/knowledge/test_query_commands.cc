// Test queries and evaluation runs.
#include "commands/knowledge/test_query_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::knowledge {
namespace {

namespace dk = domain::knowledge;
namespace bj = boost::json;

}  // namespace

// Answers test queries against knowledge bases and scores evaluation cases, both through
// answer_knowledge_query. A test query's answer goes on to be recorded as a run, while an
// evaluation turns each answer into passed or failed and stores nothing. Evaluation cases come
// from the request or, failing that, from "evalCases" in the base's metadata, the member that the
// dataset update rewrites inside a transaction. The command handlers open the database connection
// and hand it down to the helpers and the store functions.
Status record_knowledge_test_run(storage::Connection& c, const dk::KnowledgeTestQueryInput& in,
                                 const dk::KnowledgeTestQueryResult& answer) {
  // An id of spaces counts as no id: such a query is recorded only when persist_test_run is true,
  // and then without a base.
  const bool named = in.knowledge_base_id && !is_blank(*in.knowledge_base_id);
  if (!in.persist_test_run.value_or(false) && !named) return ok();
  dk::KnowledgeTestRunRequest r;
  if (named) r.knowledge_base_id = std::string(trim(*in.knowledge_base_id));
  // An index named in the query wins over the base's own; with neither, the run is stored without
  // one.
  if (in.index_id && !is_blank(*in.index_id)) {
    r.index_id = std::string(trim(*in.index_id));
  } else if (r.knowledge_base_id) {
    auto base = dk::get_knowledge_base(c, *r.knowledge_base_id);
    // The first test covers a failed lookup, the second a base that does not exist. Both only
    // leave the index unset, and the run is still inserted.
    if (base && *base) r.index_id = (*base)->index_id;
  }
  r.query = answer.query;
  r.status = answer.status;
  r.answer = answer.answer;
  bj::array citations;
  for (const auto& cit : answer.citations) citations.push_back(to_json_value(cit));
  r.citations = std::move(citations);
  r.provenance = answer.provenance_json;
  bj::array diagnostics;
  for (const auto& d : answer.diagnostics) diagnostics.emplace_back(d);
  r.diagnostics = std::move(diagnostics);
  NUVRA_TRY(dk::insert_knowledge_test_run(c, r));
  return ok();
}

Result<dk::KnowledgeTestQueryResult> run_knowledge_test_query(
    storage::Connection& c, const dk::KnowledgeTestQueryInput& input) {
  NUVRA_TRY_LET(dk::KnowledgeTestQueryResult answer, dk::answer_knowledge_query(c, input));
  // Runs after answering, so a query that ends in an error leaves no run. An answer whose own
  // status is "failed" is not an error and is recorded like the others. If recording fails, the
  // caller gets that error instead of the answer.
  NUVRA_TRY(record_knowledge_test_run(c, input, answer));
  return answer;
}

std::vector<KnowledgeEvalCaseInput> knowledge_eval_cases_from_metadata(
    const bj::value& metadata, const std::optional<std::string>& metadata_text) {
  std::vector<KnowledgeEvalCaseInput> out;
  if (!metadata.is_object()) return out;
  const bj::value* cases = metadata.as_object().if_contains("evalCases");
  if (!cases || !cases->is_array()) return out;
  // One case that does not read leaves none.
  auto read = from_json_value_or_doubled_text<std::vector<KnowledgeEvalCaseInput>>(
      *cases,
      metadata_text ? json::doubled_member_text(*metadata_text, "evalCases") : std::nullopt);
  // The read error is dropped, so an unreadable list looks the same as an absent one, and
  // knowledge_eval_run reports both as no cases configured.
  return read ? std::move(*read) : out;
}

Result<KnowledgeEvalRunResult> knowledge_eval_run(const KnowledgeEvalRunInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(input.knowledge_base_id)));
  if (!base) return fail("Knowledge Base 不存在");
  // Cases in the request replace the stored ones entirely; the two are not merged. An empty list
  // counts as not given and falls back to the metadata.
  std::vector<KnowledgeEvalCaseInput> cases =
      input.cases && !input.cases->empty()
          ? *input.cases
          : knowledge_eval_cases_from_metadata(base->metadata_json, base->metadata_text);
  if (cases.empty()) return fail("No Knowledge eval cases configured.");
  KnowledgeEvalRunResult result;
  result.knowledge_base_id = base->id;
  std::size_t n = 0;
  for (const KnowledgeEvalCaseInput& ec : cases) {
    ++n;
    KnowledgeEvalCaseResult r;
    // The counter rises for every case, with or without an id, so a generated id gives the
    // position: a third case without one is "case-3" whatever the first two carry. An id that is
    // present but empty is kept.
    r.id = ec.id ? *ec.id : fmt::format("case-{}", n);
    r.query = ec.query;
    dk::KnowledgeTestQueryInput q;
    q.query = ec.query;
    q.knowledge_base_id = base->id;
    q.top_k = 5;
    q.mode = "search";
    q.require_citations = true;
    q.no_answer_policy = "empty";
    // An error here ends the whole run and discards the results gathered so far; only a query that
    // was answered can count as a failed case.
    NUVRA_TRY_LET(dk::KnowledgeTestQueryResult answer, dk::answer_knowledge_query(c, q));
    for (const auto& cit : answer.citations) r.matched_source_ids.push_back(cit.source_id);
    // An expected source must equal a cited id exactly, letter case included. Without one, a
    // single citation of whatever source is enough.
    bool pass = ec.expected_source_id
                    ? std::find(r.matched_source_ids.begin(), r.matched_source_ids.end(),
                                *ec.expected_source_id) != r.matched_source_ids.end()
                    : !answer.citations.empty();
    if (ec.expected_answer_contains) {
      pass = pass &&
             answer.answer.value_or("").find(*ec.expected_answer_contains) != std::string::npos;
    }
    r.status = pass ? "passed" : "failed";
    if (!pass) result.diagnostics.push_back(fmt::format("Knowledge eval case {} failed.", r.id));
    r.diagnostics = std::move(answer.diagnostics);
    result.passed += pass ? 1 : 0;
    result.cases.push_back(std::move(r));
  }
  result.total = static_cast<std::int64_t>(result.cases.size());
  // One case adds at most one to passed, so the difference is the number of failures: 4 cases with
  // 2 passed give 2.
  result.failed = std::max<std::int64_t>(result.total - result.passed, 0);
  return result;
}

Result<dk::KnowledgeBaseRecord> update_knowledge_eval_dataset(
    const KnowledgeEvalDatasetUpdateInput& input) {
  // Comes before the database is opened, so a refused update touches nothing.
  NUVRA_TRY(storage::guard_read_only_write("knowledge.eval_dataset_update"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Read and written in one transaction, so a watcher status saved meanwhile is kept.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("启动 Knowledge 事务失败: {}", tx.error());
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(input.knowledge_base_id)));
  if (!base) return fail("Knowledge Base 不存在");
  // Writes an absent value as null, so each stored case has the same four members. Only the query
  // is trimmed; ids and expectations are stored as given.
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  bj::array cases;
  for (const KnowledgeEvalCaseInput& item : input.cases) {
    // Dropping every case is allowed: the base then holds an empty list in place of its old cases.
    if (is_blank(item.query)) continue;
    cases.push_back(
        bj::object{{"id", text_or_null(item.id)},
                   {"query", trim(item.query)},
                   {"expectedSourceId", text_or_null(item.expected_source_id)},
                   {"expectedAnswerContains", text_or_null(item.expected_answer_contains)}});
  }
  // Starts from a copy of the current metadata so the other members survive. Metadata that is not
  // an object, such as the number 5, gives way to an empty object.
  bj::object metadata =
      base->metadata_json.is_object() ? base->metadata_json.as_object() : bj::object();
  metadata["evalCases"] = std::move(cases);
  metadata["evalDatasetUpdatedAt"] = now_rfc3339();
  const dk::KnowledgeBaseUpsertRequest r = dk::resave_request(*base, std::move(metadata));
  NUVRA_TRY_LET(dk::KnowledgeBaseRecord stored, dk::upsert_knowledge_base(c, r));
  // The upsert takes effect only with this commit, so the stored record is returned only once it
  // has succeeded.
  if (Status s = tx->commit(); !s) return fail("提交 Knowledge 事务失败: {}", s.error());
  return stored;
}

Status register_knowledge_test_query_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // The lambda opens a connection for each call because run_knowledge_test_query expects one from
  // its caller. The evaluation handler opens its own and is registered directly.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "knowledge_test_query", "knowledge_test_query",
      [](const dk::KnowledgeTestQueryInput& input) -> Result<dk::KnowledgeTestQueryResult> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        return run_knowledge_test_query(c, input);
      },
      invoke::json_arg<dk::KnowledgeTestQueryInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "knowledge_eval_run", "knowledge_eval_run",
                                         knowledge_eval_run,
                                         invoke::json_arg<KnowledgeEvalRunInput>("input")));
  // Inline on the delivering thread: two dataset updates never overlap.
  NUVRA_TRY(invoke::add_sync_command(bare, "knowledge_eval_dataset_update",
                                     update_knowledge_eval_dataset,
                                     invoke::json_arg<KnowledgeEvalDatasetUpdateInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::knowledge
