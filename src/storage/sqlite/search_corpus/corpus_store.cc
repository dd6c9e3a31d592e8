/*
 * Keeps the search corpus in three SQLite tables and reads it back by scope. A write turns the
 * run's scope and its organization into at most two scope pairs and repeats the domain, source
 * graph and dossier upserts under each, all in one transaction, so a failing step undoes the
 * earlier ones. A read goes through the project first and then the organization: domain rows and
 * source references are gathered from both, while the dossier comes from the first scope that has
 * one. Rows are found by exact scope and topic strings, so a reader must pass the topic just as
 * the run wrote it. The statements use columns of the last migration, so all three must be in
 * place before the first call.
 */
#include "storage/sqlite/search_corpus/corpus_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/nuvra_search/source_signals.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::storage::search_corpus {
namespace {

namespace bj = boost::json;

// The first shape of the two tables, still without scopes; kCorpusScopes adds those and replaces
// the unique index made here. The times are TEXT and the queries sort by them as text, so the
// newest row comes first only while all writers use one format whose text order is time order.
constexpr std::string_view kOwnedCore = R"sql(
CREATE TABLE IF NOT EXISTS nuvra_search_source_graph (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  url TEXT NOT NULL,
  canonical_url TEXT NOT NULL,
  topic TEXT NOT NULL,
  evidence_ref TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  bounded_preview TEXT NOT NULL DEFAULT '',
  source_type TEXT NOT NULL DEFAULT 'unknown',
  quality_flags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nuvra_search_source_graph_canonical
  ON nuvra_search_source_graph(canonical_url, topic);
CREATE INDEX IF NOT EXISTS idx_nuvra_search_source_graph_topic_seen
  ON nuvra_search_source_graph(topic, last_seen_at DESC);
CREATE TABLE IF NOT EXISTS nuvra_search_dossiers (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  normalized_topic TEXT NOT NULL,
  query TEXT NOT NULL,
  source_graph_refs_json TEXT NOT NULL DEFAULT '[]',
  answer_evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  verifier_json TEXT NOT NULL DEFAULT '{}',
  bounded_summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_nuvra_search_dossiers_topic_updated
  ON nuvra_search_dossiers(normalized_topic, updated_at DESC);
)sql";

// The unique index over scope_kind, scope_id and domain is the conflict target of the upsert in
// write_domain_rows. SQLite refuses to prepare an ON CONFLICT clause that no unique index matches,
// so the two must change together.
constexpr std::string_view kDomainQuality = R"sql(
CREATE TABLE IF NOT EXISTS nuvra_search_domain_quality (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  scope_kind TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  domain TEXT NOT NULL,
  authority_score REAL NOT NULL DEFAULT 0,
  fetch_success_count INTEGER NOT NULL DEFAULT 0,
  fetch_failure_count INTEGER NOT NULL DEFAULT 0,
  date_present_count INTEGER NOT NULL DEFAULT 0,
  date_missing_count INTEGER NOT NULL DEFAULT 0,
  syndication_count INTEGER NOT NULL DEFAULT 0,
  user_trusted_count INTEGER NOT NULL DEFAULT 0,
  last_seen_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nuvra_search_domain_quality_scope_domain
  ON nuvra_search_domain_quality(scope_kind, scope_id, domain);
CREATE INDEX IF NOT EXISTS idx_nuvra_search_domain_quality_updated
  ON nuvra_search_domain_quality(updated_at DESC);
)sql";

// The old unique index has to go first: it allows a page and topic only once in the whole table,
// so a project run could not store the same page again under its organization. Rows from before
// get organization/default, the scope resolve_corpus_scope falls back to when nothing names one.
// SQLite has no IF NOT EXISTS for ADD COLUMN, so this script can run only once on a database.
constexpr std::string_view kCorpusScopes = R"sql(
DROP INDEX IF EXISTS idx_nuvra_search_source_graph_canonical;
ALTER TABLE nuvra_search_source_graph ADD COLUMN scope_kind TEXT NOT NULL DEFAULT 'organization';
ALTER TABLE nuvra_search_source_graph ADD COLUMN scope_id TEXT NOT NULL DEFAULT 'default';
CREATE UNIQUE INDEX IF NOT EXISTS idx_nuvra_search_source_graph_scope_canonical
  ON nuvra_search_source_graph(scope_kind, scope_id, canonical_url, topic);
ALTER TABLE nuvra_search_dossiers ADD COLUMN scope_kind TEXT NOT NULL DEFAULT 'organization';
ALTER TABLE nuvra_search_dossiers ADD COLUMN scope_id TEXT NOT NULL DEFAULT 'default';
ALTER TABLE nuvra_search_dossiers ADD COLUMN dossier_ref TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_nuvra_search_dossiers_scope_topic_updated
  ON nuvra_search_dossiers(scope_kind, scope_id, normalized_topic, updated_at DESC);
)sql";

// The order matters: the third script alters the tables and drops the index that the first one
// creates.
constexpr std::array kMigrations = {
    Migration{550, "0055_nuvra_search_owned_core_projection", kOwnedCore},
    Migration{560, "0056_nuvra_search_domain_quality", kDomainQuality},
    Migration{570, "0057_nuvra_search_corpus_scopes", kCorpusScopes},
};

// The column order is a contract with map_domain_quality_row, which reads by position: the six
// counters must stay side by side at 4 to 9 and last_seen_at at 10. The trailing space lets
// callers append their WHERE clause.
constexpr std::string_view kDomainColumns =
    "SELECT scope_kind, scope_id, domain, authority_score, fetch_success_count, "
    "fetch_failure_count, date_present_count, date_missing_count, syndication_count, "
    "user_trusted_count, last_seen_at FROM nuvra_search_domain_quality ";

using Scopes = std::vector<std::pair<std::string, std::string>>;

// Keeps the scopes in the order they are added, which is the order of precedence for reads. A
// blank kind or id adds nothing, so callers need not check an optional part first. A repeated pair
// is dropped: an organization run names its scope twice, and without the check its domain counters
// would be added twice in one write.
void add_corpus_scope(Scopes& scopes, std::string_view kind, std::string_view id) {
  const std::string k(trim(kind)), i(trim(id));
  if (k.empty() || i.empty()) return;
  for (const auto& s : scopes) {
    if (s.first == k && s.second == i) return;
  }
  scopes.emplace_back(k, i);
}

// The order of the pointers is their precedence. A missing, non-string or blank value does not end
// the search, so a later pointer can still answer: a number under /runtime/organizationId is
// passed over as if it were absent. The text found is returned trimmed.
std::optional<std::string> first_pointer_text(const bj::value& input,
                                              std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    const bj::value* v = json_at_pointer(input, p);
    if (v != nullptr && v->is_string() && !is_blank(v->get_string())) {
      return std::string(trim(v->get_string()));
    }
  }
  return std::nullopt;
}

