// The callback tasks on the runtime's event loop; the work after the accept (the request, the
// registry, the token exchange) runs on the blocking pool.
#include "commands/connectors/oauth_callback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_sessions.h"
#include "storage/manager_audit_log.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime_asio.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

// Waits on a loopback port for the browser's return from an OAuth provider and turns that one
// request into a connected or failed account. spawn takes or binds a listener and posts begin to
// the task's strand, where an accept races a timer set to the session's expiry. An accepted socket
// moves to the blocking pool, where serve reads and parses the request, runs the caller's steps,
// answers with a page and emits an event. The runtime state maps a key to its current task; finish
// removes the task from it. abort can come from another thread, so it sets an atomic flag and
// leaves closing to the strand.
constexpr std::string_view kLogTarget = "nuvra::commands::connectors";
// How long an accepted connection may take to send its request.
constexpr int kRequestReadMillis = 30'000;

}  // namespace

const OAuthCallbackEndpoint kFeishuCallback{"Feishu", "/connections/feishu/oauth/callback", 1456,
                                            "NUVRA_OAUTH_CALLBACK_PORT_FEISHU"};
const OAuthCallbackEndpoint kGoogleCallback{"Google", "/connections/google/oauth/callback", 1457,
                                            "NUVRA_OAUTH_CALLBACK_PORT_GOOGLE"};
const OAuthCallbackEndpoint kProviderPoolCallback{"Provider",
                                                  "/connections/provider-pool/oauth/callback", 1460,
                                                  "NUVRA_OAUTH_CALLBACK_PORT_PROVIDER_POOL"};

// The environment value wins if, once trimmed, it is a decimal from 1 to 65535; otherwise the
// endpoint's own port is used. For Google, 1500 gives 1500, while 0, 70000 or abc give 1457. It is
// read anew on each call, so the bound port and the redirect URI agree only while the variable
// stays unchanged.
std::uint16_t callback_port(const OAuthCallbackEndpoint& endpoint) {
  if (const char* raw = std::getenv(std::string(endpoint.port_env).c_str())) {
    if (std::optional<std::uint32_t> port = parse_decimal_u32(trim(raw));
        port && *port > 0 && *port <= 65535) {
      return static_cast<std::uint16_t>(*port);
    }
  }
  return endpoint.port;
}

std::string callback_bind_address(const OAuthCallbackEndpoint& endpoint) {
  return fmt::format("127.0.0.1:{}", callback_port(endpoint));
}

std::string default_redirect_uri(const OAuthCallbackEndpoint& endpoint) {
  return fmt::format("http://{}:{}{}", endpoint.redirect_host, callback_port(endpoint),
                     endpoint.path);
}

// OAuth requires the token exchange to repeat the redirect URI of the authorization request, so
// the one kept in the session wins over one rebuilt from the current port. A missing context, a
// non-object or a non-string value falls back to the default.
std::string session_redirect_uri(const auth::ConnectionPendingOAuthSession& session,
                                 const OAuthCallbackEndpoint& endpoint) {
  if (session.context && session.context->is_object()) {
    if (const bj::value* v = session.context->as_object().if_contains("redirectUri");
        v && v->is_string()) {
      return std::string(v->as_string());
    }
  }
  return default_redirect_uri(endpoint);
}

// An expiry that cannot be parsed gives a wait of 300 seconds. One that has passed is raised to 1,
// so -20 becomes 1 and the session still goes through the normal time-out path.
std::int64_t oauth_callback_wait_seconds(const auth::ConnectionPendingOAuthSession& session) {
  auto expires = parse_rfc3339(session.expires_at);
  if (!expires) return 300;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expires - now()).count();
  return std::max<std::int64_t>(seconds, 1);
}

// lock() gives null when no shared_ptr owns the app. Then only the raw pointer is left, and the
// app has to outlive this reference.
AppRef::AppRef(invoke::AppHandle& app) : owned_(app.weak_from_this().lock()), raw_(&app) {}

