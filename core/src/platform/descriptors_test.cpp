#include <sys/resource.h>

#include <gtest/gtest.h>

#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {
namespace {

TEST(RaiseDescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_NE(limit.rlim_max, RLIM_INFINITY) << "this test needs a finite hard limit";
  ASSERT_GT(limit.rlim_max, 64u);
  // As a process started by a desktop session finds it: a soft limit below the hard one.
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(descriptor_limit(), 64u);

  const OsResult<std::uint64_t> raised = raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().error.message();
  EXPECT_EQ(*raised, hard);
  EXPECT_EQ(descriptor_limit(), hard);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);

  // At the hard limit already: nothing to do, and no failure.
  const OsResult<std::uint64_t> again = raise_descriptor_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, hard);
}

}  // namespace
}  // namespace glimmerbox_core::platform
