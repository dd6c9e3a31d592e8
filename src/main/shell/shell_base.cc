// The shared half of the shells: invoke replies, the state registry, the main-thread queue,
// dispatch through the access check, event delivery, and the builder.
#include "main/shell/shell_base.h"

#include <future>
#include <utility>

#include <boost/json/value.hpp>

#include "main/assets/asset_resolver.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::shell {
namespace {

// Carries calls, tasks and events between the program's threads and the shell's main thread.
// invoke() packs a call and its reply into a TaskQueue task, which dispatch() later takes through
// the access check to the handler. Copies of a reply share one state, which passes on at most one
// answer and rejects the call when the last copy goes unanswered. Closing the queue drops the
// waiting tasks and so rejects their calls. ShellBuilder gathers the options; build() picks the
// shell, then registers states, creates windows and runs the setup hook, in that order.
constexpr std::string_view kLogTarget = "nuvra::shell";

}  // namespace

// ---- InvokeReply

struct InvokeReply::State {
  std::string command;
  Sender sender;
  RawSender raw_sender;
  // Set through exchange(), so when copies of the reply answer from several threads at once, just
  // one of them gets through.
  std::atomic<bool> replied{false};

  void send(bool ok, std::string json) {
    if (replied.exchange(true)) return;
    // Keeps the answer valid JSON: resolving with an empty string arrives as `null`.
    if (json.empty()) json = "null";
    if (sender) sender(ok, std::move(json));
  }

  // Runs when the last copy of the reply is gone, wherever it was held: in a handler, a worker
  // thread or a dropped task.
  ~State() {
    if (!replied.load()) {
      send(false, json::string_text(fmt::format("command `{}` ended without a reply", command)));
    }
  }
};

InvokeReply::InvokeReply(std::string command, Sender sender, RawSender raw_sender)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sender = std::move(sender);
  state_->raw_sender = std::move(raw_sender);
}

void InvokeReply::resolve_raw(std::string bytes) const {
  if (!state_) return;
  // Without a raw sender the bytes travel as a JSON array of numbers: 00 ff 22 becomes [0,255,34].
  // The cast to unsigned char keeps ff at 255 where char is signed.
  if (!state_->raw_sender) {
    std::string array = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) array += ',';
      array += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    array += ']';
    state_->send(true, std::move(array));
    return;
  }
  // The same flag send() uses, so a raw and a JSON answer exclude each other and the destructor
  // stays quiet afterwards.
  if (state_->replied.exchange(true)) return;
  state_->raw_sender(std::move(bytes));
}

void InvokeReply::operator()(bool ok, std::string json) const {
  if (state_) state_->send(ok, std::move(json));
}

void InvokeReply::reject_text(std::string_view text) const { reject(json::string_text(text)); }

// A reply without state counts as answered, since there is nobody left to tell.
bool InvokeReply::replied() const { return !state_ || state_->replied.load(); }

// ---- TaskQueue

bool TaskQueue::post(std::function<void()> task) {
  // Woken under the lock: once the main thread has run the task it may end the shell and
  // destroy the queue, so nothing of it is touched after the lock is let go.
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // The wake callback fires just on the change from empty to non-empty. drain() takes the whole
  // queue at once, so one wake covers all tasks added before it.
  const bool was_empty = tasks_.empty();
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  if (was_empty && wake_) wake_();
  return true;
}

void TaskQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Taking the tasks out in one swap lets them run without the lock, so a task may post again.
    // What it posts lands in the emptied queue, triggers a new wake and waits for the next
    // drain().
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    // Caught per task, so one that throws does not keep the rest of the batch from running.
    try {
      task();
    } catch (const std::exception& e) {
      NUVRA_LOG_ERROR(kLogTarget, "main-thread task failed: {}", e.what());
    } catch (...) {
      NUVRA_LOG_ERROR(kLogTarget, "main-thread task failed");
    }
  }
}

void TaskQueue::wait() {
  std::unique_lock lock(mutex_);
  // The stop flag is not cleared here, so a stop requested before the wait began still ends it at
  // once.
  cv_.wait(lock, [&] { return !tasks_.empty() || stop_waiting_ || closed_; });
}

void TaskQueue::stop_waiting() {
  {
    std::lock_guard lock(mutex_);
    stop_waiting_ = true;
  }
  cv_.notify_all();
}

void TaskQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the queue: a concurrent post() either lands among the
    // dropped tasks or is refused.
    closed_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  // Dropped outside the lock: a dropped invocation rejects its call as it goes.
  dropped.clear();
}

bool TaskQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- helpers

Error unknown_window(std::string_view label) {
  return Error(fmt::format("the shell has no window `{}`", label));
}

