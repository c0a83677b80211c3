// The adaptor exchange end to end over the in-memory link, and a scripted peer that misbehaves
// in each of the ways the exchange must refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "encoding/hex.h"
#include "settle_fixture.h"
#include "tx/schnorr.h"

namespace quorvane::settlement::state_machine {
namespace {

using testing::Frame;
using testing::MemoryLink;

// Runs both parties through the exchange, then checks each completion signature, SL's extraction,
// SL's restore from disk, and lease cleanup.
TEST(AdaptorExchange, WholeSwapSettlesAndEachCompletionVerifies) {
  auto swap = fx::make_swap();
  const int sh = swap->sh(), sl = swap->sl();
  // Where SL's possession record is written; it is restored from this path with the session id and
  // SL's platform key.
  const auto record = possession_path(swap->p[sl]->store_dir.path(), swap->session_id);

  // SL's third frame is its enabling partial: by then its record must be on disk and readable.
  std::atomic<bool> record_before_release{false};
  auto out = fx::run_exchange(*swap, {}, [&](MemoryLink& link) {
    link.set_send_hook(sl, [&](size_t i, const Frame& f) -> Result<std::vector<Frame>> {
      // Send index 2 is SL's enabling partial; the record must already restore when that frame is
      // about to go out, so durability precedes release.
      if (i == 2) {
        auto restored = Possessing::restore_secret_learner(record, swap->session_id,
                                                           swap->platform_key[sl].span());
        record_before_release = restored.has_value();
      }
      // The frame goes out unchanged; the hook only observes.
      return std::vector<Frame>{f};
    });
  });
  ASSERT_TRUE(out.result[sh]->has_value()) << out.result[sh]->error().display();
  ASSERT_TRUE(out.result[sl]->has_value()) << out.result[sl]->error().display();
  EXPECT_TRUE(record_before_release);
  // Frame counts by role: SH sent 4, SL sent 3; nobody ever sends t.
  EXPECT_EQ(out.link->sent_by(sh).size(), 4u);
  EXPECT_EQ(out.link->sent_by(sl).size(), 3u);

  const Possessing& psh = **out.result[sh];
  const Possessing& psl = **out.result[sl];
  EXPECT_EQ(psh.role(), Role::SH);
  EXPECT_EQ(psl.role(), Role::SL);
  EXPECT_EQ(psh.adaptor_point(), psl.adaptor_point());
  EXPECT_EQ(psh.baseline_height(), 1002u);
  // Each side's sweep height is its counterparty's escrow height: SH completes by spending SL's
  // escrow, and SL claims from SH's.
  EXPECT_EQ(psh.sweep_escrow_height(), swap->p[sl]->escrow_height);
  EXPECT_EQ(psl.sweep_escrow_height(), swap->p[sh]->escrow_height);

  // SH completes its completion with t: a BIP-340 signature under the SL escrow's output key over
  // the completion's BIP-341 key-spend hash.
  const auto receipt = fx::receipt_for(psh.pre_armed_refund());
  auto sh_sig = psh.broadcast_completion(1003, receipt);
  ASSERT_TRUE(sh_sig.has_value()) << sh_sig.error().display();
  EXPECT_TRUE(tx::verify_taproot_key_spend(swap->p[sl]->escrow->output_key,
                                           swap->sh_completion.sighash, *sh_sig)
                  .has_value());
  // The signed transaction must also assemble, not just pass the signature check.
  auto signed_sh = tx::finalize_key_spend(swap->sh_completion.tx, *sh_sig);
  ASSERT_TRUE(signed_sh.has_value());

  // SL reads t from that signature and completes its own claim.
  auto sl_sig = psl.extract_and_complete_claim(*sh_sig);
  ASSERT_TRUE(sl_sig.has_value()) << sl_sig.error().display();
  // SL's claim verifies under SH's escrow output key over SL's own completion hash.
  EXPECT_TRUE(tx::verify_taproot_key_spend(swap->p[sh]->escrow->output_key,
                                           swap->sl_completion.sighash, *sl_sig)
                  .has_value());

  // After a restart SL's state comes back from the record alone and claims the same way.
  auto restored =
      Possessing::restore_secret_learner(record, swap->session_id, swap->platform_key[sl].span());
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(restored->role(), Role::SL);
  EXPECT_EQ(restored->sh_presig(), psl.sh_presig());
  EXPECT_EQ(*restored->sl_presig(), *psl.sl_presig());
  EXPECT_EQ(restored->pre_armed_refund(), psl.pre_armed_refund());
  EXPECT_EQ(restored->baseline_height(), psl.baseline_height());
  EXPECT_EQ(restored->sweep_escrow_height(), psl.sweep_escrow_height());
  auto again = restored->claim_after_reveal(*sh_sig, 1003);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first, *sl_sig);  // deterministic: same pre-signature, same t
  // The random delay never exceeds the ceiling at the same tip.
  EXPECT_LE(again->second, restored->claim_delay_ceiling(1003));

