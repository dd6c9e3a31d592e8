// A kernel transaction (CreateTransaction, CommitTransaction) for the one use the sandbox
// service has of it: replacing a file by rename, all or nothing. Stand-in: a replacement is
// staged and applied at commit as one atomic exchange of the two names (renameat2
// RENAME_EXCHANGE), a check that the exchanged entries are the files that were staged, the
// removal of the old target and a flush of the folder. A transaction dropped, timed out or
// failing its check leaves both files as they were.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.h"

namespace nuvra::platform {

class KernelTransaction {
 public:
  // CreateTransaction with a time-out: a commit after it fails and changes nothing.
  static IoResult<KernelTransaction> create(std::chrono::milliseconds timeout);

  // Replaces `target_name` in `target_folder` by the file `source_name` of `source_folder`, the
  // two being the files of the identities given.
  IoStatus stage_replace(const FileHandle& source_folder, std::string source_name,
                         const FileIdentity& source, const FileHandle& target_folder,
                         std::string target_name, const FileIdentity& target);
  IoStatus commit();
  // CreateFileTransactedW of a path as final_volume_path gives it, through no link; the
  // stand-in opens it as it is now, the commit proving the staged objects once more.
  IoResult<FileHandle> open_transacted_path(std::string_view path) const;

 private:
  struct Replace {
    FileHandle source_folder;
    std::string source_name;
    FileIdentity source;
    FileHandle target_folder;
    std::string target_name;
    FileIdentity target;
  };
  std::chrono::steady_clock::time_point deadline_;
  std::vector<Replace> staged_;
  bool done_ = false;
};

}  // namespace nuvra::platform
