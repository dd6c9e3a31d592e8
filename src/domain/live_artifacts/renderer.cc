// The template language and the pages built around it. Templates are refused, never
// cleaned: a forbidden fragment or handler fails the render with a message naming it.
#include "domain/live_artifacts/renderer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/live_artifacts/text_case.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Turns a template or markdown text plus JSON data into the HTML page that previews an artifact.
// render_live_artifact_preview picks the way by document format: markdown gets its own small
// parser, html_template_v1 is checked and rendered, interactive formats are checked, rendered and
// given a policy and a bridge script, and other formats get a placeholder page. Templates go
// through three passes in a fixed order: repeats, conditions, then interpolation. Loop variables
// travel down the passes as a chain of scopes on the stack. No state is kept between calls, and
// failures return as a Result.
constexpr std::string_view kRepeatAttr = "data-nuvra-repeat";
constexpr std::string_view kIfAttr = "data-nuvra-if";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
// Markup is full of the needles' first letters: short needles are found by their first
// character, long ones with Boyer-Moore-Horspool skips.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // An empty needle is reported as not found, unlike std::string_view::find, which would match it
  // at once.
  if (from > text.size() || needle.empty()) return std::string_view::npos;
  if (needle.size() <= 2) return text.find(needle, from);
  const auto searcher = std::boyer_moore_horspool_searcher(needle.begin(), needle.end());
  // The searcher returns a pair of iterators into the whole text, so the offset counts from the
  // start of the text and not from the starting position.
  const auto [at, end] = searcher(text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ASCII case-insensitive search.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle,
                              std::size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Folds A to Z only and never changes a length, so the returned offset can be used to cut the
  // original text.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// ---- paths and values -------------------------------------------------------------------

std::optional<std::uint64_t> parse_index(std::string_view segment) {
  // A leading plus is accepted, so "+3" means 3. A minus sign fails the digit check below.
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), v);
  // Digits too large for 64 bits end here and count as no index, so the path names nothing instead
  // of wrapping round to some element.
  if (ec != std::errc() || p != segment.data() + segment.size()) return std::nullopt;
  return v;
}

