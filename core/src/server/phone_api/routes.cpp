/*
 * Assembles the phone API's routing table, tying each method and path to a handler. Routes that
 * need sealing are collected in a router of their own and wrapped in the sealing middleware, then
 * merged into the outer router beside the two routes that stay outside it. Most sealed routes take
 * a body limit sized to what they carry, with the envelope's overhead added.
 */
#include "core/src/server/phone_api/routes.h"

#include "core/src/crypto.h"

#include "core/src/server/phone_api/album_routes.h"
#include "core/src/server/phone_api/asset_routes.h"
#include "core/src/server/phone_api/free_up_routes.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/library_routes.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/sealing.h"
#include "core/src/server/phone_api/upload_routes.h"
#include "core/src/server/store/derived.h"

namespace glimmerbox_core::server {
namespace {

// A route's handler holding its own copy of the state.
template <auto Fn>
http::Handler bind(const ServerState& state) {
  // The capture is by value, so the handler doesn't depend on the caller's `state` outliving the
  // router. `Fn` is a template argument and needs no capture.
  return [state](http::Request& request) { return Fn(state, request); };
}

}  // namespace

// `state.config` must be set, as it is dereferenced at once to work out the limits.
http::Router build_router(const ServerState& state) {
  const ServerConfig& config = *state.config;
  // A sealed body's limit: its plaintext's and the envelope around it.
  const auto sealed_max = [](std::uint64_t plaintext) {
    // Limits apply to the sealed bytes, so without the overhead a plaintext of exactly the allowed
    // size would be refused.
    return plaintext + crypto::kEnvelopeOverhead;
  };
  const std::uint64_t small = sealed_max(kSmallBodyMax);
  const std::uint64_t key_lists = sealed_max(kKeyListBodyMax);
  http::Router sealed;
  sealed.route("GET", "/v2/info", bind<handlers::info_handler>(state), small);
  // The limit follows the configured largest chunk, so raising that setting raises this limit at
  // the next build of the router.
  sealed.route("PUT", "/v2/uploads/{upload_id}/chunks/{index}",
               bind<handlers::chunk_handler>(state), sealed_max(config.chunk_size_max));
  sealed.route("PUT", "/v2/uploads/{upload_id}/seal", bind<handlers::seal_handler>(state), small);
  sealed.route("GET", "/v2/uploads/{upload_id}", bind<handlers::upload_status_handler>(state),
               small);
  sealed.route("PUT", "/v2/assets/{asset_key}", bind<handlers::manifest_handler>(state),
               sealed_max(config.max_manifest_bytes));
  sealed.route("PUT", "/v2/assets/{asset_key}/derived/{kind}",
               bind<handlers::derived_handler>(state), sealed_max(store::kMaxDerivedPackBytes));
  // This path also fits the pattern "/v2/assets/{asset_key}" above; the method, POST against PUT,
  // keeps the two apart. The same goes for "/v2/assets/freed" below.
  sealed.route("POST", "/v2/assets/status", bind<handlers::asset_status_handler>(state), key_lists);
  sealed.route("POST", "/v2/library/changes", bind<handlers::changes_handler>(state), small);
  sealed.route("POST", "/v2/library/thumbs", bind<handlers::thumbs_handler>(state), key_lists);
  sealed.route("GET", "/v2/library/assets/{asset_key}/preview",
               bind<handlers::preview_handler>(state), small);
  sealed.route("GET", "/v2/library/assets/{asset_key}/files/{n}/pieces/{index}",
               bind<handlers::file_piece_handler>(state), small);
  sealed.route("PUT", "/v2/library/albums/{album_id}", bind<handlers::album_put_handler>(state),
               key_lists);
  sealed.route("POST", "/v2/library/albums/{album_id}/items",
               bind<handlers::album_items_handler>(state), key_lists);
  sealed.route("PUT", "/v2/verifications/{verification_id}",
               bind<handlers::verification_put_handler>(state), key_lists);
  sealed.route("GET", "/v2/verifications/{verification_id}",
               bind<handlers::verification_get_handler>(state), small);
  sealed.route("POST", "/v2/verifications/{verification_id}/cancel",
               bind<handlers::verification_cancel_handler>(state), small);
  sealed.route("POST", "/v2/assets/freed", bind<handlers::freed_handler>(state), key_lists);
  sealed.route("POST", "/v2/debug/logs", bind<handlers::debug_logs_handler>(state),
               sealed_max(config.max_log_batch_bytes));
  // Wrapping happens while `sealed` is still separate, so the middleware isn't put around
  // "/v2/server" and "/v2/pair". A new route that must be sealed belongs in `sealed`, above this
  // line.
  sealed.wrap_routes(sealing::sealing_middleware(clone_state(state)));

  http::Router router;
  router.route("GET", "/v2/server", bind<handlers::server_handler>(state));
  // Pairing has its own limit, used as it stands, without the envelope overhead added here.
  router.route("POST", "/v2/pair", bind<pair_handler>(state), kPairBodyLimit);
  // `sealed` is moved from here and must not be used afterwards.
  router.merge(std::move(sealed));
  // Passed without `bind`, so the fallback gets no server state.
  router.fallback(handlers::fallback_handler);
  router.body_limit(sealing::request_body_limit(*state.config));
  return router;
}

}  // namespace glimmerbox_core::server
