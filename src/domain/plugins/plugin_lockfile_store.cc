// Plugin lockfile read, validation and write.
#include "domain/plugins/plugin_lockfile_store.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/runtime_effects.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "platform/file_handle.h"
#include "utils/text.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nr = runtime::nuvra_runtime;

// The text is read twice: the first pass only proves that the ids can be listed, and its result is
// thrown away; the second builds the records. Both failures carry the same prefix, so a text with
// "a" twice gives "parse plugin lockfile failed: duplicate plugin package ID: a".
Result<StrictPluginLockfile> parse_lockfile(const std::string& text) {
  // The streaming read refuses repeated ids, which a map read would fold into one.
  if (auto ids = nr::plugin_lockfile_record_ids(text); !ids) {
    return fail("parse plugin lockfile failed: {}", ids.error().text());
  }
  Result<StrictPluginLockfile> parsed = parse_strict_plugin_lockfile_text(text);
  if (!parsed) return fail("parse plugin lockfile failed: {}", parsed.error().text());
  return parsed;
}

}  // namespace

// An absent key and a member of another type both give none. The view lasts only as long as the
// object and that member stay unchanged, so a caller that keeps the text must copy it.
std::optional<std::string_view> text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

const bj::array& list_member(const bj::object& object, std::string_view key) {
  // The empty list is static because the function returns a reference, which must stay valid after
  // the call.
  static const bj::array kEmpty;
  const bj::value* v = object.if_contains(key);
  return v != nullptr && v->is_array() ? v->get_array() : kEmpty;
}

std::string text_member_or_empty(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return "";
  return std::string(text_member(value.get_object(), key).value_or(""));
}

// A null review is not an object, so it gives the empty text just as an absent one does.
std::string plugin_review_status(const bj::object& record) {
  const bj::value* review = record.if_contains("review");
  return review != nullptr ? text_member_or_empty(*review, "status") : "";
}

Result<StrictPluginLockfile> read_strict_plugin_lockfile(const fs::path& path) {
  NUVRA_TRY_LET(std::optional<platform::FileHandle> handle, nr::open_plugin_lockfile_target(path));
  // No handle without an error means there is no file yet, which lets the first update start from
  // an empty lockfile and create it.
  if (!handle) return StrictPluginLockfile{};
  NUVRA_TRY_LET(std::string text,
                nr::read_plugin_lockfile_target(*handle, path, kPluginLockfileByteLimit));
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, parse_lockfile(text));
  // Version 0 was written before the version was checked; it is the same format.
  if (lockfile.schema_version == 0) lockfile.schema_version = kPluginLockfileSchemaVersion;
  // This must follow the version step above, since validation accepts only version 1 and would
  // refuse a stored 0.
  NUVRA_TRY(validate_strict_plugin_lockfile(lockfile));
  return lockfile;
}

Status validate_strict_plugin_lockfile(const StrictPluginLockfile& lockfile) {
  if (lockfile.schema_version != kPluginLockfileSchemaVersion) {
    return fail("plugin_lockfile_schema_version_invalid");
  }
  if (lockfile.plugins.size() > kPluginLockfileRecordLimit) {
    return fail("plugin_lockfile_record_limit_exceeded");
  }
  for (const auto& [id, record] : lockfile.plugins) {
    const bj::value* plugin_id = record.if_contains("pluginId");
    // The comparison is exact, with no trimming: a record whose "pluginId" is "a " does not match
    // the key "a".
    const bool identity = !is_blank(id) && plugin_id != nullptr &&
                          plugin_id->is_string() && plugin_id->get_string() == id;
    // A record built in memory without a version is a fresh one, which is version 1.
    const bj::value* version = record.if_contains("schemaVersion");
    const bool version_ok =
        version == nullptr || (version->is_number() && version->to_number<double>() == 1.0);
    if (!identity || !version_ok) return fail("plugin_lockfile_record_identity_invalid");
  }
  // Evidence stands only beside the record it speaks for.
  for (const auto& [id, evidence] : lockfile.hub_release_evidence) {
    // A change that removes a plugin must remove its evidence too, or the whole update is refused
    // here.
    if (evidence.plugin_id != id || !lockfile.plugins.contains(id)) {
      return fail("plugin_lockfile_record_identity_invalid");
    }
  }
  return ok();
}

