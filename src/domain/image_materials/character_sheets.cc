/*
 * Cuts a generated character sheet, five views in a row or nine expressions in a square, into
 * single pictures and saves them as new images of a character set. Preview and acceptance run the
 * same analysis: it verifies and decodes the source, looks for pale gutters near the expected grid
 * lines, trims and checks the cells, and hashes the outcome. The caller hands the preview's hash
 * back when accepting, and a different result on the second run stops the save. Acceptance looks
 * for a stored receipt before the analysis, so a repeated request does no image work.
 */
#include "domain/image_materials/character_sheets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/image_materials/character_anchors.h"
#include "domain/image_materials/material_set_store.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Both names go into hashes. Changing the first invalidates previews not yet accepted; changing
// the second makes a repeat of an already accepted request look like a different one.
constexpr std::string_view kGridContract = "nuvra.character_sheet_grid.v1";
constexpr std::string_view kCropAcceptanceContract = "nuvra.character_sheet_crop_acceptance.v1";
// Caps the decoded size, at four bytes a pixel about 160 MB. A sheet of 8000 by 5000 just passes
// and one of 8000 by 5001 does not.
constexpr std::uint64_t kSourcePixelLimit = 40'000'000;

// The cell minimum applies to the even division of the sheet, the crop minimum to what is left
// once the gutters are trimmed away. Tags are looked up by cell index, row by row, so a layout
// needs one tag for each cell.
struct LayoutSpec {
  std::uint32_t columns;
  std::uint32_t rows;
  std::uint32_t min_cell_width;
  std::uint32_t min_cell_height;
  std::uint32_t min_crop_width;
  std::uint32_t min_crop_height;
  std::string_view role;
  std::vector<std::string_view> tags;
};

const LayoutSpec& spec_of(CharacterSheetLayout layout) {
  // The smallest sheet accepted is 800 by 512 here (five cells of 160) and 768 by 768 for the
  // expressions. Both specs are static, so the returned references stay valid.
  static const LayoutSpec turnaround{
      5,
      1,
      160,
      512,
      128,
      480,
      "turnaround",
      {"front", "left_three_quarter", "left_profile", "right_three_quarter", "back"}};
  static const LayoutSpec expressions{3,
                                      3,
                                      256,
                                      256,
                                      240,
                                      240,
                                      "expression",
                                      {"neutral", "joy", "laughter", "anger", "sadness", "fear",
                                       "surprise", "disgust", "determination"}};
  return layout == CharacterSheetLayout::kTurnaroundFive ? turnaround : expressions;
}

// True when no two channels differ by more than the spread, meaning the colour is close to grey.
// The values are widened to int so that the differences may go negative.
bool close_channels(const std::uint8_t* p, int spread) {
  const int r = p[0], g = p[1], b = p[2];
  return std::abs(r - g) <= spread && std::abs(r - b) <= spread && std::abs(g - b) <= spread;
}
// Light enough to be the sheet's background between cells.
bool background_pixel(const std::uint8_t* p) {
  // Transparent pixels do not count, whatever their colour. A grey of 210 is background here but
  // fails the white test below.
  return p[3] >= 245 && p[0] >= 200 && p[1] >= 200 && p[2] >= 200 && close_channels(p, 35);
}
// White enough to count as empty paper inside a cell.
bool white_pixel(const std::uint8_t* p) {
  // Both limits are tighter than for the background, so a pixel that passes here is a background
  // pixel as well.
  return p[3] >= 245 && p[0] >= 220 && p[1] >= 220 && p[2] >= 220 && close_channels(p, 24);
}