// Walks the path one segment at a time: an object takes the segment as a key, an array as an
// index. With "items.1.name" it goes to the key items, then to the second element, then to its key
// name. A missing key, an index past the end or a step into a plain value gives null. The result
// points into the given value and lives only as long as that does.
const bj::value* lookup_dotted_path(const bj::value& value, std::string_view rest) {
  // A blank rest names the value itself, so "data." means the same as "data".
  if (trim(rest).empty()) return &value;
  const bj::value* current = &value;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    std::string_view segment = trim(
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // An empty segment, as in "a..b" or "a.", names nothing.
    if (segment.empty()) return nullptr;
    if (const auto* o = current->if_object()) {
      const bj::value* next = o->if_contains(segment);
      if (!next) return nullptr;
      current = next;
    } else if (const auto* a = current->if_array()) {
      auto index = parse_index(segment);
      if (!index || *index >= a->size()) return nullptr;
      current = &(*a)[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// The loop variables of the repeats around a place, innermost first; null outside repeats.
struct TemplateScope {
  // Scopes sit on the stack of the repeat that made them, so a scope and its item are valid only
  // during that repeat's pass over the item.
  const TemplateScope* outer = nullptr;
  std::string_view name;
  const bj::value* value = nullptr;
};

// The search starts at the innermost repeat, so an inner loop variable hides an outer one of the
// same name.
const bj::value* scope_variable(const TemplateScope* scope, std::string_view name) {
  for (; scope; scope = scope->outer) {
    if (scope->name == name) return scope->value;
  }
  return nullptr;
}

// The word data is reserved: it is tested first, so a loop variable called data can never be
// reached.
const bj::value* resolve_template_path(std::string_view raw, const bj::value& data,
                                       const TemplateScope* scope) {
  std::string_view path = trim(raw);
  if (path == "data") return &data;
  if (path.substr(0, 5) == "data.") return lookup_dotted_path(data, path.substr(5));
  if (!scope) return nullptr;
  std::size_t dot = path.find('.');
  // A dotted path is first read as variable and rest. Once the variable is found its lookup is
  // final, even when it gives null; only an unknown variable falls through to the whole path as a
  // name.
  if (dot != std::string_view::npos) {
    if (const bj::value* var = scope_variable(scope, path.substr(0, dot))) {
      return lookup_dotted_path(*var, path.substr(dot + 1));
    }
  }
  return scope_variable(scope, path);
}

// A path, or the ".length" of what the rest of the path names (kept in `length`); null when
// the expression names nothing.
const bj::value* evaluate_template_expression(std::string_view expression, const bj::value& data,
                                              const TemplateScope* scope, bj::value& length) {
  std::string_view e = trim(expression);
  // A real key wins over the computed length: if an object holds its own "length" key, that value
  // is returned.
  if (const bj::value* found = resolve_template_path(e, data, scope)) return found;
  constexpr std::string_view kLength = ".length";
  if (e.size() >= kLength.size() && e.substr(e.size() - kLength.size()) == kLength) {
    const bj::value* base =
        resolve_template_path(e.substr(0, e.size() - kLength.size()), data, scope);
    if (!base) return nullptr;
    if (const auto* s = base->if_string()) {
      // Strings are counted with char_count and not by their size in bytes. Numbers, booleans and
      // null have no length, so for them the expression names nothing.
      length = static_cast<std::uint64_t>(char_count(std::string_view(*s)));
    } else if (const auto* a = base->if_array()) {
      length = static_cast<std::uint64_t>(a->size());
    } else if (const auto* o = base->if_object()) {
      length = static_cast<std::uint64_t>(o->size());
    } else {
      return nullptr;
    }
    // The pointer refers to the caller's variable, which therefore has to stay alive while the
    // result is used.
    return &length;
  }
  return nullptr;
}

// Null, false, zero and empty strings, arrays and objects are false. The strings "0" and "false"
// are not empty and so count as true.
bool is_truthy(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      return v.get_bool();
    case bj::kind::int64:
      return v.get_int64() != 0;
    case bj::kind::uint64:
      return v.get_uint64() != 0;
    case bj::kind::double_:
      return v.get_double() != 0.0;
    case bj::kind::string:
      return !v.get_string().empty();
    case bj::kind::array:
      return !v.get_array().empty();
    case bj::kind::object:
      return !v.get_object().empty();
    default:
      return false;
  }
}

bool is_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }
double as_double(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Each formatter goes by a short name and one starting with "format.". Apart from json, a
// formatter given a value of the wrong kind falls back to its plain text; only an unknown name is
// an error. The result is not escaped, which render_interpolation does afterwards.
Result<std::string> format_value(std::string_view name, const bj::value& v) {
  if (name == "json" || name == "format.json") return json::write(v);
  if (name == "date" || name == "format.date") {
    if (const auto* s = v.if_string()) {
      auto at = parse_rfc3339(std::string_view(*s));
      // Text that is no timestamp is shown as it stands instead of failing the render.
      if (!at) return std::string(*s);
      // Seconds are dropped, not rounded: "2025-03-01T08:00:59+00:00" gives "2025-03-01 08:00
      // UTC". Because floor rounds down for times before 1970 as well, the time of day is never
      // negative.
      const auto minutes = std::chrono::floor<std::chrono::minutes>(*at);
      const auto day = std::chrono::floor<std::chrono::days>(minutes);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss<std::chrono::minutes> hm{minutes - day};
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                         hm.hours().count(), hm.minutes().count());
    }
    return template_value_text(v);
  }
  if (name == "bytes" || name == "format.bytes") {
    if (!is_number(v)) return template_value_text(v);
    double b = as_double(v);
    // Written as a negated test so that NaN becomes 0 along with negative numbers.
    if (!(b > 0)) b = 0;
    if (b < 1024) return fmt::format("{:.0f} B", b);
    constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
    b /= 1024;
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes just grow in TiB. 1048576 is 1024 after the first
    // division and 1 after the second, which gives "1.0 MiB"; 1536 gives "1.5 KiB".
    while (b >= 1024 && unit + 1 < kUnits.size()) {
      b /= 1024;
      ++unit;
    }
    return fmt::format("{:.1f} {}", b, kUnits[unit]);
  }
  if (name == "number" || name == "format.number") {
    // Integers are written exactly as they are, without going through double, which would lose
    // digits above 2^53. Only doubles get two decimals.
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_double()) return fmt::format("{:.2f}", v.get_double());
    return template_value_text(v);
  }
  if (name == "percent" || name == "format.percent") {
    if (!is_number(v)) return template_value_text(v);
    double p = as_double(v);
    // Values from -1 to 1 are taken as fractions and others as percentages: 0.25 and 25 both give
    // "25.0%", and 1 gives "100.0%".
    if (std::fabs(p) <= 1) p *= 100;
    return fmt::format("{:.1f}%", p);
  }
  if (name == "currency" || name == "format.currency") {
    if (!is_number(v)) return template_value_text(v);
    return fmt::format("${:.2f}", as_double(v));
  }
  return fail("unsupported html_template_v1 formatter: {}", name);
}

// ---- elements -----------------------------------------------------------------------------

struct Element {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the element
  std::string tag;
};

// Finds the element around an attribute by text search: back to the nearest "<", on to the next
// ">", then to the first closing tag of the same name. In '<li data-nuvra-if="x">a</li>' the
// attribute is at 4, the start tag ends at 21, the closing tag starts at 23, and the range is 0 to
// 28. Names are compared with case, so "<LI" needs "</LI>".
Result<Element> find_template_element(std::string_view text, std::size_t attribute_at) {
  // At position 0 nothing can precede the attribute, and the subtraction would wrap round.
  std::size_t open = attribute_at == 0 ? std::string_view::npos : text.rfind('<', attribute_at - 1);
  if (open == std::string_view::npos) return fail("template attribute is not inside an element");
  std::size_t close = text.find('>', attribute_at);
  if (close == std::string_view::npos) return fail("template element start tag is not closed");
  std::size_t name_end = open + 1;
  while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
  std::string tag(text.substr(open + 1, name_end - open - 1));
  if (tag.empty()) return fail("template element tag name is empty");
  // A start tag ending in "/>" is the whole element. A void element such as img must be written
  // that way, or the search for its closing tag fails the render.
  if (close > open && text[close - 1] == '/') return Element{open, close + 1, std::move(tag)};
  const std::string closing = "</" + tag + ">";
  std::size_t end = text.find(closing, close + 1);
  if (end == std::string_view::npos) {
    return fail("template element <{}> is missing closing tag", tag);
  }
  return Element{open, end + closing.size(), std::move(tag)};
}

// Removes the first occurrence only. The callers pass markup that begins at the element's "<", so
// the first one is the attribute they have just handled, and the same attribute on inner elements
// stays for later.
std::string remove_template_attribute(std::string_view markup, std::string_view name) {
  const std::string opening = std::string(name) + "=\"";
  std::size_t at = markup.find(opening);
  if (at == std::string_view::npos) return std::string(markup);
  std::size_t quote = markup.find('"', at + opening.size());
  if (quote == std::string_view::npos) return std::string(markup);
  // The space before the attribute goes with it, so '<li data-nuvra-if="x">' becomes "<li>".
  std::size_t from = at > 0 && markup[at - 1] == ' ' ? at - 1 : at;
  std::string out(markup.substr(0, from));
  out += markup.substr(quote + 1);
  return out;
}

// The escaping counterpart of template_value_text, which writes to the output directly. Both must
// give the same text before escaping, or adding a formatter would change how a value looks in its
// fallback.
void append_template_value(std::string& out, const bj::value& value) {
  // The longest 64-bit integer takes 20 characters, so the conversions below cannot run out of
  // room and their error code is left unread.
  char digits[24];
  switch (value.kind()) {
    case bj::kind::null:
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case bj::kind::string:
      append_escaped_html(out, std::string_view(value.get_string()));
      return;
    case bj::kind::int64: {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.get_int64());
      out.append(digits, end);
      return;
    }
    case bj::kind::uint64: {
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.get_uint64());
      out.append(digits, end);
      return;
    }
    // Doubles, arrays and objects are shown as JSON. It is escaped because its strings may hold
    // markup.
    default:
      append_escaped_html(out, json::write(value));
  }
}

// Interpolation markup split once: literal text, and the expressions between "{{" and "}}"
// with their formatters.
struct InterpolationPiece {
  // The views point into the markup given to parse_interpolation, which must outlive the pieces.
  std::string_view literal;
  bool expression = false;
  // Absent when the expression has no colon. It is present but empty for "{{: x}}", which then
  // fails as an unknown formatter.
  std::optional<std::string_view> formatter;
  std::string_view path;
  // A plain loop-variable path ("item" or "item.key..."), looked up without the general rules.
  std::string_view variable;
  std::string_view rest;
  bool rest_is_key = false;  // one key of an object variable
};

