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
#include "domain/design_boards/board_context_inheritance.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_node_data.h"
#include "domain/design_boards/board_node_queries.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/board_work_objects.h"
#include "domain/design_boards/fixed_key_projections.h"
#include "domain/design_boards/previs_scene_check.h"
#include "domain/design_boards/scene_bindings.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Both limits are inclusive: 150 nodes pass and 151 fail. validate_board_document compares them
// before it walks either array, which bounds the work of the loops that follow.
constexpr std::size_t kNodeLimit = 150;
constexpr std::size_t kEdgeLimit = 300;

// Takes signed, unsigned and floating JSON numbers alike and widens them to double, so it suits
// coordinates and sizes. Revisions and versions go through board_integer instead. A numeric string
// such as "5" gives none.
std::optional<double> number_of(const bj::value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// At most the largest signed 64-bit value, as the store keeps revisions.
bool is_non_negative_integer(const bj::value* v) {
  const auto i = board_integer(v);
  return i && *i >= 0;
}

// The key always ends up in the output: a missing member and an explicit null both come out as
// null. Use copy_present where a reader has to tell the two apart.
bj::value copy_or_null(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

// Leaves the key out of the target when the source lacks it, while an explicit null is still
// copied.
void copy_present(const bj::object& from, bj::object& to, std::string_view key) {
  if (const auto* v = from.if_contains(key)) to[key] = *v;
}

// Builds the entry from a fixed list of keys, so a new member of a previs source stays out of the
// projection until it is named here.
bj::value previs_source_entry(const bj::object& source) {
  bj::object entry{{"targetNodeId", copy_or_null(source, "targetNodeId")},
                   {"scene", copy_or_null(source, "scene")}};
  if (const auto* capture_value = source.if_contains("capture")) {
    bj::object capture;
    const auto* c = capture_value->if_object();
    // Stands in for a capture or recording that is present but not an object, so the lookups below
    // need no null branch. A capture holding the string "x", for example, projects as kind null
    // and times null.
    static const bj::object kEmpty;
    const bj::object& co = c ? *c : kEmpty;
    capture["kind"] = copy_or_null(co, "kind");
    capture["times"] = copy_or_null(co, "times");
    // Cameras are left out entirely unless they are an array, unlike kind and times, which fall
    // back to null.
    if (const auto* cams = co.if_contains("cameras"); cams && cams->is_array()) {
      capture["cameras"] = project_capture_cameras(cams->as_array());
    }
    if (const auto* rec = co.if_contains("recording")) {
      const auto* ro = rec->if_object();
      const bj::object& r = ro ? *ro : kEmpty;
      bj::object recording;
      // These five keys are written even when the recording lacks them, as null; whatever else the
      // recording holds is dropped.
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
    // Only a missing key fails the reduction. A key that is present with a null value counts as
    // there and is copied as null.
    if (m == nullptr) return std::nullopt;
    out[k] = *m;
  }
  return out;
}

// Turns one node into its short projection form, or gives none when the node is malformed, of an
// unlisted type, or lacks what its type needs. The caller drops a none without an error, so this
// check shapes the output and never fails the write.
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
  // A label is needed for every type here, work nodes included, although check_board_node tests
  // the label itself only on the other types.
  if (!label || !label->is_string()) return std::nullopt;
  bj::object entry{{"id", *id}, {"type", *type}, {"label", *label}};
  const std::string_view t = type->as_string();
  // Each branch adds what its type needs. The brief branch is empty on purpose of control flow: a
  // brief needs no more than id, type and label, and without its own branch it would reach the
  // final else and be dropped.
  if (t == "work") {
    if (!data.contains("kind")) return std::nullopt;
    copy_present(data, entry, "kind");
  } else if (t == "brief") {
  } else if (t == "result") {
    // Without both ids the result is dropped. The other three keys are optional and appear only
    // when the node has them.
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
    // All three kinds share one shape. The selection must hold setId, revision and referenceIds;
    // if one is missing the whole node is dropped, not just its selection.
    auto reduced =
        reduce_to(data.if_contains("materialSelection"), {"setId", "revision", "referenceIds"});
    if (!reduced) return std::nullopt;
    entry["materialSelection"] = std::move(*reduced);
  } else if (t == "generation") {
    const auto* request = data.if_contains("request");
    if (!request || !request->is_object()) return std::nullopt;
    // Only the listed request keys are copied, so other request members do not reach the
    // projection. A request with none of them still yields an entry, with empty settings.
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
    // A type with no branch above is not projected. A new node type therefore needs a branch here
    // before it shows up in the file.
    return std::nullopt;
  }
  // Applies to every type that got this far. A previsSource that is not an object is ignored, and
  // the entry is kept without it.
  if (const auto* source = data.if_contains("previsSource"); source && source->is_object()) {
    entry["previsSource"] = previs_source_entry(source->as_object());
  }
  copy_present(data, entry, "workOrigin");
  return entry;
}

}  // namespace

// Accepts only values held as integers: 3 gives 3, while 3.0 is a double and gives none. Unsigned
// values pass up to INT64_MAX; the range test has to come before the cast, since a larger value
// would otherwise turn negative.
std::optional<std::int64_t> board_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

// Skips leading whitespace and compares the scheme without regard to case, so "  DATA:image/png"
// is caught under any key. The key matters only for the prose exception below.
bool is_raw_media_data_uri(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::string_view rest = text.substr(i);
  if (rest.size() < 5) return false;
  static constexpr std::string_view kData = "data:";
  // The casts to unsigned char matter: passing a negative char to tolower, isspace or isalpha is
  // undefined, and UTF-8 text contains such bytes where char is signed.
  for (std::size_t k = 0; k < 5; ++k) {
    if (std::tolower(static_cast<unsigned char>(rest[k])) != kData[k]) return false;
  }
  const bool prose_key =
      key == "text" || key == "prompt" || key == "transcript" || key == "videoSubmittedPrompt";
  // Lets ordinary writing begin with the word. Under "prompt", "data: show a chart" passes because
  // a space follows the colon, while "data:image/png" is still refused. Under "label" both are
  // refused. A bare "data:" has no sixth character, so it counts as a URI under prose keys too.
  if (prose_key && rest.size() > 5 && std::isspace(static_cast<unsigned char>(rest[5]))) {
    return false;
  }
  return true;
}

// Works in mutual recursion with scan_board_private_payloads: this function judges strings and
// walks arrays, that one walks objects and their key names. Numbers, booleans and null pass
// without a test.
Status check_board_value_payload(const bj::value& value, std::string_view key) {
  if (const auto* s = value.if_string()) {
    const std::string_view t = *s;
    // The length is in bytes, not characters: 32000 passes and 32001 is refused. An embedded NUL
    // is refused at any length.
    if (t.size() > 32000 || t.find('\0') != std::string_view::npos ||
        is_raw_media_data_uri(t, key)) {
      return fail("Design Board cannot store raw media data");
    }
  } else if (const auto* a = value.if_array()) {
    // Elements are checked with an empty key, so the prose exception does not carry into arrays:
    // "data: x" passes as the value of "text" but is refused as an element of an array under
    // "text".
    for (const auto& element : *a) NUVRA_TRY(check_board_value_payload(element, ""));
  } else if (const auto* o = value.if_object()) {
    // Nothing is skipped at deeper levels. The skipped key applies only to the object the outer
    // caller named it for.
    return scan_board_private_payloads(*o, std::nullopt);
  }
  return ok();
}

// Rejects an object that holds a forbidden key name at any depth it reaches, whatever the value,
// and passes the remaining values to check_board_value_payload. The names are compared exactly,
// case included.
Status scan_board_private_payloads(const bj::object& object,
                                   std::optional<std::string_view> skipped) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  // Members are visited in key order, so when several are bad the error reported depends on the
  // key names and not on the order in which the document lists them.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* m : members) {
    const std::string_view key = m->key();
    if (key == "token" || key == "secret" || key == "rawPayload" || key == "credentials" ||
        key == "providerPayload" || key == "attachmentContent") {
      return fail("Design Board cannot store private payloads");
    }
    // The skip comes after the name test, so it only spares the member's value from the walk.
    // validate_board_document skips "nodes" because check_board_node scans each node itself.
    if (skipped && key == *skipped) continue;
    NUVRA_TRY(check_board_value_payload(m->value(), key));
  }
  return ok();
}

