// The strict JSON reader against hostile and malformed text, and the string writer.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/nostr/json.h"
#include "wallet/api/json_string.h"

namespace {

using quorvane::ErrorKind;
using quorvane::net::nostr::json::Json;
using quorvane::net::nostr::json::Parser;
using quorvane::net::nostr::json::Wanted;

std::string nested_arrays(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_objects(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += inner;
  s += std::string(depth, '}');
  return s;
}

struct Refused {
  std::string input;
  std::string message;
};

TEST(JsonReader, RefusesEachClassOfBadInputWithItsMessage) {
  const std::vector<Refused> cases = {
      // structure
      {"", "json: unexpected end of input"},
      {" \t\r\n", "json: unexpected end of input"},
      {"{\"a\":1} x", "json: trailing data after the value"},
      {"truex", "json: trailing data after the value"},
      {"1 2", "json: trailing data after the value"},
      {"\xEF\xBB\xBF{}", "json: value has an unexpected leading character"},  // BOM
      {"\x0B"
       "1",
       "json: value has an unexpected leading character"},  // VT is no whitespace
      {"[1,]", "json: value has an unexpected leading character"},
      {"]", "json: value has an unexpected leading character"},
      {"[", "json: unexpected end of input"},
      {"[1", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {"[1 2]", "json: expected , or ] in array"},
      {"[1}", "json: expected , or ] in array"},
      {"{", "json: unexpected end of input"},
      {"{\"a\"", "json: unexpected end of input"},
      {"{\"a\":", "json: unexpected end of input"},
      {"{\"a\":1", "json: unexpected end of input"},
      {"{\"a\":1,}", "json: unexpected character"},
      {"{a:1}", "json: unexpected character"},
      {"{\"a\" 1}", "json: unexpected character"},
      {"{\"a\":1 \"b\":2}", "json: expected , or } in object"},
      {"{\"a\":1]", "json: expected , or } in object"},
      {"{\"a\":1,\"a\":2}", "json: duplicate object key"},
      {"{\"a\":1,\"\\u0061\":2}", "json: duplicate object key"},
      // a bad member value is reported before its duplicate key
      {"{\"a\":1,\"a\":-1}", "json: value has an unexpected leading character"},
      // literals
      {"tru", "json: bad literal"},
      {"nul", "json: bad literal"},
      {"fals", "json: bad literal"},
      {"True", "json: value has an unexpected leading character"},
      {"nan", "json: bad literal"},
      // numbers
      {"-1", "json: value has an unexpected leading character"},
      {"+1", "json: value has an unexpected leading character"},
      {".5", "json: value has an unexpected leading character"},
      {"01", "json: number has a leading zero"},
      {"00", "json: number has a leading zero"},
      {"1.0", "json: only unsigned integers are accepted here"},
      {"0.5", "json: only unsigned integers are accepted here"},
      {"1e3", "json: only unsigned integers are accepted here"},
      {"1E3", "json: only unsigned integers are accepted here"},
      {"18446744073709551616", "json: number is out of range"},
      {"99999999999999999999999999", "json: number is out of range"},
      {"12-3", "json: trailing data after the value"},
      {"[12-3]", "json: expected , or ] in array"},
      // escapes and surrogates
      {"\"\\x\"", "json: unknown string escape"},
      {"\"\\U0041\"", "json: unknown string escape"},
      {"\"\\", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"\"\\u12\"", "json: truncated \\u escape"},
      {"\"\\u12", "json: truncated \\u escape"},
      {"\"\\u12g4\"", "json: bad \\u escape"},
      {"\"\\ud83d", "json: unexpected end of input"},
      {"\"\\ud83d\\", "json: unexpected end of input"},
      {"\"\\ud83d\"", "json: lone high surrogate"},
      {"\"\\ud83dx\"", "json: lone high surrogate"},
      {"\"\\ud83d\\n\"", "json: lone high surrogate"},
      {"\"\\ude00\"", "json: lone low surrogate"},
      {"\"\\ud83d\\u0041\"", "json: bad low surrogate"},
      {"\"\\ud83d\\ud83d\"", "json: bad low surrogate"},
      // raw bytes
      {"\"a\tb\"", "json: raw control character in string"},
      {std::string("\"a\0b\"", 5), "json: raw control character in string"},
      {"\"\x80\"", "json: invalid UTF-8 lead byte"},
      {"\"\xC0\xAF\"", "json: invalid UTF-8 lead byte"},  // overlong slash
      {"\"\xC1\xBF\"", "json: invalid UTF-8 lead byte"},
      {"\"\xF5\x80\x80\x80\"", "json: invalid UTF-8 lead byte"},
      {"\"\xFF\"", "json: invalid UTF-8 lead byte"},
      {"\"\xE2\x82", "json: truncated UTF-8 sequence"},
      {"\"\xF0\x9F\x98", "json: truncated UTF-8 sequence"},
      {"\"\xC3\"", "json: invalid UTF-8 in string"},          // the quote swallowed as continuation
      {"\"\xE0\x80\xAF\"", "json: invalid UTF-8 in string"},  // overlong
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8 in string"},  // encoded surrogate
      {"\"\xF0\x8F\xBF\xBF\"", "json: invalid UTF-8 in string"},  // overlong 4-byte
      {"\"\xF4\x90\x80\x80\"", "json: invalid UTF-8 in string"},  // above U+10FFFF
      {"\"\xE2\x28\xA1\"", "json: invalid UTF-8 in string"},
      {"{\"\xFF\":1}", "json: invalid UTF-8 lead byte"},  // keys are checked alike
      // nesting
      {nested_arrays(13, "0"), "json: nesting is deeper than the cap"},
      {nested_arrays(14, ""), "json: nesting is deeper than the cap"},
      {nested_objects(13, "0"), "json: nesting is deeper than the cap"},
      {nested_objects(13, "\"x\""), "json: nesting is deeper than the cap"},
      {nested_arrays(13, "-"), "json: nesting is deeper than the cap"},  // cap before the byte
      {std::string(100000, '['), "json: nesting is deeper than the cap"},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.input);
    ASSERT_FALSE(r.has_value()) << "accepted: " << c.input;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << "input: " << c.input;
  }
}

TEST(JsonReader, ReadsWhatRelaysSend) {
  auto v = Json::parse("  {\"a\":1}  ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->get("a")->as_number(), 1u);

  auto msg = Json::parse(
      "[\"EVENT\",\"sub\",{\"kind\":4444,\"tags\":[[\"p\",\"ab\"]],\"ok\":true,\"no\":false,"
      "\"x\":null,\"e\":[],\"o\":{}}]");
  ASSERT_TRUE(msg) << msg.error();
  const auto& items = *msg->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].as_string(), "EVENT");
  const Json& ev = items[2];
  EXPECT_EQ(ev.get("kind")->as_number(), 4444u);
  EXPECT_EQ(ev.get("ok")->as_bool(), true);
  EXPECT_EQ(ev.get("no")->as_bool(), false);
  EXPECT_TRUE(ev.get("x")->is_null());
  EXPECT_TRUE(ev.get("e")->as_array()->empty());
  EXPECT_TRUE(ev.get("o")->as_object()->empty());
  EXPECT_EQ(ev.get("missing"), nullptr);
  EXPECT_EQ(items[0].get("kind"), nullptr);  // not an object
  EXPECT_FALSE(items[0].as_number());

  // Keys are unique per object, not per document; members keep document order.
  auto inner = Json::parse("{\"b\":{\"a\":1},\"a\":{\"a\":2}}");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->as_object()->at(0).first, "b");
  EXPECT_EQ(inner->get("a")->get("a")->as_number(), 2u);
}

