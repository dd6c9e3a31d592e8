// The display check and the loading of the windowed shell's module: GTK and WebKitGTK are
// mapped into the process only when a window is about to be shown.
#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "main/shell/page_bridge.h"
#include "main/shell/shell_base.h"

namespace nuvra::shell {
namespace {

// Schemes the web view owns itself.
constexpr std::array<std::string_view, 9> kReservedSchemes = {
    "http", "https", "file", "about", "data", "blob", "ws", "wss", "javascript"};

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// dlerror() is process-wide; one load at a time keeps its text with the load that set it.
std::mutex& load_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool has_display() { return variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY"); }

Status check_scheme(std::string_view scheme) {
  auto parsed = url_scheme(fmt::format("{}:", scheme));
  if (!parsed || *parsed != scheme) return fail("invalid application scheme `{}`", scheme);
  for (std::string_view reserved : kReservedSchemes) {
    if (scheme == reserved) return fail("the application scheme cannot be `{}`", scheme);
  }
  return ok();
}

std::string gtk_module_path() {
  const std::string variable(kGtkModuleVariable);
  if (variable_set(variable.c_str())) return std::getenv(variable.c_str());
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(kGtkModuleFile);
  return (exe.parent_path() / kGtkModuleFile).string();
}

Result<std::unique_ptr<ShellBase>> make_gtk_shell(ShellBuilder::Options& options) {
  const std::string path = gtk_module_path();
  GtkShellFactory factory = nullptr;
  {
    std::lock_guard lock(load_mutex());
    // Never closed: GLib and GTK cannot be unloaded, and the shell's code lives there.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = dlerror();
      return fail("cannot load the window module: {}",
                  reason == nullptr ? "unknown error" : reason);
    }
    factory = reinterpret_cast<GtkShellFactory>(dlsym(module, kGtkFactorySymbol));
    if (factory == nullptr) {
      return fail("the window module {} has no `{}`", path, kGtkFactorySymbol);
    }
  }
  std::string error;
  ShellBase* shell = factory(&options, &error);
  if (shell == nullptr) {
    return fail(error.empty() ? std::string("the window module built no shell") : error);
  }
  return std::unique_ptr<ShellBase>(shell);
}

}  // namespace nuvra::shell
