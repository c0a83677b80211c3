// Signing sessions and the single-signer lease: the lease's exclusivity (also against a second
// process), the pair checks of commit_and_reveal, the signing interlock, and the refusals of
// partial verification and assembly.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "signing/swap_fixture.h"

namespace quorvane::signing {
namespace {

using crypto::AdaptorSecret;
using crypto::ValidatedPubNonce;
using fixture::random32;

// Checks the kind and the exact message; when the kind differs, the error's debug form is printed.
void expect_error(const Error& e, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(e.kind(), kind) << e.debug();
  EXPECT_EQ(e.message(), text);
}

// Accepts exactly 64 characters from 0-9 and a-f. Uppercase hex is rejected, so the lease file
// name must be lowercase hex.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

TEST(SingleSignerLease, HeldTwiceReleasedReacquired) {
  testing::TempDir dir;
  auto id = random32();
  // The nested directories do not exist yet; acquire_in has to create them.
  auto leases = dir / "nested" / "leases";  // missing parents are created
  auto first = SingleSignerLease::acquire_in(leases, id);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  const auto path = (*first)->path();
  // The lease is an empty regular file named by the hex of the swap id, directly inside the given
  // directory.
  EXPECT_EQ(path, leases / encoding::to_hex(id));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The same id in the same directory is refused as NonceInvariant, not as a generic failure.
  auto second = SingleSignerLease::acquire_in(leases, id);
  ASSERT_FALSE(second.has_value());
  expect_error(second.error(), ErrorKind::NonceInvariant,
               "signing lease already held for this swap (INV-3); refusing to sign");
  // Another swap in the same directory is independent.
  EXPECT_TRUE(SingleSignerLease::acquire_in(leases, random32()).has_value());

  // A copy of the handle keeps the lease; the last one removes the file.
  LeaseHandle copy = *first;
  // Overwriting the result drops its handle. The file survives because the copy still shares the
  // lease, and resetting the last holder removes it, which frees the id for a new acquire.
  first = fail(Error::abort("dropped"));
  EXPECT_TRUE(std::filesystem::exists(path));
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(SingleSignerLease::acquire_in(leases, id).has_value());
}

TEST(SingleSignerLease, SecondProcessIsRefused) {
  testing::TempDir dir;
  auto id = random32();
  auto held = SingleSignerLease::acquire_in(dir.path(), id);
  ASSERT_TRUE(held.has_value());
  // Runs the acquire in a forked child and decodes its exit code: 0 acquired, 3 refused as
  // NonceInvariant, 4 any other error, -1 abnormal exit.
  auto child_result = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      auto r = SingleSignerLease::acquire_in(dir.path(), id);
      int code = r ? 0 : (r.error().kind() == ErrorKind::NonceInvariant ? 3 : 4);
      // _exit skips destructors, so a child that got the lease removes the file itself; otherwise
      // the file would outlive the child.
      if (r) std::filesystem::remove((*r)->path());
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The parent's lease lives in the file system, so the child is refused even though it has no
  // shared in-memory state.
  EXPECT_EQ(child_result(), 3);
  // After the parent releases the lease, the same child attempt succeeds.
  held->reset();
  EXPECT_EQ(child_result(), 0);
}

// Any failure to create the file other than "it exists" is a local resource failure. A child
// process without free descriptors shows one.
TEST(SingleSignerLease, OtherCreationFailureIsAbort) {
  testing::TempDir dir;
  auto id = random32();
  pid_t pid = fork();
  if (pid == 0) {
    // With a descriptor limit of zero, no file can be opened, so creation fails for a reason other
    // than "it exists". The result must equal Abort "lease acquisition failed"; exit 1 means it
    // wrongly succeeded and exit 2 means a different error.
    rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    auto r = SingleSignerLease::acquire_in(dir.path(), id);
    int code = r ? 1 : (r.error() == Error::abort("lease acquisition failed") ? 0 : 2);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed attempt leaves no lease file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / encoding::to_hex(id)));
}

TEST(SingleSignerLease, DefaultDirectoryAndDirectoryFailure) {
  auto id = random32();
  // Without a directory, the lease goes into a fixed subdirectory of the system temp directory;
  // the reset below removes the file again.
  auto lease = SingleSignerLease::acquire(id);
  ASSERT_TRUE(lease.has_value()) << lease.error().debug();
  EXPECT_EQ((*lease)->path().parent_path(),
            std::filesystem::temp_directory_path() / "morvel-leases");
  EXPECT_TRUE(is_lower_hex64((*lease)->path().filename().string()));
  lease->reset();

  testing::TempDir dir;
  // A plain file sits where a parent directory is needed, so creating the lease directory fails
  // and is reported as Abort.
  std::ofstream(dir / "plain-file") << "x";
  auto r = SingleSignerLease::acquire_in(dir / "plain-file" / "leases", id);
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), ErrorKind::Abort, "cannot create lease directory");
}

