#include "platform/gbdt/forest.h"

#include <algorithm>
#include <cmath>
#include <functional>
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
constexpr std::size_t kBlock = 8;
constexpr std::uint32_t kPadTree = 1;  // root of the empty tree

// Most paths end within this many steps; trees that go deeper for a row are
// collected and walked on in a second round, so that a block of trees does
// not wait for its deepest tree on every row.
constexpr std::uint32_t kFirstSteps = 6;

struct Scratch {
  std::vector<std::uint64_t> cells;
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
// cell's key is greater: the right child).
inline void walk(std::uint64_t (&at)[kBlock], std::uint32_t steps, const std::uint64_t* links,
                 const std::uint64_t* values, const std::uint64_t* cells) {
#if defined(__x86_64__) && defined(__GNUC__)
  static_assert(kBlock == 8);
  if (steps == 0) return;
  // All the walks and the step count in registers for the whole loop: six
  // instructions a step, where compilers spend eight or nine and keep the
  // walks in memory.
#define CORVANTIS_GBDT_STEP(k)                      \
  "movq (%[values],%[a" #k "],8), %[value]\n\t"    \
  "movq (%[links],%[a" #k "],8), %[a" #k "]\n\t"    \
  "movq %[a" #k "], %[slot]\n\t"                    \
  "shrq $32, %[slot]\n\t"                           \
  "cmpq (%[cells],%[slot],8), %[value]\n\t"         \
  "adcl $0, %k[a" #k "]\n\t" /* 32-bit: also clears the slot half */
  std::uint64_t a0 = at[0], a1 = at[1], a2 = at[2], a3 = at[3], a4 = at[4], a5 = at[5], a6 = at[6], a7 = at[7];
  std::uint64_t slot;
  std::uint64_t value;
  asm("1:\n\t"
      CORVANTIS_GBDT_STEP(0) CORVANTIS_GBDT_STEP(1) CORVANTIS_GBDT_STEP(2) CORVANTIS_GBDT_STEP(3)
      CORVANTIS_GBDT_STEP(4) CORVANTIS_GBDT_STEP(5) CORVANTIS_GBDT_STEP(6) CORVANTIS_GBDT_STEP(7)
      "decl %k[steps]\n\t"
      "jnz 1b"
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [a5] "+r"(a5), [a6] "+r"(a6),
        [a7] "+r"(a7), [steps] "+r"(steps), [slot] "=&r"(slot), [value] "=&r"(value)
      : [links] "r"(links), [values] "r"(values), [cells] "r"(cells)
      : "cc", "memory");  // reads the arrays: keep it after their writes
#undef CORVANTIS_GBDT_STEP
  at[0] = a0, at[1] = a1, at[2] = a2, at[3] = a3, at[4] = a4, at[5] = a5, at[6] = a6, at[7] = a7;
#else
  for (std::uint32_t step = 0; step < steps; ++step) {
    for (std::size_t k = 0; k < kBlock; ++k) {
      const std::uint64_t l = links[at[k]];
      at[k] = static_cast<std::uint32_t>(l) + static_cast<std::uint64_t>(values[at[k]] < cells[l >> 32]);
    }
  }
#endif
}

}  // namespace

