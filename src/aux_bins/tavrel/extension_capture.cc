/*
 * Answers the browser extension's capture calls: a handshake, a project list, a project's context,
 * image uploads, and the save that files content as a note, a material or a reference.
 * route_capture_request checks path, method, loopback binding and authorization, in that order,
 * before it looks at a body. Uploads come before the save that uses them, and their ids are
 * derived from the operation id both share. save_browser_capture checks the request, hands it to
 * the domain layer, records an audit event and removes the uploads. Its failures travel as short
 * codes, which capture_error_status turns into HTTP statuses.
 */
#include "aux_bins/tavrel/extension_capture.h"

#include <array>
#include <filesystem>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "aux_bins/tavrel/extension_origins.h"
#include "aux_bins/tavrel/http_responses.h"
#include "aux_bins/tavrel/service_config.h"
#include "domain/browser_capture/capture_materials.h"
#include "domain/browser_capture/capture_note_saves.h"
#include "domain/browser_capture/capture_permission.h"
#include "domain/browser_capture/capture_projects.h"
#include "domain/browser_capture/capture_references.h"
#include "domain/browser_capture/capture_uploads.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/offline_package.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace bc = domain::browser_capture;
namespace nc = storage::nuvra_note_capture;

// Shared by the refused binding and the authorization failures, so the message does not tell which
// check failed; the error code beside it does.
constexpr std::string_view kDenied = "capture request denied";

// Sign-in, checkout and banking pages never reach the library, whatever the user allowed.
constexpr std::array<std::string_view, 5> kSensitiveCaptureHosts = {
    "accounts.google.com", "login.microsoftonline.com", "appleid.apple.com", "checkout.stripe.com",
    "online.chase.com"};

// The text is passed as an argument and not as the format string, so braces inside an error
// message are printed as they are.
void warn(std::string_view prefix, std::string_view text) {
  log::log(log::Level::kWarn, "tavrel", "{}{}", prefix, text);
}

// Codes that are not in the table become 500, which is how "capture_storage_failed" gets its
// status. A new code that is the client's fault needs an entry here, or it is reported as a server
// error.
int capture_error_status(std::string_view code) {
  struct Entry {
    std::string_view code;
    int status;
  };
  static constexpr Entry kStatuses[] = {
      {"bad_request", 400},           {"protocol_unsupported", 400}, {"read_only_mode", 403},
      {"source_blocked", 403},        {"operation_conflict", 409},   {"text_too_large", 413},
      {"image_too_large", 413},       {"image_unsupported", 415},    {"note_archived", 422},
      {"note_project_mismatch", 422}, {"project_invalid", 422},      {"material_set_invalid", 422},
      {"upload_missing", 422},
  };
  for (const Entry& e : kStatuses) {
    if (e.code == code) return e.status;
  }
  return 500;
}

// ---- Records -------------------------------------------------------------------------------

struct Fail {};

// A text member: absent (and, when optional, null) reads as none; another type is a mismatch.
std::optional<std::string> text_member(const bj::object& o, std::string_view key, bool required) {
  // A required member that is JSON null gets past the first test and is then refused by the string
  // check, so it ends in Fail just like an absent one.
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || (!required && v->is_null())) {
    if (required) throw Fail{};
    return std::nullopt;
  }
  if (!v->is_string()) throw Fail{};
  return std::string(v->as_string());
}
// The dereference needs no check: with required set, text_member returns a string or throws.
std::string required_text(const bj::object& o, std::string_view key) {
  return *text_member(o, key, true);
}

// An absent list is empty, but an explicit null is refused, unlike an optional text member. One
// item that is not a string rejects the whole list.
std::vector<std::string> text_list(const bj::value* v) {
  if (v == nullptr) return {};
  if (!v->is_array()) throw Fail{};
  std::vector<std::string> out;
  for (const bj::value& item : v->as_array()) {
    if (!item.is_string()) throw Fail{};
    out.emplace_back(item.as_string());
  }
  return out;
}

// The result refers into v, so v has to outlive every use of it.
const bj::object& object_of(const bj::value& v) {
  if (!v.is_object()) throw Fail{};
  return v.as_object();
}

