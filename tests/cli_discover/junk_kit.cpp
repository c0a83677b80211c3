/*
 * Builds the adversarial traffic the `discover` tests store on the relays, and the genuine offers
 * and takes hidden among it. Stranger connections come from `straight_to` and are the only
 * connections `flood` and `flood_texts` use; `offer_on` and `dated` open their own pools on each
 * call. Junk events are built and signed locally, and each builder retries until the event's proof
 * of work falls on the intended side of the threshold. The flooders run one thread per connection
 * and count how many events each relay accepts. The request-log readers parse the per-port files
 * the test relays write and group requests into scan passes.
 */
#include "cli_discover/junk_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <secp256k1_schnorrsig.h>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "encoding/hex.h"
#include "net/discovery/payload.h"
#include "net/discovery/pow.h"
#include "net/discovery/relays.h"
#include "net/nostr/relay_pool.h"
#include "net/nostr/wrap.h"
#include "net_discovery_protocol/craft.h"
#include "net_relay/relay_fixture.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/tor_support.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_discover_test::junk_kit {

using namespace std::chrono_literals;
namespace discovery = net::discovery;
namespace payload = net::discovery::payload;
namespace protocol = net::discovery::protocol;
namespace craft = net::discovery::protocol::craft;

protocol::ScanContext context_now() {
  // Built once on first call and kept for every later context; only the timestamp changes between
  // calls.
  static const settlement::params::Params params = wallet::manifest::baseline_params();
  return protocol::ScanContext(params, 1, platform::unix_seconds());
}

std::vector<RelayConnection> straight_to(const RelaySet& relays) {
  // A relay that fails to dial records a test failure and is skipped, so the result can hold fewer
  // connections than `relays.size()`.
  std::vector<RelayConnection> conns;
  for (size_t i = 0; i < relays.size(); ++i) {
    auto conn = net::nostr::relay::fx::dial("ws://127.0.0.1:" + std::to_string(relays.port(i)),
                                            relays.port(i));
    EXPECT_TRUE(conn) << conn.error().display();
    if (conn) conns.push_back(std::move(*conn));
  }
  return conns;
}

std::optional<protocol::ScannedOffer> offer_on(const RelaySet& relays, const std::string& ref) {
  // Each call opens a fresh pool and a fresh ingest state, so nothing seen by an earlier scan
  // filters this one.
  discovery::relays::PoolNet net(
      net::nostr::relay::RelayPool::from_connections(straight_to(relays)));
  discovery::ingest::Ingest ingest;
  const auto entries = protocol::scan_offers(net, ingest, context_now(), 10s);
  if (!entries) return std::nullopt;
  // Entries that failed admission are skipped, and the first admitted entry whose hex reference
  // matches wins.
  for (const auto& entry : *entries)
    if (entry && encoding::hex32(entry->reference) == ref) return *entry;
  return std::nullopt;
}

std::optional<uint64_t> dated(const RelaySet& relays, const Bytes32& recipient,
                              const Bytes32& wrap_id) {
  discovery::relays::PoolNet net(
      net::nostr::relay::RelayPool::from_connections(straight_to(relays)));
  // Scans every wrap addressed to `recipient` up to now and matches by event id; a wrap not served
  // within the 10s window yields nullopt.
  for (const Event& ev : net.scan(protocol::scan_filter(recipient, platform::unix_seconds()), 10s))
    if (ev.id == wrap_id) return ev.created_at;
  return std::nullopt;
}

void serve_offer(const RelaySet& relays, const DiscWallet& maker,
                 const std::vector<std::string>& args, ServedOffer& out) {
  std::vector<std::string> command = {"discover", "offer"};
  command.insert(command.end(), args.begin(), args.end());
  out.offer = maker.start(command);
  // Waits up to 240s for the maker's first stdout line, which is its offer reference.
  const auto published = stdout_lines(*out.offer, 1, 240s);
  // An ASSERT here returns from this void function early, leaving `out` partly filled, so callers
  // must check for a fatal failure before reading it.
  ASSERT_EQ(published.size(), 1u) << out.offer->err();
  out.ref = published[0];
  const auto scanned = offer_on(relays, out.ref);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";
  out.maker_key = scanned->offer.reply_key;
  // Offers are wrapped to the notice key, so the scan for the wrap's date uses that recipient.
  const auto at = dated(relays, craft::notice().xonly_bytes(), scanned->wrap_id);
  ASSERT_TRUE(at);
  out.offered_at = *at;
}

