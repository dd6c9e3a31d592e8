// SPZ splats made in the tests: a version-4 file of zstd streams whose header, table and
// stream sizes can each be made wrong on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zstd.h>

#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/spatial_resources.h"

namespace nuvra::domain::design_boards::testing {

inline void put_le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string zstd_of(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

struct Spz4 {
  std::uint32_t points = 10;
  std::uint8_t degree = 0;
  std::int32_t stream_count = -1;  // -1: the right one
  std::uint32_t header_size = 32;
  std::int64_t wrong_decoded = 0;  // added to the first stream's decoded size in the table
  std::int64_t short_stream = 0;   // bytes missing from the last stream's content
  std::string trailing;
};

inline std::string spz4(const Spz4& o) {
  // Counts over the budget get a header alone: the budget check comes before the table.
  auto sizes = spz_stream_sizes(o.points, o.degree, 4);
  if (!sizes) sizes = std::vector<std::uint64_t>();
  std::vector<std::string> streams;
  for (std::size_t i = 0; i < sizes->size(); ++i) {
    std::uint64_t n = (*sizes)[i];
    if (i + 1 == sizes->size()) n -= o.short_stream;
    streams.push_back(zstd_of(std::string(n, static_cast<char>('a' + i))));
  }
  const std::size_t count = o.stream_count >= 0 ? o.stream_count
                            : streams.empty()   ? 5
                                                : streams.size();
  std::string b = "NGSP";
  put_le32(b, 4);
  put_le32(b, o.points);
  b.push_back(static_cast<char>(o.degree));
  b.push_back(12);
  b.push_back(0);
  b.push_back(static_cast<char>(count));
  put_le32(b, o.header_size);
  b.append(12, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    if (streams.empty()) break;
    const bool real = i < streams.size();
    put_le64(b, real ? streams[i].size() : 1);
    put_le64(b, (real ? (*sizes)[i] : 0) + (i == 0 ? o.wrong_decoded : 0));
  }
  for (std::size_t i = 0; i < std::min(count, streams.size()); ++i) b += streams[i];
  return b + o.trailing;
}

}  // namespace nuvra::domain::design_boards::testing
