#include "net/tor/external_tor.h"

#include <system_error>

#include "net/tor/bridges.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "wallet/config/config.h"

namespace quorvane::net::tor {

namespace {

using Clock = std::chrono::steady_clock;

fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace

ExternalTor::ExternalTor(fs::path exe_path, fs::path data_dir, uint16_t socks_port,
                         uint16_t control_port)
    : exe_path_(std::move(exe_path)),
      // Absolute, so that the torrc paths handed to tor never depend on its working directory.
      data_dir_(absolute_or_same(data_dir)),
      socks_port_(socks_port),
      control_port_(control_port) {}

ExternalTor& ExternalTor::with_bridges(std::vector<std::string> bridges,
                                       std::optional<fs::path> pt_dir) {
  bridges_ = std::move(bridges);
  pt_dir_ = std::move(pt_dir);
  return *this;
}

ExternalTor& ExternalTor::with_timing(BootstrapTiming timing) {
  timing_ = timing;
  return *this;
}

std::optional<pid_t> ExternalTor::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

Result<std::vector<std::string>> ExternalTor::command_line() const {
  auto args = QV_TRY(bridge_arguments(bridges_, pt_dir_));
  const std::vector<std::string> fixed = {
      "--SocksPort",          std::to_string(socks_port_),
      "--ControlPort",        std::to_string(control_port_),
      "--CookieAuthentication", "1",
      "--DataDirectory",      data_dir_.string(),
      "--ignore-missing-torrc",
      "--defaults-torrc",     (data_dir_ / kDefaultsTorrcName).string(),
      "-f",                   (data_dir_ / kTorrcName).string(),
  };
  args.insert(args.end(), fixed.begin(), fixed.end());
  return args;
}

Status ExternalTor::bootstrap() {
  if (bootstrapped_) return {};

  std::error_code ec;
  if (!fs::is_regular_file(exe_path_, ec)) {
    detail_ = "tor.exe not found at the configured path";
    return fail(Error::abort("tor: the configured tor.exe does not exist (see tor.exe_path)"));
  }
  if (!platform::ensure_dir(data_dir_, 0700)) {
    return fail(Error::abort("tor: could not create the tor data directory"));
  }
  const auto args = QV_TRY(command_line());
  // A tor left over from an earlier failed bootstrap still holds the data directory and the
  // ports: it goes (killed and reaped) before the new one starts, or the new one could not.
  child_.reset();
  // tor writes a fresh cookie only once its ports are open. Without an old one lying here, the
  // cookie is never offered to whatever answers the control port before our tor holds it, and
  // a tor that could not take its ports (one already taken) leaves no cookie to offer.
  platform::remove_quietly(data_dir_ / kCookieFileName);
  // tor, and the pluggable transports it starts with its own environment, never see the
  // wallet's settings (the RPC password among them).
  auto spawned = platform::Child::spawn(exe_path_, args, wallet::config::wallet_setting_variable);
  if (!spawned) return fail(Error::abort("tor: could not spawn the tor process"));
  child_ = std::move(*spawned);

  const auto port_start = Clock::now();
  std::optional<ControlConn> conn;
  for (;;) {
    auto c = control_connect();
    // Whatever answered is trusted only while our tor runs: once it has exited, the port is
    // someone else's. A tor that exited will never open its port either, so no point waiting
    // out the clock.
    const bool exited = child_exited();
    if (c && !exited) {
      conn = std::move(*c);
      break;
    }
    if (exited || Clock::now() - port_start > timing_.control_port_wait) {
      return fail(control_port_lost());
    }
    platform::sleep_for(timing_.poll);
  }

  const auto poll_start = Clock::now();
  for (;;) {
    auto reply = QV_TRY(conn->command("GETINFO status/bootstrap-phase"));
    const unsigned progress = bootstrap_progress(reply);
    detail_ = "bootstrap " + std::to_string(progress) + "%";
    if (progress == 100) {
      // The 100 % counts only if our tor is still there to have said it.
      if (child_exited()) return fail(control_port_lost());
      bootstrapped_ = true;
      detail_ = bridges_.empty()
                    ? std::string("bootstrapped (direct)")
                    : "bootstrapped via " + std::to_string(bridges_.size()) + " bridge(s)";
      return {};
    }
    if (Clock::now() - poll_start > timing_.bootstrap_deadline) {
      return fail(Error::abort(
          bridges_.empty()
              ? "tor: bootstrap did not reach 100% before the deadline (no bridges configured — "
                "if this network blocks Tor, set tor.bridges + tor.pt_dir)"
              : "tor: bootstrap did not reach 100% before the deadline (bridges configured — "
                "they may be blocked or stale; try fresh ones)"));
    }
    platform::sleep_for(timing_.poll);
  }
}

bool ExternalTor::child_exited() {
  if (!child_) return true;
  // A failed wait cannot tell; the child counts as running then, as it did before it was asked.
  auto ended = child_->try_wait();
  return ended && ended->has_value();
}

Error ExternalTor::control_port_lost() {
  // A tor that has gone is no longer bootstrapped: its SOCKS port is gone with it, and a later
  // bootstrap starts a new one.
  bootstrapped_ = false;
  detail_ = "control port never became reachable";
  return Error::abort("tor: the control port never came up");
}

Result<std::string> ExternalTor::socks_addr() const {
  if (!bootstrapped_) return fail(Error::ordering("tor: socks_addr before bootstrap"));
  return "127.0.0.1:" + std::to_string(socks_port_);
}

TorStatus ExternalTor::status() const {
  TorStatus s;
  s.detail = detail_;
  if (bootstrapped_) s.socks_addr = "127.0.0.1:" + std::to_string(socks_port_);
  s.impl_name = "external";
  s.bootstrapped = bootstrapped_;
  s.no_onion_hosting = false;
  return s;
}

Result<ControlConn> ExternalTor::control_connect() const {
  return ControlConn::connect(control_port_, data_dir_);
}

Result<PublishedOnion> ExternalTor::create_onion(uint16_t virtual_port, uint16_t local_port) {
  if (!bootstrapped_) return fail(Error::ordering("tor: create_onion before bootstrap"));
  // A tor of ours that has exited since bootstrap publishes nothing; whatever holds its control
  // port now would answer for an onion that does not exist.
  if (child_exited()) return fail(control_port_lost());
  auto conn = QV_TRY(control_connect());
  if (child_exited()) return fail(control_port_lost());
  auto reply = QV_TRY(conn.command("ADD_ONION NEW:ED25519-V3 Flags=DiscardPK,Detach Port=" +
                                   std::to_string(virtual_port) + ",127.0.0.1:" +
                                   std::to_string(local_port)));
  if (reply.code != 250) return fail(Error::abort("tor control: ADD_ONION was refused"));
  auto id = QV_TRY(parse_service_id(reply));
  if (child_exited()) return fail(control_port_lost());
  OnionHandle handle([port = control_port_, dir = data_dir_, id]() {
    remove_onion_service(port, dir, id);
  });
  return PublishedOnion{id + ".onion", std::move(handle)};
}

void remove_onion_service(uint16_t control_port, const fs::path& data_dir,
                          const std::string& service_id) {
  auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(control_port));
  if (!stream) return;
  (void)stream->set_read_timeout(kControlIoTimeout);
  (void)stream->set_write_timeout(kControlIoTimeout);
  ControlConn conn(std::move(*stream));
  auto cookie = platform::read_file(data_dir / kCookieFileName);
  if (cookie.outcome != platform::ReadOutcome::Ok) return;
  if (!conn.command(authenticate_command(cookie.bytes))) return;
  (void)conn.command("DEL_ONION " + service_id);
}

std::unique_ptr<ExternalTor> external_from_config(const wallet::config::TorConfig& tor,
                                                  const fs::path& wallet_data_dir) {
  if (tor.mode != wallet::config::TorMode::External || !tor.exe_path) return nullptr;
  auto rt = std::make_unique<ExternalTor>(*tor.exe_path,
                                          tor.data_dir ? *tor.data_dir : wallet_data_dir / "tor",
                                          tor.socks_port, tor.control_port);
  rt->with_bridges(tor.bridges, tor.pt_dir);
  return rt;
}

std::unique_ptr<TorRuntime> from_config(const wallet::config::TorConfig& tor,
                                        const fs::path& wallet_data_dir) {
  return external_from_config(tor, wallet_data_dir);
}

}  // namespace quorvane::net::tor