Result<std::uint32_t> counter(const Statement& row, int column) {
  const std::int64_t v = row.column_int64(column);
  // SQLite integers have 64 bits while the record's counters have 32. 4294967295 still passes;
  // 4294967296 would turn into 0 in the cast below, so it is reported as an error instead.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail("counter out of range in column {}", column);
  }
  return static_cast<std::uint32_t>(v);
}

Result<ns::DomainQualityRecord> map_domain_quality_row(const Statement& row) {
  ns::DomainQualityRecord r;
  r.scope_kind = row.column_text(0);
  r.scope_id = row.column_text(1);
  r.domain = row.column_text(2);
  r.authority_score = row.column_double(3);
  // The pointers stand in the order of columns 4 to 9 of kDomainColumns. All six have the same
  // type, so swapping two of them would compile and silently exchange their values.
  std::uint32_t* counters[] = {&r.fetch_success_count, &r.fetch_failure_count,
                               &r.date_present_count,  &r.date_missing_count,
                               &r.syndication_count,   &r.user_trusted_count};
  for (int i = 0; i < 6; ++i) {
    NUVRA_TRY_ASSIGN(*counters[i], counter(row, 4 + i));
  }
  r.last_seen_at = row.column_text(10);
  return r;
}

// Appends to `out`, which the caller shares between scopes, so the rows of the scope read first
// stay in front. With no domains it lists the scope's latest rows; otherwise it looks up each
// domain by exact text, in the caller's order, and a domain given twice gives its row twice.
// Stored domains are trimmed, so names with outer spaces match nothing. A single unreadable row
// fails the whole read.
Status read_domain_rows(Connection& db, const std::string& kind, const std::string& id,
                        const std::vector<std::string>& domains,
                        std::vector<ns::DomainQualityRecord>& out) {
  if (domains.empty()) {
    // The limit holds for one scope, so a read over a project and its organization can return up
    // to 400 rows.
    auto stmt = db.prepare(std::string(kDomainColumns) +
                           "WHERE scope_kind = ?1 AND scope_id = ?2 "
                           "ORDER BY updated_at DESC LIMIT 200");
    if (!stmt) return fail(stmt.error().with_prefix("准备 Nuvra Search domain quality 查询失败: "));
    NUVRA_TRY(stmt->bind_text(1, kind));
    NUVRA_TRY(stmt->bind_text(2, id));
    while (true) {
      auto step = stmt->step();
      if (!step) return fail(step.error().with_prefix("查询 Nuvra Search domain quality 失败: "));
      if (*step == StepResult::kDone) break;
      // The row is copied into a record before the next step, because the statement's column
      // values belong to the current row only.
      auto row = map_domain_quality_row(*stmt);
      if (!row) return fail(row.error().with_prefix("读取 Nuvra Search domain quality 失败: "));
      out.push_back(std::move(*row));
    }
    return ok();
  }
  for (const std::string& domain : domains) {
    // Prepared anew for each domain, so no bindings or cursor position are left over from the one
    // before. The unique index allows at most one match.
    auto stmt = db.prepare(std::string(kDomainColumns) +
                           "WHERE scope_kind = ?1 AND scope_id = ?2 AND domain = ?3 LIMIT 1");
    if (!stmt) return fail(stmt.error().with_prefix("读取 Nuvra Search domain quality 失败: "));
    NUVRA_TRY(stmt->bind_text(1, kind));
    NUVRA_TRY(stmt->bind_text(2, id));
    NUVRA_TRY(stmt->bind_text(3, domain));
    auto step = stmt->step();
    if (!step) return fail(step.error().with_prefix("读取 Nuvra Search domain quality 失败: "));
    // A domain without a row is not an error; it is simply absent from the result, so callers must
    // match records by their domain and not by position in the list they passed.
    if (*step == StepResult::kDone) continue;
    auto row = map_domain_quality_row(*stmt);
    if (!row) return fail(row.error().with_prefix("读取 Nuvra Search domain quality 失败: "));
    out.push_back(std::move(*row));
  }
  return ok();
}