// A failed emit is logged and not passed on, so callers carry on with their remaining steps.
void emit_connection_auth_updated(invoke::AppHandle& app, std::string_view instance_id,
                                  std::string_view lifecycle_state, std::string_view message) {
  const bj::object payload{
      {"instanceId", instance_id}, {"lifecycleState", lifecycle_state}, {"message", message}};
  if (Status sent = app.emit("connection-auth-updated", json::write(payload)); !sent) {
    NUVRA_LOG_WARN(kLogTarget, "[connection-auth] emit connection-auth-updated failed for {}: {}",
                   instance_id, sent.error());
  }
}

// The entry is taken out under the lock and the task aborted after it is released. finish reaches
// remove_own, which needs the same mutex, so task code is kept out of the locked part. An unknown
// key is a no-op.
void ConnectionOAuthRuntimeState::cancel(const std::string& key) {
  std::shared_ptr<OAuthCallbackTask> old;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(key);
    if (found == tasks_.end()) return;
    old = std::move(found->second);
    tasks_.erase(found);
  }
  old->abort();
}

// Puts the task under its key and aborts the one it replaces, again outside the lock. The caller
// tracks a task after spawning it, so the task may already have ended by then.
void ConnectionOAuthRuntimeState::track(const std::string& key,
                                        std::shared_ptr<OAuthCallbackTask> task) {
  std::shared_ptr<OAuthCallbackTask> displaced;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<OAuthCallbackTask>& slot = tasks_[key];
    displaced = std::move(slot);
    // A task that ended before it was tracked leaves nothing behind.
    if (!task->finished()) slot = std::move(task);
    // operator[] has created an entry even if nothing was stored. It must not stay empty, because
    // cancel calls abort through the pointer it finds.
    if (!slot) tasks_.erase(key);
  }
  if (displaced) displaced->abort();
}

// The pointer is compared because a replaced task may finish late, when its key already belongs to
// a successor that must stay tracked.
void ConnectionOAuthRuntimeState::remove_own(const std::string& key,
                                             const OAuthCallbackTask* task) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(key);
  if (found != tasks_.end() && found->second.get() == task) tasks_.erase(found);
}

std::shared_ptr<OAuthCallbackTask> ConnectionOAuthRuntimeState::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(key);
  return found == tasks_.end() ? nullptr : found->second;
}

struct BoundCallbackListener::Impl {
  tcp::acceptor acceptor;
  explicit Impl(asio::io_context& io) : acceptor(io) {}
};

// Defaulted here rather than in the header because destroying or moving the held Impl needs its
// full definition. A default-constructed listener has no Impl, which spawn checks for.
BoundCallbackListener::BoundCallbackListener() = default;
BoundCallbackListener::~BoundCallbackListener() = default;
BoundCallbackListener::BoundCallbackListener(BoundCallbackListener&&) noexcept = default;
BoundCallbackListener& BoundCallbackListener::operator=(BoundCallbackListener&&) noexcept = default;

namespace {

// Address reuse lets the next attempt bind at once after a listener closed.
Status bind_acceptor(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // Close-on-exec from the start: a program the desktop starts meanwhile must not inherit the
  // listener and keep the port taken after the attempt ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
  // Once assign succeeds the acceptor owns the descriptor; if it fails, the descriptor has to be
  // closed by hand. Each later step runs only while ec is clear, so the first error is the one
  // reported, and the acceptor ends up closed.
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  // Address reuse has an effect only if it is set before bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  return ok();
}

}  // namespace

// This acceptor runs on the plain runtime context, not on a task's strand. That is why spawn moves
// its descriptor into the task's own acceptor instead of using this one.
Result<BoundCallbackListener> BoundCallbackListener::bind(std::uint16_t port) {
  BoundCallbackListener listener;
  listener.impl_ = std::make_unique<Impl>(runtime::asio_context());
  NUVRA_TRY(bind_acceptor(listener.impl_->acceptor, port));
  return listener;
}