// Only these characters qualify for the quick lookup. A path with inner spaces or a hyphen still
// works, but goes through the general rules.
bool is_plain_path(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  });
}

// The result holds a literal before each expression and one at the end, even if those are empty. A
// result of size 1 therefore means there was no expression, which render_three_passes relies on.
Result<std::vector<InterpolationPiece>> parse_interpolation(std::string_view text) {
  std::vector<InterpolationPiece> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = find_text(text, "{{", pos);
    if (open == std::string_view::npos) {
      pieces.push_back({.literal = text.substr(pos)});
      return pieces;
    }
    pieces.push_back({.literal = text.substr(pos, open - pos)});
    std::size_t close = find_text(text, "}}", open + 2);
    if (close == std::string_view::npos)
      return fail("template interpolation is missing closing braces");
    std::string_view inner = trim(text.substr(open + 2, close - open - 2));
    InterpolationPiece piece{.expression = true, .path = inner};
    // The first colon splits formatter from path: "date: item.at" gives the formatter "date" and
    // the path "item.at". A key that contains a colon cannot be named for that reason.
    if (std::size_t colon = inner.find(':'); colon != std::string_view::npos) {
      piece.formatter = trim(inner.substr(0, colon));
      piece.path = trim(inner.substr(colon + 1));
    }
    // Leaves out the paths whose meaning depends on the general rules: data itself, computed
    // lengths, and paths with empty segments, which must name nothing. front and back may be
    // called because is_plain_path has already refused an empty path.
    if (is_plain_path(piece.path) && piece.path != "data" && !piece.path.starts_with("data.") &&
        !piece.path.ends_with(".length") && piece.path.front() != '.' && piece.path.back() != '.' &&
        piece.path.find("..") == std::string_view::npos) {
      const std::size_t dot = piece.path.find('.');
      // For "item.user.name" the variable is "item" and the rest "user.name", which is not a
      // single key. Without a dot, substr takes the whole path and the rest stays empty.
      piece.variable = piece.path.substr(0, dot);
      if (dot != std::string_view::npos) {
        piece.rest = piece.path.substr(dot + 1);
        piece.rest_is_key = piece.rest.find('.') == std::string_view::npos;
      }
    }
    pieces.push_back(piece);
    pos = close + 2;
  }
}

// Appends to the output piece by piece. On a failure the output keeps what was written so far, so
// the caller must drop it.
Status render_interpolation(std::string& out, const std::vector<InterpolationPiece>& pieces,
                            const bj::value& data, const TemplateScope* scope) {
  for (const InterpolationPiece& piece : pieces) {
    // Literals are template markup and are copied as they are; only values from the data are
    // escaped.
    if (!piece.expression) {
      out += piece.literal;
      continue;
    }
    auto emit = [&](const bj::value* value) -> Status {
      // A path that names nothing prints nothing. This comes before the formatter is looked at, so
      // an unknown formatter goes unnoticed as long as the value is missing.
      if (!value) return ok();
      if (piece.formatter) {
        NUVRA_TRY_LET(std::string formatted, format_value(*piece.formatter, *value));
        append_escaped_html(out, formatted);
      } else {
        append_template_value(out, *value);
      }
      return ok();
    };
    if (!piece.variable.empty() && piece.rest.empty()) {
      NUVRA_TRY(emit(scope_variable(scope, piece.variable)));
    } else if (const bj::value* var =
                   piece.variable.empty() ? nullptr : scope_variable(scope, piece.variable)) {
      // The quick way works for one key of an object. A variable that holds an array, as in
      // "item.0", takes the full walk, which knows about indexes.
      const auto* o = piece.rest_is_key ? var->if_object() : nullptr;
      NUVRA_TRY(emit(o ? o->if_contains(piece.rest) : lookup_dotted_path(*var, piece.rest)));
    } else {
      // Declared before the call because the returned pointer may refer to it while emit runs.
      bj::value length;
      NUVRA_TRY(emit(evaluate_template_expression(piece.path, data, scope, length)));
    }
  }
  return ok();
}

Status interpolate_template(std::string& out, std::string_view text, const bj::value& data,
                            const TemplateScope* scope) {
  NUVRA_TRY_LET(auto pieces, parse_interpolation(text));
  return render_interpolation(out, pieces, data, scope);
}

// Declared ahead because the repeat pass runs the condition pass for its items.
Result<std::string> apply_template_conditions(std::string text, const bj::value& data,
                                              const TemplateScope* scope);

// Replaces each repeated element by one copy per array item, working from left to right. Inner
// repeats, conditions and values that use the loop variable are settled here, while its scope
// still exists. Repeats run before the outer conditions, so a repeat inside an element whose
// condition is false is still expanded and can still fail.
Result<std::string> expand_template_repeats(std::string text, const bj::value& data,
                                            const TemplateScope* scope, int depth) {
  const std::string opening = std::string(kRepeatAttr) + "=\"";
  const std::string condition = std::string(kIfAttr) + "=\"";
  // Expanded output holds no repeat attribute (removed, consumed or escaped), so the search
  // goes on after it.
  std::size_t search_from = 0;
  for (;;) {
    std::size_t at = find_text(text, opening, search_from);
    if (at == std::string::npos) return text;
    // Checked only when a repeat is found: the template is depth 0, markup inside a repeat is 1,
    // and a repeat met at depth 2 is the third level. Inner markup is looked at per item, so an
    // empty outer array never gets that far.
    if (depth >= 2) return fail("html_template_v1 supports at most two repeat levels");
    std::size_t quote = text.find('"', at + opening.size());
    if (quote == std::string::npos) return fail("data-nuvra-repeat is missing closing quote");
    const std::string expression(
        trim(std::string_view(text).substr(at + opening.size(), quote - at - opening.size())));
    NUVRA_TRY_LET(Element element, find_template_element(text, at));
    // The attribute must be gone before the markup is expanded again, or the recursion would meet
    // the same repeat once more.
    const std::string item_markup = remove_template_attribute(
        std::string_view(text).substr(element.begin, element.end - element.begin), kRepeatAttr);
    // Splits at the first " in ": for "row in data.rows" it is at 3, so the name is "row" and the
    // collection starts at 7.
    std::size_t in = expression.find(" in ");
    if (in == std::string::npos) {
      return fail("data-nuvra-repeat must use '<item> in <collection>': {}", expression);
    }
    std::string item_name(trim(std::string_view(expression).substr(0, in)));
    std::string collection(trim(std::string_view(expression).substr(in + 4)));
    if (item_name.empty() || collection.empty()) {
      return fail("invalid data-nuvra-repeat expression: {}", expression);
    }
    // A missing collection fails the render, whereas a missing value prints nothing and a missing
    // condition is false. The lookup takes paths only, not the computed ".length".
    const bj::value* source = resolve_template_path(collection, data, scope);
    if (!source) return fail("repeat source not found: {}", collection);
    const auto* items = source->if_array();
    if (!items) {
      return fail("repeat source for <{}> must be an array: {}", element.tag, collection);
    }
    // Markup without inner repeats or conditions is interpolated straight into the output;
    // only the other kind needs its passes per item.
    const bool plain = find_text(item_markup, opening) == std::string::npos &&
                       find_text(item_markup, condition) == std::string::npos;
    std::string output;
    // An estimate that saves reallocations; the output may still grow past it.
    output.reserve(items->size() * item_markup.size());
    std::vector<InterpolationPiece> pieces;
    // Parsed once for all items, since the views point into item_markup, which does not change.
    // With an empty array the markup is not parsed at all, so an unclosed "{{" in it causes no
    // error then.
    if (plain && !items->empty()) NUVRA_TRY_ASSIGN(pieces, parse_interpolation(item_markup));
    for (const bj::value& item : *items) {
      // Links to the enclosing scope, so inner markup can use the outer loop variables as well.
      const TemplateScope item_scope{scope, item_name, &item};
      if (plain) {
        NUVRA_TRY(render_interpolation(output, pieces, data, &item_scope));
        continue;
      }
      // The same order as for the whole template. An element with both attributes has its
      // condition tested here for each item, so the condition can filter a list by the loop
      // variable.
      NUVRA_TRY_LET(std::string expanded,
                    expand_template_repeats(item_markup, data, &item_scope, depth + 1));
      NUVRA_TRY_LET(std::string conditioned,
                    apply_template_conditions(std::move(expanded), data, &item_scope));
      NUVRA_TRY(interpolate_template(output, conditioned, data, &item_scope));
    }
    text.replace(element.begin, element.end - element.begin, output);
    // Continues behind the inserted text. The position is computed from the output's length
    // because the replacement may be longer or shorter than the element.
    search_from = element.begin + output.size();
  }
}

