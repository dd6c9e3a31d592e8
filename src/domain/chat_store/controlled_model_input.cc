// One exclusively created body file per recorded request, below a session folder checked for
// links, so a journal write can neither leak a credential nor land outside the session.
#include "domain/chat_store/controlled_model_input.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Writes a request body to its own JSON file under the session's messages folder and reads it back
// through an index value that names and digests that file. Recording masks a copy of the body,
// validates it, resolves the folder, writes the file and builds the index. Loading goes the other
// way: index, path, bytes, digest, identity, then the same field validation. Both paths share the
// digest, source reference and link helpers, so a change to one of these also affects files
// already recorded. The tool call query stands apart and reads the run's events.
constexpr std::string_view kBodyPrefix = "messages/model-input-";
// Matched exactly and at the top level only; nested member names are judged by content_allowed.
// None of these names holds a slash or tilde, so source_refs can put them in a pointer without
// escaping.
constexpr std::array<std::string_view, 17> kAllowedFields = {"model",
                                                             "stream",
                                                             "messages",
                                                             "input",
                                                             "instructions",
                                                             "tools",
                                                             "tool_choice",
                                                             "stream_options",
                                                             "reasoning_effort",
                                                             "thinking",
                                                             "max_tokens",
                                                             "response_format",
                                                             "store",
                                                             "text",
                                                             "parallel_tool_calls",
                                                             "reasoning",
                                                             "max_output_tokens"};

Error unavailable() { return Error(std::string(kControlledInputUnavailableText)); }

// Hashes the json::write form of a value, not the bytes of a file. The loader can therefore parse
// first and recompute the digest from the parsed value. Any change to how json::write formats
// would make earlier records fail their check.
std::string digest_of(const bj::value& v) {
  return "sha256:" + sha256_hex_of_bytes(json::write(v));
}

// Lines of texts that look like a secret assignment are replaced; the count is returned.
std::size_t mask_secret_lines(bj::value& v) {
  // Stays 0 for numbers, booleans and null, which pass through untouched.
  std::size_t masked = 0;
  if (v.is_string()) {
    const std::string_view text = v.as_string();
    if (!contains_secret_assignment(text)) return 0;
    // The call adds the replaced lines to the count. Lines are joined again with the same
    // separator, so "a\nPASSWORD=x\nb" keeps three lines and only the middle one changes.
    const std::vector<std::string> lines = mask_credential_lines(text, '\n', true, masked);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    v = bj::string(out);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) masked += mask_secret_lines(e);
  } else if (v.is_object()) {
    // Only values are rewritten. A secret-looking member name survives this pass and is left for
    // content_allowed to refuse.
    for (auto& [k, e] : v.as_object()) masked += mask_secret_lines(e);
  }
  return masked;
}

// An empty array passes, so an empty "enum" or "examples" does not disqualify a budget.
bool all_numbers(const bj::value& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(),
                     [](const bj::value& e) { return e.is_number(); });
}

// A token budget declared as a plain number is not a credential, although its name says token.
bool is_numeric_budget(std::string_view name, const bj::value& schema) {
  std::string squeezed;
  // Case and underscores are dropped before comparing: "max_output_tokens" and "maxOutputTokens"
  // both become "maxoutputtokens".
  for (char ch : ascii_lowercase(name))
    if (ch != '_') squeezed += ch;
  if (squeezed != "maxtokens" && squeezed != "maxoutputtokens" && squeezed != "tokenbudget") {
    return false;
  }
  if (!schema.is_object()) return false;
  const bj::object& o = schema.as_object();
  const bj::value* type = o.if_contains("type");
  if (type == nullptr || !type->is_string() ||
      (type->as_string() != "number" && type->as_string() != "integer")) {
    return false;
  }
  // The declared type alone is not enough. An "integer" schema whose default is the string "1024"
  // is refused, because that text could carry a value that is not a number.
  for (std::string_view key : {"default", "example", "const"})
    if (const bj::value* v = o.if_contains(key); v && !v->is_number()) return false;
  for (std::string_view key : {"enum", "examples"})
    if (const bj::value* v = o.if_contains(key); v && !all_numbers(*v)) return false;
  return true;
}

