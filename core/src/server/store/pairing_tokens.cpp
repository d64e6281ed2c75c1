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

constexpr std::string_view kRandomFailed = "the operating system's random number generator failed";

}  // namespace

ApiResult<std::optional<PairingTokenRow>> Store::load_pairing_token(std::string_view token_sha256) {
  auto row = sql::query_row(conn_,
                            "SELECT token_sha256, created_at, expires_at, replaces_device_id, "
                            "used_at, used_by_public_key, device_id, by_code, mac "
                            "FROM pairing_tokens WHERE token_sha256 = ?1",
                            {token_sha256});
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::optional<PairingTokenRow>{};
  }
  const auto& statement = **row;
  std::array<std::string, 3> texts;
  for (int column = 0; column < 3; ++column) {
    auto text = statement.column_text_checked(column);
    if (!text) {
      return std::unexpected(ApiError::internal_from(text.error()));
    }
    texts[static_cast<std::size_t>(column)] = *std::move(text);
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

ApiResult<std::optional<std::string>> Store::pairing_token_name(std::string_view token_sha256) {
  return sql::query_optional_text(conn_, "SELECT name FROM pairing_tokens WHERE token_sha256 = ?1",
                                  {token_sha256});
}

ApiResult<void> Store::sign_pairing_token(std::string_view token_sha256) {
  auto row = load_pairing_token(token_sha256);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::unexpected(ApiError::internal("no pairing token to sign"));
  }
  const auto mac = identity::mac_hex(mac_key_, pairing_token_mac_input(**row));
  auto updated = sql::execute(conn_, "UPDATE pairing_tokens SET mac = ?2 WHERE token_sha256 = ?1",
                              {token_sha256, mac});
  if (!updated) {
    return std::unexpected(std::move(updated).error());
  }
  return {};
}

ApiResult<std::string> Store::create_pairing_token(std::optional<Uuid> replaces_device_id,
                                                   bool by_code,
                                                   std::optional<std::string_view> name,
                                                   UtcTime now) {
  std::optional<std::string> replaces;
  if (replaces_device_id) {
    replaces = uuid_text(*replaces_device_id);
    auto count =
        sql::query_int64(conn_, "SELECT COUNT(*) FROM devices WHERE device_id = ?1", {*replaces});
    if (!count) {
      return std::unexpected(std::move(count).error());
    }
    if (*count == 0) {
      return std::unexpected(
          ApiError::bad_request(fmt::format("no device {} to replace", *replaces)));
    }
  }
  std::optional<std::string> checked_name;
  if (name && !utf8::trim_white_space(*name).empty()) {
    auto checked = browse::check_name(*name, browse::kPhoneNameMaxChars, browse::kPhoneNameSubject);
    if (!checked) {
      return std::unexpected(std::move(checked).error());
    }
    checked_name = *std::move(checked);
  }

  std::array<std::uint8_t, kPairingTokenBytes> random{};
  if (!crypto::random_bytes(random)) {
    return std::unexpected(ApiError::internal(std::string(kRandomFailed)));
  }
  auto token = hash::to_hex(random);
  const auto token_sha256 = hash::sha256_hex(token);

  auto created_at = sql::time_text(now);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto expires_at = sql::time_text(now + kPairingTokenLifetime);
  if (!expires_at) {
    return std::unexpected(std::move(expires_at).error());
  }
  auto transaction = sql::begin(conn_);
  if (!transaction) {
    return std::unexpected(std::move(transaction).error());
  }
  auto inserted =
      sql::execute(conn_,
                   "INSERT INTO pairing_tokens (token_sha256, created_at, expires_at, "
                   "replaces_device_id, by_code, name) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {token_sha256, *created_at, *expires_at, replaces, by_code, checked_name});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  if (auto signed_now = sign_pairing_token(token_sha256); !signed_now) {
    return std::unexpected(std::move(signed_now).error());
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  return token;
}

ApiResult<std::optional<Uuid>> Store::find_pairing_token(std::string_view token) {
  auto row = load_pairing_token(hash::sha256_hex(token));
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row || !token_mac_checks(**row) || !(*row)->device_id) {
    return std::optional<Uuid>{};
  }
  const auto id = parse_uuid_strict(*(*row)->device_id);
  if (!id) {
    return std::unexpected(sql::bad_uuid(*(*row)->device_id));
  }
  return std::optional<Uuid>(*id);
}

