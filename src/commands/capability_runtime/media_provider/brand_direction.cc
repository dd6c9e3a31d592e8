/*
 * Drafts a brand's tone, audience and designer guidance by putting its website details into a
 * prompt and asking the configured text models. The input is checked first, then the configuration
 * yields the candidate models, and each reply is judged by the parser handed to the asking helper.
 * Text is shortened on the way in, to bound the prompt, and on the way out, to bound the result.
 * The suggestion also names the provider and model that produced it.
 */
#include "commands/capability_runtime/media_provider/brand_direction.h"

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/config/app_config.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::capability_runtime::media_provider {

namespace bj = boost::json;

namespace {

// White space is collapsed before the cut, so long runs of blanks in page text don't eat into the
// limit.
std::string clip(std::string_view text, std::size_t max_chars) {
  return std::string(truncate_chars(collapse_white_space(text), max_chars));
}

// Limits both the number of items and the length of each; the separators come on top. Sixteen
// colors of 40 characters with fifteen separators make at most 670 characters.
std::string clipped_list(const std::vector<std::string>& items, std::size_t count,
                         std::size_t max_chars) {
  std::string joined;
  for (std::size_t i = 0; i < items.size() && i < count; ++i) {
    if (i > 0) joined += ", ";
    joined += clip(items[i], max_chars);
  }
  return joined;
}

// Gives an empty string for a non-object, a missing key or a non-string, leaving the caller to
// decide whether that matters. The outer trim is needed because the cut can end on a blank: "ab
// cd" cut to 3 is "ab ", then "ab".
std::string reply_member(const bj::value& value, std::string_view key, std::size_t max_chars) {
  const bj::object* object = value.if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  if (!member || !member->is_string()) return {};
  return std::string(trim(truncate_chars(trim(member->get_string()), max_chars)));
}

}  // namespace

std::string build_brand_direction_prompt(const SuggestBrandDirectionInput& input) {
  // The doubled braces are how the format string writes literal ones. The arguments fill the
  // placeholders by position, so the two must be kept in the same order.
  return fmt::format(
      "You help a designer fill in a brand kit. Read what the brand's own website says and draft "
      "its brand direction.\n"
      "Write every value in this language: {}.\n"
      "Use only what the website supports; do not invent facts, awards, numbers or customers. If "
      "the page says little, keep the draft short.\n"
      "Return only JSON, no prose: {{\"tone\": string, \"audience\": string, \"guidance\": "
      "string}}\n"
      "- tone: 3 to 6 adjectives or short phrases for the brand's voice and look, comma "
      "separated, under 120 characters.\n"
      "- audience: who the brand is for, one or two sentences, under 300 characters.\n"
      "- guidance: 3 to 6 short lines a designer should follow (logo use, colors, typography, "
      "imagery, what to avoid), each line starting with \"- \", under 1200 characters in total. "
      "Mention the colors and fonts below when they are given.\n"
      "\n"
      "Brand: {}\n"
      "Website: {}\n"
      "Description: {}\n"
      "Colors: {}\n"
      "Fonts: {}\n"
      "\n"
      "Website text:\n"
      "{}",
      clip(input.language, 32), clip(input.title, 200), clip(input.website, 300),
      clip(input.description, 600), clipped_list(input.colors, 16, 40),
      clipped_list(input.fonts, 8, 80), clip(input.page_text, 4000));
}

std::expected<BrandDirection, std::string> parse_brand_direction_reply(std::string_view reply) {
  const auto slice = extract_json_object_text(reply);
  if (!slice) return std::unexpected("The model reply has no JSON object");
  auto value = json::parse(*slice);
  if (!value) return std::unexpected("The model reply is not JSON: " + value.error().text());
  // These limits are wider than the lengths the prompt asks for, so a reply that runs somewhat
  // over is kept whole.
  BrandDirection direction{reply_member(*value, "tone", 500), reply_member(*value, "audience", 500),
                           reply_member(*value, "guidance", 4000)};
  // One filled member is enough; only a reply with all three empty is rejected.
  if (direction.tone.empty() && direction.audience.empty() && direction.guidance.empty()) {
    return std::unexpected("The model returned an empty brand direction");
  }
  return direction;
}

Result<BrandDirectionSuggestion> suggest_brand_direction(const SuggestBrandDirectionInput& input) {
  // Any one of the three texts will do. A website address, colors or fonts alone don't count, as
  // they give the model nothing to read about the brand.
  if (is_blank(input.title) && is_blank(input.description) && is_blank(input.page_text)) {
    return fail("Import the website before asking for a brand direction");
  }
  NUVRA_TRY_LET(bj::value config, config::load_app_config(true));
  const auto candidates = collect_media_polish_model_candidates(config);
  if (candidates.empty()) return fail("No text model is available. Set one up under Models first.");
  auto asked = ask_media_writing_models<BrandDirection>(candidates,
                                                        build_brand_direction_prompt(input), 1200,
                                                        parse_brand_direction_reply);
  if (!asked) return fail("Could not suggest a brand direction: {}", join_failures(asked.error()));
  return BrandDirectionSuggestion{std::move(asked->value.tone), std::move(asked->value.audience),
                                  std::move(asked->value.guidance), asked->candidate->provider_id,
                                  asked->candidate->model_id};
}

}  // namespace nuvra::commands::capability_runtime::media_provider
