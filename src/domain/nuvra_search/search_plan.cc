/*
 * Turns the JSON input of a web search into a normalised request, a search plan and a task
 * profile, without searching anything. parse_web_search_request comes first and reduces the query
 * to its topic; plan_search then derives mode, recency, provider order and query variants, and
 * select_search_task_profile needs both results. The request's `extra` carries the raw options
 * that the two later steps read for themselves. Intent is found by substring tests, English words
 * against a lowercased copy and Chinese words against the original text. The functions keep no
 * state between calls, so equal arguments take the same path.
 */
#include "domain/nuvra_search/search_plan.h"

#include <boost/json.hpp>

#include "domain/nuvra_search/freshness.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

// A missing path and a malformed pointer both give null, so callers can probe one spelling after
// another. The result points into `value` and must not outlive it.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

// Matches anywhere in the text, not whole words, which is why a stem such as "competit" covers
// both "competitor" and "competition".
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (has(text, p)) return true;
  }
  return false;
}

// One character in U+4E00 to U+9FFF is enough, so a mostly English query with a single Chinese
// word counts. Kana and Hangul lie outside that range.
bool is_cjk_query(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The call moves `i` past the character it decodes, which is why the loop has no increment of
    // its own.
    const char32_t c = next_utf8_scalar(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// Boost.JSON keeps signed and unsigned integers apart, so both are tried. Negative numbers,
// doubles such as 5.0 and numeric strings give nothing.
std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// The first spelling that yields at least one non-blank string wins, and lists are not merged. An
// empty array or one holding just blanks falls through to the next spelling.
std::vector<std::string> read_domain_list(const bj::value& input,
                                          std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    const bj::value* v = at_pointer(input, pointer);
    if (v == nullptr || !v->is_array()) continue;
    std::vector<std::string> out;
    for (const bj::value& e : v->as_array()) {
      if (!e.is_string()) continue;
      std::string_view t = trim(std::string_view(e.as_string()));
      if (!t.empty()) out.emplace_back(t);
    }
    if (!out.empty()) return out;
  }
  return {};
}

// Guards against a topic that says nothing to search for: a single character, or the bare word for
// the slides themselves.
bool is_meaningful_topic(std::string_view text) {
  std::string_view t = trim(text);
  if (char_count(t) < 2) return false;
  const std::string lower = ascii_lowercase(t);
  return lower != "ppt" && lower != "presentation";
}

constexpr std::string_view kDelimiters[] = {"，", ",", "。", ";", "；", "\n"};

// The text up to the first delimiter.
std::string_view up_to_delimiter(std::string_view text) {
  std::size_t cut = text.size();
  // find gives npos, the largest size, when a delimiter is absent, so min leaves `cut` at the end
  // of the text.
  for (std::string_view d : kDelimiters) cut = std::min(cut, text.find(d));
  return text.substr(0, cut);
}

// The pieces are views, so the caller's string must outlive them. Neighbouring delimiters give
// empty pieces, which the caller has to drop.
std::vector<std::string_view> split_at_delimiters(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t cut = std::string_view::npos, width = 0;
    for (std::string_view d : kDelimiters) {
      const std::size_t at = text.find(d);
      if (at < cut) {
        cut = at;
        // Delimiters differ in length, one byte for "," and three for "，" in UTF-8, so the width
        // of the one found must be kept to step over it whole.
        width = d.size();
      }
    }
    if (cut == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut + width);
  }
}

// Compares the whole text and expects it trimmed and lowercased: "week" gives 7, while "last week"
// gives nothing and leaves the decision to the caller.
std::optional<std::uint32_t> recency_table_days(std::string_view text) {
  struct Row {
    std::uint32_t days;
    std::initializer_list<std::string_view> words;
  };
  static const Row kRows[] = {
      {1, {"d", "pd", "day", "24h", "today"}},
      {7, {"w", "7d", "pw", "week"}},
      {30, {"m", "pm", "30d", "month"}},
      {365, {"y", "py", "year", "365d"}},
  };
  for (const Row& row : kRows) {
    for (std::string_view w : row.words) {
      if (w == text) return row.days;
    }
  }
  return std::nullopt;
}

// An unknown source type gives an empty view, which plan_search takes as no variant for that type.
std::string_view variant_suffix(std::string_view type, bool cjk) {
  struct Row {
    std::string_view type, english, chinese;
  };
  static constexpr Row kRows[] = {
      {"docs", "official documentation", "官方文档"},
      {"forum", "professional community discussion", "专业社区讨论"},
      {"media", "independent news reporting", "独立媒体报道"},
      {"official", "official source", "官方来源"},
      {"research", "research paper", "研究论文"},
  };
  for (const Row& r : kRows) {
    if (r.type == type) return cjk ? r.chinese : r.english;
  }
  return {};
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) append_full_uppercase(out, next_utf8_scalar(text, i));
  return out;
}

}  // namespace

