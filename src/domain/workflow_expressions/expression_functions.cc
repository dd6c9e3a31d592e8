// Recognition, checking and evaluation of the built-in expression functions.
#include "domain/workflow_expressions/expression_functions.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/expression.h"
#include "domain/workflow_expressions/expression_dates.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

struct Arity {
  std::string_view name;
  std::size_t count;
};

// Recognition rests on this table alone: parse_function_call accepts just these names. A name
// without its own branch in call_function is taken there for a date function. The array size must
// equal the number of rows, since a spare row would have an empty name and arity 0, and so match a
// bare "(".
constexpr std::array<Arity, 18> kFunctions = {{
    {"count", 2},
    {"any", 2},
    {"all", 2},
    {"json", 1},
    {"keys", 1},
    {"values", 1},
    {"entries", 1},
    {"split", 2},
    {"file", 1},
    {"part", 2},
    {"shift", 3},
    {"startOf", 2},
    {"endOf", 2},
    {"diff", 3},
    {"format", 2},
    {"fromFormat", 2},
    {"fromSeconds", 1},
    {"fromMillis", 1},
}};

// The match is exact and case-sensitive, so "startof" or "count " with a trailing space is not a
// function. An empty result doubles as the "unknown name" answer for parse_function_call.
std::optional<std::size_t> function_arity(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return f.count;
  }
  return std::nullopt;
}

Status check_arity(const FunctionCall& call) {
  // The dereference needs a name from kFunctions, which parse_function_call guarantees for the
  // calls it builds.
  std::size_t expected = *function_arity(call.name);
  if (call.arguments.size() != expected) {
    return fail("{} 需要 {} 个参数", call.name, expected);
  }
  return ok();
}

// These take a condition as second argument, run once per item, where the other functions take an
// operand or a literal.
bool is_list_condition(std::string_view name) {
  return name == "count" || name == "any" || name == "all";
}

// The result read at "$" + suffix; the ".length" rule, else null.
bj::value apply_suffix(bj::value result, std::string_view suffix) {
  if (suffix.empty()) return result;
  std::string path = "$" + std::string(suffix);
  // A real member wins over the length rule, so an object with its own "length" key yields that
  // member. For split('a,b', ',').length the path "$.length" is not a member of the array, so "$"
  // is resolved instead and its size 2 is returned.
  if (auto found = resolve_path_ref(path, result)) return **found;
  constexpr std::string_view kLength = ".length";
  if (path.size() > kLength.size() && path.ends_with(kLength)) {
    std::string_view before = std::string_view(path).substr(0, path.size() - kLength.size());
    if (auto found = resolve_path_ref(before, result)) {
      if (const auto* s = (*found)->if_string()) {
        return bj::value(static_cast<std::uint64_t>(char_count(*s)));
      }
      if (const auto* a = (*found)->if_array()) return bj::value(a->size());
    }
  }
  return bj::value();
}

// Evaluates the list once against the outer context, then the condition per item. An empty list
// gives count 0, any false and all true.
Result<bj::value> list_condition(const FunctionCall& call, const bj::value& context,
                                 bool& applies_suffix) {
  NUVRA_TRY_LET(auto list, evaluate_operand(call.arguments[0], context));
  const bool is_count = call.name == "count";
  const bool is_any = call.name == "any";
  if (!list.is_array()) {
    // Switching the suffix off lets the plain null or false reach the caller; a path read on false
    // would turn it into null.
    applies_suffix = false;
    return is_count ? bj::value() : bj::value(false);
  }
  // The get_object() call in the loop relies on this check. It comes after the list test, so a
  // non-list operand gives its fixed answer whatever the context is.
  if (!context.is_object()) return fail("条件上下文不是对象");
  // One copy of the run data serves every item: only `each` changes between them.
  bj::value scope = context;
  std::uint64_t matched = 0;
  for (const auto& item : list.get_array()) {
    // An outer `each` is overwritten only in this copy. A nested list function copies the scope it
    // receives, so its items do not disturb this one.
    scope.get_object()["each"] = item;
    NUVRA_TRY_LET(bool holds, evaluate_condition(call.arguments[1], scope));
    // Both early returns leave later items unevaluated, so an error their condition would raise
    // does not surface. count has no early exit and meets every such error.
    if (is_any && holds) return bj::value(true);
    if (call.name == "all" && !holds) return bj::value(false);
    if (holds) ++matched;
  }
  if (is_count) return bj::value(matched);
  // Reaching this point means any found no match (false) or all found no failure (true).
  return bj::value(!is_any);
}

// Sorting by key makes the output independent of insertion order. The pointers refer into the
// object, which must stay alive and unchanged while they are used.
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& object) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

