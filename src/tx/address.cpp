/*
 * Converts between P2TR output keys and bech32m addresses for the tb and bcrt prefixes only.
 * Decoding narrows in stages. First, segwit_decode checks the network and checksum. Then the
 * witness version must be 1 with a 32-byte program. Last, the program must be a valid x-only key.
 * p2tr_address_script reuses that path, then builds the output script from the key.
 */
#include "tx/address.h"

#include <algorithm>

#include "encoding/bech32.h"
#include "tx/schnorr.h"

namespace quorvane::tx {

bool is_supported_hrp(std::string_view hrp) {
  return hrp == "tb" || hrp == "bcrt";
}

namespace {
Error unsupported() {
  return Error::validation("address: only tb and bcrt addresses are supported");
}
}  // namespace

Result<std::string> p2tr_address(std::string_view hrp, const XOnly& output_key) {
  if (!is_supported_hrp(hrp)) return fail(unsupported());
  encoding::SegwitProgram prog{1, Bytes(output_key.begin(), output_key.end())};
  auto addr = encoding::segwit_encode(hrp, prog);
  // The output key is not validated here, so only an encoder failure reaches this error.
  if (!addr) return fail(Error::abort("address: bech32m encoding failed"));
  return *addr;
}

Result<XOnly> p2tr_address_key(std::string_view hrp, std::string_view address) {
  if (!is_supported_hrp(hrp)) return fail(unsupported());
  auto prog = encoding::segwit_decode(hrp, address);
  if (!prog)
    return fail(Error::validation("address: not a valid bech32m address for this network"));
  if (prog->version != 1 || prog->program.size() != 32)
    return fail(Error::validation("address: not a pay-to-taproot address"));
  XOnly key;
  std::copy(prog->program.begin(), prog->program.end(), key.begin());
  // A 32-byte program can still be an x value that is not on the curve; such a program is refused
  // rather than returned as a key.
  if (!is_valid_xonly(key)) return fail(Error::validation("address: invalid output key"));
  return key;
}

Result<Bytes> p2tr_address_script(std::string_view hrp, std::string_view address) {
  XOnly key = QV_TRY(p2tr_address_key(hrp, address));
  return p2tr_script(key);
}

}  // namespace quorvane::tx