// Recognises drive paths, UNC paths and POSIX paths on every platform, as text and without
// touching the disk. "C:/a" and "C:\a" are absolute, "C:a" is not, since a separator must follow
// the colon. Empty text is not absolute.
bool is_absolute_board_path(std::string_view text) {
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
      (text[2] == '/' || text[2] == '\\')) {
    return true;
  }
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
  // This machine's own absolute form: the board's imports and results live under the project
  // folder, whose path begins with "/".
  return !text.empty() && text.front() == '/';
}

namespace {

// Any numbers will do, negative ones included; no range is set on positions.
bool has_xy(const bj::object& o) {
  return number_of(o.if_contains("x")).has_value() && number_of(o.if_contains("y")).has_value();
}

// Both bounds are inclusive, and a missing or non-numeric member counts as out of range.
bool within(const bj::object& o, const char* key, double low, double high) {
  const auto v = number_of(o.if_contains(key));
  return v && *v >= low && *v <= high;
}

// One node of step 11; enters its trimmed id into `node_types` when it passes.
Status check_board_node(const bj::value& node, std::int64_t schema, std::string_view board_project,
                        std::map<std::string, std::string, std::less<>>& node_types) {
  const bj::object* n = node.if_object();
  if (n == nullptr) return fail("Invalid Design Board node");
  const auto* id_value = n->if_contains("id");
  if (id_value == nullptr) return fail("Invalid Design Board node id");
  NUVRA_TRY_LET(std::string id, check_design_board_id(*id_value));
  // Duplicates are judged on the id as check_design_board_id returns it, the same form in which
  // groups and edges are later looked up.
  if (node_types.contains(id)) return fail("Design Board has duplicate node ids");
  const auto* type_value = n->if_contains("type");
  if (type_value == nullptr) return fail("Invalid Design Board node type");
  NUVRA_TRY_LET(std::string type, check_design_board_required_text(type_value, "node type"));
  const bool work = type == "work";
  // For a work node the value of "data" is left out of this scan; the rest of the node is still
  // covered.
  NUVRA_TRY(scan_board_private_payloads(
      *n, work ? std::optional<std::string_view>("data") : std::nullopt));
  if (n->contains("color") && !is_board_node_color(n->if_contains("color"))) {
    return fail("Invalid Design Board node color");
  }
  // Schema 1 boards cannot hold these two types; from schema 2 on they are accepted.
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
    // The size is optional, but when present both sides must fit. References may be as small as 16
    // by 16, other nodes need at least 180 by 80, and the upper bounds of 900 by 1200 are shared.
    // A 100 by 60 node therefore passes only as a reference.
    const bool reference = type == "reference";
    if (!within(size->as_object(), "width", reference ? 16 : 180, 900) ||
        !within(size->as_object(), "height", reference ? 16 : 80, 1200)) {
      return fail("Invalid Design Board node size");
    }
  }
  NUVRA_TRY(check_board_node_data(type, data, board_project));
  // Entered last, so the map holds only nodes that passed every check above. The type is moved
  // here, so it must not be read afterwards.
  node_types.emplace(std::move(id), std::move(type));
  return ok();
}

