// Link v2 on Boost.Beast with Asio coroutines. Each connection runs on a strand of its own:
// the reader handles one frame at a time, a writer drains the encrypted outbox in order, a
// pinger keeps the phone awake; blocking work goes to the blocking pool and is awaited.
#include "commands/nuvra_link/link_v2_server.h"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "commands/nuvra_link/link_blocking.h"
#include "commands/nuvra_link/link_host.h"
#include "commands/nuvra_link/link_v2_tasks.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/phone_artifacts.h"
#include "domain/nuvra_link/phone_home.h"
#include "domain/nuvra_link/phone_thread.h"
#include "domain/nuvra_link/stop_requests.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/residents.h"
#include "platform/mdns_responder.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/runtime_asio.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace link = domain::nuvra_link;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServerTarget = "nuvra_link_desktop::server";
constexpr std::string_view kPath = "/nuvra-link/v2";
// Counts from the finished WebSocket upgrade to the phone's first message; serve() stops the timer
// as soon as that read returns.
constexpr auto kHandshakeWait = 10s;
constexpr auto kPingEvery = 30s;
constexpr auto kCloseGrace = 2s;
constexpr auto kHomeWatchEvery = 3s;
constexpr auto kThreadWatchEvery = 300ms;
// Per session, not per server: each watched conversation adds database reads to that session's
// poll.
constexpr std::size_t kMostWatched = 4;
constexpr std::string_view kThreadPrefix = "personal-agent:";

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The length is counted in bytes. The bare prefix, 15 bytes long, passes; an id of 201 bytes does
// not. Requests that read or act on a conversation go through this check before its id reaches the
// database or the host.
bool is_assistant_thread(std::string_view id) {
  return id.size() >= kThreadPrefix.size() && id.size() <= 200 && id.starts_with(kThreadPrefix);
}

struct ThreadRef {
  std::string thread_id;
};
NUVRA_RECORD(ThreadRef, "ThreadRef", field("threadId", &T::thread_id));

// `before` and `limit` may be left out and are handed on as they came to
// read_link_thread_snapshot.
struct ThreadParams {
  std::string thread_id;
  std::optional<std::string> before;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ThreadParams, "ThreadParams", field("threadId", &T::thread_id),
             field("before", &T::before), field("limit", &T::limit));

struct ArtifactRef {
  std::string thread_id;
  std::string artifact_id;
};
NUVRA_RECORD(ArtifactRef, "ArtifactRef", field("threadId", &T::thread_id),
             field("artifactId", &T::artifact_id));

// The session keeps no read position between calls, so the phone has to name the offset of the
// chunk it wants in each request.
struct ArtifactReadParams {
  std::string thread_id;
  std::string artifact_id;
  std::uint64_t offset = 0;
};
NUVRA_RECORD(ArtifactReadParams, "ArtifactReadParams", field("threadId", &T::thread_id),
             field("artifactId", &T::artifact_id), field("offset", &T::offset));

// permission_decide accepts exactly "approved" or "denied" as the decision; another spelling is
// answered with "bad_request".
struct PermissionDecisionParams {
  std::string thread_id;
  std::string permission_id;
  std::string decision;
};
NUVRA_RECORD(PermissionDecisionParams, "PermissionDecision", field("threadId", &T::thread_id),
             field("permissionId", &T::permission_id), field("decision", &T::decision));

// When both ids are present, assistant_id decides who gets the message and thread_id is not looked
// at.
struct SendParams {
  std::optional<std::string> thread_id;
  std::optional<std::string> assistant_id;
  std::string text;
  std::string client_id;
};
NUVRA_RECORD(SendParams, "SendParams", field("threadId", &T::thread_id),
             field("assistantId", &T::assistant_id), field("text", &T::text),
             field("clientId", &T::client_id));

struct SentMessage {
  std::string thread_id;
  std::string job_id;
};

// Queues the phone's message as an assistant job; the bare "bad_request" for a text or a
// client id out of bounds.
Result<SentMessage> send_link_phone_message(const std::string& phone_id, const SendParams& p) {
  // Trimmed before measuring, so surrounding blanks do not count and are not queued. The text is
  // limited in characters and the client id in bytes: 8000 accented letters pass, although they
  // take more than 8000 bytes.
  const std::string_view text = trim(p.text);
  const std::string_view client = trim(p.client_id);
  if (text.empty() || char_count(text) > 8000 || client.empty() || client.size() > 80) {
    return fail("bad_request");
  }
  std::optional<std::string> role = p.assistant_id;
  // A thread id stands in for a missing assistant id. The role may still be empty afterwards, and
  // it then goes to the host empty.
  if (!role && p.thread_id) role = link::personal_agent_id_from_thread(*p.thread_id);
  const LinkHost& host = link_host();
  AssistantJobRequest request;
  request.source = "app";
  // Built from the phone and its own client id, for example "app:p1:7". A phone that resends a
  // message with the same client id therefore produces the same key, whatever the text.
  request.dedupe_key = fmt::format("app:{}:{}", phone_id, client);
  request.text = std::string(text);
  request.assistant_id = role;
  request.metadata = boost::json::serialize(boost::json::object{{"phoneId", phone_id}});
  NUVRA_TRY_LET(std::string job, host.enqueue_assistant_job(request));
  NUVRA_TRY_LET(std::string thread, host.assistant_thread(role));
  return SentMessage{std::move(thread), std::move(job)};
}

// The application's side of the home overview.
link::HomeSources link_home_sources() {
  // The functions below capture the host by reference, so it must outlive them. load_link_home
  // builds them inside its job and uses them there.
  const LinkHost& host = link_host();
  link::HomeSources sources;
  sources.resident_roles = [&host] { return host.resident_roles(); };
  sources.personal_overview = [&host] { return host.personal_overview(); };
  sources.assistant_thread = [&host](const std::string& role) {
    return host.assistant_thread(role);
  };
  sources.open_database = [&host] { return host.open_database(); };
  return sources;
}

// Holds no state: the host is looked up when the database is opened, so the function can be handed
// to a job on another thread.
link::OpenDatabase host_database() {
  return [] { return link_host().open_database(); };
}

// A missing list is read as an empty one, which device_tools treats as the phone offering no
// tools.
struct DeviceToolsParams {
  std::vector<std::string> capabilities;
};
NUVRA_RECORD(DeviceToolsParams, "DeviceToolsParams",
             field("capabilities", &T::capabilities).defaulted());

// A watched conversation's change token and live run.
struct WatchState {
  std::string version;
  std::optional<boost::json::value> run;
};

// What the server and other tasks may ask of a live session; each call is posted to the
// session's own strand.
class SessionHandle : public std::enable_shared_from_this<SessionHandle> {
 public:
  // Session is a template over its socket type. This common base lets the server keep plain and
  // TLS sessions in one map and call them alike.
  virtual ~SessionHandle() = default;
  virtual void request_phone(std::string method, boost::json::value params, PhoneReply reply) = 0;
  virtual void notify_home_changed(std::shared_ptr<const boost::json::value> home,
                                   std::uint64_t seq) = 0;
  virtual void notify_unpaired(const std::string& phone_id) = 0;
};

}  // namespace

// Used from many strands and from the blocking pool at once. The watch counts, the sessions and
// the phone tools each have a mutex, held just for the map access; the relay's flag and timer are
// used on relay_strand_ instead. Sessions own the server and the server refers to them weakly, so
// there is no ownership cycle.
class LinkV2Server : public std::enable_shared_from_this<LinkV2Server> {
 public:
  explicit LinkV2Server(link::StaticKeyPair keys)
      : core(keys),
        event_seq_(now_epoch_millis()),
        relay_strand_(asio::make_strand(runtime::asio_context())),
        relay_timer_(relay_strand_) {}

