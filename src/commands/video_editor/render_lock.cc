// The render lock checks and the canonical JSON digests.
#include "commands/video_editor/render_lock.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <pugixml.hpp>

#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_graph.h"
#include "commands/video_editor/render_snapshot_projection.h"
#include "domain/video_editor/project_store/project_store.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Decides whether a render request that names a video project revision really matches it, and
// supplies the JSON equality, key ordering and digest helpers for that work. derive_render_lock
// drives the checks: an unlocked request passes with an empty result, while a locked one has its
// metadata compared with the snapshot, the snapshot with its recomputed content hash, the
// request's timing with the snapshot's, and last the render XML with both. The first rule that
// breaks decides the error. Lookups go through json_member_or_null, so a missing branch reads as
// null and fails a later type test instead of needing its own check.
constexpr std::string_view kLockInvalid = "video_render_lock_invalid";

// Fixed ranges keep the answer independent of the locale, and the bytes of a multi-byte UTF-8
// character fall outside them.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A decimal number text read whole (strtod's grammar, surrounding blanks refused).
std::optional<double> decimal_attribute(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  const std::string text = a.value();
  // strtod would skip leading white space silently, so it is refused here; trailing blanks are
  // caught by the end check below.
  if (text.empty() || is_unicode_white_space(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "30fps" ends early and is refused. "inf"
  // and "nan" are read whole, which is why the caller also tests for finite values.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Steps of the lock that read the render XML itself.
Status check_lock_document(std::string_view xml, std::string_view video_project_id, double fps) {
  pugi::xml_document doc;
  // pugixml drops document type declarations by default; parse_doctype keeps them as nodes, and
  // without it the walker could never see one to refuse.
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return fail(std::string(kLockInvalid));
  std::vector<pugi::xml_node> tractors, profiles;
  bool doctype = false;
  struct Walker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node>*tractors, *profiles;
    bool* doctype;
    // Returning true keeps the traversal going. It must not stop at the first match, because the
    // check afterwards needs the full count to notice duplicates.
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_doctype) *doctype = true;
      if (n.type() != pugi::node_element) return true;
      const std::string_view name = n.name();
      if (name == "tractor" &&
          std::string_view(n.attribute("id").value()) == "nuvra_video_project" &&
          n.attribute("id")) {
        tractors->push_back(n);
      }
      if (name == "profile") profiles->push_back(n);
      return true;
    }
  } walker;
  walker.tractors = &tractors;
  walker.profiles = &profiles;
  walker.doctype = &doctype;
  doc.traverse(walker);
  if (doctype || tractors.size() != 1 || profiles.size() != 1)
    return fail(std::string(kLockInvalid));
  std::vector<pugi::xml_node> ids;
  struct PropertyWalker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node>* ids;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && std::string_view(n.name()) == "property" &&
          n.attribute("name") &&
          std::string_view(n.attribute("name").value()) == "nuvra_project_id") {
        ids->push_back(n);
      }
      return true;
    }
  } properties;
  properties.ids = &ids;
  // The traversal starts below the project tractor, so a nuvra_project_id property elsewhere in
  // the document neither satisfies the rule nor counts as a duplicate.
  tractors.front().traverse(properties);
  if (ids.size() != 1) return fail(std::string(kLockInvalid));
  bool has_text = false;
  std::string text;
  // Text and CDATA children are joined, so "vp-" followed by a CDATA section holding "1" reads as
  // "vp-1"; comments and nested elements add nothing.
  for (pugi::xml_node c = ids.front().first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      has_text = true;
      text += c.value();
    }
  }
  if (!has_text || text != video_project_id) return fail(std::string(kLockInvalid));
  const auto num = decimal_attribute(profiles.front(), "frame_rate_num");
  const auto den = decimal_attribute(profiles.front(), "frame_rate_den");
  // The quotient must equal fps exactly, with no tolerance: 30 over 1.001 is about 29.97 and does
  // not match 30. The sign tests come first, so the division never sees a zero denominator.
  if (!num || !den || !std::isfinite(*num) || !std::isfinite(*den) || *num <= 0 || *den <= 0 ||
      *num / *den != fps) {
    return fail(std::string(kLockInvalid));
  }
  return {};
}

}  // namespace

std::optional<double> json_number(const bj::value& v) { return nuvra::json_number(&v); }