std::string_view search_mode_text(SearchMode mode) {
  switch (mode) {
    case SearchMode::kQuick:
      return "quick";
    case SearchMode::kFreshNews:
      return "fresh_news";
    case SearchMode::kResearch:
      return "research";
  }
  // Reached only for a value outside the enumerators; with no default in the switch, a compiler
  // can still warn when a new mode is not handled.
  return "quick";
}

// Earlier pointers take precedence. Values that are not strings, or are blank after trimming, are
// passed over, so {"query": " ", "q": "rust"} gives "rust".
std::optional<std::string> first_trimmed_text_at(const bj::value& value,
                                                 std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    const bj::value* v = at_pointer(value, pointer);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view t = trim(std::string_view(v->as_string()));
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Cuts a request for slides down to what they are about, so the search is not spent on layout
// wishes. Text that mentions no slides comes back trimmed and otherwise unchanged, and so does
// text from which no usable topic can be drawn.
std::string presentation_topic_query(std::string_view query) {
  const std::string text(trim(query));
  const std::string lower = ascii_lowercase(text);
  const bool slides = has_any(lower, {"ppt", "powerpoint", "presentation"}) ||
                      has_any(text, {"幻灯片", "演示文稿", "简报"});
  if (!slides) return text;
  for (std::string_view prefix :
       {"Ppt主题是", "PPT主题是", "ppt主题是", "主题是", "主题为", "主题：", "主题:"}) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) continue;
    // In "做一个PPT，主题是人工智能，10页" the text after "主题是" runs to the next delimiter and gives "人工智能". A
    // candidate without meaning lets the next prefix try.
    std::string_view candidate =
        trim(up_to_delimiter(std::string_view(text).substr(at + prefix.size())));
    if (is_meaningful_topic(candidate)) return std::string(candidate);
  }
  // Without styling or page-count words there is nothing to strip, so "AI presentation tips" is
  // searched as written.
  if (!has_any(text, {"需要", "主题色", "主色", "包含", "文字", "图片", "图标"}) &&
      !has(lower, "slide") && !has(text, "页")) {
    return text;
  }
  std::string stripped = text;
  for (std::string_view word :
       {"Ppt", "PPT", "ppt", "PowerPoint", "presentation", "演示文稿", "幻灯片", "简报"}) {
    // A space takes the word's place, so the words on either side of it do not run together.
    replace_all(stripped, word, " ");
  }
  std::string joined;
  // Whole pieces that talk about pages, colours or production are dropped. "电动车市场PPT，10页，蓝色配色"
  // loses its last two pieces and leaves "电动车市场".
  for (std::string_view piece : split_at_delimiters(stripped)) {
    std::string_view t = trim(piece);
    if (t.empty()) continue;
    const std::string piece_lower = ascii_lowercase(t);
    if (has(piece_lower, "页") || has(piece_lower, "slide")) continue;
    if (has_any(t, {"主题色", "主色", "配色", "包含", "文字", "图片", "图标", "生成", "制作"})) {
      continue;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(t);
  }
  std::string topic(trim(joined));
  return is_meaningful_topic(topic) ? topic : text;
}

// The documentation test comes first, so a query about both an API and its market gets docs, not
// media. `lower` must be the lowercased form of `query`.
std::vector<std::string> default_required_source_types(std::string_view lower,
                                                       std::string_view query) {
  if (has_any(lower, {"docs", "documentation", "api", "github"}) || has(query, "文档")) {
    return {"official", "docs"};
  }
  if (has_any(lower, {"market", "competit", "news", "policy"}) ||
      has_any(query, {"市场", "竞争", "新闻", "政策"})) {
    return {"official", "media"};
  }
  return {"official"};
}

