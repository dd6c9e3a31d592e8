// The companion summary, brief and deliverable routes.
#include "commands/nuvra_link/companion_views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/dashboard/workqueue.h"
#include "commands/nuvra_link/link_v2_server.h"
#include "commands/nuvra_link/mobile_companion.h"
#include "domain/company/company_service.h"
#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace link = domain::nuvra_link;
namespace company = domain::company;

namespace {

// These limits cut only the lists sent to the phone. The counts beside them come from the full
// sources, so 10 deliverables give a list of 8 and a count of 10.
constexpr std::size_t kRunningShown = 6;
constexpr std::size_t kDeliverablesShown = 8;
constexpr std::size_t kScheduledShown = 6;
// Longest deliverable id accepted, in bytes: 200 passes on to the lookup, 201 is answered with
// 400.
constexpr std::size_t kReferenceLimit = 200;

// Counts saturate instead of growing past 65535, the largest value 16 bits hold: 70000 entries are
// reported as 65535.
std::uint64_t capped_count(std::size_t n) { return std::min<std::size_t>(n, 65535); }

// The value at a JSON pointer, null when any step is missing.
bj::value member_at(const bj::value& from, std::string_view pointer) {
  // The overload with an error code reports a missing step through a null pointer instead of
  // throwing, so ec itself needs no look. The result is a copy, and an absent key cannot be told
  // from an explicit null.
  boost::system::error_code ec;
  const bj::value* found = from.find_pointer(pointer, ec);
  return found != nullptr ? *found : bj::value(nullptr);
}

// An unset field is sent as null rather than left out, so the key is present in the answer either
// way.
bj::value text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

link::MobileLinkResponse status_only(std::uint16_t http, std::string_view status) {
  return link::mobile_json_response(http, bj::object{{"status", status}});
}

// A non-regular or oversized file is a successful result with a flag set and no bytes, not an
// error. Callers must look at both flags before using bytes, since an empty file also has none.
struct BoundedRead {
  bool regular = true;
  bool too_large = false;
  std::string bytes;
};

// Type, size and bytes all come from one handle, so a file swapped for another (or for a
// link) between the look and the read is never what gets read.
Result<BoundedRead> read_bounded(const fs::path& path, std::uintmax_t limit, bool follow_links) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, which would hang before
  // the type check below is reached. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // O_NOFOLLOW concerns the last path component: a link there makes the open fail, while links
  // among the parent folders are still followed.
  if (!follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail("Failed to open '{}': {}", path.string(), std::strerror(errno));
  // Closes the descriptor on each return below, the early refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail("Failed to read metadata of '{}': {}", path.string(), std::strerror(errno));
  }
  BoundedRead out;
  // A folder can be opened read-only without an error, so it is turned away here and not by the
  // open above.
  if (!S_ISREG(st.st_mode)) {
    out.regular = false;
    return out;
  }
  // A size equal to the limit is accepted: with the text limit, 131072 bytes pass and 131073 are
  // refused. Checking first spares reading a file already known to be too large.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    out.too_large = true;
    return out;
  }
  // Reading in chunks with a check after each one means a growing file can push bytes past the
  // limit by no more than one chunk of 65536.
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal arriving before any data was read is not a failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to read '{}': {}", path.string(), std::strerror(errno));
    if (n == 0) break;
    out.bytes.append(chunk.data(), static_cast<std::size_t>(n));
    // A file that grew past its limit after the look is refused like a large one.
    if (out.bytes.size() > limit) {
      out.too_large = true;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

// One row per accepted extension, written in lower case without the dot because the lookup
// compares it exactly with the lowered extension. The limit applies to the file's raw bytes, not
// to the encoded content.
struct PreviewKind {
  std::string_view extension;
  std::string_view kind;
  std::string_view mime;
  std::uintmax_t limit;
};

// An image at its limit of 1048576 bytes grows to 1398104 characters once base64 encoded. The mime
// column is used only for images; text goes out as it is.
constexpr PreviewKind kPreviewKinds[] = {
    {"md", "text", "text/plain", kMobileTextPreviewLimit},
    {"txt", "text", "text/plain", kMobileTextPreviewLimit},
    {"csv", "text", "text/plain", kMobileTextPreviewLimit},
    {"json", "text", "text/plain", kMobileTextPreviewLimit},
    {"png", "image", "image/png", kMobileImagePreviewLimit},
    {"jpg", "image", "image/jpeg", kMobileImagePreviewLimit},
    {"jpeg", "image", "image/jpeg", kMobileImagePreviewLimit},
    {"webp", "image", "image/webp", kMobileImagePreviewLimit},
};

}  // namespace