// Which members are filled depends on kind: mode, title and note_id for a note; set_id, purpose
// and default_set_title for a material; note for a reference. The others stay empty.
struct SaveTarget {
  std::string kind;  // "note", "material", "reference"
  std::string mode;
  std::optional<std::string> title, note_id, set_id, purpose, default_set_title, note;
};
// The index is not only a position: save_browser_capture also compares it with the number at the
// end of the upload id.
struct MarkdownImage {
  std::uint32_t index = 0;
  std::string upload_id;
};
// upload_id and file_name are set for "image" alone, and images for "markdown" alone. "text" and
// "markdown" share the text member, though the request names it differently for each.
struct SaveContent {
  std::string kind;  // "text", "image", "markdown"
  std::string text;  // text or markdown
  std::string upload_id;
  std::optional<std::string> file_name;
  std::vector<MarkdownImage> images;
};
// Only the kind and the capture time are required. Both are checked here for being strings and
// nothing more, and go on to the domain layer as received.
struct SaveSource {
  std::string kind;
  std::optional<std::string> url, title, image_url;
  std::string captured_at;
};
// operation_id ties the request together: it names the uploads, goes with the content to the
// domain layer and becomes the scope of the audit event.
struct CaptureSaveRequest {
  std::string operation_id;
  std::string project_id;
  SaveTarget target;
  SaveContent content;
  SaveSource source;
  std::vector<std::string> tags;
};

// Members that belong to another kind are ignored, while an unknown kind fails. mode only has to
// be a string here; save_browser_capture decides which modes are accepted.
SaveTarget read_target(const bj::value& value) {
  const bj::object& o = object_of(value);
  SaveTarget t;
  t.kind = required_text(o, "kind");
  if (t.kind == "note") {
    t.mode = required_text(o, "mode");
    t.title = text_member(o, "title", false);
    t.note_id = text_member(o, "noteId", false);
  } else if (t.kind == "material") {
    t.set_id = text_member(o, "setId", false);
    t.purpose = text_member(o, "purpose", false);
    t.default_set_title = text_member(o, "defaultSetTitle", false);
  } else if (t.kind == "reference") {
    t.note = text_member(o, "note", false);
  } else {
    throw Fail{};
  }
  return t;
}

SaveContent read_content(const bj::value& value) {
  const bj::object& o = object_of(value);
  SaveContent c;
  c.kind = required_text(o, "kind");
  if (c.kind == "text") {
    c.text = required_text(o, "text");
  } else if (c.kind == "image") {
    c.upload_id = required_text(o, "uploadId");
    c.file_name = text_member(o, "fileName", false);
  } else if (c.kind == "markdown") {
    c.text = required_text(o, "markdown");
    const bj::value* images = o.if_contains("images");
    // Leaving out "images" is fine and gives markdown without pictures, but a null or any other
    // non-array value fails the request.
    if (images != nullptr) {
      if (!images->is_array()) throw Fail{};
      for (const bj::value& item : images->as_array()) {
        const bj::object& image = object_of(item);
        const bj::value* index = image.if_contains("index");
        std::uint64_t n = 0;
        // Boost.JSON stores a parsed integer as int64 when it fits and uses uint64 only above that
        // range, so both forms have to be read. A negative number or a fraction such as 1.0 ends
        // in Fail.
        if (index != nullptr && index->is_uint64()) {
          n = index->as_uint64();
        } else if (index != nullptr && index->is_int64() && index->as_int64() >= 0) {
          n = static_cast<std::uint64_t>(index->as_int64());
        } else {
          throw Fail{};
        }
        // Checked before the cast to 32 bits. Without it 4294967296 would wrap to 0 and pass for
        // the picture with index 0.
        if (n > 0xFFFFFFFFull) throw Fail{};
        c.images.push_back({static_cast<std::uint32_t>(n), required_text(image, "uploadId")});
      }
    }
  } else {
    throw Fail{};
  }
  return c;
}

SaveSource read_source(const bj::value& value) {
  const bj::object& o = object_of(value);
  SaveSource s;
  s.kind = required_text(o, "kind");
  s.url = text_member(o, "url", false);
  s.title = text_member(o, "title", false);
  s.image_url = text_member(o, "imageUrl", false);
  s.captured_at = required_text(o, "capturedAt");
  return s;
}