  // The lease files are gone once the exchange returned.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(
        std::filesystem::exists(swap->p[i]->lease_dir.path() / encoding::to_hex(swap->session_id)));
}

// --- Scripted peer
// --------------------------------------------------------------------------------

Frame seal(const SessionId& id, const wire::Message& m) {
  // Seals a message into a frame bound to the given session.
  return wire::seal_message(id, m);
}

// One misbehaviour case. script, prepare and after may each be left empty, and the loop then skips
// them.
struct PeerCase {
  const char* name;
  Role victim;
  // Scripts the link; `v` is the victim's side, `p` the peer's.
  std::function<void(fx::Swap&, MemoryLink&, int v, int p)> script;
  // Changes the victim's inputs or the file system before the run.
  std::function<void(fx::Swap&, int v, ExchangeInputs&)> prepare;
  ErrorKind kind;
  const char* text;
  // Checked after the run.
  std::function<void(fx::Swap&, const fx::RunOutcome&, int v, int p)> after;
};

// Adapts a rewriter that cannot fail into the link's send hook. The rewriter gets the peer's send
// index and frame and returns the frames to deliver in its place: an empty vector drops the frame,
// and two frames inject an extra one.
testing::SendHook hook_replace(std::function<std::vector<Frame>(size_t, const Frame&)> f) {
  return [f](size_t i, const Frame& fr) -> Result<std::vector<Frame>> { return f(i, fr); };
}