// Objects list in key order: {"b":1,"a":2} gives keys ["a","b"] and values [2,1]. Arrays keep
// their order and use the index as a text key, so entries of ["x","y"] are [["0","x"],["1","y"]].
// Other values give null.
bj::value listing(std::string_view name, const bj::value& value) {
  bj::array out;
  if (const auto* object = value.if_object()) {
    for (const auto* member : sorted_members(*object)) {
      bj::value key(bj::string(member->key()));
      if (name == "keys") {
        out.push_back(std::move(key));
      } else if (name == "values") {
        out.push_back(member->value());
      } else {
        out.push_back(bj::array{std::move(key), member->value()});
      }
    }
    return out;
  }
  if (const auto* list = value.if_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      bj::value key(bj::string(std::to_string(i)));
      if (name == "keys") {
        out.push_back(std::move(key));
      } else if (name == "values") {
        out.push_back((*list)[i]);
      } else {
        out.push_back(bj::array{std::move(key), (*list)[i]});
      }
    }
    return out;
  }
  return bj::value();
}

// Empty pieces are kept: "a,,b" on "," gives ["a","","b"]. Empty text gives [""] with a separator,
// but [] when the separator is empty.
bj::value split_text(std::string_view text, std::string_view separator) {
  bj::array out;
  if (separator.empty()) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i;
      // The call moves i past one character, which both ends the loop and marks the piece's last
      // byte, so multi-byte characters stay whole.
      next_utf8_scalar(text, i);
      out.emplace_back(bj::string(text.substr(start, i - start)));
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(bj::string(text.substr(start, at - start)));
    // Searching resumes after the separator, so matches do not overlap: "aaa" on "aa" gives
    // ["","a"].
    start = at + separator.size();
  }
  out.emplace_back(bj::string(text.substr(start)));
  return out;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// Extensions are written in lower case without the dot, because describe_file lowercases the
// name's ending before comparing.
constexpr MimeEntry kMimeTypes[] = {
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
};

// Works on the text of the name alone and opens no file. "C:\docs\Report.PDF" gives fileName
// "Report.PDF", fileExtension "pdf" and mimeType "application/pdf".
bj::value describe_file(const bj::value& value) {
  std::string path;
  std::optional<std::string> mime;
  if (const auto* s = value.if_string()) {
    path = std::string(*s);
  } else if (const auto* object = value.if_object()) {
    bool found = false;
    // The order is the priority; a blank or non-text member is passed over for the next key.
    for (std::string_view key : {"localPath", "path", "fileName", "title"}) {
      const auto* v = object->if_contains(key);
      if (v != nullptr && v->is_string() && !is_blank(v->get_string())) {
        path = std::string(v->get_string());
        found = true;
        break;
      }
    }
    if (!found) return bj::value();
    if (const auto* m = object->if_contains("mimeType"); m != nullptr && m->is_string()) {
      mime = std::string(m->get_string());
    }
  } else {
    return bj::value();
  }
  std::string_view name = path;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  bj::object out;
  out["fileName"] = bj::string(name);
  std::optional<std::string> extension;
  // Only the last dot counts, so "a.tar.gz" has extension "gz". A trailing dot gives none, while
  // ".env" gives "env".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size()) {
    extension = ascii_lowercase(name.substr(dot + 1));
  }
  out["fileExtension"] = extension ? bj::value(bj::string(*extension)) : bj::value();
  // A mimeType stated by the object takes precedence over the table; an extension missing from the
  // table leaves null.
  if (!mime && extension) {
    for (const auto& entry : kMimeTypes) {
      if (entry.extension == *extension) mime = std::string(entry.mime);
    }
  }
  out["mimeType"] = mime ? bj::value(bj::string(*mime)) : bj::value();
  return out;
}

}  // namespace

// Splits a call into name, arguments and suffix without evaluating anything. An empty result means
// "not a call", not an error, so callers can try another reading. The arguments are views into the
// operand, whose text must outlive the returned call.
std::optional<FunctionCall> parse_function_call(std::string_view operand) {
  std::string_view text = trim(operand);
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, open);
  if (!function_arity(name)) return std::nullopt;
  int depth = 0;
  char quote = 0;
  std::size_t close = std::string_view::npos;
  std::vector<std::size_t> commas;
  // Scanning starts on the opening parenthesis, which sets depth to 1, so only commas at depth 1
  // separate arguments. In split($.a, ',') the quoted comma is skipped, leaving "$.a" and "','".
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        // Skips the escaped character, so \' inside a quoted text does not end it.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        close = i;
        break;
      }
    } else if (c == ',' && depth == 1) {
      commas.push_back(i);
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view suffix = trim(text.substr(close + 1));
  // Other trailing text, as in "count(a, b) > 1", means the operand is not a single call.
  if (!suffix.empty() && suffix.front() != '.' && suffix.front() != '[') return std::nullopt;
  FunctionCall call;
  call.name = name;
  call.suffix = suffix;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  // Without this test "keys()" would carry one empty argument and pass the arity check.
  if (!is_blank(inner)) {
    std::size_t start = open + 1;
    for (std::size_t comma : commas) {
      call.arguments.push_back(trim(text.substr(start, comma - start)));
      start = comma + 1;
    }
    call.arguments.push_back(trim(text.substr(start, close - start)));
  }
  return call;
}

