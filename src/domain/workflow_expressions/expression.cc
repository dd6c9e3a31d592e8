// Conditions, operands, literals and "$" paths of the workflow expression language.
#include "domain/workflow_expressions/expression.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <re2/re2.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/expression_dates.h"
#include "domain/workflow_expressions/expression_functions.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

// Evaluates and checks condition texts against a JSON context. A text is split at "||", then at
// "&&", then at a text or comparison operator, which leaves operands that are "$" paths, function
// calls or literals. evaluate_condition turns each text into a plan kept in a per-thread cache, so
// a repeated condition mostly just walks the new context. validate_condition splits in the same
// order without a context and gathers the paths it meets, so a change of precedence has to be made
// in both plan_expression and validate_expression. walk_path holds the path grammar they share.
constexpr std::size_t kMaxPatternBytes = 500;
// 1 << 20 is 1048576 bytes, the memory budget given to RE2. A pattern whose compiled program does
// not fit leaves re.ok() false and is reported as an invalid regex.
constexpr std::int64_t kMaxRegexProgramBytes = 1 << 20;
// An absolute tolerance, 2 to the power -52. 0.1 + 0.2 and 0.3 differ by about 5.6e-17 and count
// as equal; from 1 upwards neighbouring doubles are at least this far apart, so there equality is
// exact.
constexpr double kNumberEpsilon = 2.220446049250313e-16;

// A value that is either borrowed from the context or owned, so that paths need no copy.
struct Held {
  std::optional<bj::value> owned;
  // Wins over owned when set. The pointee, in the context or in a cached plan, must outlive this
  // object.
  const bj::value* ref = nullptr;
  const bj::value& get() const { return ref != nullptr ? *ref : *owned; }
};

Held own(bj::value v) { return Held{std::move(v), nullptr}; }
Held borrow(const bj::value* v) { return Held{std::nullopt, v}; }

// Drops enclosing parentheses that wrap the whole text, trimming each time.
std::string_view strip_outer_parentheses(std::string_view text) {
  text = trim(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    std::string_view inner = text.substr(1, text.size() - 2);
    // Checks that the first "(" closes at the very end. In "(a) || (b)" the inner text is "a) ||
    // (b", whose first ")" takes depth to -1, so the parentheses stay; in "((a))" two passes leave
    // "a".
    int depth = 0;
    bool encloses = true;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '\'' || c == '"') {
        auto end = inner.find(c, i + 1);
        if (end == std::string_view::npos) break;
        i = end;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) {
          encloses = false;
          break;
        }
      }
    }
    if (!encloses || depth != 0) break;
    text = trim(inner);
  }
  return text;
}

// Calls `at(i)` for every byte outside quoted runs and outside "(" / "[" nesting, until it
// returns true; the index where it did, or nothing.
template <class At>
std::optional<std::size_t> scan_top_level(std::string_view text, At&& at) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A run is closed by the same quote that opened it, so the apostrophe in "it's" within double
    // quotes does not end it.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      // Parentheses and brackets share one counter, so operators inside function arguments or path
      // brackets are not offered to at.
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth == 0 && at(i)) {
      return i;
    }
  }
  return std::nullopt;
}

// Splits at the top-level separator ("||" or "&&"); false when there is none.
bool split_logical(std::string_view text, std::string_view separator,
                   std::vector<std::string_view>& pieces) {
  std::size_t start = 0;
  std::size_t skip_to = 0;
  bool found = false;
  scan_top_level(text, [&](std::size_t i) {
    // skip_to keeps the second character of a separator from starting another match: "a|||b"
    // splits into "a" and "|b". The callback returns false throughout so that the scan reaches the
    // end and finds further separators.
    if (i < skip_to || text.substr(i, 2) != separator) return false;
    // pieces is left untouched when no separator is found, which lets callers try "||" and then
    // "&&" with the same vector.
    if (!found) pieces.clear();
    found = true;
    pieces.push_back(text.substr(start, i - start));
    start = i + 2;
    skip_to = i + 2;
    return false;
  });
  // A trailing separator yields an empty last piece, which validate_expression refuses as an empty
  // expression.
  if (found) pieces.push_back(text.substr(start));
  return found;
}

struct OperatorAt {
  std::size_t position = 0;
  std::string_view name;
};

constexpr std::string_view kTextOperators[] = {"!contains", "!startsWith", "!endsWith", "!matches",
                                               "contains",  "startsWith",  "endsWith",  "matches"};

