/*
 * Measures how far a rendered image departs from a reference image and saves a picture of the two
 * next to each other. A call reads and decodes both images first; then, under a lock for the run's
 * folder, it numbers the comparison by counting the side-by-side files already there and writes
 * two PNGs. Each image is scaled into a 512 by 512 box, where a subject is separated from the
 * background and described by its box, outline, region colours and darkness. The differences come
 * from those two descriptions alone, not from the pixels.
 */
#include "commands/visual_compare/visual_compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "commands/video_editor/reference_breakdown/reference_shots.h"
#include "invoke/handler_frame.h"
#include "platform/file_system.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::visual_compare {

namespace fs = std::filesystem;
namespace pp = page_playtest;

namespace {

Error code(std::string_view text) { return Error(std::string(text)); }

// Rounded half away from zero, at least 1.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  const double v = std::round(static_cast<double>(side) * scale);
  return static_cast<std::uint32_t>(std::max(1.0, v));
}

using Pixel = float __attribute__((vector_size(16)));

// The triangle filter's taps of each output sample along one axis, normalised.
struct Taps {
  std::size_t left = 0;
  std::vector<float> weights;
};

// Samples sit at their centres, i + 0.5. When shrinking, the triangle widens with the ratio so
// that every input sample is covered; when enlarging it keeps a half-width of 1, which is linear
// interpolation. From 4 to 2, output 0 has ratio 2, centre 1 and inputs 0 to 2 with raw weights
// 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14.
std::vector<Taps> triangle_taps(std::size_t from, std::size_t to) {
  std::vector<Taps> taps(to);
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double support = std::max(ratio, 1.0);
  std::vector<double> raw;
  for (std::size_t o = 0; o < to; ++o) {
    const double center = (static_cast<double>(o) + 0.5) * ratio;
    // Clamping to the input's ends drops the taps that would fall outside; dividing by `sum` below
    // makes up for them at the edges.
    const auto left = static_cast<std::size_t>(std::max(0.0, std::floor(center - support)));
    const auto right =
        static_cast<std::size_t>(std::min(static_cast<double>(from), std::ceil(center + support)));
    raw.clear();
    double sum = 0;
    for (std::size_t i = left; i < right; ++i) {
      const double w =
          std::max(0.0, 1.0 - std::abs((static_cast<double>(i) + 0.5 - center) / support));
      raw.push_back(w);
      sum += w;
    }
    // With no weight at all the division would fail, so the middle sample of the window is taken
    // alone.
    if (sum <= 0) {
      raw.assign(right - left, 0);
      if (!raw.empty()) raw[std::min(raw.size() - 1, (right - left) / 2)] = 1;
      sum = 1;
    }
    taps[o].left = left;
    for (double w : raw) taps[o].weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

// Rounded half away from zero and clamped; filtered and blended values are never negative, so
// adding one half and truncating is that rounding.
std::uint8_t channel(float v) {
  const float clamped = std::min(std::max(v, 0.0f), 255.0f);
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(clamped + 0.5f));
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Takes "#rrggbb": "#1a2b3c" becomes 26, 43, 60. Only the length and the "#" are tested here, so
// the other six characters must be hex digits, since std::stoi throws where it finds no number.
std::optional<Rgb> parse_region(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  auto hex = [&](std::size_t at) {
    return std::stoi(std::string(text.substr(at, 2)), nullptr, 16);
  };
  return Rgb{hex(1), hex(3), hex(5)};
}

// Comparisons of one run are numbered under one lock, so two never take the same number.
std::mutex& run_folder_mutex(const fs::path& folder) {
  // Both statics are allocated and not freed, so no destructor runs at exit while another thread
  // may still hold a lock.
  static std::mutex* const guard = new std::mutex();
  static auto* const mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(*guard);
  auto& m = (*mutexes)[folder.string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Status save_png(const RgbaImage& image, const fs::path& path) {
  auto png = pp::encode_png(image);
  if (!png) return std::unexpected(code("visual_compare_write_failed"));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // The stream buffers, so a full disk may show only when the rest is flushed. Closing before the
  // test catches that, and a failed open or write is still recorded in the stream too.
  out.close();
  if (!out) return std::unexpected(code("visual_compare_write_failed"));
  return ok();
}

}  // namespace

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;  // std::round rounds half away from zero
}

// Scales by the smaller of the two side ratios, so the whole image fits, its proportions hold up
// to rounding, and small images are enlarged. For 1920 by 1080 in a 1200 by 640 box the ratios are
// 0.625 and about 0.593, giving 1138 by 640. Both sides of the image must be non-zero, because
// they are divisors. The filter runs along the rows and then down the columns, with floats in
// between so that rounding happens once.
RgbaImage fit_into(const RgbaImage& image, std::uint32_t box_width, std::uint32_t box_height) {
  const double scale = std::min(static_cast<double>(box_height) / image.height,
                                static_cast<double>(box_width) / image.width);
  const std::uint32_t w = scaled_side(image.width, scale);
  const std::uint32_t h = scaled_side(image.height, scale);
  const std::vector<Taps> across_taps = triangle_taps(image.width, w);
  const std::vector<Taps> down_taps = triangle_taps(image.height, h);
  // Across each row; every value of `across` is written before it is read.
  const std::size_t row_floats = static_cast<std::size_t>(w) * 4;
  const std::size_t in_floats = static_cast<std::size_t>(image.width) * 4;
  // The buffer has the new width but still the old height: the second pass reads several of these
  // rows for each output row.
  std::unique_ptr<float[]> across(new float[static_cast<std::size_t>(image.height) * row_floats]);
  std::vector<float> line(in_floats);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * in_floats];
    for (std::size_t i = 0; i < in_floats; ++i) line[i] = static_cast<float>(row[i]);
    float* dst = &across[y * row_floats];
    for (std::uint32_t o = 0; o < w; ++o) {
      // One pixel's four channels in one vector.
      Pixel acc = {0, 0, 0, 0};
      const float* src = &line[across_taps[o].left * 4];
      for (float weight : across_taps[o].weights) {
        Pixel p;
        // Copied with memcpy because a float buffer does not promise the vector type's 16-byte
        // alignment.
        std::memcpy(&p, src, sizeof p);
        acc += p * weight;
        src += 4;
      }
      std::memcpy(dst + o * 4, &acc, sizeof acc);
    }
  }
  // Down the columns: whole rows weighted into each output row, then rounded into it.
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(h) * row_floats);
  std::vector<float> acc(row_floats);
  for (std::uint32_t o = 0; o < h; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Taps& taps = down_taps[o];
    for (std::size_t k = 0; k < taps.weights.size(); ++k) {
      const float weight = taps.weights[k];
      const float* src = &across[(taps.left + k) * row_floats];
      // Adding whole rows walks memory in order, instead of jumping a full row for each tap of
      // each column.
      for (std::size_t x = 0; x < row_floats; ++x) acc[x] += src[x] * weight;
    }
    std::uint8_t* dst = &out.pixels[o * row_floats];
    for (std::size_t x = 0; x < row_floats; ++x) dst[x] = channel(acc[x]);
  }
  return out;
}

