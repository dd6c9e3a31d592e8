// The guest's way out: an HTTP proxy that understands only CONNECT, served on the Hyper-V
// socket the sandbox VM service hands over for one run. It tunnels to hosts of the run's
// allow-list on the policy port, resolves names itself and connects only to the public
// addresses it checked, and counts and caps connections and bytes; at stop it reports the
// hosts used and refused.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/sandbox/egress_policy.h"
#include "domain/sandbox/git_credential.h"
#include "utils/error.h"

namespace nuvra::sandbox {

struct EgressEndpoint {
  std::uint32_t process_id = 0;
  std::string pipe_name;  // "\\.\pipe\NuvraSandboxEgress-<pid>-<32 hex digits>"
};
// "/nuvra-egress/<pid>-<32 hex digits>", or "invalid egress identifier".
Result<EgressEndpoint> parse_egress_identifier(std::string_view identifier);

// Whether the guest may reach the address: loopback, private, shared, link-local, multicast,
// documentation and reserved ranges are refused (an IPv4-mapped address as its IPv4 one).
bool is_public_address(const sockaddr* address);
bool is_public_address(std::string_view ip_text);

// How the proxy reaches the outside; the system resolver and a plain TCP connect by default.
struct EgressNetwork {
  std::function<Result<std::vector<sockaddr_storage>>(const std::string& host, std::uint16_t port)>
      resolve;
  // A connected TCP socket, owned by the caller.
  std::function<Result<int>(const sockaddr_storage& address, std::chrono::milliseconds limit)>
      connect;
};
EgressNetwork system_egress_network();

// What every thread of one run's egress shares.
struct EgressShared {
  EgressPolicy policy;
  // Present when the run carries a git credential: the git host then goes to the git proxy.
  std::shared_ptr<GitHandoffConfig> git;
  EgressLimits limits;
  EgressNetwork network;
  std::chrono::milliseconds io_timeout{60'000};

  std::atomic<std::uint32_t> active{0};
  std::atomic<std::uint32_t> accepted{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> next_connection{0};
  std::atomic<bool> stop{false};

  std::mutex report_mutex;
  EgressAccounting report;
  // Duplicates of each connection's sockets, shut down at stop to end blocked reads.
  std::mutex registry_mutex;
  std::map<std::uint64_t, std::vector<int>> registry;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
};
std::shared_ptr<EgressShared> make_egress_shared(EgressPolicy policy, EgressNetwork network);

// The proxy's answer to the guest; a failed write is ignored.
void write_egress_response(int fd, int code, std::string_view message);

// Serves one accepted guest connection to its end; takes ownership of `guest`.
void handle_egress_connection(const std::shared_ptr<EgressShared>& shared, std::uint64_t number,
                              int guest);

// The accept loop on an adopted, non-blocking listener, until the stop flag; closes it at the
// end.
void serve_egress_listener(const std::shared_ptr<EgressShared>& shared, int listener);
// Takes the listener the service offers on the identifier's pipe: its server must be the
// running NuvraSandboxVMService, the record a Hyper-V stream socket.
Result<int> open_egress_listener(std::string_view identifier, const std::atomic<bool>& stop);
// Adopts the listener, then serves it; an adoption failure leaves the guest without network.
void run_egress_accept_loop(const std::shared_ptr<EgressShared>& shared,
                            std::string identifier);

// A running relay, owned by the run that started it; the run's git access (its scratch folder
// with the trust bundle among it) lives as long as the relay.
struct EgressRelay {
  std::string egress_id;
  std::shared_ptr<EgressShared> shared;
  std::thread accept;
  std::optional<VmGitAccess> git;

  EgressRelay() = default;
  EgressRelay(EgressRelay&&) noexcept = default;
  EgressRelay& operator=(EgressRelay&& other) noexcept;
  // A relay dropped without its stop still ends every thread it started.
  ~EgressRelay();
};
// The run's relay, accepting once the service hands the listener over. The limits follow the
// policy kind; "sandbox_egress_unavailable" for public HTTPS with git access or when the
// accept thread cannot start.
Result<EgressRelay> start_vm_egress(EgressPolicy policy, std::optional<VmGitAccess> git,
                                    EgressNetwork network = system_egress_network());
// Tests: the accept loop on a listener of their own.
EgressRelay start_vm_egress_on_listener(std::shared_ptr<EgressShared> shared, int listener);
// Stops accepting, ends every tunnel and answers the accounting, the git part included.
EgressAccounting stop_vm_egress(EgressRelay relay);

}  // namespace nuvra::sandbox
