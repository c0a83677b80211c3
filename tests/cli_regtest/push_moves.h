// What the tests of a push do around a swap on a real regtest node: a stranger (or a partner
// acting with coins of its own, outside every wallet) that hangs version-3 children on anchors and
// sends packages; what the node's mempool and blocks say of a transaction and the child on its
// anchor; the loops a user runs (`swap`, `recover` once a block, `watch`, `serve`) with a pass
// after each block; a swap by ticket run until the holder's completion and the learner's claim
// both wait in the mempool under a raised block floor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "chain_moves.h"
#include "regtest_wallets.h"
#include "support/regtest_coins.h"
#include "wallet/recovery/refund_bump.h"

namespace quorvane::cli_regtest {

uint64_t btc_sats(const nlohmann::json& btc);

// How often `needle` occurs in `hay`.
size_t times(const std::string& hay, const std::string& needle);

// The transaction that spends `txid`:`vout` in the node's mempool; empty when none.
std::string mempool_spender(testing::RegtestNode& node, const std::string& txid, uint32_t vout);

bool mined(testing::RegtestNode& node, const std::string& txid);

// The transaction of the block that holds `parent` which spends its anchor, with its fee and
// size; empty when none.
struct Spent {
  std::string txid;
  uint64_t fee = 0, vsize = 0;
};
Spent anchor_spender_mined(testing::RegtestNode& node, const std::string& parent);

// A stranger with coins of its own, outside every wallet, who hangs children on anchors (a
// partner acting against us uses one for the coins it spends beside its swap).
struct Stranger {
  testing::CoinKey key{0x7E};
  static constexpr uint64_t kCoin = 400'000;
  tx::Txid fan{};
  std::map<std::string, std::string> hung;  // txid of each child it sent: the parent
  std::map<std::string, uint64_t> paid;     // its fee

  Stranger(testing::RegtestNode& node, int coins);

  // A version-3 child of `parent` on its anchor (output 1), spending the stranger's coin `coin`
  // and paying `fee`, an OP_RETURN output bringing it to `vsize` vB at least; signed, not sent.
  tx::Bytes child_of(const tx::Transaction& parent, int coin, uint64_t fee,
                     uint64_t vsize = 0) const;
  // That child of the node's transaction `parent`, sent to the node. Its txid, or empty with the
  // node's refusal in `why` (a refusal is a test failure unless `why` is given).
  std::string hang(testing::RegtestNode& node, const std::string& parent, int coin, uint64_t fee,
                   uint64_t vsize = 0, std::string* why = nullptr);
  // `parent_hex` (a transaction the node need not know) with such a child, as a package
  // (submitpackage). The child's txid, or empty with the node's answer in `why`.
  std::string send_with_child(testing::RegtestNode& node, const std::string& parent_hex, int coin,
                              uint64_t fee, std::string* why = nullptr);
};

// What the node's mempool says of a transaction: its own fee and size, the child on its anchor.
struct Entry {
  uint64_t fee = 0, vsize = 0;
  uint32_t height = 0;  // the tip when it entered
  std::string child;
  uint64_t child_fee = 0;
};
std::optional<Entry> entry_of(testing::RegtestNode& node, const std::string& txid);

// Our push's schedule for `tx` while another's child holds its anchor, as every process reads it
// at the node's tip: the fee a child of `k` coins pays (the wallet picks how many coins), within
// the ceiling of what `tx` brings back (`contested`: a completion or a claim, which a rival spend
// of its escrow can take first).
class Schedule {
 public:
  Schedule(testing::RegtestNode& node, const std::string& tx, wallet::refund_bump::PushClock clock,
           bool contested = true);
  uint64_t ceiling() const { return ceiling_; }
  uint64_t fee(size_t k) const;
  // The most a child of one to three coins pays this block.
  uint64_t most() const;
  // Whether this block's push reaches what replacing a child that pays `theirs` costs. The
  // wallet's first push pays from its one reserve coin while that carries the child, else from
  // the reserve coin and its onboarding change.
  bool reaches(uint64_t theirs) const;

 private:
  testing::RegtestNode& node_;
  Entry parent_;
  wallet::refund_bump::PushClock clock_;
  std::unique_ptr<chain::BitcoinCoreChainView> view_;
  uint64_t ceiling_ = 0;
};

// ---- the loops under test --------------------------------------------------------------------

enum class Loop { Swap, Recover, Watch, Serve };

const char* loop_name(Loop l);

// The loop a user runs on each of our wallets: the live `swap` loops of the ticket swap, `watch`
// or `serve` started here, or `recover` run once a block. Each wallet's log is kept.
class Loops {
 public:
  Loops(Loop kind, std::vector<const RegtestWallet*> wallets)
      : kind_(kind), wallets_(std::move(wallets)), logs_(wallets_.size()) {}

