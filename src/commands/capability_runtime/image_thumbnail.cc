// Image thumbnails and their cache.
#include "commands/capability_runtime/image_thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

// The resizer is compiled here, private to this file: the copy in Debian's libstb aborts on a
// sanity assertion for some scale factors (900 to 640, for one), although it then normalises
// the filter weights it checked anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
// Must stand before the include, since the header defines its own assert only where this macro is
// missing.
#define STBIR_ASSERT(x) ((void)0)
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

#include "commands/capability_runtime/media_content.h"
#include "commands/config/config_paths.h"
#include "domain/company/project_lookups.h"
#include "platform/file_system.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace fs = std::filesystem;
namespace ic = image_codec;

std::unexpected<ImageThumbnailError> refuse(std::string code, std::string message) {
  return std::unexpected(ImageThumbnailError{std::move(code), std::move(message)});
}

// Compares whole components, so "/data/state2" is not inside "/data/state"; the root itself counts
// as inside. Only the root is made canonical here: the caller must pass a path that already is, or
// links and ".." would distort the answer. A root that is empty or cannot be resolved contains
// nothing.
bool lies_inside(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  Result<fs::path> canonical_root = platform::canonical_path(root);
  if (!canonical_root) return false;
  auto p = path.begin();
  for (auto r = canonical_root->begin(); r != canonical_root->end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Absent, irregular and unreadable files all come back empty, which the cache lookup treats as a
// miss. The type is tested before opening because opening a pipe could block.
std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Fits inside the edge keeping the aspect ratio; never below one pixel.
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t w, std::uint32_t h) {
  // The smaller ratio wins, so both sides fit. If the edge were 100, 400x200 would scale by 0.25
  // to 100x50, and 400x1 would round to 100x0 and be raised to 100x1.
  const double scale =
      std::min(static_cast<double>(kThumbnailEdge) / w, static_cast<double>(kThumbnailEdge) / h);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v * scale + 0.5));
  };
  return {std::min(side(w), kThumbnailEdge), std::min(side(h), kThumbnailEdge)};
}

// Every writer its own temporary name: two renders of one picture in one process must not
// write into the same file, or the rename could publish a torn entry.
std::string temporary_name(const std::string& entry) {
  static std::atomic<std::uint64_t> next{0};
  return entry + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

// Writes beside the final name and then renames, so a reader finds either a whole entry or none.
// Failures are dropped silently: the caller already holds the bytes and loses only the cached
// copy.
void store_entry(const fs::path& folder, const std::string& entry, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const fs::path temporary = folder / temporary_name(entry);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk shows up in the test below and not
    // after the rename.
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return;
    }
  }
  fs::rename(temporary, folder / entry, ec);
  if (ec) fs::remove(temporary, ec);
}

// Below the projects folder only a project's artifacts are media: "<project>/Artifacts/..." or
// "<project>/.nuvra/artifacts/media/...", whether or not the project is registered.
bool lies_in_project_artifacts(const fs::path& path) {
  // projects_dir() stops the program without a work root; here that only means "not inside".
  if (!storage_plane::resolve_work_root()) return false;
  Result<fs::path> projects = platform::canonical_path(storage_plane::projects_dir());
  if (!projects || !lies_inside(path, *projects)) return false;
  std::vector<std::string> rest;
  // Steps over as many components as the projects folder has; the check above has proved that
  // prefix, so this cannot run past the end.
  auto p = path.begin();
  for (auto r = projects->begin(); r != projects->end(); ++r) {
    if (!r->empty()) ++p;
  }
  // Four components are enough to decide both layouts, so deeper ones are not looked at.
  for (; p != path.end() && rest.size() < 4; ++p) {
    const std::string part = p->string();
    if (part.empty() || part == "." || part == ".." || part == "/") return false;
    rest.push_back(part);
  }
  // "demo/Artifacts/a.png" passes here and "demo/.nuvra/artifacts/media/a.png" passes below, while
  // "demo/src/a.png" fails both.
  if (rest.size() >= 2 && rest[1] == "Artifacts") return true;
  return rest.size() == 4 && rest[1] == ".nuvra" && rest[2] == "artifacts" && rest[3] == "media";
}

