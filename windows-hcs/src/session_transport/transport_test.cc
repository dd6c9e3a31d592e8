// The pipe transport's rules: account SIDs, names and descriptors, the handshakes, frames and
// acknowledgements over a connected pair, and the shared helpers.
#include "session_transport/transport.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/stream_socket.h"

namespace nuvra::sandbox_vm {
namespace {

// Two connected ends in one process; value() throws if the pair cannot be made, which fails the
// test.
std::pair<StreamSocket, StreamSocket> connected_pair() {
  return platform::stream_socket_pair().value();
}

// A short limit, so a read whose bytes never come fails the test instead of hanging it.
Deadline soon() { return platform::deadline_after(std::chrono::milliseconds(300)); }

// The rows sit on the edges of the rule: 4294967295 is the largest 32-bit value and passes,
// 4294967296 is one too many, and 99999999999 has eleven digits. "01" and "+1" have fitting values
// but not the canonical spelling.
TEST(AccountSid, AcceptsOnlyFourCanonicalSubAuthorities) {
  const struct {
    const char* sid;
    bool ok;
  } cases[] = {
      {"S-1-5-21-1-2-3-4", true},
      {"S-1-5-21-0-4294967295-10-500", true},
      {"S-1-5-21-1-2-3", false},
      {"S-1-5-21-1-2-3-4-5", false},
      {"S-1-5-21-1-2-3-4-", false},
      {"S-1-5-21-01-2-3-4", false},
      {"S-1-5-21-+1-2-3-4", false},
      {"S-1-5-21-1-2-3-4294967296", false},
      {"S-1-5-21-1--3-4", false},
      {"S-1-5-18", false},
      {"s-1-5-21-1-2-3-4", false},
      {"S-1-5-21-1-2-3-+", false},
      {"S-1-5-21-1-2-3-99999999999", false},
      {"S-1-5-21-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_account_sid(c.sid), c.ok) << c.sid;
}

// Both texts are compared whole, since a changed character in the descriptor would change who may
// open the pipe.
TEST(OwnerPipe, NameAndDescriptorText) {
  EXPECT_EQ(service_pipe_name("S-1-5-21-1-2-3-1001"),
            "\\\\.\\pipe\\NuvraSandboxVMService-S-1-5-21-1-2-3-1001");
  EXPECT_EQ(owner_pipe_sddl("S-1-5-21-1-2-3-1001"),
            "D:P(A;;GA;;;SY)(A;;0x00100083;;;S-1-5-21-1-2-3-1001)S:(ML;;NW;;;ME)");
}

// Three pairs: a matching exchange, a wrong server and a wrong client. The wrong hellos differ in
// the last byte only, so a comparison of the four letters alone would not pass.
TEST(Handshake, BothSidesCompareAllEightBytes) {
  auto [helper, service] = connected_pair();
  // The server runs on its own thread because client_handshake returns only after the reply has
  // come.
  std::thread server([&service = service] {
    EXPECT_TRUE(server_handshake(service, platform::deadline_after(std::chrono::seconds(5))));
  });
  EXPECT_TRUE(client_handshake(helper).has_value());
  server.join();

  auto [helper2, impostor] = connected_pair();
  ASSERT_TRUE(impostor.write_all(std::string("NHCS\0\0\0\2", 8)).has_value());
  auto refused = client_handshake(helper2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "sandbox_windows_service_incompatible");

  auto [client, server_end] = connected_pair();
  ASSERT_TRUE(client.write_all(std::string("NUVR\0\0\0\2", 8)).has_value());
  auto wrong = server_handshake(server_end, soon());
  EXPECT_EQ(wrong.error().display(), "sandbox_windows_service_incompatible");
  // Nothing waits at the client, so the refusing server did not send its own hello.
  EXPECT_EQ(client.available().value(), 0u);
}

// One byte short of a hello must end in the client's own five-second timeout. The lower bound of
// 4,900 ms leaves a little room and shows that it did not give up early.
TEST(Handshake, SevenBytesTimeOutWithoutABlockingRead) {
  auto [helper, service] = connected_pair();
  ASSERT_TRUE(service.write_all(std::string("NHCS\0\0\0", 7)).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = client_handshake(helper);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), IoErrorKind::kTimedOut);
  EXPECT_EQ(timed_out.error().display(), "service handshake timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(PipeFrame, ReadsWithinItsLimits) {
  {
    auto [a, b] = connected_pair();
    // Closing before any byte is sent is the orderly end: a value that holds no frame, not an
    // error.
    a.close();
    auto none = read_pipe_frame(b, soon());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  // Zero and one above the limit, the two nearest lengths that are refused; no payload is sent, so
  // the refusal comes from the header alone.
  for (std::uint32_t length : {0u, 1'048'577u}) {
    auto [a, b] = connected_pair();
    const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    ASSERT_TRUE(a.write_all(std::string_view(header, 4)).has_value());
    auto refused = read_pipe_frame(b, soon());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), kGeneralRefusal);
  }
  {
    auto [a, b] = connected_pair();
    // A separate writer, since a frame this large may not fit the socket's buffer and the write
    // would then wait for the reader. The header 00 10 00 00 is 0x100000, or 1,048,576.
    std::thread writer([&a = a] {
      std::string frame("\0\x10\0\0", 4);
      frame.append(1'048'576, 'x');
      EXPECT_TRUE(a.write_all(frame).has_value());
    });
    auto frame = read_pipe_frame(b, platform::deadline_after(std::chrono::seconds(10)));
    writer.join();
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ((*frame)->size(), 4u + 1'048'576u);
  }
  {
    auto [a, b] = connected_pair();
    // Five bytes are promised and two are sent before the close. The literal is split because
    // "\x05ab" would be read as one long hex escape.
    ASSERT_TRUE(a.write_all(std::string("\0\0\0\x05"
                                        "ab",
                                        6))
                    .has_value());
    a.close();
    EXPECT_EQ(read_pipe_frame(b, soon()).error().kind(), IoErrorKind::kUnexpectedEof);
  }
}

// Bytes 6, 7 pass since one cancel is skipped; a second cancel or any other byte is refused.
TEST(ResultAck, SevenAloneOrAfterOneCancel) {
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {{"\x07", true}, {"\x06\x07", true}, {"\x06\x06", false}, {"\x08", false}};
  for (const auto& c : cases) {
    auto [a, b] = connected_pair();
    ASSERT_TRUE(a.write_all(c.bytes).has_value());
    auto ack = await_result_ack(b, soon());
    EXPECT_EQ(ack.has_value(), c.ok) << int(c.bytes[0]);
    if (!ack) {
      EXPECT_EQ(ack.error().display(), kGeneralRefusal);
    }
  }
}

TEST(EventFrame, ByteTenThenTheFrame) {
  auto [a, b] = connected_pair();
  // Six frame bytes go in, four of length and two of payload, and seven come out with the 10 in
  // front.
  ASSERT_TRUE(write_event_frame(a, std::string("\0\0\0\x02{}", 6), soon()).has_value());
  char got[7];
  ASSERT_TRUE(b.read_exact(got, 7, soon()).has_value());
  EXPECT_EQ(std::string(got, 7), std::string("\x0a\0\0\0\x02{}", 7));
}

// A number under the right name and a name that is absent give the same kind of message.
TEST(RequiredString, NamesTheMissingMember) {
  auto o = boost::json::parse(R"({"run_ref": 5, "a": "x"})");
  EXPECT_EQ(required_string(o, "run_ref").error().display(), "missing run_ref");
  EXPECT_EQ(required_string(o, "b").error().display(), "missing b");
  EXPECT_EQ(required_string(o, "a").value(), "x");
}

TEST(Uuid, ReadsAndWritesTheTextOrder) {
  // Upper-case digits are read and lower-case ones written, and bytes keep the order of the text.
  // The text refused below is one digit short.
  auto u = Uuid::parse("00010203-0405-0607-0809-0A0B0C0D0E0F");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->bytes[0], 0);
  EXPECT_EQ(u->bytes[15], 15);
  EXPECT_EQ(u->text(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_FALSE(Uuid::parse("00010203-0405-0607-0809-0a0b0c0d0e0").has_value());
  const Uuid random = Uuid::random_v4();
  // The high half of byte 6 holds the version, which is 4 for a random UUID.
  EXPECT_EQ(random.bytes[6] >> 4, 4);
}

TEST(GuestControlConnect, GivesUpWhenStopped) {
  // Stop is already set, so the call must return before it tries to connect.
  std::atomic<bool> stop{true};
  auto stopped = connect_guest_control(Uuid::random_v4(), stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::kInterrupted);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
