#pragma once
// Window kernels on spans, shared by the public column operations and the
// indicators (which run them on stretches of rows), and the pieces they are
// built from. Each kernel writes every element of `out`, which has the length
// of `x` and does not overlap it; windows holding a missing value give
// missing. Internal to the library.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/ta/column.h"

namespace corvantis::ta::detail {

void rolling_sum(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_mean(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_var(std::span<const double> x, std::size_t window, std::size_t ddof,
                 std::span<double> out);
void rolling_std(std::span<const double> x, std::size_t window, std::size_t ddof,
                 std::span<double> out);
void rolling_min(std::span<const double> x, std::size_t window, std::span<double> out);
void rolling_max(std::span<const double> x, std::size_t window, std::span<double> out);

void require_window(std::size_t window);
// Throws std::invalid_argument unless `out` has `n` rows.
void require_rows(std::size_t n, std::size_t out_rows);

inline void fill_missing(double* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = kNaN;
}

using U2 = std::uint64_t __attribute__((vector_size(16)));

// Bit 63 of the sum gets set for a value whose bits, masked and offset,
// reach past the top: the tests below over blocks of rows, branch-free.
template <std::uint64_t Mask, std::uint64_t Offset>
bool no_bits_carry(const double* x, std::size_t n) {
  const U2 mask = {Mask, Mask}, offset = {Offset, Offset};
  U2 acc0 = {0, 0}, acc1 = {0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    U2 a, b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, x + i + 2, sizeof b);
    acc0 |= (a & mask) + offset;
    acc1 |= (b & mask) + offset;
  }
  std::uint64_t acc = acc0[0] | acc0[1] | acc1[0] | acc1[1];
  for (; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, x + i, sizeof b);
    acc |= (b & Mask) + Offset;
  }
  return (acc >> 63) == 0;
}

// True when every value is a finite number: a value is infinite or NaN
// exactly when its exponent bits are all set, and adding 2^52 to the
// exponent field then carries into bit 63.
inline bool all_finite(const double* x, std::size_t n) {
  return no_bits_carry<0x7ff0000000000000ull, 1ull << 52>(x, n);
}

// True when no value is NaN (infinities allowed): with the sign cleared, a
// NaN's bits are greater than infinity's, and adding 2^52 - 1 then carries
// into bit 63.
inline bool no_missing(const double* x, std::size_t n) {
  return no_bits_carry<0x7fffffffffffffffull, (1ull << 52) - 1>(x, n);
}

// A buffer of doubles lent by a per-thread pool and given back when it goes
// out of scope, so that repeated indicator calls reuse the same memory
// instead of asking the allocator (and, for long series, the kernel) again.
// Its contents are unspecified. Scratch buffers nest freely.
class Scratch {
public:
  explicit Scratch(std::size_t n);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  double* data() noexcept { return buffer_.data(); }
  std::span<double> span() noexcept { return {buffer_.data(), size_}; }
  double& operator[](std::size_t i) noexcept { return buffer_[i]; }

private:
  std::vector<double> buffer_;
  std::size_t size_;
};

// Two doubles side by side (SSE2 on x86-64, plain code elsewhere): lanes are
// computed with the same IEEE operations as scalar code, so they give the
// same bits.
using V2 = double __attribute__((vector_size(16)));
using M2 = std::int64_t __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
// Four doubles side by side: one AVX instruction, or two SSE2 ones.
using V4 = double __attribute__((vector_size(32)));
using M4 = std::int64_t __attribute__((vector_size(32)));

// Compiled twice on x86-64, with and without AVX, the better one chosen when
// the program starts: four-row vectors then take one instruction per step
// instead of two. The results are the same bits either way (no fused
// multiply-add is involved). Not under ThreadSanitizer: the choosing code
// runs before its runtime is set up and crashes the program at start.
// CORVANTIS_TA_WIDE_INT also takes four 64-bit whole numbers an
// instruction, which needs AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVANTIS_TA_WIDE __attribute__((target_clones("avx", "default")))
#define CORVANTIS_TA_WIDE_INT __attribute__((target_clones("avx2", "default")))
#else
#define CORVANTIS_TA_WIDE
#define CORVANTIS_TA_WIDE_INT
#endif

// Lane by lane: a where the mask is set, else b.
inline V2 select2(M2 mask, V2 a, V2 b) {
  return reinterpret_cast<V2>((mask & reinterpret_cast<M2>(a)) | (~mask & reinterpret_cast<M2>(b)));
}
inline V2 abs2(V2 v) {
  return reinterpret_cast<V2>(reinterpret_cast<M2>(v) & M2{0x7fffffffffffffffll, 0x7fffffffffffffffll});
}

// The fresh sums of the first `blocks` blocks of `window` rows of x: for
// block b, k[b] is the mean of its values and s1[b], s2[b] the sums of its
// values less k[b] and of their squares, each added in row order. The
// blocks' chains of additions are independent of each other: four blocks
// run side by side, two to a vector.
inline void block_sums(const double* x, std::size_t window, std::size_t blocks, double* k, double* s1, double* s2) {
  const double n = static_cast<double>(window);
  const V2 nn = {n, n};
  std::size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const double* p = x + b * window;
    auto lanes = [p, window](std::size_t j) {
      return std::pair<V2, V2>{V2{p[j], p[j + window]}, V2{p[j + 2 * window], p[j + 3 * window]}};
    };
    V2 ta = {0.0, 0.0}, tb = {0.0, 0.0};
    for (std::size_t j = 0; j < window; ++j) {
      const auto [a, c] = lanes(j);
      ta += a;
      tb += c;
    }
    const V2 ka = ta / nn, kb = tb / nn;
    V2 s1a = {0.0, 0.0}, s1b = {0.0, 0.0}, s2a = {0.0, 0.0}, s2b = {0.0, 0.0};
    for (std::size_t j = 0; j < window; ++j) {
      const auto [a, c] = lanes(j);
      const V2 ea = a - ka, eb = c - kb;
      s1a += ea;
      s2a += ea * ea;
      s1b += eb;
      s2b += eb * eb;
    }
    store2(k + b, ka);
    store2(k + b + 2, kb);
    store2(s1 + b, s1a);
    store2(s1 + b + 2, s1b);
    store2(s2 + b, s2a);
    store2(s2 + b + 2, s2b);
  }
  for (; b < blocks; ++b) {
    const double* p = x + b * window;
    double total = 0.0;
    for (std::size_t j = 0; j < window; ++j) total += p[j];
    k[b] = total / n;
    double t1 = 0.0, t2 = 0.0;
    for (std::size_t j = 0; j < window; ++j) {
      const double e = p[j] - k[b];
      t1 += e;
      t2 += e * e;
    }
    s1[b] = t1;
    s2[b] = t2;
  }
}

