/*
 * Turns browser snapshots, effect receipts and file transfers into live artifacts, each with a
 * small HTML page and JSON describing its data, sources, provenance and metadata. The render
 * functions build the pages through one shared shell, and the store functions put page and JSON
 * into an input for the live artifact store. Snapshots and receipts are created, and a failure
 * reaches the caller as an error. A transfer is created or revised depending on whether its
 * artifact exists, and on failure the caller simply gets the transfer back.
 */
#include "aux_bins/tavrel/browser_live_artifacts.h"

#include <boost/json.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;
namespace bx = domain::browser_extension;
namespace la = domain::live_artifacts;

// Only the title is escaped here, once for both places it appears. The eyebrow and the body lines
// go in as raw HTML, so callers must pass fixed markup and run escape_html over each value they
// embed, and must not escape the title beforehand or it would be escaped twice.
std::string page(std::string_view title, std::string_view eyebrow,
                 std::initializer_list<std::string> body) {
  const std::string t = escape_html(title);
  std::string out =
      "<!doctype html>\n<html>\n  <head><meta charset=\"utf-8\"><title>" + t +
      "</title></head>\n  <body style=\"font-family: -apple-system, BlinkMacSystemFont, 'Segoe "
      "UI', sans-serif; margin: 32px; line-height: 1.55;\">\n    <p style=\"font-size: 12px; "
      "color: #667085; text-transform: uppercase; letter-spacing: .08em;\">" +
      std::string(eyebrow) + "</p>\n    <h1 style=\"font-size: 24px; margin: 0 0 8px;\">" + t +
      "</h1>\n";
  for (const std::string& line : body) out += line + "\n";
  out += "  </body>\n</html>";
  return out;
}

// Opens a paragraph without closing it: whoever uses it appends the escaped text and then "</p>".
constexpr std::string_view kLead =
    "    <p style=\"font-size: 13px; color: #475467; margin: 0 0 24px;\">";

// Looks up a JSON Pointer path such as "/result/status". A missing step sets the error code and
// yields nullptr instead of throwing. The result points into v, so it is usable only while v lives
// unchanged.
const bj::value* pointer(const bj::value& v, std::string_view path) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(path, ec);
  return ec ? nullptr : found;
}

// A missing key, an explicit null and a v that is not an object all come out as null, so callers
// need no separate checks. The result is a copy, independent of v.
bj::value copy_or_null(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? *m : bj::value(nullptr);
}

// Presence decides, not content: the filename comes first, then the URL, then the fixed text. The
// result is unescaped, as page() expects of a title.
std::string transfer_title(const bx::BrowserFileTransfer& t) {
  if (t.filename) return *t.filename;
  if (t.url) return *t.url;
  return "Browser file transfer";
}

}  // namespace

// The page shows one text, the first present of summary, selected text and full text. With no
// summary, a selection "abc" and a text "abc def", it shows "abc". The other fields are not lost,
// since store_snapshot_live_artifact saves all three in the data.
std::string render_snapshot_page(const bx::SnapshotRecord& s) {
  const std::string title = s.title.value_or("Browser page snapshot");
  const std::string text = s.summary         ? *s.summary
                           : s.selected_text ? *s.selected_text
                                             : s.text.value_or("No text extracted.");
  return page(
      title, "Nuvra browser.observe",
      {std::string(kLead) + escape_html(s.url) + "</p>",
       "    <pre style=\"white-space: pre-wrap; font: inherit; background: #f8fafc; border: "
       "1px solid #e4e7ec; border-radius: 8px; padding: 16px;\">" +
           escape_html(text) + "</pre>"});
}

std::string render_file_transfer_page(const bx::BrowserFileTransfer& t) {
  return page(
      transfer_title(t), "Nuvra browser file transfer",
      {"    <dl>", "      <dt>Status</dt><dd>" + escape_html(t.status) + "</dd>",
       "      <dt>Policy</dt><dd>" + escape_html(t.policy_decision) + "</dd>",
       "      <dt>Source</dt><dd>" + escape_html(t.url.value_or("")) + "</dd>", "    </dl>"});
}

std::string render_effect_receipt_page(const bx::BrowserExtensionInvocationRecord& inv,
                                       const bj::value& receipt) {
  // Both values are shown only if they are strings. A numeric submittedAt, say, appears as
  // "unknown" on the page, while the stored receipt data keeps the number as it was.
  const bj::value submitted = copy_or_null(receipt, "submittedAt");
  const bj::value summary = copy_or_null(receipt, "reviewSummary");
  return page(
      inv.title.value_or("Browser effect receipt"), "Nuvra browser external effect receipt",
      {std::string(kLead) + escape_html(inv.url.value_or("")) + "</p>", "    <dl>",
       "      <dt>Submitted at</dt><dd>" +
           escape_html(submitted.is_string() ? std::string_view(submitted.as_string())
                                             : std::string_view("unknown")) +
           "</dd>",
       "      <dt>Review summary</dt><dd>" +
           escape_html(summary.is_string() ? std::string_view(summary.as_string())
                                           : std::string_view("No review summary.")) +
           "</dd>",
       "      <dt>Rollback</dt><dd>Site-specific manual follow-up required.</dd>", "    </dl>"});
}

