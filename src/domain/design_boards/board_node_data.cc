// Node data by kind, in the order the board check runs it; sizes are bytes unless they say
// characters (Unicode scalar values).
#include "domain/design_boards/board_node_data.h"

#include <algorithm>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/json.hpp>

#include "domain/design_boards/board_content_rules.h"
#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_scene_check.h"
#include "domain/video_records/transition_modes.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Checks the data of one board node against the rules for its type and reports the first broken
// rule as a failed Status. check_board_node_data is the entry: it deals with a previs source
// first, then hands over to the checker for the type, which calls the shared validators for
// generation requests, video documents, material selections, deliverables and storyboards. Nothing
// is changed, so the order of the checks matters in two ways: it decides which message a caller
// sees, and later lines rely on types proved by earlier ones. The small helpers accept a null
// member pointer, so a missing member needs no separate test.
bool is_string(const bj::value* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->as_string() == s;
}

// The comparison is exact and case-sensitive; an absent or non-text member matches none of the
// names.
bool one_of(const bj::value* v, std::initializer_list<std::string_view> names) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view s = v->as_string();
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Keeps an absent or non-text member (no value) apart from an empty string (an empty view). The
// view borrows from the document.
std::optional<std::string_view> text_of(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// JSON text can carry a NUL through an escape, and a search by length finds it where C string
// functions would stop.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Both bounds are inclusive, and a member that board_integer cannot read as an integer fails.
bool integer_in(const bj::value* v, std::int64_t low, std::int64_t high) {
  const auto i = board_integer(v);
  return i && *i >= low && *i <= high;
}

// For optional members where a stored null means the same as leaving them out. Members tested with
// if_contains alone do not get this leniency: a null there is checked like any other value.
bool null_or_absent(const bj::value* v) { return v == nullptr || v->is_null(); }

// No value when the request is missing, is no object or has no text capability. An empty optional
// is unequal to each name, so callers can compare the result directly.
std::optional<std::string_view> capability_of(const bj::object& data) {
  const auto* request = data.if_contains("request");
  const auto* r = request ? request->if_object() : nullptr;
  return r ? text_of(r->if_contains("capabilityId")) : std::nullopt;
}

// The label completes the message, as in "Invalid Design Board brief". Callers rely on success
// here before they call as_object.
Status expect_object(const bj::value* v, std::string_view label) {
  if (v == nullptr || !v->is_object()) return fail("Invalid Design Board " + std::string(label));
  return ok();
}

Status expect_array(const bj::value* v, std::string_view label) {
  if (v == nullptr || !v->is_array()) return fail("Invalid Design Board " + std::string(label));
  return ok();
}

// Ties the capture kind to the node that holds it. A generation node may not hold the three listed
// captures at all; a reference node's own media kind has to fit the capture.
Status check_previs_capture(std::string_view type, const bj::object& data,
                            const bj::value& source) {
  const auto* s = source.if_object();
  const auto* capture = s ? s->if_contains("capture") : nullptr;
  const auto* c = capture ? capture->if_object() : nullptr;
  const auto* kind = c ? c->if_contains("kind") : nullptr;
  if (type == "generation") {
    if (one_of(kind, {"recording", "contact-sheet", "inspection"})) {
      return fail("Previs capture requires image reference");
    }
    return ok();
  }
  // A recording needs a video reference; any other capture kind, or none, needs an image. A
  // recording on an image reference is therefore a mismatch.
  const bool recording = is_string(kind, "recording");
  if (!is_string(data.if_contains("kind"), recording ? "video" : "image")) {
    return fail("Previs reference media mismatch");
  }
  return ok();
}

Status check_generation_node(const bj::object& data) {
  const auto* request = data.if_contains("request");
  // Runs before the request itself is validated, so this message wins over any other fault in the
  // request.
  if (request && request->is_object() && request->as_object().contains("characterUsage")) {
    return fail("Generation nodes must keep character usage on their input edge");
  }
  if (request == nullptr) return fail("Invalid Design Board generation");
  // Passing true lets the node keep a blank prompt. The pending requests below pass false and must
  // have one.
  NUVRA_TRY(validate_generation_request(*request, true));
  const auto capability = capability_of(data);
  if (const auto* refinement = data.if_contains("refinement")) {
    NUVRA_TRY(expect_object(refinement, "image refinement"));
    const auto& r = refinement->as_object();
    // A request without a readable capability fails here too, since an empty optional differs from
    // the name.
    if (capability != "image.generate" ||
        !one_of(r.if_contains("variable"), {"style", "background", "lighting"})) {
      return fail("Invalid Board image refinement");
    }
    const auto* source = r.if_contains("sourceResultId");
    if (source == nullptr) return fail("Invalid refinement source");
    NUVRA_TRY(check_design_board_id(*source));
    const auto* instruction = r.if_contains("instruction");
    if (instruction == nullptr) return fail("Invalid refinement instruction");
    NUVRA_TRY_LET(std::string text,
                  check_design_board_required_text(instruction, "refinement instruction"));
    // This limit counts characters, not bytes, so 1000 three-byte characters still pass.
    if (char_count(text) > 1000 || has_nul(text)) {
      return fail("Invalid Board refinement instruction");
    }
  }
  if (const auto* pending = data.if_contains("pendingJobId")) {
    NUVRA_TRY(check_design_board_id(*pending));
  }
  // Each list is limited on its own, so a node may hold up to four pending and four failed jobs.
  // An empty list passes.
  for (const char* key : {"pendingJobIds", "failedJobIds"}) {
    const auto* jobs = data.if_contains(key);
    if (jobs == nullptr) continue;
    NUVRA_TRY(expect_array(jobs, "candidate jobs"));
    if (jobs->as_array().size() > 4) return fail("Too many candidate jobs");
    for (const auto& job : jobs->as_array()) NUVRA_TRY(check_design_board_id(job));
  }
  if (const auto* requests = data.if_contains("pendingVideoRequests")) {
    NUVRA_TRY(expect_object(requests, "pending video requests"));
    const auto& o = requests->as_object();
    if (o.size() > 4) return fail("Too many pending video requests");
    // Visits the requests in key order instead of stored order, so when several are invalid the
    // error reported does not depend on how the object was written. The pointers stay valid
    // because the object is not modified.
    std::vector<const bj::key_value_pair*> members;
    for (const auto& m : o) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* m : members) {
      // The key is itself an id, so it is wrapped as a JSON value to go through the same check as
      // the other ids.
      NUVRA_TRY(check_design_board_id(bj::value(m->key())));
      NUVRA_TRY(validate_generation_request(m->value(), false));
      // as_object cannot throw here, because validate_generation_request has just refused anything
      // but an object.
      if (!is_string(m->value().as_object().if_contains("capabilityId"), "video.generate")) {
        return fail("Invalid pending video request");
      }
    }
  }
  // Keyed by id and limited to four like the requests, but walked in stored order. Whether a key
  // also occurs among the pending requests is not compared.
  if (const auto* documents = data.if_contains("pendingVideoDocuments")) {
    NUVRA_TRY(expect_object(documents, "pending video documents"));
    const auto& o = documents->as_object();
    if (o.size() > 4) return fail("Too many pending video documents");
    for (const auto& m : o) {
      NUVRA_TRY(check_design_board_id(bj::value(m.key())));
      NUVRA_TRY(validate_video_documents(m.value()));
    }
  }
  return ok();
}

