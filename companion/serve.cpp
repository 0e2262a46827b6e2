/*
 * Runs the companion until it is told to stop. It blocks the stop signals, takes the vault
 * folder's lock and opens, recovers and optionally seeds the vault. It then binds a loopback port
 * and publishes the port, a fresh token and the vault's ids in a handshake file, which it rewrites
 * on every settings change. The server runs on its own thread while the main thread waits for
 * SIGINT or SIGTERM or for the server to end. Shutdown retires the handshake, stops the server and
 * joins the thread.
 */
#include <openssl/rand.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "companion/app.hpp"
#include "companion/fault_plan.hpp"
#include "companion/handshake_writer.hpp"
#include "companion/log.hpp"
#include "companion/seed.hpp"
#include "companion/server.hpp"
#include "companion/vault_error.hpp"
#include "companion/vault_lock.hpp"
#include "platform/crypto.hpp"

namespace ostrel::companion {
namespace {

// Hex text of 32 random bytes from OpenSSL. A failed RAND_bytes throws VaultError, which
// runServe's catch turns into exit code 1.
std::string randomToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw VaultError("no random bytes for a token");
  return platform::hexEncode(bytes);
}

// How long a stop lets the replies under way finish.
constexpr std::chrono::seconds replyBound{5};

// The same set serves both for blocking the signals at startup and for the sigtimedwait loop in
// runServe.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int runServe(const ServeOptions& options) {
  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // An empty vault option falls back to the default folder.
  auto folder = options.vault.empty() ? defaultVaultFolder() : options.vault;
  std::optional<VaultLock> lock;
  try {
    // The result holds either the lock or the pid of the process that already holds it.
    auto held = VaultLock::acquire(folder);
    if (auto* holder = std::get_if<pid_t>(&held)) {
      // The pid is shown only when it is positive; otherwise the message leaves it out.
      std::cerr << "ostrel-companion: another ostrel-companion"
                << (*holder > 0 ? " (pid " + std::to_string(*holder) + ")" : std::string())
                << " is already serving the vault at " << folder.string() << "; stop it first\n";
      return exitVaultInUse;
    }
    // Kept in an optional that lives until runServe returns, so the folder stays locked through
    // the whole shutdown.
    lock.emplace(std::move(std::get<VaultLock>(held)));
  } catch (const std::exception& error) {
    companionLog().error("{}", error.what());
    return 1;
  }
  std::optional<Vault> vault;
  std::string token;
  try {
    vault.emplace(folder);
    // Leftovers of an interrupted run are cleared before anything is seeded or served.
    vault->recover();
    if (options.seed) seedVault(*vault, *options.seed);
    token = randomToken();
  } catch (const std::exception& error) {
    companionLog().error("{}", error.what());
    return 1;
  }

  SettingsBox settings(options.settings);
  Companion companion{*vault, settings};
  FaultPlan faults;
  // The fault plan is passed only with test controls on; with a null plan the guard never looks
  // faults up.
  CompanionServer server(companion, token, options.testControls ? &faults : nullptr, options.keepAliveSeconds);
  int port = server.bind();
  // A port of zero or below means the bind failed, and the companion exits with 1 before it writes
  // any handshake.
  if (port <= 0) {
    companionLog().error("cannot listen on 127.0.0.1");
    return 1;
  }

  // The settings callback below captures this by reference; it stays valid because runServe only
  // returns after the server thread is joined.
  Endpoint endpoint{.port = port, .token = token, .vaultId = vault->vaultId(), .accountId = vault->accountId()};
  HandshakeWriter handshake(defaultHandshakePath());
  try {
    handshake.write(handshakeJson(endpoint, settings.get()));
  } catch (const std::exception& error) {
    companionLog().error("cannot write the handshake: {}", error.what());
    return 1;
  }
  // A failed rewrite is only logged: the server keeps serving, and the last handshake that was
  // written stays on disk.
  settings.onChange([&](const Settings& changed) {
    try {
      handshake.write(handshakeJson(endpoint, changed));
      companionLog().info("state {}, handshake rewritten", name(changed.state));
    } catch (const std::exception& error) {
      companionLog().error("cannot rewrite the handshake: {}", error.what());
    }
  });

  std::atomic<bool> serving{true};
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  // A serve() that returns false, or that returns without a stop having been asked for, counts as
  // a failure and makes the exit code 1.
  std::thread thread([&] {
    if (!server.serve() || !stopping) {
      companionLog().error("the server stopped unexpectedly");
      failed = true;
    }
    serving = false;
  });
  while (serving && !server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  companionLog().info("vault {} at {}, state {}", endpoint.vaultId, folder.string(), name(settings.get().state));
  std::cout << "ready port=" << port << std::endl;

  // The 200 ms wait lets the loop notice within that time when the server thread has ended by
  // itself.
  timespec tick{0, 200'000'000};
  while (serving) {
    int got = sigtimedwait(&signals, nullptr, &tick);
    if (got == SIGINT || got == SIGTERM) {
      companionLog().info("stopping on signal {}", got);
      break;
    }
  }
  // The handshake goes first, so the extension stops calling at once.
  if (!handshake.retire()) companionLog().info("the handshake file is another companion app's now; left in place");
  // Set before stop() so that the thread, once serve() returns, sees that the stop was asked for
  // and does not report a failure.
  stopping = true;
  server.stop(replyBound);
  thread.join();
  return failed ? 1 : 0;
}

}  // namespace ostrel::companion
