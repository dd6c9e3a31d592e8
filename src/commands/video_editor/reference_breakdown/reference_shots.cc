// Still frames, strips and colours of the shots of a reference breakdown.
#include "commands/video_editor/reference_breakdown/reference_shots.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "commands/video_editor/reference_breakdown/reference_cuts.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::video_editor::reference_breakdown {

namespace {

// Turns the time span of one shot into pictures and colours. Stills are taken near the start, in
// the middle and near the end, a strip joins frames from both sides of the opening cut, and one
// small frame from the middle gives the palette and background. Stills and strips are written to
// the shot's cache folder; when one fails, the reason goes into the caller's diagnostics and the
// result is empty. Colour sampling returns its error instead. The functions share no state, so
// they can be called in any order.
constexpr std::uint32_t kStripWidth = 240;
constexpr std::uint32_t kStripFrames = 7;
constexpr std::uint32_t kStripGap = 4;
constexpr std::uint32_t kColourWidth = 48;
constexpr std::uint32_t kColourHeight = 27;
constexpr std::size_t kColourBytes = kColourWidth * kColourHeight * 3;
// Straight-line distance between two colours with channels of 0 to 255. It decides both which
// buckets merge and which border pixels belong to a cluster, so a change moves palette and
// background together.
constexpr double kMergeDistance = 40;

// A rate below 1, including the default 0, counts as 1, so the step is at most one second and
// nothing divides by zero.
double frame_duration(double fps) { return 1.0 / std::max(fps, 1.0); }

struct Colour {
  double r = 0, g = 0, b = 0;
};

double distance(const Colour& a, const Colour& b) {
  return std::sqrt((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) +
                   (a.b - b.b) * (a.b - b.b));
}

}  // namespace

fs::path shot_image_path(const ShotInputs& shot, std::string_view name) {
  return shot.cache_dir / fmt::format("shot-{:02}-{}.jpg", shot.index, name);
}

// The first and last stills keep clear of the cuts by three frames or 0.1 s, whichever is more,
// but by no more than a quarter of the shot. At 25 fps a shot from 2 to 6 s gives 2.12, 4 and
// 5.88. Any other name gives the middle.
double shot_frame_time(const ShotInputs& shot, std::string_view name) {
  const double step = frame_duration(shot.fps);
  const double s = std::min((shot.to - shot.from) * 0.25, std::max(3 * step, 0.1));
  double time = (shot.from + shot.to) / 2;
  if (name == "first") time = shot.from + s;
  if (name == "last") time = shot.to - s;
  // The last usable time is one frame before the end of the video. The inner max keeps the upper
  // bound from falling below 0, which std::clamp requires.
  return std::clamp(time, 0.0, std::max(0.0, shot.duration - step));
}

std::optional<std::string> extract_shot_frame(const ShotInputs& shot, std::string_view name,
                                              std::vector<std::string>& diagnostics) {
  const auto path = shot_image_path(shot, name);
  const double time = shot_frame_time(shot, name);
  auto done = extract_reference_frame(shot.video, time, path);
  // One retry a quarter second earlier. The 0.3 s condition keeps that retry after the opening
  // cut, so it cannot show the previous shot.
  if (!done && time > shot.from + 0.3) done = extract_reference_frame(shot.video, time - 0.25, path);
  if (done) return path.string();
  diagnostics.push_back(fmt::format("shot {} {} frame: {}", shot.index, name, done.error().text()));
  return std::nullopt;
}

// Rounds half the scaled height and doubles it, which makes it even: 1920 x 1080 scales to 135,
// half is 67.5, rounded 68, so 136. A width of 0 counts as 1.
std::uint32_t strip_frame_height(std::uint32_t width, std::uint32_t height) {
  const double q = 2 * std::round(static_cast<double>(height) * kStripWidth /
                                  std::max<double>(width, 1) * 0.5);
  return static_cast<std::uint32_t>(std::max(q, 2.0));
}

