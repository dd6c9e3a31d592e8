// Validation, source root and manifest summary of data.transform descriptions.
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/data_transform.h"
#include "domain/workflow_expressions/data_transform_internal.h"
#include "domain/workflow_expressions/expression.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {

namespace bj = boost::json;

namespace transform_detail {

// An absent, blank or non-text value under `key` moves the search to `alias`, so {"mode":" "}
// reads as if mode were missing and the caller's value_or default applies. An empty alias means
// there is no second spelling to try.
std::optional<std::string_view> trimmed_str(const bj::value& spec, std::string_view key,
                                            std::string_view alias) {
  if (auto v = json_object_trimmed_str(spec, key)) return v;
  if (alias.empty()) return std::nullopt;
  return json_object_trimmed_str(spec, alias);
}

// A spec that is not an object gives null just like a missing key, but a key holding JSON null
// gives a real pointer. That difference decides cases such as "condition":null, which counts as
// present and is then refused. The pointer looks into `spec`, so it must not outlive it.
const bj::value* member(const bj::value& spec, std::string_view key) {
  const auto* object = spec.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// Presence alone settles the choice: an unusable value under `key` hides a good one under `alias`.
// trimmed_str, first_container and first_integer behave differently and move on to the alias when
// the first value has the wrong type.
const bj::value* member_or_alias(const bj::value& spec, std::string_view key,
                                 std::string_view alias) {
  if (const auto* v = member(spec, key)) return v;
  return alias.empty() ? nullptr : member(spec, alias);
}

// A non-text value under `key` gives nothing even when `alias` holds a text, because
// member_or_alias has already chosen. The view points at the stored characters, so `spec` must
// outlive it.
std::optional<std::string_view> raw_str(const bj::value& spec, std::string_view key,
                                        std::string_view alias) {
  const bj::value* v = member_or_alias(spec, key, alias);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// The stored number kind decides, not the numeric value: 2.0 is a double in Boost.JSON and gives
// nothing, as do "5" and -1. Both integer kinds need a branch, because a parsed integer is
// normally int64 and becomes uint64 when it is too large for that.
std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Unusable entries are skipped instead of failing the list, so [1," id ",2] gives just "id".
// Duplicates stay, and the texts are copied, so the result does not depend on the lifetime of
// `list`.
std::vector<std::string> trimmed_string_entries(const bj::value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : list->get_array()) {
    if (const auto* s = entry.if_string(); s != nullptr && !is_blank(*s)) {
      out.emplace_back(trim(*s));
    }
  }
  return out;
}

}  // namespace transform_detail

bool has_nonblank_field(const bj::value* list) {
  return !transform_detail::trimmed_string_entries(list).empty();
}

// One bad pair refuses the whole list, unlike has_nonblank_field, where one good entry is enough.
// An empty list is refused up front because the loop would otherwise accept it.
bool are_field_pairs(const bj::value* list) {
  if (list == nullptr || !list->is_array() || list->get_array().empty()) return false;
  for (const auto& pair : list->get_array()) {
    const auto* a = pair.if_array();
    // The order of these tests matters: the size must be known before elements 0 and 1 are
    // indexed, and both must be strings before get_string reads them.
    if (a == nullptr || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string() ||
        is_blank((*a)[0].get_string()) || is_blank((*a)[1].get_string())) {
      return false;
    }
  }
  return true;
}

// One good entry carries the map: {"a":5,"b":"c"} passes through b, while {"a":" "} fails.
bool has_usable_field_map(const bj::value* map) {
  if (map == nullptr || !map->is_object()) return false;
  for (const auto& entry : map->get_object()) {
    if (!is_blank(entry.key()) && entry.value().is_string() &&
        !is_blank(entry.value().get_string())) {
      return true;
    }
  }
  return false;
}

// Only the key is looked at, since a default may hold any JSON value, even null or a blank text.
bool has_named_default(const bj::value* defaults) {
  if (defaults == nullptr || !defaults->is_object()) return false;
  for (const auto& entry : defaults->get_object()) {
    if (!is_blank(entry.key())) return true;
  }
  return false;
}

// The view returned on success points into `condition`, so the value must stay alive while the
// text is used. A null pointer, a non-text and a text that does not parse share one message.
Result<std::string_view> require_valid_condition(const bj::value* condition) {
  if (condition == nullptr || !condition->is_string() ||
      !validate_condition(condition->get_string())) {
    return fail("filter condition is not a valid condition");
  }
  return std::string_view(condition->get_string());
}

namespace {

using namespace transform_detail;

// check_operation accepts a name it has no branch for, so an operation added here without a branch
// there passes with no checks of its own. That is the case today for passthrough, dedupe and
// csv_parse.
constexpr std::array<std::string_view, 17> kOperations = {
    "passthrough", "pick",   "rename",    "sort",       "group",      "dedupe",
    "limit",       "filter", "split",     "split_out",  "aggregate",  "partition",
    "merge",       "format", "csv_parse", "text_chunk", "jsonl_parse"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (auto entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// A braced list in a call cannot deduce the std::array parameter of the template above, so calls
// such as one_of(mode, {"all", "position"}) need this overload.
bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  for (auto entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// The first present key decides; it must hold an integer above zero.
Status check_positive_integer_keys(const bj::value& spec,
                                   std::initializer_list<std::string_view> keys) {
  // With chunkSize 5 and chunk_size 0 the loop returns at the first key and the zero is not seen.
  // When none of the keys is present the setting counts as optional and passes.
  for (std::string_view key : keys) {
    const bj::value* v = member(spec, key);
    if (v == nullptr) continue;
    auto n = non_negative_integer(v);
    if (n && *n > 0) return ok();
    // An integer that reaches this line can only be zero. Negative, fractional and text values
    // gave no integer and get the message below. Both messages name the spelling that the spec
    // used.
    if (n) return fail("{} must be greater than 0", key);
    return fail("{} must be a positive integer", key);
  }
  return ok();
}

// The character after "$.item" must end the name or start a path, so "$.items.length" is refused
// although it shares the prefix. A condition with no references at all passes.
bool reads_only_item(const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    if (ref == "$.item" || ref.starts_with("$.item.") || ref.starts_with("$.item[")) continue;
    return false;
  }
  return true;
}

// `invalid` is the message for a non-text or unparsable condition, and `outside` the one for a
// condition that parses but reads something other than the item.
Status check_item_condition(const bj::value& condition, std::string_view invalid,
                            std::string_view outside) {
  if (!condition.is_string()) return fail(std::string(invalid));
  auto refs = validate_condition(condition.get_string());
  if (!refs) return fail(std::string(invalid));
  if (!reads_only_item(*refs)) return fail(std::string(outside));
  return ok();
}

Status check_filter_condition(const bj::value* condition) {
  // Syntax is checked first so that a malformed text gets its own message. The second validation
  // below is there for the list of references, which require_valid_condition does not hand back.
  NUVRA_TRY_LET(std::string_view text, require_valid_condition(condition));
  auto refs = validate_condition(text);
  if (!refs || !reads_only_item(*refs)) {
    return fail("filter condition can only read the item ($.item)");
  }
  return ok();
}

// The shapes of defaults and mergeFields are checked before asking whether there is anything to
// do, so a malformed member is reported even when a usable fieldMap would be enough by itself.
Status check_rename(const bj::value& spec) {
  const bj::value* defaults = member(spec, "defaults");
  if (defaults != nullptr) {
    if (!defaults->is_object()) return fail("rename defaults must be an object");
    for (const auto& entry : defaults->get_object()) {
      if (is_blank(entry.key())) return fail("rename defaults cannot contain empty field names");
    }
  }
  const bj::value* merge_fields = member_or_alias(spec, "mergeFields", "merge_fields");
  if (merge_fields != nullptr) {
    if (!merge_fields->is_array()) return fail("rename mergeFields must be an array");
    for (const auto& entry : merge_fields->get_array()) {
      if (!entry.is_object()) return fail("rename mergeFields entries must be objects");
      if (!json_object_trimmed_str(entry, "target")) {
        return fail("rename mergeFields entries require target");
      }
      if (!has_nonblank_field(member(entry, "fields"))) {
        return fail("rename mergeFields entries require fields");
      }
    }
  }
  const bool has_map = has_usable_field_map(member_or_alias(spec, "fieldMap", "field_map"));
  const bool has_defaults = has_named_default(defaults);
  // Reading the array here depends on the check above, which has already returned for a
  // mergeFields that is not an array. An empty array passes that check but does not count as work
  // to do.
  const bool has_merge = merge_fields != nullptr && !merge_fields->get_array().empty();
  if (!has_map && !has_defaults && !has_merge) {
    return fail("rename requires fieldMap, defaults, or mergeFields");
  }
  return ok();
}

// The fields and join members matter in "fields" mode alone; the other modes return before looking
// at them. A missing or blank mode means "append", and a missing or blank join means
// "keepMatches".
Status check_merge(const bj::value& spec) {
  std::string_view mode = trimmed_str(spec, "mode").value_or("append");
  if (!one_of(mode, {"all", "position", "append", "fields", "branch"})) {
    return fail("unsupported merge mode: {}", mode);
  }
  if (mode != "fields") return ok();
  if (!are_field_pairs(member(spec, "fields"))) return fail("merge by fields requires fields as [input1 field, input2 field] pairs");
  std::string_view join = trimmed_str(spec, "join").value_or("keepMatches");
  if (!one_of(join, {"keepMatches", "keepNonMatches", "keepEverything", "enrichInput1",
                     "enrichInput2"})) {
    return fail("unsupported merge join: {}", join);
  }
  return ok();
}

Status check_filter(const bj::value& spec) {
  // A present condition wins over where, even when it is null or invalid, so a bad condition is an
  // error and not a reason to fall back.
  if (const bj::value* condition = member(spec, "condition")) {
    return check_filter_condition(condition);
  }
  const bj::value* where = member(spec, "where");
  if (where == nullptr) return fail("filter requires where or condition");
  // The operator stays "eq" when where names none, and "operator" wins over "op". The shape of
  // where is not checked, so "where":7 passes with the default.
  std::string_view op = "eq";
  if (auto o = json_object_trimmed_str(*where, "operator")) {
    op = *o;
  } else if (auto alias = json_object_trimmed_str(*where, "op")) {
    op = *alias;
  }
  if (!one_of(op, {"<", ">", "eq", "==", "!=", "gt", ">=", "lt", "<=", "neq", "gte", "lte",
                   "contains"})) {
    return fail("unsupported filter operator: {}", op);
  }
  return ok();
}

// Both templates go through the same placeholder check, so an error in rowTemplate is also
// reported as a "format template" problem. The members are looked at whatever the output format
// is.
Status check_format(const bj::value& spec) {
  std::string_view format = trimmed_str(spec, "format").value_or("json");
  if (!one_of(format, {"csv", "json", "text", "jsonl", "markdown"})) {
    return fail("unsupported format operation output: {}", format);
  }
  if (const bj::value* t = member(spec, "template")) {
    if (!t->is_string()) return fail("format template must be a string");
    NUVRA_TRY(validate_format_template(t->get_string()));
  }
  if (const bj::value* t = member_or_alias(spec, "rowTemplate", "row_template")) {
    if (!t->is_string()) return fail("format rowTemplate must be a string");
    NUVRA_TRY(validate_format_template(t->get_string()));
  }
  if (const bj::value* s = member_or_alias(spec, "rowSeparator", "row_separator")) {
    if (!s->is_string()) return fail("format rowSeparator must be a string");
  }
  return ok();
}

Status check_partition(const bj::value& spec) {
  const bj::value* branches = member(spec, "branches");
  if (branches == nullptr || !branches->is_array() || branches->get_array().empty() ||
      branches->get_array().size() > 32) {
    return fail("partition requires 1 to 32 branches");
  }
  for (const auto& branch : branches->get_array()) {
    // A null branch is allowed and has no condition to check. The run tests show such a branch
    // receiving the items that matched no other branch.
    if (branch.is_null()) continue;
    NUVRA_TRY(check_item_condition(branch, "partition branch is not a valid condition",
                                   "partition branch can only read the item ($.item)"));
  }
  return ok();
}

// Only the boolean true lets a spec skip fields; "all":false or "all":"true" leaves the fields
// check in force. One incomplete entry refuses the whole list.
Status check_aggregate(const bj::value& spec) {
  if (const auto* all = member(spec, "all"); all != nullptr && all->is_bool() && all->get_bool()) {
    return ok();
  }
  const bj::value* fields = member(spec, "fields");
  bool good = fields != nullptr && fields->is_array() && !fields->get_array().empty();
  if (good) {
    for (const auto& entry : fields->get_array()) {
      good &= entry.is_object() && json_object_trimmed_str(entry, "field").has_value() &&
              json_object_trimmed_str(entry, "output").has_value();
    }
  }
  if (!good) return fail("aggregate requires all or fields with field and output");
  return ok();
}

// The caller has already matched `op` against kOperations, so reaching the end without a branch
// means the operation has no rules of its own, not that it is unknown.
Status check_operation(std::string_view op, const bj::value& spec) {
  if (op == "pick") {
    if (!has_nonblank_field(member(spec, "fields"))) {
      return fail("pick requires at least one field");
    }
  } else if (op == "sort" || op == "group") {
    if (!trimmed_str(spec, "key")) return fail("{} requires key", op);
  } else if (op == "split") {
    NUVRA_TRY(check_positive_integer_keys(spec, {"chunkSize", "chunk_size"}));
    if (auto by = trimmed_str(spec, "chunkBy", "chunk_by")) {
      if (!one_of(*by,
                  {"line", "lines", "items", "chars", "paragraph", "characters", "paragraphs"})) {
        return fail("unsupported split chunkBy: {}", *by);
      }
    }
  } else if (op == "limit") {
    NUVRA_TRY(check_positive_integer_keys(spec, {"limit"}));
    if (const bj::value* offset = member_or_alias(spec, "offset", "skip")) {
      auto n = non_negative_integer(offset);
      // Values above 10000 share the message for non-integers. The bound is inclusive: 10000
      // passes and 10001 fails.
      if (!n || *n > 10000) return fail("limit offset must be a non-negative integer.");
    }
  } else if (op == "merge") {
    return check_merge(spec);
  } else if (op == "rename") {
    return check_rename(spec);
  } else if (op == "filter") {
    return check_filter(spec);
  } else if (op == "format") {
    return check_format(spec);
  } else if (op == "split_out") {
    if (!trimmed_str(spec, "field")) return fail("split_out requires field");
  } else if (op == "partition") {
    return check_partition(spec);
  } else if (op == "aggregate") {
    return check_aggregate(spec);
  } else if (op == "text_chunk") {
    NUVRA_TRY(check_positive_integer_keys(spec, {"maxChars", "max_chars"}));
    if (const bj::value* s = member(spec, "separator"); s != nullptr && !s->is_string()) {
      return fail("text_chunk separator must be a string");
    }
  } else if (op == "jsonl_parse") {
    if (const bj::value* s = member(spec, "strict"); s != nullptr && !s->is_bool()) {
      return fail("jsonl_parse strict must be boolean");
    }
  }
  return ok();
}

bj::value text_or_null(std::optional<std::string_view> text) {
  return text ? bj::value(bj::string(*text)) : bj::value();
}

bj::value count_or_null(const bj::value* v) {
  if (v == nullptr) return bj::value();
  if (const auto* a = v->if_array()) return bj::value(a->size());
  if (const auto* o = v->if_object()) return bj::value(o->size());
  return bj::value();
}

// A text or number under `key` does not stop the search, so a container under `alias` is still
// found and counted. Empty key names are skipped because callers pass "" when there is no alias.
const bj::value* first_container(const bj::value& spec, std::string_view key,
                                 std::string_view alias) {
  for (std::string_view k : {key, alias}) {
    if (k.empty()) continue;
    const bj::value* v = member(spec, k);
    if (v != nullptr && (v->is_array() || v->is_object())) return v;
  }
  return nullptr;
}

bj::value first_integer(const bj::value& spec, std::string_view key, std::string_view alias) {
  for (std::string_view k : {key, alias}) {
    if (auto n = non_negative_integer(member(spec, k))) return bj::value(*n);
  }
  return bj::value();
}

std::string_view json_type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

namespace transform_detail {

// The scan jumps from one "{{" to the next "}}". For "a {{ }}" the opening is at 2 and the closing
// at 5, so the content is the single space at 4, which trims to nothing and is refused. The size
// limit counts bytes, not characters.
Status validate_format_template(std::string_view tmpl) {
  if (tmpl.size() > 65536) return fail("format template must be 64 KB or smaller");
  std::size_t at = 0;
  for (;;) {
    std::size_t open = tmpl.find("{{", at);
    if (open == std::string_view::npos) return ok();
    std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("format template has an unclosed placeholder");
    std::string_view content = trim(tmpl.substr(open + 2, close - open - 2));
    if (content.empty()) return fail("format template placeholders cannot be empty");
    // Pointer paths and paths under "data." skip the character check below, so "{{ data.user name
    // }}" passes while "{{ user name }}" is refused for its space.
    bool accepted = content == "." || content == "data" || content.starts_with("data.") ||
                    content.starts_with("/");
    if (!accepted) {
      for (char c : content) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        if (!fine) {
          return fail(
              "format template placeholders only support field paths like {{name}}, "
              "{{data.name}}, or {{/name}}");
        }
      }
    }
    at = close + 2;
  }
}

}  // namespace transform_detail

// Checks run in a fixed order and stop at the first failure: version, operation, source, then the
// rules of the operation. The tests compare exact messages, so reordering changes which problem is
// reported.
Status parse_data_transform_spec(const bj::value& spec) {
  auto version = trimmed_str(spec, "schemaVersion", "schema_version");
  if (!version) return fail("data.transform requires schemaVersion nuvra.data_transform.v1");
  if (*version != kDataTransformSchemaVersion) {
    return fail("data.transform schemaVersion must be nuvra.data_transform.v1, got {}", *version);
  }
  auto op = trimmed_str(spec, "operation");
  if (!op) return fail("data.transform requires operation");
  if (!one_of(*op, kOperations)) return fail("unsupported data.transform operation: {}", *op);
  if (auto source = trimmed_str(spec, "source")) {
    std::string_view s = *source;
    // Brackets are refused anywhere, even inside a pointer. A "$" is accepted when the source is
    // just "$" or starts with "/", "$." or ".", so "a$b" and "$items" fail.
    bool refused = s.find_first_of("[]") != std::string_view::npos;
    if (!refused &&
        !(s == "$" || s.starts_with("/") || s.starts_with("$.") || s.starts_with("."))) {
      refused = s.find('$') != std::string_view::npos;
    }
    if (refused) return fail("data.transform source only supports JSON pointer or dot path");
  }
  return check_operation(*op, spec);
}

std::optional<std::string> data_transform_source_root(const bj::value& spec) {
  auto source = trimmed_str(spec, "source");
  if (!source || *source == "$" || *source == "/") return std::nullopt;
  std::string_view s = *source;
  std::string root;
  if (s.starts_with("/")) {
    std::string_view rest = s.substr(1);
    // The segment is cut at the first "/" before escapes are decoded. Decoding first would turn
    // "/a~1b/c" into "/a/b/c" and give "a" instead of "a/b".
    std::string raw(rest.substr(0, rest.find('/')));
    // "~1" has to be decoded before "~0". In the other order "~01" would first become "~1" and
    // then "/", although it stands for the text "~1".
    for (std::size_t at; (at = raw.find("~1")) != std::string::npos;) raw.replace(at, 2, "/");
    for (std::size_t at; (at = raw.find("~0")) != std::string::npos;) raw.replace(at, 2, "~");
    root = std::string(trim(raw));
  } else {
    if (s.starts_with("$.")) s.remove_prefix(2);
    root = std::string(trim(s.substr(0, s.find('.'))));
  }
  if (root.empty()) return std::nullopt;
  return root;
}

bj::value summarize_data_transform_spec(const bj::value* spec_ptr) {
  bj::object out;
  out["schemaVersion"] = "nuvra.data_transform_manifest_summary.v1";
  // Without a spec the summary holds four members in all, with no null placeholders for the rest.
  // A present spec gives the full set, with null for what is absent.
  if (spec_ptr == nullptr) {
    out["operation"] = "passthrough";
    out["source"] = "/";
    out["outputKey"] = "output";
    return out;
  }
  const bj::value& spec = *spec_ptr;
  out["operation"] = bj::string(trimmed_str(spec, "operation").value_or("passthrough"));
  out["source"] = bj::string(trimmed_str(spec, "source").value_or("/"));
  out["outputKey"] = bj::string(trimmed_str(spec, "outputKey", "output_key").value_or("output"));
  out["chunkBy"] = text_or_null(trimmed_str(spec, "chunkBy", "chunk_by"));
  out["chunkSize"] = first_integer(spec, "chunkSize", "chunk_size");
  out["maxChars"] = first_integer(spec, "maxChars", "max_chars");
  bj::value separator_kind;
  // The separator is read untrimmed, because trimming would turn a line break or a space into
  // nothing. An empty separator counts as "none", while a missing or non-text one leaves null.
  if (const bj::value* s = member(spec, "separator"); s != nullptr && s->is_string()) {
    std::string_view sep = s->get_string();
    separator_kind = sep.empty()     ? "none"
                     : sep == "\n"   ? "line"
                     : sep == " "    ? "space"
                     : sep == "\n\n" ? "paragraph"
                                     : "custom";
  }
  out["separatorKind"] = separator_kind;
  out["fieldsCount"] = count_or_null(first_container(spec, "fields", ""));
  out["fieldMapCount"] = count_or_null(first_container(spec, "fieldMap", "field_map"));
  out["defaultsCount"] = count_or_null(first_container(spec, "defaults", ""));
  out["mergeFieldsCount"] = count_or_null(first_container(spec, "mergeFields", "merge_fields"));
  out["hasKey"] = trimmed_str(spec, "key").has_value();
  out["direction"] = text_or_null(trimmed_str(spec, "direction"));
  out["format"] = text_or_null(trimmed_str(spec, "format"));
  bj::value delimiter_kind;
  if (auto d = trimmed_str(spec, "delimiter")) {
    delimiter_kind = *d == "," ? "comma" : *d == ";" ? "semicolon" : "custom";
  }
  out["delimiterKind"] = delimiter_kind;
  bj::value has_header;
  // A value that is not a boolean under the first spelling does not end the search, so has_header
  // can still supply the answer.
  for (std::string_view key : {"hasHeader", "has_header"}) {
    if (const auto* v = member(spec, key); v != nullptr && v->is_bool()) {
      has_header = v->get_bool();
      break;
    }
  }
  out["hasHeader"] = has_header;
  const bj::value* strict = member(spec, "strict");
  out["strict"] =
      strict != nullptr && strict->is_bool() ? bj::value(strict->get_bool()) : bj::value();
  // Just the presence and the byte length of the trimmed template are recorded, which keeps its
  // text out of the summary.
  auto tmpl = trimmed_str(spec, "template");
  out["hasTemplate"] = tmpl.has_value();
  out["templateLength"] = tmpl ? bj::value(tmpl->size()) : bj::value();
  auto row = trimmed_str(spec, "rowTemplate", "row_template");
  out["hasRowTemplate"] = row.has_value();
  out["rowTemplateLength"] = row ? bj::value(row->size()) : bj::value();
  bj::value where_summary;
  if (const bj::value* where = member(spec, "where")) {
    bj::object w;
    w["field"] = text_or_null(json_object_trimmed_str(*where, "field"));
    auto op = json_object_trimmed_str(*where, "operator");
    if (!op) op = json_object_trimmed_str(*where, "op");
    w["operator"] = text_or_null(op);
    // The type name is stored in place of the compared value. "missing" means that where has no
    // value member, while "null" means that the member is there and holds JSON null.
    const bj::value* value = member(*where, "value");
    w["valueType"] = bj::string(value != nullptr ? json_type_name(*value) : "missing");
    where_summary = std::move(w);
  }
  out["where"] = where_summary;
  return out;
}

}  // namespace nuvra::domain::workflow_expressions
