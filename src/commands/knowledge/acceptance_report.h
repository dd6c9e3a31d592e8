// The acceptance report of a knowledge base: sample queries and their citation hits, the index
// summary, the watcher, fallback diagnostics and known limitations, as one Markdown document
// that can also be written to a file the caller names.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_records.h"
#include "domain/knowledge/knowledge_watch.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

struct KnowledgeAcceptanceReportQueryInput {
  std::string query;
  std::optional<std::string> expected_title_contains;
  std::optional<std::string> expected_source_id;
};
NUVRA_RECORD(KnowledgeAcceptanceReportQueryInput, "KnowledgeAcceptanceReportQueryInput",
             field("query", &T::query), field("expectedTitleContains", &T::expected_title_contains),
             field("expectedSourceId", &T::expected_source_id))

struct KnowledgeAcceptanceReportInput {
  std::string knowledge_base_id;
  std::optional<std::vector<KnowledgeAcceptanceReportQueryInput>> queries;
  std::optional<std::vector<std::string>> known_limitations;
  std::optional<std::string> output_path;
};
NUVRA_RECORD(KnowledgeAcceptanceReportInput, "KnowledgeAcceptanceReportInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("queries", &T::queries),
             field("knownLimitations", &T::known_limitations), field("outputPath", &T::output_path))

struct KnowledgeAcceptanceQueryResult {
  std::string query;
  std::string status;
  bool hit = false;
  std::int64_t citation_count = 0;
  std::optional<std::string> top_title;
  std::optional<std::string> top_source_id;
  std::optional<double> top_score;
  std::optional<std::uint64_t> top_chunk_index;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeAcceptanceQueryResult, "KnowledgeAcceptanceQueryResult",
             field("query", &T::query), field("status", &T::status), field("hit", &T::hit),
             field("citationCount", &T::citation_count), field("topTitle", &T::top_title),
             field("topSourceId", &T::top_source_id), field("topScore", &T::top_score),
             field("topChunkIndex", &T::top_chunk_index), field("diagnostics", &T::diagnostics))

struct KnowledgeAcceptanceReport {
  std::int64_t schema_version = 1;
  std::string knowledge_base_id;
  std::string title;
  std::string generated_at;
  std::int64_t source_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::uint64_t> index_duration_ms;
  std::optional<std::string> last_refreshed_at;
  std::vector<std::string> sample_queries;
  std::vector<KnowledgeAcceptanceQueryResult> citations;
  domain::knowledge::KnowledgeWatchStatus watch_status;
  std::vector<std::string> fallback_diagnostics;
  std::vector<std::string> known_limitations;
  std::optional<std::string> output_path;
  std::string markdown;
};
NUVRA_RECORD(KnowledgeAcceptanceReport, "KnowledgeAcceptanceReport",
             field("schemaVersion", &T::schema_version),
             field("knowledgeBaseId", &T::knowledge_base_id), field("title", &T::title),
             field("generatedAt", &T::generated_at), field("sourceCount", &T::source_count),
             field("chunkCount", &T::chunk_count), field("indexDurationMs", &T::index_duration_ms),
             field("lastRefreshedAt", &T::last_refreshed_at),
             field("sampleQueries", &T::sample_queries), field("citations", &T::citations),
             field("watchStatus", &T::watch_status),
             field("fallbackDiagnostics", &T::fallback_diagnostics),
             field("knownLimitations", &T::known_limitations), field("outputPath", &T::output_path),
             field("markdown", &T::markdown))

struct SampleQuery {
  std::string query;
  std::optional<std::string> title;
  std::optional<std::string> source_id;
};
// The usable given queries, trimmed; else the base's title, the fixed question and the index's
// scope id when it has one.
std::vector<SampleQuery> acceptance_report_queries(
    const std::optional<std::vector<KnowledgeAcceptanceReportQueryInput>>& given,
    const domain::knowledge::KnowledgeBaseRecord& base,
    const domain::knowledge::KnowledgeIndexRecord& index);
std::vector<std::string> acceptance_known_limitations(
    const std::optional<std::vector<std::string>>& given);
std::optional<std::uint64_t> knowledge_index_duration_ms(
    const domain::knowledge::KnowledgeRefreshRunRecord& run);
// Bars escaped, line feeds as spaces, trimmed.
std::string escape_markdown_cell(std::string_view text);
// The Markdown document of a report whose other members are filled in.
std::string knowledge_test_report(
    const domain::knowledge::KnowledgeBaseRecord& base,
    const domain::knowledge::KnowledgeIndexRecord& index,
    const std::optional<domain::knowledge::KnowledgeRefreshRunRecord>& run,
    const KnowledgeAcceptanceReport& report, const std::set<std::string>& fallback);
bool is_fallback_diagnostic(std::string_view diagnostic);
// The report file is written beside the target and renamed over it, so a failed write never
// leaves a cut report at the user's path.
Result<KnowledgeAcceptanceReport> knowledge_acceptance_report(
    const KnowledgeAcceptanceReportInput& input);

Status register_knowledge_acceptance_report_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
