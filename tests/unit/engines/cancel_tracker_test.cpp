#include "providers/database/common/cancel_tracker.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CancelTracker, AStatementLeavesOnlyItsOwnEntry) {
  CancelTracker<int> tracker;
  tracker.track("q", 7, 1);
  tracker.track("q", 8, 2);                 // the same id, a newer statement
  EXPECT_FALSE(tracker.untrack("q", 7));    // the older one does not remove the newer
  ASSERT_TRUE(tracker.find("q"));
  EXPECT_EQ(tracker.find("q")->target, 2);
  EXPECT_FALSE(tracker.track_new("q", 9, 3));
  EXPECT_TRUE(tracker.untrack("q", 8));
  EXPECT_FALSE(tracker.is_tracked("q"));
  EXPECT_TRUE(tracker.empty());
}

TEST(CancelTracker, CancelOutcomesFollowWhatWentOut) {
  CancelTracker<int> tracker;
  int calls = 0;
  auto sends = [&](bool ok) {
    return [&calls, ok](const CancelTracker<int>::Entry&) {
      ++calls;
      return ok;
    };
  };
  EXPECT_EQ(cancel_tracked(tracker, "none", sends(true)).outcome, CancelOutcome::NotTracked);
  EXPECT_EQ(calls, 0);  // nothing tracked: the primitive is not called

  TrackedStatement<int> statement(tracker, std::string_view("q"), 5, 1);
  EXPECT_FALSE(statement.cancelled());
  EXPECT_EQ(cancel_tracked(tracker, "q", sends(false)).outcome, CancelOutcome::Unconfirmed);
  EXPECT_TRUE(statement.cancelled());  // tried: the statement's error counts as a cancel
  EXPECT_EQ(cancel_tracked(tracker, "q", sends(true)).outcome, CancelOutcome::Requested);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(statement.finish());   // still its own entry
  EXPECT_FALSE(statement.cancelled());
  EXPECT_FALSE(tracker.is_tracked("q"));

  TrackedStatement<int> untracked(tracker, std::nullopt, 1);
  EXPECT_TRUE(tracker.empty());
}

TEST(CancelTracker, AClaimedEntryIsReportedToItsStatement) {
  CancelTracker<int> tracker;
  TrackedStatement<int> statement(tracker, std::string_view("q"), 3);
  EXPECT_TRUE(tracker.untrack("q", 3));  // a cancel claims it
  EXPECT_TRUE(statement.finish());
  EXPECT_FALSE(statement.finish());      // once
}

TEST(CancelTracker, PreCancelMarksOnlyAnUnboundStatement) {
  CancelTracker<int> tracker;
  EXPECT_FALSE(tracker.add_pre_cancel_if_unbound("q"));  // unknown id
  tracker.track("q", 0);
  EXPECT_TRUE(tracker.add_pre_cancel_if_unbound("q"));
  EXPECT_TRUE(tracker.has_pre_cancel("q"));
  EXPECT_TRUE(tracker.take_pre_cancel("q"));
  EXPECT_FALSE(tracker.is_tracked("q"));  // the marker takes the entry with it
  EXPECT_FALSE(tracker.take_pre_cancel("q"));

  // Bound between a canceller's look-up and its marker: no marker, the canceller must kill.
  tracker.track("r", 0);
  tracker.track("r", 42);
  EXPECT_FALSE(tracker.add_pre_cancel_if_unbound("r"));
  EXPECT_FALSE(tracker.has_pre_cancel("r"));

  tracker.add_pre_cancel("s");
  tracker.drop_pre_cancel("s");
  EXPECT_FALSE(tracker.has_pre_cancel("s"));
}

}  // namespace
}  // namespace qv