// Takes the request as an object or as a positional array. Fail is caught here and does not leave
// the function, so the caller learns only that the request is malformed, not which member was
// wrong.
std::optional<CaptureSaveRequest> read_save_request(const bj::value& body) {
  try {
    CaptureSaveRequest r;
    auto text_value = [](const bj::value& v) {
      if (!v.is_string()) throw Fail{};
      return std::string(v.as_string());
    };
    if (const bj::array* a = body.if_array()) {
      // The array order is operation id, project id, target, content, source and, as an optional
      // sixth item, tags. Requests through route_capture_request use the object form, because its
      // protocol check accepts only an object.
      if (a->size() != 5 && a->size() != 6) throw Fail{};
      r.operation_id = text_value((*a)[0]);
      r.project_id = text_value((*a)[1]);
      r.target = read_target((*a)[2]);
      r.content = read_content((*a)[3]);
      r.source = read_source((*a)[4]);
      if (a->size() == 6) r.tags = text_list(&(*a)[5]);
      return r;
    }
    const bj::object& o = object_of(body);
    r.operation_id = required_text(o, "operationId");
    r.project_id = required_text(o, "projectId");
    const bj::value* target = o.if_contains("target");
    const bj::value* content = o.if_contains("content");
    const bj::value* source = o.if_contains("source");
    if (!target || !content || !source) throw Fail{};
    r.target = read_target(*target);
    r.content = read_content(*content);
    r.source = read_source(*source);
    r.tags = text_list(o.if_contains("tags"));
    return r;
  } catch (const Fail&) {
    return std::nullopt;
  }
}

// ---- Save ----------------------------------------------------------------------------------

struct UploadEntry {
  std::string reference;
  fs::path path;
  // The client's picture number for markdown, and 0 for a single image.
  std::uint32_t index = 0;
};

// A storage failure of a save: a listed upload gone from disk is "upload_missing"; anything
// else is logged and "capture_storage_failed".
std::string storage_error_code(const std::vector<UploadEntry>& uploads, std::string_view log_prefix,
                               std::string_view cause) {
  // This runs after a save has failed, to tell a lost upload from a real storage fault. The first
  // missing file decides the code, and the cause is then not logged. The error_code overload does
  // not throw, and a path that cannot be examined also counts as missing.
  for (const UploadEntry& u : uploads) {
    std::error_code ec;
    if (!fs::exists(u.path, ec)) return "upload_missing";
  }
  warn(log_prefix, cause);
  return "capture_storage_failed";
}

std::string note_error_code(const nc::NoteCaptureError& e,
                            const std::vector<UploadEntry>& uploads) {
  using K = nc::NoteCaptureError::Kind;
  // Only kStorage leaves the switch; the other kinds map straight to a code and are not logged.
  // There is no default label, so a compiler can warn when a new kind is added.
  switch (e.kind) {
    case K::kInvalid:
      return "bad_request";
    case K::kTextTooLarge:
      return "text_too_large";
    case K::kImageUnsupported:
      return "image_unsupported";
    case K::kImageTooLarge:
      return "image_too_large";
    case K::kSourceBlocked:
      return "source_blocked";
    case K::kProjectInvalid:
      return "project_invalid";
    case K::kNoteArchived:
      return "note_archived";
    case K::kNoteProjectMismatch:
      return "note_project_mismatch";
    case K::kOperationConflict:
      return "operation_conflict";
    case K::kStorage:
      break;
  }
  return storage_error_code(uploads, "[BrowserCapture] note save failed: ", e.message);
}

// Serves both image paths, material and reference, which is why the log prefix comes from the
// caller.
std::string image_error_code(const bc::ImageCaptureError& e,
                             const std::vector<UploadEntry>& uploads, std::string_view log_prefix) {
  using K = bc::ImageCaptureError::Kind;
  switch (e.kind) {
    case K::kInvalid:
      return "bad_request";
    case K::kImageUnsupported:
      return "image_unsupported";
    case K::kImageTooLarge:
      return "image_too_large";
    case K::kSourceBlocked:
      return "source_blocked";
    case K::kProjectInvalid:
      return "project_invalid";
    case K::kMaterialSetInvalid:
      return "material_set_invalid";
    case K::kOperationConflict:
      return "operation_conflict";
    case K::kStorage:
      break;
  }
  return storage_error_code(uploads, log_prefix, e.message);
}

