// `swap`: runs exactly one swap with one partner, met by a ticket over TCP or over a Tor onion
// service, a raw listen or connect address, or the [peer] section, and returns once the swap
// reached a confirmed end.
// Everything printed is a log line, except the minted ticket, which goes alone to standard
// output so that a script can capture it.
#include <chrono>
#include <limits>

#include "commands.h"
#include "net/onion/onion.h"
#include "net/tor/external_tor.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "swap_loop.h"
#include "wallet/peer/ticket.h"
#include "wallet/peer/transport.h"
#include "wallet/swap/fee_weather.h"

namespace quorvane_cli {

namespace {

namespace ticket = quorvane::wallet::ticket;
namespace transport = quorvane::wallet::transport;
using quorvane::wallet::runtime::Wallet;
using transport::TcpTransport;
using Clock = std::chrono::steady_clock;

// Pause between dial attempts that take_mode and connect_mode hand to connect_retrying.
constexpr auto kDialPause = std::chrono::seconds(2);
// I/O timeout set on a clear TCP peer before the ticket rendezvous, so a connection that sends
// nothing fails after 10 s instead of holding the listening loop until its deadline; the onion
// paths use tor_rendezvous_leash instead.
constexpr auto kClearRendezvousLeash = std::chrono::seconds(10);

// One message serves both ways guarded_accept gives up: the deadline passing, and an accept
// failing with any other error.
std::string no_taker(std::string_view address) {
  return "no taker reached " + std::string(address) +
         " before the accept timeout. Check the taker actually dialed, and that your advertised "
         "host:port is reachable from THEIR network (a home connection usually needs a "
         "port-forward or a shared LAN/VPN). See the README, section \"Connectivity\".";
}

// A listener bound on `address` exactly as given.
Res<quorvane::platform::TcpListener> bind_listener(std::string_view address) {
  // bind_address reports its failure as text, which goes straight into the usage error.
  auto listener = bind_address(address);
  if (!listener) return usage_fail("bind " + std::string(address) + ": " + listener.error());
  return std::move(*listener);
}

// Remaining time until `deadline`, rounded up so that an accept given it never gives up before
// the deadline; zero once it has passed.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  return quorvane::platform::millis_until(deadline, Clock::now());
}

// Whether an accept gave up only because nobody came within its time.
bool nobody_came(const quorvane::Error& e) {
  // The test is an exact match on the accept's message text, so any other wording from an accept
  // counts as a real failure and ends the wait.
  return e.message() == "no inbound peer before deadline";
}

// One inbound peer before `deadline`, the wallet's chain pass running whenever it comes due
// meanwhile: the wait is cut into slices no longer than the time to the next pass.
Res<TcpTransport> guarded_accept(quorvane::platform::TcpListener& listener,
                                 Clock::time_point deadline, ChainGuard& guard,
                                 std::string_view address) {
  // Each slice waits min(time left, time until the chain pass is due). Example: deadline 600 s
  // away, pass due in 30 s: the accept waits at most 30 s, the next round runs the pass, then
  // waits again with about 570 s left.
  for (;;) {
    const auto left = time_left(deadline);
    // Checked before each slice, so a deadline that passes during a chain pass ends the wait
    // without one more accept.
    if (left.count() <= 0) return usage_fail(no_taker(address));
    guard.run_if_due();
    auto peer = TcpTransport::accept_timeout(listener, std::min(left, guard.until_due()));
    if (peer) return std::move(*peer);
    // An error other than a timed-out slice is not retried: the wait ends with the same no-taker
    // message.
    if (!nobody_came(peer.error())) return usage_fail(no_taker(address));
  }
}

Res<TcpTransport> accept_with_rendezvous(quorvane::platform::TcpListener& listener,
                                         const ticket::Nonce& nonce, Clock::time_point deadline,
                                         std::string_view address, ChainGuard& guard) {
  // A peer whose rendezvous fails (wrong nonce, silence past the leash, or a failed timeout
  // setting) is dropped and listening goes on under the same deadline; only a failure of
  // guarded_accept ends the loop.
  for (;;) {
    auto peer = guarded_accept(listener, deadline, guard, address);
    if (!peer) return usage_fail(peer.error());
    // The leash is set before the rendezvous; if setting it fails, the peer is treated like one
    // that failed the rendezvous.
    auto met = peer->set_io_timeout(kClearRendezvousLeash);
    if (met) met = ticket::maker_rendezvous(*peer, nonce);
    if (met) {
      log("ticket rendezvous ok — negotiating");
      return std::move(*peer);
    }
    log("ticket rendezvous failed (" + met.error().display() +
        "); connection dropped, still listening");
    peer->shutdown();
  }
}

Res<TcpTransport> make_mode(const Wallet& wallet, uint8_t network, std::string_view address,
                            uint64_t accept_secs, Clock::time_point deadline, ChainGuard& guard) {
  auto split = QV_USAGE_TRY(split_host_port(address));
  const auto& [host, port] = split;
  // Only a warning: the ticket is still minted with this host. The ':' test catches every IPv6
  // literal, not only "::".
  if (host == "0.0.0.0" || host.find(':') != std::string::npos) {
    log("WARNING: --make advertises a non-dialable host (0.0.0.0/::) — the ticket must");
    log("         carry an address your peer can actually reach");
  }
  // The ticket is minted before the bind, but printed only after it succeeds, so a bind failure
  // never hands out a ticket nobody listens for.
  auto minted = QV_USAGE_TRY(ticket::Ticket::mint(network, wallet.engine.params(), host, port));
  const std::string text = minted.encode();
  auto listener = QV_USAGE_TRY(bind_listener(address));
  log("swap ticket (send this whole line to your taker): " + text);
  // The ticket alone goes to standard output; every other line here is a log line.
  out(text);
  log("listening on " + std::string(address) + " (waiting up to " + std::to_string(accept_secs) +
      "s)");
  return accept_with_rendezvous(listener, minted.nonce, deadline, address, guard);
}

Res<TcpTransport> take_mode(const Wallet& wallet, uint8_t network, const ticket::Ticket& t,
                            uint32_t retries) {
  // The ticket must match this wallet's network and engine parameters before any dial is made.
  QV_USAGE_CHECK(t.validate(network, wallet.engine.params()));
  const std::string addr = t.addr();
  log("dialing swap-ticket peer at " + addr);
  auto peer = TcpTransport::connect_retrying(addr, retries, kDialPause, line_sink());
  if (!peer) return usage_fail(dial_failed_hint(addr, peer.error()));
  // Unlike the maker, the taker does not retry: a failed rendezvous shuts the connection and ends
  // the command.
  QV_USAGE_CHECK(peer->set_io_timeout(kClearRendezvousLeash));
  if (auto st = ticket::taker_rendezvous(*peer, t.nonce); !st) {
    peer->shutdown();
    return usage_fail(st.error());
  }
  log("ticket rendezvous ok — negotiating");
  return std::move(*peer);
}

// Raw listen: the first inbound peer is taken with no rendezvous, the chain pass still running
// while it waits.
Res<TcpTransport> listen_mode(std::string_view address, uint64_t accept_secs,
                              std::chrono::milliseconds accept_for, ChainGuard& guard) {
  auto listener = QV_USAGE_TRY(bind_listener(address));
  log("listening on " + std::string(address) + " (waiting up to " + std::to_string(accept_secs) +
      "s)");
  return guarded_accept(listener, Clock::now() + accept_for, guard, address);
}

// Raw connect: no rendezvous, and no guard, so the chain pass does not run during the dial
// retries.
Res<TcpTransport> connect_mode(std::string_view address, uint32_t retries) {
  log("connecting to peer " + std::string(address));
  auto peer = TcpTransport::connect_retrying(address, retries, kDialPause, line_sink());
  if (!peer) return usage_fail(dial_failed_hint(address, peer.error()));
  return std::move(*peer);
}

Res<TcpTransport> make_onion_mode(const Wallet& wallet, uint8_t network,
                                  quorvane::net::tor::TorRuntime& tor, uint64_t accept_secs,
                                  Clock::time_point deadline, ChainGuard& guard) {
  namespace onion = quorvane::net::onion;
  auto published = QV_USAGE_TRY(onion::OnionListener::publish(tor));
  // Held in an optional so a successful rendezvous can remove the onion service by resetting it
  // while the peer's transport is still returned.
  std::optional<onion::OnionListener> listener(std::move(published));
  const std::string host = listener->onion_host();
  auto minted = QV_USAGE_TRY(
      ticket::Ticket::mint(network, wallet.engine.params(), host, onion::ONION_VIRTUAL_PORT));
  const std::string text = minted.encode();
  log("onion published: " + host + ":" + std::to_string(onion::ONION_VIRTUAL_PORT));
  log("swap ticket (send this whole line to your taker): " + text);
  out(text);
  log("listening on the onion (waiting up to " + std::to_string(accept_secs) +
      "s) — the taker needs Tor too");
  constexpr const char* kNoTaker = "no taker reached the onion before the deadline";
  // Same slicing as guarded_accept: a timed-out slice loops to run a due chain pass, any other
  // accept error ends the wait.
  for (;;) {
    const auto left = time_left(deadline);
    if (left.count() <= 0) return usage_fail(kNoTaker);
    guard.run_if_due();
    auto peer = listener->accept(std::min(left, guard.until_due()));
    if (!peer && nobody_came(peer.error())) continue;
    if (!peer) return usage_fail(kNoTaker);
    // Tor connections get the longer Tor leash, since the rendezvous bytes cross the Tor circuit.
    auto met = peer->set_io_timeout(transport::tor_rendezvous_leash());
    if (met) met = ticket::maker_rendezvous(*peer, minted.nonce);
    if (met) {
      log("ticket rendezvous ok — negotiating");
      // The service has served its one partner: remove it from Tor now.
      listener.reset();
      return std::move(*peer);
    }
    log("ticket rendezvous failed (" + met.error().display() +
        "); connection dropped, still listening");
    peer->shutdown();
  }
}

Res<TcpTransport> take_onion_mode(const Wallet& wallet, uint8_t network, const ticket::Ticket& t,
                                  const quorvane::net::tor::TorRuntime& tor,
                                  std::optional<uint32_t> retries_flag) {
  QV_USAGE_CHECK(t.validate(network, wallet.engine.params()));
  auto socks = tor.socks_addr();
  if (!socks) return usage_fail(tor_socks_unavailable(socks.error()));
  log("dialing onion swap-ticket peer at " + t.addr() + " over tor");
  // The raw --connect-retries value goes to the onion dial policy, which chooses its own retry
  // count and delay when the flag is absent.
  const auto policy = quorvane::net::onion::onion_ticket_dial_policy(retries_flag);
  auto peer = QV_USAGE_TRY(quorvane::net::onion::dial_onion(*socks, t.host, t.port, policy.retries,
                                                            policy.delay, line_sink()));
  QV_USAGE_CHECK(peer.set_io_timeout(transport::tor_rendezvous_leash()));
  if (auto st = ticket::taker_rendezvous(peer, t.nonce); !st) {
    peer.shutdown();
    return usage_fail(st.error());
  }
  log("ticket rendezvous ok — negotiating");
  return peer;
}

}  // namespace

