// The packing step of the embedded web files: walks a folder, compresses every file as one
// brotli stream, computes the policy hash sources and writes the C++ table plus its data blob.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::assets {

// A file found under the folder: its key ("/" + relative path with "/" separators).
struct SourceFile {
  std::string key;
  std::filesystem::path path;
};

// Every regular file below `root`, hidden ones included, sorted by key in byte order.
Result<std::vector<SourceFile>> collect_files(const std::filesystem::path& root);

// "'sha256-" + base64 of the SHA-256 of `content` + "'".
std::string sha256_source(std::string_view content);

// The text of each inline script (a script element without a src attribute) of a page, in
// document order. Comments are skipped; an unterminated script runs to the end of the page.
std::vector<std::string_view> inline_scripts(std::string_view html);

// The whole content as one brotli stream.
Result<std::string> brotli_compress(std::string_view content, int quality);

// What a key says about the file: scripts get a global hash, pages their inline hashes.
bool is_script_key(std::string_view key);
bool is_page_key(std::string_view key);

// One packed file, ready to be written into the table.
struct PackedFile {
  std::string key;
  std::string stored;
  // Set for script files.
  std::string script_hash;
  // Set for pages with inline scripts, in document order.
  std::vector<std::string> page_hashes;
};

// The table's C++ source: a top-level assembler statement that pulls `blob_path` in with
// .incbin and constant arrays that point into it. `function_name` is the accessor defined in
// nuvra::assets; the files must be in key order and laid out in the blob in that order.
std::string generate_source(const std::vector<PackedFile>& files, std::string_view function_name,
                            const std::filesystem::path& blob_path);

struct PackOptions {
  std::filesystem::path input;
  std::filesystem::path source_output;
  std::filesystem::path blob_output;
  std::string function_name;
  int quality = 11;
  // 0: one per hardware thread.
  std::size_t threads = 0;
};

// Packs `input` into the blob and the source. Both outputs are written to temporary files
// and renamed into place, so a failed run never leaves a table that looks complete.
Status pack_folder(const PackOptions& options);

}  // namespace nuvra::assets
