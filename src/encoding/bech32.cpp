/*
 * Encodes and decodes bech32 and bech32m strings and the segwit addresses built on them. A string
 * is a lower-case hrp, the separator '1', 5-bit groups written with kCharset, and six checksum
 * groups. The checksum is the polymod of the expanded hrp and the data, XORed with the variant's
 * constant. convert_bits regroups bytes into 5-bit groups and back. The segwit functions add the
 * version group, the length rules and the choice of variant by version.
 */
#include "encoding/bech32.h"

#include <array>

namespace quorvane::encoding {

namespace {
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Const = 1;
constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Maps each ASCII code to its index in kCharset, or to -1 for characters outside it. Decoding
// lowers each character and looks it up here.
constexpr std::array<int8_t, 128> make_rev() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kCharset[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kRev = make_rev();

uint32_t polymod_step(uint32_t chk, uint8_t v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  // The top 5 bits shifted out choose which generator values are XORed in. The other 25 bits move
  // up by 5 and the new group enters at the bottom, so the state stays within 30 bits.
  uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ v;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Checksum state over the expanded hrp followed by `data`.
uint32_t polymod(std::string_view hrp, std::span<const uint8_t> data) {
  // Each hrp character is fed twice. Its high bits go in first, then a zero group, then its low 5
  // bits, so every bit of the hrp affects the checksum.
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  for (uint8_t v : data) chk = polymod_step(chk, v);
  return chk;
}

uint32_t variant_const(Bech32Variant v) {
  return v == Bech32Variant::Bech32 ? kBech32Const : kBech32mConst;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
}  // namespace

std::string bech32_encode(Bech32Variant variant, std::string_view hrp,
                          std::span<const uint8_t> data5) {
  std::string h = lower_text(hrp);
  std::vector<uint8_t> values(data5.begin(), data5.end());
  // Only the low 5 bits of each value are kept. Six zero groups stand in for the checksum while it
  // is computed, and the XOR with the variant constant makes the finished string's polymod equal
  // that constant.
  for (auto& v : values) v &= 31;
  values.insert(values.end(), 6, 0);
  uint32_t mod = polymod(h, values) ^ variant_const(variant);
  std::string out = h;
  out.push_back('1');
  for (size_t i = 0; i < data5.size(); ++i) out.push_back(kCharset[values[i]]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::optional<Bech32Decoded> bech32_decode(std::string_view text, size_t max_len) {
  if (text.size() > max_len) return std::nullopt;
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Any byte outside printable ASCII 33..126 refuses the text. This also keeps every later kRev
    // index below 128.
    if (u < 33 || u > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return std::nullopt;

  // The last '1' is the separator, because '1' is not in kCharset and so cannot occur in the data
  // part, though the hrp may contain it.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;  // no separator / empty hrp
  // For example, an 8-character text with sep = 1 has exactly six characters after the separator
  // and passes.
  if (sep + 7 > text.size()) return std::nullopt;                      // checksum too short

  std::string hrp = lower_text(text.substr(0, sep));
  std::vector<uint8_t> values;
  values.reserve(text.size() - sep - 1);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int v = kRev[static_cast<uint8_t>(lower(text[i]))];
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  // A valid string's polymod equals exactly one variant's constant, and that constant decides the
  // variant.
  uint32_t mod = polymod(hrp, values);
  Bech32Variant variant;
  if (mod == kBech32Const) {
    variant = Bech32Variant::Bech32;
  } else if (mod == kBech32mConst) {
    variant = Bech32Variant::Bech32m;
  } else {
    return std::nullopt;
  }
  values.resize(values.size() - 6);
  return Bech32Decoded{variant, std::move(hrp), std::move(values)};
}

std::optional<std::vector<uint8_t>> convert_bits(std::span<const uint8_t> in, int from_bits,
                                                 int to_bits, bool pad) {
  if (from_bits < 1 || from_bits > 8 || to_bits < 1 || to_bits > 8) return std::nullopt;
  // max_acc keeps only the bits that can still be written out, so acc cannot overflow. The 1..8
  // limits keep these shifts within 32 bits.
  const uint32_t maxv = (1u << to_bits) - 1;
  const uint32_t max_acc = (1u << (from_bits + to_bits - 1)) - 1;
  uint32_t acc = 0;
  int bits = 0;
  std::vector<uint8_t> out;
  out.reserve(in.size() * from_bits / to_bits + 1);
  for (uint8_t v : in) {
    if ((v >> from_bits) != 0) return std::nullopt;
    acc = ((acc << from_bits) | v) & max_acc;
    bits += from_bits;
    // For example, 8 to 5 with padding on the byte 0xFF: acc = 255 and bits = 8, so the group 31
    // is written and 3 bits remain. Padding shifts those up by 2 to give 28, so the output is {31,
    // 28}.
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  // Without padding, going 5 to 8 over three groups leaves 7 bits, a whole group more than a byte
  // needs, so it is refused. Two groups leave 2 bits, which are accepted only if they are zero.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to_bits - bits)) & maxv));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & maxv) != 0) {
    // A whole spare group, or non-zero leftover bits, means the text was not produced by us.
    return std::nullopt;
  }
  return out;
}

namespace {
bool program_ok(const SegwitProgram& prog) {
  if (prog.version > 16) return false;
  if (prog.program.size() < 2 || prog.program.size() > 40) return false;
  if (prog.version == 0 && prog.program.size() != 20 && prog.program.size() != 32) return false;
  return true;
}
}  // namespace

std::optional<std::string> segwit_encode(std::string_view hrp, const SegwitProgram& prog) {
  if (!program_ok(prog)) return std::nullopt;
  // Padding 8-bit input cannot fail. The version then goes in front as its own 5-bit group, which
  // fits because program_ok holds it to 16 or less.
  auto data = convert_bits(prog.program, 8, 5, true);
  if (!data) return std::nullopt;
  data->insert(data->begin(), prog.version);
  auto variant = prog.version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m;
  std::string addr = bech32_encode(variant, hrp, *data);
  // Only hand out what our own decoder accepts (catches a bad hrp or an over-long result).
  if (!segwit_decode(hrp, addr)) return std::nullopt;
  return addr;
}

std::optional<SegwitProgram> segwit_decode(std::string_view expected_hrp, std::string_view addr) {
  auto dec = bech32_decode(addr, 90);
  if (!dec) return std::nullopt;
  if (dec->hrp != lower_text(expected_hrp)) return std::nullopt;
  if (dec->data.empty()) return std::nullopt;
  uint8_t version = dec->data[0];
  if (version > 16) return std::nullopt;
  auto want = version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m;
  if (dec->variant != want) return std::nullopt;
  // The groups after the version are regrouped strictly. program_ok then checks the resulting
  // length against the version.
  auto prog = convert_bits(std::span<const uint8_t>(dec->data).subspan(1), 5, 8, false);
  if (!prog) return std::nullopt;
  SegwitProgram out{version, std::move(*prog)};
  if (!program_ok(out)) return std::nullopt;
  return out;
}

}  // namespace quorvane::encoding
