/*
 * Tests the full Prometheus render against stored golden texts and promtool, with sources ranging
 * from none to all. The cases cover a fresh node, a node without control metrics, a seeded ledger
 * with a working or failing economics report, every source at once, and the node-health gate. The
 * seeded-ledger fixture records a fixed set of measured sessions, a relay event and a duplicate,
 * and its expected experience figures are worked out by hand. Family counts and positions are
 * checked by parsing the TYPE lines.
 */
#include "relay/usage/prometheus_metrics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/usage/economics_metrics_cache.hpp"
#include "relay/usage/prometheus_test_support.hpp"
#include "relay/usage/prometheus_text.hpp"
#include "relay/usage/usage_ledger.hpp"

namespace relayplane {

// Counts a usage record that waits for a retried ledger write, as the
// pending-usage persistence does.
class relayUsageRegistryTestPeer {
 public:
  // Bumps the registry's pending-write counter directly, so the pending-writes gauge reads 1
  // without a failing ledger.
  static void pendingWrite(relayUsageRegistry& r) { ++r.pendingUsageWrites; }
};

}  // namespace relayplane

namespace usage {
namespace {

using clockPoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

// Millisecond constants; now lies ten days past the base instant used by the snapshot tests.
constexpr std::int64_t dayMs = 86400000;
constexpr std::int64_t hourMs = 3600000;
// 2026-01-11T00:00:00Z
constexpr std::int64_t nowMs = 1767225600000 + 10 * dayMs;
const clockPoint now{milliseconds(nowMs)};

// Zero-padded to 64 hex digits, so every event ID and account key has the same length and differs
// for each n.
std::string hexKey(unsigned n) { return fmt::format("{:064x}", n); }

// Builds one measured client session report. A zero first frame marks it failed; any other value
// marks it completed.
usageLedgerEvent measured(unsigned id, std::int64_t endedAt, std::uint64_t firstFrame, std::string cohort,
                          std::uint16_t attempts = 0, std::vector<std::uint64_t> recoveries = {}) {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = hexKey(1000 + id);
  e.source = "clientSessionReport";
  e.accountKey = hexKey(id);
  e.endedAtMilliseconds = static_cast<std::uint64_t>(endedAt);
  // The result follows firstFrame, so a zero first frame counts as an unsuccessful connection in
  // the success ratio.
  e.result = firstFrame ? "completed" : "failed";
  e.localDirectMilliseconds = 60000;
  e.experienceMeasured = true;
  e.firstFrameMilliseconds = firstFrame;
  e.rolloutCohort = std::move(cohort);
  e.recoveryAttemptCount = attempts;
  e.recoveryDurationsMilliseconds = std::move(recoveries);
  return e;
}

class seededLedger {
 public:
  seededLedger() {
    // A 120-day retention keeps every seeded event, and the clock is pinned to now so the windows
    // are deterministic.
    auto built = newUsageLedger(dir_.file("usage/usage.jsonl"), std::chrono::hours(24 * 120),
                                [] { return now; }, nullptr);
    EXPECT_TRUE(built) << built.error().text();
    ledger_ = std::move(*built);
  }
  usageLedger* get() { return ledger_.get(); }

