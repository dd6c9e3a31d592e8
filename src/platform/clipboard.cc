// The clipboard: the X11 clipboard selection through xclip, or the stand-in folder under tests.
#include "platform/clipboard.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "platform/process.h"
#include "platform/shell_open.h"
#include "platform/standin_root.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// ---- the X11 clipboard ----

constexpr std::chrono::seconds kXclipTimeout{5};
// Far more than a copied picture takes; an offer larger than this is not taken.
constexpr std::size_t kClipboardByteLimit = 256u << 20;

// What the clipboard's owner hands over for one target; none when it offers no such target
// (or nothing owns the clipboard). The error when there is no display to ask.
Result<std::optional<std::string>> xclip_read(std::string_view target) {
  SpawnRequest request{.program = "xclip",
                       .args = {"-selection", "clipboard", "-o", "-t", std::string(target)}};
  // The three ways of coming back empty-handed are kept apart: a run that fails or times out and a
  // missing display are errors, while an xclip that merely ends unsuccessfully means the target is
  // not on offer.
  auto run = run_captured(request, std::chrono::milliseconds(kXclipTimeout));
  if (!run) {
    if (run.error().kind == CaptureFailure::Kind::kTimedOut)
      return fail("clipboard unavailable: its owner did not answer");
    return fail("clipboard unavailable: {}", run.error().message);
  }
  // This has to come before the exit status check, which would otherwise report a missing display
  // as an empty clipboard.
  if (run->err.find("Can't open display") != std::string::npos)
    return fail("clipboard unavailable: {}", trim(run->err));
  if (!run->status.success() || run->out.size() > kClipboardByteLimit)
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(run->out));
}

// Asks for the special target TARGETS, which X11 clipboard owners answer with the names of the
// formats they offer, one per line in xclip's output. No answer gives an empty list rather than an
// error, so callers treat an unowned clipboard as one without a usable format.
Result<std::vector<std::string>> xclip_targets() {
  NUVRA_TRY_LET(std::optional<std::string> listed, xclip_read("TARGETS"));
  std::vector<std::string> out;
  if (!listed) return out;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    std::string_view name = trim(line);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> first_offered(const std::vector<std::string>& targets,
                                         std::initializer_list<std::string_view> wanted) {
  // The order of `wanted` decides, not the owner's: with "image/jpeg" and "image/png" offered in
  // that order, a list that starts with "image/png" still picks the PNG.
  for (std::string_view name : wanted) {
    if (std::find(targets.begin(), targets.end(), name) != targets.end()) return std::string(name);
  }
  return std::nullopt;
}

// Takes the clipboard with `bytes` as `target`. xclip reads the file whole, then stays behind to
// serve the clipboard until another program takes it, as a copy outlives the program that made it.
Status xclip_write(std::string_view target, std::string_view bytes) {
  std::string pattern = (fs::temp_directory_path() / "nuvra-clipboard-XXXXXX").string();
  // mkstemp replaces the X's inside `pattern` itself, so the path may be built from it only after
  // this call.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail("clipboard unavailable: cannot stage the copy");
  const fs::path staged(pattern);
  std::size_t written = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where the last call
  // stopped. An error or a zero return ends it early, and the length comparison below turns that
  // into a failure.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  Status outcome = ok();
  if (written != bytes.size()) {
    outcome = fail("clipboard unavailable: cannot stage the copy");
  } else {
    SpawnRequest request{
        .program = "xclip",
        .args = {"-selection", "clipboard", "-t", std::string(target), "-i", staged.string()}};
    // The part that stays behind would hold captured pipes open.
    request.capture_output = false;
    request.outlives_starter = true;
    auto run = run_captured(request, std::chrono::milliseconds(kXclipTimeout));
    if (!run) {
      outcome = fail("clipboard unavailable: {}", run.error().message.empty()
                                                      ? std::string("xclip did not end")
                                                      : run.error().message);
    } else if (!run->status.success()) {
      outcome = fail("clipboard unavailable: xclip ended with {}", exit_status_text(run->status));
    }
  }
  // The file can go once the run is over, whatever its outcome. A failed removal is ignored, so it
  // does not hide the result of the copy.
  std::error_code ec;
  fs::remove(staged, ec);
  return outcome;
}

// Gives 0 to 15 for a hex digit of either case, and -1 for other characters, which file_uri_path
// uses to recognise a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI ("file:///a%20b", "file://localhost/a"); none for others.
std::optional<fs::path> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with("/")) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // In "/a%20b" the escape at index 2 gives 2 * 16 + 0 = 32, a space, and the index skips both
    // digits. A percent sign without two hex digits after it, such as a trailing "%2", is kept as
    // it stands.
    if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 &&
        hex_value(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return fs::path(path);
}

// An error comes only from asking xclip; a clipboard that offers no file list gives an empty
// vector.
Result<std::vector<fs::path>> read_desktop_clipboard_files() {
  NUVRA_TRY_LET(std::vector<std::string> targets, xclip_targets());
  // GNOME's file managers copy files as "copy" or "cut" followed by the URIs.
  std::optional<std::string> target =
      first_offered(targets, {"text/uri-list", "x-special/gnome-copied-files"});
  std::vector<fs::path> out;
  if (!target) return out;
  NUVRA_TRY_LET(std::optional<std::string> listed, xclip_read(*target));
  if (!listed) return out;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    // The leading "copy" or "cut" line of the GNOME format has no file scheme, so it drops out
    // here along with URIs of other kinds, and both formats share one loop.
    if (auto path = file_uri_path(trim(line))) out.push_back(std::move(*path));
  }
  return out;
}

