/*
 * Turns the raw hits of one provider into a cleaned, filtered and ranked result list, and later
 * fills that list with data from fetched pages. normalize_search_hits takes the hits through URL,
 * domain, title and relevance checks, then scores, sorts, spreads over sites, numbers and cuts, in
 * that order. The query is tokenised once and its tokens are matched against title and snippet.
 * attach_extracted_pages finds its targets by position, so it needs the list in the order it was
 * returned; it updates the freshness signal but leaves rank and order alone.
 */
#include "domain/nuvra_search/result_ranking.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/nuvra_search/freshness.h"
#include "domain/nuvra_search/source_signals.h"
#include "domain/nuvra_search/source_urls.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// Pieces of the lower-cased text between characters that are not ASCII letters or digits.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (ascii_alnum(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Space is required on both sides, so the hyphen in a word such as follow-up does not split a
// title.
const re2::RE2& title_separator() {
  static const re2::RE2 pattern(R"([\s\p{Z}]+(?:[-|–—])[\s\p{Z}]+)");
  return pattern;
}

// Returns at least one segment, the whole title when nothing matches or the pattern did not
// compile; clean_title relies on that when it takes the last one.
std::vector<std::string> split_title(const std::string& title) {
  std::vector<std::string> segments;
  re2::StringPiece rest(title);
  re2::StringPiece match;
  while (title_separator().ok() &&
         title_separator().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &match, 1)) {
    segments.emplace_back(rest.data(), static_cast<std::size_t>(match.data() - rest.data()));
    rest.remove_prefix(static_cast<std::size_t>(match.data() + match.size() - rest.data()));
  }
  segments.emplace_back(rest.data(), rest.size());
  return segments;
}

bool is_section_word(std::string_view w) {
  return w == "news" || w == "blog" || w == "blogs" || w == "ai news" || w == "podcast" ||
         w == "podcasts";
}

std::string site_name_of(std::string_view source_name) {
  const std::string key = shared_helpers::registrable_domain_of_host(source_name);
  return ascii_word_text(std::string_view(key).substr(0, key.find('.')));
}

// Drops trailing segments that name the site or a section, and keeps the first whatever it says.
// With the site name example, "solar prices | news - example" loses example, then news, and solar
// prices is left. It stops at the first segment that fits neither, and joins what remains with
// hyphens.
std::string clean_title(std::string_view raw, std::string_view source_name) {
  const std::string collapsed = collapse_whitespace(raw);
  if (collapsed.empty()) return collapsed;
  std::vector<std::string> segments = split_title(collapsed);
  const std::string site = site_name_of(source_name);
  while (segments.size() > 1) {
    const std::string w = ascii_word_text(segments.back());
    bool dropped = false;
    // An empty string is found in every string, so without this test a segment or site with no
    // word text would match at once.
    if (!w.empty() && !site.empty()) {
      const std::string a = without_spaces(w), b = without_spaces(site);
      dropped = contains(w, site) || contains(site, w) || contains(a, b) || contains(b, a);
    }
    if (!dropped) dropped = is_section_word(w);
    if (!dropped) break;
    segments.pop_back();
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += " - ";
    out += segments[i];
  }
  return out;
}

std::string clean_snippet(std::string_view raw) {
  std::string text(raw);
  // Compiled for each hit, as it always was; a pattern that fails leaves the text as it is.
  const re2::RE2 address(R"(https?://[^\s\p{Z}]+)");
  if (address.ok()) re2::RE2::GlobalReplace(&text, address, " ");
  return collapse_whitespace(text);
}