// Gives the host for the audit event, so the path and query of the page stay out of it. A missing
// or unparsable address, a scheme other than http or https, or an empty host gives none, which
// does not stop the save.
std::optional<std::string> http_host(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = boost::urls::parse_uri(trim(*url));
  if (!parsed) return std::nullopt;
  const std::string scheme = ascii_lowercase(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return std::nullopt;
  return std::string(parsed->host());
}

// Runs after the content is stored, so it cannot fail the save: without a tenant context it
// returns quietly, and a failed write is only logged. related_kind can differ from kind: a
// reference is "reference" in the details but "image_reference" as the related scope.
void write_capture_audit_event(const CaptureSaveRequest& r, std::string_view kind,
                               std::string_view related_kind, std::string_view object_id,
                               const std::optional<std::string>& source_host) {
  auto context = domain::company::resolve_local_tenant_context();
  if (!context) return;
  storage::AuditEventInput event;
  event.tenant_id = context->tenant_id;
  event.actor_id = context->owner_user_id;
  event.project_id = r.project_id;
  event.actor_type = "user";
  event.event_type = "browser.capture.saved";
  event.scope_kind = "browser_capture";
  event.scope_id = r.operation_id;
  event.related_scope_kind = std::string(related_kind);
  event.related_scope_id = std::string(object_id);
  event.severity = "info";
  event.message = "Saved browser content to the library.";
  event.details = bj::object{{"objectId", object_id},
                             {"objectKind", kind},
                             {"operationId", r.operation_id},
                             {"sourceHost", source_host ? bj::value(*source_host) : nullptr}};
  event.occurred_at = now_rfc3339();
  if (auto written = storage::record_audit_event(event); !written) {
    warn("[BrowserCapture] audit event was not written: ", written.error().text());
  }
}

// Fills what the three kinds of note content have in common and leaves the text to the caller. Any
// mode other than "append" counts as a new note, so the mode has to be checked before this is
// called.
nc::NoteCaptureRequest note_request(const CaptureSaveRequest& r) {
  nc::NoteCaptureRequest note;
  note.target.append = r.target.mode == "append";
  note.target.title = r.target.title.value_or("");
  note.target.note_id = r.target.note_id.value_or("");
  note.operation_id = r.operation_id;
  note.project_id = r.project_id;
  note.source = {r.source.kind, r.source.url, r.source.title, r.source.captured_at};
  note.tags = r.tags;
  return note;
}

// Builds the one answer shape that notes, materials and references share. An absent notice is
// written as null, so the member is present in every answer.
bj::object save_answer(const CaptureSaveRequest& r, std::string_view kind, std::string id,
                       std::string name, std::string project_id, std::string project_name,
                       bool replayed, std::string open_url, std::optional<std::string> notice) {
  return bj::object{
      {"notice", notice ? bj::value(*notice) : nullptr},
      {"object", bj::object{{"id", std::move(id)},
                            {"kind", kind},
                            {"name", std::move(name)},
                            {"projectId", std::move(project_id)},
                            {"projectName", std::move(project_name)}}},
      {"ok", true},
      {"openUrl", std::move(open_url)},
      {"operationId", r.operation_id},
      {"replayed", replayed},
  };
}

std::optional<std::string> offline_package_version() {
  return domain::browser_extension::installed_offline_version(
      domain::browser_extension::offline_package_folder());
}

// "protocolVersion" is the JSON integer 1 (not 1.0).
bool protocol_is_one(const bj::value& body) {
  // A true result also proves that the body is an object. The handshake and context routes rely on
  // that when they call as_object() without a check of their own.
  const bj::object* o = body.if_object();
  const bj::value* v = o ? o->if_contains("protocolVersion") : nullptr;
  if (v == nullptr) return false;
  return (v->is_int64() && v->as_int64() == 1) || (v->is_uint64() && v->as_uint64() == 1);
}

// The upload protocol header: optional "+", digits only, within 64 bits, equal to 1.
bool upload_protocol_is_one(const std::string* header) {
  if (header == nullptr) return false;
  // An empty optional never equals a value, so text that does not parse is refused by the same
  // comparison as a wrong number: " +1 " passes, "2" and "1x" do not.
  return parse_plus_decimal_u64(trim(*header)) == std::uint64_t{1};
}

}  // namespace