TEST(JsonReader, NumbersAtTheirBounds) {
  EXPECT_EQ(Json::parse("0")->as_number(), 0u);
  EXPECT_EQ(Json::parse("18446744073709551615")->as_number(), UINT64_MAX);
  EXPECT_EQ(Json::parse("[10,0]")->as_array()->at(1).as_number(), 0u);
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  struct Ok {
    std::string input;
    std::string text;
  };
  const std::vector<Ok> cases = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"\\t\\n\\r\\b\\f\\/\\\\\\\"\"", "\t\n\r\b\f/\\\""},
      {"\"\x7F\"", "\x7F"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\"\\u0800\\uffff\"", "\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    auto v = Json::parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error();
    ASSERT_NE(v->as_string(), nullptr);
    EXPECT_EQ(*v->as_string(), c.text) << c.input;
  }
}

TEST(JsonReader, NestingCapCountsEnclosingContainers) {
  // 13 containers may nest when the innermost is empty; any value inside 13 is refused.
  EXPECT_TRUE(Json::parse(nested_arrays(13, "")));
  EXPECT_TRUE(Json::parse(nested_arrays(12, "0")));
  EXPECT_TRUE(Json::parse(nested_objects(12, "0")));
  EXPECT_FALSE(Json::parse(nested_objects(13, "{}")));  // 14 containers
  EXPECT_TRUE(Json::parse(nested_objects(12, "{}")));
}

