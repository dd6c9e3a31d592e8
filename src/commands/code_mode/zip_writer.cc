// Directory and file entries of a zip archive open for writing.
#include "commands/code_mode/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

// Component-wise: "/d/sub" is not below "/d/s", and "/d/../x" is not below "/d".
Result<fs::path> relative_below(const fs::path& base, const fs::path& file) {
  const fs::path b = base.lexically_normal();
  const fs::path f = file.lexically_normal();
  auto bi = b.begin();
  auto fi = f.begin();
  for (; bi != b.end(); ++bi, ++fi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator of the base
    if (fi == f.end() || *fi != *bi) {
      return fail("Build zip relative path failed: {} is not below {}", shown(file), shown(base));
    }
  }
  fs::path rel;
  for (; fi != f.end(); ++fi) {
    if (*fi == "..") {
      return fail("Build zip relative path failed: {} is not below {}", shown(file), shown(base));
    }
    rel /= *fi;
  }
  if (rel.empty()) {
    return fail("Build zip relative path failed: {} is not below {}", shown(file), shown(base));
  }
  return rel;
}

}  // namespace

Status add_directory_to_zip(zip* archive, const fs::path& base, const fs::path& directory,
                            const ZipEntryOptions& options, std::uint64_t& added) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail("Read {} failed: {}", shown(directory), ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Read zip entry failed: {}", ec.message());
    entries.push_back(*it);
  }
  if (ec) return fail("Read zip entry failed: {}", ec.message());
  // Sorted so the same tree always gives the same archive.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& entry : entries) {
    // A link could loop back up the tree or pull a file from outside it into the archive.
    const bool link = entry.is_symlink(ec);
    if (ec) return fail("Read zip entry failed: {}", ec.message());
    if (link) continue;
    const bool dir = entry.is_directory(ec);
    if (ec) return fail("Read zip entry failed: {}", ec.message());
    if (dir) {
      NUVRA_TRY(add_directory_to_zip(archive, base, entry.path(), options, added));
    } else {
      NUVRA_TRY(add_file_to_zip(archive, base, entry.path(), options, added));
    }
  }
  return ok();
}

Status add_file_to_zip(zip* archive, const fs::path& base, const fs::path& file,
                       const ZipEntryOptions& options, std::uint64_t& added) {
  NUVRA_TRY_LET(fs::path rel, relative_below(base, file));
  std::string name = utf8_lossy(rel.string());
  std::replace(name.begin(), name.end(), '\\', '/');

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("Open {} failed: {}", shown(file), std::strerror(errno));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("Read {} failed: {}", shown(file), std::strerror(errno));

  // The archive frees the copy itself once it has written it at close.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (copy == nullptr) return fail("Read {} failed: {}", shown(file), std::strerror(ENOMEM));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return fail("Start zip entry {} failed: {}", name, zip_strerror(archive));
  }
  const zip_int64_t index =
      zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return fail("Start zip entry {} failed: {}", name, zip_strerror(archive));
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                               options.compression_method, options.compression_level) != 0) {
    return fail("Write zip entry {} failed: {}", name, zip_strerror(archive));
  }
  ++added;
  return ok();
}

}  // namespace nuvra::commands::code_mode
