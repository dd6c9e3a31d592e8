// Comparable sources: canonical URLs without tracking, publisher domains, domain patterns,
// short text keys, and the record a fetched page is read into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// Tracking pairs and the fragment dropped, a host repeated as the first path segment removed.
std::string canonical_url_form(std::string_view url);
// The host without "www.", or "web".
std::string publisher_domain(std::string_view url);
// "site:*.www.Example.COM/path" -> "example.com".
std::string normalize_domain(std::string_view pattern);
bool host_matches_domain(std::string_view host, std::string_view domain);
// A news aggregator's feed link that hides the article's address.
bool is_feed_wrapper_url(std::string_view url);
// The domain classifier over a result's publisher host and URL; "unknown" when it knows none.
std::string classify_source_type(std::string_view source_name, std::string_view url);

std::string ascii_word_text(std::string_view text);
std::string first_words_key(std::string_view text);
std::string search_topic_key(std::string_view query);
std::string collapse_whitespace(std::string_view text);
std::string slug_text(std::string_view text);
std::uint32_t token_estimate(std::string_view text);
std::string clip_page_text(std::string_view text);

ResearchPageExtraction extract_page(std::string_view body, std::string_view content_type);

}  // namespace nuvra::domain::nuvra_search
