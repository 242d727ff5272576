// The unmetered splice of two connections.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/connection.hpp"

namespace platform::tcp {

// Bytes one copier moves per read.
inline constexpr std::size_t spliceBufferSize = 65536;

// Copies left -> right and right -> left, each until the end of its stream
// or an error. A copier whose destination is `right` (plain TCP) shuts down
// right's sending side when it ends; the client's buffered connection on the
// left is never half-closed. Returns at the first copier's end after closing
// `right`; the caller closes `left`, which ends the other copier. Bytes still
// travelling the other way are then lost. No deadlines apply.
//
// Both connections must belong to the calling coroutine's executor. After
// the bytes a reader already holds, the kernel moves the rest with splice(2)
// through a pipe per direction (a user-space copy where that fails); the
// first splice makes the process ignore SIGPIPE, since splice(2) cannot be
// told not to raise it.
boost::asio::awaitable<void> proxy(bufferedConnection left, std::shared_ptr<connection> right);

}  // namespace platform::tcp