// The sums rolling_var keeps for a window of finite values: per row, the
// window's values less a shift k and their squares, with k moved to the
// window's mean on every row i with (i + 1) % window == 0, where the sums are
// then computed afresh. Calls emit(row, s1, s2, start) for every row, where
// `start` is the first row of the run of one repeated value that ends on the
// row (the window is that one value when start + window <= row + 1).
//
// The fresh sums depend on the values alone, so they are worked out for all
// blocks first (block_sums), and the running sums only ever run for one
// window of rows.
//
// Always inlined: left out of line (as -O3 chooses), the caller's running
// values that `emit` updates live in memory, and every row then waits for
// them to be stored and loaded again.
template <class Emit>
[[gnu::always_inline]] inline void shifted_sums(const double* x, std::size_t n, std::size_t window, Emit emit) {
  const std::size_t blocks = n / window;
  Scratch fresh(3 * blocks);
  double* const fresh_k = fresh.data();
  double* const fresh_s1 = fresh_k + blocks;
  double* const fresh_s2 = fresh_s1 + blocks;
  block_sums(x, window, blocks, fresh_k, fresh_s1, fresh_s2);
  double k = 0.0, s1 = 0.0, s2 = 0.0;
  std::size_t start = 0;
  auto row = [&](std::size_t i, bool remove) {
    const double v = x[i];
    start = (i > 0 && v == x[i - 1]) ? start : i;
    const double d = v - k;
    s1 += d;
    s2 += d * d;
    if (remove) {
      const double e = x[i - window] - k;
      s1 -= e;
      s2 -= e * e;
    }
  };
  for (std::size_t from = 0, b = 0; from < n; from += window, ++b) {
    const std::size_t to = std::min(from + window, n);
    const bool remove = from > 0;
    if (to - from < window) {
      for (std::size_t i = from; i < to; ++i) {
        row(i, remove);
        emit(i, s1, s2, start);
      }
      break;
    }
    // The test for the first window's rows is hoisted out of the loop.
    if (remove) {
      for (std::size_t i = from; i + 1 < to; ++i) {
        row(i, true);
        emit(i, s1, s2, start);
      }
    } else {
      for (std::size_t i = from; i + 1 < to; ++i) {
        row(i, false);
        emit(i, s1, s2, start);
      }
    }
    row(to - 1, remove);
    k = fresh_k[b];
    s1 = fresh_s1[b];
    s2 = fresh_s2[b];
    emit(to - 1, s1, s2, start);
  }
}

}  // namespace corvantis::ta::detail