// Subtraction that stops at 0, since an unsigned result below zero would wrap to a huge number.
std::uint32_t sub0(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// One gutter between cells along an axis of `extent` pixels, from the background counts of
// each line across it (`line_length` pixels a line); none when no line of the window is one.
std::optional<std::uint32_t> find_gutter(const std::vector<std::uint32_t>& counts,
                                         std::uint32_t extent, std::uint32_t line_length,
                                         std::uint32_t expected, std::uint32_t cell,
                                         std::uint32_t band) {
  // The window reaches half a cell to either side of the expected line and stays a band away from
  // the sheet's edges, which keeps the strip lookups below within the prefix table. With cells of
  // 200 and a line expected at 200 it runs from 100 to 300. If the bounds cross, the loop does not
  // run and no gutter is found.
  const std::uint32_t lo = std::max(sub0(expected, cell / 2), band);
  const std::uint32_t hi = std::min(expected + cell / 2, sub0(sub0(extent, band), 1));
  // Prefix sums: a strip's count is the difference of two entries.
  std::vector<std::uint64_t> prefix(counts.size() + 1, 0);
  for (std::size_t i = 0; i < counts.size(); ++i) prefix[i + 1] = prefix[i] + counts[i];
  // The strip is the line itself plus a band on both sides. A band of 4 on a sheet 600 high gives
  // 9 columns, or 5400 pixels, of which 4428 must be background.
  const double strip_pixels = static_cast<double>(2 * band + 1) * line_length;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  bool open = false;
  std::uint32_t start = 0;
  for (std::uint32_t x = lo; x <= hi; ++x) {
    const std::uint64_t in_strip = prefix[x + band + 1] - prefix[x - band];
    // The share is taken over the whole strip, so a few marks or a thin dark line do not break up
    // a gutter.
    const bool gutter = static_cast<double>(in_strip) >= 0.82 * strip_pixels;
    if (gutter && !open) {
      open = true;
      start = x;
    } else if (!gutter && open) {
      runs.emplace_back(start, x);
      open = false;
    }
  }
  // A gutter that reaches the end of the window meets no failing line to close it, so it is
  // recorded here.
  if (open) runs.emplace_back(start, hi);
  if (runs.empty()) return std::nullopt;
  auto centre = [](const std::pair<std::uint32_t, std::uint32_t>& r) {
    return r.first + (r.second - r.first) / 2;
  };
  // The larger value comes first in the subtraction because the numbers are unsigned.
  auto distance = [&](const std::pair<std::uint32_t, std::uint32_t>& r) {
    const std::uint32_t c = centre(r);
    return c > expected ? c - expected : expected - c;
  };
  // Points into runs, which must not grow from here on.
  const std::pair<std::uint32_t, std::uint32_t>* best = &runs.front();
  for (const auto& run : runs) {
    // With a line expected at 200, runs of 150 to 160 and 195 to 215 are 10 and 20 wide; the
    // second wins and its centre, 205, becomes the boundary.
    const std::uint32_t width = run.second - run.first;
    const std::uint32_t best_width = best->second - best->first;
    // Wider wins; at equal width the nearer centre; at equal distance the later run.
    if (width > best_width || (width == best_width && distance(run) <= distance(*best))) {
      best = &run;
    }
  }
  return centre(*best);
}

// Refuses a crop whose subject runs into an edge, or which is nearly empty or nearly full. The
// pixels are those of the whole sheet, hence the image width for stepping between rows, and the
// crop must lie inside it.
Status check_cell(const CharacterSheetGridCell& crop, std::uint32_t image_width,
                  const std::vector<std::uint8_t>& rgba) {
  // An eightieth of the shorter side, held between 3 and 10 pixels: 128 gives 3, 480 gives 6.
  // Crops arrive here at no less than 128 wide, so the subtractions of the margin below cannot
  // wrap.
  const std::uint32_t margin =
      std::clamp<std::uint32_t>(std::min(crop.width, crop.height) / 80, 3, 10);
  // Edge bands in the order top, right, bottom, left.
  std::array<std::uint64_t, 4> white{}, total{};
  std::uint64_t non_white = 0;
  for (std::uint32_t dy = 0; dy < crop.height; ++dy) {
    const std::uint8_t* row =
        rgba.data() + (static_cast<std::size_t>(crop.y + dy) * image_width + crop.x) * 4;
    for (std::uint32_t dx = 0; dx < crop.width; ++dx) {
      const bool is_white = white_pixel(row + static_cast<std::size_t>(dx) * 4);
      if (!is_white) ++non_white;
      // A corner pixel lies in two bands and counts in both.
      const std::array<bool, 4> in_band = {dy < margin, dx >= crop.width - margin,
                                           dy >= crop.height - margin, dx < margin};
      for (std::size_t b = 0; b < 4; ++b) {
        if (!in_band[b]) continue;
        ++total[b];
        if (is_white) ++white[b];
      }
    }
  }
  for (std::size_t b = 0; b < 4; ++b) {
    // An edge needs at least a fifth of its band white. The stricter white test applies, so a
    // sheet on flat grey of 210 gets through the gutter search and is refused here.
    if (static_cast<double>(white[b]) < 0.2 * static_cast<double>(total[b])) {
      return fail("Character sheet cell {} touches its crop boundary", crop.index + 1);
    }
  }
  const double share = static_cast<double>(non_white) /
                       (static_cast<double>(crop.width) * static_cast<double>(crop.height));
  // In a crop of 200 by 500, fewer than 2000 non-white pixels means an empty cell and more than
  // 97000 means no paper around the subject.
  if (share < 0.02 || share > 0.97) {
    return fail("Character sheet cell {} has no reliable foreground subject", crop.index + 1);
  }
  return {};
}

// Keeps the verified bytes, their decoded pixels and the preview together, so that the pixels cut
// later are the ones the digest was made from.
struct AnalysedSheet {
  CandidateSourceImage source;
  image_codec::RgbaImage image;
  CharacterSheetGridPreview preview;
};

// The cheap checks on project and source kind come first, before the job is looked up or the
// picture decoded.
Result<AnalysedSheet> analyse_source(storage::Connection& db, std::string_view project_id,
                                     std::string_view requested_project,
                                     const ImageMaterialCandidateSource& source,
                                     CharacterSheetLayout layout) {
  if (requested_project != project_id) return fail("Character sheet project owner mismatch");
  // The other kind of source, a picture in a saved revision, is refused because the crops have to
  // name the job and artifact they came from.
  const auto* job = std::get_if<DirectJobOutputSource>(&source);
  if (!job) return fail("Character sheet auto-crop requires a generated image job");
  AnalysedSheet sheet;
  NUVRA_TRY_LET(sheet.source, verify_candidate_source_media_job(db, project_id, job->job_id,
                                                                job->artifact_id, job->path));
  // A view into the source's bytes, not a copy. Decoding and hashing use the same bytes in memory,
  // so a later change to the file cannot come between them.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sheet.source.bytes.data());
  auto image =
      image_codec::decode_rgba(std::span<const std::uint8_t>(bytes, sheet.source.bytes.size()),
                               [](std::uint64_t w, std::uint64_t h) {
                                 return w > 0 && h > 0 && w * h <= kSourcePixelLimit;
                               });
  // One message covers broken data and a refused size alike.
  if (!image) return fail("Character sheet source could not be decoded");
  sheet.image = std::move(*image);
  NUVRA_TRY_LET(auto crops, analyse_character_sheet(layout, sheet.image.width, sheet.image.height,
                                                    sheet.image.pixels));
  bj::array crop_list;
  for (const CharacterSheetGridCell& crop : crops) crop_list.push_back(to_json_value(crop));
  // The hash covers the source bytes, the layout, the size and the place of each crop. Another
  // picture changes it, and so does a change to the thresholds above that moves a cell.
  const bj::value document = bj::object{
      {"contract", kGridContract},       {"sourceSha256", sha256_hex_of_bytes(sheet.source.bytes)},
      {"layout", to_json_value(layout)}, {"width", sheet.image.width},
      {"height", sheet.image.height},    {"crops", std::move(crop_list)}};
  // The crops can be moved out here because the document already holds its own JSON copy of them.
  sheet.preview = {layout, sheet.image.width, sheet.image.height, std::move(crops),
                   sha256_hex_of_bytes(json::write(document))};
  return sheet;
}

// The crop's pixels as their own picture.
image_codec::RgbaImage cut(const image_codec::RgbaImage& image,
                           const CharacterSheetGridCell& crop) {
  image_codec::RgbaImage out{crop.width, crop.height, {}};
  out.pixels.reserve(static_cast<std::size_t>(crop.width) * crop.height * 4);
  for (std::uint32_t y = crop.y; y < crop.y + crop.height; ++y) {
    // Rows of the sheet lie a full image width apart, while the crop's rows are packed without
    // gaps, so the copy goes row by row. Widening to size_t comes before the multiplication to
    // keep it from overflowing 32 bits.
    const auto* row =
        image.pixels.data() + (static_cast<std::size_t>(y) * image.width + crop.x) * 4;
    out.pixels.insert(out.pixels.end(), row, row + static_cast<std::size_t>(crop.width) * 4);
  }
  return out;
}

}  // namespace