  // The experience figures of the golden text, by hand (p50 and p95 are the
  // elements at ceil(q n) - 1 of the sorted values):
  //   24h, all: A and C: 2 sessions, 1 success (0.5), first frame [300];
  //     3 attempts, 2 recovered (0.666666667), recoveries [200, 700]: p50 200, p95 700.
  //   24h, included: A alone; excluded: nobody, every figure 0 (no attempts: ratio 0).
  //   7d, all: A B C E F: 5 sessions, 4 successes (0.8), first frames
  //     [40, 100, 300, 500]: p50 100, p95 500; 6 attempts, 3 recovered (0.5),
  //     recoveries [200, 700, 1000]: p50 700, p95 1000.
  //   7d, included: A E: 2 sessions (1), p95 500; 4 attempts, 2 recovered (0.5), p95 700.
  //   7d, excluded: B F: 2 sessions (1), p95 100; 2 attempts, 1 recovered (0.5), p95 1000.
  void seed() {
    // Recoveries are given unsorted, 700 then 200, so the expected 24h p50 of 200 and p95 of 700
    // show that the ledger sorts them.
    add(measured(1, nowMs - 24 * hourMs, 300, "included", 3, {700, 200}));  // A: exactly at the window start
    // Together with A, this pins the window as inclusive at its start: A counts in the 24h rows,
    // and B only in the 7d rows.
    add(measured(2, nowMs - 24 * hourMs - 1, 100, "excluded"));               // B: a millisecond before it
    // C is failed and has no cohort, so it lowers the 24h success ratio to 1 of 2 but appears in
    // neither cohort row.
    add(measured(3, nowMs - 2 * hourMs, 0, ""));                              // C: failed, no cohort
    // E has one recovery attempt with no duration, so it raises the attempt count without adding a
    // recovery.
    add(measured(4, nowMs - 3 * dayMs, 500, "included", 1));                  // E: an attempt, no recovery
    add(measured(5, nowMs - 5 * dayMs, 40, "excluded", 2, {1000}));           // F
    // A relay data-plane event for account 1 gives the economics report measured cost. It is not a
    // measured session, so the experience figures leave it out.
    usageLedgerEvent relay;
    relay.version = 1;
    relay.eventID = hexKey(2000);
    relay.source = "relayDataPlane";
    relay.accountKey = hexKey(1);
    relay.endedAtMilliseconds = static_cast<std::uint64_t>(nowMs - hourMs);
    relay.authoritativeRelayMilliseconds = 600000;
    relay.authoritativeUDPRelayBytes = 2000000000;
    add(relay);
    // Re-recording A's event ID still returns no error. The duplicate is not counted again in the
    // experience figures.
    add(measured(1, nowMs - 24 * hourMs, 300, "included", 3, {700, 200}));  // a duplicate
  }

 private:
  // record returns an error value, and any error fails the test and shows the event ID.
  void add(const usageLedgerEvent& e) { EXPECT_FALSE(ledger_->record(e)) << e.eventID; }
  service::testing::tempDirectory dir_;
  std::unique_ptr<usageLedger> ledger_;
};

// Complete economics inputs; the failing test later changes only the region, to one the report
// rejects.
relayEconomicsInputs decisionInputs() {
  relayEconomicsInputs in;
  in.egressRMBPerGB = 0.5;
  in.relayRegion = "eu-west";
  in.fixedMonthlyInfrastructureRMB = 100;
  in.netRevenueRMBPerPaidUser = 10;
  in.paidUsers = 5;
  in.allMeasuredAccountsArePaidUsers = true;
  return in;
}

// Six observations over four routes. The two 'control' requests with status 200 share one cell,
// with a count of 2 and 2 seconds in total.
void fixedControlCells(controlHTTPMetrics& m) {
  m.observe("health", 200, milliseconds(250));
  m.observe("not_found", 404, milliseconds(5));
  m.observe("control", 200, milliseconds(1500));
  m.observe("control", 200, milliseconds(500));
  m.observe("control", 99, milliseconds(1));
  m.observe("account_deletion", 404, milliseconds(2));
}

TEST(RenderRelayPrometheusMetrics, FreshNodeWithoutOptionalSources) {
  // No ledger and only the control source are given. Registration, node-health, TURN and TCP
  // families are absent, and the experience families show zeros.
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 0, 80);
  controlHTTPMetrics control;
  fixedControlCells(control);
  relayOperationalSources sources;
  sources.control = &control;
  const std::string text = renderRelayPrometheusMetrics(*registry, nullptr, {}, sources, now);
  // Compared whole against the stored golden file, then checked for format validity by promtool.
  EXPECT_EQ(text, testing::golden("prometheus_fresh_node.txt", text));
  testing::expectPromtoolAccepts(text, "fresh node");
}

TEST(RenderRelayPrometheusMetrics, WithoutControlMetricsOnlyTheirHeaders) {
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "", 0, 80);
  // An empty region and no sources at all.
  const std::string text = renderRelayPrometheusMetrics(*registry, nullptr, {}, {}, now);
  EXPECT_NE(text.find("# TYPE veltharrow_control_http_request_duration_seconds_sum counter\n"), std::string::npos);
  EXPECT_EQ(text.find("veltharrow_control_http_requests_total{"), std::string::npos);
  // No region: the label is still there, empty.
  EXPECT_NE(text.find("veltharrow_relay_active_sessions{region=\"\"} 0\n"), std::string::npos) << text;
  // The text still ends with a newline when the last written block is only the two control
  // headers.
  EXPECT_EQ(text.back(), '\n');
}

