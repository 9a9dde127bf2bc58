#include "platform/gbdt/forest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvantis::gbdt::detail {

namespace {

// LightGBM treats |x| <= 1e-35 (its kZeroThreshold, a float) as zero.
constexpr double kZeroThreshold = static_cast<double>(1e-35f);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Trees walked side by side: enough independent work to hide the latency of
// one walk step (two dependent loads and a compare), few enough to keep every
// walk in a register on x86-64.
constexpr std::size_t kBlock = 10;
constexpr std::uint32_t kPadTree = 1;  // root of the empty tree

// Most paths end within this many steps; trees that go deeper for a row are
// collected and walked on in a second round, so that a block of trees does
// not wait for its deepest tree on every row.
constexpr std::uint32_t kFirstSteps = 6;

struct Scratch {
  std::vector<double> cells;
  std::vector<double> leaves;
  std::vector<std::uint32_t> pending_tree;
  std::vector<std::uint64_t> pending_node;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// `steps` steps of kBlock walks; a walk at a leaf stays there. One step:
// load the node's link and value, compare the cell the link names with the
// value, and move to the link's child plus the compare's carry (set when the
// cell is greater or NaN: the right child).
inline void walk(std::uint64_t (&at)[kBlock], std::uint32_t steps, const std::uint64_t* links,
                 const double* values, const double* cells) {
  for (std::uint32_t step = 0; step < steps; ++step) {
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kBlock; ++k) {
#if defined(__x86_64__) && defined(__GNUC__)
      // Six instructions and one spare register; compilers spend eight or
      // nine instructions on the same step and run out of registers.
      std::uint64_t slot;
      double value;
      asm("movsd (%[values],%[at],8), %[value]\n\t"
          "movq (%[links],%[at],8), %[at]\n\t"
          "movq %[at], %[slot]\n\t"
          "shrq $32, %[slot]\n\t"
          "comisd (%[cells],%[slot],8), %[value]\n\t"
          "adcl $0, %k[at]"  // 32-bit: also clears the slot half
          : [at] "+r"(at[k]), [slot] "=&r"(slot), [value] "=&x"(value)
          : [links] "r"(links), [values] "r"(values), [cells] "r"(cells)
          : "cc", "memory");  // reads the arrays: keep it after their writes
#else
      const std::uint64_t l = links[at[k]];
      at[k] = static_cast<std::uint32_t>(l) + static_cast<std::uint64_t>(!(cells[l >> 32] <= values[at[k]]));
#endif
    }
  }
}

}  // namespace

