#include "platform/gbdt/forest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 conversions start from an undefined vector, which its
// flow analysis reports as uninitialised wherever they are inlined (clang
// has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define CORVANTIS_GBDT_AVX2 1
#endif

namespace corvantis::gbdt::detail {

namespace {

// LightGBM treats |x| <= 1e-35 (its kZeroThreshold, a float) as zero.
constexpr double kZeroThreshold = static_cast<double>(1e-35f);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Category cells: the keys of 0 (in the set: left of 0.5) and 1 (right).
const std::uint64_t kInSet = order_key(0.0);
const std::uint64_t kNotInSet = order_key(1.0);

// Trees walked side by side, each lane along its own chain of trees: enough
// independent work to hide the latency of one walk step (two dependent loads
// and a compare), few enough to keep every walk in a register on x86-64.
constexpr std::size_t kLanes = Forest::kLanes;
constexpr std::uint32_t kDone = 0;  // the node where every chain ends

struct Scratch {
  std::vector<std::uint64_t> cells;  // the trees' arrival nodes, then the cells
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Walks every lane from `start` to the end of its chain. A step at node `a`
// first notes `a` as the arrival node of the tree whose leaf it stands for
// (its arrival word: an index below `cells`; nodes that end no tree note into
// a spare slot), then loads the node's link and threshold, compares the cell
// the link names with the threshold, and moves to the link's child plus the
// compare's carry (set when the cell's key is greater: the right child). The
// chains end at node 0, which steps to itself. Node i's threshold is word i
// of the records, its link word i + 2, its arrival word i + 4.
inline void walk(const std::uint64_t (&start)[kLanes], const std::uint64_t* nodes, std::uint64_t* cells) {
#if defined(__x86_64__) && defined(__GNUC__)
  static_assert(kLanes == 10 && kDone == 0);
  // All the walks in registers for the whole loop; two steps between the
  // checks for the end, as a lane at node 0 stays there. Volatile: what the
  // loop is for is the notes it stores, not its outputs.
#define CORVANTIS_GBDT_STEP(k)                      \
  "movq 32(%[nodes],%[a" #k "],8), %[slot]\n\t"   \
  "movq %[a" #k "], (%[cells],%[slot],8)\n\t"      \
  "movq (%[nodes],%[a" #k "],8), %[value]\n\t"    \
  "movq 16(%[nodes],%[a" #k "],8), %[a" #k "]\n\t" \
  "movq %[a" #k "], %[slot]\n\t"                   \
  "shrq $32, %[slot]\n\t"                          \
  "cmpq (%[cells],%[slot],8), %[value]\n\t"        \
  "adcl $0, %k[a" #k "]\n\t" /* 32-bit: also clears the slot half */
#define CORVANTIS_GBDT_STEPS                                                                     \
  CORVANTIS_GBDT_STEP(0) CORVANTIS_GBDT_STEP(1) CORVANTIS_GBDT_STEP(2) CORVANTIS_GBDT_STEP(3) \
  CORVANTIS_GBDT_STEP(4) CORVANTIS_GBDT_STEP(5) CORVANTIS_GBDT_STEP(6) CORVANTIS_GBDT_STEP(7) \
  CORVANTIS_GBDT_STEP(8) CORVANTIS_GBDT_STEP(9)
  std::uint64_t a0 = start[0], a1 = start[1], a2 = start[2], a3 = start[3], a4 = start[4];
  std::uint64_t a5 = start[5], a6 = start[6], a7 = start[7], a8 = start[8], a9 = start[9];
  std::uint64_t slot;
  std::uint64_t value;
  asm volatile("1:\n\t"
      CORVANTIS_GBDT_STEPS CORVANTIS_GBDT_STEPS
      "movq %[a0], %[slot]\n\t"
      "orq %[a1], %[slot]\n\t"
      "orq %[a2], %[slot]\n\t"
      "orq %[a3], %[slot]\n\t"
      "orq %[a4], %[slot]\n\t"
      "orq %[a5], %[slot]\n\t"
      "orq %[a6], %[slot]\n\t"
      "orq %[a7], %[slot]\n\t"
      "orq %[a8], %[slot]\n\t"
      "orq %[a9], %[slot]\n\t"
      "jnz 1b"
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [a4] "+r"(a4), [a5] "+r"(a5), [a6] "+r"(a6),
        [a7] "+r"(a7), [a8] "+r"(a8), [a9] "+r"(a9), [slot] "=&r"(slot), [value] "=&r"(value)
      : [nodes] "r"(nodes), [cells] "r"(cells)
      : "cc", "memory");
#undef CORVANTIS_GBDT_STEPS
#undef CORVANTIS_GBDT_STEP
#else
  std::uint64_t at[kLanes];
  std::copy(std::begin(start), std::end(start), at);
  for (bool walking = true; walking;) {
    walking = false;
    for (std::size_t k = 0; k < kLanes; ++k) {
      cells[static_cast<std::int64_t>(nodes[at[k] + 4])] = at[k];
      const std::uint64_t l = nodes[at[k] + 2];
      at[k] = static_cast<std::uint32_t>(l + static_cast<std::uint64_t>(nodes[at[k]] < cells[l >> 32]));
      walking |= at[k] != kDone;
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
  nan_slot_ = member_slot_ + static_cast<std::uint32_t>(narrow_cells_ + category_cells_.size());

  // Node 0 ends every chain: it steps to itself (child 2^32 - 1, plus the
  // carry of a compare with the NaN cell, wraps to 0).
  add_pair();
  nodes_[kLinkWord] = link(nan_slot_, ~std::uint32_t{0});

  std::vector<std::uint32_t> seen;  // per source node: visited in this tree
  struct Pending {
    std::uint32_t src;
    std::uint32_t dst;
    std::uint32_t steps;   // walk steps from the root
    std::uint32_t splits;  // source splits from the root
  };
  std::vector<Pending> queue;  // breadth first: a tree's top levels share cache lines
  struct Leaf {
    std::uint32_t node;
    double value;
  };
  std::vector<std::vector<Leaf>> leaves(trees.size());
  std::vector<std::uint32_t> roots;
  std::vector<double> expected_steps(trees.size(), 0.0);

  for (std::size_t t = 0; t < trees.size(); ++t) {
    const auto& src = trees[t].nodes;
    if (src.empty()) throw FormatError(fmt::format("tree {}: no nodes", t));
    if (src.size() >= (1u << 26)) throw FormatError(fmt::format("tree {}: too many nodes", t));
    seen.assign(src.size(), 0);

    const std::uint32_t root = add_pair();  // its right side stays unused
    roots.push_back(root);
    groups_.push_back(trees[t].group);

    queue.clear();
    queue.push_back({0, root, 0, 0});
    seen[0] = 1;
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const Pending p = queue[next];
      const SourceNode& s = src[p.src];
      if (s.leaf) {
        leaves[t].push_back({p.dst, s.value});
        expected_steps[t] += std::ldexp(static_cast<double>(p.steps), -static_cast<int>(std::min(p.splits, 1000u)));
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
      const std::uint32_t child = add_pair();
      const std::uint32_t steps = build_split(p.dst, s, child, t, p.src);
      queue.push_back({s.left, child, p.steps + steps, p.splits + 1});
      queue.push_back({s.right, child + 1, p.steps + steps, p.splits + 1});
    }
  }

  // Chains of trees, one per lane, of about the same expected length (each
  // split taken as even odds), so that no lane walks long after the others:
  // the longest trees first, each to the shortest chain so far. A tree that
  // is a single leaf needs no walk.
  std::vector<std::uint32_t> by_length;
  for (std::uint32_t t = 0; t < trees.size(); ++t) {
    if (trees[t].nodes[0].leaf) constants_.push_back({t, roots[t]});
    else by_length.push_back(t);
  }
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return expected_steps[a] > expected_steps[b]; });
  std::vector<std::vector<std::uint32_t>> chains(kLanes);
  std::vector<double> chain_length(kLanes, 0.0);
  for (const std::uint32_t t : by_length) {
    const auto k = static_cast<std::size_t>(std::min_element(chain_length.begin(), chain_length.end()) -
                                            chain_length.begin());
    chains[k].push_back(t);
    chain_length[k] += expected_steps[t];
  }
  // A tree's leaves note the tree's arrival and step on as the root of the
  // next tree of the chain would; the last tree's leaves step to node 0.
  const auto spare = static_cast<std::int32_t>(trees.size());
  const std::int64_t below_cells = spare + 1;  // arrival slots sit below the cells
  for (std::size_t i = 0; i < nodes_.size(); i += 8)
    nodes_[i + kArrivalWord] = nodes_[i + 1 + kArrivalWord] = static_cast<std::uint64_t>(spare - below_cells);
  for (const Constant& c : constants_)
    nodes_[c.node + kLeafWord] = std::bit_cast<std::uint64_t>(trees[c.tree].nodes[0].value);
  for (std::size_t k = 0; k < kLanes; ++k) {
    const auto& chain = chains[k];
    lane_roots_[k] = chain.empty() ? 0 : roots[chain.front()];
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const std::uint32_t next = j + 1 < chain.size() ? roots[chain[j + 1]] : 0;
      for (const Leaf& leaf : leaves[chain[j]]) {
        nodes_[leaf.node] = nodes_[next];
        nodes_[leaf.node + kLinkWord] = nodes_[next + kLinkWord];
        nodes_[leaf.node + kArrivalWord] =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(chain[j]) - below_cells);
        nodes_[leaf.node + kLeafWord] = std::bit_cast<std::uint64_t>(leaf.value);
      }
    }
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
  const std::uint32_t pair = add_pair();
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
    const std::uint32_t pair = add_pair();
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
  order.reserve(uses.size());
  for (const auto& [key, use] : uses) order.emplace_back(&key, use);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
  });
  order.resize(std::min(order.size(), trees.size()));
  // Sets within the first 64 categories are tested from one word, several
  // at a time; the others one by one, word by word.
  std::stable_partition(order.begin(), order.end(), [](const auto& o) { return o.first->words.size() <= 2; });
  for (const auto& [key, use] : order) {
    const auto cell = static_cast<std::uint32_t>(narrow_cells_ + category_cells_.size());
    category_cell_of_.emplace(*key, cell);
    // LightGBM truncates the value to an int: category c > 0 is [c, c + 1),
    // category 0 is (-1, 1); from 2^31 on no value is in a set.
    const double end =
        key->words.empty() ? -1.0 : std::min(32.0 * static_cast<double>(key->words.size()), 2147483648.0);
    if (key->words.size() <= 2) {
      narrow_feature_.push_back(static_cast<std::int32_t>(key->feature));
      narrow_end_.push_back(end);
      narrow_word_.push_back((key->words.size() > 0 ? key->words[0] : 0u) |
                             (key->words.size() > 1 ? std::uint64_t{key->words[1]} << 32 : 0u));
      ++narrow_cells_;
      continue;
    }
    const auto first = static_cast<std::uint32_t>(category_bits_.size());
    category_bits_.insert(category_bits_.end(), key->words.begin(), key->words.end());
    category_cells_.push_back({key->feature, first, end});
  }
  while (narrow_feature_.size() % 8 != 0) {  // padding that no value is in
    narrow_feature_.push_back(0);
    narrow_end_.push_back(-1.0);
    narrow_word_.push_back(0);
  }
}