// Peer send indexes: SH sends commitment (0), nonces (1), T (2) and partials (3); SL sends
// commitment (0), nonces (1) and enabling partial (2). Each case breaks one step and checks the
// victim's error kind and text.
TEST(AdaptorExchange, ScriptedPeerTable) {
  const std::vector<PeerCase> cases = {
      {"peer sends Nonces before its commitment",
       Role::SH,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         // Dropping the peer's commitment makes its nonces arrive first.
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           return i == 0 ? std::vector<Frame>{} : std::vector<Frame>{f};
                         }));
       },
       {},
       ErrorKind::Ordering,
       "expected NonceCommitment message",
       {}},
      {"peer sends a second commitment for its nonces",
       Role::SL,
       [](fx::Swap& s, MemoryLink& l, int, int p) {
         // The nonces frame is replaced by a default commitment sealed for this session, so only
         // the message type is wrong.
         l.set_send_hook(p, hook_replace([&s](size_t i, const Frame& f) {
                           if (i != 1) return std::vector<Frame>{f};
                           wire::NonceCommitment c;
                           return std::vector<Frame>{seal(s.session_id, c)};
                         }));
       },
       {},
       ErrorKind::Ordering,
       "expected Nonces message",
       {}},
      {"peer echoes our commitment",
       Role::SH,
       [](fx::Swap&, MemoryLink& l, int v, int p) {
         // The peer forwards the victim's first sent frame as its own commitment, so its real
         // nonces then fail to open it.
         l.set_send_hook(p, [&l, v](size_t i, const Frame& f) -> Result<std::vector<Frame>> {
           if (i != 0) return std::vector<Frame>{f};
           return std::vector<Frame>{*l.wait_sent(v, 0)};
         });
       },
       {},
       ErrorKind::Verification,
       "counterparty nonces do not match their commitment (concurrent-session interlock)",
       {}},
      {"peer reflects our commitment and nonces",
       Role::SL,
       [](fx::Swap&, MemoryLink& l, int v, int p) {
         // Both the commitment and the nonces are the victim's own, so the commitment opens and
         // the reflection check fires instead.
         l.set_send_hook(p, [&l, v](size_t i, const Frame& f) -> Result<std::vector<Frame>> {
           if (i > 1) return std::vector<Frame>{f};
           return std::vector<Frame>{*l.wait_sent(v, i)};
         });
       },
       {},
       ErrorKind::Verification,
       "counterparty reflected our nonce",
       {}},
      {"peer commitment does not open",
       Role::SH,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         // One flipped bit in the commitment frame's last byte gives the same error as the echo
         // case.
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           Frame g = f;
                           if (i == 0) g.back() ^= 1;
                           return std::vector<Frame>{g};
                         }));
       },
       {},
       ErrorKind::Verification,
       "counterparty nonces do not match their commitment (concurrent-session interlock)",
       {}},
      {"SH sends its partials before T",
       Role::SL,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         // Shared, so every copy of the hook sees the same held frame between calls.
         auto held = std::make_shared<Frame>();
         l.set_send_hook(p, hook_replace([held](size_t i, const Frame& f) {
                           if (i == 2) {
                             *held = f;
                             return std::vector<Frame>{};
                           }
                           // T is delivered after the partials, so SL sees ShPartials where it
                           // expects T.
                           if (i == 3) return std::vector<Frame>{f, *held};
                           return std::vector<Frame>{f};
                         }));
       },
       {},
       ErrorKind::Ordering,
       "expected AdaptorPoint message",
       {}},
      {"SH sends T twice",
       Role::SL,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           // The second copy of T arrives where SL expects SH's partials.
                           if (i == 2) return std::vector<Frame>{f, f};
                           return std::vector<Frame>{f};
                         }));
       },
       {},
       ErrorKind::Ordering,
       "expected ShPartials message",
       {}},
      {"SH partial tampered",
       Role::SL,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           Frame g = f;
                           // Flips one bit of a partial; SL must reject it before writing any
                           // record.
                           if (i == 3) g[38 + 31] ^= 1;  // first partial's last byte
                           return std::vector<Frame>{g};
                         }));
       },
       {},
       ErrorKind::Verification,
       "counterparty partial failed PartialSigVerify",
       [](fx::Swap& s, const fx::RunOutcome&, int v, int) {
         // Nothing durable and nothing released.
         EXPECT_FALSE(
             std::filesystem::exists(possession_path(s.p[v]->store_dir.path(), s.session_id)));
       }},
      {"SL answers with something else",
       Role::SH,
       [](fx::Swap& s, MemoryLink& l, int, int p) {
         l.set_send_hook(p, hook_replace([&s](size_t i, const Frame& f) {
                           // SL's enabling partial is swapped for a commitment message.
                           if (i != 2) return std::vector<Frame>{f};
                           return std::vector<Frame>{seal(s.session_id, wire::NonceCommitment{})};
                         }));
       },
       {},
       ErrorKind::Ordering,
       "expected SlEnablingPartial message",
       {}},
      {"SL enabling partial tampered",
       Role::SH,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           Frame g = f;
                           // A bit flip in the enabling partial fails SH's partial check.
                           if (i == 2) g.back() ^= 1;
                           return std::vector<Frame>{g};
                         }));
       },
       {},
       ErrorKind::Verification,
       "counterparty partial failed PartialSigVerify",
       {}},
      {"frame sealed for another swap",
       Role::SH,
       [](fx::Swap&, MemoryLink& l, int, int p) {
         l.set_send_hook(p, hook_replace([](size_t i, const Frame& f) {
                           Frame g = f;
                           // Flipping byte 6 of the first frame makes the victim read it as sealed
                           // for another session.
                           if (i == 0) g[6] ^= 1;
                           return std::vector<Frame>{g};
                         }));
       },
       {},
       ErrorKind::Validation,
       "wire message for a different session",
       {}},
      {"leftover lease",
       Role::SL,
       {},
       [](fx::Swap& s, int v, ExchangeInputs&) {
         // Left behind by a crashed signer.
         std::ofstream(s.p[v]->lease_dir.path() / encoding::to_hex(s.session_id));
       },
       ErrorKind::NonceInvariant,
       "signing lease already held for this swap (INV-3); refusing to sign",
       [](fx::Swap&, const fx::RunOutcome& o, int v, int) {
         EXPECT_TRUE(o.link->sent_by(v).empty());  // refused before anything was sent
       }},
      {"possession record already present",
       Role::SL,
       {},
       [](fx::Swap& s, int v, ExchangeInputs&) {
         // A record with other contents already sits at SL's path.
         std::ofstream(possession_path(s.p[v]->store_dir.path(), s.session_id)) << "earlier";
       },
       ErrorKind::Abort,
       "possession record already exists for this swap_session_id (reused session key?)",
       [](fx::Swap& s, const fx::RunOutcome& o, int v, int p) {
         EXPECT_EQ(o.link->sent_by(v).size(), 2u);  // commitment and nonces only
         // The peer fails too, since SL stops after its nonces.
         EXPECT_FALSE(o.result[p]->has_value());
         // The earlier record is left exactly as it was.
         EXPECT_EQ(testing::read_text(possession_path(s.p[v]->store_dir.path(), s.session_id)),
                   "earlier");
       }},
      {"SL without a possession store",
       Role::SL,
       {},
       [](fx::Swap&, int, ExchangeInputs& in) { in.possession_store.reset(); },
       ErrorKind::Ordering,
       "SL requires a possession_store: presigs must be durable before release",
       [](fx::Swap&, const fx::RunOutcome& o, int v, int) {
         // SL still sends its commitment and nonces; the missing store stops it before any partial
         // is released.
         EXPECT_EQ(o.link->sent_by(v).size(), 2u);
       }},
      {"SH without t",
       Role::SH,
       {},
       [](fx::Swap&, int, ExchangeInputs& in) { in.adaptor_secret.reset(); },
       ErrorKind::Ordering,
       "SH must supply its adaptor secret",
       {}},
      {"funded key differs from the signing key",
       Role::SH,
       {},
       [](fx::Swap&, int, ExchangeInputs& in) { (*in.sh_output_key)[0] ^= 1; },
       ErrorKind::Verification,
       "taproot tweak: signing key does not match the funded output key",
       [](fx::Swap&, const fx::RunOutcome& o, int v, int) {
         // The key mismatch is caught before the first frame is sent.
         EXPECT_TRUE(o.link->sent_by(v).empty());
       }},
  };

  // Each case gets a fresh swap, so a failed case leaves nothing behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto swap = fx::make_swap();
    const int v = c.victim == Role::SH ? swap->sh() : swap->sl();
    // Parties are numbered 0 and 1, so the peer is the other index.
    const int p = 1 - v;
    auto out = fx::run_exchange(
        *swap,
        [&](int i, ExchangeInputs& in) {
          if (i == v && c.prepare) c.prepare(*swap, v, in);
        },
        [&](MemoryLink& l) {
          // Bounds each receive, so a script that withholds or reorders frames ends in an error
          // rather than a hang.
          l.recv_timeout = std::chrono::seconds(5);
          if (c.script) c.script(*swap, l, v, p);
        });
    // Only the victim's outcome is checked here; the peer's is left to after.
    const auto& r = *out.result[v];
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    if (c.after) c.after(*swap, out, v, p);
  }
}

