// The node transport over a loopback HTTP stub: request bytes and headers, credentials and the
// cookie re-read, statuses, the body cap and reply decoding.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "chain/rpc_transport.h"
#include "encoding/base64.h"
#include "support/http_stub.h"
#include "support/test_env.h"

namespace quorvane::chain {
namespace {

using testing::HttpStub;
using testing::TempDir;

const std::string kUnauthorized401 =
    "http 401 unauthorized — check RPC credentials (stale cookie? wrong rpcuser/rpcpassword?)";
const std::string kUnauthorized403 =
    "http 403 unauthorized — check RPC credentials (stale cookie? wrong rpcuser/rpcpassword?)";

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string b64(const std::string& s) {
  return encoding::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

HttpStub::Response json_reply(std::string body, int status = 200) {
  HttpStub::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(RequestBody, CompactWithKeysInByteOrder) {
  EXPECT_EQ(request_body("getblockcount", {}),
            R"({"id":"quorvane","jsonrpc":"1.0","method":"getblockcount","params":[]})");
  EXPECT_EQ(request_body("gettxout", {std::string(64, 'a'), 3, true}),
            R"({"id":"quorvane","jsonrpc":"1.0","method":"gettxout","params":[")" +
                std::string(64, 'a') + R"(",3,true]})");
  // Nested objects are written in byte order too, and arrays keep their order.
  Json nested = {{"b", 1}, {"B", 2}, {"a", Json::array({"x", "y"})}};
  EXPECT_EQ(
      request_body("submitpackage", {Json::array({"p", "c"}), nested}),
      R"({"id":"quorvane","jsonrpc":"1.0","method":"submitpackage","params":[["p","c"],{"B":2,"a":["x","y"],"b":1}]})");
}

TEST(Auth, BasicHeaderIsBase64OfUserColonPassword) {
  EXPECT_EQ(basic_auth("alice", "s3cret"), "Basic " + b64("alice:s3cret"));
  EXPECT_EQ(basic_auth("", ""), "Basic Og==");
}

TEST(Auth, CookieFileParsing) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::string> header;  // nothing: error expected
    std::string error;
  };
  const Case cases[] = {
      {"__cookie__:abc\n", basic_auth("__cookie__", "abc"), ""},
      // Splits at the first colon only; later colons belong to the password.
      {"user:pa:ss:word", basic_auth("user", "pa:ss:word"), ""},
      // Every Unicode white-space character around the text is ignored (EM SPACE, IDEOGRAPHIC
      // SPACE, NBSP), inner spaces are kept.
      {" \t\xE2\x80\x83u:p q\r\n\xE3\x80\x80\xC2\xA0", basic_auth("u", "p q"), ""},
      {":", basic_auth("", ""), ""},
      {"nocolon\n", std::nullopt, "cookie file: expected user:pass"},
      {"   ", std::nullopt, "cookie file: expected user:pass"},
      {"u:\xFF\xFE", std::nullopt, "cookie file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(dir / "cookie", c.text);
    auto r = cookie_auth(dir / "cookie");
    if (c.header) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.header) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), RpcClientError::transport(c.error)) << c.text;
    }
  }
  auto missing = cookie_auth(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RpcClientError::Kind::Transport);
  EXPECT_EQ(missing.error().message,
            "cookie file: No such file or directory (os error 2) — there is no cookie at " +
                (dir / "absent").string() +
                ": the node writes it when it starts, so it may not be running (or "
                "rpc_cookie_file names another path)");

  write_file(dir / "bad", "no colon here");
  auto t = HttpTransport::from_cookie_file("http://127.0.0.1:1/", dir / "bad");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(), "transport: cookie file: expected user:pass");
}

TEST(HttpTransport, SendsExactBodyAndHeadersInOrder) {
  HttpStub stub([](const HttpStub::Request&) {
    return json_reply(R"({"result":812,"error":null,"id":"quorvane"})");
  });
  auto t = HttpTransport::create(stub.url(), "rpcuser", "pass:word");
  auto r = t->call("gettxout", {std::string(64, 'f'), 1, false});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json(812));

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.request_line, "POST / HTTP/1.1");
  EXPECT_EQ(q.body, request_body("gettxout", {std::string(64, 'f'), 1, false}));
  EXPECT_EQ(q.header("Authorization"), "Basic " + b64("rpcuser:pass:word"));
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_FALSE(q.header("Expect").has_value());
  EXPECT_FALSE(q.header("Accept").has_value());
  // Authorization comes first, then Content-Type.
  size_t auth_at = SIZE_MAX, type_at = SIZE_MAX;
  for (size_t i = 0; i < q.headers.size(); ++i) {
    if (q.headers[i].first == "Authorization") auth_at = i;
    if (q.headers[i].first == "Content-Type") type_at = i;
  }
  EXPECT_LT(auth_at, type_at);
}

