// Node queries over the JSON document as stored; a missing or non-object "data" reads as empty.
#include "domain/design_boards/board_node_queries.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Null means the key, "data" or an object around them is absent; a member holding JSON null still
// gives a pointer. The pointer leads into the node and lasts only while that value is unchanged.
const bj::value* data_member(const bj::value& node, std::string_view key) {
  const auto* n = node.if_object();
  const auto* data = n ? n->if_contains("data") : nullptr;
  const auto* d = data ? data->if_object() : nullptr;
  return d ? d->if_contains(key) : nullptr;
}

// Null and non-string values compare unequal, so callers pass lookups in without a check of their
// own.
bool equals(const bj::value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

bool has_preview(const bj::value& node) {
  const auto* p = data_member(node, "previewPath");
  return p && p->is_string();
}

std::string_view type_of(const bj::value& node) {
  const auto* n = node.if_object();
  const auto* t = n ? n->if_contains("type") : nullptr;
  return t && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

bool result_source(const bj::value& node, std::string_view type, std::string_view kind) {
  return type == "result" && equals(data_member(node, "mediaKind"), kind) && has_preview(node);
}

// Walks from the back and asks resolve only about nodes of a wanted type; a node it cannot resolve
// is passed over for an earlier one.
std::optional<bj::value> newest_material(const bj::array& nodes,
                                         std::initializer_list<std::string_view> types,
                                         const MaterialPreviewResolver& resolve) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const std::string_view type = type_of(*it);
    bool wanted = false;
    for (auto t : types) wanted = wanted || type == t;
    if (!wanted) continue;
    if (auto preview = resolve(*it)) return preview;
  }
  return std::nullopt;
}

}  // namespace

// A reference is an image source unless its kind says audio or video, so one without a kind
// counts; the video and audio queries need the kind stated. The type comes from the caller, and
// the node's own is not read.
bool is_image_source_node(const bj::value& node, std::string_view type) {
  if (type == "reference") {
    const auto* kind = data_member(node, "kind");
    return !equals(kind, "audio") && !equals(kind, "video");
  }
  return result_source(node, type, "image");
}

bool is_video_source_node(const bj::value& node, std::string_view type) {
  return (type == "reference" && equals(data_member(node, "kind"), "video")) ||
         result_source(node, type, "video");
}

bool is_audio_source_node(const bj::value& node, std::string_view type) {
  return (type == "reference" && equals(data_member(node, "kind"), "audio")) ||
         result_source(node, type, "audio");
}

// Needs no preview path, so an image result can be an image node before it is an image source.
bool is_image_node(const bj::value& node, std::string_view type) {
  return (type == "reference" && equals(data_member(node, "kind"), "image")) ||
         (type == "result" && equals(data_member(node, "mediaKind"), "image"));
}

bool is_motion_reference_request(const bj::value& node) {
  const auto* request = data_member(node, "request");
  const auto* r = request ? request->if_object() : nullptr;
  return r && equals(r->if_contains("mode"), "motion-reference");
}

bool has_text_transcript(const bj::value& node) {
  const auto* transcript = data_member(node, "transcript");
  return equals(data_member(node, "mediaKind"), "text") && transcript && transcript->is_string() &&
         !is_blank(transcript->as_string());
}

// With duplicate ids the first wins. The pointer leads into the array and does not outlast a
// change to it.
const bj::value* find_node_by_id(const bj::array& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    const auto* n = node.if_object();
    if (n && equals(n->if_contains("id"), id)) return &node;
  }
  return nullptr;
}

bool actors_include_id(const bj::array* actors, std::string_view id) {
  return actors && find_node_by_id(*actors, id) != nullptr;
}

bool has_work_nodes(const bj::array& nodes) {
  for (const auto& node : nodes) {
    // Presence alone counts: a workOrigin of {} or null is enough, whatever the node's type.
    if (type_of(node) == "work" || data_member(node, "workOrigin") != nullptr) return true;
  }
  return false;
}

std::set<std::string> string_set_of_array(const bj::array& array) {
  std::set<std::string> out;
  for (const auto& v : array) {
    if (v.is_string()) out.emplace(v.as_string());
  }
  return out;
}

// Each receiving node is judged alone, and a count at its limit passes: 1, 4, 4 is within, 2, 0, 0
// is over.
bool generation_inputs_exceed_limits(
    const std::map<std::string, GenerationInputCounters>& counters) {
  for (const auto& [_, c] : counters) {
    if (c.brand_and_product > 1 || c.references > 4 || c.characters > 4) return true;
  }
  return false;
}

// Depth-first search from each id. Edges may lead to nodes outside ids, and a cycle found there
// counts too. The recursion goes as deep as the longest path walked.
bool input_graph_has_cycle(const std::set<std::string>& ids,
                           const std::map<std::string, std::vector<std::string>>& graph) {
  std::set<std::string> on_path;
  std::set<std::string> finished;
  std::function<bool(const std::string&)> visit = [&](const std::string& id) {
    // Must come before the finished test: ids enter finished on arrival, so a node met again on
    // its own path would otherwise pass as done. For a node that feeds itself, the second visit
    // stops here.
    if (on_path.contains(id)) return true;
    on_path.insert(id);
    bool cycle = false;
    // A node explored earlier and no longer on the path led to no cycle, or the search would have
    // ended, so it is not walked again.
    if (finished.insert(id).second) {
      if (auto edges = graph.find(id); edges != graph.end()) {
        for (const auto& next : edges->second) {
          if ((cycle = visit(next))) break;
        }
      }
    }
    on_path.erase(id);
    return cycle;
  };
  for (const auto& id : ids) {
    if (visit(id)) return true;
  }
  return false;
}

const bj::value* newest_primary_result(const bj::array& nodes, std::string_view media_kind) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (type_of(*it) != "result") continue;
    const auto* kind = data_member(*it, "mediaKind");
    // A missing or null mediaKind passes as image, but for no other kind asked for.
    const bool kind_ok =
        equals(kind, media_kind) || (media_kind == "image" && (kind == nullptr || kind->is_null()));
    const auto* preview = data_member(*it, "previewPath");
    if (kind_ok && preview && preview->is_string() && !preview->as_string().empty() &&
        equals(data_member(*it, "deliveryState"), "primary")) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<bj::value> newest_brand_or_product_node(const bj::array& nodes,
                                                      const MaterialPreviewResolver& resolve) {
  // Both types share one scan, so position decides between them, not type.
  return newest_material(nodes, {"brand_kit", "product_asset"}, resolve);
}

std::optional<bj::value> newest_character_node(const bj::array& nodes,
                                               const MaterialPreviewResolver& resolve) {
  return newest_material(nodes, {"character_asset"}, resolve);
}

}  // namespace nuvra::domain::design_boards
