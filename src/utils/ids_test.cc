// Tests of UUID v4 generation and the UUID shape check.
#include "utils/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvra {
namespace {

TEST(NewUuidV4Test, HasVersionVariantAndLowerCaseShape) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(is_uuid(id)) << id;
    // Position 14 is the first digit of byte 6: twelve digits and two hyphens come before it.
    // Position 19 is the first digit of byte 8, after sixteen digits and three hyphens.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

TEST(NewUuidV4Test, HexFormIsThirtyTwoLowerCaseDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4_hex();
    ASSERT_EQ(id.size(), 32u) << id;
    // Without hyphens the version and variant digits move from 14 and 19 to 12 and 16.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
}

// A 512-byte block serves 32 ids, so 10,000 draws cross a refill over 300 times and would show a
// block handed out twice.
TEST(NewUuidV4Test, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10'000; ++i) EXPECT_TRUE(seen.insert(new_uuid_v4()).second);
}

TEST(NewUuidV4Test, EveryRandomNibbleVaries) {
  // A position stuck at one digit would mean bytes are not all drawn from the source.
  std::set<char> digits[36];
  for (int i = 0; i < 2'000; ++i) {
    const std::string id = new_uuid_v4();
    for (std::size_t k = 0; k < id.size(); ++k) digits[k].insert(id[k]);
  }
  for (std::size_t k = 0; k < 36; ++k) {
    // The four hyphens and the version digit are the same in every id.
    if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) {
      EXPECT_EQ(digits[k].size(), 1u) << k;
    } else if (k == 19) {
      // The variant fixes the top two bits of this digit, leaving 8, 9, a and b.
      EXPECT_EQ(digits[k].size(), 4u) << k;
    } else {
      // The chance that a given digit is missing after 2,000 draws is (15/16)^2000, too small to
      // make the test flaky.
      EXPECT_EQ(digits[k].size(), 16u) << k;
    }
  }
}

TEST(NewUuidV4Test, AForkedChildDoesNotRepeatItsParentsNextIds) {
  // Draw one id so the thread holds random bytes not handed out yet.
  (void)new_uuid_v4();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only writes its ids and leaves through _exit, so it never runs the rest of the tests
  // or the exit handlers it inherited.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += new_uuid_v4();
    // Eight ids are 288 bytes, which a pipe takes in one write without waiting for the reader.
    const bool written =
        ::write(pipe_fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::set<std::string> parent_ids;
  for (int i = 0; i < 8; ++i) parent_ids.insert(new_uuid_v4());
  std::string got;
  char buf[512];
  // Reading ends when the child exits, because the parent has already closed its own write end;
  // otherwise this loop would never see the end of the file.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got.size(), 8u * 36u);
  for (std::size_t i = 0; i < got.size(); i += 36) {
    EXPECT_FALSE(parent_ids.count(got.substr(i, 36))) << got.substr(i, 36);
  }
}

TEST(NewUuidV4Test, ThreadsDrawingAtOnceNeverShareAnId) {
  std::mutex m;
  std::set<std::string> seen;
  bool repeated = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Ids are drawn outside the lock so that the threads really overlap; the lock covers only
      // the merge into `seen` and `repeated`.
      for (int i = 0; i < 2'000; ++i) mine.push_back(new_uuid_v4());
      std::lock_guard lock(m);
      for (auto& id : mine) repeated |= !seen.insert(id).second;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(repeated);
}

// Only the shape counts: the all-zero text passes although its version and variant digits are not
// those of a v4 id.
TEST(IsUuidTest, AcceptsOnlyTheHyphenatedForm) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b42d3a456426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nuvra