// Keeps three outcomes apart: an error when SQLite fails, an empty optional when the scope has no
// dossier on the topic, and a dossier otherwise. The caller goes on to the next scope only for the
// empty one. A topic can have several rows in a scope, one for each dossier_ref, and the latest
// updated one is taken.
Result<std::optional<ReusableDossier>> read_reusable_dossier_row(Connection& db,
                                                                 const std::string& kind,
                                                                 const std::string& id,
                                                                 std::string_view topic) {
  auto stmt = db.prepare(
      "SELECT dossier_ref, normalized_topic, bounded_summary, source_graph_refs_json, "
      "answer_evidence_refs_json, updated_at FROM nuvra_search_dossiers "
      "WHERE scope_kind = ?1 AND scope_id = ?2 AND normalized_topic = ?3 "
      "ORDER BY updated_at DESC LIMIT 1");
  if (!stmt) return fail(stmt.error().with_prefix("读取 Nuvra Search dossier 失败: "));
  NUVRA_TRY(stmt->bind_text(1, kind));
  NUVRA_TRY(stmt->bind_text(2, id));
  NUVRA_TRY(stmt->bind_text(3, topic));
  auto step = stmt->step();
  if (!step) return fail(step.error().with_prefix("读取 Nuvra Search dossier 失败: "));
  if (*step == StepResult::kDone) return std::optional<ReusableDossier>();
  ReusableDossier d;
  d.dossier_ref = stmt->column_text(0);
  d.topic = stmt->column_text(1);
  d.bounded_summary = stmt->column_text(2);
  // A reference list that is no JSON array of strings comes back empty and does not fail the read,
  // so the summary remains usable.
  d.source_graph_refs = parse_text_list_json(stmt->column_text(3));
  d.answer_evidence_refs = parse_text_list_json(stmt->column_text(4));
  d.updated_at = stmt->column_text(5);
  return std::optional<ReusableDossier>(std::move(d));
}