  link::LinkServerCore core;

  void emit(std::string_view event, const boost::json::value& payload) {
    link_host().emit_event(event, payload);
  }
  // fetch_add returns the value before the addition. With 1000 stored this returns 1001, and
  // current_event_seq() then also gives 1001, the last number handed out.
  std::uint64_t next_event_seq() { return event_seq_.fetch_add(1) + 1; }
  std::uint64_t current_event_seq() const { return event_seq_.load(); }
  // The first id is 1, so 0 in a session's connection_id_ means that it was not admitted.
  std::uint64_t next_connection_id() { return connection_ids_.fetch_add(1) + 1; }
  // How many live sessions watch each conversation.
  void watch(const std::string& thread) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    ++watch_counts_[thread];
  }
  // A thread that nobody watches is ignored. With two watchers the count goes from 2 to 1 and the
  // entry stays; at 0 it is erased, because watched() asks just whether an entry exists.
  void unwatch(const std::string& thread) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto found = watch_counts_.find(thread);
    if (found != watch_counts_.end() && --found->second == 0) watch_counts_.erase(found);
  }
  bool watched(const std::string& thread) {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    return watch_counts_.contains(thread);
  }

  void add_session(std::uint64_t id, std::weak_ptr<SessionHandle> session) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_[id] = std::move(session);
  }
  void remove_session(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    sessions_.erase(id);
  }
  // Collects owning pointers under the lock and returns them, so callers can talk to sessions
  // without holding the mutex and no session disappears during their loop. Sessions that have
  // already gone are left out.
  std::vector<std::shared_ptr<SessionHandle>> live_sessions() {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    std::vector<std::shared_ptr<SessionHandle>> out;
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  Result<std::uint16_t> ensure_listener();

  // The relay's wake-up: at most one stored; the relay task waits on its strand.
  void wake_relay();
  awaitable<void> wait_relay_wake(std::chrono::steady_clock::duration most);

  struct ToolsEntry {
    std::string phone_id;
    std::vector<std::string> tools;
    std::weak_ptr<SessionHandle> session;
  };
  // An empty list removes the entry, so what tools() returns holds just connections that offer
  // something.
  void set_tools(std::uint64_t connection, ToolsEntry entry) {
    std::lock_guard<std::mutex> lock(tools_mutex_);
    if (entry.tools.empty()) {
      phone_tools_.erase(connection);
    } else {
      phone_tools_[connection] = std::move(entry);
    }
  }
  void drop_tools(std::uint64_t connection) {
    std::lock_guard<std::mutex> lock(tools_mutex_);
    phone_tools_.erase(connection);
  }
  // Returns a copy, so callers can walk it without the lock. An entry may be out of date by then;
  // whoever uses its session has to lock the weak pointer first.
  std::map<std::uint64_t, ToolsEntry> tools() {
    std::lock_guard<std::mutex> lock(tools_mutex_);
    return phone_tools_;
  }

  // The home overview on the blocking pool.
  awaitable<Result<boost::json::value>> load_link_home();

 private:
  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  // Every 3 s while a phone is connected: a changed overview goes to subscribed sessions.
  awaitable<void> watch_link_home();

  // Starts at the current time in milliseconds rather than at 0. After a restart the numbers thus
  // go on above the earlier ones, provided the clock has not gone back and fewer than one event
  // per millisecond was sent on average.
  std::atomic<std::uint64_t> event_seq_;
  std::atomic<std::uint64_t> connection_ids_{0};
  std::mutex watch_mutex_;
  std::map<std::string, std::size_t> watch_counts_;
  std::mutex sessions_mutex_;
  std::map<std::uint64_t, std::weak_ptr<SessionHandle>> sessions_;
  // Declared before relay_timer_, because members are initialised in this order and the timer is
  // built on the strand.
  asio::strand<asio::io_context::executor_type> relay_strand_;
  asio::steady_timer relay_timer_;
  // A plain bool, since it is read and written on relay_strand_; code on other threads has to go
  // through wake_relay().
  bool relay_wake_pending_ = false;
  std::mutex listener_mutex_;
  // Set once a port is bound, and then the mark that the background loops have been or are being
  // started.
  std::optional<std::uint16_t> listener_port_;
  std::unique_ptr<platform::MdnsResponder> mdns_responder_;
  std::mutex tools_mutex_;
  std::map<std::uint64_t, ToolsEntry> phone_tools_;
};

namespace {

// One connection from its first message to its end, over a LAN or a relayed socket.
template <class Ws>
class Session final : public SessionHandle {
 public:
  // The timers take the socket's executor, the connection's strand. Their handlers, the reader,
  // the writer and the posted calls therefore run one after another, and the members need no lock.
  // ws_ has to be declared before the timers for this.
  Session(std::shared_ptr<LinkV2Server> server, Ws ws)
      : server_(std::move(server)),
        ws_(std::move(ws)),
        wake_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        watch_timer_(ws_.get_executor()) {}

  // Why the connection ended; empty for an orderly end.
  awaitable<std::string> run() {
    // finish() runs after every return of serve(), a failed or refused handshake included, so it
    // must cope with a session that was not admitted.
    std::string reason = co_await serve();
    co_await finish();
    co_return reason;
  }

  // A desktop request for the phone, sent from the session's strand; the reply comes with
  // the phone's "res".
  void request_phone(std::string method, boost::json::value params, PhoneReply reply) override {
    asio::post(ws_.get_executor(), [self = self_ptr(), method = std::move(method),
                                    params = std::move(params), reply = std::move(reply)]() {
      // Tested on the strand, not at the call, since the session may end between the two. A
      // request that comes too late is answered at once instead of being left without a reply.
      if (!self->admitted_ || self->ending_ || self->finished_) {
        reply(fail("phone_offline"));
        return;
      }
      // Ids count from 1 within this connection, so the same number may be in use on another
      // phone's session.
      const std::uint64_t id = ++self->next_request_id_;
      self->send(link::Frame::request(id, method, params));
      // Storing the reply after sending is in time, because the phone's answer is handled on this
      // strand and cannot run before this handler ends. If the send failed, finish() answers the
      // entry with "phone_offline".
      self->pending_[id] = reply;
    });
  }

  // Posted by the home watcher: one overview with one sequence number for every session.
  void notify_home_changed(std::shared_ptr<const boost::json::value> home,
                           std::uint64_t seq) override {
    asio::post(ws_.get_executor(), [self = self_ptr(), home = std::move(home), seq] {
      // Sessions that have not asked for events drop the overview here; the watcher posts it to
      // all live sessions without asking.
      if (!self->admitted_ || self->ending_ || !self->subscribed_) return;
      self->send(link::Frame::event(seq, "home.changed", *home));
    });
  }

  // Posted by the announcement: this phone was unpaired.
  void notify_unpaired(const std::string& phone_id) override {
    asio::post(ws_.get_executor(), [self = self_ptr(), phone_id] {
      // The announcement goes to every live session, and this comparison picks out those of the
      // phone concerned, which may have more than one connection.
      if (!self->admitted_ || self->ending_ || self->phone_id_ != phone_id) return;
      self->send(link::Frame::event(self->server_->next_event_seq(), "device.unpaired",
                                    boost::json::object()));
      // Queued after the event, so the phone learns why the connection ends before the close goes
      // out.
      self->end_with_close();
    });
  }

