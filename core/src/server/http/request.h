#pragma once
// A request as handlers and middleware see it: the head, the path parameters the router found,
// the body limit that applies to it, typed extensions, and a body that is read only on demand, so
// that middleware can judge the head before a byte of the body is read.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/server/http/message.h"

namespace glimmerbox_core::server::http {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Why a body could not be had. TooLarge: the body (or its declared length) exceeds the limit the
// caller gave; nothing was read in the declared case. Failed: the body could not be read (the
// connection failed or timed out, or its framing gives no length); message says what happened.
struct BodyError {
  enum class Kind { TooLarge, Failed };
  Kind kind;
  std::string message;
};

// Where a request's body comes from. One reader at a time, on the request's own executor.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The rest of the body, whole, when it is at most limit bytes; a longer one is refused
  // (TooLarge) and then left unread when its length was declared up front.
  [[nodiscard]] virtual Task<std::expected<std::string, BodyError>> read_all(
      std::uint64_t limit) = 0;
  // The next bytes of the body into `out`: at least one unless the body is over (then 0), at
  // most out.size(). A body that ends before its declared length is Failed, never a short read.
  [[nodiscard]] virtual Task<std::expected<std::size_t, BodyError>> read_some(
      std::span<std::uint8_t> out) = 0;
  // How many bytes of the body are still to come, when its length was declared.
  [[nodiscard]] virtual std::optional<std::uint64_t> remaining_length() const = 0;
  // Reads at most max bytes of the rest of the body and throws them away; a failure only ends it.
  virtual Task<void> drain(std::uint64_t max) = 0;
  // Later reads give these bytes instead of the received body (whose unread rest, if any, the
  // connection still discards).
  virtual void replace(std::string bytes) = 0;
};

// A body already held in memory (built by tests, handed over by a relay, or a replacement).
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}

  [[nodiscard]] Task<std::expected<std::string, BodyError>> read_all(std::uint64_t limit) override;
  [[nodiscard]] Task<std::expected<std::size_t, BodyError>> read_some(
      std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<std::uint64_t> remaining_length() const override {
    return bytes_.size() - position_;
  }
  Task<void> drain(std::uint64_t max) override;
  void replace(std::string bytes) override;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// Values of any type, at most one per type, owned by the request: how middleware hands what it
// learnt (the authenticated device, say) to the handler behind it.
class Extensions {
 public:
  // Stores the value, replacing one of the same type.
  template <typename T>
  void insert(T value) {
    auto stored = std::make_unique<Holder<T>>(std::move(value));
    for (Slot& slot : slots_) {
      if (slot.type == key<T>()) {
        slot.value = std::move(stored);
        return;
      }
    }
    slots_.push_back(Slot{key<T>(), std::move(stored)});
  }

  // The stored value of that type, or null.
  template <typename T>
  [[nodiscard]] T* get() {
    for (Slot& slot : slots_) {
      if (slot.type == key<T>()) {
        return &static_cast<Holder<T>&>(*slot.value).value;
      }
    }
    return nullptr;
  }
  template <typename T>
  [[nodiscard]] const T* get() const {
    return const_cast<Extensions*>(this)->get<T>();
  }

  // Moves the value of that type out, leaving none.
  template <typename T>
  [[nodiscard]] std::optional<T> take() {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->type == key<T>()) {
        std::optional<T> value(std::move(static_cast<Holder<T>&>(*it->value).value));
        slots_.erase(it);
        return value;
      }
    }
    return std::nullopt;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <typename T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  struct Slot {
    const void* type;
    std::unique_ptr<Base> value;
  };
  // One address per type: the type's identity without run-time type information.
  template <typename T>
  static const void* key() {
    static constexpr char kTag = 0;
    return &kTag;
  }

  std::vector<Slot> slots_;
};

// The values of a route's "{name}" segments, as the path carried them (no decoding).
class PathParams {
 public:
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  void add(std::string name, std::string value);
  void clear() { values_.clear(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& values() const {
    return values_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// The body limit of a router that was given none.
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

class Request {
 public:
  // A request whose body comes from elsewhere (the connection); the source must outlive it.
  Request(RequestHead head, BodySource& body) : head(std::move(head)), body_(&body) {}
  // A request whose body is already in memory.
  explicit Request(RequestHead head, std::string body = {})
      : head(std::move(head)),
        owned_body_(std::make_unique<MemoryBody>(std::move(body))),
        body_(owned_body_.get()) {}

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  RequestHead head;
  // Filled by the router for the route it chose.
  PathParams params;
  // Set by the router: the route's own limit, else the router's.
  std::uint64_t body_limit = kDefaultBodyLimit;
  Extensions extensions;

  [[nodiscard]] BodySource& body() { return *body_; }

  // The whole body under this request's body limit.
  [[nodiscard]] Task<std::expected<std::string, BodyError>> read_body() {
    return body_->read_all(body_limit);
  }

 private:
  std::unique_ptr<BodySource> owned_body_;
  BodySource* body_;
};

}  // namespace glimmerbox_core::server::http
