/*
 * Keeps a buffer over a connection, allocated by peek and freed once drained, so callers can look
 * ahead and still hand those bytes on through readSome. start_ and end_ bound the unread bytes:
 * peek reads into the buffer and slides them, and consume advances start_. readBoundedLine and
 * clientHelloServerName work through peek, buffered and consume.
 */
#include "relay/platform/tcp/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

#include "relay/platform/tcp/client_hello.hpp"

namespace platform::tcp {

namespace asio = boost::asio;

const error errBufferFull = namedError("buffer full");
const error errRequestTooLarge = namedError("request too large");

asio::awaitable<result<byteView>> bufferedReader::peek(std::size_t n) {
  if (n > size_) co_return errBufferFull;
  if (!buffer_) {
    buffer_ = std::make_unique<std::uint8_t[]>(size_);
    start_ = end_ = 0;
  }
  // Slide only when the tail is too short: with size 16384, start 16000, end 16100 and n 500, 100
  // bytes move to the front and end becomes 100.
  if (size_ - start_ < n) {  // slide the unread bytes to the front
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = co_await conn_->readSome(std::span<std::uint8_t>(buffer_.get() + end_, size_ - end_));
    if (!got) co_return got.error();
    end_ += *got;
  }
  // The view points into buffer_, so a later peek, consume or readSome may move or free its bytes.
  co_return byteView(buffer_.get() + start_, n);
}

void bufferedReader::consume(std::size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) {  // drained: the buffer goes back
    buffer_.reset();
    start_ = end_ = 0;
  }
}

asio::awaitable<result<std::size_t>> bufferedReader::readSome(std::span<std::uint8_t> into) {
  if (buffer_ && end_ > start_) {
    const std::size_t n = std::min(into.size(), end_ - start_);
    std::memcpy(into.data(), buffer_.get() + start_, n);
    consume(n);
    co_return n;
  }
  co_return co_await conn_->readSome(into);
}

asio::awaitable<result<std::string>> readBoundedLine(bufferedReader& reader, std::size_t maximum) {
  std::string line;
  for (;;) {
    byteView have = reader.buffered();
    if (have.empty()) {
      // Ask for one byte: the reader reads whatever has arrived.
      auto got = co_await reader.peek(1);
      if (!got) co_return got.error();
      have = reader.buffered();
    }
    // line.size() stays below maximum after each append, so room is at least 1.
    const std::size_t room = maximum - line.size();  // bytes the line may still take, newline included
    const std::size_t scan = std::min(have.size(), room);
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(have.data(), '\n', scan));
    if (nl) {
      const std::size_t n = static_cast<std::size_t>(nl - have.data());
      line.append(reinterpret_cast<const char*>(have.data()), n);
      reader.consume(n + 1);
      co_return line;
    }
    // No newline within room: with maximum 16384 and 16384 buffered bytes, none of them a newline,
    // the line cannot fit.
    if (have.size() >= room) co_return errRequestTooLarge;
    line.append(reinterpret_cast<const char*>(have.data()), have.size());
    reader.consume(have.size());
  }
}

asio::awaitable<result<std::string>> clientHelloServerName(bufferedReader& reader) {
  auto header = co_await reader.peek(tlsRecordHeaderSize);
  if (!header) co_return header.error();
  auto size = tlsRecordSize(*header);
  if (!size) co_return size.error();
  // A record can claim up to 5 + 65535 bytes, and any record larger than the 16384-byte buffer
  // fails here with errBufferFull.
  auto record = co_await reader.peek(*size);
  if (!record) co_return record.error();
  co_return clientHelloServerNameIn(*record);
}

}  // namespace platform::tcp