Forest::Forest(std::vector<SourceTree> trees, std::vector<std::uint32_t> category_bits,
               std::uint32_t num_features, InputRule input_rule)
    : num_features_(num_features), input_rule_(input_rule), category_bits_(std::move(category_bits)) {
  if (num_features_ >= (1u << 29)) throw FormatError("too many features");
  const std::uint32_t nan_slot = 2 * num_features_;

  // Node 1: an empty tree (a leaf of value 0) that pads the last block; node
  // 0 leads to it and is never used, so that every leaf's child (self - 1)
  // exists.
  add_nodes(2);
  set_node(0, 0.0, nan_slot, 0);
  set_node(kPadTree, 0.0, nan_slot, 0);

  std::vector<bool> tree_is_special;
  std::vector<std::uint32_t> seen;  // per source node: visited in this tree (tree index + 1)
  struct Pending {
    std::uint32_t src;
    std::uint32_t dst;
    std::uint32_t depth;
  };
  std::vector<Pending> queue;  // breadth first: a tree's top levels share cache lines

  for (std::size_t t = 0; t < trees.size(); ++t) {
    const auto& src = trees[t].nodes;
    if (src.empty()) throw FormatError(fmt::format("tree {}: no nodes", t));
    if (src.size() >= (1u << 30) || values_.size() + src.size() >= (1u << 30))
      throw FormatError(fmt::format("tree {}: too many nodes", t));
    seen.assign(src.size(), 0);

    const std::uint32_t root = add_nodes(1);
    roots_.push_back(root);
    groups_.push_back(trees[t].group);
    std::uint32_t max_depth = 0;
    bool special = false;

    queue.clear();
    queue.push_back({0, root, 0});
    seen[0] = 1;
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const Pending p = queue[next];
      const SourceNode& s = src[p.src];
      if (s.leaf) {
        set_node(p.dst, s.value, nan_slot, p.dst - 1);
        max_depth = std::max(max_depth, p.depth);
        continue;
      }
      if (s.feature >= num_features_)
        throw FormatError(fmt::format("tree {}: node {} splits on feature {}, the model has {} features", t,
                                      p.src, s.feature, num_features_));
      for (std::uint32_t c : {s.left, s.right}) {
        if (c >= src.size())
          throw FormatError(fmt::format("tree {}: node {} has child {}, the tree has {} nodes", t, p.src, c,
                                        src.size()));
        if (seen[c]) throw FormatError(fmt::format("tree {}: node {} is reached twice (not a tree)", t, c));
        seen[c] = 1;
      }

      // Decide whether the branch-free comparison `cell <= threshold`, with a
      // missing value read as -inf (missing goes left) or left NaN (goes
      // right), reproduces the library's rule; otherwise keep the rule for a
      // slow walk.
      const double thr = s.value;
      bool fast = false;
      bool nan_left = false;
      double fast_thr = thr;
      switch (s.rule.kind) {
        case SplitRule::Kind::lightgbm_numeric:
          if (s.rule.missing == SplitRule::Missing::none) {
            nan_left = 0.0 <= thr;  // missing counts as 0
            fast = true;
          } else {
            nan_left = s.rule.default_left;
            // Zero-as-missing is an ordinary split when zero goes the default way anyway.
            fast = s.rule.missing == SplitRule::Missing::nan || (0.0 <= thr) == s.rule.default_left;
            if (nan_left && std::isnan(thr)) fast = false;
          }
          break;
        case SplitRule::Kind::xgboost_numeric: {
          const auto tf = static_cast<float>(thr);
          nan_left = s.rule.default_left;
          if (!std::isnan(tf) && tf != -std::numeric_limits<float>::infinity()) {
            // Inputs are floats: x < t holds exactly when x <= the float below t.
            fast_thr = static_cast<double>(std::nextafter(tf, -std::numeric_limits<float>::infinity()));
            fast = true;
          }
          break;
        }
        case SplitRule::Kind::lightgbm_categorical:
          if (s.rule.cat_begin > s.rule.cat_end || s.rule.cat_end > category_bits_.size())
            throw FormatError(fmt::format("tree {}: node {} has a bad category set", t, p.src));
          break;
      }

      const std::uint32_t child = add_nodes(2);
      if (fast) {
        set_node(p.dst, fast_thr, nan_left ? s.feature : num_features_ + s.feature, child);
      } else {
        set_node(p.dst, thr, kSpecial | static_cast<std::uint32_t>(special_.size()), child);
        special_.push_back(Special{s.rule, thr, s.feature});
        special = true;
      }
      queue.push_back({s.left, child, p.depth + 1});
      queue.push_back({s.right, child + 1, p.depth + 1});
    }
    tree_depth_.push_back(max_depth);
    tree_is_special.push_back(special);
  }

  // Blocks of trees of similar depth, so that a block's walk wastes few steps.
  std::vector<std::uint32_t> fast_trees;
  for (std::uint32_t t = 0; t < trees.size(); ++t) {
    if (tree_is_special[t]) special_trees_.push_back(t);
    else fast_trees.push_back(t);
  }
  std::stable_sort(fast_trees.begin(), fast_trees.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tree_depth_[a] < tree_depth_[b]; });
  for (std::size_t i = 0; i < fast_trees.size(); i += kBlock) {
    std::uint32_t depth = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      if (i + k < fast_trees.size()) {
        order_.push_back(fast_trees[i + k]);
        order_roots_.push_back(roots_[fast_trees[i + k]]);
        depth = std::max(depth, tree_depth_[fast_trees[i + k]]);
      } else {
        order_.push_back(static_cast<std::uint32_t>(trees.size()));  // a spare output slot
        order_roots_.push_back(kPadTree);
      }
    }
    block_depth_.push_back(depth);
  }
}

std::uint32_t Forest::add_nodes(std::uint32_t count) {
  const auto first = static_cast<std::uint32_t>(values_.size());
  values_.resize(values_.size() + count);
  links_.resize(links_.size() + count);
  return first;
}

namespace {

// Branch-free, as missing values come at random; two values at a time where
// SSE2 is there (every x86-64 processor).
template <InputRule rule>
void fill_cells(const double* row, std::uint32_t n, double* cells) {
  double* low = cells;
  double* high = cells + n;
  std::uint32_t i = 0;
#if defined(__SSE2__)
  const __m128d magnitude_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d zero_threshold = _mm_set1_pd(kZeroThreshold);
  const __m128d minus_inf = _mm_set1_pd(-kInf);
  for (; i + 2 <= n; i += 2) {
    __m128d x = _mm_loadu_pd(row + i);
    if constexpr (rule == InputRule::lightgbm) {
      const __m128d tiny = _mm_cmple_pd(_mm_and_pd(x, magnitude_mask), zero_threshold);  // false for NaN
      x = _mm_andnot_pd(tiny, x);
    } else {
      x = _mm_cvtps_pd(_mm_cvtpd_ps(x));
    }
    const __m128d missing = _mm_cmpunord_pd(x, x);
    _mm_storeu_pd(low + i, _mm_or_pd(_mm_andnot_pd(missing, x), _mm_and_pd(missing, minus_inf)));
    _mm_storeu_pd(high + i, x);
  }
#endif
  for (; i < n; ++i) {
    double x = row[i];
    if constexpr (rule == InputRule::lightgbm) x = std::fabs(x) <= kZeroThreshold ? 0.0 : x;
    else x = static_cast<double>(static_cast<float>(x));
    low[i] = std::isnan(x) ? -kInf : x;
    high[i] = x;
  }
  cells[2 * n] = kNaN;
}

}  // namespace