 private:
  std::shared_ptr<Session> self_ptr() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }

  // The connection from the first message to the end; the reason, empty for an orderly end.
  awaitable<std::string> serve() {
    // Holds the session for as long as the coroutine runs, so the references to members below stay
    // valid across each await.
    auto self = self_ptr();
    asio::steady_timer first_wait(ws_.get_executor());
    first_wait.expires_after(kHandshakeWait);
    // Closing the socket makes the pending read return with an error. The flag is set first, so
    // that the reader can tell this from a phone that hung up.
    first_wait.async_wait([self](beast::error_code ec) {
      if (ec) return;
      self->handshake_timed_out_ = true;
      self->close_socket();
    });
    beast::flat_buffer buffer;
    auto [read_error, read_bytes] = co_await ws_.async_read(buffer, kTuple);
    first_wait.cancel();
    // Has to come before the test of read_error, which is also set when the timer closed the
    // socket.
    if (handshake_timed_out_) co_return "handshake timeout";
    if (read_error || !ws_.got_binary()) co_return "expected handshake message";
    const std::string first = beast::buffers_to_string(buffer.data());

    // In the Noise IK pattern the initiator already knows the responder's static key and sends its
    // own, encrypted, in the first message. One message therefore yields both the phone's key and
    // its hello.
    auto handshake = link::noise_ik_responder_handshake(server_->core.keys().private_key, first);
    if (!handshake) co_return handshake.error().text();
    phone_key_ = handshake->phone_key;
    link::AdmissionRequest request{handshake->hello, handshake->phone_key};
    auto server = server_;
    // Runs on the blocking pool, so it captures copies and a shared server and touches no member
    // of the session.
    auto admit = [server, request]() -> std::pair<link::DesktopInfo, link::AdmissionResult> {
      link::DesktopInfo info = server_desktop_info(*server);
      return {info, link::decide_link_admission(server->core, request,
                                                static_cast<std::int64_t>(now_epoch_millis()))};
    };
    auto admitted = co_await run_link_blocking("nuvra_link_v2_admit", std::move(admit));
    if (!admitted) co_return admitted.error().text();
    auto& [info, decision] = *admitted;
    if (decision.paired) announce_phone_paired(*server_, *decision.paired);
    // The reply carries the outcome for a refused phone as well, so the phone can read the reason
    // before the socket closes.
    link::HandshakeReply reply{link::kLinkV2Protocol, info,
                               std::string(link::outcome_text(decision.outcome))};
    auto written = link::write_handshake_reply(*handshake, reply);
    if (!written) co_return written.error().text();
    ws_.binary(true);
    auto [write_error, written_bytes] =
        co_await ws_.async_write(asio::buffer(written->first), kTuple);
    if (write_error) co_return write_error.message();
    if (!link::admits(decision.outcome)) {
      const websocket::close_reason no_reason;
      (void)co_await ws_.async_close(no_reason, kTuple);
      co_return fmt::format("refused: {}", link::outcome_text(decision.outcome));
    }
    // Taken over just for an admitted phone, after the reply has gone out in its handshake form;
    // from here on messages are encrypted frames of this transport.
    transport_ = std::move(written->second);
    co_return co_await session_loop();
  }

