/*
 * Reads loosely shaped JSON without throwing on missing or mistyped fields, and turns the texts
 * found into slugs, excerpts, captions, ids and finished findings. The field readers at the top
 * take names in order of preference, and the functions below them build on these readers. A
 * finding brings most of it together: its references are mapped to new ones, its source entry is
 * looked up, and its texts are cut to length. The functions keep no state between calls; only the
 * distinct text collector does, in its own object.
 */
#include "domain/knowledge/research/research_text.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// Gives null both for a value that is not an object and for a missing name, so callers need one
// check for the two. The pointer leads into the value and lasts no longer than it does.
const bj::value* member(const bj::value& value, std::string_view name) {
  const bj::object* o = value.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// The comparison is case-sensitive, which is why research_source_id passes text it has already
// lower-cased.
bool is_web_url(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// Phrases of page navigation and footers. A source text that contains one of them is not used as a
// finding's summary.
constexpr std::string_view kFurniture[] = {"控制台",    "社区首页", "文档建议反馈", "热门产品",
                                           "热门推荐",  "Copyright ©", "举报"};

}  // namespace

// Only U+4E00 to U+9FFF counts, so kana, Hangul or a full-width question mark alone gives false.
// The decoder moves the index forward itself, which is why the loop has no step.
bool contains_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// A missing or non-string field passes the turn to the next name, but a blank string ends the
// search with none. For the names "summary" and "description", a summary of 7 lets the description
// through, while a summary of " " does not.
std::optional<std::string> json_first_string_field(const bj::value& value,
                                                   std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const bj::value* v = member(value, name);
    if (!v || !v->is_string()) continue;
    const std::string_view text = trim(v->as_string());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

// The first name that holds an array settles the result, even when that array is empty or has no
// usable strings; later names are then not read. Repeats are kept.
std::vector<std::string> json_first_array_field(const bj::value& value,
                                                std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (std::string_view name : names) {
    const bj::value* v = member(value, name);
    if (!v || !v->is_array()) continue;
    for (const bj::value& e : v->as_array()) {
      if (!e.is_string()) continue;
      const std::string_view text = trim(e.as_string());
      if (!text.empty()) out.emplace_back(text);
    }
    break;
  }
  return out;
}

// A value of another kind, such as a negative number, a double or a string, passes the turn to the
// second name. A whole number too large for 32 bits ends the search instead: 4294967296 gives
// none, whatever the second field holds.
std::optional<std::uint32_t> json_first_u32_field(const bj::value& value, std::string_view first,
                                                  std::string_view second) {
  for (std::string_view name : {first, second}) {
    const bj::value* v = member(value, name);
    if (!v) continue;
    if (v->is_uint64()) {
      if (v->as_uint64() > 0xFFFFFFFFull) return std::nullopt;
      return static_cast<std::uint32_t>(v->as_uint64());
    }
    // Boost.JSON parses whole numbers that fit into int64 as int64, so this branch handles
    // ordinary parsed input, and the unsigned one handles values stored as uint64.
    if (v->is_int64() && v->as_int64() >= 0) {
      if (v->as_int64() > 0xFFFFFFFFll) return std::nullopt;
      return static_cast<std::uint32_t>(v->as_int64());
    }
  }
  return std::nullopt;
}

std::optional<bool> json_first_bool_field(const bj::value& value, std::string_view first,
                                          std::string_view second) {
  for (std::string_view name : {first, second}) {
    const bj::value* v = member(value, name);
    if (v && v->is_bool()) return v->as_bool();
  }
  return std::nullopt;
}

bj::array json_list_field(const bj::value& value, std::string_view name) {
  const bj::value* v = member(value, name);
  return v && v->is_array() ? v->as_array() : bj::array{};
}

// Every character other than an ASCII letter or digit only separates words, so "R 1:wave-1"
// becomes "r-1-wave-1" and a text without such letters or digits gives an empty slug. The dash is
// written when a word starts, which leaves none at either end.
std::string research_slug(std::string_view text) {
  std::string slug;
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      // Tested only where a new word would start, so the eighth word is still copied in full.
      if (words == 8) break;
      if (words > 0) slug += '-';
      ++words;
      in_word = true;
    }
    slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return slug;
}

std::string html_escape(std::string_view text) { return escape_html(text); }

// Collapses white space, strips leading Markdown marks and then cuts, in that order, so neither
// spaces nor marks use up the limit. The ellipsis comes on top of the limit: a cut text can have
// max_chars + 1 characters.
std::string research_excerpt(std::string_view text, std::size_t max_chars) {
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      // The space is only noted here and written before the next visible character. Leading space
      // is never noted and trailing space never written.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed += ' ';
    pending_space = false;
    collapsed.append(text.substr(start, i - start));
  }
  std::string_view rest = collapsed;
  // Removes any mix of these characters, so "## - > Sales" becomes "Sales".
  while (!rest.empty() && std::string_view(" #*->").find(rest.front()) != std::string_view::npos)
    rest.remove_prefix(1);
  const std::string_view kept = truncate_chars(rest, max_chars);
  std::string out(kept);
  if (kept.size() < rest.size()) out += "\u2026";
  return out;
}

