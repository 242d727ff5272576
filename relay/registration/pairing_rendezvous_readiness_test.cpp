// Slot admission, maintenance and the account-deletion readiness predicate,
// with a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>

#include "relay/platform/http/http_test_support.hpp"
#include "relay/registration/pairing_rendezvous.hpp"
#include "relay/registration/pairing_rendezvous_store_test_support.hpp"
#include "relay/registration/pairing_rendezvous_test_support.hpp"
#include "relay/service/control_http_pipeline_test_support.hpp"

namespace registration {
namespace {

using namespace registration::testing;

// The milliseconds sit behind a shared pointer, so the function handed to the front reads whatever
// value the test stores later.
struct drivenClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(testNow);
  pairingRendezvousHTTP::clockFunction function() const {
    return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
};

std::chrono::system_clock::time_point at(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// A zero tombstone stands for a record with no tombstone time, which the front never reports
// ready.
control::accountDeletionRecord tombstoneAt(std::int64_t ms) {
  control::accountDeletionRecord r;
  r.receiptID = std::string(64, 'b');
  r.tombstoneAtMilliseconds = static_cast<std::uint64_t>(ms);
  return r;
}

class RendezvousFrontState : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = testIdentity(8443);
    auto made = newPairingRendezvousHTTP(&identity, pool.executor(), clock.function());
    ASSERT_TRUE(made);
    front = std::move(*made);
  }
  void TearDown() override {
    // Every held slot is released first, since Close blocks until each request holding a slot has
    // returned.
    for (auto& s : held) front->release(s);
    front->Close();
  }
  // A failed acquisition returns nullptr and is not kept; a successful one goes into held so that
  // TearDown releases it.
  slotRef take(const std::string& peer, std::int64_t now) {
    auto s = front->acquire(peer, now);
    EXPECT_TRUE(s) << peer << " at " << now;
    if (!s) return nullptr;
    held.push_back(*s);
    return *s;
  }
  platform::http::testing::ioPool pool{1};
  drivenClock clock;
  service::serviceInfoSigner identity;
  std::shared_ptr<pairingRendezvousHTTP> front;
  std::vector<slotRef> held;
};

TEST(RendezvousConstruction, ChecksTheIdentityAndKeepsThePortInTheAuthority) {
  platform::http::testing::ioPool pool{1};
  auto good = testIdentity(8443);
  auto front = newPairingRendezvousHTTP(&good, pool.executor());
  ASSERT_TRUE(front);
  // A non-default port stays in the authority; port 443 is dropped, as the last identity below
  // shows.
  EXPECT_EQ((*front)->authority(), "localhost:8443");
  EXPECT_EQ((*front)->serviceID(), good.serviceID);
  (*front)->Close();
  struct row {
    const char* name;
    std::function<void(service::serviceInfoSigner&)> change;
  };
  const row rows[] = {
      {"service ID of another key", [](auto& s) { s.serviceID = std::string(64, 'a'); }},
      {"public key not the private key's", [](auto& s) { s.publicKey[0] ^= 1; }},
      {"private key halves disagree", [](auto& s) { s.privateKey[40] ^= 1; }},
      {"short private key", [](auto& s) { s.privateKey.resize(32); }},
      {"control URL of another path", [](auto& s) { s.controlURL = "https://localhost:8443/v2/other"; }},
      {"plain http", [](auto& s) { s.controlURL = "http://localhost:8443/v2/control"; }},
  };
  // Each row spoils one field of an otherwise valid identity, and construction must refuse it.
  for (const auto& r : rows) {
    auto bad = testIdentity(8443);
    r.change(bad);
    EXPECT_FALSE(newPairingRendezvousHTTP(&bad, pool.executor())) << r.name;
  }
  EXPECT_FALSE(newPairingRendezvousHTTP(nullptr, pool.executor()));
  auto defaultPort = testIdentity(443);
  auto plain = newPairingRendezvousHTTP(&defaultPort, pool.executor());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->authority(), "localhost");
  (*plain)->Close();
}

