// The session loop: one thread reads lines, owns the active prompt table and the session
// counter, and writes through the plain writer; prompt threads write through their own.
#include "runtime/nuvra_runtime/worker_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/line_reader.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/worker_mode.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Serves JSON-RPC lines from one loop thread and runs each prompt on a reusable thread. Each
// parsed line is first offered to the credential replies; then finished prompts are reaped, and
// only then is the line dispatched. A prompt reports back through a shared PromptOutcome and
// RunCancellation, while the prompt table and kept threads belong to the loop thread and need no
// lock. When the loop ends, credential requests are closed before the remaining prompts are
// cancelled and joined.
constexpr std::string_view kPromptWorkerPanicked = "Nuvra Runtime prompt worker panicked";

// finished is atomic because the loop polls it while the run may still be going. The other two are
// plain fields: they are read only after PromptThread::join, whose mutex makes the run's writes
// visible.
struct PromptOutcome {
  std::atomic<bool> finished{false};
  bool panicked = false;
  Status status = ok();
};

// An operating-system thread that runs one prompt at a time. Once a run has ended and been
// joined, the loop keeps the thread for a later prompt: starting a thread costs more than a
// whole echo answer. The run's thread-local slots are put back by the run itself.
class PromptThread {
 public:
  PromptThread() : thread_([this] { serve(); }) {}
  // A run already handed over is completed first, since serve looks at busy_ before it gives way
  // to stopping_. Destruction can therefore block for as long as that run lasts.
  ~PromptThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PromptThread(const PromptThread&) = delete;
  PromptThread& operator=(const PromptThread&) = delete;

  // The previous run must have been joined, or run_ would be overwritten. busy_ is set here and
  // not in serve, so a join right after start waits even if the thread has not woken yet.
  void start(std::function<void()> run) {
    {
      std::lock_guard lock(mutex_);
      run_ = std::move(run);
      busy_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the run handed by `start` to end.
  void join() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return busy_ || stopping_; });
      // Awake without a run means stopping_ was set.
      if (!busy_) return;
      // The run is moved out and the lock released, so the mutex is not held while a prompt
      // executes.
      std::function<void()> run = std::move(run_);
      lock.unlock();
      // An exception leaving the run would end the process; the loop's run catches its own.
      run();
      // The run's captures (its params, its writer's sink) go before it counts as ended.
      run = nullptr;
      lock.lock();
      busy_ = false;
      // The same condition variable wakes both a joiner and the destructor's side, hence
      // notify_all.
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> run_;
  bool busy_ = false;
  bool stopping_ = false;
  // Declared last, so the mutex, condition variable and flags exist before the thread starts using
  // them, as members are built in declaration order.
  std::thread thread_;
};

struct ActivePrompt {
  std::string run_id;
  std::optional<bj::value> request_id;
  std::unique_ptr<PromptThread> thread;
  RunCancellation cancellation;
  std::shared_ptr<PromptOutcome> outcome;
};

// Waits for the run, then decides whether its end counts as an error of the worker. A panic always
// does. An error status counts only if no stop was requested: a cancelled prompt whose own write
// was refused ends with an error, yet yields ok here.
Status join_prompt_worker(ActivePrompt& prompt) {
  if (prompt.thread) prompt.thread->join();
  if (prompt.outcome->panicked) return fail(std::string(kPromptWorkerPanicked));
  if (!prompt.outcome->status && !prompt.cancellation.is_stop_requested()) {
    return prompt.outcome->status;
  }
  return ok();
}

bj::value initialize_result() {
  bj::object caps;
  caps["streaming"] = true;
  caps["sessionManagement"] = true;
  bj::object info;
  info["name"] = "nuvra-runtime";
  info["version"] = kRuntimeVersion;
  bj::object result;
  result["protocolVersion"] = 1;
  result["serverCapabilities"] = std::move(caps);
  result["serverInfo"] = std::move(info);
  return result;
}

bj::value session_new_result(const std::string& session_id) {
  bj::array modes;
  for (const auto& [id, name] :
       {std::pair{"default", "Default"}, std::pair{"read-only", "Read Only"},
        std::pair{"workspace-write", "Workspace Write"}, std::pair{"full-access", "Full Access"}}) {
    bj::object mode;
    mode["id"] = id;
    mode["name"] = name;
    modes.push_back(std::move(mode));
  }
  bj::object model;
  model["id"] = "nuvra-native-v0";
  model["name"] = "Nuvra Native v0";
  bj::object models;
  models["currentModelId"] = "nuvra-native-v0";
  models["availableModels"] = bj::array{std::move(model)};
  bj::object result;
  result["sessionId"] = session_id;
  result["modes"] = std::move(modes);
  result["configOptions"] = bj::array();
  result["models"] = std::move(models);
  return result;
}

