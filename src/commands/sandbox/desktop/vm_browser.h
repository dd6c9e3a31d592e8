// One browser capability run in the browser of a sandbox desktop: admitted to the extension
// bridge for the VM browser and awaited; a screenshot comes back as a file on the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct VmBrowserInvokeInput {
  std::string capability_id;
  boost::json::value input;
  std::optional<std::string> url;
  std::optional<std::uint64_t> tab_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> run_id;
};
NUVRA_RECORD(VmBrowserInvokeInput, "VmBrowserInvokeInput", field("capabilityId", &T::capability_id),
             field("input", &T::input).defaulted(), field("url", &T::url),
             field("tabId", &T::tab_id), field("timeoutMs", &T::timeout_ms),
             field("runId", &T::run_id), optional_tail())

// The outcome object: {"ok": true, "result"}, {"ok": false, "status", "error"} or a time-out;
// refusals before the admission are errors.
Result<boost::json::value> invoke_vm_browser_capability(const VmBrowserInvokeInput& input);

}  // namespace nuvra::commands::sandbox
