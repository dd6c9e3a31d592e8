// Node check, runner files and the runner process of the headless browser.
#include "domain/connectors/adapters/browser_automation/headless_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "runtime_payload/bundled_node.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Runs one headless browser action in a child Node process and turns what that process prints into
// a BrowserRunOutput. run_headless_runner first passes the Node check, then has the runner files
// laid out in a folder named by the digest of their bytes, sends one JSON request over standard
// input and collects both output pipes until they end. The Playwright entry found inside the
// browser runtime feeds the layout of that folder and, for a repair, the search for cli.js. Calls
// share no state in memory, only the helper folder on disk, whose files are added but not
// rewritten.
constexpr std::size_t kRunnerTextChars = 600;
constexpr std::string_view kShimPackage = R"({"type":"module","exports":"./index.mjs"})";

// Takes over fd and closes it. A read interrupted by a signal is tried again; another error ends
// the loop just as end of file does, and the bytes gathered so far are returned.
std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Takes over fd and closes it on success and on failure; the close is what gives the runner its
// end of input. With SIGPIPE ignored, a runner that has already exited shows up here as a write
// error instead of ending the whole program.
Status write_all_and_close(int fd, std::string_view bytes) {
  platform::ignore_broken_pipe_signal();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before the close, which may change errno.
      const std::string message = std::strerror(errno);
      ::close(fd);
      return fail(message);
    }
    // A pipe may accept only part of the bytes, so the next round goes on from where this one
    // stopped.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok();
}

// A JSON string literal is also a JavaScript one, so quotes and backslashes in the text cannot end
// the literal early.
std::string javascript_string(std::string_view text) { return json::write(bj::value(text)); }

}  // namespace

// The order of the keys decides, not the order in the object. A member of another type or a blank
// string is passed over, and a value that is no object gives nullopt.
std::optional<std::string> first_nonempty_string_field(
    const bj::value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = value.get_object().if_contains(key);
    if (v != nullptr && v->is_string() && !is_blank(v->get_string())) {
      return std::string(trim(v->get_string()));
    }
  }
  return std::nullopt;
}

bool is_headless_maintenance_capability(std::string_view capability_id) {
  return capability_id == "browser.headless.inspect" || capability_id == "browser.headless.repair";
}

std::string truncate_runner_text(std::string_view text) {
  // The limit counts characters, not bytes: 300 characters of three bytes each are 900 bytes and
  // still come back whole. Equal sizes mean that nothing was cut.
  std::string_view cut = truncate_chars(text, kRunnerTextChars);
  if (cut.size() == text.size()) return std::string(text);
  return std::string(cut) + "...";
}

// A non-blank environment value is the only candidate: when it fails the check, the managed Node
// is not tried in its place. A program that cannot be run counts as missing, while one that exits
// with an error or prints another version is a mismatch.
Result<fs::path> headless_browser_node_check() {
  std::optional<fs::path> candidate;
  if (std::optional<std::string> env = platform::env_text("NUVRA_BROWSER_HEADLESS_NODE");
      env && !is_blank(*env)) {
    candidate = fs::path(*env);
  } else {
    candidate = tool_launch::resolve_bundled_runtime_tool("node");
  }
  if (!candidate) return fail("browser_headless_node_missing");
  platform::SpawnRequest request;
  request.program = candidate->string();
  request.args = {"--version"};
  auto run = platform::run_captured(request, std::chrono::seconds(30));
  if (!run) return fail("browser_headless_node_missing");
  if (!run->status.success() ||
      trim(utf8_lossy(run->out)) != "v" + std::string(runtime_payload::kBundledNodeVersion)) {
    return fail("browser_headless_node_version_mismatch");
  }
  return *candidate;
}

fs::path headless_browser_runtime_dir() {
  return storage_plane::core_tools_dir(runtime_payload::runtime_root()) / "browser-runtime";
}

fs::path headless_runner_dir() {
  return storage_plane::data_dir() / "runtime" / "browser-adapters" / "nuvra-headless";
}

Result<fs::path> prepare_headless_runner(const fs::path& adapter_dir,
                                         const fs::path& browser_runtime_dir) {
  NUVRA_TRY_LET(fs::path folder,
                prepare_headless_browser_helper_dir(
                    adapter_dir, browser_runtime_dir,
                    {{"browser_headless_runner.mjs", headless_runner_script()},
                     {"browser_page_content.mjs", headless_page_content_script()}}));
  std::error_code ec;
  const fs::path runner = fs::canonical(folder / "browser_headless_runner.mjs", ec);
  if (ec) return fail("browser_headless_helper_metadata_failed");
  return runner;
}

