// The upload and asset handlers' own checks, in their order, called behind a stand-in for the
// sealing middleware (which judges the path's form and opens the body before them).

#include "core/src/server/phone_api/upload_routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/json.h"
#include "core/src/server/phone_api/asset_routes.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server::handlers {
namespace {

using Handler = http::Task<http::Response> (*)(ServerState, http::Request&);

// One row of the table. The loop hands these values to the handler directly, and both the status
// and the exact error text must match, so a row also shows which check answered first.
struct Call {
  std::string name;
  Handler handler;
  // Path parameters, added to the request by hand because no route is matched here.
  std::vector<std::pair<std::string, std::string>> params;
  // Without a value the header is left out altogether, which is a different case from a header
  // holding bad text such as "-5".
  std::optional<std::string> chunk_size;
  std::string body;
  unsigned status;
  std::string message;
};

// Rows may break several things at once: in the first one the index "x1" is bad and the header is
// absent, and the index must be the one complained about.
TEST(UploadAndAssetHandlers, CheckTheirParametersInOrderBeforeTheStore) {
  ServedLibrary served(ServerConfig{}, build_router);
  const std::string upload = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::vector<Call> calls = {
      {"a bad index before a missing header",
       chunk_handler,
       {{"upload_id", upload}, {"index", "x1"}},
       std::nullopt,
       "abc",
       400,
       "chunk index must be a non-negative integer"},
      {"a missing header",
       chunk_handler,
       {{"upload_id", upload}, {"index", "007"}},
       std::nullopt,
       "abc",
       400,
       "missing header x-gx-chunk-size"},
      {"a header that isn't a number",
       chunk_handler,
       {{"upload_id", upload}, {"index", "7"}},
       "-5",
       "abc",
       400,
       "header x-gx-chunk-size must be a non-negative integer"},
      // Index 007 reaches the store as 7: the store's refusal of the chunk size shows it got by.
      {"leading zeros in the index",
       chunk_handler,
       {{"upload_id", upload}, {"index", "007"}},
       "5",
       "abc",
       413,
       "chunk size must be between 8388608 and 50331648 bytes"},
      {"an upload id that isn't canonical",
       seal_handler,
       {{"upload_id", "67E55044-10B1-426F-9247-BB680E5FE0C8"}},
       std::nullopt,
       "{}",
       400,
       "not a canonical UUID: 67E55044-10B1-426F-9247-BB680E5FE0C8"},
      {"a seal without its chunk count",
       seal_handler,
       {{"upload_id", upload}},
       std::nullopt,
       R"({"size": 1, "chunk_size": 8388608, "sha256": "a"})",
       400,
       "invalid JSON: missing field `chunk_count`"},
      {"a derived image of another kind, whatever its body",
       derived_handler,
       {{"asset_key", std::string(64, 'a')}, {"kind", "Thumb"}},
       std::nullopt,
       std::string(3 * 1024 * 1024, 'x'),
       400,
       "the kind must be thumb or preview"},
      {"an asset status without keys",
       asset_status_handler,
       {},
       std::nullopt,
       R"({"keys": []})",
       400,
       "invalid JSON: missing field `asset_keys`"},
  };
  for (const Call& call : calls) {
    // The checks in the loop don't stop it, so the trace is what ties a failure to its row.
    SCOPED_TRACE(call.name);
    http::Headers headers;
    if (call.chunk_size) {
      headers.set("x-gx-chunk-size", *call.chunk_size);
    }
    // Method and path are the same for every handler, since the handler is already chosen and
    // reads its values from the parameters.
    http::Request request(http::RequestHead::make("PUT", "/v2/x", std::move(headers)), call.body);
    // 64 MiB lies above the 3 MiB body of the derived image row, so the limit can't be what
    // refuses it.
    request.body_limit = 64 * 1024 * 1024;
    for (const auto& [name, value] : call.params) {
      request.params.add(name, value);
    }
    // Only the device context is added. Without a ChunkRequest beside it, chunk_handler has to
    // read the parameters and the header itself.
    request.extensions.insert(sealing::DeviceContext{"", *new_uuid(), *crypto::Key32::generate()});
    // The handler takes the request by reference; blocking on the future keeps the request alive
    // until the coroutine has finished.
    const http::Response answer =
        boost::asio::co_spawn(served.runtime().io(), call.handler(served.state(), request),
                              boost::asio::use_future)
            .get();
    EXPECT_EQ(answer.status, call.status) << answer.body;
    // A body that isn't JSON becomes a null value, whose members are null too, so the comparison
    // fails instead of throwing.
    EXPECT_EQ(json::parse(answer.body).value_or(json::Json())["error"]["message"], call.message);
  }
}

// Behind the sealing middleware the chunk route takes the upload id, index and chunk size that
// the middleware read, and reads neither the path parameters nor the header again.
TEST(UploadAndAssetHandlers, TakeAChunksPartsAsTheMiddlewareReadThem) {
  ServedLibrary served(ServerConfig{}, build_router);
  const Uuid device = *new_uuid();
  const Uuid upload = *new_uuid();
  // Both path parameters are unusable and the header is absent, so falling back to any of them
  // would end in a 400 and not in the answers expected below.
  const auto put = [&](const sealing::ChunkRequest& parts) {
    http::Request request(http::RequestHead::make("PUT", "/v2/x"), "abc");
    request.body_limit = 64 * 1024 * 1024;
    request.params.add("upload_id", "not an id");
    request.params.add("index", "x1");
    request.extensions.insert(sealing::DeviceContext{"", device, *crypto::Key32::generate()});
    request.extensions.insert(parts);
    return boost::asio::co_spawn(served.runtime().io(), chunk_handler(served.state(), request),
                                 boost::asio::use_future)
        .get();
  };

  // The chunk size of 5 comes from the parts alone, and the store's refusal proves it arrived
  // there.
  const http::Response small = put({upload, 2, 5});
  EXPECT_EQ(small.status, 413) << small.body;
  EXPECT_EQ(json::parse(small.body).value_or(json::Json())["error"]["message"],
            "chunk size must be between 8388608 and 50331648 bytes");

  // 8388608 is the lowest size the store accepts. The same upload id is used again, so the refusal
  // before it must not have spoiled the upload.
  const http::Response stored = put({upload, 2, 8'388'608});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(json::parse(stored.body).value_or(json::Json())["upload_id"], uuid_text(upload));
  auto status = upload_status_blocking(served.state(), device, upload);
  // An assertion that ends the test, because the lines below dereference the status.
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->chunk_size, 8'388'608u);
  // Both ends of a range are included: chunk 2 alone reads as {2, 2}, with chunks 0 and 1 still
  // absent.
  EXPECT_EQ(status->received, (store::ChunkRanges{{2, 2}}));
}

}  // namespace
}  // namespace glimmerbox_core::server::handlers
