#include "core/src/server/phone_api/body_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace glimmerbox_core::server {
namespace {

namespace asio = boost::asio;

// Who got their bytes, in the order they got them, and the leases they hold.
struct Takers {
  std::vector<std::string> order;
  std::map<std::string, BodyBudget::Lease> leases;

  void give_back(const std::string& name) { leases.erase(name); }
};

http::Task<void> take(std::shared_ptr<BodyBudget> budget, std::string name, std::uint64_t bytes,
                      Takers* takers) {
  BodyBudget::Lease lease = co_await budget->acquire(bytes);
  takers->order.push_back(name);
  takers->leases.emplace(std::move(name), std::move(lease));
}

// Each io_context is run here, by the test's own thread, only when the test says so: nothing
// depends on timing.
void start(asio::io_context& io, const std::shared_ptr<BodyBudget>& budget, std::string name,
           std::uint64_t bytes, Takers& takers) {
  asio::co_spawn(io, take(budget, std::move(name), bytes, &takers), asio::detached);
  io.restart();
  io.poll();
}

void run(asio::io_context& io) {
  io.restart();
  io.poll();
}

using Order = std::vector<std::string>;

TEST(BodyBudget, TurnsComeInTheOrderAskedAndGivingBackLetsTheNextThrough) {
  asio::io_context io;
  const auto budget = BodyBudget::create(10);
  Takers takers;
  start(io, budget, "a", 6, takers);
  start(io, budget, "b", 6, takers);
  // c would fit, but b asked first.
  start(io, budget, "c", 2, takers);
  EXPECT_EQ(takers.order, Order({"a"}));
  EXPECT_EQ(budget->available(), 4u);
  EXPECT_EQ(budget->waiting(), 2u);

  takers.give_back("a");
  run(io);
  EXPECT_EQ(takers.order, Order({"a", "b", "c"}));
  EXPECT_EQ(budget->available(), 2u);
  EXPECT_EQ(takers.leases.at("b").bytes(), 6u);

  start(io, budget, "d", 4, takers);
  EXPECT_EQ(budget->waiting(), 1u);
  takers.give_back("c");
  run(io);
  EXPECT_EQ(takers.order, Order({"a", "b", "c", "d"}));
  EXPECT_EQ(budget->available(), 0u);

  takers.leases.clear();
  EXPECT_EQ(budget->available(), 10u);
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(BodyBudget, ARequestLargerThanTheBudgetWaitsForAllOfItAndTakesIt) {
  asio::io_context io;
  const auto budget = BodyBudget::create(10);
  Takers takers;
  start(io, budget, "small", 3, takers);
  start(io, budget, "huge", 25, takers);
  start(io, budget, "after", 1, takers);
  EXPECT_EQ(takers.order, Order({"small"}));

  takers.give_back("small");
  run(io);
  EXPECT_EQ(takers.order, Order({"small", "huge"}));
  EXPECT_EQ(takers.leases.at("huge").bytes(), 10u);
  EXPECT_EQ(budget->available(), 0u);

  takers.give_back("huge");
  run(io);
  EXPECT_EQ(takers.order, Order({"small", "huge", "after"}));
  EXPECT_EQ(budget->available(), 9u);
}

// A waiter's coroutine destroyed (its io_context goes) before it resumed: while it still waited,
// or after its bytes were granted but before it took them. Either way it gives back nothing it
// didn't take, keeps nothing it was granted, and the waiter behind it gets its turn.
TEST(BodyBudget, AWaiterThatGoesTakesNothingAndHoldsUpNoOne) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "granted, then gone" : "gone while queued");
    asio::io_context io;
    auto other = std::make_unique<asio::io_context>();
    const auto budget = BodyBudget::create(10);
    Takers takers;
    Takers lost;
    start(io, budget, "holder", 10, takers);
    start(*other, budget, "goes", 5, lost);
    EXPECT_EQ(budget->waiting(), 1u);
    if (granted_first) {
      takers.give_back("holder");
      EXPECT_EQ(budget->available(), 5u);
      EXPECT_EQ(budget->waiting(), 0u);
    }
    start(io, budget, "behind", 10, takers);

    other.reset();
    EXPECT_TRUE(lost.order.empty());
    if (granted_first) {
      // Its 5 came back, so all 10 are free for the one behind it.
      run(io);
      EXPECT_EQ(takers.order, Order({"holder", "behind"}));
      EXPECT_EQ(budget->available(), 0u);
    } else {
      // Nothing came back: the holder still has everything.
      EXPECT_EQ(budget->available(), 0u);
      EXPECT_EQ(budget->waiting(), 1u);
      takers.give_back("holder");
      run(io);
      EXPECT_EQ(takers.order, Order({"holder", "behind"}));
    }
    takers.leases.clear();
    EXPECT_EQ(budget->available(), 10u);
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