  awaitable<std::string> session_loop() {
    auto self = self_ptr();
    // Derived from the key used in the handshake, not from anything the phone says about itself,
    // so the later registry checks rest on that key.
    phone_id_ = link::link_id_for_key(link::LinkIdKind::kPhone, phone_key_);
    server_->core.add_presence(phone_id_);
    // From here finish() takes back the presence, the session entry and the tools. There is no
    // await between this and add_session, so nothing on the strand sees the session half
    // registered.
    admitted_ = true;
    server_->emit("nuvra-link-v2://presence", nullptr);
    connection_id_ = server_->next_connection_id();
    server_->add_session(connection_id_, weak_from_this());
    // The bare `this` is enough: the callback is stored in ws_, a member, and so does not outlive
    // the session. WebSocket pings and pongs count as signs of life and put off the next ping.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) restart_ping();
    });
    // Must come before the pinger is spawned: ping_due_ starts at the clock's epoch, and a ping
    // would otherwise be due at once.
    restart_ping();
    asio::co_spawn(
        ws_.get_executor(), [self]() { return self->writer(); }, asio::detached);
    asio::co_spawn(
        ws_.get_executor(), [self]() { return self->pinger(); }, asio::detached);
    asio::co_spawn(
        ws_.get_executor(), [self]() { return self->watcher(); }, asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) {
        // An error of the writer, of the encryption or of the watcher was stored before the socket
        // was closed, and is the real cause of this failed read.
        if (write_error_) co_return *write_error_;
        if (ec == websocket::error::closed || ec == asio::error::eof || ending_) co_return "";
        co_return ec.message();
      }
      if (ending_) continue;  // the close is on its way; what the phone still sends is moot
      if (ws_.got_text()) co_return "unexpected text frame";
      const std::string message = beast::buffers_to_string(buffer.data());
      // The transport counts its nonces, so each message must be decrypted once and in the order
      // of arrival; skipping one would make the next fail.
      auto frame = link::read_link_frame(transport_, message);
      if (!frame) co_return frame.error().text();
      link::Frame received = std::move(*frame);
      Result<bool> go_on = co_await dispatch(received);
      if (!go_on) co_return go_on.error().text();
      if (!*go_on) {
        end_with_close();
        continue;
      }
      restart_ping();
    }
  }

  // Returns true to go on, false to close after what is already queued has been sent, and a
  // failure to end the connection with that reason. The reader awaits it before the next read, so
  // a slow request delays the ones behind it.
  awaitable<Result<bool>> dispatch(const link::Frame& frame) {
    switch (frame.kind) {
      case link::FrameKind::kRes: {
        // Taken out of the map before it is called, so a second answer with the same id finds
        // nothing and the reply cannot run twice.
        auto waiting = pending_.extract(frame.id);
        if (waiting.empty()) co_return true;  // nobody waits for this id
        if (frame.err) {
          waiting.mapped()(fail("{}: {}", frame.err->code, frame.err->message));
        } else {
          // An answer with neither an error nor a value counts as success with a JSON null.
          waiting.mapped()(frame.ok ? *frame.ok : boost::json::value());
        }
        co_return true;
      }
      case link::FrameKind::kEvt:
        co_return fail("phone sent a desktop frame");
      case link::FrameKind::kPing:
        send(link::Frame::pong());
        co_return true;
      case link::FrameKind::kPong:
        co_return true;
      case link::FrameKind::kReq:
        break;
    }
    const std::uint64_t id = frame.id;
    const std::string phone = phone_id_;
    // The registry is read anew for each request, so that a phone removed while it is connected
    // loses access with its next request and not just with its next connection.
    auto check = [phone] {
      for (const auto& record : link::load_phone_registry()) {
        if (record.id == phone) return true;
      }
      return false;
    };
    auto paired = co_await run_link_blocking("nuvra_link_v2_paired", std::move(check));
    // A failed read counts as not paired. The error is queued first, and returning false then
    // closes the connection behind it.
    if (!paired || !*paired) {
      send(link::Frame::error(id, "unauthorized", "not paired"));
      co_return false;
    }
    const std::string& method = frame.name;
    if (method == "run.stop") co_return run_stop(id, frame.params);
    if (method == "message.send") co_return co_await message_send(id, frame.params);
    if (method == "permission.decide") co_return permission_decide(id, frame.params);
    if (method == "device.tools") co_return co_await device_tools(id, frame.params);
    if (method == "device.unpair") co_return co_await device_unpair(id);
    if (method == "home.get") co_return co_await home_get(id);
    if (method == "thread.get") co_return co_await thread_get(id, frame.params);
    if (method == "thread.watch") co_return co_await thread_watch(id, frame.params);
    if (method == "thread.unwatch") co_return thread_unwatch(id, frame.params);
    if (method == "events.subscribe") co_return co_await events_subscribe(id);
    if (method == "artifact.info") co_return co_await artifact_info(id, frame.params);
    if (method == "artifact.read") co_return co_await artifact_read(id, frame.params);
    // The connection stays open, so a phone that asks for an unknown method can go on with the
    // others.
    send(link::Frame::error(id, "not_supported", fmt::format("{} is not supported yet", method)));
    co_return true;
  }

  Result<bool> run_stop(std::uint64_t id, const boost::json::value& params) {
    auto ref = from_json_value<ThreadRef>(params);
    if (!ref || !is_assistant_thread(ref->thread_id)) {
      send(link::Frame::error(id, "bad_request", "assistant thread required"));
      return true;
    }
    // The time in the id makes each stop a new request. permission_decide builds its id from the
    // question instead, so a repeated answer to one question carries the same id.
    const std::string request_id = fmt::format("v2-stop:{}:{}", phone_id_, now_epoch_millis());
    return answer_recorded(id, link_host().request_run_stop(ref->thread_id, request_id));
  }

  // Recorded into the link state the web interface reads: {"accepted": true} or "internal".
  bool answer_recorded(std::uint64_t id, const Status& recorded) {
    // A failure is an answer to this one request; the connection goes on in both cases.
    if (!recorded) {
      send(link::Frame::error(id, "internal", recorded.error().text()));
    } else {
      send(link::Frame::result(id, boost::json::object{{"accepted", true}}));
    }
    return true;
  }

  awaitable<Result<bool>> message_send(std::uint64_t id, const boost::json::value& params) {
    auto p = from_json_value<SendParams>(params);
    if (!p) {
      send(link::Frame::error(id, "bad_request", "text and clientId required"));
      co_return true;
    }
    // The phone id and the parameters are moved or copied into the job, because it runs on another
    // thread than the session.
    auto job = [phone = phone_id_, p = std::move(*p)] { return send_link_phone_message(phone, p); };
    auto sent = co_await run_link_blocking("nuvra_link_v2_send", std::move(job));
    // send_link_phone_message marks bad input with exactly this text. Changing it there without
    // changing it here would turn such messages into "internal" errors.
    if (!sent && sent.error().text() == "bad_request") {
      send(link::Frame::error(id, "bad_request", "empty or too long"));
    } else if (!sent) {
      send(link::Frame::error(id, "internal", sent.error().text()));
    } else {
      send(link::Frame::result(
          id, boost::json::object{{"threadId", sent->thread_id}, {"jobId", sent->job_id}}));
    }
    co_return true;
  }

  Result<bool> permission_decide(std::uint64_t id, const boost::json::value& params) {
    auto p = from_json_value<PermissionDecisionParams>(params);
    // Parsing is tested first, since the later conditions read the parsed value. The permission id
    // is trimmed just for this test and is passed on as it came.
    if (!p || !is_assistant_thread(p->thread_id) ||
        (p->decision != "approved" && p->decision != "denied") || trim(p->permission_id).empty()) {
      send(link::Frame::error(id, "bad_request", "thread, question and decision required"));
      return true;
    }
    const std::string request_id = fmt::format("v2-answer:{}:{}", phone_id_, p->permission_id);
    return answer_recorded(id, link_host().record_permission_decision(
                                   phone_id_, request_id, p->thread_id, p->permission_id,
                                   p->decision));
  }

  awaitable<Result<bool>> device_tools(std::uint64_t id, const boost::json::value& params) {
    auto p = from_json_value<DeviceToolsParams>(params);
    std::vector<std::string> kept;
    // Walking the known names instead of the phone's list gives a fixed order and drops unknown
    // and repeated ones: ["reminders", "x", "reminders"] keeps ["reminders"]. Parameters that
    // cannot be read keep nothing, which withdraws the tools.
    for (std::string_view known : {"calendar", "reminders"}) {
      if (p && std::find(p->capabilities.begin(), p->capabilities.end(), known) !=
                   p->capabilities.end()) {
        kept.emplace_back(known);
      }
    }
    // The live table is updated first, so requests to the phone can use the tools while the list
    // is still being saved.
    server_->set_tools(connection_id_, LinkV2Server::ToolsEntry{phone_id_, kept, weak_from_this()});
    const std::string phone = phone_id_;
    auto save = [phone, kept] { return link::set_phone_capabilities(phone, kept); };
    (void)co_await run_link_blocking("nuvra_link_v2_phone_tools_save", std::move(save));
    boost::json::array list;
    for (const auto& k : kept) list.emplace_back(k);
    send(link::Frame::result(id, boost::json::object{{"capabilities", std::move(list)}}));
    co_return true;
  }

  // A failure to build the overview is an answer to the phone here; events_subscribe, by contrast,
  // ends the connection over it.
  awaitable<Result<bool>> home_get(std::uint64_t id) {
    auto home = co_await server_->load_link_home();
    if (!home) {
      send(link::Frame::error(id, "internal", home.error().text()));
    } else {
      send(link::Frame::result(id, std::move(*home)));
    }
    co_return true;
  }

  awaitable<Result<bool>> thread_get(std::uint64_t id, const boost::json::value& params) {
    auto p = from_json_value<ThreadParams>(params);
    if (!p || !is_assistant_thread(p->thread_id)) {
      send(link::Frame::error(id, "bad_request", "assistant thread required"));
      co_return true;
    }
    // Parameters go into the job by move, and the time is read when the job runs, so waiting in
    // the pool does not make the snapshot's clock old.
    auto job = [p = std::move(*p)] {
      return link::read_link_thread_snapshot(host_database(), p.thread_id, p.before,
                                             p.limit,
                                             static_cast<std::int64_t>(now_epoch_millis()));
    };
    auto snapshot = co_await run_link_blocking("nuvra_link_v2_thread", std::move(job));
    if (!snapshot) {
      send(link::Frame::error(id, "internal", snapshot.error().text()));
    } else {
      send(link::Frame::result(id, std::move(*snapshot)));
    }
    co_return true;
  }

  awaitable<Result<bool>> thread_watch(std::uint64_t id, const boost::json::value& params) {
    auto ref = from_json_value<ThreadRef>(params);
    if (!ref || !is_assistant_thread(ref->thread_id)) {
      send(link::Frame::error(id, "bad_request", "assistant thread required"));
      co_return true;
    }
    // A conversation that is already watched may be asked for again at the limit, which renews its
    // baseline. With four watched, a fifth is refused.
    if (watches_.size() >= kMostWatched && !watches_.contains(ref->thread_id)) {
      send(link::Frame::error(id, "too_large", "watching too many conversations"));
      co_return true;
    }
    auto job = [thread = ref->thread_id] {
      return read_watch_state(thread);
    };
    auto baseline = co_await run_link_blocking("nuvra_link_v2_watch", std::move(job));
    // Without a baseline the first poll finds the conversation changed.
    WatchState state = baseline ? std::move(*baseline) : WatchState{};
    if (auto assistant = link::personal_agent_id_from_thread(ref->thread_id)) {
      link_host().mark_assistant_seen(*assistant);
    }
    // Must be asked before the assignment below, which creates the entry. The server's count rises
    // once per session and conversation, however often the phone repeats the request.
    if (!watches_.contains(ref->thread_id)) server_->watch(ref->thread_id);
    watches_[ref->thread_id] = std::move(state);
    // The watcher may be asleep for 24 hours because there was nothing to watch; this wakes it,
    // and it polls at once.
    watch_timer_.cancel();
    send(link::Frame::result(id, nullptr));
    co_return true;
  }

  bool thread_unwatch(std::uint64_t id, const boost::json::value& params) {
    if (auto ref = from_json_value<ThreadRef>(params)) {
      // The server's count is lowered only if this session really had the entry, so repeating the
      // request cannot take away another session's count. The phone gets the same null result in
      // each case.
      if (watches_.erase(ref->thread_id) > 0) server_->unwatch(ref->thread_id);
    }
    send(link::Frame::result(id, nullptr));
    return true;
  }

  // Static, as it runs on the blocking pool and must not touch the session. The version is read
  // before the run: a change between the two leaves the older version in the result, so the next
  // poll still reports it.
  static Result<WatchState> read_watch_state(const std::string& thread) {
    const link::OpenDatabase open = host_database();
    NUVRA_TRY_LET(auto version, link::link_thread_version(open, thread));
    NUVRA_TRY_LET(auto run, link::read_link_thread_run(
                                open, thread, static_cast<std::int64_t>(now_epoch_millis())));
    return WatchState{std::move(version), std::move(run)};
  }

  // Polls the watched conversations while there are any; late ticks are skipped.
  awaitable<void> watcher() {
    auto self = self_ptr();
    for (;;) {
      // Set again after each poll, so 300 ms pass between the end of one poll and the start of the
      // next, and polls do not overlap. The 24 hours stand for "until woken": thread_watch and
      // finish() cancel the timer.
      watch_timer_.expires_after(watches_.empty() ? std::chrono::hours(24) : kThreadWatchEvery);
      (void)co_await watch_timer_.async_wait(kTuple);
      if (finished_ || ending_) co_return;
      if (watches_.empty()) continue;
      if (auto polled = co_await poll_link_watches(); !polled) {
        // The reader is waiting on the socket and returns the connection's reason, so the error is
        // left for it here and closing the socket wakes it. An earlier cause is kept.
        if (!write_error_) write_error_ = polled.error().text();
        close_socket();
        co_return;
      }
    }
  }

  awaitable<Status> poll_link_watches() {
    std::vector<std::string> ids;
    // A copy of the ids, since the job must not read watches_ from another thread while the strand
    // may change it.
    for (const auto& [thread, _] : watches_) ids.push_back(thread);
    auto job = [ids]() -> Result<std::vector<std::pair<std::string, WatchState>>> {
      std::vector<std::pair<std::string, WatchState>> out;
      for (const auto& thread : ids) {
        NUVRA_TRY_LET(auto state, read_watch_state(thread));
        out.emplace_back(thread, std::move(state));
      }
      return out;
    };
    auto read = co_await run_link_blocking("nuvra_link_v2_watch_poll", std::move(job));
    if (!read) co_return fail("{}", read.error().text());
    auto& polled = *read;
    for (auto& [thread, now] : polled) {
      auto found = watches_.find(thread);
      // The phone may have dropped the conversation, or the session may have begun to end, while
      // the database was read. Such a result is thrown away.
      if (found == watches_.end() || finished_ || ending_) continue;
      // Both comparisons come before the new state replaces the old one. When both differ, the
      // phone gets "thread.run" and then "thread.changed", with two sequence numbers and the same
      // payload.
      const bool run_changed = now.run != found->second.run;
      const bool changed = now.version != found->second.version;
      found->second = now;
      auto payload = [&] {
        return boost::json::object{{"threadId", thread},
                                   {"run", now.run ? *now.run : boost::json::value()}};
      };
      if (run_changed) send(link::Frame::event(server_->next_event_seq(), "thread.run", payload()));
      if (changed) {
        // While the phone watches a conversation, a change counts as seen at once, just as opening
        // it does in thread_watch.
        notify_thread_opened(thread);
        send(link::Frame::event(server_->next_event_seq(), "thread.changed", payload()));
      }
      if (write_error_) co_return fail("{}", *write_error_);
    }
    co_return Status{};
  }

  // The user has seen what the assistant of a personal-agent conversation did.
  static void notify_thread_opened(const std::string& thread) {
    if (auto assistant = link::personal_agent_id_from_thread(thread)) {
      link_host().mark_assistant_seen(*assistant);
    }
  }

  // The current sequence number, then the overview as the first "home.changed".
  awaitable<Result<bool>> events_subscribe(std::uint64_t id) {
    // Set before the overview is loaded, so a change that the home watcher posts during the load
    // is sent and not lost. The phone may thus get that event before the first overview.
    subscribed_ = true;
    send(link::Frame::result(id, boost::json::object{{"seq", server_->current_event_seq()}}));
    auto home = co_await server_->load_link_home();
    // Returned as a failure, so the session ends here; the result with the sequence number is
    // already queued by then.
    if (!home) co_return fail(home.error().text());
    send(link::Frame::event(server_->next_event_seq(), "home.changed", std::move(*home)));
    co_return true;
  }

  awaitable<Result<bool>> artifact_info(std::uint64_t id, const boost::json::value& params) {
    auto ref = from_json_value<ArtifactRef>(params);
    if (!ref || !is_assistant_thread(ref->thread_id)) {
      send(link::Frame::error(id, "bad_request", "assistant thread and artifact required"));
      co_return true;
    }
    auto job = [ref = std::move(*ref)] {
      return link::read_artifact_info(host_database(), ref.thread_id, ref.artifact_id);
    };
    auto info = co_await run_link_blocking("nuvra_link_v2_artifact_info", std::move(job));
    // A job that failed is turned into an ArtifactInternal outcome, so one function builds the
    // reply for success and for the various kinds of error.
    send(link::link_artifact_info_reply(id,
                                        info ? std::move(*info)
                                             : link::ArtifactOutcome<link::ArtifactInfo>(
                                                   link::ArtifactInternal{info.error().text()})));
    co_return true;
  }

  awaitable<Result<bool>> artifact_read(std::uint64_t id, const boost::json::value& params) {
    auto p = from_json_value<ArtifactReadParams>(params);
    if (!p || !is_assistant_thread(p->thread_id)) {
      send(link::Frame::error(id, "bad_request", "assistant thread and artifact required"));
      co_return true;
    }
    auto job = [p = std::move(*p)] {
      return link::read_artifact_chunk(host_database(), p.thread_id, p.artifact_id,
                                       p.offset);
    };
    auto chunk = co_await run_link_blocking("nuvra_link_v2_artifact_read", std::move(job));
    // The reply is built from the job's outcome as in artifact_info; each request returns one
    // chunk, and the phone asks again with a higher offset for more.
    send(link::link_artifact_read_reply(id,
                                        chunk ? std::move(*chunk)
                                              : link::ArtifactOutcome<link::ArtifactChunk>(
                                                    link::ArtifactInternal{chunk.error().text()})));
    co_return true;
  }

  awaitable<Result<bool>> device_unpair(std::uint64_t id) {
    const std::string phone = phone_id_;
    auto remove = [phone] { return link::remove_phone_record(phone); };
    auto removed = co_await run_link_blocking("nuvra_link_v2_unpair", std::move(remove));
    // "removed" is false both when there was no such record and when the removal failed. The
    // connection ends in either case.
    send(link::Frame::result(id, boost::json::object{{"removed", removed && *removed}}));
    // Posts to all live sessions, so other connections of the same phone close as well; sessions
    // of other phones ignore it.
    announce_phone_unpaired(*server_, phone_id_);
    co_return false;
  }

  // Encrypts now, so the nonces follow the order of the outbox, and hands it to the writer.
  void send(const link::Frame& frame) {
    // After the closing marker nothing more is queued, and nothing is encrypted either, so no
    // nonce is used up for a frame that would not be sent.
    if (closing_queued_) return;
    auto bytes = link::write_link_frame(transport_, frame);
    if (!bytes) {
      if (!write_error_) write_error_ = bytes.error().text();
      close_socket();
      return;
    }
    outbox_.push_back(std::move(*bytes));
    // Wakes the writer if it is waiting. If it is in the middle of a write this does nothing, and
    // the writer finds the frame when it looks at the outbox again.
    wake_.cancel();
  }

  // The empty entry is a marker: frames queued before it still go out, and the writer closes the
  // socket when it reaches it. A second call does nothing, so several causes may ask for the end.
  void end_with_close() {
    if (closing_queued_) return;
    ending_ = true;
    outbox_.push_back(std::nullopt);
    closing_queued_ = true;
    wake_.cancel();
  }

  // The socket's writer once the session loop runs, since Beast allows one write at a time. The
  // entry is moved into a local, because its bytes must stay in place during the write while
  // send() may add to the deque.
  awaitable<void> writer() {
    auto self = self_ptr();
    for (;;) {
      while (!outbox_.empty()) {
        std::optional<std::string> next = std::move(outbox_.front());
        outbox_.pop_front();
        if (!next) {
          const websocket::close_reason no_reason;
          (void)co_await ws_.async_close(no_reason, kTuple);
          // Leaves the phone two seconds after the close before the TCP connection is shut. The
          // session stays alive for this through `self`, even when run() has already returned.
          asio::steady_timer grace(ws_.get_executor());
          grace.expires_after(kCloseGrace);
          (void)co_await grace.async_wait(kTuple);
          close_socket();
          co_return;
        }
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*next), kTuple);
        if (ec) {
          if (!write_error_) write_error_ = ec.message();
          close_socket();
          co_return;
        }
      }
      // Looked at after the outbox is empty. There is no await between that and the wait below, so
      // a frame cannot be queued unnoticed in between.
      if (finished_) co_return;
      // No end time: the writer sleeps until send(), end_with_close() or finish() cancels the
      // timer.
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(kTuple);
    }
  }

  awaitable<void> pinger() {
    auto self = self_ptr();
    for (;;) {
      // restart_ping() moves the due time and cancels the wait; the loop then finds the time not
      // reached and waits anew. With a start at 0 s and a frame from the phone at 20 s, the ping
      // goes out at 50 s, not at 30 s.
      ping_timer_.expires_at(ping_due_);
      (void)co_await ping_timer_.async_wait(kTuple);
      if (finished_ || ending_) co_return;
      if (std::chrono::steady_clock::now() >= ping_due_) {
        send(link::Frame::ping());
        // Moves the due time forward itself, as a sent ping does not call restart_ping(); without
        // it the loop would ping without a pause.
        ping_due_ += kPingEvery;
      }
    }
  }

  void restart_ping() {
    ping_due_ = std::chrono::steady_clock::now() + kPingEvery;
    ping_timer_.cancel();
  }

  awaitable<void> finish() {
    // Set before the timers are cancelled, so the writer, the pinger and the watcher see it when
    // they wake.
    finished_ = true;
    wake_.cancel();
    ping_timer_.cancel();
    watch_timer_.cancel();
    for (const auto& [thread, _] : watches_) server_->unwatch(thread);
    watches_.clear();
    // Moved out before the replies are called, so a reply cannot change the map that is being
    // walked. Callers still waiting for this phone learn here that it is gone.
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& [id, reply] : waiting) reply(fail("phone_offline"));
    // Undoes what session_loop() registered. A session that failed or was refused in the handshake
    // registered nothing and must not lower the presence of another connection.
    if (admitted_) {
      server_->drop_tools(connection_id_);
      server_->remove_session(connection_id_);
      server_->core.drop_presence(phone_id_);
      server_->emit("nuvra-link-v2://presence", nullptr);
    }
    // When a close is queued, the writer shuts the socket after its frames and the grace time;
    // closing it here would cut them off.
    if (!closing_queued_) close_socket();
    co_return;
  }

  // May be called more than once, as the errors of a socket that is already closed are ignored. It
  // makes pending reads and writes return with an error, which is how the other coroutines stop
  // the reader.
  void close_socket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<LinkV2Server> server_;
  Ws ws_;
  link::NoiseTransport transport_;
  link::X25519Key phone_key_{};
  std::string phone_id_;
  std::uint64_t connection_id_ = 0;
  // Encrypted frames in sending order. An entry without a value is the request to close, and it is
  // the last one queued.
  std::deque<std::optional<std::string>> outbox_;
  asio::steady_timer wake_;
  asio::steady_timer ping_timer_;
  asio::steady_timer watch_timer_;
  // Watched conversations, with what was last seen of each.
  std::map<std::string, WatchState> watches_;
  std::chrono::steady_clock::time_point ping_due_{};
  // The first cause that broke the connection; later errors are mostly its consequences, so they
  // do not replace it.
  std::optional<std::string> write_error_;
  std::map<std::uint64_t, PhoneReply> pending_;
  std::uint64_t next_request_id_ = 0;
  bool handshake_timed_out_ = false;
  // True from the point where the phone counts as present. Posted calls test it, since before that
  // there is no transport to encrypt with.
  bool admitted_ = false;
  // Set together with closing_queued_ by end_with_close(). The reader, the pinger and the watcher
  // go by this one; send() and finish() go by the other.
  bool ending_ = false;
  bool subscribed_ = false;
  bool closing_queued_ = false;
  bool finished_ = false;
};