TEST(HttpTransport, PasswordCredentialsRefusedOnceNoRetry) {
  HttpStub stub([](const HttpStub::Request&) { return json_reply("", 401); });
  auto t = HttpTransport::create(stub.url(), "u", "wrong");
  auto r = t->call("getblockcount", {});
  ASSERT_FALSE(r.has_value());
  // The fixed text, then which credentials were refused and where they came from.
  const std::string refused = kUnauthorized401 + " — the node refused the credentials (HTTP 401): ";
  EXPECT_EQ(r.error(),
            RpcClientError::transport(refused + "the configured rpc_user/rpc_password"));
  EXPECT_EQ(stub.requests().size(), 1u);
  t->describe_credentials("rpc_user/rpc_password from QUORVANE_RPC_PASSWORD in the environment");
  EXPECT_EQ(t->call("getblockcount", {}).error().display(),
            "transport: " + refused +
                "rpc_user/rpc_password from QUORVANE_RPC_PASSWORD in the environment");
}

// A node that accepts exactly one credential, as after a restart with a new cookie.
struct CookieNode {
  std::string accepted;
  int refuse_status = 401;
  HttpStub stub{[this](const HttpStub::Request& q) {
    if (q.header("Authorization") == accepted) return json_reply(R"({"result":"ok","error":null})");
    return json_reply("", refuse_status);
  }};
};

TEST(HttpTransport, CookieReReadOn401) {
  TempDir dir;
  const auto cookie = dir / ".cookie";
  const auto refused = [&](int status) {
    return (status == 401 ? kUnauthorized401 : kUnauthorized403) +
           " — the node refused the credentials (HTTP " + std::to_string(status) +
           "): the cookie file " + cookie.string();
  };
  const std::string old_hdr = basic_auth("__cookie__", "old");
  const std::string new_hdr = basic_auth("__cookie__", "new");

  {  // Cookie unchanged: the 401 stands after one request.
    CookieNode node;
    node.accepted = new_hdr;
    write_file(cookie, "__cookie__:old");
    auto t = HttpTransport::from_cookie_file(node.stub.url(), cookie).value();
    auto r = t->call("getblockcount", {});
    EXPECT_EQ(r.error(), RpcClientError::transport(refused(401) + ", read again once"));
    EXPECT_EQ(node.stub.requests().size(), 1u);
  }
  {  // Cookie rewritten by a restarted node: re-sent once with the new header, which stays.
    CookieNode node;
    node.accepted = new_hdr;
    write_file(cookie, "__cookie__:old");
    auto t = HttpTransport::from_cookie_file(node.stub.url(), cookie).value();
    write_file(cookie, "__cookie__:new\n");
    auto r = t->call("getblockcount", {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, Json("ok"));
    auto reqs = node.stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), old_hdr);
    EXPECT_EQ(reqs[1].header("Authorization"), new_hdr);
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    EXPECT_EQ(t->auth_header(), new_hdr);
    ASSERT_TRUE(t->call("getblockcount", {}).has_value());
    EXPECT_EQ(node.stub.requests().size(), 3u);  // no refusal, no re-read
  }
  {  // Changed cookie still refused: one retry only, the error names 401, the new header stays.
    CookieNode node;
    node.accepted = basic_auth("__cookie__", "third");
    write_file(cookie, "__cookie__:old");
    auto t = HttpTransport::from_cookie_file(node.stub.url(), cookie).value();
    write_file(cookie, "__cookie__:new");
    auto r = t->call("getblockcount", {});
    EXPECT_EQ(r.error(), RpcClientError::transport(refused(401) + ", read again once"));
    EXPECT_EQ(node.stub.requests().size(), 2u);
    EXPECT_EQ(t->auth_header(), new_hdr);
  }
  {  // 403 never triggers the re-read.
    CookieNode node;
    node.accepted = new_hdr;
    node.refuse_status = 403;
    write_file(cookie, "__cookie__:old");
    auto t = HttpTransport::from_cookie_file(node.stub.url(), cookie).value();
    write_file(cookie, "__cookie__:new");
    auto r = t->call("getblockcount", {});
    EXPECT_EQ(r.error(), RpcClientError::transport(refused(403)));
    EXPECT_EQ(node.stub.requests().size(), 1u);
    EXPECT_EQ(t->auth_header(), old_hdr);
  }
  {  // A cookie that became unreadable: the failure is dropped and the 401 stands.
    CookieNode node;
    node.accepted = new_hdr;
    write_file(cookie, "__cookie__:old");
    auto t = HttpTransport::from_cookie_file(node.stub.url(), cookie).value();
    std::filesystem::remove(cookie);
    auto r = t->call("getblockcount", {});
    EXPECT_EQ(r.error(), RpcClientError::transport(refused(401) + ", read again once"));
    EXPECT_EQ(node.stub.requests().size(), 1u);
  }
}

