#include "aux_bins/tavrel/quick_entry_commands.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <boost/json.hpp>

#include "aux_bins/tavrel/command_bridge.h"
#include "commands/quick_entry/capture_note.h"
#include "commands/quick_entry/quick_entry_image.h"
#include "commands/quick_entry/quick_entry_snapshot.h"
#include "commands/quick_entry/send_to_assistant.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/manifest_publication.h"
#include "domain/live_artifacts/store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/white_space.h"

namespace nuvra::tavrel {

struct QuickEntryAttentionInput {
  std::optional<bool> claim_notices;
};
NUVRA_RECORD(QuickEntryAttentionInput, "QuickEntryAttentionInput",
             field("claimNotices", &T::claim_notices))

struct QuickEntryPrepareSendInput {
  std::optional<std::string> text;
};
NUVRA_RECORD(QuickEntryPrepareSendInput, "QuickEntryPrepareSendInput", field("text", &T::text))

struct QuickEntryCaptureContextInput {
  std::optional<std::string> source_kind, project_id, title, text, url, browser_snapshot_id;
  std::optional<std::vector<std::string>> file_paths;
  std::optional<boost::json::value> metadata;
};
NUVRA_RECORD(QuickEntryCaptureContextInput, "QuickEntryCaptureContextInput",
             field("sourceKind", &T::source_kind), field("projectId", &T::project_id),
             field("title", &T::title), field("text", &T::text), field("url", &T::url),
             field("browserSnapshotId", &T::browser_snapshot_id),
             field("filePaths", &T::file_paths), field("metadata", &T::metadata))

struct WorkBarNotice {
  std::string id;
  std::string title;
  std::string body;
  std::optional<bool> system;
  std::optional<boost::json::value> page, tab, payload;
};
NUVRA_RECORD(WorkBarNotice, "WorkBarNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body), field("system", &T::system), field("page", &T::page),
             field("tab", &T::tab), field("payload", &T::payload))

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxQuickText = 4000;

struct Route {
  std::string_view path;
  std::string_view command;
};
constexpr Route kRoutes[] = {
    {"/native/work-bar/attention", "quick_entry_attention"},
    {"/native/work-bar/capture-note", "quick_entry_capture_note"},
    {"/native/work-bar/prepare-send", "quick_entry_prepare_send"},
    {"/native/work-bar/generate-image", "quick_entry_generate_image"},
    {"/native/work-bar/capture-context", "quick_entry_capture_context"},
    {"/native/work-bar/send-to-assistant", "quick_entry_send_to_assistant"},
};

// The assistant roster belongs to the company assistants, which this build does not have: the
// listing is empty, as a failing listing would be.
std::vector<bj::object> quick_entry_assistants(std::uint32_t /*limit*/) { return {}; }

// Claims at most five pending notices, oldest first; a notice is claimed by renaming its file,
// so of two claimers only one gets it.
std::vector<WorkBarNotice> companion_claim_notices() {
  std::vector<WorkBarNotice> claimed;
  const fs::path folder = storage_plane::runtime_state_dir() / "work-bar-notices";
  std::error_code ec;
  bool receiver_alive = false;
  auto receiver = fs::last_write_time(folder / ".pet-receiver", ec);
  if (!ec) {
    const auto age = fs::file_time_type::clock::now() - receiver;
    receiver_alive = age <= std::chrono::seconds(15);
  }
  std::vector<std::pair<fs::file_time_type, fs::path>> pending;
  fs::directory_iterator it(folder, ec);
  if (ec) return claimed;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != ".pending") continue;
    std::error_code time_error;
    auto when = fs::last_write_time(entry.path(), time_error);
    if (time_error) continue;
    pending.emplace_back(when, entry.path());
  }
  std::ranges::sort(pending);
  for (const auto& [when, path] : pending) {
    if (claimed.size() == 5) break;
    auto text = storage::read_file_if_exists(path);
    if (!text || !*text) continue;
    auto notice = from_json_text<WorkBarNotice>(**text);
    if (!notice) continue;
    if (receiver_alive && !notice->system.value_or(false)) continue;
    fs::path shown = path;
    shown.replace_extension(".shown");
    std::error_code rename_error;
    fs::rename(path, shown, rename_error);
    if (rename_error) continue;
    auto shown_text = storage::read_file_if_exists(shown);
    if (!shown_text || !*shown_text) continue;
    auto read = from_json_text<WorkBarNotice>(**shown_text);
    if (read) claimed.push_back(std::move(*read));
  }
  return claimed;
}

Result<bj::value> attention(const bj::value& args) {
  NUVRA_TRY_LET(auto input, read_optional_argument<QuickEntryAttentionInput>(args, "input"));
  const bool claim = input && input->claim_notices.value_or(false);
  bj::array assistants;
  for (auto& a : quick_entry_assistants(12)) assistants.push_back(std::move(a));
  bj::array notices;
  if (claim) {
    for (const WorkBarNotice& n : companion_claim_notices()) {
      notices.push_back(bj::object{{"id", n.id}, {"title", n.title}, {"body", n.body}});
    }
  }
  return bj::value(
      bj::object{{"assistants", std::move(assistants)}, {"notices", std::move(notices)}});
}