CallbackPolicy connection_callback_policy(const OAuthCallbackEndpoint& endpoint) {
  // The word is copied into a string that the lambdas hold by value, since they run long after
  // this call, when the endpoint's view might no longer be valid.
  const std::string word(endpoint.word);
  CallbackPolicy policy;
  policy.bind_failed = [word](std::string_view address, std::string_view error) {
    return fmt::format("{} OAuth callback 端口绑定失败({}): {}", word, address, error);
  };
  policy.accept_failed = [word](std::string_view error) {
    return fmt::format("接收 {} OAuth callback 失败: {}", word, error);
  };
  policy.timed_out = fmt::format("{} OAuth callback waiting timed out", word);
  return policy;
}

// Differs from the connection policy in two flags besides its wording. A time-out is recorded as a
// failure and emitted as an error instead of sweeping sessions, and a request that cannot be read
// closes the socket without a page.
CallbackPolicy unanswered_callback_policy(std::string_view word) {
  const std::string w(word);
  CallbackPolicy policy;
  policy.bind_failed = [w](std::string_view address, std::string_view error) {
    return fmt::format("{} OAuth callback port is unavailable ({}): {}", w, address, error);
  };
  policy.accept_failed = [w](std::string_view error) {
    return fmt::format("{} OAuth callback failed: {}", w, error);
  };
  policy.timed_out = fmt::format("{} OAuth callback waiting timed out", w);
  policy.sweep_on_timeout = false;
  policy.answer_read_failure = false;
  return policy;
}

// Without a generation, serve still shows the failure page and emits the error but records
// nothing.
CallbackOutcome callback_failure(std::string_view status_line, std::string message,
                                 std::optional<std::uint64_t> record_generation) {
  CallbackOutcome outcome;
  outcome.status_line = std::string(status_line);
  outcome.message = std::move(message);
  outcome.record_generation = record_generation;
  return outcome;
}

// Handlers hold a raw `this` together with `self`; the shared pointer to the task is what keeps
// this object alive until the last of them has run. The strand is declared before the acceptor and
// timer because both are built from it.
struct OAuthCallbackTask::Impl {
  CallbackTaskSpec spec;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> listening{false};
  // On the strand only.
  bool accepted = false;
  bool timed_out = false;

  Impl(CallbackTaskSpec s, asio::io_context& io)
      : spec(std::move(s)), strand(asio::make_strand(io)), acceptor(strand), timer(strand) {}

  std::uint64_t captured() const { return spec.session.generation; }

  // A hook in the policy replaces the default completely; it does not run in addition to it.
  // record_failure and sweep_expired follow the same rule.
  void emit(std::string_view state, std::string_view message) {
    if (spec.policy.emit) {
      spec.policy.emit(state, message);
    } else {
      emit_connection_auth_updated(spec.app.get(), spec.instance_id, state, message);
    }
  }
  void record_failure(std::uint64_t generation, std::string_view message) {
    if (spec.policy.record_failure) {
      spec.policy.record_failure(generation, message);
    } else {
      (void)auth::record_connection_oauth_failure(auth::resolve_connection_auth_registry_path(),
                                                  spec.instance_id, generation, message);
    }
  }
  void sweep_expired() {
    if (spec.policy.sweep_expired) {
      spec.policy.sweep_expired();
    } else {
      (void)auth::expire_pending_oauth_sessions(auth::resolve_connection_auth_registry_path());
    }
  }

  // The flag must be set before the removal. If track gets the mutex first, remove_own then erases
  // the entry; if remove_own gets it first, track sees the flag and stores nothing. Reversed, an
  // ended task could stay in the map.
  void finish(const OAuthCallbackTask* self) {
    finished = true;
    if (auto runtime = spec.runtime.lock()) runtime->remove_own(spec.key, self);
  }

