// A loopback stand-in for SQL Server that speaks just enough TDS 7.4 for FreeTDS to sign in and
// run batches, and the token builders its answers are made of. Shared by the session tests and
// the desktop's process tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/connectors/database/test_servers.h"

namespace nuvra::domain::connectors::database::testing {

// One TDS message (its packets up to the end-of-message bit): the type and the payload.
struct Message {
  // Each packet read overwrites this, so it ends up as the type of the last packet.
  std::uint8_t type = 0;
  // The packet bodies joined in order, without their 8-byte headers.
  std::string payload;
};

// Loops because one read on a stream socket may give fewer bytes than asked. The 10 s limit counts
// for each wait, not for the whole block. Gives false on a timeout, an error or a closed peer, and
// `out` may then be partly filled. With n = 0 it succeeds without touching the socket, which a
// packet made of a header alone relies on.
inline bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline std::optional<Message> read_message(int fd) {
  Message m;
  for (;;) {
    char header[8];
    if (!read_exact(fd, header, sizeof header)) return std::nullopt;
    // The header's length is big-endian and counts the header itself: bytes 01 10 mean 272, so 264
    // bytes of body follow. The casts stop a byte above 0x7F from being sign-extended.
    const std::size_t length =
        (static_cast<std::uint8_t>(header[2]) << 8) | static_cast<std::uint8_t>(header[3]);
    // Without this check, `length - 8` would wrap around to a huge unsigned size.
    if (length < 8) return std::nullopt;
    std::string body(length - 8, '\0');
    if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
    m.type = static_cast<std::uint8_t>(header[0]);
    m.payload += body;
    // Bit 0 of the status byte marks the last packet of the message; until it is set, the loop
    // keeps appending.
    if (header[1] & 0x01) return m;
  }
}

// Right for ASCII only: each byte becomes the low half of a little-endian 16-bit unit, so "ab"
// gives 61 00 62 00.
inline std::string ucs2(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Reads little-endian 16-bit units and writes one to three bytes for each: E9 00 becomes C3 A9,
// and AC 20 becomes E2 82 AC. The `i + 1` bound leaves out an odd byte at the end.
inline std::string utf8_of_ucs2(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    const unsigned c = static_cast<std::uint8_t>(p[i]) | (static_cast<std::uint8_t>(p[i + 1]) << 8);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Little-endian, as token fields are, while packet headers carry big-endian lengths. Bits above
// the lowest 16 are dropped.
inline void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The leading byte counts characters, not bytes: "fake" gives 04 and then 8 bytes. The text can
// therefore have at most 255 characters.
inline std::string b_varchar(std::string_view ascii) {
  return std::string(1, static_cast<char>(ascii.size())) + ucs2(ascii);
}

// Always 13 bytes: the token, the status, the current command and an 8-byte row count written as
// two halves, the upper one zero. Status bits used here are 0x01 for more to come, 0x02 for an
// error, 0x10 for a valid count and 0x20 for an acknowledged attention.
inline std::string done_token(unsigned status, std::uint64_t rows = 0) {
  std::string t("\xFD", 1);
  put16(t, status);
  put16(t, 0xC1);
  put32(t, static_cast<std::uint32_t>(rows));
  put32(t, 0);
  return t;
}

// The body is built first because its length goes before it; that length covers neither the token
// byte nor itself. The message text has a two-byte character count, the server name and the empty
// procedure name a one-byte count each.
inline std::string error_token(std::uint32_t number, std::uint8_t severity, std::string_view text) {
  std::string body;
  put32(body, number);
  body.push_back('\x01');
  body.push_back(static_cast<char>(severity));
  put16(body, static_cast<unsigned>(text.size()));
  body += ucs2(text);
  body += b_varchar("fake");
  body += b_varchar("");
  put32(body, 1);
  std::string t("\xAA", 1);
  put16(t, static_cast<unsigned>(body.size()));
  return t + body;
}

// Columns of int (nullable, 4 bytes) or nvarchar(4000), or a datetimeoffset(7) whose cells are
// always NULL; cells by the same kinds.
struct FakeColumn {
  std::string name;
  // Set at most one of the two flags: the column description tests `text` first but the cells test
  // `datetimeoffset` first, so with both set the two would disagree.
  bool text = false;
  bool datetimeoffset = false;
};
using FakeCell = std::optional<std::string>;

// Writes the column descriptions, then the rows, then a DONE with the row count. Each row needs a
// cell for every column, as `row[k]` is not bounds-checked, and an int cell must hold a number,
// since std::stol throws on other text.
inline std::string result_tokens(const std::vector<FakeColumn>& columns,
                          const std::vector<std::vector<FakeCell>>& rows) {
  std::string t("\x81", 1);
  put16(t, static_cast<unsigned>(columns.size()));
  for (const FakeColumn& c : columns) {
    put32(t, 0);
    // Flag bit 0 marks the column as nullable, which lets any cell be NULL.
    put16(t, 0x0001);
    if (c.text) {
      // The explicit size matters: the literal contains a zero byte, and without the size the
      // string would end there.
      t += std::string("\xE7\x40\x1F\x09\x04\xD0\x00\x34", 8);
    } else if (c.datetimeoffset) {
      t += std::string("\x2B\x07", 2);
    } else {
      t += std::string("\x26\x04", 2);
    }
    t += b_varchar(c.name);
  }
  for (const auto& row : rows) {
    t.push_back('\xD1');
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const FakeCell& cell = row[k];
      if (columns[k].datetimeoffset) {
        t.push_back('\0');
        continue;
      }
      if (columns[k].text) {
        if (!cell) {
          // NULL has its own length, 0xFFFF, so it stays distinct from an empty string, whose
          // length is 0.
          put16(t, 0xFFFF);
          continue;
        }
        // The length is in bytes, not characters: "dbo" gives 6.
        put16(t, static_cast<unsigned>(cell->size() * 2));
        t += ucs2(*cell);
      } else if (!cell) {
        // A zero length byte with no data is NULL; a value has the length 4 and its four bytes.
        t.push_back('\0');
      } else {
        t.push_back('\x04');
        put32(t, static_cast<std::uint32_t>(std::stol(*cell)));
      }
    }
  }
  // Counted, and more to come: the final DONE follows.
  return t + done_token(0x11, rows.size());
}

// An answer that leaves the batch running.
inline constexpr std::string_view kWithheldReply = "(no answer)";

// A loopback server that speaks just enough TDS 7.4 for the client to sign in and run batches:
// it refuses encryption, accepts or refuses the login, records every batch and answers each
// with what `answer` gives (tokens before the final DONE).
class FakeSqlServer {
 public:
  using Answer = std::function<std::string(const std::string& batch)>;
  // The thread starts in the body, once all members are built. `answer` runs on that thread, so
  // whatever it captures must outlive the server and tolerate being used from there.
  FakeSqlServer(Answer answer, std::optional<std::string> login_refusal = std::nullopt)
      : answer_(std::move(answer)), login_refusal_(std::move(login_refusal)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag is looked at only between connections, so the join waits for the current one to end.
  // A client that stays connected but silent can hold it up until the 10 s read limit, so close
  // clients first.
  ~FakeSqlServer() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Gives a copy made under the lock, because the server thread may be appending at the same time.
  std::vector<std::string> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // The login answer then sends the client on to this port (Azure SQL's redirect).
  void route_to(std::uint16_t port) { route_port_ = port; }

 private:
  // Splits the answer into packets of up to 4000 bytes: 9000 bytes go out as 4000, 4000 and 1000,
  // and only the last has the end-of-message bit. The do-while makes empty tokens still produce
  // one packet, so the client is not left waiting.
  static void send(int fd, std::string_view tokens) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min<std::size_t>(tokens.size() - at, 4000);
      std::string packet("\x04\x00\x00\x00\x00\x00\x01\x00", 8);
      packet[1] = at + n == tokens.size() ? '\x01' : '\x00';
      // Big-endian and including the header: 4000 bytes of tokens give 4008, written 0F A8.
      packet[2] = static_cast<char>(((n + 8) >> 8) & 0xFF);
      packet[3] = static_cast<char>((n + 8) & 0xFF);
      packet += tokens.substr(at, n);
      (void)::write(fd, packet.data(), packet.size());
      at += n;
    } while (at < tokens.size());
  }

  // Handles messages until the client closes, a read fails or the login is refused. A message of a
  // type not handled here gets no answer.
  void serve(int fd) {
    while (auto m = read_message(fd)) {
      if (m->type == 0x12) {
        const std::string body(
            "\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18);
        send(fd, body);
      } else if (m->type == 0x10) {
        // The error is followed by a DONE with the error bit, and returning makes `run` close the
        // connection.
        if (login_refusal_) {
          send(fd, error_token(18456, 14, *login_refusal_) + done_token(0x02));
          return;
        }
        std::string ack;
        ack.push_back('\x01');
        ack += std::string("\x74\x00\x00\x04", 4);
        ack += b_varchar("Microsoft SQL Server");
        ack += std::string("\x10\x00\x03\xE8", 4);
        std::string tokens("\xAD", 1);
        put16(tokens, static_cast<unsigned>(ack.size()));
        std::string routing;
        // Read at each login, so `route_to` works at any time before the client signs in; 0 means
        // no redirect. The value takes 1 + 2 + 2 + 18 = 23 bytes (protocol, port, name length in
        // characters, name), and the change around it 1 + 2 + 23 + 2 = 28, ending in an empty old
        // value.
        if (const std::uint16_t port = route_port_; port != 0) {
          std::string value("\x00", 1);
          put16(value, port);
          put16(value, 9);
          value += ucs2("127.0.0.1");
          std::string change("\x14", 1);
          put16(change, static_cast<unsigned>(value.size()));
          change += value;
          put16(change, 0);
          routing = std::string("\xE3", 1);
          put16(routing, static_cast<unsigned>(change.size()));
          routing += change;
        }
        send(fd, tokens + ack + routing + done_token(0));
      } else if (m->type == 0x01) {
        // ALL_HEADERS first: its total length leads.
        const std::size_t headers = m->payload.size() >= 4
                                        ? static_cast<std::uint8_t>(m->payload[0]) |
                                              (static_cast<std::uint8_t>(m->payload[1]) << 8)
                                        : 0;
        const std::string batch = utf8_of_ucs2(std::string_view(m->payload).substr(headers));
        {
          // The lock is released before `answer_` runs, so an answer may call `batches()` without
          // a deadlock. Recording comes before replying, so a client that has its reply will find
          // its batch in the list.
          std::lock_guard lock(mutex_);
          batches_.push_back(batch);
        }
        const std::string tokens = answer_(batch);
        // With a withheld reply nothing is sent, not even the DONE, but the loop goes on reading
        // and so can receive the client's cancel.
        if (tokens != kWithheldReply) send(fd, tokens + done_token(0));
      } else if (m->type == 0x06) {
        {
          std::lock_guard lock(mutex_);
          // Kept in the same list as the batches, so a test can see that the cancel came and after
          // which batch.
          batches_.push_back("<attention>");
        }
        send(fd, done_token(0x20));
      }
    }
  }

  // The 50 ms poll lets the stop be noticed while no client comes. Connections are served one
  // after the other; a second client waits in the listener's queue until the first is closed.
  void run() {
    while (!stopping_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  LoopbackListener listener_;
  Answer answer_;
  std::optional<std::string> login_refusal_;
  std::atomic<std::uint16_t> route_port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> batches_;
  std::thread thread_;
};

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The catalogue, the version and the account check as a read-only login sees them.
inline std::string reader_answer(const std::string& batch, std::string_view can_write = "0") {
  // The first match wins, so the order counts for a batch holding several of these texts. The
  // column is an int, so `can_write` must be a number in text form.
  if (contains(batch, "IS_SRVROLEMEMBER")) {
    return result_tokens({{"w"}}, {{std::string(can_write)}});
  }
  if (contains(batch, "SERVERPROPERTY")) {
    return result_tokens({{"v", true}}, {{"16.0.1000.6"}});
  }
  if (contains(batch, "FROM sys.objects")) {
    // The empty last cell of the second row is NULL: a table without a description.
    return result_tokens({{"s", true}, {"n", true}, {"t", true}, {"c", true}},
                         {{"dbo", "items", "U", "Things we sell"}, {"dbo", "secrets", "U", {}}});
  }
  // Any other batch gets no tokens; the server then adds its final DONE, and the client sees a
  // success without a result.
  return {};
}

}  // namespace nuvra::domain::connectors::database::testing
