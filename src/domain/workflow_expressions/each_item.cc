// The each-item settings, lists and the item-by-item run.
#include "domain/workflow_expressions/each_item.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/expression.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using workflow::WorkflowNode;

// Runs one workflow node once per element of a list, in two phases. resolve_each_item_list reads
// the node's settings, finds the list and its paired lists in the run context and renders one
// input per element. run_each_item_node takes that rendered value and dispatches the inputs in
// order, gathering outputs, logs and artifacts. The phases meet in the "items" key of the rendered
// object, and each parses the settings from the node anew.
constexpr std::string_view kItemsError = "eachItem.items must be a $. path to the list";

std::string_view node_capability(const WorkflowNode& node) {
  return node.capability_id ? std::string_view(*node.capability_id) : std::string_view();
}

// Accepts 1 to 64 ASCII letters, digits or underscores. With no dots or brackets in it, a name
// stays reachable as one path segment, as in $.pair.voice.
bool valid_pair_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool fine =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!fine) return false;
  }
  return true;
}

bool is_null_or_absent(const bj::value* v) { return v == nullptr || v->is_null(); }

}  // namespace

std::uint64_t each_item_bound(const WorkflowNode& node) {
  // A node without a capability id compares as empty text and gets 100.
  std::string_view id = node_capability(node);
  return id == "image.generate" || id == "video.generate" || id == "audio.synthesize" ? 20 : 100;
}

Result<std::optional<EachItemSettings>> parse_each_item_spec(const WorkflowNode& node) {
  // Absent and null settings both succeed with an empty optional, which callers must tell apart
  // from an error.
  if (!node.config.each_item || node.config.each_item->is_null()) {
    return std::optional<EachItemSettings>();
  }
  const auto* spec = node.config.each_item->if_object();
  if (spec == nullptr) return fail(std::string(kItemsError));
  EachItemSettings settings;
  settings.max = each_item_bound(node);
  const auto* items = spec->if_contains("items");
  // A non-string value becomes an empty view, so the check below refuses it with the same message
  // as a bad path.
  std::string_view items_path =
      items != nullptr && items->is_string() ? trim(items->get_string()) : std::string_view();
  if (char_count(items_path) <= 1 || !items_path.starts_with("$.")) {
    return fail(std::string(kItemsError));
  }
  settings.items = std::string(items_path);
  if (const auto* collect = spec->if_contains("collect"); !is_null_or_absent(collect)) {
    std::string_view c = collect->is_string() ? trim(collect->get_string()) : std::string_view();
    // The path is relative because run_each_item_node puts "$." in front: "url" is read as
    // "$.url".
    if (c.empty() || c.front() == '$')
      return fail("eachItem.collect must be a path inside each output");
    settings.collect = std::string(c);
  }
  if (const auto* max = spec->if_contains("max"); !is_null_or_absent(max)) {
    const std::uint64_t bound = each_item_bound(node);
    std::optional<std::uint64_t> n;
    if (max->is_uint64()) n = max->get_uint64();
    // Out-of-range values are refused, not clamped: 21 on image.generate, whose bound is 20, is an
    // error. Without max, the bound set above stands.
    if (!n || *n < 1 || *n > bound) return fail("eachItem.max must be between 1 and {}", bound);
    settings.max = *n;
  }
  if (const auto* split = spec->if_contains("split"); !is_null_or_absent(split)) {
    if (!split->is_string() || split->get_string() != "lines") {
      return fail("eachItem.split can only be \"lines\"");
    }
    settings.split_lines = true;
  }
  if (const auto* pair = spec->if_contains("pair"); !is_null_or_absent(pair)) {
    if (!pair->is_object()) return fail("eachItem.pair must map names to $. paths");
    for (const auto& entry : pair->get_object()) {
      std::string_view path =
          entry.value().is_string() ? trim(entry.value().get_string()) : std::string_view();
      if (!valid_pair_name(entry.key()) || char_count(path) < 2 || !path.starts_with("$.")) {
        return fail("eachItem.pair.{} must be a $. path to a list", std::string_view(entry.key()));
      }
      // Order matters: resolve_each_item_list matches its pair_values to these pairs by position.
      settings.pairs.emplace_back(std::string(entry.key()), std::string(path));
    }
  }
  return std::optional<EachItemSettings>(std::move(settings));
}

