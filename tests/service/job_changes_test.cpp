#include "src/app/jobs/job_changes.h"

#include <gtest/gtest.h>

namespace orvella::jobs {
namespace {

// Listeners hear of their own job only, each of them, and none once its
// subscription is gone.
TEST(JobChanges, ListenersHearTheirJobUntilTheyLeave) {
  JobChanges changes;
  int first = 0;
  int second = 0;
  int other = 0;
  auto to_other = changes.subscribe("other", [&] { ++other; });
  {
    auto to_first = changes.subscribe("job", [&] { ++first; });
    changes.changed("job");
    auto again = changes.subscribe("job", [&] { ++second; });
    changes.changed("job");
    changes.changed("nobody");
  }
  changes.changed("job");
  changes.changed("other");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace orvella::jobs
