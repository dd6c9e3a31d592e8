// Checks in their order; each failure is its own sentence for the user.
#include "commands/design_boards/pose_inspection.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "utils/text.h"

namespace nuvra::commands::design_boards {
namespace {

namespace fs = std::filesystem;

struct Texts {
  const char* invalid_path;
  const char* missing;
  const char* unreadable;
  const char* size;
  const char* kind;
  const char* mismatch;
  const char* unsupported;
};

constexpr Texts kImage{"图片路径无效",
                       "图片文件不存在",
                       "图片文件不可读",
                       "图片须为不超过 8 MB 的本地文件",
                       "只支持 PNG 或 JPEG 图片",
                       "图片格式与文件内容不符",
                       "当前平台尚未提供本地人体姿态识别"};
constexpr Texts kVideo{"视频路径无效",
                       "视频文件不存在",
                       "视频文件不可读",
                       "视频须为不超过 500 MB 的本地文件",
                       "只支持 MP4、MOV 或 M4V 视频",
                       "视频格式与文件内容不符",
                       "当前平台尚未提供本地视频动作识别"};

std::unexpected<Error> refuse(const char* text) { return fail(std::string(text)); }

// The checks both inspections share, up to the file's extension in lower case and its first
// `head_bytes` bytes.
Result<std::pair<std::string, std::string>> checked_file(std::string_view path, const Texts& t,
                                                         std::uintmax_t min_bytes,
                                                         std::uintmax_t max_bytes,
                                                         std::size_t head_bytes) {
  if (path.size() >= 2049 || path.find('\0') != std::string_view::npos) {
    return refuse(t.invalid_path);
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return refuse(t.missing);
  const fs::file_status status = fs::symlink_status(canonical, ec);
  if (ec) return refuse(t.unreadable);
  if (!fs::is_regular_file(status)) return refuse(t.size);
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return refuse(t.unreadable);
  if (size < min_bytes || size > max_bytes) return refuse(t.size);
  std::string ext = canonical.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lowercase(ext);
  std::ifstream in(canonical, std::ios::binary);
  std::string head(head_bytes, '\0');
  if (!in || !in.read(head.data(), static_cast<std::streamsize>(head.size()))) {
    return std::make_pair(std::move(ext), std::string());  // the caller reports it
  }
  return std::make_pair(std::move(ext), std::move(head));
}

}  // namespace

Result<PrevisPoseImageInspection> previs_pose_image_inspect(std::string_view path) {
  NUVRA_TRY_LET(auto file, checked_file(path, kImage, 32, 8000000, 8));
  const auto& [ext, head] = file;
  if (ext != "png" && ext != "jpg" && ext != "jpeg") return refuse(kImage.kind);
  if (head.empty()) return refuse(kImage.unreadable);
  const bool matches = ext == "png" ? head == std::string("\x89PNG\r\n\x1a\n", 8)
                                    : head.starts_with("\xFF\xD8\xFF");
  if (!matches) return refuse(kImage.mismatch);
  return refuse(kImage.unsupported);
}

Result<PrevisPoseVideoInspection> previs_pose_video_inspect(std::string_view path) {
  NUVRA_TRY_LET(auto file, checked_file(path, kVideo, 64, 500000000, 8));
  const auto& [ext, head] = file;
  if (ext != "mp4" && ext != "mov" && ext != "m4v") return refuse(kVideo.kind);
  if (head.empty()) return refuse(kVideo.unreadable);
  const std::string_view box = std::string_view(head).substr(4, 4);
  bool matches = false;
  for (std::string_view known : {"ftyp", "moov", "mdat", "free", "wide"}) {
    matches = matches || box == known;
  }
  if (!matches) return refuse(kVideo.mismatch);
  return refuse(kVideo.unsupported);
}

}  // namespace nuvra::commands::design_boards