namespace {

Result<std::string> build_strip(const ShotInputs& shot) {
  const std::uint32_t q = strip_frame_height(shot.width, shot.height);
  // Reading starts three frames before the cut, so of seven frames three come before it and the
  // rest from the cut on.
  NUVRA_TRY_LET(auto bytes, read_raw_video_frames(shot.video, shot.from - 3 * frame_duration(shot.fps),
                                             kStripFrames, fmt::format("scale={}:{}", kStripWidth, q),
                                             "rgb24", "reference-strip"));
  const std::size_t frame_bytes = static_cast<std::size_t>(kStripWidth) * q * 3;
  const auto frames = split_frames(bytes, frame_bytes);
  if (frames.empty()) return fail("no frames around the cut");
  image_codec::RgbImage image;
  const auto n = static_cast<std::uint32_t>(frames.size());
  // A gap follows each frame but the last: seven frames give 7 * 244 - 4 = 1704 pixels. The empty
  // check above keeps this unsigned subtraction from wrapping.
  image.width = n * (kStripWidth + kStripGap) - kStripGap;
  image.height = q;
  // The fill is what shows in the gaps, as the copies below cover everything else.
  image.pixels.assign(static_cast<std::size_t>(image.width) * q * 3, 16);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t y = 0; y < q; ++y) {
      const auto* row = frames[j].data() + static_cast<std::size_t>(y) * kStripWidth * 3;
      auto* out = image.pixels.data() +
                  (static_cast<std::size_t>(y) * image.width + j * (kStripWidth + kStripGap)) * 3;
      std::copy(row, row + kStripWidth * 3, out);
    }
  }
  auto jpeg = image_codec::encode_jpeg_rgb(image, 85);
  if (!jpeg) return fail("the strip could not be encoded");
  const auto path = shot_image_path(shot, "strip");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only then,
  // as well as a file that never opened.
  file.close();
  if (!file) return fail("cannot write " + path.string());
  return path.string();
}

}  // namespace

std::optional<std::string> make_shot_strip(const ShotInputs& shot,
                                           std::vector<std::string>& diagnostics) {
  // The first shot has no cut before it, so a missing strip is expected here and leaves no
  // diagnostic.
  if (shot.cut_in == "start") return std::nullopt;
  auto strip = build_strip(shot);
  if (strip) return *strip;
  diagnostics.push_back(fmt::format("shot {} strip: {}", shot.index, strip.error().text()));
  return std::nullopt;
}

std::string colour_hex(double red, double green, double blue) {
  const auto channel = [](double v) {
    return static_cast<int>(std::clamp(std::round(v), 0.0, 255.0));
  };
  return fmt::format("#{:02x}{:02x}{:02x}", channel(red), channel(green), channel(blue));
}

std::string mean_colour_text(std::uint64_t red, std::uint64_t green, std::uint64_t blue,
                             std::uint64_t count) {
  if (count == 0) return "none";
  // Whole-number means, as the pixel sums are whole: 255 over 2 pixels is 127.
  const auto mean = [&](std::uint64_t sum) { return static_cast<double>(sum / count); };
  return colour_hex(mean(red), mean(green), mean(blue));
}

