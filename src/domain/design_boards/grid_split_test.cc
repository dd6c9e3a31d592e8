// Grid split of a project picture: cell edges, names from the bytes and the grid, reuse of
// cells on disk, the grid, size and containment refusals, and BMP sources.
#include "domain/design_boards/grid_split.h"

#include <fstream>

#include <gtest/gtest.h>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_test_files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
namespace ic = image_codec;
using namespace design_boards::testing;

// A 24-bit bottom-up BMP of one colour.
std::string bmp_of_size(std::uint32_t w, std::uint32_t h) {
  // BMP rows are padded to a multiple of four bytes: 3 pixels take 9 bytes and are stored as 12,
  // while 40 pixels take 120 and need no padding.
  const std::uint32_t row = (w * 3 + 3) & ~3u;
  std::string b = "BM";
  // BMP integers are little-endian, so the low byte goes first whatever the host's order.
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto le16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  // The calls from here on follow the file layout and cannot be reordered. 54 is the 14-byte file
  // header plus the 40-byte info header, which is also where the pixels start.
  le32(54 + row * h);
  le32(0);
  le32(54);
  le32(40);
  le32(w);
  le32(h);
  // One plane, then 24 bits per pixel, which matches the three bytes written for each pixel below.
  le16(1);
  le16(24);
  le32(0);
  le32(row * h);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The explicit length takes exactly three bytes from the literal and leaves out its
    // terminator.
    for (std::uint32_t x = 0; x < w; ++x) b += std::string("\x10\x80\xF0", 3);
    b.append(row - w * 3, '\0');
  }
  return b;
}

// Puts pictures inside the fixture's project and reduces split results to values that are easy to
// compare.
class GridSplitTest : public BoardProjectTest {
 protected:
  // Overwrites an earlier file of the same name and returns the unresolved path, so the split has
  // to resolve it itself.
  std::string place(const std::string& name, const std::string& bytes) {
    const fs::path p = project_dir_ / "Pictures" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.string();
  }
  // Expects the path of an existing PNG: the size is taken without a check. Naming the PNG format
  // also means a cell in another format would not pass.
  static ic::ImageSize size_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return *ic::read_image_size(ic::byte_span(bytes), ic::ImageFormat::kPng);
  }
  // Success becomes "<ok>", so accepted and refused calls can be compared in the same way.
  std::string refusal(std::string_view path, std::uint32_t rows, std::uint32_t columns) {
    auto r = design_board_split_image(project_, path, rows, columns);
    return r ? "<ok>" : r.error().text();
  }
};

TEST_F(GridSplitTest, CellsTileThePictureAndAreReused) {
  const std::string png = png_of_size(100, 50);
  // A PNG named .jpg: the content decides.
  const std::string source = place("wide.jpg", png);
  auto cells = design_board_split_image(project_, source, 1, 3);
  ASSERT_TRUE(cells) << cells.error().text();
  ASSERT_EQ(cells->size(), 3u);
  // The hash input is rebuilt by hand, which pins the naming rule: if it changed, cells from
  // earlier splits would no longer be found.
  const std::string digest = sha256_hex_of_bytes(png + ":grid:1x3");
  // Returned paths start at the resolved project root, so the expected folder must be resolved
  // too.
  const fs::path folder = fs::canonical(project_dir_) / "Artifacts" / "DesignBoard" / "References";
  EXPECT_EQ((*cells)[0], (folder / (digest.substr(0, 32) + "-r1c1.png")).string());
  EXPECT_EQ((*cells)[2], (folder / (digest.substr(0, 32) + "-r1c3.png")).string());
  // 100 does not divide by 3, so the last column has to take the spare pixel.
  EXPECT_EQ(size_of((*cells)[0]).width, 33u);
  EXPECT_EQ(size_of((*cells)[1]).width, 33u);
  EXPECT_EQ(size_of((*cells)[2]).width, 34u);
  EXPECT_EQ(size_of((*cells)[2]).height, 50u);

  // Again: the same names, nothing rewritten; a deleted cell comes back.
  const auto written = fs::last_write_time((*cells)[0]);
  // With the middle cell gone, the second call has to write one file and leave two alone; the
  // unchanged write time below shows that the first was not replaced.
  fs::remove((*cells)[1]);
  auto again = design_board_split_image(project_, source, 1, 3);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *cells);
  EXPECT_EQ(fs::last_write_time((*cells)[0]), written);
  EXPECT_TRUE(fs::exists((*cells)[1]));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 3u);  // no temporary left behind

  // Another grid or other bytes: other names.
  auto tall = design_board_split_image(project_, source, 2, 1);
  ASSERT_TRUE(tall) << tall.error().text();
  EXPECT_EQ(tall->size(), 2u);
  // Cuts off the nine characters of "-r1c1.png", which leaves the folder and the hash part for
  // comparison.
  EXPECT_NE((*tall)[0].substr(0, (*tall)[0].size() - 9), (*cells)[0].substr(0, (*cells)[0].size() - 9));
  EXPECT_EQ(size_of((*tall)[1]).height, 25u);
}