bj::object build_rollback_hints(const bx::BrowserExtensionInvocationRecord& inv,
                                const bj::value& source) {
  bj::value url = nullptr;
  // The key's presence decides, so {"url": null} gives a null sourceUrl even when the invocation
  // has a URL. The invocation's URL is used only if the source has no such key or is not an
  // object.
  if (const bj::object* o = source.if_object(); o && o->contains("url")) {
    url = o->at("url");
  } else if (inv.url) {
    url = *inv.url;
  }
  return bj::object{
      {"available", false},
      {"reason",
       "Browser form submission rollback is site-specific; Nuvra preserved a receipt and review "
       "summary for manual follow-up."},
      {"sourceUrl", std::move(url)},
      {"suggestedActions",
       bj::array{"Check the submitted page for cancel, edit, revoke, or undo affordances.",
                 "Use the receipt artifact when contacting the external service."}},
  };
}

Result<std::string> store_snapshot_live_artifact(const bx::SnapshotRecord& s,
                                                 const bx::BrowserCapabilityRunRecord& run) {
  // A title of blanks counts as no title, and surrounding blanks are dropped: "  News " is stored
  // as "Chrome tab: News".
  const std::string_view trimmed = s.title ? trim(*s.title) : std::string_view();
  const std::string title = trimmed.empty() ? "Browser page snapshot" : std::string(trimmed);
  auto values = [](const std::vector<bj::value>& list) {
    return bj::array(list.begin(), list.end());
  };
  bj::array sensitive;
  for (const auto& item : s.detected_sensitive) sensitive.emplace_back(item);
  la::LiveArtifactCreateInput input;
  input.artifact_id = s.artifact_id;
  input.kind = "live_document";
  input.title = "Chrome tab: " + title;
  input.workspace_id = "local";
  input.project_id = run.project_id;
  input.run_id = run.run_id;
  input.template_html = render_snapshot_page(s);
  input.data_json = bj::object{{"title", title},
                               {"url", s.url},
                               {"capturedAt", s.captured_at},
                               {"summary", text_or_null(s.summary)},
                               {"selectedText", text_or_null(s.selected_text)},
                               {"text", text_or_null(s.text)},
                               {"headings", values(s.headings)},
                               {"links", values(s.links)},
                               {"images", values(s.images)},
                               {"detectedSensitive", std::move(sensitive)},
                               {"capabilityRunId", run.run_id}};
  input.sources_json = bj::array{bj::object{{"type", "capability_run"},
                                            {"sourceId", run.run_id},
                                            {"capabilityId", run.capability_id},
                                            {"providerId", run.provider_id},
                                            {"artifactKind", run.artifact_kind},
                                            {"url", run.url}}};
  input.provenance_json = run.provenance_json;
  input.metadata_json = bj::object{
      {"artifactKind", s.artifact_kind},
      {"capabilityId", run.capability_id},
      {"capabilityRunId", run.run_id},
      {"providerId", run.provider_id},
      {"trigger", run.trigger},
      {"permissionDecision", run.permission_decision},
      {"permissionCategory", run.permission_category},
      {"organizationId", text_or_null(run.organization_id)},
      {"roleId", text_or_null(run.role_id)},
      {"source", bj::object{{"url", s.url}, {"tabId", s.tab_id}, {"capturedAt", s.captured_at}}}};
  // The id returned is taken from the stored record, not from the input, so the caller gets what
  // the store settled on.
  NUVRA_TRY_LET(auto record, la::create_live_artifact(input));
  return record.artifact_id;
}

