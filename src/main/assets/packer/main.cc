// nuvra_asset_packer: the build step that turns a web folder into the embedded asset table.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/assets/packer/packing.h"

namespace {

// Reads flag and value pairs into PackOptions, checks that the four required ones are set, and
// hands them to pack_folder. The exit status tells the build what went wrong: 2 for a bad command
// line, 1 for failed packing, 0 for success.
constexpr std::string_view kUsage =
    "usage: nuvra_asset_packer --input DIR --source OUT.cc --blob OUT.bin --function NAME "
    "[--quality 0-11] [--threads N]\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "nuvra_asset_packer: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Succeeds only if the whole text is a number: "4x" stops at the "x" and is refused, as is an
// empty text.
bool parse_number(std::string_view text, long& out) {
  std::string copy(text);
  char* end = nullptr;
  out = std::strtol(copy.c_str(), &end, 10);
  return !copy.empty() && end == copy.c_str() + copy.size();
}

}  // namespace

int main(int argc, char** argv) {
  nuvra::assets::PackOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // This comes before the flag is looked at, so even an unknown last flag is reported as lacking
    // a value.
    if (i + 1 >= argc) return usage_error(std::string("missing value for ") + argv[i]);
    std::string_view value = argv[++i];
    long number = 0;
    if (flag == "--input") {
      options.input = value;
    } else if (flag == "--source") {
      options.source_output = value;
    } else if (flag == "--blob") {
      options.blob_output = value;
    } else if (flag == "--function") {
      options.function_name = value;
    } else if (flag == "--quality" && parse_number(value, number)) {
      options.quality = static_cast<int>(number);
    } else if (flag == "--threads" && parse_number(value, number) && number >= 0) {
      // Negative counts are refused above, since the unsigned cast would turn -1 into a huge
      // number.
      options.threads = static_cast<std::size_t>(number);
    } else {
      // Known flags with a bad number end here too.
      return usage_error(std::string("bad argument ") + std::string(flag));
    }
  }
  if (options.input.empty() || options.source_output.empty() || options.blob_output.empty() ||
      options.function_name.empty()) {
    return usage_error("--input, --source, --blob and --function are required");
  }
  auto status = nuvra::assets::pack_folder(options);
  if (!status) {
    std::fprintf(stderr, "nuvra_asset_packer: %s\n", status.error().text().c_str());
    return 1;
  }
  return 0;
}
