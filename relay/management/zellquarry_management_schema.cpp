/*
 * Holds the management schema as three SQL scripts. prepareSchema runs the base tables only for
 * version zero files and the releases script for versions zero and one, both inside one
 * transaction that ends by setting user_version to 2. The third script runs at every opening, and
 * because each statement in it uses IF NOT EXISTS, running it again changes nothing.
 */
#include "relay/management/zellquarry_management_schema.hpp"

namespace management {

// Plain CREATE statements, so a stray table of the same name makes the migration throw and roll
// back. The cascades on devices, tickets, ticket_messages and request_receipts act only with
// foreign_keys on, which the connection settings set; pairings has no foreign key.
const std::string_view schemaBaseTables = R"sql(
CREATE TABLE users (
  account_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  country TEXT NOT NULL DEFAULT '',
  country_source TEXT NOT NULL DEFAULT 'unknown',
  payment_state TEXT NOT NULL DEFAULT 'unverified'
    CHECK (payment_state IN ('unverified', 'free', 'trial', 'paid', 'refunded', 'expired')),
  consent_revision TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE devices (
  account_id TEXT NOT NULL REFERENCES users(account_id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  signing_key BLOB NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  os_version TEXT NOT NULL,
  app_version TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (account_id, device_id)
);
CREATE TABLE pairings (
  grant_id TEXT PRIMARY KEY,
  owner_account_id TEXT NOT NULL,
  controller_account_id TEXT NOT NULL,
  host_device_id TEXT NOT NULL,
  controller_device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('authorized', 'revoked'))
);
CREATE INDEX pairings_owner ON pairings (owner_account_id, created_at);
CREATE INDEX pairings_controller ON pairings (controller_account_id, created_at);
CREATE TABLE tickets (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES users(account_id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  subject TEXT NOT NULL,
  category TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('open', 'inProgress', 'resolved')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  read_at INTEGER NOT NULL DEFAULT 0,
  last_staff_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tickets_owner ON tickets (account_id, updated_at DESC, id);
CREATE INDEX tickets_queue ON tickets (status, updated_at DESC, id);
CREATE TABLE ticket_messages (
  id TEXT PRIMARY KEY,
  ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
  sender TEXT NOT NULL CHECK (sender IN ('user', 'staff')),
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX messages_ticket ON ticket_messages (ticket_id, created_at, id);
CREATE TABLE request_receipts (
  account_id TEXT NOT NULL REFERENCES users(account_id) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  ticket_id TEXT NOT NULL,
  PRIMARY KEY (account_id, request_id)
);
CREATE TABLE audit_events (
  id INTEGER PRIMARY KEY,
  action TEXT NOT NULL,
  ticket_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql";

// source tells rows imported from the release history from console records; the CHECK lists bound
// platform, channel and source, and releases_time serves newest-first listing with id as
// tie-breaker.
const std::string_view schemaReleases = R"sql(
CREATE TABLE releases (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL CHECK (platform IN ('mac', 'iphone', 'ipad', 'server')),
  version TEXT NOT NULL,
  channel TEXT NOT NULL
    CHECK (channel IN ('inAppUpdate', 'development', 'testFlight', 'appStore', 'production')),
  revision TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL,
  released_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('history', 'admin'))
);
CREATE INDEX releases_time ON releases (released_at DESC, id);
)sql";

// Runs on already migrated files too, so every statement here must keep IF NOT EXISTS or every
// second opening would fail. Version-two files without connections gain it here, along with the
// indexes the query plan test relies on.
const std::string_view schemaEveryOpening = R"sql(
CREATE TABLE IF NOT EXISTS connections (
  exchange_id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  answered_at INTEGER NOT NULL DEFAULT 0,
  controller_account_id TEXT NOT NULL,
  controller_device_id TEXT NOT NULL,
  host_account_id TEXT NOT NULL,
  host_device_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS connections_time ON connections (created_at DESC, exchange_id);
CREATE INDEX IF NOT EXISTS connections_controller ON connections (controller_account_id, created_at DESC);
CREATE INDEX IF NOT EXISTS connections_host ON connections (host_account_id, created_at DESC);
CREATE INDEX IF NOT EXISTS users_updated ON users (updated_at DESC, account_id);
CREATE INDEX IF NOT EXISTS devices_seen ON devices (last_seen DESC, device_id);
CREATE INDEX IF NOT EXISTS pairings_time ON pairings (created_at DESC, grant_id);
CREATE INDEX IF NOT EXISTS tickets_time ON tickets (updated_at DESC, id);
CREATE INDEX IF NOT EXISTS receipts_ticket ON request_receipts (ticket_id);
)sql";

}  // namespace management
