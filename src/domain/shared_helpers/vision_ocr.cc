// Vision OCR extraction of image sources.
#include "domain/shared_helpers/vision_ocr.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/computer_use.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;
namespace pf = platform;

namespace {

// Turns image sources into one page each by asking the computer-use service to read the file, then
// folds the page states into one overall status. The extraction entry point settles the region
// limit and the languages once and passes them to the recognition of each source in turn. A source
// that cannot be read, or a service that does not answer, becomes a skipped page with a
// diagnostic, so callers inspect statuses instead of handling errors. Slide images are converted
// to sources beforehand, and a finished page can be reduced to its quality fields afterwards. The
// retry pause unit is the one piece of mutable state shared by all calls.
constexpr std::size_t kMaxSources = 24;
constexpr std::size_t kMaxLanguages = 8;
constexpr std::size_t kMaxDiagnostics = 48;
// Bounds two things: the region count that an extraction requests, and the number of text lines
// joined into a page's text.
constexpr std::uint32_t kMaxRegionLimit = 160;
constexpr std::uintmax_t kMaxImageBytes = 4000000;
constexpr int kAttempts = 5;

// Microseconds per pause unit, so the default of 1000 makes one unit a millisecond. It is atomic
// because it is process-wide and may be changed while another thread is retrying.
std::atomic<std::int64_t> pause_unit_us{1000};

// Decides whether a failed call is worth repeating. An I/O error counts when it would block or
// carries code 35, which is EAGAIN on macOS; for an unavailable service the same condition is
// recognised by its message text. Other failures end the attempts at once.
bool is_transient(const pf::ComputerUseError& e) {
  using K = pf::ComputerUseError::Kind;
  if (e.kind == K::kClosedMidFrame) return true;
  if (e.kind == K::kIo) return e.would_block || e.os_code == 35;
  if (e.kind == K::kUnavailable) {
    return e.message.find("Resource temporarily unavailable") != std::string::npos ||
           e.message.find("os error 35") != std::string::npos;
  }
  return false;
}

// Boost.JSON keeps integers as either signed or unsigned, so both forms are accepted when they fit
// 32 bits. Negative or larger numbers, doubles such as 640.0 and other types give no value instead
// of a truncated one.
std::optional<std::uint32_t> u32_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64() && v->as_uint64() <= 0xFFFFFFFFu)
    return static_cast<std::uint32_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v->as_int64());
  }
  return std::nullopt;
}

}  // namespace

// Applies to later pauses in the whole process until it is set again; a unit of zero removes the
// waiting.
void set_ocr_retry_pause_unit_for_testing(std::chrono::microseconds unit) {
  pause_unit_us = unit.count();
}

// The page's reference is filled in before the diagnostic is built, because the diagnostic copies
// it. A blank reference is left out of the diagnostic rather than reported as empty text.
VisionOcrPage skipped_ocr_page(const VisionOcrSource& source, std::string reason_code,
                               std::string summary) {
  VisionOcrPage page;
  page.source_ref = std::string(trim(source.ref));
  page.source_kind = source.kind;
  page.page_index = source.page_index;
  page.status = "skipped";
  page.engine = "macos_vision";
  page.diagnostics.push_back(VisionOcrDiagnostic{
      "warning", std::move(reason_code), std::move(summary),
      page.source_ref.empty() ? std::nullopt : std::optional<std::string>(page.source_ref)});
  return page;
}

