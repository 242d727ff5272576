// The Prometheus text of the loopback metrics listener: up to 56 families
// read from their sources at the moment of the request, in one buffer.
//
// Each source is read under its own lock, released before the next is read
// (the registry's entry locks inside its own and the economics cache's lock
// before the ledger's are the sources' own business); atomics are read
// without a lock. So the text is no consistent cut across sources. Several
// renders may run at once. Absent sources drop their families; rendering has
// no failure path.
#pragma once

#include <chrono>
#include <string>

#include "relay/usage/operational_sources.hpp"

namespace relayplane {
class relayUsageRegistry;
}

namespace usage {

class usageLedger;
struct relayEconomicsInputs;

// `ledger` may be null. Without an economics cache in `sources` a fresh one
// serves this call alone.
std::string renderRelayPrometheusMetrics(const relayplane::relayUsageRegistry& usage, usageLedger* ledger,
                                         const relayEconomicsInputs& economics,
                                         const relayOperationalSources& sources,
                                         std::chrono::system_clock::time_point now);

// The blocks after the relay usage families, in the order the text holds them.
void renderUsageLedgerMetrics(std::string& out, usageLedger* ledger, const relayEconomicsInputs& economics,
                              relayEconomicsMetricsCache& cache, std::chrono::system_clock::time_point now);
void renderSessionExperienceMetrics(std::string& out, usageLedger* ledger, std::chrono::system_clock::time_point now);
void renderControlHTTPMetrics(std::string& out, const controlHTTPMetrics* control);
void renderNodeHealthMetrics(std::string& out, const relayOperationalSources& sources,
                             std::chrono::system_clock::time_point now);
void renderTURNMetrics(std::string& out, const relayplane::turnDataPlaneMetrics* plane);
void renderTCPMetrics(std::string& out, const relayplane::tcpDataPlaneMetrics* plane);

}  // namespace usage
