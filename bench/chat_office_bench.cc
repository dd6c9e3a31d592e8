// Chat office work side by side with its baselines in one run: a 12-slide quick deck against
// zipping the same parts with libzip by hand; one visual comparison of two 1200 x 800 PNGs
// against decoding both with libpng alone; reading back a 10 MB CSV export against reading and
// hashing its bytes by hand.
#include <png.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_dir.h"
#include "commands/page_playtest/image_intake.h"
#include "commands/visual_compare/visual_compare.h"
#include "domain/chat_office/export_readback.h"
#include "domain/chat_office/office_packages.h"
#include "paired.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
namespace co = nuvra::domain::chat_office;
namespace vc = nuvra::commands::visual_compare;
namespace pp = nuvra::commands::page_playtest;

// Both timed sides check their steps through this, so a failed step ends the program with status 1
// instead of being counted as a fast one.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Holds copies of an entry's name and unpacked bytes, so the list stays usable after unzip has
// closed its archive.
struct Part {
  std::string name;
  std::string bytes;
};

// Opens the package straight from memory and unpacks its entries in archive order. The result
// feeds zip_by_hand, which packs the same names and contents again.
std::vector<Part> unzip(const std::string& bytes) {
  std::vector<Part> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to take ownership of the buffer, so bytes must outlive the archive that
  // reads from it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  must(archive != nullptr, "open deck");
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    // st.name points into memory owned by the archive, hence the copy. st.size is the unpacked
    // size, so the string has room for the whole entry before zip_fread fills it.
    Part p{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    zip_fread(f, p.bytes.data(), p.bytes.size());
    zip_fclose(f);
    out.push_back(std::move(p));
  }
  // The archive took over src when it opened, so closing it releases the source as well.
  zip_close(archive);
  return out;
}

// The parts into a Deflate archive in memory, read back as bytes.
std::string zip_by_hand(const std::vector<Part>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  // A null buffer of length 0 gives libzip an empty in-memory target, which it replaces with the
  // finished archive on close.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close drops the archive's reference to target. This extra one keeps the source alive so
  // the packed bytes can be read back from it.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  for (const Part& p : parts) {
    // The part's bytes are borrowed, not copied, and are not read until zip_close, so parts must
    // stay unchanged until then.
    zip_source_t* s = zip_source_buffer(archive, p.bytes.data(), p.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, p.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // Level 0 selects libzip's default Deflate level; it does not mean storing without
    // compression.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // Adding entries merely queues them. The compression and writing happen in this call, so its
  // result covers the whole job.
  must(zip_close(archive) == 0, "zip by hand");
  zip_source_open(target);
  // Seeking to the end and asking for the position gives the archive's size; the source is then
  // rewound before reading.
  zip_source_seek(target, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(target)), '\0');
  zip_source_seek(target, 0, SEEK_SET);
  zip_source_read(target, out.data(), out.size());
  zip_source_close(target);
  // Gives back the reference taken by zip_source_keep.
  zip_source_free(target);
  return out;
}

// Draws a patterned block on a light background, with seed moving the block's left edge. At 1200 x
// 800 and seed 0 it covers x 241 to 899 and y 134 to 639; seed 40 starts it at x 281, so the two
// pictures differ in a strip 40 columns wide.
pp::RgbaImage page(std::uint32_t w, std::uint32_t h, int seed) {
  pp::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixels lie row by row, four bytes each, without padding: x 2, y 1 at width 1200 starts at
      // byte 4808.
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool inside = x > w / 5 + seed && x < w - w / 4 && y > h / 6 && y < h - h / 5;
      p[0] = inside ? static_cast<std::uint8_t>((x * 7 + y) % 200) : 245;
      p[1] = inside ? static_cast<std::uint8_t>((y * 3) % 180) : 244;
      p[2] = inside ? 90 : 240;
      p[3] = 255;
    }
  }
  return img;
}

