// The sidecar process, its readiness wait and health checks, and the flows over them.
#include "audio_runtime/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "audio_runtime/folders.h"
#include "audio_runtime/http.h"
#include "audio_runtime/sidecar_orphans.h"
#include "platform/override.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "utils/loopback_port.h"

namespace nuvra::audio_runtime {

namespace fs = std::filesystem;

namespace {

// Starts a Python child process that serves HTTP on loopback, waits until it answers, and turns
// its health answer into the stage and checks kept in LocalAudioRuntime. prepare_audio_runtime
// drives the whole path: inspect the artifacts, spawn the child, poll /healthz, put the handle in
// the slot, then refresh the health. slot_lock guards the handle and state_lock the recorded
// state; code here that holds both takes slot_lock first. Slow work such as the inspection, the
// spawn and the HTTP requests runs without state_lock, so the stages kInstalling and kStarting are
// what hold off a competing call meanwhile.
class SteadyWaitClock : public SidecarWaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
};

constexpr std::size_t kTailBytes = 16384;
constexpr std::size_t kTailLines = 20;
// One bound for both pipes together, since wait_closed waits for the count of open streams and not
// for each stream in turn.
constexpr std::chrono::seconds kSidecarOutputDrain{2};

// Forwards one output pipe of the sidecar to ours (it would inherit them otherwise) and keeps
// its tail.
void pump_output(int fd, std::shared_ptr<OutputTail> tail) {
  // Counted before the thread exists; counted inside it, a wait_closed call made early could see
  // zero streams and return before anything was read.
  tail->stream_opened();
  // The detached thread may outlast the handle, so it holds its own share of the tail.
  std::thread([fd, tail = std::move(tail)] {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Zero is the end of the pipe, reached when the last process holding the write end closes
      // it; a read error other than EINTR ends the loop as well.
      if (got <= 0) break;
      tail->append(std::string_view(buffer, static_cast<std::size_t>(got)));
      // A short or failed write loses only the echo, as the tail already has the bytes.
      [[maybe_unused]] const ssize_t written =
          ::write(STDERR_FILENO, buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    tail->stream_closed();
  }).detach();
}

Result<HttpAnswer> sidecar_get(const std::string& url) {
  return http_request(url, HttpOptions{.timeout = kSidecarRequestTimeout});
}

// The detail gives only the mode, whatever part of the condition failed: a model that is not
// loaded while its mode is real yields "sidecar backend mode = real".
void push_backend_check(std::vector<AudioRuntimeCheck>& checks, std::string name, bool condition,
                        const std::string& mode) {
  if (condition) {
    checks.push_back({std::move(name), true, std::nullopt});
  } else {
    checks.push_back({std::move(name), false, fmt::format("sidecar backend mode = {}", mode)});
  }
}

// Component by component, so a trailing separator makes no difference.
bool same_path_components(const fs::path& a, const fs::path& b) {
  // Iterating "/opt/a/" gives "/", "opt", "a" and an empty last part; dropping the empty part
  // makes it equal to "/opt/a". The comparison is on the text alone, so links and ".." are not
  // resolved.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

const SidecarWaitClock& sidecar_wait_clock() {
  // Allocated once and never deleted, so the reference stays valid even while statics are being
  // destroyed at exit.
  static const auto& standin = *new SteadyWaitClock();
  return platform::current_or<const SidecarWaitClock>(standin);
}

void OutputTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  text_.append(bytes);
  // Drops the oldest bytes: 16380 held plus 10 new makes 16390, so the first 6 go. The cut is by
  // bytes and may leave a partial first line.
  if (text_.size() > kTailBytes) text_.erase(0, text_.size() - kTailBytes);
}

void OutputTail::stream_opened() {
  std::lock_guard lock(mutex_);
  ++open_streams_;
}

void OutputTail::stream_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_streams_;
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
  closed_.notify_all();
}

// Returns nothing to tell a close from a timeout; the caller reads whatever tail there is. With no
// stream open it returns at once.
void OutputTail::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  closed_.wait_for(lock, limit, [this] { return open_streams_ <= 0; });
}

