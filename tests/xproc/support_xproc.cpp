// The suite's own process handles: a handle signals only the child it holds, so a child that never started, was
// moved away or was reaped is never signalled (its pid of -1 would reach every process root may signal).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>

#include "xproc_support.h"

namespace xproc {
namespace {

TEST(ChildHandles, AHandleWithoutAChildSignalsNothingAndFailsTheTest) {
    Child empty;
    Child reaped([] { return 3; });
    ASSERT_TRUE(reaped.held());
    EXPECT_EQ(reaped.wait(), 3);
    Child running([] {
        pause();
        return 0;
    });
    Child taken = std::move(running);
    // SIGCONT, harmless to any process it might wrongly reach.
    for (Child* child : {&empty, &reaped, &running}) {
        SCOPED_TRACE(child == &empty ? "never started" : child == &reaped ? "reaped" : "moved from");
        EXPECT_FALSE(child->held());
        EXPECT_EQ(child->pid(), -1);
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(child->signal(SIGCONT)), "not held");
        EXPECT_EQ(child->wait(), -1);
    }
    // The handle it moved to holds it, and signals it until it is reaped.
    ASSERT_TRUE(taken.held());
    EXPECT_TRUE(taken.signal(SIGTERM));
    EXPECT_EQ(taken.wait(), 128 + SIGTERM);
    EXPECT_FALSE(taken.held());
}

}  // namespace
}  // namespace xproc
