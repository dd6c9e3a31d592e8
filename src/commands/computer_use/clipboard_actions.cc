// The clipboard steps write the stand-in clipboard of this platform; neither the text nor the
// image reaches evidence or logs, only their sizes.
#include "commands/computer_use/clipboard_actions.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "domain/command_runs/command_results.h"
#include "domain/computer_use/action_inputs.h"
#include "platform/clipboard.h"
#include "storage/atomic_file.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cu = domain::computer_use;
using caps::ComputerUseRequestEnvelope;

constexpr ActionLabels kText{"clipboard_text",
                             "clipboard_text",
                             "clipboard text",
                             "clipboard text activation",
                             "post_clipboard_text",
                             "Failed to activate the Computer Use target before preparing the text "
                             "clipboard.",
                             "Failed to prepare text on the system clipboard.",
                             "Prepared text on the system clipboard for the confirmed Computer Use "
                             "target.",
                             ""};
constexpr ActionLabels kImage{"clipboard_image",
                              "clipboard_image",
                              "clipboard image",
                              "clipboard image activation",
                              "post_clipboard_image",
                              "Failed to activate the Computer Use target before preparing the "
                              "image clipboard.",
                              "Failed to prepare the image artifact on the system clipboard.",
                              "Prepared an image artifact on the system clipboard for the confirmed "
                              "Computer Use target.",
                              ""};

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  return domain::command_runs::computer_use_blocked_result(request, code, message);
}

bool absolute_path(std::string_view path) {
  if (path.starts_with("/") || path.starts_with("\\\\")) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace

Result<bj::object> computer_use_write_clipboard_text(invoke::AppHandle& app,
                                                     const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.clipboard.write") {
    return blocked(request, "capability_mismatch",
                   "computer_use_write_clipboard_text only accepts computer.clipboard.write.");
  }
  if (auto early = preflight_answer(app, request)) return std::move(*early);
  constexpr std::string_view kInvalid = "Computer Use clipboard text payload is invalid.";
  auto payload = from_json_value<cu::ComputerUseClipboardTextPayload>(request.input);
  if (!payload) {
    return blocked(request, "解析 Computer Use clipboard text input 失败: " + payload.error().text(),
                   kInvalid);
  }
  if (is_blank(payload->text)) return blocked(request, "clipboard_text_required", kInvalid);
  if (payload->text.size() > kMaxClipboardTextBytes) {
    return blocked(request, "clipboard_text_too_large", kInvalid);
  }
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const auto& b = *request.interaction_boundary;
  return run_action_frame(app, request, b, kText,
                          [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
    if (Status written = platform::write_clipboard_text(payload->text); !written) {
      return std::unexpected(
          ActionStepFailure{"clipboard_write_failed", written.error().text(), {}});
    }
    return ActionStepDone{fmt::format("chars={}; bytes={}; strategy=standin_clipboard_text",
                                      char_count(payload->text), payload->text.size()),
                          gui_step_fields(b, "standin_clipboard_text")};
  });
}

