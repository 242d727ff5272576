/*
 * Pure helpers for the control endpoint: a case-insensitive check that a Content-Type names JSON,
 * parsing of the long-poll header into a bounded wait, a fixed table that turns store errors into
 * status, category and message, the set of invitation-limited operations, and building and logging
 * the audit record. None of them keep state, and only auditControlRequest has an effect, which is
 * writing one encoded record through the logger.
 */
#include "relay/service/control_http_pipeline_steps.hpp"

#include <algorithm>
#include <array>

#include "relay/control/control_store.hpp"
#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/log.hpp"
#include "relay/service/service_text.hpp"

namespace service {

const platform::error errMailboxWaitOnlyForFetch =
    platform::namedError("mailbox wait is only valid for mailbox fetch");
const platform::error errInvalidMailboxWait = platform::namedError("invalid mailbox wait");

namespace {

// Lower-cases ASCII only, so the result does not depend on the process locale; bytes outside A to
// Z pass through unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool controlMediaTypeIsJSON(std::string_view contentType) {
  // With no ';', find returns npos and substr keeps the whole string, so "application/json" and
  // "application/json;" both reach the compare.
  std::string_view mediaType = contentType.substr(0, contentType.find(';'));
  mediaType = trimSpace(mediaType);
  constexpr std::string_view want = "application/json";
  // Only the header side is lower-cased, because want is already lower case. For example, "
  // Application/Json  ;x=y" trims to "Application/Json" and matches, while an inner space as in
  // "application /json" does not.
  return mediaType.size() == want.size() &&
         std::equal(mediaType.begin(), mediaType.end(), want.begin(),
                    [](char a, char b) { return lowerASCII(a) == b; });
}

platform::result<std::chrono::milliseconds> requestedMailboxLongPoll(std::string_view header,
                                                                     std::string_view operation) {
  const std::string_view value = trimSpace(header);
  // A blank header is checked before the operation, so any operation may send it empty.
  if (value.empty()) return std::chrono::milliseconds(0);
  if (operation != "fetchDescriptions") return errMailboxWaitOnlyForFetch;
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return errInvalidMailboxWait;
  // Leading zeros are digits like any other; stop as soon as the value is
  // out of range, so no length of digits can overflow.
  std::uint64_t wait = 0;
  for (char c : value) {
    wait = wait * 10 + static_cast<std::uint64_t>(c - '0');
    // For "20001" the last digit takes wait from 2000 to 20001 and returns here. For "0020000" the
    // leading zeros keep wait at 0, and it ends at 20000.
    if (wait > controlMailboxLongPollMax) return errInvalidMailboxWait;
  }
  // Rejects an all-zero value such as "0" or "000", which passes the digit check but is below the
  // 1 ms minimum.
  if (wait < 1 || wait > controlMailboxLongPollMax) return errInvalidMailboxWait;
  return std::chrono::milliseconds(wait);
}

controlStoreAnswer controlStoreError(const platform::error& err) {
  struct row {
    const platform::error* value;
    controlStoreAnswer answer;
  };
  // The first row that err.is matches wins, so order matters only if an error could match more
  // than one row. Keep the array size equal to the number of rows.
  static const std::array<row, 11> table{{
      {&control::errControlReplay, {409, "replay-conflict", "request conflict"}},
      {&control::errControlRevoked, {401, "revoked", "authentication rejected"}},
      {&control::errControlDelegationInvalid, {401, "revoked", "authentication rejected"}},
      {&control::errControlAccountDeleted, {410, "account-deleted", "account deleted"}},
      {&control::errControlHostOffline, {404, "unavailable", "device unavailable"}},
      {&control::errControlRecipientUnknown, {404, "unavailable", "device unavailable"}},
      {&control::errControlInvitationUnavailable, {404, "unavailable", "device unavailable"}},
      {&control::errControlMailboxFull, {429, "capacity", "capacity reached"}},
      {&control::errControlAllocationCapacity, {429, "capacity", "capacity reached"}},
      {&control::errControlInvitationCapacity, {429, "capacity", "capacity reached"}},
      {&control::errControlRevocationCapacity, {429, "capacity", "capacity reached"}},
  }};
  for (const auto& r : table)
    if (err.is(*r.value)) return r.answer;
  return {503, "internal", "temporarily unavailable"};
}

bool controlInvitationLimited(std::string_view operation) {
  return operation == "createInvitation" || operation == "redeemInvitation" || operation == "rejectInvitation" ||
         operation == "inspectInvitation";
}

controlAuditRecord controlAuditFor(bool accepted, std::string_view result,
                                   std::chrono::system_clock::time_point startedAt,
                                   std::chrono::system_clock::time_point finishedAt,
                                   const control::controlRequest& request) {
  controlAuditRecord a;
  a.operation = request.operation;
  // Only short hashes of the account and device IDs go into the record; the raw identifiers are
  // not copied into it.
  a.accountHash = control::shortDiagnosticHash(request.account.accountID);
  a.deviceHash = control::shortDiagnosticHash(request.deviceCertificate.claims.deviceID);
  a.accepted = accepted;
  a.result = std::string(result);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(finishedAt - startedAt).count();
  a.latencyMs = std::max<std::int64_t>(latency, 0);
  return a;
}

std::string encodeControlAudit(const controlAuditRecord& record) { return platform::json::encode(record); }

void auditControlRequest(bool accepted, std::string_view result, std::chrono::system_clock::time_point startedAt,
                         std::chrono::system_clock::time_point finishedAt, const control::controlRequest& request) {
  // The record is built and encoded before the single logLine call, so a request produces exactly
  // one line.
  platform::logLine(encodeControlAudit(controlAuditFor(accepted, result, startedAt, finishedAt, request)));
}

}  // namespace service
