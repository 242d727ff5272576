-- Built with the sqlite3 tool by the migration tests: a version 2 file from before the connection records.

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

INSERT INTO users VALUES ('a1', 'Ann', 'ann@example.com', 'CN', 'ip', 'paid', '2024-06', 1700000000000, 1700000001000);
INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at)
  VALUES ('b2', 'Bo', 'bo@example.com', '2024-06', 1700000002000, 1700000003000);
INSERT INTO devices VALUES ('a1', '00000000-0000-4000-8000-000000000001', x'0101', 'Studio', 'mac', '14.1', '1.2.0', 1700000000000, 1700000004000);
INSERT INTO pairings VALUES ('g1', 'a1', 'b2', '00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002', 1700000005000, 0, 'authorized');
INSERT INTO tickets VALUES ('t1', 'a1', '00000000-0000-4000-8000-000000000001', 'Hello', 'billing', 'open', 1700000006000, 1700000007000, 0, 0);
INSERT INTO ticket_messages VALUES ('r1', 't1', 'user', 'Please help', 1700000006000);
INSERT INTO request_receipts VALUES ('a1', 'r1', 'f1', 't1');
INSERT INTO audit_events (action, ticket_id, created_at) VALUES ('ticket-update', 't1', 1700000008000);
PRAGMA user_version = 2;