// Walks the whole value and stops at the first refusal. Recording calls it after masking, so a
// string fails here only if it still looks like a secret assignment; loading calls it on what the
// file holds.
bool content_allowed(const bj::value& v) {
  if (v.is_string()) return !contains_secret_assignment(v.as_string());
  if (v.is_array()) {
    return std::all_of(v.as_array().begin(), v.as_array().end(), content_allowed);
  }
  if (!v.is_object()) return true;
  for (const auto& [key, value] : v.as_object()) {
    // Below "properties" the member names are parameter names declared by a tool, not data. A
    // parameter called "api_key" may therefore be declared, which the plain key test further down
    // would refuse.
    if (key == "properties") {
      if (!value.is_object()) return false;
      for (const auto& [name, schema] : value.as_object()) {
        if (!schema.is_object() && !schema.is_bool()) return false;
        // A sensitive parameter may be described but may not bring a literal along:
        // {"type":"string"} passes, while the same schema with an "enum" is refused. Numeric
        // budgets are exempt, and a boolean schema has no members to look at.
        if (is_sensitive_json_key(name) && !is_numeric_budget(name, schema) && schema.is_object()) {
          for (std::string_view k : {"default", "examples", "example", "enum", "const"})
            if (schema.as_object().contains(k)) return false;
        }
        // The schema is walked as well, so nested "properties" and strings such as descriptions
        // meet the same rules.
        if (!content_allowed(schema)) return false;
      }
      // The members were handled above; falling through would apply the plain key test to the
      // parameter names.
      continue;
    }
    // These two names are exempt at any depth, whatever value they hold, though a string value
    // still goes through the check below.
    if (is_sensitive_json_key(key) && key != "max_output_tokens" && key != "max_tokens") {
      return false;
    }
    if (!content_allowed(value)) return false;
  }
  return true;
}

// Run on the masked copy when recording and on the stored fields when loading, so a file is held
// to the same rules both times. The order decides which refusal a caller sees: a top-level
// "api_key" is a rejected field, a nested one is rejected content.
Status validate_fields(const bj::value& body) {
  if (!body.is_object()) return fail(unavailable());
  const bj::object& o = body.as_object();
  if (o.empty()) return fail("model_input_journal_failed: input field rejected");
  for (const auto& [key, value] : o) {
    if (std::find(kAllowedFields.begin(), kAllowedFields.end(), std::string_view(key)) ==
        kAllowedFields.end()) {
      return fail("model_input_journal_failed: input field rejected");
    }
  }
  if (!content_allowed(body)) return fail("model_input_journal_failed: input content rejected");
  // Exactly 4 MiB still passes. The length is that of the fields alone, without the members stored
  // around them.
  if (json_serialized_len(body) > kControlledInputLimit) {
    return fail("model_input_journal_failed: input size exceeded");
  }
  return ok();
}

// One entry per top-level field, in ascending key order.
bj::array source_refs(const bj::object& fields) {
  // The views point into the keys of fields, which must stay unchanged until the loop below is
  // done.
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : fields) keys.push_back(key);
  // The loader compares the whole array, order included. Sorting makes the result independent of
  // the order in which the members were inserted.
  std::sort(keys.begin(), keys.end());
  bj::array refs;
  for (std::string_view key : keys) {
    refs.push_back(bj::object{{"pointer", fmt::format("/fields/{}", key)},
                              {"digest", digest_of(fields.at(key))}});
  }
  return refs;
}

// The path and every ancestor, examined without following links.
Status check_no_links(const fs::path& path) {
  // An absolute path ends at its root, whose parent is itself, hence the break; a relative path
  // ends when the parent becomes empty.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    // A component that does not exist yet is accepted, because recording checks the messages
    // folder before creating it. Any other error refuses the path, since its links could not be
    // examined.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(unavailable());
    if (!ec && fs::is_symlink(status)) return fail(unavailable());
    if (p == p.root_path()) break;
  }
  return ok();
}

// Accepts a single path step. Joined to a folder, such a name can neither climb out of it nor
// reach a level further down.
bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of("/\\") == std::string_view::npos;
}

// Null stands for both a missing member and a value that is not an object, so callers can chain
// lookups without testing the type first.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. The string
// "1" and the floating point 1.0 do not count.
bool is_int_one(const bj::value* v) {
  return v != nullptr &&
         ((v->is_int64() && v->as_int64() == 1) || (v->is_uint64() && v->as_uint64() == 1));
}

bool is_text(const bj::value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

Result<std::string> read_bounded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(unavailable());
  // One byte more than the limit is requested so that a file of exactly 8 MiB can be told from a
  // longer one: the first reads 8388608 bytes and passes, the second reads 8388609 and is refused.
  std::string bytes(kControlledInputReadLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here, so
  // only the bad flag counts as an error.
  if (in.bad()) return fail(unavailable());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kControlledInputReadLimit) return fail(unavailable());
  return bytes;
}