// Keeps or removes conditional elements until none is left. Each round removes at least the
// attribute it found, so the loop ends.
Result<std::string> apply_template_conditions(std::string text, const bj::value& data,
                                              const TemplateScope* scope) {
  const std::string opening = std::string(kIfAttr) + "=\"";
  for (;;) {
    // Searches from the start each time because a kept element may hold further conditions. An
    // outer condition is found before those inside it.
    std::size_t at = find_text(text, opening);
    if (at == std::string::npos) return text;
    std::size_t quote = text.find('"', at + opening.size());
    if (quote == std::string::npos) return fail("data-nuvra-if is missing closing quote");
    const std::string expression(
        trim(std::string_view(text).substr(at + opening.size(), quote - at - opening.size())));
    NUVRA_TRY_LET(Element element, find_template_element(text, at));
    bj::value length;
    const bj::value* value = evaluate_template_expression(expression, data, scope, length);
    // An expression that names nothing counts as false and is not an error.
    if (value && is_truthy(*value)) {
      std::string kept = remove_template_attribute(
          std::string_view(text).substr(element.begin, element.end - element.begin), kIfAttr);
      text.replace(element.begin, element.end - element.begin, kept);
    } else {
      // The element goes with everything in it, so conditions nested inside a removed element are
      // never evaluated.
      text.erase(element.begin, element.end - element.begin);
    }
  }
}

// Repeats come first because they supply the loop variables, conditions next so that dropped
// markup is not interpolated, and values last.
Result<std::string> render_three_passes(std::string_view template_text, const bj::value& data) {
  NUVRA_TRY_LET(std::string expanded,
                expand_template_repeats(std::string(template_text), data, nullptr, 0));
  NUVRA_TRY_LET(std::string conditioned,
                apply_template_conditions(std::move(expanded), data, nullptr));
  NUVRA_TRY_LET(auto pieces, parse_interpolation(conditioned));
  // The single piece is the closing literal, so the text can be returned without copying it.
  if (pieces.size() == 1) return conditioned;  // nothing to interpolate
  std::string out;
  out.reserve(conditioned.size());
  NUVRA_TRY(render_interpolation(out, pieces, data, nullptr));
  return out;
}

// Where an attribute name may begin in a start tag: after white space, a "/" or a quote that
// closes the previous value. Handlers written after any of them run in a browser.
bool starts_attribute(char before) {
  return is_html_space(before) || before == '/' || before == '"' || before == '\'';
}

// Expects text already in lower case. It looks for a name that starts with "on", stands where an
// attribute may begin and is followed by an equals sign, with white space allowed between them.
// That finds ' onwheel = "..."' but passes over "button", where the letter before does not fit,
// and over an attribute without a value. The scan does not track tags, so prose such as " once = "
// is refused too.
Status check_inline_handlers(std::string_view lower) {
  // Starts at 1 because the character before the match is read.
  for (std::size_t at = lower.find("on", 1); at != std::string_view::npos;
       at = lower.find("on", at + 1)) {
    if (!starts_attribute(lower[at - 1])) continue;
    std::size_t end = at + 2;
    while (end < lower.size() && is_name_char(lower[end])) ++end;
    // A bare "on" with no further name characters is not a handler name.
    if (end == at + 2) continue;
    std::size_t next = end;
    while (next < lower.size() && is_html_space(lower[next])) ++next;
    if (next < lower.size() && lower[next] == '=') {
      return fail("html_template_v1 contains forbidden inline event handler: {}",
                  lower.substr(at, end - at));
    }
  }
  return ok();
}

// ---- markdown -----------------------------------------------------------------------------

std::string bold_marked(std::string_view text) {
  // Escaping comes first so that the strong tags added below are not escaped themselves. The
  // asterisks pass through it unchanged.
  std::string escaped = escape_html(text);
  std::string out;
  bool open = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = escaped.find("**", pos);
    if (at == std::string::npos) break;
    out += escaped.substr(pos, at - pos);
    out += open ? "</strong>" : "<strong>";
    // Markers alternate between opening and closing: "a **b** c" becomes "a <strong>b</strong> c".
    open = !open;
    pos = at + 2;
  }
  out += escaped.substr(pos);
  return out;
}

