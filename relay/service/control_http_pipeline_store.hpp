// The control store behind the request pipeline's `controlRequestStore`.
//
// The store is owned by start-up for the whole process and must outlive every
// request. Thread-safe as the store is.
//
// No relay allocation is issued by this service yet, so a session report
// closes none and there is no allocation record to drop.
#pragma once

#include <memory>

#include "relay/control/control_store.hpp"
#include "relay/service/control_http_services.hpp"

namespace service {

class controlStoreRequests final : public controlRequestStore {
 public:
  explicit controlStoreRequests(control::controlStore& store);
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
  std::vector<std::string> commercialAllocationsForSession(timePoint now,
                                                           const control::controlRequest& request) override;
  void releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) override;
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

 private:
  control::controlStore& store_;
};

}  // namespace service
