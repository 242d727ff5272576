// The `relay` entry: flags, configuration checks, construction in a fixed
// order, listeners, the wait, and the ordered shutdown.
//
// Every start-up failure is one log line and exit status 1; a posted task
// error or a failed last flush ends with status 1 after the shutdown
// sequence; an orderly stop runs every closing step and exits 0.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ranges>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "relay/control/control_primary_lock.hpp"
#include "relay/control/control_store.hpp"
#include "relay/control/control_trusted_proxy.hpp"
#include "relay/entry_support.hpp"
#include "relay/management/zellquarry_diagnostic_log.hpp"
#include "relay/management/zellquarry_edge_probes.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/management/zellquarry_patterns.hpp"
#include "relay/management/zellquarry_release_recorder.hpp"
#include "relay/management/zellquarry_retention.hpp"
#include "relay/platform/async/context_threads.hpp"
#include "relay/platform/async/task_group.hpp"
#include "relay/platform/flags.hpp"
#include "relay/platform/log.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/platform/tcp/listener.hpp"
#include "relay/registration/pairing_rendezvous.hpp"
#include "relay/registration/registration_inventory.hpp"
#include "relay/registration/registration_stun.hpp"
#include "relay/relayplane/legacy_relay.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_node_client.hpp"
#include "relay/relayplane/relay_node_events.hpp"
#include "relay/relayplane/relay_node_health.hpp"
#include "relay/relayplane/relay_node_health_reporter.hpp"
#include "relay/relayplane/relay_session_coordinator.hpp"
#include "relay/relayplane/relay_session_store.hpp"
#include "relay/relayplane/relay_usage_forwarder.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/turn_data_plane.hpp"
#include "relay/relayplane/tcp_tls_data_plane.hpp"
#include "relay/service/build_revision.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_http_pipeline_store.hpp"
#include "relay/service/control_listener.hpp"
#include "relay/service/privacy_maintenance.hpp"
#include "relay/service/service_account_deletion_http.hpp"
#include "relay/service/service_info.hpp"
#include "relay/service/service_role.hpp"
#include "relay/service/service_text.hpp"
#include "relay/usage/operational_metrics.hpp"
#include "relay/usage/relay_metrics_http.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_report.hpp"

