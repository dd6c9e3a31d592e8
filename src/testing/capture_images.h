// Small valid pictures for capture tests: their headers are what the upload checks and the
// size readers look at.
#pragma once

#include <cstdint>
#include <string>

namespace nuvra::testing {

// A whole 2 x 3 PNG, a 1 x 1 JPEG and a 5 x 4 lossless WebP header.
inline std::string png_bytes() {
  return std::string(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00"
      "\x00\x00\x03\x08\x06\x00\x00\x00\xb9\xea\xde\x81\x00\x00\x00\x0b\x49\x44\x41\x54\x78"
      "\x9c\x63\x60\xc0\x09\x00\x00\x1b\x00\x01\xca\x3c\x4a\x0d\x00\x00\x00\x00\x49\x45\x4e"
      "\x44\xae\x42\x60\x82",
      68);
}
inline std::string jpeg_bytes() {
  std::string b("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  // A baseline frame header: 8-bit, 1 x 1, one component; then the end of the image.
  b += std::string("\xFF\xC0\0\x0B\x08\0\x01\0\x01\x01\x01\x11\0", 13);
  b += std::string("\xFF\xDB\0\x43\0", 5) + std::string(64, '\x01');
  b += std::string("\xFF\xC4\0\x14\0\x01", 6) + std::string(15, '\0') + std::string("\0", 1);
  b += std::string("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0", 10) + std::string("\0\xFF\xD9", 3);
  return b;
}
inline std::string webp_bytes() {
  // VP8L: signature 0x2f, then 14 bits width-1 and 14 bits height-1.
  std::string b("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f", 21);
  const std::uint32_t bits = (5 - 1) | ((4 - 1) << 14);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  b += std::string(8, '\0');
  return b;
}

inline std::string gif_bytes() { return std::string("GIF89a\x01\0\x01\0", 10); }

}  // namespace nuvra::testing
