// Cells are written through a flushed temporary file and a move that does not replace: a cell
// name that appeared meanwhile was written by a split of the same bytes and grid, so it is
// kept rather than replaced under a reader.
#include "domain/design_boards/grid_split.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/store_paths.h"
#include "platform/file_handle.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;
namespace ic = image_codec;

namespace {

// Cuts one picture into PNG cells and returns their paths. design_board_split_image checks write
// permission, project, grid, path and file size before it reads any bytes; decode_source then
// turns them into RGBA pixels, crop copies out one cell and publish_new_file stores it. Names
// derive from a hash of bytes and grid, so the folder itself records earlier work. If a call fails
// midway, the cells already stored stay, and the next call for the same picture and grid continues
// from them.
constexpr std::uint64_t kSourceLimit = 32ull * 1024 * 1024;
constexpr std::uint32_t kSideLimit = 12000;
constexpr std::uint32_t kMinimumCell = 16;
constexpr std::uint64_t kPixelMemoryLimit = 512ull * 1024 * 1024;

std::string display(const fs::path& p) { return utf8_lossy(p.string()); }

bool is_bmp(std::string_view bytes) { return bytes.size() >= 2 && bytes.substr(0, 2) == "BM"; }

// PNG, JPEG and WebP through the image codec; BMP through stb_image (libstb).
Result<ic::RgbaImage> decode_source(std::string_view bytes) {
  const auto data = ic::byte_span(bytes);
  // The format comes from the content; the file's extension is never looked at.
  const auto format = ic::sniff_image_format(data);
  // Four bytes per pixel. 12000 x 12000 passes the side limit but needs 576,000,000 bytes, over
  // the 536,870,912 allowed; 11000 x 12000 needs 528,000,000 and passes.
  auto within = [](std::uint64_t w, std::uint64_t h) {
    return w * h * 4 <= kPixelMemoryLimit;
  };
  if (format != ic::ImageFormat::kOther) {
    // A size that cannot be read here is no refusal yet: decoding goes on, and the caller checks
    // the sides again on the decoded image.
    if (auto size = ic::read_image_size(data, format);
        size && (size->width > kSideLimit || size->height > kSideLimit)) {
      return fail("The image to split is too large");
    }
    auto decoded = ic::decode_rgba(data, within);
    if (!decoded) return fail("The image format could not be decoded");
    return std::move(*decoded);
  }
  if (!is_bmp(bytes)) return fail("The image format could not be determined");
  int w = 0, h = 0, channels = 0;
  // Only the header is read at this point, so both limits apply before memory for the pixels is
  // taken. The cast to int holds because the caller caps the file at 32 MiB.
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &channels)) {
    return fail(std::string("BMP decoding failed: ") + stbi_failure_reason());
  }
  if (static_cast<std::uint32_t>(w) > kSideLimit || static_cast<std::uint32_t>(h) > kSideLimit) {
    return fail("The image to split is too large");
  }
  if (!within(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) {
    return fail("The image is too large to decode");
  }
  // The final 4 asks for RGBA whatever the file stores. channels then reports the file's own
  // count, so the buffer size below must use 4 instead.
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h,
                                          &channels, 4);
  if (pixels == nullptr) return fail(std::string("BMP decoding failed: ") + stbi_failure_reason());
  ic::RgbaImage image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  // The buffer belongs to stb_image, so it is copied before being released. Casting w first makes
  // the whole product a size_t.
  image.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return image;
}

// Copies row by row and checks no bounds: x0 + w and y0 + h must stay within the source.
ic::RgbaImage crop(const ic::RgbaImage& src, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                   std::uint32_t h) {
  ic::RgbaImage cell;
  cell.width = w;
  cell.height = h;
  cell.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The offset counts in rows of the source, not of the cell: with a source 100 wide, x0 = 33
    // and source row 2, it is (200 + 33) * 4 = 932 bytes.
    const auto* from = src.pixels.data() + ((static_cast<std::size_t>(y0) + y) * src.width + x0) * 4;
    std::memcpy(cell.pixels.data() + static_cast<std::size_t>(y) * w * 4, from,
                static_cast<std::size_t>(w) * 4);
  }
  return cell;
}

}  // namespace