// Each image is scaled on its own into 1200 by 640, so the original sizes cannot be compared from
// this picture. The reference is on the left, then a gap of 12 pixels, then the render; the canvas
// is at most 2412 wide.
RgbaImage compose_side_by_side(const RgbaImage& reference, const RgbaImage& render) {
  const RgbaImage a = fit_into(reference, 1200, 640);
  const RgbaImage b = fit_into(render, 1200, 640);
  RgbaImage canvas;
  canvas.width = a.width + 12 + b.width;
  canvas.height = 640;
  canvas.pixels.resize(static_cast<std::size_t>(canvas.width) * canvas.height * 4);
  // The dark fill shows in the gap, above and below images shorter than 640, and through
  // transparent pixels.
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = 40;
    canvas.pixels[i + 1] = 40;
    canvas.pixels[i + 2] = 44;
    canvas.pixels[i + 3] = 255;
  }
  auto blend = [&](const RgbaImage& img, std::uint32_t left) {
    // The subtraction is unsigned and relies on fit_into never returning more than the box height
    // of 640.
    const std::uint32_t top = (640 - img.height) / 2;
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const std::uint8_t* s = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
        std::uint8_t* d =
            &canvas.pixels[(static_cast<std::size_t>(y + top) * canvas.width + x + left) * 4];
        if (s[3] == 255) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        } else {
          const float alpha = s[3] / 255.0f;
          // Mixes the image over what is already on the canvas: a value of 200 with alpha 128 over
          // 40 gives 200 * 0.502 + 40 * 0.498, which rounds to 120.
          for (int ch = 0; ch < 3; ++ch) d[ch] = channel(s[ch] * alpha + d[ch] * (1 - alpha));
        }
        d[3] = 255;
      }
    }
  };
  blend(a, 0);
  blend(b, a.width + 12);
  return canvas;
}

