// The zip writer of live artifact packages (share exports, static sites): entries named as
// given, each compressed and dated as its options say, kept in memory until the archive closes.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/live_artifacts/visible_files.h"
#include "utils/error.h"

struct zip;

namespace nuvra::domain::live_artifacts {

class LiveArtifactZip final : public ArchiveEntryWriter {
 public:
  // Discards an archive that was never finished.
  ~LiveArtifactZip() override;
  LiveArtifactZip(const LiveArtifactZip&) = delete;
  LiveArtifactZip& operator=(const LiveArtifactZip&) = delete;

  // Creates or truncates the file; the error is libzip's own text.
  static Result<std::unique_ptr<LiveArtifactZip>> create(const std::filesystem::path& path,
                                                         Timestamp stamp);

  // Deflate at the default level and the archive's own stamp.
  Status entry(const std::string& name, std::string bytes);
  Status json_entry(const std::string& name, const boost::json::value& value);
  // "write live artifact share entry <name> failed: <cause>" on failure.
  Status write_entry(const std::string& name, std::string bytes,
                     const ArchiveEntryOptions& options) override;
  // The error is libzip's own text.
  Status finish();

  std::vector<std::string> files;

 private:
  LiveArtifactZip(struct zip* archive, Timestamp stamp) : zip_(archive), stamp_(stamp) {}
  struct zip* zip_;
  Timestamp stamp_;
  std::deque<std::string> buffers_;
};

// A package written under a temporary name beside its destination and renamed onto it only by
// `commit`, so a failed export never leaves a partial package nor damages an earlier one.
class PendingPackage {
 public:
  // "create <what> <destination> failed: <cause>" when the archive cannot be created.
  static Result<PendingPackage> open(const std::filesystem::path& destination, Timestamp stamp,
                                     std::string_view what);
  PendingPackage(PendingPackage&&) = default;
  PendingPackage& operator=(PendingPackage&&) = default;
  // Removes the temporary file unless committed.
  ~PendingPackage();

  LiveArtifactZip& archive() { return *archive_; }
  // Finishes the archive and renames it onto the destination; "finish <what> failed: <cause>".
  Status commit();

 private:
  PendingPackage() = default;
  std::unique_ptr<LiveArtifactZip> archive_;
  std::filesystem::path destination_, temporary_;
  std::string what_;
  bool committed_ = false;
};

// The given output when it is not blank, else `default_path`; its folder is created
// ("create <dir_label> <folder> failed: <cause>").
Result<std::filesystem::path> prepare_export_destination(const std::optional<std::string>& output,
                                                         const std::filesystem::path& default_path,
                                                         std::string_view dir_label);

}  // namespace nuvra::domain::live_artifacts