Result<std::vector<std::string>> design_board_split_image(std::string_view project_id,
                                                          std::string_view source_path,
                                                          std::uint32_t rows,
                                                          std::uint32_t columns) {
  // Comes first so that a read-only call ends before the folder or any cell is created.
  NUVRA_TRY(storage::guard_read_only_write("design_board.split_image"));
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  std::error_code ec;
  // The root is resolved too, because the source is compared with it in resolved form; a link in
  // the project's own path would otherwise make inside pictures look outside.
  const fs::path root = fs::canonical(project.workspace_root, ec);
  if (ec) return fail(ec.message());
  // The product is formed only after both factors are known to be at most 5. A 1 x 1 grid is
  // refused.
  if (rows < 1 || rows > 5 || columns < 1 || columns > 5 || rows * columns < 2) {
    return fail("A grid needs 1 to 5 rows and columns and at least two tiles");
  }
  // Resolves links and ".." before the containment check, so the real target is judged. It fails
  // for a path that does not exist, hence the message.
  const fs::path source = fs::canonical(fs::path(std::string(source_path)), ec);
  if (ec) return fail("The image to split is missing");
  if (!path_inside(root, source)) return fail("Only images inside the project can be split");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(std::strerror(errno));
  // A folder or other non-regular file gets the same message as an oversized one.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSourceLimit) {
    return fail("The image to split is too large");
  }
  std::string bytes;
  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    platform::FileHandle file(fd);
    // Sized from the stat result, so the limit checked above also caps what is read.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (auto read = file.read_exact(bytes.data(), bytes.size()); !read) {
      return fail(read.error().display());
    }
  }
  NUVRA_TRY_LET(ic::RgbaImage image, decode_source(bytes));
  if (image.width > kSideLimit || image.height > kSideLimit) {
    return fail("The image to split is too large");
  }
  // Integer division gives a lower bound for the narrowest cell: 80 / 5 = 16 passes, 79 / 5 = 15
  // does not.
  if (image.width / columns < kMinimumCell || image.height / rows < kMinimumCell) {
    return fail("The image is too small for that many tiles");
  }
  // The grid is hashed with the bytes because r1c1 of a 1x3 split and r1c1 of a 3x1 split are
  // different cuts. Changing this text orphans the cells already on disk.
  const std::string digest = sha256_hex_of_bytes(bytes + ":grid:" + std::to_string(rows) + "x" +
                                                 std::to_string(columns));
  const fs::path folder = root / "Artifacts" / "DesignBoard" / "References";
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> cells;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    for (std::uint32_t c = 1; c <= columns; ++c) {
      const fs::path cell = folder / (digest.substr(0, 32) + "-r" + std::to_string(r) + "c" +
                                      std::to_string(c) + ".png");
      // Any entry of that name counts as the cell, even a dangling link, since lstat does not
      // follow links; its content is not examined.
      if (::lstat(cell.c_str(), &st) != 0) {
        // Edges are computed from the full width, not from a rounded cell width: 100 in 3 columns
        // gives 0, 33, 66, 100, so widths 33, 33, 34. Neighbours share an edge, leaving no gap or
        // overlap, and later cells absorb the remainder.
        const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{c - 1} * image.width / columns);
        const std::uint32_t x1 = static_cast<std::uint32_t>(std::uint64_t{c} * image.width / columns);
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{r - 1} * image.height / rows);
        const std::uint32_t y1 = static_cast<std::uint32_t>(std::uint64_t{r} * image.height / rows);
        NUVRA_TRY_LET(auto png, ic::encode_png(crop(image, x0, y0, x1 - x0, y1 - y0)));
        // A cell name taken meanwhile holds the same cut of the same bytes: it is kept.
        NUVRA_TRY(publish_new_file(
            folder / ("." + digest.substr(0, 16) + "-" + new_uuid_v4() + ".tmp"), cell,
            std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
      }
      // Listed whether it was found or just written, so the result always covers the full grid.
      cells.push_back(display(cell));
    }
  }
  return cells;
}

}  // namespace nuvra::domain::design_boards
