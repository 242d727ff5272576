/*
 * Finds the server name in the first TLS record by walking fixed and length-prefixed fields of a
 * byte view. tlsRecordSize checks the 5-byte header and gives the record's full size;
 * clientHelloServerNameIn rechecks it, then walks the handshake fields and the extensions. Each
 * length is compared with the bytes left before the field behind it is read.
 */
#include "relay/platform/tcp/client_hello.hpp"

namespace platform::tcp {

const error errNotTLSHandshake = namedError("not a TLS handshake");
const error errInvalidTLSRecordLength = namedError("invalid TLS record length");
const error errNotClientHello = namedError("not a ClientHello");
const error errTruncatedClientHello = namedError("truncated ClientHello");
const error errTruncatedCipherSuites = namedError("truncated cipher suites");
const error errTruncatedCompression = namedError("truncated compression methods");
const error errMissingExtensions = namedError("missing extensions");
const error errTruncatedExtensions = namedError("truncated extensions");
const error errTruncatedExtension = namedError("truncated extension");
const error errServerNameMissing = namedError("server name missing");
const error errInvalidServerNameExtension = namedError("invalid server name extension");
const error errTruncatedServerName = namedError("truncated server name");

namespace {

constexpr std::uint8_t contentTypeHandshake = 22;
constexpr std::uint8_t handshakeClientHello = 1;
constexpr std::uint16_t extensionServerName = 0;
constexpr std::uint8_t nameTypeHostName = 0;

// Big-endian 16-bit value at at and at + 1; callers check that both bytes exist.
std::size_t be16(byteView b, std::size_t at) { return (std::size_t(b[at]) << 8) | b[at + 1]; }

}  // namespace

result<std::size_t> tlsRecordSize(byteView header) {
  if (header.size() < tlsRecordHeaderSize) return errInvalidTLSRecordLength;
  if (header[0] != contentTypeHandshake) return errNotTLSHandshake;
  // Bytes 1 and 2 are not checked; bytes 3 and 4 give the data length.
  const std::size_t length = be16(header, 3);
  // At least 4 data bytes, so the handshake type at d[0] is always there.
  if (length < 4) return errInvalidTLSRecordLength;
  return tlsRecordHeaderSize + length;
}

result<std::string> clientHelloServerNameIn(byteView record) {
  auto size = tlsRecordSize(record);
  if (!size) return size.error();
  if (record.size() < *size) return errInvalidTLSRecordLength;
  const byteView d = record.subspan(tlsRecordHeaderSize, *size - tlsRecordHeaderSize);
  const std::size_t n = d.size();
  if (d[0] != handshakeClientHello) return errNotClientHello;

  // type (1), length (3), client version (2), random (32): the session ID
  // length sits at offset 38.
  if (n <= 38) return errTruncatedClientHello;
  const std::size_t s = d[38];
  // s session ID bytes start at 39, then the 2-byte cipher suites length sits at 39 + s; with s =
  // 3 at least 44 bytes are needed.
  if (n < 41 + s) return errTruncatedCipherSuites;
  const std::size_t c = be16(d, 39 + s);
  if (n < 42 + s + c) return errTruncatedCompression;
  const std::size_t m = d[41 + s + c];
  if (n < 44 + s + c + m) return errMissingExtensions;
  const std::size_t e = be16(d, 42 + s + c + m);
  const std::size_t begin = 44 + s + c + m;
  const std::size_t end = begin + e;
  if (end > n) return errTruncatedExtensions;

  // Walks type, length and data triples until one is a server_name of at least 5 bytes; running
  // out of room first means no name.
  for (std::size_t at = begin;;) {
    if (end - at < 4) return errServerNameMissing;
    const std::size_t type = be16(d, at);
    const std::size_t length = be16(d, at + 2);
    const std::size_t data = at + 4;
    if (length > end - data) return errTruncatedExtension;
    at = data + length;
    // A server_name under 5 bytes cannot hold the list length, name type and name length, so it is
    // skipped like any other extension.
    if (type != extensionServerName || length < 5) continue;
    // List length (2), then the first entry: name type (1), name length (2), name.
    const std::size_t listLength = be16(d, data);
    if (length < listLength + 2 || d[data + 2] != nameTypeHostName) return errInvalidServerNameExtension;
    const std::size_t nameLength = be16(d, data + 3);
    if (length < nameLength + 5) return errTruncatedServerName;
    // Only the first entry of the list is read.
    return std::string(reinterpret_cast<const char*>(d.data() + data + 5), nameLength);
  }
}

}  // namespace platform::tcp
