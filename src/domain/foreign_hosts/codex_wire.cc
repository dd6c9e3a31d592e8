// Codex app-server wire: bounded reader, message classes, round trip and teardown.
#include "domain/foreign_hosts/codex_wire.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::foreign_hosts {

namespace bj = boost::json;

namespace {

// Containers may sit 16 deep. The outermost one has depth 0, so depths 0 to 15 pass and a
// seventeenth nested array or object is refused. Parser and outgoing check share this bound.
constexpr int kMaxDepth = 16;
// Counted for each array or object on its own, not for the whole message: 256 members pass, the
// next one is refused.
constexpr std::size_t kMaxEntries = 256;
// Bytes of the key after its escapes are decoded, not characters.
constexpr std::size_t kMaxKeyBytes = 240;

// A closed list: decode_codex_message refuses a notification whose method is not here, so support
// for a new one starts with an entry in this array.
constexpr std::string_view kNotifications[] = {"thread/started",
                                               "turn/started",
                                               "turn/completed",
                                               "item/started",
                                               "item/completed",
                                               "item/agentMessage/delta",
                                               "item/plan/delta",
                                               "item/reasoning/summaryPartAdded",
                                               "item/reasoning/summaryTextDelta",
                                               "item/reasoning/textDelta",
                                               "serverRequest/resolved",
                                               "error"};
// Methods by which the host asks the client something. They are kept apart from the notifications
// because they must carry an id; a name from this list without an id is refused, and so is a
// notification name with one.
constexpr std::string_view kServerRequests[] = {"item/commandExecution/requestApproval",
                                                "item/fileChange/requestApproval",
                                                "item/permissions/requestApproval"};

// Used on parsed input and again on outgoing values, so both directions accept the same keys. The
// three refused names have a special meaning on JavaScript objects.
bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxKeyBytes && key != "__proto__" && key != "prototype" &&
         key != "constructor";
}

// Recursive descent parser over one text. All methods share the cursor i_: each starts at the
// first character of its token and, on success, leaves i_ just behind the last one. i_ never
// passes s_.size(). The text is only viewed, so it must outlive the parser, and since i_ is not
// reset, one object serves one parse() call.
class BoundedParser {
 public:
  explicit BoundedParser(std::string_view text) : s_(text) {}

