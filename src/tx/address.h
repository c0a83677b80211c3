// Pay-to-Taproot addresses (bech32m, BIP-350) for the networks the wallet runs on: "tb"
// (testnet4, also signet/testnet3) and "bcrt" (regtest). Main-network addresses are refused.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "tx/script.h"

namespace quorvane::tx {

// True for the human-readable parts this wallet accepts: "tb" and "bcrt".
bool is_supported_hrp(std::string_view hrp);

// The address of a P2TR output key under `hrp`. Refuses another hrp with Error::Validation
// "address: only tb and bcrt addresses are supported".
Result<std::string> p2tr_address(std::string_view hrp, const XOnly& output_key);

// The output key of a P2TR address under `hrp`. Refuses an unsupported hrp (as above), an
// address of another network or a bad checksum ("address: not a valid bech32m address for this
// network"), a witness version or program length other than 1 / 32 bytes ("address: not a
// pay-to-taproot address"), and a program that is no x-only key ("address: invalid output key").
Result<XOnly> p2tr_address_key(std::string_view hrp, std::string_view address);

// The scriptPubKey of a P2TR address (OP_1 <key>); the same refusals.
Result<Bytes> p2tr_address_script(std::string_view hrp, std::string_view address);

}  // namespace quorvane::tx
