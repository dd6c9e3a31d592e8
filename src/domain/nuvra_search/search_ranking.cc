// Search result normalisation and ranking.
#include "domain/nuvra_search/search_ranking.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "domain/nuvra_search/freshness.h"
#include "domain/nuvra_search/source_signals.h"
#include "domain/nuvra_search/source_urls.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace sh = shared_helpers;

// Turns raw provider hits into a ranked, numbered list and later folds page contents into it. For
// each hit, normalize_search_hits settles the address, source and domain filters, cleans the text,
// tests relevance against the query tokens and fills the signals that result_rank_score adds up.
// Sorting, spreading over sites, numbering and the cut then follow in that order, each relying on
// the one before. attach_extracted_pages runs on the finished list, addresses results by position
// and refreshes signals without sorting again.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Kana lie outside these ranges, so in query_token_set they end a run and form no pairs, though
// is_relevant_to_query does accept them.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

// The pieces between characters that are not ASCII letters or digits, lower-cased.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Strips every trailing "s", so "cars" becomes "car" and "class" becomes "cla". The stems need not
// be real words, because query and text go through the same steps. The sorted, duplicate-free
// result is what the binary search and the word count in is_relevant_to_query depend on.
std::vector<std::string> sorted_singular_words(std::string_view text) {
  std::vector<std::string> words = ascii_words(text);
  for (std::string& w : words) {
    while (w.ends_with('s')) w.pop_back();
  }
  // A word made only of "s" is empty by now and would otherwise count as a word of the query.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Size is in bytes. A pair of CJK ideographs takes at least six, so such tokens are looked up as
// substrings, not as whole words.
bool is_short_ascii_token(std::string_view token) {
  return token.size() <= 2 && std::all_of(token.begin(), token.end(), [](char c) {
           return is_ascii_alnum(static_cast<unsigned char>(c));
         });
}

double freshness_signal(std::string_view freshness) {
  if (freshness == "fresh") return 1.0;
  if (freshness == "dated") return 0.4;
  return 0.0;
}

// Added to the score unweighted. When freshness is required the gap between docs and an aggregator
// grows from 0.70 to 1.00, that is 0.35 against -0.65.
double source_type_bonus(std::string_view type, bool freshness_required) {
  if (type == "docs" || type == "official" || type == "research") return 0.35;
  if (type == "media") return 0.25;
  if (type == "blog" || type == "forum") return freshness_required ? -0.15 : -0.05;
  if (type == "aggregator") return freshness_required ? -0.65 : -0.35;
  return 0.0;
}

std::string without_spaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// An empty string is contained in every other, so callers must rule out empty arguments first, as
// clean_title does.
bool either_contains(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// The title without trailing segments that only name the site or a section of it.
std::string clean_title(std::string_view raw, std::string_view source_name) {
  std::string title = collapse_whitespace(raw);
  if (title.empty()) return title;
  // Whitespace is required on both sides of the mark, so a hyphenated word such as "long-term" is
  // not split. The outer group is what hands the matched separator to `match`.
  static const RE2 separator(R"((\s+(?:[-|–—])\s+))");
  std::vector<std::string> segments;
  // `rest`, `match` and `start` all point into `title`, which must stay unchanged until the last
  // segment has been copied.
  re2::StringPiece rest(title);
  const char* start = rest.data();
  re2::StringPiece match;
  while (RE2::FindAndConsume(&rest, separator, &match)) {
    // The segment runs from the end of the previous separator to the start of this one. In "Rain
    // returns - Example News" the match is " - ", the first segment is "Rain returns", and `start`
    // moves on to "Example News".
    segments.emplace_back(start, static_cast<std::size_t>(match.data() - start));
    start = rest.data();
  }
  segments.emplace_back(start, static_cast<std::size_t>(title.data() + title.size() - start));
  const std::string key = sh::registrable_domain_of_host(source_name);
  const std::string site = ascii_word_text(std::string_view(key).substr(0, key.find('.')));
  static constexpr std::string_view kSectionWords[] = {"news",    "blog",     "blogs",
                                                       "ai news", "podcast",  "podcasts"};
  // Works from the end and stops at the first segment that names neither the site nor a section.
  // The last remaining segment is kept even if it matches, so a title that is just the site's name
  // survives.
  while (segments.size() > 1) {
    const std::string last = ascii_word_text(segments.back());
    bool drop = false;
    if (!last.empty() && !site.empty()) {
      // The second comparison ignores spaces, so "open ai" matches a site called "openai".
      drop = either_contains(last, site) || either_contains(without_spaces(last),
                                                            without_spaces(site));
    }
    if (!drop) {
      drop = std::find(std::begin(kSectionWords), std::end(kSectionWords), last) !=
             std::end(kSectionWords);
    }
    if (!drop) break;
    segments.pop_back();
  }
  // Segments are rejoined with " - " whatever mark stood there, so "A | B" comes back as "A - B".
  std::string out;
  for (const std::string& segment : segments) {
    if (!out.empty()) out += " - ";
    out += segment;
  }
  return out;
}

std::string clean_snippet(std::string_view snippet) {
  std::string text(snippet);
  const RE2 address(R"(https?://\S+)");
  // A space takes the address's place so that the words around it do not run together; the
  // collapse then removes any surplus.
  if (address.ok()) RE2::GlobalReplace(&text, address, " ");
  return collapse_whitespace(text);
}

// An address that cannot be parsed is not treated as a front page, so the hit is kept. An empty
// path counts as one, and so does "/?p=1", because the query string is not part of the path.
bool is_front_page(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string_view path = parsed->encoded_path();
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

// The first match wins: a .pdf ending beats a date, and a provider's date beats the plan. The
// provider's own "type" is consulted only if the plan does not ask for news.
std::string content_type_of(const std::string& url, const SearchHit& hit, const SearchPlan& plan) {
  if (ascii_lowercase(url).ends_with(".pdf")) return "pdf";
  if (hit.published_at) return "news";
  if (std::find(plan.content_types.begin(), plan.content_types.end(), "news") !=
      plan.content_types.end()) {
    return "news";
  }
  if (const boost::json::object* o = hit.metadata.if_object()) {
    if (const boost::json::value* type = o->if_contains("type")) {
      return type->is_string() ? std::string(type->get_string()) : std::string("web");
    }
  }
  return "web";
}

// The publisher named in the metadata takes precedence over the hit's address, which may belong to
// another site. The answer "web" is treated as no name and falls through to the address.
std::string source_name_of(const SearchHit& hit, const std::string& url) {
  if (const boost::json::object* o = hit.metadata.if_object()) {
    if (const boost::json::value* publisher = o->if_contains("publisherUrl");
        publisher && publisher->is_string()) {
      std::string name = publisher_domain(publisher->get_string());
      if (name != "web") return name;
    }
  }
  return publisher_domain(url);
}

// No patterns means no match, which is why the include list is tested for emptiness before this is
// called.
bool matches_any(const std::string& domain, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return host_matches_domain(domain, normalize_domain(pattern));
  });
}

// Different sites first: up to `slots` results of distinct sites that are not weak sources,
// the rest after them, both in ranked order.
void spread_sources(std::vector<NormalizedSearchResult>& results, std::size_t slots) {
  std::set<std::string> sites;
  std::vector<NormalizedSearchResult> chosen, deferred;
  for (NormalizedSearchResult& r : results) {
    // Once the slots are full, later results pass unchecked and land ahead of the deferred ones.
    // With two slots and ranked results a1, a2, b1, c1 from sites a, b and c, none of them weak,
    // the order becomes a1, b1, c1, a2.
    if (chosen.size() >= slots) {
      chosen.push_back(std::move(r));
      continue;
    }
    // The key is copied out before `r` is moved, so it is still valid for the insertion below.
    const std::string key = sh::registrable_domain_of_host(r.source_name);
    const bool weak = r.source_type == "blog" || r.source_type == "forum" ||
                      r.source_type == "unknown" || r.source_type == "aggregator";
    if (sites.contains(key) || weak) {
      deferred.push_back(std::move(r));
    } else {
      sites.insert(key);
      chosen.push_back(std::move(r));
    }
  }
  results = std::move(chosen);
  for (NormalizedSearchResult& r : deferred) results.push_back(std::move(r));
}

}  // namespace

