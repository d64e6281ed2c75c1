#pragma once
// The Store: the blocking data layer of one open library. It holds the one SQLite connection to
// the library's index together with what every store operation needs beside it: the library
// folder, where index backups go, a copy of the server's limits, the index MAC key, and what was
// found wrong with the two lists of removals when the library was opened.
//
// The Store has no lock of its own. It is opened on a blocking thread that owns it alone, and
// after that every method requires the store lock (lock_store). Methods that write more than one
// statement run them in one transaction ("BEGIN DEFERRED"), rolled back on any failure.
//
// Errors are ApiError values: an SQLite failure is internal "database error: {}", a value in the
// index that can't be read is internal with its own text ("bad UUID in index: {}"), and a
// library-level failure goes through ApiError::from_store_error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/base/try.h"
#include "core/src/identity.h"
#include "core/src/index_backup.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/removed_phones.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/common/config.h"
#include "core/src/server/store/sql.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::store";

// A pairing token is good for this long after it was made.
inline constexpr std::chrono::minutes kPairingTokenLifetime{10};
// Random bytes of a pairing token; it is handed out as their lowercase hex.
inline constexpr std::size_t kPairingTokenBytes = 16;

// SQLite's page cache for the index connection: enough for the pages that a status list of
// many items and maintenance's lookups touch in a library of 100,000 items. SQLite takes the
// memory only as it reads pages.
inline constexpr std::int64_t kIndexPageCacheKiB = 64 * 1024;
// How much of the index file SQLite reads through a memory map rather than a read call per page:
// a status list of 500 items reads some 2,000 pages scattered through a large library's index.
// The map takes address space, not memory; pages the system holds anyway are shared with it.
inline constexpr std::int64_t kIndexMapBytes = 256ll * 1024 * 1024;

// The reader's page cache: the workers' reads walk the library once in a while, and the system
// keeps the pages they touch anyway.
inline constexpr std::int64_t kReaderPageCacheKiB = 16 * 1024;

using index_backup::RemovedPhone;

// ---- Phones ----

// One devices row as the MAC sees it.
struct DeviceRecord {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> public_key;
  std::optional<std::string> platform;
  std::optional<std::string> paired_at;
  std::optional<std::string> revoked_at;
  bool paired_by_code = false;
  bool pending = false;
  std::optional<std::string> mac;
  bool operator==(const DeviceRecord&) const = default;
};

// What a usable, signed phone row gives the request check.
struct DeviceAuth {
  std::string public_key;
  bool revoked = false;
  bool pending = false;
  bool operator==(const DeviceAuth&) const = default;
};

// One entry of the server's in-memory device map.
struct KnownDevice {
  Uuid device_id{};
  DeviceAuth auth;
  std::optional<std::string> name;
  bool operator==(const KnownDevice&) const = default;
};

enum class RowIntegrity { Signed, Unsigned, Tampered };

// "signed", "unsigned" or "tampered".
[[nodiscard]] std::string_view integrity_word(RowIntegrity integrity);

// One line of the desktop's list of phones. Neither the public key nor the MAC leaves the store.
struct DeviceRow {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> desktop_name;
  std::optional<std::string> platform;
  bool paired = false;
  RowIntegrity integrity = RowIntegrity::Unsigned;
  bool paired_by_code = false;
  bool pending = false;
  std::optional<std::string> paired_at;
  std::optional<std::string> revoked_at;
  std::int64_t stored_assets = 0;
  std::int64_t stored_bytes = 0;
  std::optional<std::string> last_stored_at;
  std::optional<std::string> folder;
  bool operator==(const DeviceRow&) const = default;
};

// The members in field order; absent values as null.
[[nodiscard]] json::OrderedJson to_json(const DeviceRow& row);

// The compact JSON array that a device row's MAC signs: the label, then the seven texts (null
// when NULL) and the two flags.
[[nodiscard]] std::string device_mac_input(const DeviceRecord& record);

