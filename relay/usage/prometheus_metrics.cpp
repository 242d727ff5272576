/*
 * Builds the Prometheus exposition text of the relay process by appending blocks of metric
 * families to one string in a fixed order: registration counts, the up gauge, relay usage, usage
 * ledger and economics, session experience, control HTTP, node health, TURN and TCP. Each family
 * gets a header from metricHelp, which produces the `# TYPE` line the tests parse, and then its
 * samples from metric. An absent source is handled per block. The registration, node-health, TURN
 * and TCP blocks write nothing at all. The ledger block writes only its enabled gauge, the
 * experience block writes zeros, and the control block writes headers without samples. The
 * economics report goes through a cache, which the top-level render creates for the one call when
 * the sources supply none.
 */
#include "relay/usage/prometheus_metrics.hpp"

#include <array>
#include <optional>

#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/usage/economics_metrics_cache.hpp"
#include "relay/usage/prometheus_text.hpp"
#include "relay/usage/usage_experience.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_report.hpp"

namespace usage {

namespace {

// The type strings are passed unchanged into each family's TYPE line.
constexpr std::string_view gauge = "gauge";
constexpr std::string_view counter = "counter";

// The name, type and help text of one family. Blocks build these as static constants or as
// temporaries and hand them to header.
struct family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// Writes the header only. It is used on its own where a family's samples come later, are labelled,
// or may be missing.
void header(std::string& out, const family& f) { metricHelp(out, f.name, f.help, f.type); }

// A family whose header is followed directly by its one unlabelled sample.
void single(std::string& out, const family& f, double value) {
  header(out, f);
  metric(out, f.name, {}, value);
}

// Every sample value is a double, so integer counts are converted here. Separate signed and
// unsigned overloads pick the right conversion for each source type.
double number(std::uint64_t v) { return static_cast<double>(v); }
double number(std::int64_t v) { return static_cast<double>(v); }

// A zero denominator yields 0 rather than NaN, so an empty window shows a ratio of 0. For example,
// 2 of 3 gives about 0.667, and 0 of 0 gives 0.
double ratio(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 0 : number(part) / number(whole); }

void renderRegistrationMetrics(std::string& out, registrationCountsSource* registration,
                               std::chrono::system_clock::time_point now) {
  // Without a registration source none of the four registration families are written, not even
  // their headers.
  if (!registration) return;
  // The counts are taken once, so all four families come from the same reading. The source may
  // drop expired entries during this call.
  const registrationCounts c = registration->counts(now);
  single(out,
         {"veltharrow_registration_devices", gauge,
          "Distinct device keys observed in memory in the last 24 hours; resets on restart, never a count of people."},
         number(c.registered));
  single(out,
         {"veltharrow_registration_online_devices", gauge, "Devices with a current authenticated heartbeat lease."},
         number(c.online));
  // Never below zero, should a source ever count more online than registered.
  single(out,
         {"veltharrow_registration_offline_devices", gauge, "Registered devices without a current heartbeat lease."},
         number(c.registered > c.online ? c.registered - c.online : 0));
  single(out,
         {"veltharrow_registration_active_devices_24h", gauge, "Distinct device keys seen in the last 24 hours."},
         number(c.activeDay));
}

void renderRelayUsageMetrics(std::string& out, const relayplane::relayUsageRegistry& usage) {
  // A single aggregate read supplies all five region-labelled families, so those values agree with
  // each other.
  const relayplane::relayUsageAggregate a = usage.aggregate();
  // The region label is always attached, even when the region is empty, which gives region="".
  const prometheusLabels region{{"region", a.region}};
  // Writes a header followed by one sample labelled with the process region.
  const auto labelled = [&](const family& f, double value) {
    header(out, f);
    metric(out, f.name, region, value);
  };
  labelled({"veltharrow_relay_active_sessions", gauge, "Current active encrypted relay sessions."},
           number(a.activeSessions));
  labelled({"veltharrow_relay_forwarded_bytes_total", counter,
            "Process-lifetime bytes forwarded by the relay data plane."},
           number(a.forwardedBytes));
  labelled({"veltharrow_relay_dropped_bytes_total", counter, "Process-lifetime bytes rejected by relay limits."},
           number(a.droppedBytes));
  labelled({"veltharrow_relay_forwarded_budget_bytes", gauge, "Explicit process-lifetime forwarded-byte budget."},
           number(a.maximumNodeForwardedBytes));
  labelled({"veltharrow_relay_accepting_new_allocations", gauge,
            "Whether this data plane accepts new relay allocations."},
           boolMetric(a.acceptingNewAllocations));

  // These two values come from separate registry calls rather than the aggregate, and they carry
  // no region label.
  single(out,
         {"veltharrow_relay_usage_pending_writes", gauge,
          "Completed usage events retained in memory after persistence failure."},
         number(usage.pendingWrites()));
  single(out,
         {"veltharrow_relay_usage_expired_before_persistence_total", counter,
          "Unpersisted events removed only at the configured retention limit."},
         number(usage.expiredPendingUsageCount()));
}

}  // namespace

void renderUsageLedgerMetrics(std::string& out, usageLedger* ledger, const relayEconomicsInputs& economics,
                              relayEconomicsMetricsCache& cache, std::chrono::system_clock::time_point now) {
  // Always written, so a missing ledger shows as 0 rather than as a missing family.
  single(out,
         {"veltharrow_usage_ledger_enabled", gauge, "Whether durable privacy-minimal usage persistence is enabled."},
         boolMetric(ledger != nullptr));
  // Without a ledger nothing more is written: neither the ledger counters nor any economics
  // family.
  if (!ledger) return;
  single(out, {"veltharrow_usage_ledger_retained_events", gauge, "Current retained aggregate usage events."},
         number(static_cast<std::uint64_t>(ledger->retainedEventCount())));
  single(out,
         {"veltharrow_usage_ledger_duplicate_events_total", counter,
          "Duplicate usage events ignored by stable event ID."},
         number(ledger->duplicateEvents()));
  single(out, {"veltharrow_usage_ledger_write_errors_total", counter, "Durable usage persistence write errors."},
         number(ledger->writeErrors()));
  single(out,
         {"veltharrow_relay_usage_collector_retention_rejections_total", counter,
          "Unacknowledged outbox events skipped after a collector retention refusal, including retries."},
         number(ledger->collectorRetentionRejectedEvents()));

  // The cache decides whether to reuse a report or build the current-month report from the ledger
  // and inputs. An empty result means the report could not be generated.
  const std::optional<relayEconomicsReport> report = cache.snapshot(ledger, economics, now);
  single(out,
         {"veltharrow_relay_economics_report_available", gauge,
          "Whether the current-month relay economics report can be generated."},
         boolMetric(report.has_value()));
  // A failed report leaves the availability gauge, at 0, as the only economics sample.
  if (!report) return;
  single(out,
         {"veltharrow_relay_economics_decision_ready", gauge,
          "Whether current-month cost and paid-user attribution inputs are decision-ready."},
         boolMetric(report->decisionReady));
  // The report holds percentages, and dividing by 100 turns them into ratios; for example, 12.5
  // percent becomes 0.125.
  single(out,
         {"veltharrow_relay_p50_cost_to_revenue_ratio", gauge,
          "Current-month P50 measured-account relay cost divided by net paid-user revenue."},
         report->p50RelayCostToRevenuePercent / 100);
  single(out,
         {"veltharrow_relay_p95_cost_to_revenue_ratio", gauge,
          "Current-month P95 measured-account relay cost divided by net paid-user revenue."},
         report->p95RelayCostToRevenuePercent / 100);
}

void renderSessionExperienceMetrics(std::string& out, usageLedger* ledger, std::chrono::system_clock::time_point now) {
  // Samples below refer to these families by index 0..13. The array order must therefore match
  // those indices: the all-sessions families first, then the cohort families.
  static constexpr std::array<family, 14> families{{
      {"veltharrow_connection_measured_sessions", gauge,
       "Privacy-minimal connection attempts retained in the fixed observation window."},
      {"veltharrow_connection_success_ratio", gauge,
       "Share of measured connection attempts that presented a first frame."},
      {"veltharrow_connection_first_frame_p50_milliseconds", gauge,
       "P50 time from user connection action to first presented frame."},
      {"veltharrow_connection_first_frame_p95_milliseconds", gauge,
       "P95 time from user connection action to first presented frame."},
      {"veltharrow_recovery_attempts", gauge, "Network recovery attempts retained in the fixed observation window."},
      {"veltharrow_recovery_success_ratio", gauge, "Share of recovery attempts that reached a newly presented frame."},
      {"veltharrow_recovery_p50_milliseconds", gauge, "P50 time from network interruption to a newly presented frame."},
      {"veltharrow_recovery_p95_milliseconds", gauge, "P95 time from network interruption to a newly presented frame."},
      {"veltharrow_rollout_connection_measured_sessions", gauge,
       "Privacy-minimal connection attempts by fixed server-derived rollout cohort."},
      {"veltharrow_rollout_connection_success_ratio", gauge,
       "Connection success ratio by fixed server-derived rollout cohort."},
      {"veltharrow_rollout_connection_first_frame_p95_milliseconds", gauge,
       "P95 first-frame latency by fixed server-derived rollout cohort."},
      {"veltharrow_rollout_recovery_attempts", gauge,
       "Network recovery attempts by fixed server-derived rollout cohort."},
      {"veltharrow_rollout_recovery_success_ratio", gauge,
       "Recovery success ratio by fixed server-derived rollout cohort."},
      {"veltharrow_rollout_recovery_p95_milliseconds", gauge,
       "P95 recovery latency by fixed server-derived rollout cohort."},
  }};
  // All fourteen headers are written before any sample, so the families appear even when every
  // value is zero.
  for (const family& f : families) header(out, f);

  struct window {
    std::string_view label;
    std::chrono::milliseconds length;
  };
  // There are two fixed windows, 24 hours and 7 days. The ledger is queried separately for each
  // window and cohort.
  static constexpr std::array<window, 2> windows{{{"24h", std::chrono::hours(24)}, {"7d", std::chrono::hours(24 * 7)}}};
  const auto experience = [&](const window& w, std::string_view cohort) {
    // Without a ledger a default-constructed snapshot stands in, so every experience sample is
    // still written, as zeros.
    return ledger ? ledger->sessionExperienceSnapshotForCohort(now, w.length, cohort) : sessionExperienceSnapshot{};
  };
  for (const window& w : windows) {
    // The empty cohort selects sessions of every cohort, including those with none. These rows
    // carry only the window label.
    const sessionExperienceSnapshot all = experience(w, "");
    const prometheusLabels labels{{"window", w.label}};
    metric(out, families[0].name, labels, number(all.measuredSessions));
    metric(out, families[1].name, labels, ratio(all.successfulConnections, all.measuredSessions));
    metric(out, families[2].name, labels, all.firstFrameP50Milliseconds);
    metric(out, families[3].name, labels, all.firstFrameP95Milliseconds);
    metric(out, families[4].name, labels, number(all.recoveryAttempts));
    metric(out, families[5].name, labels, ratio(all.successfulRecoveries, all.recoveryAttempts));
    metric(out, families[6].name, labels, all.recoveryP50Milliseconds);
    metric(out, families[7].name, labels, all.recoveryP95Milliseconds);
    // Only the two named cohorts are reported. Sessions without a cohort count in the all-sessions
    // rows above but in neither cohort row.
    for (std::string_view cohort : {std::string_view("included"), std::string_view("excluded")}) {
      const sessionExperienceSnapshot s = experience(w, cohort);
      // The label order is cohort, then window. Each window gives six cohort samples per cohort,
      // after its eight all-session samples.
      const prometheusLabels cohortLabels{{"cohort", cohort}, {"window", w.label}};
      metric(out, families[8].name, cohortLabels, number(s.measuredSessions));
      metric(out, families[9].name, cohortLabels, ratio(s.successfulConnections, s.measuredSessions));
      metric(out, families[10].name, cohortLabels, s.firstFrameP95Milliseconds);
      metric(out, families[11].name, cohortLabels, number(s.recoveryAttempts));
      metric(out, families[12].name, cohortLabels, ratio(s.successfulRecoveries, s.recoveryAttempts));
      metric(out, families[13].name, cohortLabels, s.recoveryP95Milliseconds);
    }
  }
}

void renderControlHTTPMetrics(std::string& out, const controlHTTPMetrics* control) {
  // Both families are static constants, and their headers are written even when there is no
  // control source.
  static constexpr family requests{"veltharrow_control_http_requests_total", counter,
                                   "Control HTTP requests by fixed route and status class."};
  static constexpr family duration{"veltharrow_control_http_request_duration_seconds_sum", counter,
                                   "Cumulative control HTTP request duration by fixed route and status class."};
  header(out, requests);
  header(out, duration);
  // When snapshot yields nothing, as with no control source, the two headers stand alone with no
  // samples.
  const std::optional<controlHTTPMetricCells> cells = snapshot(control);
  if (!cells) return;
  // The map's order is the route, then the class, in byte order.
  for (const auto& [key, value] : *cells) {
    // Each route and status-class cell gives one sample in each family. Requests of the same route
    // and status share one cell, with their count and summed seconds.
    const prometheusLabels labels{{"route", key.route}, {"status_class", key.statusClass}};
    metric(out, requests.name, labels, number(value.count));
    metric(out, duration.name, labels, value.durationSeconds);
  }
}

void renderNodeHealthMetrics(std::string& out, const relayOperationalSources& sources,
                             std::chrono::system_clock::time_point now) {
  // Node-health output needs three things: the health registry, the issuer, and the issuer's
  // node-health requirement. If any is missing, not even the headers or the capacity gauge are
  // written.
  if (!sources.health || !sources.issuer || !sources.issuer->requiresNodeHealth()) return;
  static constexpr std::array<family, 8> families{{
      {"veltharrow_relay_node_health_fresh", gauge,
       "Whether a configured node has an authenticated health observation within 90 seconds."},
      {"veltharrow_relay_node_health_age_seconds", gauge, "Age of the latest accepted node health observation."},
      {"veltharrow_relay_node_active_sessions", gauge, "Active sessions reported by a configured relay node."},
      {"veltharrow_relay_node_maximum_sessions", gauge, "Explicit maximum sessions configured on a relay node."},
      {"veltharrow_relay_node_forwarded_bytes", gauge, "Process-lifetime bytes reported by a relay node."},
      {"veltharrow_relay_node_forwarded_budget_bytes", gauge,
       "Explicit process-lifetime byte budget reported by a relay node."},
      {"veltharrow_relay_node_accepting_new_allocations", gauge,
       "Whether a node reports capacity for new allocations."},
      {"veltharrow_relay_node_transport_available", gauge,
       "Whether a node reports a configured transport listener available."},
  }};
  // The eight headers come first, then each node's samples are spread across all eight families.
  for (const family& f : families) header(out, f);
  // The rows come from the issuer's configured endpoints joined with the registry's records at
  // now. They are ordered by node ID bytes, and unconfigured reporting nodes are left out.
  for (const relayNodeOperationalSnapshot& n : operationalSnapshot(*sources.health, sources.issuer->endpoints(), now)) {
    const prometheusLabels labels{{"node_id", n.nodeID}, {"region", n.region}};
    metric(out, families[0].name, labels, boolMetric(n.fresh));
    metric(out, families[1].name, labels, n.ageSeconds);
    // Widened to uint64 because a uint32 argument would match both number overloads equally, which
    // is ambiguous.
    metric(out, families[2].name, labels, number(std::uint64_t{n.activeSessions}));
    metric(out, families[3].name, labels, number(std::uint64_t{n.maximumSessions}));
    metric(out, families[4].name, labels, number(n.forwardedBytes));
    metric(out, families[5].name, labels, number(n.maximumForwardedBytes));
    metric(out, families[6].name, labels, boolMetric(n.acceptingNewAllocations));
    // The transport family gets two samples per node, one for each transport, told apart by a
    // third label.
    metric(out, families[7].name, {{"node_id", n.nodeID}, {"region", n.region}, {"transport", "udp"}},
           boolMetric(n.udpAvailable));
    metric(out, families[7].name, {{"node_id", n.nodeID}, {"region", n.region}, {"transport", "tcp_tls"}},
           boolMetric(n.tcpAvailable));
  }
  // Written after all per-node rows, and only when the gate above passed. It asks the issuer
  // whether any endpoint is eligible at now.
  single(out,
         {"veltharrow_control_healthy_relay_capacity_available", gauge,
          "Whether the control plane currently has at least one eligible relay endpoint."},
         boolMetric(sources.issuer->allocationAvailable(now)));
}

void renderTURNMetrics(std::string& out, const relayplane::turnDataPlaneMetrics* plane) {
  // Without TURN metrics none of its five families are written.
  if (!plane) return;
  single(out,
         {"veltharrow_turn_authentication_rejections_total", counter, "TURN authentication or admission rejections."},
         number(plane->authenticationRejected.load()));
  single(out, {"veltharrow_turn_allocations_created_total", counter, "TURN allocations created."},
         number(plane->allocationsCreated.load()));
  single(out, {"veltharrow_turn_allocations_deleted_total", counter, "TURN allocations deleted."},
         number(plane->allocationsDeleted.load()));
  static constexpr family bytes{"veltharrow_turn_peer_bytes_total", counter, "TURN peer traffic bytes by direction."};
  // Each direction-labelled family gets one header, then a from_peers sample and a to_peers
  // sample.
  header(out, bytes);
  metric(out, bytes.name, {{"direction", "from_peers"}}, number(plane->bytesFromPeers.load()));
  metric(out, bytes.name, {{"direction", "to_peers"}}, number(plane->bytesToPeers.load()));
  static constexpr family packets{"veltharrow_turn_peer_packets_total", counter,
                                  "TURN peer traffic packets by direction."};
  header(out, packets);
  metric(out, packets.name, {{"direction", "from_peers"}}, number(plane->packetsFromPeers.load()));
  metric(out, packets.name, {{"direction", "to_peers"}}, number(plane->packetsToPeers.load()));
}

void renderTCPMetrics(std::string& out, const relayplane::tcpDataPlaneMetrics* plane) {
  if (!plane) return;
  // The sizes and the pending-handshake count are each read once, before any of the five
  // unlabelled gauges is written.
  const relayplane::tcpDataPlaneSizes sizes = plane->sizes();
  const std::uint64_t pending = plane->pendingHandshakes();
  single(out, {"veltharrow_tcp_relay_host_slots", gauge, "Current registered TCP relay Host slots."},
         number(sizes.hostSlots));
  single(out, {"veltharrow_tcp_relay_maximum_host_slots", gauge, "Maximum registered TCP relay Host slots."},
         number(sizes.maximumHostSlots));
  single(out, {"veltharrow_tcp_relay_active_connections", gauge, "Current paired TCP relay connections."},
         number(sizes.activeConnections));
  single(out, {"veltharrow_tcp_relay_maximum_active_connections", gauge, "Maximum paired TCP relay connections."},
         number(sizes.maximumActiveConnections));
  single(out, {"veltharrow_tcp_relay_pending_handshakes", gauge, "Current bounded pending TCP relay handshakes."},
         number(pending));
}

std::string renderRelayPrometheusMetrics(const relayplane::relayUsageRegistry& usage, usageLedger* ledger,
                                         const relayEconomicsInputs& economics,
                                         const relayOperationalSources& sources,
                                         std::chrono::system_clock::time_point now) {
  std::string out;
  // Reserving space up front avoids repeated growth for typical output; a longer text still grows
  // the buffer.
  out.reserve(16384);
  // The call order below fixes the family order of the whole text, which the golden-file tests
  // compare byte for byte.
  renderRegistrationMetrics(out, sources.registration, now);
  // A constant 1: any successful render means the process is running.
  single(out, {"veltharrow_relay_up", gauge, "Whether the relay metrics process is running."}, 1);
  renderRelayUsageMetrics(out, usage);
  // The optional keeps a fallback cache local to this call and constructs it only when the sources
  // give none. It outlives the ledger block that uses it.
  std::optional<relayEconomicsMetricsCache> ownCache;
  relayEconomicsMetricsCache* cache = sources.economicsCache;
  if (!cache) cache = &ownCache.emplace();
  renderUsageLedgerMetrics(out, ledger, economics, *cache, now);
  renderSessionExperienceMetrics(out, ledger, now);
  renderControlHTTPMetrics(out, sources.control);
  renderNodeHealthMetrics(out, sources, now);
  renderTURNMetrics(out, sources.turn);
  renderTCPMetrics(out, sources.tcp);
  return out;
}

}  // namespace usage