// Works on a scaled copy, so the pixel thresholds below mean the same for large and small images;
// only `width` and `height` report the original size. The steps build on each other: background
// colour, mask of content pixels, subject box, then colours, darkness and outline within that box.
ImageLayout measure_image_layout(const RgbaImage& image) {
  ImageLayout layout;
  layout.width = image.width;
  layout.height = image.height;
  const RgbaImage fit = fit_into(image, 512, 512);
  const std::uint32_t W = fit.width, H = fit.height;
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    return &fit.pixels[(static_cast<std::size_t>(y) * W + x) * 4];
  };

  // The background is the median of the border pixels, so a subject touching less than half of the
  // border does not shift it as a mean would. Each channel is sorted on its own, so the result may
  // be a colour that no single pixel has. Corners are counted twice.
  std::vector<int> border[3];
  auto collect = [&](std::uint32_t x, std::uint32_t y) {
    for (int ch = 0; ch < 3; ++ch) border[ch].push_back(px(x, y)[ch]);
  };
  for (std::uint32_t x = 0; x < W; ++x) collect(x, 0);
  for (std::uint32_t x = 0; x < W; ++x) collect(x, H - 1);
  for (std::uint32_t y = 0; y < H; ++y) collect(0, y);
  for (std::uint32_t y = 0; y < H; ++y) collect(W - 1, y);
  int background[3];
  for (int ch = 0; ch < 3; ++ch) {
    std::sort(border[ch].begin(), border[ch].end());
    background[ch] = border[ch][border[ch].size() / 2];
  }

  std::uint32_t clear = 0;
  for (std::uint32_t x = 0; x < W; ++x) clear += px(x, 0)[3] < 32;
  for (std::uint32_t y = 0; y < H; ++y) clear += px(0, y)[3] < 32;
  // Only the top row and the left column are tested, and more than half of them must be nearly
  // clear. For a 512 by 288 copy that is more than 400 of 800 samples.
  const bool transparent = (W + H) / 2 < clear;

  std::vector<bool> mask(static_cast<std::size_t>(W) * H);
  std::vector<std::uint64_t> columns(W), rows(H);
  std::uint64_t content = 0;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint8_t* p = px(x, y);
      bool on = false;
      // Pixels below half opacity are never content. On a transparent background opacity alone
      // decides, because the colour stored under clear pixels says nothing about the subject;
      // otherwise the colour must lie more than 36 from the background.
      if (p[3] >= 128) {
        if (transparent) {
          on = true;
        } else {
          const double dr = p[0] - background[0], dg = p[1] - background[1],
                       db = p[2] - background[2];
          on = std::sqrt(dr * dr + dg * dg + db * db) > 36;
        }
      }
      if (!on) continue;
      mask[static_cast<std::size_t>(y) * W + x] = true;
      ++columns[x];
      ++rows[y];
      ++content;
    }
  }
  // Columns and rows with only a few content pixels are ignored, so specks do not stretch the box.
  // At a height of 512 the limit is ceil(2.56) = 3, and a column needs at least 4 content pixels.
  const auto column_min = static_cast<std::uint64_t>(std::ceil(0.005 * H));
  const auto row_min = static_cast<std::uint64_t>(std::ceil(0.005 * W));
  std::optional<std::uint32_t> x0, x1, y0, y1;
  for (std::uint32_t x = 0; x < W; ++x) {
    if (columns[x] > column_min) {
      if (!x0) x0 = x;
      // `x1` moves on with each column that qualifies, so gaps inside the subject stay within the
      // box.
      x1 = x;
    }
  }
  for (std::uint32_t y = 0; y < H; ++y) {
    if (rows[y] > row_min) {
      if (!y0) y0 = y;
      y1 = y;
    }
  }
  const double total = static_cast<double>(W) * H;
  bool subject = x0 && y0;
  std::uint32_t bw = 0, bh = 0;
  if (subject) {
    bw = *x1 - *x0 + 1;
    bh = *y1 - *y0 + 1;
    const double share = static_cast<double>(content) / total;
    const double box_share = static_cast<double>(bw) * bh / total;
    // Two cases count as no subject: content below 0.3 % of the frame, about 786 pixels of 512 by
    // 512, and content that fills practically the whole frame, where there is no background to set
    // it apart from.
    if (share < 0.003 || (box_share > 0.985 && share > 0.97)) subject = false;
  }

  // Without a subject the colours and the darkness are taken over the whole frame; with one, only
  // masked pixels inside its box count.
  const std::uint32_t left = subject ? *x0 : 0, top = subject ? *y0 : 0;
  const std::uint32_t aw = subject ? bw : W, ah = subject ? bh : H;
  std::array<std::uint64_t, 9> count{}, sr{}, sg{}, sb{};
  std::uint64_t counted = 0, dark = 0;
  for (std::uint32_t y = top; y < top + ah; ++y) {
    for (std::uint32_t x = left; x < left + aw; ++x) {
      if (subject && !mask[static_cast<std::size_t>(y) * W + x]) continue;
      const std::uint8_t* p = px(x, y);
      // Splits the box into three by integer division: at a width of 10, offsets 0 to 3 fall in
      // column 0, 4 to 6 in column 1 and 7 to 9 in column 2. Regions are numbered row by row, and
      // in a box narrower than 3 some of them get no pixels.
      const std::uint32_t col = std::min<std::uint32_t>(3 * (x - left) / aw, 2);
      const std::uint32_t row = std::min<std::uint32_t>(3 * (y - top) / ah, 2);
      const std::size_t cell = row * 3 + col;
      ++count[cell];
      sr[cell] += p[0];
      sg[cell] += p[1];
      sb[cell] += p[2];
      ++counted;
      // The Rec. 709 luma weights are applied to the stored values as they are, and a result below
      // 80 of 255 counts as dark.
      if (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2] < 80) ++dark;
    }
  }
  layout.dark_share = counted ? round_to(static_cast<double>(dark) / counted, 3) : 0;
  for (std::size_t cell = 0; cell < 9; ++cell) {
    layout.regions.push_back(
        video_editor::reference_breakdown::mean_colour_text(sr[cell], sg[cell], sb[cell], count[cell]));
  }
  if (subject) {
    // Position and size are shares of the frame. The last value is height over width in pixels, so
    // a box 100 wide and 250 high gives 2.5.
    layout.subject = SubjectBox{
        round_to(static_cast<double>(*x0) / W, 3), round_to(static_cast<double>(*y0) / H, 3),
        round_to(static_cast<double>(bw) / W, 3), round_to(static_cast<double>(bh) / H, 3),
        round_to(static_cast<double>(bh) / bw, 3)};
    // The box is stretched to a fixed 48 by 48 grid, so outlines of subjects with different sizes
    // and places can be compared cell by cell. Each cell reads the mask at its centre: in a box 96
    // wide, column 0 reads offset 1 and column 47 reads offset 95.
    layout.outline.resize(48 * 48);
    for (std::uint32_t r = 0; r < 48; ++r) {
      for (std::uint32_t c = 0; c < 48; ++c) {
        const auto sx =
            std::min<std::uint32_t>(W - 1, *x0 + static_cast<std::uint32_t>(bw * (c + 0.5) / 48));
        const auto sy =
            std::min<std::uint32_t>(H - 1, *y0 + static_cast<std::uint32_t>(bh * (r + 0.5) / 48));
        layout.outline[r * 48 + c] = mask[static_cast<std::size_t>(sy) * W + sx];
      }
    }
  }
  return layout;
}

