#pragma once
// A budget of bytes shared by every request of a server: how much of the requests' bodies may be
// held in memory at once. A request takes its body's declared length before it reads a byte of
// it and gives it back when its answer is done; one that finds too little left waits, in the
// order of asking, with no thread blocked, and its body stays unread in the socket meanwhile.
// A client then sees a slower answer, never an error, and the memory held stays bounded however
// many requests are in flight.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/src/server/http/request.h"

namespace glimmerbox_core::server {

// The sealed bodies in flight, server-wide, by their declared lengths: every body a phone sends,
// chunks and all others alike. A chunk's body is streamed through a few pieces of
// kBodyPieceSize, so for chunks this bounds how many are received at once; any other body is
// held whole (and each route's limit keeps it small), so for those it bounds the memory held.
inline constexpr std::uint64_t kChunkBodyBudget = 256ull * 1024 * 1024;

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // Bytes taken from the budget, given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Lease(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes);
    void give_back();

    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  [[nodiscard]] static std::shared_ptr<BodyBudget> create(std::uint64_t capacity);

  // Waits until the bytes can be taken, behind every request that asked earlier, and takes them.
  // One that asks more than the whole budget waits until the budget is entirely free and takes
  // it all, so that it can't wait for ever. A waiter whose coroutine is destroyed before it
  // resumes takes nothing and holds up no one behind it. The coroutine resumes on its own
  // executor, whichever thread gave the bytes back.
  [[nodiscard]] http::Task<Lease> acquire(std::uint64_t bytes);

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  // What is not taken now.
  [[nodiscard]] std::uint64_t available() const;
  // How many wait for their turn.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Waiter;
  class Turn;

  explicit BodyBudget(std::uint64_t capacity);

  // Adds the bytes back and lets the waiters through that now fit, in order.
  void give_back(std::uint64_t bytes);
  // Requires mutex_.
  void grant_in_order();

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t available_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace glimmerbox_core::server