// The index is treated as input to be proved: its shape and path are checked before the disk is
// touched, and the content before anything is returned.
Result<ControlledModelInput> load_checked(storage::Connection& c, std::string_view thread_id,
                                          std::string_view run_id, const bj::value& index) {
  const bj::value* ref = member(index, "bodyRef");
  if (!is_int_one(member(index, "schemaVersion")) ||
      !is_text(member(index, "assemblyVersion"), kProviderInputAssembly) || ref == nullptr ||
      !ref->is_string() || !std::string_view(ref->as_string()).starts_with(kBodyPrefix)) {
    return fail(unavailable());
  }
  const std::string_view body_ref = ref->as_string();
  // The prefix test above guarantees a slash. The part after it must be one plain name, so
  // "messages/model-input-a/b" is refused.
  const std::size_t slash = body_ref.find('/');
  if (!plain_component(body_ref.substr(0, slash)) || !plain_component(body_ref.substr(slash + 1))) {
    return fail(unavailable());
  }
  auto folder = resolve_controlled_session_folder(c, thread_id, run_id);
  if (!folder) return fail(unavailable());
  const bj::value* session_dir = member(index, "sessionDir");
  if (session_dir == nullptr || !session_dir->is_string() ||
      !plain_component(session_dir->as_string())) {
    return fail(unavailable());
  }
  const fs::path relative{std::string(body_ref)};
  // The folder name kept in the index is tried first, beside the thread's present folder. If
  // nothing is there, the present folder is used, so a record stays readable when the file now
  // lies under a different session folder name.
  fs::path path = folder->parent_path() / std::string(session_dir->as_string()) / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) path = *folder / relative;
  // Must run on the path finally chosen and before the read, because the existence test and the
  // stream both follow links.
  NUVRA_TRY(check_no_links(path));
  NUVRA_TRY_LET(std::string bytes, read_bounded(path));
  auto body = json::parse(bytes);
  if (!body) return fail(unavailable());
  if (!is_text(member(index, "bodyDigest"), digest_of(*body))) return fail(unavailable());
  const bj::value* masked = member(*body, "maskedLines");
  const bj::value* fields = member(*body, "fields");
  // The body names its own session and run, so an index that points at another run's file is
  // refused even if its digest matches. "maskedLines" must be absent or positive, which lets its
  // mere presence mean masked in the result.
  if (!is_text(member(*body, "sessionId"), thread_id) || !is_text(member(*body, "runId"), run_id) ||
      !is_text(member(*body, "assemblyVersion"), kProviderInputAssembly) ||
      !is_int_one(member(*body, "schemaVersion")) || fields == nullptr ||
      (masked != nullptr && !((masked->is_int64() && masked->as_int64() > 0) ||
                              (masked->is_uint64() && masked->as_uint64() > 0)))) {
    return fail(unavailable());
  }
  NUVRA_TRY(validate_fields(*fields));
  const bj::value* refs = member(index, "sourceRefs");
  // Recomputed from the fields just read and compared as a whole; a missing, extra or reordered
  // entry refuses the record.
  if (refs == nullptr || *refs != bj::value(source_refs(fields->as_object()))) {
    return fail(unavailable());
  }
  return ControlledModelInput{*fields, masked != nullptr};
}

}  // namespace

Result<fs::path> resolve_controlled_session_folder(storage::Connection& c,
                                                   std::string_view thread_id,
                                                   std::string_view run_id) {
  // The run must belong to the given thread, otherwise one thread's run could be used to reach
  // another thread's folder.
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, run_id));
  if (!run || run->thread_id != thread_id) return fail(unavailable());
  auto folder = session_folder_for_thread(c, thread_id);
  if (!folder || !*folder) return fail(unavailable());
  const fs::path& session = **folder;
  std::error_code ec;
  // Canonicalising needs an existing path, so the parent is created first. The session folder
  // itself is not created here.
  fs::create_directories(session.parent_path(), ec);
  if (ec) return fail(unavailable());
  // Links above the chat root are resolved here, so they do not trip check_no_links. "Chat" and
  // the session name are appended unresolved, so a link at either of them is still noticed.
  const fs::path root = fs::canonical(session.parent_path().parent_path(), ec);
  if (ec) return fail(unavailable());
  return root / "Chat" / session.filename();
}

