#include "core/src/index_schema.h"

namespace glimmerbox_core::index {

namespace {

// 1: phones, uploads with their chunks, verified blobs, assets and their resources.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  name TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE uploads (
  upload_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  chunk_size INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('receiving', 'sealed', 'verifying', 'verified', 'failed')),
  seal_size INTEGER,
  seal_chunk_count INTEGER,
  seal_sha256 TEXT,
  failure_code TEXT,
  failure_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE upload_chunks (
  upload_id TEXT NOT NULL REFERENCES uploads (upload_id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  length INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  received_at TEXT NOT NULL,
  PRIMARY KEY (upload_id, chunk_index)
) WITHOUT ROWID;
CREATE TABLE blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('verified', 'stored')),
  path TEXT,
  verified_at TEXT NOT NULL,
  stored_at TEXT,
  CHECK ((state = 'stored') = (path IS NOT NULL))
);
CREATE TABLE assets (
  asset_key TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  local_id TEXT NOT NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('photo', 'video', 'live_photo')),
  captured_at TEXT,
  modified_at TEXT,
  platform_json TEXT,
  state TEXT NOT NULL CHECK (state IN ('pending', 'stored')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  stored_at TEXT
);
CREATE TABLE resources (
  asset_key TEXT NOT NULL REFERENCES assets (asset_key),
  sha256 TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('original', 'alternate', 'edited', 'live_video',
                                     'edited_live_video', 'adjustment_data', 'other')),
  size INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime TEXT,
  added_at TEXT NOT NULL,
  PRIMARY KEY (asset_key, sha256, role)
);
CREATE INDEX resources_by_sha256 ON resources (sha256);
)sql";

// 2: pairing.
constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE devices ADD COLUMN public_key TEXT;
ALTER TABLE devices ADD COLUMN platform TEXT;
ALTER TABLE devices ADD COLUMN paired_at TEXT;
ALTER TABLE devices ADD COLUMN revoked_at TEXT;
CREATE TABLE pairing_tokens (
  token_sha256 TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  replaces_device_id TEXT,
  used_at TEXT,
  used_by_public_key TEXT,
  device_id TEXT
);
)sql";

// 3: pairing codes, allowing phones, signed rows. Existing rows read 0, 0 and NULL (never signed).
constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE devices ADD COLUMN paired_by_code INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN mac TEXT;
ALTER TABLE pairing_tokens ADD COLUMN by_code INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pairing_tokens ADD COLUMN mac TEXT;
)sql";

// 4: change numbers. The assets stored so far are numbered in the order they were stored (ties
// by key), and the counter continues from the highest number given.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
ALTER TABLE assets ADD COLUMN seq INTEGER;
ALTER TABLE assets ADD COLUMN pixel_width INTEGER;
ALTER TABLE assets ADD COLUMN pixel_height INTEGER;
ALTER TABLE assets ADD COLUMN duration_s REAL;
UPDATE assets SET seq = numbered.position
FROM (SELECT asset_key, row_number() OVER (ORDER BY stored_at, asset_key) AS position
      FROM assets WHERE state = 'stored') AS numbered
WHERE assets.asset_key = numbered.asset_key;
INSERT INTO counters (name, value) VALUES ('seq', (SELECT coalesce(max(seq), 0) FROM assets));
CREATE INDEX assets_by_seq ON assets (seq);
CREATE TABLE removed_assets (
  asset_key TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  removed_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE derived (
  asset_key TEXT NOT NULL REFERENCES assets (asset_key),
  kind TEXT NOT NULL CHECK (kind IN ('thumb', 'preview')),
  modified_at TEXT,
  source_sha256 TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  path TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (asset_key, kind)
) WITHOUT ROWID;
)sql";

// 5: albums, and the name the window shows a phone under.
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE albums (
  album_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  cover TEXT REFERENCES assets (asset_key),
  seq INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE album_items (
  album_id TEXT NOT NULL REFERENCES albums (album_id),
  asset_key TEXT NOT NULL REFERENCES assets (asset_key),
  added_at TEXT NOT NULL,
  PRIMARY KEY (album_id, asset_key)
) WITHOUT ROWID;
CREATE INDEX album_items_by_asset ON album_items (asset_key);
CREATE TABLE removed_albums (
  album_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  removed_at TEXT NOT NULL
) WITHOUT ROWID;
ALTER TABLE devices ADD COLUMN desktop_name TEXT;
)sql";

