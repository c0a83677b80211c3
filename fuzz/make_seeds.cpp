// Writes the seed corpus of every fuzz target with the project's own encoders:
//   fuzz_make_seeds <corpus folder>
// Each target gets a few well-formed inputs ("seed-<what>") under <corpus folder>/<target>/, so
// the fuzzer starts from inputs that pass the parsers' first checks. Files already present (the
// regression inputs among them) are left alone; seeds are overwritten.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "chain/json_read.h"
#include "chain/rpc_transport.h"
#include "crypto/adaptor.h"
#include "crypto/storage.h"
#include "encoding/base64.h"
#include "encoding/bech32.h"
#include "encoding/hex.h"
#include "net/discovery/payload.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/json.h"
#include "net/nostr/key.h"
#include "net/nostr/nip44.h"
#include "net/nostr/relay_connection.h"
#include "net/nostr/wrap.h"
#include "nostr_fixtures.h"
#include "settlement/possession.h"
#include "signing/lease.h"
#include "signing/session.h"
#include "tx/address.h"
#include "tx/transaction.h"
#include "wallet/config/config.h"
#include "wallet/peer/ticket.h"
#include "wallet/storage/abort_hygiene.h"
#include "wallet/storage/backup.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/store.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/runner.h"
#include "wire/message.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// main sets this once from its argument. Every put writes beneath it and adds to g_written, which
// main prints at the end.
fs::path g_root;
int g_written = 0;

// Creates <root>/<target> when missing and writes seed-<name>, truncating any earlier seed of that
// name. Other files in the folder are never touched. A failed write exits with status 1, so a
// partial corpus is never reported as complete.
void put(std::string_view target, std::string_view name, std::span<const uint8_t> bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / ("seed-" + std::string(name)), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", std::string(target).c_str(), std::string(name).c_str());
    std::exit(1);
  }
  ++g_written;
}

// Text seeds are written byte for byte with no terminator. A leading NUL placed by callers, as in
// mode 0 below, is kept.
void put(std::string_view target, std::string_view name, std::string_view text) {
  put(target, name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Unwraps the result, or exits with status 1 naming the step, so every seed written comes from a
// call that succeeded.
template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "seed generation failed: %s\n", what);
    std::exit(1);
  }
  return std::move(*r);
}

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}

// The txid is 32 copies of tag; different tags keep the seeds' inputs from sharing an outpoint.
tx::OutPoint outpoint(uint8_t tag, uint32_t vout) {
  tx::OutPoint op;
  op.txid.fill(tag);
  op.vout = vout;
  return op;
}

// ---- transactions -----------------------------------------------------------------------------

tx::Transaction legacy_tx() {
  // A transaction with no witness data: one input with a one-byte script_sig and sequence
  // 0xFFFFFFFD, one 34-byte output of 50000 sats, and lock time 100. Several later seeds reuse its
  // encoding wherever an encoded transaction is needed.
  tx::Transaction t;
  t.version = 2;
  tx::TxIn in;
  in.prevout = outpoint(0x21, 0);
  in.script_sig = {0x51};
  in.sequence = 0xFFFFFFFD;
  t.inputs.push_back(in);
  t.outputs.push_back({50000, std::vector<uint8_t>(34, 0x51)});
  t.lock_time = 100;
  return t;
}

// Unlike legacy_tx, both inputs carry a two-item witness (64 and 34 bytes) and no script_sig. The
// outputs are two 34-byte scripts, worth 330 and 1000000, plus a zero-value one-byte script.
tx::Transaction witness_tx() {
  tx::Transaction t;
  for (uint32_t i = 0; i < 2; ++i) {
    tx::TxIn in;
    in.prevout = outpoint(static_cast<uint8_t>(0x30 + i), i);
    in.witness = {std::vector<uint8_t>(64, 0xAB), std::vector<uint8_t>(34, 0x20)};
    t.inputs.push_back(in);
  }
  std::vector<uint8_t> p2tr = {0x51, 0x20};
  p2tr.resize(34, 0x77);
  t.outputs.push_back({330, p2tr});
  t.outputs.push_back({1000000, p2tr});
  t.outputs.push_back({0, {0x6A}});
  return t;
}

void transactions() {
  put("transaction", "legacy", legacy_tx().encode());
  put("transaction", "witness", witness_tx().encode());
  tx::Transaction wide = legacy_tx();
  // Adding 300 outputs to the one already present gives 301. That is above 252 and below 65536, so
  // the count takes the three-byte CompactSize form. Each added output carries value i and a
  // two-byte script.
  for (int i = 0; i < 300; ++i) wide.outputs.push_back({static_cast<uint64_t>(i), {0x00, 0x14}});
  put("transaction", "253-plus-outputs", wide.encode());  // a three-byte CompactSize
}

// ---- texts ------------------------------------------------------------------------------------