namespace {

// A correctly signed take (or offer) for the other network, by a key of its own.
craft::Bytes other_network_payload(bool offers, uint64_t expiry) {
  // Each payload gets a new signer, and its reply key is that signer's own key, so no two junk
  // payloads share a key.
  const auto signer = craft::fresh_key();
  if (offers) {
    return craft::sign(
        payload::Offer{
            .network = 0, .tier = 1, .reply_key = signer.xonly_bytes(), .expiry = expiry},
        signer);
  }
  // The take names an empty offer reference, so it points at no real offer.
  return craft::sign(payload::Take{.network = 0,
                                   .tier = 1,
                                   .offer_ref = {},
                                   .reply_key = signer.xonly_bytes(),
                                   .expiry = expiry},
                     signer);
}

}  // namespace

std::vector<Event> junk(const Bytes32& recipient, bool offers, uint64_t created_at, size_t n,
                        int64_t step) {
  // Every wrap in the batch shares one expiry 3000s from now, inside both the recipe and the
  // sealed payload.
  const uint64_t expiry = platform::unix_seconds() + 3000;
  std::vector<Event> out;
  for (size_t i = 0; i < n; ++i) {
    // `step` is signed, so the dates can run backwards: created_at 1000, step -2, n 3 gives 1000,
    // 998, 996.
    const int64_t at = static_cast<int64_t>(created_at) + step * static_cast<int64_t>(i);
    auto recipe = craft::to(recipient, static_cast<uint64_t>(at), expiry);
    // Turning mining off leaves each wrap without proof of work, which is what makes the batch
    // cheap.
    recipe.mined = false;
    out.push_back(craft::make_wrap(other_network_payload(offers, expiry), recipe));
  }
  return out;
}

namespace {

// `text` with the 64 hex digits of `key` at `at` in upper case.
std::string key_upper_at(std::string text, size_t at, const std::string& key) {
  // A non-fatal check that the key really sits at `at`; the case change below runs either way.
  EXPECT_EQ(text.substr(at, key.size()), key);
  // Only a–f change case, so digits stay as they are: "0a9f" becomes "0A9F".
  for (size_t i = at; i < at + key.size(); ++i)
    if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  return text;
}

}  // namespace

std::string upper_case_copy(const Bytes32& recipient, bool offers, uint64_t created_at) {
  const uint64_t expiry = platform::unix_seconds() + 3000;
  const auto key = craft::fresh_key();
  const std::string key_hex = net::nostr::event::hex(key.xonly_bytes());
  Event ev;
  ev.pubkey = key.xonly_bytes();
  ev.created_at = created_at;
  ev.kind = net::nostr::wrap::KIND;
  ev.content =
      net::nostr::wrap::seal_content(key, recipient, other_network_payload(offers, expiry)).value();
  // The nonce tag starts as the placeholder so the canonical text can be split around it for
  // mining.
  ev.tags = net::nostr::wrap::wrap_tags(recipient, expiry,
                                        std::string(discovery::pow::NONCE_PLACEHOLDER), 20);
  // The text relays hash, [0,"<key>",…], the key in upper case: the proof of work is mined over
  // it, and the id is its hash.
  constexpr size_t kKeyAt = 4;
  // Offset 4 is the length of `[0,"`, the prefix before the pubkey in the canonical array.
  const std::string placeholder_text = key_upper_at(ev.canonical(), kKeyAt, key_hex);
  const size_t nonce_at = placeholder_text.find(discovery::pow::NONCE_PLACEHOLDER);
  const std::string_view split = placeholder_text;
  // Mines over the text on both sides of the placeholder, so the proof of work covers the
  // upper-case form relays will hash, not the lower-case one.
  auto nonce = discovery::pow::search_split(
      split.substr(0, nonce_at), split.substr(nonce_at + discovery::pow::NONCE_PLACEHOLDER.size()),
      20);
  EXPECT_TRUE(nonce.has_value()) << nonce.error().display();
  // If no nonce was found, 0 is written and the checks below report the failure.
  EXPECT_TRUE(
      discovery::pow::set_nonce_value(ev.tags, std::to_string(nonce.value_or(0))).has_value());
  // The id is recomputed after the nonce lands in the tags, again over the upper-case text, so it
  // matches what a relay hashes.
  ev.id = crypto::sha256(key_upper_at(ev.canonical(), kKeyAt, key_hex));
  EXPECT_GE(ev.pow_bits(), 20u);
  const std::array<uint8_t, 32> aux{};
  EXPECT_EQ(secp256k1_schnorrsig_sign32(crypto::secp_context(), ev.sig.data(), ev.id.data(),
                                        &key.keypair(), aux.data()),
            1);
  // {"id":"<64>","pubkey":"<key>",…
  return key_upper_at(ev.to_json(), 7 + 64 + 12, key_hex);
}

