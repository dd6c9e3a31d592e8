// Completion verification words.
#include "domain/workflow_capabilities/completion_verification.h"

#include <algorithm>
#include <initializer_list>

namespace nuvra::domain::workflow_capabilities {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, text) != names.end();
}

}  // namespace

bool is_known_verification_method(std::string_view method) {
  return one_of(method, {"none", "provider_receipt", "read_after_write", "browser_readback",
                         "response_contract", "artifact_validation"});
}

bool is_known_verification_status(std::string_view status) {
  return one_of(status, {"pending", "confirmed", "mismatch", "unverifiable"});
}

bool is_consistent_verification(std::string_view outcome, std::string_view status) {
  if (outcome == "failed") return status == "unverifiable" || status == "mismatch";
  if (outcome == "blocked") return status == "unverifiable";
  if (outcome == "confirmed") return status == "confirmed";
  if (outcome == "uncertain") return status == "unverifiable" || status == "pending";
  if (outcome == "accepted_pending") return status == "pending";
  return false;
}

}  // namespace nuvra::domain::workflow_capabilities