Status check_brief_node(const bj::object& data, std::string_view board_project) {
  const auto* context = data.if_contains("context");
  if (context == nullptr) return fail("Invalid Design Board brief");
  NUVRA_TRY(expect_object(context, "brief"));
  const auto& c = context->as_object();
  const auto schema = board_integer(c.if_contains("schemaVersion"));
  const auto revision = board_integer(c.if_contains("revision"));
  // The schema version must be exactly 1, while the revision may be any integer from 1 up.
  if (!schema || *schema != 1 || !revision || *revision < 1) {
    return fail("Invalid Design Board brief");
  }
  const auto* project = c.if_contains("projectId");
  if (project == nullptr) return fail("Invalid Design Board brief project");
  NUVRA_TRY_LET(std::string project_text, check_design_board_text(project, "brief project", 256));
  // Binds the brief to the project of its board, so a brief taken over from another project is
  // refused.
  if (project_text != board_project) return fail("Invalid Design Board brief");
  const auto* goal = c.if_contains("goal");
  if (goal == nullptr) return fail("Invalid Design Board brief goal");
  NUVRA_TRY(check_design_board_text(goal, "brief goal", 8000));
  const auto* request = c.if_contains("request");
  if (request == nullptr) return fail("Invalid Design Board brief request");
  // A brief is held to the stricter form of the request check, in which a blank prompt fails.
  return validate_generation_request(*request, false);
}