// Counts pixels in 4096 coarse buckets of 16 levels per channel, merges buckets of similar colour
// into clusters, and takes the palette from the largest clusters and the background from the
// frame's edge.
ShotColours colours_of_frame(std::string_view rgb) {
  struct Bucket {
    std::size_t key = 0;
    double count = 0;
    Colour mean;
  };
  std::vector<Bucket> buckets(4096);
  std::vector<Colour> pixels;
  // Only whole pixels of a single frame are read. Empty input gives an empty palette and no
  // background.
  const std::size_t count = std::min(rgb.size(), kColourBytes) / 3;
  for (std::size_t p = 0; p < count; ++p) {
    const auto r = static_cast<std::uint8_t>(rgb[p * 3]);
    const auto g = static_cast<std::uint8_t>(rgb[p * 3 + 1]);
    const auto b = static_cast<std::uint8_t>(rgb[p * 3 + 2]);
    pixels.push_back({static_cast<double>(r), static_cast<double>(g), static_cast<double>(b)});
    // Red 200, green 100, blue 50 fall in steps 12, 6 and 3, so bucket 12 * 256 + 6 * 16 + 3 =
    // 3171.
    auto& bucket = buckets[(r / 16) * 256 + (g / 16) * 16 + b / 16];
    bucket.key = (r / 16) * 256 + (g / 16) * 16 + b / 16;
    bucket.count += 1;
    bucket.mean.r += r;
    bucket.mean.g += g;
    bucket.mean.b += b;
  }
  // Empty buckets must go before the division by count below.
  std::erase_if(buckets, [](const Bucket& b) { return b.count == 0; });
  for (auto& b : buckets) {
    b.mean = {b.mean.r / b.count, b.mean.g / b.count, b.mean.b / b.count};
  }
  // Keys are unique, so the order is complete and equal input gives equal colours even though
  // std::sort is not stable.
  std::sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.mean.r != b.mean.r) return a.mean.r < b.mean.r;
    return a.key < b.key;
  });
  std::vector<Bucket> clusters;
  for (const auto& b : buckets) {
    // A bucket joins the first cluster near enough, not the nearest. Because the larger buckets
    // come first, they set the clusters that smaller ones join.
    auto near = std::find_if(clusters.begin(), clusters.end(), [&](const Bucket& c) {
      return distance(c.mean, b.mean) < kMergeDistance;
    });
    if (near == clusters.end()) {
      clusters.push_back(b);
      continue;
    }
    const double total = near->count + b.count;
    // Weighted by pixels: 300 at red 200 and 100 at red 180 give 195. The old count is needed
    // here, so it is updated afterwards.
    near->mean = {(near->mean.r * near->count + b.mean.r * b.count) / total,
                  (near->mean.g * near->count + b.mean.g * b.count) / total,
                  (near->mean.b * near->count + b.mean.b * b.count) / total};
    near->count = total;
  }
  // Merging can lift a later cluster above an earlier one, so the clusters are sorted again.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const Bucket& a, const Bucket& b) { return a.count > b.count; });
  ShotColours colours;
  const double divisor = std::max<double>(static_cast<double>(count), 1);
  for (std::size_t i = 0; i < clusters.size() && i < 5; ++i) {
    const auto& c = clusters[i];
    // The share is of all pixels read, to two decimals: 324 of 1296 is 0.25. Clusters past the
    // fifth are dropped, so shares may sum to less than 1.
    colours.palette.push_back(
        {colour_hex(c.mean.r, c.mean.g, c.mean.b), std::round(c.count / divisor * 100) / 100});
  }
  std::vector<Colour> border;
  for (std::size_t p = 0; p < pixels.size(); ++p) {
    const std::size_t x = p % kColourWidth, y = p / kColourWidth;
    if (y == 0 || y == kColourHeight - 1 || x == 0 || x == kColourWidth - 1) {
      border.push_back(pixels[p]);
    }
  }
  std::size_t best_count = 0;
  const Bucket* best = nullptr;
  for (const auto& c : clusters) {
    const auto near = static_cast<std::size_t>(std::count_if(
        border.begin(), border.end(),
        [&](const Colour& px) { return distance(px, c.mean) < kMergeDistance; }));
    // All clusters compete, not just those in the palette. On equal counts the later one wins.
    if (best == nullptr || near >= best_count) {
      best = &c;
      best_count = near;
    }
  }
  // The background must match at least half of the border, 73 of the 146 edge pixels of a full
  // frame; otherwise it stays unset.
  if (best != nullptr && 2 * best_count >= border.size()) {
    colours.background = colour_hex(best->mean.r, best->mean.g, best->mean.b);
  }
  return colours;
}

Result<ShotColours> sample_shot_colours(const ShotInputs& shot) {
  NUVRA_TRY_LET(auto bytes,
                read_raw_video_frames(shot.video, (shot.from + shot.to) / 2, 1,
                                      fmt::format("scale={}:{}", kColourWidth, kColourHeight),
                                      "rgb24", "reference-colours"));
  // A short read is refused because the border test derives each pixel's position from the full
  // frame size.
  if (bytes.size() < kColourBytes) return fail("the frame could not be read");
  return colours_of_frame(std::string_view(bytes).substr(0, kColourBytes));
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