// Upgrades the connection when the request is for "/nuvra-link/v2" (a query is allowed); any
// other target gets a bare 404.
awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<LinkV2Server> server) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The request is read here instead of by the WebSocket stream, so that its path can be checked
  // before the upgrade.
  auto [read_error, n] = co_await http::async_read(stream, buffer, request, kTuple);
  if (read_error) {
    NUVRA_LOG_DEBUG(kServerTarget, "[NuvraLinkV2] connection closed: {}", read_error.message());
    co_return;
  }
  std::string_view target(request.target().data(), request.target().size());
  // "/nuvra-link/v2?a=1" gives "/nuvra-link/v2". Without a question mark find() returns npos and
  // substr() takes the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (!websocket::is_upgrade(request) || (path.empty() ? "/" : path) != kPath) {
    http::response<http::empty_body> refusal(http::status::not_found, request.version());
    refusal.prepare_payload();
    (void)co_await http::async_write(stream, refusal, kTuple);
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    NUVRA_LOG_DEBUG(kServerTarget, "[NuvraLinkV2] connection closed: not found: {}", target);
    co_return;
  }
  LinkPlainSocket ws(std::move(stream));
  // Takes the request that was already read; the plain form of the call would wait for a second
  // one.
  auto [accept_error] = co_await ws.async_accept(request, kTuple);
  if (accept_error) {
    NUVRA_LOG_DEBUG(kServerTarget, "[NuvraLinkV2] connection closed: {}", accept_error.message());
    co_return;
  }
  // Stays here until the session has ended, so this coroutine lives as long as its connection.
  std::string reason = co_await admit_link_v2_connection(std::move(ws), std::move(server));
  if (!reason.empty()) {
    NUVRA_LOG_DEBUG(kServerTarget, "[NuvraLinkV2] connection closed: {}", reason);
  }
}