  // The ticket swap's own sessions, as the `swap` loops under test.
  void adopt(TicketSwap& s);
  // Starts `watch` or `serve` on every wallet (`recover` runs at each pass).
  void start();
  // One pass of every wallet's loop after a block: `recover` once each; the running loops are
  // given time for a pass (`serve` runs its recovery pass every tenth tick).
  void pass();
  // The same where the block asks the running loops for an answer the node will show: they run
  // until `answered` holds (at most 90 s), however late a loaded machine lets them start their
  // pass or however long it takes.
  void pass_until(const std::function<bool()>& answered);
  void pump(int ms);
  // Sends `sig` to every running loop (SIGSTOP holds them while the test moves the chain).
  void signal(int sig);
  // Whether every running loop has ended by itself.
  bool all_ended();
  // Kills what still runs (a loop that ended keeps its status) and keeps its log.
  void stop();
  // The log of wallet `i` so far.
  std::string log(size_t i) const;
  std::string all() const;
  // The exit status of each loop stop() found ended by itself (-1: it was killed); of each
  // `recover` run, in `runs`.
  const std::vector<int>& statuses() const { return statuses_; }
  const std::vector<int>& runs() const { return runs_; }
  Loop kind() const { return kind_; }

 private:
  Loop kind_;
  std::vector<const RegtestWallet*> wallets_;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<CliSession>> running_;
  std::vector<int> statuses_, runs_;
};

// Mines up to `height`: ten blocks a second while loops run (so they see the chain move), at
// once otherwise.
void advance_to(testing::RegtestNode& node, Loops& loops, uint32_t height);

// One transaction of ours followed from the block it entered the mempool until a block takes
// it: the stranger's child on its anchor, the block the first child of ours went out, and the
// child mined with it.
struct Followed {
  std::string what, tx, theirs;
  uint64_t theirs_fee = 0;
  uint32_t entered = 0, first_ours = 0, mined_at = 0, deadline = 0;
  Spent child;          // the child a block took with it
  bool capped = false;  // no push got it in: a miner took it as it stood
  std::string print() const;
};

// A block at a time, a pass of the loops after each (`around` runs before and after it), until a
// block takes `f.tx` or the tip reaches `last`; then, if it is still out, a miner takes it with
// whatever hangs on it (so the test ends with the chain settled either way). A block that passed
// `f.tx` by with nothing on its anchor asks for our child, and so does one after which
// `ours_replace` holds (run after `around(true)`: our push must replace the child that holds it);
// the pass then lasts until the anchor's child changed.
void until_mined(testing::RegtestNode& node, Loops& loops, Followed& f, uint32_t last,
                 const std::function<void(bool before)>& around = {},
                 const std::function<bool()>& ours_replace = {});

// ---- the holder's completion and the learner's claim -----------------------------------------

// A swap by ticket whose escrows both confirmed, the node then restarted with `floors`, run until
// the holder's completion and the learner's claim both wait in the mempool (blocks pass them by).
struct Revealed {
  TicketSwap s;
  std::string sid;
  const RegtestWallet* holder = nullptr;
  const RegtestWallet* learner = nullptr;
  std::string completion, claim;  // txids
  // The block from which the learner's refund can take the escrow our completion sweeps (the
  // learner's escrow's block + 144), and the holder's refund the claim's (its escrow's + 216).
  uint32_t completion_deadline = 0, claim_deadline = 0;
};
void reveal(testing::RegtestNode& node, const RegtestWallet& maker, const RegtestWallet& taker,
            const std::vector<std::string>& floors, Revealed& r);

// What a side holds of the swap: the Swapped coins its `status` lists.
uint64_t swapped(const RegtestWallet& w);

// `recover` on `w` until its status says Completed (a block between runs).
void recover_until_completed(testing::RegtestNode& node, const RegtestWallet& w,
                             const std::string& sid, std::string& logs);

// The fee of every CPFP child a log says it sent for `what` ("completion", "silent refund"...):
// "<what> CPFP executed: ... child fee <n> sats".
std::vector<uint64_t> child_fees(const std::string& log, const std::string& what);

}  // namespace quorvane::cli_regtest
