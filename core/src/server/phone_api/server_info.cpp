// The server and info routes: GET /v2/server and GET /v2/info.

#include "core/src/base/try.h"
#include "core/src/layout.h"
#include "core/src/platform/drives.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/protocol.h"

namespace glimmerbox_core::server::handlers {

// Neither runs the device step nor takes the store lock itself, so a caller needs no device id and
// a closed library doesn't stop the answer.
http::Task<http::Response> server_handler(ServerState state, http::Request&) {
  json::OrderedJson hello;
  hello["server_id"] = uuid_text(state.library_id);
  hello["protocol"] = protocol::kProtocolVersion;
  hello["public_key"] = state.public_key_hex();
  co_return json_answer(hello);
}

// Gathers the facts that need the store. With an open library the only failure passed on is the
// name lookup's; a failed identity check or free-space query just shows in the facts.
std::expected<InfoFacts, ApiError> info_blocking(ServerState state, Uuid device_id) {
  InfoFacts facts;
  {
    // The guard lives only in this block, so the fallback below runs without holding it.
    auto guard = lock_store(state);
    if (guard) {
      store::Store& store = store_of(*guard);
      // An open store isn't enough: the identity check decides availability, and when it fails
      // free_bytes keeps its initial value.
      facts.available = layout::check_library_identity(store.layout()).has_value();
      if (facts.available) {
        // A failed query gives 0 while available stays true, so 0 doesn't prove a full drive.
        facts.free_bytes = platform::free_space(store.layout().root).value_or(0);
      }
      // Read even when the identity check failed; an error returns from the whole function, not
      // just this block.
      facts.name = GX_TRY(store.device_name(device_id));
      return facts;
    }
  }
  // A closed library is not a failure here: it shows as unavailable.
  if (std::optional<store::KnownDevice> known = device_entry(state, device_id)) {
    facts.name = known->name;
  }
  return facts;
}

namespace {

json::OrderedJson info_record(const ServerState& state, const Uuid& device_id,
                              const InfoFacts& facts) {
  const ServerConfig& config = *state.config;
  json::OrderedJson info;
  info["server_id"] = uuid_text(state.library_id);
  info["protocol"] = protocol::kProtocolVersion;
  info["app_version"] = config.app_version;
  json::OrderedJson device;
  device["device_id"] = uuid_text(device_id);
  // A device with no name found gets an explicit null, so the key is present either way.
  device["name"] = json::or_null(facts.name);
  info["device"] = std::move(device);
  json::OrderedJson chunk_size;
  chunk_size["min"] = config.chunk_size_min;
  chunk_size["max"] = config.chunk_size_max;
  chunk_size["default"] = config.chunk_size_default;
  info["chunk_size"] = std::move(chunk_size);
  info["max_upload_bytes"] = config.max_upload_bytes;
  info["max_manifest_bytes"] = config.max_manifest_bytes;
  json::OrderedJson library;
  library["available"] = facts.available;
  library["free_bytes"] = facts.free_bytes;
  info["library"] = std::move(library);
  info["relay"] = json::or_null(config.relay_endpoint);
  // Left out entirely, not null, when none is configured.
  if (config.min_phone_version) {
    info["min_phone_version"] = *config.min_phone_version;
  }
  return info;
}

}  // namespace

http::Task<http::Response> info_handler(ServerState state, http::Request& request) {
  // Comes first, so a refused request never queues a blocking job or waits for the store lock.
  const std::expected<Uuid, ApiError> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  // The job holds its own copies of the state and id; device_id is still needed for the record
  // afterwards.
  auto job = [state, id = *device_id] { return info_blocking(state, id); };
  std::expected<InfoFacts, ApiError> facts = co_await blocking_step(state, std::move(job));
  if (!facts) {
    co_return error_answer(std::move(facts).error());
  }
  co_return json_answer(info_record(state, *device_id, *facts));
}

}  // namespace glimmerbox_core::server::handlers
