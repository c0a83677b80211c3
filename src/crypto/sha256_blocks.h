// SHA-256 at the level of its compression function: a chaining state and whole 64-byte blocks.
// This is what resuming from a midstate needs (hash a long fixed prefix once, then only the
// blocks that follow it for every variant of the tail), which the one-shot and incremental
// hashes of crypto/hash.h cannot do cheaply.
//
// Two block functions exist: our own on the x86 SHA extensions (one or two independent messages
// interleaved, and rounds over a precomputed message schedule for blocks that never change), and
// OpenSSL's block function for every other CPU. Both give the same results; tests compare them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::crypto::sha256_blocks {

using State = std::array<uint32_t, 8>;

// The initial chaining value of SHA-256.
State initial_state();

// True when this CPU has the SHA extensions our own block function uses.
bool cpu_has_sha_extensions();

// Which block function a caller wants: the best this CPU offers, or OpenSSL's portable one
// (for tests and benchmarks that compare the two).
enum class Engine : uint8_t { Best = 0, Portable = 1 };

// The engine `Best` resolves to on this CPU: `Best` when our own extension code runs, else
// `Portable`.
Engine resolve(Engine wanted);

// Compresses `nblocks` consecutive 64-byte blocks into `state`.
void compress(State& state, const uint8_t* blocks, size_t nblocks, Engine engine = Engine::Best);

// Two independent messages of the same block count at once. On the SHA extensions the two
// round chains interleave, so the pair costs little more than one message; elsewhere this is two
// calls of `compress`.
void compress2(State& a, const uint8_t* blocks_a, State& b, const uint8_t* blocks_b, size_t nblocks,
               Engine engine = Engine::Best);

// The 64 words W[t] + K[t] of one block's message schedule, for a block hashed many times from
// different chaining states.
using Schedule = std::array<uint32_t, 64>;
Schedule schedule(const uint8_t* block);

// Compresses blocks whose schedules were computed beforehand.
void compress_scheduled(State& state, std::span<const Schedule> schedules,
                        Engine engine = Engine::Best);
void compress2_scheduled(State& a, State& b, std::span<const Schedule> schedules,
                         Engine engine = Engine::Best);

// The digest of a finished state: the eight words big-endian.
std::array<uint8_t, 32> digest(const State& state);

// Appends SHA-256 padding to `tail` for a message of `total_len` bytes whose last
// `tail.size()` bytes are `tail` (the bytes before it already compressed as whole blocks).
// The result is a whole number of blocks.
std::vector<uint8_t> pad(std::span<const uint8_t> tail, uint64_t total_len);

}  // namespace quorvane::crypto::sha256_blocks
