/*
 * Builds an error value from a Windows code, an errno, a message or a bare kind, and turns it into
 * text. Windows codes are the common form: from_errno translates first and then takes the same
 * path as os, which derives the kind from the code, so the kind of an errno depends on two tables
 * in turn. For display a code comes before a message, and a message before the kind's own text.
 * The tables are separate switches, so a new code needs an entry in each one that should know it.
 */
#include "platform/io_error.h"

#include <cerrno>

#include <fmt/core.h>

namespace nuvra::platform {

// Serves errors that have neither a code nor a message. The switch has no default label, which
// lets a compiler warn when an enumerator is left out; the return after it covers values outside
// the enumerators.
std::string_view io_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "entity not found";
    case IoErrorKind::kPermissionDenied:
      return "permission denied";
    case IoErrorKind::kConnectionRefused:
      return "connection refused";
    case IoErrorKind::kConnectionReset:
      return "connection reset";
    case IoErrorKind::kConnectionAborted:
      return "connection aborted";
    case IoErrorKind::kNotConnected:
      return "not connected";
    case IoErrorKind::kAddrInUse:
      return "address in use";
    case IoErrorKind::kBrokenPipe:
      return "broken pipe";
    case IoErrorKind::kAlreadyExists:
      return "entity already exists";
    case IoErrorKind::kWouldBlock:
      return "operation would block";
    case IoErrorKind::kNotADirectory:
      return "not a directory";
    case IoErrorKind::kIsADirectory:
      return "is a directory";
    case IoErrorKind::kDirectoryNotEmpty:
      return "directory not empty";
    case IoErrorKind::kInvalidInput:
      return "invalid input parameter";
    case IoErrorKind::kInvalidData:
      return "invalid data";
    case IoErrorKind::kTimedOut:
      return "timed out";
    case IoErrorKind::kWriteZero:
      return "write zero";
    case IoErrorKind::kInterrupted:
      return "operation interrupted";
    case IoErrorKind::kUnsupported:
      return "unsupported";
    case IoErrorKind::kUnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::kOutOfMemory:
      return "out of memory";
    case IoErrorKind::kResourceBusy:
      return "resource busy";
    case IoErrorKind::kStorageFull:
      return "no storage space";
    case IoErrorKind::kInvalidFilename:
      return "invalid filename";
    case IoErrorKind::kCrossesDevices:
      return "cross-device link or rename";
    case IoErrorKind::kOther:
      return "other error";
    case IoErrorKind::kUncategorized:
      return "uncategorized error";
  }
  return "other error";
}

// Takes the text from a fixed table and not from the system, so it is the same English on any
// host. A code outside the table can still be identified, because display adds the number: 9999
// shows as "Unknown error (os error 9999)".
std::string windows_error_message(std::uint32_t code) {
  switch (code) {
    case 1:
      return "Incorrect function.";
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 17:
      return "The system cannot move the file to a different disk drive.";
    case 31:
      return "A device attached to the system is not functioning.";
    case 32:
      return "The process cannot access the file because it is being used by another process.";
    case 33:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case 87:
      return "The parameter is incorrect.";
    case 109:
      return "The pipe has been ended.";
    case 112:
      return "There is not enough space on the disk.";
    case 120:
      return "This function is not supported on this system.";
    case 122:
      return "The data area passed to a system call is too small.";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case 145:
      return "The directory is not empty.";
    case 170:
      return "The requested resource is in use.";
    case 183:
      return "Cannot create a file when that file already exists.";
    case 206:
      return "The filename or extension is too long.";
    case 231:
      return "All pipe instances are busy.";
    case 232:
      return "The pipe is being closed.";
    case 233:
      return "No process is on the other end of the pipe.";
    case 234:
      return "More data is available.";
    case 267:
      return "The directory name is invalid.";
    case 1060:
      return "The specified service does not exist as an installed service.";
    case 1063:
      return "The service process could not connect to the service controller.";
    case 1368:
      return "Unable to impersonate using a named pipe until data has been read from that pipe.";
    case 1460:
      return "This operation returned because the timeout period expired.";
    case 1630:
      return "Data of this type is not supported.";
    case 1921:
      return "The name of the file cannot be resolved by the system.";
    case 10022:
      return "An invalid argument was supplied.";
    case 10035:
      return "A non-blocking socket operation could not be completed immediately.";
    case 10048:
      return "Only one usage of each socket address (protocol/network address/port) is normally "
             "permitted.";
    case 10054:
      return "An existing connection was forcibly closed by the remote host.";
    case 10057:
      return "A request to send or receive data was disallowed because the socket is not "
             "connected and (when sending on a datagram socket using a sendto call) no address "
             "was supplied.";
    case 10060:
      return "A connection attempt failed because the connected party did not properly respond "
             "after a period of time, or established connection failed because connected host "
             "has failed to respond.";
    case 10061:
      return "No connection could be made because the target machine actively refused it.";
    default:
      return "Unknown error";
  }
}