std::set<std::string> query_token_set(std::string_view text) {
  std::set<std::string> tokens;
  std::string word;
  std::vector<char32_t> cjk;
  const auto end_word = [&] {
    if (word.size() >= 2) tokens.insert(ascii_lowercase(word));
    word.clear();
  };
  const auto end_cjk = [&] {
    // Pairs overlap: "天气预报" gives "天气", "气预" and "预报". The size test keeps a lone ideograph from
    // producing anything.
    for (std::size_t i = 0; cjk.size() >= 2 && i + 1 < cjk.size(); ++i) {
      std::string pair;
      append_utf8(pair, cjk[i]);
      append_utf8(pair, cjk[i + 1]);
      tokens.insert(std::move(pair));
    }
    cjk.clear();
  };
  // next_utf8_scalar moves `i` forward, so the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_ascii_alnum(c)) {
      // A change of script ends the other run without needing a space, so "AI天气" yields "ai" and
      // "天气".
      end_cjk();
      word.push_back(static_cast<char>(c));
    } else if (is_cjk_ideograph(c)) {
      end_word();
      cjk.push_back(c);
    } else {
      end_word();
      end_cjk();
    }
  }
  // Text that ends inside a word or a run still has it pending here.
  end_word();
  end_cjk();
  return tokens;
}

