// The words completion signals and completion evidence share about how a completion was
// verified: the method names, the status names, and which outcome goes with which status.
// Exact comparisons, case included, no trimming.
#pragma once

#include <string_view>

namespace nuvra::domain::workflow_capabilities {

bool is_known_verification_method(std::string_view method);
bool is_known_verification_status(std::string_view status);
// "failed": unverifiable or mismatch; "blocked": unverifiable; "confirmed": confirmed;
// "uncertain": unverifiable or pending; "accepted_pending": pending; nothing else.
bool is_consistent_verification(std::string_view outcome, std::string_view status);

}  // namespace nuvra::domain::workflow_capabilities
