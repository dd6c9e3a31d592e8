// The system clipboard as the chat attachments read it (the list of copied files, else a
// bitmap as RGBA pixels) and its text: the X11 clipboard selection, read and taken through
// xclip (files as "text/uri-list", pictures as PNG, text as UTF-8). Under tests (the desktop
// sinks, see shell_open.h) the stand-in keeps the clipboard under the stand-in root:
// "clipboard/files.txt" (one path a line) and "clipboard/image.json" ({"width", "height"})
// beside "clipboard/image.rgba" (the pixels), and "clipboard/text.txt" (the text as it was
// written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct ClipboardImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string rgba;  // as the clipboard holds it; its size is not checked here
};

// An error when the clipboard cannot be opened; an empty list when it holds no files.
Result<std::vector<std::filesystem::path>> read_clipboard_files();
// None when the clipboard cannot be read or holds no picture.
std::optional<ClipboardImage> read_clipboard_image();
// None when the clipboard cannot be read or holds no text.
std::optional<std::string> read_clipboard_text();

// What a test or another program puts on the stand-in clipboard; each replaces its contents.
Status write_clipboard_files(const std::vector<std::filesystem::path>& files);
Status write_clipboard_image(const ClipboardImage& image);
Status write_clipboard_text(const std::string& text);

}  // namespace nuvra::platform