// This does not validate the lockfile; update_plugin_lockfile_status does so before calling it.
// Other callers must hold the lockfile's locks and validate for themselves.
Status save_strict_plugin_lockfile(const fs::path& path, const StrictPluginLockfile& lockfile) {
  // A lockfile that is a link is refused before anything is written.
  NUVRA_TRY_LET(std::optional<platform::FileHandle> existing,
                nr::open_plugin_lockfile_target(path));
  // The file was opened only for the link check, so the handle is given up before the file is
  // replaced.
  existing.reset();
  Result<std::string> text = serialize_strict_plugin_lockfile(lockfile);
  if (!text) return fail("serialize plugin lockfile failed: {}", text.error().text());
  // This is the same inclusive limit the read uses, so a text that was written can be read back.
  if (text->size() > kPluginLockfileByteLimit) return fail("plugin_lockfile_too_large");
  return nr::publish_plugin_lockfile(path, *text);
}

// Read, change, validation and save share one hold of the locks, so no other writer can slip in
// between. Each step returns on failure before the save is reached.
Status update_plugin_lockfile_status(const std::function<Status(StrictPluginLockfile&)>& change) {
  return nr::with_plugin_lockfile_lock_status([&](const fs::path& path) -> Status {
    NUVRA_TRY_LET(StrictPluginLockfile lockfile, read_strict_plugin_lockfile(path));
    NUVRA_TRY(change(lockfile));
    NUVRA_TRY(validate_strict_plugin_lockfile(lockfile));
    return save_strict_plugin_lockfile(path, lockfile);
  });
}

void install_plugin_store_readers() {
  nr::install_plugin_capability_deactivation(
      {[](const fs::path& lockfile, std::string_view plugin_id,
          std::string_view capability) -> Result<std::string> {
         NUVRA_TRY_LET(bj::object record, deactivate_plugin_runtime_capability_locked(
                                              plugin_id, capability, lockfile));
         // The record leaves as JSON text, and the second callback parses it back into an object
         // before auditing it.
         return bj::serialize(record);
       },
       [](std::string_view record) -> Status {
         boost::system::error_code ec;
         bj::value parsed = bj::parse(record, ec);
         if (ec || !parsed.is_object()) return fail("plugin record unreadable after deactivation");
         return audit_plugin_lifecycle(parsed.get_object(), "plugin.capability.deactivated");
       }});
  mcp::install_plugin_lockfile_reader([]() -> Result<std::map<std::string, mcp::McpPluginRecord>> {
    NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
    std::map<std::string, mcp::McpPluginRecord> out;
    for (const auto& [id, record] : lockfile.plugins) {
      mcp::McpPluginRecord plugin{
          id, std::string(text_member(record, "lifecycleState").value_or("")), {}};
      // A missing or differently typed list leaves the plugin with no capabilities instead of
      // failing the whole read.
      if (const bj::value* list = record.if_contains("runtimeCapabilities");
          list != nullptr && list->is_array()) {
        for (const bj::value& item : list->get_array()) {
          if (!item.is_object()) continue;
          plugin.runtime_capabilities.push_back(
              {std::string(text_member(item.get_object(), "capabilityId").value_or("")),
               std::string(text_member(item.get_object(), "activationState").value_or(""))});
        }
      }
      out.emplace(id, std::move(plugin));
    }
    return out;
  });
}

Result<StrictPluginLockfile> load_strict_plugin_lockfile() {
  return nr::with_plugin_lockfile_lock<StrictPluginLockfile>(
      [](const fs::path& path) { return read_strict_plugin_lockfile(path); });
}

std::optional<std::uint64_t> whole_number_member(const boost::json::object& object,
                                                 std::string_view key) {
  const boost::json::value* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  boost::system::error_code ec;
  // The conversion reports through the error code instead of throwing. Strings, null, -1 and 2.5
  // all give none, while a stored 2.0 gives 2 because it converts exactly.
  const auto n = v->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

std::string lifecycle_state_type_name(std::string_view state) {
  std::string out;
  bool upper = true;
  // A dash is dropped and marks the next character for upper case. For "installed-disabled" the
  // flag starts set, giving "I", then "nstalled"; the dash sets it again, giving "D" and
  // "isabled".
  for (const char c : state) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace nuvra::domain::plugins
