#include "core/src/server/phone_api/upload_routes.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/try.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/platform/services.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/sealing.h"
#include "core/src/server/phone_api/upload_checks.h"

namespace glimmerbox_core::server::handlers {
namespace {

// The header's name as its messages give it.
constexpr std::string_view kChunkSizeHeader = "x-gx-chunk-size";

struct UploadRequest {
  Uuid device_id{};
  Uuid upload_id{};
};

// The device step, then the upload id of the path.
ApiResult<UploadRequest> upload_request(const http::Request& request) {
  const Uuid device_id = GX_TRY(device_step(request));
  const Uuid upload_id = GX_TRY(parse_canonical_uuid(path_param(request, "upload_id")));
  return UploadRequest{device_id, upload_id};
}

// A chunk index: digits after at most one "+", leading zeros allowed.
ApiResult<std::uint64_t> parse_chunk_index(std::string_view text) {
  const std::optional<std::uint64_t> index = http::parse_content_length(text);
  if (!index) {
    return std::unexpected(ApiError::bad_request("chunk index must be a non-negative integer"));
  }
  return *index;
}

// The chunk's upload, index and chunk size. Behind the sealing middleware they are the parts it
// read from the canonical path and X-GX-Chunk-Size, and nothing is read again. A request that
// comes without them (the handler called on its own) has them read here, in this order: the
// upload id canonically, the index and then the header leniently.
ApiResult<sealing::ChunkRequest> chunk_request(const http::Request& request) {
  if (const auto* read = request.extensions.get<sealing::ChunkRequest>()) {
    return *read;
  }
  const Uuid upload_id = GX_TRY(parse_canonical_uuid(path_param(request, "upload_id")));
  const std::uint64_t index = GX_TRY(parse_chunk_index(path_param(request, "index")));
  const std::uint64_t chunk_size =
      GX_TRY(read_header_number(request.head.headers, kChunkSizeHeader));
  return sealing::ChunkRequest{upload_id, index, chunk_size};
}

// The answer of a store call that may have begun a check: the check is started before the
// answer goes out, once the store lock is free again.
template <typename Answer>
http::Response answer_and_check(const ServerState& state,
                                ApiResult<store::WithCheck<Answer>> result) {
  if (!result) {
    return error_answer(std::move(result).error());
  }
  if (result->check) {
    spawn_upload_check(clone_state(state), *std::move(result->check));
  }
  return json_answer(store::to_json(result->answer));
}

// What a chunk's body is streamed into: nothing (it is only judged), its hash, or its hash and
// its place in the staging file.
enum class Sink { Nothing, Hash, HashAndWrite };

// How streaming a chunk's body ended: the refusal of the body itself (cut off, or its envelope
// doesn't open), else a failed write, else the plaintext's hash.
struct Streamed {
  std::optional<ApiError> refusal;
  std::optional<ApiError> write_failure;
  std::string sha256;
};

// The next piece: the body's bytes up to a piece's size, opened into `plain` when sealed; gives
// the plaintext bytes, 0 at the end.
http::Task<ApiResult<std::size_t>> next_piece(http::BodySource& body,
                                              crypto::EnvelopeOpener* opener,
                                              std::span<std::uint8_t> raw,
                                              std::span<std::uint8_t> plain) {
  const std::span<std::uint8_t> into = opener != nullptr ? raw : plain;
  std::size_t got = 0;
  while (got < into.size()) {
    const std::expected<std::size_t, http::BodyError> n =
        co_await body.read_some(into.subspan(got));
    if (!n) {
      co_return std::unexpected(
          ApiError::bad_request(fmt::format("couldn't read the body: {}", n.error().message)));
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  if (opener == nullptr) {
    co_return got;
  }
  const auto opened = opener->update(into.first(got), plain);
  if (!opened) {
    co_return std::unexpected(ApiError::bad_seal());
  }
  co_return *opened;
}

// Where a streamed chunk's pieces are written. The requests of one upload write their own
// indexes' ranges of its staging file side by side (positional writes of ranges that never
// overlap), each flushing its own.
struct Destination {
  const store::StagingFile* file = nullptr;
  std::uint64_t offset = 0;
};

// One piece's hashing (and writing) on a file-work thread, under way while the coroutine that
// started it receives the next piece. Its end is told on the coroutine's executor, which must be
// a strand (or one thread), so that the flag and the timer are never touched from two threads.
class PieceWork {
 public:
  template <typename Job>
  static std::shared_ptr<PieceWork> start(const boost::asio::any_io_executor& executor,
                                          boost::asio::thread_pool& pool, Job job) {
    auto work = std::make_shared<PieceWork>(executor);
    boost::asio::post(pool, [work, executor, job = std::move(job)]() mutable {
      ApiResult<void> result = job();
      boost::asio::post(executor, [work, result = std::move(result)]() mutable {
        work->result_ = std::move(result);
        work->done_ = true;
        work->timer_.cancel();
      });
    });
    return work;
  }

  explicit PieceWork(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Waits for the job's end and gives its result.
  http::Task<ApiResult<void>> finished() {
    while (!done_) {
      boost::system::error_code ignored;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return std::move(result_);
  }

 private:
  boost::asio::steady_timer timer_;
  bool done_ = false;
  ApiResult<void> result_;
};

// Streams the body through its opening into the sink, never holding more than a few pieces:
// while piece k is hashed (and written) on a file-work thread, piece k+1 is received and opened
// here. Nothing is treated as good before the envelope's tag verified at the end; bytes written
// before then lie in a range of the staging file that has no row. Runs on a strand.
http::Task<Streamed> stream_chunk(ServerState state, http::BodySource& body,
                                  crypto::EnvelopeOpener* opener, Sink sink,
                                  Destination destination) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  PiecePool& pool = *state.body_pieces;
  const PiecePool::Piece raw = opener != nullptr ? pool.take() : PiecePool::Piece();
  const std::array<PiecePool::Piece, 2> plain{pool.take(), pool.take()};
  hash::Sha256 hasher;
  Streamed out;
  std::uint64_t at = destination.offset;
  bool writing = sink == Sink::HashAndWrite;
  std::size_t current = 0;
  std::shared_ptr<PieceWork> pending;
  ApiResult<std::size_t> piece = co_await next_piece(body, opener, raw.bytes(), plain[0].bytes());
  while (piece && *piece > 0) {
    const std::span<const std::uint8_t> bytes = plain[current].bytes().first(*piece);
    current ^= 1;
    if (sink != Sink::Nothing) {
      auto take = [&hasher, bytes, at, to = writing ? &destination : nullptr]() -> ApiResult<void> {
        hasher.update(bytes);
        if (to != nullptr) {
          GX_TRY(to->file->write_at(at, bytes));
        }
        return {};
      };
      pending = PieceWork::start(executor, state.runtime->file_work(), std::move(take));
    }
    at += bytes.size();
    piece = co_await next_piece(body, opener, raw.bytes(), plain[current].bytes());
    if (pending) {
      // The piece just received goes into the buffer the finished job is done with.
      ApiResult<void> taken = co_await pending->finished();
      pending.reset();
      if (writing && !taken) {
        // The rest is only hashed: the body still decides the answer first.
        out.write_failure = std::move(taken).error();
        writing = false;
      }
    }
  }
  if (!piece) {
    out.refusal = std::move(piece).error();
  } else if (opener != nullptr && !opener->finish()) {
    out.refusal = ApiError::bad_seal();
  } else if (sink != Sink::Nothing) {
    out.sha256 = hash::to_hex(hasher.finish());
  }
  co_return out;
}

// What the chunk's checks before its bytes found: the index held for this request, how the
// chunk is taken, and for a write the staging file, opened.
struct ChunkStarted {
  UploadWriteGuards::Claim claim;
  store::ChunkStart start;
  std::optional<store::StagingFile> file;
};

ApiResult<ChunkStarted> start_chunk_blocking(const ServerState& state, const Uuid& device_id,
                                             const sealing::ChunkRequest& parts,
                                             std::uint64_t length, UploadWriteGuards::Claim claim) {
  std::filesystem::path part;
  const store::ChunkStart start = GX_TRY(with_store(state, [&](store::Store& store) {
    part = store::upload_part_path(store, parts.upload_id);
    return store::start_chunk(store, device_id, parts.upload_id, parts.index, parts.chunk_size,
                              length);
  }));
  ChunkStarted started{std::move(claim), start, std::nullopt};
  if (start.kind == store::ChunkStart::Kind::Write) {
    // Outside the store lock: opening may create the file and flush its folder.
    started.file.emplace(GX_TRY(store::StagingFile::open(std::move(part))));
  }
  return started;
}

// The chunk's answer once its body was good: a written chunk's bytes are flushed first, then
// its row is written under the store lock.
ApiResult<store::WithCheck<store::ChunkAnswer>> finish_chunk_blocking(
    const ServerState& state, const Uuid& device_id, const sealing::ChunkRequest& parts,
    const ChunkStarted& started, std::string_view sha256, std::uint64_t length) {
  if (started.start.kind == store::ChunkStart::Kind::Acknowledge) {
    return with_store(
        state, [&](store::Store& store) -> ApiResult<store::WithCheck<store::ChunkAnswer>> {
          store::ChunkAnswer answer = GX_TRY(store::chunk_progress(store, parts.upload_id));
          return store::WithCheck<store::ChunkAnswer>{std::move(answer), std::nullopt};
        });
  }
  const bool written = started.file.has_value();
  if (written) {
    GX_TRY(started.file->flush());
  }
  return with_store(state, [&](store::Store& store) {
    return store::finish_chunk(store, device_id, parts.upload_id, parts.index, parts.chunk_size,
                               sha256, length, written);
  });
}

}  // namespace

ApiResult<store::WithCheck<store::SealAnswer>> seal_blocking(const ServerState& state,
                                                             const Uuid& device_id,
                                                             const Uuid& upload_id,
                                                             const store::Seal& seal) {
  return with_store(state, [&](store::Store& store) {
    return store::seal_upload(store, device_id, upload_id, seal);
  });
}

ApiResult<store::UploadStatusAnswer> upload_status_blocking(const ServerState& state,
                                                            const Uuid& device_id,
                                                            const Uuid& upload_id) {
  return with_store(state, [&](store::Store& store) {
    return store::upload_status(store, device_id, upload_id);
  });
}

http::Task<http::Response> chunk_handler(ServerState state, http::Request& request) {
  // Behind the sealing middleware the body is still sealed and unread; called on its own, the
  // handler reads a plain body.
  std::optional<sealing::SealedChunkBody> sealed =
      request.extensions.take<sealing::SealedChunkBody>();
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  const ApiResult<sealing::ChunkRequest> chunk = chunk_request(request);
  if (!chunk) {
    co_return error_answer(chunk.error());
  }
  crypto::EnvelopeOpener* opener = sealed ? &sealed->opener : nullptr;
  std::uint64_t length = 0;
  if (opener != nullptr) {
    length = opener->plaintext_size();
  } else {
    const std::optional<std::uint64_t> declared = request.body().remaining_length();
    if (!declared || *declared > request.body_limit) {
      co_return error_answer(
          read_body(std::unexpected(http::BodyError{
                        declared ? http::BodyError::Kind::TooLarge : http::BodyError::Kind::Failed,
                        "the request gives no body length this server reads"}))
              .error());
    }
    length = *declared;
  }

  // One request at a time for this chunk of the upload, from its checks to its row; the others
  // wait here, holding no thread.
  std::optional<UploadWriteGuards::Claim> claim =
      state.upload_writes->try_claim(chunk->upload_id, chunk->index);
  if (!claim) {
    boost::asio::steady_timer retry(co_await boost::asio::this_coro::executor);
    while (!claim) {
      retry.expires_after(kChunkClaimRetry);
      boost::system::error_code ignored;
      co_await retry.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      claim = state.upload_writes->try_claim(chunk->upload_id, chunk->index);
    }
  }
  auto start_job = [state, device = *device_id, parts = *chunk, length,
                    held = *std::move(claim)]() mutable {
    return start_chunk_blocking(state, device, parts, length, std::move(held));
  };
  ApiResult<ChunkStarted> started = co_await blocking_step(state, std::move(start_job));
  Sink sink = Sink::Nothing;
  Destination destination;
  if (started && started->start.kind == store::ChunkStart::Kind::Write) {
    sink = Sink::HashAndWrite;
    destination = Destination{&*started->file, started->start.offset};
  } else if (started && started->start.kind == store::ChunkStart::Kind::Compare) {
    sink = Sink::Hash;
  }
  // A body that is cut off or doesn't open is refused as such, whatever the checks found.
  const auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  Streamed streamed = co_await boost::asio::co_spawn(
      strand, stream_chunk(state, request.body(), opener, sink, destination),
      boost::asio::use_awaitable);
  if (streamed.refusal) {
    co_return error_answer(*std::move(streamed.refusal));
  }
  if (!started) {
    co_return error_answer(std::move(started).error());
  }
  if (streamed.write_failure) {
    co_return error_answer(*std::move(streamed.write_failure));
  }
  // A phone that is sending chunks keeps the PC from falling asleep under it.
  platform::keep_awake_for(kAwakeAfterChunk);
  auto finish_job = [&state, device = *device_id, parts = *chunk, &started,
                     sha256 = std::move(streamed.sha256), length] {
    return finish_chunk_blocking(state, device, parts, *started, sha256, length);
  };
  auto result = co_await blocking_step(state, std::move(finish_job));
  co_return answer_and_check(state, std::move(result));
}

http::Task<http::Response> seal_handler(ServerState state, http::Request& request) {
  auto collected = co_await request.read_body();
  const ApiResult<UploadRequest> asked = upload_request(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  const ApiResult<std::string> body = read_body(std::move(collected));
  if (!body) {
    co_return error_answer(body.error());
  }
  ApiResult<store::Seal> seal = json_step<store::Seal>(*body);
  if (!seal) {
    co_return error_answer(std::move(seal).error());
  }
  auto job = [state, device = asked->device_id, upload = asked->upload_id,
              values = *std::move(seal)] { return seal_blocking(state, device, upload, values); };
  auto result = co_await blocking_step(state, std::move(job));
  co_return answer_and_check(state, std::move(result));
}

http::Task<http::Response> upload_status_handler(ServerState state, http::Request& request) {
  const ApiResult<UploadRequest> asked = upload_request(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  auto job = [state, device = asked->device_id, upload = asked->upload_id] {
    return upload_status_blocking(state, device, upload);
  };
  ApiResult<store::UploadStatusAnswer> answer = co_await blocking_step(state, std::move(job));
  if (!answer) {
    co_return error_answer(std::move(answer).error());
  }
  co_return json_answer(store::to_json(*answer));
}

}  // namespace glimmerbox_core::server::handlers
