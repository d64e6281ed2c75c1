#include "core/src/server/library/pc_previews.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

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
// fill every batch and keep older items from their previews for good. Items stored at one moment
// come by key, so that a place in this order names one item. A part's table and range go
// between the columns and the conditions; ?2 is the batch.
constexpr std::string_view kChooseColumnsSql =
    "SELECT a.asset_key, a.media_type,\n"
    "(SELECT r.sha256 || ' ' || b.path\n"
    "FROM resources r JOIN blobs b ON b.sha256 = r.sha256 AND b.state = 'stored'\n"
    "WHERE r.asset_key = a.asset_key AND r.role IN ('edited', 'original', 'alternate')\n"
    "ORDER BY CASE r.role WHEN 'edited' THEN 0 WHEN 'original' THEN 1 ELSE 2 END\n"
    "LIMIT 1),\n"
    "a.stored_at\n";
constexpr std::string_view kChooseConditionsSql =
    "AND NOT EXISTS (SELECT 1 FROM derived d WHERE d.asset_key = a.asset_key)\n"
    "AND NOT EXISTS (SELECT 1 FROM pc_preview_tries t WHERE t.asset_key = a.asset_key)\n"
    "AND EXISTS (SELECT 1 FROM resources r JOIN blobs b ON b.sha256 = r.sha256 "
    "AND b.state = 'stored'\n"
    "WHERE r.asset_key = a.asset_key AND r.role IN ('edited', 'original', 'alternate'))\n"
    "ORDER BY a.stored_at DESC, a.asset_key DESC\n"
    "LIMIT ?2";
// The walk from the cutoff (?1).
constexpr std::string_view kWholeSql =
    "FROM assets a\nWHERE a.state = 'stored' AND a.stored_at <= ?1\n";
// The parts of a choice that goes on from a cursor: items that came of age since it was left
// (?3: its cutoff); items changed since (?3: its change number), found by their numbers; and the
// items after its place (?1, ?3: the place's time and key), which lies before the cutoff.
constexpr std::string_view kNewerSql =
    "FROM assets a\nWHERE a.state = 'stored' AND a.stored_at <= ?1 AND a.stored_at > ?3\n";
constexpr std::string_view kChangedSql =
    "FROM assets a INDEXED BY assets_by_seq\n"
    "WHERE a.seq > ?3 AND a.state = 'stored' AND a.stored_at <= ?1\n";
constexpr std::string_view kAfterSql =
    "FROM assets a\nWHERE a.state = 'stored' AND (a.stored_at, a.asset_key) < (?1, ?3)\n";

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

struct ChoiceSeam {
  std::mutex mutex;
  std::function<void()> seam;
};

ChoiceSeam& choice_seam() {
  static ChoiceSeam seam;
  return seam;
}

void run_choice_seam() {
  std::function<void()> seam;
  {
    const std::lock_guard lock(choice_seam().mutex);
    seam = choice_seam().seam;
  }
  if (seam) {
    seam();
  }
}

// A candidate with its place in the choice's order.
struct Chosen {
  PreviewCandidate candidate;
  ChoicePlace place;
};

// record_try, telling whether the try was recorded.
bool try_recorded(const ServerState& state, const PreviewCandidate& candidate,
                  std::string_view problem);

// One part of the choice: the columns, the part's table and range, the conditions and order.
std::string part_sql(std::string_view range) {
  return fmt::format("{}{}{}", kChooseColumnsSql, range, kChooseConditionsSql);
}

// The rows of one part of the choice, at most a batch of them.
ApiResult<std::vector<Chosen>> read_part(sqlite::Statement statement) {
  std::vector<Chosen> rows;
  while (GX_TRY(sql::step(statement))) {
    const std::optional<std::string> file = statement.column_text(2);
    if (!file) {
      continue;
    }
    const std::size_t space = file->find(' ');
    if (space == std::string::npos) {
      continue;
    }
    Chosen chosen;
    chosen.candidate.asset_key = GX_TRY(statement.column_text_checked(0));
    chosen.candidate.is_video = statement.column_text(1) == std::optional<std::string>("video");
    chosen.candidate.source_sha256 = file->substr(0, space);
    chosen.candidate.path = file->substr(space + 1);
    chosen.place = ChoicePlace{statement.column_text(3).value_or(""), chosen.candidate.asset_key};
    rows.push_back(std::move(chosen));
  }
  return rows;
}