Result<std::string> store_effect_receipt_live_artifact(
    const bx::BrowserExtensionInvocationRecord& inv, const bj::value& receipt) {
  // The id is derived from the invocation, so invocation "42" always maps to "ber-42" and the
  // artifact can be found again without a lookup table.
  const std::string id = "ber-" + inv.invocation_id;
  bj::value status = nullptr;
  // The status nested under "result" wins over the top-level one. {"status": "sent", "result":
  // {"status": "done"}} stores "done"; with neither present, null is stored.
  if (const bj::value* nested = pointer(receipt, "/result/status")) {
    status = *nested;
  } else {
    status = copy_or_null(receipt, "status");
  }
  const bj::value* verification = pointer(receipt, "/postActionVerification/status");
  la::LiveArtifactCreateInput input;
  input.artifact_id = id;
  input.kind = "live_document";
  input.title = "Browser effect receipt: " + inv.title.value_or(inv.capability_id);
  input.workspace_id = "local";
  input.run_id = inv.invocation_id;
  input.template_html = render_effect_receipt_page(inv, receipt);
  input.data_json = bj::object{
      {"invocation", bj::object{{"invocationId", inv.invocation_id},
                                {"capabilityId", inv.capability_id},
                                {"providerId", inv.provider_id},
                                {"permissionGrantId", text_or_null(inv.permission_grant_id)}}},
      {"receipt", bj::object{{"submittedAt", copy_or_null(receipt, "submittedAt")},
                             {"reviewSummary", copy_or_null(receipt, "reviewSummary")},
                             {"status", std::move(status)},
                             {"verificationStatus", verification ? *verification : nullptr}}}};
  input.sources_json = bj::array{bj::object{{"type", "browser_invocation"},
                                            {"sourceId", inv.invocation_id},
                                            {"capabilityId", inv.capability_id},
                                            {"providerId", inv.provider_id},
                                            {"url", text_or_null(inv.url)}}};
  input.actions_json = bj::array{
      bj::object{{"id", "manual-follow-up"}, {"label", "Manual follow-up"}, {"kind", "handoff"}}};
  // The approval is written as fixed values, not read from the receipt, so this function is meant
  // for an effect that has already been confirmed.
  input.provenance_json =
      bj::object{{"providerId", inv.provider_id},
                 {"capabilityId", inv.capability_id},
                 {"invocationId", inv.invocation_id},
                 {"permissionGrantId", text_or_null(inv.permission_grant_id)},
                 {"approval", bj::object{{"required", true}, {"decision", "confirmed"}}}};
  input.metadata_json = bj::object{{"artifactKind", "browser_action_receipt"},
                                   {"artifactType", "browser.action.receipt"},
                                   {"legacyArtifactKind", "browser_external_effect_receipt"},
                                   {"capabilityId", inv.capability_id},
                                   {"providerId", inv.provider_id},
                                   {"url", text_or_null(inv.url)},
                                   {"rollbackHints", build_rollback_hints(inv, receipt)}};
  NUVRA_TRY(la::create_live_artifact(input));
  return id;
}

// Works on its own copy and reports no errors: each failure along the way returns the transfer as
// it came in. The artifact id is the one the transfer already has, or else "bfa-" plus the
// transfer id, so transfer "17" gets "bfa-17" on each call and later calls reach the same
// artifact.
bx::BrowserFileTransfer project_transfer_live_artifact(bx::BrowserFileTransfer transfer) {
  const std::string id = transfer.artifact_id.value_or("bfa-" + transfer.file_transfer_id);
  const std::string title = "Browser file: " + transfer_title(transfer);
  bj::value data = to_json_value(transfer);
  if (!data.is_object()) data = bj::object();
  const bj::value sources = bj::array{bj::object{{"type", "browser_file_transfer"},
                                                 {"sourceId", transfer.file_transfer_id},
                                                 {"direction", transfer.direction},
                                                 {"url", text_or_null(transfer.url)}}};
  const bj::value provenance = bj::object{{"providerId", "nuvra-chrome-extension"},
                                          {"fileTransferId", transfer.file_transfer_id},
                                          {"policyDecision", transfer.policy_decision}};
  bj::value download_id = nullptr;
  if (transfer.browser_download_id) download_id = *transfer.browser_download_id;
  const bj::value metadata =
      bj::object{{"artifactKind", "browser_file_transfer"},
                 {"direction", transfer.direction},
                 {"status", transfer.status},
                 {"policyDecision", transfer.policy_decision},
                 {"source", bj::object{{"url", text_or_null(transfer.url)},
                                       {"filename", text_or_null(transfer.filename)},
                                       {"browserDownloadId", std::move(download_id)}}}};
  // The result has two layers. A failed load ends the work here, because it does not tell whether
  // the artifact exists; a successful load with nothing in it leads to creation, and one with a
  // record leads to a revision.
  auto existing = la::load_live_artifact_record(id);
  if (!existing) return transfer;
  if (!*existing) {
    la::LiveArtifactCreateInput input;
    input.artifact_id = id;
    input.kind = "live_document";
    input.title = title;
    input.workspace_id = "local";
    input.template_html = render_file_transfer_page(transfer);
    input.data_json = data;
    input.sources_json = sources;
    input.provenance_json = provenance;
    input.metadata_json = metadata;
    if (!la::create_live_artifact(input)) return transfer;
  } else {
    la::LiveArtifactUpdateInput update;
    update.artifact_id = id;
    update.title = title;
    update.status = "ready";
    update.template_html = render_file_transfer_page(transfer);
    update.data_json = data;
    update.sources_json = sources;
    update.provenance_json = provenance;
    update.metadata_json = metadata;
    auto revised = la::refresh_live_artifact_revision(update);
    // Both layers are checked again: the refresh may fail, or succeed without yielding a record.
    // Either way the new id is not written back.
    if (!revised || !*revised) return transfer;
  }
  // A transfer that already had its id needs no second write. Otherwise the id is saved only now,
  // after the artifact is in place, so a stored transfer does not gain an id for an artifact that
  // failed to be made.
  if (transfer.artifact_id) return transfer;
  bx::BrowserFileTransfer with_id = transfer;
  with_id.artifact_id = id;
  auto stored = bx::record_browser_file_transfer(with_id);
  // If saving the id fails, the caller gets the transfer without one. The next call derives the
  // same id again and can pick up the artifact made this time.
  return stored ? std::move(*stored) : transfer;
}

}  // namespace nuvra::tavrel
