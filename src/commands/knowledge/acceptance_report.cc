// The acceptance report.
#include "commands/knowledge/acceptance_report.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::knowledge {
namespace {

namespace dk = domain::knowledge;
namespace bj = boost::json;
namespace fs = std::filesystem;

// An absent text and a blank one both become nullopt, so an expectation made only of spaces counts
// as no expectation. "  Guide " becomes "Guide".
std::optional<std::string> trimmed(const std::optional<std::string>& t) {
  if (!t || is_blank(*t)) return std::nullopt;
  return std::string(trim(*t));
}

}  // namespace

std::vector<SampleQuery> acceptance_report_queries(
    const std::optional<std::vector<KnowledgeAcceptanceReportQueryInput>>& given,
    const dk::KnowledgeBaseRecord& base, const dk::KnowledgeIndexRecord& index) {
  std::vector<SampleQuery> out;
  // value_or returns a copy, or an empty list when nothing was given, and the range-for keeps that
  // temporary alive until the loop ends.
  for (const auto& q : given.value_or(std::vector<KnowledgeAcceptanceReportQueryInput>{})) {
    if (is_blank(q.query)) continue;
    out.push_back({std::string(trim(q.query)), trimmed(q.expected_title_contains),
                   trimmed(q.expected_source_id)});
  }
  // One usable query is enough to leave out all the defaults. A list holding only blank queries
  // ends up empty here and is treated like no list.
  if (!out.empty()) return out;
  // The default queries carry no expected title or source, so each counts as a hit as soon as it
  // gets one citation.
  out.push_back({base.title, {}, {}});
  out.push_back({"What can this knowledge base answer with citations?", {}, {}});
  if (index.scope_id) out.push_back({*index.scope_id, {}, {}});
  return out;
}

// Given limitations replace the standard list rather than extend it. If none is left after
// dropping blanks, the standard ones are used, so the report's section is never empty.
std::vector<std::string> acceptance_known_limitations(
    const std::optional<std::vector<std::string>>& given) {
  std::vector<std::string> out;
  for (const auto& t : given.value_or(std::vector<std::string>{})) {
    if (!is_blank(t)) out.emplace_back(trim(t));
  }
  if (!out.empty()) return out;
  return {
      "Background watch runs while Nuvra is open; it is restored on app startup but is not a "
      "system daemon.",
      "Local folder and Obsidian ingestion index Markdown/text content; binary attachments are "
      "not parsed in this beta.",
      "Embedding providers may fall back to Nuvra Local vectors when remote providers are "
      "unavailable or misconfigured.",
      "Answer quality still needs workspace-specific eval cases before broad commercial "
      "rollout."};
}

// Prefers the duration recorded in the run's summary and falls back to the time between start and
// finish. It gives nothing when the run is unfinished or a timestamp does not parse.
std::optional<std::uint64_t> knowledge_index_duration_ms(const dk::KnowledgeRefreshRunRecord& run) {
  if (run.summary_json.is_object()) {
    const bj::value* d = run.summary_json.as_object().if_contains("indexDurationMs");
    // Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only above that
    // range, so both kinds have to be accepted. A negative number or one stored as a double falls
    // through to the timestamps.
    if (d && d->is_uint64()) return d->as_uint64();
    if (d && d->is_int64() && d->as_int64() >= 0) return static_cast<std::uint64_t>(d->as_int64());
  }
  auto started = parse_rfc3339(run.started_at);
  if (!started || !run.finished_at) return std::nullopt;
  auto finished = parse_rfc3339(*run.finished_at);
  if (!finished) return std::nullopt;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*finished - *started).count();
  // A finish before the start, as after a clock change, gives 0 instead of wrapping round to a
  // huge unsigned number. A run from 10:00:05 to 10:00:07.250 gives 2250.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A bare bar would open another column and a line feed would end the table row. "a|b", a line feed
// and "c" come out as "a\|b c".
std::string escape_markdown_cell(std::string_view text) {
  std::string out(text);
  replace_all(out, "|", "\\|");
  std::replace(out.begin(), out.end(), '\n', ' ');
  return std::string(trim(out));
}