// ---- Pairing tokens ----

struct PairingTokenRow {
  std::string token_sha256;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> replaces_device_id;
  std::optional<std::string> used_at;
  std::optional<std::string> used_by_public_key;
  std::optional<std::string> device_id;
  bool by_code = false;
  std::optional<std::string> mac;
  bool operator==(const PairingTokenRow&) const = default;
};

// The compact JSON array that a token row's MAC signs. The desktop's name for the phone to come
// is left out, so it can change without signing.
[[nodiscard]] std::string pairing_token_mac_input(const PairingTokenRow& row);

struct PairOutcome {
  bool replaced = false;
  bool pending = false;
  Uuid device_id{};
  bool operator==(const PairOutcome&) const = default;
};

// ---- The Store ----

struct BackupFailure {
  UtcTime at;
  std::string text;
};

// The index's second connection, read-only, for the background workers' long reads over the
// whole library: it reads what was committed without the store lock, so that a phone's request
// never waits behind such a read. `mutex` is held for one read at a time; `conn` is closed, under
// it, when its Store goes, so a reader still holding the cell finds it empty and stops.
struct IndexReader {
  std::mutex mutex;
  std::optional<sqlite::Connection> conn;
};

// The Store's hold on its reader: closes the connection as the Store goes, after a read under
// way on another thread has ended.
class ReaderHold {
 public:
  explicit ReaderHold(std::shared_ptr<IndexReader> reader) : reader_(std::move(reader)) {}
  ReaderHold(ReaderHold&&) noexcept = default;
  ReaderHold& operator=(ReaderHold&& other) noexcept {
    if (this != &other) {
      close();
      reader_ = std::move(other.reader_);
    }
    return *this;
  }
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  ~ReaderHold() { close(); }

  [[nodiscard]] const std::shared_ptr<IndexReader>& reader() const { return reader_; }

 private:
  void close() {
    if (reader_) {
      const std::lock_guard lock(reader_->mutex);
      reader_->conn.reset();
      reader_.reset();
    }
  }
  std::shared_ptr<IndexReader> reader_;
};

// `read(conn)` on the reader, under its mutex, without the store lock; none when the reader's
// Store has gone (the library closed meanwhile). The caller holds no store lock: a read here may
// take long, and the store lock is never taken while the reader's mutex is held.
template <typename Read>
[[nodiscard]] auto read_committed(IndexReader& reader, Read&& read)
    -> std::optional<std::invoke_result_t<Read&, sqlite::Connection&>> {
  const std::lock_guard lock(reader.mutex);
  if (!reader.conn) {
    return std::nullopt;
  }
  return read(*reader.conn);
}

// Who opens the store: the take-over that opens it to finish itself expects its own mark.
enum class OpenFor { Serving, TakeOver };

class Store {
 public:
  // Opens the library's index: refuses to start an empty index in place of one that is merely
  // missing (or empty), migrates it, puts back the phone removals that an older index lost, and
  // reconciles the removed-items list. The MAC key is the one derived from the library's
  // identity key. A failure closes whatever was opened. A take-over that didn't finish is
  // reported (unfinished_take_over) and, unless the take-over itself opens the store, logged.
  [[nodiscard]] static ApiResult<Store> open(layout::LibraryLayout layout, ServerConfig config,
                                             identity::IndexMacKey mac_key,
                                             OpenFor opener = OpenFor::Serving);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const layout::LibraryLayout& layout() const { return layout_; }
  [[nodiscard]] const index_backup::BackupPlaces& backups() const { return backups_; }
  [[nodiscard]] const ServerConfig& config() const { return config_; }
  [[nodiscard]] sqlite::Connection& conn() { return conn_; }
  // The read-only connection beside conn(), for reads that run without the store lock (the cell's
  // own mutex held instead); it sees only what was committed.
  [[nodiscard]] std::shared_ptr<IndexReader> reader() const { return reader_.reader(); }
  [[nodiscard]] const identity::IndexMacKey& mac_key() const { return mac_key_; }

