// The zip writer of live artifact packages (share exports, static sites): entries named as
// given, each compressed and dated as its options say, kept in memory until the archive closes.
#pragma once

#include <deque>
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

}  // namespace nuvra::domain::live_artifacts
