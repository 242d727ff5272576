// The management database's one connection and the lock that stands for it.
//
// Contract:
//   - `acquire` waits until the connection is free, or until the context's
//     deadline or stop, and hands out a lease. The lease holds the connection
//     for a statement, a transaction or while rows are read; no other caller
//     runs a statement until it is gone. This is the store's only lock.
//   - While a lease is held a progress handler interrupts any running
//     statement once the lease's context has ended; the statement then fails
//     with the database's own error ("interrupted").
//   - Statements of the named table are prepared once, on first use, and
//     reused; a lease resets every statement it used when it ends, so no
//     statement keeps rows open past its lease.
//   - SQLiteCpp exceptions never leave this layer's helpers: `guard` turns
//     them into error values.
//   - Thread-safe. The connection must outlive every lease.
#pragma once

#include <array>
#include <bitset>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "relay/management/zellquarry_management_context.hpp"
#include "relay/management/zellquarry_management_statements.hpp"
#include "relay/platform/error.hpp"

namespace management {

// A database failure as an error value, its text the database's own. Code
// that must tell a constraint failure apart catches SQLite::Exception itself.
platform::error databaseError(const SQLite::Exception& e);

// The file name as a SQLite URI ("file:" and the path with every byte outside
// the unreserved set and "/" percent-escaped, so "?", "#" and "%" stay part
// of the name).
std::string sqliteURI(const std::string& path);

// Runs `body`, returning its error, or the database's error when it throws.
template <class F>
platform::error guard(F&& body) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return databaseError(e);
  } catch (const std::exception& e) {
    return platform::makeError(e.what());
  }
}

class managementConnection {
 public:
  explicit managementConnection(std::unique_ptr<SQLite::Database> db);
  ~managementConnection();
  managementConnection(const managementConnection&) = delete;
  managementConnection& operator=(const managementConnection&) = delete;

  class lease {
   public:
    lease(lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), used_(other.used_) {}
    lease& operator=(lease&&) = delete;
    ~lease();

    SQLite::Database& db() { return *owner_->db_; }
    // The named statement, reset and with its bindings cleared.
    SQLite::Statement& statement(stmt id);
    // Transactions: begin takes the write lock at once (other processes wait
    // through the busy time-out, not in the middle of the transaction).
    void begin();
    void commit();
    // Rolls back an open transaction; never throws, and runs even after the
    // context has ended.
    void rollback() noexcept;

   private:
    friend class managementConnection;
    explicit lease(managementConnection* owner) : owner_(owner) {}
    managementConnection* owner_;
    std::bitset<statementCount> used_;
  };

  platform::result<lease> acquire(const managementContext& ctx);

  // Closes the database once no lease is held; later acquisitions fail with
  // "management database closed". Waits as long as it takes.
  void close();

 private:
  static int progress(void* self);
  void release();

  std::mutex mu_;
  std::condition_variable_any free_;
  bool busy_ = false;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  // Touched only by the lease holder.
  std::unique_ptr<SQLite::Database> db_;
  std::array<std::unique_ptr<SQLite::Statement>, statementCount> statements_;
  managementContext current_;
  bool leased_ = false;  // read by the progress handler on the holder's thread
};

// A transaction on a lease that rolls back unless committed.
class transaction {
 public:
  explicit transaction(managementConnection::lease& lease) : lease_(lease) { lease_.begin(); }
  ~transaction() {
    if (!done_) lease_.rollback();
  }
  void commit() {
    lease_.commit();
    done_ = true;
  }
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

 private:
  managementConnection::lease& lease_;
  bool done_ = false;
};

}  // namespace management