// What one choice read: the batch, in order, with the change number it was read at.
struct Choice {
  std::vector<Chosen> batch;
  std::int64_t seq = 0;
};

// The newest qualifying items. Without a cursor the walk starts at the cutoff; with one it reads
// only what the cursor leaves open: items that came of age since, items changed since, and the
// items after its place. Every way for an item to come to qualify (being stored, restored,
// losing its images) gives it a new change number, so these hold every candidate, and the
// batch is the first of their union. One read transaction, so that the change number read
// with it is the one its rows were read at.
ApiResult<Choice> choose(sqlite::Connection& conn, const std::string& cutoff,
                         const std::optional<ChoiceCursor>& cursor) {
  return sql::in_transaction(conn, [&]() -> ApiResult<Choice> {
    Choice choice;
    choice.seq = GX_TRY(sql::query_int64(
        conn, "SELECT COALESCE((SELECT value FROM counters WHERE name = 'seq'), 0)"));
    const std::int64_t batch = kPcPreviewBatch;
    if (!cursor) {
      choice.batch =
          GX_TRY(read_part(GX_TRY(sql::prepare(conn, part_sql(kWholeSql), {cutoff, batch}))));
      return choice;
    }
    std::vector<Chosen> rows = GX_TRY(read_part(
        GX_TRY(sql::prepare(conn, part_sql(kNewerSql), {cutoff, batch, cursor->cutoff}))));
    std::vector<Chosen> changed = GX_TRY(
        read_part(GX_TRY(sql::prepare(conn, part_sql(kChangedSql), {cutoff, batch, cursor->seq}))));
    std::move(changed.begin(), changed.end(), std::back_inserter(rows));
    if (cursor->after) {
      std::vector<Chosen> after = GX_TRY(read_part(
          GX_TRY(sql::prepare(conn, part_sql(kAfterSql),
                              {cursor->after->stored_at, batch, cursor->after->asset_key}))));
      std::move(after.begin(), after.end(), std::back_inserter(rows));
    }
    std::sort(rows.begin(), rows.end(), [](const Chosen& left, const Chosen& right) {
      return std::tie(left.place.stored_at, left.place.asset_key) >
             std::tie(right.place.stored_at, right.place.asset_key);
    });
    for (Chosen& row : rows) {
      if (choice.batch.size() == static_cast<std::size_t>(kPcPreviewBatch)) {
        break;
      }
      if (!choice.batch.empty() && choice.batch.back().place.asset_key == row.place.asset_key) {
        continue;
      }
      choice.batch.push_back(std::move(row));
    }
    return choice;
  });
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

void set_choice_seam(std::function<void()> seam) {
  const std::lock_guard lock(choice_seam().mutex);
  choice_seam().seam = std::move(seam);
}

void record_try(const ServerState& state, const PreviewCandidate& candidate,
                std::string_view problem) {
  (void)try_recorded(state, candidate, problem);
}

namespace {

bool try_recorded(const ServerState& state, const PreviewCandidate& candidate,
                  std::string_view problem) {
  const auto recorded = with_store(state, [&](store::Store& store) -> ApiResult<std::int64_t> {
    const store::Store::TopicWrites counted(store, store::Store::Topic::PreviewTries);
    return sql::execute(store.conn(), kRecordTrySql,
                        {candidate.asset_key, candidate.source_sha256, now_rfc3339(), problem});
  });
  if (!recorded) {
    log::warn(kLogTarget, "couldn't record a preview the PC couldn't make",
              {{"asset_key", candidate.asset_key}, {"error", recorded.error().message()}});
    return false;
  }
  return true;
}

}  // namespace

PcPreviewPass make_batch(const ServerState& state, pc_media::PcMedia& media, UtcTime now,
                         const std::atomic<bool>& stop, PassMemory& memory, const Decoder& decode) {
  PcPreviewPass pass;
  std::filesystem::path root;
  std::shared_ptr<store::IndexReader> reader;
  std::int64_t data_version = 0;
  {
    auto guard = lock_store(state);
    if (!guard) {
      return pass;
    }
    store::Store& store = store_of(*guard);
    if (!layout::check_library_identity(store.layout())) {
      return pass;
    }
    reader = store.reader();
    root = store.layout().root;
    const auto version = sql::query_int64(store.conn(), "PRAGMA data_version");
    // Without it, no cursor is trusted.
    data_version = version.value_or(-1);
    if (!version) {
      memory.cursor.reset();
    }
  }
  // The cursor holds only for the store it was read from, with no other program's commit since,
  // for a cutoff that didn't go back, and for a while.
  if (memory.cursor && (memory.cursor->reader != reader || data_version < 0 ||
                        memory.cursor->data_version != data_version ||
                        now - memory.cursor->walked_at >= kPcPreviewWalkAgain)) {
    memory.cursor.reset();
  }
  // The choice reads the whole library at worst: it runs on the reader, so that phones' requests
  // go on meanwhile. Nothing below holds the store lock while a file is decoded either.
  std::string cutoff;
  auto chosen = store::read_committed(*reader, [&](sqlite::Connection& conn) -> ApiResult<Choice> {
    run_choice_seam();
    cutoff = GX_TRY(sql::time_text(now - kPcPreviewMinAge));
    if (memory.cursor && cutoff < memory.cursor->cutoff) {
      memory.cursor.reset();
    }
    return choose(conn, cutoff, memory.cursor);
  });
  if (!chosen) {
    // The library closed meanwhile.
    memory.cursor.reset();
    return pass;
  }
  if (!*chosen) {
    log::warn(kLogTarget, "couldn't choose items to make previews for",
              {{"error", chosen->error().message()}});
    memory.cursor.reset();
    return pass;
  }
  const Choice choice = *std::move(*chosen);
  pass.full = choice.batch.size() == static_cast<std::size_t>(kPcPreviewBatch);

  // Whether every chosen item ended as no longer qualifying (made, tried, or taken by a phone
  // or a removal): only then may the next choice go on after this one's last item.
  bool dealt_with = true;
  for (const Chosen& chosen_item : choice.batch) {
    const PreviewCandidate& candidate = chosen_item.candidate;
    if (state.upload_checks->stop.load() || stop.load()) {
      pass.full = false;
      dealt_with = false;
      break;
    }
    const auto path = browse::resolve_index_path(root, candidate.path);
    if (!path) {
      dealt_with = try_recorded(state, candidate, kUnsafePathProblem) && dealt_with;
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
        dealt_with = false;
        break;
      }
      // Logged below INFO in the design, so it never reaches the log file: nothing is written.
      dealt_with = try_recorded(state, candidate, decoded.error().display()) && dealt_with;
      ++pass.couldnt;
      continue;
    }
    const ApiResult<bool> stored = store_pair(state, candidate, *decoded);
    if (!stored) {
      log::warn(kLogTarget, "couldn't store previews made on this PC",
                {{"asset_key", candidate.asset_key}, {"error", stored.error().message()}});
      pass.full = false;
      dealt_with = false;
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

  if (!dealt_with) {
    memory.cursor.reset();
    return pass;
  }
  ChoiceCursor next;
  next.reader = reader;
  next.data_version = data_version;
  next.cutoff = cutoff;
  next.seq = choice.seq;
  next.walked_at = memory.cursor ? memory.cursor->walked_at : now;
  // A batch short of full read every part to its end: nothing after it is left.
  if (choice.batch.size() == static_cast<std::size_t>(kPcPreviewBatch)) {
    next.after = choice.batch.back().place;
  }
  memory.cursor = std::move(next);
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