std::optional<OperatorAt> find_text_operator(std::string_view text) {
  std::string_view name;
  auto at = scan_top_level(text, [&](std::size_t i) {
    // The operator needs a space on both sides. In "a contains b" the match is at the space, index
    // 1, so the returned position is 2; "containsX" is not taken for an operator.
    if (text[i] != ' ') return false;
    std::string_view rest = text.substr(i + 1);
    for (std::string_view op : kTextOperators) {
      if (rest.size() > op.size() && rest.starts_with(op) && rest[op.size()] == ' ') {
        name = op;
        return true;
      }
    }
    return false;
  });
  if (!at) return std::nullopt;
  return OperatorAt{*at + 1, name};
}

// Two-character operators come first; otherwise ">=" would match as ">" and leave "= 5" as the
// right operand.
constexpr std::string_view kComparisonOperators[] = {"==", "!=", ">=", "<=", ">", "<"};

std::optional<OperatorAt> find_comparison_operator(std::string_view text) {
  int parens = 0;
  int brackets = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      auto end = text.find(c, i + 1);
      // An unclosed quote ends the search, so the whole text is then treated as a single operand.
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == '(') {
      ++parens;
    } else if (c == ')') {
      --parens;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (parens == 0 && brackets == 0 && (c == '=' || c == '!' || c == '>' || c == '<')) {
      // The leftmost operator wins: "$.a >= 5" gives position 4 and ">=". A lone "=" or "!"
      // matches nothing and the scan moves on.
      std::string_view rest = text.substr(i);
      for (std::string_view op : kComparisonOperators) {
        if (rest.starts_with(op)) return OperatorAt{i, op};
      }
    }
  }
  return std::nullopt;
}

// ---- paths ----

// Parses the path and, when `root` is given, walks it at the same time. A syntax error wins
// over a missing reference, so the walk only records its first failure.
struct PathWalk {
  // Stays at the last value reached once missing is set, so read it only after checking missing.
  const bj::value* current = nullptr;
  std::optional<std::string> missing;  // resolve error text
};

// Expects trimmed text, since the first byte must be "$". With walk set, root must be non-null;
// with walk and segments both null this is a pure syntax check, as validate_operand uses it.
Status walk_path(std::string_view trimmed, const bj::value* root, PathWalk* walk,
                 std::vector<ExpressionSegment>* segments) {
  if (trimmed.empty() || trimmed.front() != '$') return fail("表达式必须以 $ 开头");
  if (walk != nullptr) walk->current = root;
  auto on_key = [&](std::string_view key) {
    if (segments != nullptr) segments->push_back({false, std::string(key), 0});
    if (walk == nullptr || walk->missing) return;
    // A key asked of something that is not an object counts as a missing reference, not as a
    // syntax error.
    const bj::object* object = walk->current->if_object();
    const bj::value* next = object != nullptr ? object->if_contains(key) : nullptr;
    if (next == nullptr) {
      walk->missing = "引用不存在: " + std::string(trimmed);
    } else {
      walk->current = next;
    }
  };
  auto on_index = [&](std::uint64_t index) {
    if (segments != nullptr) segments->push_back({true, {}, static_cast<std::size_t>(index)});
    if (walk == nullptr || walk->missing) return;
    const bj::array* array = walk->current->if_array();
    if (array == nullptr || index >= array->size()) {
      walk->missing =
          "数组索引不存在: " + std::string(trimmed) + " -> [" + std::to_string(index) + "]";
    } else {
      walk->current = &(*array)[static_cast<std::size_t>(index)];
    }
  };
  std::size_t i = 1;
  const std::size_t n = trimmed.size();
  while (i < n) {
    char c = trimmed[i];
    // White space between segments is skipped, so "$ .a" equals "$.a". Non-ASCII bytes are decoded
    // first, to recognise Unicode spaces and to quote a whole character in the error.
    if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r')) {
      std::size_t at = i;
      char32_t scalar = next_utf8_scalar(trimmed, at);
      if (is_unicode_white_space(scalar)) {
        i = at;
        continue;
      }
      return fail("表达式包含无效字符: " + std::string(trimmed.substr(i, at - i)));
    }
    if (c == '.') {
      // A dotted key runs to the next ".", "[" or "]" and keeps everything else, spaces included:
      // "$.a-b" has the single key "a-b".
      std::size_t end = trimmed.find_first_of(".[]", i + 1);
      if (end == std::string_view::npos) end = n;
      std::string_view key = trimmed.substr(i + 1, end - i - 1);
      if (key.empty()) return fail("路径段不能为空");
      on_key(key);
      i = end;
      continue;
    }
    if (c == '[') {
      if (i + 1 >= n) return fail("表达式缺少 ]");
      char next = trimmed[i + 1];
      if (next == '\'' || next == '"') {
        // The quoted form allows keys with dots and brackets: "$['a.b'][0]" is the key "a.b", then
        // index 0. The first matching quote closes the key; there are no escapes.
        std::size_t close = trimmed.find(next, i + 2);
        if (close == std::string_view::npos) return fail("字符串路径段缺少结束引号");
        if (close + 1 >= n || trimmed[close + 1] != ']') return fail("字符串路径段缺少 ]");
        on_key(trimmed.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
      std::size_t end = i + 1;
      while (end < n && trimmed[end] >= '0' && trimmed[end] <= '9') ++end;
      // Also the answer to a negative index: "-" is not a digit, so "[-1]" has no digits here.
      if (end == i + 1) return fail("数组索引不能为空");
      if (end >= n || trimmed[end] != ']') return fail("数组索引缺少 ]");
      std::string_view digits = trimmed.substr(i + 1, end - i - 1);
      std::uint64_t index = 0;
      // The text holds digits alone, so this fails just when the number does not fit 64 bits.
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return fail("无效数组索引: " + std::string(digits));
      }
      on_index(index);
      i = end + 1;
      continue;
    }
    std::size_t at = i;
    next_utf8_scalar(trimmed, at);
    return fail("表达式包含无效字符: " + std::string(trimmed.substr(i, at - i)));
  }
  return ok();
}

