// Display items and part hydration.
#include "domain/chat_store/display_items.h"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "domain/chat_store/session_projection.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/query_params.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Reduces message parts to small display items and puts missing ones back when a message is read.
// artifact_display_item and tool_proposal_display_item each turn one part into an item built from
// chosen keys, or reject it; web sources pass through shareable_url on the way.
// hydrate_externalized_parts looks at the stored parts, reads the body file named by the message
// metadata when a kind is missing, and runs the same two builders over it. Unusable input gives an
// empty optional, a null pointer or the stored parts.
constexpr std::string_view kProposalNames[] = {"video.narration.rewrite.propose",
                                               "video.edit.propose"};
// Any one of these set to true in a contract's redaction object makes tool_proposal_display_item
// reject the part.
constexpr std::string_view kRedactionFlags[] = {"rawInputIncluded", "rawOutputIncluded",
                                                "rawPromptIncluded", "rawAdapterPayloadIncluded",
                                                "secretsIncluded"};

// Null covers both a malformed pointer and a path that is not there; the error code is not passed
// on.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

bool non_blank_text(const bj::value* v) {
  return v != nullptr && v->is_string() && !is_blank(v->as_string());
}

bool is_text(const bj::value* v) { return v != nullptr && v->is_string(); }

bool is_true(const bj::value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

bool proposal_name(const bj::value* name) {
  if (!is_text(name)) return false;
  for (std::string_view n : kProposalNames) {
    if (name->as_string() == n) return true;
  }
  return false;
}

// The fallback stands in only for an absent key: a status stored as null stays null.
bj::value member_or(const bj::value& v, std::string_view key, bj::value fallback) {
  const bj::value* m = member(v, key);
  return m != nullptr ? *m : fallback;
}

// The trimmed text, first `limit` characters; none when missing or empty.
std::optional<std::string> capped(const bj::value& source, std::string_view key,
                                  std::size_t limit) {
  const bj::value* v = member(source, key);
  if (!is_text(v)) return std::nullopt;
  const std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(truncate_chars(t, limit));
}

bj::value text_or_null(std::optional<std::string> text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The shareable URL text, or none for anything but an absolute http(s) URL without user name
// or password.
std::optional<std::string> shareable_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trim(text));
  if (!parsed) return std::nullopt;
  // The parse result only views the text, so an owning copy is needed before the query can be
  // rewritten.
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lowercase(url.scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  // An empty user name can still come with a password, as in :pw@ before the host, so both are
  // tested.
  if (!url.encoded_user().empty() || url.has_password()) return std::nullopt;
  if (url.has_query()) {
    std::string kept;
    QueryPairs pairs(url.encoded_query());
    // Pairs that pass the filter are encoded again: a=1&api_key=k&Token=t&b=two+words becomes
    // a=1&b=two+words.
    while (auto pair = next_kept_query_pair(pairs, keep_non_secret_param)) {
      if (!kept.empty()) kept.push_back('&');
      kept += form_encode(pair->first) + "=" + form_encode(pair->second);
    }
    if (kept.empty()) {
      // Removing the query takes its question mark too, where setting an empty one would leave a
      // bare ? behind.
      url.remove_query();
    } else {
      url.set_encoded_query(kept);
    }
  }
  return std::string(url.buffer());
}

// Judges the path by its text alone, without touching the disk, so that joining it to the session
// folder neither replaces that folder nor steps above it.
std::optional<std::string> plain_relative_path(const bj::value& metadata) {
  const bj::value* v = at(metadata, "/nuvra/storageBoundary/parts/relativePath");
  if (!non_blank_text(v)) return std::nullopt;
  const std::string text(trim(v->as_string()));
  const fs::path path(text);
  // Joining a rooted path would discard the folder on the left; on Windows C:x has a root name
  // without being absolute.
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return std::nullopt;
  // On POSIX a backslash is an ordinary character, so a\..\b would reach the loop below as a
  // single name, not three.
  if (text.find('\\') != std::string::npos || text.find(':') != std::string::npos) {
    return std::nullopt;
  }
  // A trailing slash gives an empty last element, so a/ is refused along with . and .. steps.
  for (const fs::path& part : path) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return text;
}

std::optional<bj::value> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto parsed = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool is_shareable_query_key(std::string_view key) { return keep_non_secret_param(key); }

std::optional<bj::object> web_source_item(const bj::value& source) {
  const bj::value* url_v = member(source, "url");
  if (!is_text(url_v)) return std::nullopt;
  auto url = shareable_url(url_v->as_string());
  if (!url) return std::nullopt;
  // The cut comes after the query filter, so dropped pairs do not count towards the 2000
  // characters.
  const std::string url_text(truncate_chars(*url, 2000));
  bj::object item;
  item["title"] = capped(source, "title", 160).value_or(url_text);
  item["url"] = url_text;
  item["snippet"] = text_or_null(capped(source, "snippet", 480));
  item["provider"] = text_or_null(capped(source, "provider", 80));
  item["sourceRef"] = text_or_null(capped(source, "sourceRef", 160));
  return item;
}

std::optional<bj::object> presentation_source_summary(const bj::value& artifact) {
  const bj::value* presentation = member(artifact, "presentationSource");
  const bj::value* sources = presentation != nullptr ? member(*presentation, "sources") : nullptr;
  if (sources == nullptr || !sources->is_array()) return std::nullopt;
  bj::array items;
  for (const bj::value& source : sources->as_array()) {
    // The cap counts kept items, not sources read: if the first of nine sources is unusable, the
    // other eight can still fill it.
    if (items.size() == kPresentationSourceItems) break;
    if (auto item = web_source_item(source)) items.emplace_back(std::move(*item));
  }
  if (items.empty()) return std::nullopt;
  return bj::object{{"sources", std::move(items)}};
}

std::optional<bj::object> artifact_display_item(const bj::value& part) {
  const bj::value* type = member(part, "type");
  if (!is_text(type) || type->as_string() != "artifact") return std::nullopt;
  const bj::value* artifact = member(part, "artifact");
  if (artifact == nullptr || !artifact->is_object()) return std::nullopt;
  for (std::string_view key : {"artifactId", "title", "kind"}) {
    if (!non_blank_text(member(*artifact, key))) return std::nullopt;
  }
  bj::object card;
  // Only the listed keys are copied, so an unknown one is left out; presentationSource is handled
  // below because its sources need reducing first.
  for (std::string_view key :
       {"artifactId", "title", "kind", "primaryPreview", "exportDerivatives", "derivativeExports",
        "manifestPath", "previewPath", "sourcePath", "mimeType"}) {
    if (const bj::value* v = member(*artifact, key)) card[key] = *v;
  }
  if (auto summary = presentation_source_summary(*artifact)) {
    card["presentationSource"] = std::move(*summary);
  }
  bj::object item;
  item["type"] = "artifact";
  item["status"] = member_or(part, "status", "created");
  item["summary"] = member_or(part, "summary", nullptr);
  item["artifact"] = std::move(card);
  return item;
}

// The returned pointer points into display_items and lasts only as long as that value does.
const bj::value* find_rvml_proposal_item(const bj::value& display_items) {
  if (!display_items.is_array()) return nullptr;
  for (const bj::value& item : display_items.as_array()) {
    const bj::value* proposal = at(item, "/metadata/rvmlProposal");
    if (proposal == nullptr || !proposal->is_object()) continue;
    if (!is_true(member(*proposal, "approvalRequired"))) continue;
    // The revision id and hash must be non-blank, but either side of the diff may be empty text,
    // as when an edit starts from nothing.
    if (!non_blank_text(at(*proposal, "/revision/revisionId")) ||
        !non_blank_text(at(*proposal, "/revision/contentHash")) ||
        !is_text(at(*proposal, "/sourceDiff/before")) ||
        !is_text(at(*proposal, "/sourceDiff/after"))) {
      continue;
    }
    if (!non_blank_text(at(item, "/metadata/projectId")) ||
        !non_blank_text(at(item, "/metadata/videoProjectId"))) {
      continue;
    }
    return &item;
  }
  return nullptr;
}

std::optional<bj::object> tool_proposal_display_item(const bj::value& part) {
  if (!proposal_name(member(part, "name"))) return std::nullopt;
  const bj::value* contract = member(part, "resultContract");
  if (contract == nullptr || !contract->is_object()) return std::nullopt;
  const bj::value* redaction = member(*contract, "redaction");
  // A contract without a redaction object is refused; inside it, a missing or false flag is
  // accepted.
  if (redaction == nullptr || !redaction->is_object()) return std::nullopt;
  for (std::string_view flag : kRedactionFlags) {
    if (is_true(member(*redaction, flag))) return std::nullopt;
  }
  const bj::value* items = member(*contract, "displayItems");
  const bj::value* proposal = items != nullptr ? find_rvml_proposal_item(*items) : nullptr;
  if (proposal == nullptr) return std::nullopt;
  bj::object result;
  result["schemaVersion"] = member_or(*contract, "schemaVersion", 1);
  result["summary"] = member_or(*contract, "summary", nullptr);
  // Just the first qualifying item is carried over; contextRefs and blocker are reset below,
  // whatever the contract held.
  result["displayItems"] = bj::array{*proposal};
  result["contextRefs"] = bj::array();
  result["blocker"] = nullptr;
  result["nextStep"] = member_or(*contract, "nextStep", nullptr);
  result["redaction"] = *redaction;
  bj::object item;
  item["type"] = "tool";
  item["toolCallId"] = member_or(part, "toolCallId", nullptr);
  // The dereference relies on the check at the top, which fails for a missing name.
  item["name"] = *member(part, "name");
  item["status"] = member_or(part, "status", "complete");
  item["summary"] = member_or(part, "summary", nullptr);
  item["display"] = member_or(part, "display", nullptr);
  item["resultContract"] = std::move(result);
  // The whole serialised item is measured, and one over 98304 bytes is dropped, not shortened;
  // exactly 98304 still passes.
  if (json::write(bj::value(item)).size() > kProposalDisplayItemBytes) return std::nullopt;
  return item;
}

// Adds back only a kind that is wholly absent: one stored artifact part suppresses the artifact
// pass, so cards already there are not appended a second time. Added items follow the stored
// parts, artifacts before proposals.
bj::value hydrate_externalized_parts(storage::Connection& c, const ChatMessageRecord& message) {
  const bj::value& stored = message.parts_json;
  bool has_artifact = false;
  bool has_proposal = false;
  if (stored.is_array()) {
    for (const bj::value& part : stored.as_array()) {
      const bj::value* type = member(part, "type");
      if (is_text(type) && type->as_string() == "artifact") has_artifact = true;
      if (!proposal_name(member(part, "name"))) continue;
      const bj::value* items = at(part, "/resultContract/displayItems");
      if (items == nullptr || !items->is_array()) continue;
      for (const bj::value& item : items->as_array()) {
        if (is_true(at(item, "/metadata/rvmlProposal/approvalRequired"))) has_proposal = true;
      }
    }
    // With both kinds present nothing can be added, so the folder lookup and file read are spared.
    if (has_artifact && has_proposal) return stored;
  }
  auto relative = plain_relative_path(message.metadata_json);
  if (!relative) return stored;
  auto folder = session_folder_for_thread(c, message.thread_id);
  if (!folder || !*folder) return stored;
  auto body = read_json_file(**folder / *relative);
  if (!body || !body->is_array()) return stored;
  bj::array added;
  if (!has_artifact) {
    for (const bj::value& part : body->as_array()) {
      if (auto item = artifact_display_item(part)) added.emplace_back(std::move(*item));
    }
  }
  if (!has_proposal) {
    for (const bj::value& part : body->as_array()) {
      if (auto item = tool_proposal_display_item(part)) added.emplace_back(std::move(*item));
    }
  }
  // Stored parts that are not an array cannot take items, so they come back unchanged even if the
  // body offered some.
  if (added.empty() || !stored.is_array()) return stored;
  bj::value out = stored;
  for (bj::value& item : added) out.as_array().push_back(std::move(item));
  return out;
}

}  // namespace nuvra::domain::chat_store