// For a process that waits for the node: a cookie file that is not there yet is no failure. Each
// request until it appears is the missing-cookie error and reaches no node; the first one after
// it appears carries it, and a 401 after the node's next restart reads the new one.
TEST(HttpTransport, AnAwaitedCookieIsReadWhenTheNodeHasWrittenIt) {
  TempDir dir;
  const auto cookie = dir / ".cookie";
  CookieNode node;
  node.accepted = basic_auth("__cookie__", "first");
  // Absent when asked for, from the start: the error text of the missing file.
  ASSERT_FALSE(HttpTransport::from_cookie_file(node.stub.url(), cookie).has_value());
  auto t = HttpTransport::awaiting_cookie_file(node.stub.url(), cookie).value();
  const RpcClientError missing = cookie_auth(cookie).error();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(t->call("getblockcount", {}).error(), missing);
  EXPECT_TRUE(node.stub.requests().empty());

  write_file(cookie, "__cookie__:first\n");
  auto r = t->call("getblockcount", {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(node.stub.requests().size(), 1u);
  EXPECT_EQ(node.stub.requests()[0].header("Authorization"), node.accepted);

  // The node restarted with a new cookie: read again on its refusal.
  node.accepted = basic_auth("__cookie__", "second");
  write_file(cookie, "__cookie__:second\n");
  ASSERT_TRUE(t->call("getblockcount", {}).has_value());
  EXPECT_EQ(t->auth_header(), node.accepted);

  // A cookie that is there but unusable is refused at once, as from_cookie_file refuses it.
  write_file(cookie, "no colon");
  EXPECT_EQ(HttpTransport::awaiting_cookie_file(node.stub.url(), cookie).error().display(),
            "transport: cookie file: expected user:pass");
}

TEST(HttpTransport, BodyCapBoundary) {
  // Bodies of plain 'x': one byte under the cap passes the cap and fails only as JSON (which
  // the parser notices at once); at the cap the body is refused before any parsing. The cap
  // holds for error statuses too.
  HttpStub stub([](const HttpStub::Request& q) {
    if (q.body.find("under") != std::string::npos) {
      return json_reply(std::string(kMaxResponseBytes - 1, 'x'), 500);
    }
    return json_reply(std::string(kMaxResponseBytes, 'x'));
  });
  auto t = HttpTransport::create(stub.url(), "u", "p");
  auto under = t->call("under", {});
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().message.rfind("undecodable JSON-RPC response (http 500): ", 0), 0u)
      << under.error().message;
  EXPECT_EQ(t->call("at", {}).error(),
            RpcClientError::transport("response exceeds the 64 MiB cap"));
}

TEST(HttpTransport, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    RpcResult<Json> expect;
    std::string error_prefix;  // for undecodable bodies, whose tail is the parser's text
  };
  const Case cases[] = {
      {500, R"({"result":null,"error":{"code":-26,"message":"min relay fee not met"}})",
       std::unexpected(RpcClientError::rpc(-26, "min relay fee not met")), ""},
      {500, "<html>oops</html>", {}, "undecodable JSON-RPC response (http 500): "},
      {404, R"({"result":7})", Json(7), ""},
      // Below 400 every status reads as 200 and the body decides.
      {302, "moved", {}, "undecodable JSON-RPC response (http 200): "},
      {204, "", {}, "undecodable JSON-RPC response (http 200): "},
      {200, R"({"result":5,"error":null})", Json(5), ""},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const HttpStub::Request&) { return json_reply(c.body, c.status); });
    auto t = HttpTransport::create(stub.url(), "u", "p");
    auto r = t->call("m", {});
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
      EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u) << r.error().message;
      EXPECT_GT(r.error().message.size(), c.error_prefix.size());
    } else {
      EXPECT_EQ(r, c.expect) << c.status << " " << c.body;
    }
  }
}

