/*
 * Replaces files by exchanging two names in place. stage_replace records each replacement with
 * folder handles of its own, and commit later works through the records in staging order: exchange
 * the names, look both up again to compare identities, undo the exchange on a mismatch, then
 * remove the old file and flush both folders. The done_ flag makes the object single-use, as
 * staging, opening and committing are refused with kInvalidHandle once a commit has begun.
 */
#include "platform/kernel_transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/relative_file.h"

namespace nuvra::platform {

namespace {

// The copy shares the open folder but has its own lifetime, so a staged record stays usable after
// the caller closes its handle.
IoResult<FileHandle> duplicate(const FileHandle& handle) {
  const int fd = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_fail_errno(errno);
  return FileHandle(fd);
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.volume_serial == b.volume_serial && a.file_id_high == b.file_id_high &&
         a.file_id_low == b.file_id_low;
}

// Opens the name afresh, so the answer is about the file it stands for now. A failed lookup comes
// back as an error, distinct from false.
IoResult<bool> names_file(const FileHandle& folder, std::string_view name,
                          const FileIdentity& expected) {
  NUVRA_TRY_LET(FileHandle h, open_relative(folder, name, {}));
  NUVRA_TRY_LET(EntryStatus st, entry_status(h));
  return same_file(st.identity, expected);
}

// Reopens the folder for reading because fsync refuses some descriptors, such as O_PATH ones,
// whichever way the caller's handle was opened.
IoStatus flush_folder(const FileHandle& folder) {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail_errno(errno);
  FileHandle h(fd);
  if (::fsync(h.fd()) != 0) return io_fail_errno(errno);
  return io_ok();
}

}  // namespace

IoResult<KernelTransaction> KernelTransaction::create(std::chrono::milliseconds timeout) {
  KernelTransaction t;
  // The steady clock keeps the deadline unaffected by changes to the system time.
  t.deadline_ = std::chrono::steady_clock::now() + timeout;
  return t;
}

IoStatus KernelTransaction::stage_replace(const FileHandle& source_folder, std::string source_name,
                                          const FileIdentity& source,
                                          const FileHandle& target_folder, std::string target_name,
                                          const FileIdentity& target) {
  if (done_) return io_fail(IoError::os(win32::kInvalidHandle));
  Replace r;
  // Both copies are made before the record is stored, so a failure here leaves the staged list as
  // it was.
  NUVRA_TRY_ASSIGN(r.source_folder, duplicate(source_folder));
  NUVRA_TRY_ASSIGN(r.target_folder, duplicate(target_folder));
  r.source_name = std::move(source_name);
  r.target_name = std::move(target_name);
  r.source = source;
  r.target = target;
  staged_.push_back(std::move(r));
  return io_ok();
}

IoResult<FileHandle> KernelTransaction::open_transacted_path(std::string_view path) const {
  if (done_) return io_fail(IoError::os(win32::kInvalidHandle));
  return open_final_path(path);
}

IoStatus KernelTransaction::commit() {
  if (done_) return io_fail(IoError::os(win32::kInvalidHandle));
  // Set ahead of the deadline test, so a commit that times out or fails also ends the transaction.
  done_ = true;
  if (std::chrono::steady_clock::now() > deadline_) return io_fail(IoError::os(win32::kTimeout));
  for (auto& r : staged_) {
    NUVRA_TRY(exchange_relative(r.source_folder, r.source_name, r.target_folder, r.target_name));
    // Another process may have put other files under either name since they were checked.
    auto moved = names_file(r.target_folder, r.target_name, r.source);
    auto displaced = names_file(r.source_folder, r.source_name, r.target);
    // After the exchange the target name must hold the staged source and the source name the old
    // target. A failed lookup counts as a mismatch, and exchanging again puts the names back.
    if (!moved || !*moved || !displaced || !*displaced) {
      (void)exchange_relative(r.source_folder, r.source_name, r.target_folder, r.target_name);
      return io_fail_kind(IoErrorKind::kPermissionDenied);
    }
    // The source name now stands for the old target, so this deletes the replaced file, not the
    // new one.
    NUVRA_TRY(unlink_relative(r.source_folder, r.source_name));
    NUVRA_TRY(flush_folder(r.target_folder));
    NUVRA_TRY(flush_folder(r.source_folder));
  }
  return io_ok();
}

}  // namespace nuvra::platform