void text_encodings() {
  // Prefixes one mode byte. The seeds below pair 0 with hex, 1 with base64, 2 and 3 with bech32
  // strings, and 4 with addresses.
  auto with = [](char mode, const std::string& s) { return std::string(1, mode) + s; };
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, 0x42};
  put("text_encodings", "hex", with(0, encoding::to_hex(bytes)));
  put("text_encodings", "hex-upper", with(0, "00FFAB"));
  // One byte encodes with two padding characters, two bytes with one, and six bytes, a multiple of
  // three, with none.
  put("text_encodings", "base64-pad2", with(1, encoding::base64_encode(std::vector<uint8_t>{1})));
  put("text_encodings", "base64-pad1", with(1, encoding::base64_encode(std::vector<uint8_t>{1, 2})));
  put("text_encodings", "base64-nopad",
      with(1, encoding::base64_encode(std::vector<uint8_t>{1, 2, 3, 4, 5, 6})));
  // The 7 bytes are 56 bits; regrouped into 5-bit values with padding on, that is 11 full groups
  // plus one padded group, 12 in all.
  auto five = *encoding::convert_bits(bytes, 8, 5, true);
  put("text_encodings", "bech32",
      with(2, encoding::bech32_encode(encoding::Bech32Variant::Bech32, "tb", five)));
  put("text_encodings", "bech32m",
      with(2, encoding::bech32_encode(encoding::Bech32Variant::Bech32m, "qvt", five)));
  // These 200 values of 7 go in as 5-bit values without conversion. With the prefix "qvt", the
  // separator and a 6-character checksum, the string is 3 + 1 + 200 + 6 = 210 characters.
  std::vector<uint8_t> long_data(200, 7);
  put("text_encodings", "bech32m-long",
      with(3, encoding::bech32_encode(encoding::Bech32Variant::Bech32m, "qvt", long_data)));
  // An x-only key must be a point's x: the generator's.
  const auto g = encoding::from_hex_fixed<32>(
      "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // The same key is encoded under two prefixes, so the address decoder sees more than one network
  // prefix.
  put("text_encodings", "p2tr-tb", with(4, must(tx::p2tr_address("tb", *g), "p2tr tb")));
  put("text_encodings", "p2tr-bcrt", with(4, must(tx::p2tr_address("bcrt", *g), "p2tr bcrt")));
  // A witness version 0 with a 20-byte program of 0x3A, beside the two version-1 addresses above.
  put("text_encodings", "segwit-v0",
      with(4, *encoding::segwit_encode("tb", {0, std::vector<uint8_t>(20, 0x3A)})));
}

// ---- signing: two pre-signatures bound to one T -----------------------------------------------

struct Signed {
  // Two complete pre-signatures over different messages, both bound to the adaptor point t,
  // together with t itself. The possession and wire seeds take their parts from here.
  crypto::CompletePreSig first;
  crypto::CompletePreSig second;
  crypto::AdaptorPoint t;
};

// Runs a full two-signer adaptor signing of two messages through real leases and sessions, so the
// seeds hold values the parsers accept. When root is given, the aggregate key is tweaked by it;
// otherwise the aggregate is used untweaked.
Signed sign_pair(const std::optional<std::array<uint8_t, 32>>& root) {
  // Turns a 32-byte fill into a secret and its compressed public point. For example, 0x0A gives
  // the secret 0A…0A and the point that secret times the base yields.
  auto scalar_key = [](uint8_t v) {
    auto b = filled(v);
    auto s = *crypto::Scalar::from_bytes(b);
    auto pk = crypto::MaybePoint::base_mul(s).point();
    return std::pair{crypto::SecretArray<32>(std::span<const uint8_t, 32>(b)),
                     *crypto::ValidatedPoint::from_bytes(pk.compressed())};
  };
  auto [ska, pka] = scalar_key(0x0A);
  auto [skb, pkb] = scalar_key(0x0B);
  std::array<crypto::musig2::PubKey, 2> keys = {pka.to_bytes(), pkb.to_bytes()};
  // Sorting the two keys by byte order makes the aggregation independent of which signer is listed
  // first.
  if (keys[1] < keys[0]) std::swap(keys[0], keys[1]);
  auto ctx = must(crypto::musig2::KeyAggContext::aggregate(keys), "aggregate");
  if (root) ctx = must(ctx.with_taproot_tweak(*root), "tweak");
  auto t = must(crypto::AdaptorSecret::from_bytes(filled(0x0C)), "t").point();
  const auto msg1 = filled(0x31), msg2 = filled(0x32);
  const fs::path dir = fs::temp_directory_path() / ("quorvane-seeds-" + std::to_string(::getpid()));
  // The swap id differs between the plain run (0x5A) and the tweaked run (0x5B). Each signer takes
  // its lease in its own subfolder, a or b.
  auto swap_id = filled(root ? 0x5B : 0x5A);
  auto lease_a = must(signing::SingleSignerLease::acquire_in(dir / "a", swap_id), "lease a");
  auto lease_b = must(signing::SingleSignerLease::acquire_in(dir / "b", swap_id), "lease b");
  // Each signer opens one session per message under its lease. commit_and_reveal then takes that
  // signer's two sessions together and returns their nonces as first (msg1) and second (msg2).
  auto a1 = must(signing::SigningSession::begin(lease_a, ctx, ska.span(), msg1), "a1");
  auto a2 = must(signing::SigningSession::begin(lease_a, ctx, ska.span(), msg2), "a2");
  auto b1 = must(signing::SigningSession::begin(lease_b, ctx, skb.span(), msg1), "b1");
  auto b2 = must(signing::SigningSession::begin(lease_b, ctx, skb.span(), msg2), "b2");
  auto na = must(signing::commit_and_reveal(a1, a2), "reveal a");
  auto nb = must(signing::commit_and_reveal(b1, b2), "reveal b");
  // Nonces are aggregated per message: a's first with b's first, and a's second with b's second.
  auto agg1 = signing::aggregate_nonces(na.first, nb.first);
  auto agg2 = signing::aggregate_nonces(na.second, nb.second);
  // Sessions are moved into sign_partial, so none is used again after producing its partial.
  auto pa1 = must(signing::SigningSession::sign_partial(std::move(a1), agg1, t), "pa1");
  auto pa2 = must(signing::SigningSession::sign_partial(std::move(a2), agg2, t), "pa2");
  auto pb1 = must(signing::SigningSession::sign_partial(std::move(b1), agg1, t), "pb1");
  auto pb2 = must(signing::SigningSession::sign_partial(std::move(b2), agg2, t), "pb2");
  auto pre1 = must(signing::assemble_complete_presig(ctx, agg1, t, pa1, pb1, msg1, root), "pre1");
  // For the second message, b's partial comes before a's, the reverse of pre1. The context, t and
  // root are the same as for pre1.
  auto pre2 = must(signing::assemble_complete_presig(ctx, agg2, t, pb2, pa2, msg2, root), "pre2");
  // The leases are released before their folder is removed. Removal errors go into ec and are not
  // reported.
  lease_a.reset();
  lease_b.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return Signed{std::move(pre1), std::move(pre2), t};
}

