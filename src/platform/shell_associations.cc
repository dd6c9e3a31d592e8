#include "platform/shell_associations.h"

#include <atomic>
#include <cstring>

#include "utils/text.h"

namespace nuvra::platform {

namespace {
std::atomic<std::size_t> outstanding{0};
}  // namespace

void ShellTextFree::operator()(char16_t* text) const {
  if (!text) return;
  delete[] text;
  outstanding.fetch_sub(1, std::memory_order_relaxed);
}

ShellText allocate_shell_text(std::u16string_view text) {
  ShellText out(new char16_t[text.size() + 1]);
  outstanding.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(out.get(), text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return out;
}

std::size_t shell_texts_outstanding() { return outstanding.load(std::memory_order_relaxed); }

std::optional<std::string> take_shell_text(ShellText text) {
  if (!text) return std::nullopt;
  std::optional<std::string> utf8 = utf16_to_utf8(std::u16string_view(text.get()));
  text.reset();
  if (!utf8) return std::nullopt;
  std::string_view trimmed = trim(*utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nuvra::platform