// Resolves a "$" operand; a missing reference is null, and ".length" counts a text or list.
Result<Held> evaluate_path_operand(std::string_view text, const bj::value& context) {
  PathWalk walk;
  NUVRA_TRY(walk_path(text, &context, &walk, nullptr));
  // A real "length" key is found by this full walk and takes precedence over the counting rule
  // below.
  if (!walk.missing) return borrow(walk.current);
  constexpr std::string_view kLength = ".length";
  if (text.size() > kLength.size() && text.ends_with(kLength)) {
    PathWalk prefix;
    std::string_view before = text.substr(0, text.size() - kLength.size());
    // With name set to "abc", "$.name.length" misses, since a text has no keys; the prefix
    // "$.name" is found and the result is 3. Texts count characters, not bytes.
    if (walk_path(before, &context, &prefix, nullptr) && !prefix.missing) {
      if (const auto* s = prefix.current->if_string()) {
        return own(bj::value(static_cast<std::uint64_t>(char_count(*s))));
      }
      if (const auto* a = prefix.current->if_array()) {
        return own(bj::value(static_cast<std::uint64_t>(a->size())));
      }
    }
  }
  return own(bj::value());
}

Result<Held> evaluate_operand_held(std::string_view operand, const bj::value& context);

Result<bj::value> literal_value(std::string_view text, const bj::value& context) {
  if (text.empty()) return fail("表达式操作数不能为空");
  // Here a missing reference is an error, whereas evaluate_path_operand turns it into null.
  // Operand evaluation takes "$" texts before it gets here.
  if (text.front() == '$') return resolve_path(text, context);
  // The size check keeps a lone quote from serving as both ends. The content is taken as it
  // stands, without escapes.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return bj::value(bj::string(text.substr(1, text.size() - 2)));
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    // Read as a JSON string first so that escapes are decoded; content that is not valid JSON is
    // taken raw.
    if (auto parsed = json::parse(text); parsed && parsed->is_string()) return std::move(*parsed);
    return bj::value(bj::string(text.substr(1, text.size() - 2)));
  }
  if (text == "true") return bj::value(true);
  if (text == "false") return bj::value(false);
  if (text == "null") return bj::value();
  if (text == "[]") return bj::value(bj::array());
  if (text == "{}") return bj::value(bj::object());
  {
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits &= c >= '0' && c <= '9';
    if (all_digits) {
      // Integers keep an integer kind: "-5" becomes int64, "5" and "+5" become uint64. One too
      // large for its type, such as 99999999999999999999, falls through to the floating-point
      // reading below.
      if (negative) {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && ptr == text.data() + text.size()) return bj::value(v);
      } else {
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return bj::value(v);
      }
    }
  }
  {
    std::string_view number = text;
    // std::from_chars does not accept a leading "+".
    if (number.front() == '+') number.remove_prefix(1);
    double d = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    bool whole = ptr == number.data() + number.size();
    if (whole && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, which is no finite number; underflow as zero.
        return std::abs(d) > 1 ? bj::value() : bj::value(0.0);
      }
      // std::from_chars also reads words such as "inf" and "nan"; these become null, as JSON has
      // no such numbers.
      if (!std::isfinite(d)) return bj::value();
      return bj::value(d);
    }
  }
  return fail("无法解析表达式操作数: " + std::string(text));
}

