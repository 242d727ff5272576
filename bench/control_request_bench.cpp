// Decode + validate of a typical control request beside the Ed25519
// verifications it cannot avoid (certificate and device signature; a delegated
// request adds the proof's two certificates and its grant).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/platform/crypto.hpp"

namespace {

// Times a control request read from the fuzz corpus three ways: full decode and validation, decode
// plus replay fingerprint, and the Ed25519 verifications alone over inputs prepared before the
// loop. Subtracting these figures shows what the request costs apart from its signatures. All
// validation uses one fixed clock, given here in controlClock milliseconds, so the fixtures' issue
// and expiry windows stay valid.
constexpr std::int64_t fixtureNow = 1767225600000;

std::string seed(const char* name) {
  // Files are looked up under RELAY_SOURCE_DIR, or under the working directory when it is unset; a
  // missing file yields an empty body.
  const char* root = std::getenv("RELAY_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/fuzz/corpus/fuzz_control_request/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const control::controlClock::time_point now{std::chrono::milliseconds(fixtureNow)};

void decodeAndValidate(benchmark::State& state, const char* name) {
  const std::string body = seed(name);
  // A body that fails to decode, or whose validation returns an error, marks the run skipped, and
  // the timed loop then runs no iterations.
  if (auto r = control::decodeControlRequest(body); !r || control::validateControlRequest(*r, now))
    state.SkipWithError("fixture does not validate");
  for (auto _ : state) {
    // Decoding stays inside the loop, so each iteration pays for parsing as well as validation.
    auto request = control::decodeControlRequest(body);
    benchmark::DoNotOptimize(control::validateControlRequest(*request, now));
  }
}

// What the request costs besides its verifications: decoding, and the
// signing payload and replay fingerprint built from it.
void decodeAndDigest(benchmark::State& state, const char* name) {
  const std::string body = seed(name);
  for (auto _ : state) {
    auto request = control::decodeControlRequest(body);
    benchmark::DoNotOptimize(control::controlRequestFingerprint(*request));
  }
}

// The verifications alone, over bytes prepared outside the loop.
void verificationsOnly(benchmark::State& state, const char* name) {
  const control::controlRequest r = *control::decodeControlRequest(seed(name));
  struct check { platform::bytes key; std::string message; platform::bytes signature; };
  // Every request gets two checks: the account key over the device certificate's claims, and the
  // device key over the request's signing payload.
  std::vector<check> checks{
      {r.account.signingPublicKey, control::canonicalMembershipClaims(r.deviceCertificate.claims),
       r.deviceCertificate.accountSignature},
      {r.deviceCertificate.claims.deviceSigningPublicKey, control::controlRequestSigningPayload(r), r.signature}};
  // A delegated request adds three: the controller certificate under the controller account, and
  // the target host certificate and the grant under the owner account, five in all.
  if (const auto& p = r.delegatedAuthorization) {
    checks.push_back({p->controllerAccount.signingPublicKey,
                      control::canonicalMembershipClaims(p->controllerCertificate.claims),
                      p->controllerCertificate.accountSignature});
    checks.push_back({p->ownerAccount.signingPublicKey,
                      control::canonicalMembershipClaims(p->targetHostCertificate.claims),
                      p->targetHostCertificate.accountSignature});
    checks.push_back({p->ownerAccount.signingPublicKey, control::controlGrantSigningPayload(p->grant.claims),
                      p->grant.ownerSignature});
  }
  // One iteration runs every check, so its time is the sum of that request's verifications.
  for (auto _ : state)
    for (const check& c : checks)
      benchmark::DoNotOptimize(platform::ed25519Verify(c.key, platform::asBytes(c.message), c.signature));
}

}  // namespace

// Each fixture is measured by every variant listed for it, so its figures can be subtracted
// directly.
BENCHMARK_CAPTURE(decodeAndValidate, allocateRelay, "request_06.json");
BENCHMARK_CAPTURE(verificationsOnly, allocateRelay, "request_06.json");
BENCHMARK_CAPTURE(decodeAndDigest, allocateRelay, "request_06.json");
BENCHMARK_CAPTURE(decodeAndValidate, delegatedOffer, "request_00.json");
BENCHMARK_CAPTURE(verificationsOnly, delegatedOffer, "request_00.json");
BENCHMARK_MAIN();
