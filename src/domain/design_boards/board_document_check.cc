// The board document's top-level shape, the scene binding refusal and the projection file.
#include "domain/design_boards/board_document_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>

#include <boost/json.hpp>

#include "domain/design_boards/board_content_rules.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/fixed_key_projections.h"
#include "domain/design_boards/previs_scene_check.h"
#include "utils/hash.h"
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

Status check_design_board_document(const bj::value& document, std::string_view project_id) {
  const bj::object* doc = document.if_object();
  if (doc == nullptr) return fail("Invalid Design Board document");
  const auto schema = board_integer(doc->if_contains("schemaVersion"));
  if (!schema || *schema < 1 || *schema > 4) return fail("Unsupported Design Board schema");
  const auto* id = doc->if_contains("id");
  if (id == nullptr) return fail("Invalid Design Board id");
  NUVRA_TRY(check_design_board_id(*id));
  const auto* project = doc->if_contains("projectId");
  if (project == nullptr || !project->is_string() || is_blank(project->as_string())) {
    return fail("Invalid Design Board project");
  }
  if (std::string_view(project->as_string()) != project_id) {
    return fail("Design Board project does not match");
  }
  if (!is_non_negative_integer(doc->if_contains("revision"))) {
    return fail("Invalid Design Board revision");
  }
  const auto* viewport = doc->if_contains("viewport");
  if (viewport == nullptr || !viewport->is_object()) return fail("Invalid Design Board viewport");
  const auto zoom = number_of(viewport->as_object().if_contains("zoom"));
  if (!zoom || !(*zoom >= 0.1 && *zoom <= 4.0) ||
      !number_of(viewport->as_object().if_contains("x")) ||
      !number_of(viewport->as_object().if_contains("y"))) {
    return fail("Invalid Design Board viewport");
  }
  const auto* nodes = doc->if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Design Board nodes");
  const auto* edges = doc->if_contains("edges");
  if (edges == nullptr || !edges->is_array()) return fail("Invalid Design Board edges");
  if (nodes->as_array().size() > kNodeLimit || edges->as_array().size() > kEdgeLimit) {
    return fail("Design Board is too large");
  }
  std::set<std::string, std::less<>> node_ids;
  for (const auto& node : nodes->as_array()) {
    const auto* n = node.if_object();
    const auto* id = n ? n->if_contains("id") : nullptr;
    if (id && id->is_string()) node_ids.emplace(id->as_string());
    const auto* type = n ? n->if_contains("type") : nullptr;
    const auto* data = n ? n->if_contains("data") : nullptr;
    if (type && type->is_string() && type->as_string() == "workflow") {
      if (data == nullptr || !data->is_object()) return fail("Invalid workflow node fields");
      NUVRA_TRY(check_workflow_node_data(data->as_object()));
    }
    // Previs documents a node carries: its previs source, and a generation request's shot.
    if (data != nullptr && data->is_object()) {
      if (const auto* source = data->as_object().if_contains("previsSource")) {
        NUVRA_TRY(validate_previs_source(*source));
      }
      const auto* request = data->as_object().if_contains("request");
      const auto* shot = request && request->is_object()
                             ? request->as_object().if_contains("shotPrevis")
                             : nullptr;
      if (shot != nullptr) NUVRA_TRY(validate_scene(*shot));
    }
  }
  NUVRA_TRY(check_design_board_annotations(*doc, node_ids));
  return validate_board_context_references(document);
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
  const fs::path temporary = folder / (".board-" + folder.filename().string() + ".tmp");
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