// Tries a path, then a function call, then a literal. A path result borrows from the context, so
// the context must outlive the returned value; the other two own theirs.
Result<Held> evaluate_operand_held(std::string_view operand, const bj::value& context) {
  std::string_view text = trim(operand);
  if (!text.empty() && text.front() == '$') return evaluate_path_operand(text, context);
  if (auto call = parse_function_call(text)) {
    NUVRA_TRY_LET(auto value, call_function(*call, context));
    return own(std::move(value));
  }
  NUVRA_TRY_LET(auto value, literal_value(text, context));
  return own(std::move(value));
}

// ---- operators ----

double as_double(const bj::value& v) {
  // Call with a number only, as the last branch reads a double without a check. Integers beyond 2
  // to the power 53 may be rounded.
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return v.get_double();
}

// Lets a text stand in for a number in ordering comparisons; null, booleans, lists and objects
// give nothing.
std::optional<double> numeric(const bj::value& v) {
  if (v.is_number()) return as_double(v);
  if (const auto* s = v.if_string()) return parse_decimal_float(trim(*s));
  return std::nullopt;
}

Result<bool> compile_and_match(const bj::value& left, const bj::value& right) {
  const auto* pattern = right.if_string();
  if (pattern == nullptr) return fail("matches 右边必须是正则文字");
  // Measured in bytes and checked before the pattern is compiled.
  if (pattern->size() > kMaxPatternBytes) return fail("正则不能超过 500 个字符");
  RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2's own logging is turned off.
  options.set_log_errors(false);
  options.set_max_mem(kMaxRegexProgramBytes);
  RE2 re(re2::StringPiece(pattern->data(), pattern->size()), options);
  if (!re.ok()) return fail("正则不合法: " + re.error());
  auto text = value_text(left);
  if (!text) {
    // A null left side does not match, which makes "!matches" true for it. The pattern was checked
    // above, so a bad one is an error even then.
    if (left.is_null()) return false;
    return fail("matches 需要文字");
  }
  // Finds a match anywhere in the text; a pattern needs ^ and $ to cover the whole of it.
  return RE2::PartialMatch(*text, re);
}

Result<bool> apply_text_operator(std::string_view op, const bj::value& left,
                                 const bj::value& right) {
  // op must not be empty. The "!" forms run the plain operator and invert its result at the end.
  const bool negate = op.front() == '!';
  if (negate) op.remove_prefix(1);
  Result<bool> result = false;
  if (op == "contains") {
    if (left.is_null()) {
      result = false;
    } else if (const auto* list = left.if_array()) {
      auto right_text = value_text(right);
      bool found = false;
      for (const auto& item : *list) {
        // An item matches if it is the same JSON value or has the same text, so the list [1, 2]
        // contains "2". Items without a text form, such as objects, can match only by value.
        if (item == right) {
          found = true;
          break;
        }
        if (right_text) {
          auto item_text = value_text(item);
          if (item_text && *item_text == *right_text) {
            found = true;
            break;
          }
        }
      }
      result = found;
    } else {
      auto l = value_text(left);
      auto r = value_text(right);
      if (!l || !r) return fail("contains 需要文字或列表");
      result = l->find(*r) != std::string::npos;
    }
  } else if (op == "startsWith" || op == "endsWith") {
    auto l = value_text(left);
    auto r = value_text(right);
    if (!l || !r) {
      // A null left side neither starts nor ends with something: the plain form is false and the
      // "!" form true. This returns at once, so negate is already applied.
      if (left.is_null()) return negate;
      return fail(std::string(op) + " 需要文字");
    }
    result = op == "startsWith" ? l->starts_with(*r) : l->ends_with(*r);
  } else {
    result = compile_and_match(left, right);
  }
  // Errors leave before the negation, so "!contains" on unusable operands stays an error instead
  // of becoming true.
  if (!result) return result;
  return negate ? !*result : *result;
}

enum class Cmp : std::uint8_t { kEq, kNe, kGe, kLe, kGt, kLt };

// Names outside the list fall to kLt. plan_expression also calls this for text operators, whose
// plans do not use the comparison.
Cmp comparison_of(std::string_view op) {
  if (op == "==") return Cmp::kEq;
  if (op == "!=") return Cmp::kNe;
  if (op == ">=") return Cmp::kGe;
  if (op == "<=") return Cmp::kLe;
  if (op == ">") return Cmp::kGt;
  return Cmp::kLt;
}