// Scans backwards for newlines after trimming the trailing ones. "a\nb\nc\n" with count 2 is
// trimmed to "a\nb\nc"; the second newline met is at index 1, so the result starts at 2 and is
// "b\nc". With fewer lines than count the scan reaches 0 and returns the whole text; a count of 0
// gives an empty string.
std::string OutputTail::last_lines(std::size_t count) const {
  std::lock_guard lock(mutex_);
  std::string_view text = text_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0 && lines < count;) {
    --start;
    if (text[start] == '\n' && ++lines == count) {
      // Steps past the newline that ends the line before the wanted ones.
      ++start;
      break;
    }
  }
  // Copied while the lock is held, because the view points into text_, which a pump thread may
  // change right after.
  return std::string(text.substr(start));
}

AudioSidecarHandle::AudioSidecarHandle(std::unique_ptr<platform::ChildProcess> child,
                                       std::uint16_t port, std::shared_ptr<OutputTail> output)
    : child_(std::move(child)), port_(port), output_(std::move(output)) {
  // The pid is stored at construction because terminate gives the child away; 0 means there is no
  // usable pid.
  const int pid = child_ ? child_->pid() : 0;
  pid_ = pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
}

AudioSidecarHandle::~AudioSidecarHandle() = default;

std::string AudioSidecarHandle::base_url() const { return sidecar_base_url(port_); }

// Besides answering, this records the exit: the first poll that finds the child ended fills
// exit_text_, and later calls return false without polling again. A failed poll also answers false
// but records nothing.
bool AudioSidecarHandle::running() {
  std::lock_guard lock(child_lock_);
  if (!child_ || exit_text_) return false;
  auto polled = child_->try_wait();
  if (!polled) return false;
  // The outer result says whether the poll worked; an empty inner value means the child is still
  // running.
  if (*polled) {
    // The plain code; a process a signal ended has none to tell.
    const std::optional<int> code = (**polled).code;
    // An end without a code is stored as an empty string, not left unset, so the exit still counts
    // as recorded.
    exit_text_ = code ? std::to_string(*code) : std::string();
    return false;
  }
  return true;
}

std::string AudioSidecarHandle::exit_text() {
  std::lock_guard lock(child_lock_);
  // Empty for a child not yet seen to exit as well as for one that ended without a code, so
  // emptiness does not mean it is alive. Only running() fills the text.
  return exit_text_.value_or("");
}

void AudioSidecarHandle::terminate() {
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(child_lock_);
    // Ownership is taken under the lock and the kill and wait happen outside it, so running() is
    // not held up by them. From here on running() answers false, and a second terminate finds
    // nothing to do.
    child = std::move(child_);
  }
  if (!child) return;
  (void)child->kill();
  (void)child->wait();
}

bool audio_sidecar_process_running(AudioSidecarHandle& handle) { return handle.running(); }

bool audio_sidecar_is_running(LocalAudioRuntime& runtime) {
  std::lock_guard slot(runtime.slot_lock);
  if (!runtime.sidecar_process_slot) return false;
  return runtime.sidecar_process_slot->running();
}

std::string sidecar_base_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The leading :: is required: an unqualified call would find this very function and recurse
// without end.
Result<std::uint16_t> allocate_loopback_port() { return ::nuvra::allocate_loopback_port(); }

fs::path runtime_python_executable(const fs::path& install_dir) {
  const fs::path direct = install_dir / "python" / platform::host_executable_name("python");
  std::error_code error;
  // Falls back to the virtual environment layout without checking that it exists;
  // spawn_audio_sidecar_and_wait makes that check. The error_code overload turns a filesystem
  // error into false instead of a throw.
  if (fs::is_regular_file(direct, error)) return direct;
  return install_dir / "python" / platform::virtual_env_python();
}

