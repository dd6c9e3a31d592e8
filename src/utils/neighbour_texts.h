// Fixed texts several features share: the event type a capability run change is journalled
// under, and the error texts of two storage steps (a founder application case read back after
// its save, and the project manifest repair refused in read-only mode).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace nuvra {

// The given type; else "run.queued", "run.started", "run.succeeded", "run.failed" or
// "run.cancelled" by status, "run.updated" for any other.
std::string capability_run_event_type(const std::optional<std::string>& event_type,
                                      std::string_view status);

template <class T>
Result<T> require_saved_founder_case(std::optional<T> read_back) {
  if (!read_back) return fail("saved founder application case was not readable");
  return std::move(*read_back);
}

// Every refusal of the read-only guard, whatever its text, is "project_manifest_repair_read_only".
Status read_only_repair_refusal(Status guard);

}  // namespace nuvra
