// What Nuvra Search remembers between runs, per scope (a project, or an organization): domain
// quality counters, the pages that answered a topic, and the latest dossier of each topic.
// Every read and write opens its own app.db connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_outcome.h"
#include "domain/nuvra_search/search_records.h"
#include "utils/error.h"

namespace nuvra::storage::search_corpus {

namespace ns = domain::nuvra_search;

// The corpus records of a run are the search feature's own.
using ns::CorpusContext;
using ns::CorpusScope;
using ns::ReusableDossier;

struct CorpusWriteInput {
  CorpusScope scope;
  std::string query, topic;
  std::vector<ns::NormalizedSearchResult> results;
  std::vector<ns::DomainQualityRecord> domain_quality;
  std::vector<ns::EvidenceCluster> clusters;
  ns::ContentDigest content_digest;
  ns::GroundingGate grounding_gate;
  std::vector<std::string> source_graph_refs;  // of the run's evidence layers
  std::string research_dossier_ref;            // of the run's evidence layers
};

// Adds "0055_nuvra_search_owned_core_projection", "0056_nuvra_search_domain_quality" and
// "0057_nuvra_search_corpus_scopes".
Status register_search_corpus_migrations();

CorpusScope resolve_corpus_scope(std::string_view request_scope_kind,
                                 std::string_view request_scope_id,
                                 const boost::json::value& action_input);
// Both scopes' rows; the project's dossier wins over the organization's.
Result<CorpusContext> read_search_corpus_context(std::string_view organization_id,
                                                 std::string_view topic,
                                                 const std::vector<std::string>& domains,
                                                 const std::optional<std::string>& project_id);
// One transaction: under the run's scope and, for a project, under its organization too.
Status write_search_corpus(const CorpusWriteInput& input);

// White space runs collapsed to one space and the ends trimmed; longer than `n` characters
// becomes its first n-3 characters and "...".
std::string bounded_text(std::string_view text, std::size_t n);
// A JSON array of strings, else an empty list.
std::vector<std::string> parse_text_list_json(std::string_view text);
std::string serialize_text_list_json(const std::vector<std::string>& list);
// prefix:kind:id:<first 16 hex digits of the key's SHA-256>.
std::string corpus_row_id(std::string_view prefix, std::string_view scope_kind,
                          std::string_view scope_id, std::string_view key);

}  // namespace nuvra::storage::search_corpus
