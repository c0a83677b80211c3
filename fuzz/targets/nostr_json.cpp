// The strict JSON reader relays' texts go through. What it accepts, written back with the string
// writers and minimal separators, reads again as the same value; every string it returns written
// by either string writer reads again as the same string.
#include <string>

#include "fuzz_support.h"
#include "net/nostr/json.h"

using namespace quorvane;
using net::nostr::json::Json;

namespace {

void write(const Json& v, std::string& out, bool short_bf) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out += "null";
      return;
    case Json::Kind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case Json::Kind::Number:
      out += std::to_string(*v.as_number());
      return;
    case Json::Kind::String:
      net::nostr::json::append_escaped(*v.as_string(), short_bf, out);
      return;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& e : *v.as_array()) {
        if (!first) out += ',';
        first = false;
        write(e, out, short_bf);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out += ',';
        first = false;
        net::nostr::json::append_escaped(k, short_bf, out);
        out += ':';
        write(e, out, short_bf);
      }
      out += '}';
      return;
    }
  }
}

void check_strings(const Json& v) {
  if (const std::string* s = v.as_string()) {
    auto again = Json::parse(net::nostr::json::json_string(*s));
    FUZZ_CHECK(again && again->as_string() && *again->as_string() == *s);
  } else if (const auto* a = v.as_array()) {
    for (const Json& e : *a) check_strings(e);
  } else if (const auto* o = v.as_object()) {
    for (const auto& [k, e] : *o) {
      auto key = Json::parse(net::nostr::json::json_string(k));
      FUZZ_CHECK(key && key->as_string() && *key->as_string() == k);
      FUZZ_CHECK(v.get(k) != nullptr);
      check_strings(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  auto v = Json::parse(in);
  if (!v) return 0;
  fuzz::accepted();
  FUZZ_CHECK(*v == *v);
  for (bool short_bf : {false, true}) {
    std::string out;
    write(*v, out, short_bf);
    auto again = Json::parse(out);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *v);
    // The compact writing is one encoding: writing what it reads gives the same text.
    std::string twice;
    write(*again, twice, short_bf);
    FUZZ_CHECK(twice == out);
  }
  check_strings(*v);
  return 0;
}
