/*
 * Publishes one service over multicast DNS with an Avahi server embedded in the process. start
 * checks the names, creates the server on a threaded poll and starts that poll's thread; from then
 * on Avahi's state callbacks drive the work. When the server is running, the entry group is filled
 * with the host's addresses and the service, then committed. A name collision or a return to the
 * registering state empties the group, and it is filled again under the name then in force. The
 * poll thread must be stopped before the state shared with the callbacks is freed.
 */
#include "platform/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "utils/logging.h"

namespace nuvra::platform {

namespace {

// Owns the Avahi objects and hands its own address to them as callback data, so it must stay at
// one place in memory while the server lives.
class AvahiResponder final : public MdnsResponder {
 public:
  AvahiResponder(MdnsService service, std::string log_target, std::string log_prefix)
      : service_(std::move(service)),
        log_target_(std::move(log_target)),
        log_prefix_(std::move(log_prefix)) {}

  ~AvahiResponder() override {
    // Stopping the thread first means no callback runs during the frees below. The server goes
    // before the poll because its watches and timers are registered there, and it frees its entry
    // groups itself, so group_ needs no call. The null tests cover a start that failed partway.
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (server_ != nullptr) avahi_server_free(server_);
    if (txt_ != nullptr) avahi_string_list_free(txt_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  Status start() {
    // Avahi keeps a list newest first and writes it oldest first.
    for (const auto& [key, value] : service_.txt) {
      // Each call returns the new head of the list, so txt_ has to be assigned again.
      txt_ = avahi_string_list_add_pair(txt_, key.c_str(), value.c_str());
    }
    // The three names are checked before a poll or server exists, so a bad one is reported to the
    // caller and not later from a callback.
    if (!avahi_is_valid_service_name(service_.instance.c_str())) {
      return fail("invalid service name: {}", service_.instance);
    }
    if (!avahi_is_valid_service_type_strict(service_.type.c_str())) {
      return fail("invalid service type: {}", service_.type);
    }
    if (!avahi_is_valid_host_name(service_.host.c_str())) {
      return fail("invalid host name: {}", service_.host);
    }
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail("mdns poll could not start");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // avahi_server_config_free releases these strings with Avahi's allocator, so they are copied
    // with avahi_strdup.
    config.host_name = avahi_strdup(service_.host.c_str());
    config.domain_name = avahi_strdup("local");
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    // The host's addresses are published with the service, without reverse (PTR) records:
    // those name the address's one owner, and would set this responder against the machine's
    // own responder and every other one on it.
    config.publish_addresses = 0;
    config.disallow_other_stacks = 0;
    config.deny_interfaces = avahi_string_list_add(config.deny_interfaces, "lo");
    int error = 0;
    // The server may call on_server before this returns and server_ is set, which is why the
    // callbacks work with the server they are handed. It keeps its own copy of the config, so the
    // config can be freed right after.
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server,
                               this, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return fail("{}", avahi_strerror(error));
    // Started last, so the poll thread begins its work with server_ and txt_ already in place.
    if (avahi_threaded_poll_start(poll_) < 0) return fail("mdns poll could not start");
    return {};
  }

 private:
  // Avahi takes plain C function pointers; self is the this pointer given to avahi_server_new.
  static void on_server(AvahiServer* server, AvahiServerState state, void* self) {
    static_cast<AvahiResponder*>(self)->server_changed(server, state);
  }
  static void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* self) {
    auto* me = static_cast<AvahiResponder*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another desktop on the network has the same name: take the next one ("Name #2").
      char* next = avahi_alternative_service_name(me->service_.instance.c_str());
      // Kept in service_, so a later registration uses the new name too, and a further collision
      // counts on from it: "Name #2" leads to "Name #3".
      me->service_.instance = next;
      avahi_free(next);
      // Takes out the entries made under the old name; register_service then adds the addresses
      // and the service again.
      avahi_s_entry_group_reset(group);
      me->register_service(server);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      NUVRA_LOG_WARN(me->log_target_, "{}registration failed", me->log_prefix_);
    }
  }

