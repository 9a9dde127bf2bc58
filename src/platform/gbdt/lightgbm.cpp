// LightGBM's text model format: a header of key=value lines, then one block
// per tree ("Tree=N" followed by key=value lines holding space-separated
// arrays), then "end of trees" and sections this runtime does not need.

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/gbdt/forest.h"
#include "platform/gbdt/readers.h"

namespace corvantis::gbdt::detail {

namespace {

// The text is a view into the model text handed to read_lightgbm, so a Line must not outlive that
// text. The number travels with the view so that later errors can still point at the place in the
// file.
struct Line {
  std::string_view text;
  std::size_t number;  // 1-based
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Files with CRLF endings would otherwise fail the exact comparisons with "tree" and "end of
    // trees", and their last array value would not parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, ++number});
    // Without a closing newline, end is the text size, so pos moves past it and the loop ends.
    pos = end + 1;
  }
  return lines;
}

// substr cuts the length to what is there, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// key=value lines of one section; a line without '=' is a flag.
class Section {
public:
  // The prefix goes in front of the section's error messages: empty for the header, "tree 3: " for
  // a tree block.
  explicit Section(std::string where) : where_(std::move(where)) {}

  // Splits at the first '=', so a value may itself contain '='. For a flag, eq is npos and the
  // whole line becomes the key with an empty value. The key is copied, while the value stays a
  // view into the model text.
  void add(const Line& line) {
    const auto eq = line.text.find('=');
    const std::string key(line.text.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : line.text.substr(eq + 1);
    // emplace leaves an existing entry alone and reports it, so a repeated key is an error rather
    // than a silent choice between two values.
    if (!values_.emplace(key, Line{value, line.number}).second)
      throw FormatError(fmt::format("{}line {}: '{}' appears twice", where_, line.number, key));
  }

  bool has(const std::string& key) const { return values_.count(key) != 0; }

  // The result refers to the entry in the map and stays valid as long as the section does.
  const Line& get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw FormatError(fmt::format("{}'{}' is missing", where_, key));
    return it->second;
  }

  // Both bounds are inclusive. parse_number must use up the whole value, so "3.0" or "3 4" is
  // refused for an integer type, and "-1" for an unsigned one.
  template <typename T>
  T number(const std::string& key, T low, T high) const {
    const Line& line = get(key);
    T value{};
    if (!parse_number(line.text, value) || value < low || value > high)
      throw FormatError(fmt::format("{}line {}: {} '{}' is not a number from {} to {}", where_, line.number, key,
                                    clip(line.text), low, high));
    return value;
  }

  // A space-separated array that must hold exactly `count` numbers.
  template <typename T>
  std::vector<T> array(const std::string& key, std::size_t count) const {
    const Line& line = get(key);
    std::vector<T> values;
    // The count comes from the file and may be huge, so the line length caps the reservation.
    // Numbers need a space between them, so n characters hold at most n / 2 + 1 of them: "1 2 3"
    // has 5 characters and room for 3.
    values.reserve(std::min<std::size_t>(count, line.text.size() / 2 + 1));
    std::size_t pos = 0;
    const std::string_view text = line.text;
    while (pos < text.size()) {
      // Skipping one space at a time lets leading, trailing and doubled spaces pass without
      // producing empty values.
      if (text[pos] == ' ') {
        ++pos;
        continue;
      }
      std::size_t end = text.find(' ', pos);
      if (end == std::string_view::npos) end = text.size();
      T value{};
      if (!parse_number(text.substr(pos, end - pos), value))
        throw FormatError(fmt::format("{}line {}: {} holds '{}', which is not a number", where_, line.number, key,
                                      clip(text.substr(pos, end - pos))));
      values.push_back(value);
      pos = end;
    }
    // parse_tree indexes these arrays without further checks, so the exact length has to be
    // settled here.
    if (values.size() != count)
      throw FormatError(fmt::format("{}line {}: {} has {} values, expected {}", where_, line.number, key,
                                    values.size(), count));
    return values;
  }