TEST(JsonReader, HugeAndDeepInputDoesNotCrash) {
  // Wide input is read in full (the reader has no size cap; callers cap first).
  std::string wide = "[";
  for (int i = 0; i < 200000; ++i) wide += "18446744073709551615,";
  wide += "0]";
  auto v = Json::parse(wide);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_array()->size(), 200001u);

  std::string long_string = "\"" + std::string(4 << 20, 'a') + "\"";
  EXPECT_EQ(Json::parse(long_string)->as_string()->size(), size_t{4} << 20);

  // Deep hostile input of every shape is refused quickly with the cap message.
  for (const char* open : {"[", "{\"a\":", "[{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += open;
    auto r = Json::parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: nesting is deeper than the cap");
  }
  // A huge truncated text ends cleanly.
  auto t = Json::parse("[\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "json: unexpected end of input");
}

TEST(JsonReader, ParserStepsOnTheirOwn) {
  Parser p("\"k\":");
  auto key = p.string();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "k");
  EXPECT_EQ(p.position(), 3u);

  Parser h("00e9");
  EXPECT_EQ(*h.hex4(), 0x00e9);
  Parser l("nul");
  EXPECT_EQ(l.literal("null", Json::null()).error().message(), "json: bad literal");
  Parser n("123,");
  EXPECT_EQ(*n.number(), 123u);
  EXPECT_EQ(n.position(), 3u);  // the comma is left for the caller
}

// What a relay message carries besides what this build reads (members an event's author added,
// elements a relay appended) is stepped past at any depth, whatever JSON allows there; what is
// read keeps the strict rules and the nesting cap.
TEST(JsonReader, StepsPastAnyValueAtAnyDepthWithoutRecursion) {
  const auto skipped = [](const std::string& text) {
    Parser p(text);
    auto r = p.skip_value();
    return r ? std::optional<size_t>(p.position()) : std::nullopt;
  };
  // Far deeper than any call stack: the containers are counted on the heap.
  const std::pair<std::string, std::string> shapes[] = {
      {"[", "]"}, {"{\"a\":", "}"}, {"[{\"a\":", "}]"}};
  for (const auto& [open, close] : shapes) {
    std::string deep;
    constexpr size_t kLevels = 400000;
    for (size_t i = 0; i < kLevels; ++i) deep += open;
    deep += "-1.5e+3";
    for (size_t i = 0; i < kLevels; ++i) deep += close;
    EXPECT_EQ(skipped(deep + ",x"), deep.size()) << open;
    // Cut anywhere inside, it ends cleanly.
    Parser cut(std::string_view(deep).substr(0, deep.size() / 4));
    EXPECT_EQ(cut.skip_value().error().message(), "json: unexpected end of input") << open;
  }
  // Numbers as JSON writes them, keys that repeat, every kind of value; the byte after the value
  // is left for the caller.
  for (const std::string ok :
       {"0", "-0", "12.5", "1e3", "-1.25E-7", "1E+2", "true", "null", "\"\\u00e9\"", "[]", "{}",
        "{\"a\":1,\"a\":[{},[],\"\"]}", " [ 1 , { \"b\" : false } ] "}) {
    const std::string text = (ok[0] == ' ' ? ok.substr(1) : ok) + "]";
    Parser p(text);
    ASSERT_TRUE(p.skip_value()) << ok;
    p.skip_whitespace();
    EXPECT_EQ(p.peek(), ']') << ok;
  }
  const std::vector<Refused> refused = {
      {"-", "json: malformed number"},
      {"1.", "json: malformed number"},
      {"1e", "json: malformed number"},
      {".5", "json: value has an unexpected leading character"},
      {"[1,]", "json: value has an unexpected leading character"},
      {"[1 2]", "json: expected , or ] in array"},
      {"{\"a\" 1}", "json: unexpected character"},
      {"{\"a\":1 \"b\":2}", "json: expected , or } in object"},
      {"{1:2}", "json: unexpected character"},
      {"[\"\\x\"]", "json: unknown string escape"},
      {"[\"\xC3\"]", "json: invalid UTF-8 in string"},
      {"[tru]", "json: bad literal"},
      {"[", "json: unexpected end of input"},
  };
  for (const auto& [text, message] : refused) {
    Parser p(text);
    auto r = p.skip_value();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  // A number that goes on past its end (a second zero) is left there for the caller.
  Parser z("01");
  ASSERT_TRUE(z.skip_value());
  EXPECT_EQ(z.position(), 1u);
}

// Past a few members, keys are told apart through a table, not by comparing each with every one
// before it: an object of thousands of members reads whole, and a repeat anywhere among them is
// still found, however it is written.
TEST(JsonReader, ARepeatedKeyAmongThousandsOfMembersIsFoundAndNoOtherIs) {
  const auto object_of = [](size_t n, const std::string& last) {
    std::string text = "{";
    for (size_t k = 0; k < n; ++k)
      text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    return text + last + "}";
  };
  auto whole = Json::parse(object_of(20000, "\"end\":0"));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->as_object()->size(), 20001u);
  EXPECT_EQ(*whole->get("k19999"), Json::number(19999));
  for (const std::string repeat : {"\"k0\":1", "\"k12345\":1", "\"\\u006b7\":1", "\"k19999\":1"}) {
    auto r = Json::parse(object_of(20000, repeat));
    ASSERT_FALSE(r) << repeat;
    EXPECT_EQ(r.error().message(), "json: duplicate object key") << repeat;
  }
  // Within the first few, and just past them.
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
    EXPECT_FALSE(Json::parse(object_of(n, "\"k0\":1"))) << n;
    EXPECT_TRUE(Json::parse(object_of(n, "\"k" + std::to_string(n) + "\":1"))) << n;
  }
}