// Handles the four ordering operators; kEq or kNe would be treated as ">=", so callers deal with
// those first.
template <class T>
bool ordered(Cmp op, const T& l, const T& r) {
  if (op == Cmp::kLt) return l < r;
  if (op == Cmp::kGt) return l > r;
  if (op == Cmp::kLe) return l <= r;
  return l >= r;
}

bool is_ordering(Cmp op) { return op != Cmp::kEq && op != Cmp::kNe; }

Result<bool> compare_values(Cmp op, std::string_view name, const bj::value& l, const bj::value& r) {
  // Two numbers compare as floats under every rule below; most conditions end here.
  if (l.is_number() && r.is_number()) {
    double a = as_double(l);
    double b = as_double(r);
    if (op == Cmp::kEq) return std::abs(a - b) < kNumberEpsilon;
    if (op == Cmp::kNe) return !(std::abs(a - b) < kNumberEpsilon);
    return ordered(op, a, b);
  }
  if (is_ordering(op)) {
    if (l.is_string() && r.is_string()) {
      // Two texts are ordered as points in time when both can be read as such. If one cannot, they
      // are compared as plain texts further down.
      auto a = comparable_instant(l);
      if (a) {
        if (auto b = comparable_instant(r)) return ordered(op, *a, *b);
      }
    }
    // A number against a numeric text is ordered by value, so "10" > 9 holds. Equality does no
    // such conversion: 5 == "5" is false.
    if (l.is_number() || r.is_number()) {
      auto a = numeric(l);
      auto b = numeric(r);
      if (a && b) return ordered(op, *a, *b);
    }
  }
  if (l.is_number() && r.is_number()) {
    double a = as_double(l);
    double b = as_double(r);
    if (op == Cmp::kEq) return std::abs(a - b) < kNumberEpsilon;
    if (op == Cmp::kNe) return !(std::abs(a - b) < kNumberEpsilon);
    return ordered(op, a, b);
  }
  if (l.is_bool() && r.is_bool()) {
    if (op == Cmp::kEq) return l.get_bool() == r.get_bool();
    if (op == Cmp::kNe) return l.get_bool() != r.get_bool();
    return fail("布尔值不支持操作符: " + std::string(name));
  }
  if (l.is_string() && r.is_string()) {
    std::string_view a = l.get_string();
    std::string_view b = r.get_string();
    if (op == Cmp::kEq) return a == b;
    if (op == Cmp::kNe) return a != b;
    // Numeric-looking texts are not converted when both sides are texts: unless both read as
    // instants, "10" < "9" holds, by byte order.
    return ordered(op, a, b);
  }
  // Remaining cases, such as lists, objects, null and mixed types, use JSON equality, without the
  // tolerance for numbers nested inside. Ordering them is an error.
  if (op == Cmp::kEq) return l == r;
  if (op == Cmp::kNe) return l != r;
  return fail("不同类型的值不支持操作符: " + std::string(name));
}

// The shape of an expression text (its split, operator and operands), read once per thread:
// conditions are evaluated again and again with the same text and new data.
struct OperandPlan {
  // kOther marks a function call, which is parsed and called again from text on each evaluation;
  // the other kinds need no further parsing.
  enum class Kind { kPath, kLiteral, kError, kOther } kind = Kind::kOther;
  std::string text;  // trimmed
  std::vector<ExpressionSegment> segments;
  bool length_rule = false;  // ends with ".length"
  bj::value literal;
  // A bad operand is stored, not reported while planning, so it fails only if evaluation gets to
  // it and fails the same way each time.
  std::string error;
};

struct ExpressionPlan {
  enum class Kind { kEmpty, kOr, kAnd, kText, kCompare, kOperand } kind = Kind::kEmpty;
  // Plain pointers are enough because unordered_map keeps its elements in place when it grows.
  // They become invalid when the cache is cleared.
  std::vector<const ExpressionPlan*> pieces;  // entries of the same cache
  std::string op;
  Cmp comparison = Cmp::kEq;
  OperandPlan left;
  OperandPlan right;
};