// Needs the finished node_types map, because group members are looked up in it. A document without
// groups passes; one with groups may have up to 24.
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
    // Declared inside the loop, so it catches a node listed twice in one group but does not
    // compare one group with another.
    std::set<std::string, std::less<>> seen;
    for (const auto& m : list) {
      auto mid = check_design_board_id(m);
      // The order of the tests matters: the id is dereferenced only once it is known to be valid,
      // and inserted only once it is known to exist. All three failures share one message, which
      // is why the id check is not propagated with NUVRA_TRY.
      if (!mid || !node_types.contains(*mid) || !seen.insert(*mid).second) {
        return fail("Invalid Design Board group nodes");
      }
    }
  }
  return ok();
}

// Tolerates a null node, a non-object node and missing or non-object data, giving null for each.
// The result points into the document, so it lasts only as long as the document stays unchanged.
const bj::value* data_member(const bj::value* node, std::string_view key) {
  const auto* n = node ? node->if_object() : nullptr;
  const auto* data = n ? n->if_contains("data") : nullptr;
  const auto* d = data ? data->if_object() : nullptr;
  return d ? d->if_contains(key) : nullptr;
}

// Goes one level deeper than data_member, into data.request, with the same null behaviour; callers
// can ask a node of any type without testing it first.
const bj::value* request_member(const bj::value* node, std::string_view key) {
  const auto* request = data_member(node, "request");
  const auto* r = request ? request->if_object() : nullptr;
  return r ? r->if_contains(key) : nullptr;
}