std::pair<double, std::size_t> query_match_ratio(const std::set<std::string>& tokens,
                                                 std::string_view text) {
  // Also prevents the division by zero below.
  if (tokens.empty()) return {0.0, 0};
  const std::string lower = ascii_lowercase(text);
  const std::vector<std::string> words = ascii_words(lower);
  std::size_t count = 0;
  for (const std::string& token : tokens) {
    // With the tokens "ai" and "weather", the text "Weather in Spain" scores 0.5 with a count of
    // 1: the "ai" inside "spain" is not a whole word. Longer tokens may match inside a word.
    const bool found = is_short_ascii_token(token)
                           ? std::find(words.begin(), words.end(), token) != words.end()
                           : lower.find(token) != std::string::npos;
    if (found) ++count;
  }
  return {static_cast<double>(count) / static_cast<double>(tokens.size()), count};
}

bool is_relevant_to_query(std::string_view query, std::string_view text) {
  for (std::size_t i = 0; i < query.size();) {
    const char32_t c = next_utf8_scalar(query, i);
    // One such character anywhere in the query is enough to accept the text, before any words are
    // counted.
    if (c >= 0x3040 && c <= 0x9FFF) return true;
  }
  const std::vector<std::string> wanted = sorted_singular_words(query);
  if (wanted.size() <= 3) return true;
  const std::vector<std::string> have = sorted_singular_words(text);
  std::size_t shared = 0;
  for (const std::string& w : wanted) {
    if (std::binary_search(have.begin(), have.end(), w)) ++shared;
  }
  // "best hiking boots for winter" has five distinct words; "Winter boot sale" shares "boot" and
  // "winter" and passes. Small words such as "for" count like the others.
  return shared >= 2;
}