Result<bj::value> capture_note(const bj::value& args) {
  NUVRA_TRY_LET(
      auto input,
      read_required_argument<commands::quick_entry::QuickEntryCaptureNoteInput>(args, "input"));
  return commands::quick_entry::capture_quick_note(input);
}

Result<bj::value> prepare_send(const bj::value& args) {
  NUVRA_TRY_LET(auto input, read_required_argument<QuickEntryPrepareSendInput>(args, "input"));
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.prepare_send"));
  const std::string text(trim(input.text.value_or("")));
  if (text.empty() || char_count(text) > kMaxQuickText) {
    return fail("quick_entry_send_invalid_text");
  }
  const fs::path folder = storage_plane::runtime_state_dir() / "work-bar-sends";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("quick_entry_send_store: {}", ec.message());
  const std::string token = new_uuid_v4();
  Status written = storage::write_file_atomic(
      folder / (token + ".json"),
      json::write(bj::object{{"createdAt", now_rfc3339()}, {"sendToken", token}, {"text", text}}));
  if (!written) return fail("quick_entry_send_store: {}", written.error().text());
  return bj::value(bj::object{{"sendToken", token}});
}

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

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

// What the user has in front of them becomes a live document of the project: a readable page
// and the captured data, with where it came from.
Result<bj::value> capture_context(const bj::value& args) {
  namespace bx = domain::browser_extension;
  namespace la = domain::live_artifacts;
  NUVRA_TRY_LET(auto input, read_required_argument<QuickEntryCaptureContextInput>(args, "input"));
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.capture_context"));
  const std::string source_kind(trim(input.source_kind.value_or("")));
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
      input.project_id ? input.project_id : commands::quick_entry::pick_quick_entry_project();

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
  bj::value inline_result = bj::object{
      {"kind", "file_asset"},
      {"content", nullptr},
      {"artifactId", artifact.artifact_id},
      {"previewUrl", text_or_null(artifact.preview_path)},
      {"filePath", text_or_null(artifact.manifest_path)},
      {"runId", text_or_null(artifact.run_id)},
      {"status", artifact.status},
      {"title", artifact.title},
      {"projectId", text_or_null(artifact.project_id)},
      {"providerId", "nuvra.quick_entry"},
      {"provenance", bj::object{{"source", "quick_entry"},
                                {"capabilityId", "quick_entry.capture_context"},
                                {"artifactId", artifact.artifact_id},
                                {"projectId", text_or_null(artifact.project_id)},
                                {"createdAt", now_rfc3339()}}},
      {"actions", bj::array{"save_to_project", "open_in_desktop", "copy", "regenerate"}}};
  return bj::value(bj::object{{"status", "accepted"},
                              {"message", "captured_to_project_artifact"},
                              {"artifact", to_json_value(artifact)},
                              {"mediaArtifact", nullptr},
                              {"inlineResult", std::move(inline_result)},
                              {"approval", nullptr},
                              {"wakeIntent", nullptr}});
}

Result<bj::value> generate_image(const bj::value& args) {
  NUVRA_TRY_LET(
      auto input,
      read_required_argument<commands::quick_entry::QuickEntryGenerateImageInput>(args, "input"));
  return commands::quick_entry::quick_entry_generate_image(input);
}

Result<bj::value> send_to_assistant(const bj::value& args) {
  NUVRA_TRY_LET(
      auto input,
      read_required_argument<commands::quick_entry::QuickEntrySendToAssistantInput>(args, "input"));
  NUVRA_TRY_LET(auto sent, commands::quick_entry::send_quick_entry_to_assistant(input));
  return to_json_value(sent);
}

Result<bj::value> snapshot(const bj::value& args) {
  NUVRA_TRY_LET(auto input, read_optional_argument<commands::quick_entry::QuickEntrySnapshotInput>(
                                args, "input"));
  return commands::quick_entry::quick_entry_snapshot(input ? input->locale : std::nullopt,
                                                     input ? input->limit : std::nullopt);
}

}  // namespace

std::string_view quick_entry_command_of_route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) return r.command;
  }
  return {};
}

Result<bj::value> run_quick_entry_command(std::string_view command, const bj::value& args) {
  using Body = Result<bj::value> (*)(const bj::value&);
  static constexpr std::pair<std::string_view, Body> kCommands[] = {
      {"quick_entry_snapshot", &snapshot},
      {"quick_entry_attention", &attention},
      {"quick_entry_capture_note", &capture_note},
      {"quick_entry_prepare_send", &prepare_send},
      {"quick_entry_generate_image", &generate_image},
      {"quick_entry_capture_context", &capture_context},
      {"quick_entry_send_to_assistant", &send_to_assistant},
  };
  for (const auto& [name, body] : kCommands) {
    if (name == command) return body(args);
  }
  return fail("unknown_quick_entry_command");
}

}  // namespace nuvra::tavrel