// Ratios are render over reference, so 1 means equal and less than 1 means the render has less. A
// measure that cannot be formed is left unset, for example when either image has no subject.
LayoutDifference compare_layouts(const ImageLayout& reference, const ImageLayout& render) {
  LayoutDifference out;
  if (reference.subject && render.subject && reference.subject->aspect > 0) {
    out.aspect_ratio = round_to(render.subject->aspect / reference.subject->aspect, 3);
  }
  if (reference.subject && render.subject) {
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < reference.outline.size() && i < render.outline.size(); ++i) {
      both += reference.outline[i] && render.outline[i];
      either += reference.outline[i] || render.outline[i];
    }
    // Shared cells over cells set in either outline: 600 shared out of 800 gives 0.75. Two empty
    // outlines would divide by zero, so they leave the value unset.
    if (either) out.outline_overlap = round_to(static_cast<double>(both) / either, 3);
  }
  // A reference with almost no dark pixels would turn tiny changes into huge ratios, so no ratio
  // is given for it.
  if (reference.dark_share > 0.005) {
    out.dark_share_ratio = round_to(render.dark_share / reference.dark_share, 3);
  }
  for (std::size_t i = 0; i < 9; ++i) {
    auto a = i < reference.regions.size() ? parse_region(reference.regions[i]) : std::nullopt;
    auto b = i < render.regions.size() ? parse_region(render.regions[i]) : std::nullopt;
    if (!a || !b) {
      // A region without a readable colour on either side counts as the largest possible distance,
      // which keeps the list at nine entries in region order.
      out.region_colour_distance.push_back(100);
      continue;
    }
    const double dr = a->r - b->r, dg = a->g - b->g, db = a->b - b->b;
    // 441.673 is the distance from black to white, 255 times the square root of 3, so the result
    // is a percentage with one decimal. Pure red against black gives 255 / 441.673, or 57.7.
    const double distance = std::sqrt(dr * dr + dg * dg + db * db) / 441.673;
    out.region_colour_distance.push_back(std::round(distance * 1000) / 10);
  }
  return out;
}

