// Tests' plugin packages: a small valid manifest, digests in the lockfile's form, and zip
// archives built in memory (members in the given order, a name ending in "/" added as a
// directory member).
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/hash.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes","version":"1.0.0",)"
    R"("publisher":{"id":"acme","displayName":"Acme","verified":false}})";

inline std::string digest(std::string_view bytes) {
  return "sha256:" + sha256_hex_of_bytes(bytes);
}

// Names are stored as UTF-8 unless `name_encoding` says otherwise (ZIP_FL_ENC_GUESS leaves a
// name that is not plain text without the UTF-8 mark, as many archivers write it).
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members,
                             zip_flags_t name_encoding = ZIP_FL_ENC_UTF_8) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), name_encoding);
      continue;
    }
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), data, name_encoding);
  }
  zip_close(archive);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// Rewrites the uncompressed size a member declares, in its local header and its central
// directory entry alike; false when the member is not found.
inline bool set_declared_size(std::string& bytes, std::string_view name, std::uint32_t size) {
  const auto header_of = [&](std::string_view signature, std::size_t name_offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      if (bytes.compare(at + name_offset, name.size(), name) == 0) return at;
    }
    return std::string::npos;
  };
  const std::size_t local = header_of(std::string_view("PK\x03\x04", 4), 30);
  const std::size_t central = header_of(std::string_view("PK\x01\x02", 4), 46);
  if (local == std::string::npos || central == std::string::npos) return false;
  for (const std::size_t at : {local + 22, central + 24}) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return true;
}

}  // namespace nuvra::domain::plugins
