// The data.transform run: source choice, size limits, the list and record operations and the
// output envelope. Pure: the input is never changed.
#include "domain/workflow_expressions/data_transform.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/data_transform_internal.h"
#include "domain/workflow_expressions/expression.h"
#include "domain/workflow_expressions/transform_values.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using namespace transform_detail;

constexpr std::size_t kMaxBytes = 5 * 1024 * 1024;
constexpr std::size_t kMaxItems = 10000;

using Items = std::vector<const bj::value*>;

bj::array copy_items(const Items& items) {
  bj::array out;
  out.reserve(items.size());
  for (const auto* item : items) out.push_back(*item);
  return out;
}

bj::value pick_fields(const bj::value& value, const std::vector<std::string>& fields) {
  bj::object out;
  if (!value.is_object()) return out;
  for (const auto& field : fields) {
    if (const auto* found = json_dot_path_lookup(value, field)) out[field] = *found;
  }
  return out;
}

std::optional<std::string> part_text(const bj::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_bool()) return std::string(v->get_bool() ? "true" : "false");
  if (const auto* s = v->if_string()) {
    if (is_blank(*s)) return std::nullopt;
    return std::string(trim(*s));
  }
  return json::write(*v);
}

bj::value rename_one(const bj::value& value, const bj::value& spec) {
  if (!value.is_object()) return value;
  bj::object object = value.get_object();
  if (const auto* merges = member_or_alias(spec, "mergeFields", "merge_fields");
      merges != nullptr && merges->is_array()) {
    for (const auto& entry : merges->get_array()) {
      auto target = json_object_trimmed_str(entry, "target");
      if (!entry.is_object() || !target) continue;
      std::string separator(raw_str(entry, "separator").value_or(" "));
      std::string joined;
      bool any = false;
      for (const auto& name : trimmed_string_entries(member(entry, "fields"))) {
        auto part = part_text(object.if_contains(name));
        if (!part) continue;
        if (any) joined += separator;
        joined += *part;
        any = true;
      }
      if (any) object[*target] = bj::string(joined);
    }
  }
  std::vector<std::string> keep;
  if (const auto* map = member_or_alias(spec, "fieldMap", "field_map");
      map != nullptr && map->is_object()) {
    std::vector<const bj::key_value_pair*> entries;
    for (const auto& entry : map->get_object()) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* entry : entries) {
      auto pair = field_map_entry(entry->key(), entry->value());
      if (!pair) continue;
      std::string target = std::move(pair->second);
      keep.push_back(target);
      auto found = object.find(entry->key());
      if (found == object.end()) continue;
      bj::value moved = std::move(found->value());
      object.erase(found);
      object[target] = std::move(moved);
    }
  }
  if (const auto* defaults = member(spec, "defaults");
      defaults != nullptr && defaults->is_object()) {
    for (const auto& entry : defaults->get_object()) {
      if (is_blank(entry.key())) continue;
      keep.emplace_back(entry.key());
      const auto* present = object.if_contains(entry.key());
      if (present == nullptr || present->is_null()) object[entry.key()] = entry.value();
    }
  }
  const auto* keep_only = member(spec, "keepOnly");
  if (keep_only != nullptr && keep_only->is_bool() && keep_only->get_bool()) {
    for (auto& field : trimmed_string_entries(member(spec, "fields"))) keep.push_back(field);
    bj::object kept;
    for (auto& entry : object) {
      if (std::find(keep.begin(), keep.end(), std::string_view(entry.key())) != keep.end()) {
        kept[entry.key()] = std::move(entry.value());
      }
    }
    object = std::move(kept);
  }
  return object;
}

Result<bj::value> run_sort(const bj::value& spec, const Items& items) {
  auto key = trimmed_str(spec, "key");
  if (!key) return fail("sort requires key");
  const bool descending = ascii_lowercase(trimmed_str(spec, "direction").value_or("")) == "desc";
  std::vector<const bj::value*> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys[i] = json_dot_path_lookup(*items[i], *key);
  std::vector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = compare_json_values(keys[a], keys[b]);
    return descending ? c > 0 : c < 0;
  });
  bj::array out;
  out.reserve(items.size());
  for (std::uint32_t i : order) out.push_back(*items[i]);
  return out;
}

