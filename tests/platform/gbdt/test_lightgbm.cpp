// LightGBM text models: how each kind of split routes a value, the output
// transforms, importances and the malformed-file errors.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "model_text.h"
#include "platform/gbdt/classifier.h"

namespace corvantis::gbdt {
namespace {

using testing::lightgbm_model;
using testing::lightgbm_stump;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The second argument is the name the loader puts in its error messages, not a file that is
// opened.
std::unique_ptr<Classifier> load(const std::string& text) { return load_model_from_string(text, "test.txt"); }

// decision_type: 1 categorical, 2 missing goes left, 0/4/8 missing type none/zero/NaN.
struct SplitCase {
  const char* what;
  // Text rather than a number, so that "nan" and "inf" reach the loader as written. In a
  // categorical split it is the index of the category set, here "0".
  std::string threshold;
  // The values above add up: 10 is missing type NaN with missing going left (8 + 2), 6 is missing
  // type zero with missing going left (4 + 2), and 9 is a categorical split with missing type NaN
  // (8 + 1).
  int decision_type;
  double x;
  bool left;
  std::string categories = "";  // cat_boundaries / cat_threshold lines of a categorical split
};

// Each cat_threshold word holds 32 categories, lowest bit first, and cat_boundaries gives the
// range of words of each set. 21 is binary 10101, hence 0, 2 and 4. In the wide set the 2 is bit 1
// of the second word, hence 32 + 1 = 33.
const std::string kSet = "cat_boundaries=0 1\ncat_threshold=21\n";          // categories 0, 2, 4
const std::string kWideSet = "cat_boundaries=0 2\ncat_threshold=0 2\n";     // category 33
const std::string kRun = "cat_boundaries=0 2\ncat_threshold=14 4294967295\n";  // categories 1-3 and 32-63
// 64 is bit 6 of the third word, so the category is 64 + 6 = 70. Three words reach up to category
// 95, which makes 96 the first one past them.
const std::string kFarSet = "cat_boundaries=0 3\ncat_threshold=1 0 64\n";       // categories 0 and 70

class LightGbmSplit : public ::testing::TestWithParam<SplitCase> {};

// Predicts the same split in up to three models. The first checks the direction against the table;
// the other two, for categorical splits, must give exactly the same probability, so they test
// other ways of storing the set and not the routing rule again.
TEST_P(LightGbmSplit, RoutesTheValueAsLightGbmDoes) {
  const SplitCase& c = GetParam();
  const auto model = load(lightgbm_model({lightgbm_stump(c.threshold, c.decision_type, 0, c.categories)}));
  const double x[] = {c.x};
  const auto p = model->predict_proba(x);
  // Leaves -1 (left) and +1 (right) through the sigmoid.
  EXPECT_NEAR(p[1], c.left ? 1 / (1 + std::exp(1.0)) : 1 / (1 + std::exp(-1.0)), 1e-15) << c.what;

  if (!(c.decision_type & 1)) return;
  // A model has cells for as many category sets as it has trees, the sets
  // used first first; the others become search trees over the value. Here an
  // empty set on feature 1 takes the one cell and sends every row right, to
  // the set under test.
  auto after = [&](const std::string& key) {
    // Returns the rest of the line after `key`. For kFarSet the key "cat_boundaries=0 " gives "3",
    // the number of words in the set, which is why every set here starts its boundaries at 0.
    const auto from = c.categories.find(key) + key.size();
    return c.categories.substr(from, c.categories.find('\n', from) - from);
  };
  const std::string bounds = after("cat_boundaries=0 ");
  const auto words = static_cast<int>(std::stoi(bounds));
  // Node 0 tests feature 1 against set 0, whose single word is 0, and passes the row right to node
  // 1, which tests feature 0 against set 1. Set 1 starts after that one word: for kFarSet the
  // lines become "cat_boundaries=0 1 4" and "cat_threshold=0 1 0 64". Leaf 2 with value 5 is where
  // a row would end if the empty set matched, so a wrong turn there shows in the result.
  const std::string tree = fmt::format(
      "num_leaves=3\nnum_cat=2\nsplit_feature=1 0\nsplit_gain=1 1\nthreshold=0 1\ndecision_type=1 1\n"
      "left_child=-3 -1\nright_child=1 -2\nleaf_value=-1 1 5\nleaf_weight=1 1 1\nleaf_count=1 1 1\n"
      "internal_value=0 0\ninternal_weight=0 0\ninternal_count=3 2\ncat_boundaries=0 1 {}\ncat_threshold=0 {}\n"
      "is_linear=0\nshrinkage=1",
      words + 1, after("cat_threshold="));
  const double xy[] = {c.x, 0.0};
  // This tree has decision_type 1 even for the NaN cases listed with 9. Equality therefore also
  // requires that NaN goes right in a categorical split without missing type NaN, although
  // category 0 is in kSet and kFarSet.
  const auto q = load(lightgbm_model({tree}, 2))->predict_proba(xy);
  EXPECT_EQ(q[1], p[1]) << c.what << " (search tree)";

  // The same set among eight others, each on a feature of its own and with
  // a cell of its own: cells are filled several at a time.
  std::vector<std::string> trees{lightgbm_stump(c.threshold, c.decision_type, 0, c.categories)};
  // Both leaves of these trees are 0, so they add nothing to the raw score whichever way they
  // route, and the result can be compared exactly.
  for (int f = 1; f <= 8; ++f) trees.push_back(lightgbm_stump("0", 1, f, kSet, 0.0, 0.0));
  const double x9[] = {c.x, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto r = load(lightgbm_model(trees, 9))->predict_proba(x9);
  EXPECT_EQ(r[1], p[1]) << c.what << " (among other sets)";
}


INSTANTIATE_TEST_SUITE_P(
    Cases, LightGbmSplit,
    ::testing::Values(
        // Numerical, missing type NaN: NaN takes the default direction.
        SplitCase{"at the threshold", "0.5", 8, 0.5, true},
        SplitCase{"just above", "0.5", 8, std::nextafter(0.5, 1.0), false},
        SplitCase{"NaN, default right", "0.5", 8, kNaN, false},
        SplitCase{"NaN, default left", "0.5", 10, kNaN, true},
        SplitCase{"-inf", "0.5", 8, -kInf, true},
        SplitCase{"+inf", "0.5", 10, kInf, false},
        SplitCase{"infinite threshold, +inf", "inf", 8, kInf, true},
        SplitCase{"infinite threshold, NaN right", "inf", 8, kNaN, false},
        SplitCase{"NaN threshold, value", "nan", 10, 1.0, false},
        SplitCase{"NaN threshold, NaN left", "nan", 10, kNaN, true},
        // Missing type none: NaN counts as 0.
        SplitCase{"none: NaN as 0 below", "0.5", 0, kNaN, true},
        SplitCase{"none: NaN as 0 above", "-0.5", 2, kNaN, false},
        // Missing type zero: 0, NaN and |x| <= 1e-35 take the default direction.
        SplitCase{"zero: 0 default right", "0.5", 4, 0.0, false},
        SplitCase{"zero: -0 default right", "0.5", 4, -0.0, false},
        SplitCase{"zero: NaN default right", "0.5", 4, kNaN, false},
        SplitCase{"zero: tiny default right", "0.5", 4, 1e-36, false},
        SplitCase{"zero: small but not zero", "0.5", 4, 1e-30, true},
        SplitCase{"zero: ordinary value", "0.5", 4, 0.7, false},
        SplitCase{"zero: 0 default left", "-0.5", 6, 0.0, true},
        SplitCase{"zero: value left of it", "-0.5", 6, -1.0, true},
        SplitCase{"zero: value right of it", "-0.5", 6, 0.3, false},
        SplitCase{"zero: agreeing default", "0.5", 6, 0.0, true},
        SplitCase{"zero: agreeing default, NaN", "0.5", 6, kNaN, true},
        // A tiny value is 0 to LightGBM's predictor, also for ordinary splits.
        SplitCase{"tiny negative value is zero", "-1e-36", 8, -5e-36, false},
        SplitCase{"tiny positive value is zero", "1e-36", 8, 5e-36, true},
        // Categorical: categories in the set go left; the value is truncated.
        SplitCase{"category in the set", "0", 1, 2.0, true, kSet},
        SplitCase{"category not in the set", "0", 1, 3.0, false, kSet},
        SplitCase{"fraction truncated", "0", 1, 4.9, true, kSet},
        SplitCase{"-0.5 truncates to category 0", "0", 1, -0.5, true, kSet},
        SplitCase{"tiny value is category 0", "0", 1, 1e-36, true, kSet},
        SplitCase{"negative category", "0", 1, -1.0, false, kSet},
        SplitCase{"NaN category", "0", 9, kNaN, false, kSet},
        SplitCase{"category beyond the bit set", "0", 1, 40.0, false, kSet},
        SplitCase{"category beyond int", "0", 1, 1e10, false, kSet},
        SplitCase{"second word of the bit set", "0", 1, 33.0, true, kWideSet},
        SplitCase{"first word of a wide bit set", "0", 1, 1.0, false, kWideSet},
        SplitCase{"set beyond 64 categories: 70", "0", 1, 70.0, true, kFarSet},
        SplitCase{"set beyond 64 categories: 69", "0", 1, 69.9, false, kFarSet},
        SplitCase{"set beyond 64 categories: 0", "0", 1, 0.5, true, kFarSet},
        SplitCase{"set beyond 64 categories: past its words", "0", 1, 96.0, false, kFarSet},
        SplitCase{"set beyond 64 categories: NaN", "0", 9, kNaN, false, kFarSet},
        SplitCase{"run of categories: first", "0", 1, 1.0, true, kRun},
        SplitCase{"run of categories: below it", "0", 1, std::nextafter(1.0, 0.0), false, kRun},
        SplitCase{"run of categories: last", "0", 1, 3.99, true, kRun},
        SplitCase{"run of categories: after it", "0", 1, 4.0, false, kRun},
        SplitCase{"run across a word boundary: last", "0", 1, 63.5, true, kRun},
        SplitCase{"run across a word boundary: after it", "0", 1, 64.0, false, kRun},
        SplitCase{"run of categories: +inf", "0", 1, kInf, false, kRun},
        // A NaN threshold passes nothing but what the missing rule sends left.
        SplitCase{"NaN threshold, NaN default left", "nan", 10, kNaN, true},
        SplitCase{"NaN threshold, -inf", "nan", 10, -kInf, false},
        SplitCase{"NaN threshold, zero default left: 0", "nan", 6, 0.0, true},
        SplitCase{"NaN threshold, zero default left: NaN", "nan", 6, kNaN, true},
        SplitCase{"NaN threshold, zero default left: value", "nan", 6, -1.0, false},
        SplitCase{"zero against the default, -inf", "0.5", 4, -kInf, true},
        SplitCase{"zero against the default left, +inf", "-0.5", 6, kInf, false}));

TEST(LightGbmModel, MulticlassOneVsAllAndAveragedOutputs) {
  // Three classes, two iterations; class k's trees give k/10 and k/20.
  std::vector<std::string> trees;
  // Trees are stored iteration by iteration, one per class, so tree i belongs to class i mod 3.
  // Swapping the loops would give the values to the wrong classes.
  for (int iteration = 0; iteration < 2; ++iteration)
    for (int k = 0; k < 3; ++k) {
      // Both leaves get v, so the row does not matter. Class 2 gets 0.2 and then 0.1, a sum of
      // 0.3, or 0.15 per class number.
      const double v = k / (iteration == 0 ? 10.0 : 20.0);
      trees.push_back(lightgbm_stump("0", 8, 0, "", v, v));
    }
  const double x[] = {1.0};
  // The slope 2 matches "sigmoid:2" in the objective below. Each class goes through it alone, so
  // the three probabilities need not add up to 1.
  auto sigmoid = [](double z) { return 1.0 / (1.0 + std::exp(-2.0 * z)); };

  const auto ova = load(lightgbm_model(trees, 1, "multiclassova num_class:3 sigmoid:2", 3));
  ASSERT_EQ(ova->num_classes(), 3u);
  const auto p = ova->predict_proba(x);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(p[k], sigmoid(k * 0.15)) << k;

  // Random-forest models average their trees instead of adding them.
  std::string text = lightgbm_model(trees, 1, "multiclass num_class:3", 3);
  // Replacing zero characters inserts the line ahead of tree_sizes, which keeps it in the header,
  // before the first tree.
  text.replace(text.find("tree_sizes"), 0, "average_output\n");
  const auto rf = load(text);
  const auto q = rf->predict_proba(x);
  // The averages over two iterations are 0, 0.075 and 0.15. The largest is subtracted from all
  // three before the exponential, which leaves the softmax ratios unchanged and makes e2 exactly
  // 1.
  const double e1 = std::exp(0.075 - 0.15), e2 = 1.0, e0 = std::exp(-0.15);
  EXPECT_NEAR(q[0], e0 / (e0 + e1 + e2), 1e-15);
  EXPECT_NEAR(q[2], e2 / (e0 + e1 + e2), 1e-15);
}

TEST(LightGbmModel, SingleLeafTreesAndDeepTreesBesideSpecialSplits) {
  // A one-leaf tree, a chain 12 deep, and a categorical tree in one model.
  const std::string leaf = "num_leaves=1\nnum_cat=0\nsplit_feature=\nsplit_gain=\nthreshold=\ndecision_type=\n"
                           "left_child=\nright_child=\nleaf_value=0.25\nleaf_weight=\nleaf_count=\n"
                           "internal_value=\ninternal_weight=\ninternal_count=\nis_linear=0\nshrinkage=1";
  // Node i splits at i: x <= i goes to leaf i, else on to node i + 1.
  std::string split_feature, threshold, decision, left, right, values;
  for (int i = 0; i < 12; ++i) {
    const char* sep = i ? " " : "";
    // The std::string is needed: `sep` is a plain pointer, and adding a literal to it would not
    // compile.
    split_feature += sep + std::string("0");
    threshold += fmt::format("{}{}", sep, i);
    decision += sep + std::string("8");
    // Leaf i is written as -(i + 1), so node 0 has -1 on its left. The last node, 11, has no node
    // after it and sends the rest to -13, which is leaf 12.
    left += fmt::format("{}{}", sep, -(i + 1));
    right += fmt::format("{}{}", sep, i < 11 ? i + 1 : -13);
  }
  for (int i = 0; i < 13; ++i) values += fmt::format("{}{}", i ? " " : "", i / 100.0);
  // split_gain borrows the decision list, which has the required one entry per split. The weights,
  // counts and internal values are left out, so the model must also load without them.
  const std::string chain = fmt::format(
      "num_leaves=13\nnum_cat=0\nsplit_feature={}\nsplit_gain={}\nthreshold={}\ndecision_type={}\nleft_child={}\n"
      "right_child={}\nleaf_value={}\nis_linear=0\nshrinkage=1",
      split_feature, decision, threshold, decision, left, right, values);
  const auto model = load(lightgbm_model({leaf, chain, lightgbm_stump("0", 1, 1, kSet, 0.0, 1.0)}, 2));
  for (int x = -1; x <= 13; ++x) {
    const double row[] = {static_cast<double>(x), 7.0};  // category 7: not in the set, adds 1
    // The sum of the three trees. For x = 5 the chain ends in leaf 5 and gives 0.05, so the raw
    // score is 0.25 + 0.05 + 1 = 1.3. The clamp covers both ends: -1 falls in leaf 0, and 12 and
    // 13 both pass node 11 into leaf 12.
    const double raw = 0.25 + std::clamp(x, 0, 12) / 100.0 + 1.0;
    EXPECT_NEAR(model->predict_proba(row)[1], 1 / (1 + std::exp(-raw)), 1e-15) << x;
  }
}

TEST(LightGbmModel, ImportancesCountTheSplitsAsTheFileDoes) {
  const auto model = load_model(std::string(CORVANTIS_FIXTURES) + "/gbdt/lgbm_multiclass.txt");
  // The file's own "feature_importances:" section, "Column_<index>=<count>".
  std::ifstream in(std::string(CORVANTIS_FIXTURES) + "/gbdt/lgbm_multiclass.txt");
  std::string line;
  // Reads up to and including the section header, so the next line read is the first count.
  while (std::getline(in, line) && line != "feature_importances:") {
  }
  // Features the section does not list keep 0, so an unused feature must also have importance 0 in
  // the model.
  std::vector<double> expected(model->num_features(), 0.0);
  while (std::getline(in, line) && line.rfind("Column_", 0) == 0) {
    const auto eq = line.find('=');
    // "Column_" is seven characters long, so "Column_3=12" stores 12 at index 3. The section ends
    // at the first line that does not start this way.
    expected[std::stoul(line.substr(7, eq - 7))] = std::stod(line.substr(eq + 1));
  }
  EXPECT_EQ(model->feature_importances(), expected);
}

// A valid two-feature model with one split of each kind, broken one way per case.
struct Broken {
  const char* what;
  // Must occur in kGood. Where it occurs more than once, the first place is the one replaced, so
  // "left_child=-1" breaks Tree=0.
  std::string from;
  std::string to;
  // A part of the expected error text, without the file name in front, which the test checks
  // separately.
  std::string message;
};

class LightGbmMalformed : public ::testing::TestWithParam<Broken> {};

// Tree 0 is numerical on f0 and tree 1 categorical on f1 with categories 1 and 2 (6 is binary
// 110). They differ in split_feature, threshold and decision_type, which lets a case aim at either
// tree by its text.
const std::string kGood = lightgbm_model(
    {lightgbm_stump("0.5", 8, 0), lightgbm_stump("0", 1, 1, "cat_boundaries=0 1\ncat_threshold=6\n")}, 2);

TEST_P(LightGbmMalformed, GivesAClearError) {
  const Broken& b = GetParam();
  std::string text = kGood;
  const auto at = text.find(b.from);
  // Stops a case whose text no longer appears in the model, for instance after a change to
  // lightgbm_stump; it would otherwise have nothing to break.
  ASSERT_NE(at, std::string::npos) << b.from;
  text.replace(at, b.from.size(), b.to);
  try {
    load_model_from_string(text, "models/EURUSD_trend.txt");
    // Reached when the broken model loads. An exception of another type is not caught below and
    // fails the test as well.
    FAIL() << b.what << ": no error";
  } catch (const ModelError& e) {
    const std::string m = e.what();
    // rfind from position 0 tests the start of the message, so the error has to name the model
    // file before it says what is wrong.
    EXPECT_EQ(m.rfind("model file \"models/EURUSD_trend.txt\": ", 0), 0u) << m;
    EXPECT_NE(m.find(b.message), std::string::npos) << b.what << ": " << m;
  }
}

// Each case changes one place and leaves the rest valid, so the message can be tied to that
// change. With two leaves, child -3 would be leaf 2, outside the tree; right_child=-1 makes both
// sides leaf 0; and decision_type 12 sets the bits 4 and 8 together. The names are built from the
// index because `what` contains spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, LightGbmMalformed,
    ::testing::Values(
        Broken{"no end-of-trees line", "end of trees", "", "expected 'Tree=N', found 'feature_importances:'"},
        Broken{"no feature names", "feature_names=f0 f1\n", "", "'feature_names' is missing"},
        Broken{"too few feature names", "feature_names=f0 f1", "feature_names=f0", "feature_names has 1 names, expected 2"},
        Broken{"too many feature names", "feature_names=f0 f1", "feature_names=f0 f1 f2", "more than 2 names"},
        Broken{"no objective", "objective=binary sigmoid:1\n", "", "'objective' is missing"},
        Broken{"regression objective", "objective=binary sigmoid:1", "objective=regression", "objective 'regression' is not supported"},
        Broken{"no sigmoid", "objective=binary sigmoid:1", "objective=binary", "has no sigmoid"},
        Broken{"zero sigmoid", "sigmoid:1", "sigmoid:0", "not a positive number"},
        Broken{"class counts disagree", "num_class=1", "num_class=3", "binary model must have num_class=1"},
        Broken{"features out of range", "max_feature_idx=1", "max_feature_idx=99999999", "not a number from 0"},
        Broken{"leaf count not a number", "num_leaves=2", "num_leaves=two", "num_leaves 'two' is not a number"},
        Broken{"no leaves", "num_leaves=2", "num_leaves=0", "num_leaves '0' is not a number from 1"},
        Broken{"array too short", "left_child=-1\n", "left_child=\n", "left_child has 0 values, expected 1"},
        Broken{"bad number in an array", "threshold=0.5", "threshold=0.5x", "threshold holds '0.5x'"},
        Broken{"child outside the tree", "left_child=-1", "left_child=-3", "left_child of node 0 is -3, outside the tree"},
        Broken{"root as its own child", "left_child=-1", "left_child=0", "node 0 is reached twice"},
        Broken{"leaf reached twice", "right_child=-2", "right_child=-1", "is reached twice"},
        Broken{"unknown feature", "split_feature=1", "split_feature=2", "split_feature 2 of node 0 is not a feature"},
        Broken{"missing type 3", "decision_type=8", "decision_type=12", "decision_type 12 of node 0 is not valid"},
        Broken{"category set out of range", "threshold=0\ndecision_type=1", "threshold=1\ndecision_type=1", "refers to category set 1"},
        Broken{"category bits missing", "cat_threshold=6\n", "", "'cat_threshold' is missing"},
        Broken{"category boundaries decrease", "cat_boundaries=0 1", "cat_boundaries=0 -1", "must not decrease"},
        Broken{"linear tree", "is_linear=0", "is_linear=1", "linear trees are not supported"},
        Broken{"trees out of order", "Tree=1", "Tree=5", "found Tree=5 where Tree=1 was expected"},
        Broken{"garbage among trees", "Tree=1", "Tree=x", "expected 'Tree=N'"},
        Broken{"key twice", "num_cat=0\n", "num_cat=0\nnum_cat=0\n", "'num_cat' appears twice"},
        Broken{"no trees", "Tree=0", "end of trees\nTree=0", "no trees"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LightGbmModel, EveryTruncationIsAnError) {
  // Shows that the whole text loads, so a throw below comes from the cut.
  ASSERT_NO_THROW(load(kGood));
  // The cuts run from the empty text to just before the closing line. The late ones keep both
  // trees complete and lack only "end of trees", which must still be an error: a file cut off
  // between trees would otherwise pass as a smaller model.
  const std::size_t end = kGood.find("end of trees");
  for (std::size_t n = 0; n < end; ++n) EXPECT_THROW(load(kGood.substr(0, n)), ModelError) << n;
}

TEST(LightGbmModel, MulticlassTreeCountMustFillIterations) {
  // Four trees at three per iteration leave the second iteration with a single tree.
  std::vector<std::string> trees(4, lightgbm_stump("0", 8));
  EXPECT_THROW(load(lightgbm_model(trees, 1, "multiclass num_class:3", 3)), ModelError);
  // Three trees fill one iteration, so the next error can only come from the objective saying 2
  // classes where the header says 3. The last load uses the same trees with matching counts and
  // must succeed.
  trees.resize(3);
  EXPECT_THROW(load(lightgbm_model(trees, 1, "multiclass num_class:2", 3)), ModelError);
  EXPECT_NO_THROW(load(lightgbm_model(trees, 1, "multiclass num_class:3", 3)));
}

TEST(LightGbmModel, WindowsLineEndingsAreRead) {
  std::string text = kGood;
  std::string crlf;
  // Turns each "\n" into "\r\n" and copies the other characters, so the two texts differ in
  // nothing but their line endings.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto a = load(text);
  const auto b = load(crlf);
  const double x[] = {0.2, 2.0};
  EXPECT_EQ(a->predict_proba(x), b->predict_proba(x));
  // "f1" is the last word on its line, so a carriage return left in place would show up here as
  // "f1\r", which equal predictions would not reveal.
  EXPECT_EQ(b->feature_names(), (std::vector<std::string>{"f0", "f1"}));
}

}  // namespace
}  // namespace corvantis::gbdt
