// The zip writer of live artifact packages over libzip.
#include "domain/live_artifacts/zip_archive.h"

#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/json.hpp>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

// The DOS date and time of a UTC instant (two-second resolution, 1980 at the earliest).
std::pair<zip_uint16_t, zip_uint16_t> dos_date_time(Timestamp t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{seconds - day};
  int year = static_cast<int>(ymd.year());
  if (year < 1980) return {0x21, 0};
  const auto date =
      static_cast<zip_uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                static_cast<unsigned>(ymd.day()));
  const auto time = static_cast<zip_uint16_t>(
      (hms.hours().count() << 11) | (hms.minutes().count() << 5) | (hms.seconds().count() / 2));
  return {date, time};
}

}  // namespace

LiveArtifactZip::~LiveArtifactZip() {
  if (zip_) zip_discard(zip_);
}

Result<std::unique_ptr<LiveArtifactZip>> LiveArtifactZip::create(const std::filesystem::path& path,
                                                                 Timestamp stamp) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string cause = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("{}", cause);
  }
  return std::unique_ptr<LiveArtifactZip>(new LiveArtifactZip(z, stamp));
}

Status LiveArtifactZip::entry(const std::string& name, std::string bytes) {
  return write_entry(name, std::move(bytes), ArchiveEntryOptions{.deflate = true, .stamp = stamp_});
}

Status LiveArtifactZip::json_entry(const std::string& name, const boost::json::value& value) {
  return entry(name, live_artifact_pretty_json(value));
}

Status LiveArtifactZip::write_entry(const std::string& name, std::string bytes,
                                    const ArchiveEntryOptions& options) {
  // libzip reads the buffers when the archive is closed, so they live as long as it.
  const std::string& kept = buffers_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
  if (!source)
    return fail("write live artifact share entry {} failed: {}", name, zip_strerror(zip_));
  zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return fail("write live artifact share entry {} failed: {}", name, zip_strerror(zip_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const auto [date, time] = dos_date_time(options.stamp);
  if (zip_set_file_compression(zip_, i, options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_dostime(zip_, i, time, date, 0) != 0) {
    return fail("write live artifact share entry {} failed: {}", name, zip_strerror(zip_));
  }
  files.push_back(name);
  return ok();
}

Status LiveArtifactZip::finish() {
  if (zip_close(zip_) != 0) return fail("{}", std::string(zip_strerror(zip_)));
  zip_ = nullptr;
  return ok();
}

Result<PendingPackage> PendingPackage::open(const std::filesystem::path& destination,
                                            Timestamp stamp, std::string_view what) {
  PendingPackage p;
  p.destination_ = destination;
  p.temporary_ = destination.string() + "." + new_uuid_v4() + ".tmp";
  p.what_ = std::string(what);
  auto opened = LiveArtifactZip::create(p.temporary_, stamp);
  if (!opened) {
    return fail("create {} {} failed: {}", what, destination.string(), opened.error().text());
  }
  p.archive_ = std::move(*opened);
  return p;
}

PendingPackage::~PendingPackage() {
  if (archive_ && !committed_) {
    archive_.reset();
    ::unlink(temporary_.c_str());
  }
}

Status PendingPackage::commit() {
  if (Status finished = archive_->finish(); !finished) {
    return fail("finish {} failed: {}", what_, finished.error().text());
  }
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    return fail("finish {} failed: {}", what_,
                std::error_code(errno, std::system_category()).message());
  }
  committed_ = true;
  return ok();
}

Result<std::filesystem::path> prepare_export_destination(const std::optional<std::string>& output,
                                                         const std::filesystem::path& default_path,
                                                         std::string_view dir_label) {
  const std::filesystem::path destination =
      output && !is_blank(*output) ? std::filesystem::path(*output) : default_path;
  if (const std::filesystem::path parent = destination.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("create {} {} failed: {}", dir_label, parent.string(), ec.message());
  }
  return destination;
}

}  // namespace nuvra::domain::live_artifacts