Result<fs::path> find_playwright_entry(const fs::path& browser_runtime_dir) {
  std::error_code ec;
  // Resolved first because the runtime may itself be reached through a link; the boundary check
  // below compares real paths on both sides.
  const fs::path root = fs::canonical(browser_runtime_dir, ec);
  if (ec) return fail("browser_headless_playwright_package_missing");
  for (const char* candidate :
       {"node_modules/playwright/index.mjs", "node_modules/playwright-core/index.mjs",
        "node_modules/openclaw/node_modules/playwright/index.mjs",
        "node_modules/openclaw/node_modules/playwright-core/index.mjs"}) {
    const fs::path path = root / candidate;
    // Looks at the link itself, so a dangling link counts as present and is refused by the next
    // check rather than passed over for a later candidate.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !path_is_under(root, real) || !fs::is_regular_file(fs::symlink_status(real, ec))) {
      return fail("browser_headless_playwright_package_boundary_invalid");
    }
    return real;
  }
  return fail("browser_headless_playwright_package_missing");
}

namespace {

// Created when absent (with parents when asked) and then a plain folder, not a link.
Status ensure_helper_subdirectory(const fs::path& dir, bool parents) {
  std::error_code ec;
  if (parents) {
    fs::create_directories(dir, ec);
  } else {
    fs::create_directory(dir, ec);
  }
  // An existing name is no error yet; the status check that follows decides whether it is a
  // folder.
  if (ec && ec != std::errc::file_exists) return fail("browser_headless_helper_directory_failed");
  // Does not follow links, so a link to a folder is refused too and nothing gets written through
  // it.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec) return fail("browser_headless_helper_metadata_failed");
  if (!fs::is_directory(status)) return fail("browser_headless_helper_directory_invalid");
  return ok();
}

// Written to a fresh temporary file and linked to its name, so an existing file is never
// replaced; then read back and compared.
Status publish_helper_file(const fs::path& target, std::string_view content) {
  // Lies in the target's own folder because a hard link cannot cross file systems. The random part
  // keeps simultaneous preparations apart.
  const fs::path temp = target.parent_path() / ("helper-" + new_uuid_v4() + ".tmp");
  {
    std::FILE* out = std::fopen(temp.c_str(), "wbx");
    if (out == nullptr) return fail("browser_headless_helper_write_failed");
    const bool wrote = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // fflush hands the buffered bytes to the system and fsync puts them on disk, so the final name
    // is not given to a half-written file. The three results are gathered before the test so that
    // the file is closed in each case.
    const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    const bool closed = std::fclose(out) == 0;
    if (!wrote || !flushed || !closed) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fail("browser_headless_helper_write_failed");
    }
  }
  std::error_code ec;
  // Unlike a rename, this fails when the name is taken. The temporary name can go afterwards
  // either way, since the content lives on under the target name.
  fs::create_hard_link(temp, target, ec);
  std::error_code ignored;
  fs::remove(temp, ignored);
  // Another preparation may have published the same file first.
  if (ec && ec != std::errc::file_exists) return fail("browser_headless_helper_write_failed");
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec) return fail("browser_headless_helper_metadata_failed");
  if (!fs::is_regular_file(status)) return fail("browser_headless_helper_integrity_failed");
  Result<std::optional<std::string>> back = storage::read_file_if_exists(target);
  if (!back || !*back) return fail("browser_headless_helper_read_failed");
  // Applies equally to a file that was there before: different bytes stop the preparation and are
  // not overwritten.
  if (**back != content) return fail("browser_headless_helper_integrity_failed");
  return ok();
}

}  // namespace

Result<fs::path> prepare_headless_browser_helper_dir(const fs::path& base,
                                                     const fs::path& browser_runtime_dir,
                                                     const std::vector<HelperFile>& files) {
  // Comes before the first folder is made, so a runtime without Playwright leaves nothing on disk.
  NUVRA_TRY_LET(fs::path entry, find_playwright_entry(browser_runtime_dir));
  const std::optional<std::string> url = file_url(entry);
  if (!url) return fail("browser_headless_playwright_package_boundary_invalid");
  const std::string package = std::string(kShimPackage) + "\n";
  // The runner's folder gets its own "playwright" package that only passes on chromium from the
  // real entry. As the URL is part of the content, a runtime at another path leads to another
  // digest and another folder.
  const std::string index = "export { chromium } from " + javascript_string(*url) + ";\n";
  // HelperFile holds only a view of its content, so package and index must outlive this list.
  std::vector<HelperFile> all = files;
  all.push_back({"node_modules/playwright/package.json", package});
  all.push_back({"node_modules/playwright/index.mjs", index});
  Sha256Hasher digest;
  for (const HelperFile& file : all) {
    digest.update(file.relative);
    // The zero byte separates the fields: without it, name "ab" with content "c" would hash like
    // name "a" with content "bc". The length 1 is given because a plain literal would end at the
    // zero and add nothing.
    digest.update(std::string_view("\0", 1));
    digest.update(file.content);
    digest.update(std::string_view("\0", 1));
  }
  const fs::path folder = base / "helpers" / digest.hex_final();
  NUVRA_TRY(ensure_helper_subdirectory(base, true));
  NUVRA_TRY(ensure_helper_subdirectory(base / "helpers", false));
  NUVRA_TRY(ensure_helper_subdirectory(folder, false));
  // A failure part way leaves the files already published. A repeated call with the same input
  // finds them equal and adds the rest.
  for (const HelperFile& file : all) {
    const fs::path relative(file.relative);
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) {
      return fail("browser_headless_helper_directory_invalid");
    }
    fs::path dir = folder;
    const fs::path parent = relative.parent_path();
    // Each level is created and checked by itself, so a link in the middle of the path is found,
    // and a segment such as ".." is refused before it is appended.
    for (const fs::path& part : parent) {
      if (!is_valid_path_segment(part.string()))
        return fail("browser_headless_helper_directory_invalid");
      dir /= part;
      NUVRA_TRY(ensure_helper_subdirectory(dir, false));
    }
    if (!is_valid_path_segment(relative.filename().string())) {
      return fail("browser_headless_helper_directory_invalid");
    }
    NUVRA_TRY(publish_helper_file(dir / relative.filename(), file.content));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail("browser_headless_helper_metadata_failed");
  return canonical;
}