// Gives the normalised target of a link, or none if it is not an absolute http or https address
// with a host. Relative targets and other schemes such as javascript give none, and the caller
// then prints the brackets as text.
std::optional<std::string> http_link(std::string_view target) {
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  // Brings the scheme to lower case, which the plain comparisons below depend on.
  u.normalize_scheme();
  if (u.scheme() != "http" && u.scheme() != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  u.normalize_authority();
  // A port that is the default for its scheme is dropped, so both spellings of an address give the
  // same link.
  if ((u.scheme() == "http" && u.port() == "80") || (u.scheme() == "https" && u.port() == "443")) {
    u.remove_port();
  }
  // An address with only a host gets the path "/".
  if (u.encoded_path().empty()) u.set_path("/");
  u.normalize_path();
  return std::string(u.buffer());
}

// Writes links as anchors and passes the text between them to bold_marked. Link labels are escaped
// but get no bold marking.
std::string render_markdown_inline(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find('[', pos);
    if (open == std::string_view::npos) {
      out += bold_marked(text.substr(pos));
      return out;
    }
    out += bold_marked(text.substr(pos, open - pos));
    std::size_t middle = text.find("](", open + 1);
    // The target ends at the first closing parenthesis.
    std::size_t close =
        middle == std::string_view::npos ? std::string_view::npos : text.find(')', middle + 2);
    if (close != std::string_view::npos) {
      std::string_view label = text.substr(open + 1, middle - open - 1);
      std::string_view target = text.substr(middle + 2, close - middle - 2);
      if (auto href = http_link(target)) {
        out += "<a href=\"" + escape_html(*href) +
               "\" target=\"_blank\" rel=\"noopener noreferrer\">" + escape_html(label) + "</a>";
        pos = close + 1;
        continue;
      }
    }
    // Not a usable link: only the bracket is printed and the scan goes on right behind it. The
    // rest of the would-be link then appears as ordinary text, and a real link later in the line
    // is still found.
    out += '[';
    pos = open + 1;
  }
}

// Block detection works on the trimmed forms, so indentation does not matter there; code blocks
// use the raw form to keep it.
struct MdLine {
  std::string raw;   // as split (carriage return dropped)
  std::string line;  // trailing white space removed
  std::string t;     // and leading white space removed
};

// A language name after the backticks is allowed and ignored. Opening and closing fences are told
// apart only by where markdown_body meets them.
bool is_fence(const MdLine& l) { return l.t.rfind("```", 0) == 0; }

std::optional<std::pair<int, std::string>> heading(const MdLine& l) {
  std::size_t n = 0;
  while (n < l.t.size() && l.t[n] == '#') ++n;
  // One to six marks and then a space are needed: "## A" gives level 2 and "A", while "#tag" and
  // seven marks are ordinary text. A line of marks alone has lost its trailing space and is no
  // heading either.
  if (n == 0 || n > 6 || n >= l.t.size() || l.t[n] != ' ') return std::nullopt;
  return std::make_pair(static_cast<int>(n), l.t.substr(n + 1));
}

// Exactly three characters make a rule; a longer row of dashes does not.
bool is_rule(const MdLine& l) {
  std::string_view t = trim(l.line);
  return t == "---" || t == "***" || t == "___";
}

