// Pairing tokens: the one-time secret of a pairing offer. Only its SHA-256 is kept, every row is
// signed, and a token serves one phone once: that phone may present it again and gets the same
// answer, any other key is refused.

#include <array>

#include <fmt/core.h>

#include "core/src/base/utf8.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/server/store/albums.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

// Shared by the two places that draw random data, the fresh device id and the token itself, so
// both fail with the same internal error.
constexpr std::string_view kRandomFailed = "the operating system's random number generator failed";

// The phone that a token is being used for, as it presented itself, under the id it gets.
struct PairingPhone {
  // All four are views, so the strings behind them must outlive this struct. device_id points into
  // the local id of complete_pairing, which lives until the transaction has run.
  std::string_view device_id;
  std::string_view public_key;
  std::string_view name;
  std::string_view platform;
};

// The answer to the phone that used the token asking again: the same, whenever it asks. Nothing
// is written. Any other key is refused.
ApiResult<std::optional<PairOutcome>> repeat_outcome(Store& store, const PairingTokenRow& row,
                                                     std::string_view public_key) {
  // A missing stored key compares unequal to the presented one, so a used row that lacks its key
  // or its device id is refused rather than reported as an error.
  if (!row.device_id || row.used_by_public_key != public_key) {
    return std::optional<PairOutcome>{};
  }
  // The device row is read again because its state may have changed since pairing: a phone first
  // answered with pending true gets false once it has been allowed. If the row is gone, pending is
  // false and the id is still given.
  const std::optional<DeviceRecord> device = GX_TRY(store.device_row(*row.device_id));
  const auto id = parse_uuid_strict(*row.device_id);
  if (!id) {
    return std::unexpected(sql::bad_uuid(*row.device_id));
  }
  return std::optional<PairOutcome>(PairOutcome{
      .replaced = row.replaces_device_id.has_value(),
      .pending = device && device->pending,
      .device_id = *id,
  });
}

// Still good at the very moment written as its expiry. Compared as moments, not as texts: a text
// with a fraction sorts before the same second without one. An expiry that can't be read is past.
bool token_expired(const PairingTokenRow& row, UtcTime now) {
  const auto expires = parse_rfc3339(row.expires_at);
  // The strict comparison keeps the exact moment valid: with an expiry of 10:10:00.25 the token
  // works at 10:10:00.25 and is past at 10:10:00.26.
  return !expires || UtcTime{expires->seconds} + std::chrono::nanoseconds{expires->nanos} < now;
}

// The id of the phone to come: the replaced phone's, or a new one.
ApiResult<Uuid> paired_device_id(const PairingTokenRow& row) {
  // Keeping the replaced phone's id is what lets record_pairing update its row instead of adding a
  // second one. A stored id that doesn't parse is an error, not a refusal.
  if (row.replaces_device_id) {
    const auto replaced = parse_uuid_strict(*row.replaces_device_id);
    if (!replaced) {
      return std::unexpected(sql::bad_uuid(*row.replaces_device_id));
    }
    return *replaced;
  }
  const auto fresh = new_uuid();
  if (!fresh) {
    return std::unexpected(ApiError::internal(std::string(kRandomFailed)));
  }
  return *fresh;
}

// The phone takes a removed phone's place: the file must stop listing that removal before the
// index lifts it, or the next opening of the store would remove the phone again.
ApiResult<void> unlist_replaced_phone(Store& store, std::string_view device_id) {
  const std::optional<DeviceRecord> replaced = GX_TRY(store.device_row(device_id));
  // Without a recorded removal there is nothing to take out, and the file is left as it is. A
  // missing row is no error here; it surfaces later, when record_pairing signs the device.
  if (!replaced || !replaced->revoked_at) {
    return {};
  }
  // The index still marks this phone as removed at this point, so its list includes the phone and
  // the entry has to be dropped by hand. The other removals are written back unchanged.
  std::vector<RemovedPhone> removed = GX_TRY(store.removed_phones_in_index());
  std::erase_if(removed, [&](const RemovedPhone& entry) { return entry.device_id == device_id; });
  GX_TRY(index_backup::write_removed_phones(store.layout(), store.mac_key(), std::move(removed)));
  return {};
}

