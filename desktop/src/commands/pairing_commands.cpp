/*
 * Turns the window's pairing calls into steps. Arguments, the pending offer and the open library
 * are checked at once, and a failed check can end the call with its message; work on the library
 * is returned as a BlockingStep. The pending offer is shared through AppState under its own mutex:
 * starting makes one, the status follows it and cancelling takes it away.
 */
#include "desktop/src/commands/pairing_commands.h"

#include <mutex>
#include <utility>

#include "desktop/src/app_state.h"
#include "desktop/src/pairing.h"

namespace glimmerbox_desktop::commands {

namespace core = glimmerbox_core;

namespace {

host::AppState& state_of(Call& call) {
  return *host::app_state(*call.app);
}

template <typename Record>
Outcome answer_of(std::expected<Record, std::string> result) {
  return json_text(GX_TRY(std::move(result)));
}

// The bool is dropped: true and false both answer null, so allowing or removing an unknown phone
// isn't a failure.
Outcome null_or_message(const std::expected<bool, core::server::ApiError>& done) {
  if (!done) {
    return std::unexpected(done.error().message());
  }
  return null_answer();
}

// start_pairing and start_code_pairing: the id first (no library needed to refuse it), then
// the library, then the offer's work on the blocking pool.
template <typename Start>
Step start_offer(Call& call, Start start) {
  auto replaces = GX_TRY(pairing::parse_replaces(call.args.optional_text(0)));
  auto library = GX_TRY(pairing::library_for_pairing(state_of(call)));
  // The step runs after this call has returned, so it owns its library, id and name instead of
  // referring to the call.
  return BlockingStep([app = call.app, library = std::move(library), replaces,
                       name = call.args.optional_text(1), start]() -> Outcome {
    return answer_of(start(*app, library, replaces, name));
  });
}

}  // namespace

Step start_pairing(Call& call) {
  return start_offer(call, pairing::start_pairing);
}

Step start_code_pairing(Call& call) {
  return start_offer(call, pairing::start_code_pairing);
}

Step pairing_status(Call& call) {
  // Looked up before the library, so that having no offer gives an answer even when no library is
  // open.
  std::optional<host::PendingPairing> offer = pairing::pending_pairing(*call.app);
  if (!offer) {
    return Outcome(json_text(pairing::PairingStatus{}));
  }
  auto state = GX_TRY(pairing::running_library(state_of(call)));
  return BlockingStep(
      [app = call.app, state = std::move(state), offer = *std::move(offer)]() -> Outcome {
        return answer_of(pairing::offer_status(*app, state, offer));
      });
}

Step cancel_pairing(Call& call) {
  std::optional<host::PendingPairing> offer;
  {
    host::AppState& state = state_of(call);
    std::lock_guard lock(state.pending_pairing_mutex);
    // Read and cleared under one lock, so two cancels at once can't both get the offer. The lock
    // ends before the library is looked up.
    offer = std::exchange(state.pending_pairing, std::nullopt);
  }
  if (!offer) {
    return Outcome(null_answer());
  }
  auto library = pairing::library_for_pairing(state_of(call));
  // The offer is already gone here, so a missing library still counts as cancelled.
  if (!library) {
    return Outcome(null_answer());
  }
  if (offer->by_code) {
    // Never waits: a full queue is logged and the code runs out at the relay by itself.
    library->state.withdraw_pairing_code();
  }
  // Runs for both kinds of offer: withdrawing the code at the relay doesn't expire the token in
  // the library.
  return BlockingStep([state = std::move(library->state), token = offer->token]() -> Outcome {
    return null_or_message(state.cancel_pairing_token(token));
  });
}

Step allow_device(Call& call) {
  // Parsed before the library is looked up, so a malformed id is reported even with none open.
  auto id = GX_TRY(pairing::parse_phone_id(call.args.text(0)));
  auto library = GX_TRY(pairing::library_for_pairing(state_of(call)));
  return BlockingStep([state = std::move(library.state), id]() -> Outcome {
    return null_or_message(state.allow_device(id));
  });
}

Step revoke_device(Call& call) {
  auto id = GX_TRY(pairing::parse_phone_id(call.args.text(0)));
  auto state = GX_TRY(pairing::running_library(state_of(call)));
  return BlockingStep([state = std::move(state), id]() -> Outcome {
    return null_or_message(state.revoke_device(id));
  });
}

}  // namespace glimmerbox_desktop::commands