  // Set at open only (and the problems cleared by reset_macs).
  [[nodiscard]] const std::optional<std::string>& removed_phones_problem() const {
    return removed_phones_problem_;
  }
  [[nodiscard]] std::uint64_t removals_reapplied() const { return removals_reapplied_; }
  [[nodiscard]] const std::optional<std::string>& removed_items_problem() const {
    return removed_items_problem_;
  }
  [[nodiscard]] std::uint64_t items_removed_again() const { return items_removed_again_; }
  // The folder of the newest take-over whose mark was there at open (take_over.h): its new key
  // is made, or about to be, while phones' rows may still carry MACs of the old one, so every
  // phone is refused until the take-over is run again to finish.
  [[nodiscard]] const std::optional<std::filesystem::path>& unfinished_take_over() const {
    return unfinished_take_over_;
  }

  // The last failed index backup; none at open and after every successful backup.
  [[nodiscard]] const std::optional<BackupFailure>& last_backup_failure() const {
    return last_backup_failure_;
  }
  void set_last_backup_failure(std::optional<BackupFailure> failure) {
    last_backup_failure_ = std::move(failure);
  }

  // Column 0 of every row as text, in row order. The statement must take no parameter (one,
  // bound as text to ?1, for select_texts_with); a NULL or non-text value is an error.
  [[nodiscard]] ApiResult<std::vector<std::string>> select_texts(std::string_view sql);
  [[nodiscard]] ApiResult<std::vector<std::string>> select_texts_with(std::string_view sql,
                                                                      std::string_view value);

  // ---- Phones (a device id goes into SQL as its lowercase hyphenated text) ----

  [[nodiscard]] ApiResult<std::optional<DeviceRecord>> device_row(std::string_view device_id);
  // Stores the MAC of the row's current values.
  [[nodiscard]] ApiResult<void> sign_device(std::string_view device_id);
  // None for an unknown phone, one that never completed pairing, and one whose row is unsigned
  // or fails its MAC (logged): such a row authenticates nobody.
  [[nodiscard]] ApiResult<std::optional<DeviceAuth>> check_device(const Uuid& device_id);
  [[nodiscard]] ApiResult<std::optional<std::string>> device_name(const Uuid& device_id);
  // The desktop's name for the phone when it has one, else the phone's own.
  [[nodiscard]] ApiResult<std::optional<std::string>> device_display_name(const Uuid& device_id);
  // True when the phone went from waiting to allowed now. A row that isn't signed is a conflict.
  [[nodiscard]] ApiResult<bool> allow_pending_phone(const Uuid& device_id);
  // True when the phone was removed now. removed-phones.json lists the removal before the index
  // holds it; when the file can't be written the index is left unchanged.
  [[nodiscard]] ApiResult<bool> remove_device(const Uuid& device_id);
  // Every removed phone, ordered by device id.
  [[nodiscard]] ApiResult<std::vector<RemovedPhone>> removed_phones_in_index();
  // Every phone with a key whose row checks, removed ones included.
  [[nodiscard]] ApiResult<std::vector<KnownDevice>> device_ids_with_keys();
  [[nodiscard]] ApiResult<std::vector<DeviceRow>> list_devices();

  // ---- The window's figures, kept current ----

  // Writes that the window's figures never read, counted apart so that asking for the figures
  // again after them costs nothing: an upload's rows change with every chunk, the re-check's
  // marks with every file it reads again, and the PC's tries with every item it couldn't do.
  enum class Topic : unsigned { Uploads = 1, BlobChecks = 2, PreviewTries = 4 };
  // What the window's kept figures (phones, freed items, the PC's previews) never read.
  static constexpr unsigned kWindowFiguresIgnore =
      static_cast<unsigned>(Topic::Uploads) | static_cast<unsigned>(Topic::BlobChecks);
  // Bits of Topic.
  using Topics = unsigned;
  // While it lives, the changes made through conn() count under `topic`; the caller writes only
  // that topic's tables meanwhile.
  class TopicWrites {
   public:
    TopicWrites(Store& store, Topic topic);
    ~TopicWrites();
    TopicWrites(const TopicWrites&) = delete;
    TopicWrites& operator=(const TopicWrites&) = delete;