// The message is the same for every code, so clients have to go by the code. The CORS headers are
// added so that the extension can read the failure as well.
std::string capture_error_response(std::string_view code, const std::string* raw_origin) {
  return json_error_response(capture_error_status(code), code, "capture request failed",
                             extension_cors_headers(raw_origin));
}

bool is_capture_source_blocked(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed) return false;
  // The built-in list is in lower case, so the host has to be lowered before the search. The
  // search looks anywhere in the host, so subdomains of a listed host match too.
  const std::string host = ascii_lowercase(parsed->host());
  for (std::string_view sensitive : kSensitiveCaptureHosts) {
    if (host.find(sensitive) != std::string::npos) return true;
  }
  // Reached only when the built-in list did not match, so the extension's stored settings can add
  // blocked sites but cannot lift a built-in one.
  return domain::browser_extension::browser_domain_blocked(
      domain::browser_extension::load_extension_bridge_state(), trim(url));
}

// Names and values are encoded, so an "&" or "=" inside an id cannot split the query. For view
// "notes", project "p1" and note "n2" the result ends in "notes?projectId=p1&noteId=n2".
std::string capture_open_url(std::string_view view, std::string_view a, std::string_view va,
                             std::string_view b, std::string_view vb) {
  return "nuvra://workspace/" + std::string(view) + "?" + form_encode(a) + "=" + form_encode(va) +
         "&" + form_encode(b) + "=" + form_encode(vb);
}