Status check_event(std::string_view event, std::string_view payload_json) {
  if (event.empty()) return fail("an event needs a name");
  // Parsed just to validate; the result is thrown away. An empty payload counts as `null`.
  auto parsed = json::parse(payload_json.empty() ? std::string_view("null") : payload_json);
  if (!parsed) return fail("invalid payload for event `{}`: {}", event, parsed.error());
  return ok();
}

// ---- ShellBase

ShellBase::ShellBase(ShellBuilder::Options options)
    : options_(std::move(options)), queue_(std::make_shared<TaskQueue>()) {}

ShellBase::~ShellBase() { queue_->close(); }

Status ShellBase::run_setup() {
  if (!options_.setup) return ok();
  try {
    return options_.setup(*this);
  } catch (const std::exception& e) {
    return fail("setup hook failed: {}", e.what());
  } catch (...) {
    return fail("setup hook failed");
  }
}

void ShellBase::invoke(InvokeRequest request, InvokeReply reply) {
  // The lambda is not mutable, but through the shared pointer it can still move the request out.
  // The reply is copied rather than moved, so it remains usable below when the post is refused.
  auto posted = std::make_shared<std::pair<InvokeRequest, InvokeReply>>(std::move(request), reply);
  if (!queue_->post([this, posted] { dispatch(std::move(posted->first), posted->second); })) {
    reply.reject_text(kNotRunningText);
  }
}

void ShellBase::dispatch(InvokeRequest request, InvokeReply reply) {
  if (options_.access_check) {
    // An access check that throws counts as a refusal, so the handler is not reached.
    Status allowed = [&]() -> Status {
      try {
        return options_.access_check(request.window_label, request.command);
      } catch (...) {
        return fail("access check failed for command `{}`", request.command);
      }
    }();
    if (!allowed) {
      NUVRA_LOG_DEBUG(kLogTarget, "call of `{}` from window `{}` refused: {}", request.command,
                      request.window_label, allowed.error());
      reply.reject_text(allowed.error().text());
      return;
    }
  }
  if (!options_.invoke_handler) {
    reply.reject_text(fmt::format("no invoke handler for command `{}`", request.command));
    return;
  }
  // Copied because the request is moved into the handler, and the catch blocks still need the
  // name.
  std::string command = request.command;
  try {
    // The handler gets a copy of the reply. If it answers and then throws, the rejections below
    // have no effect, since the first answer stands.
    options_.invoke_handler(std::move(request), reply);
  } catch (const std::exception& e) {
    reply.reject_text(fmt::format("command `{}` failed: {}", command, e.what()));
  } catch (...) {
    reply.reject_text(fmt::format("command `{}` failed", command));
  }
}

bool ShellBase::run_on_main_thread(std::function<void()> task) {
  return queue_->post(std::move(task));
}

void ShellBase::quit(int exit_code) {
  // The first quit decides the code.
  if (quit_requested_.exchange(true)) return;
  // Stored before stop_loop(), so that the loop it wakes finds the code in place.
  exit_code_ = exit_code;
  stop_loop();
}

bool ShellBase::close_prevented(std::string_view label) {
  WindowEvent event;
  event.label = std::string(label);
  event.kind = WindowEventKind::kCloseRequested;
  // The handler works on this very event object, so its verdict can be read back from it
  // afterwards.
  deliver_window_event(event);
  return event.close_prevented;
}

void ShellBase::deliver_window_event(WindowEvent& event) {
  if (muted_ || !options_.window_event_handler) return;
  try {
    options_.window_event_handler(*this, event);
  } catch (...) {
    NUVRA_LOG_ERROR(kLogTarget, "window event handler failed for window `{}`", event.label);
  }
}

void ShellBase::window_destroyed(std::string_view label, bool last) {
  WindowEvent event;
  event.label = std::string(label);
  event.kind = WindowEventKind::kDestroyed;
  deliver_window_event(event);
  // Checked again because a muted delivery returns silently: windows going away during teardown
  // must not ask for an exit or quit.
  if (!last || muted_) return;
  RunEvent exit_requested;
  exit_requested.kind = RunEventKind::kExitRequested;
  deliver_run_event(exit_requested);
  if (!exit_requested.exit_prevented) quit(0);
}

void ShellBase::deliver_run_event(RunEvent& event) {
  if (muted_ || !options_.run_event_handler) return;
  try {
    options_.run_event_handler(*this, event);
  } catch (...) {
    NUVRA_LOG_ERROR(kLogTarget, "run event handler failed");
  }
}

bool ShellBase::begin_run() { return !ran_.exchange(true); }