// Reduces a page address to its host. Text that does not parse as an absolute URI, or that has no
// authority or host, becomes "web", so an odd stored address still gives a reference.
std::string source_name_of_address(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return "web";
  std::string host(parsed->host());
  if (host.empty()) return "web";
  while (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// Looks at the scope's 20 latest seen pages on the topic and turns them into references by host.
// Several pages of one host give one reference, so the result is often shorter than 20. As `out`
// is shared between scopes, a host the project already gave is not repeated for the organization
// and keeps its earlier place.
Status read_source_graph_rows(Connection& db, const std::string& kind, const std::string& id,
                              std::string_view topic, std::vector<std::string>& out) {
  auto stmt = db.prepare(
      "SELECT canonical_url FROM nuvra_search_source_graph "
      "WHERE scope_kind = ?1 AND scope_id = ?2 AND topic = ?3 "
      "ORDER BY last_seen_at DESC LIMIT 20");
  if (!stmt) return fail(stmt.error().with_prefix("准备 Nuvra Search source graph 查询失败: "));
  NUVRA_TRY(stmt->bind_text(1, kind));
  NUVRA_TRY(stmt->bind_text(2, id));
  NUVRA_TRY(stmt->bind_text(3, topic));
  while (true) {
    auto step = stmt->step();
    if (!step) return fail(step.error().with_prefix("查询 Nuvra Search source graph 失败: "));
    if (*step == StepResult::kDone) break;
    // A TEXT column in SQLite can still hold a blob, which NOT NULL does not prevent, so the
    // stored type is checked before the value is read as text.
    if (stmt->column_type(0) != ColumnType::kText) {
      return fail("读取 Nuvra Search source graph 失败: canonical_url is not text");
    }
    std::string ref = "source_graph:" + source_name_of_address(stmt->column_text(0));
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
  }
  return ok();
}

// Merges the run's domain records into the scope's rows. The fetch, date and syndication counts
// must be what this run adds and not totals, since the upsert sums them; writing the same input
// again counts it again.
Status write_domain_rows(Connection& db, const std::string& kind, const std::string& id,
                         const CorpusWriteInput& input) {
  for (const ns::DomainQualityRecord& r : input.domain_quality) {
    const std::string domain(trim(r.domain));
    // A record without a domain has no key to store it under and is skipped without an error.
    if (domain.empty()) continue;
    const std::string now = format_rfc3339(nuvra::now());
    auto wrap = [](const Error& e) { return e.with_prefix("写入 Nuvra Search domain quality 失败: "); };
    // In the update part a bare column is the stored row and `excluded` the offered one. After a
    // run with 2 successes and authority 0.4, one with 3 and 0.3 leaves 5 and 0.4. The
    // two-argument MAX is SQLite's scalar function and keeps the larger value, for
    // user_trusted_count as well.
    auto stmt = db.prepare(
        "INSERT INTO nuvra_search_domain_quality (id, schema_version, scope_kind, scope_id, "
        "domain, authority_score, fetch_success_count, fetch_failure_count, date_present_count, "
        "date_missing_count, syndication_count, user_trusted_count, last_seen_at, updated_at) "
        "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(scope_kind, scope_id, domain) DO UPDATE SET "
        "authority_score = MAX(authority_score, excluded.authority_score), "
        "fetch_success_count = fetch_success_count + excluded.fetch_success_count, "
        "fetch_failure_count = fetch_failure_count + excluded.fetch_failure_count, "
        "date_present_count = date_present_count + excluded.date_present_count, "
        "date_missing_count = date_missing_count + excluded.date_missing_count, "
        "syndication_count = syndication_count + excluded.syndication_count, "
        "user_trusted_count = MAX(user_trusted_count, excluded.user_trusted_count), "
        "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at");
    if (!stmt) return fail(wrap(stmt.error()));
    const std::uint32_t counters[] = {r.fetch_success_count, r.fetch_failure_count,
                                      r.date_present_count,  r.date_missing_count,
                                      r.syndication_count,   r.user_trusted_count};
    // Each bind runs only if the ones before it succeeded, so the first error is the one reported,
    // and the statement never runs with some of its parameters unbound.
    Status bound = stmt->bind_text(1, corpus_row_id("domain_quality", kind, id, domain));
    if (bound) bound = stmt->bind_text(2, kind);
    if (bound) bound = stmt->bind_text(3, id);
    if (bound) bound = stmt->bind_text(4, domain);
    if (bound) bound = stmt->bind_double(5, r.authority_score);
    // Fills parameters 6 to 11, so the array above must follow the column order of the INSERT.
    for (int i = 0; i < 6 && bound; ++i) bound = stmt->bind_int64(6 + i, counters[i]);
    // A record without its own time counts as seen now; updated_at is the time of the write in
    // either case.
    if (bound) bound = stmt->bind_text(12, is_blank(r.last_seen_at) ? now : r.last_seen_at);
    if (bound) bound = stmt->bind_text(13, now);
    if (bound) bound = stmt->run();
    if (!bound) return fail(wrap(bound.error()));
  }
  return ok();
}

Status write_source_graph_rows(Connection& db, const std::string& kind, const std::string& id,
                               const CorpusWriteInput& input) {
  // The flags of all clusters are joined once and stored with each page of the run, whichever
  // cluster they came from. Repeats are kept: clusters with [date_missing] and [date_missing,
  // stale] give three entries.
  bj::array flags;
  for (const ns::EvidenceCluster& c : input.clusters) {
    for (const std::string& f : c.quality_flags) flags.emplace_back(f);
  }
  const std::string flags_json = json::write(flags);
  const std::string now = format_rfc3339(nuvra::now());
  // The limit counts positions in the results, not rows written. With 25 results and a blank
  // address at index 3, indexes 0 to 19 are looked at and 19 rows are stored; nothing moves up to
  // fill the gap.
  for (std::size_t i = 0; i < input.results.size() && i < 20; ++i) {
    const ns::NormalizedSearchResult& r = input.results[i];
    if (is_blank(r.url)) continue;
    const std::string metadata = json::write(bj::object{{"evidenceRef", r.evidence_ref},
                                                        {"provider", r.provider},
                                                        {"freshness", r.freshness},
                                                        {"contentType", r.content_type},
                                                        {"rawContentIncluded", false}});
    // Captures the current result by reference to name its source in the message, so it must not
    // outlive this turn of the loop.
    auto wrap = [&](const Error& e) {
      return e.with_prefix("写入 Nuvra Search source graph 失败(source_graph:" + r.source_name +
                           "): ");
    };
    // On a conflict first_seen_at is left out of the update, so it keeps the time of the first run
    // while last_seen_at moves on. An address that comes twice in one run lands on the same row,
    // and the later result's texts remain.
    auto stmt = db.prepare(
        "INSERT INTO nuvra_search_source_graph (id, schema_version, scope_kind, scope_id, url, "
        "canonical_url, topic, evidence_ref, title, bounded_preview, source_type, "
        "quality_flags_json, metadata_json, first_seen_at, last_seen_at) "
        "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(scope_kind, scope_id, canonical_url, topic) DO UPDATE SET "
        "evidence_ref = excluded.evidence_ref, title = excluded.title, "
        "bounded_preview = excluded.bounded_preview, source_type = excluded.source_type, "
        "quality_flags_json = excluded.quality_flags_json, "
        "metadata_json = excluded.metadata_json, last_seen_at = excluded.last_seen_at");
    if (!stmt) return fail(wrap(stmt.error()));
    // The entries follow parameters ?1 to ?14; schema_version is a literal in the SQL and has no
    // entry. The address is given twice, for url and canonical_url, and the second one is part of
    // the conflict target. The time also appears twice, for first_seen_at and last_seen_at.
    const std::string texts[] = {
        corpus_row_id("source_graph", kind, id, input.topic + ":" + r.url),
        kind,
        id,
        r.url,
        r.url,
        input.topic,
        r.evidence_ref,
        bounded_text(r.title, 240),
        bounded_text(r.snippet, 700),
        is_blank(r.content_type) ? std::string("unknown") : r.content_type,
        flags_json,
        metadata,
        now,
        now};
    Status bound = ok();
    for (int p = 0; p < 14 && bound; ++p) bound = stmt->bind_text(p + 1, texts[p]);
    if (bound) bound = stmt->run();
    if (!bound) return fail(wrap(bound.error()));
  }
  return ok();
}

// The row id is built from the scope and dossier_ref, so a run with the same reference overwrites
// the earlier dossier, even on another topic, and one with a new reference adds a row beside it.
// created_at is not in the update list and keeps the time of the first write.
Status write_dossier_row(Connection& db, const std::string& kind, const std::string& id,
                         const CorpusWriteInput& input) {
  // Without a given reference one is derived from the topic alone, so later runs on that topic
  // under the same scope update one row and do not pile up new ones.
  const std::string dossier_ref =
      !is_blank(input.research_dossier_ref)
          ? input.research_dossier_ref
          : "research_dossier:" + sha256_hex_of_bytes(input.topic).substr(0, 12);
  // Missing references are derived from the same first 20 results that write_source_graph_rows
  // looks at. The min is needed because `first` on a span with a count above its size is
  // undefined.
  std::vector<std::string> graph = input.source_graph_refs;
  if (graph.empty()) {
    graph = domain::nuvra_search::source_graph_refs(
        std::span(input.results).first(std::min<std::size_t>(input.results.size(), 20)));
  }
  const std::string now = format_rfc3339(nuvra::now());
  auto stmt = db.prepare(
      "INSERT INTO nuvra_search_dossiers (id, schema_version, scope_kind, scope_id, dossier_ref, "
      "normalized_topic, query, source_graph_refs_json, answer_evidence_refs_json, "
      "verifier_json, bounded_summary, created_at, updated_at) "
      "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET normalized_topic = excluded.normalized_topic, "
      "query = excluded.query, source_graph_refs_json = excluded.source_graph_refs_json, "
      "answer_evidence_refs_json = excluded.answer_evidence_refs_json, "
      "verifier_json = excluded.verifier_json, bounded_summary = excluded.bounded_summary, "
      "updated_at = excluded.updated_at");
  auto wrap = [](const Error& e) { return e.with_prefix("写入 Nuvra Search dossier 失败: "); };
  if (!stmt) return fail(wrap(stmt.error()));
  // Follows parameters ?1 to ?12. The answer evidence references are stored twice, in their own
  // column and inside the verifier JSON; read_reusable_dossier_row uses only the column.
  const std::string texts[] = {corpus_row_id("dossier", kind, id, dossier_ref),
                               kind,
                               id,
                               dossier_ref,
                               input.topic,
                               bounded_text(input.query, 300),
                               serialize_text_list_json(graph),
                               serialize_text_list_json(input.grounding_gate.answer_evidence_refs),
                               to_json_text(input.grounding_gate),
                               bounded_text(input.content_digest.overview, 900),
                               now,
                               now};
  Status bound = ok();
  for (int p = 0; p < 12 && bound; ++p) bound = stmt->bind_text(p + 1, texts[p]);
  if (bound) bound = stmt->run();
  if (!bound) return fail(wrap(bound.error()));
  return ok();
}

}  // namespace

Status register_search_corpus_migrations() { return register_app_migrations(kMigrations); }

// Lengths are counted in characters, not bytes, so a multibyte character is not cut in half: an
// eight-character Japanese text with n = 5 keeps two characters and gets the dots. White space is
// collapsed before counting, so padding alone never causes a cut.
std::string bounded_text(std::string_view text, std::size_t n) {
  std::string joined;
  for (std::string_view word : split_white_space_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  if (char_count(joined) <= n) return joined;
  // `n` is unsigned, so n - 3 would wrap to a huge number for an `n` below 3; there no characters
  // are kept and only the dots remain.
  return std::string(truncate_chars(joined, n >= 3 ? n - 3 : 0)) + "...";
}

std::vector<std::string> parse_text_list_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const bj::value& v : parsed->get_array()) {
    // One entry that is not a string discards the whole list, so a caller never gets a partial
    // one: ["a",1] gives an empty list, not "a".
    if (!v.is_string()) return {};
    out.emplace_back(v.get_string());
  }
  return out;
}

