// The shell's file association handlers: one application the system recommends for a file
// type, as its enumeration hands them out. The shell gives texts as UTF-16 it allocated and
// the caller frees; a handler object is reference counted and released by its taker.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct ShellTextFree {
  void operator()(char16_t* text) const;
};
// A UTF-16 text the shell allocated (null-terminated); freed when this goes.
using ShellText = std::unique_ptr<char16_t[], ShellTextFree>;

// A copy of the text in shell memory, as a shell call hands it out.
ShellText allocate_shell_text(std::u16string_view text);
// Shell texts allocated and not yet freed, so a caller's leak shows.
std::size_t shell_texts_outstanding();

// Converts and frees the text in every case; nothing when there is none, it is not valid
// UTF-16, or it is blank. The text is given trimmed.
std::optional<std::string> take_shell_text(ShellText text);

// One handler. A call that fails gives nothing; one that succeeds may still give no text.
class AssocHandler {
 public:
  // The application's executable path.
  virtual std::optional<ShellText> get_name() = 0;
  // The application's friendly name.
  virtual std::optional<ShellText> get_ui_name() = 0;
  // Opens the file with the application (the shell item's data object handed to the handler);
  // the failure is the system's error text.
  virtual Status invoke(const std::filesystem::path& file) = 0;
  // Drops the taker's reference.
  virtual void release() = 0;

 protected:
  ~AssocHandler() = default;
};

struct AssocHandlerRelease {
  void operator()(AssocHandler* handler) const {
    if (handler) handler->release();
  }
};
using AssocHandlerRef = std::unique_ptr<AssocHandler, AssocHandlerRelease>;

// The handlers the system recommends for an extension (".mp4"), in its order, at most `limit`;
// a failed enumeration gives none. Here they are the desktop's applications that GIO recommends
// for the content type its MIME database gives the extension (none when it can only guess),
// each named by its desktop entry id and shown by its display name, invoked through GIO's
// launch. Under tests (the desktop sinks, see shell_open.h) they come from the fixture
// <standin>/shell/associations.json: {"handlers": {".mp4": [{"name", "uiName"}]},
// "defaults": {".mp4": <executable>}} (extensions in lower case); an invoked handler records
// {"verb":"openwith","path","app"} in the shell sink, or fails when its "fail-next" is there.
std::vector<AssocHandlerRef> enumerate_recommended_assoc_handlers(std::string_view extension,
                                                                  std::size_t limit);
// The name of the extension's default program (on the desktop, its default application's desktop
// entry id); none when the shell has none.
std::optional<std::string> assoc_default_executable(std::string_view extension);

}  // namespace nuvra::platform
