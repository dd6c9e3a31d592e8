// Small predicates, selectors and readers other subsystems apply item by item.
#include "commands/capability_runtime/media_provider_adapter/neighbour_operations.h"

#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "commands/config/provider_policy.h"
#include "domain/shared_helpers/mcp_install_options.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace fs = std::filesystem;
namespace {

// Lower case on purpose: the checks below compare it byte for byte, without trimming or folding
// the other side.
constexpr std::string_view kManagedGatewayId = "velkora";

// Matches whole tags, case-sensitively. A value that is not an object, or whose "tags" is not an
// array, holds none, and tags that are not strings are skipped.
bool tags_hold_any(const boost::json::value& value,
                   std::initializer_list<std::string_view> wanted) {
  const auto* object = value.if_object();
  if (!object) return false;
  const auto* tags = object->if_contains("tags");
  if (!tags || !tags->is_array()) return false;
  for (const auto& tag : tags->get_array()) {
    const auto* text = tag.if_string();
    if (!text) continue;
    for (std::string_view w : wanted)
      if (std::string_view(*text) == w) return true;
  }
  return false;
}

// The error_code overload turns a missing path or a permission error into false where the plain
// one would throw. Symbolic links are followed, so a link to a regular file counts.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A name that is not valid UTF-8 gives nullopt, which the prefix and descriptor checks below treat
// as no match.
std::optional<std::string> file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// A missing file, one that cannot be opened, bad JSON and JSON that is not an object all give
// nullopt; a caller cannot tell them apart.
std::optional<boost::json::object> read_json_object_file(const fs::path& path) {
  std::error_code ec;
  // Tested before opening because on POSIX systems fopen can succeed on a directory, and opening a
  // FIFO would block until a writer appears.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// Both separators are accepted: "zh-CN" and "zh_CN" give "zh". The result points into the
// argument, so the tag's storage must outlive it.
std::string_view language_part(std::string_view tag) {
  std::size_t cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

// Only a JSON true counts. A missing key, null, 1 or "true" all read as false.
bool flag_of(const boost::json::object& record, std::string_view key) {
  const auto* flag = record.if_contains(key);
  return flag && flag->is_bool() && flag->get_bool();
}

}  // namespace

// Confirmation needs one of three words, after trimming and lower-casing, so " Cancelled "
// confirms. No status, or another word, means only that the cancel was asked for.
MediaCancelOutcome classify_media_cancel_status(const std::optional<std::string>& status) {
  if (!status) return MediaCancelOutcome::kRequested;
  std::string s = ascii_lowercase(trim(*status));
  if (s == "deleted" || s == "canceled" || s == "cancelled") return MediaCancelOutcome::kConfirmed;
  return MediaCancelOutcome::kRequested;
}

// Returns the whole array, with the event name still in front, not just the error text.
std::optional<boost::json::value> comfyui_execution_error_message(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (!array || array->empty()) return std::nullopt;
  const auto* first = array->front().if_string();
  if (!first || std::string_view(*first) != "execution_error") return std::nullopt;
  return value;
}

// Requires the slash right after the id: "velkora/m" passes, "velkora" and "velkora2/m" do not.
// The size test comes first so that the index is in range.
bool is_managed_gateway_model_ref(std::string_view text) {
  return text.size() > kManagedGatewayId.size() && text.starts_with(kManagedGatewayId) &&
         text[kManagedGatewayId.size()] == '/';
}

// Finds providers under another id whose baseUrl belongs to the managed gateway, and returns that
// id. The gateway's own entry is skipped first.
std::optional<std::string> providers_routed_to_managed_gateway(std::string_view provider_id,
                                                               const boost::json::value& entry) {
  if (provider_id == kManagedGatewayId) return std::nullopt;
  const auto* object = entry.if_object();
  if (!object) return std::nullopt;
  const auto* base_url = object->if_contains("baseUrl");
  if (!base_url || !base_url->is_string()) return std::nullopt;
  // Classified under the gateway's id, not the entry's own, since the question is whose endpoint
  // the URL is.
  if (!config::classify_provider_endpoint_url(kManagedGatewayId, base_url->get_string()))
    return std::nullopt;
  return std::string(provider_id);
}

// With nothing excluded, every id passes.
bool string_differs_from_option(const std::optional<std::string>& excluded, std::string_view id) {
  return !excluded || *excluded != id;
}

bool has_multi_face_tag(const boost::json::value& value) {
  return tags_hold_any(value, {"two-shot", "multi-face", "multi-face-shot"});
}

bool has_single_speaker_tag(const boost::json::value& value) {
  return tags_hold_any(value, {"single-speaker-face", "single-speaker-shot"});
}

// Regular files only: a directory gives nullopt even though it exists.
std::optional<fs::path> existing_path_or_none(const fs::path& path) {
  if (!regular_file_at(path)) return std::nullopt;
  return path;
}

// The extension must be lower case, and a file named just ".json" fails because the standard
// library gives such a name no extension.
bool is_json_file(const fs::path& path) {
  return path.extension() == ".json" && regular_file_at(path);
}

bool is_content_hash_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  // The link test has to be separate because is_directory follows links and would accept a link to
  // a folder.
  if (entry.is_symlink(ec) || !entry.is_directory(ec)) return false;
  std::string name = entry.path().filename().string();
  if (name.size() != 64) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_macos_metadata_file(std::string_view file_name) {
  return file_name == ".DS_Store" || file_name.starts_with("._");
}

bool code_component_manifest_missing(const fs::path& project_folder,
                                     std::string_view component_name) {
  return !regular_file_at(project_folder / "Artifacts" / "code-components" /
                          fs::path(component_name) / "manifest.json");
}

bool file_name_starts_with(std::string_view prefix, const fs::path& path) {
  auto name = file_name_text(path);
  return name && name->starts_with(prefix);
}

// Meant for single components, as iterating a path yields them. "/a/../b/" yields "/", "a", "..",
// "b" and an empty last part; only "a" and "b" come back as text.
std::optional<std::string> normal_component_text(const fs::path& component) {
  std::string text = component.string();
  if (text.empty() || text == "." || text == ".." || component.has_root_path() ||
      text.find('/') != std::string::npos || !is_valid_utf8(text))
    return std::nullopt;
  return text;
}

std::optional<std::uint64_t> bridge_descriptor_number(const fs::directory_entry& entry) {
  auto name = file_name_text(entry.path());
  if (!name || !name->starts_with("http-") || !name->ends_with(".json")) return std::nullopt;
  // Drops the five characters at each end, so "http-8080.json" leaves "8080". The length cannot
  // underflow: prefix and suffix cannot overlap, which makes "http-.json" the shortest name to get
  // here.
  std::string_view digits = std::string_view(*name).substr(5, name->size() - 5 - 5);
  // Sixteen digits stay far below the 64-bit limit, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// Numbers other than 0 and 2, negative ones included, select kFlagTrue.
ClaimMode claim_mode_from_number(int mode) {
  if (mode == 0) return ClaimMode::kAll;
  if (mode == 2) return ClaimMode::kFlagFalse;
  return ClaimMode::kFlagTrue;
}

// Hands out a pending record by renaming its file to the shown name. The flag is checked before
// the rename, so a record that does not fit the mode stays pending for a later call.
std::optional<boost::json::object> claim_pending_record(const fs::path& folder,
                                                        std::string_view record_name,
                                                        std::string_view flag_key, int mode) {
  const fs::path pending = folder / (std::string(record_name) + ".pending.json");
  auto record = read_json_object_file(pending);
  if (!record) return std::nullopt;
  switch (claim_mode_from_number(mode)) {
    case ClaimMode::kAll:
      break;
    // A record without the flag passes here, because flag_of reads a missing key as false.
    case ClaimMode::kFlagFalse:
      if (flag_of(*record, flag_key)) return std::nullopt;
      break;
    case ClaimMode::kFlagTrue:
      if (!flag_of(*record, flag_key)) return std::nullopt;
      break;
  }
  const fs::path shown = folder / (std::string(record_name) + ".shown.json");
  std::error_code ec;
  // The rename is the claim itself: once it has succeeded, another caller finds no pending file
  // and gets nullopt. On POSIX systems it replaces an earlier shown file of the same name.
  fs::rename(pending, shown, ec);
  if (ec) return std::nullopt;
  // Read again from the new name so that the caller gets the content that was moved, even if the
  // pending file was rewritten after the first read.
  return read_json_object_file(shown);
}

// ASCII folding keeps the length, so unequal sizes can be refused before either copy is made.
// Non-ASCII letters must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

bool contains_cjk_ideograph(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Advances i past the character it decodes, which is what ends the loop.
    char32_t c = next_utf8_scalar(text, i);
    // Covers the main CJK Unified Ideographs block only; kana, Hangul and the extension blocks do
    // not count.
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// The text comes back untrimmed: " a " stays " a ".
std::optional<std::string> is_non_blank(std::string_view text) {
  if (is_blank(text)) return std::nullopt;
  return std::string(text);
}

// Compares whole words between whitespace, case-sensitively: "foo-bar" does not contain the word
// "foo". An empty word, or one with a space in it, can never match.
bool has_whitespace_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

// Takes the part before the first hyphen and drops one leading plus, so "+22-beta" is read as 22.
// Without a hyphen the whole text is used.
std::optional<std::uint32_t> leading_version_number(std::string_view text) {
  std::string_view head = text.substr(0, text.find('-'));
  if (head.starts_with('+')) head.remove_prefix(1);
  return parse_decimal_u32(head);
}

// A value that is not an object lacks every key.
bool keys_missing_from_object(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return !(object && object->contains(key));
}

bool first_unseen_key(const std::vector<std::string>& candidate_keys, std::set<std::string>& seen,
                      const boost::json::value& item) {
  std::optional<std::string> key;
  if (const auto* object = item.if_object()) {
    // List order is priority. The first string member wins even if it is empty; members of another
    // type are passed over.
    for (const std::string& candidate : candidate_keys) {
      const auto* member = object->if_contains(candidate);
      if (member && member->is_string()) {
        key = std::string(member->get_string());
        break;
      }
    }
  }
  // Items without a usable member are compared by their full JSON text.
  if (!key) key = json::write(item);
  std::string_view k = trim(*key);
  while (k.ends_with('/')) k.remove_suffix(1);
  std::string normal = lowercase_unicode(k);
  // An empty key is never new, so such an item is reported as already seen.
  if (normal.empty()) return false;
  return seen.insert(std::move(normal)).second;
}

// Meant for a loop that starts counter at 0 and stops at the first true; counter is then the index
// of the match. Without a match it ends as the number of records tried.
bool index_of_named(std::string_view name, std::size_t& counter, const NamedRecord& record) {
  if (record.name == name) return true;
  ++counter;
  return false;
}

// The first record of a name wins; a later one is dropped, not merged.
void push_unique_by_name(std::vector<NamedRecord>& list, NamedRecord record) {
  for (const NamedRecord& existing : list)
    if (existing.name == record.name) return;
  list.push_back(std::move(record));
}

std::optional<std::string> file_transfer_field(const boost::json::value& value,
                                               std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  constexpr std::string_view kPrefix = "fileTransfer/";
  // The prefix leads one level down and no further: "fileTransfer/a/b" looks for a member
  // literally named "a/b" inside fileTransfer.
  if (key.starts_with(kPrefix)) {
    const auto* inner = object->if_contains("fileTransfer");
    if (!inner || !inner->is_object()) return std::nullopt;
    object = &inner->get_object();
    key.remove_prefix(kPrefix.size());
  }
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The trimmed query must occur as one unbroken piece in a single field, so a query of two words
// does not match words spread over several fields. A blank query matches each entry.
bool registry_entry_matches_query(std::string_view query,
                                  const domain::mcp::McpRegistryServer& entry) {
  std::string_view q = trim(query);
  if (q.empty()) return true;
  std::string needle = lowercase_unicode(q);
  auto holds = [&needle](std::string_view text) {
    return lowercase_unicode(text).find(needle) != std::string::npos;
  };
  if (holds(entry.id) || holds(entry.display_name) || holds(entry.description)) return true;
  for (const std::string& tag : entry.topics)
    if (holds(tag)) return true;
  return false;
}

namespace {
// The camel-case key wins when both hold booleans. One of another type is ignored and the
// snake-case key gets its turn.
bool bool_member(const boost::json::object& object, std::string_view camel,
                 std::string_view snake) {
  for (std::string_view key : {camel, snake}) {
    const auto* v = object.if_contains(key);
    if (v && v->is_bool()) return v->get_bool();
  }
  return false;
}
// The view points into the object's own string, so it must be copied before the object changes or
// goes away.
std::optional<std::string_view> string_member(const boost::json::object& object,
                                              std::string_view key) {
  const auto* v = object.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}
}  // namespace

std::optional<domain::mcp::McpRegistryEnvVar> registry_environment_variable(
    const boost::json::object& object) {
  auto name = string_member(object, "name");
  // The name is the one required field; description and both flags may be absent.
  if (!name || is_blank(*name)) return std::nullopt;
  domain::mcp::McpRegistryEnvVar out;
  out.name = std::string(trim(*name));
  if (auto description = string_member(object, "description"))
    out.description = std::string(trim(*description));
  out.is_secret = bool_member(object, "isSecret", "is_secret");
  out.is_required = bool_member(object, "isRequired", "is_required");
  return out;
}

std::optional<domain::mcp::McpRegistryInstallOption> registry_remote_server(
    const boost::json::object& object) {
  auto url = string_member(object, "url");
  if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return std::nullopt;
  auto type = string_member(object, "type");
  // Consulted only when "type" is not a string. A "type" that names an unknown transport rejects
  // the server without trying this key.
  if (!type) type = string_member(object, "transport_type");
  if (!type) return std::nullopt;
  auto transport = domain::shared_helpers::parse_mcp_transport_kind(*type);
  if (!transport) return std::nullopt;
  domain::mcp::McpRegistryInstallOption out;
  out.kind = "remote";
  out.transport = *transport;
  out.url = std::string(*url);
  if (const auto* headers = object.if_contains("headers"); headers && headers->is_array()) {
    for (const auto& header : headers->get_array()) {
      const auto* h = header.if_object();
      if (!h) continue;
      auto value = string_member(*h, "value");
      // A header must be supplied by the user if it is marked required or if its value has a "{"
      // placeholder, as in "Bearer {token}". An optional header with a fixed value does not count,
      // and one match settles it.
      if (bool_member(*h, "isRequired", "is_required") ||
          (value && value->find('{') != std::string_view::npos)) {
        out.requires_header = true;
        break;
      }
    }
  }
  return out;
}

// Falls back in steps: exact locale, first copy in the same language, "en", then the first copy in
// map order. With copies "en" and "pt-pt", a request for "pt_BR" gets "pt-pt". Only an empty map
// gives nullopt.
std::optional<LocalizedNoticeCopy> localize_notice(
    std::string_view requested_locale, const std::map<std::string, boost::json::object>& copies) {
  if (copies.empty()) return std::nullopt;
  const std::string locale = ascii_lowercase(trim(requested_locale));
  // The request is lower-cased but the map keys are not, so an exact match needs keys stored in
  // lower case.
  auto chosen = copies.find(locale);
  if (chosen == copies.end()) {
    const std::string_view language = language_part(locale);
    for (auto it = copies.begin(); it != copies.end(); ++it)
      if (language_part(it->first) == language) {
        chosen = it;
        break;
      }
  }
  if (chosen == copies.end()) chosen = copies.find("en");
  // Cannot be the end again, as an empty map has already returned.
  if (chosen == copies.end()) chosen = copies.begin();
  return LocalizedNoticeCopy{chosen->first, chosen->second};
}

// Edits a copy, so the caller's notice keeps its full text. Missing members and those that are not
// strings are left as they are.
boost::json::object clip_notice_copy(const boost::json::object& copy) {
  boost::json::object out = copy;
  for (auto [key, limit] : {std::pair<std::string_view, std::size_t>{"title", 40},
                            {"summary", 120},
                            {"actionLabel", 12}}) {
    auto* member = out.if_contains(key);
    if (!member || !member->is_string()) continue;
    // If no text comes back, the member stays as an empty string, so the set of keys does not
    // change.
    auto cut = collapse_whitespace_and_truncate(member->get_string(), limit);
    *member = cut ? boost::json::string(*cut) : boost::json::string();
  }
  if (auto* items = out.if_contains("items"); items && items->is_array()) {
    auto& list = items->get_array();
    // Keeps the first four items; the text inside them is not shortened.
    if (list.size() > 4) list.resize(4);
  }
  return out;
}

std::string_view runtime_check_status_word(RuntimeCheckStatus status) {
  switch (status) {
    case RuntimeCheckStatus::kReady:
      return "ready";
    case RuntimeCheckStatus::kNeedsSetup:
      return "needs_setup";
    case RuntimeCheckStatus::kFailed:
      return "failed";
    case RuntimeCheckStatus::kUnknown:
      // Shares the final return with values outside the enum. Having no default label lets the
      // compiler warn when a new status is not handled.
      break;
  }
  return "unknown";
}

// One line per check, in input order, such as "Disk: failed - no space left".
std::vector<std::string> format_runtime_check_lines(const std::vector<RuntimeCheck>& checks) {
  std::vector<std::string> lines;
  lines.reserve(checks.size());
  for (const RuntimeCheck& check : checks) {
    std::string line = check.label;
    line += ": ";
    line += runtime_check_status_word(check.status);
    line += " - ";
    line += check.summary;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
