#include "core/src/server/safekeeping/recheck.h"

#include <pthread.h>

#include <system_error>
#include <vector>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::recheck {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::server::recheck";

// What the opening checks leave for the files' reading: the due files and the library root.
struct PassPlan {
  std::vector<DueBlob> due;
  std::filesystem::path root;
};

// What the opening checks hand to the due query: the store's reader and the library root.
struct OpenedPass {
  std::shared_ptr<store::IndexReader> reader;
  std::filesystem::path root;
};

// The opening checks under the store lock; none when the pass is to be skipped.
std::optional<OpenedPass> open_pass(const ServerState& state, UtcTime now) {
  auto guard = lock_store(state);
  if (!guard) {
    return std::nullopt;
  }
  store::Store& store = store_of(*guard);
  if (!layout::check_library_identity(store.layout())) {
    return std::nullopt;
  }
  if (state.upload_checks->in_flight.load() != 0) {
    return std::nullopt;
  }
  const auto cutoff = store::sql::time_text(now - kRecheckUploadQuiet);
  if (!cutoff) {
    return std::nullopt;
  }
  const auto active = browse::active_uploads(store.conn(), *cutoff);
  if (!active || !active->empty()) {
    return std::nullopt;
  }
  return OpenedPass{store.reader(), store.layout().root};
}

// The opening checks, then the due query; none when the pass is to be skipped. The due query
// walks every stored file: it runs on the reader, after the store lock is released, so that
// phones' requests go on meanwhile.
std::optional<PassPlan> plan_pass(const ServerState& state, UtcTime now) {
  std::optional<OpenedPass> opened = open_pass(state, now);
  if (!opened) {
    return std::nullopt;
  }
  auto due = store::read_committed(*opened->reader,
                                   [&](sqlite::Connection& conn) { return due_blobs(conn, now); });
  if (!due) {
    // The library closed meanwhile.
    return std::nullopt;
  }
  if (!*due) {
    log::warn(kLogTarget, "couldn't choose library files to check again",
              {{"error", due->error().message()}});
    return std::nullopt;
  }
  return PassPlan{*std::move(*due), std::move(opened->root)};
}

}  // namespace

RecheckReport recheck_pass(const ServerState& state, UtcTime now, const std::atomic<bool>& stop) {
  RecheckReport report;
  const auto finish = [&] {
    if (report.fine + report.changed + report.missing > 0) {
      log::info(kLogTarget, "library files checked again",
                {{"fine", report.fine}, {"changed", report.changed}, {"missing", report.missing}});
    }
    return report;
  };
  std::optional<PassPlan> plan = plan_pass(state, now);
  if (!plan) {
    return report;
  }
  const auto time = store::sql::time_text(now);
  if (!time) {
    return report;
  }
  std::uint64_t handled = 0;
  for (std::size_t n = 0; n < plan->due.size(); ++n) {
    const DueBlob& file = plan->due[n];
    if (handled >= kRecheckPassBytes) {
      report.more = true;
      return finish();
    }
    if (stop.load()) {
      return finish();
    }
    std::optional<BlobProblem> problem;
    const auto path = browse::resolve_index_path(plan->root, file.path);
    if (!path) {
      problem = BlobProblem::missing;
    } else {
      CoreResult<std::optional<std::string>> found = [&] {
        const FileWork counted(*state.upload_checks);
        return hash::sha256_file_hex(*path, state.upload_checks->stop, stop);
      }();
      if (found && !*found) {
        return finish();
      }
      if (!found) {
        if (library_gone(state)) {
          return finish();
        }
        log::warn(kLogTarget, "a library file is missing or unreadable",
                  {{"path", file.path}, {"error", found.error()}});
        problem = BlobProblem::missing;
      } else if (**found != file.sha256) {
        log::error(kLogTarget,
                   "A LIBRARY FILE NO LONGER MATCHES ITS HASH: it changed on disk since it was "
                   "stored",
                   {{"path", file.path}, {"expected", file.sha256}, {"found", **found}});
        problem = BlobProblem::changed;
      }
    }
    handled += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
    // A record that can't be written leaves the file due: it is checked again by a later pass.
    const auto recorded = with_store(state, [&](store::Store& store) {
      return record_blob_check(store, file.sha256, problem, *time);
    });
    if (!recorded) {
      return finish();
    }
    if (!problem) {
      ++report.fine;
    } else if (*problem == BlobProblem::changed) {
      ++report.changed;
    } else {
      ++report.missing;
    }
    if (n + 1 == kRecheckBatch && plan->due.size() == kRecheckBatch) {
      report.more = true;
    }
  }
  return finish();
}

void recheck_thread(ServerState state, std::shared_ptr<const std::atomic<bool>> stop) {
  while (!stop->load()) {
    const RecheckReport report =
        recheck_pass(state, UtcTime(std::chrono::system_clock::now()), *stop);
    if (report.changed + report.missing > 0) {
      log::warn(kLogTarget, "the library re-check found files that aren't as they were stored",
                {{"changed", report.changed}, {"missing", report.missing}});
    }
    if (report.more) {
      continue;
    }
    for (int step = 0; step < kRecheckWaitSteps && !stop->load(); ++step) {
      std::this_thread::sleep_for(kRecheckWaitStep);
    }
  }
}

}  // namespace glimmerbox_core::server::recheck