TEST(HttpTransport, BrokenExchanges) {
  {  // Not UTF-8.
    HttpStub stub([](const HttpStub::Request&) { return json_reply("{\"result\":\"\xC0\xAF\"}"); });
    auto t = HttpTransport::create(stub.url(), "u", "p");
    EXPECT_EQ(t->call("m", {}).error(), RpcClientError::transport("response is not valid UTF-8"));
  }
  {  // The connection drops in the middle of the body.
    HttpStub stub([](const HttpStub::Request&) {
      HttpStub::Response r;
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":";
      return r;
    });
    auto t = HttpTransport::create(stub.url(), "u", "p");
    auto r = t->call("m", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
    EXPECT_EQ(r.error().message.rfind("read response: ", 0), 0u) << r.error().message;
  }
  {  // Nothing listening: the HTTP client's own text, then what it means.
    auto port = testing::unused_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto t = HttpTransport::create(url, "u", "p");
    auto r = t->call("m", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
    EXPECT_NE(r.error().message.rfind("read response", 0), 0u);
    const std::string cause = " — the node cannot be reached at " + url + "; it may not be running";
    EXPECT_TRUE(r.error().message.ends_with(cause)) << r.error().message;
    EXPECT_GT(r.error().message.size(), cause.size());
  }
  {  // https is not spoken: every request fails before anything is sent.
    HttpStub stub([](const HttpStub::Request&) { return json_reply(R"({"result":1})"); });
    auto t =
        HttpTransport::create("https://127.0.0.1:" + std::to_string(stub.port()) + "/", "u", "p");
    auto r = t->call("m", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
    EXPECT_TRUE(stub.requests().empty());
  }
  {  // Redirects are not followed: a 3xx is read as 200 with its own body.
    HttpStub stub([](const HttpStub::Request& q) {
      if (q.request_line.find("/elsewhere") != std::string::npos)
        return json_reply(R"({"result":"followed"})");
      HttpStub::Response r;
      r.raw =
          "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: "
          "14\r\n\r\n{\"result\":307}";
      return r;
    });
    auto t = HttpTransport::create(stub.url(), "u", "p");
    EXPECT_EQ(t->call("m", {}), RpcResult<Json>(Json(307)));
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(HttpTransport, ConcurrentCallsOnOneTransport) {
  HttpStub stub([](const HttpStub::Request& q) {
    return json_reply(R"({"result":")" + std::to_string(q.body.size()) + R"("})");
  });
  auto t = HttpTransport::create(stub.url(), "u", "p");
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 5; ++i) {
        std::string method(static_cast<size_t>(k + 1), 'm');
        auto r = t->call(method, {});
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, Json(std::to_string(request_body(method, {}).size())));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stub.requests().size(), 15u);
}

TEST(HttpTransport, OverallDeadline) {
  HttpStub stub([](const HttpStub::Request&) {
    auto r = json_reply(R"({"result":1})");
    r.delay_ms = 30000;  // the stub cuts the delay short when it stops
    return r;
  });
  auto t = HttpTransport::create(stub.url(), "u", "p");
  t->set_deadline(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = t->call("m", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
  EXPECT_TRUE(r.error().message.ends_with(" — the node at " + stub.url() +
                                          " did not answer within 200 ms"))
      << r.error().message;
  // Ended by the deadline, not by the reply 30 s away; the rest is room for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(InterpretReply, ErrorCodesAndResults) {
  struct Case {
    std::string body;
    RpcResult<Json> expect;
  };
  auto rpc = [](int64_t code, std::string msg) -> RpcResult<Json> {
    return std::unexpected(RpcClientError::rpc(code, std::move(msg)));
  };
  const Case cases[] = {
      {R"({"result":5,"error":null})", Json(5)},
      {R"({"id":"quorvane"})", Json(nullptr)},
      {R"([1,2])", Json(nullptr)},
      {R"(17)", Json(nullptr)},
      {R"({"result":null})", Json(nullptr)},
      {R"({"error":{"code":"-5"}})", rpc(0, "")},
      {R"({"error":{"code":-5,"message":"No such block"}})", rpc(-5, "No such block")},
      {R"({"error":{"code":9223372036854775807,"message":7}})", rpc(INT64_MAX, "")},
      {R"({"error":{"code":9223372036854775808,"message":"m"}})", rpc(0, "m")},
      {R"({"error":{"code":-9223372036854775808,"message":"m"}})", rpc(INT64_MIN, "m")},
      {R"({"error":{"code":-9223372036854775809,"message":"m"}})", rpc(0, "m")},
      {R"({"error":{"code":-5.0,"message":"m"}})", rpc(0, "m")},
      {R"({"error":{"code":1e30,"message":"m"}})", rpc(0, "m")},
      {R"({"error":"boom","result":1})", rpc(0, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(interpret_reply(200, c.body), c.expect) << c.body;
  EXPECT_EQ(interpret_reply(401, R"({"result":1})"),
            RpcResult<Json>(std::unexpected(RpcClientError::transport(kUnauthorized401))));
  // Deep nesting is refused or read without exhausting the stack.
  std::string deep(200000, '[');
  EXPECT_FALSE(interpret_reply(200, deep).has_value());
  std::string deep_valid = R"({"result":)" + deep + std::string(200000, ']') + "}";
  auto r = interpret_reply(200, deep_valid);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_array());
}

TEST(RpcClientError, DisplayForms) {
  EXPECT_EQ(RpcClientError::transport("x").display(), "transport: x");
  EXPECT_EQ(RpcClientError::rpc(-32601, "Method not found").display(),
            "node error -32601: Method not found");
}

}  // namespace
}  // namespace quorvane::chain