// A missing or non-string value equals nothing, which lets check_board_edges treat an absent role
// like any other non-matching one.
bool text_is(const bj::value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

// As with text_is, absence gives false. Where a member is optional, the caller has to test for its
// presence first.
bool text_in(const bj::value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->is_string()) return false;
  return std::find(names.begin(), names.end(), std::string_view(v->as_string())) != names.end();
}

// Which source kinds may feed a generation node of the target capability.
bool input_source_allowed(const bj::value* source, std::string_view source_type,
                          std::optional<std::string_view> capability, bool motion_reference) {
  // Comes first because a motion reference carries video, and the later rules ask for transcripts,
  // audio or images. The caller has already matched the capability, the request and the source.
  if (motion_reference) return true;
  // Accepted here for any capability, but a character edge is narrowed further in
  // check_board_edges, which wants a characterUsage and an image or video target.
  if (source_type == "brief" || source_type == "brand_kit" || source_type == "character_asset") {
    return true;
  }
  // An absent capability compares unequal to every name, so a target without one is refused scene
  // and product assets.
  if (source_type == "scene_asset") return capability == "video.generate";
  if (source_type == "product_asset") {
    return capability == "image.generate" || capability == "video.generate";
  }
  if (source == nullptr) return false;
  // A result with a text transcript can feed every capability except transcription. This must
  // precede the audio.synthesize refusal, or transcripts could not be turned into speech.
  if (source_type == "result" && capability != "audio.transcribe" && has_text_transcript(*source)) {
    return true;
  }
  if (capability == "audio.synthesize") return false;
  if (capability == "audio.transcribe") return is_audio_source_node(*source, source_type);
  // The remaining case covers image, video and unknown capabilities, and also a target with no
  // capability at all: the source has to be an image source.
  return is_image_source_node(*source, source_type);
}

}  // namespace