// Research mode halves the provider's score and doubles the query match. With authority 0.5,
// provider score 0.8, match 0.5, freshness 0.4 and type docs, and freshness not required, it gives
// 0.5 + 0.4 + 1.0 + 0.24 + 0.35 = 2.49, against 2.39 in quick mode.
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
    std::span<const SearchHit> hits, std::span<const DomainQualityRecord> domain_quality,
    Timestamp now) {
  const std::set<std::string> tokens = query_token_set(request.query);
  std::set<std::string> seen_urls, seen_titles;
  std::uint64_t duplicates = 0;
  std::vector<NormalizedSearchResult> results;
  for (const SearchHit& hit : hits) {
    const std::string url = canonical_url_form(hit.url);
    // The first hit for an address wins, and the address is remembered before the filters run, so
    // a repeat is dropped even if the first hit is rejected later. Hits without a usable address
    // are counted as duplicates too.
    if (url.empty() || !seen_urls.insert(url).second) {
      ++duplicates;
      continue;
    }
    const std::string source_name = source_name_of(hit, url);
    if (const std::string domain = normalize_domain(source_name); !domain.empty()) {
      // Exclusion is tested first, so a domain on both lists is dropped.
      if (matches_any(domain, request.exclude_domains)) continue;
      if (!request.include_domains.empty() && !matches_any(domain, request.include_domains)) {
        continue;
      }
    }
    const std::string title = clean_title(hit.title, source_name);
    const std::string snippet = clean_snippet(hit.snippet);
    // The source name is part of the key, so the same headline from two different sites is kept
    // twice. Untitled hits are never folded here.
    if (!title.empty() && !seen_titles.insert(source_name + ":" + first_words_key(title)).second) {
      ++duplicates;
      continue;
    }
    // A site's front page is no dated article.
    if (plan.freshness_required && is_front_page(url)) continue;
    // The provider's date takes precedence; the title and snippet are searched only when it gave
    // none.
    std::optional<std::string> published =
        hit.published_at ? hit.published_at : published_date_from_text(title, snippet);
    std::string content_type = content_type_of(url, hit, plan);
    std::string freshness =
        freshness_status(published, plan.recency_days, plan.freshness_required, now);
    const std::string text = title + " " + snippet;
    const double match = query_match_ratio(tokens, text).first;
    // A query without tokens, such as bare punctuation, filters nothing. Otherwise a hit needs at
    // least one token and must pass the stricter word test as well.
    if (!tokens.empty() && (match == 0 || !is_relevant_to_query(request.query, text))) continue;

    NormalizedSearchResult r;
    r.title = title;
    r.url = url;
    r.snippet = snippet;
    r.source_name = source_name;
    r.provider = hit.source ? *hit.source : std::string(provider_id);
    r.freshness = std::move(freshness);
    r.content_type = std::move(content_type);
    r.language = request.language ? request.language : std::optional<std::string>(plan.language);
    r.published_at = std::move(published);
    r.organization = source_name;
    double prior = 0;
    if (auto kind = source_kind_by_domain(ascii_lowercase(publisher_domain(url)), url)) {
      prior = kind->second;
    }
    const double quality = domain_quality_score(domain_quality, source_name, 0);
    r.ranking_signals.query_match = match;
    r.ranking_signals.freshness = freshness_signal(r.freshness);
    // The better of the domain's built-in value and its recorded quality counts. A NaN quality is
    // ignored, since NaN would make the scores impossible to order.
    r.ranking_signals.authority = std::isnan(quality) ? prior : std::max(prior, quality);
    // A missing score counts as 0 and a score of 7.5 as 1, so a provider with a wider scale cannot
    // swamp the other signals.
    r.ranking_signals.provider_score = std::clamp(hit.score.value_or(0.0), 0.0, 1.0);
    r.source_type = classify_source_type(r.source_name, r.url);
    results.push_back(std::move(r));
  }

  // The sort is stable, so results equal in both score and title keep the provider's order.
  std::stable_sort(results.begin(), results.end(),
                   [&](const NormalizedSearchResult& a, const NormalizedSearchResult& b) {
                     const double sa = result_rank_score(a, plan);
                     const double sb = result_rank_score(b, plan);
                     if (sa > sb) return true;
                     if (sa < sb) return false;
                     return a.title < b.title;  // equal or not comparable
                   });
  if (plan.search_mode != "quick" && results.size() > 2) {
    // The number of slots is at most 6 and never more than the results at hand. Ten results with
    // max_results 8 give 6 slots; with max_results 1 they give 3.
    spread_sources(results, std::min<std::size_t>(
                                {6, results.size(), std::max<std::size_t>(request.max_results, 3)}));
  }
  // Numbering follows the final order and starts at 1, whereas attach_extracted_pages counts
  // positions from 0. It must come after the spreading, or ranks and ids would no longer match the
  // places.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    results[i].rank = static_cast<std::uint32_t>(i + 1);
    results[i].id = "result-" + n;
    results[i].evidence_ref = "search_result:" + std::string(provider_id) + ":" + n;
  }
  // Set only now because the front result is not known before sorting and spreading. With no
  // results the count is lost.
  if (!results.empty()) results.front().ranking_signals.duplicate_count = duplicates;
  // Cutting last lets the spreading lift a result from another site into the places that are kept.
  if (results.size() > request.max_results) results.resize(request.max_results);
  return results;
}

void attach_extracted_pages(std::vector<NormalizedSearchResult>& results, const SearchPlan& plan,
                            std::span<const std::pair<std::size_t, ExtractedPage>> pages,
                            Timestamp now) {
  for (const auto& [position, page] : pages) {
    if (position >= results.size()) continue;
    NormalizedSearchResult& r = results[position];
    // A page's date only fills a gap, and it must be in place before the freshness is computed
    // again below.
    if (!r.published_at) r.published_at = page.published_at;
    r.freshness = freshness_status(r.published_at, plan.recency_days, plan.freshness_required, now);
    r.ranking_signals.freshness = freshness_signal(r.freshness);
    // The snippet prefers the page's description, while the evidence preview further down prefers
    // its preview text.
    if (r.snippet.empty()) r.snippet = page.description.value_or(page.preview.value_or(""));
    if (!r.author) r.author = page.author;
    // Unlike the author and the snippet, the organization is overwritten, so the site's own name
    // replaces the source name set during ranking.
    if (page.site_name && !is_blank(*page.site_name)) r.organization = page.site_name;
    if (!r.evidence_preview) {
      const std::optional<std::string>& text = page.preview ? page.preview : page.description;
      if (text && !is_blank(*text)) r.evidence_preview = text;
    }
    r.extracted = page;
  }
}

}  // namespace nuvra::domain::nuvra_search