// Only builds the request and starts nothing; the caller may still add to its environment.
platform::SpawnRequest spawn_audio_sidecar(const fs::path& data_dir, const fs::path& install_dir,
                                           std::uint16_t port) {
  platform::SpawnRequest request;
  request.program = runtime_python_executable(install_dir).string();
  // -B keeps Python from writing .pyc files, so a run leaves no bytecode in the install directory.
  request.args = {"-B",
                  (install_dir / "sidecar" / "app.py").string(),
                  "--port",
                  std::to_string(port),
                  "--portfile",
                  (data_dir / "sidecar.port").string(),
                  "--runtime-dir",
                  data_dir.string()};
  // The runner root is passed only when the install directory differs from the data directory,
  // which the child already receives as --runtime-dir.
  if (!same_path_components(install_dir, data_dir)) {
    request.args.push_back("--whisper-runner-root");
    request.args.push_back((install_dir / "bin" / "whisper-cpp").string());
  }
  request.env["NUVRA_PARENT_PID"] = std::to_string(platform::current_process_id());
  request.capture_output = true;
  return request;
}

std::vector<fs::path> video_runtime_tools() {
  const fs::path video = runtime_payload::runtime_root() / "video_runtime";
  // In order of preference, and not checked for existence here. The candidate under the working
  // directory comes last and is left out when that directory cannot be read.
  std::vector<fs::path> candidates = {video / "render-sidecar" / "bin" / "ffmpeg.exe",
                                      video / "render-sidecar" / "ffmpeg.exe"};
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (!error) {
    candidates.push_back(cwd / "runtime-payload" / "input" / "windows-x86_64" / "video_runtime" /
                         "render-sidecar" / "bin" / "ffmpeg.exe");
  }
  return candidates;
}

std::string normalize_sidecar_backend_mode(const std::optional<std::string>& mode) {
  // The match is exact: an absent value, "Real" or any other text becomes "missing", which no
  // check accepts.
  if (mode && (*mode == "real" || *mode == "stub")) return *mode;
  return "missing";
}

// A dead process gives kError with a single check. A live one gives five: if /healthz fails, the
// four after "process" share the same failure text and the stage is kDegraded; otherwise they are
// judged from the answer, and kRunning needs all five.
SidecarHealthOutcome run_audio_sidecar_checks(AudioSidecarHandle& handle) {
  SidecarHealthOutcome outcome;
  if (!audio_sidecar_process_running(handle)) {
    outcome.stage = AudioRuntimeStage::kError;
    outcome.message = "sidecar 子进程已退出";
    outcome.checks.push_back({"process", false, "sidecar 子进程已退出"});
    return outcome;
  }
  outcome.checks.push_back({"process", true, std::nullopt});
  // The chain below sets exactly one of these two, which is why health can be dereferenced once
  // failure is ruled out.
  std::optional<std::string> failure;
  std::optional<SidecarHealthResponse> health;
  auto answer = sidecar_get(handle.base_url() + "/healthz");
  if (!answer) {
    failure = fmt::format("/healthz 请求失败: {}", answer.error().text());
  } else if (answer->status < 200 || answer->status > 299) {
    failure = fmt::format("/healthz 返回非 2xx: {}", status_with_reason(answer->status));
  } else if (auto read = read_sidecar_record<SidecarHealthResponse>(answer->body); !read) {
    failure = fmt::format("/healthz 响应解析失败: {}", read.error().text());
  } else {
    health = std::move(*read);
  }
  if (failure) {
    // The same names in the same order as in the answered case below, so the list keeps its shape;
    // change both together.
    for (const char* name : {"asr-model", "tts-model", "transcribe-smoke", "synthesize-smoke"}) {
      outcome.checks.push_back({name, false, *failure});
    }
    outcome.stage = AudioRuntimeStage::kDegraded;
    outcome.message = failure;
    return outcome;
  }
  const std::string asr = normalize_sidecar_backend_mode(health->asr_backend_mode);
  const std::string tts = normalize_sidecar_backend_mode(health->tts_backend_mode);
  // Only the two smoke checks use this, and nothing is transcribed or synthesized for them. With
  // the ASR model loaded in mode real but a status other than "running", asr-model passes,
  // transcribe-smoke fails and the stage is kDegraded.
  const bool running = health->status == "running";
  push_backend_check(outcome.checks, "asr-model", health->asr_model_loaded && asr == "real", asr);
  push_backend_check(outcome.checks, "tts-model", health->tts_model_loaded && tts == "real", tts);
  push_backend_check(outcome.checks, "transcribe-smoke",
                     running && health->asr_model_loaded && asr == "real", asr);
  push_backend_check(outcome.checks, "synthesize-smoke",
                     running && health->tts_model_loaded && tts == "real", tts);
  const bool all_ok = std::all_of(outcome.checks.begin(), outcome.checks.end(),
                                  [](const AudioRuntimeCheck& c) { return c.ok; });
  outcome.stage = all_ok ? AudioRuntimeStage::kRunning : AudioRuntimeStage::kDegraded;
  outcome.message = health->message;
  outcome.asr_backend_mode = asr;
  outcome.tts_backend_mode = tts;
  outcome.asr_providers = std::move(health->asr_providers);
  outcome.model_capabilities = std::move(health->model_capabilities);
  return outcome;
}