// Checks the usage stored on an edge against the character node it starts from. The capability
// only tightens the input roles and may be absent.
Status validate_character_usage(const bj::value& usage, const bj::value& source_node,
                                std::optional<std::string_view> target_capability) {
  const auto* u = usage.if_object();
  if (u == nullptr) return fail("Invalid Design Board character usage");
  const auto schema = board_integer(u->if_contains("schemaVersion"));
  if (!schema || *schema != 1 || !text_is(u->if_contains("usage"), "character_subject") ||
      u->contains("additionalCharacters")) {
    return fail("Invalid Board character usage contract");
  }
  const auto* selection = data_member(&source_node, "materialSelection");
  if (selection == nullptr) return fail("Invalid Board character source");
  if (!selection->is_object()) return fail("Invalid Design Board character source selection");
  // Absent on both sides counts as equal; present on one side only does not. The values are
  // compared as whole JSON values.
  const auto same = [&](std::string_view key) {
    const auto* a = u->if_contains(key);
    const auto* b = selection->as_object().if_contains(key);
    return (a == nullptr && b == nullptr) || (a && b && *a == *b);
  };
  // The edge repeats the node's setId and revision. If the node moves to revision 4 while the edge
  // still says 3, the document is refused until the two agree.
  if (!same("setId") || !same("revision")) {
    return fail("Board character usage does not match its pinned source");
  }
  const auto* evidence = u->if_contains("evidence");
  if (evidence == nullptr) return fail("Missing Board character evidence");
  if (!evidence->is_array()) return fail("Invalid Design Board character evidence");
  const auto& entries = evidence->as_array();
  // Between 1 and 12 entries, each with its own referenceId.
  if (entries.empty() || entries.size() > 12) return fail("Invalid Board character evidence count");
  std::set<std::string> references;
  for (const auto& entry : entries) {
    const auto* e = entry.if_object();
    if (e == nullptr) return fail("Invalid Design Board character evidence");
    const auto* reference = e->if_contains("referenceId");
    if (reference == nullptr) return fail("Missing character evidence reference");
    NUVRA_TRY_LET(std::string rid, check_design_board_id(*reference));
    if (!references.insert(rid).second) return fail("Duplicate Board character evidence");
    if (!text_in(e->if_contains("purpose"), {"style", "composition", "subject"})) {
      return fail("Invalid Board character evidence purpose");
    }
    const auto* role = e->if_contains("inputRole");
    // Image generation takes only "reference_image". The two frame roles pass for any other target
    // capability.
    if (!text_in(role, {"first_frame", "last_frame", "reference_image"}) ||
        (target_capability == "image.generate" && !text_is(role, "reference_image"))) {
      return fail("Invalid Board character input role");
    }
  }
  return ok();
}