   private:
    Store& store_;
    Topic topic_;
    std::int64_t before_;
  };

  // The index's state: while it stays the same, nothing has changed through this connection but
  // writes of the `ignored` topics, and nothing was committed through another. None inside a
  // transaction, whose changes may yet be rolled back.
  struct IndexVersion {
    std::int64_t own_changes = 0;
    std::int64_t data_version = 0;
    bool operator==(const IndexVersion&) const = default;
  };
  [[nodiscard]] ApiResult<std::optional<IndexVersion>> index_version(Topics ignored = 0);

  // A phone's stored items, and the bytes of the distinct files each of them names.
  struct PhoneStored {
    std::int64_t items = 0;
    std::int64_t bytes = 0;
    bool operator==(const PhoneStored&) const = default;
  };
  // What the window shows of the stored items: per phone (by the device id that the items
  // carry; a phone without stored items isn't listed), how many its phone has freed, and the
  // previews this PC made and the items it couldn't make one for (tried, failed, and holding no
  // thumbnail or preview).
  struct WindowCounts {
    std::map<std::string, PhoneStored, std::less<>> phones;
    std::uint64_t freed_items = 0;
    std::uint64_t previews_made = 0;
    std::uint64_t previews_couldnt = 0;
    bool operator==(const WindowCounts&) const = default;
  };
  // Read whole once, then kept: after writes through conn() only the items they touched are read
  // again (the index records their keys as it changes, see window_figures.cpp); after a commit
  // through another connection, or too many touched items to be worth it, the whole is read again.
  // Inside a transaction it is read whole and not kept, since the transaction may be rolled back.
  [[nodiscard]] ApiResult<WindowCounts> window_counts();

  // After the library's keys changed (this Store already holds the new MAC key): every phone and
  // token row loses its MAC, tokens are deleted, both removal lists are signed again under the
  // new key. Gives the number of phones that must pair again.
  [[nodiscard]] ApiResult<std::uint64_t> reset_macs();

  // ---- Pairing tokens ----

  // A new token for the desktop's pairing offer, good for kPairingTokenLifetime from `now`. The
  // index keeps only its SHA-256.
  [[nodiscard]] ApiResult<std::string> create_pairing_token(std::optional<Uuid> replaces_device_id,
                                                            bool by_code,
                                                            std::optional<std::string_view> name,
                                                            UtcTime now);
  // The phone that used the token; none while it is unused or when its row doesn't check.
  [[nodiscard]] ApiResult<std::optional<Uuid>> find_pairing_token(std::string_view token);
  // Sets an unused token's expiry (the desktop's cancel passes the current time).
  [[nodiscard]] ApiResult<bool> extend_pairing_token(std::string_view token, UtcTime time);
  // Accepts the token for the phone with this key, writing its signed device row. None is a
  // refusal: unknown, unsigned, tampered, expired, or used by another key. The phone that used
  // the token may ask again and gets the same device id.
  [[nodiscard]] ApiResult<std::optional<PairOutcome>> complete_pairing(std::string_view token,
                                                                       std::string_view public_key,
                                                                       std::string_view name,
                                                                       std::string_view platform,
                                                                       UtcTime now);
  [[nodiscard]] ApiResult<std::optional<PairingTokenRow>> load_pairing_token(
      std::string_view token_sha256);
  [[nodiscard]] ApiResult<std::optional<std::string>> pairing_token_name(
      std::string_view token_sha256);
  // Stores the MAC of the row's current values under this Store's key.
  [[nodiscard]] ApiResult<void> sign_pairing_token(std::string_view token_sha256);

