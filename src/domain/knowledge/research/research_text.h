// Small pure helpers the research code shares: readers of a field from candidate keys, script
// detection, slugs, HTML escaping, excerpts, source captions and stable source ids, sets over
// evidence entries, the normalisation of one key finding, and the dossier defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::knowledge::research {

// A character from U+4E00 to U+9FFF.
bool contains_cjk(std::string_view text);

// The first of `names` that is a string member of the object decides: its trimmed text, none
// when blank. Members that are not strings are passed over.
std::optional<std::string> json_first_string_field(const boost::json::value& value,
                                                   std::initializer_list<std::string_view> names);
// The first of `names` that is a list member: its string elements trimmed, blank ones left out.
std::vector<std::string> json_first_array_field(const boost::json::value& value,
                                                std::initializer_list<std::string_view> names);
// The first key holding a non-negative integer decides; 2^32 and above is none.
std::optional<std::uint32_t> json_first_u32_field(const boost::json::value& value,
                                                  std::string_view first, std::string_view second);
std::optional<bool> json_first_bool_field(const boost::json::value& value, std::string_view first,
                                          std::string_view second);
// A copy of the array member, or an empty array.
boost::json::array json_list_field(const boost::json::value& value, std::string_view name);

// ASCII letters lower-cased, digits kept, everything else a separator; the first eight words
// joined by "-".
std::string research_slug(std::string_view text);
std::string html_escape(std::string_view text);
// White space collapsed, leading markdown markers removed, at most `max_chars` characters with
// "…" when something was cut.
std::string research_excerpt(std::string_view text, std::size_t max_chars);
// The topic without a trailing comparison request.
std::string research_topic_title(std::string_view topic);
// "publisher · date" of an entry, the URL's host standing in for a missing publisher.
std::string research_source_caption(const boost::json::value& entry, std::string_view url);
// "research_source:" and 16 hex digits; web URLs hash alone, other texts with their kind.
std::string research_source_id(std::string_view text, std::string_view kind);

// The evidenceRefs of the entries whose url (or sourceRef) is a web URL.
std::set<std::string> web_evidence_ref_set(const boost::json::array& entries);
std::set<std::string> text_set(const std::vector<std::string>& texts);
std::optional<boost::json::value> find_entry_by_evidence_ref(const boost::json::array& entries,
                                                            std::string_view ref);

// A key finding with its refs translated through `ref_map`; none when no ref survives or the
// finding has nothing to claim.
std::optional<boost::json::value> build_research_finding(
    const boost::json::value& finding, const std::map<std::string, std::string>& ref_map,
    const boost::json::array& entries, bool source_only, std::string_view language);

std::string default_research_locale(const std::optional<std::string>& locale);
std::string default_research_title(const std::optional<std::string>& title, std::string_view topic,
                                   bool chinese);
std::string default_research_dossier_id(const std::optional<std::string>& id,
                                        std::string_view topic);

// Trimmed, blank ones dropped, the first of texts equal after ASCII lower-casing kept.
class DistinctTexts {
 public:
  bool add(std::string_view text);
  const std::vector<std::string>& texts() const { return texts_; }
  std::vector<std::string> take() { return std::move(texts_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> texts_;
};

}  // namespace nuvra::domain::knowledge::research