// Removes the whole run of the character at both ends, not just one.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Outer bars are dropped before splitting, so "| a | b |" gives "a" and "b". There is at least one
// cell in the result, an empty one for a blank line.
std::vector<std::string> table_cells(std::string_view line) {
  std::string_view inner = trim_char(trim(line), '|');
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = inner.find('|', start);
    cells.emplace_back(trim(
        inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

bool is_separator_row(const MdLine& l) {
  for (const std::string& cell : table_cells(l.line)) {
    // Alignment colons are accepted and ignored: ":--" and "--:" both reduce to "--".
    std::string_view c = trim_char(trim(cell), ':');
    // An empty cell fails, which also keeps a blank line from passing as a separator.
    if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

// A row with a bar becomes a table only if a separator row follows. That row needs no bar of its
// own, since "---" counts as one cell.
bool is_table_start(const std::vector<MdLine>& lines, std::size_t i) {
  return lines[i].line.find('|') != std::string::npos && i + 1 < lines.size() &&
         is_separator_row(lines[i + 1]);
}

std::optional<std::string> quote_text(const MdLine& l) {
  // The space after the mark is required. A lone ">" is therefore paragraph text.
  if (l.t.rfind("> ", 0) == 0) return l.t.substr(2);
  return std::nullopt;
}

// (ordered, text)
std::optional<std::pair<bool, std::string>> list_item(const MdLine& l) {
  for (std::string_view marker : {"- ", "* ", "+ "}) {
    if (l.t.rfind(marker, 0) == 0) return std::make_pair(false, l.t.substr(2));
  }
  // For "12. x" two digits are counted, the dot and space match, and the text starts at 4. The
  // number is dropped, so a list starts at 1 whatever its source says.
  std::size_t n = 0;
  while (n < l.t.size() && l.t[n] >= '0' && l.t[n] <= '9') ++n;
  if (n > 0 && l.t.compare(n, 2, ". ") == 0) return std::make_pair(true, l.t.substr(n + 2));
  return std::nullopt;
}

bool is_blank_line(const MdLine& l) { return l.t.empty(); }

// Splits the text into lines, then reads one block at a time. The order of the tests matters: a
// fence comes first so that its content is not read as markup, and a paragraph comes last because
// it takes whatever is left. Each branch moves i past at least one line, so the loop ends.
std::string markdown_body(std::string_view markdown) {
  std::vector<MdLine> lines;
  {
    std::size_t start = 0;
    // A final newline adds no empty line, since the loop stops at the end of the text.
    while (start < markdown.size()) {
      std::size_t nl = markdown.find('\n', start);
      std::string_view raw = markdown.substr(
          start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      MdLine l;
      l.raw = std::string(raw);
      l.line = std::string(trim_end(raw));
      l.t = std::string(trim_start(l.line));
      lines.push_back(std::move(l));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::string body;
  std::size_t i = 0;
  while (i < lines.size()) {
    const MdLine& l = lines[i];
    if (is_blank_line(l)) {
      ++i;
      continue;
    }
    if (is_fence(l)) {
      std::string code;
      std::size_t j = i + 1;
      bool first = true;
      // Without a closing fence the code block runs to the end of the text.
      while (j < lines.size() && !is_fence(lines[j])) {
        if (!first) code += '\n';
        code += lines[j].raw;
        first = false;
        ++j;
      }
      body += "<pre><code>" + escape_html(code) + "</code></pre>";
      // Skips the closing fence if there is one; at the end of the text there is nothing to skip.
      i = j < lines.size() ? j + 1 : j;
      continue;
    }
    if (auto h = heading(l)) {
      body += fmt::format("<h{0}>{1}</h{0}>", h->first, render_markdown_inline(h->second));
      ++i;
      continue;
    }
    if (is_rule(l)) {
      body += "<hr>";
      ++i;
      continue;
    }
    if (is_table_start(lines, i)) {
      body += "<table><thead><tr>";
      for (const std::string& cell : table_cells(l.line)) {
        body += "<th>" + render_markdown_inline(cell) + "</th>";
      }
      body += "</tr></thead><tbody>";
      // Starts behind the header and its separator row.
      std::size_t j = i + 2;
      // The table ends at a blank line or at one without a bar. Rows are not fitted to the header,
      // so they may have more or fewer cells.
      while (j < lines.size() && !is_blank_line(lines[j]) &&
             lines[j].line.find('|') != std::string::npos) {
        body += "<tr>";
        for (const std::string& cell : table_cells(lines[j].line)) {
          body += "<td>" + render_markdown_inline(cell) + "</td>";
        }
        body += "</tr>";
        ++j;
      }
      body += "</tbody></table>";
      i = j;
      continue;
    }
    // Each quoted line gets a blockquote of its own; neighbouring lines are not joined.
    if (auto q = quote_text(l)) {
      body += "<blockquote>" + render_markdown_inline(*q) + "</blockquote>";
      ++i;
      continue;
    }
    if (auto item = list_item(l)) {
      const bool ordered = item->first;
      body += ordered ? "<ol>" : "<ul>";
      std::size_t j = i;
      while (j < lines.size()) {
        auto next = list_item(lines[j]);
        // A list ends at the first line that is no item, blank lines included, or when numbers and
        // bullets change over. Items are flat, since indentation was trimmed away.
        if (!next || next->first != ordered) break;
        body += "<li>" + render_markdown_inline(next->second) + "</li>";
        ++j;
      }
      body += ordered ? "</ol>" : "</ul>";
      i = j;
      continue;
    }
    // The first line is taken without a test because the branches above have already ruled out the
    // other blocks.
    std::string text(trim(l.line));
    std::size_t j = i + 1;
    while (j < lines.size()) {
      const MdLine& n = lines[j];
      // Must name each block kind tested above. A kind left out here would be swallowed by a
      // paragraph directly before it.
      if (is_blank_line(n) || heading(n) || is_fence(n) || list_item(n) || quote_text(n) ||
          is_table_start(lines, j) || is_rule(n)) {
        break;
      }
      // A line break inside a paragraph becomes one space.
      text += ' ';
      text += trim(n.line);
      ++j;
    }
    body += "<p>" + render_markdown_inline(text) + "</p>";
    i = j;
  }
  return body;
}

// Selectors and declarations, written out in this order, so later entries such as "h1" refine the
// group before them. The array size has to follow the number of entries: with fewer entries than
// the size, the rest would be empty pairs and print as empty rules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kMarkdownRules = {{
    {":root", "color-scheme: light;"},
    {"*", "box-sizing: border-box;"},
    {"body",
     "margin: 0; background: #f7f8f6; color: #172018; font: 16px/1.7 -apple-system, "
     "BlinkMacSystemFont, \"Segoe UI\", sans-serif;"},
    {"main", "width: min(920px, calc(100% - 40px)); margin: 0 auto; padding: 48px 0 72px;"},
    {"article",
     "background: #fff; border: 1px solid #dde4dc; border-radius: 16px; padding: clamp(24px, "
     "5vw, 56px); box-shadow: 0 1px 2px rgba(21, 36, 24, .05);"},
    {"h1, h2, h3, h4, h5, h6", "color: #122017; line-height: 1.25; text-wrap: balance;"},
    {"h1", "margin: 0 0 28px; font-size: clamp(30px, 5vw, 44px);"},
    {"h2",
     "margin: 40px 0 14px; padding-top: 8px; border-top: 1px solid #e8ece7; font-size: 24px;"},
    {"h3", "margin: 28px 0 10px; font-size: 19px;"},
    {"p", "margin: 0 0 16px; text-wrap: pretty;"},
    {"ul, ol", "margin: 0 0 18px; padding-left: 1.4em;"},
    {"li + li", "margin-top: 7px;"},
    {"blockquote",
     "margin: 20px 0; padding: 12px 16px; border-left: 3px solid #3a8661; background: #f1f7f2; "
     "color: #31513d;"},
    {"pre",
     "overflow: auto; margin: 20px 0; padding: 16px; border-radius: 10px; background: #172018; "
     "color: #edf6ef; white-space: pre-wrap;"},
    {"code", "font-family: ui-monospace, SFMono-Regular, Menlo, monospace;"},
    {"table", "width: 100%; margin: 20px 0; border-collapse: collapse; font-size: 14px;"},
    {"th, td",
     "padding: 10px 12px; border: 1px solid #dfe6df; text-align: left; vertical-align: top;"},
    {"th", "background: #eff5f0; color: #1d5034; font-weight: 650;"},
    {"hr", "margin: 32px 0; border: 0; border-top: 1px solid #dfe6df;"},
    {"a",
     "color: #23704a; text-decoration-color: rgba(35, 112, 74, .35); text-underline-offset: 3px;"},
    {"a:hover", "text-decoration-color: currentColor;"},
}};

// Overrides for narrow screens. They use the same selectors as above and take effect because they
// are written after them in the style sheet.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNarrowRules = {{
    {"body", "background: #fff; font-size: 14px; line-height: 1.65;"},
    {"main", "width: 100%; padding: 0;"},
    {"article", "padding: 16px 18px 28px; border: 0; border-radius: 0; box-shadow: none;"},
    {"h1", "margin: 0 0 16px; font-size: 21px;"},
    {"h2", "margin: 26px 0 10px; padding-top: 14px; font-size: 16px;"},
    {"h3", "margin: 20px 0 8px; font-size: 14.5px;"},
    {"p", "margin: 0 0 12px;"},
    {"li + li", "margin-top: 4px;"},
    {"table", "display: block; overflow-x: auto; font-size: 13px;"},
    {"th, td", "padding: 7px 9px; min-width: 6em; overflow-wrap: anywhere;"},
}};

// Ends inside the open head element, so that callers can add styles; each of them has to close it.
// The title is escaped here, the language is not, and the callers pass fixed codes for it.
std::string head_lines(std::string_view title, std::string_view lang) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"{}\">\n<head>\n  <meta charset=\"utf-8\">\n  <meta "
      "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <title>{}</title>\n",
      lang, escape_html(title));
}

// The bridge between an interactive page and the interface that frames it.
constexpr std::string_view kBridgeScript = R"js((function () {
  "use strict";
  var config = @CONFIG@;
  var data = @DATA@;
  var types = ["ready", "resize", "telemetry", "storage.get", "storage.set", "storage.remove",
    "capability.invoke", "state.get", "state.set", "state.reset", "state.export"];
  var pending = new Map();
  function post(type, payload, requestId) {
    if (types.indexOf(type) < 0) return false;
    window.parent.postMessage({
      source: "nuvra-live-artifact",
      version: config.bridgeVersion,
      artifactId: config.artifactId,
      type: type,
      requestId: requestId || null,
      payload: payload || {}
    }, "*");
    return true;
  }
  function request(type, payload) {
    var requestId = Date.now() + ":" + Math.random().toString(36).slice(2);
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        if (pending.delete(requestId)) reject(new Error("Nuvra Live Artifact host did not respond."));
      }, 5000);
      pending.set(requestId, { resolve: resolve, reject: reject, timer: timer });
      post(type, payload, requestId);
    });
  }
  window.addEventListener("message", function (event) {
    var message = event.data;
    if (!message || message.source !== "nuvra-live-artifact-host") return;
    if (message.artifactId !== config.artifactId) return;
    var entry = pending.get(message.requestId);
    if (!entry) return;
    pending.delete(message.requestId);
    clearTimeout(entry.timer);
    if (typeof message.error === "string" && message.error !== "") {
      entry.reject(new Error(message.error));
    } else {
      entry.resolve(message.payload);
    }
  });
  var state = Object.freeze({
    get: function () { return request("state.get", {}); },
    set: function (payload) { return request("state.set", payload); },
    reset: function () { return request("state.reset", {}); },
    export: function (payload) { return request("state.export", payload || {}); }
  });
  var storage = Object.freeze({
    get: function (key) { return request("storage.get", { key: key }); },
    set: function (key, value) { return request("storage.set", { key: key, value: value }); },
    remove: function (key) { return request("storage.remove", { key: key }); }
  });
  var globals = Object.assign({}, config);
  globals.data = data;
  Object.defineProperty(window, "NUVRA_LIVE_ARTIFACT", { value: Object.freeze(globals), enumerable: true });
  Object.defineProperty(window, "nuvraArtifact", {
    value: Object.freeze({
      artifactId: config.artifactId,
      data: data,
      ready: function (payload) { return post("ready", payload); },
      resize: function (payload) { return post("resize", payload); },
      telemetry: function (payload) { return post("telemetry", payload); },
      invokeCapability: function (payload) { return request("capability.invoke", payload); },
      state: state,
      storage: storage
    }),
    enumerable: true
  });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () {
      post("ready", { lifecycle: "domcontentloaded" });
    }, { once: true });
  } else {
    post("ready", { lifecycle: "loaded" });
  }
})();)js";