OperandPlan plan_operand(std::string_view operand) {
  OperandPlan plan;
  plan.text = std::string(trim(operand));
  std::string_view text = plan.text;
  if (!text.empty() && text.front() == '$') {
    // With no root this only records the segments; references are looked up later against each
    // context.
    if (auto parsed = walk_path(text, nullptr, nullptr, &plan.segments); !parsed) {
      plan.kind = OperandPlan::Kind::kError;
      plan.error = parsed.error().text();
      return plan;
    }
    plan.kind = OperandPlan::Kind::kPath;
    constexpr std::string_view kLength = ".length";
    // When this holds, the last segment is the key "length", so leaving it out gives the prefix
    // whose size is wanted.
    plan.length_rule =
        text.size() > kLength.size() && text.ends_with(kLength) && !plan.segments.empty();
    return plan;
  }
  if (parse_function_call(text)) return plan;
  // "$" texts were handled above, so the literal does not depend on the context and can be cached.
  auto literal = literal_value(text, bj::value());
  if (literal) {
    plan.kind = OperandPlan::Kind::kLiteral;
    plan.literal = std::move(*literal);
  } else {
    plan.kind = OperandPlan::Kind::kError;
    plan.error = literal.error().text();
  }
  return plan;
}

// Declared ahead because plan_expression and plan_for call each other for the pieces of a logical
// expression.
const ExpressionPlan& plan_for(std::string_view expression);

ExpressionPlan plan_expression(std::string_view expression) {
  ExpressionPlan plan;
  std::string_view text = strip_outer_parentheses(expression);
  if (text.empty()) return plan;
  std::vector<std::string_view> pieces;
  // "||" is split first and so binds loosest: "a || b && c" becomes "a" and "b && c", and the
  // second piece is split at "&&" in its own plan.
  if (split_logical(text, "||", pieces)) {
    plan.kind = ExpressionPlan::Kind::kOr;
  } else if (split_logical(text, "&&", pieces)) {
    plan.kind = ExpressionPlan::Kind::kAnd;
  }
  if (!pieces.empty()) {
    for (std::string_view piece : pieces) plan.pieces.push_back(&plan_for(piece));
    return plan;
  }
  // Text operators are looked for before comparisons, so in a text with both, the text operator
  // splits it. The kind set next is provisional until an operator is found.
  std::optional<OperatorAt> op = find_text_operator(text);
  plan.kind = ExpressionPlan::Kind::kText;
  if (!op) {
    op = find_comparison_operator(text);
    plan.kind = ExpressionPlan::Kind::kCompare;
  }
  if (!op) {
    plan.kind = ExpressionPlan::Kind::kOperand;
    plan.left = plan_operand(text);
    return plan;
  }
  plan.op = std::string(op->name);
  plan.comparison = comparison_of(op->name);
  plan.left = plan_operand(text.substr(0, op->position));
  plan.right = plan_operand(text.substr(op->position + op->name.size()));
  return plan;
}

// is_transparent, together with std::equal_to<>, lets the map be searched by string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};

struct PlanCache {
  std::unordered_map<std::string, ExpressionPlan, TextHash, std::equal_to<>> plans;
  int depth = 0;  // plans are only dropped between top-level evaluations
  // The plan asked for last, found without hashing the text again.
  const std::string* last_text = nullptr;
  const ExpressionPlan* last_plan = nullptr;
};

PlanCache& plan_cache() {
  // One cache per thread, so it needs no lock, and each thread plans a text for itself.
  thread_local PlanCache cache;
  return cache;
}

const ExpressionPlan& plan_for(std::string_view expression) {
  PlanCache& cache = plan_cache();
  if (cache.last_text != nullptr && *cache.last_text == expression) return *cache.last_plan;
  auto found = cache.plans.find(expression);
  if (found == cache.plans.end()) {
    // Planning can add the pieces to this same map and invalidate iterators, so found is set again
    // from emplace afterwards.
    ExpressionPlan plan = plan_expression(expression);
    found = cache.plans.emplace(std::string(expression), std::move(plan)).first;
  }
  // Points into the map's own key and value, not at the caller's text, which may be gone by the
  // next call.
  cache.last_text = &found->first;
  cache.last_plan = &found->second;
  return found->second;
}