 private:
  Store(layout::LibraryLayout layout, index_backup::BackupPlaces backups, ServerConfig config,
        sqlite::Connection conn, sqlite::Connection reader, identity::IndexMacKey mac_key)
      : layout_(std::move(layout)),
        backups_(std::move(backups)),
        config_(std::move(config)),
        conn_(std::move(conn)),
        reader_(std::make_shared<IndexReader>()),
        mac_key_(std::move(mac_key)) {
    reader_.reader()->conn.emplace(std::move(reader));
  }

  // Puts back each listed removal that the index lost (open, step by step).
  [[nodiscard]] ApiResult<void> reapply_removals(const std::vector<RemovedPhone>& listed);
  // Rewrites removed-phones.json from the index when the two differ (open).
  [[nodiscard]] ApiResult<void> align_removed_phones_file(std::vector<RemovedPhone> listed);
  // Runs an UPDATE of one device row and, when it changed the row, signs it again; inside the
  // caller's transaction. True when the row changed.
  [[nodiscard]] ApiResult<bool> update_device_signed(std::string_view statement, sql::Params params,
                                                     std::string_view device_id);
  // Marks the phone removed at that time, in a transaction of its own, unless it is already;
  // true when it was marked now.
  [[nodiscard]] ApiResult<bool> mark_removed(std::string_view device_id,
                                             std::string_view removed_at);
  [[nodiscard]] bool device_mac_checks(const DeviceRecord& record) const;
  [[nodiscard]] bool token_mac_checks(const PairingTokenRow& row) const;

  layout::LibraryLayout layout_;
  index_backup::BackupPlaces backups_;
  ServerConfig config_;
  sqlite::Connection conn_;
  ReaderHold reader_;
  identity::IndexMacKey mac_key_;
  std::optional<std::string> removed_phones_problem_;
  std::uint64_t removals_reapplied_ = 0;
  std::optional<std::string> removed_items_problem_;
  std::uint64_t items_removed_again_ = 0;
  std::optional<std::filesystem::path> unfinished_take_over_;
  std::optional<BackupFailure> last_backup_failure_;
  // One stored item's part of the window's figures.
  struct ItemFigures {
    std::uint32_t phone = 0;  // into KeptFigures::phone_ids
    std::int64_t bytes = 0;
    bool freed = false;
    bool made = false;
    bool couldnt = false;
  };
  // The window's figures with every stored item's part of them, as of `version`.
  struct KeptFigures {
    IndexVersion version;
    std::unordered_map<std::string, ItemFigures> items;
    std::vector<std::string> phone_ids;
    std::map<std::string, std::uint32_t, std::less<>> phone_numbers;
    WindowCounts counts;

    [[nodiscard]] std::uint32_t phone_number(std::string_view device_id);
    void add(std::string key, const ItemFigures& item);
    // Takes the item's part out of the figures, if it has one.
    void drop(const std::string& key);
  };
  // Adds what `statement` (of the items' parts) answers to `kept`.
  [[nodiscard]] static ApiResult<void> add_item_parts(sqlite::Statement& statement,
                                                      KeptFigures& kept);
  // Every stored item's part, read whole.
  [[nodiscard]] ApiResult<KeptFigures> read_window_figures();
  // Creates, once per connection, the table of touched items and the triggers that fill it.
  [[nodiscard]] ApiResult<void> record_touched_items();
  // Reads again the parts of the items touched since `kept` was brought up to date; false, with
  // `kept` as it was, when so many were touched that reading the whole again is cheaper.
  [[nodiscard]] ApiResult<bool> update_window_figures(KeptFigures& kept);

  std::optional<KeptFigures> window_figures_;
  bool recording_touched_items_ = false;
  // Changes made through conn() under each Topic, by the topic's bit.
  std::map<unsigned, std::int64_t> topic_changes_;
};

}  // namespace glimmerbox_core::server::store
