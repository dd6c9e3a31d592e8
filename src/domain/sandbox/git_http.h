// The guest's git traffic to the GitHub git host when its run carries a git credential: TLS is
// ended on both sides (toward the guest with the run's own certificate, toward GitHub with a
// verified connection), only the smart-HTTP requests of git fetch and push pass (push only when
// the run declared it), the guest's credentials are replaced by the user's token, and each
// repository's fetches, pushes and refused pushes are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sandbox/git_credential.h"

typedef struct ssl_st SSL;

namespace nuvra::sandbox {

// What the proxy borrows from the run's egress.
struct GitProxyEgress {
  // Accounts n bytes against the run's byte budget; false once it is passed.
  std::function<bool(std::uint64_t)> account;
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds io_timeout{60'000};
};

// Bytes written to the guest (bytes in) and to the upstream (bytes out).
struct GitProxyCounters {
  std::uint64_t to_guest = 0;
  std::uint64_t to_upstream = 0;
};

// A TLS stream over a blocking socket with its own read buffer; the guest side first returns
// the bytes that came after the CONNECT head.
class GitTlsStream {
 public:
  GitTlsStream(SSL* ssl, const GitProxyEgress& egress, std::uint64_t& written)
      : ssl_(ssl), egress_(egress), written_(written) {}
  // false at a failure; `eof` tells a clean end of stream.
  bool fill(bool& eof);
  // Up to `n` bytes, reading when the buffer is empty; none at a failure, empty at the end.
  std::optional<std::string> read_some(std::size_t n);
  bool write(std::string_view bytes);
  std::string& buffer() { return buffer_; }

 private:
  SSL* ssl_;
  const GitProxyEgress& egress_;
  std::uint64_t& written_;
  std::string buffer_;
};

// The request loop over both TLS streams, one request after another.
void proxy_sandbox_git_http(const GitProxyEgress& egress, GitHandoffConfig& config,
                            GitTlsStream& guest, GitTlsStream& upstream);

// Takes over a CONNECT to the GitHub git host whose upstream TCP connection exists; answers
// the guest, serves it and closes both sockets. The byte counts are added to the counters.
void hand_off_git_connection(const GitProxyEgress& egress, GitHandoffConfig& config, int guest,
                             std::string early_data, int upstream, GitProxyCounters& counters);

// The proxy's own refusal, "Nuvra Sandbox: <message>.\n" as a plain-text body.
std::string git_proxy_error_response(int code, std::string_view message);

}  // namespace nuvra::sandbox