// Only the first pre-signature of each pair becomes a presig seed. The possession plaintexts carry
// t, both pre-signatures, the baseline params and a refund made from witness_tx with 844, plus the
// same 700 and 698 that swap_records stores as s_height and sweep_escrow_height.
void presigs_and_possession(const Signed& plain, const Signed& tweaked) {
  put("presig", "untweaked", plain.first.to_bytes());
  put("presig", "tweaked", tweaked.first.to_bytes());
  namespace sm = settlement::state_machine;
  auto refund = must(settlement::refund::PreArmedRefund::from_signed_tx(witness_tx().encode(), 844),
                     "refund");
  const auto params = wallet::manifest::baseline_params();
  put("possession", "untweaked",
      sm::possession_plaintext(700, 698, params, plain.t, plain.first, plain.second, refund));
  put("possession", "tweaked",
      sm::possession_plaintext(700, 698, params, tweaked.t, tweaked.first, tweaked.second, refund));
}

// ---- wire and handshake -------------------------------------------------------------------------

void wire_messages(const Signed& s) {
  wire::SessionId session;
  session.fill(0x5A);  // the session the target opens envelopes for
  const auto sig = s.first.signature();
  auto point = *crypto::ValidatedPoint::from_bytes(s.t.to_bytes());
  // The 66-byte public nonce is t's 33-byte encoding written twice, once at offset 0 and once at
  // offset 33.
  std::array<uint8_t, 66> nonce_bytes;
  auto tb = s.t.to_bytes();
  std::copy(tb.begin(), tb.end(), nonce_bytes.begin());
  std::copy(tb.begin(), tb.end(), nonce_bytes.begin() + 33);
  auto nonce = must(crypto::ValidatedPubNonce::from_bytes(nonce_bytes), "pub nonce");
  // The partial's bytes are the s' scalar of the first pre-signature.
  auto partial = must(crypto::ValidatedPartial::from_bytes(sig.s_prime.bytes()), "partial");
  std::vector<std::pair<const char*, wire::Message>> messages = {
      {"nonce-commitment", wire::NonceCommitment{filled(0x99)}},
      {"nonces", wire::Nonces{nonce, nonce}},
      {"adaptor-point", wire::AdaptorPoint{s.t}},
      {"sh-partials", wire::ShPartials{partial, partial}},
      {"sl-enabling-partial", wire::SlEnablingPartial{partial}},
      {"bare-point", wire::BarePoint{point}},
  };
  // Each of the six messages is written twice, bare and sealed for the 0x5A session, giving 12
  // wire seeds.
  for (const auto& [name, m] : messages) {
    put("wire", std::string("bare-") + name, wire::serialize_message(m));
    put("wire", std::string("envelope-") + name, wire::seal_message(session, m));
  }
}

void handshake() {
  const auto digest = filled(0xD1);  // the digest the target expects
  std::array<uint8_t, 33> key;
  key.fill(0x02);
  // The two hellos differ only in the first argument, 0 or 1, and share the 0xD1 digest and a
  // 33-byte key of 0x02 bytes.
  put("handshake", "hello-regtest", wallet::runner::encode_hello(0, digest, key));
  put("handshake", "hello-testnet", wallet::runner::encode_hello(1, digest, key));
  // A 34-byte script: 0x51 and 0x20 followed by 32 bytes of 0x44.
  std::vector<uint8_t> spk = {0x51, 0x20};
  spk.resize(34, 0x44);
  put("handshake", "offer", must(wallet::runner::encode_offer(outpoint(0xE1, 3), spk), "offer"));
}