Result<bj::object> computer_use_write_clipboard_image(invoke::AppHandle& app,
                                                      const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.clipboard.write") {
    return blocked(request, "capability_mismatch",
                   "computer_use_write_clipboard_image only accepts computer.clipboard.write.");
  }
  if (auto early = preflight_answer(app, request)) return std::move(*early);
  constexpr std::string_view kInvalid = "Computer Use clipboard image payload is invalid.";
  auto payload = from_json_value<cu::ComputerUseClipboardImagePayload>(request.input);
  if (!payload) {
    return blocked(request, "解析 Computer Use clipboard image input 失败: " + payload.error().text(),
                   kInvalid);
  }
  const std::string path(trim(payload->image_path));
  if (path.empty()) return blocked(request, "clipboard_image_path_required", kInvalid);
  if (!absolute_path(path)) {
    return blocked(request, "clipboard_image_path_must_be_absolute", kInvalid);
  }
  static constexpr std::string_view kExtensions[] = {"png",  "jpg",  "jpeg", "gif",
                                                     "webp", "tiff", "heic"};
  std::string extension = fs::path(path).extension().string();
  if (!extension.empty()) extension = ascii_lowercase(extension.substr(1));
  if (!is_valid_utf8(extension) ||
      std::find(std::begin(kExtensions), std::end(kExtensions), extension) ==
          std::end(kExtensions)) {
    return blocked(request, "clipboard_image_extension_not_allowed", kInvalid);
  }
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return blocked(request, "clipboard_image_not_readable", kInvalid);
  if (!fs::is_regular_file(status)) return blocked(request, "clipboard_image_not_file", kInvalid);
  const auto size = fs::file_size(path, ec);
  if (ec) return blocked(request, "clipboard_image_not_readable", kInvalid);
  if (size == 0) return blocked(request, "clipboard_image_empty", kInvalid);
  if (size > kMaxClipboardImageBytes) return blocked(request, "clipboard_image_too_large", kInvalid);
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  const auto& b = *request.interaction_boundary;
  return run_action_frame(app, request, b, kImage,
                          [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
    auto bytes = storage::read_file_if_exists(path);
    if (!bytes || !*bytes) {
      return std::unexpected(ActionStepFailure{
          "clipboard_image_not_readable",
          bytes ? std::string("the image file is gone") : bytes.error().text(), {}});
    }
    auto image = image_codec::decode_rgba(image_codec::byte_span(**bytes),
                                          [](std::uint64_t w, std::uint64_t h) {
                                            return w > 0 && h > 0 && w * h <= 64ull << 20;
                                          });
    if (!image) {
      return std::unexpected(ActionStepFailure{
          "clipboard_image_decode_failed", "The image file could not be decoded.", {}});
    }
    platform::ClipboardImage clip{image->width, image->height,
                                  std::string(image->pixels.begin(), image->pixels.end())};
    if (Status written = platform::write_clipboard_image(clip); !written) {
      return std::unexpected(
          ActionStepFailure{"clipboard_write_failed", written.error().text(), {}});
    }
    return ActionStepDone{fmt::format("extension={}; bytes={}; width={}; height={}; "
                                      "strategy=standin_clipboard_image",
                                      extension, size, image->width, image->height),
                          gui_step_fields(b, "standin_clipboard_image")};
  });
}

Result<bj::object> computer_use_observe_context(const ComputerUseRequestEnvelope& request) {
  namespace cr = domain::command_runs;
  if (request.capability_id != "computer.context.read") {
    return blocked(request, "capability_mismatch",
                   "computer_use_observe_context only accepts computer.context.read.");
  }
  auto checked =
      run_request_checks(request, "Computer Use context observation was not allowed by preflight.");
  if (!checked) return std::move(checked.error());
  const auto& report = *checked;
  const auto target = observe_foreground_target();
  const auto text = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  bj::value app = target ? text(target->app_name) : bj::value(nullptr);
  bj::value title = target ? text(target->window_title) : bj::value(nullptr);
  bj::value bundle = target ? text(target->bundle_id) : bj::value(nullptr);
  const std::string sensitivity(to_json_value(report.sensitivity).as_string());
  bj::object payload{{"schemaVersion", 1},
                     {"platform", "windows"},
                     {"foregroundApp", app},
                     {"foregroundWindowTitle", title},
                     {"bundleId", bundle}};
  NUVRA_TRY_LET(auto evidence,
                cr::prepare_private_evidence_dir(request, "window_metadata", sensitivity, payload));
  const bj::object policy{{"sensitivity", sensitivity},
                          {"artifactPolicy", to_json_value(report.artifact_policy)},
                          {"cloudSyncPolicy", to_json_value(report.cloud_sync_policy)},
                          {"sharePolicy", to_json_value(report.share_policy)}};
  // Written as it is built: the summary keeps its own key order.
  const std::string summary = bj::serialize(bj::object{{"schemaVersion", 1},
                                                       {"platform", "windows"},
                                                       {"foregroundApp", app},
                                                       {"foregroundWindowTitle", title},
                                                       {"evidenceRefs", bj::array{evidence}},
                                                       {"policy", policy}});
  return computer_use_result(request, "completed", gui_target_to_json(target),
                             build_gui_action_receipt(request, "observe_context",
                                                      "Captured authorized desktop context "
                                                      "metadata.",
                                                      summary, bj::object{}),
                             bj::array{evidence}, nullptr);
}

}  // namespace nuvra::commands::computer_use