  // Keeps a damaged line of any length from flooding the error message.
  static std::string clip(std::string_view s) {
    return s.size() <= 40 ? std::string(s) : std::string(s.substr(0, 40)) + "...";
  }

private:
  std::string where_;
  // The values are views into the model text; each number is that of the line the value came from.
  std::map<std::string, Line, std::less<>> values_;
};

// How raw scores become probabilities. binary turns one score into two values, softmax normalises
// the scores against each other, and one_vs_all applies a sigmoid to each class alone, so its
// values need not sum to 1.
enum class Output { binary, softmax, one_vs_all };

class LightGbmClassifier final : public ForestClassifier {
public:
  // Nothing is checked here: read_lightgbm has already made sure that the output kind, the trees
  // per iteration and the number of trees agree.
  LightGbmClassifier(Forest forest, Output output, double sigmoid, std::size_t trees_per_iteration,
                     double average_divisor, std::size_t num_features, std::vector<std::string> names,
                     std::vector<double> importances)
      : ForestClassifier(std::move(forest), num_features, std::move(names), std::move(importances)),
        output_(output),
        sigmoid_(sigmoid),
        trees_per_iteration_(trees_per_iteration),
        average_divisor_(average_divisor) {}

  std::string_view kind() const noexcept override { return "lightgbm"; }
  // A binary model sums one score per row but reports two probabilities; otherwise there is one
  // tree per class in each iteration.
  std::size_t num_classes() const noexcept override {
    return output_ == Output::binary ? 2 : trees_per_iteration_;
  }

protected:
  // Works in place: out first receives the raw scores, then the probabilities. It needs
  // num_classes() slots, which for a binary model is one more than the number of scores.
  void do_predict_proba(const double* row, double* out) const override {
    const auto leaves = forest_.leaves(row);
    const std::size_t num_trees = forest_.num_trees();
    // Raw scores summed tree by tree in file order, as LightGBM does; tree t
    // adds to class t % trees_per_iteration_. One class at a time keeps the
    // sum in a register rather than in `out`, where every addition would wait
    // for the previous one's store.
    for (std::size_t k = 0; k < trees_per_iteration_; ++k) {
      double sum = 0.0;
      // With 3 trees per iteration and 6 trees, class 1 adds up trees 1 and 4.
      for (std::size_t t = k; t < num_trees; t += trees_per_iteration_) sum += leaves[t];
      out[k] = sum;
    }
    // The mean has to be taken on the raw scores, before the sigmoid or softmax below, since
    // neither is linear.
    if (average_divisor_ != 1.0)
      for (std::size_t k = 0; k < trees_per_iteration_; ++k) out[k] /= average_divisor_;

    switch (output_) {
      case Output::binary: {
        // p is computed before out[0] is overwritten, because out[0] still holds the score. With a
        // sigmoid of 1, a score of 0 gives 0.5 and a score of 2 gives about 0.88 for class 1.
        const double p = 1.0 / (1.0 + std::exp(-sigmoid_ * out[0]));
        out[0] = 1.0 - p;
        out[1] = p;
        break;
      }
      case Output::softmax: {
        // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow and
        // the sum is at least 1. Scores 1000 and 1001 become 0.368 and 1, which gives 0.269 and
        // 0.731; exp(1000) itself would be infinite.
        double top = out[0];
        for (std::size_t k = 1; k < trees_per_iteration_; ++k) top = std::max(out[k], top);
        double sum = 0.0;
        for (std::size_t k = 0; k < trees_per_iteration_; ++k) {
          out[k] = std::exp(out[k] - top);
          sum += out[k];
        }
        for (std::size_t k = 0; k < trees_per_iteration_; ++k) out[k] /= sum;
        break;
      }
      case Output::one_vs_all:
        for (std::size_t k = 0; k < trees_per_iteration_; ++k) out[k] = 1.0 / (1.0 + std::exp(-sigmoid_ * out[k]));
        break;
    }
  }

private:
  Output output_;
  // Factor on the raw score inside the logistic function; softmax does not use it.
  double sigmoid_;
  // 1 for a binary model, otherwise the number of classes. It is also the stride between trees of
  // the same class.
  std::size_t trees_per_iteration_;
  // The number of iterations when the model averages its output, otherwise 1.
  double average_divisor_;
};

// The defaults stand only where a value does not matter to the output kind: parse_objective
// insists on a sigmoid for binary and multiclassova, and on num_class for both multiclass kinds.
struct Objective {
  Output output = Output::binary;
  double sigmoid = 1.0;
  std::size_t num_class = 1;
};

// "binary sigmoid:1", "multiclass num_class:3", "multiclassova num_class:3 sigmoid:1".
Objective parse_objective(const Line& line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.text.size()) {
    std::size_t end = line.text.find(' ', pos);
    if (end == std::string_view::npos) end = line.text.size();
    if (end > pos) words.push_back(line.text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.empty()) throw FormatError(fmt::format("line {}: the objective is empty", line.number));
  Objective o;
  const std::string_view name = words[0];
  if (name == "binary") o.output = Output::binary;
  else if (name == "multiclass") o.output = Output::softmax;
  else if (name == "multiclassova") o.output = Output::one_vs_all;
  else
    throw FormatError(fmt::format("line {}: objective '{}' is not supported (binary, multiclass or multiclassova)",
                                  line.number, Section::clip(name)));
  bool have_sigmoid = false;
  bool have_classes = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto colon = words[i].find(':');
    // Words without a colon, and keys other than the two below, are passed over without an error.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = words[i].substr(0, colon);
    const std::string_view value = words[i].substr(colon + 1);
    if (key == "sigmoid") {
      // parse_number accepts "inf" and "nan", and nan would slip past the <= 0 test, hence the
      // separate isfinite check.
      if (!parse_number(value, o.sigmoid) || !std::isfinite(o.sigmoid) || o.sigmoid <= 0.0)
        throw FormatError(fmt::format("line {}: objective sigmoid '{}' is not a positive number", line.number,
                                      Section::clip(value)));
      have_sigmoid = true;
    } else if (key == "num_class") {
      if (!parse_number(value, o.num_class) || o.num_class < 1 || o.num_class > kMaxClasses)
        throw FormatError(fmt::format("line {}: objective num_class '{}' is not a valid class count", line.number,
                                      Section::clip(value)));
      have_classes = true;
    }
  }
  if (o.output != Output::softmax && !have_sigmoid)
    throw FormatError(fmt::format("line {}: objective '{}' has no sigmoid", line.number, name));
  if (o.output != Output::binary && !have_classes)
    throw FormatError(fmt::format("line {}: objective '{}' has no num_class", line.number, name));
  return o;
}

