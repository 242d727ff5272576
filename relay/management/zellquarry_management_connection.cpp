/*
 * Wraps one SQLite database as a single connection that one caller at a time leases. `acquire`
 * blocks until the connection is free or closed, or until the context stops or its deadline
 * passes. It stores that context so the progress handler can interrupt running SQL once the
 * context ends. A lease hands out prepared statements cached by id and runs transactions. When a
 * lease is destroyed, it resets the statements it used, rolls back any open transaction and frees
 * the connection. `close` waits for the current lease to end before it drops the statements and
 * the database.
 */
#include "relay/management/zellquarry_management_connection.hpp"

#include <sqlite3.h>

namespace management {

const platform::error errContextDeadline = platform::namedError("operation deadline passed");
const platform::error errContextCanceled = platform::namedError("operation stopped");

// A stop is reported ahead of a passed deadline when both hold.
platform::error managementContext::err() const {
  if (stopped()) return errContextCanceled;
  if (expired()) return errContextDeadline;
  return {};
}

platform::error databaseError(const SQLite::Exception& e) { return platform::makeError(e.what()); }

// Every byte except letters, digits, "-._~" and "/" is percent-encoded with uppercase hex, so "a
// b?c" becomes "file:a%20b%3Fc"; a literal "?" or "#" then stays part of the file name instead of
// starting URI parameters.
std::string sqliteURI(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

namespace {
// Instructions between two looks at the context: a look costs a clock read.
constexpr int progressInterval = 1000;
}  // namespace

managementConnection::managementConnection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {
  sqlite3_progress_handler(db_->getHandle(), progressInterval, &managementConnection::progress, this);
}

managementConnection::~managementConnection() { close(); }

// SQLite calls this every progressInterval instructions, and a nonzero return interrupts the
// running statement; with no lease it always lets work continue.
int managementConnection::progress(void* self) {
  auto* c = static_cast<managementConnection*>(self);
  if (!c->leased_) return 0;
  return c->current_.stopped() || c->current_.expired() ? 1 : 0;
}

platform::result<managementConnection::lease> managementConnection::acquire(const managementContext& ctx) {
  // A context that has ended runs nothing, even on a free connection.
  if (auto err = ctx.err()) return err;
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also wakes on close, so waiters do not block forever on a connection that will
  // never be freed; `free` is false only when the stop or deadline came first.
  bool free = free_.wait_until(lock, ctx.stop, ctx.deadline, [&] { return !busy_ || closed_; });
  if (closed_) return platform::makeError("management database closed");
  if (!free) return ctx.stopped() ? errContextCanceled : errContextDeadline;
  busy_ = true;
  current_ = ctx;
  leased_ = true;
  return lease(this);
}

// `leased_` is cleared first so the progress handler stops consulting `current_` before the
// context is dropped and another caller may acquire.
void managementConnection::release() {
  leased_ = false;
  current_ = {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  free_.notify_all();
}

// Waits out any active lease; the `closed_` check makes a second close a no-op, and statements are
// reset before the database they were prepared on.
void managementConnection::close() {
  std::unique_lock<std::mutex> lock(mu_);
  free_.wait(lock, [&] { return !busy_; });
  if (closed_) return;
  closed_ = true;
  for (auto& s : statements_) s.reset();
  db_.reset();
  lock.unlock();
  free_.notify_all();
}

// A lease without an owner holds nothing and frees nothing.
managementConnection::lease::~lease() {
  if (owner_ == nullptr) return;
  for (std::size_t i = 0; i < statementCount; ++i)
    if (used_[i] && owner_->statements_[i]) owner_->statements_[i]->tryReset();
  rollback();
  owner_->release();
}

SQLite::Statement& managementConnection::lease::statement(stmt id) {
  const auto i = static_cast<std::size_t>(id);
  auto& slot = owner_->statements_[i];
  // Each statement is prepared on first use and kept; resetting and clearing bindings on every
  // hand-out keeps an earlier caller's rows or parameters from carrying over, and `used_` marks it
  // for cleanup when the lease ends.
  if (!slot) slot = std::make_unique<SQLite::Statement>(*owner_->db_, std::string(statementOf(id).sql));
  slot->tryReset();
  slot->clearBindings();
  used_.set(i);
  return *slot;
}

// IMMEDIATE takes SQLite's write lock at BEGIN, so a later write in the transaction cannot fail
// for want of the lock.
void managementConnection::lease::begin() { owner_->db_->exec("BEGIN IMMEDIATE"); }

void managementConnection::lease::commit() { owner_->db_->exec("COMMIT"); }

void managementConnection::lease::rollback() noexcept {
  sqlite3* h = owner_->db_->getHandle();
  // An interrupted write may have rolled the transaction back already.
  if (sqlite3_get_autocommit(h)) return;
  // The statements that read inside the transaction must let go first.
  for (std::size_t i = 0; i < statementCount; ++i)
    if (used_[i] && owner_->statements_[i]) owner_->statements_[i]->tryReset();
  // With `leased_` false the progress handler returns 0, so an expired or stopped context cannot
  // interrupt the ROLLBACK itself; the flag is restored for the rest of the lease.
  const bool was = owner_->leased_;
  owner_->leased_ = false;  // a rollback must run even after the deadline
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  owner_->leased_ = was;
}

}  // namespace management
