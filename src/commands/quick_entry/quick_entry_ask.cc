#include "commands/quick_entry/quick_entry_ask.h"

#include <boost/json.hpp>

#include "commands/chat/runtime_text_prompt.h"
#include "commands/quick_entry/quick_entry_image.h"
#include "platform/desktop_observation.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::quick_entry {

namespace {

namespace bj = boost::json;

}  // namespace

QuickEntryDesktopContext desktop_context_from_observation(
    const platform::DesktopObservation& observation) {
  QuickEntryDesktopContext context;
  context.foreground_app = observation.foreground_app;
  context.foreground_bundle_id = observation.foreground_bundle_id;
  context.foreground_window_title = observation.foreground_window_title;
  context.active_surface = observation.active_surface;
  for (const platform::DesktopSelectedFile& f : observation.selected_files) {
    context.selected_files.push_back({f.display_name, f.kind, f.count, f.redacted_path_hint});
  }
  context.captured_at = observation.captured_at;
  context.evidence_policy = observation.evidence_policy;
  return context;
}

std::optional<QuickEntryDesktopContext> read_desktop_context() {
  // Best effort: an observation that fails or cannot be asked for is no context.
  try {
    Result<platform::DesktopObservation> observed = platform::query_desktop_observation();
    if (!observed) return std::nullopt;
    return desktop_context_from_observation(*observed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string build_quick_entry_ask_prompt(std::string_view question,
                                         const std::optional<QuickEntryDesktopContext>& desktop,
                                         const std::optional<bj::value>& metadata) {
  std::vector<std::string> lines = {
      "You are Nuvra Work Bar, a compact AI work entry for Nuvra Desktop.",
      "Answer directly and briefly. Do not claim you performed writes, browsing, or tool actions "
      "unless Nuvra explicitly supplied that result.",
      "If the answer should become durable work, mention that it can be saved to a Nuvra Project "
      "artifact."};
  if (desktop) {
    lines.emplace_back("Safe desktop context:");
    if (desktop->foreground_app && !is_blank(*desktop->foreground_app)) {
      lines.push_back("- App: " + *desktop->foreground_app);
    }
    if (desktop->foreground_window_title && !is_blank(*desktop->foreground_window_title)) {
      lines.push_back("- Window: " + *desktop->foreground_window_title);
    }
    lines.push_back("- Surface: " + desktop->active_surface);
    if (!desktop->selected_files.empty()) {
      std::string names;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, desktop->selected_files.size()); ++i) {
        if (i > 0) names += ", ";
        names += desktop->selected_files[i].display_name;
      }
      lines.push_back("- Selected files: " + names);
    }
    lines.push_back("- Evidence policy: " + desktop->evidence_policy);
  }
  if (metadata && !metadata->is_null()) {
    lines.push_back("Additional context metadata: " +
                    std::string(truncate_chars(json::write(*metadata), 1200)));
  }
  lines.emplace_back("User asks:");
  lines.emplace_back(question);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

QuickEntryInlineResult quick_entry_answer_result(std::string answer,
                                                 const std::optional<std::string>& project_id,
                                                 const std::string& provider) {
  QuickEntryInlineResult r;
  r.kind = "chat_answer";
  r.content = std::move(answer);
  r.status = "ready";
  r.title = "Nuvra answer";
  r.project_id = project_id;
  r.provider_id = provider;
  r.provenance = bj::object{{"source", "quick_entry"},
                            {"provider", provider},
                            {"providerId", provider},
                            {"projectId", text_or_null(project_id)},
                            {"capabilityId", "quick_entry.ask"},
                            {"createdAt", now_rfc3339()}};
  r.actions = {"save_to_project", "open_in_desktop", "copy", "regenerate"};
  return r;
}

Result<QuickEntryActionResponse> quick_entry_ask(const QuickEntryAskInput& input,
                                                 QuickEntryTextModel complete) {
  const std::string question(trim(input.prompt));
  if (question.empty()) return fail("prompt is required");
  const std::string prompt =
      build_quick_entry_ask_prompt(question, read_desktop_context(), input.context);
  auto answer = complete(prompt);
  QuickEntryActionResponse r;
  if (!answer) {
    if (answer.error().text().find("not configured") == std::string::npos) {
      return fail(answer.error());
    }
    r.status = "requiresDesktopReview";
    r.message = "ask_requires_desktop_review";
    r.wake_intent = ask_handoff_intent(question);
    return r;
  }
  const std::optional<std::string> project =
      input.project_id ? input.project_id : default_capture_project();
  r.status = "accepted";
  r.message = "answered";
  r.inline_result =
      quick_entry_answer_result(std::string(trim(answer->text)), project, answer->provider);
  return r;
}

Result<QuickEntryModelAnswer> complete_with_runtime_text_model(std::string_view prompt) {
  NUVRA_TRY_LET(auto turn, chat::run_text_model_turn(prompt, std::nullopt));
  return QuickEntryModelAnswer{.text = std::move(turn.text),
                               .provider = std::move(turn.provider_id)};
}

}  // namespace nuvra::commands::quick_entry
