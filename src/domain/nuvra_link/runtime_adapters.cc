// Runtime adapter options and their choice.
#include "domain/nuvra_link/runtime_adapters.h"

#include <fmt/core.h>

#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

std::optional<std::string> trimmed_present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

MobileRuntimeAdapterOption project_runtime_adapter(const RuntimeAdapterRow& row,
                                                   const std::vector<DetectedAdapter>& detected) {
  const DetectedAdapter* match = nullptr;
  for (const DetectedAdapter& entry : detected) {
    if (entry.runtime_family == row.runtime_family &&
        entry.runtime_backend == row.runtime_backend) {
      match = &entry;
      break;
    }
  }
  if (match == nullptr) {
    for (const DetectedAdapter& entry : detected) {
      if (entry.adapter_type == row.adapter_type) {
        match = &entry;
        break;
      }
    }
  }
  const bool gateway = row.adapter_type == "openclaw_gateway";
  MobileRuntimeAdapterOption option;
  option.source_id = std::string(row.source_id);
  option.adapter_type = std::string(row.adapter_type);
  option.runtime_family = std::string(row.runtime_family);
  option.runtime_backend = std::string(row.runtime_backend);
  option.label = std::string(row.label);
  option.status = gateway || (match != nullptr && match->installed && match->enabled)
                      ? "ready"
                      : "notInstalled";
  option.supports_streaming = match != nullptr ? match->supports_streaming : gateway;
  option.recommended = row.is_default;
  return option;
}

std::vector<MobileRuntimeAdapterOption> mobile_runtime_adapter_options(
    const std::vector<DetectedAdapter>& detected) {
  std::vector<MobileRuntimeAdapterOption> out;
  for (const RuntimeAdapterRow& row : runtime_adapter_table()) {
    out.push_back(project_runtime_adapter(row, detected));
  }
  return out;
}

const MobileRuntimeAdapterOption* default_runtime_adapter(
    const std::vector<MobileRuntimeAdapterOption>& options) {
  for (const auto& option : options) {
    if (option.recommended && option.status == "ready") return &option;
  }
  for (const auto& option : options) {
    if (option.status == "ready") return &option;
  }
  return nullptr;
}

Result<MobileRuntimeAdapterOption> select_mobile_runtime_adapter(
    const std::vector<MobileRuntimeAdapterOption>& options,
    const std::optional<MobileRuntimeAdapterSelection>& selection) {
  if (selection) {
    const auto source = normalize_adapter_id(selection->source_id);
    const auto type = trimmed_present(selection->adapter_type);
    const auto family = trimmed_present(selection->runtime_family);
    const auto backend = trimmed_present(selection->runtime_backend);
    for (const auto& option : options) {
      const bool matches = (source && *source == option.source_id) ||
                           (type && *type == option.adapter_type) ||
                           (family && backend && *family == option.runtime_family &&
                            *backend == option.runtime_backend);
      if (!matches) continue;
      if (option.status == "ready") return option;
      return fail("{} is not ready on this desktop. Choose another runtime adapter.", option.label);
    }
  }
  if (const auto* chosen = default_runtime_adapter(options)) return *chosen;
  return fail("No runtime adapter is ready on this desktop.");
}

}  // namespace nuvra::domain::nuvra_link