Result<bj::value> record_controlled_model_input(storage::Connection& c, std::string_view thread_id,
                                                std::string_view run_id, const bj::value& body) {
  bj::value fields = body;
  // Masking comes before validation, which would otherwise refuse the very lines that masking
  // replaces. It works on a copy; the caller's body keeps its text.
  const std::size_t masked = mask_secret_lines(fields);
  NUVRA_TRY(validate_fields(fields));
  auto folder = resolve_controlled_session_folder(c, thread_id, run_id);
  if (!folder) return fail(unavailable());
  const fs::path messages = *folder / "messages";
  // Checked before creating anything, because create_directories would follow a link and make
  // folders at its target.
  NUVRA_TRY(check_no_links(messages));
  std::error_code ec;
  fs::create_directories(messages, ec);
  if (ec) return fail(unavailable());

  bj::object stored{{"assemblyVersion", kProviderInputAssembly},
                    {"fields", fields},
                    {"runId", run_id},
                    {"schemaVersion", 1},
                    {"sessionId", thread_id}};
  // Written only when something was masked: the loader refuses a count of zero.
  if (masked > 0) stored["maskedLines"] = masked;
  const std::string text = json::write(stored);
  const std::string name = "model-input-" + new_uuid_v4() + ".json";
  auto created = storage::create_file_once(messages / name, text);
  // A false result is refused like an error, so an index is returned only for a file this call
  // created.
  if (!created || !*created) return fail(unavailable());

  const std::string session_dir = folder->filename().string();
  // The name goes into the index as JSON text, and file names need not be valid UTF-8.
  if (!is_valid_utf8(session_dir)) return fail(unavailable());
  bj::value index = bj::object{{"assemblyVersion", kProviderInputAssembly},
                               {"bodyDigest", digest_of(stored)},
                               {"bodyRef", "messages/" + name},
                               {"schemaVersion", 1},
                               {"sessionDir", session_dir},
                               {"sourceRefs", source_refs(fields.as_object())}};
  // The record is stored in run events as it is: it must come through the storage scrub intact.
  if (compact_json_for_storage(index) != index) return fail(unavailable());
  return index;
}

Result<ControlledModelInput> load_controlled_model_input(storage::Connection& c,
                                                         std::string_view thread_id,
                                                         std::string_view run_id,
                                                         const bj::value& index) {
  auto loaded = load_checked(c, thread_id, run_id, index);
  if (loaded) return loaded;
  // Validation refusals and the unavailable text both carry this prefix and pass unchanged. Any
  // other text is replaced, so callers see journal errors only.
  const std::string& e = loaded.error().text();
  if (e.starts_with("model_input_journal_failed: ")) return loaded;
  return fail(unavailable());
}

Result<bj::value> list_unfinished_tool_calls(storage::Connection& c, std::string_view run_id,
                                             std::string_view event_id) {
  // An event id that is not found makes the inner query null; the comparison then matches no row
  // and the result is an empty array.
  auto prepared = c.prepare(
      "SELECT event_type, payload_json FROM chat_run_events WHERE run_id = ?1 AND sequence > "
      "(SELECT sequence FROM chat_run_events WHERE id = ?2) AND event_type IN "
      "('model.tool_call', 'tool.completed') ORDER BY sequence");
  if (!prepared) return fail(unavailable());
  if (!prepared->bind_text(1, run_id) || !prepared->bind_text(2, event_id)) {
    return fail(unavailable());
  }
  bj::array pending;
  while (true) {
    auto step = prepared->step();
    if (!step) return fail(unavailable());
    if (*step != storage::StepResult::kRow) break;
    auto parsed = json::parse(prepared->column_text(1));
    // A payload that does not parse becomes null. Its call id then reads as empty, so a request is
    // skipped and a completion removes nothing.
    const bj::value payload = parsed ? *parsed : bj::value(nullptr);
    auto text_of = [&](std::string_view key) -> std::string {
      const bj::value* v = member(payload, key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string call_id = text_of("toolCallId");
    if (prepared->column_text(0) == "tool.completed") {
      // Removes each pending entry with this id, so one completion also clears a call that was
      // requested twice.
      pending.erase(std::remove_if(pending.begin(), pending.end(),
                                   [&](const bj::value& p) {
                                     return p.as_object().at("toolCallId").as_string() == call_id;
                                   }),
                    pending.end());
      continue;
    }
    // The limit applies when a request arrives. One that comes while ten are open is dropped and
    // does not return later, although a completion makes room for the next.
    if (call_id.empty() || pending.size() >= 10) continue;
    const bj::value* tool = member(payload, "toolId");
    pending.push_back(
        bj::object{{"inputPreview", std::string(truncate_chars(text_of("inputPreview"), 300))},
                   {"name", tool != nullptr ? *tool : bj::value(nullptr)},
                   {"toolCallId", call_id}});
  }
  return bj::value(std::move(pending));
}

}  // namespace nuvra::domain::chat_store
