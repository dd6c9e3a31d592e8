/*
 * Builds a ZIP archive in a memory buffer through libzip and writes the XML parts that packages
 * have in common. The constructor opens the archive on the buffer, add registers entries, and
 * finish closes the archive, which is when libzip compresses the entries into the buffer, then
 * reads the buffer back as a string. The constructor cannot return an error, so it stores the text
 * and add or finish reports it. Calls run in that order, with finish once at the end, since it
 * gives up the archive handle.
 */
#include "domain/chat_office/ooxml_package.h"

#include <cstdio>

#include <fmt/format.h>
#include <zip.h>

#include "utils/time.h"

namespace nuvra::domain::chat_office {

namespace {

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown zip error";
}

std::string archive_error(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown zip error";
}

}  // namespace

OoxmlPackage::OoxmlPackage(std::string kind) : kind_(std::move(kind)) {
  zip_error_t error;
  zip_error_init(&error);
  // A null pointer with length 0 gives an empty buffer that libzip grows as it writes.
  target_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target_) {
    open_error_ = zip_error_text(&error);
    zip_error_fini(&error);
    return;
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(target_);
  // On success the archive owns one reference to the buffer and `target_` the other. On failure
  // both are still ours: one is released below, the other by the destructor.
  archive_ = zip_open_from_source(target_, ZIP_TRUNCATE, &error);
  if (!archive_) {
    open_error_ = zip_error_text(&error);
    zip_source_free(target_);  // the reference zip_open_from_source did not take
  }
  zip_error_fini(&error);
}

OoxmlPackage::~OoxmlPackage() {
  // Discarding drops a package that was never finished without writing it, and releases the
  // archive's own reference to the buffer. After finish `archive_` is null, so only `target_` is
  // left to free.
  if (archive_) zip_discard(archive_);
  if (target_) zip_source_free(target_);
}

Status OoxmlPackage::add(std::string_view name, std::string bytes) {
  if (!archive_) return fail("Failed to start {} entry {}: {}", kind_, name, open_error_);
  // libzip keeps a pointer to these bytes and does not copy them. A deque leaves existing elements
  // in place as it grows; a vector could move the strings, and a short string's characters move
  // with it.
  const std::string& data = parts_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
  if (!source) {
    return fail("Failed to write {} entry {}: {}", kind_, name, archive_error(archive_));
  }
  // The copy supplies the terminating NUL a string_view may lack. Without the overwrite flag, a
  // name already in the archive is refused.
  const zip_int64_t index =
      zip_file_add(archive_, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds, so after a failure it must be
    // freed here.
    zip_source_free(source);
    return fail("Failed to start {} entry {}: {}", kind_, name, archive_error(archive_));
  }
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
      0) {
    return fail("Failed to start {} entry {}: {}", kind_, name, archive_error(archive_));
  }
  return ok();
}

Result<std::string> OoxmlPackage::finish() {
  if (!archive_) return fail("Failed to finish {} package: {}", kind_, open_error_);
  if (zip_close(archive_) != 0) {
    // A failed close leaves the archive open. Its error text is copied first, because discarding
    // frees the handle that holds it.
    std::string error = archive_error(archive_);
    zip_discard(archive_);
    archive_ = nullptr;
    return fail("Failed to finish {} package: {}", kind_, error);
  }
  // A successful close has already freed the handle, so it is cleared to keep the destructor from
  // discarding it again. The part bytes can go only now, as closing was what read them.
  archive_ = nullptr;
  parts_.clear();
  auto read_failed = [&] {
    return fail("Failed to finish {} package: {}", kind_, zip_error_text(zip_source_error(target_)));
  };
  if (zip_source_open(target_) != 0) return read_failed();
  std::string out;
  // The size comes from seeking to the end and asking for the position; the second seek returns to
  // the start so that the read covers the whole archive.
  if (zip_source_seek(target_, 0, SEEK_END) != 0) {
    zip_source_close(target_);
    return read_failed();
  }
  const zip_int64_t size = zip_source_tell(target_);
  if (size < 0 || zip_source_seek(target_, 0, SEEK_SET) != 0) {
    zip_source_close(target_);
    return read_failed();
  }
  out.resize(static_cast<std::size_t>(size));
  const zip_int64_t read = zip_source_read(target_, out.data(), out.size());
  zip_source_close(target_);
  if (read != size) return read_failed();
  return out;
}

// `main_part` is inserted unescaped, so it must already be valid attribute text.
// "ppt/presentation.xml", for example, becomes the rId1 target, relative to the package root.
std::string package_relationships(std::string_view main_part) {
  return fmt::format(
      "{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
      "Target=\"{}\"/><Relationship Id=\"rId2\" Type=\"{}/metadata/core-properties\" "
      "Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" Type=\"{}/extended-properties\" "
      "Target=\"docProps/app.xml\"/></Relationships>",
      kXmlDeclaration, kPkgRelNs, kRelNs, main_part, kPkgRelNs, kRelNs);
}

// Both arguments are inserted as XML without escaping. `extra` may use the `vt` prefix, which the
// root element declares for it.
std::string app_properties(std::string_view application, std::string_view extra) {
  return fmt::format(
      "{}<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>{}</Application>{}</Properties>",
      kXmlDeclaration, application, extra);
}

std::string core_properties() {
  // Read once, so the created and modified times are identical.
  const std::string now = now_rfc3339();
  // The creator is dc:creator: strict readers refuse elements the core-properties schema does
  // not name.
  return fmt::format(
      "{}<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>Nuvra</dc:creator>"
      "<cp:lastModifiedBy>Nuvra</cp:lastModifiedBy><dcterms:created "
      "xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created><dcterms:modified "
      "xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified></cp:coreProperties>",
      kXmlDeclaration, now, now);
}

}  // namespace nuvra::domain::chat_office