ApiResult<bool> Store::extend_pairing_token(std::string_view token, UtcTime time) {
  const auto token_sha256 = hash::sha256_hex(token);
  auto expires_at = sql::time_text(time);
  if (!expires_at) {
    return std::unexpected(std::move(expires_at).error());
  }
  auto transaction = sql::begin(conn_);
  if (!transaction) {
    return std::unexpected(std::move(transaction).error());
  }
  auto changed = sql::execute(
      conn_,
      "UPDATE pairing_tokens SET expires_at = ?2 WHERE token_sha256 = ?1 AND used_at IS NULL",
      {token_sha256, *expires_at});
  if (!changed) {
    return std::unexpected(std::move(changed).error());
  }
  if (*changed > 0) {
    if (auto signed_now = sign_pairing_token(token_sha256); !signed_now) {
      return std::unexpected(std::move(signed_now).error());
    }
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  return *changed > 0;
}

ApiResult<std::optional<PairOutcome>> Store::complete_pairing(std::string_view token,
                                                              std::string_view public_key,
                                                              std::string_view name,
                                                              std::string_view platform,
                                                              UtcTime now) {
  const auto refused = std::optional<PairOutcome>{};
  const auto token_sha256 = hash::sha256_hex(token);
  auto loaded = load_pairing_token(token_sha256);
  if (!loaded) {
    return std::unexpected(std::move(loaded).error());
  }
  if (!*loaded || !(*loaded)->mac) {
    return refused;
  }
  const auto& row = **loaded;
  if (!token_mac_checks(row)) {
    log::warn(kLogTarget, "pairing token fails its MAC (changed outside Glimmerbox): refused");
    return refused;
  }

  if (row.used_at) {
    // The phone that used the token asking again gets the same answer, whenever it asks.
    if (!row.device_id || row.used_by_public_key != public_key) {
      return refused;
    }
    auto device = device_row(*row.device_id);
    if (!device) {
      return std::unexpected(std::move(device).error());
    }
    const auto id = parse_uuid_strict(*row.device_id);
    if (!id) {
      return std::unexpected(sql::bad_uuid(*row.device_id));
    }
    return std::optional<PairOutcome>(PairOutcome{
        .replaced = row.replaces_device_id.has_value(),
        .pending = *device && (*device)->pending,
        .device_id = *id,
    });
  }

  // Still good at the very moment written as its expiry. Compared as moments, not as texts: a
  // text with a fraction sorts before the same second without one.
  const auto expires = parse_rfc3339(row.expires_at);
  if (!expires) {
    return refused;
  }
  if (UtcTime{expires->seconds} + std::chrono::nanoseconds{expires->nanos} < now) {
    return refused;
  }
  auto now_text = sql::time_text(now);
  if (!now_text) {
    return std::unexpected(std::move(now_text).error());
  }
  auto desktop_name = pairing_token_name(token_sha256);
  if (!desktop_name) {
    return std::unexpected(std::move(desktop_name).error());
  }

  Uuid device_id{};
  if (row.replaces_device_id) {
    const auto replaced = parse_uuid_strict(*row.replaces_device_id);
    if (!replaced) {
      return std::unexpected(sql::bad_uuid(*row.replaces_device_id));
    }
    device_id = *replaced;
  } else {
    auto fresh = new_uuid();
    if (!fresh) {
      return std::unexpected(ApiError::internal(std::string(kRandomFailed)));
    }
    device_id = *fresh;
  }
  const auto id = uuid_text(device_id);
  const bool replacing = row.replaces_device_id.has_value();

  if (replacing) {
    auto replaced = device_row(id);
    if (!replaced) {
      return std::unexpected(std::move(replaced).error());
    }
    if (*replaced && (*replaced)->revoked_at) {
      // The phone takes a removed phone's place: the file must stop listing that removal before
      // the index lifts it, or the next opening of the store would remove the phone again.
      auto removed = removed_phones_in_index();
      if (!removed) {
        return std::unexpected(std::move(removed).error());
      }
      std::erase_if(*removed, [&](const RemovedPhone& entry) { return entry.device_id == id; });
      if (auto written = index_backup::write_removed_phones(layout_, mac_key_, *std::move(removed));
          !written) {
        return std::unexpected(ApiError::from_store_error(std::move(written).error()));
      }
    }
  }

  auto transaction = sql::begin(conn_);
  if (!transaction) {
    return std::unexpected(std::move(transaction).error());
  }
  auto written =
      replacing
          ? sql::execute(conn_,
                         "UPDATE devices SET public_key = ?2, name = ?3, platform = ?4, "
                         "paired_at = ?5, revoked_at = NULL, paired_by_code = ?6, pending = ?6 "
                         "WHERE device_id = ?1",
                         {id, public_key, name, platform, *now_text, row.by_code})
          : sql::execute(conn_,
                         "INSERT INTO devices (device_id, name, created_at, public_key, platform, "
                         "paired_at, paired_by_code, pending, desktop_name) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6, ?6, ?7)",
                         {id, name, *now_text, public_key, platform, row.by_code, *desktop_name});
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  auto used = sql::execute(conn_,
                           "UPDATE pairing_tokens SET used_at = ?2, used_by_public_key = ?3, "
                           "device_id = ?4 WHERE token_sha256 = ?1",
                           {token_sha256, *now_text, public_key, id});
  if (!used) {
    return std::unexpected(std::move(used).error());
  }
  if (auto signed_now = sign_device(id); !signed_now) {
    return std::unexpected(std::move(signed_now).error());
  }
  if (auto signed_now = sign_pairing_token(token_sha256); !signed_now) {
    return std::unexpected(std::move(signed_now).error());
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed).error());
  }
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
