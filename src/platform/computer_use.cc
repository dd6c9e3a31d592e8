// The computer-use service client: unavailable on this platform.
#include "platform/computer_use.h"

#include <fmt/format.h>

#include "platform/override.h"

namespace nuvra::platform {

std::string ComputerUseError::text() const {
  switch (kind) {
    case Kind::kUnavailable:
      return "computer-use service is unavailable: " + message;
    case Kind::kIo:
      return "computer-use service IPC io error: " + message;
    case Kind::kFrameTooLarge:
      return fmt::format("computer-use service framing error: payload too large ({} bytes)", size);
    case Kind::kClosedMidFrame:
      return "computer-use service framing error: connection closed mid-frame";
    case Kind::kJson:
      return "computer-use service JSON error: " + message;
    case Kind::kService:
      return fmt::format("computer-use service returned error[{}]: {}", code, message);
  }
  return message;
}

std::expected<boost::json::value, ComputerUseError> ComputerUseService::call(
    std::string_view, const boost::json::value&) const {
  return std::unexpected(ComputerUseError{ComputerUseError::Kind::kUnavailable,
                                          "computer-use service is only supported on macOS"});
}

std::expected<boost::json::value, ComputerUseError> request_native_computer_use_service(
    std::string_view, const boost::json::value&) {
  return std::unexpected(
      ComputerUseError{ComputerUseError::Kind::kUnavailable,
                       "Unix socket computer-use service is not available on this platform"});
}

const ComputerUseService& computer_use_service() {
  static const ComputerUseService kUnavailable;
  return current_or<const ComputerUseService>(kUnavailable);
}

}  // namespace nuvra::platform
