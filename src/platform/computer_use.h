// The client of the computer-use service (window and screen facilities, text recognition).
// The service exists on macOS only; here every call fails at once with its unavailable error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::platform {

// The service's error kinds, each with its fixed text.
struct ComputerUseError {
  enum class Kind { kUnavailable, kIo, kFrameTooLarge, kClosedMidFrame, kJson, kService } kind;
  std::string message;  // the unavailable or service message, or the I/O or JSON error
  int os_code = 0;      // for I/O errors
  bool would_block = false;
  std::int64_t code = 0;  // for service errors
  std::size_t size = 0;   // for frames too large
  std::string text() const;
};

class ComputerUseService {
 public:
  virtual ~ComputerUseService() = default;
  virtual std::expected<boost::json::value, ComputerUseError> call(
      std::string_view method, const boost::json::value& request) const;
};
// The service in use (a ScopedOverride<const ComputerUseService> replaces it in tests).
const ComputerUseService& computer_use_service();

// The native service's own Unix-socket endpoint, which the runtime status probes. This platform
// has no such socket: every request fails at once as unavailable, without opening anything.
std::expected<boost::json::value, ComputerUseError> request_native_computer_use_service(
    std::string_view method, const boost::json::value& request);

}  // namespace nuvra::platform