std::vector<bj::value> each_item_lines(std::string_view text) {
  std::vector<bj::value> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('\n', start);
    // Without a further line feed, at is npos and substr takes the rest. A text of "a", a blank
    // line and "b" yields "a", an empty piece that is dropped, then "b". After a trailing line
    // feed, start equals the size, for which substr is valid and empty.
    std::string_view line =
        trim(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (!line.empty()) out.emplace_back(bj::string(line));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::vector<bj::value> each_item_values(const bj::value& value, bool split_lines) {
  if (value.is_null()) return {};
  if (const auto* array = value.if_array()) return {array->begin(), array->end()};
  if (const auto* s = value.if_string(); s != nullptr && split_lines) return each_item_lines(*s);
  // An empty text is thus one item without splitting, but no items with it.
  return {value};
}

Result<bj::value> resolve_each_item_list(const WorkflowNode& node,
                                         const workflow::WorkflowRunDetail& detail,
                                         const NodeInputServices& services) {
  NUVRA_TRY_LET(auto parsed, parse_each_item_spec(node));
  if (!parsed) return render_node_input_for_run(node, detail, services);
  const EachItemSettings& settings = *parsed;
  bj::value context = build_workflow_runtime_context(detail);
  auto list = resolve_path_ref(settings.items, context);
  if (!list) {
    return fail("the list this step runs for is missing ({}): {}", settings.items,
                list.error().text());
  }
  // Copied out of the context, because writing item, itemIndex and pair into that object below can
  // move its storage and leave list dangling. The pairs are resolved before the loop for the same
  // reason.
  std::vector<bj::value> items = each_item_values(**list, settings.split_lines);
  if (items.size() > settings.max) {
    return fail("each_item_too_many: {} items, this step runs for at most {}", items.size(),
                settings.max);
  }
  std::vector<std::vector<bj::value>> pair_values;
  for (const auto& [name, path] : settings.pairs) {
    auto found = resolve_path_ref(path, context);
    if (!found) {
      return fail("the list paired as {} is missing ({}): {}", name, path, found.error().text());
    }
    // Paired texts are not split into lines, so a paired text counts as one value and fits only a
    // one-item list.
    auto values = each_item_values(**found, false);
    if (values.size() != items.size()) {
      return fail("each_item_pair_mismatch: {} items, but {} has {}", items.size(), name,
                  values.size());
    }
    pair_values.push_back(std::move(values));
  }
  std::string_view capability = node_capability(node);
  const bool numbered = capability == "image.generate" || capability == "video.generate";
  bj::array rendered;
  rendered.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The context must be an object. It is reused across items, and each pass overwrites the same
    // keys.
    bj::object& scope = context.get_object();
    scope["item"] = items[i];
    scope["itemIndex"] = i;
    if (!settings.pairs.empty()) {
      bj::object pair;
      for (std::size_t p = 0; p < settings.pairs.size(); ++p) {
        pair[settings.pairs[p].first] = pair_values[p][i];
      }
      scope["pair"] = std::move(pair);
    }
    auto input = render_node_input(node, detail.run, context, services);
    // One failed input fails the whole list before the node has run for an item. Positions in
    // messages start at 1, itemIndex at 0.
    if (!input) return fail("item {}: {}", i + 1, input.error().text());
    if (numbered && input->is_object()) input->get_object()["itemIndex"] = i;
    rendered.push_back(std::move(*input));
  }
  bj::object out;
  out["eachItem"] = bj::object{{"count", items.size()}};
  out["items"] = std::move(rendered);
  return out;
}

CapabilityStepOutcome run_each_item_node(const WorkflowNode& node, const bj::value& input,
                                         const EachItemDispatch& dispatch) {
  auto parsed = parse_each_item_spec(node);
  if (!parsed)
    return std::unexpected(CapabilityStepFailure{"each_item_invalid", parsed.error().text()});
  // Missing settings are an error here, while resolve_each_item_list treats them as a plain node.
  if (!*parsed) return std::unexpected(CapabilityStepFailure{"each_item_invalid", "no eachItem"});
  // Fallback for an input without an items list: the loop is skipped and the node succeeds with
  // count 0.
  static const bj::array kNone;
  const bj::array* items = &kNone;
  if (const auto* object = input.if_object()) {
    if (const auto* list = object->if_contains("items"); list != nullptr && list->is_array()) {
      items = &list->get_array();
    }
  }
  const std::size_t count = items->size();
  CapabilityStepOutput result;
  bj::array collected;
  bj::array runs;
  for (std::size_t i = 0; i < count; ++i) {
    CapabilityStepOutcome outcome = dispatch((*items)[i]);
    if (!outcome) {
      // Keeps the code and adds the place: a failure of the third of five reads "item 3 of 5 (2
      // earlier item(s) already ran): ...". The outputs and logs gathered so far are not returned.
      std::string message = fmt::format("item {} of {}", i + 1, count);
      if (i > 0) message += fmt::format(" ({} earlier item(s) already ran)", i);
      message += ": " + outcome.error().message;
      return std::unexpected(CapabilityStepFailure{outcome.error().code, std::move(message)});
    }
    if ((*parsed)->collect) {
      auto found = resolve_path_ref("$." + *(*parsed)->collect, outcome->output);
      // A missing path stores null, so collected and runs keep the same length and order. This has
      // to happen before outcome->output is moved into runs.
      collected.push_back(found ? **found : bj::value());
    } else {
      collected.push_back(outcome->output);
    }
    runs.push_back(std::move(outcome->output));
    result.logs.push_back(fmt::format("item {} of {} done", i + 1, count));
    for (auto& line : outcome->logs) result.logs.push_back(std::move(line));
    for (auto& artifact : outcome->artifacts) result.artifacts.push_back(std::move(artifact));
  }
  if (count == 0) result.logs.emplace_back("no items: nothing to run");
  bj::object output;
  output["items"] = std::move(collected);
  output["runs"] = std::move(runs);
  output["count"] = count;
  result.output = std::move(output);
  return result;
}

}  // namespace nuvra::domain::workflow_expressions