// Copies chosen fields under flat names. Once there is a scope the set of keys is fixed, and
// whatever the snapshot lacks arrives as null.
bj::object summarize_personal_agent(const bj::value& snapshot) {
  const bj::value scope = member_at(snapshot, "/scope");
  if (scope.is_null()) return bj::object{{"status", "notConfigured"}};
  bj::value latest = nullptr;
  const bj::value briefs = member_at(snapshot, "/briefs");
  // The first brief is taken as the latest without sorting, so this relies on the snapshot listing
  // the newest first. A missing, empty or non-array list leaves latestBrief null.
  if (briefs.is_array() && !briefs.as_array().empty()) {
    const bj::value& first = briefs.as_array().front();
    // previewPath is not copied, so the summary does not carry the brief's file path.
    latest = bj::object{{"artifactId", member_at(first, "/artifactId")},
                        {"title", member_at(first, "/title")},
                        {"createdAt", member_at(first, "/createdAt")},
                        {"coverage", member_at(first, "/coverage")}};
  }
  // The coverage here is that of followUp; the one inside latestBrief belongs to that brief, and
  // the two may differ.
  return bj::object{{"status", "ready"},
                    {"title", member_at(scope, "/title")},
                    {"sessionId", member_at(scope, "/sessionId")},
                    {"displayName", member_at(scope, "/displayName")},
                    {"asOf", member_at(snapshot, "/asOf")},
                    {"delegationEnabled", member_at(snapshot, "/delegation/enabled")},
                    {"nextRunAt", member_at(snapshot, "/delegation/nextRunAt")},
                    {"lastCheckStatus", member_at(snapshot, "/lastCheck/status")},
                    {"coverage", member_at(snapshot, "/followUp/coverage")},
                    {"latestBrief", std::move(latest)}};
}

// Every refusal collapses into nullopt, so the caller cannot tell a missing file from an oversized
// or unsupported one. The extension is settled before the file is opened, because it decides which
// limit applies.
std::optional<bj::object> build_mobile_preview(const fs::path& path) {
  const std::string extension = path.extension().string();
  // extension() includes the dot: "README" gives an empty string and "notes." gives just ".", and
  // both are too short to name a kind.
  if (extension.size() < 2 || !is_valid_utf8(extension)) return std::nullopt;
  // Drops the dot and the case, so "notes.MD" is looked up as "md".
  const std::string lowered = ascii_lowercase(std::string_view(extension).substr(1));
  const PreviewKind* kind = nullptr;
  for (const PreviewKind& k : kPreviewKinds) {
    if (k.extension == lowered) kind = &k;
  }
  if (kind == nullptr) return std::nullopt;
  auto read = read_bounded(path, kind->limit, /*follow_links=*/false);
  if (!read || !read->regular || read->too_large) return std::nullopt;
  if (kind->kind == "image") {
    return bj::object{{"kind", "image"},
                      {"content", fmt::format("data:{};base64,{}", kind->mime,
                                              base64_encode(std::string_view(read->bytes)))}};
  }
  // Text ends up in a JSON string, which has to be valid UTF-8, so a file with broken bytes gets
  // no preview instead of a damaged answer.
  if (!is_valid_utf8(read->bytes)) return std::nullopt;
  return bj::object{{"kind", "text"}, {"content", std::move(read->bytes)}};
}

