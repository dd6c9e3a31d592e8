// The data.transform operations over several inputs (merge) and over text (text_chunk,
// csv_parse, jsonl_parse, format).
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/data_transform_internal.h"
#include "domain/workflow_expressions/transform_values.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions::transform_detail {
namespace {

namespace bj = boost::json;

// Caps emitted items, not comparisons. `push_merged` tests it before each append, so a result may
// hold exactly 10000 items and the next one fails the whole merge.
constexpr std::size_t kMaxMergeItems = 10000;

using List = std::vector<const bj::value*>;

// Copies the keys of `a`, then lets `b` overwrite them: {"id":1,"x":2} with {"x":3} gives
// {"id":1,"x":3}. A side that is not an object adds nothing, so two scalars give an empty object.
bj::value merge_item_objects(const bj::value* a, const bj::value* b) {
  bj::object out = a->is_object() ? a->get_object() : bj::object();
  if (const auto* object = b->if_object()) {
    for (const auto& entry : *object) out[entry.key()] = entry.value();
  }
  return out;
}

struct Pair {
  std::string first;
  std::string second;
};

// Every pair has to agree. An item without key text for a field matches nothing, so two items that
// both lack the field do not join. With no pairs at all, everything matches.
bool items_match(const bj::value& a, const bj::value& b, const std::vector<Pair>& pairs) {
  for (const auto& pair : pairs) {
    auto x = json_field_key_text(a, pair.first);
    if (!x) return false;
    auto y = json_field_key_text(b, pair.second);
    if (!y || *x != *y) return false;
  }
  return true;
}

Status push_merged(bj::array& out, bj::value item) {
  if (out.size() >= kMaxMergeItems) return fail("merge would produce too many items");
  out.push_back(std::move(item));
  return ok();
}

// Joins two inputs on pairs of field names. Precondition: `fields` is present and holds arrays of
// two strings, the name in input 1 and then the name in input 2.
Result<bj::array> join_fields(const bj::value& spec, const List& in1, const List& in2) {
  std::vector<Pair> pairs;
  for (const auto& entry : member(spec, "fields")->get_array()) {
    const auto& a = entry.get_array();
    pairs.push_back({std::string(trim(a[0].get_string())), std::string(trim(a[1].get_string()))});
  }
  std::string_view join = trimmed_str(spec, "join").value_or("keepMatches");
  // Flags are kept by index because unmatched items can only be known, and emitted, once every
  // pair has been compared.
  std::vector<bool> matched1(in1.size());
  std::vector<bool> matched2(in2.size());
  bj::array out;
  const bool wants_pairs = join == "keepMatches" || join == "keepEverything";
  for (std::size_t i = 0; i < in1.size(); ++i) {
    for (std::size_t k = 0; k < in2.size(); ++k) {
      // The scan does not stop at a first match, so duplicate keys multiply: two items in input 1
      // and three in input 2 with the same key give six merged items.
      if (!items_match(*in1[i], *in2[k], pairs)) continue;
      matched1[i] = true;
      matched2[k] = true;
      if (wants_pairs) NUVRA_TRY(push_merged(out, merge_item_objects(in1[i], in2[k])));
    }
  }
  if (join == "keepMatches") return out;
  // Leftovers follow any merged pairs: first those of input 1, then those of input 2, each in its
  // original order. They are copied unchanged, even when they are not objects.
  if (join == "keepEverything" || join == "keepNonMatches") {
    for (std::size_t i = 0; i < in1.size(); ++i) {
      if (!matched1[i]) NUVRA_TRY(push_merged(out, *in1[i]));
    }
    for (std::size_t k = 0; k < in2.size(); ++k) {
      if (!matched2[k]) NUVRA_TRY(push_merged(out, *in2[k]));
    }
    return out;
  }
  // The enrich modes yield exactly one output for each outer item, in outer order. Any join value
  // not handled above ends up here, and all but "enrichInput1" make input 2 the outer side.
  const bool first_side = join == "enrichInput1";
  const List& outer = first_side ? in1 : in2;
  const List& inner = first_side ? in2 : in1;
  for (const auto* item : outer) {
    const bj::value* partner = nullptr;
    for (const auto* other : inner) {
      // The arguments stay in input order whichever side is outer, because the first name of a
      // pair belongs to input 1 and the second to input 2.
      if (first_side ? items_match(*item, *other, pairs) : items_match(*other, *item, pairs)) {
        partner = other;
        // Only the first match in inner order is used, so duplicates on the inner side never
        // multiply the output.
        break;
      }
    }
    if (partner == nullptr) {
      NUVRA_TRY(push_merged(out, *item));
    } else {
      // The item of input 2 wins on shared keys either way.
      NUVRA_TRY(push_merged(
          out, first_side ? merge_item_objects(item, partner) : merge_item_objects(partner, item)));
    }
  }
  return out;
}

// Returns views into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a final empty
// line, and empty text gives one empty line, so callers have to handle blanks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('\n', start);
    std::string_view line = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return lines;
}

