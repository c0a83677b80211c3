// Helpers shared by the relay tests: dialing a loopback relay directly (no Tor) and making
// signed events.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/relay_connection.h"
#include "platform/clock.h"

namespace quorvane::net::nostr::relay::fx {

using namespace std::chrono_literals;

// A websocket to the relay listening on 127.0.0.1:`port` (URL text `url`), straight over TCP.
inline Result<RelayConnection> dial(const std::string& url, uint16_t port,
                                    std::chrono::milliseconds io_timeout = 5s) {
  auto parsed = RelayUrl::parse(url);
  if (!parsed) return fail(parsed.error());
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port));
  if (!stream) return fail(Error::abort("test: loopback connect failed"));
  return RelayConnection::from_stream(*parsed, std::move(*stream), io_timeout);
}

template <class Server>
Result<RelayConnection> dial(const Server& server, std::chrono::milliseconds io_timeout = 5s) {
  return dial(server.url(), server.port(), io_timeout);
}

// A kind-4444 event addressed to `recipient` (64 hex digits), signed by a fresh key.
inline event::Event signed_event(const std::string& recipient, const std::string& content,
                                 uint64_t created_at = platform::unix_seconds()) {
  auto key = key::EphemeralNostrKey::generate().value();
  return event::Event::sign(key.keypair(), 4444, created_at, {{"p", recipient}}, content).value();
}

// `draft` as `key` signs it whatever it holds (past this wallet's caps, its key written in any
// case): its pubkey is the key's, its id the hash of its fields as they stand. Relays store such
// events and serve them to anyone who asks.
inline event::Event signed_as_written(const key::EphemeralNostrKey& key, event::Event draft) {
  draft.pubkey = key.xonly_bytes();
  draft.id = draft.computed_id();
  const std::array<uint8_t, 32> aux{};
  // A failed step leaves zeros, which no relay accepts: the test sees it.
  if (!secp256k1_schnorrsig_sign32(crypto::secp_context(), draft.sig.data(), draft.id.data(),
                                   &key.keypair(), aux.data()))
    draft.sig.fill(0);
  return draft;
}

// The key's hex digits in upper case.
inline std::string upper_hex(const key::EphemeralNostrKey& key) {
  std::string text = event::hex(key.xonly_bytes());
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A kind-4444 event to `recipient`, validly signed by a fresh key, with one tag more than this
// wallet's caps allow in what it makes: relays store and serve such events to anyone who asks.
inline event::Event past_our_caps(const std::string& recipient, uint64_t created_at) {
  auto key = key::EphemeralNostrKey::generate().value();
  event::Event ev;
  ev.created_at = created_at;
  ev.kind = 4444;
  ev.tags.push_back({"p", recipient});
  for (int i = 0; i < 32; ++i) ev.tags.push_back({"t", "x" + std::to_string(i)});
  ev.content = "past the caps";
  return signed_as_written(key, std::move(ev));
}

// A kind-4444 event to `recipient` whose second tag holds a number, validly signed by a fresh
// key, as its text: relays that take any JSON in a tag hash it as written ([…,["t",1]]) and serve
// it to anyone, but a tag of this wallet's events holds texts only, so it cannot read the event.
inline std::string number_in_a_tag(const std::string& recipient, const std::string& content,
                                   uint64_t created_at) {
  auto key = key::EphemeralNostrKey::generate().value();
  event::Event ev;
  ev.pubkey = key.xonly_bytes();
  ev.created_at = created_at;
  ev.kind = 4444;
  ev.tags = {{"p", recipient}, {"t", "1"}};
  ev.content = content;
  const auto bare = [](std::string text) {
    const std::string quoted = "[\"t\",\"1\"]";
    text.replace(text.find(quoted), quoted.size(), "[\"t\",1]");
    return text;
  };
  ev.id = crypto::sha256(bare(ev.canonical()));
  const std::array<uint8_t, 32> aux{};
  if (!secp256k1_schnorrsig_sign32(crypto::secp_context(), ev.sig.data(), ev.id.data(),
                                   &key.keypair(), aux.data()))
    ev.sig.fill(0);
  return bare(ev.to_json());
}

inline std::string recipient_hex(uint8_t fill) {
  return std::string(64, "0123456789abcdef"[fill & 15]);
}

}  // namespace quorvane::net::nostr::relay::fx

#include <sys/stat.h>

#include <memory>

#include "net/tor/external_tor.h"
#include "support/test_env.h"
#include "support/tor_support.h"

namespace quorvane::net::nostr::relay::fx {

// The fake tor executable bootstrapped in a temporary directory, standing in for Tor: each
// loopback relay gets an onion host whose SOCKS connections the fake forwards to the relay's
// port. The fake (and with it every onion) goes away with this object.
class FakeTorRelays {
 public:
  FakeTorRelays() {
    auto dir = tmp_.path() / "tor";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    tor_ = std::make_unique<tor::ExternalTor>(testing::fake_tor_path(), dir, testing::free_port(),
                                              testing::free_port());
    tor::BootstrapTiming t;
    t.control_port_wait = std::chrono::milliseconds(5000);
    t.bootstrap_deadline = std::chrono::milliseconds(5000);
    t.poll = std::chrono::milliseconds(50);
    tor_->with_timing(t);
    ready_ = tor_->bootstrap().has_value();
  }
  bool ready() const { return ready_; }
  std::string socks_addr() const { return tor_->socks_addr().value(); }
  // "ws://<onion host>/" reaching 127.0.0.1:`port` (virtual port 80).
  std::string onion_url(uint16_t port) {
    auto published = tor_->create_onion(80, port);
    if (!published) return "ws://onion-publish-failed.invalid/";
    std::string url = "ws://" + published->host + "/";
    onions_.push_back(std::move(*published));
    return url;
  }
  std::vector<std::string> log() const {
    return testing::read_lines(tor_->data_dir() / "fake-tor.log");
  }
  // Waits (up to 30 s) until `count` streams to the onion of `url` have been closed at both
  // ends, so the client's side has seen its end; false if they were not.
  bool wait_streams_closed(const std::string& url, size_t count) const {
    const std::string host = url.substr(5, url.size() - 6) + ":80";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto lines = testing::read_lines(tor_->data_dir() / "fake-tor.closed");
      if (static_cast<size_t>(std::count(lines.begin(), lines.end(), host)) >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  testing::TempDir tmp_;
  std::unique_ptr<tor::ExternalTor> tor_;
  std::vector<tor::PublishedOnion> onions_;
  bool ready_ = false;
};

}  // namespace quorvane::net::nostr::relay::fx
