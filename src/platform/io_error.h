// I/O error values with a kind, for the facilities whose callers act on the kind (time-outs,
// interruptions, ends of stream) and on Windows error codes ("All pipe instances are busy.
// (os error 231)"). The stand-ins translate the host's errno values into those codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace nuvra::platform {

enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kAddrInUse,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOutOfMemory,
  kResourceBusy,
  kStorageFull,
  kInvalidFilename,
  kCrossesDevices,
  kOther,
  kUncategorized,
};

// "timed out", "other error", "unexpected end of file", "entity not found", ...
std::string_view io_kind_description(IoErrorKind kind);

// Windows error codes the stand-ins report.
namespace win32 {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kDirNotEmpty = 145;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kFilenameExcedRange = 206;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kPipeNotConnected = 233;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kDirectory = 267;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kCannotImpersonate = 1368;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kUnsupportedType = 1630;
inline constexpr std::uint32_t kWsaInvalidArgument = 10022;
inline constexpr std::uint32_t kWsaAddressInUse = 10048;
inline constexpr std::uint32_t kWsaTimedOut = 10060;
inline constexpr std::uint32_t kWsaConnectionRefused = 10061;
}  // namespace win32

class IoError {
 public:
  IoError() = default;
  // An operating-system error with its Windows code.
  static IoError os(std::uint32_t windows_code);
  // The Windows code the stand-in reports for a host errno value.
  static IoError from_errno(int err);
  // A kind with a message of its own.
  static IoError with_message(IoErrorKind kind, std::string message);
  static IoError other(std::string message) {
    return with_message(IoErrorKind::kOther, std::move(message));
  }
  // A bare kind: its display is the kind's description.
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<std::uint32_t> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  // What the error shows: "<message> (os error N)", the message, or the kind's description.
  std::string display() const;
  std::string_view kind_description() const { return io_kind_description(kind_); }
  bool is_os(std::uint32_t code) const { return os_code_ == code; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_ = IoErrorKind::kOther;
  std::optional<std::uint32_t> os_code_;
  std::string message_;
};

// The Windows message of a code ("The pipe has been ended.").
std::string windows_error_message(std::uint32_t code);
// The kind a Windows error code belongs to.
IoErrorKind kind_of_windows_code(std::uint32_t code);
// The Windows code for a host errno value.
std::uint32_t windows_code_of_errno(int err);

template <class T>
class [[nodiscard]] IoResult : public std::expected<T, IoError> {
 public:
  using Base = std::expected<T, IoError>;
  using Base::Base;
  IoResult(const Base& other) : Base(other) {}
  IoResult(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(std::move(other)) {}
};
using IoStatus = IoResult<void>;

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> io_fail_errno(int err) {
  return std::unexpected(IoError::from_errno(err));
}
inline std::unexpected<IoError> io_fail_other(std::string message) {
  return std::unexpected(IoError::other(std::move(message)));
}
inline std::unexpected<IoError> io_fail_kind(IoErrorKind kind) {
  return std::unexpected(IoError::of_kind(kind));
}
inline IoStatus io_ok() { return {}; }

}  // namespace nuvra::platform
