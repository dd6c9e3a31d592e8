#include "platform/clipboard.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "platform/standin_root.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

fs::path clipboard_dir() { return standin_root() / "clipboard"; }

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
  std::vector<fs::path> out;
  auto text = read_all(clipboard_dir() / "files.txt");
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<ClipboardImage> read_clipboard_image() {
  auto meta = read_all(clipboard_dir() / "image.json");
  auto pixels = read_all(clipboard_dir() / "image.rgba");
  if (!meta || !pixels) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*meta, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (!o) return std::nullopt;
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

std::optional<std::string> read_clipboard_text() { return read_all(clipboard_dir() / "text.txt"); }

Status write_clipboard_files(const std::vector<fs::path>& files) {
  std::string text;
  for (const fs::path& f : files) text += f.string() + "\n";
  return replace_contents({{"files.txt", text}});
}

Status write_clipboard_image(const ClipboardImage& image) {
  const std::string meta =
      boost::json::serialize(boost::json::object{{"width", image.width}, {"height", image.height}});
  return replace_contents({{"image.json", meta}, {"image.rgba", image.rgba}});
}

Status write_clipboard_text(const std::string& text) {
  return replace_contents({{"text.txt", text}});
}

}  // namespace nuvra::platform