namespace {

namespace asio = boost::asio;
using clock = std::chrono::system_clock;

// Environment variable whose value becomes the default of relay-internal-secret-base64, registered
// with that default hidden, so the secret can reach the process without appearing on the command
// line.
constexpr const char* relayInternalSecretEnvironment = "VELTHARROW_RELAY_INTERNAL_SECRET_BASE64";
// Default of the turn-realm flag.
constexpr const char* defaultTURNRealm = "relay.veltharrow.net";

// One field per command-line flag; `registerFlags` binds each one by pointer, so `f` must outlive
// `fs.parseOrExit`.
struct relayFlags {
  std::string serviceRole;
  std::string relayAccessKeys;
  std::string listen;
  std::string publicHost;
  // Kept 64-bit so step 4 can reject values above 65535 before the narrowing cast into the legacy
  // relay options.
  std::uint64_t publicPort = 0;
  std::string httpBackend;
  std::string controlListen;
  std::string controlTLSCertificate;
  std::string controlTLSKey;
  std::string controlTrustedProxies;
  std::string serviceInfoConfig;
  std::string serviceInfoSTUNServers;
  bool pairingRendezvous = false;
  std::string relayControlConfig;
  std::string controlRevocationStore;
  std::string diagnosticLogDirectory;
  std::string managementBackupDirectory;
  std::string accountDeletionJournal;
  std::string commercialSessionStore;
  std::string controlPrimaryLock;
  std::string turnListen;
  std::string turnPublicIP;
  std::string turnRealm;
  // TURN media port range, checked at the TURN step for 1 <= min <= max <= 65535; the defaults
  // 50000..54999 give 5000 ports.
  std::uint64_t turnRelayPortMin = 0;
  std::uint64_t turnRelayPortMax = 0;
  bool turnAllowPrivatePeers = false;
  // When false, the usage registry also accepts stateless allocations built from the issuer's
  // limits (see the TURN step); the TCP flag below works the same way for its plane.
  bool turnRequireLocalControlAllocation = true;
  std::string tcpRelayListen;
  bool tcpRequireLocalControlAllocation = true;
  std::string relayRegion;
  // Zero leaves the budget unset, which health-aware data planes refuse at step 28.
  std::uint64_t relayNodeForwardedBudgetBytes = 0;
  // Range-checked to 1..100 in every configuration, whether or not a budget is set.
  std::uint64_t relayBudgetWarningPercent = 0;
  std::string metricsListen;
  std::string registrationInventory;
  std::string managementDB;
  std::string adminSecret;
  std::string edgeProbes;
  bool recordReleases = false;
  std::string registrationSTUNListen;
  std::string usageLedgerStore;
  // Range-checked to 30..400 and turned into a ledger retention of 24 h times this count.
  std::uint64_t usageRetentionDays = 0;
  double usageEgressRMBPerGB = 0;
  std::string usageRegionalEgressRMBPerGB;
  double usageFixedMonthlyInfrastructureRMB = 0;
  double usageNetRevenueRMBPerPaidUser = 0;
  std::uint64_t usagePaidUsers = 0;
  bool usageAllMeasuredAccountsPaid = false;
  std::string relayEventControlURL;
  // Empty means no node authenticator is built; a health-aware control service then fails to
  // start.
  std::string relayInternalSecretBase64;
  std::string relayNodeID;
  // Checked to 1..1000000 for health-aware data planes, then narrowed to 32 bits for the health
  // reporter.
  std::uint64_t relayNodeMaximumSessions = 0;
  // The checks of step 28 and the health reporter of step 35 run only when this is set.
  bool requireRelayNodeHealth = false;
};

// Registers every flag with its default and help text. The role defaults to "combined", and the
// internal secret's default is read from the environment and hidden from help output.
void registerFlags(platform::flagSet& fs, relayFlags& f) {
  fs.text("service-role", &f.serviceRole, "combined",
          "registration or relay; combined is for legacy compatibility only");
  fs.text("relay-access-keys", &f.relayAccessKeys, "",
          "owner-only JSON containing revocable client key SHA-256 hashes");
  fs.text("listen", &f.listen, ":8081", "multiplexed public listen address");
  fs.text("public-host", &f.publicHost, "", "public relay host returned to clients");
  fs.unsignedInteger("public-port", &f.publicPort, 8081, "public NAT port returned to clients");
  fs.text("http-backend", &f.httpBackend, "", "optional existing HTTP service to preserve");
  fs.text("control-listen", &f.controlListen, "",
          "optional versioned control API listen address; use loopback behind TLS or configure certificates");
  fs.text("control-tls-certificate", &f.controlTLSCertificate, "", "optional PEM certificate for the control API");
  fs.text("control-tls-key", &f.controlTLSKey, "", "optional PEM private key for the control API");
  fs.text("control-trusted-proxies", &f.controlTrustedProxies, "",
          "private TLS reverse proxy CIDRs allowed to supply X-VeltHarrow-Client-IP");
  fs.text("service-info-config", &f.serviceInfoConfig, "",
          "optional owner-only JSON config for the signed /v2/service-info manifest");
  fs.text("service-info-stun-servers", &f.serviceInfoSTUNServers, "",
          "explicit registration discovery endpoints; overrides advertised STUN without changing the pinned "
          "identity");
  fs.boolean("pairing-rendezvous", &f.pairingRendezvous, false,
             "opt in to bounded first-pairing HTTPS rendezvous; requires direct control TLS and service-info "
             "identity");
  fs.text("relay-control-config", &f.relayControlConfig, "",
          "0600/0640 JSON file containing relay endpoints, limits, and TURN shared secret");
  fs.text("control-revocation-store", &f.controlRevocationStore, "",
          "optional owner-only durable revocation JSON path; required for production control service");
  fs.text("diagnostic-log-directory", &f.diagnosticLogDirectory, "",
          "optional private ZellQuarry diagnostic directory; 29-day age and 60 MiB capacity limit");
  fs.text("zellquarry-management-backup-directory", &f.managementBackupDirectory, "",
          "optional private consistent management snapshots; daily with 29-day expiry; never contains the "
          "deletion journal");
  fs.text("account-deletion-journal", &f.accountDeletionJournal, "",
          "optional owner-only append-only deletion journal path; required for production control service and "
          "backed up independently");
  fs.text("commercial-session-store", &f.commercialSessionStore, "",
          "optional owner-only durable central relay reservation/session store");
  fs.text("control-primary-lock", &f.controlPrimaryLock, "",
          "optional owner-only exclusive-writer lock; required for JSON-backed commercial control service");
  fs.text("turn-listen", &f.turnListen, "", "optional UDP TURN/STUN listen address, for example :3478");
  fs.text("turn-public-ip", &f.turnPublicIP, "", "public IPv4 address advertised by the TURN relay");
  fs.text("turn-realm", &f.turnRealm, defaultTURNRealm, "TURN authentication realm");
  fs.unsignedInteger("turn-relay-port-min", &f.turnRelayPortMin, 50000, "minimum UDP media port allocated by TURN");
  fs.unsignedInteger("turn-relay-port-max", &f.turnRelayPortMax, 54999, "maximum UDP media port allocated by TURN");
  fs.boolean("turn-allow-private-peers", &f.turnAllowPrivatePeers, false,
             "development only: allow TURN permissions to private peers");
  fs.boolean("turn-require-local-control-allocation", &f.turnRequireLocalControlAllocation, true,
             "require the allocation to exist in this process; disable only on a data-plane-only node sharing the "
             "signed TURN REST secret");
  fs.text("tcp-relay-listen", &f.tcpRelayListen, "",
          "optional opaque end-to-end TLS relay listen address, for example :443");
  fs.boolean("tcp-require-local-control-allocation", &f.tcpRequireLocalControlAllocation, true,
             "require the TCP relay allocation to exist in this process; disable only on a data-plane-only node "
             "sharing the signed access-token secret");
  fs.text("relay-region", &f.relayRegion, "", "stable region identifier used for routing and cost attribution");
  fs.unsigned64("relay-node-forwarded-budget-bytes", &f.relayNodeForwardedBudgetBytes, 0,
                "optional process-lifetime forwarded-byte budget; existing sessions continue, new allocations stop "
                "at the limit");
  fs.unsignedInteger("relay-budget-warning-percent", &f.relayBudgetWarningPercent, 80,
                     "budget warning threshold from 1 through 100");
  fs.text("metrics-listen", &f.metricsListen, "", "optional loopback-only aggregate relay metrics address");
  fs.text("registration-inventory", &f.registrationInventory, "",
          "registration-only private device-count inventory path");
  fs.text("zellquarry-management-db", &f.managementDB, "", "opt-in registration customer and support database");
  fs.text("zellquarry-admin-secret", &f.adminSecret, "", "private file containing the management login credential");
  fs.text("zellquarry-edge-probes", &f.edgeProbes, "",
          "optional private JSON list of overseas entry points the admin console monitors");
  fs.boolean("zellquarry-record-releases", &f.recordReleases, false,
             "production only: record this server build and new published Mac builds in the admin release history");
  fs.text("registration-stun-listen", &f.registrationSTUNListen, "",
          "registration-only comma-separated UDP Binding listeners");
  fs.text("usage-ledger-store", &f.usageLedgerStore, "", "optional owner-only durable privacy-minimal usage JSONL path");
  fs.unsignedInteger("usage-retention-days", &f.usageRetentionDays, 120,
                     "usage ledger retention from 30 through 400 days");
  fs.number("usage-egress-rmb-per-gb", &f.usageEgressRMBPerGB, 0,
            "monthly report input: effective relay egress RMB per decimal GB");
  fs.text("usage-regional-egress-rmb-per-gb", &f.usageRegionalEgressRMBPerGB, "",
          "monthly report scenarios: comma-separated region=RMB-per-decimal-GB");
  fs.number("usage-fixed-monthly-infrastructure-rmb", &f.usageFixedMonthlyInfrastructureRMB, 0,
            "monthly report input: allocated fixed relay infrastructure RMB");
  fs.number("usage-net-revenue-rmb-per-paid-user", &f.usageNetRevenueRMBPerPaidUser, 0,
            "monthly report input: net subscription revenue RMB per paid user");
  fs.unsigned64("usage-paid-users", &f.usagePaidUsers, 0, "monthly report input: paid users for the reported period");
  fs.boolean("usage-all-measured-accounts-paid", &f.usageAllMeasuredAccountsPaid, false,
             "explicitly assert every measured account is paid before evaluating 15/35 percent cost gates");
  fs.text("relay-event-control-url", &f.relayEventControlURL, "",
          "control-node HTTPS origin used by a data-plane-only node for session leases and usage aggregation");
  fs.text("relay-internal-secret-base64", &f.relayInternalSecretBase64,
          platform::secretEnvironmentDefault(relayInternalSecretEnvironment),
          "base64 HMAC secret shared only by control and authenticated relay nodes; production supplies it through "
          "the owner-only service environment, never argv",
          platform::flagOptions{.hideDefault = true});
  fs.text("relay-node-id", &f.relayNodeID, "",
          "stable non-sensitive node identifier for distributed session leases and usage aggregation");
  fs.unsignedInteger("relay-node-maximum-sessions", &f.relayNodeMaximumSessions, 0,
                     "explicit maximum concurrent sessions reported for health-aware relay routing");
  fs.boolean("require-relay-node-health", &f.requireRelayNodeHealth, false,
             "fail new relay allocation closed unless an authenticated node health lease is current");
}

// Returns an owned copy so a blank-looking value such as "  " counts as empty; several optional
// features are keyed on the trimmed flag.
std::string trim(std::string_view s) { return std::string(service::trimSpace(s)); }

// The control store as the health and readiness routes read it.
class storeStatus final : public service::controlStoreStatus {
 public:
  // Holds a reference, so the store must outlive this object; both stay alive until the process
  // exits, because main never returns.
  explicit storeStatus(const control::controlStore& store) : store_(store) {}
  std::string_view serviceRole() const override { return service::serviceRoleName(store_.settings().role); }
  bool primaryFenced() const override { return store_.settings().primaryFenced; }

