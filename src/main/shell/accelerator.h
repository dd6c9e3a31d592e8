// Global shortcut texts as both shells read them: modifiers and exactly one known key,
// separated by "+", any case ("Ctrl+Shift+Space", "CmdOrCtrl+Alt+K"); anything else is refused
// with a text naming what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::shell {

struct Accelerator {
  enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
  std::uint8_t modifiers = 0;
  // The key's canonical name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Comma", ...
  std::string key;
  // The X keysym name GDK knows the key by ("space", "a", "F5", "comma").
  std::string keysym;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// "invalid global shortcut `<text>`: ..." for an empty text, an unknown key or modifier, no key
// or more than one.
Result<Accelerator> parse_accelerator(std::string_view text);

// "Ctrl+Shift+Space": modifiers in a fixed order, then the key.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace nuvra::shell