Forest::Forest(std::vector<SourceTree> trees, std::vector<std::uint32_t> category_bits,
               std::uint32_t num_features, InputRule input_rule)
    : num_features_(num_features), input_rule_(input_rule), category_bits_(std::move(category_bits)) {
  if (num_features_ >= (1u << 29)) throw FormatError("too many features");
  // The zero-as-missing cells are filled for every row only when a split
  // needs them.
  for (const auto& tree : trees)
    for (const auto& n : tree.nodes)
      if (!n.leaf && n.rule.kind == SplitRule::Kind::lightgbm_numeric && n.rule.missing == SplitRule::Missing::zero &&
          (0.0 <= n.value) != n.rule.default_left)
        zero_cells_ = true;
  member_slot_ = (zero_cells_ ? 4 : 2) * num_features_;
  choose_category_cells(trees);
  nan_slot_ = member_slot_ + static_cast<std::uint32_t>(category_cells_.size());

  // Node 1: an empty tree (a leaf of value 0) that pads the last block; node
  // 0 leads to it and is never used, so that every leaf's child (self - 1)
  // exists.
  add_nodes(2);
  set_leaf(kPadTree, 0.0);
  set_leaf(0, 0.0);
  links_[0] = link(nan_slot_, 0);

  std::vector<std::uint32_t> seen;  // per source node: visited in this tree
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

    queue.clear();
    queue.push_back({0, root, 0});
    seen[0] = 1;
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const Pending p = queue[next];
      const SourceNode& s = src[p.src];
      if (s.leaf) {
        set_leaf(p.dst, s.value);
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
      const std::uint32_t child = add_nodes(2);
      const std::uint32_t steps = build_split(p.dst, s, child, t, p.src);
      queue.push_back({s.left, child, p.depth + steps});
      queue.push_back({s.right, child + 1, p.depth + steps});
    }
    if (values_.size() >= (1u << 30)) throw FormatError(fmt::format("tree {}: too many nodes", t));
    tree_depth_.push_back(max_depth);
  }

  // Blocks of trees of similar depth, so that a block's walk wastes few steps.
  std::vector<std::uint32_t> sorted(trees.size());
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tree_depth_[a] < tree_depth_[b]; });
  for (std::size_t i = 0; i < sorted.size(); i += kBlock) {
    std::uint32_t depth = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      if (i + k < sorted.size()) {
        order_.push_back(sorted[i + k]);
        order_roots_.push_back(roots_[sorted[i + k]]);
        depth = std::max(depth, tree_depth_[sorted[i + k]]);
      } else {
        order_.push_back(static_cast<std::uint32_t>(trees.size()));  // a spare output slot
        order_roots_.push_back(kPadTree);
      }
    }
    block_depth_.push_back(depth);
  }
}

// Each rule as comparisons `cell <= threshold` (true: left). A missing value
// is -inf in the low cells (goes left whatever the threshold, unless that is
// NaN) and NaN in the high ones (goes right); a NaN threshold sends every
// value right.
std::uint32_t Forest::build_split(std::uint32_t at, const SourceNode& s, std::uint32_t left, std::size_t tree,
                                  std::uint32_t src_node) {
  const double thr = s.value;
  const std::uint32_t f = s.feature;
  switch (s.rule.kind) {
    case SplitRule::Kind::lightgbm_numeric: {
      bool missing_left = s.rule.default_left;
      Cells low = missing_low, high = missing_high;
      switch (s.rule.missing) {
        case SplitRule::Missing::none:
          missing_left = 0.0 <= thr;  // missing counts as 0
          break;
        case SplitRule::Missing::nan:
          break;
        case SplitRule::Missing::zero:
          // Zero and missing take the default direction. Where the threshold
          // sends zero that way anyway, only missing needs it.
          if ((0.0 <= thr) != s.rule.default_left) low = zero_low, high = zero_high;
          break;
      }
      if (!missing_left) {
        set_node(at, thr, slot(high, f), left);
        return 1;
      }
      if (!std::isnan(thr)) {
        set_node(at, thr, slot(low, f), left);
        return 1;
      }
      return build_only_missing_left(at, high, f, left);  // nothing else passes a NaN threshold
    }
    case SplitRule::Kind::xgboost_numeric: {
      // Inputs are floats: x < t holds exactly when x <= the float below t.
      const auto tf = static_cast<float>(thr);
      if (std::isnan(tf) || tf == -std::numeric_limits<float>::infinity()) {
        // No value is below it: only missing values can go left.
        if (s.rule.default_left) return build_only_missing_left(at, missing_high, f, left);
        set_forward(at, f, left + 1);
        return 1;
      }
      const double below = static_cast<double>(std::nextafter(tf, -std::numeric_limits<float>::infinity()));
      set_node(at, below, slot(s.rule.default_left ? missing_low : missing_high, f), left);
      return 1;
    }
    case SplitRule::Kind::lightgbm_categorical:
      if (s.rule.cat_begin > s.rule.cat_end || s.rule.cat_end > category_bits_.size())
        throw FormatError(fmt::format("tree {}: node {} has a bad category set", tree, src_node));
      if (auto it = category_cell_of_.find(category_key(s.rule, f)); it != category_cell_of_.end()) {
        set_node(at, 0.5, member_slot_ + it->second, left);
        return 1;
      }
      return build_categories(at, s.rule, f, left);
  }
  throw FormatError(fmt::format("tree {}: node {} has an unknown split kind", tree, src_node));
}