// The ending is tested first, without touching the disk. The file must then lie under one of
// `roots`, with both sides compared in canonical form. The first root that contains it decides: a
// failure after that is returned at once and no further root is tried.
Result<std::vector<std::uint8_t>> read_compare_image_file(std::string_view path,
                                                          const std::vector<fs::path>& roots) {
  const std::string lower = ascii_lowercase(path);
  if (!lower.ends_with(".png") && !lower.ends_with(".jpg") && !lower.ends_with(".jpeg") &&
      !lower.ends_with(".webp")) {
    return std::unexpected(code("visual_compare_not_an_image"));
  }
  auto canonical = platform::canonical_path(fs::path(std::string(path)));
  if (!canonical) return std::unexpected(code("visual_compare_image_missing"));
  for (const fs::path& root : roots) {
    auto r = platform::canonical_path(root);
    if (!r || !path_is_under(*r, *canonical)) continue;
    std::error_code ec;
    const fs::file_status st = fs::status(*canonical, ec);
    if (ec) return std::unexpected(code("visual_compare_image_missing"));
    if (!fs::is_regular_file(st)) return std::unexpected(code("visual_compare_image_too_large"));
    const std::uintmax_t size = fs::file_size(*canonical, ec);
    if (ec) return std::unexpected(code("visual_compare_image_missing"));
    if (size > kMaxCompareFileBytes) return std::unexpected(code("visual_compare_image_too_large"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(*canonical, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that became shorter after its size was taken ends the read early and sets the fail
    // bit, so no partly filled buffer is returned.
    if (!in) return std::unexpected(code("visual_compare_image_missing"));
    return bytes;
  }
  return std::unexpected(code("visual_compare_image_outside_project"));
}

// A folder that cannot be opened counts as 0, and an error midway ends the count with what was
// found so far.
std::uint32_t count_saved_comparisons(const fs::path& folder) {
  std::uint32_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with("-side-by-side.png")) ++n;
  }
  return n;
}

Result<VisualCompareResult> run_visual_compare(const VisualCompareInput& input) {
  const std::string session(trim(input.session_id));
  const std::string run(trim(input.run_id));
  auto location = pp::resolve_analysis_run_location(session, run);
  if (!location) return std::unexpected(code("visual_compare_chat_unavailable"));
  // The chat folder is two levels above the analysis path; the comparisons go in a "compare"
  // folder beneath it.
  const fs::path chat_folder = location->analysis_path.parent_path().parent_path();
  if (chat_folder.empty()) return std::unexpected(code("visual_compare_chat_unavailable"));
  const std::vector<fs::path> roots = {location->workspace_root, location->session_root};

  NUVRA_TRY_LET(std::vector<std::uint8_t> reference_bytes,
                read_compare_image_file(input.reference_path, roots));
  // Equal answers mean that both render sources were given or neither was; exactly one is
  // required.
  if (input.render_path.has_value() == input.render_data_url.has_value()) {
    return std::unexpected(code("visual_compare_render_missing"));
  }
  std::vector<std::uint8_t> render_bytes;
  if (input.render_path) {
    NUVRA_TRY_ASSIGN(render_bytes, read_compare_image_file(*input.render_path, roots));
  } else {
    NUVRA_TRY_ASSIGN(render_bytes, pp::decode_image_data_url(*input.render_data_url));
  }
  // Both images are decoded before any folder is created, so an unreadable one leaves nothing on
  // disk.
  NUVRA_TRY_LET(RgbaImage reference,
                pp::decode_checked_image(reference_bytes, "visual_compare_reference_unreadable"));
  NUVRA_TRY_LET(RgbaImage render,
                pp::decode_checked_image(render_bytes, "visual_compare_render_unreadable"));
  // The id has to pass before it becomes a folder name in the path below.
  NUVRA_TRY(pp::validate_visual_compare_run_id(run));
  const fs::path folder = chat_folder / "compare" / run;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(code("visual_compare_write_failed"));
  NUVRA_TRY(pp::ensure_no_link_below_root(location->session_root, folder));

  // Held until the function returns. Counting and writing must stay under one lock, or two calls
  // could count the same files and overwrite each other's pictures.
  std::lock_guard numbering(run_folder_mutex(folder));
  const std::uint32_t number = count_saved_comparisons(folder) + 1;
  if (number > kMaxComparisonsPerRun) return std::unexpected(code("visual_compare_limit_reached"));
  const fs::path render_copy = folder / fmt::format("compare-{:02}-render.png", number);
  const fs::path side = folder / fmt::format("compare-{:02}-side-by-side.png", number);
  // The render copy is written first, and only the side-by-side file is counted. If saving stops
  // here, the number is not used up, and the next call takes it again and overwrites the copy.
  NUVRA_TRY(save_png(render, render_copy));
  NUVRA_TRY(save_png(compose_side_by_side(reference, render), side));

  VisualCompareResult out;
  // Measured from the decoded images at full size, not from the scaled picture just saved.
  out.reference = measure_image_layout(reference);
  out.render = measure_image_layout(render);
  out.difference = compare_layouts(out.reference, out.render);
  out.side_by_side_path = utf8_lossy(side.string());
  out.render_path = utf8_lossy(render_copy.string());
  out.comparison = number;
  return out;
}

namespace {

Status register_visual_compare_commands(invoke::CommandTable& table) {
  // One call reads, decodes, resamples and writes whole images before it returns, hence a blocking
  // command.
  return invoke::add_blocking_command(
      table, "visual_compare_measure", "visual_compare.measure",
      [](VisualCompareInput input) { return run_visual_compare(input); },
      invoke::json_arg<VisualCompareInput>("input"));
}

}  // namespace

invoke::CommandFamily visual_compare_command_family() {
  return invoke::CommandFamily{.name = "visual_compare",
                               .register_commands = register_visual_compare_commands};
}

}  // namespace nuvra::commands::visual_compare