TEST_F(RendezvousFrontState, SlotBoundsPerPeerAndInAll) {
  // Four handshakes per peer; with them admitted, eight slots per peer.
  std::vector<slotRef> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(take("192.0.2.1", testNow));
  EXPECT_FALSE(front->acquire("192.0.2.1", testNow)) << "a fifth in its first exchange";
  // Admitting the four frees their handshake places, but they still count toward the peer's eight
  // slots.
  for (auto& s : mine) front->admitted(s);
  EXPECT_EQ(front->handshakeCount(), 0u);
  for (int i = 0; i < 4; ++i) take("192.0.2.1", testNow);
  // Only the last of the four new slots is admitted, leaving three handshakes and eight slots.
  front->admitted(held.back());
  EXPECT_FALSE(front->acquire("192.0.2.1", testNow)) << "a ninth slot of one peer";
  EXPECT_EQ(front->slotCount(), 8u);
  // Releasing an admitted slot frees a slot but no handshake, so three stay; releasing an
  // unadmitted one then drops the count to two.
  front->release(held.back());
  held.pop_back();
  EXPECT_EQ(front->handshakeCount(), 3u) << "an admitted slot's release leaves the handshakes";
  front->release(held.back());
  held.pop_back();
  EXPECT_EQ(front->handshakeCount(), 2u);
}

TEST_F(RendezvousFrontState, SixtyFourHandshakesAnd256SlotsInAll) {
  // Sixteen third octets times four last octets give 64 distinct peers with one handshake each, so
  // only the global bound of 64 refuses the next.
  for (int i = 0; i < 64; ++i) take("10.0." + std::to_string(i / 4) + "." + std::to_string(i % 4 + 1), testNow);
  EXPECT_FALSE(front->acquire("10.9.9.9", testNow)) << "a 65th handshake";
  for (auto& s : held) front->admitted(s);
  // Indexes 64 to 255 spread over 24 third octets with eight addresses each; admitting each at
  // once keeps handshakes at zero while slots reach 256.
  for (int i = 64; i < 256; ++i) {
    take("10.1." + std::to_string(i / 8) + "." + std::to_string(i % 8 + 1), testNow);
    front->admitted(held.back());
  }
  EXPECT_EQ(front->slotCount(), 256u);
  EXPECT_FALSE(front->acquire("10.9.9.10", testNow)) << "a 257th slot";
}

TEST_F(RendezvousFrontState, IngressAttemptsCountEvenWhenTheSlotEnds) {
  // Times rise by a millisecond each, so none is refused as going back; each acquisition counts
  // against the peer's window even though its slot is released at once.
  for (int i = 0; i < 32; ++i) {
    auto s = front->acquire("192.0.2.1", testNow + i);
    ASSERT_TRUE(s) << i;
    front->release(*s);
  }
  EXPECT_FALSE(front->acquire("192.0.2.1", testNow + 100)) << "the 33rd within 60 s";
  // The test expects the attempt at +100, though refused, to have advanced the last time seen, so
  // +99 counts as going back.
  EXPECT_FALSE(front->acquire("192.0.2.2", testNow + 99)) << "a clock that went back";
  // At +60000 the window opened at testNow has expired and is erased, so the peer starts over.
  auto later = front->acquire("192.0.2.1", testNow + 60000);
  ASSERT_TRUE(later);
  front->release(*later);
}

TEST_F(RendezvousFrontState, ReadinessFollowsSlotsWindowsAndLeasesOpenedByTheTombstone) {
  const std::int64_t t = testNow + 1000;
  // Without a front there is nothing to wait for, so deletion is ready.
  EXPECT_TRUE(pairingRendezvousAccountDeletionReady(nullptr, tombstoneAt(t), at(t)));
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(0), at(t)));
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(t), at(t - 1)));
  // A time equal to the tombstone is accepted when nothing is open.
  EXPECT_TRUE(front->accountDeletionReady(tombstoneAt(t), at(t)));

  // A slot opened in the tombstone's millisecond keeps it false; one a
  // millisecond later does not.
  auto s = take("192.0.2.1", t);
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(t), at(t + 10)));
  EXPECT_TRUE(front->accountDeletionReady(tombstoneAt(t - 1), at(t + 10)));
  front->release(s);
  held.clear();
  // The ingress window it opened still does, until 60 s after it opened.
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(t), at(t + 59999)));
  EXPECT_TRUE(front->accountDeletionReady(tombstoneAt(t), at(t + 60000)));

  // A retired lease keeps it false while it is retained.
  const std::int64_t r = t + 70000;
  const testHost host(1);
  const bytes challenge(32, 9);
  auto reg = signRegistration(testBinding(front->store(), host, 0, r, 120000), host, challenge);
  auto lease = front->store().registerLease(reg, challenge, "192.0.2.5", r, r);
  ASSERT_TRUE(lease);
  front->store().retire(*lease);
  // The store's attempt window of that registration ends at r + 60 s.
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(r), at(r + 60000))) << "retained lease";
  EXPECT_TRUE(front->accountDeletionReady(tombstoneAt(r), at(r + 120000)));
  // The previous call moved the last accepted time to r + 120000, so r + 119999 is refused and
  // reads as not ready.
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(r), at(r + 119999))) << "a clock that went back";

  front->Close();
  // Once the front is closed, the check answers false whatever the time.
  EXPECT_FALSE(front->accountDeletionReady(tombstoneAt(r), at(r + 200000))) << "closed";
}

