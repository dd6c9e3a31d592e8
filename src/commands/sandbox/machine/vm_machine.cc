// Sandbox machine bounds, readiness and creation.
#include "commands/sandbox/machine/vm_machine.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "platform/host_resources.h"
#include "platform/volume_info.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kMachineId = "my-computer";

std::optional<json::value> read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto value = json::parse(text.str(), ec);
  if (ec) return std::nullopt;
  return value;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::expected<void, std::string> create_machine_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::directory) return {};
  if (status.type() != fs::file_type::not_found)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (!fs::create_directory(folder, ec) && ec)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

std::expected<void, std::string> check_store_volume(const fs::path& folder) {
  const auto facts = platform::volume_info().facts(folder);
  if (!facts || !facts->local || facts->read_only)
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  const std::string name = ascii_lowercase(facts->file_system_name);
  if (name != "ntfs" && name != "refs")
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  return {};
}

}  // namespace

VmPerformanceBounds vm_performance_for_host(std::uint64_t l, std::uint64_t m) {
  if (l == 0 || m == 0) l = m = 0;
  VmPerformanceBounds b;
  b.cpu_max = l < 2 ? 0 : std::min<std::uint64_t>(64, l - 2);
  b.memory_mib_max =
      m < 6'442'450'944ull ? 0 : std::min<std::uint64_t>(32768, m / 1'048'576 - 6144);
  const std::uint64_t p = l < 6 ? 2 : l / 2;
  b.auto_cpu_count = std::min({std::uint64_t{4}, b.cpu_max, p});
  std::uint64_t h = m / 2'097'152;
  if (h < 4097) h = 4096;
  b.auto_memory_mib = std::min({std::uint64_t{8192}, b.memory_mib_max, h});
  return b;
}

VmPerformanceBounds recommended_vm_performance() {
  const auto memory = platform::total_physical_memory_bytes();
  return vm_performance_for_host(platform::active_processor_count(), memory ? *memory : 0);
}

fs::path sandbox_machine_dir(const fs::path& storage_root) {
  return storage_root / "runtime" / "sandbox-vm" / "machines" / std::string(kMachineId);
}

std::optional<std::string> installed_desktop_component(const fs::path& storage_root) {
  const auto images = read_sandbox_store_images(storage_root / "runtime" / "sandbox-vm" /
                                                "desktop" / "runtime" / "sandbox-vm");
  if (!images || images->empty()) return std::nullopt;
  return images->front().id;
}

MachineStatus machine_store_status(const fs::path& storage_root) {
  const fs::path dir = sandbox_machine_dir(storage_root);
  MachineStatus out;
  out.performance = recommended_vm_performance();
  auto record = read_json_file(dir / "machine.json");
  out.exists = record.has_value();
  out.record = record ? *record : json::value(nullptr);
  out.system_disk_bytes = size_or_zero(dir / "system.vhdx");
  out.home_disk_bytes = size_or_zero(dir / "home.vhdx");
  if (record && record->is_object()) {
    const auto* image = record->get_object().if_contains("imageIdentity");
    const auto installed = installed_desktop_component(storage_root);
    out.image_changed =
        installed && image && image->is_string() && image->get_string() != *installed;
  }
  return out;
}

std::expected<std::string, std::string> check_machine_ready(const fs::path& storage_root) {
  if (!installed_desktop_component(storage_root))
    return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const auto status = machine_store_status(storage_root);
  if (!status.exists) return std::unexpected(std::string("sandbox_machine_missing"));
  if (status.image_changed) return std::unexpected(std::string("sandbox_machine_image_changed"));
  return std::string(kMachineId);
}

std::expected<void, std::string> ensure_machine_stopped(const fs::path& storage_root) {
  if (auto ready = check_machine_ready(storage_root); !ready) return std::unexpected(ready.error());
  const auto status = machine_store_status(storage_root);
  const auto* state =
      status.record.is_object() ? status.record.get_object().if_contains("state") : nullptr;
  if (state && state->is_string() && state->get_string() == "running")
    return std::unexpected(std::string("sandbox_machine_running"));
  return {};
}

std::expected<MachineStatus, std::string> create_sandbox_machine(const fs::path& storage_root) {
  const auto component = installed_desktop_component(storage_root);
  if (!component) return std::unexpected(std::string("sandbox_desktop_not_installed"));
  const fs::path machine = sandbox_machine_dir(storage_root);
  const fs::path machines = machine.parent_path();
  const fs::path store = machines.parent_path();
  if (machine.empty() || machines.empty() || store.empty())
    return std::unexpected(std::string("sandbox_machine_unavailable"));
  if (auto v = check_store_volume(store); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machines); !made) return std::unexpected(made.error());
  if (auto v = check_store_volume(machines); !v) return std::unexpected(v.error());
  if (auto made = create_machine_folder(machine); !made) return std::unexpected(made.error());
  std::error_code ec;
  if (fs::exists(machine / "machine.json", ec))
    return std::unexpected(std::string("sandbox_machine_exists"));
  if (ec) return std::unexpected(ec.message());
  for (const char* disk : {"system.vhdx", "home.vhdx"}) {
    if (fs::exists(machine / disk, ec))
      return std::unexpected(std::string("sandbox_machine_unavailable"));
    if (ec) return std::unexpected(ec.message());
  }
  for (const char* disk : {"system.vhdx", "home.vhdx"})
    if (auto made = create_machine_folder(machine / (std::string(".prepare-") + disk)); !made)
      return std::unexpected(made.error());
  const json::object record{{"id", kMachineId},           {"displayName", "My Linux computer"},
                            {"createdAt", now_rfc3339()}, {"imageIdentity", *component},
                            {"state", "stopped"},         {"snapshots", json::array{}}};
  if (auto written = storage::write_file_atomic(machine / "machine.json", json::serialize(record));
      !written)
    return std::unexpected("sandbox_machine_unavailable: " + written.error().text());
  storage::AuditEventInput event;
  event.tenant_id = "local";
  event.actor_type = "user";
  event.actor_id = "local";
  event.event_type = "sandbox.machine.created";
  event.scope_kind = "sandbox_machine";
  event.scope_id = std::string(kMachineId);
  event.severity = "info";
  event.message = "Created My Linux computer.";
  event.details = json::object{{"machine", record}};
  event.occurred_at = now_rfc3339();
  // The machine exists once its record is written; a lost audit row does not undo it.
  (void)storage::record_audit_event(event);
  return machine_store_status(storage_root);
}

std::optional<std::string> read_marker_version(const fs::path& path) {
  const auto value = read_json_file(path);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* version = value->get_object().if_contains("version");
  if (!version || !version->is_string()) return std::nullopt;
  const auto trimmed = trim(std::string_view(version->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nuvra::commands::sandbox