// A failure while sending the enabling partial does not undo SL's state: the record written before
// the send stays, and SL returns Possessing.
TEST(AdaptorExchange, FailedReleaseStillLeavesSlPossessing) {
  auto swap = fx::make_swap();
  const int sh = swap->sh(), sl = swap->sl();
  auto out = fx::run_exchange(*swap, {}, [&](MemoryLink& l) {
    l.set_send_hook(sl, [](size_t i, const Frame& f) -> Result<std::vector<Frame>> {
      // SL's send hook fails on its enabling partial, as a reset transport would.
      if (i == 2) return fail(Error::abort("transport: connection reset"));
      return std::vector<Frame>{f};
    });
  });
  ASSERT_TRUE(out.result[sl]->has_value()) << out.result[sl]->error().display();
  EXPECT_EQ((*out.result[sl])->role(), Role::SL);
  EXPECT_TRUE(
      std::filesystem::exists(possession_path(swap->p[sl]->store_dir.path(), swap->session_id)));
  // SH never got the partial: the link closed under it.
  ASSERT_FALSE(out.result[sh]->has_value());
  // SH sees only that the link closed.
  EXPECT_EQ(out.result[sh]->error().message(), "transport: peer closed the link");
}

// A possession witness names the session it was written for, and release must refuse to send under
// any other id.
TEST(AdaptorExchange, ReleaseRefusesAWitnessOfAnotherSwap) {
  auto swap = fx::make_swap();
  const int sl = swap->sl();
  auto out = fx::run_exchange(*swap);
  ASSERT_TRUE(out.result[sl]->has_value());
  const Possessing& psl = **out.result[sl];
  // A witness for another session id: a second record written under a different id.
  SessionId other = swap->session_id;
  // One flipped bit gives a distinct session id.
  other[0] ^= 1;
  testing::TempDir dir;
  auto written = write_possession_record(dir.path(), swap->platform_key[sl].span(), other, 1, 1,
                                         psl.params(), psl.adaptor_point(), psl.sh_presig(),
                                         *psl.sl_presig(), psl.pre_armed_refund());
  ASSERT_TRUE(written.has_value());
  auto [a, b] = testing::memory_transport_pair();
  // Any partial serves here: the test checks only the refusal and the envelope's tag.
  auto partial = crypto::ValidatedPartial::from_bytes(std::array<uint8_t, 32>{}).value();
  auto r = release_enabling_partial(written->witness, *a, swap->session_id, partial);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Ordering);
  EXPECT_EQ(r.error().message(), "possession witness is bound to a different swap");
  // Nothing reached the link on the refused call.
  EXPECT_TRUE(a->link()->sent_by(0).empty());
  // With its own id it sends exactly one enabling-partial envelope.
  ASSERT_TRUE(release_enabling_partial(written->witness, *a, other, partial).has_value());
  // The frame on the far end opens under the witness's own id and carries the enabling-partial
  // tag.
  auto m = wire::open_message(other, b->recv().value());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(wire::tag_of(*m), wire::MessageTag::SlEnablingPartial);
}

}  // namespace
}  // namespace quorvane::settlement::state_machine