// Null and absent values become empty text, and strings are inserted without JSON quotes. Objects
// and arrays are written in pretty form.
std::string template_value_text(const bj::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (const auto* s = v->if_string()) return std::string(*s);
  if (v->is_number()) return json::write(*v);
  return json::write(*v, json::Style::kPretty);
}

// Null and absent values leave the cell empty. Arrays and objects are written as JSON and then
// escaped, so their commas and quotes stay within one cell.
std::string cell_text(const bj::value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (const auto* s = v->if_string()) return escape_csv_field(*s);
  return escape_csv_field(json::write(*v));
}

}  // namespace

// Picks items from the input lists by `mode`. The lists hold only pointers, so the items they
// point to must stay alive until `push_merged` has received its copies.
Result<bj::value> run_merge(const bj::value& spec, const bj::value& source) {
  const bj::value* inputs = source.is_object() ? member(source, "inputs") : nullptr;
  if (inputs == nullptr || !inputs->is_array()) return fail("merge requires inputs");
  const bj::value* ran = member(source, "ran");
  const bj::array* ran_list = ran != nullptr ? ran->if_array() : nullptr;
  NUVRA_TRY_LET(std::vector<List> lists,
                merge_transform_input_items(inputs->get_array(), ran_list));
  // Static so that `in1` and `in2` always have a list to refer to; an absent input then acts as an
  // empty one instead of an error.
  static const List kEmpty;
  const List& in1 = lists.size() > 0 ? lists[0] : kEmpty;
  const List& in2 = lists.size() > 1 ? lists[1] : kEmpty;
  std::string_view mode = trimmed_str(spec, "mode").value_or("append");
  bj::array out;
  if (mode == "append") {
    for (const auto& list : lists) {
      for (const auto* item : list) NUVRA_TRY(push_merged(out, *item));
    }
  } else if (mode == "all") {
    // Cross product: inputs of 3 and 4 items give 12, and an empty side gives none. Input 2 wins
    // on shared keys.
    for (const auto* a : in1) {
      for (const auto* b : in2) NUVRA_TRY(push_merged(out, merge_item_objects(a, b)));
    }
  } else if (mode == "position") {
    const auto* unpaired = member(spec, "includeUnpaired");
    const bool longest = unpaired != nullptr && unpaired->is_bool() && unpaired->get_bool();
    std::size_t length = 0;
    if (!lists.empty()) {
      // Seeded from the first list because a minimum starting at 0 would stay 0. Lists of 3 and 5
      // items give 3 rows, or 5 with `includeUnpaired`.
      length = lists[0].size();
      for (const auto& list : lists) {
        length = longest ? std::max(length, list.size()) : std::min(length, list.size());
      }
    }
    for (std::size_t i = 0; i < length; ++i) {
      bj::object merged;
      for (const auto& list : lists) {
        // Exhausted lists and non-object items add no keys, but the position still yields an
        // object, possibly empty. Later inputs overwrite earlier ones on shared keys.
        if (i >= list.size() || !list[i]->is_object()) continue;
        for (const auto& entry : list[i]->get_object()) merged[entry.key()] = entry.value();
      }
      NUVRA_TRY(push_merged(out, std::move(merged)));
    }
  } else if (mode == "branch") {
    // The index counts from zero, and an absent or unusable value selects the first input. An
    // index past the end gives an empty result, not a failure.
    std::uint64_t index = non_negative_integer(member(spec, "branch")).value_or(0);
    if (index < lists.size()) {
      for (const auto* item : lists[index]) NUVRA_TRY(push_merged(out, *item));
    }
  } else {
    NUVRA_TRY_ASSIGN(out, join_fields(spec, in1, in2));
  }
  const auto* single = member(spec, "single");
  // Unwraps only when exactly one item is left; with none or several, the caller still gets an
  // array even though `single` is set.
  if (single != nullptr && single->is_bool() && single->get_bool() && out.size() == 1) {
    return std::move(out[0]);
  }
  return out;
}

