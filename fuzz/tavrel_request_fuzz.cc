// libFuzzer target for tavrel's request reader: any bytes end in a request or a failure, and
// the outcome is the same whether they arrive in one read or in the pieces the first byte picks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aux_bins/tavrel/http_request.h"

namespace {

using nuvra::tavrel::RequestReader;

void read_in_pieces(RequestReader& reader, std::string_view bytes, std::size_t piece) {
  while (reader.state() == RequestReader::State::kNeedMore) {
    if (bytes.empty()) {
      reader.feed({});
      return;
    }
    std::size_t n = std::min({bytes.size(), reader.next_read_size(), piece});
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestReader whole;
  read_in_pieces(whole, bytes, bytes.size() + 1);
  RequestReader split;
  read_in_pieces(split, bytes, piece);
  if (whole.state() != split.state() || whole.error() != split.error()) std::abort();
  if (whole.state() == RequestReader::State::kNeedMore) std::abort();
  if (whole.state() == RequestReader::State::kDone &&
      (whole.request().path != split.request().path ||
       whole.request().headers != split.request().headers ||
       whole.request().body != split.request().body)) {
    std::abort();
  }
  return 0;
}
