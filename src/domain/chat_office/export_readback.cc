#include "domain/chat_office/export_readback.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_system.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

ExportReadBack json_summary(const json::value& doc) {
  ExportReadBack out;
  out.sheets.emplace();
  const json::object* root = doc.if_object();
  const json::value* sheets = root ? root->if_contains("sheets") : nullptr;
  if (!sheets || !sheets->is_array()) return out;
  for (const json::value& sheet : sheets->get_array()) {
    ReadBackSheet s;
    const json::object* o = sheet.if_object();
    if (o) {
      if (const json::value* name = o->if_contains("name"); name && name->is_string()) {
        s.name = std::string(name->get_string());
      }
      const json::value* rows = o->if_contains("rows");
      if (rows && rows->is_array()) s.rows = rows->get_array().size();
      if (const json::value* cols = o->if_contains("columns"); cols && cols->is_array()) {
        s.columns = cols->get_array().size();
      } else if (rows && rows->is_array()) {
        for (const json::value& row : rows->get_array()) {
          if (row.is_array())
            s.columns = std::max<std::uint64_t>(s.columns, row.get_array().size());
        }
      }
    }
    out.rows += s.rows;
    out.columns = std::max(out.columns, s.columns);
    out.has_content = out.has_content || s.rows > 0;
    out.sheets->push_back(std::move(s));
  }
  return out;
}

// Streams the file through the hasher: a delivered deck may be far larger than a read-back
// export, and is never held whole.
Result<DeliveryFileDigest> digest_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{} (os error {})", std::strerror(errno), errno);
  Sha256Hasher hasher;
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail("{} (os error {})", std::strerror(error), error);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  DeliveryFileDigest out;
  out.sha256 = hasher.hex_final();
  out.bytes = total;
  return out;
}

}  // namespace

Result<std::vector<DeliveryFileDigest>> digest_delivered_files(
    const std::vector<std::string>& paths) {
  if (paths.size() > kMaxDigestPaths) {
    return fail("At most {} files can be hashed at once.", kMaxDigestPaths);
  }
  std::vector<DeliveryFileDigest> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    DeliveryFileDigest entry;
    Result<fs::path> file = resolve_delivered_file(path);
    Result<DeliveryFileDigest> digest =
        file ? digest_file(*file) : Result<DeliveryFileDigest>(std::unexpected(file.error()));
    if (digest) {
      entry = std::move(*digest);
    } else {
      entry.error = digest.error().text();
    }
    entry.path = path;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<fs::path> resolve_delivered_file(std::string_view path) {
  auto resolved = platform::canonical_path(fs::path(std::string(trim(path))));
  if (!resolved) return fail("The file is not readable: {}", resolved.error());
  bool below_artifacts = false;
  for (const fs::path& part : *resolved) below_artifacts = below_artifacts || part == "Artifacts";
  std::error_code ec;
  if (!below_artifacts || !fs::is_regular_file(*resolved, ec)) {
    return fail(
        "delivery_file_not_allowed: only delivered files under a project's Artifacts folder are "
        "read.");
  }
  return *resolved;
}

Result<std::vector<std::vector<std::string>>> split_delimited_rows(std::string_view text,
                                                                   char delimiter) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c == '\r') {
      continue;
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  if (quoted) return fail("The export ends inside a quoted cell.");
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ExportReadBack> read_back_export(std::string_view path, std::string_view format) {
  NUVRA_TRY_LET(fs::path file, resolve_delivered_file(path));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(system_text(ec));
  if (size > kMaxReadBackBytes) {
    return fail("The export is larger than {} MB and was not read back.",
                kMaxReadBackBytes / (1024 * 1024));
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
      return fail("{}", std::error_code(errno, std::generic_category()).message());
    }
  }
  const std::string digest = sha256_hex_of_bytes(bytes);
  if (!is_valid_utf8(bytes)) return fail("The export is not UTF-8 text.");
  std::string_view text = bytes;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string lower = ascii_lowercase(format);

  ExportReadBack out;
  if (lower == "json") {
    boost::system::error_code jec;
    json::value doc = json::parse(text, jec);
    if (jec) return fail("The JSON export does not parse: {}", jec.message());
    out = json_summary(doc);
  } else if (lower == "csv" || lower == "tsv") {
    NUVRA_TRY_LET(auto rows, split_delimited_rows(text, lower == "csv" ? ',' : '\t'));
    out.rows = rows.size();
    for (const auto& row : rows) {
      out.columns = std::max<std::uint64_t>(out.columns, row.size());
      for (const std::string& f : row) out.has_content = out.has_content || !is_blank(f);
    }
  } else {
    return fail("Exports in {} are not read back.", lower);
  }
  out.format = lower;
  out.sha256 = digest;
  out.bytes = static_cast<std::uint64_t>(size);
  return out;
}

}  // namespace nuvra::domain::chat_office
