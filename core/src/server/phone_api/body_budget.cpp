#include "core/src/server/phone_api/body_budget.h"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox_core::server {

namespace asio = boost::asio;

// One request waiting for its turn. Its state and its timer are touched only under the budget's
// mutex: the turn is granted by whichever thread gives bytes back, while the waiter's coroutine
// runs on its own executor.
struct BodyBudget::Waiter {
  enum class State { Queued, Granted, Taken };

  Waiter(const asio::any_io_executor& executor, std::uint64_t bytes)
      : timer(executor, asio::steady_timer::time_point::max()), bytes(bytes) {}

  // Never expires while the waiter is queued; granting sets it in the past, which ends a wait in
  // progress and any wait begun later at once.
  asio::steady_timer timer;
  const std::uint64_t bytes;
  State state = State::Queued;
};

// A waiter's place, held by its coroutine until the turn is taken. Should the coroutine go first
// (destroyed while it waited), the place is given up, and bytes already granted to it go back, so
// that those behind it move on and nothing is given back that wasn't taken.
class BodyBudget::Turn {
 public:
  Turn(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Waiter> waiter)
      : budget_(std::move(budget)), waiter_(std::move(waiter)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  ~Turn() {
    std::lock_guard lock(budget_->mutex_);
    if (waiter_->state == Waiter::State::Queued) {
      auto& queue = budget_->queue_;
      queue.erase(std::find(queue.begin(), queue.end(), waiter_));
    } else if (waiter_->state == Waiter::State::Granted) {
      budget_->available_ += waiter_->bytes;
    }
    budget_->grant_in_order();
  }

  // Resumes once the turn is granted, and takes it.
  http::Task<void> wait() {
    while (true) {
      {
        std::lock_guard lock(budget_->mutex_);
        if (waiter_->state == Waiter::State::Granted) {
          waiter_->state = Waiter::State::Taken;
          break;
        }
      }
      // The wait begins under the mutex, so that a grant comes either before it (and the wait
      // ends at once) or after it (and ends it).
      auto begin_wait = [this](auto handler) {
        std::lock_guard lock(budget_->mutex_);
        waiter_->timer.async_wait(std::move(handler));
      };
      boost::system::error_code ended;
      auto token = asio::redirect_error(asio::use_awaitable, ended);
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          std::move(begin_wait), token);
    }
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<Waiter> waiter_;
};

BodyBudget::Lease::Lease(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Lease::~Lease() {
  give_back();
}

void BodyBudget::Lease::give_back() {
  if (budget_) {
    budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
  }
}

std::shared_ptr<BodyBudget> BodyBudget::create(std::uint64_t capacity) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(capacity));
}

BodyBudget::BodyBudget(std::uint64_t capacity) : capacity_(capacity), available_(capacity) {}

http::Task<BodyBudget::Lease> BodyBudget::acquire(std::uint64_t bytes) {
  const std::uint64_t take = std::min(bytes, capacity_);
  std::shared_ptr<BodyBudget> self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // Only when no one waits: a request that came later never passes one that waits.
    if (queue_.empty() && available_ >= take) {
      available_ -= take;
    } else {
      waiter = std::make_shared<Waiter>(executor, take);
      queue_.push_back(waiter);
    }
  }
  if (waiter) {
    Turn turn(self, std::move(waiter));
    co_await turn.wait();
  }
  co_return Lease(std::move(self), take);
}

std::uint64_t BodyBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BodyBudget::give_back(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  available_ += bytes;
  grant_in_order();
}

void BodyBudget::grant_in_order() {
  while (!queue_.empty() && queue_.front()->bytes <= available_) {
    const std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    available_ -= next->bytes;
    next->state = Waiter::State::Granted;
    next->timer.expires_at(asio::steady_timer::time_point::min());
  }
}

}  // namespace glimmerbox_core::server