// Fills the script with its settings and data and puts the policy in front of it.
std::string bridge_snippet(std::string_view format, std::string_view title,
                           std::string_view artifact_id, const bj::value& data) {
  // The script attaches bridgeVersion and artifactId to its messages and ignores replies for
  // another artifact. The storage quota is only published to the page: the script does not enforce
  // it.
  bj::object config{{"artifactId", artifact_id},
                    {"bridgeVersion", 1},
                    {"documentFormat", format},
                    {"storageQuotaBytes", 524288},
                    {"title", title}};
  // Both values land inside a script element, so they go through script_safe_json and not through
  // HTML escaping, which a script would read literally.
  std::string script = replace_all_occurrences(kBridgeScript, "@CONFIG@", script_safe_json(config));
  script = replace_all_occurrences(script, "@DATA@", script_safe_json(data));
  return fmt::format(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n<script>\n{}\n</script>",
      kInteractivePolicy, script);
}

}  // namespace

// The text is not escaped, so it must be escaped before it goes into a page.
std::string template_value_text(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return {};
    case bj::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case bj::kind::string:
      return std::string(value.get_string());
    default:
      return json::write(value);
  }
}

std::string replace_all_occurrences(std::string_view text, std::string_view needle,
                                    std::string_view replacement) {
  // An empty needle would match at every position without moving on, and the loop would never end.
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    out += text.substr(pos, at - pos);
    out += replacement;
    // Continues behind the match in the source, so inserted text is not searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    pos = at + needle.size();
  }
  out += text.substr(pos);
  return out;
}

std::string script_safe_json(const bj::value& value) {
  std::string text = json::write(value);
  // Keeps a string such as "</script>" from ending the element early. In a JSON string "<\/" means
  // the same as "</", so the value itself does not change.
  text = replace_all_occurrences(text, "</", "<\\/");
  // These two separators are legal in JSON strings but were line ends in older JavaScript, where
  // they would break the literal. The escaped form stands for the same character.
  text = replace_all_occurrences(text, "\u2028", "\\u2028");
  return replace_all_occurrences(text, "\u2029", "\\u2029");
}

// Tells which formats have a renderer. The preview function does not ask it but tests the formats
// itself, so a new format has to be added in both places.
bool is_renderable_document_format(std::string_view format) {
  return format == "markdown" || format == "html_deck_v1" || format == "html_template_v1" ||
         format == "nuvra_tool_ui_v1" || format == "interactive_html_v1";
}

// A subset of the renderable formats, without markdown and html_template_v1. Membership decides
// that a page may carry scripts and gets the bridge.
bool is_interactive_document_format(std::string_view format) {
  return format == "html_deck_v1" || format == "interactive_html_v1" ||
         format == "nuvra_tool_ui_v1";
}

// Checks the template before anything is rendered, so the error names what the template contains
// and not what the data brought in.
Result<std::string> render_html_template(std::string_view template_text, const bj::value& data) {
  // Used for the checks only; the render works on the original text. Lowercasing makes "<SCRIPT"
  // match as well.
  const std::string lower = unicode_lowercase(template_text);
  // Tried in this order, so a template with several of these is reported by the first in the list.
  // The handler names here only give their own message; check_inline_handlers covers the others.
  for (std::string_view fragment :
       {"<script", "</script", "<iframe", "</iframe", "javascript:", " onload=", " onclick=",
        " onerror=", " onmouseover=", " onsubmit=", " onfocus="}) {
    if (lower.find(fragment) != std::string::npos) {
      return fail("html_template_v1 contains forbidden markup fragment: {}", fragment);
    }
  }
  NUVRA_TRY(check_inline_handlers(lower));
  return render_three_passes(template_text, data);
}

