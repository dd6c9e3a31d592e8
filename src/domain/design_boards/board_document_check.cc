// The board document's top-level shape, the scene binding refusal and the projection file.
#include "domain/design_boards/board_document_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_content_rules.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_node_queries.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/fixed_key_projections.h"
#include "domain/design_boards/previs_scene_check.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNodeLimit = 150;
constexpr std::size_t kEdgeLimit = 300;

std::optional<double> number_of(const bj::value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

bool is_non_negative_integer(const bj::value* v) {
  const auto i = board_integer(v);
  return (i && *i >= 0) || (v != nullptr && v->is_uint64());
}

bj::value copy_or_null(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

void copy_present(const bj::object& from, bj::object& to, std::string_view key) {
  if (const auto* v = from.if_contains(key)) to[key] = *v;
}

bj::value previs_source_entry(const bj::object& source) {
  bj::object entry{{"targetNodeId", copy_or_null(source, "targetNodeId")},
                   {"scene", copy_or_null(source, "scene")}};
  if (const auto* capture_value = source.if_contains("capture")) {
    bj::object capture;
    const auto* c = capture_value->if_object();
    static const bj::object kEmpty;
    const bj::object& co = c ? *c : kEmpty;
    capture["kind"] = copy_or_null(co, "kind");
    capture["times"] = copy_or_null(co, "times");
    if (const auto* cams = co.if_contains("cameras"); cams && cams->is_array()) {
      capture["cameras"] = project_capture_cameras(cams->as_array());
    }
    if (const auto* rec = co.if_contains("recording")) {
      const auto* ro = rec->if_object();
      const bj::object& r = ro ? *ro : kEmpty;
      bj::object recording;
      for (const char* k : {"mimeType", "durationSeconds", "width", "height", "sizeBytes"}) {
        recording[k] = copy_or_null(r, k);
      }
      capture["recording"] = std::move(recording);
    }
    entry["capture"] = std::move(capture);
  }
  for (const char* k : {"sceneDigest", "sceneAssets", "operationId"})
    copy_present(source, entry, k);
  return entry;
}

// The reduced form of one member, or none when the member lacks one of the keys.
std::optional<bj::object> reduce_to(const bj::value* v, std::initializer_list<const char*> keys) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  bj::object out;
  for (const char* k : keys) {
    const auto* m = v->as_object().if_contains(k);
    if (m == nullptr) return std::nullopt;
    out[k] = *m;
  }
  return out;
}

std::optional<bj::object> projection_entry(const bj::value& node) {
  const auto* n = node.if_object();
  if (n == nullptr) return std::nullopt;
  const auto* id = n->if_contains("id");
  const auto* type = n->if_contains("type");
  const auto* data_value = n->if_contains("data");
  if (!id || !id->is_string() || !type || !type->is_string() || !data_value ||
      !data_value->is_object()) {
    return std::nullopt;
  }
  const bj::object& data = data_value->as_object();
  const auto* label = data.if_contains("label");
  if (!label || !label->is_string()) return std::nullopt;
  bj::object entry{{"id", *id}, {"type", *type}, {"label", *label}};
  const std::string_view t = type->as_string();
  if (t == "work") {
    if (!data.contains("kind")) return std::nullopt;
    copy_present(data, entry, "kind");
  } else if (t == "brief") {
  } else if (t == "result") {
    if (!data.contains("jobId") || !data.contains("artifactId")) return std::nullopt;
    for (const char* k : {"mediaKind", "jobId", "artifactId", "previewPath", "transcript"}) {
      copy_present(data, entry, k);
    }
  } else if (t == "reference") {
    if (!data.contains("path")) return std::nullopt;
    for (const char* k : {"path", "kind", "sourceJobId", "sourceArtifactId"}) {
      copy_present(data, entry, k);
    }
  } else if (t == "brand_kit" || t == "product_asset" || t == "character_asset") {
    auto reduced =
        reduce_to(data.if_contains("materialSelection"), {"setId", "revision", "referenceIds"});
    if (!reduced) return std::nullopt;
    entry["materialSelection"] = std::move(*reduced);
  } else if (t == "generation") {
    const auto* request = data.if_contains("request");
    if (!request || !request->is_object()) return std::nullopt;
    bj::object settings;
    for (const char* k :
         {"capabilityId", "profileId", "offerId", "instanceId", "voiceId", "format", "inputPath",
          "durationSeconds", "mode", "generateAudio", "modelId", "size", "aspectRatio",
          "stylePreset", "quality", "candidateCount", "brandPalette", "shotPrevis", "finishing"}) {
      copy_present(request->as_object(), settings, k);
    }
    entry["settings"] = std::move(settings);
  } else if (t == "scene_asset") {
    auto reduced = reduce_to(data.if_contains("selection"),
                             {"schemaVersion", "projectId", "assetId", "revision",
                              "representationId", "manifestSha256"});
    if (!reduced) return std::nullopt;
    entry["selection"] = std::move(*reduced);
  } else {
    return std::nullopt;
  }
  if (const auto* source = data.if_contains("previsSource"); source && source->is_object()) {
    entry["previsSource"] = previs_source_entry(source->as_object());
  }
  copy_present(data, entry, "workOrigin");
  return entry;
}

}  // namespace