// Looks for cli.js beside the Playwright entry that was chosen. A failed entry search of either
// kind is reported as unavailable; a cli.js that resolves outside the runtime has its own error.
Result<fs::path> managed_playwright_cli(const fs::path& browser_runtime_dir) {
  auto entry = find_playwright_entry(browser_runtime_dir);
  if (!entry || !entry->has_parent_path())
    return fail("browser_headless_managed_repair_unavailable");
  std::error_code ec;
  const fs::path root = fs::canonical(browser_runtime_dir, ec);
  if (ec) return fail("browser_headless_managed_repair_unavailable");
  const fs::path real = fs::canonical(entry->parent_path() / "cli.js", ec);
  if (ec) return fail("browser_headless_managed_repair_unavailable");
  if (!path_is_under(root, real) || !fs::is_regular_file(fs::symlink_status(real, ec))) {
    return fail("browser_headless_managed_repair_boundary_invalid");
  }
  return real;
}

// Only puts a prefix before a parse error; a parsed record passes unchanged.
Result<BrowserRunOutput> parse_headless_output(Result<BrowserRunOutput> parsed) {
  if (!parsed) return fail("解析 headless browser 输出失败: {}", parsed.error().text());
  return parsed;
}

Result<BrowserRunOutput> run_headless_runner(std::string_view capability_id, const bj::value& input,
                                             const std::optional<fs::path>& capture_path) {
  NUVRA_TRY_LET(fs::path node, headless_browser_node_check());
  NUVRA_TRY_LET(fs::path runner,
                prepare_headless_runner(headless_runner_dir(), headless_browser_runtime_dir()));
  bj::value cli = nullptr;
  if (capability_id == "browser.headless.repair") {
    // A failed search does not stop the repair: the request then carries null for the command
    // line.
    if (Result<fs::path> found = managed_playwright_cli(headless_browser_runtime_dir())) {
      cli = found->string();
    }
  }
  const bj::object request{
      {"capabilityId", capability_id},
      {"inputJson", input},
      {"capturePath", capture_path ? bj::value(capture_path->string()) : bj::value(nullptr)},
      {"managedPlaywrightCli", cli}};
  if (!runner.has_parent_path()) return fail("browser_headless_helper_directory_invalid");

  platform::SpawnRequest spawn;
  spawn.program = node.string();
  spawn.args = {runner.string()};
  spawn.cwd = runner.parent_path();
  // The managed runtimes first, then the PATH this program was given.
  tool_launch::apply_augmented_path(spawn);
  spawn.capture_output = true;
  spawn.stdin_pipe = true;
  auto started = platform::spawn_process(spawn);
  if (!started) {
    return fail("启动 Node runner 失败({}): {}", node.string(), started.error().text());
  }
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  std::string out;
  std::string err;
  // Both pipes are drained on their own threads while the request is written. Otherwise a runner
  // that fills one pipe would wait for a reader while this side waits for it to take its input.
  std::thread out_reader([&] { out = out_fd >= 0 ? read_all(out_fd) : std::string(); });
  std::thread err_reader([&] { err = err_fd >= 0 ? read_all(err_fd) : std::string(); });
  const Status wrote = write_all_and_close(child->take_stdin(), json::write(bj::value(request)));
  // The joins come before any return, because destroying a running std::thread ends the program,
  // and before out and err are read. The wait also precedes the error checks, so the child is
  // collected even when the write failed.
  out_reader.join();
  err_reader.join();
  Result<platform::ExitStatus> status = child->wait();
  if (!wrote) return fail("写入 headless browser 请求失败: {}", wrote.error().text());
  if (!status) return fail("等待 headless browser runner 失败: {}", status.error().text());
  const std::string stdout_text(trim(utf8_lossy(out)));
  const std::string stderr_text(trim(utf8_lossy(err)));
  // With a failing exit the standard output is ignored and the error carries the shortened
  // standard error.
  if (!status->success()) {
    return fail("runner exit={} stderr={}", platform::exit_code_text(*status),
                truncate_runner_text(stderr_text));
  }
  if (stdout_text.empty()) return fail("runner returned empty stdout");
  return parse_headless_output(parse_browser_run_output_text(stdout_text));
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
