// Acceptance of RVML authoring replies and of visual review replies.
#include "domain/video_records/model_reply_records.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "utils/text.h"

namespace nuvra::domain::video_records {
namespace {

// The refusal texts in accept_rvml_authoring_reply spell out 4, 65536, 16 and 262144 as literals,
// so changing one of the first four limits means changing its message too. The review limit is
// formatted into its message from the constant.
constexpr std::size_t kMaxComponentFiles = 4;
constexpr std::size_t kMaxComponentBytes = 65'536;
constexpr std::size_t kMaxReplacements = 16;
constexpr std::size_t kMaxReplacementBytes = 262'144;
constexpr std::size_t kMaxReviewReplyBytes = 32'000;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For "é",
// stored as C3 A9, only C3 is counted, giving 1 where size() gives 2. The review limits worded in
// characters use this count; the reply limits use bytes.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The text inside a ``` fence (```json when `require_json`), trimmed; the text itself otherwise.
std::string_view unfence(std::string_view text, bool require_json) {
  text = trim(text);
  // The opening and closing fence may not share backticks. A bare ``` both starts and ends with
  // the fence, and without the length test size() - 6 would wrap around. Exactly six backticks
  // pass and give an empty inner text.
  if (!text.starts_with("```") || text.size() < 6 || !text.ends_with("```")) return text;
  std::string_view inner = text.substr(3, text.size() - 6);
  if (inner.starts_with("json")) {
    inner.remove_prefix(4);
  } else if (require_json) {
    // Returns the text with its fence still on. A document fenced as ```xml therefore reaches
    // rvml_slice in accept_rvml_authoring_reply, which cuts the fence away along with other
    // surrounding text.
    return text;
  }
  return trim(inner);
}

// The slice from the first "<rvml" to the end of the last "</rvml>", trimmed.
std::optional<std::string_view> rvml_slice(std::string_view text) {
  const std::size_t open = text.find("<rvml");
  const std::size_t close = text.rfind("</rvml>");
  // A closing tag that stands only before the first opening tag is no document. This test also
  // keeps the length passed to substr below from wrapping.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // The 7 is the length of "</rvml>", so the closing tag stays in the slice. In "ok <rvml></rvml>"
  // open is 3 and close is 9, which gives 13 characters from position 3. The result is a view into
  // the caller's text and must not outlive it.
  return trim(text.substr(open, close + 7 - open));
}

// Accepts only slash-separated paths whose segments are all non-empty and neither "." nor "..".
// "parts/title.txt" passes; "/a", "a//b", "a/../b" and anything with a backslash do not.
bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught. For "a/" the second round starts at 2,
  // which equals the size, and finds an empty segment. With < the loop would end before looking at
  // it.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Counts up to 2 and stops, since the caller only asks whether there is exactly one match. The
// search moves on by one character, so overlapping matches count: "aa" in "aaa" gives 2 and is
// ambiguous as a replacement target.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    if (++count > 1) break;
  }
  return count;
}

}  // namespace

Result<AcceptedRvmlAuthoring> accept_rvml_authoring_reply(std::string_view reply,
                                                          std::string_view baseline) {
  const std::string_view text = unfence(reply, true);
  AcceptedRvmlAuthoring out;
  // Text that does not open a JSON object is taken as a plain document. Prose around it is
  // dropped, the result carries no component files and the baseline is not consulted.
  if (!text.starts_with('{')) {
    auto slice = rvml_slice(text);
    if (!slice) return fail("rvml authoring reply holds no <rvml> document");
    out.rvml = std::string(*slice);
    return out;
  }
  auto parsed = from_json_text<StructuredAuthoredOutput>(text);
  if (!parsed) return fail("rvml authoring reply does not read: " + parsed.error().text());
  StructuredAuthoredOutput& reply_record = *parsed;
  if (reply_record.component_files.size() > kMaxComponentFiles) {
    return fail("rvml authoring reply has more than 4 component files");
  }
  std::size_t component_bytes = 0;
  for (const auto& file : reply_record.component_files) {
    // Only contents count toward the limit, not path lengths. A bad path is refused inside the
    // loop, so it is reported ahead of an oversized total.
    component_bytes += file.content.size();
    if (!safe_relative_path(file.relative_path)) {
      return fail("rvml authoring component path is not safe: " + file.relative_path);
    }
  }
  if (component_bytes > kMaxComponentBytes) {
    return fail("rvml authoring component files exceed 65536 bytes");
  }
  const bool has_document = reply_record.rvml.has_value();
  const bool has_replacements = !reply_record.replacements.empty();
  // Equal flags mean both forms were given or neither was. An rvml that is present but empty
  // counts as given here and is refused further down, where no slice is found in it.
  if (has_document == has_replacements) {
    return fail("rvml authoring reply must give either rvml or replacements");
  }
  std::string document;
  if (has_document) {
    document = *reply_record.rvml;
  } else {
    if (reply_record.replacements.size() > kMaxReplacements) {
      return fail("rvml authoring reply has more than 16 replacements");
    }
    std::size_t bytes = 0;
    for (const auto& r : reply_record.replacements) bytes += r.before.size() + r.after.size();
    if (bytes > kMaxReplacementBytes) return fail("rvml authoring replacements exceed 262144 bytes");
    document = std::string(baseline);
    for (const auto& r : reply_record.replacements) {
      // Replacements run in order on the text the earlier ones left. A later `before` may match
      // text an earlier `after` put in, and it must be unique at that moment, not in the baseline.
      // An empty `before` is refused first because it would match at every position.
      if (r.before.empty() || occurrences(document, r.before) != 1) {
        return fail("rvml authoring replacement does not match exactly once");
      }
      document.replace(document.find(r.before), r.before.size(), r.after);
    }
    // Catches edits that cancel out, such as a to b followed by b to a, as well as those whose
    // `after` equals their `before`.
    if (document == baseline) return fail("rvml authoring replacements leave the document unchanged");
  }
  const auto slice = rvml_slice(document);
  // Unlike the plain form, a structured result may hold nothing but whitespace around the slice.
  // Text before the first opening tag or after the last closing tag is refused rather than cut
  // away.
  if (!slice || *slice != trim(document)) {
    return fail("rvml authoring result is not exactly one <rvml> document");
  }
  // The slice views this string, so it must not be used after the move. Outer whitespace stays in
  // the result, as the comparison above trims only for itself.
  out.rvml = std::move(document);
  out.component_files = std::move(reply_record.component_files);
  return out;
}