// 6: the epoch (random, sign bit cleared), and items freed on their phone.
constexpr std::string_view kMigration6 = R"sql(
INSERT INTO counters (name, value) VALUES ('epoch', random() & 9223372036854775807);
ALTER TABLE assets ADD COLUMN freed_at TEXT;
)sql";

// 7: assets rebuilt so that its state may be 'removed', with the removal columns at the end.
// Foreign-key enforcement is off while this runs: the tables that reference assets name it and
// point at the new table after the rename, and the check after the script proves none was lost.
constexpr std::string_view kMigration7 = R"sql(
CREATE TABLE assets_v7 (
  asset_key TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  local_id TEXT NOT NULL,
  media_type TEXT NOT NULL CHECK (media_type IN ('photo', 'video', 'live_photo')),
  captured_at TEXT,
  modified_at TEXT,
  platform_json TEXT,
  state TEXT NOT NULL CHECK (state IN ('pending', 'stored', 'removed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  stored_at TEXT,
  seq INTEGER,
  pixel_width INTEGER,
  pixel_height INTEGER,
  duration_s REAL,
  freed_at TEXT,
  removed_at TEXT,
  delete_after TEXT,
  purged_at TEXT
);
INSERT INTO assets_v7 (asset_key, device_id, local_id, media_type, captured_at, modified_at,
                       platform_json, state, created_at, updated_at, stored_at, seq, pixel_width,
                       pixel_height, duration_s, freed_at)
SELECT asset_key, device_id, local_id, media_type, captured_at, modified_at, platform_json, state,
       created_at, updated_at, stored_at, seq, pixel_width, pixel_height, duration_s, freed_at
FROM assets;
DROP TABLE assets;
ALTER TABLE assets_v7 RENAME TO assets;
CREATE INDEX assets_by_seq ON assets (seq);
)sql";

// 8: thumbnails and previews made on the PC.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE derived ADD COLUMN made_by_pc INTEGER NOT NULL DEFAULT 0;
CREATE TABLE pc_preview_tries (
  asset_key TEXT PRIMARY KEY,
  source_sha256 TEXT NOT NULL,
  tried_at TEXT NOT NULL,
  problem TEXT
) WITHOUT ROWID;
)sql";

// 9: when phones were last heard from, and the re-check of stored files.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE device_contacts (
  device_id TEXT PRIMARY KEY,
  last_seen_at TEXT NOT NULL
) WITHOUT ROWID;
ALTER TABLE blobs ADD COLUMN checked_at TEXT;
ALTER TABLE blobs ADD COLUMN check_problem TEXT CHECK (check_problem IN ('changed', 'missing'));
)sql";

// 10: the extra copy on a second drive, and files deleted for good.
constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE extra_copies (
  id INTEGER PRIMARY KEY,
  copy_id TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  volume_id TEXT,
  folder TEXT,
  created_at TEXT NOT NULL,
  last_complete_at TEXT,
  last_seen_at TEXT
);
CREATE TABLE extra_copy_files (
  copy_id INTEGER NOT NULL REFERENCES extra_copies (id),
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  copied_at TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  problem TEXT CHECK (problem IN ('changed', 'missing')),
  PRIMARY KEY (copy_id, path)
) WITHOUT ROWID;
CREATE TABLE purged_files (
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  purged_at TEXT NOT NULL,
  PRIMARY KEY (path, sha256)
) WITHOUT ROWID;
)sql";

// 11: a folder per phone. A library that holds files already, or held some that were deleted for
// good, keeps everything in date folders.
constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE devices ADD COLUMN folder TEXT;
ALTER TABLE pairing_tokens ADD COLUMN name TEXT;
INSERT INTO counters (name, value) VALUES ('folders_by_phone',
  CASE WHEN EXISTS (SELECT 1 FROM blobs WHERE state = 'stored')
         OR EXISTS (SELECT 1 FROM purged_files)
       THEN 0 ELSE 1 END);
)sql";

}  // namespace

const std::array<std::string_view, kSchemaVersion> kMigrations = {
    kMigration1, kMigration2, kMigration3, kMigration4,  kMigration5,  kMigration6,
    kMigration7, kMigration8, kMigration9, kMigration10, kMigration11,
};

}  // namespace glimmerbox_core::index
