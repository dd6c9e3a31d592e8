/*
 * Decides whether a reported browser file transfer is allowed, optionally runs a scanner on the
 * finished file, and merges reports into the bridge state's transfer list. The policy step edits
 * the transfer's status, decision and metadata in memory and saves nothing; the recording step
 * saves what it is given under the state lock and does not run the policy itself. A caller wanting
 * the verdict stored therefore applies the policy first and records afterwards.
 */
#include "domain/browser_extension/file_transfers.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <span>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kKeptTransfers = 100;
constexpr std::string_view kDangerous[] = {".exe", ".msi", ".bat", ".cmd", ".scr",
                                           ".ps1", ".app", ".dmg", ".pkg", ".sh"};
constexpr std::string_view kArchives[] = {".zip", ".rar", ".7z"};

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

// A missing mark gives npos, the largest size, so min picks whichever mark exists and substr keeps
// the whole text when there is none. "a.exe?x=1#y" has marks at 5 and 9 and gives "a.exe".
std::string_view before_query(std::string_view text) {
  return text.substr(0, std::min(text.find('?'), text.find('#')));
}

// A non-blank filename wins over the URL. The result is lowercased because the suffix tables are
// lowercase, so "Setup.EXE" matches ".exe".
std::string name_to_test(const BrowserFileTransfer& t) {
  std::string_view name;
  std::string url_path;
  if (t.filename && !trim(*t.filename).empty()) {
    name = before_query(trim(*t.filename));
  } else {
    const std::string_view url = t.url ? trim(*t.url) : std::string_view();
    // An absolute URI in this grammar has no fragment, so a URL with "#" fails to parse and takes
    // the cut-at-the-mark branch. url_path is declared outside because name still points into it
    // at the return.
    if (auto parsed = boost::urls::parse_absolute_uri(url)) {
      url_path = std::string(parsed->encoded_path());
      name = url_path;
    } else {
      name = before_query(url);
    }
  }
  return ascii_lowercase(name);
}

bj::object virus_scan(BrowserFileTransfer& t) {
  bj::object scan;
  const std::optional<std::string> scanner =
      trimmed_non_blank_owned(platform::env_text("NUVRA_FILE_SCAN_COMMAND"));
  if (!scanner) {
    scan["status"] = "not_configured";
    scan["mode"] = "policy_hook_only";
    return scan;
  }
  scan["scanner"] = *scanner;
  // A transfer that the policy rules have just blocked also stops here, since its status is no
  // longer "completed"; the scanner is not started for it.
  if (t.status != "completed") {
    scan["status"] = "deferred_until_completed";
    return scan;
  }
  const std::string path(t.filename ? trim(*t.filename) : std::string_view());
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    scan["status"] = "skipped_missing_local_path";
    return scan;
  }
  // The scanner gets the absolute path, so a name beginning with "-" never reads as an option.
  platform::SpawnRequest request;
  request.program = *scanner;
  request.args = {fs::absolute(path, ec).string()};
  auto run = platform::run_captured(request, kVirusScanLimit);
  // A timeout blocks the transfer, whereas a scanner that could not be run for another reason
  // changes only the decision and leaves the status as reported.
  if (!run && run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
    scan["status"] = "blocked";
    scan["error"] = fmt::format("scanner did not finish within {} s", kVirusScanLimit.count());
    t.status = "blocked";
    t.policy_decision = "virus_scan_failed";
    return scan;
  }
  if (!run) {
    scan["status"] = "scanner_unavailable";
    scan["error"] = run.error().message;
    t.policy_decision = "virus_scan_unavailable";
    return scan;
  }
  // A run that ended without an exit code counts as -1, which is non-zero and so blocks the file
  // like a scanner's own refusal.
  const int code = run->status.code.value_or(-1);
  if (code != 0) {
    scan["status"] = "blocked";
    scan["exitCode"] = static_cast<std::int32_t>(code);
    scan["stderr"] = std::string(truncate_chars(utf8_lossy(run->err), 800));
    t.status = "blocked";
    t.policy_decision = "virus_scan_failed";
    return scan;
  }
  scan["status"] = "clean";
  scan["exitCode"] = 0;
  return scan;
}

}  // namespace

std::vector<BrowserFileTransfer> browser_file_transfers(const ExtensionBridgeState& state) {
  return state.file_transfers;
}