void refresh_audio_runtime_health(LocalAudioRuntime& runtime) {
  // Held through the HTTP request, so the slot cannot be emptied or replaced before the result is
  // stored. A stop called meanwhile waits for the request to end.
  std::lock_guard slot(runtime.slot_lock);
  if (!runtime.sidecar_process_slot) {
    std::unique_lock lock(runtime.state_lock);
    runtime.state.model_capabilities.clear();
    // With no sidecar there is nothing to judge, so the current stage is passed back and only the
    // message and checks are emptied.
    set_audio_runtime_stage(runtime.state, runtime.state.stage, std::nullopt,
                            std::vector<AudioRuntimeCheck>{});
    return;
  }
  SidecarHealthOutcome outcome = run_audio_sidecar_checks(*runtime.sidecar_process_slot);
  // Taken only after the request has finished, so readers of the state do not wait on the network.
  std::unique_lock lock(runtime.state_lock);
  set_audio_runtime_backends(runtime.state, std::move(outcome.asr_backend_mode),
                             std::move(outcome.tts_backend_mode), std::move(outcome.asr_providers));
  // Assigned after a failed check too, when the outcome's list was never filled, so capabilities
  // from an earlier answer do not linger.
  runtime.state.model_capabilities = std::move(outcome.model_capabilities);
  set_audio_runtime_stage(runtime.state, outcome.stage, std::move(outcome.message),
                          std::move(outcome.checks));
}

Status wait_audio_sidecar_ready(AudioSidecarHandle& handle) {
  const SidecarWaitClock& clock = sidecar_wait_clock();
  const auto deadline = clock.now() + kSidecarReadyDeadline;
  const std::string url = handle.base_url() + "/healthz";
  while (true) {
    // Tested only between attempts: a request begun just before the deadline may still run to its
    // own timeout, and a 2xx answer then counts as ready.
    if (clock.now() >= deadline) {
      return fail("sidecar 在 {}s 内未就绪（{}/healthz 无应答）", kSidecarReadyDeadline.count(),
                  handle.base_url());
    }
    // Tested before each request, so a child that crashes at startup is reported with its exit
    // code and output instead of using up the deadline.
    if (!audio_sidecar_process_running(handle)) {
      // The fixed text first; the exit code and the last output lines say why.
      std::string text = "sidecar 进程在启动期间退出";
      const std::string exit = handle.exit_text();
      if (!exit.empty()) text += fmt::format(" (exit code {})", exit);
      // Its last lines may still be in the pipes; a process it left behind holding them
      // delays the answer by at most the bound.
      handle.output().wait_closed(kSidecarOutputDrain);
      const std::string tail = handle.output().last_lines(kTailLines);
      if (!tail.empty()) text += fmt::format(":\n{}", tail);
      return fail(std::move(text));
    }
    auto answer = sidecar_get(url);
    // Any 2xx will do and the body is not read; ready means the server answers, and
    // refresh_audio_runtime_health judges the models later.
    if (answer && answer->status >= 200 && answer->status <= 299) return ok();
    clock.sleep_for(kSidecarReadyPoll);
  }
}

