// Media input file checks.
#include "commands/config/media_input_files.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/file_system.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

// Checks a local picture or video path and answers its canonical form. Both public functions run
// the same sequence with their own Rules: path shape, existence, file type and size, extension,
// then the first bytes. The first check that fails ends the sequence with that rule set's message,
// so later steps can rely on the earlier ones. Extensions in the rules are lower case and have no
// dot, because that is the form they are compared in.
struct Rules {
  std::uint64_t min_bytes, max_bytes;
  std::vector<std::string_view> extensions;
  std::size_t head_bytes;
  std::string_view invalid, missing, unreadable, size, extension, mismatch;
};

// The values are positional. The limit is decimal, 8,000,000 bytes, and a file of exactly that
// size passes. The 8 head bytes cover the whole PNG signature.
const Rules kImage{32,
                   8000000,
                   {"png", "jpg", "jpeg"},
                   8,
                   "图片路径无效",
                   "图片文件不存在",
                   "图片文件不可读",
                   "图片须为不超过 8 MB 的本地文件",
                   "只支持 PNG 或 JPEG 图片",
                   "图片格式与文件内容不符"};
// head_bytes may not exceed the 12-byte buffer in check_input_file, and should stay below
// min_bytes so that an accepted size always fills it.
const Rules kVideo{64,
                   500000000,
                   {"mp4", "mov", "m4v"},
                   12,
                   "视频路径无效",
                   "视频文件不存在",
                   "视频文件不可读",
                   "视频须为不超过 500 MB 的本地文件",
                   "只支持 MP4、MOV 或 M4V 视频",
                   "视频格式与文件内容不符"};

// Needs a lower-case extension without its dot and at least 8 readable bytes at head. Any
// extension other than the three image ones is treated as a video container.
bool signature_matches(std::string_view extension, const unsigned char* head) {
  if (extension == "png") {
    static constexpr unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return std::memcmp(head, kPng, 8) == 0;
  }
  if (extension == "jpg" || extension == "jpeg") {
    return head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  }
  // In MP4 and QuickTime files the first four bytes are a box length and the next four its type;
  // only the type is compared.
  const std::string_view box(reinterpret_cast<const char*>(head) + 4, 4);
  return box == "ftyp" || box == "moov" || box == "mdat" || box == "free" || box == "wide";
}

Result<std::string> check_input_file(std::string_view path, const Rules& rules) {
  // The length counts bytes, not characters. An embedded NUL is refused because C calls such as
  // lstat would end the path there.
  if (path.size() > 2048 || path.find('\0') != std::string_view::npos) {
    return fail(std::string(rules.invalid));
  }
  Result<fs::path> canonical = platform::canonical_path(std::string(path));
  if (!canonical) return fail(std::string(rules.missing));
  // The canonical path has no links left, so lstat sees the file itself.
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0) return fail(std::string(rules.unreadable));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < rules.min_bytes || size > rules.max_bytes) {
    return fail(std::string(rules.size));
  }
  // The canonical name decides, not the one passed in: a link a.png to b.JPG is judged as "jpg",
  // from ".JPG" by way of ".jpg". A name without an extension stays empty and matches nothing.
  std::string extension = ascii_lowercase(canonical->extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  bool accepted = false;
  for (std::string_view e : rules.extensions) accepted |= extension == e;
  if (!accepted) return fail(std::string(rules.extension));
  std::array<unsigned char, 12> head{};
  std::ifstream in(*canonical, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(rules.head_bytes));
  // A file that could not be opened and one that ended early both leave the stream failed, so they
  // share the unreadable message.
  if (!in || static_cast<std::size_t>(in.gcount()) != rules.head_bytes) {
    return fail(std::string(rules.unreadable));
  }
  if (!signature_matches(extension, head.data())) return fail(std::string(rules.mismatch));
  return canonical->string();
}

}  // namespace

Result<std::string> check_image_input_file(std::string_view path) {
  return check_input_file(path, kImage);
}
Result<std::string> check_video_input_file(std::string_view path) {
  return check_input_file(path, kVideo);
}

}  // namespace nuvra::commands::config
