/*
 * Turns a request typed into the quick-entry bar into one queued job for a resident role. The
 * input is checked in a fixed order, and the first failure decides the error: read-only mode,
 * request id, role, attached page, text, total length. Only after that is a job enqueued, so a
 * refused request leaves nothing in the queue. The role lookup also supplies the label returned as
 * the display name.
 */
#include "commands/quick_entry/send_to_assistant.h"

#include <boost/json.hpp>

#include "domain/browser_extension/page_snapshots.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/residents.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;
namespace pa = domain::personal_agents;

constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxRequestChars = 4000;

// The first of the role's display name and title that says something, trimmed.
std::optional<std::string> role_label(const bj::object& role) {
  // Key order is preference order: a blank displayName with the title "Analyst" gives "Analyst".
  for (std::string_view key : {"displayName", "title"}) {
    const bj::value* v = role.if_contains(key);
    if (v && v->is_string() && !is_blank(v->get_string())) return std::string(trim(v->get_string()));
  }
  return std::nullopt;
}

// The label of the first resident role with that id and a label; nothing for an unknown id,
// another kind or a role without a label.
Result<std::optional<std::string>> find_resident(std::string_view role_id) {
  NUVRA_TRY_LET(bj::value roster, pa::list_resident_roles());
  // A roster that isn't an array counts as holding no residents, while a failed listing is passed
  // on as its own error.
  if (!roster.is_array()) return std::optional<std::string>();
  for (const bj::value& entry : roster.get_array()) {
    const bj::object* o = entry.if_object();
    if (!o) continue;
    const bj::value* id = o->if_contains("roleId");
    const bj::value* kind = o->if_contains("kind");
    // Comparing whole JSON values means a roleId or kind that isn't a string is simply unequal,
    // with no type check needed first.
    if (!id || *id != bj::value(role_id) || !kind || *kind != bj::value("resident")) continue;
    if (std::optional<std::string> label = role_label(*o)) return label;
  }
  return std::optional<std::string>();
}

// The attached page after a blank line: its title and address, or the address alone.
std::string page_block(const domain::browser_extension::SnapshotRecord& snapshot) {
  if (snapshot.title && !is_blank(*snapshot.title)) {
    return "\n\n" + std::string(trim(*snapshot.title)) + " — " + snapshot.url;
  }
  return "\n\n" + snapshot.url;
}

}  // namespace

Result<QuickEntrySendToAssistantResult> send_quick_entry_to_assistant(
    const QuickEntrySendToAssistantInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.send_to_assistant"));
  const std::string request_id(trim(input.client_request_id));
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) {
    return fail("quick_entry_assistant_invalid_input");
  }
  const std::string role_id(trim(input.role_id));
  NUVRA_TRY_LET(std::optional<std::string> label, find_resident(role_id));
  // An empty role id gets the same answer as an unknown one.
  if (role_id.empty() || !label) return fail("quick_entry_assistant_unknown");
  std::string page;
  if (input.browser_snapshot_id && !is_blank(*input.browser_snapshot_id)) {
    auto latest = domain::browser_extension::get_latest_browser_extension_snapshot();
    // A page that is no longer the latest is refused, so the job never carries a different page
    // from the one attached.
    if (!latest || latest->artifact_id != trim(*input.browser_snapshot_id)) {
      return fail("quick_entry_assistant_page_not_latest");
    }
    page = page_block(*latest);
  }
  const std::string text(trim(input.text));
  // Checked before the page is added, so an attached page alone can't make a request.
  if (text.empty()) return fail("quick_entry_assistant_empty_request");
  const std::string request = text + page;
  // The page block counts too: 3990 characters of text and a 20-character address after two
  // newlines make 4012, which is refused.
  if (char_count(request) > kMaxRequestChars) return fail("quick_entry_assistant_request_too_long");
  // The key is built from the trimmed id, so "abc" and " abc " both give "work_bar:abc" and count
  // as the same request.
  NUVRA_TRY_LET(pa::PersonalAgentJob job,
                pa::enqueue_personal_agent_job(
                    pa::PersonalAgentJobRequest{.role_id = role_id,
                                                .source = "work_bar",
                                                .source_ref = std::nullopt,
                                                .idempotency_key = "work_bar:" + request_id,
                                                .request_text = request,
                                                .inbox_task_id = std::nullopt}));
  return QuickEntrySendToAssistantResult{
      .job_id = job.id, .role_id = role_id, .display_name = std::move(*label)};
}

}  // namespace nuvra::commands::quick_entry