// Presence decides between the two spellings, not type: {"sessionId":5,"session_id":"a"} gives an
// empty string, because the first key exists but is not a string.
std::string requested_session_id(const bj::value& params) {
  if (!params.is_object()) return {};
  const bj::object& obj = params.as_object();
  const bj::value* id = obj.if_contains("sessionId");
  if (id == nullptr) id = obj.if_contains("session_id");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

class SessionLoop {
 public:
  explicit SessionLoop(const ServeOptions& options) : options_(options), plain_(*options.output) {}

  // Returns ok at the end of input. A read error, a failed reap or a failed handler ends the loop
  // with that error.
  Status run() {
    LineReader reader(options_.input_fd);
    while (true) {
      NUVRA_TRY_LET(auto line, reader.next_line());
      if (!line) return ok();
      ParsedLine parsed = parse_line(*line);
      if (parsed.kind == LineKind::kBlank) continue;
      if (parsed.kind == LineKind::kInvalidJson) {
        options_.diagnostics("[nuvra-runtime] ignored invalid JSON-RPC line\n");
        continue;
      }
      // Comes before reaping, which may block in a join, so a credential reply is delivered
      // without that delay and is not taken for a request.
      if (route_managed_credential_reply(parsed.value)) continue;
      // Reaping first frees the session key and the slot for the very line about to be handled. If
      // a reaped prompt had failed, the loop ends here and this line is not dispatched.
      NUVRA_TRY(reap_finished());
      NUVRA_TRY(dispatch(split_message(parsed.value)));
    }
  }

  // After the loop: cancel everything left, then join every prompt; the first join error wins.
  Status shutdown() {
    // A prompt that already ended is not cancelled after the fact: an error it ended with
    // was not caused by a cancel and is reported.
    for (auto& [key, prompt] : active_) {
      // All cancels go out before the first join, so the prompts wind down side by side and not
      // one after another.
      if (!prompt.outcome->finished.load()) (void)prompt.cancellation.cancel();
    }
    Status first = ok();
    for (auto& [key, prompt] : active_) {
      Status joined = join(prompt);
      // Joining goes on after an error, since every run must end before the loop goes away.
      // "First" follows the order of the unordered table, not the time of failure.
      if (!joined && first) first = std::move(joined);
    }
    active_.clear();
    return first;
  }

 private:
  // Joins the prompt's run and keeps its thread for a later prompt.
  Status join(ActivePrompt& prompt) {
    Status joined = join_prompt_worker(prompt);
    // The thread is kept even after a failed or panicked run, because the run caught its exception
    // itself. One above the limit stays in the prompt and ends with it.
    if (prompt.thread && idle_.size() < kMaxActivePrompts) {
      idle_.push_back(std::move(prompt.thread));
    }
    return joined;
  }

  // Takes the thread kept most recently. With none kept, a new one is started, which can throw
  // std::system_error; handle_prompt deals with that.
  std::unique_ptr<PromptThread> take_thread() {
    if (idle_.empty()) return std::make_unique<PromptThread>();
    std::unique_ptr<PromptThread> thread = std::move(idle_.back());
    idle_.pop_back();
    return thread;
  }

  Status reap_finished() {
    // Keys are collected first, because erasing while iterating would invalidate the iterator in
    // use.
    std::vector<std::string> done;
    for (const auto& [key, prompt] : active_) {
      // An answered prompt counts as done even if its thread is still returning. Otherwise a
      // client that reads the answer and sends its next prompt at once could be told the session
      // is busy. The join below waits out the rest.
      if (prompt.outcome->finished.load() || prompt.cancellation.is_answered()) {
        done.push_back(key);
      }
    }
    for (const std::string& key : done) {
      // Taken out of the table before the join, so a prompt whose join fails is not joined again
      // by shutdown. Keys not reached yet stay in the table for shutdown.
      ActivePrompt prompt = std::move(active_.at(key));
      active_.erase(key);
      NUVRA_TRY(join(prompt));
    }
    return ok();
  }

  // Takes the message by value because handle_prompt moves its params into the run.
  Status dispatch(IncomingMessage message) {
    const std::string& method = message.method;
    if (method == "initialize") return handle_initialize(message);
    if (method == "session/new") return handle_new(message);
    if (method == "session/load") return handle_load(message);
    if (method == "session/prompt") return handle_prompt(message);
    if (method == "session/cancel") return handle_cancel(message);
    // The worker waits for no answer but the credential replies, routed before this; any other
    // answer (to its permission request, say) is dropped, as JSON-RPC never answers a response.
    if (!message.id || message.response) return ok();
    return write_rpc_error(plain_, message.id, -32601, fmt::format("Method not found: {}", method));
  }

  Status handle_initialize(const IncomingMessage& message) {
    if (options_.mode == ServeMode::kModel) {
      const TextModelConfig config = worker_text_model_config(process_env_lookup());
      if (!config.api_key_missing) {
        // Capturing by reference works because the thread is joined before config goes out of
        // scope. It also means that the initialize answer waits for the prewarm to end.
        std::thread prewarm([&] {
          // Caught inside the thread, since an exception leaving a thread function terminates the
          // process.
          try {
            options_.backends->prewarm(config);
          } catch (...) {
            // The outcome of the prewarm is discarded, a failed thread included.
          }
        });
        prewarm.join();
      }
    }
    return write_rpc_result(plain_, message.id, initialize_result());
  }

  Status handle_new(const IncomingMessage& message) {
    if (!has_run_envelope(message.params)) {
      return write_rpc_error(plain_, message.id, -32602,
                             "Nuvra Runtime requires _meta.nuvraRunEnvelope for session/new.");
    }
    // The counter stops at its maximum and does not wrap to 0. It keeps ids apart within one
    // millisecond: the first session ends in -1, the next in -2.
    if (session_counter_ < std::numeric_limits<std::uint64_t>::max()) ++session_counter_;
    const auto millis = static_cast<std::int64_t>(epoch_millis(now()));
    const std::string session_id = fmt::format("nuvra-native-{}-{}", millis, session_counter_);
    // The binding is written before the id is handed out, so a client does not receive a session
    // whose binding failed.
    if (auto written = write_query_engine_binding(session_id); !written) {
      return write_rpc_error(plain_, message.id, -32012, written.error().text());
    }
    return write_rpc_result(plain_, message.id, session_new_result(session_id));
  }

  // A missing or non-string id reaches the restore as an empty string; whatever error the restore
  // returns becomes the -32013 reply.
  Status handle_load(const IncomingMessage& message) {
    auto restored = restore_query_engine_binding(requested_session_id(message.params));
    if (!restored) return write_rpc_error(plain_, message.id, -32013, restored.error().text());
    return write_rpc_result(plain_, message.id, std::move(*restored));
  }

  // Checks everything before taking a thread, so a refused prompt costs none. On success nothing
  // is written here: the answer comes from the run, or from handle_cancel if a cancel gets in
  // first.
  Status handle_prompt(IncomingMessage& message) {
    if (!has_run_envelope(message.params)) {
      return write_rpc_error(plain_, message.id, -32602,
                             "Nuvra Runtime requires _meta.nuvraRunEnvelope for session/prompt.");
    }
    const std::string key = prompt_session_key(message.params);
    // Checked before the limit, so with 32 prompts active a repeat for a busy session gets this
    // message and not the one about the limit.
    if (active_.contains(key)) {
      return write_rpc_error(plain_, message.id, -32014,
                             "A prompt is already active for this session.");
    }
    if (active_.size() >= kMaxActivePrompts) {
      return write_rpc_error(plain_, message.id, -32014,
                             "Nuvra Runtime active session limit reached.");
    }
    ActivePrompt prompt;
    // Read before the params are moved into the run. handle_cancel compares against it, so a
    // prompt without a run id matches only a cancel for "unknown" or one that names no run as a
    // string.
    prompt.run_id =
        get_run_envelope(message.params).and_then(run_envelope_run_id).value_or("unknown");
    prompt.request_id = message.id;
    prompt.outcome = std::make_shared<PromptOutcome>();
    try {
      prompt.thread = take_thread();
      // The run holds its own copies of the id, fixture, cancellation and outcome, and nothing
      // that refers to the local prompt, which is moved into the table below. The sink and
      // backends are plain pointers and must outlive the run.
      prompt.thread->start([sink = options_.output, backends = options_.backends,
                            mode = options_.mode, fixture = options_.fixture, id = message.id,
                            params = std::move(message.params), cancellation = prompt.cancellation,
                            outcome = prompt.outcome]() mutable {
        try {
          PromptLineWriter writer(*sink, id, cancellation);
          PromptInputs inputs{writer, id, std::move(params), mode, fixture, cancellation};
          outcome->status = run_prompt(inputs, *backends);
        } catch (...) {
          outcome->panicked = true;
        }
        // Stored last, after the status or the panic flag is set and the writer is gone.
        outcome->finished.store(true);
      });
    } catch (const std::system_error&) {
      // Failing to start a thread ends the whole process; the prompt is not refused with an error
      // reply.
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
    // The run may already have finished by now. That is harmless, as only this thread reads the
    // table and the next reap will find it.
    active_.emplace(key, std::move(prompt));
    return ok();
  }

  // Cancels the active prompt of a session and answers in its place. With no active prompt it is
  // not an error: the reply just says cancelled is false.
  Status handle_cancel(const IncomingMessage& message) {
    const std::string key = prompt_session_key(message.params);
    std::optional<std::string> requested_run;
    if (message.params.is_object()) {
      const bj::object& obj = message.params.as_object();
      const bj::value* run = obj.if_contains("runId");
      if (run == nullptr) run = obj.if_contains("run_id");
      if (run != nullptr && run->is_string()) requested_run = std::string(run->as_string());
    }
    auto it = active_.find(key);
    // Compared only when the cancel carries a string; a run id such as 7 is ignored and the active
    // prompt is cancelled. On a mismatch the prompt keeps running.
    if (it != active_.end() && requested_run && *requested_run != it->second.run_id) {
      return write_rpc_error(plain_, message.id, -32602,
                             "Cancel runId does not match the active prompt.");
    }
    bool cancelled = false;
    if (it != active_.end()) {
      ActivePrompt prompt = std::move(it->second);
      active_.erase(it);
      // True means the cancel came before the prompt's own answer, which is then refused, so the
      // loop must answer the prompt's id itself. This choice is what gives each prompt exactly one
      // answer.
      if (prompt.cancellation.cancel()) {
        NUVRA_TRY(write_cancel_notice(key, prompt.run_id, "cancel_requested", "cancel_requested"));
        // The client is told the prompt stopped only after its run has really ended.
        NUVRA_TRY(join(prompt));
        bj::object stopped;
        stopped["stopReason"] = "cancelled";
        NUVRA_TRY(write_rpc_result(plain_, prompt.request_id, std::move(stopped)));
        NUVRA_TRY(write_cancel_notice(key, prompt.run_id, "cancel_confirmed", "cancelled"));
        cancelled = true;
      } else {
        // The prompt had already answered, so no notices are written and the reply reports false.
        // The join still matters: it waits for the thread and brings out an error of the run.
        NUVRA_TRY(join(prompt));
      }
    }
    // A cancel sent as a notification still causes the notices and the prompt's answer, but gets
    // no reply of its own.
    if (!message.id) return ok();
    bj::object result;
    result["cancelled"] = cancelled;
    return write_rpc_result(plain_, message.id, std::move(result));
  }

  // Sends the notice as an ordinary agent message chunk; the metadata's classification is what
  // sets it apart from model text.
  Status write_cancel_notice(const std::string& key, const std::string& run_id,
                             std::string_view text, std::string_view classification) {
    bj::object metadata;
    metadata["runId"] = run_id;
    metadata["classification"] = classification;
    const bj::value meta(std::move(metadata));
    return write_rpc_notification(plain_, "session/update",
                                  agent_message_chunk_params(key, text, &meta));
  }

  // Held by reference, so the options must outlive the loop. Their output must be set, as the
  // constructor dereferences it.
  const ServeOptions& options_;
  PlainWriter plain_;

 public:
  // Hands out a pointer to a member, so the loop object must stay alive and in place while
  // credential requests can be written.
  void install_credential_writer() { set_managed_credential_writer(&plain_); }

 private:
  std::unordered_map<std::string, ActivePrompt> active_;
  // Threads of joined prompts, ended with the loop.
  std::vector<std::unique_ptr<PromptThread>> idle_;
  std::uint64_t session_counter_ = 0;
};

}  // namespace

int serve_runtime(const ServeOptions& options) {
  // Refused before the process is marked as a worker or any input is read.
  if (options.mode == ServeMode::kFixture) {
    options.diagnostics(
        "[nuvra-runtime] fixture mode requires the nuvra-runtime-fixtures build feature\n");
    return 1;
  }
  set_stdio_worker_mode();
  SessionLoop loop(options);
  loop.install_credential_writer();
  Status outcome = loop.run();
  // No input is read once run has returned, so a credential reply can no longer arrive. Closing
  // the requests comes before shutdown, whose joins would otherwise wait on prompts expecting one.
  close_managed_credential_requests();
  // Shutdown runs even if the loop failed, so no prompt outlives it. A join error replaces the
  // loop's own error in the diagnostic; otherwise the loop's stands.
  if (Status joined = loop.shutdown(); !joined) outcome = std::move(joined);
  if (!outcome) {
    options.diagnostics(fmt::format("[nuvra-runtime] stdio failed: {}\n", outcome.error()));
    return 1;
  }
  return 0;
}

}  // namespace nuvra::runtime::nuvra_runtime