Status ShellBase::call_on_main(std::function<Status()> fn) {
  // Posting from the main thread and then waiting would block the one thread that could run the
  // task.
  if (on_main_thread()) return fn();
  // Shared because a promise cannot be copied, while the callable held by std::function must be.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  bool posted = queue_->post([fn = std::move(fn), promise]() mutable { promise->set_value(fn()); });
  if (!posted) return fail(std::string(kNotRunningText));
  // Leaves the queued task as the promise's only owner. If the task is dropped unrun, the promise
  // breaks and get() throws; with this reference kept, it would wait forever.
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    // Dropped unrun when the loop ended.
    return fail(std::string(kNotRunningText));
  }
}

std::vector<std::string> ShellBase::launch_urls() const {
  // The system launches the program with the link as an argument; its scheme is compared
  // without regard to case, as URL schemes are.
  std::vector<std::string> out;
  if (options_.config.link_scheme.empty()) return out;
  const std::string prefix = ascii_lowercase(options_.config.link_scheme) + ":";
  for (std::size_t i = 1; i < options_.launch_args.size(); ++i) {
    const std::string& arg = options_.launch_args[i];
    if (arg.size() > prefix.size() && ascii_lowercase(arg.substr(0, prefix.size())) == prefix) {
      out.push_back(arg);
    }
  }
  return out;
}

void ShellBase::on_open_url(std::function<void(std::string url)> handler) {
  std::lock_guard lock(open_url_mutex_);
  open_url_handler_ = std::move(handler);
}

void ShellBase::deliver_open_url(std::string url) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(open_url_mutex_);
    handler = open_url_handler_;
  }
  // Called on a copy, outside the lock, so the handler may itself call on_open_url(). With no
  // handler set, the link is dropped.
  if (handler) handler(std::move(url));
}

Result<assets::AssetResponse> ShellBase::resolve_asset(std::string_view request_path) const {
  if (!options_.resolver) return fail("no assets to serve");
  return options_.resolver->resolve(request_path);
}

// ---- ShellBuilder

ShellBuilder::ShellBuilder() : options_(std::make_unique<Options>()) {}
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

ShellBuilder& ShellBuilder::config(ShellConfig config) {
  // As in the other setters, this replaces any earlier value and writes into options_, which
  // build() releases, so set everything before building.
  options_->config = std::move(config);
  return *this;
}
ShellBuilder& ShellBuilder::assets(std::shared_ptr<const assets::AssetResolver> resolver) {
  options_->resolver = std::move(resolver);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  options_->setup = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  options_->invoke_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::access_check(AccessCheck check) {
  options_->access_check = std::move(check);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  options_->window_event_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_run_event(RunEventHandler handler) {
  options_->run_event_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::event_sink(EventSink sink) {
  options_->event_sink = std::move(sink);
  return *this;
}
ShellBuilder& ShellBuilder::autostart(AutostartConfig config) {
  options_->autostart = std::move(config);
  return *this;
}
ShellBuilder& ShellBuilder::launch_args(std::vector<std::string> args) {
  options_->launch_args = std::move(args);
  return *this;
}
ShellBuilder& ShellBuilder::kind(ShellKind kind) {
  options_->kind = kind;
  return *this;
}

Result<std::unique_ptr<Shell>> ShellBuilder::build() {
  if (!options_) return fail("the shell builder was already used");
  Options options = std::move(*options_);
  // Marks the builder as used even if the build fails further down; a second build() gets the
  // error above.
  options_.reset();

  // Copied now, because the options are moved into whichever shell gets made.
  std::vector<WindowConfig> windows = options.config.windows;
  std::unique_ptr<ShellBase> shell;
  if (options.kind != ShellKind::kHeadless && has_display()) {
    NUVRA_TRY(check_scheme(options.config.scheme));
    // A failure leaves `options` untouched, which is what allows the head-less shell below to be
    // made from them.
    Result<std::unique_ptr<ShellBase>> windowed = make_gtk_shell(options);
    if (windowed) {
      shell = std::move(*windowed);
    } else if (options.kind == ShellKind::kWindowed) {
      return fail(windowed.error().with_prefix("cannot open a display for the windowed shell: "));
    } else {
      NUVRA_LOG_WARN(kLogTarget, "no window can be shown, running head-less: {}", windowed.error());
    }
  } else if (options.kind == ShellKind::kWindowed) {
    return fail("cannot open a display for the windowed shell");
  }
  if (!shell) shell = make_headless_shell(std::move(options));
  // Registered before the windows and the setup hook, so handlers and the hook already find their
  // states.
  for (auto& [type, state] : states_) shell->states().manage_erased(type, std::move(state));
  states_.clear();
  for (const WindowConfig& window : windows) {
    if (Status created = shell->create_window(window); !created) {
      return fail(created.error().with_prefix(
          fmt::format("cannot create the window `{}`: ", window.label)));
    }
  }
  // Runs last, with windows and states in place; its error makes the whole build fail.
  NUVRA_TRY(shell->run_setup());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace nuvra::shell
