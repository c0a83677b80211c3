#include "cli_discover/disc_wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "net/discovery/relays.h"
#include "net/nostr/event.h"
#include "support/cli_wallet.h"
#include "support/tor_support.h"

namespace quorvane::cli_discover_test {

std::string relay_onion(size_t i) {
  std::string name = "relay" + std::string(1, static_cast<char>('a' + i));
  // Pads the prefix with 'q' to 56 characters before adding ".onion"; for i = 0 the result is
  // "relaya" followed by 50 'q's and ".onion".
  name.resize(56, 'q');
  return name + ".onion";
}

RelaySet::RelaySet(size_t n, const std::vector<std::string>& args) {
  for (size_t i = 0; i < n; ++i)
    relays_.push_back(std::make_unique<testing::NostrRelayProcess>(args));
}

RelaySet RelaySet::each(const std::vector<std::vector<std::string>>& args) {
  RelaySet set;
  for (const auto& a : args) set.relays_.push_back(std::make_unique<testing::NostrRelayProcess>(a));
  return set;
}

bool RelaySet::started() const {
  return std::all_of(relays_.begin(), relays_.end(), [](const auto& r) { return r->started(); });
}

std::string RelaySet::config_list(size_t n) const {
  std::string list;
  for (size_t i = 0; i < std::min(n, relays_.size()); ++i)
    list += (list.empty() ? "" : ";") + std::string("ws://") + relay_onion(i);
  return list;
}

std::string RelaySet::forwards() const {
  std::string text;
  for (size_t i = 0; i < relays_.size(); ++i)
    text +=
        "FakeTor forward " + relay_onion(i) + ":80 " + std::to_string(relays_[i]->port()) + "\n";
  return text;
}

std::string curated_relays() {
  const auto& c = net::discovery::relays::kCuratedRelays;
  return std::string(c[0]) + ";" + std::string(c[1]);
}

DiscWallet::DiscWallet(const WalletSpec& spec) {
  std::string extra;
  if (spec.tor) {
    // Both ports are picked before the config is written, because the `[tor]` section and the
    // accessors report them.
    socks_port_ = testing::free_port();
    control_port_ = testing::free_port();
    fs::create_directories(tor_dir());
    fs::permissions(tor_dir(), fs::perms::owner_all);
    testing::write_text(tor_dir() / "torrc", spec.torrc);
    extra += "\n[tor]\nmode = \"external\"\nexe_path = '" +
             (spec.tor_exe.empty() ? testing::fake_tor_path().string() : spec.tor_exe) +
             "'\nsocks_port = \"" + std::to_string(socks_port_) + "\"\ncontrol_port = \"" +
             std::to_string(control_port_) + "\"\ndata_dir = '" + tor_dir().string() + "'\n";
  }
  // An empty relay string leaves out the `[discovery]` section entirely.
  if (!spec.relays.empty()) extra += "\n[discovery]\nrelays = \"" + spec.relays + "\"\n";
  extra += spec.extra;
  testing::write_cli_config(config(), data_dir(), spec.network, extra);
  // The config must exist before this call, since the wallet is created in the data directory that
  // the config names.
  testing::make_established_wallet(data_dir(), kPass);
}

namespace {
std::vector<std::string> with_wallet(std::vector<std::string> args, const fs::path& config) {
  args.insert(args.end(), {"--config", config.string(), "--passphrase-stdin"});
  return args;
}
}  // namespace

CliResult DiscWallet::run(std::vector<std::string> args) const {
  return cli_wallet_test::run_cli(with_wallet(std::move(args), config()), kPass + "\n", root());
}

std::unique_ptr<CliSession> DiscWallet::start(std::vector<std::string> args) const {
  auto session = std::make_unique<CliSession>(with_wallet(std::move(args), config()), root());
  // The CLI reads the passphrase from stdin because of --passphrase-stdin, so it is sent as soon
  // as the session starts.
  session->send(kPass + "\n");
  return session;
}

bool DiscWallet::tor_started() const {
  return fs::exists(tor_dir() / "fake-tor.pid");
}

bool DiscWallet::tor_running() const {
  const auto lines = testing::read_lines(tor_dir() / "fake-tor.pid");
  if (lines.empty()) return false;
  // The first line of the pid file holds the fake tor's pid; an empty read counts as not running.
  return testing::process_alive(std::stoi(lines[0]));
}

std::vector<std::string> DiscWallet::data_listing() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    // Opening the wallet takes its empty single-instance lock files; they hold nothing.
    const std::string name = e.path().filename().string();
    // Only dot-prefixed ".lock" names are skipped, so every other file still shows up in the size
    // comparison.
    if (name.starts_with(".") && name.ends_with(".lock")) continue;
    out.push_back(e.path().string() + " " +
                  (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("dir")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> log_lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  const std::string tag = "[quorvane] " + prefix;
  size_t at = 0;
  while ((at = text.find(tag, at)) != std::string::npos) {
    // Counts a match only at the start of the text or right after a newline, so a tag in the
    // middle of a line is ignored.
    if (at == 0 || text[at - 1] == '\n') {
      const size_t end = text.find('\n', at);
      // 11 is the length of "[quorvane] ", so the prefix is kept and the newline dropped:
      // "[quorvane] foo\n" yields "foo", and a last line with no newline runs to the end of the
      // text.
      found.push_back(text.substr(at + 11, end == std::string::npos ? end : end - at - 11));
    }
    at += tag.size();
  }
  return found;
}

std::vector<std::string> stdout_lines(CliSession& session, size_t n, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto count = [&] {
    return static_cast<size_t>(std::count(session.out().begin(), session.out().end(), '\n'));
  };
  // Pumps in 100 ms steps until n newlines are seen, the deadline passes, or pump returns false.
  while (count() < n && std::chrono::steady_clock::now() < deadline && session.pump(100)) {
  }
  std::vector<std::string> lines;
  size_t at = 0, nl;
  // Returns only complete lines, which may be more than n; any text after the last newline is left
  // out.
  while ((nl = session.out().find('\n', at)) != std::string::npos) {
    lines.push_back(session.out().substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::string sub_id_of(const std::string& text) {
  for (const std::string head : {"[\"REQ\",\"", "[\"CLOSE\",\""}) {
    if (text.starts_with(head)) {
      // Takes the text up to the next quote; ["REQ","abc",{...}] gives "abc".
      return text.substr(head.size(), text.find('"', head.size()) - head.size());
    }
  }
  return "";
}

std::string ok_for(const std::string& event_text, bool accepted, const std::string& reason) {
  // Removes the 9-character `["EVENT",` head and the closing ']' to leave the event JSON.
  auto ev = net::nostr::event::Event::from_json(event_text.substr(9, event_text.size() - 10));
  if (!ev) return "[\"NOTICE\",\"unreadable event\"]";
  return "[\"OK\",\"" + net::nostr::event::hex(ev->id) + "\"," + (accepted ? "true" : "false") +
         ",\"" + reason + "\"]";
}

bool nap(testing::ScriptedRelay::Peer& p, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // Sleeping in 5 ms steps means a stopping server is noticed within a few milliseconds.
  while (!p.stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !p.stopping();
}

}  // namespace quorvane::cli_discover_test
