// The runtime's Boost.Asio io_context, for the few .cc files that serve sockets. Never include
// this from a header: it pulls in Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "utils/runtime.h"

namespace nuvra::runtime {

// Valid until the runtime stops; starts the runtime when it has not started yet.
inline boost::asio::io_context& asio_context(Runtime& runtime = Runtime::shared()) {
  return *static_cast<boost::asio::io_context*>(runtime.native_io_context());
}

}  // namespace nuvra::runtime