  // A failure before or without an answer: recorded under the captured generation.
  void report_unanswered(const std::shared_ptr<OAuthCallbackTask>& self, std::string message,
                         bool record) {
    // Runs on the blocking pool because recording writes to the registry, which would hold up the
    // event loop. The failure is recorded before the event goes out, so whoever reacts to the
    // event finds it already there.
    run_blocking(
        "oauth_callback",
        [this, self, message = std::move(message), record] {
          if (record) record_failure(captured(), message);
          emit("error", message);
          finish(self.get());
        },
        [](Status) {});
  }

  void on_timeout(const std::shared_ptr<OAuthCallbackTask>& self) {
    // Set before the acceptor is closed: closing completes the pending accept with an error, and
    // on_accept must see this flag and return, or the time-out would be reported a second time as
    // an accept failure.
    timed_out = true;
    listening = false;
    boost::system::error_code ec;
    acceptor.close(ec);
    if (!spec.policy.sweep_on_timeout) {
      report_unanswered(self, spec.policy.timed_out, true);
      return;
    }
    run_blocking(
        "oauth_callback", [this, self] { expire_and_finish(self); }, [](Status) {});
  }

  // The wait ended without a request: the session expiry and the time-out event.
  void expire_and_finish(const std::shared_ptr<OAuthCallbackTask>& self) {
    // An abort silences the sweep and the event only under a quiet policy. finish runs either way,
    // so the task still leaves the map.
    if (!aborted || !spec.policy.quiet_after_abort) {
      sweep_expired();
      emit("token_expired", spec.policy.timed_out);
    }
    finish(self.get());
  }

  void begin(const std::shared_ptr<OAuthCallbackTask>& self) {
    if (aborted) {
      finish(self.get());
      return;
    }
    // The acceptor is already open when spawn handed over a listener. Otherwise this is the second
    // attempt to bind, and its error is the one reported.
    if (!acceptor.is_open()) {
      const std::uint16_t port = callback_port(spec.endpoint);
      if (Status bound = bind_acceptor(acceptor, port); !bound) {
        report_unanswered(
            self,
            spec.policy.bind_failed(callback_bind_address(spec.endpoint), bound.error().text()),
            true);
        return;
      }
    }
    timer.expires_after(std::chrono::seconds(oauth_callback_wait_seconds(spec.session)));
    timer.async_wait([this, self](boost::system::error_code ec) {
      // Cancelling cannot call back a timer handler that is already queued, so ec alone is not
      // enough. The flags stop such a late handler from treating an accepted or aborted attempt as
      // timed out.
      if (ec || accepted || aborted || timed_out) return;
      on_timeout(self);
    });
    acceptor.async_accept([this, self](boost::system::error_code ec, tcp::socket socket) {
      listening = false;
      on_accept(self, ec, std::move(socket));
    });
    listening = true;
  }