TEST_F(RendezvousFrontState, MaintenancePrunesAndIgnoresTicksAfterCloseOrBackInTime) {
  // The released slot still leaves the peer's ingress attempt behind for the later ticks to prune.
  auto s = take("192.0.2.1", testNow);
  front->release(s);
  held.clear();
  const testHost host(1);
  const bytes challenge(32, 9);
  auto reg = signRegistration(testBinding(front->store(), host, 0), host, challenge);
  ASSERT_TRUE(front->store().registerLease(reg, challenge, "192.0.2.5", testNow, std::nullopt));
  // A millisecond before testNow + 120000 the lease record stays; at that time it is pruned along
  // with the store's peer windows.
  front->pruneIdleState(testNow + 119999);
  EXPECT_EQ(front->store().records(), 1u);
  front->pruneIdleState(testNow + 120000);
  EXPECT_EQ(front->store().records(), 0u);
  EXPECT_EQ(front->store().peerWindows(), 0u);
  // A tick earlier than the last one changes nothing, nor one after Close.
  auto reg2 = signRegistration(testBinding(front->store(), host, 1, testNow + 130000), host, challenge);
  ASSERT_TRUE(front->store().registerLease(reg2, challenge, "192.0.2.5", testNow + 130000, std::nullopt));
  // testNow + 100 is before the last tick at testNow + 120000, so it is ignored; the tick after
  // Close is ignored too, leaving reg2's record.
  front->pruneIdleState(testNow + 100);
  front->Close();
  front->pruneIdleState(testNow + 400000);
  EXPECT_EQ(front->store().records(), 1u);
}

}  // namespace
}  // namespace registration

namespace service::pipelineTesting {
namespace {

namespace ts = control::testSupport;
using namespace std::chrono_literals;

TEST_F(ControlPipeline, DeletionWaitsForARendezvousSlotOpenedAtTheTombstone) {
  platform::http::testing::ioPool pool{1};
  auto identity = registration::testing::testIdentity(8443);
  auto made = registration::newPairingRendezvousHTTP(&identity, pool.executor());
  ASSERT_TRUE(made);
  auto front = *made;
  auto h = handler(true);
  auto askedFor = std::make_shared<std::string>();
  // The hook forwards to the front's predicate and notes which receipt the workflow asked about.
  h->deletionReadiness = [front, askedFor](const control::accountDeletionRecord& r,
                                           std::chrono::system_clock::time_point now) {
    *askedFor = r.receiptID;
    return registration::pairingRendezvousAccountDeletionReady(front.get(), r, now);
  };
  const std::string account = owner.profile.accountID;
  const std::int64_t tombstone = static_cast<std::int64_t>(ts::ms(ts::baseTime));
  // A slot opened in the tombstone's own millisecond counts as possibly the account's and keeps
  // deletion pending.
  auto slot = front->acquire("192.0.2.1", tombstone);
  ASSERT_TRUE(slot);
  auto pending = h->deleteAccountData(account, ts::baseTime);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(errServiceAccountDeletionPending));
  // The workflow asks with its own clock: an hour on, only the slot is left.
  offset = std::chrono::hours(1);
  auto stillPending = h->deleteAccountData(account, ts::baseTime + 1h);
  ASSERT_FALSE(stillPending) << "the slot is still open";
  EXPECT_TRUE(stillPending.error().is(errServiceAccountDeletionPending));
  // With the slot released, nothing opened by the tombstone remains, so the same call now
  // completes.
  front->release(*slot);
  auto done = h->deleteAccountData(account, ts::baseTime + 1h);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->tombstoneAtMilliseconds, ts::ms(ts::baseTime));
  EXPECT_EQ(done->receiptID, *askedFor) << "the receipt of the pending run";
  // A later run returns the receipt already issued rather than a new one.
  auto again = h->deleteAccountData(account, ts::baseTime + 2h);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->receiptID, done->receiptID);
  front->Close();
}

}  // namespace
}  // namespace service::pipelineTesting