std::string free_text(const Bytes32& recipient, uint64_t created_at, bool nested) {
  const std::string to = net::nostr::event::hex(recipient);
  for (;;) {
    Event ev = nested ? net::nostr::relay::fx::signed_event(to, "nested", created_at)
                      : net::nostr::relay::fx::past_our_caps(to, created_at);
    // An event that by chance reaches 20 bits is drawn again, so the result never carries the
    // proof of work a wrap needs.
    if (ev.pow_bits() >= 20) continue;
    const std::string json = ev.to_json();
    if (!nested) return json;
    // A member of its own, first, holding a created_at and arrays 20 deep.
    return "{\"x\":{\"created_at\":1,\"deep\":" + std::string(20, '[') + std::string(20, ']') +
           "}," + json.substr(1);
  }
}

std::string sized_free_text(const Bytes32& recipient, uint64_t created_at, size_t bytes) {
  const std::string to = net::nostr::event::hex(recipient);
  for (;;) {
    Event ev = net::nostr::relay::fx::signed_event(to, "", created_at);
    // Measured with empty content; the id and signature are fixed-length hex, so re-signing does
    // not change the length.
    const size_t bare = ev.to_json().size();
    EXPECT_LE(bare, bytes);
    // Filling with 'x', which JSON does not escape, adds exactly the gap: 1000 bytes wanted and
    // 400 bare gives 600 'x'. If `bare` is already over `bytes`, the content stays empty and the
    // size check below fails.
    ev.content.assign(bytes > bare ? bytes - bare : 0, 'x');
    auto key = net::nostr::key::EphemeralNostrKey::generate().value();
    ev = net::nostr::relay::fx::signed_as_written(key, std::move(ev));
    // An event that happens to meet the required bits is rebuilt, so it stays junk.
    if (ev.pow_bits() >= discovery::pow::REQUIRED_POW_BITS) continue;
    std::string text = ev.to_json();
    EXPECT_EQ(text.size(), bytes);
    return text;
  }
}

std::string object_content_text(const Bytes32& recipient, uint64_t created_at, size_t members) {
  // Keys of three letters (no key a relay's JSON would put in another order), nine bytes a member.
  std::string object = "{";
  for (size_t k = 0; k < members; ++k) {
    // Base-26 digits of `k`: k = 27 gives "abb". Past 17,575 the keys wrap around and repeat.
    const char key[] = {static_cast<char>('a' + k / 676 % 26), static_cast<char>('a' + k / 26 % 26),
                        static_cast<char>('a' + k % 26), '\0'};
    // Each member after the first is `,"xyz":10`, nine bytes; the first has no comma, so it is
    // eight.
    object += (k ? ",\"" : "\"") + std::string(key) + "\":10";
  }
  object += "}";
  // The text relays hash and serve, the content's string literal replaced by the object itself.
  const auto bare = [&object](std::string text) {
    const std::string placeholder = "\"object\"";
    // `rfind` picks the last quoted "object", which is the content, because the only tag is a hex
    // key and cannot contain it.
    text.replace(text.rfind(placeholder), placeholder.size(), object);
    return text;
  };
  auto key = net::nostr::key::EphemeralNostrKey::generate().value();
  for (;;) {
    Event ev;
    ev.pubkey = key.xonly_bytes();
    ev.created_at = created_at;
    ev.kind = net::nostr::wrap::KIND;
    ev.tags = {{"p", net::nostr::event::hex(recipient)}};
    ev.content = "object";
    // The id hashes the canonical text with the object in place of the string, so the signature
    // covers the object as relays will serve it.
    ev.id = crypto::sha256(bare(ev.canonical()));
    if (ev.pow_bits() >= discovery::pow::REQUIRED_POW_BITS) {
      // A draw that meets the required bits is moved one second later and hashed again, because a
      // later date changes the id.
      ++ev.created_at;
      continue;
    }
    const std::array<uint8_t, 32> aux{};
    EXPECT_EQ(secp256k1_schnorrsig_sign32(crypto::secp_context(), ev.sig.data(), ev.id.data(),
                                          &key.keypair(), aux.data()),
              1);
    return bare(ev.to_json());
  }
}