Result<std::shared_ptr<AudioSidecarHandle>> spawn_audio_sidecar_and_wait() {
  const fs::path data_dir = audio_runtime_data_dir();
  const fs::path install_dir = audio_sidecar_install_dir();
  const fs::path python = runtime_python_executable(install_dir);
  const fs::path entry = install_dir / "sidecar" / "app.py";
  const fs::path port_file = data_dir / "sidecar.port";
  std::error_code error;
  // symlink_status does not follow links, so a venv interpreter that is a link passes even if its
  // target is gone; that case then surfaces as a spawn failure.
  if (!fs::exists(fs::symlink_status(python, error))) {
    return fail(
        "未找到 sidecar Python 解释器: {} — 请先运行 audio_runtime_prepare 或按 sidecar README "
        "创建 venv",
        python.string());
  }
  if (!fs::exists(fs::symlink_status(entry, error))) {
    return fail("未找到 sidecar 入口脚本: {} — runtime-payload/audio_sidecar 未安装",
                entry.string());
  }
  fs::create_directories(data_dir, error);
  if (error) return fail("创建 audio runtime 数据目录失败: {}", error.message());
  fs::remove(port_file, error);
  try {
    (void)stop_orphaned_audio_sidecars(port_file);
  } catch (...) {
    // The clean-up is best effort; the start goes on.
  }
  NUVRA_TRY_LET(const std::uint16_t port, allocate_loopback_port());
  platform::SpawnRequest request = spawn_audio_sidecar(data_dir, install_dir, port);
  // Either variable, once set, keeps the found path out. If no candidate exists either, the
  // request simply goes without one.
  if (std::getenv("NUVRA_VIDEO_FFMPEG") == nullptr &&
      std::getenv("NUVRA_AUDIO_FFMPEG") == nullptr) {
    if (auto ffmpeg = first_existing_path(video_runtime_tools())) {
      request.env["NUVRA_AUDIO_FFMPEG"] = ffmpeg->string();
    }
  }
  auto spawned = platform::spawn_process(request);
  if (!spawned) return fail("启动 sidecar 失败: {}", spawned.error().text());
  auto output = std::make_shared<OutputTail>();
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
  // Both pipes are drained before the wait begins, as a child that fills an unread pipe would
  // block and never become ready. They share one tail, so stdout and stderr lines mix in the order
  // they are read. pump_output closes the descriptors.
  if (const int out = child->take_stdout(); out >= 0) pump_output(out, output);
  if (const int err = child->take_stderr(); err >= 0) pump_output(err, output);
  auto handle = std::make_shared<AudioSidecarHandle>(std::move(child), port, output);
  if (Status ready = wait_audio_sidecar_ready(*handle); !ready) {
    // A sidecar that never became ready is not left running without a handle.
    handle->terminate();
    return fail(ready.error());
  }
  return handle;
}