Done cmd_swap(const Flags& flags) {
  if (flags.has_switch("dry-run"))
    return usage_fail(
        "swap does not support --dry-run (negotiation is a live two-party exchange); use "
        "`recover --dry-run` to observe decisions");
  quorvane::wallet::runner::StepOptions driver;
  auto feerate = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  driver.feerate_override = feerate;
  driver.assume_congested = flags.has_switch("assume-congested");
  driver.dry_run = false;
  auto block_x_delta = QV_USAGE_TRY(flags.num<uint32_t>("block-x-delta", 144));
  auto jitter = QV_USAGE_TRY(flags.num<uint32_t>("jitter", 0));
  auto poll_secs = QV_USAGE_TRY(poll_secs_flag(flags, "poll-secs", 5));
  auto accept_secs = QV_USAGE_TRY(flags.num<uint64_t>("accept-timeout-secs", 600));
  auto retries_flag = QV_USAGE_TRY(flags.num_opt<uint32_t>("connect-retries"));
  // The default of 4 applies only to the clear TCP dials; the onion dial keeps the optional flag.
  const uint32_t retries = retries_flag.value_or(4);
  const auto poll = QV_USAGE_TRY(poll_interval(poll_secs));
  // The accept deadline must be a point the steady clock can hold.
  const auto now = Clock::now();
  // Seconds the steady clock can still add to now; an accept deadline of accept_secs past now must
  // fit below its maximum.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (accept_secs >= static_cast<uint64_t>(room.count()))
    return usage_fail("--accept-timeout-secs is too large");

  // Unlike serve, swap needs a node: node_view must succeed before the wallet opens.
  auto chain = QV_USAGE_TRY(node_view(flags));
  auto opened = QV_USAGE_TRY(open_ready(flags));
  Wallet& wallet = *opened;
  require_caught_up(*chain, wallet);
  if (auto name = flags.value("claim-posture")) {
    auto posture = QV_USAGE_TRY(parse_claim_posture(*name));
    wallet.engine.claim_posture_override = posture;
  }

  // Unguarded possessions are only logged here, but a failed reconcile refuses the swap before any
  // partner is met.
  const auto started = QV_USAGE_TRY(startup_with_alarms(wallet, *chain, driver));
  if (started.unguarded_possessions > 0)
    log("ALARM: " + unguarded_possessions_text("swap", started.unguarded_possessions));
  if (!started.reconciled)
    return usage_fail("chain reconcile failed — fix the node/data dir before swapping (" +
                      started.failure + ")");
  QV_USAGE_TRY(funding_deadline(*chain, block_x_delta, kFundingDeadlineRoom));

  // From here on this process holds the wallet while it waits for its partner: the chain pass over
  // the wallet's swaps runs whenever it comes due, as `watch` would run it.
  ReorgWatch waiting;
  // Shared because both the accept loops and run_swap_over_transport use it. The pass runs at most
  // every poll interval, capped at kWatchPollSecs: --poll-secs 5 gives a pass at most every 5 s
  // unless that cap is smaller.
  const auto guard = std::make_shared<ChainGuard>(
      swap_chain_pass(step_context(wallet, *chain, wallet.config.data_dir, driver), waiting),
      std::min<std::chrono::milliseconds>(poll, std::chrono::seconds(kWatchPollSecs)));

  const auto weather = quorvane::wallet::fee_weather::FeeWeather::assess(
      chain->estimated_feerate_sat_vb(), wallet.engine.params());
  log(weather.log_line());
  // Before a peer is met or a unit leased: a Setup below the node's floor could never relay.
  if (const auto refusal = quorvane::wallet::fee_weather::setup_below_floor(
          chain->fee_reading().floor, wallet.engine.params()))
    return usage_fail("swap refused: " + *refusal);

  const auto make = flags.value("make");
  const auto take = flags.value("take");
  const auto listen = flags.value("listen");
  const auto connect = flags.value("connect");
  const bool make_onion = flags.has_switch("make-onion");
  // More than one mode is refused; none at all falls through to the [peer] section below.
  if (int(make.has_value()) + int(take.has_value()) + int(listen.has_value()) +
          int(connect.has_value()) + int(make_onion) >
      1)
    return usage_fail("choose exactly one of --make, --make-onion, --take, --listen, --connect");

  std::optional<ticket::Ticket> taken;
  // Decoded early only to learn whether the ticket names an onion host, which decides whether Tor
  // must start; a decode error is reported later, in the take branch.
  if (take) {
    auto decoded = ticket::Ticket::decode(trim_pasted(*take));
    if (decoded) taken = std::move(*decoded);
  }
  // Declared before anything it serves, so that it is released (its child killed) last.
  std::unique_ptr<quorvane::net::tor::TorRuntime> tor;
  // Tor starts only for --make-onion or an onion ticket; every other path runs without it.
  if (make_onion || (taken && quorvane::net::onion::is_onion_host(taken->host))) {
    tor = quorvane::net::tor::from_config(wallet.config.tor, wallet.config.data_dir);
    if (!tor)
      return usage_fail(
          "this swap needs Tor but [tor] mode is off — set tor.mode = \"external\" and "
          "tor.exe_path (bridges: tor.bridges + tor.pt_dir if your network blocks Tor)");
    log("tor: bootstrapping (up to 180 s)…");
    if (auto up = tor->bootstrap(); !up)
      return usage_fail("tor bootstrap failed: " + up.error().display());
    auto socks = tor->socks_addr();
    log("tor: ready, socks " + (socks ? *socks : std::string()));
  }

  const uint8_t network = static_cast<uint8_t>(wallet.config.network);
  // Since the check above keeps accept_secs below room, this is accept_secs in milliseconds, e.g.
  // the default 600 gives 600000 ms.
  const auto accept_for = std::chrono::milliseconds(
      std::min<uint64_t>(accept_secs, static_cast<uint64_t>(room.count()) - 1) * 1000);
  // Stays this error only when no flag picks a mode and [peer] sets neither listen nor connect.
  Res<TcpTransport> peer = usage_fail("swap needs --make/--take/--listen/--connect (or a [peer] config section)");
  if (make_onion) {
    // Each deadline is taken from now, after Tor bootstrap, so bootstrapping does not eat into the
    // accept time.
    peer = make_onion_mode(wallet, network, *tor, accept_secs, Clock::now() + accept_for, *guard);
  } else if (make) {
    peer = make_mode(wallet, network, *make, accept_secs, Clock::now() + accept_for, *guard);
  } else if (take) {
    if (!taken) {
      // Decoding again recovers the error, since the first decode kept only a success.
      auto decoded = ticket::Ticket::decode(trim_pasted(*take));
      return usage_fail(decoded.error());
    }
    // Tor is running here only because the ticket names an onion host, so it is dialed over Tor.
    if (tor)
      peer = take_onion_mode(wallet, network, *taken, *tor, retries_flag);
    else
      peer = take_mode(wallet, network, *taken, retries);
  } else if (listen) {
    peer = listen_mode(*listen, accept_secs, accept_for, *guard);
  } else if (connect) {
    peer = connect_mode(*connect, retries);
  } else {
    const quorvane::wallet::config::PeerConfig section = wallet.config.peer;
    // Both set is ambiguous; a flag must choose.
    if (section.listen && section.connect)
      return usage_fail("config sets both [peer] listen and connect — pass --listen or --connect");
    if (section.connect) {
      peer = connect_mode(*section.connect, retries);
    } else if (section.listen) {
      peer = listen_mode(*section.listen, accept_secs, accept_for, *guard);
    }
  }
  // Returns the error of whichever mode ran, or the no-mode error above.
  QV_USAGE_CHECK(peer);

  const std::filesystem::path data_dir = wallet.config.data_dir;
  // The wallet, chain view and transport move into the swap run; the guard goes along so the chain
  // pass keeps running for the swap's whole life.
  return run_swap_over_transport(
      SwapRun{.wallet = std::move(opened),
              .chain = std::move(chain),
              .network = network,
              .data_dir = data_dir,
              .transport = std::move(*peer),
              .over_tor = tor != nullptr,
              .driver = driver,
              .poll_secs = poll_secs,
              .block_x_delta = block_x_delta,
              .jitter = jitter,
              .posture_source = flags.value("claim-posture") ? "flag" : "manifest"},
      guard);
}

}  // namespace quorvane_cli
