#include "core/src/server/library/pc_previews.h"

#include <pthread.h>

#include <optional>
#include <system_error>
#include <vector>

#include "core/src/base/try.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::pc_previews {
namespace {

namespace sql = store::sql;

constexpr std::string_view kLogTarget = "glimmerbox_core::server::pc_previews";

// Stored items old enough, with no image of any kind and never tried, newest first; for each,
// its file to decode: the stored "edited" one, else "original", else "alternate". Items with
// none of those take no place in the batch: otherwise a handful of them among the newest would
// fill every batch and keep older items from their previews for good.
constexpr std::string_view kChooseSql =
    "SELECT a.asset_key, a.media_type,\n"
    "(SELECT r.sha256 || ' ' || b.path\n"
    "FROM resources r JOIN blobs b ON b.sha256 = r.sha256 AND b.state = 'stored'\n"
    "WHERE r.asset_key = a.asset_key AND r.role IN ('edited', 'original', 'alternate')\n"
    "ORDER BY CASE r.role WHEN 'edited' THEN 0 WHEN 'original' THEN 1 ELSE 2 END\n"
    "LIMIT 1)\n"
    "FROM assets a\n"
    "WHERE a.state = 'stored' AND a.stored_at <= ?1\n"
    "AND NOT EXISTS (SELECT 1 FROM derived d WHERE d.asset_key = a.asset_key)\n"
    "AND NOT EXISTS (SELECT 1 FROM pc_preview_tries t WHERE t.asset_key = a.asset_key)\n"
    "AND EXISTS (SELECT 1 FROM resources r JOIN blobs b ON b.sha256 = r.sha256 "
    "AND b.state = 'stored'\n"
    "WHERE r.asset_key = a.asset_key AND r.role IN ('edited', 'original', 'alternate'))\n"
    "ORDER BY a.stored_at DESC\n"
    "LIMIT ?2";

constexpr std::string_view kStillQualifiesSql =
    "SELECT EXISTS (SELECT 1 FROM assets WHERE asset_key = ?1 AND state = 'stored')\n"
    "AND NOT EXISTS (SELECT 1 FROM derived WHERE asset_key = ?1)";

constexpr std::string_view kInsertDerivedSql =
    "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size,\n"
    "width, height, path, updated_at, made_by_pc)\n"
    "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)";

constexpr std::string_view kRecordTrySql =
    "INSERT OR REPLACE INTO pc_preview_tries (asset_key, source_sha256, tried_at, problem)\n"
    "VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kMadeSql =
    "SELECT COUNT(*) FROM derived d JOIN assets a ON a.asset_key = d.asset_key\n"
    "WHERE d.kind = 'preview' AND d.made_by_pc = 1 AND a.state = 'stored'";

constexpr std::string_view kCouldntSql =
    "SELECT COUNT(*) FROM pc_preview_tries t JOIN assets a ON a.asset_key = t.asset_key\n"
    "WHERE t.problem IS NOT NULL AND a.state = 'stored'\n"
    "AND NOT EXISTS (SELECT 1 FROM derived d WHERE d.asset_key = t.asset_key)";

ApiResult<std::vector<PreviewCandidate>> choose(sqlite::Connection& conn,
                                                const std::string& cutoff) {
  sqlite::Statement statement =
      GX_TRY(sql::prepare(conn, kChooseSql, {cutoff, std::int64_t{kPcPreviewBatch}}));
  std::vector<PreviewCandidate> batch;
  while (GX_TRY(sql::step(statement))) {
    const std::optional<std::string> file = statement.column_text(2);
    if (!file) {
      continue;
    }
    const std::size_t space = file->find(' ');
    if (space == std::string::npos) {
      continue;
    }
    PreviewCandidate candidate;
    candidate.asset_key = GX_TRY(statement.column_text_checked(0));
    candidate.is_video = statement.column_text(1) == std::optional<std::string>("video");
    candidate.source_sha256 = file->substr(0, space);
    candidate.path = file->substr(space + 1);
    batch.push_back(std::move(candidate));
  }
  return batch;
}

ApiResult<void> insert_derived(sqlite::Connection& conn, const PreviewCandidate& candidate,
                               store::DerivedKind kind, const pc_media::JpegImage& jpeg,
                               const std::pair<std::string, std::string>& written,
                               const std::string& now) {
  GX_TRY(sql::execute(
      conn, kInsertDerivedSql,
      {candidate.asset_key, store::derived_kind_word(kind), candidate.source_sha256, written.second,
       static_cast<std::int64_t>(jpeg.bytes.size()), static_cast<std::int64_t>(jpeg.width),
       static_cast<std::int64_t>(jpeg.height), written.first, now}));
  return {};
}

// One item's store step under one store lock: true when both images were recorded, false when
// the item no longer qualifies (removed, or a phone's image came meanwhile) and nothing was
// written. Files already written stay when a later step fails.
ApiResult<bool> store_pair(const ServerState& state, const PreviewCandidate& candidate,
                           const pc_media::PreviewPair& pair) {
  return with_store(state, [&](store::Store& store) -> ApiResult<bool> {
    GX_TRY(layout::check_library_identity(store.layout()));
    sqlite::Connection& conn = store.conn();
    if (GX_TRY(sql::query_int64(conn, kStillQualifiesSql, {candidate.asset_key})) == 0) {
      return false;
    }
    const auto thumb = GX_TRY(store::write_derived_jpeg(
        store, candidate.asset_key, store::DerivedKind::Thumb, pair.thumb.bytes));
    const auto preview = GX_TRY(store::write_derived_jpeg(
        store, candidate.asset_key, store::DerivedKind::Preview, pair.preview.bytes));
    const std::string now = now_rfc3339();
    GX_TRY(sql::in_transaction(conn, [&]() -> ApiResult<void> {
      GX_TRY(insert_derived(conn, candidate, store::DerivedKind::Thumb, pair.thumb, thumb, now));
      GX_TRY(
          insert_derived(conn, candidate, store::DerivedKind::Preview, pair.preview, preview, now));
      const std::int64_t seq = GX_TRY(index::next_seq(conn));
      GX_TRY(sql::execute(conn, "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                          {candidate.asset_key, seq}));
      GX_TRY(sql::execute(conn, kRecordTrySql,
                          {candidate.asset_key, candidate.source_sha256, now, std::nullopt}));
      return {};
    }));
    return true;
  });
}

}  // namespace

ApiResult<StatusCounts> status_counts(sqlite::Connection& conn) {
  StatusCounts counts;
  counts.made = static_cast<std::uint64_t>(GX_TRY(sql::query_int64(conn, kMadeSql)));
  counts.couldnt = static_cast<std::uint64_t>(GX_TRY(sql::query_int64(conn, kCouldntSql)));
  return counts;
}

void record_try(const ServerState& state, const PreviewCandidate& candidate,
                std::string_view problem) {
  const auto recorded = with_store(state, [&](store::Store& store) -> ApiResult<std::int64_t> {
    return sql::execute(store.conn(), kRecordTrySql,
                        {candidate.asset_key, candidate.source_sha256, now_rfc3339(), problem});
  });
  if (!recorded) {
    log::warn(kLogTarget, "couldn't record a preview the PC couldn't make",
              {{"asset_key", candidate.asset_key}, {"error", recorded.error().message()}});
  }
}

PcPreviewPass make_batch(const ServerState& state, pc_media::PcMedia& media, UtcTime now,
                         const std::atomic<bool>& stop, PassMemory& memory, const Decoder& decode) {
  PcPreviewPass pass;
  std::vector<PreviewCandidate> batch;
  std::filesystem::path root;
  {
    auto guard = lock_store(state);
    if (!guard) {
      return pass;
    }
    store::Store& store = store_of(*guard);
    if (!layout::check_library_identity(store.layout())) {
      return pass;
    }
    auto chosen = [&]() -> ApiResult<std::vector<PreviewCandidate>> {
      const std::string cutoff = GX_TRY(sql::time_text(now - kPcPreviewMinAge));
      return choose(store.conn(), cutoff);
    }();
    if (!chosen) {
      log::warn(kLogTarget, "couldn't choose items to make previews for",
                {{"error", chosen.error().message()}});
      return pass;
    }
    batch = *std::move(chosen);
    root = store.layout().root;
  }
  // Nothing below holds the store lock while a file is decoded.
  pass.full = batch.size() == static_cast<std::size_t>(kPcPreviewBatch);

  for (const PreviewCandidate& candidate : batch) {
    if (state.upload_checks->stop.load() || stop.load()) {
      pass.full = false;
      break;
    }
    const auto path = browse::resolve_index_path(root, candidate.path);
    if (!path) {
      record_try(state, candidate, kUnsafePathProblem);
      ++pass.couldnt;
      continue;
    }
    const auto decoded = [&] {
      const FileWork counted(*state.upload_checks);
      return decode ? decode(*path, candidate.is_video)
                    : pc_media::decode_item(media, *path, candidate.is_video);
    }();
    if (!decoded) {
      // An unreadable file of a library that went away is tried again once it is back.
      if (decoded.error().is_io() && library_gone(state)) {
        pass.full = false;
        break;
      }
      // Logged below INFO in the design, so it never reaches the log file: nothing is written.
      record_try(state, candidate, decoded.error().display());
      ++pass.couldnt;
      continue;
    }
    const ApiResult<bool> stored = store_pair(state, candidate, *decoded);
    if (!stored) {
      log::warn(kLogTarget, "couldn't store previews made on this PC",
                {{"asset_key", candidate.asset_key}, {"error", stored.error().message()}});
      pass.full = false;
      // A step that keeps failing with the library there would end every pass at this item:
      // after a few passes it is recorded as tried, with the failure as its problem.
      if (!library_gone(state)) {
        int& failures = memory.store_failures[candidate.asset_key];
        if (++failures >= kStoreFailuresBeforeTry) {
          memory.store_failures.erase(candidate.asset_key);
          record_try(state, candidate, stored.error().message());
          ++pass.couldnt;
        }
      }
      break;
    }
    memory.store_failures.erase(candidate.asset_key);
    if (*stored) {
      ++pass.made;
    }
  }
  return pass;
}

void run(const ServerState& state, const std::atomic<bool>& stop) {
  auto media = pc_media::PcMedia::start();
  if (!media) {
    log::warn(kLogTarget, linux_texts::kPcPreviewsDecodersDidntStart,
              {{"error", media.error().display()}});
    return;
  }
  PassMemory memory;
  while (!stop.load()) {
    const PcPreviewPass pass =
        make_batch(state, *media, UtcTime(std::chrono::system_clock::now()), stop, memory);
    if (pass.made + pass.couldnt > 0) {
      log::info(kLogTarget, "previews made on this PC",
                {{"made", pass.made}, {"couldnt", pass.couldnt}});
    }
    if (pass.full) {
      continue;
    }
    for (int step = 0; step < kPcPreviewWaitSteps && !stop.load(); ++step) {
      std::this_thread::sleep_for(kPcPreviewWaitStep);
    }
  }
}

}  // namespace glimmerbox_core::server::pc_previews