TEST(JsonReader, AnObjectReadsOnlyTheMembersItWants) {
  constexpr std::array<Wanted, 2> wanted = {{{"id", Json::Kind::String, "id: not a string"},
                                             {"tags", Json::Kind::Array, "tags: not an array"}}};
  const std::string text =
      "{\"x\":" + nested_arrays(16, "1") + ",\"id\":\"a\",\"x\":-2.5,\"tags\":[[\"p\"]]} ";
  Parser p(text);
  auto obj = p.object_with(wanted);
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, Json::object({{"id", Json::string("a")},
                                {"tags", Json::array({Json::array({Json::string("p")})})}}));
  EXPECT_EQ(p.depth(), 0u);
  // A wanted member keeps every rule of the reader, and one of another kind is refused at its
  // first byte: what follows it is never read (here it is no JSON at all).
  const std::vector<Refused> refused = {
      {"{\"id\":\"a\",\"id\":\"b\"}", "json: duplicate object key"},
      {"{\"id\":-1}", "id: not a string"},
      {"{\"id\":1,\"id\":2}", "id: not a string"},
      {"{\"id\":{\"a\":1,\"a\":" + std::string(1000, '{'), "id: not a string"},
      {"{\"tags\":\"" + std::string(1000, 'x'), "tags: not an array"},
      {"{\"tags\":", "json: unexpected end of input"},
      {"{\"tags\":" + nested_arrays(12, "1") + "}", "json: nesting is deeper than the cap"},
      {"[]", "json: unexpected character"},
      {"{\"id\":\"a\",}", "json: unexpected character"},
  };
  for (const auto& [text, message] : refused) {
    Parser q(text);
    auto r = q.object_with(wanted);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(JsonStringWriter, EscapesAsTheApiWritesIt) {
  using quorvane::wallet::api::json_string;
  EXPECT_EQ(json_string(std::string("\"\\\n\r\t\b\f\x1F", 8)),
            "\"\\\"\\\\\\n\\r\\t\\u0008\\u000c\\u001f\"");
  EXPECT_EQ(json_string("/\xC3\xA9\x7F"), "\"/\xC3\xA9\x7F\"");
  EXPECT_EQ(json_string(std::string("\0\x01", 2)), "\"\\u0000\\u0001\"");
  EXPECT_EQ(json_string(""), "\"\"");
  // What the writer writes, the reader reads back unchanged.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xF0\x9F\x98\x80";
  auto back = Json::parse(json_string(all));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back->as_string(), all);
}

}  // namespace
