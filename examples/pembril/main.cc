// Entry of the pembril probe.
#include <optional>
#include <string_view>

#include "probe.h"

int main(int argc, char** argv) {
  std::optional<std::string_view> mode;
  if (argc > 1) mode = argv[1];
  return nuvra::pembril::probe_main(mode);
}