void Forest::set_forward(std::uint32_t at, std::uint32_t feature, std::uint32_t target) {
  set_node(at, kNaN, slot(missing_high, feature), target - 1);
}

std::uint32_t Forest::build_only_missing_left(std::uint32_t at, Cells block, std::uint32_t feature,
                                              std::uint32_t left) {
  // Present values pass `<= inf` to the first of two forwarding nodes.
  const std::uint32_t pair = add_nodes(2);
  set_node(at, kInf, slot(block, feature), pair);
  set_forward(pair, feature, left + 1);
  set_forward(pair + 1, feature, left);
  return 2;
}

// A category set as intervals of the value: LightGBM truncates the value to
// an int, so category c > 0 is [c, c + 1) and category 0 is (-1, 1); values
// from 2^31 on, and NaN, go right. Runs of categories merge into one
// interval; a search tree over the interval bounds finds the run.
std::uint32_t Forest::build_categories(std::uint32_t at, const SplitRule& rule, std::uint32_t feature,
                                       std::uint32_t left) {
  constexpr double kIntEnd = 2147483648.0;
  const auto below = [](double x) { return std::nextafter(x, -kInf); };
  // bounds[2j], bounds[2j + 1]: x in a run when bounds[2j] < x <= bounds[2j + 1].
  std::vector<double> bounds;
  const std::uint64_t num_bits = 32ull * (rule.cat_end - rule.cat_begin);
  auto bit = [&](std::uint64_t c) { return (category_bits_[rule.cat_begin + c / 32] >> (c % 32)) & 1u; };
  for (std::uint64_t c = 0; c < num_bits && c < static_cast<std::uint64_t>(kIntEnd);) {
    if (!bit(c)) {
      ++c;
      continue;
    }
    std::uint64_t end = c;
    while (end < num_bits && bit(end)) ++end;
    bounds.push_back(c == 0 ? -1.0 : below(static_cast<double>(c)));
    bounds.push_back(below(std::min(static_cast<double>(end), kIntEnd)));
    c = end;
  }
  const auto high = slot(missing_high, feature);
  // Group 0: below the first run (right); group j >= 1: run j - 1 (left)
  // and the gap after it (right), told apart by the run's upper bound.
  std::function<std::uint32_t(std::uint32_t, std::size_t, std::size_t)> build =
      [&](std::uint32_t node, std::size_t lo, std::size_t hi) -> std::uint32_t {
    if (lo == hi) {
      if (lo == 0) set_forward(node, feature, left + 1);
      else set_node(node, bounds[2 * lo - 1], high, left);
      return 1;
    }
    const std::size_t mid = (lo + hi + 1) / 2;
    const std::uint32_t pair = add_nodes(2);
    set_node(node, bounds[2 * mid - 2], high, pair);
    return 1 + std::max(build(pair, lo, mid - 1), build(pair + 1, mid, hi));
  };
  return build(at, 0, bounds.size() / 2);
}