// Collects the document as a list of lines, where an empty entry is a blank line, and joins them
// at the end. It reads the queries, citations, watch status, limitations and time from the report,
// so those must be filled in first.
std::string knowledge_test_report(const dk::KnowledgeBaseRecord& base,
                                  const dk::KnowledgeIndexRecord& index,
                                  const std::optional<dk::KnowledgeRefreshRunRecord>& run,
                                  const KnowledgeAcceptanceReport& r,
                                  const std::set<std::string>& fallback) {
  std::vector<std::string> l;
  l.push_back("# Knowledge Beta Acceptance Report");
  l.push_back("");
  l.push_back("- Knowledge Base: " + base.title);
  l.push_back("- Knowledge Base ID: " + base.id);
  l.push_back("- Index ID: " + index.id);
  l.push_back("- Generated at: " + r.generated_at);
  l.push_back("");
  l.push_back("## Index Summary");
  l.push_back("");
  l.push_back(fmt::format("- Source count: {}", index.source_count));
  l.push_back(fmt::format("- Chunk count: {}", index.chunk_count));
  l.push_back("- Last refreshed: " + index.last_refreshed_at.value_or("-"));
  l.push_back("- Index duration: " +
              (r.index_duration_ms ? fmt::format("{} ms", *r.index_duration_ms) : "-"));
  if (run) l.push_back(fmt::format("- Latest refresh run: {} ({})", run->id, run->status));
  l.push_back("");
  l.push_back("## Sample Queries");
  l.push_back("");
  for (const auto& q : r.sample_queries) l.push_back("- " + q);
  l.push_back("");
  l.push_back("## Citation Hits");
  l.push_back("");
  l.push_back("| Query | Hit | Status | Citations | Top citation | Score | Chunk |");
  l.push_back("| --- | --- | --- | ---: | --- | ---: | ---: |");
  for (const auto& q : r.citations) {
    // Text cells are escaped because they come from queries and sources; numbers need no escaping.
    // Missing values show as "-", and scores are rounded to three decimals, so 0.87654 prints as
    // 0.877.
    l.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} |", escape_markdown_cell(q.query),
                            q.hit ? "yes" : "no", escape_markdown_cell(q.status), q.citation_count,
                            q.top_title ? escape_markdown_cell(*q.top_title) : "-",
                            q.top_score ? fmt::format("{:.3f}", *q.top_score) : "-",
                            q.top_chunk_index ? std::to_string(*q.top_chunk_index) : "-"));
  }
  l.push_back("");
  l.push_back("## Watch Status");
  l.push_back("");
  l.push_back(std::string("- Enabled: ") + (r.watch_status.enabled ? "true" : "false"));
  l.push_back("- Status: " + r.watch_status.status);
  l.push_back(fmt::format("- Watched paths: {}", r.watch_status.watched_paths.size()));
  l.push_back("- Last event: " + r.watch_status.last_event_at.value_or("-"));
  l.push_back("- Last refresh run: " + r.watch_status.last_refresh_run_id.value_or("-"));
  if (r.watch_status.error_message) l.push_back("- Error: " + *r.watch_status.error_message);
  l.push_back("");
  l.push_back("## Fallback And Diagnostics");
  l.push_back("");
  // Speaks only of fallback diagnostics, so other messages may still follow it from the loop
  // below.
  if (fallback.empty()) l.push_back("- No fallback diagnostics observed during sample queries.");
  for (const auto& d : fallback) l.push_back("- " + d);
  for (const auto& q : r.citations) {
    for (const auto& d : q.diagnostics) {
      // Messages in the fallback set were already listed once above without their query. The
      // others are printed with the query that caused them, and may repeat across queries.
      if (!fallback.contains(d)) l.push_back("- [" + q.query + "] " + d);
    }
  }
  l.push_back("");
  l.push_back("## Known Limitations");
  l.push_back("");
  for (const auto& k : r.known_limitations) l.push_back("- " + k);
  l.push_back("");
  std::string out;
  // Line feeds go between entries only. The empty entry pushed last is what makes the document end
  // with a line feed.
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += '\n';
    out += l[i];
  }
  return out;
}