// Requests to the loopback API as a browser page or a client program sends them, and the
// malformed ones the reader refuses.
void http_requests(const std::string& ticket) {
  // Adds Host, the caller's extra header lines, a JSON content type and a Content-Length computed
  // from the body. For example, the body "{}" gets Content-Length: 2, so these requests are well
  // formed.
  auto post = [](std::string_view path, std::string_view headers, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:3316\r\n" +
           std::string(headers) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  put("http_request", "get-status", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:3316\r\nAccept: */*\r\n\r\n");
  // A request line alone, with no CRLF, headers or blank line.
  put("http_request", "bare-line", "GET /events?since=1");
  put("http_request", "swap-view", "GET /swap/pending-1 HTTP/1.1\r\nHost: localhost:3316\r\n\r\n");
  put("http_request", "preflight",
      "OPTIONS /swap/take HTTP/1.1\r\nHost: [::1]:3316\r\nOrigin: http://127.0.0.1:8080\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
  // Across the seeds the Origin is absent, the literal null, a loopback page or a foreign site, so
  // both admitted and refused origins are present.
  put("http_request", "begin-connect", post("/swap/begin", "Origin: null\r\n", R"({"connect":"127.0.0.1:9"})"));
  put("http_request", "offer", post("/swap/offer", "", R"({"listen":"127.0.0.1:40123"})"));
  put("http_request", "take", post("/swap/take", "Origin: http://localhost\r\n", R"({"ticket":")" + ticket + R"("})"));
  put("http_request", "onboard",
      post("/onboard", "", R"({"deposit":")" + std::string(64, 'a') +
                               R"(:+0","ack_phase0":true,"split_fee":"2500","note":"\u00e9\n"})"));
  put("http_request", "foreign-origin", post("/swap/begin", "Origin: https://evil.example\r\n", "{}"));
  // Two Content-Length headers that differ in case and value, one with a plus sign, followed by
  // bytes beyond either length.
  put("http_request", "two-lengths",
      "POST /swap/offer HTTP/1.1\r\ncontent-LENGTH: 999\r\nContent-Length: +2\r\n\r\n{}trailing");
  // A declared length of 65537 with no body after the blank line.
  put("http_request", "length-too-long", "POST /x HTTP/1.1\r\nContent-Length: 65537\r\n\r\n");
  // The two body bytes 0xFF and 0xFE never occur in well-formed UTF-8.
  put("http_request", "body-not-utf8", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xff\xfe");
}

void tickets() {
  const auto params = wallet::manifest::baseline_params();
  // The loopback ticket's text is also embedded in the take request, which is why http_requests is
  // called from here.
  auto t = must(wallet::ticket::Ticket::mint(0, params, "127.0.0.1", 40123), "ticket");
  put("ticket", "loopback", t.encode());
  http_requests(t.encode());
  std::string upper = t.encode();
  // The same ticket spelled in upper case, converted byte by byte with toupper.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put("ticket", "upper-case", upper);
  // The host is 58 'a' characters plus ".onion", 64 characters in all, with port 1.
  auto longest = must(wallet::ticket::Ticket::mint(1, params, std::string(58, 'a') + ".onion", 1),
                      "long ticket");
  put("ticket", "longest-host", longest.encode());
}

// ---- stored files --------------------------------------------------------------------------------

void manifests() {
  namespace m = wallet::manifest;
  const auto base = m::baseline_manifest();
  // The manifest is composed as version 7 with the Aggressive posture, reusing every other value
  // from the baseline.
  auto composed = must(m::SignedManifest::compose(7, base.params, m::ClaimDelayPosture::Aggressive,
                                                  base.minimal, base.moderate, base.aggressive,
                                                  base.cofunding_jitter_max, base.quorum_q),
                       "compose");
  const auto secret = m::ModeledTrustRoot::test_secret();
  put("manifest", "signed-v7", must(m::sign_manifest(composed, secret), "sign"));
  put("manifest", "body-v7", composed.body_bytes());
  put("manifest", "body-baseline", base.body_bytes());

  // The same manifest as the operator's parameters file.
  const auto& p = composed.params;
  // Writes a number as a quoted string; for example, 7 becomes "7". Only posture is written
  // differently, in single quotes.
  auto q = [](auto v) { return "\"" + std::to_string(v) + "\""; };
  std::string text = "# parameters of manifest version 7\n";
  text += "version = " + q(composed.version) + "\n";
  text += "posture = 'aggressive'\n";
  text += "quorum_q = " + q(composed.quorum_q) + "\n\n[params]\n";
  // The file keys are not always the field names. For example, onboarding_delay_lo_hours holds the
  // field onboarding_delay_hours_lo.
  const std::pair<const char*, uint64_t> params_keys[] = {
      {"tier_d_sats", p.tier_d_sats},
      {"delta_fee_sats", p.delta_fee_sats},
      {"anchor_sats", p.anchor_sats},
      {"setup_fee_sats", p.setup_fee_sats},
      {"cpfp_reserve_sats", p.cpfp_reserve_sats},
      {"delta_early", p.delta_early},
      {"margin", p.margin},
      {"delta_buffer", p.delta_buffer},
      {"claim_confirm_allowance", p.claim_confirm_allowance},
      {"cofunding_window", p.cofunding_window},
      {"onboarding_delay_lo_hours", p.onboarding_delay_hours_lo},
      {"onboarding_delay_hi_hours", p.onboarding_delay_hours_hi},
  };
  for (const auto& [key, value] : params_keys) text += std::string(key) + " = " + q(value) + "\n";
  text += "\n[ delays ]\r\n";  // spaces inside the brackets and a CRLF line end
  const std::pair<const char*, uint64_t> delay_keys[] = {
      {"minimal_min", composed.minimal.min},
      {"minimal_max", composed.minimal.max},
      {"moderate_min", composed.moderate.min},
      {"moderate_max", composed.moderate.max},
      {"aggressive_min", composed.aggressive.min},
  };
  // Each of these lines ends with a trailing comment after two spaces.
  for (const auto& [key, value] : delay_keys) text += std::string(key) + " = " + q(value) + "  # c\n";
  // aggressive_max carries a plus sign inside its quotes, and the last line, cofunding_jitter_max,
  // has no newline at the end.
  text += "aggressive_max = \"+" + std::to_string(composed.aggressive.max) + "\"\n";
  text += "cofunding_jitter_max = " + q(composed.cofunding_jitter_max);
  put("manifest_params", "full", text);
  // One value using the \t, \\, \" and \n escapes.
  put("manifest_params", "escapes", "version = \"a\\tb\\\\c\\\"d\\n\"\n");
}

void configs() {
  namespace c = wallet::config;
  const std::string tmpl = c::config_template("regtest", "/var/lib/quorvane", 18443);
  put("config", "template", tmpl);
  // Every commented setting switched on.
  std::string on;
  // Splits the template into lines at each '\n'. A final newline adds no empty last line, because
  // the loop stops once rest is empty.
  for (std::string_view line : [&] {
         std::vector<std::string_view> v;
         std::string_view rest = tmpl;
         while (!rest.empty()) {
           size_t lf = rest.find('\n');
           v.push_back(rest.substr(0, lf));
           rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
         }
         return v;
       }()) {
    if (line.starts_with("#rpc_cookie_file")) continue;  // exclusive with user and password
    // Strips the '#' from section headers written "#[" and from lines like "#name = value". Prose
    // comments, which start with "# " (hash then space), are kept.
    if (line.starts_with("#[") || (line.starts_with("#") && line.find(" = ") != std::string_view::npos &&
                                   !line.starts_with("# "))) {
      line.remove_prefix(1);
    }
    on += line;
    on += '\n';
  }
  put("config", "template-testnet", c::config_template("testnet", "/srv/q", 48332));
  put("config", "uncommented", on);
  std::string with_env = tmpl;
  // A NUL byte separates the config text from the environment lines that follow it.
  with_env.push_back('\0');
  with_env += "QUORVANE_NETWORK=testnet\nQUORVANE_RPC_URL=http://127.0.0.1:48332\n"
              "QUORVANE_RPC_PASSWORD=secret\nQUORVANE_RELAYS=ws://127.0.0.1:7777;ws://[::1]:7778\n"
              "TAMSEL_DATA_DIR=/tmp/q\n";
  put("config", "with-environment", with_env);
}

void ledgers() {
  namespace l = wallet::ledger;
  l::LedgerContents empty;
  // Everything except next_key_index, which is 5, keeps its default, so this is the smallest
  // ledger with a nonzero counter.
  empty.next_key_index = 5;
  put("ledger", "empty", l::serialize_ledger(empty));
  // One coin sets every optional field: parent, lease holder, split tx and two attempts, the
  // second with only a txid. This makes each optional tail of the encoding appear.
  l::LedgerContents full;
  full.phase0_acknowledged = true;
  full.next_key_index = 42;
  l::CoinRecord c;
  c.txid = filled(0xA1);
  c.vout = 7;
  c.value_sats = 123456789;
  c.coin_class = l::CoinClass::Deposit;
  c.state = l::CoinState::SplitPending;
  c.key_index = 41;
  c.confirm_height = 800;
  c.onboarding_secs = 1700000000;
  c.maturity_height = 900;
  c.marker = true;
  c.parent = outpoint(0xB2, 3);
  c.lease_holder = filled(0xC3);
  c.split_tx = legacy_tx().encode();
  c.attempts.emplace_back();
  c.attempts.back().txid = filled(0xD4);
  c.attempts.back().tx = legacy_tx().encode();
  c.attempts.emplace_back();
  c.attempts.back().txid = filled(0xD5);
  full.coins.push_back(c);
  // The second coin sets only its txid, value, class, state and a lease holder.
  l::CoinRecord unit;
  unit.txid = filled(0xA2);
  unit.value_sats = 100000;
  unit.coin_class = l::CoinClass::PreEncumbrance;
  unit.state = l::CoinState::Leased;
  unit.lease_holder = filled(0xC4);
  full.coins.push_back(unit);
  put("ledger", "two-coins-every-tail", l::serialize_ledger(full));
}

void swap_records() {
  namespace s = wallet::store;
  // Tries phases 0 through 6 with the same fields. A record whose check() fails for its phase is
  // skipped, so only records valid for their phase are written.
  for (uint8_t phase = 0; phase <= 6; ++phase) {
    s::SwapRecord r;
    r.swap_session_id = filled(0x70);
    r.role = s::Role::SL;
    r.phase = static_cast<s::SwapPhase>(phase);
    r.params = wallet::manifest::baseline_params();
    r.s_height = 700;
    r.sweep_escrow_height = 698;
    r.our_escrow = outpoint(0xE1, 0);
    r.their_escrow = outpoint(0xE2, 0);
    // The refund comes from a 5-byte transaction and 844.
    r.refund = must(settlement::refund::PreArmedRefund::from_signed_tx({0x02, 0, 0, 0, 1}, 844), "refund");
    // The possession path ends in the hex form of the session id, so it changes with
    // swap_session_id.
    r.possession_path = "/var/lib/quorvane/" + encoding::hex32(r.swap_session_id) + ".possession";
    r.completion = std::vector<uint8_t>(64, 0xC0);
    r.setup_tx = legacy_tx().encode();
    if (!r.check()) continue;
    put("swap_record", "full-" + std::string(s::to_string(r.phase)), r.to_bytes());
    // Finished records that keep their settled exit (the version-6 form).
    if (r.phase == s::SwapPhase::Completed || r.phase == s::SwapPhase::Refunded) {
      const bool completed = r.phase == s::SwapPhase::Completed;
      // A Completed record's exit names their escrow and a Refunded record's exit names ours, each
      // with 850 as its third value.
      r.settled_exit =
          s::SettledExit{completed ? *r.their_escrow : *r.our_escrow, filled(0x5E), 850};
      put("swap_record", "settled-" + std::string(s::to_string(r.phase)), r.to_bytes());
      // The version-7 form: the exit names its block, and the counterparty's Setup is kept.
      r.settled_exit->block_hash = filled(0xB1);
      r.their_setup_tx = legacy_tx().encode();
      put("swap_record", "block-" + std::string(s::to_string(r.phase)), r.to_bytes());
      r.settled_exit.reset();
      r.their_setup_tx.reset();
    }
  }
  // Only the id and params are set; every other field keeps its default, and the record is written
  // without calling check().
  s::SwapRecord bare;
  bare.swap_session_id = filled(0x71);
  bare.params = wallet::manifest::baseline_params();
  put("swap_record", "bare-funding", bare.to_bytes());
}

void sidecars() {
  // Every field is filled, mixing the two sample transactions, with sighashes 0x51 and 0x52 and a
  // 34-byte destination script starting 0x51 0x20.
  wallet::runner::SwapArtifacts a;
  a.setup_tx = witness_tx().encode();
  a.sh_completion.tx = legacy_tx();
  a.sh_completion.sighash = filled(0x51);
  a.sl_completion.tx = witness_tx();
  a.sl_completion.sighash = filled(0x52);
  a.pre_armed_refund = legacy_tx().encode();
  a.destination_spk = {0x51, 0x20};
  a.destination_spk.resize(34, 0x66);
  a.destination_key_index = 12;
  put("sidecar", "full", wallet::runner::encode_artifacts(a));
}

void keystores() {
  namespace k = wallet::keystore;
  std::array<uint8_t, 32> kek_bytes;
  kek_bytes.fill(0x6B);  // the key the target unseals with
  const crypto::SecretArray<32> kek{std::span<const uint8_t, 32>(kek_bytes)};
  std::vector<uint8_t> seed(64, 0x5E);
  // The file image is assembled by hand: the magic, 16 bytes counting up from 0x50, a 4-byte
  // iteration count, then the sealed seed.
  std::vector<uint8_t> file(k::kMagic.begin(), k::kMagic.end());
  for (int i = 0; i < 16; ++i) file.push_back(static_cast<uint8_t>(0x50 + i));
  for (uint32_t iters : {1u, k::kWriteIterations}) {
    auto image = file;
    // The iteration count is written low byte first; for example, 1 gives 01 00 00 00.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(iters >> (8 * i)));
    // Each image seals the same 64-byte seed under the 0x6B key, first with count 1 and then with
    // kWriteIterations.
    auto sealed = must(crypto::storage::seal(kek, seed), "seal");
    image.insert(image.end(), sealed.begin(), sealed.end());
    put("keystore", "file-" + std::to_string(iters), image);
  }
  // A 0x00 byte followed by the 64-byte seed, 65 bytes in all.
  std::vector<uint8_t> payload = {0x00};
  payload.insert(payload.end(), seed.begin(), seed.end());
  put("keystore", "payload", payload);
}

void hygiene() {
  namespace h = wallet::abort_hygiene;
  h::HygieneRecords records;
  // Records are keyed by outpoint, each with four numbers. The second record starts with 0 where
  // the first holds a time.
  records[outpoint(0x81, 0)] = {1700003600, 1700000000, 2, 5};
  records[outpoint(0x82, 9)] = {0, 1700000500, 0, 1};
  put("hygiene", "two-peers", h::serialize_hygiene(records));
  // An empty map is also written, so the target receives the encoding of no records.
  put("hygiene", "empty", h::serialize_hygiene({}));
}

void bundles() {
  // A stopped wallet's data directory with one file of each durable kind.
  const fs::path dir = fs::temp_directory_path() / ("quorvane-seeds-bundle-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The leases subfolder must exist before the empty lease file is written into it.
  fs::create_directories(dir / "data" / "leases");
  auto file = [&](const std::string& name, std::vector<uint8_t> content) {
    std::ofstream out(dir / "data" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  };
  const std::string id = encoding::hex32(filled(0x70));
  // Each file holds filler bytes of a fixed length (131, 40 and 30), and the lease file is empty.
  // The swap and lease files are named after the same hex id.
  file("keystore.bin", std::vector<uint8_t>(131, 0x4B));
  file("ledger.bin", std::vector<uint8_t>(40, 0x4C));
  file(id + ".swap", std::vector<uint8_t>(30, 0x53));
  file("leases/" + id, {});
  // The bundle is written to a file beside the data folder and then read back whole.
  must(wallet::backup::backup_data_dir(dir / "data", dir / "bundle"), "backup");
  std::ifstream in(dir / "bundle", std::ios::binary);
  std::vector<uint8_t> bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bundle.erase(bundle.end() - 32, bundle.end());  // the target appends the trailer hash itself
  put("backup_bundle", "four-members", bundle);
  fs::remove_all(dir, ec);
}

// ---- node replies ------------------------------------------------------------------------------

// One scenario: the bodies the node would send, in the order the target's reads ask for them.
void rpc_replies() {
  using chain::Json;
  // A reply whose result is the given value, with a null error and the id "quorvane".
  auto ok = [](Json result) {
    return Json{{"result", std::move(result)}, {"error", nullptr}, {"id", "quorvane"}}.dump();
  };
  // A reply with a null result and an error object carrying the code and message.
  auto err = [](int code, const char* msg) {
    return Json{{"result", nullptr}, {"error", {{"code", code}, {"message", msg}}}, {"id", "quorvane"}}.dump();
  };
  const std::string txid_hex = chain::detail::hash_hex(filled(0x11));
  const std::string block = chain::detail::hash_hex(filled(0xBB));
  tx::Transaction funding = legacy_tx();
  tx::Transaction spender = witness_tx();
  // The spender's first input spends output 1 of the 0x11 txid, the same outpoint the verbose
  // reply's vin names.
  spender.inputs[0].prevout = outpoint(0x11, 1);
  const std::string spender_hex = encoding::to_hex(spender.encode());
  // A value of 0.0005 is 50000 sats, the same amount as legacy_tx's output.
  const Json txout = {{"bestblock", block},
                      {"confirmations", 6},
                      {"value", 0.0005},
                      {"scriptPubKey", {{"hex", "5120" + std::string(64, '7')}}},
                      {"coinbase", false}};
  const Json verbose = {{"txid", txid_hex},
                        {"hex", encoding::to_hex(funding.encode())},
                        {"blockhash", block},
                        {"confirmations", 6},
                        {"vin", Json::array({{{"txid", txid_hex}, {"vout", 1}}})}};
  const Json header = {{"hash", block}, {"height", 120}, {"confirmations", 1}};
  // 18 bodies, including three errors (-5, -26 and -32601) at fixed points in the sequence.
  std::vector<std::string> a = {
      ok(125), ok(txout), ok(verbose), ok(header), ok(txout), ok({{"feerate", 0.00012}, {"blocks", 2}}),
      ok({{"mempoolminfee", 0.00001}, {"minrelaytxfee", 0.00001}}), ok(txout), ok(nullptr),
      ok(Json::array({txid_hex})), ok(spender_hex), ok(verbose), ok(header),
      err(-5, "No such mempool or blockchain transaction"), ok(txid_hex),
      ok({{"package_msg", "success"}, {"tx-results", Json::object()}}),
      err(-26, "min relay fee not met"), err(-32601, "Method not found"),
  };
  std::string joined;
  // Each body is followed by one NUL, the last one included, so 18 bodies give 18 NULs.
  for (const auto& b : a) {
    joined += b;
    joined.push_back('\0');
  }
  put("rpc_reply", "mixed-answers", joined);
  std::string spent;
  // A shorter run of six bodies in which the spending transaction is reported with a witness of
  // 128 'a' hex characters.
  for (const auto& b : {ok(130), ok(nullptr), ok(nullptr), ok(Json::array({txid_hex})),
                        ok({{"hex", spender_hex}, {"txid", txid_hex}, {"vin", Json::array({{{"txid", txid_hex}, {"vout", 1}, {"txinwitness", Json::array({std::string(128, 'a')})}}})}}),
                        ok({{"blockhash", block}, {"confirmations", 2}})}) {
    spent += b;
    spent.push_back('\0');
  }
  put("rpc_reply", "spent-in-mempool", spent);
  // Four parts separated by NULs with no trailing NUL: an error reply, a number beyond double
  // range, text that is not JSON, and a fractional error code.
  put("rpc_reply", "errors", err(-28, "Loading block index") + '\0' + "{\"result\":1e400}" + '\0' +
                                 "not json" + '\0' + "{\"error\":{\"code\":1.5}}");
}

// ---- Nostr and discovery ---------------------------------------------------------------------

net::nostr::key::EphemeralNostrKey nostr_key(uint8_t v) {
  // All 32 secret bytes equal v.
  return must(net::nostr::key::EphemeralNostrKey::from_secret_bytes(filled(v)), "nostr key");
}

net::nostr::event::Event signed_event() {
  auto k = nostr_key(0x31);
  // The tags hold two, three and one elements, and the content mixes characters that JSON must
  // escape with non-ASCII UTF-8.
  std::vector<net::nostr::event::Tag> tags = {{"p", std::string(64, 'a')}, {"t", "qv", "x"}, {"e"}};
  return must(net::nostr::event::Event::sign(k.keypair(), 1, 1700000000, tags,
                                             "line\nquote\" back\\ tab\t bell\b ff\f \xc3\xa9 \xf0\x9f\x98\x80"),
              "event");
}

void nostr_json_seeds(const net::nostr::event::Event& ev) {
  put("nostr_json", "event", ev.to_json());
  // Control characters, DEL, a slash and a multi-byte character, with a trailing space after the
  // closing quote.
  put("nostr_json", "string-escapes",
      net::nostr::json::json_string(std::string("\x01\x08\x0c\x1f/\x7f") + "\xe2\x82\xac") + " ");
  put("nostr_json", "nested",
      " [0,18446744073709551615,true,false,null,{\"a\":[[[[]]]],\"b\":{}},\"\\ud83d\\ude00\\u00e9\"]\r\n");
}

void nostr_event_seeds(const net::nostr::event::Event& ev) {
  put("nostr_event", "signed", ev.to_json());
  auto k = nostr_key(0x32);
  // Kind 4444, created_at 0, no tags and empty content: the smallest event the signer produces
  // here.
  auto bare = must(net::nostr::event::Event::sign(k.keypair(), 4444, 0, {}, ""), "bare event");
  put("nostr_event", "no-tags", bare.to_json());
}

void nip44_seeds() {
  // The conversation key comes from the fixtures header, so these payloads are encrypted under
  // that shared key.
  const auto kb = fuzz::nip44_conversation_key();
  const auto key = net::nostr::nip44::ConversationKey::from_bytes(kb);
  // The sizes sit around the 32-byte mark and reach 8192. The nonce is filled with n as a byte;
  // for example, 300 gives 44 and 8192 gives 0.
  for (size_t n : {size_t{1}, size_t{32}, size_t{33}, size_t{300}, size_t{8192}}) {
    std::vector<uint8_t> pt(n);
    for (size_t i = 0; i < n; ++i) pt[i] = static_cast<uint8_t>(i * 7);
    const auto payload =
        must(net::nostr::nip44::encrypt_with_nonce(key, pt, filled(static_cast<uint8_t>(n))), "nip44");
    put("nip44", "plaintext-" + std::to_string(n), payload);
    // The decoded form without its MAC, which the target completes.
    auto raw = *encoding::base64_decode(payload);
    raw.resize(raw.size() - 32);
    put("nip44", "unmacked-" + std::to_string(n), raw);
  }
}

void discovery_seeds() {
  namespace p = net::discovery::payload;
  auto maker = nostr_key(0x41);
  auto taker = nostr_key(0x42);
  p::Offer offer{0, 2, filled(0xC0), maker.xonly_bytes(), 1700007200};
  auto offer_bytes = must(offer.encode_signed(maker.keypair()), "offer");
  // The take names the offer through reference(offer_bytes), and the reply below names both, so
  // the three seeds form one chain.
  p::Take take{0, 2, filled(0xC0), p::reference(offer_bytes), taker.xonly_bytes(), 1700007200};
  auto take_bytes = must(take.encode_signed(taker.keypair()), "take");
  p::Reply reply{p::reference(offer_bytes), p::reference(take_bytes), maker.xonly_bytes(), 1700003600,
                 "qvt1-ticket-text"};
  auto reply_bytes = must(reply.encode_signed(maker.keypair()), "reply");
  put("discovery", "offer", offer_bytes);
  put("discovery", "take", take_bytes);
  put("discovery", "reply", reply_bytes);
  // nostr_key fills all 32 bytes with the first byte of the fixture secret.
  const auto recipient = nostr_key(fuzz::discovery_recipient_secret()[0]).xonly_bytes();
  auto mined_key = nostr_key(0x51);
  auto mined = must(net::nostr::wrap::mine_and_wrap(mined_key, recipient, offer_bytes,
                                                    fuzz::kDiscoveryNow, fuzz::kDiscoveryNow + 7200),
                    "mined wrap");
  put("discovery", "wrap-offer-mined", mined.to_json());
  auto plain_key = nostr_key(0x52);
  auto plain = must(net::nostr::wrap::wrap(plain_key, recipient, reply_bytes, fuzz::kDiscoveryNow,
                                           fuzz::kDiscoveryNow + 60, "12345", 20),
                    "wrap");
  put("discovery", "wrap-reply-unmined", plain.to_json());
  // An offer the whole incoming check admits: our network and the digest of default params.
  static const settlement::params::Params params{};
  // The context is built from default params, 1 and kDiscoveryNow. The offer uses ctx.digest, and
  // its expiry of now + 7200 also bounds the wrap.
  const net::discovery::protocol::ScanContext ctx(params, 1, fuzz::kDiscoveryNow);
  p::Offer ours{1, 1, ctx.digest, maker.xonly_bytes(), fuzz::kDiscoveryNow + 7200};
  auto ours_bytes = must(ours.encode_signed(maker.keypair()), "admitted offer");
  auto admitted_key = nostr_key(0x53);
  auto admitted = must(net::nostr::wrap::mine_and_wrap(admitted_key, recipient, ours_bytes,
                                                       fuzz::kDiscoveryNow, ours.expiry),
                       "admitted wrap");
  put("discovery", "wrap-offer-admitted", admitted.to_json());
  // This relay_message seed is written here, not in relay_message_seeds, because it embeds the
  // mined wrap.
  put("relay_message", "event", "[\"EVENT\",\"sub-1\"," + mined.to_json() + "]");
}

void relay_message_seeds(const net::nostr::event::Event& ev) {
  put("relay_message", "ok", "[\"OK\",\"" + net::nostr::event::hex(ev.id) + "\",true,\"duplicate: already have it\"]");
  put("relay_message", "ok-refused", "[\"OK\",\"" + net::nostr::event::hex(ev.id) + "\",false,\"pow: \\u0007 difficulty 20 < 24\"]");
  put("relay_message", "eose", "[\"EOSE\",\"sub-1\"]");
  put("relay_message", "closed", "[\"CLOSED\",\"sub-1\",\"error: shutting down\"]");
  // A NOTICE text of 130 'n' characters followed by a multi-byte character.
  put("relay_message", "notice", "[\"NOTICE\"," + net::nostr::json::json_string(std::string(130, 'n') + "\xc3\xa9") + "]");
  // An AUTH message with one more element after the challenge.
  put("relay_message", "auth", "[\"AUTH\",\"challenge-1\",\"extra\"]");
}

// A server's (unmasked) websocket frame.
std::string ws_frame(uint8_t first, std::string_view payload) {
  // Lengths below 126 fit in the second byte; longer payloads use 126 followed by a 16-bit
  // big-endian length. For example, 300 gives 126, 0x01, 0x2C. No mask bit is set, and the 16-bit
  // form covers up to 65535 bytes.
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  f += payload;
  return f;
}

void relay_frame_seeds(const net::nostr::event::Event& ev) {
  const std::string event_msg = "[\"EVENT\",\"s\"," + ev.to_json() + "]";
  // The leading byte is a mode, 0 here and 1 in the upgrade seed. The two frames have the final
  // bit set with the text opcode.
  put("relay_frames", "text-messages",
      std::string(1, '\0') + ws_frame(0x81, "[\"EOSE\",\"s\"]") + ws_frame(0x81, event_msg));
  // The event is split into frames of 50 bytes, 100 bytes and the rest, with a ping between the
  // first two and a close frame at the end.
  put("relay_frames", "fragmented-with-ping",
      std::string(1, '\0') + ws_frame(0x01, event_msg.substr(0, 50)) + ws_frame(0x89, "ping") +
          ws_frame(0x00, event_msg.substr(50, 100)) + ws_frame(0x80, event_msg.substr(150)) +
          ws_frame(0x88, std::string("\x03\xe8", 2)));
  // The accept token is computed for the key "x".
  put("relay_frames", "raw-upgrade-refused",
      std::string(1, '\x01') + "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Accept: " + net::nostr::relay::websocket_accept_token("x") +
          "\r\n\r\n");
}

void tor_control_seeds() {
  // A reply with a continuation line (a dash after 250) ended by a final "250 OK", all with CRLF
  // line ends.
  put("tor_control", "bootstrap",
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=85 TAG=ap_conn_done SUMMARY=\"Connected\"\r\n250 OK\r\n");
  // A service id of 56 'q' characters.
  put("tor_control", "service-id",
      "250-ServiceID=" + std::string(56, 'q') + "\r\n250-PrivateKey=ED25519-V3:abc\r\n250 OK\r\n");
  put("tor_control", "refusal", "552 Unrecognized option\r\n");
}

void socks5_seeds() {
  auto hex = [](std::string_view h) { return *encoding::from_hex(h); };
  // As in text_encodings, one mode byte goes in front of the reply bytes written in hex.
  auto with = [](uint8_t mode, std::vector<uint8_t> b) {
    b.insert(b.begin(), mode);
    return b;
  };
  put("socks5_reply", "no-auth-ipv4", with(0, hex("0500" "050000017f0000011f90")));
  put("socks5_reply", "credential-domain", with(1, hex("0502" "0100" "0500000305" "6f6e696f6e" "0050")));
  put("socks5_reply", "ipv6", with(1, hex("0500" "05000004" "00000000000000000000000000000001" "0050")));
  put("socks5_reply", "host-unreachable", with(0, hex("0500" "05040001")));
}

void toml_seeds() {
  put("toml_subset", "template", wallet::config::config_template("testnet", "/srv/q", 48332));
  // Starts with a UTF-8 byte-order mark and mixes CRLF and LF line ends. It also has a table
  // header with spaces inside the brackets, escapes, a trailing comment, and an indented key with
  // a single-quoted value.
  put("toml_subset", "escapes-crlf",
      "\xef\xbb\xbf# c\r\n[ rpc ]\r\nuser = \"a\\tb\\\\c\\\"d\\n\"  # trailing\r\n  k_2 = 'x'\n[relays]\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count other than one folder gives usage and exit status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  transactions();
  text_encodings();
  // Both signing runs finish before any seed needs them. The wire seeds use only the untweaked
  // pair.
  const Signed plain = sign_pair(std::nullopt);
  const Signed tweaked = sign_pair(filled(0x7E));
  presigs_and_possession(plain, tweaked);
  wire_messages(plain);
  handshake();
  tickets();
  manifests();
  configs();
  ledgers();
  swap_records();
  sidecars();
  keystores();
  hygiene();
  bundles();
  rpc_replies();
  // One event is signed once and shared by the JSON, event, relay message and frame seeds.
  const auto ev = signed_event();
  nostr_json_seeds(ev);
  nostr_event_seeds(ev);
  nip44_seeds();
  discovery_seeds();
  relay_message_seeds(ev);
  relay_frame_seeds(ev);
  tor_control_seeds();
  socks5_seeds();
  toml_seeds();
  // g_written counts every put, including seeds that overwrote files from an earlier run.
  std::printf("wrote %d seeds under %s\n", g_written, g_root.c_str());
  return 0;
}