std::optional<std::int64_t> board_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

bool is_raw_media_data_uri(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::string_view rest = text.substr(i);
  if (rest.size() < 5) return false;
  static constexpr std::string_view kData = "data:";
  for (std::size_t k = 0; k < 5; ++k) {
    if (std::tolower(static_cast<unsigned char>(rest[k])) != kData[k]) return false;
  }
  const bool prose_key =
      key == "text" || key == "prompt" || key == "transcript" || key == "videoSubmittedPrompt";
  if (prose_key && rest.size() > 5 && std::isspace(static_cast<unsigned char>(rest[5]))) {
    return false;
  }
  return true;
}

Status check_board_value_payload(const bj::value& value, std::string_view key) {
  if (const auto* s = value.if_string()) {
    const std::string_view t = *s;
    if (t.size() > 32000 || t.find('\0') != std::string_view::npos ||
        is_raw_media_data_uri(t, key)) {
      return fail("Design Board cannot store raw media data");
    }
  } else if (const auto* a = value.if_array()) {
    for (const auto& element : *a) NUVRA_TRY(check_board_value_payload(element, ""));
  } else if (const auto* o = value.if_object()) {
    return scan_board_private_payloads(*o, std::nullopt);
  }
  return ok();
}

Status scan_board_private_payloads(const bj::object& object,
                                   std::optional<std::string_view> skipped) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* m : members) {
    const std::string_view key = m->key();
    if (key == "token" || key == "secret" || key == "rawPayload" || key == "credentials" ||
        key == "providerPayload" || key == "attachmentContent") {
      return fail("Design Board cannot store private payloads");
    }
    if (skipped && key == *skipped) continue;
    NUVRA_TRY(check_board_value_payload(m->value(), key));
  }
  return ok();
}

bool is_absolute_board_path(std::string_view text) {
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
      (text[2] == '/' || text[2] == '\\')) {
    return true;
  }
  return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