// Returns the answer object or an error code. The shape of the request, its source addresses and
// its upload ids are checked before anything is saved. The early returns leave the uploads in
// place here, so they are not removed by a refused request.
std::expected<bj::object, std::string> save_browser_capture(const bj::value& body) {
  auto parsed = read_save_request(body);
  if (!parsed) return std::unexpected("bad_request");
  CaptureSaveRequest& r = *parsed;
  // Trimmed before the upload ids are built from it. The upload route trims its operation header
  // as well, so stray spaces on either side still lead to the same id.
  r.operation_id = std::string(trim(r.operation_id));
  r.project_id = std::string(trim(r.project_id));
  // The image address is checked along with the page address, because a page that is allowed can
  // show a picture from a blocked host.
  for (const auto* url : {&r.source.url, &r.source.image_url}) {
    if (*url && is_capture_source_blocked(**url)) return std::unexpected("source_blocked");
  }
  const std::optional<std::string> source_host = http_host(r.source.url);

  std::vector<UploadEntry> uploads;
  if (r.content.kind == "markdown") {
    for (const MarkdownImage& image : r.content.images) {
      // The id has to match exactly: for operation "op7" and index 2 only "upload-op7-img2" is
      // accepted. This keeps a save from using the upload of another operation. An id for which
      // capture_upload_path gives no path is refused as well.
      const std::string expected =
          "upload-" + r.operation_id + "-img" + std::to_string(image.index);
      auto path = bc::capture_upload_path(image.upload_id);
      if (image.upload_id != expected || !path) return std::unexpected("bad_request");
      uploads.push_back({image.upload_id, *path, image.index});
    }
  } else if (r.content.kind == "image") {
    auto path = bc::capture_upload_path(r.content.upload_id);
    // A single image has no "-img" part, so operation "op7" must name "upload-op7".
    if (r.content.upload_id != "upload-" + r.operation_id || !path) {
      return std::unexpected("bad_request");
    }
    // For image content there is exactly one entry from here on, which the uploads[0] accesses
    // below depend on.
    uploads.push_back({r.content.upload_id, *path, 0});
  }

  bj::object answer;
  bool replayed = false;
  std::string kind;
  std::string related_kind;
  std::string object_id;
  if (r.target.kind == "note") {
    // A note is either "new" or an "append" that names its note. note_request treats everything
    // but "append" as new, so an unknown mode has to be stopped here.
    if (r.target.mode != "new" && !(r.target.mode == "append" && r.target.note_id)) {
      return std::unexpected("bad_request");
    }
    nc::NoteCaptureRequest note = note_request(r);
    nc::NoteCaptureResult<nc::NuvraNoteCaptureReceipt> receipt;
    if (r.content.kind == "text") {
      note.text = nc::neutralize_note_addresses(r.content.text);
      receipt = nc::save_note_capture(note);
    } else if (r.content.kind == "image") {
      receipt = bc::save_image_capture(
          {note, uploads[0].reference, uploads[0].path, r.content.file_name.value_or("image")});
    } else {
      // Only markdown is left at this point, since read_content accepts no kinds besides "text",
      // "image" and "markdown".
      note.text = r.content.text;
      std::vector<bc::CaptureNotePicture> pictures;
      for (const UploadEntry& u : uploads) pictures.push_back({u.index, u.reference, u.path});
      receipt = bc::save_markdown_capture({note, std::move(pictures)});
    }
    if (!receipt) return std::unexpected(note_error_code(receipt.error(), uploads));
    replayed = receipt->replayed;
    kind = related_kind = "note";
    object_id = receipt->note_id;
    // The project id and name come from the receipt. The material and reference answers below use
    // the project id from the request and look the name up.
    answer = save_answer(
        r, "note", receipt->note_id, receipt->note_title, receipt->project_id,
        receipt->project_name, replayed,
        capture_open_url("notes", "projectId", receipt->project_id, "noteId", receipt->note_id),
        std::nullopt);
  } else {
    // A material target without a set id, or with a blank one, is saved as a reference instead.
    // With purpose "cover" and no set, the picture becomes a reference whose note is "cover", the
    // answer says "reference", and the default set title is not used.
    const bool material =
        r.target.kind == "material" && r.target.set_id && !is_blank(*r.target.set_id);
    // Materials and references take pictures only. Past this line uploads[0] is known to exist.
    if (r.content.kind != "image") return std::unexpected("bad_request");
    auto project = bc::resolve_capture_project(r.project_id);
    // Whatever kept the project from resolving, the extension is told the project is invalid.
    if (!project) return std::unexpected("project_invalid");
    bc::ImageMaterialCaptureSource source{r.source.kind,      r.source.url,         r.source.title,
                                          r.source.image_url, r.source.captured_at, r.tags,
                                          r.operation_id};
    if (material) {
      auto db = storage::open_app_database();
      if (!db) {
        warn("[BrowserCapture] storage failed: ", db.error().text());
        return std::unexpected("capture_storage_failed");
      }
      auto project_dir = domain::company::project_workspace_dir(*db, *project);
      if (!project_dir) {
        warn("[BrowserCapture] storage failed: ", project_dir.error().text());
        return std::unexpected("capture_storage_failed");
      }
      auto saved = bc::capture_image_into_material_set(
          *db, *project, *project_dir,
          {r.operation_id, uploads[0].reference, uploads[0].path, r.target.purpose.value_or(""),
           r.target.default_set_title.value_or(""), source, r.target.set_id});
      if (!saved) {
        return std::unexpected(
            image_error_code(saved.error(), uploads, "[BrowserCapture] material save failed: "));
      }
      // The lookup can fail or succeed without a name: a failure ends the request, while a missing
      // name is answered as an empty string.
      auto name = bc::capture_project_name(r.project_id);
      if (!name) {
        warn("[BrowserCapture] storage failed: ", name.error().text());
        return std::unexpected("capture_storage_failed");
      }
      replayed = saved->replayed;
      kind = related_kind = "material";
      // The object is the material set and not the single image, so the audit event and the open
      // link both point to the set.
      object_id = saved->set_id;
      answer = save_answer(
          r, "material", saved->set_id, saved->set_title, r.project_id, name->value_or(""),
          replayed,
          capture_open_url("images", "projectId", r.project_id, "materialSetId", saved->set_id),
          std::nullopt);
    } else {
      // A reference brings its own note. A material that came here for want of a set has its
      // purpose used in that place.
      const std::string note_text =
          r.target.kind == "reference" ? r.target.note.value_or("") : r.target.purpose.value_or("");
      auto saved =
          bc::capture_reference_image(*project, r.operation_id, note_text, source, uploads[0].path);
      if (!saved) {
        return std::unexpected(
            image_error_code(saved.error(), uploads, "[BrowserCapture] reference save failed: "));
      }
      auto name = bc::capture_project_name(r.project_id);
      if (!name) {
        warn("[BrowserCapture] storage failed: ", name.error().text());
        return std::unexpected("capture_storage_failed");
      }
      replayed = saved->replayed;
      kind = "reference";
      related_kind = "image_reference";
      object_id = saved->reference_id;
      // already_saved sets the notice and nothing else. As long as replayed is false, the audit
      // event below is still written for such a picture. The name is the page title, or empty when
      // none was sent.
      answer = save_answer(
          r, "reference", saved->reference_id, r.source.title.value_or(""), r.project_id,
          name->value_or(""), replayed,
          capture_open_url("references", "projectId", r.project_id, "referenceId",
                           saved->reference_id),
          saved->already_saved ? std::optional<std::string>("already_saved") : std::nullopt);
    }
  }
  // A replayed save has been answered before, so it adds no second audit event.
  if (!replayed) write_capture_audit_event(r, kind, related_kind, object_id, source_host);
  // Reached only after a successful save. The bare id is removed whatever the content kind, so a
  // single-image upload under the same operation does not stay behind a text or markdown save. For
  // image content the loop then names the same id again, so removing an absent upload has to be
  // harmless.
  bc::remove_capture_upload("upload-" + r.operation_id);
  for (const UploadEntry& u : uploads) bc::remove_capture_upload(u.reference);
  return answer;
}

