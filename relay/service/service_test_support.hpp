// Shared by the service tests: run a handler chain in process, and small
// file helpers. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/platform/http/message.hpp"

namespace service::testing {

// Runs `h` on `req` on a private io_context and returns its answer.
inline platform::http::response runHandler(const platform::http::handler& h, platform::http::request& req) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, h(req), boost::asio::use_future);
  io.run();
  return f.get();
}

inline platform::http::response call(const platform::http::handler& h, std::string method, std::string target) {
  platform::http::request req(std::move(method), std::move(target));
  return runHandler(h, req);
}

// A fresh directory under the test temporary directory, removed at the end.
class tempDirectory {
 public:
  tempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "service-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~tempDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The exit status and the merged standard output and error of a shell command.
struct commandResult {
  int status = -1;
  std::string output;
};
inline commandResult runCommand(const std::string& command) {
  commandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

inline bool pythonWithCryptography() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         runCommand("/usr/bin/python3 -c 'import cryptography'").status == 0;
}

// An independent verifier: Python's cryptography package rebuilds the payload
// from the JSON claims and checks the signature and the service ID.
inline const char* pythonManifestVerifier = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
m = json.loads(open(sys.argv[1], 'rb').read())
c = m['claims']
lines = ['VeltHarrowServiceManifest/v1', str(c['version']), c['providerName'], c['serviceID'],
         c['controlURL'], c.get('migrationRelayURL') or 'none',
         ','.join('%s:%d' % (s['host'], s['port']) for s in c['stunServers']) or 'none',
         str(c['issuedAtMilliseconds']), str(c['expiresAtMilliseconds'])]
if c.get('role'):
    lines.append(c['role'])
key = base64.b64decode(m['signingPublicKey'], validate=True)
Ed25519PublicKey.from_public_bytes(key).verify(base64.b64decode(m['signature'], validate=True),
                                               '\n'.join(lines).encode('utf-8'))
assert hashlib.sha256(key).hexdigest() == c['serviceID'], 'serviceID'
assert c['expiresAtMilliseconds'] - c['issuedAtMilliseconds'] == 900000
print('verified')
)PY";

}  // namespace service::testing
