// The server name of a TLS ClientHello, read from the bytes of its first
// record without consuming anything. Plain C++ over a byte view (the fuzz
// build reaches it); the reader that peeks the bytes lives in
// buffered_reader.hpp and sets no time limit of its own.
//
// The walk is bounded by the first record's data only: the handshake's own
// length is not used, and a ClientHello continued in a second record fails
// with one of the errors below. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"

namespace platform::tcp {

inline constexpr std::size_t tlsRecordHeaderSize = 5;

extern const error errNotTLSHandshake;           // "not a TLS handshake"
extern const error errInvalidTLSRecordLength;    // "invalid TLS record length"
extern const error errNotClientHello;            // "not a ClientHello"
extern const error errTruncatedClientHello;      // "truncated ClientHello"
extern const error errTruncatedCipherSuites;     // "truncated cipher suites"
extern const error errTruncatedCompression;      // "truncated compression methods"
extern const error errMissingExtensions;         // "missing extensions"
extern const error errTruncatedExtensions;       // "truncated extensions"
extern const error errTruncatedExtension;        // "truncated extension"
extern const error errServerNameMissing;         // "server name missing"
extern const error errInvalidServerNameExtension;  // "invalid server name extension"
extern const error errTruncatedServerName;       // "truncated server name"

// From the 5-byte record header: the size of the whole record, header
// included. Content type 22 and a length of at least 4 are required.
result<std::size_t> tlsRecordSize(byteView header);

// From the whole first record (header included, exactly as tlsRecordSize
// measured it): the host name of the first server_name entry.
result<std::string> clientHelloServerNameIn(byteView record);

}  // namespace platform::tcp