Result<Held> evaluate_planned_operand(const OperandPlan& plan, const bj::value& context) {
  switch (plan.kind) {
    case OperandPlan::Kind::kError:
      return fail(plan.error);
    case OperandPlan::Kind::kLiteral:
      // Borrowed from the cached plan, which is why plans must not be dropped while an evaluation
      // is under way.
      return borrow(&plan.literal);
    case OperandPlan::Kind::kOther:
      return evaluate_operand_held(plan.text, context);
    case OperandPlan::Kind::kPath:
      break;
  }
  // Follows the first count segments and gives nullptr when one is absent. Results have to agree
  // with evaluate_path_operand, which applies the same rules to unparsed text.
  auto walk = [&](std::size_t count) -> const bj::value* {
    const bj::value* current = &context;
    for (std::size_t i = 0; i < count; ++i) {
      const ExpressionSegment& segment = plan.segments[i];
      if (segment.is_index) {
        const bj::array* array = current->if_array();
        if (array == nullptr || segment.index >= array->size()) return nullptr;
        current = &(*array)[segment.index];
      } else {
        const bj::object* object = current->if_object();
        current = object != nullptr ? object->if_contains(segment.key) : nullptr;
        if (current == nullptr) return nullptr;
      }
    }
    return current;
  };
  if (const bj::value* found = walk(plan.segments.size())) return borrow(found);
  if (plan.length_rule) {
    if (const bj::value* prefix = walk(plan.segments.size() - 1)) {
      if (const auto* s = prefix->if_string()) {
        return own(bj::value(static_cast<std::uint64_t>(char_count(*s))));
      }
      if (const auto* a = prefix->if_array()) {
        return own(bj::value(static_cast<std::uint64_t>(a->size())));
      }
    }
  }
  return own(bj::value());
}

Result<bool> evaluate_plan(const ExpressionPlan& plan, const bj::value& context) {
  switch (plan.kind) {
    case ExpressionPlan::Kind::kEmpty:
      return fail("表达式不能为空");
    case ExpressionPlan::Kind::kOr:
      // Stops at the first piece that holds, so errors in later pieces go unseen; an error in an
      // earlier piece ends the evaluation. The "&&" case mirrors this with the first false piece.
      for (const ExpressionPlan* piece : plan.pieces) {
        NUVRA_TRY_LET(bool holds, evaluate_plan(*piece, context));
        if (holds) return true;
      }
      return false;
    case ExpressionPlan::Kind::kAnd:
      for (const ExpressionPlan* piece : plan.pieces) {
        NUVRA_TRY_LET(bool holds, evaluate_plan(*piece, context));
        if (!holds) return false;
      }
      return true;
    case ExpressionPlan::Kind::kOperand: {
      NUVRA_TRY_LET(auto value, evaluate_planned_operand(plan.left, context));
      return value_truth(value.get());
    }
    default:
      break;
  }
  // Both sides are evaluated before the operator is applied, and an error on the left is the one
  // reported.
  NUVRA_TRY_LET(auto left, evaluate_planned_operand(plan.left, context));
  NUVRA_TRY_LET(auto right, evaluate_planned_operand(plan.right, context));
  if (plan.kind == ExpressionPlan::Kind::kText) {
    return apply_text_operator(plan.op, left.get(), right.get());
  }
  return compare_values(plan.comparison, plan.op, left.get(), right.get());
}

Status validate_operand(std::string_view operand, std::vector<std::string>& refs) {
  std::string_view text = trim(operand);
  if (!text.empty() && text.front() == '$') {
    NUVRA_TRY(walk_path(text, nullptr, nullptr, nullptr));
    // Recorded as written after trimming, repeats included. Without a context, a reference that
    // will be missing is not noticed here.
    refs.emplace_back(text);
    return ok();
  }
  if (auto call = parse_function_call(text)) {
    NUVRA_TRY_LET(auto inner, validate_function_call(*call));
    for (auto& ref : inner) refs.push_back(std::move(ref));
    return ok();
  }
  // Parsed just to see whether it is a literal; the value is dropped.
  NUVRA_TRY_LET(auto ignored, literal_value(text, bj::value()));
  (void)ignored;
  return ok();
}

Status validate_expression(std::string_view expression, std::vector<std::string>& refs) {
  std::string_view text = strip_outer_parentheses(expression);
  if (text.empty()) return fail("表达式不能为空");
  std::vector<std::string_view> pieces;
  if (split_logical(text, "||", pieces) || split_logical(text, "&&", pieces)) {
    // Unlike evaluation there is no short circuit: each piece is checked until one fails.
    for (std::string_view piece : pieces) NUVRA_TRY(validate_expression(piece, refs));
    return ok();
  }
  if (auto op = find_text_operator(text)) {
    std::string_view right = text.substr(op->position + op->name.size());
    NUVRA_TRY(validate_operand(text.substr(0, op->position), refs));
    NUVRA_TRY(validate_operand(right, refs));
    std::string_view name = op->name;
    if (name == "matches" || name == "!matches") {
      std::string_view r = trim(right);
      // A literal pattern can be compiled now, against an empty text whose match result is
      // ignored. One that comes from a path or a function is known only at run time.
      bool literal = !(r.starts_with('$')) && !parse_function_call(r).has_value();
      if (literal) {
        NUVRA_TRY_LET(auto pattern, literal_value(r, bj::value()));
        NUVRA_TRY_LET(bool ignored, compile_and_match(bj::value(bj::string()), pattern));
        (void)ignored;
      }
    }
    return ok();
  }
  if (auto op = find_comparison_operator(text)) {
    NUVRA_TRY(validate_operand(text.substr(0, op->position), refs));
    return validate_operand(text.substr(op->position + op->name.size()), refs);
  }
  return validate_operand(text, refs);
}

}  // namespace