  std::expected<bj::value, std::string> parse() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    // Exactly one value is allowed, so "{} {}" fails here although its first half is valid.
    if (i_ != s_.size()) return std::unexpected(std::string("trailing characters"));
    return v;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    // Near the end substr gives a shorter piece, which cannot equal the word, so no separate
    // length check is needed. On a mismatch i_ stays put and the next alternative can be tried.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::expected<bj::value, std::string> value(int depth) {
    if (i_ >= s_.size()) return std::unexpected(std::string("unexpected end of input"));
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // Checked before the recursive call, which bounds the stack depth however many brackets the
      // input opens. Scalars are not counted, so a number inside the sixteenth array still passes.
      if (depth >= kMaxDepth) {
        return std::unexpected(std::string("JSON nesting exceeds Codex wire bound"));
      }
      return c == '{' ? object(depth) : array(depth);
    }
    if (c == '"') {
      auto str = string();
      if (!str) return std::unexpected(str.error());
      return bj::value(std::move(*str));
    }
    if (literal("true")) return bj::value(true);
    if (literal("false")) return bj::value(false);
    if (literal("null")) return bj::value(nullptr);
    // Whatever matched nothing above ends up here, so a stray letter or bracket is reported as
    // "expected value" by number().
    return number();
  }

  std::expected<bj::value, std::string> object(int depth) {
    ++i_;
    bj::object out;
    std::set<std::string, std::less<>> seen;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return bj::value(std::move(out));
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != '"') return std::unexpected(std::string("expected key"));
      auto key = string();
      if (!key) return std::unexpected(key.error());
      if (!valid_key(*key) || seen.contains(*key)) {
        return std::unexpected(std::string("invalid or duplicate object key"));
      }
      // Tested before the value is parsed, so the 257th member is refused without reading what it
      // holds.
      if (out.size() == kMaxEntries) {
        return std::unexpected(std::string("object exceeds Codex wire bound"));
      }
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return std::unexpected(std::string("expected `:`"));
      ++i_;
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return v;
      seen.insert(*key);
      out.emplace(*key, std::move(*v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        // The loop then demands a quote, which is why a trailing comma as in {"a":1,} is an error.
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return bj::value(std::move(out));
      }
      return std::unexpected(std::string("expected `,` or `}`"));
    }
  }

  std::expected<bj::value, std::string> array(int depth) {
    ++i_;
    bj::array out;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return bj::value(std::move(out));
    }
    while (true) {
      skip_ws();
      // Here the loop is about to read one more item, so 256 items pass and a comma after the last
      // of them fails.
      if (out.size() == kMaxEntries) {
        return std::unexpected(std::string("array exceeds Codex wire bound"));
      }
      // After a comma a closing bracket is not accepted: for [1,] this call meets "]" and fails in
      // number().
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return bj::value(std::move(out));
      }
      return std::unexpected(std::string("expected `,` or `]`"));
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s_[i_ + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // Writes the code point in the shortest UTF-8 form, six bits in each trailing byte. For 0x20AC
  // the three-byte branch gives E2 82 AC. Lone surrogates must not reach it; string() refuses them
  // first.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Called with i_ on the opening quote, for keys and for values. Returns the decoded text, so the
  // escapes are gone and the length checks of the callers count real bytes.
  std::expected<std::string, std::string> string() {
    ++i_;
    std::string out;
    const std::size_t start = i_;
    while (true) {
      if (i_ >= s_.size()) return std::unexpected(std::string("unterminated string"));
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      // JSON requires control characters to be escaped, so a raw tab or line break inside a string
      // is an error while \t and \n are fine.
      if (c < 0x20) return std::unexpected(std::string("control character in string"));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return std::unexpected(std::string("unterminated string"));
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(std::string("invalid escape"));
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!literal("\\u")) return std::unexpected(std::string("invalid surrogate"));
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              return std::unexpected(std::string("invalid surrogate"));
            }
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            return std::unexpected(std::string("invalid surrogate"));
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return std::unexpected(std::string("invalid escape"));
      }
    }
    (void)start;
    // Raw bytes were copied unchecked in the loop, so their encoding is checked once here, on the
    // complete string.
    if (!is_valid_utf8(out)) return std::unexpected(std::string("invalid UTF-8"));
    return out;
  }

  // Walks the JSON number grammar by hand before converting, because std::from_chars alone is
  // looser: it would take "1." or "inf". A leading plus fails at the first digits() call.
  std::expected<bj::value, std::string> number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t int_start = i_;
    if (digits() == 0) return std::unexpected(std::string("expected value"));
    // int_start lies behind the sign, so "-01" is refused like "01", while "0" and "0.5" pass
    // because only one digit has been read at this point.
    if (s_[int_start] == '0' && i_ - int_start > 1) {
      return std::unexpected(std::string("leading zero"));
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (digits() == 0) return std::unexpected(std::string("expected digit"));
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      // An exponent makes the value a double even when it is whole: 1e2 becomes 100.0, not the
      // integer 100. Callers that ask for is_int64(), such as request_id, refuse it.
      integral = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return std::unexpected(std::string("expected digit"));
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // Whole numbers try int64 first, then uint64, then double. 9223372036854775808 is one too
    // large for int64 and is kept exactly as uint64; 18446744073709551616 fits neither and becomes
    // a double, which may lose digits. A negative number below the int64 range also goes on to
    // double, since from_chars takes no minus sign for an unsigned type.
    if (integral) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(text.data(), text.data() + text.size(), v);
          r.ec == std::errc()) {
        return bj::value(v);
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(text.data(), text.data() + text.size(), u);
          r.ec == std::errc()) {
        return bj::value(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small with the same error, so the sign of the
      // exponent decides: 1e-400 becomes 0, 1e400 is refused.
      const bool tiny =
          text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
      if (!tiny) return std::unexpected(std::string("non-finite numbers are forbidden"));
      d = 0;
    } else if (r.ec != std::errc()) {
      return std::unexpected(std::string("invalid number"));
    }
    if (!std::isfinite(d)) return std::unexpected(std::string("non-finite numbers are forbidden"));
    return bj::value(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::unexpected<CodexWireError> protocol_error(std::string_view message) {
  return std::unexpected(CodexWireError{CodexWireErrorKind::kProtocol, std::string(message)});
}

// An id is an int64 or a text of 1 to 240 bytes. Doubles and integers above the int64 range give
// no id, and the number 1 and the text "1" stay different ids.
std::optional<CodexRequestId> request_id(const bj::value& v) {
  if (v.is_int64()) return CodexRequestId(v.as_int64());
  if (v.is_string()) {
    const std::size_t n = v.as_string().size();
    if (n >= 1 && n <= 240) return CodexRequestId(std::string(v.as_string()));
  }
  return std::nullopt;
}

bool named(std::string_view method, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (method == n) return true;
  }
  return false;
}

ForeignHostFailure failure(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

}  // namespace

// The switch has no default, so a compiler with switch warnings can point out a new enumerator
// that lacks a case. Without one, the request would go out under the last return's name.
std::string_view codex_client_method_name(CodexClientMethod method) {
  switch (method) {
    case CodexClientMethod::kInitialize:
      return "initialize";
    case CodexClientMethod::kThreadStart:
      return "thread/start";
    case CodexClientMethod::kAppInstalled:
      return "app/installed";
    case CodexClientMethod::kAppRead:
      return "app/read";
    case CodexClientMethod::kMcpServerStatusList:
      return "mcpServerStatus/list";
  }
  return "initialize";
}

// The error text says what the parser stumbled on. decode_codex_message drops it and reports one
// fixed protocol message instead.
std::expected<bj::value, std::string> parse_codex_bounded_json(std::string_view text) {
  return BoundedParser(text).parse();
}

// Sorts one line into a response, error response, notification or server request by its exact set
// of keys. Keys are unique after parsing, so the size plus the contains() tests prove that no
// other key is present. Anything that fits no shape is a protocol error, never a partly filled
// message.
std::expected<CodexMessage, CodexWireError> decode_codex_message(std::string_view line) {
  if (line.empty() || line.size() > kForeignHostLineLimit)
    return protocol_error(kCodexProtocolFailed);
  auto parsed = parse_codex_bounded_json(line);
  if (!parsed || !parsed->is_object()) return protocol_error(kCodexProtocolFailed);
  const bj::object& o = parsed->as_object();
  // An envelope with the "jsonrpc" member is refused outright; the shapes below have no place for
  // it.
  if (o.contains("jsonrpc")) return protocol_error(kCodexProtocolFailed);
  CodexMessage m;
  auto take_id = [&]() -> bool {
    m.id = request_id(o.at("id"));
    return m.id.has_value();
  };
  if (o.size() == 2 && o.contains("id") && o.contains("result")) {
    if (!take_id()) return protocol_error(kCodexProtocolFailed);
    m.kind = CodexMessageClass::kResponse;
    m.result = o.at("result");
    return m;
  }
  if (o.size() == 2 && o.contains("id") && o.contains("error")) {
    if (!take_id()) return protocol_error(kCodexProtocolFailed);
    const bj::value& e = o.at("error");
    if (!e.is_object()) return protocol_error(kCodexProtocolFailed);
    const bj::object& eo = e.as_object();
    // The error object may hold only these three keys. "data" is tolerated, but its content is not
    // copied into the message.
    for (const auto& member : eo) {
      if (member.key() != "code" && member.key() != "message" && member.key() != "data") {
        return protocol_error(kCodexProtocolFailed);
      }
    }
    const bj::value* code = eo.if_contains("code");
    const bj::value* message = eo.if_contains("message");
    if (code == nullptr || !code->is_int64() || message == nullptr || !message->is_string() ||
        message->as_string().empty() || message->as_string().size() > 4096) {
      return protocol_error(kCodexProtocolFailed);
    }
    m.kind = CodexMessageClass::kErrorResponse;
    // The code keeps its full int64 range, and the text has been checked to be 1 to 4096 bytes
    // long.
    m.error = CodexErrorObject{code->as_int64(), std::string(message->as_string())};
    return m;
  }
  if (o.size() == 2 && o.contains("method") && o.contains("params")) {
    const bj::value& method = o.at("method");
    if (!method.is_string() || !named(method.as_string(), kNotifications)) {
      return protocol_error(kCodexProtocolFailed);
    }
    m.kind = CodexMessageClass::kNotification;
    m.method = std::string(method.as_string());
    m.params = o.at("params");
    return m;
  }
  if (o.size() == 3 && o.contains("id") && o.contains("method") && o.contains("params")) {
    if (!take_id()) return protocol_error(kCodexProtocolFailed);
    const bj::value& method = o.at("method");
    if (!method.is_string() || !named(method.as_string(), kServerRequests)) {
      return protocol_error(kCodexProtocolFailed);
    }
    m.kind = CodexMessageClass::kServerRequest;
    m.method = std::string(method.as_string());
    m.params = o.at("params");
    return m;
  }
  return protocol_error(kCodexProtocolFailed);
}

namespace {

// Applies the parser's depth, entry and key limits to a value already in memory, which may never
// have gone through BoundedParser. Non-finite doubles fail because JSON has no notation for them.
bool within_bounds(const bj::value& v, int depth) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (depth >= kMaxDepth || a.size() > kMaxEntries) return false;
    for (const auto& item : a) {
      if (!within_bounds(item, depth + 1)) return false;
    }
    return true;
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (depth >= kMaxDepth || o.size() > kMaxEntries) return false;
    for (const auto& member : o) {
      if (!valid_key(member.key()) || !within_bounds(member.value(), depth + 1)) return false;
    }
    return true;
  }
  if (v.is_double()) return std::isfinite(v.as_double());
  return true;
}

}  // namespace