Result<SearchRequest> parse_web_search_request(const bj::value& input) {
  auto query = first_trimmed_text_at(input, {"/query", "/q", "/text", "/prompt"});
  if (!query) return fail("web.search 需要非空的 query 字段");
  SearchRequest r;
  // The first spelling present decides, even when its value is unusable: {"limit": "5", "topK": 3}
  // keeps the default. Usable numbers end up in 1 to 25, so 0 becomes 1 and 40 becomes 25.
  for (std::string_view pointer : {"/limit", "/maxResults", "/max_results", "/topK"}) {
    const bj::value* v = at_pointer(input, pointer);
    if (v == nullptr) continue;
    if (auto n = non_negative_integer(v); n && (v->is_int64() || v->is_uint64())) {
      r.max_results = *n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 25));
    }
    break;
  }
  r.language = first_trimmed_text_at(input, {"/locale", "/language", "/lang"});
  r.recency = first_trimmed_text_at(input, {"/timeRange", "/time_range", "/recency"});
  if (!r.recency) {
    // first_trimmed_text_at sees strings only, so a numeric recency is handled here. Just the four
    // listed day counts have a name; 10 leaves the recency unset.
    if (auto n = non_negative_integer(at_pointer(input, "/recency"))) {
      switch (*n) {
        case 1:
          r.recency = "day";
          break;
        case 7:
          r.recency = "week";
          break;
        case 30:
          r.recency = "month";
          break;
        case 365:
          r.recency = "year";
          break;
        default:
          break;
      }
    }
  }
  r.include_domains =
      read_domain_list(input, {"/includeDomains", "/include_domains", "/allowDomains"});
  r.exclude_domains =
      read_domain_list(input, {"/excludeDomains", "/exclude_domains", "/blockDomains"});
  for (std::string_view pointer : {"/safeSearch", "/safe_search"}) {
    const bj::value* v = at_pointer(input, pointer);
    if (v == nullptr) continue;
    if (v->is_bool()) r.safe_search = v->as_bool();
    break;
  }
  const bj::value* extra = at_pointer(input, "/extra");
  // Without an "extra" member the whole input stands in, so plan options may sit at the top level.
  // Once "extra" is present, the later steps look for them there and nowhere else.
  r.extra = extra ? *extra : input;
  r.query = presentation_topic_query(*query);
  return r;
}