Forest::CategoryKey Forest::category_key(const SplitRule& rule, std::uint32_t feature) const {
  CategoryKey key{feature, {category_bits_.begin() + rule.cat_begin, category_bits_.begin() + rule.cat_end}};
  while (!key.words.empty() && key.words.back() == 0) key.words.pop_back();
  return key;
}

// A cell costs a few instructions on every row; a search tree costs a few
// walk steps on the rows whose path crosses it. The sets used most get cells,
// as many as there are trees, so that filling them costs about as much as
// two more steps for every tree.
void Forest::choose_category_cells(const std::vector<SourceTree>& trees) {
  std::map<CategoryKey, std::pair<std::size_t, std::size_t>> uses;  // key: count, first use
  std::size_t seen = 0;
  for (const auto& tree : trees)
    for (const auto& n : tree.nodes) {
      const SplitRule& r = n.rule;
      if (n.leaf || r.kind != SplitRule::Kind::lightgbm_categorical || r.cat_begin > r.cat_end ||
          r.cat_end > category_bits_.size() || n.feature >= num_features_)
        continue;  // a bad set is reported when its tree is built
      auto [it, added] = uses.try_emplace(category_key(r, n.feature), 0, seen++);
      ++it->second.first;
    }
  std::vector<std::pair<const CategoryKey*, std::pair<std::size_t, std::size_t>>> order;
  for (const auto& [key, use] : uses) order.emplace_back(&key, use);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
  });
  order.resize(std::min(order.size(), trees.size()));
  for (const auto& [key, use] : order) {
    // LightGBM truncates the value to an int: category c > 0 is [c, c + 1),
    // category 0 is (-1, 1); from 2^31 on no value is in a set.
    const double end = key->words.empty() ? -1.0 : std::min(32.0 * static_cast<double>(key->words.size()), 2147483648.0);
    std::uint32_t first = 0;
    if (!key->words.empty()) {
      first = static_cast<std::uint32_t>(category_bits_.size());
      category_bits_.insert(category_bits_.end(), key->words.begin(), key->words.end());
    }
    category_cell_of_.emplace(*key, static_cast<std::uint32_t>(category_cells_.size()));
    category_cells_.push_back({key->feature, first, end});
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
// SSE2 is there (every x86-64 processor). `zero`: also fill the blocks where
// zero counts as missing.
template <InputRule rule, bool zero>
void fill_cells(const double* row, std::uint32_t n, std::uint64_t* cells) {
  std::uint64_t* low = cells;
  std::uint64_t* high = cells + n;
  std::uint64_t* zero_low = cells + 2 * static_cast<std::size_t>(n);
  std::uint64_t* zero_high = cells + 3 * static_cast<std::size_t>(n);
  const std::uint64_t minus_inf_key = order_key(-kInf);
  std::uint32_t i = 0;
#if defined(__SSE2__)
  const __m128d magnitude_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d zero_threshold = _mm_set1_pd(kZeroThreshold);
  const __m128i sign_bit = _mm_set1_epi64x(static_cast<std::int64_t>(kSignBit));
  const __m128i minus_inf = _mm_set1_epi64x(static_cast<std::int64_t>(minus_inf_key));
  // Keys of values that are not NaN (and not -0): negative ones inverted,
  // others with the sign bit set.
  const auto key = [&](__m128d x) {
    const __m128i negative = _mm_castpd_si128(_mm_cmplt_pd(x, _mm_setzero_pd()));
    return _mm_xor_si128(_mm_castpd_si128(x), _mm_or_si128(negative, sign_bit));
  };
  const auto blend = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  for (; i + 2 <= n; i += 2) {
    __m128d x = _mm_loadu_pd(row + i);
    if constexpr (rule == InputRule::lightgbm) {
      // Also turns -0 into +0.
      const __m128d tiny = _mm_cmple_pd(_mm_and_pd(x, magnitude_mask), zero_threshold);  // false for NaN
      x = _mm_andnot_pd(tiny, x);
    } else {
      x = _mm_add_pd(_mm_cvtps_pd(_mm_cvtpd_ps(x)), _mm_setzero_pd());  // -0 + 0 is +0
    }
    const __m128i missing = _mm_castpd_si128(_mm_cmpunord_pd(x, x));
    const __m128i k = key(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + i), blend(missing, minus_inf, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + i), _mm_or_si128(k, missing));
    if constexpr (zero) {
      const __m128i none = _mm_or_si128(missing, _mm_castpd_si128(_mm_cmpeq_pd(x, _mm_setzero_pd())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(zero_low + i), blend(none, minus_inf, k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(zero_high + i), _mm_or_si128(k, none));
    }
  }
#endif
  for (; i < n; ++i) {
    double x = row[i];
    if constexpr (rule == InputRule::lightgbm) x = std::fabs(x) <= kZeroThreshold ? 0.0 : x;
    else x = static_cast<double>(static_cast<float>(x));
    low[i] = std::isnan(x) ? minus_inf_key : cell_key(x);
    high[i] = cell_key(x);
    if constexpr (zero) {
      const bool none = std::isnan(x) || x == 0.0;
      zero_low[i] = none ? minus_inf_key : cell_key(x);
      zero_high[i] = none ? kNaNKey : cell_key(x);
    }
  }
}

}  // namespace

void Forest::prepare(const double* row, std::uint64_t* cells) const {
  if (input_rule_ == InputRule::xgboost) fill_cells<InputRule::xgboost, false>(row, num_features_, cells);
  else if (zero_cells_) fill_cells<InputRule::lightgbm, true>(row, num_features_, cells);
  else fill_cells<InputRule::lightgbm, false>(row, num_features_, cells);
  // Branch-free: whether a value is in a set comes at random. The set's
  // nodes pass the key of 0.5.
  const double* x_of = row;
  std::uint64_t* member = cells + member_slot_;
  const std::uint32_t* bits = category_bits_.data();
  const std::uint64_t in_key = order_key(0.0), out_key = order_key(1.0);
  for (const CategoryCell& c : category_cells_) {
    const double x = x_of[c.feature];  // tiny values, like 0, are category 0
    const bool in_range = (x > -1.0) & (x < c.end);  // false for NaN
    const auto category = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_range ? x : 0.0));
    const bool in_set = in_range & static_cast<bool>((bits[c.first_word + category / 32] >> (category % 32)) & 1u);
    *member++ = in_set ? in_key : out_key;
  }
  cells[nan_slot_] = kNaNKey;
}

