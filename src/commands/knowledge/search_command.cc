// The search body: bases looked up together, searched one after another in id order.
#include "commands/knowledge/search_command.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/knowledge/vector_store_settings.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::knowledge {
namespace {

namespace dk = domain::knowledge;
// Answers one query across several knowledge bases and merges the hits into a single ranking. The
// given ids are normalised into a sorted set, looked up together, and then searched in that order
// over one connection. Each base gets its own status entry in the result, so one that is missing,
// over the limit or failing does not stop the rest. Hits from all bases gather in one list, which
// is sorted by score and cut only after the last base is done.
constexpr std::size_t kMaxBases = 8;

// Each id with its base, or none when no base has it, in the ids' order; the first failed
// look-up ends the walk with its error.
Result<std::vector<std::pair<std::string, std::optional<dk::KnowledgeBaseRecord>>>>
resolve_knowledge_bases_by_id(std::set<std::string> ids, storage::Connection& c) {
  std::vector<std::pair<std::string, std::optional<dk::KnowledgeBaseRecord>>> found;
  for (const std::string& id : ids) {
    NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, id));
    found.emplace_back(id, std::move(base));
  }
  return found;
}

}  // namespace

// Strips one prefix, 16 or 10 characters long, so " nuvra:knowledge:kb1 ", "knowledge:kb1" and
// "kb1" become a single entry. The longer form begins differently, so the two tests cannot both
// apply. An id that is empty afterwards is dropped.
std::set<std::string> normalize_knowledge_base_ids(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& raw : ids) {
    std::string_view id = trim(raw);
    if (id.starts_with("nuvra:knowledge:")) {
      id.remove_prefix(16);
    } else if (id.starts_with("knowledge:")) {
      id.remove_prefix(10);
    }
    if (!id.empty()) out.emplace(id);
  }
  return out;
}

// The archive time is tested as well as the status, since the two can differ: a base published
// after archiving keeps its archive time and stays out of searches.
bool is_searchable_knowledge_base(const dk::KnowledgeBaseRecord& b) {
  return !b.archived_at && b.lifecycle_status != "archived" && b.lifecycle_status != "revoked" &&
         b.readiness_status != "needs_connection" && b.index_id && !is_blank(*b.index_id);
}

// Appends to the hits of earlier bases. Citations are taken by value so their strings can be
// moved; the snippet is shortened to an excerpt with a limit of 600.
void knowledge_search_hits_from_citations(const std::string& knowledge_base_id,
                                          const std::string& knowledge_base_title,
                                          std::vector<dk::KnowledgeCitation> citations,
                                          std::vector<KnowledgeSearchHit>& hits) {
  hits.reserve(hits.size() + citations.size());
  for (dk::KnowledgeCitation& cit : citations) {
    hits.push_back({knowledge_base_id, knowledge_base_title, std::move(cit.source_id),
                    std::move(cit.title), dk::knowledge_excerpt(cit.snippet, 600),
                    std::move(cit.uri), cit.score});
  }
}

Result<KnowledgeSearchResult> knowledge_search(const KnowledgeSearchInput& input) {
  KnowledgeSearchResult result;
  result.query = std::string(trim(input.query));
  if (result.query.empty()) return fail("knowledge_search needs a query");
  const std::set<std::string> ids = normalize_knowledge_base_ids(input.knowledge_base_ids);
  if (ids.empty()) return fail("knowledge_search needs at least one Knowledge Base");
  // An absent value gives 6, 0 is raised to 1 and 50 is lowered to 12.
  const std::uint64_t top_k = std::clamp<std::uint64_t>(input.top_k.value_or(6), 1, 12);

  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto found, resolve_knowledge_bases_by_id(ids, c));
  std::set<std::string> diagnostics;
  std::size_t position = 0;
  for (auto& [id, base] : found) {
    // The position advances for unavailable bases too, so they use up places: with ten ids, the
    // last two are never searched, even if the first two were not found.
    const std::size_t at = position++;
    if (!base || !is_searchable_knowledge_base(*base)) {
      result.bases.push_back(
          {id, std::nullopt, "unavailable", "not found, archived, or not indexed yet"});
      continue;
    }
    if (at >= kMaxBases) {
      result.bases.push_back({id, base->title, "unavailable",
                              fmt::format("at most {} Knowledge Bases per search", kMaxBases)});
      continue;
    }
    dk::KnowledgeTestQueryInput q;
    q.query = result.query;
    q.knowledge_base_id = base->id;
    // Each base is asked for the full count, because the best hits overall may all come from one
    // of them.
    q.top_k = top_k;
    q.mode = "search";
    q.no_answer_policy = "empty";
    auto answer = dk::answer_knowledge_query(c, q);
    // A failed search is noted for this base and the loop goes on, whereas a failed look-up above
    // ends the whole command.
    if (!answer) {
      result.bases.push_back(
          {base->id, base->title, "failed", dk::knowledge_excerpt(answer.error().text(), 200)});
      continue;
    }
    // The set merges messages repeated by several bases and keeps them sorted, so the four
    // reported at the end are the first in alphabetical order.
    diagnostics.insert(answer->diagnostics.begin(), answer->diagnostics.end());
    // The citations must be tested for emptiness here, before the next call moves them away.
    result.bases.push_back(
        {base->id, base->title, answer->citations.empty() ? "no_match" : "searched", std::nullopt});
    knowledge_search_hits_from_citations(base->id, base->title, std::move(answer->citations),
                                         result.hits);
  }
  // A score that is no finite number (written as null) ranks below every real one, so the
  // order stays a strict one.
  auto rank = [](const KnowledgeSearchHit& h) {
    return h.score && std::isfinite(*h.score) ? *h.score : -std::numeric_limits<double>::infinity();
  };
  // A stable sort keeps equal scores in base id order, and within a base in the order the
  // citations came.
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [&](const auto& a, const auto& b) { return rank(a) > rank(b); });
  if (result.hits.size() > top_k) result.hits.resize(top_k);
  for (const std::string& d : diagnostics) {
    if (result.diagnostics.size() == 4) break;
    result.diagnostics.push_back(d);
  }
  return result;
}

Status register_knowledge_search_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "knowledge_search", "knowledge_search_bases",
                                      knowledge_search,
                                      invoke::json_arg<KnowledgeSearchInput>("input"));
}

}  // namespace nuvra::commands::knowledge