// Guards slot() and slot_ended(), which have to be read and changed together. All three are made
// at first use and so do not depend on the order in which static objects are initialised.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<LinkV2Server>& slot() {
  static std::shared_ptr<LinkV2Server> s;
  return s;
}
// Set once the program's exit let go of the server: none is made again.
bool& slot_ended() {
  static bool ended = false;
  return ended;
}

Result<tcp::acceptor> bind_link_v2(std::uint16_t port) {
  tcp::acceptor acceptor(runtime::asio_context());
  beast::error_code ec;
  // Listens on all IPv4 interfaces. Port 0 lets the system choose a free one, which
  // ensure_listener then reads back.
  const tcp::endpoint where(asio::ip::address_v4::any(), port);
  if (acceptor.open(where.protocol(), ec); ec) return fail("{}", ec.message());
  // Programs started by the application would otherwise inherit the listening socket and could
  // keep the port in use after it has exited.
  if (::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    return fail("{}", beast::error_code(errno, beast::system_category()).message());
  }
  // Has to be set before bind. It allows the port of the previous run to be taken again while old
  // connections on it are still being wound up by the system.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return fail("{}", ec.message());
  }
  if (acceptor.bind(where, ec); ec) return fail("{}", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("{}", ec.message());
  }
  return acceptor;
}

}  // namespace

