// The shell's file association handlers: one application the system recommends for a file
// type, as its enumeration hands them out. The shell gives texts as UTF-16 it allocated and
// the caller frees; a handler object is reference counted and released by its taker.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nuvra::platform
