#pragma once
// When each phone was last heard from, kept in the index's device_contacts table. It stands apart
// from the signed phone rows: a hint for the window that grants nothing. The server keeps the
// times in memory as phones make requests and writes them here about once a minute.

#include <map>
#include <string>
#include <string_view>

#include "core/src/server/common/api_error.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::health {

// Phone id to the RFC 3339 time of its last accepted request.
using ContactTimes = std::map<Uuid, std::string>;

// Whether time `a` is later than time `b`, both RFC 3339 texts compared as instants. When `b`
// can't be read a valid `a` counts as later; an `a` that can't be read is never later.
[[nodiscard]] bool later_than(std::string_view a, std::string_view b);

// Writes every phone's time in one transaction; a stored time is never moved back, so a phone's
// row keeps the later of its stored and its new time. Nothing to do for an empty map. Requires
// the store lock.
[[nodiscard]] ApiResult<void> record_phone_contacts(store::Store& store,
                                                    const ContactTimes& contacts);

}  // namespace glimmerbox_core::server::health