// Inside the folder of a project that is not archived; a database that cannot be read counts
// no project.
bool is_path_in_project_workspace(const fs::path& path) {
  // Opened anew for each call, which is why the caller asks this question last.
  Result<storage::Connection> db = storage::open_app_database();
  if (!db) return false;
  auto folders = domain::company::live_project_workspace_folders(*db);
  if (!folders) return false;
  return std::any_of(folders->begin(), folders->end(),
                     [&](const fs::path& folder) { return lies_inside(path, folder); });
}

}  // namespace

// Expects a canonical path, because the checks beneath resolve only their roots. The folder checks
// come first and the database is opened only if they all say no. Without a data folder the first
// two are skipped and the project checks still decide.
bool is_path_in_allowed_workspace(const fs::path& path) {
  if (Result<fs::path> data = storage_plane::resolve_data_dir(); data) {
    if (lies_inside(path, *data)) return true;
    // The workspace folder counts by its own canonical form: as a link it may lead elsewhere.
    if (lies_inside(path, config::workspace_dir())) return true;
  }
  if (lies_in_project_artifacts(path)) return true;
  return is_path_in_project_workspace(path);
}

// Path, modification time and size together name the entry, so an edited picture gets a new key
// and its old entry stays behind until pruning removes it.
std::string thumbnail_cache_key(std::string_view canonical_path, unsigned __int128 mtime_ns,
                                std::uint64_t size) {
  std::string material = "v1" + utf8_lossy(canonical_path);
  // Both numbers go in lowest byte first and at fixed width, so the 24 bytes after the path cannot
  // be confused with it. A size of 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 16; ++i) material.push_back(static_cast<char>((mtime_ns >> (8 * i)) & 0xFF));
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  // The first 16 bytes of the digest name the entry.
  return sha256_hex_of_bytes(material).substr(0, 32);
}