// Several codes may share one kind, so the kind does not lead back to the code. Callers that need
// the finer difference have to look at the code itself.
IoErrorKind kind_of_windows_code(std::uint32_t code) {
  switch (code) {
    // A missing file and a missing folder on the way to it are one kind.
    case 2:
    case 3:
      return IoErrorKind::kNotFound;
    case 5:
    case 10013:
      return IoErrorKind::kPermissionDenied;
    case 80:
    case 183:
      return IoErrorKind::kAlreadyExists;
    // Both stages of a pipe going away, already ended and just being closed, count as broken.
    case 109:
    case 232:
      return IoErrorKind::kBrokenPipe;
    case 87:
    case 10022:
      return IoErrorKind::kInvalidInput;
    case 8:
    case 14:
      return IoErrorKind::kOutOfMemory;
    // Time-outs arrive under different codes: 1460 is what ETIMEDOUT becomes, while 10060 is the
    // socket form. A test for a time-out should therefore look at the kind and not at one code.
    case 121:
    case 258:
    case 1460:
    case 10060:
      return IoErrorKind::kTimedOut;
    case 120:
      return IoErrorKind::kUnsupported;
    case 145:
      return IoErrorKind::kDirectoryNotEmpty;
    case 267:
      return IoErrorKind::kNotADirectory;
    case 112:
      return IoErrorKind::kStorageFull;
    case 17:
      return IoErrorKind::kCrossesDevices;
    case 206:
      return IoErrorKind::kInvalidFilename;
    // A busy resource, which is also what EBUSY becomes, and a pipe with all its instances taken
    // are treated alike.
    case 170:
    case 231:
      return IoErrorKind::kResourceBusy;
    case 10035:
      return IoErrorKind::kWouldBlock;
    case 10048:
      return IoErrorKind::kAddrInUse;
    case 10053:
      return IoErrorKind::kConnectionAborted;
    case 10054:
      return IoErrorKind::kConnectionReset;
    case 10057:
      return IoErrorKind::kNotConnected;
    case 10061:
      return IoErrorKind::kConnectionRefused;
    // Codes with a text of their own can land here too, such as 6 and 31, so an uncategorized
    // error may still display a precise message.
    default:
      return IoErrorKind::kUncategorized;
  }
}

// The result feeds kind_of_windows_code, so the code chosen here also decides the kind. Several
// errno values share a code and cannot be told apart afterwards.
std::uint32_t windows_code_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 267;
    case EACCES:
    case EPERM:
    // Windows answers an attempt to open a folder as a file with access denied, so EISDIR joins
    // code 5. Its kind is then kPermissionDenied and not kIsADirectory.
    case EISDIR:
      return 5;
    case EEXIST:
      return 183;
    // A reset connection is reported like an ended pipe and gets the kind kBrokenPipe; in these
    // tables kConnectionReset comes from code 10054 alone.
    case EPIPE:
    case ECONNRESET:
      return 109;
    case ENOTEMPTY:
      return 145;
    case EINVAL:
      return 87;
    case ENAMETOOLONG:
      return 206;
    case ENOSPC:
      return 112;
    case EBADF:
      return 6;
    case ENOMEM:
      return 8;
    case ETIMEDOUT:
      return 1460;
    case EBUSY:
      return 170;
    case EXDEV:
      return 17;
    case ENOTCONN:
      return 233;
    case EADDRINUSE:
      return 10048;
    case ECONNREFUSED:
      return 10061;
    // EWOULDBLOCK has the same value on Linux, so it is covered, and a label of its own would be a
    // duplicate case.
    case EAGAIN:
      return 10035;
    case ELOOP:
      return 1921;
    // ENOTSUP shares this number on Linux and is covered as well.
    case EOPNOTSUPP:
      return 120;
    // EINTR and EIO, among others, end here. Code 31 has no entry in the kind table, so their kind
    // is kUncategorized.
    default:
      return 31;
  }
}

// Kind and code are set together from the one argument, so they agree with each other.
IoError IoError::os(std::uint32_t windows_code) {
  IoError e;
  e.kind_ = kind_of_windows_code(windows_code);
  e.os_code_ = windows_code;
  return e;
}

// ENOENT becomes code 2, then kNotFound, and displays as "The system cannot find the file
// specified. (os error 2)". The errno itself is not kept.
IoError IoError::from_errno(int err) { return os(windows_code_of_errno(err)); }

// Sets no code, since display would show the code's text in place of the message. An empty message
// falls through to the kind's text.
IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::of_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

// The same kind can read differently by origin: os(1460) gives "This operation returned because
// the timeout period expired. (os error 1460)", while of_kind(kTimedOut) gives "timed out".
std::string IoError::display() const {
  if (os_code_) return fmt::format("{} (os error {})", windows_error_message(*os_code_), *os_code_);
  if (!message_.empty()) return message_;
  return std::string(io_kind_description(kind_));
}

}  // namespace nuvra::platform
