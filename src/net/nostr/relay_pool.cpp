#include "net/nostr/relay_pool.h"

#include <cstring>

#include "net/nostr/relay_message.h"
#include "platform/random.h"

namespace quorvane::net::nostr::relay {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

size_t RelayPool::IdHash::operator()(const std::array<uint8_t, 32>& id) const {
  uint64_t words[4];
  std::memcpy(words, id.data(), sizeof words);
  uint64_t h = k0;
  for (uint64_t w : words) h = mix(h ^ w ^ k1);
  return static_cast<size_t>(h);
}

RelayPool::IdSet RelayPool::fresh_id_set() {
  std::array<uint8_t, 16> seed{};
  // A failed draw leaves a fixed key: de-duplication still works, only the hash is guessable.
  (void)platform::fill_random(seed);
  IdHash hash;
  std::memcpy(&hash.k0, seed.data(), 8);
  std::memcpy(&hash.k1, seed.data() + 8, 8);
  return IdSet(16, hash);
}

RelayPool RelayPool::connect_all(std::string_view socks_addr, const std::vector<std::string>& urls,
                                 std::chrono::milliseconds io_timeout) {
  const std::string socks(socks_addr);
  return connect_all_with(urls, [&](const RelayUrl& url) {
    return RelayConnection::connect(socks, url, io_timeout);
  });
}

RelayPool RelayPool::connect_all_with(const std::vector<std::string>& urls, const Dial& dial) {
  RelayPool pool;
  for (const std::string& text : urls) {
    auto url = RelayUrl::parse(text);
    auto conn = url ? dial(*url) : Result<RelayConnection>(fail(url.error()));
    if (!conn) {
      pool.health_.push_back({text, conn.error().display(), 1, false});
      continue;
    }
    pool.health_index_.push_back(pool.health_.size());
    pool.health_.push_back({text, std::nullopt, 0, true});
    pool.connections_.push_back(std::move(*conn));
  }
  return pool;
}

RelayPool RelayPool::from_connections(std::vector<RelayConnection> connections) {
  RelayPool pool;
  for (size_t i = 0; i < connections.size(); ++i) {
    const RelayUrl& url = connections[i].url();
    pool.health_.push_back(
        {"ws://" + url.host + ":" + std::to_string(url.port), std::nullopt, 0, true});
    pool.health_index_.push_back(i);
  }
  pool.connections_ = std::move(connections);
  return pool;
}

RelayHealth& RelayPool::health_of(size_t connection) {
  return health_[health_index_[connection]];
}

Result<RelayAck> RelayPool::publish_to(size_t index, const event::Event& ev,
                                       std::chrono::milliseconds timeout) {
  if (index >= connections_.size()) {
    return fail(Error::validation("relay: publish to an index the pool does not have"));
  }
  auto r = connections_[index].publish(ev, timeout);
  RelayHealth& h = health_of(index);
  if (!r) {
    h.failures = h.failures == UINT32_MAX ? h.failures : h.failures + 1;
    h.live = false;
    h.last_error = r.error().display();
  } else if (r->accepted) {
    h.failures = 0;
    h.last_error.reset();
  } else {
    h.last_error = r->reason.empty() ? "relay rejected the event and gave no reason"
                                     : "relay rejected the event: " + r->reason;
  }
  return r;
}

size_t RelayPool::publish(const event::Event& ev, std::chrono::milliseconds timeout) {
  size_t accepted = 0;
  for (size_t i = 0; i < connections_.size(); ++i) {
    auto r = publish_to(i, ev, timeout);
    if (r && r->accepted) ++accepted;
  }
  return accepted;
}

size_t RelayPool::subscribe(std::string_view subscription_id, std::string_view filter_json) {
  size_t sent = 0;
  for (auto& conn : connections_) {
    if (conn.subscribe(subscription_id, filter_json)) ++sent;
  }
  return sent;
}

bool RelayPool::seen(const std::array<uint8_t, 32>& id) const {
  return seen_ids_.contains(id) || seen_ids_previous_.contains(id);
}

void RelayPool::remember(const std::array<uint8_t, 32>& id) {
  if (seen_ids_.size() >= kSeenIdGeneration) {
    seen_ids_previous_ = std::move(seen_ids_);
    seen_ids_ = fresh_id_set();
  }
  seen_ids_.insert(id);
}

std::vector<event::Event> RelayPool::collect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<event::Event> result;
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (result.size() >= kMaxEventsPerCollect) return result;
    size_t from_relay = 0;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto text =
          connections_[i].recv_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      auto message = text ? RelayMessage::parse(*text) : Result<RelayMessage>(fail(text.error()));
      if (!message) {
        RelayHealth& h = health_of(i);
        h.failures = h.failures == UINT32_MAX ? h.failures : h.failures + 1;
        h.last_error = message.error().display();
        break;
      }
      if (message->get<RelayMessage::Eose>()) break;
      if (auto* ev = std::get_if<RelayMessage::Event>(&message->value)) {
        if (from_relay >= kMaxEventsPerRelay) {
          health_of(i).last_error = "relay streamed past the requested limit — capped";
          break;
        }
        if (!seen(ev->event.id)) {
          remember(ev->event.id);
          result.push_back(std::move(ev->event));
        }
        ++from_relay;
      }
      if (result.size() >= kMaxEventsPerCollect) return result;
    }
  }
  return result;
}

std::string RelayPool::relay_url(size_t index) const {
  if (index >= health_index_.size() || health_index_[index] >= health_.size()) {
    return "<unknown relay>";
  }
  return health_[health_index_[index]].url;
}

}  // namespace quorvane::net::nostr::relay
