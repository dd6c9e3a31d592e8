#include "platform/windows_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "platform/standin_root.h"
#include "platform/windows_host.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServiceName = "NuvraSandboxVMService";
constexpr int kInstallFailure = 1603;
constexpr int kPackageOpenFailed = 1619;
constexpr int kInvalidCommandLine = 1639;

// Takes a null pointer so that the result of if_contains can be passed straight in; an absent key
// and a value that is no integer both give nothing.
std::optional<int> integer(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<int>(v->as_int64());
  if (v->is_uint64()) return static_cast<int>(v->as_uint64());
  return std::nullopt;
}

boost::json::object read_object(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return {};
  return parsed->as_object();
}

// Writes a uniquely named file beside the target and renames it into place, so a reader finds
// either the old content or the complete new one. The temporary file shares the target's folder
// because rename works only within one file system.
bool write_replacing(const fs::path& file, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path temp = fs::path(file.string() + "." + new_uuid_v4() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    // write may take fewer bytes than offered, so `at` moves on by what was accepted. Empty input
    // skips the loop and still creates an empty file.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the new name does not reach the disk ahead of its content.
  written = written && ::fsync(fd) == 0;
  ::close(fd);
  return written && ::rename(temp.c_str(), file.c_str()) == 0;
}

// The package's bytes become the service program as they are. The program, folders, journals and
// owner entry are in place before the service is registered, and so before it can start.
bool install_service_product(const std::string& package, bool starts_service) {
  auto program_files = known_folders().program_files_x64();
  if (!program_files) return false;
  const fs::path install = *program_files / "Nuvra Sandbox VM";
  const fs::path program = install / std::string(kServiceName);
  if (!write_replacing(program, package, 0755)) return false;
  std::error_code ec;
  fs::create_directories(install / "project-runs", ec);
  if (ec) return false;
  for (const char* journal : {"project-sessions.jsonl", "project-errors.log"}) {
    // Journals that exist are left alone, so installing again keeps their entries.
    if (!fs::exists(install / journal, ec) && !write_replacing(install / journal, "", 0644))
      return false;
  }
  const std::string owner = current_user_sid();
  if (!set_registry_value(RegistryHive::kLocalMachine, "SOFTWARE\\Nuvra\\SandboxVM", "OwnerSid",
                          RegistryValue{RegistryValue::Type::kSz, owner, 0}))
    return false;
  // The program path is quoted because the install folder's name contains spaces.
  const ServiceConfig config{kServiceAutoStart,
                             fmt::format("\"{}\" {} --service-v1", program.string(), owner),
                             "LocalSystem"};
  if (!register_service(kServiceName, config)) return false;
  if (!starts_service) return true;
  auto status = query_service_status(kServiceName);
  if (status && status->current_state == kServiceRunning) return true;
  if (!start_service(kServiceName)) return false;
  // The installer's own wait for the service it starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A successful start request is not taken as proof: the state is read every 20 ms until it says
  // running, and the install fails if 30 seconds pass first.
  while (std::chrono::steady_clock::now() < deadline) {
    status = query_service_status(kServiceName);
    if (status && status->current_state == kServiceRunning) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int msi_product_state(std::string_view product_code) {
  const auto products = read_object(standin_root() / "msi-products.json");
  return integer(products.if_contains(product_code)).value_or(kInstallStateUnknown);
}

IoResult<int> run_msiexec(const fs::path& system_directory, const std::vector<std::string>& args,
                          const fs::path& working_directory) {
  auto system = windows_system_directory();
  // The paths are compared as text, element by element, so another spelling of the same folder,
  // such as one with a trailing slash, is refused too. Such a call is not logged.
  if (!system || system_directory != *system) return io_fail(IoError::os(win32::kFileNotFound));
  {
    // Logged before the settings and arguments are looked at, so calls that end in an error code
    // below leave a line as well.
    boost::json::array logged_args;
    for (const auto& a : args) logged_args.emplace_back(a);
    const std::string line = boost::json::serialize(boost::json::object{
        {"program", (system_directory / "msiexec.exe").string()},
        {"args", std::move(logged_args)},
        {"workingDirectory", working_directory.string()}});
    std::error_code ec;
    fs::create_directories(standin_root(), ec);
    std::ofstream(standin_root() / "msiexec.log", std::ios::app) << line << '\n';
  }
  const auto settings = read_object(standin_root() / "msiexec.json");
  const int exit_code = integer(settings.if_contains("exitCode")).value_or(0);
  // Any other configured code ends the call with nothing installed. With 3010 the install runs in
  // full and 3010 is returned at the end.
  if (exit_code != 0 && exit_code != 3010) return exit_code;
  const auto* starts = settings.if_contains("startsService");
  const bool starts_service = !(starts && starts->is_bool() && !starts->as_bool());

  // The form accepted is exactly an action, the package path and "/norestart", in that order, as
  // in "/i", "a.msi", "/norestart".
  if (args.size() != 3 || (args[0] != "/i" && args[0] != "/famus") || args[2] != "/norestart")
    return kInvalidCommandLine;
  std::ifstream in(args[1], std::ios::binary);
  if (!in) return kPackageOpenFailed;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string package = bytes.str();
  if (!install_service_product(package, starts_service)) return kInstallFailure;
  // The package is recognised by the SHA-256 of its content, not by its file name. One that is not
  // listed still installs, but no product state is recorded for it.
  const auto packages = read_object(standin_root() / "msi-packages.json");
  if (const auto* code = packages.if_contains(sha256_hex_of_bytes(package)); code && code->is_string()) {
    // The current table is read first and written back whole, so the entries of other products
    // survive.
    auto products = read_object(standin_root() / "msi-products.json");
    products[code->as_string()] = kInstallStateDefault;
    if (!write_replacing(standin_root() / "msi-products.json", boost::json::serialize(products),
                         0644))
      return kInstallFailure;
  }
  return exit_code;
}

}  // namespace nuvra::platform
