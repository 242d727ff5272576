/*
 * Holds the SQL text of every named statement in one constant array, in the same order as the stmt
 * enum, and hands it out through statementTable. statementOf finds a statement by turning its enum
 * value into an index. Shared column lists are macros that string-literal joining puts in front of
 * each statement's own WHERE and ORDER BY tail, so every statement that reads one table returns
 * its columns in the same order. The lists share one shape: at most 50 rows from a bound OFFSET,
 * ordered by a time column descending and then by an ID, which keeps rows with equal times in a
 * fixed order across pages. Parameters are numbered, so one value can appear several times and
 * bind positions differ from statement to statement.
 */
#include "relay/management/zellquarry_management_statements.hpp"

namespace management {

namespace {

// Joins each connection row to the device and user rows of both its controller and its host. LEFT
// JOIN keeps a connection whose device or user row is gone, and coalesce turns that missing name
// into '' instead of NULL. The ten columns follow managementConnectionRecord's field order: the
// two times, then account, device, device name and user name for the controller, and the same four
// for the host. The trailing space lets a WHERE or ORDER BY follow directly.
#define CONNECTION_COLUMNS                                                                        \
  "SELECT c.created_at, c.answered_at, c.controller_account_id, c.controller_device_id, "         \
  "coalesce(cd.name, ''), coalesce(cu.name, ''), c.host_account_id, c.host_device_id, "           \
  "coalesce(hd.name, ''), coalesce(hu.name, '') FROM connections c "                              \
  "LEFT JOIN devices cd ON cd.account_id = c.controller_account_id AND cd.device_id = c.controller_device_id " \
  "LEFT JOIN users cu ON cu.account_id = c.controller_account_id "                                \
  "LEFT JOIN devices hd ON hd.account_id = c.host_account_id AND hd.device_id = c.host_device_id " \
  "LEFT JOIN users hu ON hu.account_id = c.host_account_id "

// The eight columns follow managementUser's field order. consent_revision is written by
// userInsertOrUpdate but never read back here.
#define USER_COLUMNS "SELECT account_id, name, email, country, country_source, payment_state, created_at, updated_at FROM users "
// signing_key is left out, so device lists never carry keys; only deviceKey reads it.
// observeSignedDevice inserts only when the user exists and the account has fewer than 100 devices
// or already has this device. On a conflict it updates name and last_seen only when the stored key
// equals the new one, so a different key changes nothing and raises no error.
#define DEVICE_COLUMNS "SELECT account_id, device_id, name, platform, os_version, app_version, first_seen, last_seen FROM devices "
// The status is worked out at read time and the stored row is never changed. An 'authorized' grant
// with a positive expiry at or before ?1 (the caller's now) reads as 'expired', and expires_at 0
// never expires. For example, expires_at 1000 gives 'expired' with ?1 = 1000 and 'authorized' with
// ?1 = 999, while 'revoked' always stays 'revoked'. Because ?1 is taken by now, the pairing lists
// bind the offset at ?2 and the account at ?3.
#define PAIRING_COLUMNS                                                                            \
  "SELECT grant_id, owner_account_id, controller_account_id, host_device_id, controller_device_id, " \
  "created_at, expires_at, CASE WHEN status = 'authorized' AND expires_at > 0 AND expires_at <= ?1 "  \
  "THEN 'expired' ELSE status END FROM pairings "
// The last column is the unread flag: 1 when staff last wrote after the customer last read. For
// example, last_staff_at 200 and read_at 150 give 1, and ticketRead setting read_at to 250 turns
// it to 0. The four ticket lists share their bind positions: offset ?1, account ?2, status ?3.
// ticketReopen and ticketStatusUpdate move updated_at, so a changed ticket jumps to the top of the
// lists. The expiry statements remove receipts and audit events before their resolved tickets,
// because they find them through those ticket rows.
#define TICKET_COLUMNS \
  "SELECT id, account_id, device_id, subject, category, status, created_at, updated_at, last_staff_at > read_at FROM tickets "

// Order: as the enum.
const std::array<statementText, statementCount> table{{
    {"userByID", USER_COLUMNS "WHERE account_id = ?1", ""},
    {"userCount", "SELECT count(*) FROM users",
     "the new-account count; bounded by the 100000 registered accounts it enforces"},
    {"userExists", "SELECT 1 FROM users WHERE account_id = ?1", ""},
    {"userInsertOrUpdate",
     "INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(account_id) DO UPDATE SET name = excluded.name, "
     "email = excluded.email, consent_revision = excluded.consent_revision, updated_at = excluded.updated_at",
     ""},
    {"usersSearch",
     USER_COLUMNS "WHERE instr(lower(name || ' ' || email || ' ' || account_id), ?1) > 0 "
                  "ORDER BY updated_at DESC, account_id LIMIT 50 OFFSET ?2",
     "the search walks users_updated in list order and stops when the page is full"},
    {"deviceKey", "SELECT signing_key FROM devices WHERE account_id = ?1 AND device_id = ?2", ""},
    {"deviceCount", "SELECT count(*) FROM devices WHERE account_id = ?1", ""},
    {"deviceInsertOrUpdate",
     "INSERT INTO devices (account_id, device_id, signing_key, name, platform, os_version, app_version, "
     "first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(account_id, device_id) "
     "DO UPDATE SET name = excluded.name, platform = excluded.platform, os_version = excluded.os_version, "
     "app_version = excluded.app_version, last_seen = excluded.last_seen",
     ""},
    {"devicesAll", DEVICE_COLUMNS "ORDER BY last_seen DESC, device_id LIMIT 50 OFFSET ?1", ""},
    {"devicesOfAccount", DEVICE_COLUMNS "WHERE account_id = ?1 ORDER BY last_seen DESC, device_id LIMIT 50 OFFSET ?2",
     ""},
    {"observeSignedDevice",
     "INSERT INTO devices (account_id, device_id, signing_key, name, platform, os_version, app_version, "
     "first_seen, last_seen) SELECT ?1, ?2, ?3, ?4, 'unknown', '', '', ?5, ?5 "
     "WHERE EXISTS (SELECT 1 FROM users WHERE account_id = ?1) "
     "AND ((SELECT count(*) FROM devices WHERE account_id = ?1) < 100 "
     "OR EXISTS (SELECT 1 FROM devices WHERE account_id = ?1 AND device_id = ?2)) "
     "ON CONFLICT(account_id, device_id) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen "
     "WHERE devices.signing_key = excluded.signing_key",
     ""},
    {"pairingsAll", PAIRING_COLUMNS "ORDER BY created_at DESC, grant_id LIMIT 50 OFFSET ?2", ""},
    {"pairingsOfAccount",
     PAIRING_COLUMNS "WHERE owner_account_id = ?3 OR controller_account_id = ?3 "
                     "ORDER BY created_at DESC, grant_id LIMIT 50 OFFSET ?2",
     ""},
    {"pairingInsert",
     "INSERT INTO pairings (grant_id, owner_account_id, controller_account_id, host_device_id, "
     "controller_device_id, created_at, expires_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'authorized') "
     "ON CONFLICT(grant_id) DO NOTHING",
     ""},
    {"pairingsRevokeDevice",
     "UPDATE pairings SET status = 'revoked' WHERE (owner_account_id = ?1 AND lower(host_device_id) = ?2) "
     "OR (controller_account_id = ?1 AND lower(controller_device_id) = ?2)",
     ""},
    {"pairingsRevokeGrant",
     "UPDATE pairings SET status = 'revoked' WHERE owner_account_id = ?1 AND lower(grant_id) = ?2", ""},
    {"ticketByID", TICKET_COLUMNS "WHERE id = ?1", ""},
    {"ticketOfAccount", TICKET_COLUMNS "WHERE id = ?1 AND account_id = ?2", ""},
    {"ticketMessages",
     "SELECT id, sender, body, created_at FROM ticket_messages WHERE ticket_id = ?1 ORDER BY created_at, id LIMIT 500",
     ""},
    {"ticketsAll", TICKET_COLUMNS "ORDER BY updated_at DESC, id LIMIT 50 OFFSET ?1", ""},
    {"ticketsOfAccount", TICKET_COLUMNS "WHERE account_id = ?2 ORDER BY updated_at DESC, id LIMIT 50 OFFSET ?1", ""},
    {"ticketsWithStatus", TICKET_COLUMNS "WHERE status = ?3 ORDER BY updated_at DESC, id LIMIT 50 OFFSET ?1", ""},
    {"ticketsOfAccountWithStatus",
     // "+status": the status index would walk every account's tickets of that status.
     TICKET_COLUMNS "WHERE account_id = ?2 AND +status = ?3 ORDER BY updated_at DESC, id LIMIT 50 OFFSET ?1", ""},
    {"ticketRead", "UPDATE tickets SET read_at = ?3 WHERE id = ?1 AND account_id = ?2", ""},
    {"receiptOf", "SELECT fingerprint, ticket_id FROM request_receipts WHERE account_id = ?1 AND request_id = ?2", ""},
    {"ticketCountOfAccount", "SELECT count(*) FROM tickets WHERE account_id = ?1", ""},
    {"ticketInsert",
     "INSERT INTO tickets (id, account_id, device_id, subject, category, status, created_at, updated_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, 'open', ?6, ?6)",
     ""},
    {"ticketReopen", "UPDATE tickets SET status = 'open', updated_at = ?3 WHERE id = ?1 AND account_id = ?2", ""},
    {"messageCount", "SELECT count(*) FROM ticket_messages WHERE ticket_id = ?1", ""},
    {"messageInsert",
     "INSERT INTO ticket_messages (id, ticket_id, sender, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", ""},
    {"messageByID", "SELECT ticket_id, sender, body FROM ticket_messages WHERE id = ?1", ""},
    {"receiptInsert",
     "INSERT INTO request_receipts (account_id, request_id, fingerprint, ticket_id) VALUES (?1, ?2, ?3, ?4)", ""},
    {"ticketStaffSeen", "UPDATE tickets SET last_staff_at = ?2 WHERE id = ?1", ""},
    {"ticketStatusUpdate", "UPDATE tickets SET status = ?2, updated_at = ?3 WHERE id = ?1", ""},
    {"auditInsert", "INSERT INTO audit_events (action, ticket_id, created_at) VALUES ('ticket-update', ?1, ?2)", ""},
    {"auditTrim", "DELETE FROM audit_events WHERE id < (SELECT max(id) FROM audit_events) - 10000", ""},
    {"connectionsAll", CONNECTION_COLUMNS "ORDER BY c.created_at DESC, c.exchange_id LIMIT 50 OFFSET ?1", ""},
    {"connectionsOfAccount",
     CONNECTION_COLUMNS "WHERE c.controller_account_id = ?2 OR c.host_account_id = ?2 "
                        "ORDER BY c.created_at DESC, c.exchange_id LIMIT 50 OFFSET ?1",
     ""},
    {"connectionAnswer",
     "UPDATE connections SET answered_at = ?1 WHERE exchange_id = ?2 AND host_device_id = ?3 "
     "AND host_account_id = ?4 AND answered_at = 0",
     ""},
    {"connectionOffer",
     "INSERT INTO connections (exchange_id, created_at, controller_account_id, controller_device_id, "
     "host_account_id, host_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(exchange_id) DO NOTHING",
     ""},
    {"connectionsExpire", "DELETE FROM connections WHERE created_at <= ?1", ""},
    {"deletePairingsOfAccount", "DELETE FROM pairings WHERE owner_account_id = ?1 OR controller_account_id = ?1", ""},
    {"deleteConnectionsOfAccount",
     "DELETE FROM connections WHERE controller_account_id = ?1 OR host_account_id = ?1", ""},
    {"deleteAuditOfAccount",
     "DELETE FROM audit_events WHERE ticket_id IN (SELECT id FROM tickets WHERE account_id = ?1)", ""},
    {"deleteUser", "DELETE FROM users WHERE account_id = ?1", ""},
    {"reconcileAccounts",
     "SELECT account_id FROM users UNION SELECT owner_account_id FROM pairings "
     "UNION SELECT controller_account_id FROM pairings UNION SELECT controller_account_id FROM connections "
     "UNION SELECT host_account_id FROM connections",
     "the start-up walk over every account named anywhere, on covering indexes"},
    {"expireReceipts",
     "DELETE FROM request_receipts WHERE ticket_id IN "
     "(SELECT id FROM tickets WHERE status = 'resolved' AND updated_at <= ?1)",
     ""},
    {"expireAudit",
     "DELETE FROM audit_events WHERE ticket_id IN "
     "(SELECT id FROM tickets WHERE status = 'resolved' AND updated_at <= ?1)",
     ""},
    {"expireTickets", "DELETE FROM tickets WHERE status = 'resolved' AND updated_at <= ?1", ""},
    {"checkpoint", "PRAGMA wal_checkpoint(TRUNCATE)", ""},
    {"snapshotInto", "VACUUM INTO ?1", ""},
    {"releaseUpsertHistory",
     "INSERT INTO releases (id, platform, version, channel, revision, notes, released_at, created_at, source) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'history') ON CONFLICT(id) DO UPDATE SET "
     "platform = excluded.platform, version = excluded.version, channel = excluded.channel, "
     "revision = excluded.revision, notes = excluded.notes, released_at = excluded.released_at "
     "WHERE releases.source = 'history'",
     ""},
    {"releasesDeleteWithdrawn",
     "DELETE FROM releases WHERE source = 'history' AND id NOT IN (SELECT value FROM json_each(?1))", ""},
    {"releasesRetireAutomatic",
     "DELETE FROM releases WHERE source = 'admin' AND lower(substr(id, 1, 5)) = 'auto-' AND EXISTS "
     "(SELECT 1 FROM releases h WHERE h.source = 'history' AND h.platform = releases.platform "
     "AND h.version = releases.version)",
     ""},
    {"releasesPage",
     "SELECT id, platform, version, channel, revision, notes, released_at, created_at, source FROM releases "
     "WHERE ?1 = '' OR platform = ?1 ORDER BY released_at DESC, id LIMIT 50 OFFSET ?2",
     "release records are bounded (the history and at most 10000 console records); the page walks them "
     "newest first by the time index"},
    {"releaseByID", "SELECT platform, version, channel, revision, notes, released_at, source FROM releases WHERE id = ?1",
     ""},
    {"releaseAdminCount", "SELECT count(*) FROM releases WHERE source = 'admin'",
     "the console-record limit; release records are bounded (the history and at most 10000 console records)"},
    {"releaseInsertAdmin",
     "INSERT INTO releases (id, platform, version, channel, revision, notes, released_at, created_at, source) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'admin')",
     ""},
    {"releaseDeleteAdmin", "DELETE FROM releases WHERE id = ?1 AND source = 'admin'", ""},
    {"releaseInsertAutomatic",
     "INSERT INTO releases (id, platform, version, channel, revision, notes, released_at, created_at, source) "
     "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'admin' "
     "WHERE NOT EXISTS (SELECT 1 FROM releases WHERE platform = ?2 AND version = ?3) ON CONFLICT(id) DO NOTHING",
     "the recorder's once-per-version check; release records are bounded (the history and at most 10000 console "
     "records)"},
    {"summaryCounts",
     "SELECT (SELECT count(*) FROM devices), (SELECT count(*) FROM tickets WHERE status = 'open'), "
     "(SELECT count(*) FROM users)",
     "the admin page's summary: SQLite keeps no row count, so counting walks devices and users (asked every 30 s)"},
}};

}  // namespace

// statementOf indexes this array by the enum's numeric value, so an entry out of place runs
// another statement's SQL. More entries than statementCount fail to compile, but fewer compile and
// leave the trailing entries empty. auditTrim keeps ids within 10000 of the largest, which is
// 10001 rows when ids are contiguous. releasesRetireAutomatic drops console rows whose ID starts
// with "auto-" in any case once a history row has the same platform and version. releasesPage's
// empty ?1 matches every platform.
const std::array<statementText, statementCount>& statementTable() { return table; }

}  // namespace management