// Works on the pixels alone and gives the same cells for the same input, which the digest
// comparison relies on. The buffer must hold width times height times 4 bytes, as rows are
// addressed without a check. The first failure ends the analysis, so no partial list comes back.
Result<std::vector<CharacterSheetGridCell>> analyse_character_sheet(
    CharacterSheetLayout layout, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint8_t>& rgba) {
  const LayoutSpec& spec = spec_of(layout);
  // The division drops the remainder: a width of 1003 gives cells of 200, and the three pixels
  // left over are not lost because the last boundary is the full width.
  const std::uint32_t cw = width / spec.columns;
  const std::uint32_t ch = height / spec.rows;
  if (cw < spec.min_cell_width || ch < spec.min_cell_height) {
    return fail("Character sheet cells do not meet the {}\u00d7{} pixel minimum for this layout",
                spec.min_cell_width, spec.min_cell_height);
  }
  // A fiftieth of the shorter cell side, held between 4 and 18: 200 gives 4, 512 gives 10. The
  // same number is half the strip in the gutter search and the trim on both sides of a gutter.
  const std::uint32_t band = std::clamp<std::uint32_t>(std::min(cw, ch) / 50, 4, 18);
  std::vector<std::uint32_t> column_counts(width, 0), row_counts(height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!background_pixel(row + static_cast<std::size_t>(x) * 4)) continue;
      // One pass fills both tables: columns for the vertical gutters, rows for the horizontal
      // ones.
      ++column_counts[x];
      ++row_counts[y];
    }
  }
  // The outer edges are boundaries too, so cell c lies between entries c and c + 1.
  std::vector<std::uint32_t> xs = {0};
  for (std::uint32_t i = 1; i < spec.columns; ++i) {
    // Multiplying before dividing keeps the rounding from adding up: for a width of 1003 the
    // second line is expected at 401, not 400.
    auto at = find_gutter(column_counts, width, height, i * width / spec.columns, cw, band);
    if (!at) return fail("Character sheet vertical gutter {} is not reliably separable", i);
    xs.push_back(*at);
  }
  xs.push_back(width);
  std::vector<std::uint32_t> ys = {0};
  for (std::uint32_t j = 1; j < spec.rows; ++j) {
    // The same search with the axes swapped, so a line is now as long as the sheet is wide. A
    // layout of one row skips this loop.
    auto at = find_gutter(row_counts, height, width, j * height / spec.rows, ch, band);
    if (!at) return fail("Character sheet horizontal gutter {} is not reliably separable", j);
    ys.push_back(*at);
  }
  ys.push_back(height);

  std::vector<CharacterSheetGridCell> crops;
  for (std::uint32_t r = 0; r < spec.rows; ++r) {
    for (std::uint32_t c = 0; c < spec.columns; ++c) {
      // The trim applies to inner edges and leaves the sheet's own border alone. With a band of 4
      // and gutters at 200 and 401, the cell between them runs from 204 to 397.
      const std::uint32_t left = xs[c] + (c > 0 ? band : 0);
      const std::uint32_t right = c + 1 < spec.columns ? sub0(xs[c + 1], band) : xs[c + 1];
      const std::uint32_t top = ys[r] + (r > 0 ? band : 0);
      const std::uint32_t bottom = r + 1 < spec.rows ? sub0(ys[r + 1], band) : ys[r + 1];
      // Gutters too close together give a size of 0, which the next check refuses. The index
      // counts along the rows: in the square layout row 1, column 2 is index 5, tagged fear.
      CharacterSheetGridCell crop{r * spec.columns + c, r, c, left, top, sub0(right, left),
                                  sub0(bottom, top)};
      // Must come before the cell check, which relies on a crop larger than its margin and on an
      // area above zero.
      if (crop.width < spec.min_crop_width || crop.height < spec.min_crop_height) {
        return fail("Character sheet crop would be too small after removing gutters");
      }
      NUVRA_TRY(check_cell(crop, width, rgba));
      crops.push_back(crop);
    }
  }
  return crops;
}