// The two pictures as a renderer would hand them over: libpng's default settings, whatever the
// settings of our own writer.
std::vector<std::uint8_t> libpng_encode(const pp::RgbaImage& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = rgba.width;
  image.height = rgba.height;
  image.format = PNG_FORMAT_RGBA;
  // This is the upper bound for the encoded size. The write call replaces it with the real length,
  // to which the vector is then cut.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<std::uint8_t> out(size);
  must(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.pixels.data(), 0, nullptr) != 0,
       "encode picture");
  out.resize(size);
  return out;
}

bool libpng_decode(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The format must be set between the two read calls: PNG_IMAGE_SIZE depends on it, and so does
  // the pixel layout that the second call writes.
  image.format = PNG_FORMAT_RGBA;
  out.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_paired::run_benchmarks(argc, argv);
  nuvra_bench::BenchDir dir("nuvra-chat-office-bench");

  std::vector<co::ChatOfficeDeckSlideInput> slides(12);
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // The ampersand and angle brackets must be escaped in XML, so the deck builder has that work
    // to do too.
    slides[i].title = fmt::format("Quarter {} & the plan <draft>", i + 1);
    for (int b = 0; b < 8; ++b) slides[i].bullets.push_back(fmt::format("Point {} of {}", b, i));
  }
  auto deck = co::build_ooxml_package_parts(slides);
  must(deck.has_value(), "deck");
  // Unpacked once outside the timing, so the baseline is charged for zipping alone.
  const std::vector<Part> parts = unzip(*deck);
  bench_paired::print_ratio(
      "libzip by hand / 12-slide quick deck",
      bench_paired::paired_ratio(
          [&] { must(co::build_ooxml_package_parts(slides).has_value(), "deck"); },
          [&] { must(!zip_by_hand(parts).empty(), "zip"); }, 15));

  const std::vector<std::uint8_t> a = libpng_encode(page(1200, 800, 0));
  const std::vector<std::uint8_t> b = libpng_encode(page(1200, 800, 40));
  // Does the whole comparison: decode both, measure and compare the layouts, then encode the
  // render and the side-by-side picture. The baseline stops after decoding, so the ratio shows
  // what the other steps add.
  auto compare = [&] {
    auto ra = pp::decode_checked_image(a, "reference");
    auto rb = pp::decode_checked_image(b, "render");
    must(ra && rb, "decode");
    const vc::ImageLayout la = vc::measure_image_layout(*ra);
    const vc::ImageLayout lb = vc::measure_image_layout(*rb);
    (void)vc::compare_layouts(la, lb);
    must(pp::encode_png(*rb).has_value(), "render copy");
    must(pp::encode_png(vc::compose_side_by_side(*ra, *rb)).has_value(), "side by side");
  };
  auto decode_only = [&] {
    std::vector<std::uint8_t> x, y;
    must(libpng_decode(a, x) && libpng_decode(b, y), "libpng");
  };
  bench_paired::print_ratio("libpng decode of both / one comparison",
                            bench_paired::paired_ratio(compare, decode_only, 9));

  const fs::path csv = dir.path() / "Artifacts" / "export.csv";
  fs::create_directories(csv.parent_path());
  {
    // The inner scope closes the stream, which flushes the last rows before either side reads the
    // file.
    std::ofstream out(csv, std::ios::binary);
    std::string line = "id,name,\"note, quoted\",amount\n";
    for (std::size_t written = 0; written < 10'000'000; written += line.size()) {
      out << line;
      // Rows carry a quoted field with doubled quotes, read as said "hi", and the header has a
      // comma inside quotes, so splitting at commas would give five columns instead of four.
      line = fmt::format("{},item {},\"said \"\"hi\"\"\",{}.50\n", written, written % 977,
                         written % 1000);
    }
  }
  auto read_back = [&] {
    must(co::read_back_export(csv.string(), "csv").has_value(), "read back");
  };
  auto by_hand = [&] {
    std::ifstream in(csv, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A SHA-256 in hex has 64 digits; checking the length also puts the hash to use.
    must(nuvra::sha256_hex_of_bytes(bytes).size() == 64, "hash");
  };
  bench_paired::print_ratio("read+hash by hand / 10 MB CSV read-back",
                            bench_paired::paired_ratio(read_back, by_hand, 9));
  return 0;
}
