// Query plans: no statement of the table walks a table that grows with
// customers, except an index walk in its own order under a LIMIT, a sort
// after a search bounded to one account, and the listed exceptions.
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "relay/management/zellquarry_management_test_support.hpp"

namespace management {
namespace {

using namespace management::testing;

// Maps a name as it appears after SCAN in a plan row, either a table or an alias of the connection
// list, to the table being walked; any name missing here may be scanned freely.
const std::map<std::string, std::string> growing{
    {"users", "users"},       {"devices", "devices"},         {"pairings", "pairings"},
    {"tickets", "tickets"},   {"ticket_messages", "ticket_messages"}, {"request_receipts", "request_receipts"},
    {"connections", "connections"},
    // the aliases of the connection list
    {"c", "connections"},     {"cd", "devices"},              {"hd", "devices"},
    {"cu", "users"},          {"hu", "users"},
};

// A recursive CTE makes 3000 users, and each other growing table gets one row per user or ticket,
// with values that pass the CHECK constraints; printf('%064x', 1) gives an account_id of 63 zeros
// followed by 1.
void fill(const std::string& db) {
  const char* sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
      "SELECT printf('%064x', i), 'n' || i, 'e' || i, 'c', i, i FROM n;"
      "INSERT INTO devices SELECT account_id, printf('00000000-0000-4000-8000-%012x', rowid), x'00', 'd', 'p', '', '', "
      "created_at, created_at FROM users;"
      "INSERT INTO pairings SELECT 'g' || rowid, account_id, account_id, 'h', 'd', created_at, 0, 'authorized' FROM users;"
      "INSERT INTO tickets (id, account_id, device_id, subject, category, status, created_at, updated_at) "
      "SELECT 't' || rowid, account_id, 'd', 's', 'c', 'open', created_at, created_at FROM users;"
      "INSERT INTO ticket_messages SELECT 'm' || rowid, id, 'user', 'b', created_at FROM tickets;"
      "INSERT INTO request_receipts SELECT account_id, 'r' || rowid, 'f', id FROM tickets;"
      "INSERT INTO connections SELECT 'x' || rowid, created_at, 0, account_id, 'd', account_id, 'h' FROM users;";
  std::string out = sqlite3(db, sql);
  // The tool prints nothing on success, so any output here is an error message.
  ASSERT_EQ(out, "");
}

struct planRow {
  std::string detail;
};

// Column 3 of EXPLAIN QUERY PLAN is the detail text, such as "SCAN users" or "SEARCH devices USING
// INDEX ...".
std::vector<std::string> planOf(SQLite::Database& db, std::string_view sql) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + std::string(sql));
  while (q.executeStep()) out.push_back(q.getColumn(3).getString());
  return out;
}

TEST(ManagementPlans, NoStatementWalksAGrowingTableOutsideTheAllowedShapes) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_TRUE(store);
  fill(dir / "customers.db");
  auto lease = store->connection().acquire(shortContext());
  ASSERT_TRUE(lease);
  // Group 1 captures the scanned name and group 2 an optional index clause, whose presence marks
  // an index walk.
  const std::regex scan(R"(^SCAN (\w+)( USING (COVERING )?INDEX \w+)?)");
  for (const auto& s : statementTable()) {
    if (s.sql.starts_with("PRAGMA") || s.sql.starts_with("VACUUM")) continue;
    const auto plan = planOf(lease->db(), s.sql);
    std::string shown;
    for (const auto& p : plan) shown += "  " + p + "\n";
    // A plain text search, so LIMIT anywhere in the statement counts.
    const bool limited = s.sql.find("LIMIT") != std::string_view::npos;
    bool tempSort = false, accountSearch = false;
    for (const auto& p : plan) {
      if (p.starts_with("USE TEMP B-TREE FOR ORDER BY")) tempSort = true;
      // A LEFT-JOIN lookup by account and device fetches joined rows and does not bound the outer
      // rows to one account, so it is excluded.
      if (p.starts_with("SEARCH") && p.find("account_id=?") != std::string::npos &&
          p.find("(account_id=? AND device_id=?) LEFT-JOIN") == std::string::npos)
        accountSearch = true;
    }
    for (const auto& p : plan) {
      std::smatch m;
      if (!std::regex_search(p, m, scan)) continue;
      auto table = growing.find(m[1].str());
      if (table == growing.end()) continue;  // audit_events, releases, json_each, subqueries
      // An index walk in index order under LIMIT stops after LIMIT rows; a temp B-tree sort would
      // need every row first, so it cancels the allowance.
      const bool indexWalkInOrder = m[2].matched && limited && !tempSort;
      // A statement with a scanReason is one of the listed exceptions.
      if (!s.scanReason.empty() || indexWalkInOrder) continue;
      ADD_FAILURE() << s.name << " walks " << table->second << ":\n" << shown;
    }
    // A statement of one account must find its rows by that account (or by
    // a primary key), not by a column that many accounts share.
    if (s.name.find("OfAccount") != std::string_view::npos) {
      // sqlite_autoindex_ indexes back PRIMARY KEY and UNIQUE constraints, so a first-row search
      // through one is a key lookup.
      const bool keySearch = !plan.empty() && plan[0].starts_with("SEARCH") &&
                             plan[0].find("USING INDEX sqlite_autoindex_") != std::string::npos;
      EXPECT_TRUE(accountSearch || keySearch) << s.name << " does not search by account:\n" << shown;
    }
    // A temp sort is allowed only when the rows being sorted come from a search bounded to one
    // account.
    if (tempSort && s.scanReason.empty()) {
      EXPECT_TRUE(accountSearch) << s.name << " sorts without a search bounded to one account:\n" << shown;
    }
  }
}

// When a parent row is deleted, cascading foreign keys search the child table by the referencing
// column, which scans the table unless an index leads with that column.
TEST(ManagementPlans, EveryForeignKeyLooksUpItsChildRowsThroughAnIndex) {
  tempDir dir;
  auto store = openFresh(dir);
  ASSERT_TRUE(store);
  auto lease = store->connection().acquire(shortContext());
  ASSERT_TRUE(lease);
  int keys = 0;
  for (const char* child : {"users", "devices", "pairings", "tickets", "ticket_messages", "request_receipts",
                            "audit_events", "releases", "connections"}) {
    SQLite::Statement fk(lease->db(), std::string("PRAGMA foreign_key_list(") + child + ")");
    while (fk.executeStep()) {
      // Column 3 of foreign_key_list is the child's referencing column.
      const std::string column = fk.getColumn(3).getString();
      const std::string sql = std::string("SELECT 1 FROM ") + child + " WHERE " + column + " = ?";
      const auto plan = planOf(lease->db(), sql);
      ASSERT_FALSE(plan.empty());
      EXPECT_TRUE(plan[0].starts_with("SEARCH")) << sql << ": " << plan[0];
      ++keys;
    }
  }
  // devices, tickets and request_receipts reference users(account_id) and ticket_messages
  // references tickets(id); their primary keys or the tickets_owner and messages_ticket indexes
  // lead with those columns.
  EXPECT_EQ(keys, 4);  // devices, tickets, ticket_messages, request_receipts
}

}  // namespace
}  // namespace management