std::uint32_t Forest::add_pair() {
  const auto first = nodes_.size();
  // Node indices, and a forward's child (target - 1), stay below 2^32 - 1.
  if (first >= (std::size_t{1} << 31)) throw FormatError("too many nodes");
  nodes_.resize(first + 8);
  return static_cast<std::uint32_t>(first);
}

namespace {

// A value's category as LightGBM takes it, truncated to an integer:
// category c > 0 is [c, c + 1), category 0 is (-1, 1) (tiny values, like 0,
// are category 0). Out of range (at or past `end`, NaN) it is in no set.
struct Category {
  bool in_range;
  std::uint64_t value;  // 0 when out of range
};
inline Category category_of(double x, double end) {
  const bool in_range = (x > -1.0) & (x < end);  // false for NaN
  return {in_range, static_cast<std::uint64_t>(static_cast<std::int64_t>(in_range ? x : 0.0))};
}

// The four blocks of cells that fill_cells writes.
struct CellBlocks {
  std::uint64_t* low;
  std::uint64_t* high;
  std::uint64_t* zero_low;
  std::uint64_t* zero_high;
};
inline CellBlocks blocks(std::uint64_t* cells, std::size_t n) {
  return {cells, cells + n, cells + 2 * n, cells + 3 * n};
}

#if defined(CORVANTIS_GBDT_AVX2)
// fill_cells four values at a time, on processors with AVX2 (the build
// targets plain x86-64); returns how many values it filled.
template <InputRule rule, bool zero>
__attribute__((target("avx2"))) std::uint32_t fill_cells_avx2(const double* row, std::uint32_t n,
                                                               std::uint64_t* cells) {
  const auto [low, high, zero_low, zero_high] = blocks(cells, n);
  const __m256d magnitude_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d zero_threshold = _mm256_set1_pd(kZeroThreshold);
  const __m256i sign_bit = _mm256_set1_epi64x(static_cast<std::int64_t>(kSignBit));
  const __m256i minus_inf = _mm256_set1_epi64x(static_cast<std::int64_t>(order_key(-kInf)));
  // Written out: lambdas would not take on the function's target.
#define CORVANTIS_GBDT_BLEND(mask, yes, no) \
  _mm256_or_si256(_mm256_and_si256(mask, yes), _mm256_andnot_si256(mask, no))
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d x = _mm256_loadu_pd(row + i);
    if constexpr (rule == InputRule::lightgbm) {
      const __m256d tiny = _mm256_cmp_pd(_mm256_and_pd(x, magnitude_mask), zero_threshold, _CMP_LE_OQ);
      x = _mm256_andnot_pd(tiny, x);
    } else {
      x = _mm256_add_pd(_mm256_cvtps_pd(_mm256_cvtpd_ps(x)), _mm256_setzero_pd());
    }
    const __m256i missing = _mm256_castpd_si256(_mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    const __m256i negative = _mm256_castpd_si256(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
    const __m256i k = _mm256_xor_si256(_mm256_castpd_si256(x), _mm256_or_si256(negative, sign_bit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + i), CORVANTIS_GBDT_BLEND(missing, minus_inf, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + i), _mm256_or_si256(k, missing));
    if constexpr (zero) {
      const __m256i none =
          _mm256_or_si256(missing, _mm256_castpd_si256(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(zero_low + i), CORVANTIS_GBDT_BLEND(none, minus_inf, k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(zero_high + i), _mm256_or_si256(k, none));
    }
  }
#undef CORVANTIS_GBDT_BLEND
  return i;
}

// The same eight values at a time, on processors with AVX-512.
template <InputRule rule, bool zero>
__attribute__((target("avx512f"))) std::uint32_t fill_cells_avx512(const double* row, std::uint32_t n,
                                                                   std::uint64_t* cells) {
  const auto [low, high, zero_low, zero_high] = blocks(cells, n);
  const __m512i magnitude_mask = _mm512_set1_epi64(0x7fffffffffffffff);
  const __m512d zero_threshold = _mm512_set1_pd(kZeroThreshold);
  const __m512i sign_bit = _mm512_set1_epi64(static_cast<std::int64_t>(kSignBit));
  const __m512i all_ones = _mm512_set1_epi64(-1);
  const __m512i minus_inf = _mm512_set1_epi64(static_cast<std::int64_t>(order_key(-kInf)));
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512d x = _mm512_loadu_pd(row + i);
    if constexpr (rule == InputRule::lightgbm) {
      const __m512d magnitude = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(x), magnitude_mask));
      const __mmask8 tiny = _mm512_cmp_pd_mask(magnitude, zero_threshold, _CMP_LE_OQ);
      x = _mm512_mask_mov_pd(x, tiny, _mm512_setzero_pd());
    } else {
      x = _mm512_add_pd(_mm512_cvtps_pd(_mm512_cvtpd_ps(x)), _mm512_setzero_pd());
    }
    const __mmask8 missing = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
    const __mmask8 negative = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ);
    const __m512i k = _mm512_xor_si512(_mm512_castpd_si512(x), _mm512_mask_mov_epi64(sign_bit, negative, all_ones));
    _mm512_storeu_si512(low + i, _mm512_mask_mov_epi64(k, missing, minus_inf));
    _mm512_storeu_si512(high + i, _mm512_mask_mov_epi64(k, missing, all_ones));
    if constexpr (zero) {
      const __mmask8 none = missing | _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ);
      _mm512_storeu_si512(zero_low + i, _mm512_mask_mov_epi64(k, none, minus_inf));
      _mm512_storeu_si512(zero_high + i, _mm512_mask_mov_epi64(k, none, all_ones));
    }
  }
  return i;
}