Result<bj::value> run_group(const bj::value& spec, const Items& items) {
  auto key = trimmed_str(spec, "key");
  if (!key) return fail("group requires key");
  std::map<std::string, bj::array> groups;
  for (const auto* item : items) {
    const bj::value* v = json_dot_path_lookup(*item, *key);
    std::string name = v == nullptr     ? std::string("undefined")
                       : v->is_string() ? std::string(v->get_string())
                                        : json::write(*v);
    groups[name].push_back(*item);
  }
  bj::object out;
  out.reserve(groups.size());
  for (auto& [name, members] : groups) out[name] = std::move(members);
  return out;
}

Result<bj::value> run_dedupe(const bj::value& spec, const Items& items) {
  auto key = trimmed_str(spec, "key");
  std::unordered_set<std::string> seen;
  bj::array out;
  for (const auto* item : items) {
    std::string identity;
    if (key) {
      if (const auto* v = json_dot_path_lookup(*item, *key)) identity = json::write(*v);
    } else {
      identity = json::write(*item);
    }
    if (seen.insert(std::move(identity)).second) out.push_back(*item);
  }
  return out;
}

Result<bj::value> run_limit(const bj::value& spec, const Items& items) {
  std::uint64_t limit = kMaxItems;
  if (auto n = non_negative_integer(member(spec, "limit"))) limit = std::max<std::uint64_t>(*n, 1);
  std::uint64_t offset = non_negative_integer(member_or_alias(spec, "offset", "skip")).value_or(0);
  const auto* from_end = member(spec, "fromEnd");
  const std::uint64_t count = items.size();
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (from_end != nullptr && from_end->is_bool() && from_end->get_bool()) {
    end = offset > count ? 0 : count - offset;
    start = limit > end ? 0 : end - limit;
  } else {
    start = std::min(offset, count);
    end = std::min(count, start + std::min(limit, count));
  }
  bj::array out;
  for (std::uint64_t i = start; i < end; ++i) out.push_back(*items[i]);
  return out;
}

Result<bool> item_condition(std::string_view condition, const bj::value& item) {
  bj::object scope;
  scope["item"] = item;
  return evaluate_condition(condition, scope);
}

Result<bj::value> run_filter(const bj::value& spec, const Items& items) {
  const bj::value* condition = member(spec, "condition");
  static const bj::value kNull;
  const bj::value* where = member(spec, "where");
  bj::array out;
  for (const auto* item : items) {
    bool keep = false;
    if (condition != nullptr && condition->is_string()) {
      NUVRA_TRY_ASSIGN(keep, item_condition(condition->get_string(), *item));
    } else {
      keep = evaluate_where_condition(*item, where != nullptr ? *where : kNull);
    }
    if (keep) out.push_back(*item);
  }
  return out;
}

std::vector<std::string_view> pieces_of(std::string_view text, bool paragraphs) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  const std::string_view cut = paragraphs ? "\n\n" : "\n";
  for (;;) {
    std::size_t at = text.find(cut, start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (!paragraphs && piece.ends_with('\r')) piece.remove_suffix(1);
    piece = trim(piece);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + cut.size();
  }
  return out;
}

}  // namespace

namespace transform_detail {

bj::array chunk_text_by_chars(std::string_view text, std::uint64_t n) {
  bj::array out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    for (std::uint64_t k = 0; k < n && i < text.size(); ++k) next_utf8_scalar(text, i);
    out.emplace_back(bj::string(text.substr(start, i - start)));
  }
  return out;
}

}  // namespace transform_detail