// The members are built in declaration order, so dir and swap_id exist before lease is acquired
// from them. Reordering them would break the fixture.
struct Pair {
  testing::TempDir dir;
  fixture::Signer me = fixture::random_signer();
  fixture::Signer peer = fixture::random_signer();
  KeyAggContext ctx = fixture::context_for(me, peer, std::nullopt);
  std::array<uint8_t, 32> swap_id = random32();
  std::array<uint8_t, 32> msg_a = random32(), msg_b = random32();
  LeaseHandle lease = *SingleSignerLease::acquire_in(dir.path(), swap_id);

  // Starts a session on the given lease with our secret key and the untweaked context.
  SigningSession begin(const LeaseHandle& l, const std::array<uint8_t, 32>& msg) {
    auto s = SigningSession::begin(l, ctx, me.sk.span(), msg);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
};

TEST(SigningSessions, CommitAndRevealPairChecks) {
  Pair p;
  // Two leases for the same swap, taken in different directories, are not one lease.
  testing::TempDir other_dir;
  // The same swap id in a second directory gives a separate lease, which the pair check must
  // refuse.
  auto other = *SingleSignerLease::acquire_in(other_dir.path(), p.swap_id);
  {
    auto a = p.begin(p.lease, p.msg_a);
    auto b = p.begin(other, p.msg_b);
    // The refusal leaves the first session unrevealed.
    expect_error(commit_and_reveal(a, b).error(), ErrorKind::Ordering,
                 "sessions do not share one swap lease");
    EXPECT_FALSE(a.revealed());
  }
  auto a = p.begin(p.lease, p.msg_a);
  auto b = p.begin(p.lease, p.msg_b);
  // same covers the same message as a. Pairing them is refused because the two sessions must cover
  // distinct completions.
  auto same = p.begin(p.lease, p.msg_a);
  expect_error(commit_and_reveal(a, same).error(), ErrorKind::Ordering,
               "session pair must cover two distinct completions");
  // On success, the two public nonces are returned in argument order, and they differ.
  auto nonces = commit_and_reveal(a, b);
  ASSERT_TRUE(nonces.has_value());
  EXPECT_EQ(nonces->first, a.public_nonce());
  EXPECT_EQ(nonces->second, b.public_nonce());
  EXPECT_FALSE(nonces->first == nonces->second);
  // A pair can be revealed only once; the second call is refused.
  expect_error(commit_and_reveal(a, b).error(), ErrorKind::Ordering,
               "session pair already revealed");
  // The message check comes before the revealed flags.
  expect_error(commit_and_reveal(a, same).error(), ErrorKind::Ordering,
               "session pair must cover two distinct completions");
  // c is fresh but b is already revealed. The refusal leaves c unrevealed, so a failed pairing
  // does not reveal the other session.
  auto c = p.begin(p.lease, random32());
  expect_error(commit_and_reveal(c, b).error(), ErrorKind::Ordering,
               "session pair already revealed");
  EXPECT_FALSE(c.revealed());
}

TEST(SigningSessions, SigningBeforeRevealFailsAndStillConsumesTheSession) {
  Pair p;
  auto t = AdaptorSecret::generate()->second;
  auto a = p.begin(p.lease, p.msg_a);
  auto b = p.begin(p.lease, p.msg_b);
  // The session holds a reference to the lease; the count is taken here to show the failed call
  // drops that reference.
  const long before = p.lease.use_count();
  // What the aggregate contains does not matter here: the refusal comes from the session not yet
  // being revealed.
  auto agg = aggregate_nonces(a.public_nonce(), a.public_nonce());
  // sign_partial takes the session by value, so even a refused call consumes it and releases its
  // share of the lease.
  auto r = SigningSession::sign_partial(std::move(a), agg, t);
  expect_error(r.error(), ErrorKind::Ordering,
               "nonce revealed / signing attempted before both sessions committed (interlock)");
  EXPECT_EQ(p.lease.use_count(), before - 1);
  // The moved-from session has no lease, so any later use fails.
  EXPECT_FALSE(a.lease());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  // The consumed session cannot be revealed or sign any more.
  expect_error(commit_and_reveal(a, b).error(), ErrorKind::Ordering,
               "sessions do not share one swap lease");
  expect_error(SigningSession::sign_partial(std::move(a), agg, t).error(), ErrorKind::Ordering,
               "nonce revealed / signing attempted before both sessions committed (interlock)");
}

TEST(SigningSessions, LeaseFileLivesUntilTheLastSessionSigned) {
  Pair p;
  auto t = AdaptorSecret::generate()->second;
  const auto path = p.lease->path();
  auto a = p.begin(p.lease, p.msg_a);
  auto b = p.begin(p.lease, p.msg_b);
  // The fixture's own handle is released; from here on, only the two sessions keep the lease file
  // alive.
  p.lease.reset();
  auto n = commit_and_reveal(a, b);
  ASSERT_TRUE(n.has_value());
  // The peer's nonces are stood in for by fresh ones of our own key; only the lease is watched.
  auto agg = aggregate_nonces(n->first, n->second);
  EXPECT_TRUE(std::filesystem::exists(path));
  // After a signs, b still holds the lease, so the file remains. It disappears only after b signs,
  // and b's result is ignored because only the lease is under test.
  auto pa = SigningSession::sign_partial(std::move(a), agg, t);
  EXPECT_TRUE(pa.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  (void)SigningSession::sign_partial(std::move(b), agg, t);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Starting and revealing sessions for a key outside the context both succeed. The failure appears
// only at signing, as Verification.
TEST(SigningSessions, SigningForAKeyOutsideTheContextFails) {
  Pair p;
  auto t = AdaptorSecret::generate()->second;
  // A context over two other keys: our key has no coefficient in it.
  auto foreign =
      fixture::context_for(fixture::random_signer(), fixture::random_signer(), std::nullopt);
  auto a = SigningSession::begin(p.lease, foreign, p.me.sk.span(), p.msg_a);
  auto b = SigningSession::begin(p.lease, foreign, p.me.sk.span(), p.msg_b);
  ASSERT_TRUE(a && b);
  auto n = commit_and_reveal(*a, *b);
  ASSERT_TRUE(n);
  auto r = SigningSession::sign_partial(std::move(*a), aggregate_nonces(n->first, n->second), t);
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), ErrorKind::Verification, "partial signing failed");
}

// Zero and the curve order, the two values just outside [1, n-1], are both refused at begin.
TEST(SigningSessions, BeginRefusesAnInvalidSecretKey) {
  Pair p;
  std::array<uint8_t, 32> zero{};
  auto r = SigningSession::begin(p.lease, p.ctx, zero, p.msg_a);
  expect_error(r.error(), ErrorKind::Validation, "scalar out of range [1, n-1]");
  auto order = crypto::kCurveOrder;
  expect_error(SigningSession::begin(p.lease, p.ctx, order, p.msg_a).error(), ErrorKind::Validation,
               "scalar out of range [1, n-1]");
}

// 19 prefix bytes plus two 66-byte public nonces give 151. Swapping the two nonces changes the
// hash, so the commitment depends on order.
TEST(SigningSessions, NonceCommitmentIsPlainSha256InOrder) {
  Pair p;
  auto a = p.begin(p.lease, p.msg_a);
  auto b = p.begin(p.lease, p.msg_b);
  auto na = a.public_nonce().to_bytes(), nb = b.public_nonce().to_bytes();
  std::vector<uint8_t> pre = {'m', 'o', 'r', 'v', 'e', 'l', '-', 'n', 'o', 'n',
                              'c', 'e', '-', 'c', 'o', 'm', 'm', 'i', 't'};
  pre.insert(pre.end(), na.begin(), na.end());
  pre.insert(pre.end(), nb.begin(), nb.end());
  ASSERT_EQ(pre.size(), 151u);
  EXPECT_EQ(nonce_commitment(a.public_nonce(), b.public_nonce()), crypto::sha256(pre));
  EXPECT_NE(nonce_commitment(a.public_nonce(), b.public_nonce()),
            nonce_commitment(b.public_nonce(), a.public_nonce()));
}

// The first 33 bytes of the two nonces differ only in the 02/03 prefix, so those halves are
// negations of each other. The second halves are identical.
TEST(SigningSessions, AggregateNoncesCarriesInfinity) {
  auto pos = *ValidatedPubNonce::from_bytes(
      *encoding::from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                          "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"));
  auto neg = *ValidatedPubNonce::from_bytes(
      *encoding::from_hex("0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                          "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"));
  auto agg = aggregate_nonces(pos, neg);
  // The sum at infinity is carried as 33 zero bytes and is not treated as an error.
  EXPECT_TRUE(std::all_of(agg.begin(), agg.begin() + 33, [](uint8_t v) { return v == 0; }));
  // 2G + 2G = 4G.
  EXPECT_EQ(encoding::to_hex(std::span<const uint8_t>(agg).subspan(33)),
            "02e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13");
}

// Each party signs with its own lease directory under one swap id. Both sign msg_a with the
// aggregate of their first nonces, so each partial is checked against the peer's first nonce.
TEST(SigningSessions, PartialVerificationAndAssemblyRefusals) {
  auto me = fixture::random_signer();
  auto peer = fixture::random_signer();
  auto root = random32();
  auto ctx = fixture::context_for(me, peer, root);
  auto [t, big_t] = *AdaptorSecret::generate();
  auto other_t = AdaptorSecret::generate()->second;
  auto msg_a = random32(), msg_b = random32();
  testing::TempDir d1, d2;
  auto id = random32();
  auto l1 = *SingleSignerLease::acquire_in(d1.path(), id);
  auto l2 = *SingleSignerLease::acquire_in(d2.path(), id);
  auto m1 = *SigningSession::begin(l1, ctx, me.sk.span(), msg_a);
  auto m2 = *SigningSession::begin(l1, ctx, me.sk.span(), msg_b);
  auto p1 = *SigningSession::begin(l2, ctx, peer.sk.span(), msg_a);
  auto p2 = *SigningSession::begin(l2, ctx, peer.sk.span(), msg_b);
  auto mn = *commit_and_reveal(m1, m2);
  auto pn = *commit_and_reveal(p1, p2);
  auto agg = aggregate_nonces(mn.first, pn.first);
  auto mine = *SigningSession::sign_partial(std::move(m1), agg, big_t);
  auto theirs = *SigningSession::sign_partial(std::move(p1), agg, big_t);

  // The genuine partial verifies against the peer's key, the peer's first nonce and msg_a.
  ASSERT_TRUE(verify_partial(ctx, theirs, agg, big_t, peer.pk, pn.first, msg_a).has_value());
  const std::string bad = "counterparty partial failed PartialSigVerify";
  auto zero = *crypto::ValidatedPartial::from_bytes(std::array<uint8_t, 32>{});
  // Each case changes one input. All of them give the same Verification message, so the error does
  // not say which input was wrong.
  struct {
    const char* name;
    Status st;
  } cases[] = {
      {"our partial as theirs", verify_partial(ctx, mine, agg, big_t, peer.pk, pn.first, msg_a)},
      {"zero partial", verify_partial(ctx, zero, agg, big_t, peer.pk, pn.first, msg_a)},
      {"other T", verify_partial(ctx, theirs, agg, other_t, peer.pk, pn.first, msg_a)},
      {"other message", verify_partial(ctx, theirs, agg, big_t, peer.pk, pn.first, msg_b)},
      {"other nonce", verify_partial(ctx, theirs, agg, big_t, peer.pk, pn.second, msg_a)},
      {"key not a signer",
       verify_partial(ctx, theirs, agg, big_t, fixture::random_signer().pk, pn.first, msg_a)},
      {"untweaked context", verify_partial(fixture::context_for(me, peer, std::nullopt), theirs,
                                           agg, big_t, peer.pk, pn.first, msg_a)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st.has_value());
    expect_error(c.st.error(), ErrorKind::Verification, bad);
  }

  const std::string agg_bad = "aggregate pre-signature failed verification";
  // Assembly succeeds only with both correct partials, the T that was signed for, and a root that
  // rebuilds the tweaked key. A zero partial, a missing root or another T each fail verification.
  auto ok = assemble_complete_presig(ctx, agg, big_t, mine, theirs, msg_a, root);
  ASSERT_TRUE(ok.has_value());
  expect_error(assemble_complete_presig(ctx, agg, big_t, mine, zero, msg_a, root).error(),
               ErrorKind::Verification, agg_bad);
  // The stored tweak input must rebuild the key that was signed for.
  expect_error(assemble_complete_presig(ctx, agg, big_t, mine, theirs, msg_a, std::nullopt).error(),
               ErrorKind::Verification, agg_bad);
  expect_error(assemble_complete_presig(ctx, agg, other_t, mine, theirs, msg_a, root).error(),
               ErrorKind::Verification, agg_bad);
}

}  // namespace
}  // namespace quorvane::signing
