// Fair turns at a shared model: first come, first served, and a waiter that
// gives up leaves the queue without holding up the ones behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "src/engines/turn_queue.h"

namespace orvella {
namespace {

using namespace std::chrono_literals;

// Waits until `count` callers are queued behind the holder.
void until_waiting(const TurnQueue& turns, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (turns.waiting() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(turns.waiting(), count);
}

TEST(TurnQueue, ServesInArrivalOrderAndRequeuesBehindNewcomers) {
  TurnQueue turns;
  std::mutex mutex;
  std::vector<int> served;
  auto holder = turns.take();
  ASSERT_TRUE(holder);
  std::vector<std::jthread> callers;
  for (int id = 1; id <= 3; ++id) {
    callers.emplace_back([&, id] {
      auto turn = turns.take();
      std::lock_guard lock(mutex);
      served.push_back(id);
    });
    until_waiting(turns, static_cast<std::size_t>(id));
  }
  // The holder's next turn (its next chunk) comes after everyone already waiting.
  std::jthread holder_again([&] {
    holder.reset();
    auto turn = turns.take();
    std::lock_guard lock(mutex);
    served.push_back(0);
  });
  callers.clear();
  holder_again.join();
  EXPECT_EQ(served, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(TurnQueue, AStoppedWaiterGivesUpItsPlace) {
  TurnQueue turns;
  auto holder = turns.take();
  std::stop_source leaving;
  bool left_without_turn = false;
  std::jthread quitter([&] { left_without_turn = !turns.take(leaving.get_token()).has_value(); });
  until_waiting(turns, 1);
  bool next_served = false;
  std::jthread next([&] { next_served = turns.take().has_value(); });
  until_waiting(turns, 2);
  leaving.request_stop();
  quitter.join();
  EXPECT_TRUE(left_without_turn);
  EXPECT_EQ(turns.waiting(), 1u);
  holder.reset();
  next.join();
  EXPECT_TRUE(next_served);
}

TEST(TurnQueue, AlreadyStoppedTakesNoTurnEvenWhenFree) {
  TurnQueue turns;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(turns.take(stopped.get_token()));
  EXPECT_TRUE(turns.take());
}

// Live utterances go before uploads' chunks already waiting, in their own
// arrival order; a live caller that gives up leaves the order intact.
TEST(TurnQueue, UrgentCallersGoBeforeNormalOnesInTheirOwnOrder) {
  TurnQueue turns;
  std::mutex mutex;
  std::vector<int> served;
  auto holder = turns.take();
  std::stop_source leaving;
  std::vector<std::jthread> callers;
  // id: priority, and whether it leaves before its turn.
  const std::vector<std::pair<TurnQueue::Priority, bool>> arrivals = {
      {TurnQueue::Priority::Normal, false}, {TurnQueue::Priority::Urgent, false},
      {TurnQueue::Priority::Urgent, true},  {TurnQueue::Priority::Normal, false},
      {TurnQueue::Priority::Urgent, false}};
  for (std::size_t id = 0; id < arrivals.size(); ++id) {
    const auto [priority, leaves] = arrivals[id];
    callers.emplace_back([&, id, priority = priority, leaves = leaves] {
      auto turn = turns.take(leaves ? leaving.get_token() : std::stop_token{}, priority);
      if (!turn) return;
      std::lock_guard lock(mutex);
      served.push_back(static_cast<int>(id));
    });
    until_waiting(turns, id + 1);
  }
  leaving.request_stop();
  // The one that left gives up its place.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (turns.waiting() > arrivals.size() - 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(turns.waiting(), arrivals.size() - 1);
  holder.reset();
  callers.clear();
  EXPECT_EQ(served, (std::vector<int>{1, 4, 0, 3}));
}

// Optional work never waits: it takes the model only when nobody holds it or waits.
TEST(TurnQueue, TryTakeOnlyWhenNobodyHoldsOrWaits) {
  TurnQueue turns;
  {
    auto free_turn = turns.try_take();
    ASSERT_TRUE(free_turn);
    EXPECT_FALSE(turns.try_take());
  }
  auto holder = turns.take();
  EXPECT_FALSE(turns.try_take());
  std::jthread waiter([&] { auto turn = turns.take(); });
  until_waiting(turns, 1);
  holder.reset();
  waiter.join();
  EXPECT_TRUE(turns.try_take());
}

}  // namespace
}  // namespace orvella
