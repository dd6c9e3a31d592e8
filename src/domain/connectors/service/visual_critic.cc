// video.visual_critic.review: a vision model reviews up to eight rendered frames and answers
// with a short verdict, checked exactly.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/visual_actions.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {

namespace bj = boost::json;

// Turns the raw action input into a checked prompt and frame list, stopping at the first rule that
// fails. The caller must send allowProviderFallback as an explicit false: a missing key, a
// non-boolean or true is refused. A non-object input ends at the same check, so o is known to be
// non-null in the lines below it.
Result<VisualCriticInput> parse_visual_critic_input(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* fallback = o != nullptr ? o->if_contains("allowProviderFallback") : nullptr;
  if (fallback == nullptr || !fallback->is_bool() || fallback->get_bool()) {
    return fail("video_visual_critic_provider_fallback_forbidden");
  }
  const bj::value* prompt = o->if_contains("prompt");
  if (prompt == nullptr || !prompt->is_string()) return fail("video_visual_critic_prompt_invalid");
  // The 8000 limit counts bytes after trimming, so surrounding whitespace costs nothing and a
  // prompt of only whitespace counts as empty.
  const std::string_view trimmed = trim(prompt->get_string());
  if (trimmed.empty() || trimmed.size() > 8000) return fail("video_visual_critic_prompt_invalid");
  const bj::value* frames = o->if_contains("frames");
  if (frames == nullptr || !frames->is_array() || frames->get_array().empty() ||
      frames->get_array().size() > 8) {
    return fail("video_visual_critic_frames_invalid");
  }
  VisualCriticInput out;
  out.prompt = std::string(trimmed);
  std::size_t total = 0;
  for (const bj::value& frame : frames->get_array()) {
    const bj::object* f = frame.if_object();
    const bj::value* mime = f != nullptr ? f->if_contains("mimeType") : nullptr;
    if (mime == nullptr || !mime->is_string() || mime->get_string() != "image/jpeg") {
      return fail("video_visual_critic_frame_type_invalid");
    }
    const bj::value* data = f->if_contains("data");
    if (data == nullptr || !data->is_string() || data->get_string().empty() ||
        data->get_string().size() > 1'500'000) {
      return fail("video_visual_critic_frame_data_invalid");
    }
    // The budget counts the length of the data strings as supplied. Four frames of 1,500,000 reach
    // 6,000,000 and pass; any further frame fails, although up to eight smaller ones fit.
    total += data->get_string().size();
    if (total > 6'000'000) return fail("video_visual_critic_frame_budget_exceeded");
    out.frames.push_back({"image/jpeg", std::string(data->get_string())});
  }
  return out;
}

// Accepts an object whose only keys are status and issues. The loop rejects foreign keys and the
// later lookups reject absent ones, so together they enforce the exact key set. The issues array
// may be empty but holds at most twelve entries.
Result<bj::object> parse_visual_critic_report(std::string_view text) {
  auto parsed = parse_json_located(trim(text));
  const bj::object* o = parsed ? parsed->if_object() : nullptr;
  if (o == nullptr) return fail("video_visual_critic_response_invalid");
  for (const auto& member : *o) {
    if (member.key() != "status" && member.key() != "issues") {
      return fail("video_visual_critic_response_invalid");
    }
  }
  const bj::value* status = o->if_contains("status");
  const bj::value* issues = o->if_contains("issues");
  const bool good_status =
      status != nullptr && status->is_string() &&
      (status->get_string() == "no_material_issue" || status->get_string() == "needs_review" ||
       status->get_string() == "needs_revision");
  if (!good_status || issues == nullptr || !issues->is_array() || issues->get_array().size() > 12) {
    return fail("video_visual_critic_response_invalid");
  }
  return *o;
}

// Input is checked before the route is resolved, and both come before the model call, so a bad
// request costs no provider traffic. Each step's error text becomes the failure code that refuse
// wraps.
ExecutorOutcome run_visual_critic(const records::ResolvedConnectionRoute& route,
                                  const bj::value& input, const bj::value& config) {
  auto refuse = [](std::string code) { return std::unexpected(plain_failure(std::move(code))); };
  auto critic_input = parse_visual_critic_input(input);
  if (!critic_input) return refuse(critic_input.error().text());
  auto model = resolve_visual_model_route(config, route, input, "video_visual_critic");
  if (!model) return refuse(model.error().text());
  auto call = request_visual_critic_model(*model, critic_input->prompt, critic_input->frames, 4096);
  // The count must be taken before the frames are cleared, or the detail below would report zero.
  // Clearing releases the image strings as soon as the call has returned.
  const std::size_t frame_count = critic_input->frames.size();
  critic_input->frames.clear();
  if (!call) return refuse(std::move(call.error().message));
  auto report = parse_visual_critic_report(call->text);
  if (!report) return refuse(report.error().text());
  // The output carries the parsed report and the model and route that the call reported. The
  // detail object holds only metadata about the run, with the number of frames in place of their
  // data.
  bj::object output{{"report", std::move(*report)},
                    {"model", call->model_id},
                    {"route", bj::object{{"providerId", call->provider_id}, {"api", call->api}}}};
  bj::object detail{{"executor", call->executor},
                    {"providerId", call->provider_id},
                    {"api", call->api},
                    {"frameCount", frame_count},
                    {"rawProviderPayloadIncluded", false},
                    {"imageBytesIncluded", false}};
  return completed_result(route, "video visual critic completed", std::move(output),
                          std::move(detail));
}

}  // namespace nuvra::domain::connectors::service