std::string serialize_text_list_json(const std::vector<std::string>& list) {
  bj::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::write(a);
}

// Kind and id stay readable in the row id, and they also keep it apart from other scopes: the same
// key is written under a project and its organization, and without them the two rows would clash
// on the primary key. Hashing gives the last part a fixed length however long the address or topic
// is.
std::string corpus_row_id(std::string_view prefix, std::string_view scope_kind,
                          std::string_view scope_id, std::string_view key) {
  return std::string(prefix) + ":" + std::string(scope_kind) + ":" + std::string(scope_id) + ":" +
         sha256_hex_of_bytes(key).substr(0, 16);
}

// Values in the action input win over the request's scope, and any project wins over an
// organization scope. For example, orgId " org-1 " and project id "p-1" give project p-1 under
// org-1, whatever organization the request names.
CorpusScope resolve_corpus_scope(std::string_view request_scope_kind,
                                 std::string_view request_scope_id,
                                 const bj::value& action_input) {
  // The request's id serves as the organization only if its scope is an organization. For a
  // project request it is the project's id, so an organization the input does not name becomes
  // "default".
  std::string organization =
      first_pointer_text(action_input,
                         {"/organizationId", "/orgId", "/organization/id", "/runtime/organizationId"})
          .value_or(request_scope_kind == "organization" ? std::string(request_scope_id)
                                                         : std::string("default"));
  std::optional<std::string> project = first_pointer_text(
      action_input, {"/projectId", "/project/id", "/runtime/projectId", "/context/projectId"});
  // Reached also when the input holds a blank project id, as first_pointer_text passes over
  // blanks. If the request's own id is blank too, the check below falls back to the organization
  // scope.
  if (!project && request_scope_kind == "project") project = std::string(request_scope_id);
  if (project && !is_blank(*project)) {
    return {"project", std::string(trim(*project)), organization};
  }
  return {"organization", organization, organization};
}