  void on_accept(const std::shared_ptr<OAuthCallbackTask>& self, boost::system::error_code ec,
                 tcp::socket socket) {
    if (timed_out) return;
    accepted = true;
    timer.cancel();
    // abort closes the acceptor, which arrives here as an error. Checking the flag before ec ends
    // the task without reporting an accept failure.
    if (aborted) {
      finish(self.get());
      return;
    }
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      report_unanswered(self, spec.policy.accept_failed(ec.message()), true);
      return;
    }
    // One connection only: nothing else is served.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // A socket cannot be copied, so it is held by a shared pointer. That keeps the job copyable
    // and the connection open until serve has run.
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    run_blocking(
        "oauth_callback", [this, self, shared_socket] { serve(self, *shared_socket); },
        [](Status) {});
  }

  // Waits in slices of at most one second and checks the deadline before each: with 2500 ms left
  // it polls for up to 1000, 1000 and then about 500. A result of 0 means the peer closed its
  // side. recv does not block, so a false wake-up just loops again.
  static Result<std::size_t> read_some(int fd, char* buffer, std::size_t size,
                                       std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // serve recognises a time-out by this exact text, so the two strings have to change
      // together.
      if (left <= 0) return fail("request read timed out");
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR)
        return fail(std::error_code(errno, std::system_category()).message());
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) return fail(std::error_code(errno, std::system_category()).message());
      return static_cast<std::size_t>(n);
    }
  }

  static Status write_all(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bytes.empty()) {
      if (std::chrono::steady_clock::now() > deadline) return fail("write timed out");
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
      // end the whole process. send may take part of the bytes, and the loop goes on with the
      // rest.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) return fail(std::error_code(errno, std::system_category()).message());
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  // A failed write is only logged, since the outcome is already decided and a closed browser tab
  // must not change it. The shutdown then tells the browser that the page is complete.
  void answer(tcp::socket& socket, std::string_view status_line, std::string_view page) {
    const int fd = socket.native_handle();
    if (Status written = write_all(fd, oauth_callback_response(status_line, page)); !written) {
      NUVRA_LOG_DEBUG(kLogTarget, "写入 OAuth callback HTTP 响应失败: {}", written.error());
    }
    ::shutdown(fd, SHUT_WR);
  }

  void serve(const std::shared_ptr<OAuthCallbackTask>& self, tcp::socket& socket) {
    const int fd = socket.native_handle();
    // With 90 seconds left in the session, the limit is 90,000 ms if the policy reads until
    // expiry, else the fixed 30,000 ms. It covers the request as a whole, not a single read.
    const auto deadline =
        std::chrono::steady_clock::now() +
        (spec.policy.read_until_session_expiry
             ? std::chrono::milliseconds(oauth_callback_wait_seconds(spec.session) * 1000)
             : std::chrono::milliseconds(kRequestReadMillis));
    bool read_timed_out = false;
    Result<std::string> request = read_oauth_callback_request([&](char* buffer, std::size_t size) {
      Result<std::size_t> n = read_some(fd, buffer, size, deadline);
      if (!n && n.error().text() == "request read timed out") read_timed_out = true;
      return n;
    });
    CallbackOutcome outcome;
    if (aborted && spec.policy.quiet_after_abort) {
      // An aborted listener answers, reports and changes nothing.
      boost::system::error_code ignored;
      socket.close(ignored);
      finish(self.get());
      return;
    }
    // Under this policy a silent connection counts as an expired session, so it emits
    // token_expired through the same path as the timer rather than an error.
    if (!request && read_timed_out && spec.policy.read_until_session_expiry) {
      boost::system::error_code ignored;
      socket.close(ignored);
      expire_and_finish(self);
      return;
    }
    if (!request) {
      if (!spec.policy.answer_read_failure) {
        boost::system::error_code ignored;
        socket.close(ignored);
        report_unanswered(self, request.error().text(), true);
        return;
      }
      outcome = callback_failure(kStatusBadRequest, request.error().text(), captured());
    } else if (auto query = parse_oauth_callback_request(*request, spec.endpoint.path); !query) {
      outcome = callback_failure(kStatusBadRequest, query.error().text(), captured());
    } else {
      // An exception leaving this function would skip the answer, the event and finish, so a
      // standard exception from the steps becomes a server-error outcome.
      try {
        outcome = spec.steps(*query);
      } catch (const std::exception& e) {
        outcome = callback_failure(kStatusServerError,
                                   fmt::format("oauth_callback_failed: {}", e.what()), captured());
      }
    }
    // Checked a second time because an abort can arrive while the steps are running. Past this
    // point the page and the event go out.
    if (aborted && spec.policy.quiet_after_abort) {
      boost::system::error_code ignored;
      socket.close(ignored);
      finish(self.get());
      return;
    }
    if (outcome.connected) {
      answer(socket, kStatusOk, render_oauth_success_page(outcome.message, spec.policy.page_title));
      emit("connected", outcome.event_message);
      if (!outcome.audit_category.empty()) {
        storage::append_manager_audit_line(outcome.audit_category, outcome.audit_message);
      }
    } else {
      // The page goes first so the browser does not wait on the registry write. The record still
      // precedes the event, as in report_unanswered.
      answer(socket, outcome.status_line,
             render_oauth_failure_page(outcome.message, spec.policy.page_title));
      if (outcome.record_generation) record_failure(*outcome.record_generation, outcome.message);
      emit("error", outcome.message);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    finish(self.get());
  }
};

OAuthCallbackTask::OAuthCallbackTask(CallbackTaskSpec spec)
    : impl_(std::make_unique<Impl>(std::move(spec), runtime::asio_context())) {}

OAuthCallbackTask::~OAuthCallbackTask() = default;

std::shared_ptr<OAuthCallbackTask> OAuthCallbackTask::spawn(
    CallbackTaskSpec spec, std::optional<BoundCallbackListener> listener) {
  std::shared_ptr<OAuthCallbackTask> task(new OAuthCallbackTask(std::move(spec)));
  // The port is listening before the start answers, so a browser sent to the provider at once
  // cannot come back to a port nobody holds yet; a port that cannot be bound here is tried
  // again, and reported, by the task itself.
  if (!listener || !listener->impl_) {
    if (auto bound = BoundCallbackListener::bind(callback_port(task->impl_->spec.endpoint))) {
      listener = std::move(*bound);
    }
  }
  if (listener && listener->impl_) {
    boost::system::error_code ec;
    tcp::acceptor& bound = listener->impl_->acceptor;
    // Moves the descriptor from the listener's acceptor to the one bound to the strand. A browser
    // arriving before begin runs waits in the listen backlog. If the transfer fails, the acceptor
    // stays closed and begin binds again.
    task->impl_->acceptor.assign(tcp::v4(), bound.release(ec), ec);
  }
  asio::post(task->impl_->strand, [task] { task->impl_->begin(task); });
  return task;
}

// The flag is visible at once, while the closing waits for the strand because asio objects must
// not be used from two threads at the same time. aborted() can thus be true well before
// finished(). A connection already taken over by serve is not cut off; serve looks at the flag
// itself when the policy is quiet.
void OAuthCallbackTask::abort() {
  impl_->aborted = true;
  asio::post(impl_->strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->impl_->acceptor.close(ec);
    self->impl_->timer.cancel();
  });
}