void apply_download_policy(const ExtensionBridgeState& state, BrowserFileTransfer& t) {
  const std::string name = name_to_test(t);
  const bool dangerous = ends_with_any(name, kDangerous);
  const bool archive = ends_with_any(name, kArchives);
  const bool domain_blocked = t.url && browser_domain_blocked(state, *t.url);
  const bool download_blocked = t.url && browser_download_domain_blocked(state, *t.url);
  // The first matching rule names the decision: an .exe from a blocked domain is "blocked_domain",
  // not "blocked_dangerous_file_type". The metadata below still records each test's own result. An
  // archive is not blocked, and its decision changes only from the plain user request, so another
  // decision already set is kept.
  if (domain_blocked) {
    t.status = "blocked";
    t.policy_decision = "blocked_domain";
  } else if (download_blocked) {
    t.status = "blocked";
    t.policy_decision = "blocked_download_domain";
  } else if (dangerous) {
    t.status = "blocked";
    t.policy_decision = "blocked_dangerous_file_type";
  } else if (archive && t.policy_decision == "explicit_user_request") {
    t.policy_decision = "requires_post_download_review";
  }
  bj::object metadata = t.metadata_json.is_object() ? t.metadata_json.as_object() : bj::object();
  const std::string checked = now_rfc3339();
  // Taken before the scan runs, so these hold the outcome of the rules alone; a scan that then
  // blocks the file shows in "virusScan" and in the transfer's own fields.
  metadata["policyHook"] = bj::object{{"status", t.status},
                                      {"decision", t.policy_decision},
                                      {"checkedAt", checked},
                                      {"domainBlocked", domain_blocked},
                                      {"downloadDomainBlocked", download_blocked},
                                      {"dangerousExtensionBlocked", dangerous},
                                      {"archiveReviewRecommended", archive},
                                      {"virusScanStatus", "not_integrated_policy_hook_only"}};
  bj::object scan = virus_scan(t);
  scan["checkedAt"] = now_rfc3339();
  metadata["virusScan"] = std::move(scan);
  t.metadata_json = std::move(metadata);
}

Result<BrowserFileTransfer> record_browser_file_transfer(BrowserFileTransfer t) {
  if (trim(t.file_transfer_id).empty()) t.file_transfer_id = "bft-" + new_uuid_v4();
  const std::string now = now_rfc3339();
  if (t.created_at.empty()) t.created_at = now;
  if (t.updated_at.empty()) t.updated_at = now;
  if (t.status.empty()) t.status = "pending";
  if (t.policy_decision.empty()) t.policy_decision = "explicit_user_request";
  BrowserFileTransfer out;
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    std::vector<BrowserFileTransfer>& list = s.file_transfers;
    // A report without an id was given a fresh one above, so it can match a stored entry only
    // through the browser's download id.
    auto same = std::ranges::find_if(list, [&](const BrowserFileTransfer& e) {
      return e.file_transfer_id == t.file_transfer_id ||
             (e.browser_download_id && t.browser_download_id &&
              *e.browser_download_id == *t.browser_download_id);
    });
    if (same != list.end()) {
      same->direction = t.direction;
      same->status = t.status;
      same->policy_decision = t.policy_decision;
      same->updated_at = t.updated_at;
      same->metadata_json = t.metadata_json;
      // Optional fields are overwritten only when the report has them, so a later report without a
      // URL keeps the earlier one. The entry's id and creation time also stay, and the caller gets
      // this merged entry back.
      if (t.url) same->url = t.url;
      if (t.filename) same->filename = t.filename;
      if (t.mime_type) same->mime_type = t.mime_type;
      if (t.artifact_id) same->artifact_id = t.artifact_id;
      if (t.completed_at) same->completed_at = t.completed_at;
      out = *same;
    } else {
      list.push_back(t);
      // Counts entries ever added rather than those kept: trimming the list does not lower it, and
      // it stops at the maximum instead of wrapping to zero.
      if (s.file_transfer_count < std::numeric_limits<std::uint32_t>::max()) {
        ++s.file_transfer_count;
      }
      // Timestamps are compared as text, latest first, so at 101 entries the one with the oldest
      // text is cut. That can be the new entry itself, which is why the answer is taken from t and
      // not from the list.
      std::ranges::stable_sort(
          list, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
      if (list.size() > kKeptTransfers) list.resize(kKeptTransfers);
      out = t;
    }
    return ok();
  }));
  return out;
}

}  // namespace nuvra::domain::browser_extension
