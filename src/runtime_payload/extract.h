// Unpacking a runtime payload archive (tar.gz or zip) into a folder, never writing outside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::runtime_payload {

// Entries are unpacked with their Unix modes. Skipped: names whose last component begins with
// "._" (resource-fork files), and every entry that would land outside `destination`: absolute
// names, ".." components, links whose target leaves it, and any path through a link (the
// names are made relative here, the disk writer refuses ".." and writing through links). Folder
// entries are applied after the files, in the order met. Errors: "打开 runtime payload tar
// 失败", "解压 runtime payload tar.gz 失败", "打开/读取/解压 runtime payload zip 失败" with the
// path and cause, and "不支持的 runtime payload 压缩格式: {format}".
Status extract_runtime_payload_archive(const std::filesystem::path& archive,
                                       std::string_view format,
                                       const std::filesystem::path& destination);

}  // namespace nuvra::runtime_payload