Result<bool> evaluate_condition(std::string_view expression, const bj::value& context) {
  constexpr std::size_t kMaxPlans = 4096;
  PlanCache& cache = plan_cache();
  // Clearing is limited to depth 0 because an evaluation in progress holds pointers into the map.
  // Pieces are cached too, so the map can pass 4096 during a call and is emptied at the next
  // top-level one.
  if (cache.depth == 0 && cache.plans.size() >= kMaxPlans) {
    cache.plans.clear();
    // These point into the map just cleared, and plan_for reads through last_text before
    // searching.
    cache.last_text = nullptr;
    cache.last_plan = nullptr;
  }
  ++cache.depth;
  // Held in a variable so that depth is lowered again for errors as well as results.
  Result<bool> result = evaluate_plan(plan_for(expression), context);
  --cache.depth;
  return result;
}

Result<std::vector<std::string>> validate_condition(std::string_view expression) {
  std::vector<std::string> refs;
  NUVRA_TRY(validate_expression(expression, refs));
  return refs;
}

bool is_valid_condition(std::string_view expression) {
  return validate_condition(expression).has_value();
}

Result<bj::value> evaluate_operand(std::string_view operand, const bj::value& context) {
  NUVRA_TRY_LET(auto held, evaluate_operand_held(operand, context));
  // Copied, so the caller's value does not depend on the context staying alive.
  if (held.ref != nullptr) return *held.ref;
  return std::move(*held.owned);
}

// Takes no function calls, and a path that does not resolve is an error, not null.
Result<bj::value> parse_literal(std::string_view operand, const bj::value& context) {
  return literal_value(trim(operand), context);
}

Result<std::vector<ExpressionSegment>> parse_path(std::string_view path) {
  std::vector<ExpressionSegment> segments;
  NUVRA_TRY(walk_path(trim(path), nullptr, nullptr, &segments));
  return segments;
}

// The pointer leads into value and holds only while value is alive and unchanged. "$" alone gives
// value itself.
Result<const bj::value*> resolve_path_ref(std::string_view path, const bj::value& value) {
  PathWalk walk;
  NUVRA_TRY(walk_path(trim(path), &value, &walk, nullptr));
  if (walk.missing) return fail(std::move(*walk.missing));
  return walk.current;
}

Result<bj::value> resolve_path(std::string_view path, const bj::value& value) {
  NUVRA_TRY_LET(const bj::value* found, resolve_path_ref(path, value));
  return *found;
}

// Null, lists and objects have no text form and give nothing; the text operators build their
// errors on that.
std::optional<std::string> value_text(const bj::value& value) {
  if (value.is_bool()) return std::string(value.get_bool() ? "true" : "false");
  if (value.is_number()) return json::write(value);
  if (const auto* s = value.if_string()) return std::string(*s);
  return std::nullopt;
}

std::string value_text_for_items(const bj::value& value) {
  if (value.is_null()) return {};
  // The limit of 600 characters applies to plain texts; lists and objects are written out whole.
  if (const auto* s = value.if_string()) return std::string(truncate_chars(*s, 600));
  if (value.is_array() || value.is_object()) return json::write(value);
  // Booleans and numbers are what is left here, and value_text has a text for both.
  return *value_text(value);
}

bool value_truth(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::bool_:
      return value.get_bool();
    case bj::kind::int64:
      return value.get_int64() != 0;
    case bj::kind::uint64:
      return value.get_uint64() != 0;
    case bj::kind::double_:
      return value.get_double() != 0;
    case bj::kind::string:
      // A blank text is false, but the texts "false" and "0" are true, since their content is not
      // interpreted.
      return !is_blank(value.get_string());
    case bj::kind::array:
      return !value.get_array().empty();
    case bj::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

std::optional<double> parse_decimal_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be one finite number: "1e3" gives 1000, while "12px", "inf" and a lone "+"
  // give nothing. Surrounding spaces are the caller's to trim, as numeric does.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace nuvra::domain::workflow_expressions