bool is_absolute_text(const bj::value* v) {
  return v && v->is_string() && is_absolute_board_path(v->as_string());
}

// mediaKind may be absent, but a result without it counts as non-video and so may not carry any of
// the video source members or a submitted prompt.
Status check_result_node(const bj::object& data) {
  const auto* media = data.if_contains("mediaKind");
  if (media && !one_of(media, {"text", "document", "image", "video", "audio"})) {
    return fail("Invalid Board result media kind");
  }
  const bool video = is_string(media, "video");
  // Called for each result, not just documents, because it also refuses a document without a
  // deliverable and a deliverable on any other media kind.
  NUVRA_TRY(validate_board_deliverable(data));
  if (const auto* transcript = data.if_contains("transcript")) {
    NUVRA_TRY(check_design_board_text(transcript, "result transcript", 8000));
  }
  const auto* source_request = data.if_contains("videoSourceRequest");
  if (source_request != nullptr) {
    NUVRA_TRY(validate_generation_request(*source_request, false));
    // The request must be for video and the result must be one: a video.generate request on an
    // image result fails, as does an image.generate request on a video result.
    if (!video ||
        !is_string(source_request->as_object().if_contains("capabilityId"), "video.generate")) {
      return fail("Invalid video recipe source");
    }
  }
  if (const auto* documents = data.if_contains("videoSourceDocuments")) {
    if (!video) return fail("Invalid video source documents");
    NUVRA_TRY(validate_video_documents(*documents));
  }
  if (const auto* name = data.if_contains("savedRecipeName")) {
    NUVRA_TRY(check_design_board_text(name, "saved recipe name", 96));
    // The name is only allowed together with the videoSourceRequest it belongs to.
    if (source_request == nullptr) return fail("Missing video recipe source");
  }
  if (const auto* prompt = data.if_contains("videoSubmittedPrompt")) {
    NUVRA_TRY(check_design_board_text(prompt, "submitted video prompt", 32000));
    if (!video) return fail("Invalid submitted video prompt");
  }
  // Required for each result whatever its media kind, as is the artifact id below.
  const auto* job = data.if_contains("jobId");
  if (job == nullptr) return fail("Invalid Design Board result job");
  NUVRA_TRY(check_design_board_id(*job));
  const auto* artifact = data.if_contains("artifactId");
  if (artifact == nullptr) return fail("Invalid Design Board result artifact");
  NUVRA_TRY(check_design_board_id(*artifact));
  if (const auto* preview = data.if_contains("previewPath")) {
    NUVRA_TRY(check_design_board_text(preview, "result preview path", 2048));
    // Length and text are checked first, so an overlong path gets the text error and only a
    // well-formed relative path gets this one.
    if (!is_absolute_text(preview)) {
      return fail("Design Board result preview must use a Nuvra-owned absolute path");
    }
  }
  return ok();
}

// The path is required and must be absolute; the kind may be left out.
Status check_reference_node(const bj::object& data) {
  const auto* path = data.if_contains("path");
  if (path == nullptr) return fail("Invalid Design Board reference");
  NUVRA_TRY(check_design_board_text(path, "reference path", 2048));
  if (!is_absolute_text(path)) {
    return fail("Design Board references must use Nuvra-owned absolute paths");
  }
  const auto* kind = data.if_contains("kind");
  if (kind && kind->is_string() && !one_of(kind, {"pdf", "markdown", "image", "video", "audio"})) {
    return fail("Invalid Design Board reference kind");
  }
  return ok();
}