// Identifies the format, checks the size from the header, decodes, shrinks if needed and encodes
// again. Nothing is cached here; the caller stores the result under the returned extension.
ThumbnailResult<RenderedThumbnail> render_image_thumbnail(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return refuse("io", system_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return refuse("io", system_text(errno));
  const auto span = ic::byte_span(bytes);
  const ic::ImageFormat format = ic::sniff_image_format(span);
  if (format == ic::ImageFormat::kOther)
    return refuse("unsupported", "the image format could not be determined");
  // Reading the size from the header lets an oversized picture be refused before memory is taken
  // for its pixels.
  std::optional<ic::ImageSize> size = ic::read_image_size(span, format);
  if (!size) return refuse("unsupported", "the image header could not be read");
  // The product is taken in 64 bits; in 32 bits 65536x65536 would wrap to 0 and pass.
  if (static_cast<std::uint64_t>(size->width) * size->height > kMaxThumbnailPixels) {
    return refuse("too_large", fmt::format("{}x{} exceeds pixel cap", size->width, size->height));
  }
  // Within the pixel cap the RGBA pixels stay below the decoder's 512 MiB allowance.
  std::optional<ic::RgbaImage> image = ic::decode_rgba(span, [](std::uint64_t w, std::uint64_t h) {
    return w * h * 4 <= kThumbnailDecodeMemoryBytes;
  });
  if (!image) return refuse("decode", "the image could not be decoded");
  // A picture already within the edge is never enlarged, only encoded again.
  if (std::max(image->width, image->height) > kThumbnailEdge) {
    const auto [w, h] = fitted(image->width, image->height);
    ic::RgbaImage small{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // The zero strides mean tightly packed rows. Four channels with alpha at index 3 and no flags
    // make the resizer weight colours by alpha, so the hidden colour of transparent pixels does
    // not bleed into the edges. The linear setting averages the byte values as they stand.
    if (!stbir_resize_uint8_generic(
            image->pixels.data(), static_cast<int>(image->width), static_cast<int>(image->height),
            0, small.pixels.data(), static_cast<int>(w), static_cast<int>(h), 0, 4, 3, 0,
            STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr)) {
      return refuse("decode", "the image could not be resized");
    }
    image = std::move(small);
  }
  // Asked of the source bytes, because the decoded pixels have an alpha channel in any case. PNG
  // keeps the transparency that JPEG cannot hold.
  if (ic::image_has_alpha(span, format)) {
    auto png = ic::encode_png(*image);
    if (!png) return refuse("decode", png.error().text());
    return RenderedThumbnail{std::string(png->begin(), png->end()), "image/png", "png"};
  }
  ic::RgbImage rgb{image->width, image->height, {}};
  rgb.pixels.reserve(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
  // Copies three bytes of every four, dropping alpha: two pixels go from 8 bytes to 6.
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    rgb.pixels.insert(rgb.pixels.end(), image->pixels.begin() + i, image->pixels.begin() + i + 3);
  }
  std::optional<std::string> jpeg = ic::encode_jpeg_rgb(rgb, kThumbnailJpegQuality);
  if (!jpeg) return refuse("decode", "the JPEG encoder failed");
  return RenderedThumbnail{std::move(*jpeg), "image/jpeg", "jpg"};
}

// An empty result means there is no preview for this path: blank, relative, outside the allowed
// folders or not a regular file. An error means the path was acceptable but reading, size or
// rendering failed.
ThumbnailResult<std::optional<std::string>> image_thumbnail_data_uri(std::string_view source_path,
                                                                     const fs::path& cache_folder) {
  const std::string_view trimmed = trim(source_path);
  if (trimmed.empty()) return std::optional<std::string>();
  const fs::path given{std::string(trimmed)};
  if (!given.is_absolute()) return std::optional<std::string>();
  Result<fs::path> canonical = platform::canonical_path(given);
  if (!canonical) {
    // A file that is not there is a failure to read it when its folder may be previewed.
    Result<fs::path> folder = platform::canonical_path(given.parent_path());
    // The file cannot be resolved, so its folder is resolved and the name put back. A missing file
    // outside the allowed folders thus gets the same empty answer as an existing one.
    if (folder && is_path_in_allowed_workspace(*folder / given.filename())) {
      return refuse("io", system_text(ENOENT));
    }
    return std::optional<std::string>();
  }
  // Tests the resolved path, so a link counts by where it leads.
  if (!is_path_in_allowed_workspace(*canonical)) return std::optional<std::string>();
  struct stat info {};
  // Looks at the path as given, without following a final link, so a link to a picture yields no
  // thumbnail.
  if (::lstat(given.c_str(), &info) != 0) return refuse("io", system_text(errno));
  if (!S_ISREG(info.st_mode)) return std::optional<std::string>();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxThumbnailSourceBytes) {
    return refuse("too_large", fmt::format("source is {} bytes", size));
  }
  // Times before 1970 stay 0, as a negative value would turn into a huge unsigned one. Otherwise 2
  // seconds and 5 nanoseconds give 2000000005.
  unsigned __int128 mtime_ns = 0;
  if (info.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u +
               static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  const std::string key = thumbnail_cache_key(canonical->string(), mtime_ns, size);
  // Whether the entry is a JPEG or a PNG is known only after rendering, so both names are tried.
  for (auto [extension, mime] : {std::pair{"jpg", "image/jpeg"}, std::pair{"png", "image/png"}}) {
    if (std::optional<std::string> cached = read_whole(cache_folder / (key + "." + extension))) {
      return std::optional<std::string>(media_data_uri(*cached, mime));
    }
  }
  auto rendered_or = render_image_thumbnail(*canonical);
  if (!rendered_or) return std::unexpected(std::move(rendered_or.error()));
  const RenderedThumbnail& rendered = *rendered_or;
  // Stored before pruning, so that the new entry counts towards the limit. The answer is built
  // from the bytes in memory and does not depend on the store succeeding.
  store_entry(cache_folder, key + "." + rendered.extension, rendered.bytes);
  prune_thumbnail_cache(cache_folder);
  return std::optional<std::string>(media_data_uri(rendered.bytes, rendered.mime_type));
}

// Removes the entries written longest ago until the total fits. A cache hit does not touch the
// file time, so age counts from writing, not from last use.
void prune_thumbnail_cache(const fs::path& cache_folder) {
  struct Entry {
    fs::file_time_type modified;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(cache_folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // Does not follow links, so they are neither counted nor removed. Temporary files left behind
    // are regular files and are pruned like entries.
    const fs::file_status status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const std::uintmax_t size = it->file_size(ec);
    if (ec) continue;
    const fs::file_time_type modified = it->last_write_time(ec);
    if (ec) continue;
    entries.push_back({modified, size, it->path()});
    total += size;
  }
  if (total <= kThumbnailCacheBytes) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& e : entries) {
    if (total <= kThumbnailCacheBytes) break;
    // The total drops only if this call really removed the file; otherwise the loop goes on to the
    // next oldest. With a limit of 100 and sizes 40, 50 and 30, oldest first, removing the 40
    // leaves 80 and ends the loop.
    if (fs::remove(e.path, ec) && !ec) total -= e.size;
  }
}

}  // namespace nuvra::commands::capability_runtime