bool OAuthCallbackTask::aborted() const { return impl_->aborted; }
bool OAuthCallbackTask::finished() const { return impl_->finished; }
bool OAuthCallbackTask::listening() const { return impl_->listening; }

Status commit_connection_oauth(const auth::ConnectionAuthRegistryLocation& location,
                               std::string_view instance_id, std::string_view connector_id,
                               std::uint64_t generation, const oauth::OAuthTokenGrant& grant,
                               const std::map<std::string, std::string>& metadata) {
  // The secret is stored before the registry commit because the commit needs its reference. If
  // storing fails, the function returns here with nothing to undo.
  NUVRA_TRY_LET(auth::ConnectionSecretRef ref,
                auth::store_connection_secret(instance_id, generation, grant.secret));
  auth::ConnectResult result = oauth::grant_facts(grant);
  result.secret_ref = ref;
  result.connection_config = metadata;
  // A refresh token that is present but blank counts as none, so the connection is not marked as
  // refreshable.
  result.refresh_available = grant.secret.refresh_token && !is_blank(*grant.secret.refresh_token);
  auto committed = auth::commit_connection_connect_result(location, instance_id, connector_id,
                                                          "oauth", generation, result);
  // A rejected commit would leave a secret that this connection attempt no longer needs, so it is
  // deleted. The result of the deletion is ignored so that the caller gets the commit's own error.
  if (!committed) {
    (void)auth::delete_connection_secret(ref);
    return std::unexpected(committed.error());
  }
  return ok();
}

}  // namespace nuvra::commands::connectors