Result<AudioRuntimeStatus> start_audio_sidecar(LocalAudioRuntime& runtime) {
  {
    // One start passes the stage test at a time: the test and the change are made together.
    std::unique_lock lock(runtime.state_lock);
    const AudioRuntimeStage stage = runtime.state.stage;
    if (stage != AudioRuntimeStage::kReady && stage != AudioRuntimeStage::kDegraded &&
        stage != AudioRuntimeStage::kStopped && stage != AudioRuntimeStage::kError) {
      return fail("当前状态 {} 不允许 start —— 请先 prepare 或 stop", stage_label(stage));
    }
    // The lock is dropped after this for the slow spawn. Since kStarting is not among the accepted
    // stages, a second start is refused until this one sets another stage.
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kStarting, "正在启动 sidecar");
  }
  auto spawned = spawn_audio_sidecar_and_wait();
  if (!spawned) {
    std::unique_lock lock(runtime.state_lock);
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kError,
                            "启动失败: " + spawned.error().text());
    return fail(spawned.error());
  }
  std::shared_ptr<AudioSidecarHandle> handle = std::move(*spawned);
  {
    std::unique_lock lock(runtime.state_lock);
    set_audio_runtime_endpoint(runtime.state, handle->port(), handle->pid());
    // Provisional: the refresh below replaces it with kDegraded or kError if the checks do not all
    // pass.
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kRunning, "sidecar 已就绪");
  }
  std::shared_ptr<AudioSidecarHandle> replaced;
  {
    std::lock_guard slot(runtime.slot_lock);
    // Swapped under the lock but terminated after it is released, so other users of the slot do
    // not wait for the old process to end.
    replaced = std::exchange(runtime.sidecar_process_slot, handle);
  }
  // A replaced sidecar (a start from degraded or error) is ended, not left orphaned.
  if (replaced) replaced->terminate();
  // Has to follow the exchange, because it checks whatever handle is in the slot. The status
  // returned next therefore carries its verdict.
  refresh_audio_runtime_health(runtime);
  return audio_runtime_status(runtime);
}

AudioRuntimeStatus stop_audio_sidecar(LocalAudioRuntime& runtime) {
  {
    // Held until the process has been ended and the port file removed, so a concurrent start
    // cannot put its handle in the slot halfway through.
    std::lock_guard slot(runtime.slot_lock);
    std::shared_ptr<AudioSidecarHandle> handle = std::move(runtime.sidecar_process_slot);
    runtime.sidecar_process_slot.reset();
    if (handle) {
      handle->terminate();
      std::error_code ignored;
      fs::remove(audio_runtime_data_dir() / "sidecar.port", ignored);
    }
  }
  {
    std::unique_lock lock(runtime.state_lock);
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kStopped, "sidecar 已停止",
                            std::vector<AudioRuntimeCheck>{});
  }
  return audio_runtime_status(runtime);
}

namespace {

// The inspection as a task of its own: an escaping exception is its abnormal end.
Result<AudioRuntimeArtifactReport> inspect_guarded(const AudioArtifactTableProvider& table,
                                                   const AudioRuntimePrepareOptions& options,
                                                   std::optional<std::string>& abnormal) {
  try {
    return inspect_audio_artifacts(table, options);
  } catch (const std::exception& e) {
    abnormal = e.what();
  } catch (...) {
    abnormal = "unknown panic";
  }
  // The empty failure only fills the return type after an exception; callers must test abnormal
  // first or they would report an error without text.
  return fail(std::string());
}

}  // namespace