// Takes the sources by value because it sorts the deliverables in place and moves the personal
// agent out. It reads no clock or storage itself; the time comes in as desktop_clock.
bj::object build_companion_summary(CompanionSummarySources sources) {
  bj::array running;
  std::uint64_t running_count = 0;
  for (const auto& lane : sources.board) {
    // The first lane with this stage is used and the loop then stops. Without such a lane the list
    // stays empty and the count 0.
    if (lane.stage != "running") continue;
    // The lane's own total is reported, not the number of items it carries: a total of 9 with 4
    // items gives a count of 9 and a list of 4.
    running_count = capped_count(lane.total);
    for (const auto& item : lane.items) {
      if (running.size() == kRunningShown) break;
      running.push_back(bj::object{{"id", item.id},
                                   {"title", item.title},
                                   {"subtitle", item.summary.value_or("")},
                                   {"status", "running"}});
    }
    break;
  }

  // Newest first by comparing the timestamps as text, which needs them to share one format. The
  // stable sort keeps entries with equal times in their loaded order.
  std::stable_sort(sources.deliverables.begin(), sources.deliverables.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  bj::array deliverables;
  for (const auto& d : sources.deliverables) {
    if (deliverables.size() == kDeliverablesShown) break;
    deliverables.push_back(bj::object{
        {"id", d.id}, {"title", d.title}, {"subtitle", d.summary.value_or("")}, {"kind", d.kind}});
  }

  bj::array approvals;
  // Unlike the other lists, approvals are not cut: each card goes out even when the count beside
  // them is capped.
  for (const auto& card : sources.approvals) {
    approvals.push_back(bj::object{{"id", card.id},
                                   {"title", card.title},
                                   {"subtitle", card.subtitle},
                                   {"urgency", card.risk}});
  }

  bj::array scheduled;
  // These tallies run over the whole task list, not just the tasks that are shown.
  std::size_t active = 0, due = 0, failed = 0;
  for (const auto& task : sources.scheduled_tasks) {
    if (task.status == "active") {
      ++active;
      // A run scheduled exactly at the clock is already due. Both sides are compared as text, so
      // they must share format and offset: against a clock of 10:00:00, 10:00:00 counts and
      // 10:00:01 does not.
      if (task.next_run_at && *task.next_run_at <= sources.desktop_clock) ++due;
    }
    // Counted whatever the task's status, so a paused task whose last run failed is included.
    if (task.last_status && *task.last_status == "failed") ++failed;
    // Skips instead of breaking, because later tasks must still reach the tallies above.
    if (scheduled.size() == kScheduledShown) continue;
    scheduled.push_back(bj::object{{"id", task.id},
                                   {"title", task.title},
                                   {"subtitle", task.description.value_or("")},
                                   {"status", task.status},
                                   {"nextRunAt", text_or_null(task.next_run_at)},
                                   {"lastRunAt", text_or_null(task.last_run_at)},
                                   {"lastStatus", text_or_null(task.last_status)}});
  }

  // The moved deliverables and scheduled are the local JSON arrays; the source vectors are still
  // intact, so their sizes can be read for the counts.
  return bj::object{{"desktopId", sources.identity.desktop_id},
                    {"desktopName", sources.identity.desktop_name},
                    {"desktopClock", sources.desktop_clock},
                    {"running", std::move(running)},
                    {"deliverables", std::move(deliverables)},
                    {"pendingApprovals", std::move(approvals)},
                    {"scheduledTasks", std::move(scheduled)},
                    {"runningCount", running_count},
                    {"deliverableCount", capped_count(sources.deliverables.size())},
                    {"pendingApprovalCount", capped_count(sources.approvals.size())},
                    {"scheduledTaskCount", capped_count(sources.scheduled_tasks.size())},
                    {"scheduledActiveCount", capped_count(active)},
                    {"scheduledDueCount", capped_count(due)},
                    {"scheduledFailedCount", capped_count(failed)},
                    {"personalAgent", std::move(sources.personal_agent)}};
}

link::MobileLinkResponse companion_brief_answer(const Result<bj::value>& snapshot,
                                                std::string_view artifact_id) {
  if (!snapshot) return link::link_failure_answer(snapshot.error().text());
  // member_at returns a copy and brief points into it, so this value has to outlive each use of
  // brief below.
  const bj::value briefs = member_at(*snapshot, "/briefs");
  const bj::value* brief = nullptr;
  if (briefs.is_array()) {
    for (const bj::value& b : briefs.as_array()) {
      const bj::value id = member_at(b, "/artifactId");
      // Ids that are not strings are passed over, and the match is exact, case included.
      if (id.is_string() && id.get_string() == artifact_id) {
        brief = &b;
        break;
      }
    }
  }
  if (brief == nullptr) return status_only(404, "notFound");
  // The brief exists but names no file, which the phone is told apart from an unknown id.
  const bj::value preview = member_at(*brief, "/previewPath");
  if (!preview.is_string()) return status_only(404, "previewUnavailable");
  const fs::path path(std::string(preview.get_string()));
  // Links are followed here, unlike for deliverable previews, but what they lead to must still be
  // a regular file within the limit.
  auto read = read_bounded(path, kMobileTextPreviewLimit, /*follow_links=*/true);
  if (!read) return link::link_failure_answer(read.error().text());
  if (read->too_large) return link::link_failure_answer("Brief preview is too large for mobile.");
  if (!read->regular) {
    return link::link_failure_answer(fmt::format("'{}' is not a file", path.string()));
  }
  if (!is_valid_utf8(read->bytes)) {
    return link::link_failure_answer(
        fmt::format("'{}' does not hold valid UTF-8 text", path.string()));
  }
  return link::mobile_json_response(200, bj::object{{"artifactId", artifact_id},
                                                    {"title", member_at(*brief, "/title")},
                                                    {"createdAt", member_at(*brief, "/createdAt")},
                                                    {"coverage", member_at(*brief, "/coverage")},
                                                    {"content", std::move(read->bytes)}});
}

link::MobileLinkResponse companion_deliverable_answer(
    const std::vector<company::Deliverable>& deliverables, std::string_view id) {
  if (id.size() > kReferenceLimit) return status_only(400, "invalidReference");
  // Null stands both for an unknown id and for a deliverable the lookup does not hand out, such as
  // one still pending approval, so the phone gets the same 404 for either.
  const company::Deliverable* found = find_requested_deliverable(deliverables, id);
  if (found == nullptr) return status_only(404, "notFound");
  // A preview is optional: with no source path, or a file that yields none, the answer is still
  // 200 with a null preview.
  bj::value preview = nullptr;
  if (found->source_path) {
    if (auto built = build_mobile_preview(fs::path(*found->source_path))) {
      preview = std::move(*built);
    }
  }
  return link::mobile_json_response(
      200, bj::object{{"id", found->id},
                      {"title", found->title},
                      {"summary", text_or_null(found->summary)},
                      {"kind", found->kind},
                      {"status", company::deliverable_status_text(
                                     company::deliverable_status_of_word(found->status))},
                      {"updatedAt", found->updated_at},
                      {"roleTitle", text_or_null(found->role_title)},
                      {"sourceRefs", to_json_value(found->source_refs)},
                      {"preview", std::move(preview)}});
}

Result<std::vector<company::Deliverable>> load_companion_deliverables() {
  NUVRA_TRY_LET(company::LocalTenantContext tenant, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return company::list_deliverables(c, tenant.tenant_id, {});
}

// Nothing is loaded until the signature check has passed. A failure in identity, work queue,
// deliverables or tasks ends the request without a partial summary; only the personal agent may be
// missing.
link::MobileLinkResponse handle_companion_summary(link::NuvraLinkState& state,
                                                  std::string_view body) {
  auto verified =
      link::verify_mobile_signed_request<link::SummaryRequest>(state, body, "companion.summary");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  // A reference into verified, whose device id is needed again after the sources are loaded.
  auto& request = std::get<link::VerifiedMobileRequest<link::SummaryRequest>>(verified);
  CompanionSummarySources sources;
  auto identity = link::load_or_create_desktop_identity();
  if (!identity) return link::link_failure_answer(identity.error().text());
  sources.identity = std::move(*identity);
  auto queue = dashboard::run_dashboard_workqueue();
  if (!queue) return link::link_failure_answer(queue.error().text());
  sources.board = std::move(queue->execution_board);
  auto deliverables = load_companion_deliverables();
  if (!deliverables) return link::link_failure_answer(deliverables.error().text());
  sources.deliverables = std::move(*deliverables);
  auto tasks = list_phone_scheduled_tasks(std::nullopt);
  if (!tasks) return link::link_failure_answer(tasks.error().text());
  sources.scheduled_tasks = std::move(*tasks);
  sources.approvals = collect_mobile_approvals();
  // Read once, so the due count and the desktopClock sent to the phone refer to the same moment.
  sources.desktop_clock = format_rfc3339(now());
  auto snapshot = read_link_personal_overview();
  // A failed overview becomes "unavailable", distinct from "notConfigured", which means the
  // snapshot was read but has no scope.
  sources.personal_agent =
      snapshot ? summarize_personal_agent(*snapshot) : bj::object{{"status", "unavailable"}};
  (void)link::touch_mobile_device(request.device.mobile_device_id);
  return link::mobile_json_response(200, build_companion_summary(std::move(sources)));
}

link::MobileLinkResponse serve_companion_brief(link::NuvraLinkState& state, std::string_view body) {
  auto verified =
      link::verify_mobile_signed_request<link::BriefRequest>(state, body, "companion.brief");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::BriefRequest>>(verified);
  // The overview is passed on unchecked because companion_brief_answer turns a failed snapshot
  // into the failure answer itself.
  link::MobileLinkResponse answer =
      companion_brief_answer(read_link_personal_overview(), request.payload.artifact_id);
  // The device is touched only after a successful answer, and the result is dropped so that a
  // failed touch does not cost the phone its brief.
  if (answer.status == 200) (void)link::touch_mobile_device(request.device.mobile_device_id);
  return answer;
}

link::MobileLinkResponse handle_companion_deliverable(link::NuvraLinkState& state,
                                                      std::string_view body) {
  auto verified = link::verify_mobile_signed_request<link::DeliverableRequest>(
      state, body, "companion.deliverable");
  if (auto* refused = std::get_if<link::MobileLinkResponse>(&verified)) return std::move(*refused);
  auto& request = std::get<link::VerifiedMobileRequest<link::DeliverableRequest>>(verified);
  const std::string& id = request.payload.deliverable_id;
  // A reference that long is refused before anything is read.
  if (id.size() > kReferenceLimit) return status_only(400, "invalidReference");
  auto deliverables = load_companion_deliverables();
  if (!deliverables) return link::link_failure_answer(deliverables.error().text());
  link::MobileLinkResponse answer = companion_deliverable_answer(*deliverables, id);
  if (answer.status == 200) (void)link::touch_mobile_device(request.device.mobile_device_id);
  return answer;
}

}  // namespace nuvra::commands::nuvra_link