TEST(RenderRelayPrometheusMetrics, SeededLedgerExperienceAndEconomics) {
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 0, 80);
  seededLedger ledger;
  ledger.seed();
  const relayEconomicsInputs inputs = decisionInputs();
  // A ledger is given but no operational sources.
  const std::string text = renderRelayPrometheusMetrics(*registry, ledger.get(), inputs, {}, now);
  EXPECT_EQ(text, testing::golden("prometheus_seeded_ledger.txt", text));
  testing::expectPromtoolAccepts(text, "seeded ledger");

  // Families 20 and 21 are the report's own percentages divided by 100.
  auto report = ledger.get()->monthlyReport("2026-01", inputs);
  ASSERT_TRUE(report) << report.error().text();
  // A positive P50 keeps the check from passing trivially on two zero lines.
  ASSERT_GT(report->economics.p50RelayCostToRevenuePercent, 0);
  std::string want;
  metric(want, "veltharrow_relay_p50_cost_to_revenue_ratio", {}, report->economics.p50RelayCostToRevenuePercent / 100);
  metric(want, "veltharrow_relay_p95_cost_to_revenue_ratio", {}, report->economics.p95RelayCostToRevenuePercent / 100);
  // Looks for each expected line separately, because the P95 family's header lies between the two
  // samples in the text.
  for (std::size_t at = 0, line = 0; line < 2; ++line) {
    const std::size_t end = want.find('\n', at) + 1;
    EXPECT_NE(text.find(want.substr(at, end - at)), std::string::npos) << want;
    at = end;
  }
}

TEST(RenderRelayPrometheusMetrics, FailingEconomicsReportLeavesOnlyAvailabilityZero) {
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 0, 80);
  seededLedger ledger;
  ledger.seed();
  relayEconomicsInputs bad = decisionInputs();
  bad.relayRegion = "eu west";  // the report refuses it
  const std::string text = renderRelayPrometheusMetrics(*registry, ledger.get(), bad, {}, now);
  EXPECT_EQ(text, testing::golden("prometheus_economics_failed.txt", text));
  // Availability still appears, with 0, while the decision-ready and ratio families are dropped
  // entirely.
  EXPECT_NE(text.find("veltharrow_relay_economics_report_available 0\n"), std::string::npos);
  EXPECT_EQ(text.find("veltharrow_relay_economics_decision_ready"), std::string::npos);
  EXPECT_EQ(text.find("cost_to_revenue_ratio"), std::string::npos);
  testing::expectPromtoolAccepts(text, "economics failed");
}

struct fixedRegistration final : registrationCountsSource {
  // 10 registered with 4 online, so the offline gauge reads 6.
  registrationCounts counts(clockPoint) override { return {10, 4, 10}; }
};

// Keeps the live records as the health registry's pruning does: a report
// older than 90 s is gone.
struct recordedHealth final : service::relayNodeHealthService {
  // Holds records by node ID, including stale and unconfigured ones; they are pruned on each read,
  // not on insertion.
  std::map<std::string, service::relayNodeHealthRecord> records;
  std::map<std::string, service::relayNodeHealthRecord> operationalSnapshot(timePoint at) const override {
    std::map<std::string, service::relayNodeHealthRecord> live;
    for (const auto& [id, r] : records)
      if (at - r.receivedAt <= std::chrono::seconds(90)) live.emplace(id, r);
    return live;
  }
};

// A selector that returns every endpoint unchanged.
struct everySelected final : relayplane::relayEndpointSelector {
  platform::result<std::vector<control::relayEndpoint>> selectEndpoints(const std::vector<control::relayEndpoint>& e,
                                                                        std::string_view, clockPoint) const override {
    return e;
  }
};

struct fixedTCP final : relayplane::tcpDataPlaneMetrics {
  // Fixed sizes and a fixed pending count give the five TCP gauges known values.
  relayplane::tcpDataPlaneSizes sizes() const override { return {3, 1024, 2, 512}; }
  std::uint64_t pendingHandshakes() const override { return 7; }
};