// The size is that of the written JSON, so escapes and punctuation count. depth tells how many
// containers already surround the value: with depth 1, only 15 further levels fit. It affects the
// nesting check, not the size.
std::expected<void, CodexWireError> check_codex_wire_value(const bj::value& value, int depth) {
  if (json::write(value).size() > kForeignHostLineLimit || !within_bounds(value, depth)) {
    return protocol_error(kCodexWireIncompatible);
  }
  return {};
}

namespace {

std::expected<std::string, CodexWireError> encode_line(const bj::value& message) {
  if (auto checked = check_codex_wire_value(message, 0); !checked) {
    return std::unexpected(checked.error());
  }
  std::string line = json::write(message);
  if (line.size() > kForeignHostLineLimit) return protocol_error(kCodexWireIncompatible);
  // The line break ends the message for a peer that reads line by line. It is added after the size
  // check and so is not counted in the limit.
  line.push_back('\n');
  return line;
}

}  // namespace

// The params are checked as part of the whole message, so the params object sits at depth 1 and
// the limit on size includes id and method.
std::expected<std::string, CodexWireError> encode_codex_request(std::int64_t id,
                                                                CodexClientMethod method,
                                                                const bj::object& params) {
  return encode_line(
      bj::object{{"id", id}, {"method", codex_client_method_name(method)}, {"params", params}});
}

