// The report of what a redaction removed from a tool's output or a stored text: the number of
// replacements and how many of them were private keys.
#pragma once

#include <cstdint>

#include "utils/record.h"

namespace nuvra {

struct ToolOutputRedactionReport {
  std::uint64_t text_redactions = 0;
  std::uint64_t blocked_secret_hits = 0;
  friend bool operator==(const ToolOutputRedactionReport&,
                         const ToolOutputRedactionReport&) = default;
};
NUVRA_RECORD(ToolOutputRedactionReport, "ToolOutputRedactionReport",
             field("textRedactions", &T::text_redactions),
             field("blockedSecretHits", &T::blocked_secret_hits))

}  // namespace nuvra
