#include "tx/block.h"

#include <algorithm>
#include <vector>

#include "crypto/hash.h"
#include "encoding/bytes.h"

namespace quorvane::tx {

namespace {

using Hash = std::array<uint8_t, 32>;

Hash hash_pair(const Hash& a, const Hash& b) {
  std::array<uint8_t, 64> both{};
  std::copy(a.begin(), a.end(), both.begin());
  std::copy(b.begin(), b.end(), both.begin() + 32);
  return crypto::sha256d(both);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The script prefix of a witness commitment output: OP_RETURN, a 36-byte push, the tag aa21a9ed.
constexpr std::array<uint8_t, 6> kCommitmentPrefix{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};

}  // namespace

std::array<uint8_t, 32> block_hash(const BlockHeader& header) {
  std::vector<uint8_t> bytes;
  bytes.reserve(80);
  put_u32(bytes, static_cast<uint32_t>(header.version));
  bytes.insert(bytes.end(), header.prev.begin(), header.prev.end());
  bytes.insert(bytes.end(), header.merkle_root.begin(), header.merkle_root.end());
  put_u32(bytes, header.time);
  put_u32(bytes, header.bits);
  put_u32(bytes, header.nonce);
  return crypto::sha256d(bytes);
}

std::optional<std::array<uint8_t, 32>> merkle_root(std::span<const Txid> ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<Hash> level(ids.begin(), ids.end());
  while (level.size() > 1) {
    std::vector<Hash> up;
    up.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 < level.size()) {
        // Two equal neighbours: the list could be a shorter one with its tail repeated.
        if (level[i] == level[i + 1]) return std::nullopt;
        up.push_back(hash_pair(level[i], level[i + 1]));
      } else {
        up.push_back(hash_pair(level[i], level[i]));
      }
    }
    level = std::move(up);
  }
  return level.front();
}

bool witnesses_committed(std::span<const Transaction> txs) {
  if (txs.empty()) return false;
  const Transaction& coinbase = txs.front();
  // The last output that looks like a commitment is the one that counts.
  const TxOut* commitment = nullptr;
  for (const TxOut& o : coinbase.outputs)
    if (o.script_pubkey.size() >= 38 &&
        std::equal(kCommitmentPrefix.begin(), kCommitmentPrefix.end(), o.script_pubkey.begin()))
      commitment = &o;
  // Without a commitment no transaction may carry a witness. With one, the witnesses must be the
  // ones it commits to, even when none is there: a block whose witnesses were stripped keeps its
  // ids (and so its merkle root) but not its commitment, and no node would accept it.
  if (!commitment)
    return std::ranges::none_of(txs, [](const Transaction& t) { return t.has_witness(); });
  if (coinbase.inputs.size() != 1) return false;
  const auto& reserved = coinbase.inputs.front().witness;
  if (reserved.size() != 1 || reserved.front().size() != 32) return false;
  std::vector<Txid> wtxids;
  wtxids.reserve(txs.size());
  wtxids.push_back(Txid{});  // the coinbase's own counts as zero
  for (size_t i = 1; i < txs.size(); ++i) wtxids.push_back(txs[i].wtxid());
  const auto root = merkle_root(wtxids);
  if (!root) return false;
  std::array<uint8_t, 64> both{};
  std::copy(root->begin(), root->end(), both.begin());
  std::copy(reserved.front().begin(), reserved.front().end(), both.begin() + 32);
  const Hash want = crypto::sha256d(both);
  return std::equal(want.begin(), want.end(), commitment->script_pubkey.begin() + 6);
}

}  // namespace quorvane::tx
