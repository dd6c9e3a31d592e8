// The request reader: head search, header parsing, Content-Length and the body limits.
#include "aux_bins/tavrel/http_request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "aux_bins/tavrel/extension_origins.h"
#include "utils/text.h"

namespace nuvra::tavrel {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The length of the UTF-8 sequence at `at` and its code point; the text is valid UTF-8.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t value = length == 1   ? c
                   : length == 2 ? (c & 0x1F)
                   : length == 3 ? (c & 0x0F)
                                 : (c & 0x07);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  out = value;
  return length;
}

// The words of the request line, split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < line.size()) {
    char32_t c = 0;
    std::size_t length = decode_at(line, at, c);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// An optional "+" and then decimal digits only, within 64 bits.
std::optional<std::size_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

void split_request_target(std::string_view target, HttpRequest& request) {
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    request.path = std::string(target);
    request.query.reset();
  } else {
    request.path = std::string(target.substr(0, mark));
    request.query = std::string(target.substr(mark + 1));
  }
}

std::size_t request_body_limit(std::string_view method, std::string_view path,
                               const std::string* raw_origin) {
  if (method == "POST" && path == "/extension/capture/uploads" && raw_origin != nullptr &&
      is_known_extension_origin(*raw_origin)) {
    return kCaptureUploadLimitBytes;
  }
  return kBodyLimitBytes;
}

RequestReader::RequestReader() { buffer_.reserve(kInitialBufferBytes); }

std::size_t RequestReader::next_read_size() const {
  if (head_end_ == std::string::npos) return kReadChunkBytes;
  std::size_t have = buffer_.size() - (head_end_ + kHeadEnd.size());
  return std::min(kReadChunkBytes, body_length_ - have);
}

RequestReader::State RequestReader::fail(std::string text) {
  error_ = std::move(text);
  state_ = State::kFailed;
  return state_;
}

RequestReader::State RequestReader::read_error(std::string_view system_message) {
  if (state_ != State::kNeedMore) return state_;
  return fail(std::string(head_end_ == std::string::npos ? "read failed: " : "read body failed: ") +
              std::string(system_message));
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) return state_;
  if (head_end_ != std::string::npos) {
    if (bytes.empty()) return fail("truncated request body");
    buffer_.append(bytes);
    return check_body();
  }
  if (bytes.empty()) return fail("invalid http request");
  buffer_.append(bytes);
  if (buffer_.size() > 3) {
    // Resuming three bytes back finds the same first match as a search from the start.
    std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    std::size_t at = buffer_.find(kHeadEnd, from);
    searched_ = buffer_.size();
    if (at != std::string::npos) {
      head_end_ = at;
      return parse_head();
    }
  }
  if (buffer_.size() > kMaxHeadBytes) return fail("request too large");
  return state_;
}

RequestReader::State RequestReader::parse_head() {
  std::string_view head(buffer_.data(), head_end_);
  if (!is_valid_utf8(head)) return fail("invalid request header utf8");
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::vector<std::string_view> words = split_words(request_line);
  if (words.empty()) return fail("missing method");
  if (words.size() < 2) return fail("missing path");
  request_.method = std::string(words[0]);
  std::string_view target = words[1];
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lowercase(trim(line.substr(0, colon)));
    request_.headers.insert_or_assign(std::move(name), std::string(trim(line.substr(colon + 1))));
  }
  body_length_ = 0;
  if (const std::string* length = request_.header("content-length")) {
    std::optional<std::size_t> parsed = parse_content_length(*length);
    if (!parsed) return fail("invalid content-length");
    body_length_ = *parsed;
  }
  split_request_target(target, request_);
  if (body_length_ >
      request_body_limit(request_.method, request_.path, request_.header("origin"))) {
    return fail("request body too large");
  }
  return check_body();
}

RequestReader::State RequestReader::check_body() {
  std::size_t body_start = head_end_ + kHeadEnd.size();
  if (buffer_.size() - body_start < body_length_) return state_;
  request_.body = buffer_.substr(body_start, body_length_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  state_ = State::kDone;
  return state_;
}

}  // namespace nuvra::tavrel