SearchPlan plan_search(const SearchRequest& request) {
  const std::string& query = request.query;
  const std::string lower = ascii_lowercase(query);
  const bool cjk = is_cjk_query(query);
  auto mode_text = first_trimmed_text_at(request.extra, {"/mode", "/researchMode"});
  // Consulted only when no mode text was found, so mode "quick" with researchDepth "deep" does not
  // count as an explicit request for depth.
  if (!mode_text) mode_text = first_trimmed_text_at(request.extra, {"/researchDepth"});
  const std::string mode_lower = ascii_lowercase(mode_text.value_or(""));
  const bool explicit_deep =
      mode_lower == "deep_research" || mode_lower == "research" || mode_lower == "deep";

  SearchPlan plan;
  plan.query = query;
  plan.language = request.language.value_or(cjk ? "zh-CN" : "en-US");
  // "zh-CN" gives region "CN" and "pt_br" gives "BR"; a bare "en" has no separator and leaves the
  // region as it was.
  if (const std::size_t sep = plan.language.find_first_of("-_"); sep != std::string::npos) {
    plan.region = unicode_upper(std::string_view(plan.language).substr(sep + 1));
  }
  std::optional<std::uint32_t> table_days;
  if (request.recency) table_days = recency_table_days(ascii_lowercase(trim(*request.recency)));
  // A recency named in the request wins over one read from the query text; an unknown name falls
  // back to the query. Any day count found makes freshness required, whatever the mode.
  plan.recency_days = table_days ? table_days : query_recency_days(query);
  plan.freshness_required = plan.recency_days.has_value();

  const bool deep = explicit_deep || has_any(lower, {"research", "compare", "deep"}) ||
                    has_any(query, {"研究", "调研", "对比", "综合"});
  const bool news =
      has_any(lower, {"news", "breaking", "latest"}) || has_any(query, {"新闻", "动态"});
  // Research is tested before news, so "compare latest phones" is planned as research. A time
  // range alone, without any news word, is enough for fresh news mode.
  if (deep) {
    plan.mode = SearchMode::kResearch;
    plan.content_types = {"web", "news", "docs"};
    plan.provider_preference = {"tavily", "brave", "nuvra-managed", "nuvra-search"};
  } else if (news || plan.freshness_required) {
    plan.mode = SearchMode::kFreshNews;
    plan.content_types = {"news", "web"};
    plan.provider_preference = {"brave", "tavily", "nuvra-managed", "nuvra-search"};
  } else {
    plan.mode = SearchMode::kQuick;
    plan.content_types = {"web"};
    plan.provider_preference = {"brave", "tavily", "nuvra-managed", "nuvra-search"};
  }
  plan.search_mode = std::string(search_mode_text(plan.mode));

  // Research mode alone does not bring deep settings: "compare rust and go" gets none, whereas
  // "deep research rust" or an explicit mode does.
  if (plan.mode == SearchMode::kResearch &&
      (explicit_deep || has(lower, "deep") || has_any(query, {"深度", "综合研究"}))) {
    DeepResearchSettings d;
    d.research_question = query;
    for (std::string_view p : {"/maxRounds", "/max_rounds"}) {
      if (auto n = non_negative_integer(at_pointer(request.extra, p))) {
        d.max_rounds = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 3));
        break;
      }
    }
    for (std::string_view p : {"/maxReadResults", "/max_read_results"}) {
      if (auto n = non_negative_integer(at_pointer(request.extra, p))) {
        // 20 becomes 12 and 1 becomes 3. Here, unlike the result limit, an unusable value under
        // the first spelling lets the second one be tried.
        d.max_read_results = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 3, 12));
        break;
      }
    }
    for (std::string_view p : {"/requiredSourceTypes", "/required_source_types"}) {
      const bj::value* v = at_pointer(request.extra, p);
      if (v == nullptr || !v->is_array()) continue;
      for (const bj::value& e : v->as_array()) {
        if (!e.is_string()) continue;
        std::string_view t = trim(std::string_view(e.as_string()));
        if (!t.empty()) d.required_source_types.emplace_back(t);
      }
      // The first array found ends the search even if it held no usable text; the defaults below
      // then fill the empty list.
      break;
    }
    if (d.required_source_types.empty()) {
      d.required_source_types = default_required_source_types(lower, query);
    }
    plan.deep_research = std::move(d);
  }

  const std::string base(trim(query));
  // The query itself goes first, so it survives the cap below and stays variant 0, which the
  // research run relies on when it starts from variant 1.
  std::vector<std::string> candidates{base};
  if (plan.mode == SearchMode::kResearch) {
    if (plan.deep_research) {
      for (const std::string& type : plan.deep_research->required_source_types) {
        std::string_view suffix = variant_suffix(type, cjk);
        if (!suffix.empty()) candidates.push_back(base + " " + std::string(suffix));
      }
    }
    // These come after the source types and may be cut: with "official" and "docs" required, the
    // base, two typed variants and " analysis" make four, and " comparison" is dropped.
    candidates.push_back(base + " analysis");
    candidates.push_back(base + " comparison");
  } else if (plan.mode == SearchMode::kFreshNews) {
    if (cjk && (has(query, "AI") || has(query, "人工智能")) && has(query, "新闻")) {
      candidates.emplace_back("latest AI news");
    }
    if (!has(lower, "latest")) candidates.push_back("latest " + base);
  }
  std::vector<std::string> seen;
  for (std::string& c : candidates) {
    // At most four variants are kept, in candidate order. Duplicates differing just in ASCII case
    // are dropped too, and do not use up a place.
    if (c.empty() || plan.query_variants.size() == 4) continue;
    const std::string key = ascii_lowercase(c);
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(key);
    plan.query_variants.push_back(std::move(c));
  }
  return plan;
}

// The order of the tests is the priority: project terms beat documentation terms, and both beat
// the plan's mode. A research query that mentions GitHub therefore gets the documentation profile.
SearchTaskProfile select_search_task_profile(const SearchRequest& request, const SearchPlan& plan) {
  const std::string scope = ascii_lowercase(
      first_trimmed_text_at(request.extra, {"/scope", "/searchScope", "/search_scope"})
          .value_or(""));
  const std::string lower = ascii_lowercase(request.query);
  const bool private_terms = has(scope, "project") || has(lower, "project") ||
                             has_any(request.query, {"项目", "交付物", "文件", "记忆"});
  const bool docs_terms = has_any(lower, {"docs", "github", "changelog", "api", "official"}) ||
                          has(request.query, "官方文档");
  SearchTaskProfile p;
  if (private_terms) {
    p = {"project_private", "Project/private corpus terms were present.", {}, true};
  } else if (docs_terms) {
    p = {"technical_docs", "Technical documentation intent was detected.", {"docs", "research"}};
  } else if (plan.mode == SearchMode::kFreshNews) {
    p = {"fresh_news", "Fresh/news recency intent was detected.", {"media", "official"}};
  } else if (plan.mode == SearchMode::kResearch) {
    p = {"research_compare",
         "Research or comparison intent was detected.",
         {"official", "docs", "media", "forum"}};
  } else {
    p = {"quick_lookup", "Quick lookup intent was detected.", {}};
  }
  // The brace assignments above replace the whole profile, so the plan's freshness has to be
  // copied in after them or it would be lost.
  p.freshness_required = plan.freshness_required;
  return p;
}

}  // namespace nuvra::domain::nuvra_search