namespace {

// `store` (connection, its count of what it took) on every connection at once, one thread each;
// each must take `n`.
void on_every_relay(std::vector<RelayConnection>& conns, size_t n,
                    const std::function<size_t(RelayConnection&)>& store) {
  // One slot per connection; each thread writes only its own index, and all are joined before the
  // counts are read.
  std::vector<size_t> taken(conns.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < conns.size(); ++i)
    threads.emplace_back([&, i] { taken[i] = store(conns[i]); });
  for (auto& t : threads) t.join();
  // The relay's port is reported with any count short of `n`.
  for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(taken[i], n) << conns[i].url().port;
}

}  // namespace

void flood(std::vector<RelayConnection>& conns, const std::vector<Event>& evs) {
  on_every_relay(conns, evs.size(), [&evs](RelayConnection& conn) {
    size_t taken = 0;
    for (const Event& ev : evs) {
      // A publish error or a rejected OK counts as not taken, and later events are still sent.
      auto ack = conn.publish(ev, 10s);
      if (ack && ack->accepted) ++taken;
    }
    return taken;
  });
}

namespace {

// One ["EVENT",<text>] longer than this wallet's client sends, to the relay on 127.0.0.1:`port`
// over a websocket of its own (upgrade, one masked frame, the frames back read until an OK);
// true when the relay took it.
bool store_past_our_send_cap(uint16_t port, const std::string& text) {
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port));
  if (!stream) return false;
  (void)stream->set_read_timeout(std::chrono::seconds(20));
  const auto send = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = stream->write_some({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      // A write error or a zero-byte write gives up on the whole attempt.
      if (!n || *n == 0) return false;
      bytes.remove_prefix(*n);
    }
    return true;
  };
  std::string in;
  const auto need = [&](size_t n) {
    while (in.size() < n) {
      std::array<uint8_t, 4096> buf{};
      auto got = stream->read_some(buf);
      // A read error, timeout or closed stream makes every waiting caller return false.
      if (!got || *got == 0) return false;
      in.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return true;
  };
  if (!send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"))
    return false;
  size_t end = std::string::npos;
  // Reads one byte more at a time until the end of the HTTP headers arrives; anything read past
  // them is kept as the start of the first frame.
  while ((end = in.find("\r\n\r\n")) == std::string::npos)
    if (!need(in.size() + 1)) return false;
  in.erase(0, end + 4);
  const std::string message = "[\"EVENT\"," + text + "]";
  // 0x81 is a final text frame. 0xFF sets the mask bit with length code 127, so the next eight
  // bytes carry the length, most significant first.
  std::string frame = {'\x81', '\xFF'};
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>(uint64_t{message.size()} >> shift));
  frame.append(4, '\0');  // a mask of zeros leaves the payload as it is
  if (!send(frame) || !send(message)) return false;
  for (;;) {
    if (!need(2)) return false;
    size_t header = 2;
    // Length codes 126 and 127 mean a 2-byte or 8-byte extended length, giving a 4- or 10-byte
    // header.
    uint64_t len = static_cast<uint8_t>(in[1]) & 0x7F;
    if (len >= 126) {
      header = len == 126 ? 4 : 10;
      if (!need(header)) return false;
      len = 0;
      for (size_t k = 2; k < header; ++k) len = (len << 8) | static_cast<uint8_t>(in[k]);
    }
    if (!need(header + len)) return false;
    const std::string payload = in.substr(header, len);
    in.erase(0, header + len);
    // Frames other than an OK, such as NOTICE, are consumed and skipped. An OK whose text holds
    // ",true" anywhere counts as accepted.
    if (payload.starts_with("[\"OK\"")) return payload.find(",true") != std::string::npos;
  }
}

}  // namespace

void flood_texts(std::vector<RelayConnection>& conns, const std::vector<std::string>& texts) {
  on_every_relay(conns, texts.size(), [&texts](RelayConnection& conn) {
    size_t taken = 0;
    for (const std::string& text : texts) {
      // The extra 10 bytes are `["EVENT",` plus the closing `]`. Texts too long for the client's
      // own cap go through the raw socket instead.
      if (text.size() + 10 > net::nostr::relay::kMaxOutboundMessageBytes) {
        if (store_past_our_send_cap(conn.url().port, text)) ++taken;
        continue;
      }
      // A failed send stops this connection's loop, so its count falls short of the expected
      // total.
      if (!conn.send_text("[\"EVENT\"," + text + "]")) break;
      for (;;) {
        auto reply = conn.recv_text(10s);
        // A receive that fails or times out ends this relay's count at what it has taken so far.
        if (!reply) return taken;
        // Messages other than an OK, such as notices, are read past while waiting for this event's
        // answer.
        if (!reply->starts_with("[\"OK\"")) continue;
        if (reply->find(",true,") != std::string::npos) ++taken;
        break;
      }
    }
    return taken;
  });
}

