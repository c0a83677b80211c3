// serve's accept thread in process, on a real loopback listener: running out of descriptors
// pauses it instead of spinning, other accept failures are retried or end it, and a refused
// connection thread stops the HTTP side so that the scheduler sees the command channel go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "http_server.h"

namespace quorvane::cli_serve {
namespace {

namespace api = wallet::api;
using platform::SysResult;
using platform::TcpListener;
using platform::TcpStream;
using quorvane_cli::AcceptSteps;
using quorvane_cli::HttpSide;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool connect_to(int fd, uint16_t port) {
  const sockaddr_in a = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The Host header value a client of the server on `port` sends.
std::string host(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Sends one request on a connected socket and reads the answer until the server closes.
std::string ask(int fd, std::string_view request) {
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

// A listener, the shared state and the channel's receiver, with the accept thread running on
// the given steps.
struct Server {
  uint16_t port = 0;
  HttpSide side;
  api::CmdReceiver commands;
  std::thread accept_thread;

  explicit Server(AcceptSteps steps) {
    auto listener = TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener.has_value());
    port = listener->local_addr()->port();
    side.state = std::make_shared<api::ApiState>();
    side.port = port;
    auto [sender, receiver] = api::make_channel();
    commands = std::move(receiver);
    accept_thread = std::thread(quorvane_cli::accept_loop, std::move(*listener), side,
                                std::move(sender), std::move(steps));
  }
  ~Server() {
    if (accept_thread.joinable()) accept_thread.join();
  }
  // One more connection wakes the accept thread, whose step has been told to end the loop.
  void wake_and_join() {
    const int waker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_to(waker, port);
    accept_thread.join();
    ::close(waker);
  }
  api::CmdReceiver::Poll poll() {
    std::optional<api::ApiCmd> cmd;
    return commands.try_recv(cmd);
  }
};

// Raises the soft descriptor limit back to what it was when dropped.
struct DescriptorLimit {
  rlimit saved{};
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  // No new descriptor can be made: the soft limit sits just above the highest open one and the
  // holes below it are filled with copies of standard input.
  std::vector<int> exhaust(int highest) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(std::max(highest, null) + 1);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers{null};
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    return fillers;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(ServeAcceptLoop, OutOfDescriptorsPausesInsteadOfSpinningAndServesOnceTheyFree) {
  std::atomic<int> attempts{0}, emfile{0};
  std::atomic<bool> stop{false};
  AcceptSteps steps;
  steps.accept = [&](TcpListener& l) -> SysResult<TcpStream> {
    auto conn = l.accept();
    if (stop) return std::unexpected(EBADF);
    ++attempts;
    if (!conn && conn.error() == EMFILE) ++emfile;
    return conn;
  };
  Server server(std::move(steps));

  // One whole request first, while descriptors are plentiful: the undefined-behaviour checker
  // caches the dynamic types it has checked, and a check that misses its cache opens a pipe of
  // its own to probe memory, which fails (and is reported as a bad object) once none are left.
  // It must also have closed its end of that connection (a descriptor it frees after the
  // limit is dropped would let an accept through) and ended the connection's thread: the
  // thread's state is destroyed as it ends, the first destruction of that type is checked too,
  // and on a busy machine that can come after the warm-up's socket is closed.
  const auto entries = [](const char* dir) {
    const auto it = std::filesystem::directory_iterator(dir);
    return std::distance(std::filesystem::begin(it), std::filesystem::end(it));
  };
  const auto before_fds = entries("/proc/self/fd");
  const auto before_threads = entries("/proc/self/task");
  {
    const int warm = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(connect_to(warm, server.port)) << std::strerror(errno);
    EXPECT_TRUE(ask(warm, "GET /status HTTP/1.1\r\nHost: " + host(server.port) + "\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(warm);
  }
  const auto warm_up_over = [&] {
    return entries("/proc/self/fd") <= before_fds && entries("/proc/self/task") <= before_threads;
  };
  for (int i = 0; i < 1000 && !warm_up_over(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(warm_up_over()) << "the warm-up connection is still open or its thread still runs";

  // Client sockets are made while descriptors are plentiful; they connect once none are left,
  // so the server's accept4 can only fail with EMFILE and the connections stay queued.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  DescriptorLimit limit;
  std::vector<int> fillers = limit.exhaust(*std::max_element(clients.begin(), clients.end()));
  for (int fd : clients) ASSERT_TRUE(connect_to(fd, server.port)) << std::strerror(errno);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int before = attempts.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const int during = attempts.load() - before;
  limit.restore();
  for (int fd : fillers) ::close(fd);

  // About one attempt per 100 ms pause; a spinning loop makes hundreds of thousands.
  EXPECT_GE(emfile.load(), 2);
  EXPECT_LE(during, 12) << "the accept loop spun on EMFILE";
  for (int fd : clients) {
    const std::string answer =
        ask(fd, "GET /status HTTP/1.1\r\nHost: " + host(server.port) + "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ready\":false}")) << answer;
    ::close(fd);
  }

  stop = true;
  server.wake_and_join();
}

TEST(ServeAcceptLoop, AcceptFailuresAreRetriedPausedOrEndTheLoop) {
  enum class Then : uint8_t { Retry, Pause, End };
  constexpr int kThrows = 0;  // the step throws std::bad_alloc instead of failing
  struct Case {
    int err;
    Then then;
  } cases[] = {
      {kThrows, Then::End},
      {EMFILE, Then::Pause},       {ENFILE, Then::Pause},  {ENOBUFS, Then::Pause},
      {ENOMEM, Then::Pause},       {ECONNABORTED, Then::Retry}, {EINTR, Then::Retry},
      {EPROTO, Then::Retry},       {EPERM, Then::Retry},   {EBADF, Then::End},
      {EINVAL, Then::End},         {ENOTSOCK, Then::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err == kThrows ? "throws" : std::strerror(c.err));
    // Five failures of this kind, then a listener that is gone for good.
    const int failures = 5;
    std::atomic<int> attempts{0};
    // When the first and the last attempt were made (the accept thread's own clock readings,
    // so starting and joining the thread are not counted).
    Clock::time_point first, last;
    AcceptSteps steps;
    steps.accept = [&](TcpListener&) -> SysResult<TcpStream> {
      last = Clock::now();
      if (attempts == 0) first = last;
      if (c.err == kThrows && ++attempts) throw std::bad_alloc();
      return std::unexpected(++attempts <= failures ? c.err : EBADF);
    };
    Server server(std::move(steps));
    server.accept_thread.join();
    const auto took = last - first;
    EXPECT_EQ(attempts.load(), c.then == Then::End ? 1 : failures + 1);
    // A paused failure costs 100 ms each; the others cost a system call, so even a busy
    // machine retries them all well inside the pauses that five paused failures would take.
    if (c.then == Then::Pause) {
      EXPECT_GE(took, failures * quorvane_cli::kDescriptorPause);
    } else {
      EXPECT_LT(took, (failures - 1) * quorvane_cli::kDescriptorPause);
    }
    // The loop's end released the listener and its sender.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(connect_to(fd, server.port));
    ::close(fd);
    EXPECT_EQ(server.poll(), api::CmdReceiver::Poll::Disconnected);
  }
}

TEST(ServeAcceptLoop, ARefusedConnectionThreadStopsServingOnceRunningConnectionsEnd) {
  // The first connection gets its thread; the system refuses the second one.
  std::atomic<int> starts{0};
  AcceptSteps steps;
  steps.start_thread = [&](std::function<void()> body) {
    if (++starts > 1) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  Server server(std::move(steps));
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(connect_to(held, server.port));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.side.conns->live() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.side.conns->live(), 1) << "the first connection never got its thread";
  const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(connect_to(refused, server.port));
  server.accept_thread.join();

  // The refused connection is closed unanswered, the listener is gone, and the command channel
  // stays open while the running connection still holds its sender.
  EXPECT_EQ(ask(refused, "GET /status HTTP/1.1\r\n\r\n"), "");
  ::close(refused);
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(connect_to(late, server.port));
  ::close(late);
  EXPECT_EQ(server.poll(), api::CmdReceiver::Poll::Empty);

  // The running connection is still served in full, and a command it hands over is taken.
  const std::string body = R"({"connect":"127.0.0.1:9"})";
  const std::string answer =
      ask(held, "POST /swap/begin HTTP/1.1\r\nHost: " + host(server.port) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ::close(held);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"accepted\":true}")) << answer;
  std::optional<api::ApiCmd> cmd;
  EXPECT_EQ(server.commands.try_recv(cmd), api::CmdReceiver::Poll::Got);
  EXPECT_EQ(*cmd, api::ApiCmd(api::BeginCmd{std::nullopt, "127.0.0.1:9"}));

  // Once its thread has ended, no sender is left.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.poll() == api::CmdReceiver::Poll::Empty && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.poll(), api::CmdReceiver::Poll::Disconnected);
  EXPECT_EQ(server.side.conns->live(), 0);
}

// A client that keeps taking a little of a large answer never lets a write run into its 5-second
// time-out; the whole answer is due kReplyDeadline after writing began, and then the connection
// is closed and its thread ends.
TEST(ServeAcceptLoop, AnAnswerReadSlowlyIsCutAtItsDeadline) {
  std::atomic<bool> stop{false};
  AcceptSteps steps;
  steps.accept = [&](TcpListener& l) -> SysResult<TcpStream> {
    auto conn = l.accept();
    if (stop) return std::unexpected(EBADF);
    return conn;
  };
  Server server(std::move(steps));
  {
    // Far more than the kernel's socket buffers hold.
    std::lock_guard lock(server.side.state->mu);
    server.side.state->status_json = std::string(16 << 20, 'x');
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(connect_to(fd, server.port)) << std::strerror(errno);
  const std::string request = "GET /status HTTP/1.1\r\nHost: " + host(server.port) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto start = Clock::now();
  while (server.side.conns->live() == 0 && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.side.conns->live(), 1u);
  // 16 KiB every half second: always some progress within a write's time-out.
  size_t taken = 0;
  char buf[16 << 10];
  const auto limit = start + std::chrono::seconds(60);
  while (server.side.conns->live() > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<size_t>(n);
  }
  const auto held = Clock::now() - start;
  EXPECT_EQ(server.side.conns->live(), 0u)
      << "still answering after 60 s, " << taken << " bytes taken";
  EXPECT_GT(taken, 0u);
  // The 5-second deadline, with room for a busy machine.
  EXPECT_LE(held, std::chrono::seconds(20));
  ::close(fd);

  stop = true;
  server.wake_and_join();
}

// The connection table on its own: eviction picks the connection that has waited longest among
// those still reading or past their answer's deadline, never one being answered within it; an
// evicted reader's blocked read returns at once and it learns it was evicted; and the threads of
// evicted connections that have not ended yet are capped too.
TEST(ServeConnTable, TheLongestWaitingReaderOrAnOverdueAnswerGivesWay) {
  struct Pair {
    TcpStream server{platform::Socket(-1)};
    int client = -1;
    Pair() {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      server = TcpStream(platform::Socket(fds[0]));
      client = fds[1];
    }
    ~Pair() { ::close(client); }
  };
  quorvane_cli::ConnTable table(2);
  Pair a, b, c, d, e, f;
  const auto ida = table.admit(a.server), idb = table.admit(b.server);
  ASSERT_TRUE(ida && idb);
  ASSERT_TRUE(table.done_reading(*ida));  // a is being answered

  // b blocks in a read; c's admission evicts b (not a), which wakes the read.
  std::atomic<long> read_result{-2};
  std::thread reader([&] {
    uint8_t buf[16];
    auto n = b.server.read_some(buf);
    read_result = n ? static_cast<long>(*n) : -1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto idc = table.admit(c.server);
  ASSERT_TRUE(idc);
  reader.join();
  EXPECT_EQ(read_result.load(), 0);
  EXPECT_FALSE(table.done_reading(*idb));
  EXPECT_EQ(table.evictions(), 1u);

  // d evicts c, the only reader left; with a and d both being answered nothing can give way.
  const auto idd = table.admit(d.server);
  ASSERT_TRUE(idd);
  EXPECT_FALSE(table.done_reading(*idc));
  ASSERT_TRUE(table.done_reading(*idd));
  EXPECT_EQ(table.admit(e.server), std::nullopt);
  EXPECT_EQ(table.live(), 4u);

  // Once a leaves there is room; the two evicted connections still count against their own cap
  // until their threads leave.
  table.leave(*ida);
  const auto ide = table.admit(e.server);
  ASSERT_TRUE(ide);
  EXPECT_EQ(table.admit(f.server), std::nullopt);  // e reads, but b and c have not left yet
  table.leave(*idb);
  EXPECT_TRUE(table.admit(f.server).has_value());  // f evicts e
  EXPECT_FALSE(table.done_reading(*ide));
  EXPECT_EQ(table.evictions(), 3u);

  // An answer past its deadline gives way like a reader (its socket shut both ways, so a write
  // blocked on it ends); one still within its deadline does not.
  quorvane_cli::ConnTable answering(2);
  Pair g, h, i, j;
  const auto idg = answering.admit(g.server), idh = answering.admit(h.server);
  ASSERT_TRUE(idg && idh);
  ASSERT_TRUE(answering.done_reading(*idg) && answering.done_reading(*idh));
  const auto now = Clock::now();
  answering.replying(*idg, now + std::chrono::seconds(60));
  answering.replying(*idh, now - std::chrono::milliseconds(1));
  const auto idi = answering.admit(i.server);
  ASSERT_TRUE(idi);
  EXPECT_EQ(answering.evictions(), 1u);
  const char byte = 'x';
  EXPECT_EQ(::send(h.client, &byte, 1, MSG_NOSIGNAL), -1);  // h's socket is shut down
  EXPECT_EQ(::send(g.client, &byte, 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(answering.done_reading(*idi));
  answering.replying(*idi, now + std::chrono::seconds(60));
  EXPECT_EQ(answering.admit(j.server), std::nullopt);
}

}  // namespace
}  // namespace quorvane::cli_serve