namespace {

constexpr std::string_view kNodeKinds[] = {
    "work",      "brief",      "script",      "result",        "workflow",       "brand_kit",
    "reference", "generation", "scene_asset", "product_asset", "character_asset"};

bool has_xy(const bj::object& o) {
  return number_of(o.if_contains("x")).has_value() && number_of(o.if_contains("y")).has_value();
}

bool within(const bj::object& o, const char* key, double low, double high) {
  const auto v = number_of(o.if_contains(key));
  return v && *v >= low && *v <= high;
}

// One node of step 11; enters its trimmed id into `node_types` when it passes.
Status check_board_node(const bj::value& node, std::int64_t schema,
                        std::map<std::string, std::string, std::less<>>& node_types) {
  const bj::object* n = node.if_object();
  if (n == nullptr) return fail("Invalid Design Board node");
  const auto* id_value = n->if_contains("id");
  if (id_value == nullptr) return fail("Invalid Design Board node id");
  NUVRA_TRY_LET(std::string id, check_design_board_id(*id_value));
  if (node_types.contains(id)) return fail("Design Board has duplicate node ids");
  const auto* type_value = n->if_contains("type");
  if (type_value == nullptr) return fail("Invalid Design Board node type");
  NUVRA_TRY_LET(std::string type, check_design_board_required_text(type_value, "node type"));
  const bool work = type == "work";
  NUVRA_TRY(scan_board_private_payloads(
      *n, work ? std::optional<std::string_view>("data") : std::nullopt));
  if (n->contains("color") && !is_board_node_color(n->if_contains("color"))) {
    return fail("Invalid Design Board node color");
  }
  if ((type == "character_asset" || type == "product_asset") && schema < 2) {
    return fail("Character and product assets require Design Board schema v2");
  }
  const auto* data_value = n->if_contains("data");
  if (data_value == nullptr) return fail("Invalid Design Board node data");
  if (!data_value->is_object()) return fail("Invalid Design Board node data");
  const bj::object& data = data_value->as_object();
  if (!work) {
    const auto* label = data.if_contains("label");
    if (label == nullptr) return fail("Invalid Design Board node label");
    NUVRA_TRY(check_design_board_text(label, "node label", 256));
  }
  const auto* position = n->if_contains("position");
  if (position == nullptr) return fail("Invalid Design Board position");
  if (!position->is_object()) return fail("Invalid Design Board node position");
  if (!has_xy(position->as_object())) return fail("Invalid Design Board position");
  if (const auto* size = n->if_contains("size")) {
    if (!size->is_object()) return fail("Invalid Design Board node size");
    const bool reference = type == "reference";
    if (!within(size->as_object(), "width", reference ? 16 : 180, 900) ||
        !within(size->as_object(), "height", reference ? 16 : 80, 1200)) {
      return fail("Invalid Design Board node size");
    }
  }
  // The kind's own data: its previs source first, then what the kind carries.
  if (const auto* source = data.if_contains("previsSource")) {
    NUVRA_TRY(validate_previs_source(*source));
  }
  if (std::find(std::begin(kNodeKinds), std::end(kNodeKinds), type) == std::end(kNodeKinds)) {
    return fail("Invalid Design Board node type");
  }
  if (type == "workflow") NUVRA_TRY(check_workflow_node_data(data));
  const auto* request = data.if_contains("request");
  const auto* shot =
      request && request->is_object() ? request->as_object().if_contains("shotPrevis") : nullptr;
  if (shot != nullptr) NUVRA_TRY(validate_scene(*shot));
  node_types.emplace(std::move(id), std::move(type));
  return ok();
}

Status check_board_groups(const bj::object& doc,
                          const std::map<std::string, std::string, std::less<>>& node_types) {
  const auto* groups = doc.if_contains("groups");
  if (groups == nullptr) return ok();
  if (!groups->is_array()) return fail("Invalid Design Board groups");
  if (groups->as_array().size() > 24) return fail("Design Board has too many groups");
  std::set<std::string, std::less<>> group_ids;
  for (const auto& group : groups->as_array()) {
    const bj::object* g = group.if_object();
    if (g == nullptr) return fail("Invalid Design Board group");
    const auto* id = g->if_contains("id");
    if (id == nullptr) return fail("Invalid Design Board group id");
    NUVRA_TRY_LET(std::string gid, check_design_board_id(*id));
    if (!group_ids.insert(gid).second) return fail("Design Board has duplicate group ids");
    const auto* label = g->if_contains("label");
    if (label == nullptr) return fail("Invalid Design Board group label");
    NUVRA_TRY(check_design_board_text(label, "group label", 80));
    const auto* position = g->if_contains("position");
    if (position == nullptr) return fail("Invalid Design Board group position");
    if (!position->is_object() || !has_xy(position->as_object())) {
      return fail("Invalid Design Board group position");
    }
    const auto* size = g->if_contains("size");
    if (size == nullptr || !size->is_object() || !within(size->as_object(), "width", 180, 3000) ||
        !within(size->as_object(), "height", 120, 3000)) {
      return fail("Invalid Design Board group size");
    }
    const auto* members = g->if_contains("nodeIds");
    if (members == nullptr) return fail("Invalid Design Board group nodes");
    if (!members->is_array()) return fail("Invalid Design Board group nodes");
    const auto& list = members->as_array();
    if (list.empty() || list.size() > 24) return fail("Invalid Design Board group nodes");
    std::set<std::string, std::less<>> seen;
    for (const auto& m : list) {
      auto mid = check_design_board_id(m);
      if (!mid || !node_types.contains(*mid) || !seen.insert(*mid).second) {
        return fail("Invalid Design Board group nodes");
      }
    }
  }
  return ok();
}

// The edge members and endpoints; leaves the edge map for the cycle check.
Status check_board_edges(const bj::array& edges,
                         const std::map<std::string, std::string, std::less<>>& node_types,
                         std::map<std::string, std::vector<std::string>>& edge_map) {
  std::set<std::string, std::less<>> edge_ids;
  std::set<std::tuple<std::string, std::string, std::string>> connections;
  for (const auto& edge : edges) {
    const bj::object* e = edge.if_object();
    if (e == nullptr) return fail("Invalid Design Board edge");
    const auto* id = e->if_contains("id");
    if (id == nullptr) return fail("Invalid Design Board edge id");
    NUVRA_TRY_LET(std::string eid, check_design_board_id(*id));
    if (!edge_ids.insert(eid).second) return fail("Design Board has duplicate edge ids");
    const auto* source_value = e->if_contains("source");
    if (source_value == nullptr) return fail("Invalid Design Board edge source");
    NUVRA_TRY_LET(std::string source, check_design_board_id(*source_value));
    const auto* target_value = e->if_contains("target");
    if (target_value == nullptr) return fail("Invalid Design Board edge target");
    NUVRA_TRY_LET(std::string target, check_design_board_id(*target_value));
    const auto* kind_value = e->if_contains("kind");
    if (kind_value == nullptr) return fail("Invalid Design Board edge kind");
    NUVRA_TRY_LET(std::string kind, check_design_board_required_text(kind_value, "edge kind"));
    if (source == target) return fail("Design Board cannot connect a node to itself");
    if (!node_types.contains(source)) return fail("Invalid Design Board edge source");
    if (!node_types.contains(target)) return fail("Invalid Design Board edge target");
    if (!connections.emplace(source, target, kind).second) {
      return fail("Design Board has duplicate connections");
    }
    edge_map[source].push_back(target);
  }
  return ok();
}

}  // namespace