// Parses against a null context, so the text is fixed by the expression itself and can be checked
// without run data.
Result<std::string> literal_text_argument(std::string_view argument) {
  NUVRA_TRY_LET(auto value, parse_literal(argument, bj::value()));
  if (!value.is_string()) return fail("条件函数的参数要写成文字: " + std::string(argument));
  return std::string(value.get_string());
}

Result<bj::value> call_function(const FunctionCall& call, const bj::value& context) {
  // Must come first: the branches below index the arguments unchecked.
  NUVRA_TRY(check_arity(call));
  std::string_view name = call.name;
  bool applies_suffix = true;
  bj::value result;
  if (is_list_condition(name)) {
    NUVRA_TRY_ASSIGN(result, list_condition(call, context, applies_suffix));
  } else if (name == "json") {
    NUVRA_TRY_LET(auto value, evaluate_operand(call.arguments[0], context));
    if (const auto* s = value.if_string()) {
      // Text that does not parse as JSON becomes null, not an error.
      auto parsed = json::parse(trim(*s));
      result = parsed ? std::move(*parsed) : bj::value();
    } else {
      result = std::move(value);
    }
  } else if (name == "keys" || name == "values" || name == "entries") {
    NUVRA_TRY_LET(auto value, evaluate_operand(call.arguments[0], context));
    result = listing(name, value);
  } else if (name == "split") {
    NUVRA_TRY_LET(auto separator, literal_text_argument(call.arguments[1]));
    NUVRA_TRY_LET(auto value, evaluate_operand(call.arguments[0], context));
    if (const auto* s = value.if_string()) result = split_text(*s, separator);
  } else if (name == "file") {
    NUVRA_TRY_LET(auto value, evaluate_operand(call.arguments[0], context));
    result = describe_file(value);
  } else {
    // The dereference relies on every remaining kFunctions name being known to call_date_function.
    auto dated = call_date_function(name, call.arguments, context);
    NUVRA_TRY_ASSIGN(result, std::move(*dated));
  }
  if (!applies_suffix) return result;
  return apply_suffix(std::move(result), call.suffix);
}

// Returns the data paths an argument reads, recursing through validate_function_call for nested
// calls; a literal contributes none.
Result<std::vector<std::string>> validate_function_argument(std::string_view argument) {
  std::string_view text = trim(argument);
  std::vector<std::string> refs;
  if (!text.empty() && text.front() == '$') {
    NUVRA_TRY(parse_path(text));
    refs.emplace_back(text);
    return refs;
  }
  if (auto call = parse_function_call(text)) return validate_function_call(*call);
  NUVRA_TRY(parse_literal(text, bj::value()));
  return refs;
}

// The character after "each" matters: "$.each.id" and "$.each[0]" belong to the item, but
// "$.eachRow" is ordinary data.
bool is_outside_each_item_path(std::string_view path) {
  return !(path == "$.each" || path.starts_with("$.each.") || path.starts_with("$.each["));
}

// Checks a call without run data and collects the paths it needs from the context.
Result<std::vector<std::string>> validate_function_call(const FunctionCall& call) {
  NUVRA_TRY(check_arity(call));
  if (!call.suffix.empty()) NUVRA_TRY(parse_path("$" + std::string(call.suffix)));
  NUVRA_TRY_LET(auto refs, validate_function_argument(call.arguments[0]));
  std::string_view name = call.name;
  if (is_list_condition(name)) {
    NUVRA_TRY_LET(auto inner, validate_condition(call.arguments[1]));
    for (auto& ref : inner) {
      // list_condition supplies `each` itself, so those paths are dropped here. Paths from the
      // first argument are kept, because it is evaluated before `each` is bound.
      if (!is_outside_each_item_path(ref)) continue;
      refs.push_back(std::move(ref));
    }
  } else if (name == "diff" || name == "shift") {
    // The second argument may itself be a path or a nested call, so its paths are collected too.
    NUVRA_TRY_LET(auto inner, validate_function_argument(call.arguments[1]));
    for (auto& ref : inner) refs.push_back(std::move(ref));
    NUVRA_TRY(validate_date_function_literals(name, call.arguments));
  } else if (name == "split") {
    NUVRA_TRY(literal_text_argument(call.arguments[1]));
  } else {
    // json, keys, values, entries and file also arrive here, so this check has to accept names
    // that are no date function.
    NUVRA_TRY(validate_date_function_literals(name, call.arguments));
  }
  return refs;
}

}  // namespace nuvra::domain::workflow_expressions
