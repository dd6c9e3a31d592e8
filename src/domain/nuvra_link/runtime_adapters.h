// The desktop's runtime adapters as the phone sees them: the fixed table against what the
// desktop detected, and the choice of one for a phone's request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

// What this code reads of one detected command-line adapter.
struct DetectedAdapter {
  std::string adapter_type;
  std::string runtime_family;
  std::string runtime_backend;
  bool installed = false;
  bool enabled = false;
  bool auth_required = false;
  bool supports_streaming = false;
};

struct MobileRuntimeAdapterOption {
  std::string source_id;
  std::string adapter_type;
  std::string runtime_family;
  std::string runtime_backend;
  std::string label;
  std::string status;
  bool supports_streaming = false;
  bool recommended = false;
  friend bool operator==(const MobileRuntimeAdapterOption&,
                         const MobileRuntimeAdapterOption&) = default;
};
NUVRA_RECORD(MobileRuntimeAdapterOption, "MobileRuntimeAdapterOption",
             field("sourceId", &T::source_id), field("adapterType", &T::adapter_type),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("label", &T::label),
             field("status", &T::status), field("supportsStreaming", &T::supports_streaming),
             field("recommended", &T::recommended));

MobileRuntimeAdapterOption project_runtime_adapter(const RuntimeAdapterRow& row,
                                                   const std::vector<DetectedAdapter>& detected);
// The six options in table order.
std::vector<MobileRuntimeAdapterOption> mobile_runtime_adapter_options(
    const std::vector<DetectedAdapter>& detected);
// The first recommended ready option, else the first ready one.
const MobileRuntimeAdapterOption* default_runtime_adapter(
    const std::vector<MobileRuntimeAdapterOption>& options);
Result<MobileRuntimeAdapterOption> select_mobile_runtime_adapter(
    const std::vector<MobileRuntimeAdapterOption>& options,
    const std::optional<MobileRuntimeAdapterSelection>& selection);

}  // namespace nuvra::domain::nuvra_link