Status validate_board_document(const bj::value& document, std::string_view project_id) {
  const bj::object* doc = document.if_object();
  if (doc == nullptr) return fail("Invalid Design Board document");
  NUVRA_TRY(scan_board_private_payloads(*doc, "nodes"));
  const auto schema = board_integer(doc->if_contains("schemaVersion"));
  if (!schema || *schema < 1 || *schema > 4) return fail("Unsupported Design Board schema");
  const auto* id = doc->if_contains("id");
  if (id == nullptr) return fail("Invalid Design Board id");
  NUVRA_TRY(check_design_board_id(*id));
  const auto* project = doc->if_contains("projectId");
  if (project == nullptr) return fail("Invalid Design Board project");
  NUVRA_TRY(check_design_board_required_text(project, "project"));
  if (std::string_view(project->as_string()) != project_id) {
    return fail("Design Board project does not match");
  }
  if (!is_non_negative_integer(doc->if_contains("revision"))) {
    return fail("Invalid Design Board revision");
  }
  const auto* viewport = doc->if_contains("viewport");
  if (viewport == nullptr || !viewport->is_object()) return fail("Invalid Design Board viewport");
  const auto zoom = number_of(viewport->as_object().if_contains("zoom"));
  if (!zoom || !(*zoom >= 0.1 && *zoom <= 4.0) || !has_xy(viewport->as_object())) {
    return fail("Invalid Design Board viewport");
  }
  const auto* nodes = doc->if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Design Board nodes");
  const auto* edges = doc->if_contains("edges");
  if (edges == nullptr || !edges->is_array()) return fail("Invalid Design Board edges");
  if (nodes->as_array().size() > kNodeLimit || edges->as_array().size() > kEdgeLimit) {
    return fail("Design Board is too large");
  }
  std::map<std::string, std::string, std::less<>> node_types;
  for (const auto& node : nodes->as_array()) NUVRA_TRY(check_board_node(node, *schema, node_types));
  std::set<std::string, std::less<>> node_ids;
  for (const auto& [nid, type] : node_types) node_ids.insert(nid);
  NUVRA_TRY(check_design_board_annotations(*doc, node_ids));
  NUVRA_TRY(check_board_groups(*doc, node_types));
  std::map<std::string, std::vector<std::string>> edge_map;
  NUVRA_TRY(check_board_edges(edges->as_array(), node_types, edge_map));
  NUVRA_TRY(validate_board_context_references(document));
  const std::set<std::string> graph_ids(node_ids.begin(), node_ids.end());
  if (input_graph_has_cycle(graph_ids, edge_map)) {
    return fail("Design Board input graph contains a cycle");
  }
  return ok();
}