// Scripts and handlers are allowed here, but frames, embedded objects, forms and a base element
// are not. The rendered text then becomes a full page in one of three ways, depending on how much
// of a page it already is.
Result<std::string> render_interactive_document(std::string_view document_format,
                                                std::string_view title,
                                                std::string_view artifact_id,
                                                std::string_view template_text,
                                                const bj::value& data) {
  const std::string lower = unicode_lowercase(template_text);
  for (std::string_view fragment :
       {"<iframe", "</iframe", "<object", "</object", "<embed", "</embed", "<base", "<form",
        "</form", " src=\"//", " src='//"}) {
    if (lower.find(fragment) != std::string::npos) {
      return fail("interactive live artifact contains forbidden markup fragment: {}", fragment);
    }
  }
  // Compiled once and shared by later calls. The pattern ignores case and stays within the start
  // tag, so the word src in the script's own text does not count.
  static const re2::RE2 kScriptSource(R"((?is)<script\b[^>]*\s+src\s*=)");
  if (re2::RE2::PartialMatch(template_text, kScriptSource)) {
    return fail("interactive live artifact scripts must be inline");
  }
  NUVRA_TRY_LET(std::string rendered, render_three_passes(template_text, data));
  // The data has been filled in already, and the snippet is added only afterwards, so braces in
  // the script are never taken for interpolation.
  const std::string d(trim(rendered));
  const std::string snippet = bridge_snippet(document_format, title, artifact_id, data);
  // A page with a head gets the snippet as the head's last part. The search runs on the rendered
  // text itself and not on the lowercased copy, whose offsets need not match; 7 is the length of
  // "</head>".
  if (std::size_t head = find_ascii_nocase(d, "</head>"); head != std::string::npos) {
    return d.substr(0, head) + snippet + "\n</head>" + d.substr(head + 7);
  }
  // A page without a closed head gets a new one directly behind its html start tag.
  if (std::size_t html = find_ascii_nocase(d, "<html"); html != std::string::npos) {
    const std::string block =
        "\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\">\n<title>" +
        escape_html(title) + "</title>\n" + snippet + "\n</head>";
    std::size_t gt = d.find('>', html);
    if (gt == std::string::npos) return d + block;
    return d.substr(0, gt + 1) + block + "\n" + d.substr(gt + 1);
  }
  // Anything else is taken for body content and wrapped in a whole page.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <meta "
      "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  "
      "<title>{}</title>\n  {}\n</head>\n<body>\n{}\n</body>\n</html>",
      escape_html(title), snippet, d);
}

// Needs an object with a string under "markdown"; other data is an error and not an empty page. An
// empty string passes and gives an empty article.
Result<std::string> render_markdown_document(std::string_view title, const bj::value& data) {
  const bj::value* markdown = nullptr;
  if (const auto* o = data.if_object()) markdown = o->if_contains("markdown");
  if (!markdown || !markdown->is_string()) {
    return fail("Markdown Live Artifact data is missing markdown text");
  }
  std::string page = head_lines(title, "zh-CN");
  page += "  <style>\n";
  for (const auto& [selector, declarations] : kMarkdownRules) {
    // The doubled braces print as single ones. Braces inside the arguments would not be
    // interpreted.
    page += fmt::format("    {} {{ {} }}\n", selector, declarations);
  }
  page +=
      "    /* In a side panel or on a phone: app-sized type, no page card, tables that wrap "
      "instead of clipping. */\n";
  page += "    @media (max-width: 720px) {\n";
  // Has to come after the general rules, because rules of equal weight are decided by order.
  for (const auto& [selector, declarations] : kNarrowRules) {
    page += fmt::format("      {} {{ {} }}\n", selector, declarations);
  }
  page += "    }\n  </style>\n</head>\n<body>\n  <main data-nuvra-live-artifact><article>";
  page += markdown_body(std::string_view(markdown->get_string()));
  page += "</article></main>\n</body>\n</html>";
  return page;
}

// Both markdown and the placeholder ignore the template text.
Result<std::string> render_live_artifact_preview(std::string_view document_format,
                                                 std::string_view title,
                                                 std::string_view artifact_id,
                                                 std::string_view template_text,
                                                 const bj::value& data) {
  if (document_format == "markdown") return render_markdown_document(title, data);
  if (document_format == "html_template_v1") return render_html_template(template_text, data);
  if (is_interactive_document_format(document_format)) {
    return render_interactive_document(document_format, title, artifact_id, template_text, data);
  }
  // An unknown format is not an error: the caller gets a page that shows only the title.
  return placeholder_preview_html(title);
}

// The title argument goes only into the title element. The heading keeps its "{{data.title}}"
// expression, which a later render fills from the data, so the heading follows the data while the
// title element stays as written here.
std::string default_template_html(std::string_view title) {
  return head_lines(title, "en") +
         "</head>\n<body>\n  <main data-nuvra-live-artifact>\n    <h1>{{data.title}}</h1>\n  "
         "</main>\n</body>\n</html>\n";
}

// A finished page without expressions. It is put together by concatenation, so the braces of the
// style rules need no doubling, and the title is escaped again for the heading.
std::string placeholder_preview_html(std::string_view title) {
  return head_lines(title, "en") +
         "  <style>\n"
         "    body {\n"
         "      margin: 0;\n"
         "      font: 14px -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;\n"
         "      color: #1f2937;\n"
         "      background: #f8fafc;\n"
         "    }\n"
         "    main {\n"
         "      min-height: 100vh;\n"
         "      display: grid;\n"
         "      place-items: center;\n"
         "      padding: 32px;\n"
         "    }\n"
         "    section {\n"
         "      width: min(680px, 100%);\n"
         "      border: 1px solid #d8dee8;\n"
         "      border-radius: 12px;\n"
         "      background: #fff;\n"
         "      padding: 24px;\n"
         "      box-shadow: 0 10px 30px rgba(15, 23, 42, 0.08);\n"
         "    }\n"
         "    h1 {\n"
         "      margin: 0 0 8px;\n"
         "      font-size: 20px;\n"
         "    }\n"
         "    p {\n"
         "      margin: 0;\n"
         "      color: #64748b;\n"
         "    }\n"
         "  </style>\n"
         "</head>\n<body>\n  <main>\n    <section>\n      <h1>" +
         escape_html(title) +
         "</h1>\n      <p>Preview rendering will be prepared by Nuvra Live Artifacts.</p>\n    "
         "</section>\n  </main>\n</body>\n</html>\n";
}

}  // namespace nuvra::domain::live_artifacts
