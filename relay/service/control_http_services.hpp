// What the control HTTP handler calls of the components built above this
// subsystem (relay plane, usage ledger and metrics) and of the control store,
// as small interfaces. Each is optional: a null pointer means the process has
// no such component, which is what the health, readiness and routing rules
// test. Start-up owns every component for the whole process; the handler
// keeps plain pointers and never outlives them.
//
// The request pipeline and the relay-event route add their calls here as
// they are built; until then most of these only mark presence.
#pragma once

#include <chrono>
#include <string_view>

namespace service {

// The control store, as the health and readiness routes read it.
class controlStoreStatus {
 public:
  virtual ~controlStoreStatus() = default;
  // "registration", "relay" or "combined".
  virtual std::string_view serviceRole() const = 0;
  // True once start-up acquired the control primary lock.
  virtual bool primaryFenced() const = 0;
};

// The relay credential issuer.
class relayIssuerService {
 public:
  virtual ~relayIssuerService() = default;
  // Whether an allocation could be issued at `now`: always without health
  // routing; with it, when the node health registry can select an endpoint.
  // Thread-safe.
  virtual bool allocationAvailable(std::chrono::system_clock::time_point now) const = 0;
};

// The relay session registry (always built by start-up).
class relaySessionService {
 public:
  virtual ~relaySessionService() = default;
};

// The node-to-node authenticator (present with the node-to-node secret).
class relayNodeAuthenticatorService {
 public:
  virtual ~relayNodeAuthenticatorService() = default;
};

// The usage ledger (present when a ledger file is configured).
class usageLedgerService {
 public:
  virtual ~usageLedgerService() = default;
};

// The relay node health registry (always built by start-up).
class relayNodeHealthService {
 public:
  virtual ~relayNodeHealthService() = default;
};

struct controlHTTPServices {
  const controlStoreStatus* store = nullptr;
  const relayIssuerService* issuer = nullptr;
  usageLedgerService* usageLedger = nullptr;
  relaySessionService* commercialSessions = nullptr;
  relayNodeAuthenticatorService* relayNodes = nullptr;
  relayNodeHealthService* relayHealth = nullptr;
};

}  // namespace service