std::string route_capture_request(const HttpRequest& request) {
  const std::string* raw_origin = request.header("origin");
  // Built before the first check, so that refusals carry the CORS headers too.
  const Headers cors = extension_cors_headers(raw_origin);
  static constexpr std::array<std::string_view, 5> kRoutes = {
      "/extension/capture/hello", "/extension/capture/projects", "/extension/capture/context",
      "/extension/capture/uploads", "/extension/capture/save"};
  // The path is checked before the method: a GET to an unknown path gets 404, a GET to a known one
  // 405. An OPTIONS request to a known path gets 405 as well, so preflight is not answered here.
  if (std::ranges::find(kRoutes, request.path) == kRoutes.end()) {
    return json_error_response(404, "not_found", "unknown capture route", cors);
  }
  if (request.method != "POST") {
    return json_error_response(405, "method_not_allowed", "capture routes are POST only", cors);
  }
  // Capture works only while the service listens on loopback. On a wider bind address these routes
  // are refused before authorization is tried.
  if (!is_loopback_bind(read_bind_address())) {
    return json_error_response(403, "origin_not_allowed", kDenied, cors);
  }
  const bool hello = request.path == "/extension/capture/hello";
  std::optional<std::string_view> extension_id =
      raw_origin ? is_known_extension_origin(*raw_origin) : std::nullopt;
  // The last argument is false for the handshake alone, the route that records the pairing further
  // down. A missing or unknown origin is passed on as an empty extension id and is left to this
  // call to judge.
  auto auth = bc::authorize_capture_request(extension_id, request.header("authorization"), !hello);
  if (!auth) {
    return json_error_response(bc::capture_auth_error_status(auth.error()),
                               bc::capture_auth_error_code(auth.error()), kDenied, cors);
  }

  // Handled before the JSON parse because the body is the upload itself. The protocol version and
  // operation id therefore come in headers.
  if (request.path == "/extension/capture/uploads") {
    if (storage::system_mode_is_read_only())
      return capture_error_response("read_only_mode", raw_origin);
    if (!upload_protocol_is_one(request.header("x-nuvra-capture-protocol"))) {
      return capture_error_response("protocol_unsupported", raw_origin);
    }
    const std::string* operation = request.header("x-nuvra-capture-operation");
    if (operation == nullptr) return capture_error_response("bad_request", raw_origin);
    const std::string operation_id(trim(*operation));
    auto stored = bc::store_capture_upload(operation_id, request.body);
    if (!stored) return capture_error_response(stored.error(), raw_origin);
    return json_response(
        200, bj::object{{"ok", true}, {"operationId", operation_id}, {"uploadId", *stored}}, cors);
  }

  // The result is not checked yet, because the handshake answers a broken body in its own form,
  // and a save in read-only mode is refused before its body matters.
  auto body = json::parse(request.body);
  if (hello) {
    if (!body) return json_error_response(400, "bad_request", "invalid json", cors);
    // Unlike the other routes, the handshake adds its own protocolVersion to this refusal, so the
    // extension can see which version is spoken here.
    if (!protocol_is_one(*body)) {
      return json_response(
          400,
          bj::object{{"error", bj::object{{"code", "protocol_unsupported"},
                                          {"message", "capture protocol is not supported"}}},
                     {"ok", false},
                     {"protocolVersion", 1}},
          cors);
    }
    // The proof is optional. If it is absent, has the wrong shape or yields no key, the key stays
    // empty and the handshake goes on.
    std::optional<std::string> key;
    if (const bj::value* proof = body->as_object().if_contains("browserProof");
        proof != nullptr && proof->is_object()) {
      const bj::value* public_key = proof->as_object().if_contains("publicKey");
      const bj::value* signature = proof->as_object().if_contains("signature");
      if (public_key && public_key->is_string() && signature && signature->is_string()) {
        key = bc::verify_browser_proof(public_key->as_string(), signature->as_string(),
                                       auth->subject, auth->extension_id);
      }
    }
    const bool writable = !storage::system_mode_is_read_only();
    // The third argument is true only with a verified key and a writable system. In read-only mode
    // the handshake is still answered, whereas uploads and saves are refused.
    auto granted =
        bc::allow_capture_pairing(*auth, key, key.has_value() && writable, kKnownExtensionIds);
    if (!granted) {
      warn("[BrowserCapture] handshake was not recorded: ", granted.error().text());
      return json_error_response(500, "capture_state_unavailable", "handshake was not recorded",
                                 cors);
    }
    auto version = offline_package_version();
    // A pairing that is not granted is a normal 200 answer with "confirmation_required"; only a
    // failure to record the handshake is an error.
    return json_response(
        200,
        bj::object{{"appearance", bc::read_capture_appearance()},
                   {"desktopVersion", kProductVersion},
                   {"features", bj::array{"noteMarkdownImages", "imageReferences"}},
                   {"offlinePackageVersion", version ? bj::value(*version) : nullptr},
                   {"ok", true},
                   {"permission", *granted ? "granted" : "confirmation_required"},
                   {"protocolVersion", 1}},
        cors);
  }

  const bool save = request.path == "/extension/capture/save";
  // Comes before the body checks, so a save in read-only mode gets 403 even when its JSON is
  // broken. The project list and context stay available.
  if (save && storage::system_mode_is_read_only()) {
    return capture_error_response("read_only_mode", raw_origin);
  }
  if (!body) return capture_error_response("bad_request", raw_origin);
  if (!protocol_is_one(*body)) return capture_error_response("protocol_unsupported", raw_origin);

  if (request.path == "/extension/capture/projects") {
    auto projects = bc::list_capture_projects();
    if (!projects) {
      warn("[BrowserCapture] storage failed: ", projects.error().text());
      return capture_error_response("capture_storage_failed", raw_origin);
    }
    bj::array items;
    for (const auto& p : *projects) {
      items.push_back(bj::object{{"id", p.id}, {"isDefault", p.is_default}, {"name", p.name}});
    }
    return json_response(200, bj::object{{"ok", true}, {"projects", std::move(items)}}, cors);
  }
  if (request.path == "/extension/capture/context") {
    const bj::object& o = body->as_object();
    const bj::value* project = o.if_contains("projectId");
    // A projectId that is absent or not a string becomes an empty id, and a query of another type
    // counts as none, so neither is refused at this point.
    const std::string project_id(
        project && project->is_string() ? trim(std::string_view(project->as_string())) : "");
    const bj::value* query = o.if_contains("query");
    auto context = bc::read_capture_context(
        project_id, query && query->is_string()
                        ? std::optional<std::string>(std::string(query->as_string()))
                        : std::nullopt);
    if (!context) {
      warn("[BrowserCapture] storage failed: ", context.error().text());
      return capture_error_response("capture_storage_failed", raw_origin);
    }
    // The result has two layers: the outer one failed above for storage errors, and an empty inner
    // one is answered as an invalid project with status 422.
    if (!*context) return capture_error_response("project_invalid", raw_origin);
    return json_response(200, bj::object{{"context", std::move(**context)}, {"ok", true}}, cors);
  }
  // Only the save route is left, as the other four have returned. A path added to kRoutes needs
  // its own branch above, or it would be treated as a save.
  auto saved = save_browser_capture(*body);
  if (!saved) return capture_error_response(saved.error(), raw_origin);
  return json_response(200, *saved, cors);
}

}  // namespace nuvra::tavrel