Result<AudioRuntimeArtifactReport> run_audio_runtime_prepare(
    LocalAudioRuntime& runtime, AudioRuntimePrepareOptions options,
    const AudioArtifactTableProvider& table) {
  {
    std::unique_lock lock(runtime.state_lock);
    if (runtime.state.stage == AudioRuntimeStage::kInstalling) {
      return fail(std::string("当前状态 installing 不允许 prepare（已有 prepare 在进行）"));
    }
    // Each way out below sets another stage. A new return that skipped this would leave
    // kInstalling in place, and every later prepare would be refused.
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kInstalling, "prepare 进行中");
  }
  std::optional<std::string> abnormal;
  auto report = inspect_guarded(table, options, abnormal);
  // Taken again only now, so the state stays readable during the inspection and any downloads.
  std::unique_lock lock(runtime.state_lock);
  if (abnormal) {
    std::string reason = fmt::format("prepare 任务异常: {}", *abnormal);
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kError, reason);
    return fail(std::move(reason));
  }
  if (!report) {
    set_audio_runtime_stage(runtime.state, AudioRuntimeStage::kError,
                            "prepare 失败: " + report.error().text());
    return fail(report.error());
  }
  // Not every artifact has to be present: 7 of 9 still gives kReady when
  // audio_runtime_artifacts_executable accepts the report, with the message showing (7/9).
  const bool usable = report->all_satisfied || audio_runtime_artifacts_executable(*report);
  set_audio_runtime_stage(runtime.state,
                          usable ? AudioRuntimeStage::kReady : AudioRuntimeStage::kNotInstalled,
                          fmt::format("prepare 完成 ({}/{} artifact 就绪)",
                                      report->satisfied_artifacts, report->total_artifacts));
  return report;
}

Result<AudioRuntimeArtifactReport> run_audio_runtime_inspect(
    AudioRuntimePrepareOptions options, const AudioArtifactTableProvider& table) {
  // Overrides whatever the caller asked for; options is a by-value copy, so the caller's own is
  // untouched. Unlike prepare, this changes no stage.
  options.allow_download = false;
  std::optional<std::string> abnormal;
  auto report = inspect_guarded(table, options, abnormal);
  if (abnormal) return fail("inspect 任务异常: {}", *abnormal);
  return report;
}

// Brings the runtime to a usable state from wherever it stands: a prepare if not installed or in
// error, then a start if ready or stopped. The status is a snapshot, so another caller may act in
// between; start_audio_sidecar tests the stage again under the lock.
Status prepare_audio_runtime(LocalAudioRuntime& runtime, const AudioArtifactTableProvider& table) {
  AudioRuntimeStatus status = audio_runtime_status(runtime);
  if (status.stage == AudioRuntimeStage::kNotInstalled ||
      status.stage == AudioRuntimeStage::kError) {
    auto report = run_audio_runtime_prepare(runtime, AudioRuntimePrepareOptions{}, table);
    if (!report) return fail("Local Audio Runtime prepare failed: {}", report.error().text());
    // Needed because a prepare that finds artifacts missing still returns its report as a success
    // and only sets kNotInstalled.
    if (!report->all_satisfied && !audio_runtime_artifacts_executable(*report)) {
      return fail(std::string(
          "Local Audio Runtime assets are incomplete; prepare ASR, Whisper, and local voice "
          "output in Settings > Local Capabilities."));
    }
    // Read again because the prepare has just changed the stage that the switch tests.
    status = audio_runtime_status(runtime);
  }
  switch (status.stage) {
    case AudioRuntimeStage::kRunning:
    // A degraded sidecar is accepted as it is, without a restart or a new health check.
    case AudioRuntimeStage::kDegraded:
      return ok();
    case AudioRuntimeStage::kReady:
    case AudioRuntimeStage::kStopped:
      break;
    // Reached for instance at kInstalling or kStarting, when another call is at work; this fails
    // at once and does not wait for it.
    default:
      return fail("Local Audio Runtime is busy or unavailable (status={})",
                  stage_label(status.stage));
  }
  auto started = start_audio_sidecar(runtime);
  if (!started) return fail("Local Audio Runtime start failed: {}", started.error().text());
  // The stage comes from the refresh at the end of the start, so a child that died right after
  // becoming ready shows up here as kError and falls through to the failure.
  if (started->stage == AudioRuntimeStage::kRunning ||
      started->stage == AudioRuntimeStage::kDegraded) {
    return ok();
  }
  return fail("Local Audio Runtime did not become executable (status={})", started->status);
}

}  // namespace nuvra::audio_runtime
