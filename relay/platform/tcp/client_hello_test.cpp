/*
 * Tests the ClientHello parser against hand-built records and one written by OpenSSL. The builders
 * work from the inside out: serverNameExtension and otherExtension make extension bytes, helloData
 * wraps them in handshake data with a chosen session ID length, and record adds the 5-byte header.
 * parse measures the record with tlsRecordSize and passes exactly that prefix, as
 * clientHelloServerName does after peeking.
 */
#include "relay/platform/tcp/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::tcp {
namespace {

void put16(bytes& b, std::size_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

// The extension length is name + 5 (list length 2, name type 1, name length 2) and the list length
// is name + 3, shifted by listLengthDelta to make them disagree.
bytes serverNameExtension(std::string_view name, std::uint8_t nameType = 0, int listLengthDelta = 0) {
  bytes e;
  put16(e, 0);  // server_name
  put16(e, name.size() + 5);
  put16(e, name.size() + 3 + listLengthDelta);
  e.push_back(nameType);
  put16(e, name.size());
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// Filler of length bytes of 0xAB under any type, including type 0 for a too-short server_name.
bytes otherExtension(std::uint16_t type, std::size_t length) {
  bytes e;
  put16(e, type);
  put16(e, length);
  e.insert(e.end(), length, 0xAB);
  return e;
}

// Handshake data of a ClientHello: session ID of s bytes, two cipher suites,
// one compression method and the given extensions.
bytes helloData(const bytes& extensions, std::size_t sessionID = 0) {
  // Handshake type 1, a 3-byte length left at 0 because the parser does not read it, then client
  // version 3.3.
  bytes d = {1, 0, 0, 0, 3, 3};
  d.insert(d.end(), 32, 0x11);  // random
  d.push_back(std::uint8_t(sessionID));
  d.insert(d.end(), sessionID, 0x22);
  put16(d, 4);
  d.insert(d.end(), {0x13, 0x01, 0x13, 0x02});
  // One compression method, value 0.
  d.push_back(1);
  d.push_back(0);
  put16(d, extensions.size());
  d.insert(d.end(), extensions.begin(), extensions.end());
  return d;
}

bytes record(const bytes& data, std::uint8_t contentType = 22) {
  // Record header: content type, version 3.1, then the 16-bit data length.
  bytes r = {contentType, 3, 1};
  put16(r, data.size());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

result<std::string> parse(const bytes& r) {
  auto size = tlsRecordSize(r);
  if (!size) return size.error();
  // Passing only the measured prefix keeps a second record behind the first out of the parse.
  return clientHelloServerNameIn(byteView(r).first(*size));
}

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first flight of a real TLS client: a client SSL on memory BIOs.
bytes opensslClientHello(const char* name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL takes ownership of both BIOs, so the bytes in out are copied below before ssl is
  // freed.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_tlsext_host_name(ssl.get(), name);
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  // With no server reply in in, the handshake stops after writing the ClientHello to out; the
  // failure it returns is expected.
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return bytes(data, data + n);
}

TEST(clientHelloServerName, readsTheNameOpenSSLWrites) {
  const bytes hello = opensslClientHello("control.Host-1.veltharrow");
  ASSERT_GT(hello.size(), 5u);
  auto name = parse(hello);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "control.Host-1.veltharrow");
}

TEST(clientHelloServerName, minimalHelloParses) {
  // Empty session ID, one cipher suite, one compression method.
  bytes d = {1, 0, 0, 0, 3, 3};
  d.insert(d.end(), 32, 0);
  d.push_back(0);
  put16(d, 2);
  d.insert(d.end(), {0x13, 0x01});
  d.insert(d.end(), {1, 0});
  const bytes ext = serverNameExtension("a.b.veltharrow");
  put16(d, ext.size());
  d.insert(d.end(), ext.begin(), ext.end());
  auto name = parse(record(d));
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "a.b.veltharrow");
}

TEST(clientHelloServerName, skipsOtherAndShortExtensionsAndReadsOnlyTheFirstEntry) {
  bytes ext = concat(otherExtension(10, 8), otherExtension(0, 4));  // a server_name shorter than 5 is skipped
  ext = concat(ext, serverNameExtension("first.name.x"));
  ext = concat(ext, serverNameExtension("second.name.x"));
  // A 32-byte session ID moves every later offset by 32.
  auto name = parse(record(helloData(ext, 32)));
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "first.name.x");
}

TEST(clientHelloServerName, truncationAtEachBoundary) {
  // Data offsets with a session ID of s = 3, c = 4, m = 1: the session ID
  // length at 38, cipher suites length at 42, compression length at 48,
  // extensions length at 50, extensions from 52.
  const bytes full = helloData(serverNameExtension("control.h.veltharrow"), 3);
  struct tc {
    std::size_t keep;
    const error* want;
  } cases[] = {
      {4, &errTruncatedClientHello},      {38, &errTruncatedClientHello},
      {39, &errTruncatedCipherSuites},    {43, &errTruncatedCipherSuites},
      {44, &errTruncatedCompression},     {48, &errTruncatedCompression},
      {49, &errMissingExtensions},        {51, &errMissingExtensions},
      {52, &errTruncatedExtensions},      {full.size() - 1, &errTruncatedExtensions},
  };
  // Each cut keeps the first keep data bytes under a well-formed header: keep 43 leaves only one
  // byte of the cipher suites length at 42, and keep 51 leaves only one byte of the extensions
  // length at 50.
  for (const auto& c : cases) {
    auto got = parse(record(bytes(full.begin(), full.begin() + c.keep)));
    ASSERT_FALSE(got) << "keep " << c.keep;
    EXPECT_TRUE(got.error().is(*c.want)) << "keep " << c.keep << ": " << got.error().text();
  }
}

TEST(clientHelloServerName, errorValues) {
  bytes wrongHandshake = helloData(serverNameExtension("a.b.c"));
  wrongHandshake[0] = 2;
  // A header claiming 3 data bytes, one short of the minimum of 4.
  bytes lengthThree = {22, 3, 1, 0, 3, 1, 0, 0};
  bytes pastTheEnd = helloData(otherExtension(10, 4));
  // The extension's low length byte sits 5 from the end, since 4 filler bytes follow it.
  pastTheEnd[pastTheEnd.size() - 5] = 9;  // the extension claims 9 bytes where 4 follow
  bytes nameCut = helloData(serverNameExtension("abcdef"));
  // The low byte of the name length sits 7 from the end, before the 6 name bytes.
  nameCut[nameCut.size() - 7] = 7;  // the name claims 7 bytes where the extension holds 6
  // A ClientHello continued in a second record: the first record ends
  // inside the extensions.
  const bytes data = helloData(serverNameExtension("control.h.veltharrow"));
  // The first record ends 10 bytes early, so its extensions length points past its end.
  const std::size_t split = data.size() - 10;
  bytes twoRecords = concat(record(bytes(data.begin(), data.begin() + split)),
                            record(bytes(data.begin() + split, data.end())));
  struct tc {
    const char* name;
    bytes input;
    const error* want;
  } cases[] = {
      {"content type 23", record(helloData(serverNameExtension("a.b.c")), 23), &errNotTLSHandshake},
      {"record length 3", lengthThree, &errInvalidTLSRecordLength},
      {"handshake type 2", record(wrongHandshake), &errNotClientHello},
      {"extension past the end", record(pastTheEnd), &errTruncatedExtension},
      {"list length too long", record(helloData(serverNameExtension("a.b.c", 0, 1))), &errInvalidServerNameExtension},
      {"name type 1", record(helloData(serverNameExtension("a.b.c", 1))), &errInvalidServerNameExtension},
      {"name past the extension", record(nameCut), &errTruncatedServerName},
      {"no server_name", record(helloData(concat(otherExtension(10, 8), otherExtension(13, 2)))),
       &errServerNameMissing},
      {"no extensions at all", record(helloData({})), &errServerNameMissing},
      {"continued in a second record", twoRecords, &errTruncatedExtensions},
  };
  for (const auto& c : cases) {
    auto got = parse(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
  }
}

TEST(clientHelloServerName, recordSizeCountsTheHeader) {
  const bytes r = record(helloData(serverNameExtension("a.b.c")));
  auto size = tlsRecordSize(r);
  ASSERT_TRUE(size);
  // Header plus data: 5 + the data length.
  EXPECT_EQ(*size, r.size());
}

}  // namespace
}  // namespace platform::tcp
