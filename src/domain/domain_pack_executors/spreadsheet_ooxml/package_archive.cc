/*
 * Turns a zip package into a list of name and bytes pairs and back, using libzip. Reading opens
 * the file read-only and loads each file entry whole into memory. Writing builds the complete
 * archive in a memory buffer and hands the bytes to the atomic file writer as its last step, so an
 * error while packing cannot touch the destination. Both directions report failures through one
 * helper that builds the error code from the caller's form and the step that failed. libzip's
 * ownership rules decide the order of the cleanup calls.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/core.h>

#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "storage/atomic_file.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// Builds the code from form and step: edit with "source_invalid" gives
// "spreadsheet_edit_source_invalid". Tests compare these strings exactly.
std::unexpected<OoxmlError> package_error(PackageErrorForm form, std::string_view step,
                                          std::string message) {
  return std::unexpected(OoxmlError{
      fmt::format("spreadsheet_{}_{}", form == PackageErrorForm::edit ? "edit" : "chart", step),
      std::move(message)});
}

std::string archive_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown zip error";
}

std::string zip_error_message(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown zip error";
}

// Discards rather than closes, so an early return drops pending changes and writes nothing.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

OoxmlResult<PackagePartList> read_package_entries(const std::filesystem::path& path,
                                                  PackageErrorForm form) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return package_error(form, "source_open_failed", std::strerror(errno));
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!archive) {
    ::close(fd);  // zip_fdopen closes the descriptor only when it succeeds
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_message(&error);
    zip_error_fini(&error);
    return package_error(form, "source_invalid", std::move(message));
  }
  PackagePartList parts;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, 0);
    if (!raw_name) return package_error(form, "entry_read_failed", archive_message(archive.get()));
    // Copied because the name libzip returns belongs to the archive.
    const std::string name(raw_name);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (!file) return package_error(form, "entry_read_failed", archive_message(archive.get()));
    // Entries are read in pieces of up to 65536 bytes until zip_fread returns 0 at the end or a
    // negative value on error.
    std::string bytes;
    char buffer[65536];
    zip_int64_t read = 0;
    while ((read = zip_fread(file, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(read));
    }
    // The error text is taken before zip_fclose, which frees the handle that holds it.
    std::string message = read < 0 ? zip_error_message(zip_file_get_error(file)) : "";
    zip_fclose(file);
    if (read < 0) return package_error(form, "entry_read_failed", std::move(message));
    parts.emplace_back(name, std::move(bytes));
  }
  return parts;
}

OoxmlResult<void> write_package_entries(const PackagePartList& parts,
                                        const std::filesystem::path& path,
                                        PackageErrorForm form) {
  // One timestamp is taken up front so that all entries carry the same time.
  const std::time_t now = std::time(nullptr);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) {
    std::string message = zip_error_message(&error);
    zip_error_fini(&error);
    return package_error(form, "package_write_failed", std::move(message));
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(target);
  // Declared before the archive so that it is destroyed after it: on an early return the archive
  // drops its reference first and this one frees the buffer last.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> target_ref(target, &zip_source_free);
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(target, ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string message = zip_error_message(&error);
    zip_error_fini(&error);
    zip_source_free(target);  // the reference zip_open_from_source did not take
    return package_error(form, "package_write_failed", std::move(message));
  }
  zip_error_fini(&error);
  for (const auto& [name, bytes] : parts) {
    // The final 0 tells libzip not to free the data. It keeps a pointer into parts, which must
    // therefore stay unchanged until zip_close has read it.
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source) {
      return package_error(form, "package_write_failed", archive_message(archive.get()));
    }
    // Without an overwrite flag, a name already in the archive makes this fail. The source passes
    // to the archive only on success, hence the explicit free below.
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return package_error(form, "package_write_failed", archive_message(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(archive.get(), at, now, 0) != 0) {
      return package_error(form, "package_write_failed", archive_message(archive.get()));
    }
  }
  if (zip_close(archive.get()) != 0) {
    return package_error(form, "package_finish_failed", archive_message(archive.get()));
  }
  // A successful zip_close has already freed the archive, so ownership is given up to avoid a
  // second free. After a failed close the archive still exists and the deleter discards it.
  archive.release();
  const auto finish_failed = [&] {
    return package_error(form, "package_finish_failed",
                         zip_error_message(zip_source_error(target)));
  };
  if (zip_source_open(target) != 0) return finish_failed();
  std::string out;
  zip_int64_t size = -1;
  // Seeking to the end gives the archive's length, then a rewind allows one read of exactly that
  // many bytes. A failed seek or a short read sets size to -1, so an incomplete archive never
  // reaches the disk.
  if (zip_source_seek(target, 0, SEEK_END) == 0) size = zip_source_tell(target);
  if (size >= 0 && zip_source_seek(target, 0, SEEK_SET) == 0) {
    out.resize(static_cast<std::size_t>(size));
    if (zip_source_read(target, out.data(), out.size()) != size) size = -1;
  } else {
    size = -1;
  }
  zip_source_close(target);
  if (size < 0) return finish_failed();
  if (Status written = storage::write_file_atomic(path, out); !written) {
    return package_error(form, "output_write_failed", written.error().text());
  }
  return {};
}

}  // namespace nuvra::domain::spreadsheet_ooxml
