// When a worker looks again at an instance it set aside: at the end of a
// pause that doubles with each failure, or sooner when a write for it is
// announced, though never within a second of its last failure; and which
// failures are named in the log.
#include <gtest/gtest.h>

#include "postgres/set_aside.hpp"

namespace tamzel::postgres {
namespace {

const UtcInstant kStart = UtcInstant::from_unix(1'700'000'000);

UtcInstant at(double secs) {
  return kStart.saturating_add(Duration::from_millis(static_cast<std::uint64_t>(secs * 1000)));
}

// A fault of the instance's own: its stored state does not decode.
const BackendError kOwnFault = BackendError::serialization("undecodable");

bool held(const SetAside& aside, double secs) { return !aside.held_at(at(secs)).empty(); }

TEST(SetAside, ThePauseDoublesAndItsEndIsTheNextDueLook) {
  SetAside aside;
  EXPECT_FALSE(aside.next_end(at(0)));
  EXPECT_TRUE(aside.failed("x", kOwnFault, at(0))) << "the first failure is named";
  EXPECT_TRUE(held(aside, 59.9));
  EXPECT_FALSE(held(aside, 60));
  EXPECT_EQ(aside.next_end(at(10)), at(60));
  EXPECT_FALSE(aside.next_end(at(60))) << "a pause that has ended is no look ahead";
  // Met again once the pause has run out: named again, for twice as long.
  EXPECT_TRUE(aside.failed("x", kOwnFault, at(61)));
  EXPECT_TRUE(held(aside, 61 + 119.9));
  EXPECT_FALSE(held(aside, 61 + 120));
  // The earliest end among the instances set aside.
  EXPECT_TRUE(aside.failed("y", kOwnFault, at(100)));
  EXPECT_EQ(aside.next_end(at(101)), at(160));
  EXPECT_EQ(aside.next_end(at(170)), at(181));
}

TEST(SetAside, AnAnnouncementEndsThePauseAtItsDueButNeverWithinTheShortestPause) {
  struct Case {
    const char* what;
    double failed;
    double due;
    double looked_at;  // when the instance stops being held
  };
  const Case cases[] = {
      {"announced after the shortest pause: from its due on", 0, 5, 5},
      {"announced at once: a second after the failure", 0, 0.2, 1},
      {"due later than the pause: the pause's end", 0, 90, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetAside aside;
    aside.failed("x", kOwnFault, at(c.failed));
    aside.announced("x", at(c.due));
    aside.announced("other", at(c.due));  // nobody set it aside: nothing changes
    EXPECT_TRUE(held(aside, c.looked_at - 0.001));
    EXPECT_FALSE(held(aside, c.looked_at));
    EXPECT_EQ(aside.next_end(at(0)), at(c.looked_at)) << "the worker wakes for the look";
    EXPECT_EQ(aside.held_at(at(0)), std::vector<std::string>{"x"});
  }
}

TEST(SetAside, AFailureAtALookAnAnnouncementBroughtIsNotNamedAndDoublesThePause) {
  SetAside aside;
  EXPECT_TRUE(aside.failed("x", kOwnFault, at(0)));
  aside.announced("x", at(10));
  EXPECT_FALSE(aside.failed("x", kOwnFault, at(10))) << "named when it was set aside";
  EXPECT_TRUE(held(aside, 10 + 119.9));
  EXPECT_FALSE(held(aside, 10 + 120));
  // Each announcement brings one more look, a second apart at the most.
  aside.announced("x", at(10.1));
  EXPECT_TRUE(held(aside, 10.9));
  EXPECT_FALSE(aside.failed("x", kOwnFault, at(11)));
  // Met at the end of its pause: named.
  EXPECT_TRUE(aside.failed("x", kOwnFault, at(11 + 240)));
}

TEST(SetAside, AFailureOfTheStorageSetsNothingAsideAndIsNamedEachTime) {
  SetAside aside;
  const BackendError ended = BackendError::backend("server closed the connection unexpectedly");
  EXPECT_TRUE(aside.failed("x", ended, at(0)));
  EXPECT_TRUE(aside.failed("x", ended, at(0.1)));
  EXPECT_FALSE(held(aside, 0.1));
  EXPECT_FALSE(aside.next_end(at(0.1)));
}

}  // namespace
}  // namespace tamzel::postgres