void Forest::prepare(const double* row, double* cells) const {
  if (input_rule_ == InputRule::lightgbm) fill_cells<InputRule::lightgbm>(row, num_features_, cells);
  else fill_cells<InputRule::xgboost>(row, num_features_, cells);
}

bool Forest::special_goes_left(const SplitRule& rule, double threshold, std::uint32_t feature,
                               const double* cells) const {
  double x = cells[num_features_ + feature];
  bool missing = std::isnan(x);
  switch (rule.kind) {
    case SplitRule::Kind::lightgbm_numeric:
      if (missing && rule.missing != SplitRule::Missing::nan) {
        x = 0.0;
        missing = false;
      }
      if ((rule.missing == SplitRule::Missing::zero && !missing && x >= -kZeroThreshold && x <= kZeroThreshold) ||
          (rule.missing == SplitRule::Missing::nan && missing))
        return rule.default_left;
      return x <= threshold;
    case SplitRule::Kind::lightgbm_categorical: {
      // LightGBM truncates the value to an int; NaN, negative and
      // out-of-range values go right.
      if (missing || !(x > -1.0) || !(x < 2147483648.0)) return false;
      const auto category = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
      const std::uint32_t word = category / 32;
      if (word >= rule.cat_end - rule.cat_begin) return false;
      return (category_bits_[rule.cat_begin + word] >> (category % 32)) & 1u;
    }
    case SplitRule::Kind::xgboost_numeric:
      if (missing) return rule.default_left;
      return static_cast<float>(x) < static_cast<float>(threshold);
  }
  return false;
}

std::uint32_t Forest::walk_special(const double* cells, std::uint32_t i) const {
  const std::uint32_t nan_slot = 2 * num_features_;
  for (;;) {
    const auto slot = static_cast<std::uint32_t>(links_[i] >> 32);
    const auto child = static_cast<std::uint32_t>(links_[i]);
    if (slot == nan_slot) return i;
    if (slot & kSpecial) {
      const Special& s = special_[slot & ~kSpecial];
      i = child + (special_goes_left(s.rule, s.threshold, s.feature, cells) ? 0u : 1u);
    } else {
      i = child + (cells[slot] <= values_[i] ? 0u : 1u);
    }
  }
}

const double* Forest::leaf_values(const double* row) const {
  auto& cells = scratch().cells;
  cells.resize(2 * static_cast<std::size_t>(num_features_) + 1);
  auto& leaves = scratch().leaves;
  leaves.resize(groups_.size() + 1);  // + the padding's slot
  double* out = leaves.data();
  prepare(row, cells.data());
  const double* c = cells.data();
  const double* values = values_.data();
  const std::uint64_t* links = links_.data();

  auto& pending_tree = scratch().pending_tree;
  auto& pending_node = scratch().pending_node;
  pending_tree.resize(order_.size());
  pending_node.resize(order_.size());
  const std::uint64_t nan_slot = 2 * num_features_;
  std::size_t pending = 0;

  std::uint64_t at[kBlock];
  for (std::size_t b = 0; b < block_depth_.size(); ++b) {
    const std::uint32_t* trees = &order_[b * kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) at[k] = order_roots_[b * kBlock + k];
    walk(at, std::min(block_depth_[b], kFirstSteps), links, values, c);
    for (std::size_t k = 0; k < kBlock; ++k) out[trees[k]] = values[at[k]];
    if (block_depth_[b] <= kFirstSteps) continue;
    for (std::size_t k = 0; k < kBlock; ++k) {
      // Not yet at a leaf: on the list for the second round (branch-free,
      // as which trees go deeper depends on the row).
      pending_tree[pending] = trees[k];
      pending_node[pending] = at[k];
      pending += (links[at[k]] >> 32) != nan_slot;
    }
  }
  for (std::size_t i = 0; i < pending; i += kBlock) {
    std::uint32_t steps = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      if (i + k < pending) {
        at[k] = pending_node[i + k];
        steps = std::max(steps, tree_depth_[pending_tree[i + k]] - kFirstSteps);
      } else {
        at[k] = kPadTree;
      }
    }
    walk(at, steps, links, values, c);
    for (std::size_t k = 0; k < kBlock && i + k < pending; ++k) out[pending_tree[i + k]] = values[at[k]];
  }
  for (std::uint32_t t : special_trees_) out[t] = values[walk_special(c, roots_[t])];
  return out;
}

}  // namespace corvantis::gbdt::detail