// Names are matched to features by position: the i-th name belongs to feature i, so the count must
// be exact.
std::vector<std::string> parse_names(const Line& line, std::size_t count) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= line.text.size()) {
    std::size_t end = line.text.find(' ', pos);
    if (end == std::string_view::npos) end = line.text.size();
    if (end > pos) {
      // Checked before adding, so an overlong list stops at its first surplus name.
      if (names.size() == count)
        throw FormatError(fmt::format("line {}: feature_names has more than {} names", line.number, count));
      names.emplace_back(line.text.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  if (names.size() != count)
    throw FormatError(fmt::format("line {}: feature_names has {} names, expected {}", line.number, names.size(), count));
  return names;
}

// One "Tree=" block into a source tree; its category bit sets are appended
// to `category_bits`. Split counts with a positive gain go to `importances`.
SourceTree parse_tree(const Section& s, std::uint32_t num_features, std::vector<std::uint32_t>& category_bits,
                      std::vector<double>& importances) {
  // Trees hold at most as many leaves as the text has characters.
  const auto num_leaves = s.number<std::int64_t>("num_leaves", 1, std::numeric_limits<std::int32_t>::max());
  const auto num_cat = s.number<std::int64_t>("num_cat", 0, std::numeric_limits<std::int32_t>::max());
  // A missing is_linear counts as "0". Linear trees are refused because the nodes built here hold
  // one constant per leaf.
  if (s.has("is_linear") && s.get("is_linear").text != "0")
    throw FormatError(fmt::format("line {}: linear trees are not supported", s.get("is_linear").number));

  const auto leaves = static_cast<std::size_t>(num_leaves);
  // A binary tree with n leaves has n - 1 splits, so num_leaves fixes the length of every split
  // array: 3 leaves mean 2 splits.
  const std::size_t inner = leaves - 1;
  const auto leaf_value = s.array<double>("leaf_value", leaves);

  SourceTree tree;
  // A tree without splits is one constant leaf at the root. Returning here means the split arrays
  // are not asked for, so they may be absent or empty.
  if (inner == 0) {
    tree.nodes.push_back(SourceNode{true, leaf_value[0], 0, 0, 0, {}});
    return tree;
  }
  const auto split_feature = s.array<std::int64_t>("split_feature", inner);
  const auto threshold = s.array<double>("threshold", inner);
  const auto decision_type = s.array<std::int64_t>("decision_type", inner);
  const auto left_child = s.array<std::int64_t>("left_child", inner);
  const auto right_child = s.array<std::int64_t>("right_child", inner);
  // Without gains the zeros keep the tree out of the importances, but it still predicts.
  const auto split_gain = s.has("split_gain") ? s.array<double>("split_gain", inner) : std::vector<double>(inner, 0.0);

  std::vector<std::int64_t> cat_boundaries;
  // Must be read before this tree's words are appended: all trees share category_bits, and the
  // tree's own boundaries count from 0.
  const std::size_t cat_offset = category_bits.size();
  if (num_cat > 0) {
    cat_boundaries = s.array<std::int64_t>("cat_boundaries", static_cast<std::size_t>(num_cat) + 1);
    if (cat_boundaries.front() != 0)
      throw FormatError(fmt::format("line {}: cat_boundaries must start at 0", s.get("cat_boundaries").number));
    // Starting at 0 and never decreasing puts each boundary between 0 and the last one, which is
    // also the required length of cat_threshold. Every set therefore lies inside the words
    // appended below.
    for (std::size_t i = 1; i < cat_boundaries.size(); ++i)
      if (cat_boundaries[i] < cat_boundaries[i - 1])
        throw FormatError(fmt::format("line {}: cat_boundaries must not decrease", s.get("cat_boundaries").number));
    const auto bits =
        s.array<std::uint32_t>("cat_threshold", static_cast<std::size_t>(cat_boundaries.back()));
    category_bits.insert(category_bits.end(), bits.begin(), bits.end());
  }

  // Internal nodes keep their numbers; leaf j becomes node inner + j.
  auto child = [&](std::int64_t c, std::size_t node, const char* key) -> std::uint32_t {
    // A child number of 0 or more names an internal node, and a negative one names leaf -(c + 1).
    // With 2 internal nodes, -1 is leaf 0 and becomes node 2, while -3 is leaf 2 and becomes node
    // 4. Adding 1 before negating keeps the smallest 64-bit value from overflowing.
    if (c >= 0 && static_cast<std::size_t>(c) < inner) return static_cast<std::uint32_t>(c);
    if (c < 0 && static_cast<std::size_t>(-(c + 1)) < leaves) return static_cast<std::uint32_t>(inner - (c + 1));
    throw FormatError(fmt::format("line {}: {} of node {} is {}, outside the tree", s.get(key).number, key, node, c));
  };

  tree.nodes.resize(inner + leaves);
  for (std::size_t i = 0; i < inner; ++i) {
    SourceNode& n = tree.nodes[i];
    n.leaf = false;
    n.value = threshold[i];
    if (split_feature[i] < 0 || split_feature[i] >= num_features)
      throw FormatError(fmt::format("line {}: split_feature {} of node {} is not a feature of the model",
                                    s.get("split_feature").number, split_feature[i], i));
    n.feature = static_cast<std::uint32_t>(split_feature[i]);
    n.left = child(left_child[i], i, "left_child");
    n.right = child(right_child[i], i, "right_child");

    // decision_type bits: 1 categorical, 2 missing goes left, 4-8 missing type.
    const std::int64_t d = decision_type[i];
    // Decision type 10 is 1010 in binary: numeric, missing goes left, missing type 2 (nan). Type 3
    // has no meaning here, so 12 to 15 are refused along with anything beyond four bits.
    const std::int64_t missing = (d >> 2) & 3;
    if (d < 0 || d > 15 || missing == 3)
      throw FormatError(
          fmt::format("line {}: decision_type {} of node {} is not valid", s.get("decision_type").number, d, i));
    n.rule.default_left = (d & 2) != 0;
    n.rule.missing = missing == 0 ? SplitRule::Missing::none
                                  : missing == 1 ? SplitRule::Missing::zero : SplitRule::Missing::nan;
    if (d & 1) {
      // The threshold of a categorical split is the number of its category set.
      const double t = threshold[i];
      // Written as a negated condition so that nan fails too. With num_cat 0 no threshold passes,
      // so the empty cat_boundaries is never indexed below.
      if (!(t >= 0.0 && t < static_cast<double>(num_cat) && t == std::floor(t)))
        throw FormatError(fmt::format("line {}: categorical node {} refers to category set {}, the tree has {}",
                                      s.get("threshold").number, i, t, num_cat));
      const auto set = static_cast<std::size_t>(t);
      n.rule.kind = SplitRule::Kind::lightgbm_categorical;
      // The set becomes a half-open range of words in the shared vector. If earlier trees left 5
      // words and the boundaries are 0 1 3, set 1 covers words 6 and 7.
      n.rule.cat_begin = static_cast<std::uint32_t>(cat_offset + static_cast<std::size_t>(cat_boundaries[set]));
      n.rule.cat_end = static_cast<std::uint32_t>(cat_offset + static_cast<std::size_t>(cat_boundaries[set + 1]));
    } else {
      n.rule.kind = SplitRule::Kind::lightgbm_numeric;
    }
    // Counts splits rather than adding up gains. The feature number was range-checked above, so
    // the index is valid.
    if (split_gain[i] > 0.0) importances[n.feature] += 1.0;
  }
  for (std::size_t j = 0; j < leaves; ++j) tree.nodes[inner + j] = SourceNode{true, leaf_value[j], 0, 0, 0, {}};
  return tree;
}

}  // namespace

// Reads the header up to the first tree and checks that its class counts agree, then parses the
// blocks in order, collecting category words and split counts across trees. Whatever follows "end
// of trees" is ignored. The lines and sections are views into the text, which must stay alive
// until the call returns.
std::unique_ptr<Classifier> read_lightgbm(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && lines[i].text.empty()) ++i;
  if (i == lines.size() || lines[i].text != "tree") throw FormatError("not a LightGBM text model (no 'tree' line)");
  ++i;

  Section header("");
  for (; i < lines.size(); ++i) {
    const Line& line = lines[i];
    // Stops without consuming the line, so the tree loop below starts on it.
    if (starts_with(line.text, "Tree=") || line.text == "end of trees") break;
    if (!line.text.empty()) header.add(line);
  }

  const auto num_class = header.number<std::size_t>("num_class", 1, kMaxClasses);
  const auto per_iteration = header.number<std::size_t>("num_tree_per_iteration", 1, kMaxClasses);
  // This is the highest feature index, not the count: 9 means 10 features. The upper limit of
  // kMaxFeatures - 1 keeps the count within kMaxFeatures.
  const auto max_feature_idx = header.number<std::size_t>("max_feature_idx", 0, kMaxFeatures - 1);
  const auto num_features = static_cast<std::uint32_t>(max_feature_idx + 1);
  const Objective objective = parse_objective(header.get("objective"));
  std::vector<std::string> names = parse_names(header.get("feature_names"), num_features);

  // Prediction derives the number of classes from the trees per iteration, so the header fields
  // and the objective must tell the same story before any tree is read.
  if (objective.output == Output::binary) {
    if (num_class != 1 || per_iteration != 1)
      throw FormatError(fmt::format("a binary model must have num_class=1 and num_tree_per_iteration=1, not {} and {}",
                                    num_class, per_iteration));
  } else if (objective.num_class != num_class || per_iteration != num_class || num_class < 2) {
    throw FormatError(fmt::format("num_class={}, num_tree_per_iteration={} and the objective's num_class:{} disagree",
                                  num_class, per_iteration, objective.num_class));
  }

  std::vector<SourceTree> trees;
  std::vector<std::uint32_t> category_bits;
  std::vector<double> importances(num_features, 0.0);
  bool ended = false;
  while (i < lines.size()) {
    const Line& line = lines[i];
    if (line.text == "end of trees") {
      ended = true;
      break;
    }
    if (line.text.empty()) {
      ++i;
      continue;
    }
    std::size_t index = 0;
    if (!starts_with(line.text, "Tree=") || !parse_number(line.text.substr(5), index))
      throw FormatError(fmt::format("line {}: expected 'Tree=N', found '{}'", line.number, Section::clip(line.text)));
    // A tree's class follows from its position, so a skipped or swapped block would add its scores
    // to the wrong class.
    if (index != trees.size())
      throw FormatError(fmt::format("line {}: found Tree={} where Tree={} was expected", line.number, index, trees.size()));
    Section block(fmt::format("tree {}: ", index));
    // The first ++i steps past the "Tree=" line. A blank line also ends the block; the outer loop
    // then skips it.
    for (++i; i < lines.size(); ++i) {
      const std::string_view t = lines[i].text;
      if (t.empty() || starts_with(t, "Tree=") || t == "end of trees") break;
      block.add(lines[i]);
    }
    SourceTree tree = parse_tree(block, num_features, category_bits, importances);
    // Matches the stride used in prediction: with 3 trees per iteration, tree 4 belongs to class
    // 1.
    tree.group = static_cast<std::uint32_t>(trees.size() % per_iteration);
    trees.push_back(std::move(tree));
  }
  // A file cut off between two blocks would otherwise load as a smaller model that looks complete.
  if (!ended) throw FormatError("the file ends before 'end of trees' (truncated?)");
  if (trees.empty()) throw FormatError("the model has no trees");
  if (trees.size() % per_iteration != 0)
    throw FormatError(fmt::format("{} trees is not a whole number of iterations of {} trees", trees.size(), per_iteration));

  // average_output is a flag line, so its presence is what counts. 300 trees at 3 per iteration
  // give a divisor of 100; the check above makes the division exact. This has to come before trees
  // is moved into the forest.
  const double average_divisor =
      header.has("average_output") ? static_cast<double>(trees.size() / per_iteration) : 1.0;  // NOLINT(bugprone-integer-division): whole iterations
  Forest forest(std::move(trees), std::move(category_bits), num_features, InputRule::lightgbm);
  return std::make_unique<LightGbmClassifier>(std::move(forest), objective.output, objective.sigmoid, per_iteration,
                                              average_divisor, num_features, std::move(names),
                                              std::move(importances));
}

}  // namespace corvantis::gbdt::detail