namespace {

Result<bj::value> run_split(const bj::value& spec, const bj::value& source) {
  std::uint64_t n = 10;
  if (auto v = non_negative_integer(member_or_alias(spec, "chunkSize", "chunk_size"))) {
    n = std::max<std::uint64_t>(*v, 1);
  }
  if (const auto* text = source.if_string()) {
    std::string_view by = trimmed_str(spec, "chunkBy", "chunk_by").value_or("chars");
    if (by == "line" || by == "lines" || by == "paragraph" || by == "paragraphs") {
      auto pieces = pieces_of(*text, by.starts_with("paragraph"));
      bj::array out;
      for (std::size_t i = 0; i < pieces.size(); i += n) {
        bj::array chunk;
        for (std::size_t k = i; k < pieces.size() && k < i + n; ++k) {
          chunk.emplace_back(bj::string(pieces[k]));
        }
        out.push_back(std::move(chunk));
      }
      return out;
    }
    return chunk_text_by_chars(*text, n);
  }
  if (const auto* array = source.if_array()) {
    bj::array out;
    for (std::size_t i = 0; i < array->size(); i += n) {
      bj::array chunk;
      for (std::size_t k = i; k < array->size() && k < i + n; ++k) chunk.push_back((*array)[k]);
      out.push_back(std::move(chunk));
    }
    return out;
  }
  if (source.is_object()) return bj::array{bj::array{source}};
  return fail("split requires array or text input");
}

Result<bj::value> run_split_out(const bj::value& spec, const Items& items) {
  auto field = trimmed_str(spec, "field");
  if (!field) return fail("split_out requires field");
  const bool include_all = trimmed_str(spec, "include").value_or("") == "all";
  auto destination_given = trimmed_str(spec, "destination");
  std::string_view f = *field;
  std::string destination(destination_given.value_or(
      f.find('.') == std::string_view::npos ? f : f.substr(f.rfind('.') + 1)));
  bj::array out;
  for (const auto* item : items) {
    const bj::value* found = json_dot_path_lookup(*item, f);
    if (found == nullptr || found->is_null()) continue;
    std::vector<const bj::value*> elements;
    if (const auto* a = found->if_array()) {
      for (const auto& e : *a) elements.push_back(&e);
    } else {
      elements.push_back(found);
    }
    for (const auto* element : elements) {
      if (include_all) {
        bj::object base = item->is_object() ? item->get_object() : bj::object();
        if (f.find('.') == std::string_view::npos) base.erase(f);
        base[destination] = *element;
        out.push_back(std::move(base));
      } else if (!destination_given && element->is_object()) {
        out.push_back(*element);
      } else {
        bj::object single;
        single[destination] = *element;
        out.push_back(std::move(single));
      }
    }
  }
  return out;
}

Result<bj::value> run_aggregate(const bj::value& spec, const Items& items) {
  bj::object out;
  if (const auto* all = member(spec, "all"); all != nullptr && all->is_bool() && all->get_bool()) {
    out[trimmed_str(spec, "destination").value_or("data")] = copy_items(items);
    return out;
  }
  if (const auto* fields = member(spec, "fields"); fields != nullptr && fields->is_array()) {
    for (const auto& entry : fields->get_array()) {
      auto field = json_object_trimmed_str(entry, "field");
      auto output = json_object_trimmed_str(entry, "output");
      if (!field || !output) continue;
      bj::array values;
      for (const auto* item : items) {
        const bj::value* v = json_dot_path_lookup(*item, *field);
        if (v != nullptr && !v->is_null()) values.push_back(*v);
      }
      out[*output] = std::move(values);
    }
  }
  return out;
}

Result<bj::value> run_partition(const bj::value& spec, const Items& items, bj::value& summary) {
  const bj::array& branches = member(spec, "branches")->get_array();
  std::vector<bj::array> buckets(branches.size());
  for (const auto* item : items) {
    bj::object scope;
    scope["item"] = *item;
    const bj::value context(std::move(scope));
    bool matched = false;
    for (std::size_t b = 0; b < branches.size(); ++b) {
      if (!branches[b].is_string()) continue;
      NUVRA_TRY_LET(bool holds, evaluate_condition(branches[b].get_string(), context));
      if (holds) {
        buckets[b].push_back(*item);
        matched = true;
      }
    }
    if (matched) continue;
    for (std::size_t b = 0; b < branches.size(); ++b) {
      if (branches[b].is_null()) buckets[b].push_back(*item);
    }
  }
  bj::array out;
  bj::array counts;
  for (auto& bucket : buckets) {
    counts.push_back(bj::value(bucket.size()));
    out.push_back(std::move(bucket));
  }
  bj::object s;
  s["counts"] = std::move(counts);
  summary = std::move(s);
  return out;
}

bool is_item_operation(std::string_view op) {
  for (std::string_view name :
       {"sort", "group", "dedupe", "limit", "filter", "split_out", "aggregate", "partition"}) {
    if (name == op) return true;
  }
  return false;
}

Result<bj::value> run_operation(std::string_view op, const bj::value& spec, const bj::value& source,
                                bj::value& summary) {
  if (op == "passthrough") return source;
  if (op == "pick") {
    auto fields = trimmed_string_entries(member(spec, "fields"));
    if (const auto* array = source.if_array()) {
      bj::array out;
      for (const auto& item : *array) out.push_back(pick_fields(item, fields));
      return out;
    }
    return pick_fields(source, fields);
  }
  if (op == "rename") {
    if (const auto* array = source.if_array()) {
      bj::array out;
      for (const auto& item : *array) out.push_back(rename_one(item, spec));
      return out;
    }
    return rename_one(source, spec);
  }
  if (op == "split") return run_split(spec, source);
  if (op == "merge") return run_merge(spec, source);
  if (op == "text_chunk") return run_text_chunk(spec, source);
  if (op == "csv_parse") return run_csv_parse(spec, source);
  if (op == "jsonl_parse") return run_jsonl_parse(spec, source, summary);
  if (op == "format") return run_format(spec, source);
  if (!is_item_operation(op)) return source;
  NUVRA_TRY_LET(auto items, json_value_as_item_list(source, op));
  if (op == "sort") return run_sort(spec, items);
  if (op == "group") return run_group(spec, items);
  if (op == "dedupe") return run_dedupe(spec, items);
  if (op == "limit") return run_limit(spec, items);
  if (op == "filter") return run_filter(spec, items);
  if (op == "split_out") return run_split_out(spec, items);
  if (op == "aggregate") return run_aggregate(spec, items);
  return run_partition(spec, items, summary);
}

}  // namespace