// All asset types share the material selection check. Products then need one to four distinct
// references and characters none, while a brand kit has no rule beyond the selection's own limit.
Status check_asset_node(std::string_view type, const bj::object& data) {
  const auto* selection = data.if_contains("materialSelection");
  if (selection == nullptr) return fail("Invalid Design Board material selection");
  NUVRA_TRY(validate_material_selection(*selection));
  // at and as_array would throw on a missing or mistyped member; validate_material_selection has
  // just ruled both out.
  const auto& ids = selection->as_object().at("referenceIds").as_array();
  if (type == "product_asset") {
    std::set<std::string> distinct;
    // Each id already passed this check inside the selection validation, so the result can be
    // dereferenced without a test.
    for (const auto& id : ids) distinct.insert(*check_design_board_id(id));
    // Duplicates show as a smaller set: references a, b, a give 2 distinct ids against 3 entries
    // and fail.
    if (ids.empty() || ids.size() > 4 || distinct.size() != ids.size()) {
      return fail("Select 1 to 4 unique product reference images");
    }
  } else if (type == "character_asset" && !ids.empty()) {
    return fail("Character source must pin only its set and revision");
  }
  return ok();
}

// Allows ASCII only, so the byte limit is also a character limit. Comparing ranges directly keeps
// the answer independent of the locale.
bool is_storyboard_id(std::string_view s, std::size_t max_bytes) {
  return !s.empty() && s.size() <= max_bytes && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// An absent member and an empty string both pass, but an explicit null fails as non-text. The
// limit counts characters.
bool storyboard_text(const bj::value* v, std::size_t max_chars) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  const std::string_view s = v->as_string();
  return !has_nul(s) && char_count(s) <= max_chars;
}

// The trimmed text of a deliverable member: 1 to `max_bytes` bytes without NUL, else none.
std::optional<std::string_view> deliverable_text(const bj::value* v, std::size_t max_bytes) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view s = trim(v->as_string());
  if (s.empty() || s.size() > max_bytes || has_nul(s)) return std::nullopt;
  return s;
}

bool deliverable_path(const bj::value* v) {
  const auto s = deliverable_text(v, 2048);
  if (!s) return false;
  // The size test comes first so that the three index reads stay in range. "C:/a" and "/a" pass,
  // "C:a" does not. The cast is needed because isalpha is undefined for negative char values.
  const bool drive = s->size() >= 3 && std::isalpha(static_cast<unsigned char>((*s)[0])) &&
                     (*s)[1] == ':' && ((*s)[2] == '/' || (*s)[2] == '\\');
  return s->front() == '/' || drive;
}

}  // namespace

// The capability is settled first, because the rules for previs, duration, mode and finishing
// depend on it. Members this function does not know are ignored, not refused.
Status validate_generation_request(const bj::value& request, bool in_generation_node) {
  NUVRA_TRY(expect_object(&request, "generation request"));
  const auto& r = request.as_object();
  const auto* capability = r.if_contains("capabilityId");
  if (!one_of(capability,
              {"image.generate", "video.generate", "audio.synthesize", "audio.transcribe"})) {
    return fail("Design Board generation must use a supported media capability");
  }
  const std::string_view cap = capability->as_string();
  const bool video = cap == "video.generate";
  if (const auto* shot = r.if_contains("shotPrevis")) {
    if (!video) return fail("Shot previs requires video generation");
    NUVRA_TRY(validate_scene(*shot));
  }
  const auto* mode = r.if_contains("mode");
  // Duration and mode are only checked for video; on other capabilities they are passed over.
  if (video) {
    const auto* duration = r.if_contains("durationSeconds");
    if (!null_or_absent(duration) && !integer_in(duration, 1, 120)) {
      return fail("Invalid Board video duration");
    }
    if (!null_or_absent(mode) && !one_of(mode, {"reference", "first-frame", "text-to-video",
                                                "first-last-frame", "motion-reference"})) {
      return fail("Invalid Board video mode");
    }
  }
  if (const auto* finishing = r.if_contains("finishing"); !null_or_absent(finishing)) {
    const bool motion = video && is_string(mode, "motion-reference");
    // Upscaling is open to image generation and to video in motion-reference mode, interpolation
    // only to the latter. So image.generate with "upscale" passes, image.generate with
    // "interpolate" fails, and a first-frame video may have neither.
    const bool allowed = (is_string(finishing, "upscale") && (cap == "image.generate" || motion)) ||
                         (is_string(finishing, "interpolate") && motion);
    if (!allowed) return fail("Invalid Board finishing step");
  }
  const auto prompt = text_of(r.if_contains("prompt"));
  // The limit counts bytes: text of three-byte characters fits up to 2666 of them (7998 bytes). A
  // missing prompt always fails, while a blank one fails only outside a generation node.
  if (!prompt || prompt->size() > 8000 || has_nul(*prompt) ||
      (!in_generation_node && is_blank(*prompt))) {
    return fail("Invalid Design Board generation prompt");
  }
  return ok();
}