// The phone's signed device row (new, or the replaced phone's with its removal lifted) and the
// token marked used by it, signed again; inside the caller's transaction.
ApiResult<void> record_pairing(Store& store, const PairingTokenRow& row, const PairingPhone& phone,
                               std::string_view now,
                               const std::optional<std::string>& desktop_name) {
  // Columns not named in this UPDATE, such as desktop_name and folder, keep the replaced phone's
  // values. ?6 fills both paired_by_code and pending, so a phone paired by code waits to be
  // allowed even when it takes over an old place.
  if (row.replaces_device_id) {
    GX_TRY(sql::execute(
        store.conn(),
        "UPDATE devices SET public_key = ?2, name = ?3, platform = ?4, "
        "paired_at = ?5, revoked_at = NULL, paired_by_code = ?6, pending = ?6 "
        "WHERE device_id = ?1",
        {phone.device_id, phone.public_key, phone.name, phone.platform, now, row.by_code}));
  } else {
    // ?3 serves as both created_at and paired_at, and ?6 as both paired_by_code and pending. This
    // is the one branch that uses the desktop name stored with the token.
    GX_TRY(sql::execute(store.conn(),
                        "INSERT INTO devices (device_id, name, created_at, public_key, platform, "
                        "paired_at, paired_by_code, pending, desktop_name) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6, ?6, ?7)",
                        {phone.device_id, phone.name, now, phone.public_key, phone.platform,
                         row.by_code, desktop_name}));
  }
  // Setting used_at turns later calls with this token to repeat_outcome, which compares the key
  // stored here.
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE pairing_tokens SET used_at = ?2, used_by_public_key = ?3, "
                      "device_id = ?4 WHERE token_sha256 = ?1",
                      {row.token_sha256, now, phone.public_key, phone.device_id}));
  // Signing must follow the updates, because sign_pairing_token reloads the row and computes the
  // MAC from what is stored. If the device row doesn't exist, sign_device fails and the caller's
  // transaction undoes the token's change too.
  GX_TRY(store.sign_device(phone.device_id));
  GX_TRY(store.sign_pairing_token(row.token_sha256));
  return {};
}

}  // namespace

// Loads the row without checking its MAC; callers that rely on its contents must call
// token_mac_checks themselves. An unknown hash gives an empty optional, a failed query an error.
ApiResult<std::optional<PairingTokenRow>> Store::load_pairing_token(std::string_view token_sha256) {
  const std::optional<sqlite::Statement> row =
      GX_TRY(sql::query_row(conn_,
                            "SELECT token_sha256, created_at, expires_at, replaces_device_id, "
                            "used_at, used_by_public_key, device_id, by_code, mac "
                            "FROM pairing_tokens WHERE token_sha256 = ?1",
                            {token_sha256}));
  if (!row) {
    return std::optional<PairingTokenRow>{};
  }
  const auto& statement = *row;
  // The first three columns are required texts, and a failed checked read ends the load with an
  // error. The later text columns may be NULL and stay optional. The column numbers follow the
  // SELECT list, so a change there must be matched here.
  std::array<std::string, 3> texts;
  for (int column = 0; column < 3; ++column) {
    texts[static_cast<std::size_t>(column)] = GX_TRY(statement.column_text_checked(column));
  }
  return std::optional<PairingTokenRow>(PairingTokenRow{
      .token_sha256 = std::move(texts[0]),
      .created_at = std::move(texts[1]),
      .expires_at = std::move(texts[2]),
      .replaces_device_id = statement.column_text(3),
      .used_at = statement.column_text(4),
      .used_by_public_key = statement.column_text(5),
      .device_id = statement.column_text(6),
      .by_code = statement.column_int64(7) != 0,
      .mac = statement.column_text(8),
  });
}

// The name is read apart from PairingTokenRow, from which the MAC is computed, so changing a name
// doesn't invalidate the token.
ApiResult<std::optional<std::string>> Store::pairing_token_name(std::string_view token_sha256) {
  return sql::query_optional_text(conn_, "SELECT name FROM pairing_tokens WHERE token_sha256 = ?1",
                                  {token_sha256});
}

// Call this inside the transaction that changed the row; otherwise the change could be committed
// with a MAC that no longer fits it.
ApiResult<void> Store::sign_pairing_token(std::string_view token_sha256) {
  const std::optional<PairingTokenRow> row = GX_TRY(load_pairing_token(token_sha256));
  if (!row) {
    return std::unexpected(ApiError::internal("no pairing token to sign"));
  }
  const auto mac = identity::mac_hex(mac_key_, pairing_token_mac_input(*row));
  GX_TRY(sql::execute(conn_, "UPDATE pairing_tokens SET mac = ?2 WHERE token_sha256 = ?1",
                      {token_sha256, mac}));
  return {};
}