const double* Forest::leaf_values(const double* row) const {
  auto& cells = scratch().cells;
  cells.resize(static_cast<std::size_t>(nan_slot_) + 1);
  auto& leaves = scratch().leaves;
  leaves.resize(groups_.size() + 1);  // + the padding's slot
  double* out = leaves.data();
  prepare(row, cells.data());
  const std::uint64_t* c = cells.data();
  const std::uint64_t* values = values_.data();
  const std::uint64_t* links = links_.data();

  auto& pending_tree = scratch().pending_tree;
  auto& pending_node = scratch().pending_node;
  pending_tree.resize(order_.size());
  pending_node.resize(order_.size());
  const std::uint64_t nan_slot = nan_slot_;
  std::size_t pending = 0;

  std::uint64_t at[kBlock];
  for (std::size_t b = 0; b < block_depth_.size(); ++b) {
    const std::uint32_t* trees = &order_[b * kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) at[k] = order_roots_[b * kBlock + k];
    walk(at, std::min(block_depth_[b], kFirstSteps), links, values, c);
    for (std::size_t k = 0; k < kBlock; ++k) out[trees[k]] = std::bit_cast<double>(values[at[k]]);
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
    for (std::size_t k = 0; k < kBlock && i + k < pending; ++k) out[pending_tree[i + k]] = std::bit_cast<double>(values[at[k]]);
  }
  return out;
}

}  // namespace corvantis::gbdt::detail
