/*
 * Runs text recognition over rendered slide pictures and reports a page per result plus one
 * overall status. The region limit and the languages are normalised first, then every picture goes
 * to the shared extraction in a single request, and each extracted page is reshaped into the
 * output record. The overall status is worked out from the page statuses alone. Having no
 * pictures, or none that could be read, is reported as "skipped" with a reason code and not as a
 * failed Result.
 */
#include "commands/chat/presentation_ocr.h"

#include <algorithm>

#include "platform/computer_use.h"
#include "platform/text_recognition/text_recognition.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace sh = domain::shared_helpers;

constexpr std::uint32_t kMinRegions = 16;
constexpr std::uint32_t kMaxRegions = 160;
constexpr std::uint32_t kDefaultRegions = 96;
constexpr std::size_t kMaxLanguages = 6;

}  // namespace

std::vector<std::string> normalize_recognition_languages(
    const std::optional<std::vector<std::string>>& languages) {
  if (!languages) return {"zh-Hans", "zh-Hant", "en-US"};
  std::vector<std::string> out;
  for (const std::string& l : *languages) {
    // The cap counts kept entries, so blanks before the sixth kept language do not use up a place.
    if (out.size() == kMaxLanguages) break;
    if (!is_blank(l)) out.emplace_back(trim(l));
  }
  if (out.empty()) out.emplace_back("en-US");
  return out;
}

std::string summarize_ocr_page_statuses(const std::vector<PresentationRenderOcrPage>& pages) {
  const auto ready = std::ranges::count_if(pages, [](const PresentationRenderOcrPage& p) {
    return p.status == "completed" || p.status == "ready";
  });
  // Tested first so that an empty list is "skipped"; the comparison below would see 0 == 0 and
  // call it "completed".
  if (ready == 0) return "skipped";
  return static_cast<std::size_t>(ready) == pages.size() ? "completed" : "degraded";
}

Result<PresentationRenderOcrQualityOutput> presentation_render_ocr_quality_check(
    const PresentationRenderOcrQualityInput& input, const platform::ComputerUseService* service) {
  PresentationRenderOcrQualityOutput out;
  // Set before the early return so that a skipped check still reports its limit: 5 gives 16, 500
  // gives 160, absent gives 96.
  out.redaction.max_regions_per_slide =
      std::clamp(input.max_regions_per_slide.value_or(kDefaultRegions), kMinRegions, kMaxRegions);
  if (input.slide_images.empty()) {
    out.status = "skipped";
    out.reason_code = "render_ocr_no_slide_images";
    out.message = "Render OCR QA skipped because no slide images were provided.";
    return out;
  }
  std::vector<sh::PresentationRenderOcrSlideImage> slides;
  for (const auto& s : input.slide_images) slides.push_back({s.path, s.slide_index});
  sh::VisionOcrExtractInput request;
  request.sources = sh::ocr_slide_image_sources(slides);
  request.languages = normalize_recognition_languages(input.recognition_languages);
  request.purpose = "presentation_render_qa";
  request.max_regions = out.redaction.max_regions_per_slide;
  // Already on the blocking pool: the command runs its body there.
  sh::VisionOcrExtractResult extracted = sh::run_vision_ocr_extraction(
      request, service ? service : &platform::tesseract_text_recognition());
  for (sh::VisionOcrPage& page : extracted.pages) {
    sh::OcrPageQuality q = sh::ocr_page_quality(std::move(page));
    // The initialiser is positional and must follow the field order of PresentationRenderOcrPage;
    // the summary lands in `message`.
    out.pages.push_back({q.page_index, std::move(q.status), std::move(q.engine),
                         std::move(q.regions), q.image_width, q.image_height,
                         std::move(q.reason_code), std::move(q.summary)});
  }
  out.status = summarize_ocr_page_statuses(out.pages);
  if (out.status == "skipped") {
    out.reason_code = "render_ocr_unavailable";
    out.message = "Render OCR QA skipped because no slide image could be recognized.";
  }
  return out;
}

}  // namespace nuvra::commands::chat