Status check_transform_value_limits(std::string_view label, const bj::value& value) {
  std::size_t bytes = 0;
  if (const auto* s = value.if_string()) {
    bytes = s->size();
  } else {
    thread_local std::string buffer;
    buffer.clear();
    json::write_to(buffer, value);
    bytes = buffer.size();
    if (buffer.capacity() > 2 * kMaxBytes) std::string().swap(buffer);
  }
  if (bytes > kMaxBytes)
    return fail("data.transform {} exceeds {} MB limit ({} bytes)", label, 5, bytes);
  if (const auto* a = value.if_array(); a != nullptr && a->size() > kMaxItems) {
    return fail("data.transform {} has {} items, limit is {}", label, a->size(), kMaxItems);
  }
  return ok();
}

Result<bj::value> apply_data_transform(const bj::value& spec, const bj::value& input) {
  NUVRA_TRY(parse_data_transform_spec(spec));
  std::string op(trimmed_str(spec, "operation").value_or("passthrough"));
  std::string output_key(trimmed_str(spec, "outputKey", "output_key").value_or("output"));
  const bj::value* source = &input;
  if (auto path = trimmed_str(spec, "source")) {
    if (*path == "$") {
      source = &input;
    } else if (path->starts_with("/")) {
      boost::system::error_code ec;
      source = input.find_pointer(*path, ec);
    } else {
      source = json_dot_path_lookup(input, *path);
    }
    if (source == nullptr) return fail("data.transform source not found: {}", *path);
  } else if (const auto* object = input.if_object()) {
    for (std::string_view key : {"items", "data", "text", "body"}) {
      if (const auto* found = object->if_contains(key)) {
        source = found;
        break;
      }
    }
  }
  NUVRA_TRY(check_transform_value_limits("input", *source));
  bj::value summary;
  NUVRA_TRY_LET(auto result, run_operation(op, spec, *source, summary));
  NUVRA_TRY(check_transform_value_limits("output", result));
  bj::object envelope;
  envelope[output_key] = std::move(result);
  envelope["operation"] = bj::string(op);
  if (!summary.is_null()) envelope["summary"] = std::move(summary);
  return envelope;
}

std::optional<std::pair<std::string, std::string>> field_pair_from_item(const bj::value& item) {
  const bj::array* list = item.if_array();
  if (list == nullptr || list->size() < 2 || !(*list)[0].is_string() || !(*list)[1].is_string()) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>((*list)[0].get_string(), (*list)[1].get_string());
}

std::optional<std::pair<std::string, std::string>> field_map_entry(std::string_view name,
                                                                   const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr || is_blank(*text)) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(name), std::string(trim(*text)));
}

}  // namespace nuvra::domain::workflow_expressions