// Cuts at the earliest of the four phrases, wherever it stands in their list: "A and B; compare
// cost, compare speed" becomes "A and B".
std::string research_topic_title(std::string_view topic) {
  std::size_t cut = topic.size();
  for (std::string_view tail : {"，比较", "；比较", ", compare", "; compare"}) {
    const std::size_t at = topic.find(tail);
    if (at != std::string_view::npos && at < cut) cut = at;
  }
  return std::string(trim(topic.substr(0, cut)));
}

std::string research_source_caption(const bj::value& entry, std::string_view url) {
  std::optional<std::string> publisher =
      json_first_string_field(entry, {"sourceName", "publisher", "domain"});
  if (!publisher) {
    // Without a named publisher the host stands in: what lies between "://" and the next slash, or
    // the end if there is no slash. A port stays part of it.
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view host = url.substr(scheme + 3);
      host = trim(host.substr(0, host.find('/')));
      if (!host.empty()) publisher = std::string(host);
    }
  }
  std::optional<std::string> date = json_first_string_field(entry, {"publishedAt", "published_at"});
  // Keeps the day of an ISO timestamp. Without a 'T' the find gives npos and the text stays whole.
  if (date) date = date->substr(0, date->find('T'));
  std::string out = publisher.value_or("");
  if (date) {
    if (!out.empty()) out += " \u00B7 ";
    out += *date;
  }
  return out;
}