namespace quorvane::settlement::state_machine {
namespace {

// Both completions of a settled swap, checked by an independent implementation: the BIP-341
// key-spend hash and the BIP-340 signature under each escrow's output key.
TEST(AdaptorExchange, SettledCompletionsPassTheOracle) {
  // Skips when the oracle's dependencies are not installed, so the suite still runs without the
  // external oracle.
  if (!testing::oracle_dir()) GTEST_SKIP() << "tests/oracle/node_modules absent (run npm ci there)";
  auto swap = fx::make_swap();
  const int sh = swap->sh(), sl = swap->sl();
  auto out = fx::run_exchange(*swap);
  ASSERT_TRUE(out.result[sh]->has_value() && out.result[sl]->has_value());
  const Possessing& psh = **out.result[sh];
  // SH's completion is taken with the genuine refund receipt at a height inside the window, and
  // SL's claim is extracted from it.
  auto sh_sig = psh.broadcast_completion(1003, psh.pre_armed_refund().fingerprint()).value();
  auto sl_sig = (*out.result[sl])->extract_and_complete_claim(sh_sig).value();

  // One spend to check: its transaction and hash, its signature, and the party whose escrow it
  // spends.
  struct Spend {
    const tx::SpendTx& spend;
    const Sig64& sig;
    const fx::Party& owner;  // whose escrow it spends
  };
  // SH's completion spends SL's escrow and SL's completion spends SH's, matching the keys each
  // signature verified under.
  const Spend spends[] = {{swap->sh_completion, sh_sig, *swap->p[sl]},
                          {swap->sl_completion, sl_sig, *swap->p[sh]}};
  nlohmann::json in;
  // The oracle input carries empty escrow and address lists; only txs is filled.
  in["escrows"] = nlohmann::json::array();
  in["addresses"] = nlohmann::json::array();
  in["txs"] = nlohmann::json::array();
  for (const auto& s : spends) {
    auto raw = tx::finalize_key_spend(s.spend.tx, s.sig).value();
    // Each entry holds the finalized transaction, its single prevout (escrow script and value, the
    // value as a decimal string), input 0, no script leaf, and the key the signature must verify
    // under.
    in["txs"].push_back({{"tx", encoding::to_hex(raw)},
                         {"prevouts",
                          {{{"script", encoding::to_hex(s.owner.escrow->script_pubkey)},
                            {"amount", std::to_string(fx::escrow_value(swap->params))}}}},
                         {"input", 0},
                         {"leaf", nullptr},
                         {"sigKey", encoding::to_hex(s.owner.escrow->output_key)}});
  }
  // run_oracle returns no value when the script fails to run.
  auto raw = testing::run_oracle("tx_oracle.mjs", in.dump());
  ASSERT_TRUE(raw) << "the oracle failed to run";
  auto res = nlohmann::json::parse(*raw);
  // One result per submitted spend, in the same order.
  ASSERT_EQ(res["txs"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "SH completion" : "SL completion");
    // The oracle's own sighash must equal ours, and it must judge the signature valid.
    EXPECT_EQ(res["txs"][i]["sighash"], encoding::to_hex(spends[i].spend.sighash));
    EXPECT_EQ(res["txs"][i]["sigValid"], true);
  }
}

}  // namespace
}  // namespace quorvane::settlement::state_machine