// Packs separated pieces greedily into chunks of at most `n` characters. With n = 10 and a
// two-character separator, pieces of 4, 3 and 4 give one chunk of 4+2+3 = 9; the last piece would
// make 15, so it starts a new chunk.
Result<bj::value> run_text_chunk(const bj::value& spec, const bj::value& source) {
  const auto* text = source.if_string();
  if (text == nullptr) return fail("text_chunk requires text input");
  std::uint64_t n = 1000;
  if (auto v = non_negative_integer(member_or_alias(spec, "maxChars", "max_chars"))) {
    // Raises a limit of 0 to 1, so a chunk can always hold something.
    n = std::max<std::uint64_t>(*v, 1);
  }
  auto separator = raw_str(spec, "separator");
  if (!separator || separator->empty()) return chunk_text_by_chars(*text, n);
  const std::size_t sep_chars = char_count(*separator);
  bj::array out;
  std::string current;
  std::size_t current_chars = 0;
  std::string_view rest = *text;
  for (;;) {
    std::size_t at = rest.find(*separator);
    std::string_view piece = trim(rest.substr(0, at));
    if (!piece.empty()) {
      std::size_t piece_chars = char_count(piece);
      if (piece_chars > n) {
        // The pending chunk goes out first to keep the text in order. The parts of an oversized
        // piece are emitted directly, so the next piece is never joined to the last of them.
        if (!current.empty()) out.emplace_back(bj::string(current));
        current.clear();
        current_chars = 0;
        for (auto& part : chunk_text_by_chars(piece, n)) out.push_back(std::move(part));
      } else if (!current.empty()) {
        if (current_chars + sep_chars + piece_chars <= n) {
          current.append(*separator).append(piece);
          current_chars += sep_chars + piece_chars;
        } else {
          out.emplace_back(bj::string(current));
          current = std::string(piece);
          current_chars = piece_chars;
        }
      } else {
        current = std::string(piece);
        current_chars = piece_chars;
      }
    }
    if (at == std::string_view::npos) break;
    // Advances by the separator's size in bytes, whereas the chunk limit is measured with
    // `char_count`; the two must not be swapped.
    rest = rest.substr(at + separator->size());
  }
  if (!current.empty()) out.emplace_back(bj::string(current));
  return out;
}

// Scans byte by byte with one state flag, `quoted`. Cells gather in `row`, and finished rows move
// to `rows`, which is shaped into arrays or objects at the end.
Result<bj::value> run_csv_parse(const bj::value& spec, const bj::value& source) {
  const auto* text_value = source.if_string();
  if (text_value == nullptr) return fail("csv_parse requires text input");
  std::string_view text = *text_value;
  char delimiter = ',';
  if (auto d = trimmed_str(spec, "delimiter")) delimiter = d->front();
  bool header = true;
  const bj::value* flag = member_or_alias(spec, "hasHeader", "has_header");
  if (flag != nullptr && flag->is_bool() && !flag->get_bool()) header = false;

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  auto end_field = [&] {
    row.emplace_back(trim(field));
    field.clear();
  };
  // Rows whose cells are all empty are dropped, which covers blank lines and lines of bare
  // delimiters. The `clear` also resets `row` after it has been moved from.
  auto end_row = [&] {
    end_field();
    bool any = false;
    for (const auto& cell : row) any |= !cell.empty();
    if (any) rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one literal quote and keeps the field
        // open, so "a ""b""" reads as a "b".
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      // Skips the tests below, so delimiters and line breaks inside quotes remain part of the
      // field.
      continue;
    }
    // A quote opens a quoted field only while the field is still empty; in 5" it is kept as an
    // ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == delimiter) {
      end_field();
    } else if (c == '\n') {
      end_row();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  // Flushes a last row that has no newline after it. If the text did end in one, this adds a
  // single empty cell and `end_row` discards it.
  end_row();
  bj::array out;
  if (!header || rows.empty()) {
    for (const auto& r : rows) {
      bj::array cells;
      for (const auto& cell : r) cells.emplace_back(bj::string(cell));
      out.push_back(std::move(cells));
    }
    return out;
  }
  const auto& names = rows[0];
  for (std::size_t r = 1; r < rows.size(); ++r) {
    bj::object object;
    for (std::size_t k = 0; k < names.size(); ++k) {
      // The header sets the shape: short rows are padded with empty strings and surplus cells are
      // ignored. If a header name repeats, the later column wins.
      object[names[k]] = bj::string(k < rows[r].size() ? rows[r][k] : std::string());
    }
    out.push_back(std::move(object));
  }
  return out;
}

// Strict unless `strict` is explicitly false. `summary` is written only on success, so a strict
// failure leaves it untouched.
Result<bj::value> run_jsonl_parse(const bj::value& spec, const bj::value& source,
                                  bj::value& summary) {
  const auto* text = source.if_string();
  if (text == nullptr) return fail("jsonl_parse requires text input");
  const auto* flag = member(spec, "strict");
  const bool strict = !(flag != nullptr && flag->is_bool() && !flag->get_bool());
  bj::array out;
  std::uint64_t total = 0;
  std::uint64_t skipped = 0;
  auto lines = lines_of(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    ++total;
    auto parsed = json::parse(lines[i]);
    if (parsed) {
      out.push_back(std::move(*parsed));
    } else if (strict) {
      // Reports the position in the original text: blank lines are left out of `total` but still
      // count towards this number.
      return fail("jsonl_parse line {} failed: {}", i + 1, parsed.error().text());
    } else {
      ++skipped;
    }
  }
  bj::object s;
  s["strict"] = strict;
  s["totalLines"] = total;
  s["parsedRows"] = out.size();
  s["skippedRows"] = skipped;
  summary = std::move(s);
  return out;
}