awaitable<void> LinkV2Server::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    // The socket lives on the strand its connection runs on, so that the reader, the writer
    // and the pinger of one connection never run at once.
    auto strand = asio::make_strand(runtime::asio_context());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      NUVRA_LOG_WARN(kServerTarget, "[NuvraLinkV2] accept failed: {}", ec.message());
      // An error such as a lack of file descriptors would return at once again and again; the
      // pause keeps the loop from spinning until it is over.
      asio::steady_timer pause(acceptor->get_executor());
      pause.expires_after(200ms);
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    // Not awaited, so the loop takes the next connection while this one runs on its own strand.
    asio::co_spawn(strand, run_connection(std::move(socket), self), asio::detached);
  }
}

awaitable<Result<boost::json::value>> LinkV2Server::load_link_home() {
  // The desktop's description and the time are taken before the job is queued; the overview itself
  // is read on the blocking pool, as it opens the database.
  auto job = [desktop = server_desktop_info(*this),
              now = static_cast<std::int64_t>(now_epoch_millis())] {
    return Result<boost::json::value>(link::read_link_home(link_home_sources(), desktop, now));
  };
  co_return co_await run_link_blocking("nuvra_link_v2_home", std::move(job));
}

awaitable<void> LinkV2Server::watch_link_home() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The fingerprint of the last overview; empty means that there is no baseline to compare with.
  std::string last;
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    (void)co_await timer.async_wait(kTuple);
    // Counts from the previous due time, not from the end of the work, so the 3 s rhythm does not
    // drift. An overview that takes longer than that makes the next round start at once.
    due += kHomeWatchEvery;
    if (live_sessions().empty()) {
      // With nobody connected the overview is not read at all. Forgetting the fingerprint keeps
      // changes from that time from being reported to the next phone, which gets its first
      // overview through events_subscribe.
      last.clear();
      continue;
    }
    auto home = co_await load_link_home();
    if (!home) continue;
    std::string token = link::link_home_fingerprint(*home);
    // A failed read above and an empty fingerprint here both keep the last one, so the next good
    // overview is still compared with what was known before.
    if (token.empty() || token == last) continue;
    // The first overview after nobody was connected is the baseline, not a change.
    const bool baseline = last.empty();
    last = std::move(token);
    if (baseline) continue;
    auto shared = std::make_shared<const boost::json::value>(std::move(*home));
    // One number and one shared overview for all sessions, so that two phones see the same change
    // under the same sequence number.
    const std::uint64_t seq = next_event_seq();
    for (auto& session : live_sessions()) session->notify_home_changed(shared, seq);
  }
}

namespace {

// The listener announced on the local network; none (with a warning) when it cannot be.
std::unique_ptr<platform::MdnsResponder> advertise_link_mdns(LinkV2Server& server,
                                                             std::uint16_t port) {
  platform::MdnsService service;
  // A service instance name is a DNS label and so is short by rule; the desktop's name may be
  // longer and is cut.
  service.instance = std::string(truncate_chars(server_desktop_info(server).name, 60));
  service.type = "_nuvra-link._tcp";
  service.host = server.core.desktop_id();
  // Host names may not contain underscores, so they become hyphens. The id in the text record
  // below keeps its original form.
  std::replace(service.host.begin(), service.host.end(), '_', '-');
  service.port = port;
  service.txt = {{"v", "2"}, {"id", server.core.desktop_id()}, {"path", std::string(kPath)}};
  auto responder =
      platform::start_mdns_responder(service, std::string(kServerTarget), "[NuvraLinkV2] bonjour: ");
  // A failure is not passed on: the listener works without the announcement, and the relay does
  // not need it.
  if (!responder) {
    NUVRA_LOG_WARN(kServerTarget, "[NuvraLinkV2] bonjour: {}", responder.error().text());
    return nullptr;
  }
  return std::move(*responder);
}

}  // namespace

// May be called repeatedly and from several threads. The mutex is held through the whole start, so
// callers that arrive together bind once and get the same port. A failure before listener_port_ is
// set leaves a later call free to try again.
Result<std::uint16_t> LinkV2Server::ensure_listener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_port_) return *listener_port_;
  // Already on the blocking pool: the commands and the start-up call this from their jobs.
  if (auto name = read_machine_name()) core.record_machine_name(*name);
  std::optional<tcp::acceptor> bound;
  // The port of the last run is tried first, so that an address a phone has kept can go on
  // working. If it is taken, the failure is passed over and the system picks another.
  if (auto saved = link::load_link_listener_port()) {
    if (auto a = bind_link_v2(*saved)) bound.emplace(std::move(*a));
  }
  if (!bound) {
    auto a = bind_link_v2(0);
    if (!a) return fail("nuvra_link_v2_listen: {}", a.error().text());
    bound.emplace(std::move(*a));
  }
  beast::error_code ec;
  const tcp::endpoint local = bound->local_endpoint(ec);
  if (ec) return fail("{}", ec.message());
  // Set before the loops are spawned below; from here on further calls return early, so a second
  // set of loops is not started.
  listener_port_ = local.port();
  mdns_responder_ = advertise_link_mdns(*this, local.port());
  // Saved after each start, so a port picked by the system is the one tried first next time.
  link::save_link_listener_port(local.port());
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
  auto self = shared_from_this();
  asio::co_spawn(asio::make_strand(runtime::asio_context()), accept_loop(acceptor), asio::detached);
  asio::co_spawn(asio::make_strand(runtime::asio_context()), watch_link_home(), asio::detached);
  asio::co_spawn(asio::make_strand(runtime::asio_context()), push_link_v2_notification(self),
                 asio::detached);
  // Runs on relay_strand_ rather than on a strand of its own, because its waiting and wake_relay()
  // share a flag and a timer that have no lock.
  asio::co_spawn(relay_strand_, run_link_relay(self), asio::detached);
  NUVRA_LOG_INFO(kServerTarget, "[NuvraLinkV2] listening on {} as {}", local.port(),
                 core.desktop_id());
  return local.port();
}

// May be called from any thread. The flag stays set when the relay task is busy with something
// else, so the wake is not lost; several wakes before the next wait count as one.
void LinkV2Server::wake_relay() {
  asio::post(relay_strand_, [self = shared_from_this()] {
    self->relay_wake_pending_ = true;
    self->relay_timer_.cancel();
  });
}