Result<CorpusContext> read_search_corpus_context(std::string_view organization_id,
                                                 std::string_view topic,
                                                 const std::vector<std::string>& domains,
                                                 const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(Connection db, open_app_database());
  Scopes scopes;
  // The project goes in first, and the loops below rely on that for the order of the rows and the
  // choice of the dossier. A blank project id is dropped, which leaves an organization read.
  if (project_id) add_corpus_scope(scopes, "project", *project_id);
  add_corpus_scope(scopes, "organization", organization_id);
  CorpusContext context;
  for (const auto& [kind, id] : scopes) {
    NUVRA_TRY(read_domain_rows(db, kind, id, domains, context.domain_quality));
  }
  // Stops at the first scope with a dossier, so an older one of the project is preferred to a
  // newer one of the organization. Dates are compared only within a scope.
  for (const auto& [kind, id] : scopes) {
    NUVRA_TRY_LET(std::optional<ReusableDossier> dossier,
                  read_reusable_dossier_row(db, kind, id, topic));
    if (dossier) {
      context.reusable_dossier = std::move(dossier);
      break;
    }
  }
  for (const auto& [kind, id] : scopes) {
    NUVRA_TRY(read_source_graph_rows(db, kind, id, topic, context.source_graph_refs));
  }
  return context;
}

