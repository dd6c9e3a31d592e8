// Plugin lockfile read, validation and write.
#include "domain/plugins/plugin_lockfile_store.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/runtime_effects.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nr = runtime::nuvra_runtime;

Result<StrictPluginLockfile> parse_lockfile(const std::string& text) {
  // The streaming read refuses repeated ids, which a tree parse would fold into one.
  if (auto ids = nr::plugin_lockfile_record_ids(text); !ids) {
    if (ids.error().text() == "too many plugin records") {
      return fail("plugin_lockfile_record_limit_exceeded");
    }
    return fail("parse plugin lockfile failed: {}", ids.error().text());
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail("parse plugin lockfile failed: {}", parsed.error().text());
  if (!parsed->is_object())
    return fail("parse plugin lockfile failed: the lockfile is not an object");
  const bj::object& root = parsed->get_object();
  StrictPluginLockfile lockfile;
  for (const auto& entry : root) {
    if (entry.key() != "schemaVersion" && entry.key() != "plugins") {
      return fail(
          "parse plugin lockfile failed: unknown field `{}`, expected `schemaVersion` or "
          "`plugins`",
          std::string(entry.key()));
    }
  }
  const bj::value* version = root.if_contains("schemaVersion");
  if (version == nullptr)
    return fail("parse plugin lockfile failed: missing field `schemaVersion`");
  if (version->is_uint64()) {
    lockfile.schema_version = version->get_uint64();
  } else if (version->is_int64() && version->get_int64() >= 0) {
    lockfile.schema_version = static_cast<std::uint64_t>(version->get_int64());
  } else {
    return fail("parse plugin lockfile failed: schemaVersion is not a whole number");
  }
  if (const bj::value* plugins = root.if_contains("plugins"); plugins != nullptr) {
    if (!plugins->is_object()) return fail("parse plugin lockfile failed: plugins is not a map");
    for (const auto& entry : plugins->get_object()) {
      if (!entry.value().is_object()) {
        return fail("parse plugin lockfile failed: plugin {} is not a record",
                    std::string(entry.key()));
      }
      lockfile.plugins.emplace(std::string(entry.key()), entry.value().get_object());
    }
  }
  return lockfile;
}

}  // namespace

std::optional<std::string_view> text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

const bj::array& list_member(const bj::object& object, std::string_view key) {
  static const bj::array kEmpty;
  const bj::value* v = object.if_contains(key);
  return v != nullptr && v->is_array() ? v->get_array() : kEmpty;
}

std::string text_member_or_empty(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return "";
  return std::string(text_member(value.get_object(), key).value_or(""));
}

Result<StrictPluginLockfile> read_strict_plugin_lockfile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return StrictPluginLockfile{};
    return fail("read plugin lockfile failed: {}", ec.message());
  }
  if (size > kPluginLockfileByteLimit) return fail("plugin_lockfile_too_large");
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("read plugin lockfile failed: {}", text.error().text());
  if (!*text) return StrictPluginLockfile{};
  if ((*text)->size() > kPluginLockfileByteLimit) return fail("plugin_lockfile_too_large");
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, parse_lockfile(**text));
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
    if (plugin_id == nullptr || !plugin_id->is_string() || plugin_id->get_string() != id) {
      return fail("plugin_lockfile_record_identity_invalid");
    }
  }
  return ok();
}

Status save_strict_plugin_lockfile(const fs::path& path, const StrictPluginLockfile& lockfile) {
  std::string text;
  try {
    // The document's own keys in their record order; the plugins map in byte order of its ids.
    json::Writer writer(text, json::Style::kPretty);
    writer.begin_object();
    writer.key("schemaVersion");
    writer.uint64(lockfile.schema_version);
    writer.key("plugins");
    writer.begin_object();
    for (const auto& [id, record] : lockfile.plugins) {
      writer.key(id);
      writer.value(record);
    }
    writer.end_object();
    writer.end_object();
  } catch (const std::exception& e) {
    return fail("serialize plugin lockfile failed: {}", e.what());
  }
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  Status written = storage::write_file_atomic_stepwise(path, text, step);
  if (written) return ok();
  switch (step) {
    case storage::AtomicWriteStep::kCreateTemporary:
      return fail("create plugin lockfile temporary failed: {}", written.error().text());
    case storage::AtomicWriteStep::kWriteTemporary:
      return fail("write plugin lockfile temporary failed: {}", written.error().text());
    case storage::AtomicWriteStep::kCommit:
      break;
  }
  return fail("replace plugin lockfile failed: {}", written.error().text());
}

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
         NUVRA_TRY_LET(bj::object record,
                       deactivate_runtime_capability_in_lockfile(plugin_id, capability, lockfile));
         return bj::serialize(record);
       },
       [](std::string_view plugin_id, std::string_view capability) -> Status {
         bj::object fields{{"pluginId", plugin_id}, {"capabilityId", capability}};
         fields["redaction"] = plugin_redaction_flags();
         return append_plugin_audit_event(
             "plugin.capability.deactivated",
             fmt::format("Plugin capability deactivated: {} {}.", plugin_id, capability), false,
             std::move(fields));
       }});
  mcp::install_plugin_lockfile_reader([]() -> Result<std::map<std::string, mcp::McpPluginRecord>> {
    NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
    std::map<std::string, mcp::McpPluginRecord> out;
    for (const auto& [id, record] : lockfile.plugins) {
      mcp::McpPluginRecord plugin{
          id, std::string(text_member(record, "lifecycleState").value_or("")), {}};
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
  const auto n = v->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

std::string lifecycle_state_type_name(std::string_view state) {
  std::string out;
  bool upper = true;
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