platform::bytes secret() {
  platform::bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

control::relayEndpoint endpoint(std::string region, std::string nodeID, std::string host) {
  return {std::move(region), std::move(host), 3478, "turn-udp", std::move(nodeID), 0, 0, false};
}

TEST(RenderRelayPrometheusMetrics, EverySourcePresentGivesAll56Families) {
  auto registry = relayplane::newRelayUsageRegistry(nullptr, "eu-west", 5000000000, 80);
  // One pending write, so the pending-writes gauge reads 1.
  relayplane::relayUsageRegistryTestPeer::pendingWrite(*registry);
  seededLedger ledger;
  ledger.seed();

  fixedRegistration registration;
  controlHTTPMetrics control;
  fixedControlCells(control);
  recordedHealth health;
  const clockPoint received = now - milliseconds(2500);
  // node-a is 2.5 seconds old and fresh. node-b is stamped 10 ms ahead and shows age 0. node-d is
  // 91 seconds old and gets pruned, and node-x is not configured.
  health.records["relay-node-a"] = {{12, 100, 123456789, 5000000000, true, true, false}, received};
  health.records["relay-node-b"] = {{0, 50, 1234567890, 0, false, false, true}, now + milliseconds(10)};
  health.records["relay-node-d"] = {{1, 1, 1, 1, true, true, true}, now - std::chrono::seconds(91)};
  health.records["relay-node-x"] = {{9, 9, 9, 9, true, true, true}, now};  // reports, not configured
  // The endpoints are listed out of ID order, and the rows come out sorted. node-c has no record,
  // so it renders not fresh with zeros.
  auto issuer = relayplane::newRelayCredentialIssuer(
      secret(),
      {endpoint("ap-east", "relay-node-b", "b.example.net"), endpoint("eu-west", "relay-node-a", "a.example.net"),
       endpoint("eu-west", "relay-node-c", "c.example.net"), endpoint("us-east", "relay-node-d", "d.example.net")},
      {8000000, 3600, 2000});
  ASSERT_TRUE(issuer) << issuer.error().text();
  // Turns on the issuer's node-health requirement. Without it the node-health block writes
  // nothing, as the gate test below shows.
  ASSERT_FALSE(relayplane::requireHealthyNodes(issuer->get(), std::make_shared<everySelected>()));
  relayplane::turnDataPlaneMetrics turn;
  turn.authenticationRejected = 3;
  turn.allocationsCreated = 20;
  turn.allocationsDeleted = 18;
  turn.bytesFromPeers = 123456789;
  turn.bytesToPeers = 1234567890;
  turn.packetsFromPeers = 1000;
  turn.packetsToPeers = 999;
  fixedTCP tcp;
  relayEconomicsMetricsCache cache;

  // The positional order follows the struct: registration, control, health, issuer, TURN, TCP,
  // economics cache.
  const relayOperationalSources sources{&registration, &control, &health, issuer->get(), &turn, &tcp, &cache};
  const std::string text = renderRelayPrometheusMetrics(*registry, ledger.get(), decisionInputs(), sources, now);
  EXPECT_EQ(text, testing::golden("prometheus_every_source.txt", text));
  testing::expectPromtoolAccepts(text, "every source");

  std::vector<std::string> families;
  std::istringstream lines(text);
  // Collects each family name from its TYPE line, taking the text between "# TYPE " and the next
  // space.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("# TYPE ", 0) == 0) families.push_back(line.substr(7, line.find(' ', 7) - 7));
  // 56 = 4 registration + 1 up + 7 usage + 9 ledger and economics + 14 experience + 2 control + 9
  // node health + 5 TURN + 5 TCP.
  ASSERT_EQ(families.size(), 56u);
  EXPECT_EQ(families.front(), "veltharrow_registration_devices");
  // Index 45 is the capacity gauge, the last of the node-health block, so every family before the
  // TURN block is in place.
  EXPECT_EQ(families[45], "veltharrow_control_healthy_relay_capacity_available");
  EXPECT_EQ(families.back(), "veltharrow_tcp_relay_pending_handshakes");
}

// Each case drops one condition of the gate, and each must produce no output at all, not even
// headers.
TEST(RenderNodeHealthMetrics, AbsentUnlessTheIssuerRequiresNodeHealth) {
  recordedHealth health;
  auto issuer = relayplane::newRelayCredentialIssuer(secret(), {endpoint("eu-west", "relay-node-a", "a.example.net")},
                                                     {8000000, 3600, 2000});
  ASSERT_TRUE(issuer);
  const struct {
    const char* name;
    const service::relayNodeHealthService* health;
    const relayplane::relayCredentialIssuer* issuer;
  } cases[] = {{"no health registry", nullptr, issuer->get()},
               {"no issuer", &health, nullptr},
               {"issuer without health routing", &health, issuer->get()}};
  for (const auto& c : cases) {
    std::string out;
    relayOperationalSources s;
    s.health = c.health;
    s.issuer = c.issuer;
    renderNodeHealthMetrics(out, s, now);
    EXPECT_EQ(out, "") << c.name;
  }
}

}  // namespace
}  // namespace usage