// Has no id and so expects no answer; it must not be followed by a wait for a response. The params
// are sent as an empty object, not left out.
std::expected<std::string, CodexWireError> encode_codex_initialized() {
  return encode_line(bj::object{{"method", "initialized"}, {"params", bj::object()}});
}

// Turns a decoded message into id and result, or says who is to blame: kHost when the host
// answered with an error, kProtocol when the message is of another kind or out of bounds.
// codex_host_request maps the two to different failures.
std::expected<std::pair<CodexRequestId, bj::value>, CodexWireError> expect_codex_response(
    const CodexMessage& message) {
  if (message.kind == CodexMessageClass::kErrorResponse) {
    // Only a fixed text goes on from here; the host's own code and message stay in the
    // CodexMessage.
    return std::unexpected(
        CodexWireError{CodexWireErrorKind::kHost, std::string(kCodexHostFailed)});
  }
  if (message.kind != CodexMessageClass::kResponse || !message.id) {
    return protocol_error(kCodexWireIncompatible);
  }
  if (auto checked = check_codex_wire_value(message.result, 0); !checked) {
    return std::unexpected(checked.error());
  }
  return std::pair<CodexRequestId, bj::value>(*message.id, message.result);
}

// An absent text passes, a present but empty one does not. max is in bytes and is itself allowed.
std::expected<void, CodexWireError> check_codex_apps_wire(std::optional<std::string_view> text,
                                                          std::size_t max) {
  if (!text) return {};
  if (text->empty() || text->size() > max) return protocol_error(kCodexWireIncompatible);
  return {};
}