// Looks for a marker anywhere in the lowercased text, so "Provider timeout" matches through
// "provider". New markers must be written in lower case or they will never match.
bool is_fallback_diagnostic(std::string_view diagnostic) {
  const std::string lower = lowercase_unicode(diagnostic);
  for (const char* marker :
       {"fallback", "provider", "nuvra local", "no citation", "no matching", "scope"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Finds the base, its index and the latest refresh run, asks every sample query, then adds the
// watch status and limitations and renders the Markdown. An error from any query ends the whole
// command, so no partial report is returned.
Result<KnowledgeAcceptanceReport> knowledge_acceptance_report(
    const KnowledgeAcceptanceReportInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, trim(input.knowledge_base_id)));
  if (!base) return fail("Knowledge Base 不存在");
  if (!base->index_id) return fail("Knowledge Base 还没有索引");
  NUVRA_TRY_LET(auto index, dk::get_knowledge_index(c, *base->index_id));
  if (!index) return fail("Knowledge Index 不存在");
  // An index may have no refresh run yet. The duration then stays empty and the document leaves
  // out its refresh run line.
  NUVRA_TRY_LET(auto run, dk::latest_knowledge_refresh_run(c, index->id));
  KnowledgeAcceptanceReport r;
  r.knowledge_base_id = base->id;
  r.title = index->title;
  r.source_count = index->source_count;
  r.chunk_count = index->chunk_count;
  r.last_refreshed_at = index->last_refreshed_at;
  if (run) r.index_duration_ms = knowledge_index_duration_ms(*run);
  std::set<std::string> fallback;
  for (const SampleQuery& q : acceptance_report_queries(input.queries, *base, *index)) {
    r.sample_queries.push_back(q.query);
    // Every sample is asked with the same settings, so the rows of the citation table can be
    // compared with each other.
    dk::KnowledgeTestQueryInput ask;
    ask.query = q.query;
    ask.knowledge_base_id = base->id;
    ask.top_k = 5;
    ask.mode = "search";
    ask.require_citations = true;
    ask.no_answer_policy = "empty";
    NUVRA_TRY_LET(dk::KnowledgeTestQueryResult answer, dk::answer_knowledge_query(c, ask));
    for (const auto& d : answer.diagnostics) {
      if (is_fallback_diagnostic(d)) fallback.insert(d);
    }
    // Without an expected title, any citation at all is enough. With one, some citation's title
    // must contain it regardless of case, and an answer without citations fails because any_of
    // over an empty list is false.
    bool title_ok = !answer.citations.empty();
    if (q.title) {
      const std::string want = lowercase_unicode(*q.title);
      title_ok = std::any_of(answer.citations.begin(), answer.citations.end(), [&](const auto& c) {
        return lowercase_unicode(c.title).find(want) != std::string::npos;
      });
    }
    bool source_ok = true;
    if (q.source_id) {
      // Source ids are compared exactly, unlike titles.
      source_ok = std::any_of(answer.citations.begin(), answer.citations.end(),
                              [&](const auto& c) { return c.source_id == *q.source_id; });
    }
    KnowledgeAcceptanceQueryResult qr;
    qr.query = q.query;
    qr.status = answer.status;
    // The two expectations are tested separately over the whole list, so one citation may supply
    // the title and another the source.
    qr.hit = title_ok && source_ok;
    qr.citation_count = static_cast<std::int64_t>(answer.citations.size());
    if (!answer.citations.empty()) {
      // The first citation is taken as the top one, so this relies on the order in which the
      // answer lists them.
      const auto& top = answer.citations.front();
      qr.top_title = top.title;
      qr.top_source_id = top.source_id;
      qr.top_score = top.score;
      qr.top_chunk_index = top.chunk_index;
    }
    // Moved out only after the fallback scan above has read the messages; nothing uses the
    // answer's copy later.
    qr.diagnostics = std::move(answer.diagnostics);
    r.citations.push_back(std::move(qr));
  }
  NUVRA_TRY_ASSIGN(r.watch_status, dk::current_knowledge_watch_status(*base));
  r.known_limitations = acceptance_known_limitations(input.known_limitations);
  r.generated_at = now_rfc3339();
  r.fallback_diagnostics.assign(fallback.begin(), fallback.end());
  // Rendered once the members it prints are set. The output path is filled in later and does not
  // appear in the document.
  r.markdown = knowledge_test_report(*base, *index, run, r, fallback);
  // The guard applies only when a file is asked for, so a report without an output path can still
  // be produced in read-only mode.
  if (input.output_path && !is_blank(*input.output_path)) {
    NUVRA_TRY(storage::guard_read_only_write("knowledge.acceptance_report.write"));
    const fs::path path(std::string(trim(*input.output_path)));
    std::error_code ec;
    // A bare name such as "report.md" has no parent, so nothing is created and ec stays clear.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建 Knowledge Acceptance Report 目录失败: {}", ec.message());
    if (Status s = storage::write_file_atomic(path, r.markdown); !s) {
      return fail("写入 Knowledge Acceptance Report 失败: {}", s.error());
    }
    // Set only after the write succeeded, so its presence tells the caller that the file exists. A
    // failed write returns an error instead of the report.
    r.output_path = path.string();
  }
  return r;
}

Status register_knowledge_acceptance_report_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "knowledge_acceptance_report",
                                      "knowledge_acceptance_report", knowledge_acceptance_report,
                                      invoke::json_arg<KnowledgeAcceptanceReportInput>("input"));
}

}  // namespace nuvra::commands::knowledge
