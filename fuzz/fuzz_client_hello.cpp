// Feeds arbitrary bytes, as the start of a TLS stream, to the ClientHello
// server-name walk. Bad input must end in one of its error values, never a
// crash or a read past the record; a name found lies inside the record.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "relay/platform/tcp/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::byteView stream(data, size);
  if (size < platform::tcp::tlsRecordHeaderSize) return 0;
  auto recordSize = platform::tcp::tlsRecordSize(stream.first(platform::tcp::tlsRecordHeaderSize));
  if (!recordSize || *recordSize > size) return 0;
  // Exactly the record, on a heap block of its own, so a read past it is caught.
  std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[*recordSize]);
  std::memcpy(record.get(), data, *recordSize);
  auto name = platform::tcp::clientHelloServerNameIn(platform::byteView(record.get(), *recordSize));
  if (name && name->size() + platform::tcp::tlsRecordHeaderSize > *recordSize) std::abort();
  return 0;
}