Status check_visual_slide_review(const VisualSlideReview& slide) {
  // NaN compares false with both bounds and would get past them, hence the isfinite test.
  if (!std::isfinite(slide.score) || slide.score < 0 || slide.score > 10) {
    return fail("score must be a finite number from 0 to 10");
  }
  // The record lets observedLayout be left out, so a missing key is refused here as blank and not
  // by the JSON reader.
  if (is_blank(slide.observed_layout) || char_count(slide.observed_layout) > 800) {
    return fail("observedLayout must be 1 to 800 characters");
  }
  if (slide.issues.size() > 6) return fail("at most 6 issues");
  for (const std::string& issue : slide.issues) {
    if (is_blank(issue) || char_count(issue) > 600) return fail("issues must be 1 to 600 characters");
  }
  if (char_count(slide.revision_instructions) > 1200) {
    return fail("revisionInstructions must be at most 1200 characters");
  }
  // A score of 7.5 with no issues is refused here, so an accepted slide below 8 names at least one
  // issue. A score of 9 with no issues is still refused if it asks for less text.
  if (slide.issues.empty() && (slide.score < 8 || slide.reduce_text_density)) {
    return fail("a slide without issues needs a score of at least 8 and no text reduction");
  }
  if ((!slide.issues.empty() || slide.score < 8) && is_blank(slide.revision_instructions)) {
    return fail("a slide needing repair needs revisionInstructions");
  }
  return {};
}

Result<VisualReview> read_visual_review_reply(std::string_view reply,
                                              const std::vector<std::uint32_t>& sent_indices) {
  // The raw reply is measured, fence included, before any parsing is done.
  if (reply.size() > kMaxReviewReplyBytes) {
    return fail(fmt::format("visual_review_response_invalid:json=reply of {} bytes exceeds {}",
                            reply.size(), kMaxReviewReplyBytes));
  }
  auto read = from_json_text<VisualReview>(unfence(reply, false));
  if (!read) return fail("visual_review_response_invalid:json=" + read.error().text());
  VisualReview review = std::move(*read);
  const std::size_t summary_chars = char_count(review.summary);
  // Holds the measured counts by reference, so it can be used only once the review has been read.
  // Reading failures above use the json= form instead.
  auto refuse = [&](std::string_view reason) {
    return fail(fmt::format("visual_review_response_invalid:summary_chars={},slides={},sent={}: {}",
                            summary_chars, review.slides.size(), sent_indices.size(), reason));
  };
  if (review.status != "passed" && review.status != "needs_revision") {
    return refuse("status must be passed or needs_revision");
  }
  if (is_blank(review.summary) || summary_chars > 600) {
    return refuse("summary must be 1 to 600 characters");
  }
  std::vector<std::uint32_t> got;
  for (const VisualSlideReview& slide : review.slides) {
    if (auto checked = check_visual_slide_review(slide); !checked) {
      return refuse(fmt::format("slide {}: {}", slide.slide_index, checked.error().text()));
    }
    got.push_back(slide.slide_index);
  }
  // Sorted copies make the comparison independent of order while still catching repeats. With 0,
  // 1, 2 sent, a reply for 2, 0, 1 passes, while 0, 1, 1 and 0, 1 fail. The slides themselves keep
  // the order of the reply.
  std::vector<std::uint32_t> sent = sent_indices;
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  if (got != sent) return refuse("slide indices must be exactly those sent, each once");
  for (const VisualSlideReview& slide : review.slides) {
    // Changes the status in one direction only. A "passed" that contradicts its slides is
    // overruled, but a "needs_revision" stays even when every slide scores 8 or more without
    // issues.
    if (slide.score < 8 || !slide.issues.empty()) review.status = "needs_revision";
  }
  return review;
}

}  // namespace nuvra::domain::video_records