std::string sha256_text(std::string_view bytes) { return "sha256:" + sha256_hex_of_bytes(bytes); }

// The zero bytes keep the parts apart: label "ab" with subject "c" and label "a" with subject "bc"
// would otherwise hash the same input. This holds as long as neither part contains a zero byte.
// Changing the layout changes every digest made here.
std::string codex_labelled_digest(std::string_view label, std::string_view subject,
                                  std::int64_t n) {
  std::string input(label);
  input.push_back('\0');
  input.append(subject);
  input.push_back('\0');
  input += std::to_string(n);
  return std::string(label) + ":sha256:" + sha256_hex_of_bytes(input);
}

// Returns a signed value clamped to the int64 range, and lets negative numbers through despite its
// name. No value means that the pointer was null or the JSON was not a number.
std::optional<std::int64_t> json_number_as_u64(const bj::value* value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) {
    const std::uint64_t u = value->as_uint64();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (!value->is_double()) return std::nullopt;
  const double d = value->as_double();
  if (std::isnan(d)) return 0;
  // The constant is rounded to 2^63 as a double, the first value too large for int64, so >= is
  // needed. -2^63 is exact and still fits, hence the plain < below. Without both tests the cast
  // would be undefined for large doubles; inside the range it cuts the fraction, 2.9 to 2 and -2.9
  // to -2.
  if (d >= 9223372036854775807.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

ForeignHostFailure foreign_host_process_failed() {
  return failure("foreign_host_process_failed", "Foreign host process failed.");
}
// Stands for "the host may or may not have acted", so a caller cannot conclude from it that
// nothing happened.
ForeignHostFailure foreign_host_dispatch_unknown() {
  return failure("foreign_host_dispatch_unknown", "Foreign host dispatch status is unknown.");
}
ForeignHostFailure foreign_host_protocol_incompatible() {
  return failure("foreign_host_protocol_incompatible", "Foreign host protocol is incompatible.");
}
ForeignHostFailure foreign_host_teardown_incomplete() {
  return failure("foreign_host_teardown_incomplete", "Foreign host teardown is incomplete.");
}

// Sends one request and reads one line as its answer. The session pointer must not be null.
// Failures before the write are definite, as nothing was sent. From the write on, a request that
// may have an effect reports dispatch unknown for each failure, because the host could have
// carried it out.
ForeignHostResult<bj::value> codex_host_request(CodexRequestState& request) {
  CodexHostSession& s = *request.session;
  const bool effect = request.dispatch_may_have_effect;
  if (s.teardown || s.request_in_flight) return std::unexpected(foreign_host_process_failed());
  const std::int64_t id = s.next_request_id;
  // Stops before id + 1 would overflow, which is undefined for signed integers.
  if (id == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(foreign_host_protocol_incompatible());
  }
  // The id is used up before anything can fail, so a request that cannot be encoded leaves a gap
  // in the numbers but no id is handed out twice.
  s.next_request_id = id + 1;
  auto line = encode_codex_request(id, request.method, request.params);
  if (!line) return std::unexpected(foreign_host_protocol_incompatible());
  // teardown_codex_host moves the transport out of the session, so the pointer can be empty here.
  if (!s.transport) return std::unexpected(foreign_host_process_failed());

  s.request_in_flight = true;
  // One point in time covers both steps: what the write uses up is missing from the read.
  const Deadline limit = std::chrono::steady_clock::now() + s.time_limit;
  auto written = s.transport->write_line(*line, limit);
  ForeignHostResult<std::optional<std::string>> answer =
      written ? s.transport->read_line(limit)
              : ForeignHostResult<std::optional<std::string>>(std::unexpected(written.error()));
  // Cleared before the results are looked at, so that the early returns below do not leave the
  // session blocked for later requests.
  s.request_in_flight = false;

  const ForeignHostFailure lost =
      effect ? foreign_host_dispatch_unknown() : foreign_host_process_failed();
  // Covers a failed write, a failed read and a read that succeeded without delivering a line.
  if (!answer || !*answer) return std::unexpected(lost);
  auto message = decode_codex_message(**answer);
  if (!message) {
    return std::unexpected(effect ? foreign_host_dispatch_unknown()
                                  : foreign_host_protocol_incompatible());
  }
  auto response = expect_codex_response(*message);
  if (!response) {
    if (effect) return std::unexpected(foreign_host_dispatch_unknown());
    return std::unexpected(response.error().kind == CodexWireErrorKind::kHost
                               ? foreign_host_process_failed()
                               : foreign_host_protocol_incompatible());
  }
  // The ids sent are numbers, so a text id cannot match, not even "7" for 7. The comparison also
  // keeps a late answer to an earlier request from being taken for this one.
  const auto* got = std::get_if<std::int64_t>(&response->first);
  if (got == nullptr || *got != id) {
    return std::unexpected(effect ? foreign_host_dispatch_unknown()
                                  : foreign_host_protocol_incompatible());
  }
  return std::move(response->second);
}

// Ends the session's transport and returns a digest as proof. The digest depends only on the
// launch label, so the same label gives the same text each time.
ForeignHostResult<std::string> teardown_codex_host(CodexHostSession& s) {
  // Taking the transport out first makes this a one-time step: a second call finds none and
  // reports teardown incomplete. The object is destroyed when this function returns, on success or
  // failure.
  std::unique_ptr<ForeignHostLineTransport> transport = std::move(s.transport);
  if (!transport) return std::unexpected(foreign_host_teardown_incomplete());
  const auto finish_by = std::chrono::steady_clock::now() + s.time_limit;
  // Time is looked at after the call returns and does not interrupt it; a finish() that succeeds
  // too late counts as not finished.
  const bool finished =
      transport->finish().has_value() && std::chrono::steady_clock::now() <= finish_by;
  const auto shut_by = std::chrono::steady_clock::now() + s.time_limit;
  // Runs even if finish() failed, with a time limit of its own, so a host that did not end
  // properly is still shut down. Both results are judged only afterwards.
  const bool shut =
      transport->shut_down().has_value() && std::chrono::steady_clock::now() <= shut_by;
  if (!finished || !shut) return std::unexpected(foreign_host_teardown_incomplete());
  return codex_labelled_digest("codex-apps-teardown", s.launch_label, 0);
}

}  // namespace nuvra::domain::foreign_hosts