// Cheap local checks come first, so a blank, missing or oversized source never reaches the
// service. The region limit is forwarded as given; the extraction entry point clamps it before
// calling.
VisionOcrPage recognize_ocr_source(const VisionOcrSource& source, std::uint32_t max_regions,
                                   const std::vector<std::string>& languages,
                                   const pf::ComputerUseService* service) {
  const std::string ref(trim(source.ref));
  if (ref.empty())
    return skipped_ocr_page(source, "ocr_source_ref_missing", "OCR source reference is required.");
  std::error_code ec;
  // The error_code overload reports failure without throwing, and whatever stops the size from
  // being read is answered as a missing image. A file of exactly 4000000 bytes still passes the
  // next check.
  const std::uintmax_t size = std::filesystem::file_size(ref, ec);
  if (ec) return skipped_ocr_page(source, "ocr_image_missing", "Image source file was not found.");
  if (size > kMaxImageBytes) {
    return skipped_ocr_page(source, "ocr_image_too_large",
                            "Image source is too large for bounded OCR.");
  }
  bj::array langs;
  for (const std::string& l : languages) langs.emplace_back(l);
  const bj::value request =
      bj::object{{"path", ref}, {"languages", std::move(langs)}, {"maxRegions", max_regions}};
  std::optional<bj::value> answer;
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto reply =
        (service ? *service : pf::computer_use_service()).call("recognize_text_png", request);
    if (reply) {
      answer = std::move(*reply);
      break;
    }
    last_error = reply.error().text();
    // Stopping here on the fifth failure avoids a pause with no retry after it: at most five calls
    // and four pauses, 960 ms of waiting in total at the default unit.
    if (!is_transient(reply.error()) || attempt == kAttempts) break;
    // 120, 200, 280, 360 ms at the default unit.
    std::this_thread::sleep_for(std::chrono::microseconds((40 + 80 * attempt) * pause_unit_us));
  }
  if (!answer)
    return skipped_ocr_page(source, "ocr_service_unavailable",
                            "OCR service unavailable: " + last_error);

  VisionOcrPage page;
  page.source_ref = ref;
  page.source_kind = source.kind;
  page.page_index = source.page_index;
  // An answer that is not an object leaves this pointer null, and the lookups below then yield
  // empty texts and absent sizes.
  const bj::object* o = answer->if_object();
  const auto text_of = [&](std::string_view key) -> std::string {
    const bj::value* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const std::string status = text_of("status");
  static constexpr std::string_view kStatuses[] = {"ready", "failed", "skipped", "degraded",
                                                   "completed"};
  // A missing or unlisted status is stored as "completed", so a page's status is one of the five
  // listed words.
  page.status = std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses)
                    ? status
                    : "completed";
  page.engine = text_of("engine");
  page.image_width = u32_of(o ? o->if_contains("imageWidth") : nullptr);
  page.image_height = u32_of(o ? o->if_contains("imageHeight") : nullptr);
  std::size_t texts = 0;
  if (const bj::value* regions = o ? o->if_contains("regions") : nullptr;
      regions && regions->is_array()) {
    for (const bj::value& region : regions->as_array()) {
      // Regions are kept exactly as answered, even those without usable text; the filters below
      // affect only the joined page text.
      page.regions.push_back(region);
      const bj::value* t = region.is_object() ? region.as_object().if_contains("text") : nullptr;
      // Reaching the line cap continues rather than breaks, so the remaining regions are still
      // copied.
      if (t == nullptr || !t->is_string() || texts == kMaxRegionLimit) continue;
      const std::string_view trimmed = trim(t->as_string());
      if (trimmed.empty()) continue;
      // The newline goes before every line but the first, and blank texts are not counted: "A", "
      // ", "B" gives "A\nB" without an empty line.
      if (texts++ > 0) page.text += '\n';
      page.text += trimmed;
    }
  }
  return page;
}

VisionOcrExtractResult run_vision_ocr_extraction(const VisionOcrExtractInput& input,
                                                 const pf::ComputerUseService* service) {
  std::uint32_t limit = input.max_regions.value_or(96);
  // An absent limit becomes 96, 0 becomes 1 and 500 becomes 160.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxRegionLimit);
  std::vector<std::string> languages;
  const std::vector<std::string> defaults = {"zh-Hans", "zh-Hant", "en-US"};
  // The three defaults stand in only for an absent list; a list that is empty or all blank falls
  // through to "en-US" alone. Blank entries do not use up the eight places, and duplicates are
  // kept.
  for (const std::string& l : input.languages ? *input.languages : defaults) {
    if (is_blank(l) || languages.size() == kMaxLanguages) continue;
    languages.emplace_back(trim(l));
  }
  if (languages.empty()) languages = {"en-US"};

  VisionOcrExtractResult result;
  result.redaction.max_regions = limit;
  if (input.sources.empty()) {
    result.status = "skipped";
    result.diagnostics.push_back(
        {"warning", "ocr_source_missing",
         "OCR extraction needs at least one supported image source reference.", std::nullopt});
    return result;
  }
  std::size_t ready = 0;
  // At most 24 sources are read, one after another; those beyond that get no page.
  for (std::size_t i = 0; i < input.sources.size() && i < kMaxSources; ++i) {
    VisionOcrPage page = recognize_ocr_source(input.sources[i], limit, languages, service);
    ready += page.status == "completed" || page.status == "ready";
    for (const VisionOcrDiagnostic& d : page.diagnostics) {
      if (result.diagnostics.size() < kMaxDiagnostics) result.diagnostics.push_back(d);
    }
    result.pages.push_back(std::move(page));
  }
  // With three pages, three readable ones give "completed", one or two "degraded" and none
  // "skipped". The early return for an empty list guarantees at least one page here, so zero equal
  // to zero cannot pass as completed.
  result.status = ready == result.pages.size() ? "completed" : ready == 0 ? "skipped" : "degraded";
  return result;
}

// The slide index travels as the page index, which lets a result be matched to its slide even if
// the pages are reordered.
std::vector<VisionOcrSource> ocr_slide_image_sources(
    const std::vector<PresentationRenderOcrSlideImage>& slides) {
  std::vector<VisionOcrSource> out;
  for (const PresentationRenderOcrSlideImage& s : slides) {
    out.push_back(VisionOcrSource{"image_path", s.path, s.slide_index, "image/png"});
  }
  return out;
}

// Takes the page by value so a caller can move it in and its strings and regions are handed over
// without copying. Only the first diagnostic is carried over, the joined text is dropped, and an
// absent page index becomes 0, the same as a real index 0.
OcrPageQuality ocr_page_quality(VisionOcrPage page) {
  OcrPageQuality q;
  q.status = std::move(page.status);
  q.engine = std::move(page.engine);
  q.regions = std::move(page.regions);
  q.image_width = page.image_width;
  q.image_height = page.image_height;
  q.page_index = page.page_index.value_or(0);
  if (!page.diagnostics.empty()) {
    q.reason_code = page.diagnostics.front().reason_code;
    q.summary = page.diagnostics.front().summary;
  }
  return q;
}

}  // namespace nuvra::domain::shared_helpers
