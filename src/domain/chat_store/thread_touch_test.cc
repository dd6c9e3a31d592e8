/*
 * Checks that touching a thread sets both of its times to the given one, ignores blanks around the
 * id and the time, and leaves other threads alone.
 */
#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/recovered_history.h"

namespace nuvra::domain::chat_store {
namespace {

using ThreadTouchTest = ChatStoreTest;

TEST_F(ThreadTouchTest, BothTimesMoveToTheTrimmedTimeOfTheTrimmedThread) {
  thread("t-touch");
  thread("t-other");
  // Read before the touch, so a change to the other thread would show.
  const std::string other_before =
      scalar("SELECT updated_at FROM chat_threads WHERE thread_id = 't-other'");
  ASSERT_TRUE(touch_chat_thread_last_message(c_, "  t-touch ", " 2030-01-02T03:04:05+00:00 "));
  EXPECT_EQ(scalar("SELECT last_message_at || '|' || updated_at FROM chat_threads WHERE "
                   "thread_id = 't-touch'"),
            "2030-01-02T03:04:05+00:00|2030-01-02T03:04:05+00:00");
  EXPECT_EQ(scalar("SELECT updated_at FROM chat_threads WHERE thread_id = 't-other'"),
            other_before);
  // An unknown thread id is a success that changes nothing.
  EXPECT_TRUE(touch_chat_thread_last_message(c_, "nobody", "2030-01-02T03:04:05+00:00"));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
