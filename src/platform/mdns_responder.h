// A multicast DNS responder inside the process: it answers for one host name with the
// addresses of the machine's interfaces (loopback left out) and for the services registered on
// it. On Linux it is Avahi's embeddable core, so no daemon is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct MdnsService {
  // Instance name, service type ("_x._tcp") and the host label (without ".local.").
  std::string instance;
  std::string type;
  std::string host;
  std::uint16_t port = 0;
  // TXT properties in order.
  std::vector<std::pair<std::string, std::string>> txt;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
};

// Starts the responder on UDP 5353 and registers the service; keeping the handle keeps the
// advertisement. Errors: the responder could not start or the record is not valid. A failure of
// the later announcement is logged with `log_prefix` (target `log_target`).
Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const MdnsService& service,
                                                            std::string log_target,
                                                            std::string log_prefix);

}  // namespace nuvra::platform