Result<std::string> render_format_template(std::string_view tmpl, const bj::value& value) {
  // Has to come first: the loop uses `close` without testing for npos, so it depends on this check
  // to reject an unclosed placeholder.
  NUVRA_TRY(validate_format_template(tmpl));
  std::string out;
  out.reserve(tmpl.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t open = tmpl.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find("}}", open + 2);
    out.append(tmpl.substr(at, open - at));
    std::string_view content = trim(tmpl.substr(open + 2, close - open - 2));
    const bj::value* selected = nullptr;
    if (content == "data" || content == ".") {
      selected = &value;
    } else if (content.starts_with("/")) {
      boost::system::error_code ec;
      // The error code is deliberately unused, since a pointer that finds nothing gives null,
      // which renders as empty text.
      selected = value.find_pointer(content, ec);
    } else if (content.starts_with("data.")) {
      // Strips the five characters of "data.", so a top-level key that is itself called "data" is
      // reached by "data.data" or "/data".
      selected = json_dot_path_lookup(value, content.substr(5));
    } else {
      selected = json_dot_path_lookup(value, content);
    }
    out += template_value_text(selected);
    // Resumes after the closing braces in the template, so braces inside an inserted value are not
    // expanded again.
    at = close + 2;
  }
  out.append(tmpl.substr(at));
  return out;
}

Result<bj::value> run_format(const bj::value& spec, const bj::value& source) {
  std::string_view format = trimmed_str(spec, "format").value_or("json");
  const bool textual = format == "text" || format == "markdown";
  // Row templates apply only to text and markdown and take precedence over `template`; for other
  // formats they are ignored.
  if (auto row_template = trimmed_str(spec, "rowTemplate", "row_template");
      row_template && textual) {
    const auto* items = source.if_array();
    if (items == nullptr) return fail("format rowTemplate requires array input");
    std::string_view separator = raw_str(spec, "rowSeparator", "row_separator").value_or("\n");
    std::string out;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.append(separator);
      NUVRA_TRY_LET(auto row, render_format_template(*row_template, (*items)[i]));
      out += row;
    }
    return bj::string(out);
  }
  if (format == "csv") {
    const auto* items = source.if_array();
    if (items == nullptr) return fail("format csv requires array input");
    std::vector<std::string> columns = trimmed_string_entries(member(spec, "fields"));
    // Without `fields`, columns are sorted within each object but appended in order of first
    // appearance: keys {c, a} followed by {b, a} give a, c, b.
    if (columns.empty()) {
      for (const auto& item : *items) {
        const auto* object = item.if_object();
        if (object == nullptr) continue;
        std::vector<std::string_view> keys;
        for (const auto& entry : *object) keys.push_back(entry.key());
        std::sort(keys.begin(), keys.end());
        for (auto key : keys) {
          if (std::find(columns.begin(), columns.end(), key) == columns.end()) {
            columns.emplace_back(key);
          }
        }
      }
    }
    std::string out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out.push_back(',');
      out += escape_csv_field(columns[c]);
    }
    for (const auto& item : *items) {
      // The newline precedes each row, so the output has no trailing one and an empty array leaves
      // just the header. A non-object item still takes up a row of empty cells.
      out.push_back('\n');
      const auto* object = item.if_object();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) out.push_back(',');
        out += cell_text(object != nullptr ? object->if_contains(columns[c]) : nullptr);
      }
    }
    return bj::string(out);
  }
  if (format == "jsonl") {
    const auto* items = source.if_array();
    if (items == nullptr) return fail("format jsonl requires array input");
    std::string out;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.push_back('\n');
      json::write_to(out, (*items)[i]);
    }
    return bj::string(out);
  }
  if (format == "json") return bj::string(json::write(source, json::Style::kPretty));
  // Reached by text, markdown and any unrecognised format. The template sees the whole source, not
  // one row at a time.
  if (auto tmpl = trimmed_str(spec, "template")) {
    NUVRA_TRY_LET(auto text, render_format_template(*tmpl, source));
    return bj::string(text);
  }
  // A string source is returned as it is, without the quotes and escapes that JSON output would
  // add.
  if (const auto* s = source.if_string()) return *s;
  return bj::string(json::write(source, json::Style::kPretty));
}

}  // namespace nuvra::domain::workflow_expressions::transform_detail