// True for an empty path or one of slashes alone, whatever the query string holds. A URL that does
// not parse counts as an inner page.
bool is_front_page(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string_view path = parsed->encoded_path();
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

// The order decides: a .pdf ending beats a date, the provider's date beats the plan, and the hit's
// own type comes last. A .pdf followed by a query string is not recognised as one.
std::string content_type_of(const std::string& url, const SearchHit& hit,
                            const SearchPlan& plan) {
  if (ascii_lowercase(url).ends_with(".pdf")) return "pdf";
  if (hit.published_at) return "news";
  if (std::find(plan.content_types.begin(), plan.content_types.end(), "news") !=
      plan.content_types.end()) {
    return "news";
  }
  if (const boost::json::object* meta = hit.metadata.if_object()) {
    if (const boost::json::value* type = meta->if_contains("type")) {
      return type->is_string() ? std::string(type->get_string()) : "web";
    }
  }
  return "web";
}

double freshness_signal(std::string_view freshness) {
  if (freshness == "fresh") return 1.0;
  if (freshness == "dated") return 0.4;
  return 0.0;
}

std::string source_name_of(const SearchHit& hit, const std::string& url) {
  if (const boost::json::object* meta = hit.metadata.if_object()) {
    if (const boost::json::value* publisher = meta->if_contains("publisherUrl");
        publisher != nullptr && publisher->is_string()) {
      std::string name = publisher_domain(publisher->get_string());
      if (name != "web") return name;
    }
  }
  return publisher_domain(url);
}

// Exclusion is tested first, so a domain on both lists is rejected. A name that normalizes to
// nothing passes, even with an include list.
bool passes_domain_filters(const SearchRequest& request, std::string_view source_name) {
  const std::string d = normalize_domain(source_name);
  if (d.empty()) return true;
  auto matches = [&](const std::string& e) { return host_matches_domain(d, normalize_domain(e)); };
  if (std::any_of(request.exclude_domains.begin(), request.exclude_domains.end(), matches)) {
    return false;
  }
  return request.include_domains.empty() ||
         std::any_of(request.include_domains.begin(), request.include_domains.end(), matches);
}

double source_type_bonus(std::string_view type, bool freshness_required) {
  if (type == "docs" || type == "official" || type == "research") return 0.35;
  if (type == "media") return 0.25;
  if (type == "blog" || type == "forum") return freshness_required ? -0.15 : -0.05;
  if (type == "aggregator") return freshness_required ? -0.65 : -0.35;
  return 0;
}

bool is_weak_source(std::string_view type) {
  return type == "blog" || type == "forum" || type == "unknown" || type == "aggregator";
}

// Gives the leading slots to different sites with stronger source types. With max_results 3 and
// the sorted list A1, A2, B1, C1 (a blog), D1, the slots go to A1, B1 and D1, and A2 and C1
// follow. Once the slots are full, later results pass straight through and the deferred ones go
// behind them, where the final cut may remove them.
void spread_over_sites(std::vector<NormalizedSearchResult>& results, const SearchPlan& plan,
                       std::uint32_t max_results) {
  if (plan.search_mode == "quick" || results.size() <= 2) return;
  // At least 3 and at most 6, but no more than there are results: for 20 results, max_results 1
  // gives 3 and 10 gives 6.
  const std::size_t slots =
      std::min<std::size_t>({6, results.size(), std::max<std::size_t>(max_results, 3)});
  std::set<std::string> sites;
  std::vector<NormalizedSearchResult> chosen, deferred;
  for (NormalizedSearchResult& r : results) {
    if (chosen.size() >= slots) {
      chosen.push_back(std::move(r));
      continue;
    }
    std::string site = shared_helpers::registrable_domain_of_host(r.source_name);
    // A weak result does not claim its site, so a stronger one from the same site can still take a
    // slot.
    if (sites.contains(site) || is_weak_source(r.source_type)) {
      deferred.push_back(std::move(r));
    } else {
      sites.insert(std::move(site));
      chosen.push_back(std::move(r));
    }
  }
  for (NormalizedSearchResult& r : deferred) chosen.push_back(std::move(r));
  results = std::move(chosen);
}

}  // namespace

std::set<std::string> query_token_set(std::string_view text) {
  std::set<std::string> tokens;
  std::string word;
  std::vector<char32_t> run;
  auto end_word = [&] {
    if (word.size() >= 2) tokens.insert(ascii_lowercase(word));
    word.clear();
  };
  // Ideographs have no spaces between words, so a run becomes overlapping pairs: 太阳能 gives 太阳 and
  // 阳能. A lone ideograph gives no token.
  auto end_run = [&] {
    if (run.size() >= 2) {
      for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        std::string pair;
        append_utf8(pair, run[i]);
        append_utf8(pair, run[i + 1]);
        tokens.insert(std::move(pair));
      }
    }
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (ascii_alnum(c)) {
      end_run();
      word += static_cast<char>(c);
    } else if (is_cjk(c)) {
      end_word();
      run.push_back(c);
    } else {
      end_word();
      end_run();
    }
  }
  end_word();
  end_run();
  return tokens;
}