  // Runs on the responder's own thread.
  void server_changed(AvahiServer* server, AvahiServerState state) {
    if (state == AVAHI_SERVER_COLLISION) {
      // Another machine holds the host name: take the next alternative.
      char* next = avahi_alternative_host_name(avahi_server_get_host_name(server));
      (void)avahi_server_set_host_name(server, next);
      avahi_free(next);
      return;
    }
    // The server is establishing its host records again, so the entries are withdrawn until it
    // reports running. The group itself is kept and reused.
    if (state == AVAHI_SERVER_REGISTERING && group_ != nullptr) {
      avahi_s_entry_group_reset(group_);
      return;
    }
    if (state != AVAHI_SERVER_RUNNING) return;
    // Created on the first running state, since there is no need for a group before entries can be
    // added.
    if (group_ == nullptr) group_ = avahi_s_entry_group_new(server, &AvahiResponder::on_group, this);
    if (group_ == nullptr) {
      NUVRA_LOG_WARN(log_target_, "{}{}", log_prefix_,
                     avahi_strerror(avahi_server_errno(server)));
      return;
    }
    // A group that still has entries is already registered, and filling it again would add them
    // twice. After the reset above it is empty, and registration goes ahead.
    if (!avahi_s_entry_group_is_empty(group_)) return;
    register_service(server);
  }

  // The addresses of the interfaces that are up, loopback left out.
  int add_addresses(AvahiServer* server, const std::string& host) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return AVAHI_ERR_OS;
    int rc = 0;
    // Stops at the first address Avahi refuses, and the negative code is returned once the list is
    // freed. With no usable interface the result stays 0 and the service is still added.
    for (ifaddrs* it = list; it != nullptr && rc >= 0; it = it->ifa_next) {
      // getifaddrs can list an interface without an address, so the null test has to come before
      // sa_family is read.
      if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) {
        continue;
      }
      AvahiAddress address{};
      AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
      if (it->ifa_addr->sa_family == AF_INET) {
        address.proto = protocol = AVAHI_PROTO_INET;
        // Both sides hold the address in network byte order, so the bytes are copied unchanged: 4
        // for IPv4, 16 for IPv6.
        std::memcpy(&address.data.ipv4.address,
                    &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        address.proto = protocol = AVAHI_PROTO_INET6;
        std::memcpy(address.data.ipv6.address,
                    &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      const int index = static_cast<int>(::if_nametoindex(it->ifa_name));
      // if_nametoindex gives 0 when the interface has vanished since the list was taken; such an
      // entry is skipped.
      if (index <= 0) continue;
      // The index limits each address to the interface it belongs to, so a network isn't told
      // addresses of another one.
      rc = avahi_server_add_address(server, group_, index, protocol, AVAHI_PUBLISH_NO_REVERSE,
                                    host.c_str(), &address);
    }
    ::freeifaddrs(list);
    return rc;
  }

  // Expects an empty group_. The entries gathered here are announced together by the commit, and
  // an error at an earlier step skips it and is logged.
  void register_service(AvahiServer* server) {
    const std::string host = service_.host + ".local";
    int rc = add_addresses(server, host);
    if (rc >= 0) {
      // The null domain stands for the server's own domain. The host is named explicitly so that
      // the service points at the name the addresses were just added under.
      rc = avahi_server_add_service_strlst(server, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           static_cast<AvahiPublishFlags>(0),
                                           service_.instance.c_str(), service_.type.c_str(),
                                           nullptr, host.c_str(), service_.port, txt_);
    }
    if (rc >= 0) rc = avahi_s_entry_group_commit(group_);
    if (rc < 0) NUVRA_LOG_WARN(log_target_, "{}{}", log_prefix_, avahi_strerror(rc));
  }

  MdnsService service_;
  std::string log_target_;
  std::string log_prefix_;
  AvahiStringList* txt_ = nullptr;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  // Owned by server_; stays null until the server first reports running.
  AvahiSEntryGroup* group_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const MdnsService& service,
                                                            std::string log_target,
                                                            std::string log_prefix) {
  auto responder =
      std::make_unique<AvahiResponder>(service, std::move(log_target), std::move(log_prefix));
  // On failure the unique_ptr destroys the responder, whose destructor releases whatever start had
  // already created.
  NUVRA_TRY(responder->start());
  return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace nuvra::platform
