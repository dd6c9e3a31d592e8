/*
 * Sorts sources into kinds by host and URL, rates domains from stored rows and turns a search
 * result into a scored, flagged record. `assess_search_source` asks a classifier for the kind; the
 * default goes through `classify_source_type` and ends in `source_kind_by_domain` here. The kind
 * and flags it writes are plain strings that `is_research_grade_source` and
 * `is_primary_evidence_candidate` read back, so both sides must keep the same spelling. The host
 * tables are constants and no call leaves state behind.
 */
#include "domain/nuvra_search/source_signals.h"

#include <algorithm>
#include <cmath>

#include "domain/nuvra_search/source_urls.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

// Encyclopedias: compiled by others, so not evidence of their own.
constexpr std::string_view kEncyclopedias[] = {"baike.baidu.com", "wikipedia.org"};
constexpr std::string_view kSocial[] = {"linkedin.com", "twitter.com", "x.com"};
constexpr std::string_view kOfficial[] = {
    // national government suffixes
    "gov.cn", "gov.uk", "gov.au", "gc.ca", "go.jp", "go.kr",
    // intergovernmental organisations
    "un.org", "who.int", "imf.org", "worldbank.org", "oecd.org", "wto.org", "europa.eu",
    // exchange disclosure sites
    "sse.com.cn", "szse.cn", "cninfo.com.cn", "hkexnews.hk",
    // large technology companies and model makers
    "apple.com", "microsoft.com", "google.com", "amazon.com", "meta.com", "nvidia.com",
    "openai.com", "anthropic.com", "alibaba.com", "tencent.com", "baidu.com"};
// Research hosts outside the academic suffixes ".edu", ".edu.cn" and ".ac.cn", which are tested on
// their own.
constexpr std::string_view kResearch[] = {"arxiv.org", "nature.com",       "science.org",
                                          "nih.gov",   "ncbi.nlm.nih.gov", "cas.cn",
                                          "scidev.net"};
// Unlisted hosts can still count as media when their name contains "news".
constexpr std::string_view kMedia[] = {
    "reuters.com",       "apnews.com",      "bloomberg.com",   "bbc.com",
    "bbc.co.uk",         "cnn.com",         "nytimes.com",     "washingtonpost.com",
    "wsj.com",           "ft.com",          "theguardian.com", "economist.com",
    "cnbc.com",          "forbes.com",      "techcrunch.com",  "theverge.com",
    "wired.com",         "arstechnica.com", "engadget.com",    "axios.com",
    "npr.org",           "aljazeera.com",   "xinhuanet.com",   "people.com.cn",
    "chinadaily.com.cn", "caixin.com",      "thepaper.cn",     "36kr.com",
    "sina.com.cn",       "ifeng.com",       "jiemian.com",     "yicai.com",
    "scmp.com"};
constexpr std::string_view kDirectories[] = {
    // AI tool directories
    "futurepedia.io", "theresanaiforthat.com", "aitoolsdirectory.com", "toolify.ai",
    "producthunt.com", "aitools.fyi", "topai.tools", "futuretools.io", "insidr.ai",
    // a podcast directory, a news aggregator, search engines
    "listennotes.com", "feedly.com", "bing.com", "duckduckgo.com"};

std::string bare_host(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return ascii_lowercase(host);
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Both counts become doubles before the addition, so two large 32-bit counts cannot wrap around.
// With no counts the result is 0 instead of the NaN that 0 / 0 would give.
double ratio(std::uint32_t a, std::uint32_t b) {
  const double total = static_cast<double>(a) + static_cast<double>(b);
  return total == 0 ? 0.0 : static_cast<double>(a) / total;
}

}  // namespace