Status write_search_corpus(const CorpusWriteInput& input) {
  // The topic is part of the key of the source graph rows and is what reads search by, so a blank
  // one is refused before the database is opened.
  if (is_blank(input.topic)) return fail("Nuvra Search corpus write requires normalized_topic");
  NUVRA_TRY_LET(Connection db, open_app_database());
  // Immediate: a deferred one that reads first fails with "database is locked" when another
  // process writes meanwhile.
  auto tx = db.begin(TransactionMode::kImmediate);
  if (!tx) return fail(tx.error().with_prefix("开始 Nuvra Search corpus 写入失败: "));
  Scopes scopes;
  // A project run gives two pairs and so two full sets of rows. In an organization run both calls
  // name the same pair, and it is written once.
  add_corpus_scope(scopes, input.scope.scope_kind, input.scope.scope_id);
  add_corpus_scope(scopes, "organization", input.scope.organization_id);
  // An early return from this loop leaves the transaction without its commit, and the rows written
  // so far, also those of the first scope, are rolled back. `tx` is declared after `db` and is
  // therefore destroyed first, while the connection is still open.
  for (const auto& [kind, id] : scopes) {
    NUVRA_TRY(write_domain_rows(db, kind, id, input));
    NUVRA_TRY(write_source_graph_rows(db, kind, id, input));
    NUVRA_TRY(write_dossier_row(db, kind, id, input));
  }
  // The commit can fail by itself, and then nothing is stored, so its status is returned like that
  // of any other step.
  Status committed = tx->commit();
  if (!committed) return fail(committed.error().with_prefix("提交 Nuvra Search corpus 写入失败: "));
  return ok();
}

}  // namespace nuvra::storage::search_corpus