// An empty list passes. The limit applies per list, so each entry under pendingVideoDocuments may
// hold 24 documents.
Status validate_video_documents(const bj::value& value) {
  NUVRA_TRY(expect_array(&value, "video documents"));
  if (value.as_array().size() > 24) return fail("Too many video documents");
  for (const auto& element : value.as_array()) {
    NUVRA_TRY(expect_object(&element, "video document"));
    const auto& d = element.as_object();
    const auto* label = d.if_contains("label");
    if (label == nullptr) return fail("Invalid video document label");
    NUVRA_TRY(check_design_board_text(label, "video document label", 256));
    const auto* path = d.if_contains("path");
    if (path == nullptr) return fail("Invalid video document path");
    NUVRA_TRY(check_design_board_text(path, "video document path", 2048));
    // Unlike the kind of a reference node, the kind here is required, since one_of is false for an
    // absent member.
    if (!is_absolute_text(path) || !one_of(d.if_contains("kind"), {"markdown", "pdf"})) {
      return fail("Invalid video document");
    }
  }
  return ok();
}

Status validate_material_selection(const bj::value& value) {
  NUVRA_TRY(expect_object(&value, "material selection"));
  const auto& s = value.as_object();
  const auto* set = s.if_contains("setId");
  if (set == nullptr) return fail("Invalid Design Board material set");
  NUVRA_TRY(check_design_board_id(*set));
  // Any positive 64-bit revision is accepted; zero and negative numbers are not.
  if (!integer_in(s.if_contains("revision"), 1, INT64_MAX)) {
    return fail("Invalid Design Board material revision");
  }
  const auto* ids = s.if_contains("referenceIds");
  if (ids == nullptr) return fail("Invalid Design Board material references");
  NUVRA_TRY(expect_array(ids, "material references"));
  // The count is tested before the ids, so an oversized list is refused without walking it. An
  // empty list passes here; check_asset_node adds the stricter product and character rules.
  if (ids->as_array().size() > 24) return fail("Design Board has too many material references");
  for (const auto& id : ids->as_array()) NUVRA_TRY(check_design_board_id(id));
  return ok();
}

// No value gives false, so a caller can pass text_of directly and a non-text transition is
// refused.
bool is_storyboard_transition(std::optional<std::string_view> kind) {
  if (!kind) return false;
  for (std::string_view own : {"cut", "crossfade", "soft-mix", "dip-to-black"}) {
    if (*kind == own) return true;
  }
  const auto& table = video_records::xfade_transition_kinds();
  // Binary search needs the table sorted in plain string order; an entry added out of order could
  // be missed.
  return std::binary_search(table.begin(), table.end(), *kind);
}

// Looks only for extra members. A missing nodeId or digest is caught later, when deliverable_text
// gets a null pointer.
bool has_foreign_deliverable_source_field(const bj::object& source) {
  return std::any_of(source.begin(), source.end(),
                     [](const auto& m) { return m.key() != "nodeId" && m.key() != "digest"; });
}

