#include "platform/pipe_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nuvra::platform {
namespace {

// A pipe whose write end gets `bytes` from a thread and is then closed; the read end returned.
struct FedPipe {
  int read_end = -1;
  std::thread writer;
  explicit FedPipe(std::string bytes) {
    // A reader may close its end before the writer is through.
    ignore_broken_pipe_signal();
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    writer = std::thread([w = ends[1], bytes = std::move(bytes)] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(w, rest.data(), rest.size());
        if (n <= 0) break;  // the reader stopped early and closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(w);
    });
  }
  ~FedPipe() { writer.join(); }
};

bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

TEST(PipeReadersTest, TextIsTheWholeOutputOrEmpty) {
  struct Case {
    std::string name;
    std::string written;
    std::string text;
  };
  const std::string big(200 * 1024, 'x');
  const std::vector<Case> cases = {
      {"plain", "line one\nline two\n", "line one\nline two\n"},
      {"unicode", "完成 ✓", "完成 ✓"},
      {"larger than one pipe buffer", big, big},
      {"nothing", "", ""},
      {"not UTF-8", std::string("ok\xff\xfe", 4), ""},
      {"cut character", std::string("\xe5\xae", 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe(c.written);
    EXPECT_EQ(read_pipe_to_text(pipe.read_end), c.text);
    EXPECT_TRUE(closed(pipe.read_end));
  }
  EXPECT_EQ(read_pipe_to_text(std::nullopt), "");
}

TEST(PipeReadersTest, BytesStopOnePastTheLimitAndMarkTheCut) {
  struct Case {
    std::size_t written;
    std::size_t limit;
    std::size_t read;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {10, 10, 10, false}, {11, 10, 11, true}, {0, 10, 0, false},
      {9, 10, 9, false},   {5, 0, 1, true},    {300 * 1024, 100 * 1024, 100 * 1024 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.written << " bytes, limit " << c.limit);
    FedPipe pipe(std::string(c.written, '\0'));
    std::atomic<bool> truncated{false};
    auto bytes = read_pipe_to_bytes(pipe.read_end, c.limit, truncated);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), c.read);
    EXPECT_EQ(truncated.load(), c.truncated);
    EXPECT_TRUE(closed(pipe.read_end));
  }
}

TEST(PipeReadersTest, TheCutFlagIsSharedAndNeverCleared) {
  std::atomic<bool> truncated{false};
  {
    FedPipe over("abcdef");
    ASSERT_TRUE(read_pipe_to_bytes(over.read_end, 3, truncated));
  }
  FedPipe under("ab");
  auto bytes = read_pipe_to_bytes(under.read_end, 3, truncated);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "ab");
  EXPECT_TRUE(truncated.load()) << "a later reader within its limit keeps the other's mark";
}

TEST(PipeReadersTest, AFailedReadIsAnError) {
  std::atomic<bool> truncated{false};
  auto bytes = read_pipe_to_bytes(-1, 10, truncated);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), std::error_code(EBADF, std::generic_category()).message());
  EXPECT_FALSE(truncated.load());
}

}  // namespace
}  // namespace nuvra::platform
