// The quick entry's pending sends and its captures.
#include "commands/quick_entry/quick_entry_sends.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "commands/quick_entry/quick_entry_image.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/live_artifacts/store.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A version 4 UUID without its hyphens.
std::string new_send_token() {
  std::string token = new_uuid_v4();
  std::erase(token, '-');
  return token;
}

bool is_send_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Unreadable times count as expired; a time in the future does not.
bool send_file_expired(const fs::path& path, fs::file_time_type now) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return true;
  return now - written > kQuickEntrySendLifetime;
}

std::string text_digest(std::string_view text) { return sha256_hex_of_bytes(trim(text)); }

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string(trim(*v));
}

// The last segment of a path written with either separator.
std::string file_name_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The title of a capture that has none: the snapshot's, the one file's name, or the first
// non-blank piece of the address.
std::string capture_title(const std::optional<std::string>& title,
                          const std::optional<domain::browser_extension::SnapshotRecord>& snapshot,
                          const std::optional<std::string>& url,
                          const std::vector<std::string>& files) {
  if (title) return *title;
  if (snapshot && snapshot->title) return *snapshot->title;
  if (!url) {
    if (files.size() == 1) {
      std::string name = file_name_of(files[0]);
      if (!name.empty()) return name;
    }
    return "Quick Entry capture";
  }
  std::string_view rest = *url;
  while (true) {
    const std::size_t cut = rest.find('/');
    const std::string_view piece = rest.substr(0, cut);
    if (!is_blank(piece)) return std::string(piece);
    if (cut == std::string_view::npos) return "Captured page";
    rest.remove_prefix(cut + 1);
  }
}

std::string capture_page(const std::string& title, const std::optional<std::string>& url,
                         const std::optional<std::string>& text,
                         const std::vector<std::string>& files) {
  const std::string u = url ? "<p class=\"url\">" + escape_html(*url) + "</p>" : "";
  const std::string x = text ? "<pre>" + escape_html(*text) + "</pre>"
                             : "<p class=\"muted\">No text body captured.</p>";
  std::string f;
  if (!files.empty()) {
    f = "<h2>Files</h2><ul>";
    for (const std::string& path : files) f += "<li>" + escape_html(path) + "</li>";
    f += "</ul>";
  }
  const std::string t = escape_html(title);
  return "<!doctype html>\n<html>\n  <head>\n    <meta charset=\"utf-8\">\n    <title>" + t +
         "</title>\n    <style>\n"
         "      body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; "
         "margin: 32px; color: #111827; line-height: 1.55; }\n"
         "      .eyebrow { color: #667085; font-size: 12px; letter-spacing: .08em; "
         "text-transform: uppercase; }\n"
         "      .url { color: #475467; font-size: 13px; word-break: break-all; }\n"
         "      pre { white-space: pre-wrap; font: inherit; background: #f8fafc; border: 1px "
         "solid #e4e7ec; border-radius: 12px; padding: 16px; }\n"
         "      .muted { color: #667085; }\n    </style>\n  </head>\n  <body>\n"
         "    <p class=\"eyebrow\">Nuvra Quick Entry Capture</p>\n    <h1>" +
         t + "</h1>\n    " + u + "\n    " + x + "\n    " + f + "\n  </body>\n</html>";
}

}  // namespace

fs::path quick_entry_sends_dir() { return storage_plane::runtime_state_dir() / "work-bar-sends"; }

Result<std::string> prepare_quick_entry_send(const fs::path& folder, std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || char_count(trimmed) > kQuickEntrySendMaxChars) {
    return fail("quick_entry_send_invalid_text");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("quick_entry_send_store: {}", ec.message());
  const fs::file_time_type now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || !send_file_expired(path, now)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  const std::string token = new_send_token();
  Status written = storage::write_file_atomic(
      folder / (token + ".json"), json::write(bj::object{{"textSha256", text_digest(trimmed)}}));
  if (!written) return fail("quick_entry_send_store: {}", written.error().text());
  return token;
}

bool claim_quick_entry_send(const fs::path& folder, std::string_view token,
                            std::string_view text) {
  if (!is_send_token(token)) return false;
  const fs::file_time_type now = fs::file_time_type::clock::now();
  const fs::path pending = folder / (std::string(token) + ".json");
  const fs::path taken = folder / (std::string(token) + ".taken");
  // rename(2) succeeds for one claimer only; the others find no pending file.
  if (::rename(pending.c_str(), taken.c_str()) != 0) return false;
  const bool expired = send_file_expired(taken, now);
  bool matches = false;
  if (auto stored = storage::read_file_if_exists(taken); stored && *stored) {
    if (auto value = json::parse(**stored); value && value->is_object()) {
      const bj::value* digest = value->as_object().if_contains("textSha256");
      matches = digest && digest->is_string() && digest->as_string() == text_digest(text);
    }
  }
  std::error_code ignored;
  fs::remove(taken, ignored);
  return !expired && matches;
}