Status validate_board_deliverable(const bj::object& data) {
  const bool document = is_string(data.if_contains("mediaKind"), "document");
  const auto* deliverable = data.if_contains("deliverable");
  // Deliverable and document media kind have to come together: either one alone fails, and a
  // result with neither leaves at the next line.
  if (document && deliverable == nullptr) return fail("Board deliverable is missing");
  if (deliverable == nullptr) return ok();
  if (!document) return fail("Board deliverable needs mediaKind document");
  // This is the previewPath of the result itself. The deliverable may have a member of the same
  // name, which is checked further down as one of its paths.
  if (data.contains("workOrigin") || data.contains("previewPath")) {
    return fail("Board deliverable cannot carry a media preview or work origin");
  }
  const auto* d = deliverable->if_object();
  if (d == nullptr) return fail("Invalid Board deliverable");
  // The set of members is closed, so a new deliverable member must be added here or boards that
  // use it stop passing.
  static constexpr std::string_view kMembers[] = {"format",       "artifactKind", "primaryPreview",
                                                  "manifestPath", "previewPath",  "sourcePath",
                                                  "sources"};
  for (const auto& m : *d) {
    if (std::find(std::begin(kMembers), std::end(kMembers), m.key()) == std::end(kMembers)) {
      return fail("Unknown Board deliverable field");
    }
  }
  if (!one_of(d->if_contains("format"), {"deck", "page", "spreadsheet", "document"})) {
    return fail("Invalid Board deliverable format");
  }
  if (!deliverable_text(d->if_contains("artifactKind"), 64)) {
    return fail("Invalid Board deliverable artifact kind");
  }
  if (const auto* preview = d->if_contains("primaryPreview");
      preview != nullptr && !deliverable_text(preview, 64)) {
    return fail("Invalid Board deliverable preview");
  }
  // The key ends up in the message, as in "Invalid Board deliverable sourcePath", so the three
  // paths can be told apart. Each may be absent, but a null fails.
  for (const char* key : {"manifestPath", "previewPath", "sourcePath"}) {
    const auto* path = d->if_contains(key);
    if (path != nullptr && !deliverable_path(path)) {
      return fail("Invalid Board deliverable " + std::string(key));
    }
  }
  const auto* sources = d->if_contains("sources");
  // The list is required but may be empty.
  if (sources == nullptr || !sources->is_array()) return fail("Invalid Board deliverable sources");
  if (sources->as_array().size() > 200) return fail("Too many Board deliverable sources");
  // The views point into the document, which outlives this set.
  std::unordered_set<std::string_view> nodes;
  for (const auto& entry : sources->as_array()) {
    const auto* s = entry.if_object();
    if (s == nullptr || has_foreign_deliverable_source_field(*s)) {
      return fail("Invalid Board deliverable source");
    }
    const auto id = deliverable_text(s->if_contains("nodeId"), 128);
    // Uniqueness is judged on the trimmed id, so "n1" and " n1" count as the same node. insert
    // reports false for a repeat.
    if (!id || !is_storyboard_id(*id, 128) || !nodes.insert(*id).second) {
      return fail("Invalid Board deliverable source node");
    }
    const auto digest = deliverable_text(s->if_contains("digest"), 16);
    // The 16 above only bounds the trimmed text; the digest must be exactly eight lowercase hex
    // digits. "00ab12ff" passes, "00AB12FF" and "00ab12f" do not.
    if (!digest || digest->size() != 8 || !std::all_of(digest->begin(), digest->end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return fail("Invalid Board deliverable source digest");
    }
  }
  return ok();
}

// Both the storyboard and its rows have a closed set of members, so a new one must be listed here
// before boards can store it.
Status validate_storyboard(const bj::object& data) {
  for (const auto& m : data) {
    if (m.key() != "label" && m.key() != "style" && m.key() != "rows") {
      return fail("Invalid storyboard fields");
    }
  }
  if (!storyboard_text(data.if_contains("style"), 2000)) return fail("Invalid storyboard row text");
  const auto* rows = data.if_contains("rows");
  if (rows == nullptr || !rows->is_array()) return fail("Invalid storyboard rows");
  // The upper bound is the only limit on the count; a storyboard with no rows passes.
  if (rows->as_array().size() > 60) return fail("A storyboard holds at most 60 rows");
  static constexpr std::string_view kRowMembers[] = {
      "id",          "durationSeconds", "visualIntent", "motion",     "narration",
      "copy",        "shotSize",        "camera",       "transition", "imageNodeId",
      "videoNodeId", "firstFrameFrom"};
  std::unordered_set<std::string_view> ids;
  for (const auto& row_value : rows->as_array()) {
    const auto* row = row_value.if_object();
    if (row == nullptr) return fail("Invalid storyboard row");
    for (const auto& m : *row) {
      if (std::find(std::begin(kRowMembers), std::end(kRowMembers), m.key()) ==
          std::end(kRowMembers)) {
        return fail("Invalid storyboard row fields");
      }
    }
    const auto id = text_of(row->if_contains("id"));
    if (!id || !is_storyboard_id(*id, 64)) return fail("Invalid storyboard row id");
    // Ids are compared exactly as stored. Spaces cannot blur the comparison, because
    // is_storyboard_id has already refused them.
    if (!ids.emplace(*id).second) return fail("Duplicate storyboard row id");
    if (!integer_in(row->if_contains("durationSeconds"), 1, 60)) {
      return fail("Storyboard rows last 1 to 60 seconds");
    }
    // These texts may be absent or empty; the limit is 2000 characters each, against 120 for the
    // shorter fields below.
    for (const char* key : {"visualIntent", "motion", "narration", "copy"}) {
      if (!storyboard_text(row->if_contains(key), 2000)) return fail("Invalid storyboard row text");
    }
    for (const char* key : {"shotSize", "camera"}) {
      if (!storyboard_text(row->if_contains(key), 120)) return fail("Invalid storyboard row text");
    }
    // A row may leave the transition out, but a null or other non-text value is refused, because
    // text_of then gives no value.
    if (const auto* transition = row->if_contains("transition");
        transition && !is_storyboard_transition(text_of(transition))) {
      return fail("Invalid storyboard transition");
    }
    // Only the form of these ids is checked here, not whether they name an existing node or row.
    // They may be 128 bytes long, twice the limit for a row's own id.
    for (const char* key : {"imageNodeId", "videoNodeId", "firstFrameFrom"}) {
      const auto* v = row->if_contains(key);
      if (v == nullptr) continue;
      const auto text = text_of(v);
      if (!text || !is_storyboard_id(*text, 128)) return fail("Invalid storyboard row id");
    }
  }
  return ok();
}

Status check_board_node_data(std::string_view type, const bj::object& data,
                             std::string_view board_project) {
  // Only two kinds of node may carry a previs source: a generation node for image.generate, and a
  // reference whose kind is image or video. On any other type its mere presence is an error.
  if (const auto* source = data.if_contains("previsSource")) {
    if (type == "generation") {
      if (capability_of(data) != "image.generate") return fail("Invalid shot previs source node");
    } else if (type != "reference" || !one_of(data.if_contains("kind"), {"image", "video"})) {
      return fail("Invalid shot previs source node");
    }
    NUVRA_TRY(validate_previs_source(*source));
    // Runs after the source itself has been validated, so a malformed source is reported as such
    // and not as a media mismatch.
    NUVRA_TRY(check_previs_capture(type, data, *source));
  }
  if (type == "generation") return check_generation_node(data);
  if (type == "brief") return check_brief_node(data, board_project);
  if (type == "result") return check_result_node(data);
  if (type == "reference") return check_reference_node(data);
  if (type == "brand_kit" || type == "product_asset" || type == "character_asset") {
    return check_asset_node(type, data);
  }
  if (type == "script") return validate_storyboard(data);
  if (type == "workflow") return check_workflow_node_data(data);
  // These two types are accepted with whatever data they hold; no rule is applied to them here.
  if (type == "scene_asset" || type == "work") return ok();
  // Any other type is an error, so a new node type needs a branch above before a board containing
  // it can pass.
  return fail("Invalid Design Board node type");
}

}  // namespace nuvra::domain::design_boards