// What the processor offers beyond plain x86-64, asked once.
struct CpuFeatures {
  bool avx2;
  bool avx512;
};
const CpuFeatures& cpu() {
  static const CpuFeatures features = [] {
    __builtin_cpu_init();
    return CpuFeatures{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
  }();
  return features;
}

// Category cells of sets within the first 64 categories, eight at a time;
// returns how many it filled.
__attribute__((target("avx512f"))) std::size_t fill_members_avx512(const double* row, const std::int32_t* feature,
                                                                   const double* end, const std::uint64_t* word,
                                                                   std::size_t n, std::uint64_t* member) {
  const __m512d lowest = _mm512_set1_pd(-1.0);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i in_set = _mm512_set1_epi64(static_cast<std::int64_t>(kInSet));
  const __m512i not_in_set = _mm512_set1_epi64(static_cast<std::int64_t>(kNotInSet));
  std::size_t j = 0;
  for (; j < n; j += 8) {
    const __mmask8 lanes = n - j >= 8 ? 0xff : static_cast<__mmask8>((1u << (n - j)) - 1);
    // The arrays are padded to whole groups of eight.
    const std::int32_t* f = feature + j;
    const __m512d x =
        _mm512_set_pd(row[f[7]], row[f[6]], row[f[5]], row[f[4]], row[f[3]], row[f[2]], row[f[1]], row[f[0]]);
    const __mmask8 in_range =
        _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(x, lowest, _CMP_GT_OQ), x, _mm512_loadu_pd(end + j), _CMP_LT_OQ);
    // In range, the category is below 64; elsewhere the shift is masked off.
    const __m512i category = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(x));
    const __m512i bits = _mm512_srlv_epi64(_mm512_loadu_si512(word + j), category);
    const __mmask8 member_of = _mm512_mask_test_epi64_mask(in_range, bits, one);
    _mm512_mask_storeu_epi64(member + j, lanes, _mm512_mask_mov_epi64(not_in_set, member_of, in_set));
  }
  return n;
}
#endif