// Recurses through objects and arrays and returns a new value; array order carries meaning and is
// kept, and scalars are copied with their number kind intact.
bj::value canonical_json(const bj::value& value) {
  if (const bj::object* o = value.if_object()) {
    // The views and pointers refer into the input, which outlives them, so sorting moves no JSON
    // values. Keys within one object are unique, so the order has no ties.
    std::vector<std::pair<std::string_view, const bj::value*>> members;
    for (const auto& m : *o) members.emplace_back(m.key(), &m.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::object out;
    out.reserve(members.size());
    for (const auto& [k, v] : members) out.emplace(k, canonical_json(*v));
    return out;
  }
  if (const bj::array* a = value.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(canonical_json(v));
    return out;
  }
  return value;
}

Result<std::string> canonical_json_sha256(const bj::value& value) {
  // The one writer puts every object's members in key byte order, which is the canonical text.
  return sha256_hex_of_bytes(json::write(value, json::Style::kCompact));
}

// Compares recursively, ignoring member order and treating a member that is null as equal to one
// that is absent.
bool json_equal(const bj::value& a, const bj::value& b) {
  const bool a_int = a.is_int64() || a.is_uint64();
  const bool b_int = b.is_int64() || b.is_uint64();
  // Signed and unsigned integers are compared by value before the kind test, since the same number
  // may be held as either. An integer against a double falls through and is unequal: 1 is not 1.0.
  if (a_int && b_int) return a == b;
  if (a.kind() != b.kind()) return false;
  if (const bj::object* ao = a.if_object()) {
    const bj::object& bo = b.get_object();
    // This pass reads members missing from b as null; the second pass finds members that exist in
    // b alone, which are tolerated if null. Both are needed: {"a":1} against {"a":1,"b":2} passes
    // the first loop and fails the second.
    for (const auto& m : *ao) {
      if (!json_equal(m.value(), json_member_or_null(b, m.key()))) return false;
    }
    for (const auto& m : bo) {
      if (!ao->contains(m.key()) && !m.value().is_null()) return false;
    }
    return true;
  }
  if (const bj::array* aa = a.if_array()) {
    const bj::array& ba = b.get_array();
    // Arrays get no null padding: [1] and [1,null] differ.
    if (aa->size() != ba.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!json_equal((*aa)[i], ba[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Returns a reference into value or to one shared static null, so value must outlive the result
// and a temporary must not be passed. Because null is no object either, lookups can be chained
// through missing levels.
const bj::value& json_member_or_null(const bj::value& value, std::string_view key) {
  static const bj::value null_value;
  const bj::object* o = value.if_object();
  if (!o) return null_value;
  const bj::value* found = o->if_contains(key);
  return found ? *found : null_value;
}

bool is_render_identifier(std::string_view text) {
  // The empty test must come before front(), which is undefined on an empty view.
  if (text.empty() || text.size() > 240 || !is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != ':' && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool is_render_job_id(std::string_view text) {
  return is_render_identifier(text) && text.size() <= 160 &&
         text.find(':') == std::string_view::npos;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bj::value render_request_json(const VideoEditorStartRenderJobInput& request) {
  auto opt_text = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value();
  };
  // Numbers go in as doubles, so an fps of 30 is written as 30.0, and json_equal would not match
  // it with the integer 30.
  auto opt_number = [](const std::optional<double>& n) { return n ? bj::value(*n) : bj::value(); };
  bj::object out;
  out["container"] = opt_text(request.container);
  out["exportPresetId"] = opt_text(request.export_preset_id);
  out["fps"] = opt_number(request.fps);
  out["metadataJson"] = request.metadata_json ? *request.metadata_json : bj::value();
  out["outputPath"] = request.output_path;
  out["projectId"] = request.project_id;
  out["renderOptions"] = request.render_options
                             ? bj::value(encode_options_json(*request.render_options))
                             : bj::value();
  out["renderXml"] = request.render_xml;
  out["timelineDurationFrames"] = opt_number(request.timeline_duration_frames);
  return out;
}

// Presence decides, not content: a null videoProjectSnapshot still makes the request locked, so it
// is refused later rather than rendered as unlocked. videoProjectId alone does not lock.
bool render_request_is_locked(const VideoEditorStartRenderJobInput& request) {
  if (!request.metadata_json || !request.metadata_json->is_object()) return false;
  const bj::object& m = request.metadata_json->get_object();
  return m.contains("videoProjectRevisionId") || m.contains("videoProjectContentHash") ||
         m.contains("videoProjectSnapshot");
}

Result<std::optional<bj::value>> derive_render_lock(const VideoEditorStartRenderJobInput& request) {
  using Lock = std::optional<bj::value>;
  // An empty Lock is a success, which callers must tell apart from a failed Result.
  if (!render_request_is_locked(request)) return Lock();
  const bj::value& m = *request.metadata_json;
  // A prepared mix would put sound into the file that the snapshot cannot vouch for.
  if (render_audio_mix_path_from_metadata(request.metadata_json)) {
    return fail(std::string("video_render_lock_audio_mix_unverified"));
  }
  auto is_mp4 = [](std::string_view t) { return ascii_lowercase(t) == "mp4"; };
  // An absent container is accepted here, leaving the output extension to decide; letter case is
  // ignored in both.
  if (request.container && !is_mp4(*request.container)) {
    return fail(std::string("video_render_lock_mp4_required"));
  }
  {
    // extension() keeps its leading dot, so ".Mp4" becomes "Mp4" before the comparison. A path
    // without an extension, or ending in a bare dot, leaves nothing and is refused.
    std::string ext = fs::path(request.output_path).extension().string();
    while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty() || !is_valid_utf8(ext) || !is_mp4(ext)) {
      return fail(std::string("video_render_lock_mp4_required"));
    }
  }
  const auto invalid = [] { return fail(std::string(kLockInvalid)); };
  // These are references into the request's metadata, valid as long as the request is.
  const bj::value& snapshot = json_member_or_null(m, "videoProjectSnapshot");
  const bj::value& vp_id = json_member_or_null(m, "videoProjectId");
  if (!snapshot.is_object() || !vp_id.is_string() || !is_render_identifier(vp_id.get_string())) {
    return invalid();
  }
  const bj::value& revision = json_member_or_null(snapshot, "revision");
  const bj::value& schema = json_member_or_null(snapshot, "schemaVersion");
  if (!schema.is_string() || schema.get_string() != "nuvra.video.project.v0") return invalid();
  const bj::value& project_id = json_member_or_null(snapshot, "projectId");
  if (!project_id.is_string() || project_id.get_string() != vp_id.get_string()) return invalid();
  const bj::value& revision_id = json_member_or_null(revision, "revisionId");
  if (!revision_id.is_string() || !is_render_identifier(revision_id.get_string()) ||
      !json_equal(revision_id, json_member_or_null(m, "videoProjectRevisionId"))) {
    return invalid();
  }
  // Two missing hashes count as equal here, null against null; the string test on stated_hash
  // further down closes that case.
  if (!json_equal(json_member_or_null(revision, "contentHash"),
                  json_member_or_null(m, "videoProjectContentHash"))) {
    return invalid();
  }
  const bj::value& sequence = json_member_or_null(revision, "sequence");
  // Boost.JSON may hold a positive integer as signed or unsigned, so both are accepted; a double
  // such as 1.0 is not.
  const bool sequence_ok = (sequence.is_int64() && sequence.get_int64() > 0) ||
                           (sequence.is_uint64() && sequence.get_uint64() > 0);
  if (!sequence_ok) return invalid();
  auto hash = domain::video_editor::project_store::video_project_content_hash(snapshot);
  const bj::value& stated_hash = json_member_or_null(m, "videoProjectContentHash");
  // The snapshot's contentHash already equals the stated one, so this single comparison with the
  // recomputed hash covers both.
  if (!hash || !stated_hash.is_string() || stated_hash.get_string() != *hash) return invalid();
  const auto& d = request.timeline_duration_frames;
  const auto& f = request.fps;
  // The presence tests come before each dereference, and isfinite rejects NaN, which the ordered
  // comparisons alone would let through.
  if (!d || !std::isfinite(*d) || *d <= 0 || !f || !std::isfinite(*f) || *f < 1) return invalid();
  const bj::value& timeline = json_member_or_null(snapshot, "timeline");
  const auto snapshot_frames = json_number(json_member_or_null(timeline, "durationFrames"));
  const auto snapshot_fps = json_number(json_member_or_null(timeline, "fps"));
  // Both sides are compared as doubles, so an integer 30 in the snapshot matches the request's
  // 30.0, which json_equal would refuse.
  if (!snapshot_frames || *snapshot_frames != *d || !snapshot_fps || *snapshot_fps != *f) {
    return invalid();
  }
  if (!check_lock_document(request.render_xml, vp_id.get_string(), *f)) return invalid();
  auto graph = build_render_graph_from_mlt(request.render_xml, *f);
  if (!graph) return invalid();
  // A graph without clips skips the length check. Otherwise seconds times fps gives frames, and
  // the 0.001 frame tolerance absorbs rounding only: 31 frames against 30 is off by 1 and fails.
  if (!graph->clips.empty()) {
    const double seconds = render_duration(*graph).first;
    if (std::fabs(seconds * *f - *d) > 0.001) return invalid();
  }
  // Runs last, so its own mismatch error appears only for a lock that passed the rules above.
  NUVRA_TRY(verify_render_snapshot_projection(snapshot, request.render_xml));
  // The snapshot is copied into the result, which therefore does not depend on the request's
  // lifetime.
  return Lock(snapshot);
}

}  // namespace nuvra::commands::video_editor
