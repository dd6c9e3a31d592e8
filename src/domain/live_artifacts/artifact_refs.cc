// Reference expansion over the artifact index.
#include "domain/live_artifacts/artifact_refs.h"

#include <boost/json.hpp>

#include "domain/live_artifacts/store.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Turns live artifact references inside a JSON value into plain objects that describe the indexed
// artifact. The public resolver owns its value and passes it to a recursive walk, which asks at
// each text or object whether it names an artifact. An id found is looked up in the store, and the
// node is overwritten with a snapshot of the record or, without one, with the missing object. A
// replaced node is not walked again, so a title that looks like a reference stays text.
std::string uri_of(std::string_view id) {
  return std::string(kLiveArtifactUriPrefix) + std::string(id);
}

bj::value missing_object(const std::string& id) {
  bj::object o;
  o["kind"] = "live_artifact";
  o["artifactId"] = id;
  o["uri"] = uri_of(id);
  o["available"] = false;
  o["stale"] = true;
  o["status"] = "missing";
  o["errorCode"] = "artifact_not_found";
  o["errorMessage"] = "Live Artifact is missing or no longer indexed.";
  return o;
}

bj::value optional_text(const std::optional<std::string>& t) {
  return t ? bj::value(*t) : bj::value(nullptr);
}

// A lookup error counts as missing: the reader of the node input gets data, never the cause.
bj::value expand(const std::string& id) {
  auto record = load_live_artifact_record(id);
  if (!record || !*record) return missing_object(id);
  const LiveArtifactRecord& r = **record;
  bj::object o;
  o["kind"] = "live_artifact";
  o["artifactId"] = id;
  o["workspaceId"] = r.workspace_id;
  o["uri"] = uri_of(id);
  o["title"] = r.title;
  o["status"] = r.status;
  o["refreshStatus"] = r.refresh_status;
  // Availability follows the archive time alone; a stale artifact that is not archived is still
  // available.
  o["available"] = !r.archived_at.has_value();
  o["stale"] = r.status == "stale" || r.refresh_status == "failed" || r.refresh_status == "blocked";
  o["lastRefreshedAt"] = optional_text(r.last_refreshed_at);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

// An object counts as a reference by its kind or by a uri that begins with the prefix, without
// trimming. An explicit id wins over the one in the uri. With no usable id the result is empty,
// and the caller walks the members instead.
std::optional<std::string> object_ref_id(const bj::object& o) {
  const bj::value* kind = o.if_contains("kind");
  const bj::value* uri = o.if_contains("uri");
  const bool by_kind = kind && kind->is_string() && kind->as_string() == "live_artifact";
  const bool by_uri = uri && uri->is_string() && uri->as_string().size() > 21 &&
                      std::string_view(uri->as_string()).starts_with(kLiveArtifactUriPrefix);
  if (!by_kind && !by_uri) return std::nullopt;
  // The mere presence of "artifactId" hides "artifact_id", even when its value is null or blank;
  // the uri is then the only fallback.
  const bj::value* given =
      o.contains("artifactId") ? o.if_contains("artifactId") : o.if_contains("artifact_id");
  if (given && given->is_string() && !is_blank(given->as_string())) {
    return std::string(trim(given->as_string()));
  }
  if (uri && uri->is_string()) return live_artifact_ref_id(uri->as_string());
  return std::nullopt;
}

// Most texts are no reference: only one whose first non-blank byte is "n", or not ASCII (a
// Unicode blank may lead), and that is long enough, is looked at closely.
bool may_be_reference(std::string_view text) {
  // A shorter text cannot hold the 22-byte prefix.
  if (text.size() < kLiveArtifactUriPrefix.size()) return false;
  for (unsigned char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    return c == 'n' || c >= 0x80;
  }
  return false;
}

}  // namespace

std::optional<std::string> live_artifact_ref_id(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.starts_with(kLiveArtifactUriPrefix)) return std::nullopt;
  std::string_view rest = trim(t.substr(kLiveArtifactUriPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

namespace {

// Walks in place, so a value without references is only read, never rebuilt.
void resolve_in_place(bj::value& value) {
  switch (value.kind()) {
    case bj::kind::string: {
      if (!may_be_reference(value.get_string())) return;
      // The id is a copy of its own, so overwriting the text it was cut from is fine.
      if (auto id = live_artifact_ref_id(value.get_string())) value = expand(*id);
      return;
    }
    case bj::kind::array:
      for (bj::value& element : value.get_array()) resolve_in_place(element);
      return;
    case bj::kind::object: {
      bj::object& o = value.get_object();
      if (auto id = object_ref_id(o)) {
        value = expand(*id);
        // Assigning to the value destroyed the object that `o` refers to, so nothing may touch `o`
        // after it.
        return;
      }
      for (auto& member : o) resolve_in_place(member.value());
      return;
    }
    default:
      return;
  }
}

}  // namespace

bj::value resolve_live_artifact_ref(bj::value value) {
  resolve_in_place(value);
  return value;
}

}  // namespace nuvra::domain::live_artifacts