Status check_board_scene_bindings(storage::Connection&, std::string_view, const fs::path&,
                                  const bj::value& document) {
  const auto* doc = document.if_object();
  const auto* nodes = doc ? doc->if_contains("nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return ok();
  for (const auto& node : nodes->as_array()) {
    const auto* n = node.if_object();
    const auto* type = n ? n->if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "scene_asset") {
      return fail("Scene source unavailable");
    }
  }
  return ok();
}

fs::path design_board_projection_path(const fs::path& workspace_root, std::string_view board_id) {
  std::string folder(board_id);
  std::replace(folder.begin(), folder.end(), ':', '-');
  return workspace_root / "Design" / "Boards" / folder / "board.nuvra.json";
}

Status write_design_board_projection(const fs::path& workspace_root,
                                     const DesignBoardRecord& record) {
  const fs::path target = design_board_projection_path(workspace_root, record.id);
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Unable to create Design Board directory: " + ec.message());

  bj::array entries;
  bj::value edges = bj::array();
  bj::value updated_at = nullptr;
  if (const auto* doc = record.document.if_object()) {
    if (const auto* nodes = doc->if_contains("nodes"); nodes && nodes->is_array()) {
      for (const auto& node : nodes->as_array()) {
        if (auto entry = projection_entry(node)) entries.push_back(std::move(*entry));
      }
    }
    if (const auto* e = doc->if_contains("edges")) edges = *e;
    if (const auto* u = doc->if_contains("updatedAt")) updated_at = *u;
  }
  const bj::value projection{
      {"boardId", record.id},
      {"documentSha256", design_board_document_digest(record.document)},
      {"edges", std::move(edges)},
      {"kind", "nuvra.design_board"},
      {"nodes", std::move(entries)},
      {"projectId", record.project_id},
      {"revision", record.revision},
      {"schemaVersion", 1},
      {"updatedAt", std::move(updated_at)},
  };
  const std::string text = json::write(projection, json::Style::kPretty);
  // Two writers of one board each get their own temporary file, so their bytes never mix in
  // one file that a rename then publishes.
  const fs::path temporary =
      folder / (".board-" + folder.filename().string() + "-" + new_uuid_v4() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(projection_write_error(std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return fail(projection_write_error(std::strerror(errno)));
  }
  fs::rename(temporary, target, ec);
  if (ec) return fail(projection_publish_error(temporary, ec.message()));
  return ok();
}

}  // namespace nuvra::domain::design_boards