namespace {

// The edge loop and the input limits; leaves the edge map for the cycle check.
Status check_board_edges(const bj::array& nodes, const bj::array& edges,
                         const std::map<std::string, std::string, std::less<>>& node_types,
                         std::map<std::string, std::vector<std::string>>& edge_map) {
  // These sets live across the whole loop, since their rules span edges: ids must be unique, and
  // two edges with different ids still clash when source, target and kind are all the same.
  std::set<std::string, std::less<>> edge_ids;
  std::set<std::tuple<std::string, std::string, std::string>> connections;
  std::map<std::string, GenerationInputCounters> counters;
  std::set<std::pair<std::string, std::string>> bound_actors;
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
    // node_types holds every node that passed check_board_node, so a failed lookup means the edge
    // points at a node the board does not have.
    const auto source_it = node_types.find(source);
    if (source_it == node_types.end()) return fail("Invalid Design Board edge source");
    const auto target_it = node_types.find(target);
    if (target_it == node_types.end()) return fail("Invalid Design Board edge target");
    const std::string& source_type = source_it->second;
    const std::string& target_type = target_it->second;

    const bj::value* source_node = find_node_by_id(nodes, source);
    const bj::value* target_node = find_node_by_id(nodes, target);
    // The view borrows from the target's request, which is not modified during the loop. It stays
    // empty when the target has no textual capabilityId.
    std::optional<std::string_view> capability;
    if (const auto* c = request_member(target_node, "capabilityId"); c && c->is_string()) {
      capability = std::string_view(c->as_string());
    }
    const bool provides_video = source_node && is_video_source_node(*source_node, source_type);
    const bool motion_reference = capability == "video.generate" && target_node &&
                                  is_motion_reference_request(*target_node) && provides_video;
    const bool input = kind == "input";
    const auto* role = e->if_contains("inputRole");
    // Works in both directions for input edges: a source that provides video must carry the role
    // "reference_video", and a source that does not must not claim it. Leaving the role out on a
    // video source fails too.
    if (input && provides_video != text_is(role, "reference_video")) {
      return fail("Invalid Board video reference role");
    }
    // Stays false for any kind other than "result" and "input". Result edges run only from
    // generation to result, and input edges only into a generation node.
    bool allowed = false;
    if (kind == "result") {
      allowed = source_type == "generation" && target_type == "result";
    } else if (input) {
      allowed = target_type == "generation" &&
                input_source_allowed(source_node, source_type, capability, motion_reference);
    }
    if (!allowed) return fail("Invalid Design Board connection");
    if (!connections.emplace(source, target, kind).second) {
      return fail("Design Board has duplicate connections");
    }
    if (const auto* purpose = e->if_contains("referencePurpose")) {
      if (!text_in(purpose, {"style", "composition", "subject"}) || !input ||
          capability != "image.generate" || source_node == nullptr ||
          !is_image_node(*source_node, source_type)) {
        return fail("Invalid Board image reference purpose");
      }
    }
    // The order is optional, a whole number from 0 to 159, and belongs only on input edges from a
    // result or reference: 160 or 2.0 is refused.
    if (const auto* order = e->if_contains("referenceOrder")) {
      const auto value = board_integer(order);
      if (!input || target_type != "generation" ||
          (source_type != "result" && source_type != "reference") || !value || *value < 0 ||
          *value >= 160) {
        return fail("Invalid Board reference order");
      }
    }
    // The role itself is optional; this rejects unknown names on either kind of edge, while the
    // video rule above covers input edges only.
    if (role != nullptr &&
        !text_in(role, {"first_frame", "last_frame", "reference_image", "reference_video"})) {
      return fail("Invalid Board video input role");
    }
    const bool character = source_type == "character_asset";
    const auto* usage = e->if_contains("characterUsage");
    // The two sides are tied together: only character edges may store a usage, and every character
    // edge must store one.
    if (usage != nullptr) {
      if (!character) return fail("Only character input edges may store character usage");
      if (!input || target_type != "generation" ||
          (capability != "image.generate" && capability != "video.generate")) {
        return fail("Character input edge requires a valid character usage");
      }
      if (source_node == nullptr) return fail("Invalid Board character source");
      NUVRA_TRY(validate_character_usage(*usage, *source_node, capability));
    } else if (character) {
      return fail("Character input edge requires a valid character usage");
    }
    if (const auto* actor = e->if_contains("previsActorId")) {
      // Has to run before as_string() is called on the actor below, which has no type test of its
      // own.
      NUVRA_TRY(check_design_board_id(*actor));
      const auto* shot = request_member(target_node, "shotPrevis");
      const auto* s = shot ? shot->if_object() : nullptr;
      const auto version = s ? board_integer(s->if_contains("version")) : std::nullopt;
      const auto* actors = s ? s->if_contains("actors") : nullptr;
      if (!character || !input || capability != "video.generate" || usage == nullptr || !version ||
          *version != 3 ||
          !actors_include_id(actors ? actors->if_array() : nullptr, actor->as_string())) {
        return fail("Invalid Board previs actor binding");
      }
      // The pair includes the target, so one actor id may appear on two generation nodes but only
      // once within each.
      if (!bound_actors.emplace(target, actor->as_string()).second) {
        return fail("Two characters are bound to one previs actor");
      }
    }
    // Both kinds of edge are recorded, because a loop can need both: generation A produces result
    // R, and R feeds A again. With input edges alone, that cycle would go unseen.
    edge_map[source].push_back(target);
    if (input) {
      // Only input edges count, grouped by the generation node they enter. A result used for its
      // transcript counts as a reference like any other result.
      auto& c = counters[target];
      if (source_type == "brand_kit" || source_type == "product_asset") ++c.brand_and_product;
      if (source_type == "reference" || source_type == "result") ++c.references;
      if (character) ++c.characters;
    }
  }
  // Judged after the loop, when every target's totals are complete.
  if (generation_inputs_exceed_limits(counters)) {
    return fail("Design Board has too many generation inputs");
  }
  return ok();
}

}  // namespace