// Tokens must be lower-cased, as query_token_set leaves them, because the text is. With ai, solar
// and price against "Solar prices said", solar and price are found and ai is not, which gives 2/3
// and 2.
std::pair<double, std::size_t> query_match_ratio(const std::set<std::string>& tokens,
                                                 std::string_view text) {
  if (tokens.empty()) return {0.0, 0};
  const std::string lower = lowercase_unicode(text);
  const std::vector<std::string> words = ascii_words(lower);
  std::size_t count = 0;
  for (const std::string& token : tokens) {
    // Two-letter tokens must equal a whole word, or ai would be found in said; longer ones may sit
    // inside a word. An ideograph pair takes six bytes, so it is never short.
    const bool short_ascii = token.size() <= 2 && std::all_of(token.begin(), token.end(), [](char c) {
                               return ascii_alnum(static_cast<unsigned char>(c));
                             });
    const bool found = short_ascii ? std::find(words.begin(), words.end(), token) != words.end()
                                   : contains(lower, token);
    if (found) ++count;
  }
  return {static_cast<double>(count) / static_cast<double>(tokens.size()), count};
}

bool is_relevant_to_query(std::string_view query, std::string_view text) {
  for (std::size_t i = 0; i < query.size();) {
    const char32_t c = next_utf8_scalar(query, i);
    // ascii_words would lose these characters, so the word test below could not judge such a
    // query. The range takes in kana, unlike is_cjk.
    if (c >= 0x3040 && c <= 0x9FFF) return true;
  }
  auto words_of = [](std::string_view s) {
    std::vector<std::string> out = ascii_words(s);
    // Stripping each trailing s brings price and prices together. The word glass becomes gla, but
    // on both sides, so it still matches itself.
    for (std::string& w : out) {
      while (!w.empty() && w.back() == 's') w.pop_back();
    }
    std::erase_if(out, [](const std::string& w) { return w.empty(); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const std::vector<std::string> wanted = words_of(query);
  // Four or more distinct words need two in common: "best solar panel prices" against "solar news"
  // shares one and fails.
  if (wanted.size() <= 3) return true;
  const std::vector<std::string> present = words_of(text);
  std::size_t shared = 0;
  for (const std::string& w : wanted) {
    if (std::binary_search(present.begin(), present.end(), w)) ++shared;
  }
  return shared >= 2;
}

// Research mode doubles the query match and halves the provider's score. With authority 0.8,
// provider score 0.6, match 0.5, freshness 0.4 that is not required, and type docs, it gives 0.8 +
// 0.3 + 1.0 + 0.24 + 0.35 = 2.69; another mode gives 2.49.
double result_rank_score(const NormalizedSearchResult& result, const SearchPlan& plan) {
  const RankingSignals& s = result.ranking_signals;
  const bool research = plan.search_mode == "research";
  const double ws = research ? 0.5 : 1.0;
  const double wq = research ? 2.0 : 1.0;
  const double wf = plan.freshness_required ? 2.0 : 0.6;
  return s.authority + s.provider_score * ws + s.query_match * wq + s.freshness * wf +
         source_type_bonus(result.source_type, plan.freshness_required);
}

std::vector<NormalizedSearchResult> normalize_search_hits(
    const SearchRequest& request, const SearchPlan& plan, std::string_view provider_id,
    std::span<const SearchHit> hits, std::span<const DomainQualityRecord> domain_quality) {
  const std::set<std::string> tokens = query_token_set(request.query);
  std::set<std::string> seen_urls, seen_titles;
  std::uint64_t duplicates = 0;
  std::vector<NormalizedSearchResult> results;
  for (const SearchHit& hit : hits) {
    std::string url = canonical_url_form(hit.url);
    // Empty URLs are counted with the duplicates. The URL is recorded before the later checks, so
    // a hit they drop still blocks a repeat of it.
    if (url.empty() || !seen_urls.insert(url).second) {
      ++duplicates;
      continue;
    }
    const std::string source_name = source_name_of(hit, url);
    if (!passes_domain_filters(request, source_name)) continue;
    std::string title = clean_title(hit.title, source_name);
    std::string snippet = clean_snippet(hit.snippet);
    // The source is part of the key, so the same headline from two publishers is kept twice.
    if (!title.empty() && !seen_titles.insert(source_name + ":" + first_words_key(title)).second) {
      ++duplicates;
      continue;
    }
    if (plan.freshness_required && is_front_page(url)) continue;
    std::optional<std::string> published_at =
        hit.published_at ? hit.published_at : published_date_from_text(title, snippet);
    // Looks at the provider's date only, so one found in the text does not make the hit news.
    std::string content_type = content_type_of(url, hit, plan);
    std::string freshness =
        freshness_status(published_at, plan.recency_days, plan.freshness_required, nuvra::now());
    const std::string text = title + " " + snippet;
    const double query_match = query_match_ratio(tokens, text).first;
    if (!tokens.empty() && (query_match == 0 || !is_relevant_to_query(request.query, text))) {
      continue;
    }
    RankingSignals signals;
    signals.query_match = query_match;
    signals.freshness = freshness_signal(freshness);
    const auto kind = source_kind_by_domain(ascii_lowercase(publisher_domain(url)), url);
    const double prior = kind ? kind->second : 0.0;
    const double learnt = domain_quality_score(domain_quality, source_name, 0);
    signals.authority = std::isnan(learnt) ? prior : std::max(prior, learnt);
    signals.provider_score = std::clamp(hit.score.value_or(0.0), 0.0, 1.0);

    NormalizedSearchResult r;
    r.title = std::move(title);
    r.url = std::move(url);
    r.snippet = std::move(snippet);
    r.source_name = source_name;
    r.provider = hit.source ? *hit.source : std::string(provider_id);
    r.freshness = std::move(freshness);
    r.content_type = std::move(content_type);
    r.language = request.language ? request.language : std::optional<std::string>(plan.language);
    r.published_at = std::move(published_at);
    r.organization = source_name;
    r.ranking_signals = signals;
    // Reads the fields of r because url was moved away above, and must run before scoring, which
    // uses the type.
    r.source_type = classify_source_type(r.source_name, r.url);
    results.push_back(std::move(r));
  }
  std::vector<double> scores;
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    order[i] = i;
    scores.push_back(result_rank_score(results[i], plan));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (scores[a] > scores[b]) return true;
    if (scores[a] < scores[b]) return false;
    return results[a].title < results[b].title;
  });
  std::vector<NormalizedSearchResult> sorted;
  sorted.reserve(results.size());
  for (std::size_t i : order) sorted.push_back(std::move(results[i]));
  // Spreading comes before numbering, so rank, id and evidence_ref follow the final order; the cut
  // comes last, so results below it can still move up.
  spread_over_sites(sorted, plan, request.max_results);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    sorted[i].rank = static_cast<std::uint32_t>(i + 1);
    sorted[i].id = "result-" + n;
    sorted[i].evidence_ref = "search_result:" + std::string(provider_id) + ":" + n;
  }
  // The total for the whole call is put on the first result alone.
  if (!sorted.empty()) sorted.front().ranking_signals.duplicate_count = duplicates;
  if (sorted.size() > request.max_results) sorted.resize(request.max_results);
  return sorted;
}