// Returns at once when a wake is stored, else after a wake or after `most`, without telling which.
// The caller has to look at the state again in either case. Must be awaited on relay_strand_.
awaitable<void> LinkV2Server::wait_relay_wake(std::chrono::steady_clock::duration most) {
  auto self = shared_from_this();
  if (!relay_wake_pending_) {
    relay_timer_.expires_after(most);
    (void)co_await relay_timer_.async_wait(kTuple);
  }
  relay_wake_pending_ = false;
}

// The session has to be owned by a shared pointer before run() starts, since it calls
// shared_from_this(). This coroutine holds it until the connection has ended. LAN connections and
// unencrypted relay sockets come here.
awaitable<std::string> admit_link_v2_connection(LinkPlainSocket ws,
                                               std::shared_ptr<LinkV2Server> server) {
  auto session = std::make_shared<Session<LinkPlainSocket>>(std::move(server), std::move(ws));
  co_return co_await session->run();
}

// The same for a relay socket over TLS. The Noise handshake runs inside it, so the relay carries
// frames that it cannot read.
awaitable<std::string> admit_link_v2_connection(LinkTlsSocket ws,
                                               std::shared_ptr<LinkV2Server> server) {
  auto session = std::make_shared<Session<LinkTlsSocket>>(std::move(server), std::move(ws));
  co_return co_await session->run();
}

bool link_thread_watched(LinkV2Server& server, const std::string& thread_id) {
  return server.watched(thread_id);
}

awaitable<void> wait_link_relay_wake(std::shared_ptr<LinkV2Server> server,
                                     std::chrono::steady_clock::duration most) {
  co_await server->wait_relay_wake(most);
}

// The end itself no longer counts: an invite with expires_at 5000 is open at 4999 and closed at
// 5000.
bool link_invite_open(LinkV2Server& server) {
  auto invite = server.core.pending_invite();
  return invite && static_cast<std::int64_t>(now_epoch_millis()) < invite->expires_at;
}

std::string link_desktop_id(LinkV2Server& server) { return server.core.desktop_id(); }

// Makes the server at the first call and returns the same one afterwards. A failure to read or
// make the key leaves the slot empty, so a later call tries again.
Result<std::shared_ptr<LinkV2Server>> link_server_state() {
  NUVRA_TRY(ensure_link_host_installed());
  // One creation at a time, so the key file is read or made once.
  std::lock_guard<std::mutex> lock(slot_mutex());
  if (slot()) return slot();
  // Tested under the same lock under which end_link_v2_server sets it, so a job still running at
  // exit cannot bring up a second server.
  if (slot_ended()) return fail(std::string(kLinkServerEnded));
  NUVRA_TRY_LET(link::StaticKeyPair keys, link::load_or_create_link_static_key());
  slot() = std::make_shared<LinkV2Server>(keys);
  return slot();
}

// Does not create anything; the pointer is empty before the first link_server_state() and after
// the end.
std::shared_ptr<LinkV2Server> existing_link_server_state() {
  std::lock_guard<std::mutex> lock(slot_mutex());
  return slot();
}

void end_link_v2_server() {
  std::shared_ptr<LinkV2Server> ending;
  {
    std::lock_guard<std::mutex> lock(slot_mutex());
    slot_ended() = true;
    // Taken out of the slot under the lock but released after it, so that a destructor of the
    // server does not run while the mutex is held.
    ending.swap(slot());
  }
  // The accept loop and the live sessions keep it until the event loop lets go of them.
}

link::LinkServerCore& server_core(LinkV2Server& server) { return server.core; }

Result<std::uint16_t> ensure_link_v2_listener(LinkV2Server& server) {
  return server.ensure_listener();
}

link::DesktopInfo server_desktop_info(LinkV2Server& server) {
  const LinkHost& host = link_host();
  return link::desktop_info_for_phone(server.core, host.desktop_name(), host.app_version());
}

std::optional<std::string> read_machine_name() {
  std::optional<std::string> raw;
  bool from_env = false;
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is passed over and the next variable is tried, because the
    // name later goes into JSON for the phones.
    if (value == nullptr || !is_valid_utf8(value)) continue;
    raw = value;
    from_env = true;
    break;
  }
  if (!from_env) {
    std::ifstream in("/etc/hostname", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
    raw = std::move(text);
  }
  std::string trimmed(trim(*raw));
  if (trimmed.empty()) return std::nullopt;
  // Cut by characters and not by bytes, so a multi-byte letter is not split.
  return std::string(truncate_chars(trimmed, 60));
}

Result<boost::json::value> read_link_personal_overview() {
  if (!ensure_link_host_installed()) return fail("personal_agent_scope_unavailable");
  return link_host().personal_overview();
}

std::vector<PhoneToolsView> phone_tools_entries(LinkV2Server& server) {
  std::vector<PhoneToolsView> out;
  for (auto& [connection, entry] : server.tools()) {
    // Leaves out the session pointer, so callers see which connection offers what but reach a
    // phone through send_phone_tool_request.
    out.push_back(PhoneToolsView{connection, entry.phone_id, entry.tools});
  }
  return out;
}

// True means that the request was posted to a session, not that the phone has it: should the
// session end first, the reply gets "phone_offline". With false the reply is not called, and the
// caller has to deal with it.
bool send_phone_tool_request(LinkV2Server& server, std::string_view capability,
                             const std::string& method, const boost::json::value& params,
                             PhoneReply reply) {
  // The map is ordered by connection id, so among several phones with the capability the one
  // connected longest gets the request. Sessions that have just gone are skipped.
  for (auto& [connection, entry] : server.tools()) {
    if (std::find(entry.tools.begin(), entry.tools.end(), capability) == entry.tools.end()) {
      continue;
    }
    auto session = entry.session.lock();
    if (!session) continue;
    session->request_phone(method, params, std::move(reply));
    return true;
  }
  return false;
}

void announce_phone_paired(LinkV2Server& server, const link::PhoneRecord& record) {
  // The relay task may be in its idle wait of up to 300 s because there was no phone; the new one
  // makes the relay wanted now.
  server.wake_relay();
  server.emit("nuvra-link-v2://paired", to_json_value(record));
}

void wake_link_relay(LinkV2Server& server) { server.wake_relay(); }

void announce_phone_unpaired(LinkV2Server& server, const std::string& phone_id) {
  // The sessions are told through their strands, so this may return before the phone's connection
  // has closed.
  for (auto& session : server.live_sessions()) session->notify_unpaired(phone_id);
  server.emit("nuvra-link-v2://removed", boost::json::value(phone_id));
}

void start_link_v2_listener() {
  if (!ensure_link_host_installed()) return;
  run_blocking(
      "nuvra_link_v2_restore",
      []() -> Status {
        // Without a paired phone nothing is started here: no key is made and no port is opened
        // until something else asks for the server.
        if (link::load_phone_registry().empty()) return {};
        auto server = link_server_state();
        if (!server) {
          NUVRA_LOG_WARN(kServerTarget, "[NuvraLinkV2] {}", server.error().text());
          return {};
        }
        // A failure is logged and the job still reports success, since the application is to start
        // without the link as well.
        if (auto port = (*server)->ensure_listener(); !port) {
          NUVRA_LOG_WARN(kServerTarget, "[NuvraLinkV2] listener did not start: {}",
                         port.error().text());
        }
        return {};
      },
      [](Status) {});
}

}  // namespace nuvra::commands::nuvra_link