// Runs the checks in stages and returns the first failure. The order is part of the contract:
// nodes fill node_types, which annotations, groups and edges look up, and the edges fill edge_map,
// which context inheritance and the cycle check read. A new check has to come after the stage that
// builds its data.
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
  // Also guards the as_string() call below, so it must stay ahead of the comparison. The
  // comparison uses the stored text exactly as it stands.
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
  // Written as a negated range so that a NaN zoom, which fails every comparison, is refused as
  // well. Both 0.1 and 4.0 are allowed.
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
  for (const auto& node : nodes->as_array())
    NUVRA_TRY(check_board_node(node, *schema, project_id, node_types));
  // Runs after the per-node loop because it takes the whole node array, and is skipped on boards
  // without work nodes.
  if (has_work_nodes(nodes->as_array())) NUVRA_TRY(validate_board_work_objects(nodes->as_array()));
  std::set<std::string, std::less<>> node_ids;
  for (const auto& [nid, type] : node_types) node_ids.insert(nid);
  NUVRA_TRY(check_design_board_annotations(*doc, node_ids));
  NUVRA_TRY(check_board_groups(*doc, node_types));
  std::map<std::string, std::vector<std::string>> edge_map;
  NUVRA_TRY(check_board_edges(nodes->as_array(), edges->as_array(), node_types, edge_map));
  NUVRA_TRY(validate_context_inheritance(document, edge_map));
  NUVRA_TRY(validate_prompt_mentions(document));
  NUVRA_TRY(validate_board_context_references(document));
  // A copy into a plain std::set, which is a different type from the set with the transparent
  // std::less<> comparator used above.
  const std::set<std::string> graph_ids(node_ids.begin(), node_ids.end());
  if (input_graph_has_cycle(graph_ids, edge_map)) {
    return fail("Design Board input graph contains a cycle");
  }
  return validate_board_scene_structure(document, project_id);
}

// Colons become dashes because Windows does not allow them in folder names: the id "board:12"
// gives Design/Boards/board-12/board.nuvra.json under the workspace root.
fs::path design_board_projection_path(const fs::path& workspace_root, std::string_view board_id) {
  std::string folder(board_id);
  std::replace(folder.begin(), folder.end(), ':', '-');
  return workspace_root / "Design" / "Boards" / folder / "board.nuvra.json";
}

// Writes the reduced board to a temporary file and then renames it over the target, so a reader
// opening the target finds the previous file or the new one, not a half-written one. It does not
// validate the document; nodes that cannot be reduced are left out.
Status write_design_board_projection(const fs::path& workspace_root,
                                     const DesignBoardRecord& record) {
  const fs::path target = design_board_projection_path(workspace_root, record.id);
  const fs::path folder = target.parent_path();
  std::error_code ec;
  // An existing folder is not an error, so repeated writes go straight through.
  fs::create_directories(folder, ec);
  if (ec) return fail("Unable to create Design Board directory: " + ec.message());

  // These defaults remain when the document is not an object or lacks the member, so the file
  // keeps the same keys: empty nodes, empty edges and a null updatedAt.
  bj::array entries;
  bj::value edges = bj::array();
  bj::value updated_at = nullptr;
  if (const auto* doc = record.document.if_object()) {
    if (const auto* nodes = doc->if_contains("nodes"); nodes && nodes->is_array()) {
      for (const auto& node : nodes->as_array()) {
        if (auto entry = projection_entry(node)) entries.push_back(std::move(*entry));
      }
    }
    // Edges are copied whole, while nodes are reduced and may be dropped, so a reader must allow
    // for an edge whose end is not among the projected nodes.
    if (const auto* e = doc->if_contains("edges")) edges = *e;
    if (const auto* u = doc->if_contains("updatedAt")) updated_at = *u;
  }
  // The digest is taken from the full document, not from this reduced form. The schemaVersion of 1
  // belongs to the projection's own format and does not follow the document's, which ranges from 1
  // to 4.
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
    // The inner scope closes the stream before the rename; Windows can refuse to rename a file
    // that is still open.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(projection_write_error(std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Pushes out buffered bytes so that a failure such as a full disk shows in the test below.
    // Left to the destructor, the error would be lost and a short file published.
    out.flush();
    if (!out) return fail(projection_write_error(std::strerror(errno)));
  }
  // Replaces an earlier projection in one step. On failure the old target is still in place, and
  // the temporary path is handed to the error helper.
  fs::rename(temporary, target, ec);
  if (ec) return fail(projection_publish_error(temporary, ec.message()));
  return ok();
}

}  // namespace nuvra::domain::design_boards