ApiResult<std::string> Store::create_pairing_token(std::optional<Uuid> replaces_device_id,
                                                   bool by_code,
                                                   std::optional<std::string_view> name,
                                                   UtcTime now) {
  std::optional<std::string> replaces;
  if (replaces_device_id) {
    replaces = uuid_text(*replaces_device_id);
    // The device must exist, but it need not have been removed. The row can still vanish before
    // the token is used, in which case completing the pairing fails.
    const std::int64_t count = GX_TRY(
        sql::query_int64(conn_, "SELECT COUNT(*) FROM devices WHERE device_id = ?1", {*replaces}));
    if (count == 0) {
      return std::unexpected(
          ApiError::bad_request(fmt::format("no device {} to replace", *replaces)));
    }
  }
  std::optional<std::string> checked_name;
  // A name of nothing but white space counts as no name and is stored as NULL, while any other
  // name must pass check_name or no token is made.
  if (name && !utf8::trim_white_space(*name).empty()) {
    checked_name =
        GX_TRY(browse::check_name(*name, browse::kPhoneNameMaxChars, browse::kPhoneNameSubject));
  }

  std::array<std::uint8_t, kPairingTokenBytes> random{};
  if (!crypto::random_bytes(random)) {
    return std::unexpected(ApiError::internal(std::string(kRandomFailed)));
  }
  auto token = hash::to_hex(random);
  // The hash covers the hex text, not the raw bytes, because the lookups hash the token string as
  // presented. Sixteen random bytes, for instance, become 32 characters, and those 32 characters
  // are hashed.
  const auto token_sha256 = hash::sha256_hex(token);

  const std::string created_at = GX_TRY(sql::time_text(now));
  const std::string expires_at = GX_TRY(sql::time_text(now + kPairingTokenLifetime));
  // Row and signature are committed together, since complete_pairing refuses a row without a MAC.
  GX_TRY(sql::in_transaction(conn_, [&]() -> ApiResult<void> {
    GX_TRY(sql::execute(conn_,
                        "INSERT INTO pairing_tokens (token_sha256, created_at, expires_at, "
                        "replaces_device_id, by_code, name) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        {token_sha256, created_at, expires_at, replaces, by_code, checked_name}));
    return sign_pairing_token(token_sha256);
  }));
  return token;
}

ApiResult<std::optional<Uuid>> Store::find_pairing_token(std::string_view token) {
  const std::optional<PairingTokenRow> row = GX_TRY(load_pairing_token(hash::sha256_hex(token)));
  // Unknown, altered and not yet used tokens all give the same empty answer. Expiry isn't
  // considered, so a used token leads to its phone long afterwards.
  if (!row || !token_mac_checks(*row) || !row->device_id) {
    return std::optional<Uuid>{};
  }
  const auto id = parse_uuid_strict(*row->device_id);
  if (!id) {
    return std::unexpected(sql::bad_uuid(*row->device_id));
  }
  return std::optional<Uuid>(*id);
}

ApiResult<bool> Store::extend_pairing_token(std::string_view token, UtcTime time) {
  const auto token_sha256 = hash::sha256_hex(token);
  const std::string expires_at = GX_TRY(sql::time_text(time));
  return sql::in_transaction(conn_, [&]() -> ApiResult<bool> {
    // Testing used_at within the UPDATE makes check and change one step. A used or unknown token
    // changes no row and gives false. The time may also be earlier than the present expiry, which
    // is how a token is cancelled.
    const std::int64_t changed = GX_TRY(sql::execute(
        conn_,
        "UPDATE pairing_tokens SET expires_at = ?2 WHERE token_sha256 = ?1 AND used_at IS NULL",
        {token_sha256, expires_at}));
    if (changed > 0) {
      // The MAC covers the expiry, so without signing again the token would be refused as altered.
      GX_TRY(sign_pairing_token(token_sha256));
    }
    return changed > 0;
  });
}

ApiResult<std::optional<PairOutcome>> Store::complete_pairing(std::string_view token,
                                                              std::string_view public_key,
                                                              std::string_view name,
                                                              std::string_view platform,
                                                              UtcTime now) {
  // An empty optional means the token was refused; an error means that the store failed while
  // handling it.
  const auto refused = std::optional<PairOutcome>{};
  const auto token_sha256 = hash::sha256_hex(token);
  const std::optional<PairingTokenRow> loaded = GX_TRY(load_pairing_token(token_sha256));
  if (!loaded || !loaded->mac) {
    return refused;
  }
  const PairingTokenRow& row = *loaded;
  if (!token_mac_checks(row)) {
    log::warn(kLogTarget, "pairing token fails its MAC (changed outside Glimmerbox): refused");
    return refused;
  }
  // This comes before the expiry check so that the phone that used the token can ask again after
  // it has run out, and after the MAC check so that the stored key is first verified.
  if (row.used_at) {
    return repeat_outcome(*this, row, public_key);
  }
  if (token_expired(row, now)) {
    return refused;
  }

  const std::string now_text = GX_TRY(sql::time_text(now));
  const std::optional<std::string> desktop_name = GX_TRY(pairing_token_name(token_sha256));
  const Uuid device_id = GX_TRY(paired_device_id(row));
  const auto id = uuid_text(device_id);
  const bool replacing = row.replaces_device_id.has_value();
  // If rewriting the file fails, the call returns here with the index unchanged and the token
  // unused.
  if (replacing) {
    GX_TRY(unlist_replaced_phone(*this, id));
  }
  const PairingPhone phone{id, public_key, name, platform};
  GX_TRY(sql::in_transaction(conn_, [&]() -> ApiResult<void> {
    return record_pairing(*this, row, phone, now_text, desktop_name);
  }));
  // Logged after the commit, so a pairing that was rolled back leaves no such line.
  log::info(kLogTarget, "phone paired",
            {{"device_id", id},
             {"name", name},
             {"platform", platform},
             {"replaced", replacing},
             {"by_code", row.by_code}});
  return std::optional<PairOutcome>(PairOutcome{
      .replaced = replacing,
      .pending = row.by_code,
      .device_id = device_id,
  });
}

}  // namespace glimmerbox_core::server::store