// What the user has in front of them becomes a live document of the project: a readable page
// and the captured data, with where it came from.
Result<QuickEntryActionResponse> capture_quick_entry_context(const QuickEntryCaptureContextInput& input) {
  namespace bx = domain::browser_extension;
  namespace la = domain::live_artifacts;
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.capture_context"));
  const std::string source_kind(trim(input.source_kind));
  if (source_kind.empty()) return fail("sourceKind is required");
  std::vector<std::string> files;
  for (const std::string& path : input.file_paths.value_or(std::vector<std::string>{})) {
    if (!is_blank(path)) files.emplace_back(trim(path));
  }
  const std::optional<std::string> title = non_blank(input.title);
  const std::optional<std::string> given_text = non_blank(input.text);
  const std::optional<std::string> given_url = non_blank(input.url);
  const bool has_content = given_text || given_url || input.browser_snapshot_id || !files.empty();
  if (!has_content && source_kind != "browser_page") return fail("capture context is empty");
  const std::optional<std::string> project =
      input.project_id ? input.project_id : default_capture_project();

  std::optional<bx::SnapshotRecord> snapshot;
  if (input.browser_snapshot_id) {
    if (ascii_lowercase(*input.browser_snapshot_id) != "latest") {
      snapshot = bx::load_browser_page_snapshot(*input.browser_snapshot_id);
    }
    if (!snapshot) snapshot = bx::get_latest_browser_extension_snapshot();
  } else if (source_kind == "browser_page") {
    snapshot = bx::get_latest_browser_extension_snapshot();
  }
  const std::string captured_title = capture_title(title, snapshot, given_url, files);
  std::optional<std::string> text = given_text;
  if (!text && snapshot) {
    text = snapshot->selected_text ? snapshot->selected_text
           : snapshot->summary     ? snapshot->summary
                                   : snapshot->text;
  }
  std::optional<std::string> url = given_url;
  if (!url && snapshot) url = snapshot->url;

  const bj::object* metadata = input.metadata ? input.metadata->if_object() : nullptr;
  const bj::value* prompt_member = metadata ? metadata->if_contains("prompt") : nullptr;
  const bj::value prompt =
      prompt_member && prompt_member->is_string() ? *prompt_member : bj::value(nullptr);
  const bj::value* provider_member = metadata ? metadata->if_contains("provider") : nullptr;
  const std::string provider =
      provider_member && provider_member->is_string() && !is_blank(provider_member->as_string())
          ? std::string(provider_member->as_string())
          : std::string("nuvra.quick_entry");
  bj::array file_values;
  for (const std::string& path : files) file_values.emplace_back(path);
  bj::value snapshot_value = nullptr;
  if (snapshot) {
    snapshot_value = bj::object{{"artifactId", snapshot->artifact_id},
                                {"capabilityRunId", text_or_null(snapshot->capability_run_id)},
                                {"capturedAt", snapshot->captured_at},
                                {"title", text_or_null(snapshot->title)},
                                {"url", snapshot->url},
                                {"selectedText", text_or_null(snapshot->selected_text)},
                                {"summary", text_or_null(snapshot->summary)}};
  }
  la::LiveArtifactCreateInput create;
  create.workspace_id = "local";
  create.project_id = project;
  create.kind = "live_document";
  create.title = captured_title;
  create.template_html = capture_page(captured_title, url, text, files);
  create.data_json = bj::object{{"sourceKind", source_kind},
                                {"title", captured_title},
                                {"text", text_or_null(text)},
                                {"url", text_or_null(url)},
                                {"filePaths", file_values},
                                {"source", "quick_entry"},
                                {"prompt", prompt},
                                {"provider", provider},
                                {"projectId", text_or_null(project)},
                                {"browserSnapshot", snapshot_value},
                                {"metadata", input.metadata.value_or(nullptr)}};
  create.sources_json = bj::array{bj::object{
      {"type", "quick_entry_capture"},
      {"source", "quick_entry"},
      {"sourceKind", source_kind},
      {"url", text_or_null(url)},
      {"filePaths", file_values},
      {"browserSnapshotId", snapshot ? bj::value(snapshot->artifact_id) : bj::value(nullptr)}}};
  create.provenance_json = bj::object{{"source", "quick_entry"},
                                      {"prompt", prompt},
                                      {"provider", provider},
                                      {"providerId", provider},
                                      {"projectId", text_or_null(project)},
                                      {"capabilityId", "quick_entry.capture_context"},
                                      {"createdAt", now_rfc3339()}};
  create.metadata_json = bj::object{{"source", "quick_entry"},
                                    {"artifactKind", "quick_entry_capture"},
                                    {"sourceKind", source_kind},
                                    {"prompt", prompt},
                                    {"provider", provider},
                                    {"projectId", text_or_null(project)},
                                    {"entrySurface", "native_quick_entry"}};
  NUVRA_TRY_LET(la::LiveArtifactRecord artifact, la::create_live_artifact(create));
  QuickEntryInlineResult shown;
  shown.kind = "file_asset";
  shown.artifact_id = artifact.artifact_id;
  shown.preview_url = artifact.preview_path;
  shown.file_path = artifact.manifest_path;
  shown.run_id = artifact.run_id;
  shown.status = artifact.status;
  shown.title = artifact.title;
  shown.project_id = artifact.project_id;
  shown.provider_id = "nuvra.quick_entry";
  shown.provenance = bj::object{{"source", "quick_entry"},
                                {"capabilityId", "quick_entry.capture_context"},
                                {"artifactId", artifact.artifact_id},
                                {"projectId", text_or_null(artifact.project_id)},
                                {"createdAt", now_rfc3339()}};
  shown.actions = {"save_to_project", "open_in_desktop", "copy", "regenerate"};
  QuickEntryActionResponse r;
  r.status = "accepted";
  r.message = "captured_to_project_artifact";
  r.artifact = raw_record(artifact);
  r.inline_result = std::move(shown);
  return r;
}

}  // namespace nuvra::commands::quick_entry