// Positions are zero-based, so position 0 is rank 1. The result's own date, snippet, author and
// preview win over the page's, which just fill gaps; a site name that is not blank replaces
// organization.
void attach_extracted_pages(std::vector<NormalizedSearchResult>& results, const SearchPlan& plan,
                            std::span<const std::pair<std::size_t, ExtractedPage>> pages) {
  for (const auto& [position, page] : pages) {
    if (position >= results.size()) continue;
    NormalizedSearchResult& r = results[position];
    // The date must be filled in first, since the freshness is worked out from it.
    if (!r.published_at) r.published_at = page.published_at;
    r.freshness =
        freshness_status(r.published_at, plan.recency_days, plan.freshness_required, nuvra::now());
    r.ranking_signals.freshness = freshness_signal(r.freshness);
    if (r.snippet.empty()) r.snippet = page.description.value_or(page.preview.value_or(""));
    if (!r.author) r.author = page.author;
    if (page.site_name && !is_blank(*page.site_name)) r.organization = page.site_name;
    if (!r.evidence_preview) {
      std::optional<std::string> preview = page.preview ? page.preview : page.description;
      if (preview && !is_blank(*preview)) r.evidence_preview = std::move(preview);
    }
    r.extracted = page;
  }
}

}  // namespace nuvra::domain::nuvra_search