// Spellings that differ in case, outer spaces or closing slashes share one id. A web URL is hashed
// without its kind, so the same page found under two kinds is one source; other texts are kept
// apart by kind.
std::string research_source_id(std::string_view text, std::string_view kind) {
  std::string_view t = trim(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  const std::string normal = lowercase_unicode(t);
  std::string input;
  if (is_web_url(normal)) {
    input = normal;
  } else {
    input.append(kind);
    // The zero byte marks where the kind ends. Without it, kind "ab" with text "c" would hash the
    // same as kind "a" with text "bc".
    input.push_back('\0');
    input += normal;
  }
  // The prefix takes 16 of the 32 characters, which leaves the first 16 hex digits of the hash.
  // Changing either length changes the ids.
  return ("research_source:" + sha256_hex_of_bytes(input)).substr(0, 32);
}

std::set<std::string> web_evidence_ref_set(const bj::array& entries) {
  std::set<std::string> out;
  for (const bj::value& entry : entries) {
    const auto url = json_first_string_field(entry, {"url", "sourceRef"});
    const auto ref = json_first_string_field(entry, {"evidenceRef"});
    if (url && ref && is_web_url(*url)) out.insert(*ref);
  }
  return out;
}

std::set<std::string> text_set(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::optional<bj::value> find_entry_by_evidence_ref(const bj::array& entries,
                                                    std::string_view ref) {
  for (const bj::value& entry : entries) {
    // An entry without a reference yields an empty optional, which equals no text, not even an
    // empty one. The first match wins and is returned as a copy.
    if (json_first_string_field(entry, {"evidenceRef"}) == ref) return entry;
  }
  return std::nullopt;
}

// Gives none when no reference of the finding is in the map or when no claim text is found. With
// source_only the claim and summary come from the source entry; otherwise they come from the
// finding itself.
std::optional<bj::value> build_research_finding(const bj::value& finding,
                                                const std::map<std::string, std::string>& ref_map,
                                                const bj::array& entries, bool source_only,
                                                std::string_view language) {
  const std::vector<std::string> own = json_first_array_field(finding, {"evidenceRefs"});
  std::vector<std::string> refs;
  for (const std::string& r : own) {
    const auto it = ref_map.find(r);
    if (it == ref_map.end()) continue;
    std::string mapped(trim(it->second));
    // Two of the finding's references can map to the same one, so the mapped text is checked, and
    // the order of first appearance is kept.
    if (std::find(refs.begin(), refs.end(), mapped) == refs.end()) refs.push_back(std::move(mapped));
  }
  if (refs.empty()) return std::nullopt;
  std::optional<bj::value> source;
  // The lookup uses the finding's own references, not the mapped ones, and stops at the first that
  // has an entry.
  for (const std::string& r : own) {
    if ((source = find_entry_by_evidence_ref(entries, r))) break;
  }
  std::optional<std::string> claim_text;
  if (source_only) {
    if (source) claim_text = json_first_string_field(*source, {"title"});
  } else {
    claim_text = json_first_string_field(finding, {"claim", "title"});
  }
  if (!claim_text) return std::nullopt;
  std::string summary;
  if (source_only) {
    // The source holds a value here: with source_only a missing source leaves the claim text
    // empty, and the function has already returned.
    const std::string body =
        json_first_string_field(*source, {"summary", "claim", "snippet", "title"}).value_or("");
    bool furniture = false;
    for (std::string_view marker : kFurniture) furniture = furniture || body.find(marker) != std::string::npos;
    // A text of 300 characters is cut to 240, but one of 361, or one with a navigation phrase, is
    // replaced by the review notice.
    if (!furniture && char_count(body) <= 360) {
      summary = research_excerpt(body, 240);
    } else {
      const std::string lead =
          contains_cjk(language)
              ? "已保留\u201C" + *claim_text + "\u201D作为待复核来源线索；形成结论前请核对原文。"
              : *claim_text +
                    " is retained as a source lead pending review; verify the original before "
                    "drawing conclusions.";
      summary = research_excerpt(lead, 240);
    }
  } else if (auto s = json_first_string_field(finding, {"summary", "description"})) {
    summary = research_excerpt(*s, 420);
  }
  bj::array ref_list;
  for (const std::string& r : refs) ref_list.emplace_back(r);
  const auto observation = json_first_string_field(finding, {"observation"});
  return bj::value(bj::object{
      {"claim", research_excerpt(*claim_text, 160)},
      {"summary", summary},
      {"impact", json_first_string_field(finding, {"impact"}).value_or("")},
      {"risk", json_first_string_field(finding, {"risk"}).value_or("")},
      {"observation", observation ? bj::value(*observation) : bj::value(nullptr)},
      {"evidenceRefs", std::move(ref_list)},
  });
}

std::string default_research_locale(const std::optional<std::string>& locale) {
  return locale.value_or("en");
}

std::string default_research_title(const std::optional<std::string>& title, std::string_view topic,
                                   bool chinese) {
  if (title) return *title;
  return research_topic_title(topic) + (chinese ? " 研究报告" : " Research");
}

std::string default_research_dossier_id(const std::optional<std::string>& id,
                                        std::string_view topic) {
  if (id) return *id;
  return "research_dossier:" + research_slug(topic);
}

// The blank test comes first so that an empty key never enters the set. The insert is both the
// lookup and the record; the folded form serves as key, while the list keeps the first spelling,
// trimmed.
bool DistinctTexts::add(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || !seen_.insert(ascii_lowercase(t)).second) return false;
  texts_.emplace_back(t);
  return true;
}

}  // namespace nuvra::domain::knowledge::research
