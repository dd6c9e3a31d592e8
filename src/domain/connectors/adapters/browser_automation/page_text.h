// A fetched body as readable text: the title, the main text without navigation and scripts,
// a window of it for paging, the parsed body of JSON answers, and the media the page shows.
// Fixed patterns only: no HTML parser, no scripts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::adapters::browser_automation {

// An error of the HTTP reader: "{code}: {message}", and whether the headless browser may try.
struct ReaderError {
  std::string message;
  std::string code;
  bool browser_fallback = false;
};

struct PageMediaCandidate {
  std::optional<std::string> alt;
  std::string kind;
  std::string url;
  friend bool operator==(const PageMediaCandidate&, const PageMediaCandidate&) = default;
};

struct ReaderPage {
  bool truncated = false;
  std::uint64_t next_offset = 0;
  std::string url;
  std::string content;
  std::vector<PageMediaCandidate> media;
  std::optional<std::string> title;
  std::optional<boost::json::value> json;
  std::uint64_t offset = 0;
  std::uint64_t total_chars = 0;
};

std::string decode_basic_entities(std::string_view text);
std::string normalize_whitespace(std::string_view text);
std::string html_fragment_to_text(std::string_view html);
ReaderPage make_reader_page(std::string url, std::optional<std::string> title,
                            std::string_view text, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> max_chars);
std::expected<ReaderPage, ReaderError> extract_page_text(std::string url,
                                                         std::string_view content_type,
                                                         std::string_view body,
                                                         std::optional<std::uint64_t> offset,
                                                         std::optional<std::uint64_t> max_chars);

// Media candidates of an HTML page: preview metadata first, then the body in order; at most
// 20. Never fails: a page URL that does not parse gives none.
std::vector<PageMediaCandidate> extract_page_media(std::string_view html,
                                                   std::string_view page_url);
std::optional<std::string> html_attribute(std::string_view tag, std::string_view name);
std::pair<std::string, double> parse_srcset_candidate(std::string_view entry);
std::string media_url_family_key(std::string_view url);
boost::json::value page_media_json(const std::vector<PageMediaCandidate>& media);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