TEST_F(GridSplitTest, RefusalsInTheirOrder) {
  const std::string ok_picture = place("ok.png", png_of_size(80, 32));
  // 80 pixels in 5 columns gives cells of exactly 16, the smallest allowed; the 79 pixels below
  // would give 15.
  EXPECT_EQ(refusal(ok_picture, 1, 5), "<ok>");
  const std::string narrow = place("narrow.png", png_of_size(79, 32));
  // Each row breaks one rule. Three rows of a 32-pixel height give 10, under the minimum of 16;
  // 12001 is one over the side limit; and the last path is a folder, which shares the message for
  // oversized files.
  const struct {
    std::string path;
    std::uint32_t rows, columns;
    const char* error;
  } cases[] = {
      {ok_picture, 1, 1, "A grid needs 1 to 5 rows and columns and at least two tiles"},
      {ok_picture, 0, 2, "A grid needs 1 to 5 rows and columns and at least two tiles"},
      {ok_picture, 6, 1, "A grid needs 1 to 5 rows and columns and at least two tiles"},
      {narrow, 1, 5, "The image is too small for that many tiles"},
      {ok_picture, 3, 1, "The image is too small for that many tiles"},
      {(project_dir_ / "Pictures" / "missing.png").string(), 1, 2, "The image to split is missing"},
      {(project_dir_ / "Pictures" / ".." / ".." / "outside.png").string(), 1, 2,
       "Only images inside the project can be split"},
      {place("wide.png", png_of_size(12001, 16)), 1, 2, "The image to split is too large"},
      {(project_dir_ / "Pictures").string(), 1, 2, "The image to split is too large"},
  };
  // Must exist before the loop runs, since a path to nothing is refused as missing before its
  // location is considered.
  std::ofstream(project_dir_.parent_path() / "outside.png", std::ios::binary) << png_of_size(32, 32);
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path, c.rows, c.columns), c.error) << c.path;

  // A link inside the project that points out of it.
  fs::create_symlink(project_dir_.parent_path() / "outside.png", project_dir_ / "Pictures" / "link.png");
  // The link itself lies inside the project and its target does not; the target decides.
  EXPECT_EQ(refusal((project_dir_ / "Pictures" / "link.png").string(), 1, 2),
            "Only images inside the project can be split");
  // Text matches no known image format. Only the refusal is tested, not its wording.
  EXPECT_NE(refusal(place("text.png", "not a picture"), 1, 2), "<ok>");
  EXPECT_EQ(refusal(ok_picture, 1, 2).rfind("<ok>", 0), 0u);

  set_read_only(true);
  // The expected text is taken from the guard itself, which works only while read-only mode is on.
  const std::string guard =
      storage::guard_read_only_write("design_board.split_image").error().text();
  // The same split succeeded just above, so its cells are on disk, yet the call is still refused:
  // the guard does not ask whether anything would be written.
  EXPECT_EQ(refusal(ok_picture, 1, 2), guard);
  set_read_only(false);
  EXPECT_EQ(refusal(ok_picture, 1, 2), "<ok>");
  // A blank project id is refused even though the picture and grid are valid.
  auto blank = design_board_split_image("  ", ok_picture, 1, 2);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Invalid Design Board project");
}

TEST_F(GridSplitTest, BmpSourcesAreCut) {
  const std::string source = place("flat.bmp", bmp_of_size(40, 20));
  auto cells = design_board_split_image(project_, source, 1, 2);
  ASSERT_TRUE(cells) << cells.error().text();
  // The second cell starts at column 20, so it is cut from the middle of each source row.
  std::ifstream in((*cells)[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The callback accepts any size, as the cell is known to be small.
  auto decoded = ic::decode_rgba(ic::byte_span(bytes), [](auto, auto) { return true; });
  ASSERT_TRUE(decoded);
  // The picture has a single colour, so its first pixel speaks for the whole cell; the bottom-up
  // row order of BMP is not covered by this test.
  EXPECT_EQ(decoded->width, 20u);
  EXPECT_EQ(decoded->height, 20u);
  EXPECT_EQ(decoded->pixels[0], 0xF0);  // BMP stores blue, green, red
  EXPECT_EQ(decoded->pixels[2], 0x10);
}

}  // namespace
}  // namespace nuvra::domain::design_boards
