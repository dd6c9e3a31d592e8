/*
 * Translates one status word into the vocabularies of the run, its instance, its review and its
 * Inbox task. A workflow status is first reduced to a run status, and the other functions start
 * from that word. They are pure functions without shared state, and the status mappings end in a
 * default, so an unknown word reads as still in progress.
 */
#include "commands/opc_templates/run_settlement.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

// The comparisons below use lower-case literals, so " Success " must become "success" before it
// can match.
std::string folded(std::string_view s) { return ascii_lowercase(trim(s)); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

std::string map_workflow_status_to_run_status(std::string_view workflow_status) {
  const std::string s = folded(workflow_status);
  if (one_of(s, {"done", "completed", "success"})) return "completed";
  // A partial success counts as failed, so it never reaches the "approved" review of a completed
  // run.
  if (one_of(s, {"error", "errored", "failed", "partial_success"})) return "failed";
  if (one_of(s, {"paused", "waiting_approval"})) return "waiting_approval";
  if (one_of(s, {"queued", "pending"})) return "queued";
  if (one_of(s, {"canceled", "cancelled"})) return "cancelled";
  if (s == "blocked") return "blocked";
  if (s == "reconcile_required") return "reconcile_required";
  return "running";
}

// Has fewer words than the run: "cancelled" becomes "failed", and "queued" falls through to
// "running".
std::string map_run_status_to_instance_status(std::string_view s) {
  if (s == "completed") return "completed";
  if (one_of(s, {"failed", "cancelled"})) return "failed";
  if (one_of(s, {"blocked", "reconcile_required"})) return "blocked";
  if (s == "waiting_approval") return "waiting_approval";
  return "running";
}

boost::json::object build_run_review(const std::optional<boost::json::value>& previous,
                                     std::string_view s) {
  // Starting from the old object keeps its other members; only "status" is rewritten.
  boost::json::object review =
      previous && previous->is_object() ? previous->as_object() : boost::json::object();
  // A decision wins over the run's state: with "rejected" stored, a run that is now "completed"
  // still returns "rejected".
  if (const boost::json::value* decided = review.if_contains("status");
      decided && decided->is_string() &&
      (decided->as_string() == "approved" || decided->as_string() == "rejected")) {
    return review;
  }
  std::string_view status = "running";
  if (s == "completed") status = "approved";
  else if (one_of(s, {"failed", "queued", "blocked", "cancelled", "reconcile_required"})) status = s;
  else if (s == "waiting_approval") status = "pending";
  review["status"] = status;
  return review;
}

// Accepts both spellings of cancelled but returns "canceled", the Inbox form. "queued" and
// "running" both become "in_progress".
std::string map_run_status_to_inbox_status(std::string_view status) {
  const std::string s = folded(status);
  if (one_of(s, {"completed", "success"})) return "done";
  if (s == "failed") return "failed";
  if (one_of(s, {"blocked", "reconcile_required"})) return "blocked";
  if (one_of(s, {"canceled", "cancelled"})) return "canceled";
  if (s == "waiting_approval") return "waiting_approval";
  return "in_progress";
}

std::optional<std::string> inbox_failure_detail(std::string_view run_status,
                                                const std::optional<std::string>& error_summary) {
  // Going through the Inbox status makes "reconcile_required" count as blocked, so its error
  // summary is shown, while a cancelled run yields none.
  const std::string inbox = map_run_status_to_inbox_status(run_status);
  if ((inbox != "blocked" && inbox != "failed") || !error_summary || is_blank(*error_summary)) {
    return std::nullopt;
  }
  return std::string(trim(*error_summary));
}

}  // namespace nuvra::commands::opc_templates
