/*
 * Table-driven checks of the pipeline's pure steps: which Content-Type values count as JSON, how
 * the long-poll header parses and which named error it yields, how store errors map to answers
 * even when wrapped, which operations meet the invitation limiters, and the exact audit JSON line
 * with its latency clamping. A last test checks the UTC day text for millisecond timestamps.
 */
#include "relay/service/control_http_pipeline_steps.hpp"

#include <gtest/gtest.h>

#include "relay/control/control_store.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/service/control_http_pipeline_usage.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(ControlPipelineMediaType, Cases) {
  struct testCase {
    std::string_view header;
    bool json;
  };
  const testCase cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"  Application/Json  ;x=y", true},
      {"application/json;", true},
      {"", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"application /json", false},
      {"\"application/json\"", false},
  };
  // The header is streamed on failure so that the failing row can be found among the cases.
  for (const auto& c : cases) EXPECT_EQ(controlMediaTypeIsJSON(c.header), c.json) << "\"" << c.header << "\"";
}

TEST(ControlPipelineMailboxWait, Cases) {
  struct testCase {
    std::string_view header;
    std::string_view operation;
    long wait;  // -1: invalid mailbox wait, -2: only valid for fetch
  };
  // Blank values yield 0 for any operation. A non-blank value on any operation other than
  // fetchDescriptions is refused before its characters are looked at, so "x" still gets -2. For
  // fetch, the value must be plain decimal from 1 to 20000, with leading zeros allowed, and the
  // 26-digit row checks that parsing stops before it can overflow.
  const testCase cases[] = {
      {"", "fetchDescriptions", 0},
      {"   ", "fetchDescriptions", 0},
      {"", "leaseHeartbeat", 0},
      {" \t", "allocateRelay", 0},
      {"1", "fetchDescriptions", 1},
      {" 5000 ", "fetchDescriptions", 5000},
      {"20000", "fetchDescriptions", 20000},
      {"0020000", "fetchDescriptions", 20000},
      {"0", "fetchDescriptions", -1},
      {"000", "fetchDescriptions", -1},
      {"20001", "fetchDescriptions", -1},
      {"5s", "fetchDescriptions", -1},
      {"+5", "fetchDescriptions", -1},
      {"-5", "fetchDescriptions", -1},
      {"1e3", "fetchDescriptions", -1},
      {"1 000", "fetchDescriptions", -1},
      {"99999999999999999999999999", "fetchDescriptions", -1},
      {"100", "leaseHeartbeat", -2},
      {"0", "queryPresence", -2},
      {"x", "publishDescription", -2},
  };
  for (const auto& c : cases) {
    auto got = requestedMailboxLongPoll(c.header, c.operation);
    if (c.wait >= 0) {
      ASSERT_TRUE(got) << c.header << " " << c.operation;
      EXPECT_EQ(got->count(), c.wait) << c.header;
    } else {
      ASSERT_FALSE(got) << c.header << " " << c.operation;
      // is() compares error identity, so the two named errors are told apart even though both are
      // failures.
      EXPECT_TRUE(got.error().is(c.wait == -1 ? errInvalidMailboxWait : errMailboxWaitOnlyForFetch)) << c.header;
    }
  }
  // Identity alone decides is(), so the texts are pinned separately here.
  EXPECT_EQ(errInvalidMailboxWait.text(), "invalid mailbox wait");
  EXPECT_EQ(errMailboxWaitOnlyForFetch.text(), "mailbox wait is only valid for mailbox fetch");
}