// A failure at any step, from a missing display to bytes that do not decode, gives none, as the
// return type has no room for an error. The decoded picture is returned as raw RGBA, the same form
// write_clipboard_image takes.
std::optional<ClipboardImage> read_desktop_clipboard_image() {
  auto targets = xclip_targets();
  if (!targets) return std::nullopt;
  std::optional<std::string> target =
      first_offered(*targets, {"image/png", "image/jpeg", "image/webp"});
  if (!target) return std::nullopt;
  auto bytes = xclip_read(*target);
  if (!bytes || !*bytes) return std::nullopt;
  auto image = image_codec::decode_rgba(image_codec::byte_span(**bytes),
                                        [](std::uint64_t, std::uint64_t) { return true; });
  if (!image) return std::nullopt;
  return ClipboardImage{image->width, image->height,
                        std::string(image->pixels.begin(), image->pixels.end())};
}

std::optional<std::string> read_desktop_clipboard_text() {
  auto targets = xclip_targets();
  if (!targets) return std::nullopt;
  // The names that state UTF-8 come first, so an owner that also offers "STRING" is still asked
  // for its UTF-8 text.
  std::optional<std::string> target = first_offered(
      *targets, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"});
  if (!target) return std::nullopt;
  auto text = xclip_read(*target);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// ---- the stand-in folder ----

fs::path clipboard_dir() { return standin_root() / "clipboard"; }

// None means the file could not be opened; a file that exists but is empty gives an empty string,
// so a copied empty text differs from no text.
std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

Status replace_contents(const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path dir = clipboard_dir();
  std::error_code ec;
  // The whole folder is emptied first so that it holds one kind of content at a time, as a real
  // clipboard does: after a text copy, no files.txt or image.json from an earlier copy is left to
  // be read. Only the result of create_directories is judged, since it resets `ec`.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return fail("clipboard unavailable: {}", ec.message());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return fail("clipboard unavailable: cannot write {}", name);
  }
  return ok();
}

}  // namespace

Result<std::vector<fs::path>> read_clipboard_files() {
  if (!desktop_sinks_enabled()) return read_desktop_clipboard_files();
  std::vector<fs::path> out;
  auto text = read_all(clipboard_dir() / "files.txt");
  // A missing files.txt means no files were copied, which is an empty list and not an error.
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<ClipboardImage> read_clipboard_image() {
  if (!desktop_sinks_enabled()) return read_desktop_clipboard_image();
  auto meta = read_all(clipboard_dir() / "image.json");
  auto pixels = read_all(clipboard_dir() / "image.rgba");
  // The pixels and their dimensions live in separate files, and neither is usable without the
  // other.
  if (!meta || !pixels) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*meta, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
  // The parser stores a number such as 640 as a signed integer and uses the unsigned kind only for
  // values too large for that, so both are accepted. Negative, fractional or non-numeric sides
  // give none.
  auto side = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const boost::json::value* n = o->if_contains(key);
    if (n && n->is_uint64()) return n->get_uint64();
    if (n && n->is_int64() && n->get_int64() >= 0)
      return static_cast<std::uint64_t>(n->get_int64());
    return std::nullopt;
  };
  auto width = side("width");
  auto height = side("height");
  if (!width || !height) return std::nullopt;
  return ClipboardImage{*width, *height, std::move(*pixels)};
}

std::optional<std::string> read_clipboard_text() {
  if (!desktop_sinks_enabled()) return read_desktop_clipboard_text();
  return read_all(clipboard_dir() / "text.txt");
}

Status write_clipboard_files(const std::vector<fs::path>& files) {
  if (!desktop_sinks_enabled()) {
    std::string list;
    for (const fs::path& f : files) {
      // A file URL needs a full path, so relative ones are resolved against the current directory
      // first. A path for which file_url gives nothing is left out of the list.
      std::optional<std::string> url = file_url(fs::absolute(f));
      if (url) list += *url + "\r\n";
    }
    return xclip_write("text/uri-list", list);
  }
  std::string text;
  for (const fs::path& f : files) text += f.string() + "\n";
  return replace_contents({{"files.txt", text}});
}

Status write_clipboard_image(const ClipboardImage& image) {
  if (!desktop_sinks_enabled()) {
    // The bounds ensure the casts to 32 bits below lose nothing, and the size must be four bytes
    // per pixel: a 2x3 picture needs 24. Zero sides are tested separately because an empty buffer
    // would match them.
    if (image.width == 0 || image.height == 0 || image.width > UINT32_MAX ||
        image.height > UINT32_MAX || image.rgba.size() != image.width * image.height * 4) {
      return fail("clipboard image has {} bytes for {}x{} pixels", image.rgba.size(), image.width,
                  image.height);
    }
    image_codec::RgbaImage rgba{static_cast<std::uint32_t>(image.width),
                                static_cast<std::uint32_t>(image.height),
                                std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.end())};
    NUVRA_TRY_LET(std::vector<std::uint8_t> png, image_codec::encode_png(rgba));
    return xclip_write("image/png",
                       std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }
  // The raw pixels do not tell their own shape, since 24 bytes fit 2x3 as well as 3x2, so the
  // sides are stored beside them under the keys read_clipboard_image looks up.
  const std::string meta =
      boost::json::serialize(boost::json::object{{"width", image.width}, {"height", image.height}});
  return replace_contents({{"image.json", meta}, {"image.rgba", image.rgba}});
}

Status write_clipboard_text(const std::string& text) {
  if (!desktop_sinks_enabled()) return xclip_write("UTF8_STRING", text);
  return replace_contents({{"text.txt", text}});
}

}  // namespace nuvra::platform