CraftedOffer genuine_offer(uint64_t created_at) {
  const auto ctx = context_now();
  const auto reply = craft::fresh_key();
  // The expiry is 3000s past the context's clock, and both the payload and the wrap carry it.
  const uint64_t expiry = ctx.now + 3000;
  const auto signed_payload = craft::sign(craft::offer_fields(ctx, reply, expiry), reply);
  return {craft::make_wrap(signed_payload,
                           craft::to(craft::notice().xonly_bytes(), created_at, expiry)),
          encoding::hex32(payload::reference(signed_payload))};
}

void land_take_behind_junk(const RelaySet& relays, const DiscWallet& maker, size_t junk_count,
                           uint64_t scan_secs, TakeBehindJunk& out) {
  out.offer = maker.start({"discover", "offer", "--ttl-mins", "10", "--wait-secs", "120",
                           "--poll-secs", std::to_string(scan_secs)});
  const auto published = stdout_lines(*out.offer, 1, 240s);
  ASSERT_EQ(published.size(), 1u) << out.offer->err();
  // The clock starts just after the offer is printed, which is when the maker's first take scan
  // runs.
  const auto first_scan = std::chrono::steady_clock::now();
  const auto scanned = offer_on(relays, published[0]);
  ASSERT_TRUE(scanned) << "the offer is not on the relays";

  auto composed = protocol::TakerTake::compose(context_now(), *scanned, 300);
  ASSERT_TRUE(composed) << composed.error().display();
  out.genuine = std::move(*composed);
  // Five seconds behind now, so the take and the junk share a date already in the past when the
  // maker scans.
  const uint64_t second = platform::unix_seconds() - 5;
  auto wrap_key = craft::fresh_key();
  auto take =
      net::nostr::wrap::mine_and_wrap(wrap_key, scanned->offer.reply_key,
                                      out.genuine->signed_payload(), second, out.genuine->expiry());
  ASSERT_TRUE(take) << take.error().display();
  const auto behind = junk(scanned->offer.reply_key, false, second, junk_count);
  auto stranger = straight_to(relays);
  // The genuine take is stored first, then the junk dated the same second, so the take sits behind
  // the junk wherever a relay breaks ties by storage order.
  flood(stranger, {*take});
  flood(stranger, behind);
  out.stored_after = std::chrono::steady_clock::now() - first_scan;
  // Storing must finish at least a second before `scan_secs`, or the maker's second scan could run
  // before the junk is in place.
  ASSERT_LT(out.stored_after, std::chrono::seconds(scan_secs - 1))
      << "the take and the junk were not stored before the maker's next scan";
}

std::vector<size_t> requests_per_pass(const std::filesystem::path& dir, uint16_t port,
                                      const Bytes32& to) {
  const std::string key = net::nostr::event::hex(to);
  std::vector<std::pair<std::string, size_t>> passes;
  for (const std::string& line : testing::read_lines(dir / ("reqs-" + std::to_string(port)))) {
    // "<connection> <subscription id> <key>"
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || line.substr(space + 1) != key) continue;
    std::string pass = line.substr(0, space);
    // Cutting at "-p" folds a pass's pages into one: "c1 s3-p2" counts toward pass "c1 s3".
    if (const size_t page = pass.find("-p"); page != std::string::npos) pass.resize(page);
    // A linear search keeps the passes in first-seen order, which the callers treat as the order
    // the passes began.
    auto it =
        std::find_if(passes.begin(), passes.end(), [&](const auto& p) { return p.first == pass; });
    if (it == passes.end()) {
      passes.emplace_back(pass, 1);
    } else {
      ++it->second;
    }
  }
  std::vector<size_t> counts;
  for (const auto& p : passes) counts.push_back(p.second);
  return counts;
}

std::string last_pass_requests(const std::filesystem::path& dir, const RelaySet& relays,
                               const Bytes32& to) {
  std::string out;
  for (size_t i = 0; i < relays.size(); ++i) {
    const auto passes = requests_per_pass(dir, relays.port(i), to);
    // Joined in relay order, for example "3/-/2" when the middle relay logged no pass for `to`.
    out += (i ? "/" : "") + (passes.empty() ? std::string("-") : std::to_string(passes.back()));
  }
  return out;
}

}  // namespace quorvane::cli_discover_test::junk_kit
