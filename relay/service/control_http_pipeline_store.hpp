// The control store behind the request pipeline's `controlRequestStore`.
//
// The store is owned by start-up for the whole process and must outlive every
// request. Thread-safe as the store is.
//
// It holds the relay credential issuer start-up built (or none) and hands
// it to `process`, so "allocateRelay" is issued under the store's mutex.
//
// It owns the worker that `runBlocking` hands work to: two threads of its
// own, so that deletions waiting on fsyncs (or on the management database)
// take neither a connection's thread nor the shared pool's. At most
// `controlMaximumBlockingWork` pieces of work run or wait there; more are
// refused and counted. Destroying the object waits for the work that runs.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "relay/control/control_store.hpp"
#include "relay/service/control_http_services.hpp"

namespace service {

inline constexpr std::size_t controlMaximumBlockingWork = 64;
// runBlocking refused work because the worker had too much of it.
extern const platform::error errControlWorkerBusy;  // "control store worker busy"

class controlStoreRequests final : public controlRequestStore {
 public:
  // `issuer` may be null (no relay allocation); it must outlive the object.
  explicit controlStoreRequests(control::controlStore& store, control::controlRelayIssuer* issuer = nullptr);
  controlStoreRequests(const controlStoreRequests&) = delete;
  controlStoreRequests& operator=(const controlStoreRequests&) = delete;

  std::string_view serviceRoleText() const override;
  std::string_view relayAccessKeyPath() const override;
  boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(
      const control::controlRequest& request) override;
  std::optional<controlAccountLockHold> tryLockAccountData(const control::controlRequest& request) override;
  bool accountDeleted(const std::string& accountID) override;
  platform::error authorizeControlRequest(const control::controlRequest& request, timePoint now) override;
  platform::result<control::controlResponse> process(const control::controlRequest& request,
                                                      timePoint now) override;
  platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const control::controlRequest& request,
                                                                     timePoint now) override;
  platform::result<std::optional<control::controlResponse>> replayedResponse(const control::controlRequest& request,
                                                                             timePoint now) override;
  platform::result<control::controlResponse> restoreCommercialRelayReplay(const control::controlRequest& request,
                                                                         const control::relayAllocation& allocation,
                                                                         timePoint now) override;
  void retainCommercialAllocations(const std::string& accountID, const std::vector<std::string>& tracked) override;
  void rollbackRelayAllocation(const control::controlRequest& request, std::string_view allocationID) override;
  std::vector<std::string> commercialAllocationsForSession(timePoint now,
                                                           const control::controlRequest& request) override;
  void releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) override;
  bool accountKeyDeleted(std::string_view accountKey) override;
  bool hasAccountDeletionJournal() const override;
  platform::error authorizeAccountDeletion(const std::string& accountID,
                                           const control::membershipCertificate& certificate) override;
  platform::error relayDeletionReady() override;
  platform::error registrationDeletionReady() override;
  platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string& accountID,
                                                                       timePoint now) override;
  platform::error deleteRegistrationAccount(const std::string& accountID) override;
  platform::error deleteManagementAccount(const std::string& accountID, timePoint deadline) override;
  platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string& accountID,
                                                                          timePoint now) override;
  boost::asio::awaitable<platform::error> runBlocking(std::function<void()> work) override;

  // Work refused by runBlocking since construction.
  std::size_t refusedBlockingWork() const { return refused_.load(std::memory_order_relaxed); }

 private:
  control::controlStore& store_;
  control::controlRelayIssuer* const issuer_;
  std::atomic<std::size_t> blockingWork_{0};  // running or waiting on worker_
  std::atomic<std::size_t> refused_{0};
  boost::asio::thread_pool worker_{2};  // last: joined before the counters go
};

}  // namespace service