TEST(ControlPipelineStoreError, MapsNamedErrorsThroughWrapping) {
  struct testCase {
    platform::error err;
    controlStoreAnswer want;
  };
  // Covers every table row, nested wraps, and unmatched errors that must fall through to 503.
  const testCase cases[] = {
      {control::errControlReplay, {409, "replay-conflict", "request conflict"}},
      {control::errControlRevoked, {401, "revoked", "authentication rejected"}},
      {control::errControlDelegationInvalid, {401, "revoked", "authentication rejected"}},
      {control::errControlAccountDeleted, {410, "account-deleted", "account deleted"}},
      {control::errControlHostOffline, {404, "unavailable", "device unavailable"}},
      {control::errControlRecipientUnknown, {404, "unavailable", "device unavailable"}},
      {control::errControlInvitationUnavailable, {404, "unavailable", "device unavailable"}},
      {control::errControlMailboxFull, {429, "capacity", "capacity reached"}},
      {control::errControlAllocationCapacity, {429, "capacity", "capacity reached"}},
      {control::errControlInvitationCapacity, {429, "capacity", "capacity reached"}},
      {control::errControlRevocationCapacity, {429, "capacity", "capacity reached"}},
      {platform::wrap(platform::wrap(control::errControlMailboxFull, "deliver"), "publish"),
       {429, "capacity", "capacity reached"}},
      {platform::wrap(control::errControlReplay, "replay"), {409, "replay-conflict", "request conflict"}},
      // Same text, other identity: not the named error.
      {platform::makeError("request replayed"), {503, "internal", "temporarily unavailable"}},
      {control::errControlUnsupportedOperation, {503, "internal", "temporarily unavailable"}},
      {platform::makeError("disk full"), {503, "internal", "temporarily unavailable"}},
  };
  for (const auto& c : cases) EXPECT_EQ(controlStoreError(c.err), c.want) << c.err.text();
}

TEST(ControlPipelineOperations, InvitationLimited) {
  for (std::string_view op : {"createInvitation", "redeemInvitation", "rejectInvitation", "inspectInvitation"})
    EXPECT_TRUE(controlInvitationLimited(op)) << op;
  // Matching is exact and case-sensitive: "CreateInvitation" and the empty string are not limited,
  // and neither is fetchInvitation.
  for (std::string_view op : {"fetchInvitation", "revokeControlGrant", "queryPresence", "CreateInvitation", ""})
    EXPECT_FALSE(controlInvitationLimited(op)) << op;
}

// Fills only the three fields that controlAuditFor reads; the rest keep their defaults.
control::controlRequest requestOf(std::string operation, std::string accountID, std::string deviceID) {
  control::controlRequest r;
  r.operation = std::move(operation);
  r.account.accountID = std::move(accountID);
  r.deviceCertificate.claims.deviceID = std::move(deviceID);
  return r;
}

TEST(ControlPipelineAudit, LineAndLatency) {
  // A fixed start keeps the cases independent of the current clock.
  const auto start = std::chrono::system_clock::time_point(1'760'000'000'000ms);
  const std::string account(64, 'a');
  const auto r = requestOf("queryPresence<&>", account, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  struct testCase {
    std::chrono::system_clock::duration elapsed;
    std::int64_t latency;
  };
  // 1999 us truncates to 1 ms. Both -5 ms and -1 us report 0; for -1 us, truncation alone already
  // gives 0.
  const testCase cases[] = {{0ms, 0}, {1999us, 1}, {250ms, 250}, {-5ms, 0}, {-1us, 0}, {20s, 20000}};
  for (const auto& c : cases) EXPECT_EQ(controlAuditFor(true, "ok", start, start + c.elapsed, r).latencyMs, c.latency);

  const auto line = encodeControlAudit(controlAuditFor(false, "device-rate-limit", start, start + 7ms, r));
  // The expected device hash comes from the lower-case ID while the request carries upper case, so
  // this holds only if shortDiagnosticHash gives the same hash for both forms.
  EXPECT_EQ(line, R"({"event":"control_request","operation":"queryPresence\u003c\u0026\u003e","accountHash":")" +
                      control::shortDiagnosticHash(account) + R"(","deviceHash":")" +
                      control::shortDiagnosticHash("3f2504e0-4f89-11d3-9a0c-0305e82c3301") +
                      R"(","accepted":false,"result":"device-rate-limit","latencyMs":7})");
  // The 64-character account ID may appear in the line only as its hash.
  EXPECT_EQ(line.find(account), std::string::npos);
}

TEST(ControlPipelineUsage, UTCDay) {
  // Covers the first and last millisecond of day zero, the rollover to the next day, a leap day
  // and the last millisecond of a year.
  EXPECT_EQ(utcDayOfMilliseconds(0), "1970-01-01");
  EXPECT_EQ(utcDayOfMilliseconds(86'399'999), "1970-01-01");
  EXPECT_EQ(utcDayOfMilliseconds(86'400'000), "1970-01-02");
  EXPECT_EQ(utcDayOfMilliseconds(951'782'400'000), "2000-02-29");
  EXPECT_EQ(utcDayOfMilliseconds(1'767'225'599'999), "2025-12-31");
}

}  // namespace
}  // namespace service
