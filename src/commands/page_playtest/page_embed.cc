/*
 * Turns the paths a page asks for into inline base64 data, with one result per path up to a fixed
 * count. The run is located first and gives the canonical roots, project before session. Each path
 * is then resolved, held against those roots and checked for kind and size before its file is
 * read, and the first bytes decide its type. A running total shared by the paths bounds the whole
 * answer. A refused path carries its own error code and does not stop the others.
 */
#include "commands/page_playtest/page_embed.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "commands/page_playtest/image_intake.h"
#include "invoke/handler_frame.h"
#include "utils/hash.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::page_playtest {
namespace fs = std::filesystem;

namespace {

struct Sniffed {
  const char* kind;
  const char* mime;
};

// Goes by content alone, never by the file name. Input shorter than a signature does not match it.
std::optional<Sniffed> sniff(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Sniffed{"image", "image/png"};
  if (b.starts_with("\xff\xd8\xff")) return Sniffed{"image", "image/jpeg"};
  // RIFF is a container that WAV files use too, so the form type in bytes 8 to 11 decides; bytes 4
  // to 7 hold a length and are skipped.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    return Sniffed{"image", "image/webp"};
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Sniffed{"image", "image/gif"};
  if (b.starts_with("glTF")) return Sniffed{"model", "model/gltf-binary"};
  return std::nullopt;
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("page_embed_missing");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("page_embed_missing");
  return bytes;
}

// One path's item; `total` is the running sum of embedded bytes.
PageEmbedFileResult embed_one(const std::string& given, const std::vector<fs::path>& roots,
                              std::uint64_t& total) {
  PageEmbedFileResult item{.path = given};
  // Used before any result field is filled, so a refused item holds just the given path and the
  // code.
  auto refuse = [&](const char* code) {
    item.error = code;
    return item;
  };
  std::string_view text = trim(given);
  // System calls end a path at the first NUL, so "img/a.png\0x" would open a different name than
  // the one given.
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return refuse("page_embed_path_invalid");
  }
  fs::path path(text);
  if (!path.is_absolute()) {
    while (text.starts_with("./")) text.remove_prefix(2);
    // Relative paths start from the first root only, though the result may lie inside any root.
    if (roots.empty()) return refuse("page_embed_no_project");
    path = roots.front() / text;
  }
  std::error_code ec;
  // Resolves links and ".." first, so the root check below judges where the file really is.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return refuse("page_embed_missing");
  bool inside = false;
  for (const fs::path& root : roots) inside = inside || path_is_under(root, canonical);
  if (!inside) return refuse("page_embed_outside_project");
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return refuse("page_embed_missing");
  // Also keeps the read away from pipes and devices, which could block or never end.
  if (!S_ISREG(st.st_mode)) return refuse("page_embed_not_a_file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With 60 MiB embedded, a 30 MiB file would make 90 and is refused, while a later one of 2 MiB
  // still fits within 64.
  if (size > kPageEmbedMaxFileBytes || total + size > kPageEmbedMaxTotalBytes) {
    return refuse("page_embed_too_large");
  }
  auto bytes = read_whole(canonical);
  if (!bytes) return refuse("page_embed_missing");
  const std::optional<Sniffed> type = sniff(*bytes);
  if (!type) return refuse("page_embed_unsupported_type");
  const bool image = std::string_view(type->kind) == "image";
  // The lower image limit has to wait until the type is known; models may use the full file limit.
  if (image && bytes->size() > kPageEmbedMaxImageBytes) return refuse("page_embed_too_large");
  // Added only after the last check, so refused files use up nothing. It counts raw bytes, not the
  // longer base64 text.
  total += bytes->size();
  const std::string encoded = base64_encode(*bytes);
  item.kind = type->kind;
  item.mime_type = type->mime;
  // Images become complete data URLs; a model is bare base64.
  item.data = image ? "data:" + std::string(type->mime) + ";base64," + encoded : encoded;
  item.bytes = bytes->size();
  return item;
}

}  // namespace

Result<std::vector<PageEmbedFileResult>> embed_page_files(const PageEmbedInput& input) {
  auto location = resolve_analysis_run_location(trim(input.session_id), trim(input.run_id));
  if (!location) return fail("page_embed_no_project");
  std::vector<fs::path> roots;
  // The order matters, as relative paths use the first root. Without a project the workspace is
  // empty, fails to resolve and is dropped, which leaves the session root in front.
  for (const fs::path& root : {location->workspace_root, location->session_root}) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (!ec) roots.push_back(std::move(canonical));
  }
  std::vector<PageEmbedFileResult> items;
  std::uint64_t total = 0;
  // Paths past the limit get no item at all, not an error.
  for (std::size_t i = 0; i < input.paths.size() && i < kPageEmbedMaxPaths; ++i) {
    items.push_back(embed_one(input.paths[i], roots, total));
  }
  return items;
}

Status register_page_embed_commands(invoke::CommandTable& table) {
  // Registered as blocking because it queries the database and reads files.
  return invoke::add_blocking_command(
      table, "page_embed_files", "page_embed_files",
      [](PageEmbedInput input) { return embed_page_files(input); },
      invoke::json_arg<PageEmbedInput>("input"));
}

}  // namespace nuvra::commands::page_playtest
