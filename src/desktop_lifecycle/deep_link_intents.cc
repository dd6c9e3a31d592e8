/*
 * Turns a parsed link into the wake intent that opens a view. wake_intent_from_deep_link chooses
 * the target and page, copies tab, mode and text, then tries the capture payload, the
 * personal-agent hand-off and the video review in that order. Capture and hand-off identifiers are
 * checked before they enter a payload; one that fails costs the payload, or just its own key,
 * while the intent itself is still returned. The page name is not checked on that path, so a
 * caller has to ask is_workspace_page first.
 */
#include "desktop_lifecycle/deep_link_intents.h"

#include <algorithm>
#include <array>

#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

// The size is part of the type: an extra name fails to compile, but a removed one leaves an empty
// view at the end, and is_workspace_page("") would then be true.
constexpr std::array<std::string_view, 31> kWorkspacePages = {"home",           "personalAgent",
                                                              "dashboard",      "invites",
                                                              "inbox",          "chat",
                                                              "images",         "videos",
                                                              "videoShorts",    "audio",
                                                              "operations",     "ai",
                                                              "channels",       "appConnections",
                                                              "plugins",        "projects",
                                                              "appCapsules",    "runs",
                                                              "scheduledTasks", "notes",
                                                              "references",     "knowledge",
                                                              "skills",         "templates",
                                                              "companies",      "mcp",
                                                              "workflows",      "approvals",
                                                              "testing",        "logs",
                                                              "settings"};

constexpr std::array<std::string_view, 4> kHandoffParams = {"handoffId", "roleId",
                                                            "browserSnapshotId", "sendToken"};

// Plain range tests, free of the locale, so each byte of a non-ASCII UTF-8 character fails.
bool identity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Keeps the key in the object with a null, so a reader can count on finding it.
boost::json::value or_null(const std::optional<std::string>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

}  // namespace

bool is_workspace_page(std::string_view name) {
  return std::find(kWorkspacePages.begin(), kWorkspacePages.end(), name) != kWorkspacePages.end();
}

std::optional<boost::json::object> personal_agent_handoff_params(const ParsedUrl& url) {
  boost::json::object out;
  for (std::string_view name : kHandoffParams) {
    auto value = first_query_pair(url, name);
    // The size is in bytes of the decoded value, which is not trimmed. A value that fails drops
    // just its own key; since the first pair decides, "roleId=&roleId=r2" gives no roleId.
    if (!value || value->empty() || value->size() > 128) continue;
    if (!std::all_of(value->begin(), value->end(),
                     [](char c) { return identity_char(c) || c == ':'; })) {
      continue;
    }
    out[name] = *value;
  }
  // Nothing rather than an empty object, so the caller leaves the payload unset.
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_safe_capture_id(std::string_view text) {
  // The ".." test is separate because each dot alone is allowed: "a.b" passes and "a..b" does not.
  if (text.empty() || char_count(text) > 160 || text.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), identity_char);
}

std::optional<std::string> capture_query_id(const ParsedUrl& url, std::string_view name) {
  // url_query_value trims first, so "%20r9%20" is checked and returned as "r9".
  auto value = url_query_value(url, name);
  if (!value || !is_safe_capture_id(*value)) return std::nullopt;
  return value;
}

std::optional<boost::json::object> capture_deep_link_payload(std::string_view target,
                                                             const ParsedUrl& url) {
  boost::json::object capture;
  if (target == "references") {
    auto reference = capture_query_id(url, "referenceId");
    if (!reference) return std::nullopt;
    capture["referenceId"] = *reference;
  } else if (target == "images") {
    auto project = capture_query_id(url, "projectId");
    auto set = capture_query_id(url, "materialSetId");
    if (!project || !set) return std::nullopt;
    capture["projectId"] = *project;
    capture["materialSetId"] = *set;
  } else if (target == "notes") {
    auto note = capture_query_id(url, "noteId");
    if (!note) return std::nullopt;
    // A note may stand without a project: an absent or blank projectId becomes null, but one that
    // is present and malformed refuses the whole capture.
    auto project = url_query_value(url, "projectId");
    if (project && !is_safe_capture_id(*project)) return std::nullopt;
    capture["projectId"] = or_null(project);
    capture["noteId"] = *note;
  } else {
    return std::nullopt;
  }
  return boost::json::object{{"captureTarget", std::move(capture)}};
}

NuvraWakeIntent wake_intent_from_deep_link(std::string_view target, const ParsedUrl& url) {
  NuvraWakeIntent intent{.source = NuvraWakeSource::kDeepLink, .focus = true};
  if (target == "chat") {
    intent.target = NuvraWakeTarget::kChat;
  } else {
    intent.target = NuvraWakeTarget::kWorkspace;
    intent.page = std::string(target);
  }
  intent.tab = url_query_value(url, "tab");
  intent.mode = url_query_value(url, "mode");
  intent.text = url_query_value(url, "text");
  if (auto capture = capture_deep_link_payload(target, url)) {
    intent.payload = std::move(*capture);
  } else if (target == "personalAgent") {
    if (auto params = personal_agent_handoff_params(url)) intent.payload = std::move(*params);
  } else if (target == "videos" && intent.mode == "auto-edit-review") {
    // Without a planJobId the intent keeps its mode but carries no payload.
    if (auto plan = url_query_value(url, "planJobId")) {
      intent.payload = boost::json::object{
          {"mediaStudioHandoff",
           boost::json::object{{"target", "video"},
                               {"mode", "auto-edit-review"},
                               {"planJobId", *plan},
                               {"manifestPath", or_null(url_query_value(url, "manifestPath"))},
                               {"planPath", or_null(url_query_value(url, "planPath"))}}}};
    }
  }
  return intent;
}

}  // namespace nuvra::desktop_lifecycle