// Branch-free, as missing values come at random; two values at a time where
// SSE2 is there (every x86-64 processor), four with AVX2. `zero`: also fill
// the blocks where zero counts as missing.
template <InputRule rule, bool zero>
void fill_cells(const double* row, std::uint32_t n, std::uint64_t* cells) {
  const auto [low, high, zero_low, zero_high] = blocks(cells, n);
  const std::uint64_t minus_inf_key = order_key(-kInf);
  std::uint32_t i = 0;
#if defined(CORVANTIS_GBDT_AVX2)
  if (cpu().avx512) i = fill_cells_avx512<rule, zero>(row, n, cells);
  else if (cpu().avx2) i = fill_cells_avx2<rule, zero>(row, n, cells);
#endif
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
  std::uint64_t* member = cells + member_slot_;
  std::size_t j = 0;
  const std::size_t narrow = narrow_cells_;
#if defined(CORVANTIS_GBDT_AVX2)
  // A few cells cost less one by one.
  if (narrow >= 4 && cpu().avx512)
    j = fill_members_avx512(row, narrow_feature_.data(), narrow_end_.data(), narrow_word_.data(), narrow, member);
#endif
  for (; j < narrow; ++j) {
    const Category c = category_of(row[narrow_feature_[j]], narrow_end_[j]);
    member[j] = (c.in_range & static_cast<bool>((narrow_word_[j] >> c.value) & 1u)) ? kInSet : kNotInSet;
  }
  member += narrow;
  const std::uint32_t* bits = category_bits_.data();
  for (const CategoryCell& cell : category_cells_) {
    const Category c = category_of(row[cell.feature], cell.end);
    const bool in_set = c.in_range & static_cast<bool>((bits[cell.first_word + c.value / 32] >> (c.value % 32)) & 1u);
    *member++ = in_set ? kInSet : kNotInSet;
  }
  cells[nan_slot_] = kNaNKey;
}

Forest::Leaves Forest::leaves(const double* row) const {
  const std::size_t num_trees = groups_.size();
  auto& buffer = scratch().cells;
  buffer.resize(num_trees + 1 + nan_slot_ + 1);  // arrival nodes (+ a spare), then the cells
  std::uint64_t* arrived = buffer.data();
  std::uint64_t* cells = arrived + num_trees + 1;
  prepare(row, cells);
  for (const Constant& c : constants_) arrived[c.tree] = c.node;
  walk(lane_roots_, nodes_.data(), cells);
  return {arrived, nodes_.data()};
}

}  // namespace corvantis::gbdt::detail