// Saves nothing. The digest in the result has to come back with the acceptance.
Result<CharacterSheetGridPreview> preview_character_sheet_grid(
    storage::Connection& db, std::string_view project_id,
    const PreviewCharacterSheetGridInput& input) {
  NUVRA_TRY_LET(auto sheet,
                analyse_source(db, project_id, input.project_id, input.source, input.layout));
  return std::move(sheet.preview);
}

Result<AcceptImageMaterialCandidateReceipt> accept_character_sheet_crops(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    const AcceptCharacterSheetCropsInput& input) {
  if (input.project_id != project_id || is_blank(input.operation_id)) {
    return fail("Character sheet acceptance identity is invalid");
  }
  const LayoutSpec& spec = spec_of(input.layout);
  // The crops are stored under the layout's own role, so a request that names another is refused
  // instead of being quietly changed.
  if (input.target_role != spec.role) {
    return fail("Character sheet layout does not match the target role");
  }
  // The limit of 100 counts characters, not bytes.
  if (is_blank(input.client_key_prefix) || char_count(input.client_key_prefix) > 100) {
    return fail("Character sheet client key prefix is invalid");
  }
  // Covers the entire input, so the same operation id with, say, another prefix counts as a
  // different request.
  const std::string digest = compute_request_digest(kCropAcceptanceContract, to_json_value(input));
  NUVRA_TRY_LET(auto stored, find_operation_receipt(db, project_id, input.operation_id, digest,
                                                    std::optional<std::string>(input.set_id)));
  // Returning before the analysis lets a repeat succeed even when the source file has gone or the
  // set has moved on since.
  if (stored) return std::move(*stored);

  // The analysis decodes the verified source once; its pixels are the ones cut below.
  NUVRA_TRY_LET(const AnalysedSheet sheet,
                analyse_source(db, project_id, input.project_id, input.source, input.layout));
  // The request carries the digest the user saw and this one was computed just now; they differ if
  // the picture or its cells are no longer the same.
  if (sheet.preview.validation_digest != input.validation_digest) {
    return fail("Character sheet changed after crop preview; preview it again");
  }
  NUVRA_TRY_LET(const ImageMaterialSet baseline,
                load_image_material_revision(db, project_id, project_dir, input.set_id,
                                             input.expected_revision));
  if (baseline.kind != ImageMaterialKind::kCharacter) {
    return fail("Character sheet crops require a character material set");
  }
  MaterialSetDraft draft = next_character_draft(baseline, {});
  draft.expected_revision = input.expected_revision;
  // The cover stays that of the baseline: its id is kept and the client key cleared, so no new
  // crop is named as the cover.
  draft.cover_reference_id = baseline.cover_reference_id;
  draft.cover_client_key.reset();
  // The draft holds nothing but paths, so these objects have to live until the save has returned.
  // Holding them by pointer keeps them in place while the vector grows.
  std::vector<std::unique_ptr<TemporaryPicture>> files;
  std::vector<std::string> client_keys;
  for (const CharacterSheetGridCell& crop : sheet.preview.crops) {
    // Guards the tag lookup below, which has no bounds check of its own.
    if (crop.index >= spec.tags.size()) {
      return fail("Character sheet crop index has no semantic tag");
    }
    auto png = image_codec::encode_png(cut(sheet.image, crop));
    if (!png) return fail("Could not encode character sheet crop: {}", png.error().text());
    auto& file = files.emplace_back(std::make_unique<TemporaryPicture>());
    NUVRA_TRY(file->write(
        ".character-sheet-crop-",
        CandidateSourceImage{std::string(png->begin(), png->end()), "png",
                             sheet.source.source_job_id, sheet.source.source_artifact_id}));
    // Numbered from 1, so a prefix of face gives face-1 to face-9 and no two crops share a key.
    const std::string key = fmt::format("{}-{}", input.client_key_prefix, crop.index + 1);
    client_keys.push_back(key);
    // The description records the crop's rectangle in sheet pixels and its tag. The last member is
    // empty because the picture is new and has no earlier reference id.
    draft.images.push_back({key, file->path().string(),
                            fmt::format("Auto-cropped {} cell {} from [{},{},{},{}] [tag:{}]",
                                        spec.role, crop.index + 1, crop.x, crop.y, crop.width,
                                        crop.height, spec.tags[crop.index]),
                            std::string(spec.role), sheet.source.source_artifact_id,
                            sheet.source.source_job_id, std::nullopt});
  }
  // Hands the operation id, digest and keys to the save, so that a repeat of this request can be
  // matched to its receipt.
  const MaterialSetOperation operation{input.operation_id, digest, client_keys, {}, {}};
  NUVRA_TRY_LET(const SavedMaterialSet saved,
                save_image_material_revision(db, project_id, project_dir, draft, operation));
  // The receipt is taken from what the save reports and not put together here; a save without one
  // is an error.
  return committed_receipt(saved, "Character sheet crop receipt was not committed");
}

}  // namespace nuvra::domain::image_materials
