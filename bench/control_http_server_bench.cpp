// A load-test target: the control listener's chain on a real TLS server.
//   control_http_server_bench CERT.pem KEY.pem [LISTEN]
// prints "listening PORT" once bound and serves until SIGINT or SIGTERM.
// bench/control_http_load.sh drives it with wrk and measures idle connections.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_listener.hpp"
#include "relay/service/service_info.hpp"

namespace {

// Serves the control HTTP handler, wrapped with a freshly signed service manifest, over TLS on a
// real listener for load tests. main signs with a random key, wraps the commercial-state handler
// over a store that reports a registration role and no fencing, binds to the given or an ephemeral
// address and prints the port. serve runs as a coroutine on an io_context driven by a thread pool.
// SIGINT or SIGTERM fulfills a promise the main thread waits on; the server then shuts down within
// a grace period, serve's future settles and the pool is joined.
struct loadStore : service::controlStoreStatus {
  std::string_view serviceRole() const override { return "registration"; }
  bool primaryFenced() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  // Fewer than two file arguments exits with 2, apart from the setup failures that return 1.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CERT.pem KEY.pem [LISTEN]\n", argv[0]);
    return 2;
  }
  service::serviceInfoConfig c;
  c.role = "registration";
  c.version = 1;
  c.providerName = "Load";
  c.controlURL = "https://localhost/v2/control";
  // A new random 32-byte key each run, so manifest signatures differ between runs.
  c.signingPrivateKeyBase64 = platform::encodeBase64(platform::randomBytes(32));
  auto signer = service::newServiceInfoSigner(c);
  if (!signer) return 1;

  loadStore store;
  boost::asio::io_context io;
  auto handler = service::withServiceInfo(service::newControlHTTPHandlerWithCommercialState({.store = &store}),
                                          std::make_shared<const service::serviceInfoSigner>(*signer),
                                          [] { return std::chrono::system_clock::now(); });
  auto server = service::newControlHTTPServer(io.get_executor(), argc > 3 ? argv[3] : "127.0.0.1:0", handler,
                                              service::controlTLSFiles{argv[1], argv[2]});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  if (auto err = (*server)->listen()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>((*server)->port()));
  // Flushed so a process reading stdout through a pipe sees the line at once.
  std::fflush(stdout);

  auto served = boost::asio::co_spawn(io, (*server)->serve(), boost::asio::use_future);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  std::promise<void> stop;
  // The handler runs on a pool thread and only fulfills the promise, leaving shutdown to the main
  // thread.
  signals.async_wait([&](auto, int) { stop.set_value(); });

  // At least two threads, even when hardware_concurrency reports 0 or 1.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  stop.get_future().wait();
  (*server)->shutdownBlocking(service::controlShutdownGrace);
  // The io_context is stopped only after serve has finished, because serve needs the pool to
  // complete.
  served.wait();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