 private:
  const control::controlStore& store_;
};

// One STUN responder task: its result, the empty one included, is posted.
asio::awaitable<void> serveSTUNTask(std::stop_token ctx, asio::ip::udp::socket socket,
                                    entry::serviceErrors& errors) {
  // The empty result of a normal end is posted too, so a responder that stops by itself ends the
  // wait in main just as an error would, but leaves the run error empty.
  errors.post(co_await registration::serveRegistrationSTUN(ctx, std::move(socket)));
}

}  // namespace

// Builds everything in a fixed order, because later steps take pointers or references to earlier
// objects and each listener must find its handlers ready. Any start-up failure calls
// `entry::fatal`, which exits without running closing steps or destructors. Main never returns;
// both outcomes end through `exitNow`.
int main(int argc, char** argv) {
  // Raised before any socket or file is opened, so every later descriptor counts against the
  // higher limit.
  entry::raiseOpenFileLimit();

  // Process-wide patterns, compiled once before anything reads a flag.
  management::compileManagementPatterns();

  relayFlags f;
  platform::flagSet fs("relay");
  registerFlags(fs, f);
  fs.parseOrExit(argc, argv);

  // 1. Role.
  if (auto err = service::validateServiceRole({.role = f.serviceRole,
                                               .controlListen = f.controlListen,
                                               .serviceInfoConfig = f.serviceInfoConfig,
                                               .relayControlConfig = f.relayControlConfig,
                                               .pairingRendezvous = f.pairingRendezvous,
                                               .turnListen = f.turnListen,
                                               .tcpRelayListen = f.tcpRelayListen,
                                               .relayAccessKeys = f.relayAccessKeys}))
    entry::fatal(err.text());
  // Dereferenced without a check: it relies on `parseServiceRole` accepting every role that
  // `validateServiceRole` let through.
  const service::serviceRole role = *service::parseServiceRole(f.serviceRole);
  const bool registration = role == service::serviceRole::registration;

  // 2. An independent relay reads its access key file now, and on every check later.
  if (role == service::serviceRole::relay) {
    if (!service::readRelayAccessKeys(f.relayAccessKeys)) entry::fatal("invalid relay access key configuration");
  }

  // 3. The pairing rendezvous needs the direct control TLS listener and the identity.
  if (auto err = registration::validatePairingRendezvousConfiguration(
          f.pairingRendezvous, f.controlListen, f.controlTLSCertificate, f.controlTLSKey, f.serviceInfoConfig))
    entry::fatal(err.text());
  // 4. Public address of every role but "registration".
  if (!registration && (f.publicHost.empty() || f.publicPort < 1 || f.publicPort > 65535))
    entry::fatal("valid public-host and public-port are required");

  // 5. Effective node ID.
  std::string nodeID = trim(f.relayNodeID);
  // A blank node ID falls back to the region, both trimmed: with relay-node-id empty and
  // relay-region " east-1 ", nodeID becomes "east-1". It may still be empty; each step that needs
  // it checks `validRelayNodeID`.
  if (nodeID.empty()) nodeID = trim(f.relayRegion);

  // Steps are added as resources come up and run, in reverse, only at the orderly end; a fatal
  // exit or a run error skips them.
  entry::closingSteps closing;

  // 6. Primary lock.
  std::unique_ptr<control::controlPrimaryLock> primaryLock;
  // The fence is taken only by a control service with a lock path; it needs a valid node ID and is
  // stamped with the current time.
  if (!f.controlListen.empty() && !trim(f.controlPrimaryLock).empty()) {
    if (!platform::validRelayNodeID(nodeID))
      entry::fatal("relay-node-id or relay-region is required for the control primary fence");
    auto lock = control::acquireControlPrimaryLock(f.controlPrimaryLock, nodeID, clock::now());
    if (!lock) entry::fatal(lock.error().text());
    primaryLock = std::move(*lock);
    // When present this is the first step added, so it runs last and the fence is released after
    // every other closing step. Capturing by reference holds because main never returns.
    closing.add([&primaryLock] { primaryLock->close(); });
    platform::logf("control primary fence acquired node={}", nodeID);
  }

  // 7. The legacy relay server, in every role (only "combined" serves it).
  relayplane::legacyRelayOptions legacyOptions;
  legacyOptions.publicHost = f.publicHost;
  // For every role but registration, step 4 has bounded the port to 1..65535, so the cast keeps
  // the value.
  legacyOptions.publicPort = static_cast<std::uint16_t>(f.publicPort);
  legacyOptions.httpBackend = f.httpBackend;
  // Wall time as milliseconds since the system clock's epoch, read again on each call.
  legacyOptions.wallMilliseconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count());
  };
  // Built in every role, because the shutdown sequence closes it and waits on its connections
  // unconditionally.
  relayplane::relayServer legacyRelay(std::move(legacyOptions));

  // 8. Shared context: the io_context and its pool, and the signals that end it.
  asio::io_context io;
  // Keeps the pool's `io.run()` calls from returning while the context has no work; it is reset
  // only at the orderly end.
  auto work = asio::make_work_guard(io);
  // Capacity 4: main reads only the first value, and any value arriving while four are queued is
  // dropped.
  entry::serviceErrors errors(4);  // 9.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::atomic<bool> signalled{false};
  // Each delivered signal sets `signalled`, wakes the wait and re-arms, so a later SIGINT or
  // SIGTERM is caught here again. Cancelling the set completes the pending wait with an error
  // code, which returns without re-arming and ends the loop.
  std::function<void()> armSignals = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      signalled = true;
      errors.interrupt();
      armSignals();  // later signals are absorbed until delivery stops
    });
  };
  armSignals();
  // The shared context of the background runners; it ends when signal
  // delivery stops.
  std::stop_source sharedContext;
  std::vector<std::thread> pool;
  // At least two threads: with one usable CPU the pool still gets 2, with eight it gets 8; the
  // connection threads use the same count.
  const unsigned threads = std::max(2u, platform::usableCPUs());
  // Each thread references `io`; on the orderly end they are joined before the final exit.
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  // Control connections each stay on one thread of their own context.
  platform::contextThreads connectionThreads(threads);
  // This step runs just before the fence's release, when there is one: it ends signal handling and
  // stops the shared context, a request that has no further effect when step 37 already made it.
  closing.add([&] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
    sharedContext.request_stop();
  });
  // Lets each maintenance runner report its failures into the same queue that main waits on.
  auto postError = [&errors](platform::error e) { errors.post(std::move(e)); };
  // Background coroutines on the shared pool that end with the shared
  // context (the usage forwarder, the node health reporter, the STUN responders).
  platform::taskGroup backgroundTasks;

  // 10. Snapshots are of the management database only.
  if (!f.managementBackupDirectory.empty() && f.managementDB.empty())
    entry::fatal("management backups require the management database");

  // 11. The private diagnostic log takes every later line, fatal ones included.
  std::unique_ptr<service::privacyMaintenanceRunner> diagnosticPruning;
  if (!f.diagnosticLogDirectory.empty()) {
    auto log = management::newPrivateDiagnosticLog(f.diagnosticLogDirectory, [] { return clock::now(); });
    if (!log) entry::fatal(log.error().text());
    // Shared by the close step, the log sink and the pruning callback, so the log stays alive
    // while any of them holds it.
    std::shared_ptr<management::privateDiagnosticLog> diagnostic = *log;
    closing.add([diagnostic] { diagnostic->close(); });
    platform::setLogSink(diagnostic);
    // Added after the close step, so at the end the standard-error sink is restored before the
    // diagnostic log closes, and the pruning stop added below runs before both.
    closing.add([] { platform::restoreStandardErrorLog(); });
    auto runner = service::startPrivacyMaintenance(sharedContext.get_token(), postError,
                                                   [diagnostic](std::stop_token) { return diagnostic->prune(); });
    if (!runner) entry::fatal(runner.error().text());
    diagnosticPruning = std::move(*runner);
    closing.add([&diagnosticPruning] { diagnosticPruning->stop(); });
  }

  // 12. Control store, with its revocation store and account-deletion journal when configured.
  control::controlStoreSettings storeSettings;
  storeSettings.role = role;
  // True only when step 6 acquired the fence.
  storeSettings.primaryFenced = primaryLock != nullptr;
  storeSettings.relayAccessKeyPath = f.relayAccessKeys;
  auto builtStore = control::newPersistentControlStoreWithDeletionJournal(f.controlRevocationStore,
                                                                          f.accountDeletionJournal, storeSettings);
  if (!builtStore) entry::fatal(builtStore.error().text());
  // A reference into `builtStore`, which stays in scope for the rest of main.
  control::controlStore& store = **builtStore;

  // 13. The management database: customers, devices, pairings, connections and tickets.
  std::shared_ptr<management::managementStore> managementDB;
  std::unique_ptr<service::privacyMaintenanceRunner> managementRunner;
  // Either setting alone enters this block, so half a management configuration is fatal rather
  // than ignored. All five conditions must hold, including the primary fence of step 6 and a TLS
  // certificate.
  if (!f.managementDB.empty() || !f.adminSecret.empty()) {
    if (!registration || !primaryLock || f.managementDB.empty() || f.adminSecret.empty() ||
        f.controlTLSCertificate.empty())
      entry::fatal("ZellQuarry management requires registration role, database, admin credential and HTTPS");
    auto opened = management::openManagementStore(f.managementDB);
    if (!opened) entry::fatal(opened.error().text());
    managementDB = std::move(*opened);
    // From here the store notifies the database as observer and as deletion target; both are set
    // before any listener starts.
    store.setManagementObserver(managementDB);
    store.setManagementDeletion(managementDB);
    // Added before the runner's stop, so at the end the runner stops before the database it uses
    // is closed.
    closing.add([&managementDB] { managementDB->close(); });
    // Start-up work under the signal context alone: no deadline of its own.
    const management::managementContext startup{management::contextClock::now() + std::chrono::hours(24 * 365),
                                                sharedContext.get_token()};
    // A deadline a year away leaves the signal context as the practical bound. Accounts the store
    // already deleted are reconciled into the database before it serves anything.
    if (auto err = managementDB->reconcileDeletedAccounts(startup, store.deletedAccountKeySnapshot()))
      entry::fatal(err.text());
    auto runner = service::startPrivacyMaintenance(
        sharedContext.get_token(), postError, [db = managementDB, dir = f.managementBackupDirectory](std::stop_token stop) {
          // Each console job gets its own deadline, now plus `consoleJobLimit`, and the runner's
          // stop token.
          const management::managementContext job{management::contextClock::now() + management::consoleJobLimit,
                                                  stop};
          // The backup directory may be empty; step 10 has refused a backup directory without this
          // database.
          return management::runConsoleJob(*db, job, dir, [] { return clock::now(); });
        });
    if (!runner) entry::fatal(runner.error().text());
    managementRunner = std::move(*runner);
    closing.add([&managementRunner] { managementRunner->stop(); });
  }

  // 14. The registration inventory, after the stores whose deleted accounts
  // it must honour; its task flushes once more when the shared context ends.
  std::shared_ptr<registration::registrationInventory> inventory;
  // A plain thread, joined only on the orderly end; a run error exits without joining it.
  std::thread inventoryTask;
  if (!trim(f.registrationInventory).empty()) {
    if (!registration) entry::fatal("device registration inventory is forbidden on a relay");
    // Seeded with the store's deleted account keys, so it starts from the accounts already
    // deleted.
    auto built = registration::newRegistrationInventory(f.registrationInventory, store.deletedAccountKeySnapshot());
    if (!built) entry::fatal(built.error().text());
    inventory = std::move(*built);
    store.setDeviceObserver(inventory);
    store.setRegistrationDeletion(inventory);
    // The thread holds its own shared_ptr to the inventory and posts `run`'s result, the empty one
    // included.
    inventoryTask =
        std::thread([inventory, &errors, ctx = sharedContext.get_token()] { errors.post(inventory->run(ctx)); });
  }

  // 15.-16. Ranges checked whether or not their features are configured.
  if (f.relayBudgetWarningPercent < 1 || f.relayBudgetWarningPercent > 100)
    entry::fatal("relay-budget-warning-percent must be between 1 and 100");
  if (f.usageRetentionDays < 30 || f.usageRetentionDays > 400)
    entry::fatal("usage-retention-days must be between 30 and 400");

  // 17. Regional egress prices, parsed before the ledger is built.
  auto regionalEgressRates = usage::parseRegionalEgressRates(f.usageRegionalEgressRMBPerGB);
  // Parsed here so a bad scenario list is fatal before the ledger exists; the parsed rates move
  // into `economics` at step 23.
  if (!regionalEgressRates) entry::fatal(regionalEgressRates.error().text());

  // 18. Usage ledger (none for a blank path) and its idle-expiry runner.
  auto builtLedger = usage::newUsageLedger(
      f.usageLedgerStore, std::chrono::hours(24) * f.usageRetentionDays, [] { return clock::now(); },
      [&store](const std::string& accountKey) { return store.accountKeyDeleted(accountKey); });
  // Retention is 24 h times the day count: 120 days gives 2880 hours. The deletion predicate asks
  // the store on each call.
  if (!builtLedger) entry::fatal(builtLedger.error().text());
  std::unique_ptr<usage::usageLedger> ledger = std::move(*builtLedger);
  std::unique_ptr<service::privacyMaintenanceRunner> idleUsageExpiry;
  // The idle-expiry runner exists only when a ledger was built.
  if (ledger) {
    auto started = service::startPrivacyMaintenance(
        sharedContext.get_token(), postError, [l = ledger.get()](std::stop_token) { return l->expireIdleUsage(); });
    if (!started) entry::fatal(started.error().text());
    idleUsageExpiry = std::move(*started);
    closing.add([&idleUsageExpiry] { idleUsageExpiry->stop(); });
  }

  // 19. The node-to-node authenticator (none for a blank secret).
  auto builtAuthenticator = relayplane::newRelayNodeAuthenticator(f.relayInternalSecretBase64);
  if (!builtAuthenticator) entry::fatal(builtAuthenticator.error().text());
  // May be null for a blank secret; step 28 treats that as fatal for a health-aware control
  // service.
  std::unique_ptr<relayplane::relayNodeAuthenticator> relayNodes = std::move(*builtAuthenticator);

  // 20. The relay node health registry, always: the relay-event route stores
  // node reports in it, health routing selects from it.
  auto health = std::make_shared<relayplane::relayNodeHealthRegistry>();

  // 21. The relay node client of a node that reports to a control node, in
  // any role. Installing it as the session coordinator and starting the usage
  // forwarder come with the relay usage registry.
  std::shared_ptr<relayplane::relayNodeClient> relayNodeClient;
  if (!trim(f.relayEventControlURL).empty()) {
    auto builtClient =
        relayplane::newRelayNodeClient(io.get_executor(), f.relayEventControlURL, f.relayInternalSecretBase64, nodeID);
    if (!builtClient) entry::fatal(builtClient.error().text());
    relayNodeClient = std::move(*builtClient);
  }

  // 22. Relay session registry, in every configuration: backed by its store
  // file when one is named, in memory only otherwise.
  auto builtSessions = relayplane::newPersistentCommercialSessionRegistry(
      f.commercialSessionStore, [] { return clock::now(); },
      [&store](std::string_view accountKey) { return store.accountKeyDeleted(accountKey); });
  if (!builtSessions) entry::fatal(builtSessions.error().text());
  // A reference into `builtSessions`, alive for the rest of main; the local coordinator and the
  // control handlers take it.
  relayplane::commercialSessionRegistry& sessions = **builtSessions;

  // 23. The economics inputs, checked now and kept for the metrics listener's
  // monthly report.
  const usage::relayEconomicsInputs economics{
      .egressRMBPerGB = f.usageEgressRMBPerGB,
      .relayRegion = trim(f.relayRegion),
      .regionalEgressRMBPerGB = std::move(*regionalEgressRates),
      .fixedMonthlyInfrastructureRMB = f.usageFixedMonthlyInfrastructureRMB,
      .netRevenueRMBPerPaidUser = f.usageNetRevenueRMBPerPaidUser,
      .paidUsers = f.usagePaidUsers,
      .allMeasuredAccountsArePaidUsers = f.usageAllMeasuredAccountsPaid,
  };
  // Checked even without a metrics listener, so bad report inputs stop the start.
  if (auto err = usage::validateRelayEconomicsInputs(economics)) entry::fatal(err.text());

  // 24. Without a usage ledger nothing is metered durably.
  if (!ledger && !registration &&
      (!f.controlListen.empty() || !f.turnListen.empty() || !f.tcpRelayListen.empty()))
    platform::logLine("WARNING usage ledger is disabled; this configuration is development-only");

  // 25. The relay usage registry, in every role: account deletion reaches it
  // through the store. Its deletion stops, heartbeats and usage persistence
  // run on the shared pool, never on the deletion's own thread; they end
  // with the shared context.
  auto usageRegistry = relayplane::newRelayUsageRegistry(&store, trim(f.relayRegion), f.relayNodeForwardedBudgetBytes,
                                                         f.relayBudgetWarningPercent);
  // The executor is set before persistence starts, so the persistence work runs on the shared
  // pool.
  usageRegistry->setExecutor(io.get_executor());
  // Adapter over a possibly null ledger; the registry and the forwarder receive it only when a
  // ledger exists. It lives on main's stack, and persistence is awaited at shutdown step 9 before
  // main exits.
  usage::relayPlaneUsageLedger relayUsageLedger(ledger.get());
  usageRegistry->setUsageLedger(ledger ? &relayUsageLedger : nullptr);
  usageRegistry->startUsagePersistence();
  // When the shared context stops, at step 37 or in a closing step, the registry's background
  // tasks are told to stop on the thread that made the request; had it stopped already, the
  // callback would run at once here.
  std::stop_callback stopUsageTasks(sharedContext.get_token(),
                                    [registry = usageRegistry] { registry->stopBackgroundTasks(); });

  // 26. The usage registry's session coordinator: the relay node client of a
  // node that reports to a control node, which then also delivers its
  // ledger's relay records there; with data planes of its own and no client,
  // the local coordinator (attached below, once the store's request side
  // exists, still before any data plane starts), which needs a node ID.
  const bool dataPlane = !f.turnListen.empty() || !f.tcpRelayListen.empty();
  std::unique_ptr<relayplane::relayUsageForwarder> forwarder;
  // With a client, session coordination goes to the control node and the forwarder runs until
  // `backgroundTasks.cancel()`.
  if (relayNodeClient) {
    usageRegistry->setSessionCoordinator(relayNodeClient);
    forwarder = std::make_unique<relayplane::relayUsageForwarder>(ledger ? &relayUsageLedger : nullptr,
                                                                  relayNodeClient.get());
    backgroundTasks.spawn(io.get_executor(), forwarder->run());
  } else if (dataPlane && !platform::validRelayNodeID(nodeID)) {
    // Without a client, a data plane gets the local coordinator at step 32, which is keyed by
    // `nodeID`, so the ID is checked now.
    entry::fatal("relay-node-id or relay-region is required for commercial data planes");
  }

  // 27. Relay credential issuer.
  std::shared_ptr<relayplane::relayCredentialIssuer> issuer;
  // Registration never loads an issuer, so `issuer` stays null there and every consumer receives a
  // null pointer.
  if (!registration && (!f.controlListen.empty() || !f.turnListen.empty() || !f.tcpRelayListen.empty())) {
    auto loaded = relayplane::loadRelayCredentialIssuer(f.relayControlConfig);
    if (!loaded) entry::fatal(loaded.error().text());
    // An empty result is as fatal as a failed load for these configurations.
    if (!*loaded) entry::fatal("relay-control-config is required for control allocation or relay data planes");
    issuer = std::move(*loaded);
  }

  // 28. Health-aware routing: checks in this order, then the issuer selects
  // endpoints from the health registry.
  if (f.requireRelayNodeHealth) {
    if (registration) entry::fatal("relay-node health routing is not available on the registration service");
    if (!platform::validRelayNodeID(nodeID))
      entry::fatal("relay-node-id or relay-region is required for health-aware routing");
    // Only data planes report a session maximum and a budget, so only they need them in range.
    if (dataPlane && (f.relayNodeMaximumSessions < 1 || f.relayNodeMaximumSessions > 1000000))
      entry::fatal("relay-node-maximum-sessions must be between 1 and 1000000");
    if (dataPlane && f.relayNodeForwardedBudgetBytes == 0)
      entry::fatal("health-aware data planes require a positive relay-node-forwarded-budget-bytes");
    // A node with a control listener takes this branch even when it also runs data planes; only a
    // data-plane-only node needs the event URL.
    if (!f.controlListen.empty()) {
      if (!relayNodes) entry::fatal("health-aware control service requires relay-node authentication");
      if (auto err = relayplane::requireHealthyNodes(issuer.get(), health)) entry::fatal(err.text());
    } else if (dataPlane && !relayNodeClient) {
      entry::fatal("health-aware data-plane-only node requires relay-event-control-url");
    }
  }

  // 29. The legacy relay listener, bound now so a port in use stops the start.
  std::unique_ptr<platform::tcp::listener> legacyListener;
  // Bound synchronously before the wait, so a busy port is a start-up failure; serving then runs
  // detached and posts its result.
  if (role == service::serviceRole::combined) {
    auto bound = platform::tcp::listener::bind(io.get_executor(), f.listen);
    if (!bound) entry::fatal(bound.error().text());
    legacyListener = std::move(*bound);
    platform::logf("ZellQuarry legacy relay listening address={}", f.listen);
    // The raw listener pointer stays valid because `legacyListener` is kept until exit;
    // connections go to the per-connection executors.
    asio::co_spawn(
        io,
        [&legacyRelay, l = legacyListener.get(), ex = connectionThreads.executors(),
         &errors]() -> asio::awaitable<void> { errors.post(co_await relayplane::serveRelay(*l, legacyRelay, ex)); },
        asio::detached);
  }

  // 30. STUN Binding responders, bound now so a port in use stops the start.
  if (!trim(f.registrationSTUNListen).empty()) {
    std::vector<std::string> items;
    // Split on commas without trimming the items: ":3478,:3479" gives two items and passes the
    // count below, while a third item is fatal.
    for (auto part : std::views::split(std::string_view(f.registrationSTUNListen), ','))
      items.emplace_back(std::string_view(part.begin(), part.end()));
    if (!registration || items.size() > 2)
      entry::fatal("STUN discovery listeners require registration role and at most two fixed ports");
    for (const auto& item : items) {
      auto socket = registration::bindRegistrationSTUNSocket(io.get_executor(), item);
      if (!socket) entry::fatal(socket.error().text());
      // Each responder owns its socket, ends with the shared context and posts its result.
      backgroundTasks.spawn(io.get_executor(), serveSTUNTask(sharedContext.get_token(), std::move(*socket), errors));
    }
  }

  // 31. The control HTTP metrics, whether or not a metrics listener is
  // configured: both wrappers count into it and the listener renders it.
  const std::shared_ptr<usage::controlHTTPMetrics> controlMetrics = usage::newControlHTTPMetrics();

  // 32. Control listener.
  storeStatus status(store);
  // Built in every configuration, since the local coordinator below needs it even without a
  // control listener.
  service::controlStoreRequests requests(store, issuer.get());
  // 26 (continued). The local session coordinator of a node whose data
  // planes report to no control node.
  if (!relayNodeClient && dataPlane)
    usageRegistry->setSessionCoordinator(
        std::make_shared<relayplane::localRelaySessionCoordinator>(sessions, requests, nodeID));
  // Declared outside the block so they outlive it: the shutdown sequence and the closing steps use
  // them.
  std::unique_ptr<platform::http::server> controlServer;
  std::thread controlTask;
  std::shared_ptr<service::controlHTTPHandler> deletionWorkflow;
  std::shared_ptr<service::serviceAccountDeletionHTTP> accountDeletion;
  std::shared_ptr<registration::pairingRendezvousHTTP> pairingRendezvous;
  if (!f.controlListen.empty()) {
    // Transport settings are checked before any identity or handler is built.
    if (auto err = service::validateControlListenerSecurity(f.controlListen, f.controlTLSCertificate, f.controlTLSKey))
      entry::fatal(err.text());
    // An empty optional means no service identity; later layers then receive null signers.
    auto loadedIdentity = service::loadServiceInfoSigner(f.serviceInfoConfig);
    if (!loadedIdentity) entry::fatal(loadedIdentity.error().text());
    std::optional<service::serviceInfoSigner> identity = std::move(*loadedIdentity);
    if (auto err = service::configureAdvertisedSTUN(identity ? &*identity : nullptr, f.serviceRole,
                                                    f.serviceInfoSTUNServers))
      entry::fatal(err.text());
    std::shared_ptr<const service::serviceInfoSigner> signer;
    if (identity) {
      // Except in the combined role, the signed manifest must name the configured role exactly.
      if (role != service::serviceRole::combined && identity->role != f.serviceRole)
        entry::fatal("signed service manifest role does not match the configured service role");
      store.setServiceID(identity->serviceID);
      signer = std::make_shared<const service::serviceInfoSigner>(std::move(*identity));
    }

    service::controlHTTPServices services;
    services.store = &status;
    services.issuer = issuer.get();
    services.usageLedger = ledger.get();
    services.commercialSessions = &sessions;
    // Sessions count as durable only when a store file backs them.
    services.commercialSessionsDurable = !sessions.path().empty();
    services.relayHealth = health.get();
    services.relayNodes = relayNodes.get();
    services.requests = &requests;
    // Rollout settings are passed only when an issuer exists and carries them.
    if (issuer && issuer->clientRollout()) services.clientRollout = &*issuer->clientRollout();
    // The chain is built inside out: each later wrap becomes the outer layer. A request therefore
    // passes the trusted-proxy front, the management console, account deletion, the pairing
    // rendezvous and the service-info layer, in that order, before these core handlers.
    platform::http::handler chain = service::newControlHTTPHandlerWithOperationalMetrics(
        services, usage::controlHTTPMetricsLayer(controlMetrics.get()));
    if (signer) chain = service::withServiceInfo(std::move(chain), signer, [] { return clock::now(); });
    // 32.5.3. The pairing rendezvous, inside the account-deletion layer and
    // outside the service-info layer; the deletion endpoint asks it for readiness.
    if (f.pairingRendezvous) {
      auto built = registration::newPairingRendezvousHTTP(signer.get(), io.get_executor());
      // Step 3 validated the flags, yet a missing or unusable signer still stops the start here.
      if (!built) entry::fatal("pairing-rendezvous requires a valid service identity");
      pairingRendezvous = std::move(*built);
      chain = pairingRendezvous->handler(std::move(chain));
    }
    // 32.5.4. The account-deletion endpoint, on a reduced handler that holds
    // only what the deletion workflow reaches. Its close runs first at exit.
    if (role != service::serviceRole::combined) {
      // Only requests, the ledger and the sessions are given, so the deletion workflow reaches
      // nothing else.
      service::controlHTTPServices workflowServices;
      workflowServices.requests = &requests;
      workflowServices.usageLedger = services.usageLedger;
      workflowServices.commercialSessions = services.commercialSessions;
      deletionWorkflow = std::make_shared<service::controlHTTPHandler>(workflowServices);
      auto endpoint = service::newServiceAccountDeletionHTTP(&store, deletionWorkflow, signer.get(),
                                                               pairingRendezvous.get());
      if (!endpoint) entry::fatal(endpoint.error().text());
      accountDeletion = std::move(*endpoint);
      closing.add([&accountDeletion] { accountDeletion->close(); });
      // Set before `handler` wraps the chain, so deletion requests count into the same metrics
      // object as the core handlers.
      accountDeletion->metrics = usage::controlHTTPMetricsLayer(controlMetrics.get());
      chain = accountDeletion->handler(std::move(chain));
    }
    // 32.5.5. The management console's front, just inside the trusted-proxy
    // front and outside every other layer.
    if (managementDB) {
      auto console = management::newManagementHTTP(managementDB, &store, f.adminSecret);
      if (!console) entry::fatal(console.error().text());
      // Edge probes need both the probe list and a signer, whose control URL the monitor receives;
      // each probe is built on the shared io_context.
      if (!f.edgeProbes.empty() && signer) {
        auto edges = management::newEdgeProbeMonitor(f.edgeProbes, signer->controlURL, [&io](const std::string& host) {
          return management::newEdgeHTTPProbe(io.get_executor(), host, "");
        });
        (*console)->edges = edges;
        // The coroutine lambda is invoked at once and takes the monitor and token as parameters,
        // because a coroutine copies its parameters into its frame while the temporary lambda's
        // captures would be destroyed before the coroutine resumes.
        backgroundTasks.spawn(io.get_executor(), [](auto monitor, std::stop_token stop) -> asio::awaitable<void> {
          co_await monitor->run(stop);
        }(edges, sharedContext.get_token()));
      }
      // Release recording needs the flag and a signer; it shares the console's worker and stops
      // with the shared context.
      if (f.recordReleases && signer) {
        management::releaseRecorderSettings recorder;
        recorder.store = managementDB;
        recorder.worker = &(*console)->worker();
        recorder.controlURL = signer->controlURL;
        recorder.revision = std::string(service::buildRevision());
        recorder.stop = sharedContext.get_token();
        backgroundTasks.spawn(io.get_executor(), management::runReleaseRecorder(std::move(recorder)));
      }
      chain = (*console)->handler(std::move(chain));
    }
    // Outermost layer: an invalid trusted-proxy list is fatal, and an empty one refuses any
    // request carrying the client-IP header.
    auto front = control::controlTrustedProxyHandler(std::move(chain), f.controlTrustedProxies);
    if (!front) entry::fatal(front.error().text());

    std::optional<service::controlTLSFiles> tls;
    // TLS is set up only when a certificate is named; its key comes from the paired flag.
    if (!f.controlTLSCertificate.empty()) tls = service::controlTLSFiles{f.controlTLSCertificate, f.controlTLSKey};
    auto server = service::newControlHTTPServer(io.get_executor(), f.controlListen, std::move(*front), tls,
                                                connectionThreads.executors());
    if (!server) entry::fatal(server.error().text());
    controlServer = std::move(*server);

    platform::http::server* s = controlServer.get();
    // `s` stays valid because `controlServer` is kept until exit; the serve result is posted.
    asio::co_spawn(io, [s, &errors]() -> asio::awaitable<void> { errors.post(co_await s->serve()); },
                   asio::detached);
    platform::logf("ZellQuarry control API listening address={} relay_allocation={}", f.controlListen,
                   issuer ? "true" : "false");
  }

  // 33. The TURN data plane.
  std::unique_ptr<relayplane::turnDataPlane> turnPlane;
  if (!f.turnListen.empty()) {
    if (trim(f.relayRegion).empty()) entry::fatal("relay-region is required when TURN is enabled");
    // With local allocation not required, the registry also accepts allocations built from the
    // issuer's limits.
    if (!f.turnRequireLocalControlAllocation) usageRegistry->enableStatelessAllocations(issuer->limits());
    auto publicIP = relayplane::parseTURNPublicIP(f.turnPublicIP);
    if (!publicIP) entry::fatal(publicIP.error().text());
    // Requires 1 <= min <= max <= 65535: the defaults 50000..54999 give 5000 ports, while a
    // minimum of 0 or a maximum below the minimum is fatal.
    if (f.turnRelayPortMin < 1 || f.turnRelayPortMax > 65535 || f.turnRelayPortMax < f.turnRelayPortMin)
      entry::fatal("valid TURN relay port range is required");
    auto started = relayplane::startTURNDataPlane(
        io, {.listen = f.turnListen, .publicIP = *publicIP, .realm = f.turnRealm,
             .relayPortMinimum = f.turnRelayPortMin, .relayPortMaximum = f.turnRelayPortMax, .issuer = issuer,
             .store = &store, .usage = usageRegistry,
             .requireLocalControlAllocation = f.turnRequireLocalControlAllocation,
             .allowPrivatePeers = f.turnAllowPrivatePeers});
    if (!started) entry::fatal(started.error().text());
    turnPlane = std::move(*started);
    platform::logf("ZellQuarry TURN data plane listening address={} realm={}", turnPlane->address(), f.turnRealm);
  }

  // 34. The TCP-TLS data plane.
  std::shared_ptr<relayplane::tcpTLSDataPlane> tcpPlane;
  if (!f.tcpRelayListen.empty()) {
    if (trim(f.relayRegion).empty()) entry::fatal("relay-region is required when TCP TLS relay is enabled");
    if (!f.tcpRequireLocalControlAllocation) usageRegistry->enableStatelessAllocations(issuer->limits());
    auto started = relayplane::startTCPTLSDataPlane(io.get_executor(), f.tcpRelayListen, issuer.get(), &store,
                                                    usageRegistry, f.tcpRequireLocalControlAllocation,
                                                    {.executors = connectionThreads.executors()});
    if (!started) entry::fatal(started.error().text());
    tcpPlane = std::move(*started);
    // The coroutine copies the shared_ptr, keeping the plane alive while it serves; the result is
    // posted.
    asio::co_spawn(io, [p = tcpPlane, &errors]() -> asio::awaitable<void> { errors.post(co_await p->serve()); },
                   asio::detached);
    platform::logf("ZellQuarry TCP TLS data plane listening address={}", tcpPlane->address());
  }

  // 35. The node's own health reports, once a data plane runs: to the
  // control node through the node client, else into this process's registry.
  if (f.requireRelayNodeHealth && dataPlane) {
    relayplane::relayNodeHealthReporterSettings reporter;
    reporter.client = relayNodeClient.get();
    // Exactly one destination is set: the control node's client when one exists, otherwise this
    // process's health registry.
    reporter.local = relayNodeClient ? nullptr : health.get();
    reporter.nodeID = nodeID;
    reporter.usage = usageRegistry.get();
    // The range check of step 28 keeps the value within 32 bits.
    reporter.maximumSessions = static_cast<std::uint32_t>(f.relayNodeMaximumSessions);
    reporter.udpAvailable = !f.turnListen.empty();
    reporter.tcpAvailable = !f.tcpRelayListen.empty();
    backgroundTasks.spawn(io.get_executor(), relayplane::runRelayNodeHealthReporter(std::move(reporter)));
  }

  // 36. The loopback metrics listener, after every other listener. It binds
  // in its task, so a port in use is a posted error that ends the service.
  std::unique_ptr<usage::relayMetricsServer> metricsServer;
  // Binding happens inside `serve`, so a busy port is posted and ends the service through the wait
  // below instead of failing the start.
  if (!trim(f.metricsListen).empty()) {
    // Absent features appear as null sources.
    usage::relayOperationalSources sources{
        .registration = inventory.get(),
        .control = controlMetrics.get(),
        .health = health.get(),
        .issuer = issuer.get(),
        .turn = turnPlane ? &turnPlane->metrics() : nullptr,
        .tcp = tcpPlane.get(),
        .economicsCache = nullptr,
    };
    auto built = usage::newRelayMetricsServer(io.get_executor(), trim(f.metricsListen), usageRegistry.get(),
                                              ledger.get(), economics, sources);
    if (!built) entry::fatal(built.error().text());
    metricsServer = std::move(*built);
    usage::relayMetricsServer* m = metricsServer.get();
    asio::co_spawn(io, [m, &errors]() -> asio::awaitable<void> { errors.post(co_await m->serve()); },
                   asio::detached);
    platform::logf("ZellQuarry aggregate relay metrics listening address={}", f.metricsListen);
  }

  // 37. Wait for the first posted value or a signal.
  platform::error runError;
  // Returns the first posted value, or nothing on a signal. A posted empty result, such as a
  // responder ending normally, also ends the wait but leaves `runError` empty, so the stop is
  // orderly.
  if (auto posted = errors.waitFirst()) {
    runError = *posted;
    // A posted value stops signal delivery at once.
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
  }

  // Stops everything tied to the shared context: the maintenance runners, the inventory thread
  // and, through the callback of step 25, the registry's background tasks.
  sharedContext.request_stop();
  // The forwarder, the reporter and the STUN responders end with the shared context.
  backgroundTasks.cancel();

  // Shutdown sequence.
  if (legacyListener) legacyListener->close();                               // 1.
  // The listener closed first, so no new connection arrives while the relay closes.
  legacyRelay.close();                                                       // 2.
  // The 5 s grace is counted from here on the steady clock, so steps 3 to 7 spend part of it: if
  // they take 4 s, step 8 waits at most about 1 s more.
  const auto legacyGraceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (pairingRendezvous) pairingRendezvous->Close();                          // 3.
  if (controlServer) controlServer->shutdownBlocking(service::controlShutdownGrace);  // 4.
  if (turnPlane) turnPlane->close();                                          // 5.
  if (tcpPlane) (void)tcpPlane->close();                                     // 6.
  if (metricsServer) metricsServer->shutdownBlocking(std::chrono::seconds(5));           // 7.
  // 8. Connections still held at the end of the grace are closed, so a long
  // splice or a stalled peer cannot keep the process from exiting.
  legacyRelay.waitConnectionTasks(legacyGraceEnd);
  // Persistence must have ended before the flush, so the two never run together.
  usageRegistry->waitUsagePersistenceEnded();  // 9.
  // A non-empty result means events stayed unpersisted: the count is logged, and it becomes the
  // run error unless one is already set.
  if (auto unpersisted = usageRegistry->flushPendingUsageAtShutdown()) {  // 10.
    platform::logf("relay stopped with unpersisted usage events={}", usageRegistry->pendingWrites());
    if (!runError) runError = unpersisted;
  }

  // An error exit skips the inventory join, the closing steps and the pool join; `exitNow` flushes
  // stdio and ends the process.
  if (runError) {
    platform::logLine("ZellQuarry service stopped unexpectedly");
    entry::exitNow(1);
  }
  // The inventory's last flush keeps the last minute's migrations.
  if (inventoryTask.joinable()) inventoryTask.join();
  // Runs in reverse registration order: the account-deletion close first, the primary fence
  // release last.
  closing.runAll();
  connectionThreads.stop();
  // With the guard gone and `io` stopped, each pool thread's `run` returns, so the joins complete.
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  // Ends with `_exit`, so the destructors of main's locals, the stop callback included, never run.
  entry::exitNow(0);
}