bool host_in_domain_list(std::string_view host, std::span<const std::string_view> list) {
  for (std::string_view d : list) {
    if (host == d) return true;
    // The length test comes first because it keeps the index of the preceding character in range.
    // That character must be a dot: "netflix.com" ends with "x.com", but an "i" stands before it,
    // so it is no match.
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_aggregator_domain(std::string_view host) {
  return host_in_domain_list(bare_host(host), kDirectories);
}

// The first matching rule wins, so the order of the tests is part of the result. Moving a broad
// rule up changes the kind and the prior of hosts that a narrower rule now catches.
std::optional<std::pair<std::string, double>> source_kind_by_domain(std::string_view host_in,
                                                                    std::string_view url_in) {
  const std::string host = bare_host(host_in);
  const std::string url = ascii_lowercase(url_in);
  const bool long_enough = host.size() >= 4;
  auto kind = [](std::string_view k, double prior) {
    return std::optional<std::pair<std::string, double>>(std::pair{std::string(k), prior});
  };
  // Comes before the official list, where "baidu.com" would otherwise claim "baike.baidu.com".
  if (host_in_domain_list(host, kEncyclopedias)) return kind("aggregator", 0);
  if (host_in_domain_list(host, kSocial)) return kind("forum", 0);
  // Documentation beats the owner's kind: "developer.apple.com" is docs at 0.25, although
  // "apple.com" is official at 0.35. A "/docs/" path has the same effect on any host that got this
  // far.
  if (host.starts_with("docs.") || host.starts_with("developer.") || has(host, "github.com") ||
      has(url, "/docs/")) {
    return kind("docs", 0.25);
  }
  if (host_in_domain_list(host, kOfficial)) return kind("official", 0.35);
  if (long_enough && host.ends_with(".gov")) return kind("official", 0.35);
  // The suffixes include their leading dot, so "mit.edu.cn" matches and a bare "edu.cn" does not.
  if (long_enough &&
      (host.ends_with(".edu") || host.ends_with(".edu.cn") || host.ends_with(".ac.cn"))) {
    return kind("research", 0.35);
  }
  if (host_in_domain_list(host, kResearch)) return kind("research", 0.35);
  if (is_aggregator_domain(host)) return kind("aggregator", 0);
  // From here on parts of a name are enough, so these looser tests follow the tables. A host
  // containing both "news" and "blog" ends as media because this line runs first.
  if (host_in_domain_list(host, kMedia) || has(host, "news")) return kind("media", 0.2);
  if (has(host, "reddit") || has(host, "forum") || has(host, "stackexchange")) {
    return kind("forum", 0);
  }
  if (has(host, "medium") || has(host, "substack") || has(host, "blog")) return kind("blog", 0);
  return std::nullopt;
}

// Authority, fetch success and dated pages weigh 0.65, 0.2 and 0.15, and a domain trusted by a
// user gets 0.1 on top. Authority 1 with 3 fetches out of 4, no date counts and one trust gives
// 0.65 + 0.15 + 0 + 0.1 = 0.9. Rows can raise `base` but not lower it.
double domain_quality_score(std::span<const DomainQualityRecord> rows, std::string_view domain,
                            double base) {
  double best = base;
  for (const DomainQualityRecord& r : rows) {
    if (r.domain != domain) continue;
    double score = r.authority_score * 0.65 +
                   ratio(r.fetch_success_count, r.fetch_failure_count) * 0.2 +
                   ratio(r.date_present_count, r.date_missing_count) * 0.15 +
                   (r.user_trusted_count > 0 ? 0.1 : 0.0);
    // The clamp below would let NaN through, so such a row is dropped first.
    if (std::isnan(score)) continue;
    score = std::clamp(score, 0.0, 1.0);
    best = std::max(best, score);
  }
  return best;
}

// Kind and flags must both pass. Flags such as "stale", "duplicate" and "syndicated" do not
// disqualify a source here.
bool is_research_grade_source(const SourceQualityScore& score, bool strict) {
  const std::string_view type = score.source_type;
  if (type != "docs" && type != "media" && type != "official" && type != "research") return false;
  for (const std::string& flag : score.quality_flags) {
    if (flag == "aggregator" || flag == "low_content" || flag == "fetch_failed") return false;
    if (strict && flag == "date_missing") return false;
  }
  return true;
}

bool is_primary_evidence_candidate(const SourceQualityScore& score, bool freshness_required) {
  // The limit is inclusive: 0.18 passes and 0.17 does not. A NaN match fails the comparison.
  return score.query_match_score >= 0.18 && is_research_grade_source(score, freshness_required);
}

// Keeps the order of first insertion and compares with case. Each call scans the whole list, which
// suits short lists.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  if (std::ranges::find(list, text) == list.end()) list.emplace_back(text);
}

bool source_kind_satisfies(std::string_view offered, std::string_view required) {
  return offered == required || (offered == "official" && required == "research");
}

std::optional<std::string> first_evidence_ref(std::span<const NormalizedSearchResult> results) {
  for (const NormalizedSearchResult& r : results) {
    // Trimming serves only the blank test; the reference is returned as stored, with any outer
    // spaces.
    if (!trim(r.evidence_ref).empty()) return r.evidence_ref;
  }
  return std::nullopt;
}

std::vector<std::string> source_graph_refs(std::span<const NormalizedSearchResult> results) {
  std::vector<std::string> out;
  out.reserve(results.size());
  for (const NormalizedSearchResult& r : results) out.push_back("source_graph:" + r.source_name);
  return out;
}

// Drops the prior and turns the "unknown" text back into an empty optional, the form a
// `SourceTypeClassifier` uses for no kind.
std::optional<std::string> known_source_type(std::string_view source_name, std::string_view url) {
  std::string kind = classify_source_type(source_name, url);
  if (kind == "unknown") return std::nullopt;
  return kind;
}

SourceQualityScore assess_search_source(const NormalizedSearchResult& item, bool freshness_required,
                                        const SourceTypeClassifier& classify) {
  const auto unit = [](double value) { return std::clamp(value, 0.0, 1.0); };
  SourceQualityScore out;
  out.evidence_ref = item.evidence_ref;
  out.source_type = classify(lowercase_unicode(item.source_name), lowercase_unicode(item.url))
                        .value_or("unknown");
  const RankingSignals& signals = item.ranking_signals;
  // The factor stretches small authority signals: 0.35 becomes 0.77, and anything above about
  // 0.455 reaches the cap of 1.
  out.authority_score = unit(signals.authority * 2.2);
  out.freshness_score = unit(signals.freshness);
  out.query_match_score = unit(signals.query_match);
  const bool aggregator = out.source_type == "aggregator";
  const bool duplicated = signals.duplicate_count > 0;
  // An aggregator gets 0.25 even when it is duplicated as well; the two reductions do not add up.
  out.originality_score = aggregator ? 0.25 : duplicated ? 0.35 : 1.0;

  std::vector<std::string>& flags = out.quality_flags;
  if (item.freshness == "stale") flags.emplace_back("stale");
  // A date from either the search result or the extracted page is enough, so this flag needs both
  // to be absent.
  if (!item.published_at && !(item.extracted && item.extracted->published_at)) {
    flags.emplace_back("date_missing");
    if (freshness_required) flags.emplace_back("fresh_source_missing");
  }
  if (duplicated) {
    flags.emplace_back("duplicate");
    flags.emplace_back("syndicated");
  }
  if (item.extracted && item.extracted->status == "failed") flags.emplace_back("fetch_failed");
  // Sizes are bytes, not characters: 40 Chinese characters of three bytes each already reach 120.
  const bool thin_preview =
      !item.extracted || !item.extracted->preview || trim(*item.extracted->preview).size() < 120;
  // Both texts must be thin. A snippet of 40 bytes, or a preview of 120, is enough to avoid the
  // flag.
  if (trim(item.snippet).size() <= 39 && thin_preview) flags.emplace_back("low_content");
  if (aggregator) {
    flags.emplace_back("aggregator");
    if (freshness_required) flags.emplace_back("fresh_source_secondary");
  }
  return out;
}

SourceQualityScore assess_search_source(const NormalizedSearchResult& result,
                                        const SearchPlan& plan) {
  return assess_search_source(result, plan.freshness_required);
}

}  // namespace nuvra::domain::nuvra_search
