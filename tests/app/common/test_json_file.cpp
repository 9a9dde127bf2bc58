/*
 * Drives the JSON file layer against real files in a folder of each test's own. Tests put content
 * in place with the atomic writer or a raw stream, load it back, and check the status, the
 * document, the error and the path a damaged file was moved to. Updates go through a callback
 * whose result says whether to write, under a lock shared by the whole process for one file. The
 * write hook is shared state as well, so the fixture clears it after each test.
 */
#include "app/common/json_file.h"
#include "app/common/held_temporary.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace corvantis::common;
namespace fs = std::filesystem;

namespace {
class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so tests of this fixture never see each other's
    // files. The folder is emptied here and not in TearDown, so the files of a finished test stay
    // on disk until its next run.
    dir_ = fs::path(CORVANTIS_TEST_TMP) / ("json_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after a failed assertion too, so a hook that throws cannot reach the writes of the next
  // test.
  void TearDown() override { test_hooks::set_partial_write_hook(nullptr); }
  // Returns the raw text without parsing it, so that layout and escapes can be compared. A file
  // that cannot be opened gives an empty string, not an error.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};
}  // namespace

TEST_F(JsonFileTest, WritesTheStoredFormExactly) {
  OrderedJson doc;
  doc["zeta"] = 2.0;
  doc["alpha"] = "café";
  doc["list"] = {1, 0.5};
  // The folder "sub" does not exist yet: the write has to create it.
  auto path = dir_ / "sub" / "doc.json";
  write_json_atomic(path, doc);
  // Pins the layout to the byte: two spaces of indent, 2.0 keeping its fraction, é as an ASCII
  // escape, and no newline at the end.
  EXPECT_EQ(read(path), "{\n  \"zeta\": 2.0,\n  \"alpha\": \"caf\\u00e9\",\n  \"list\": [\n    1,\n    0.5\n  ]\n}");
  // The mask keeps the nine permission bits, so this means exactly 0600: nothing for the group or
  // others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = load_json_file(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.doc, doc);
  EXPECT_EQ(back.doc.begin().key(), "zeta");  // member order survives
}

TEST_F(JsonFileTest, NonFiniteNumbersAsBareTokensWhenAsked) {
  // The member "d" holds the text NaN, which has to stay quoted in both forms while the number
  // beside it changes between NaN and null.
  OrderedJson doc = {{"a", std::nan("")}, {"b", std::numeric_limits<double>::infinity()},
                     {"c", -std::numeric_limits<double>::infinity()}, {"d", "NaN"}};
  JsonWriteOptions bare;
  // An indent of -1 puts the document on one line without spaces.
  bare.indent = -1;
  bare.bare_nonfinite = true;
  EXPECT_EQ(dump_json(doc, bare), "{\"a\":NaN,\"b\":Infinity,\"c\":-Infinity,\"d\":\"NaN\"}");
  JsonWriteOptions plain;
  plain.indent = -1;
  EXPECT_EQ(dump_json(doc, plain), "{\"a\":null,\"b\":null,\"c\":null,\"d\":\"NaN\"}");
  // Such a file reads back with the same values.
  auto path = dir_ / "nonfinite.json";
  write_json_atomic(path, doc, bare);
  auto back = load_json_file(path);
  ASSERT_TRUE(back.ok()) << back.error;
  // NaN is unequal to itself, so an EXPECT_EQ on the value could not pass.
  EXPECT_TRUE(std::isnan(back.doc["a"].get<double>()));
  EXPECT_LT(back.doc["c"].get<double>(), 0);
  EXPECT_TRUE(std::isinf(back.doc["b"].get<double>()));
  EXPECT_EQ(back.doc["d"], "NaN");
}

TEST_F(JsonFileTest, CrashMidWriteLeavesTheOldFile) {
  auto path = dir_ / "state.json";
  write_json_atomic(path, OrderedJson{{"version", 1}});
  const std::string before = read(path);
  // The exception leaves from inside the write, before the new text has taken the place of the
  // old.
  test_hooks::set_partial_write_hook([] { throw std::runtime_error("power cut"); });
  OrderedJson big;
  for (int i = 0; i < 1000; ++i) big["k" + std::to_string(i)] = i;
  EXPECT_THROW(write_json_atomic(path, big), std::runtime_error);
  EXPECT_EQ(read(path), before);
  int leftovers = 0;
  // Each entry other than state.json adds one, so a temporary left by the failed write would show
  // up here.
  for (const auto& e : fs::directory_iterator(dir_)) leftovers += e.path() != path;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(JsonFileTest, MissingIsEmptyAndUnreadableIsMovedAside) {
  // A missing file has a status of its own and a null document, which keeps it apart from a
  // damaged one.
  auto missing = load_json_file(dir_ / "none.json");
  EXPECT_EQ(missing.status, JsonLoadStatus::Missing);
  EXPECT_TRUE(missing.doc.is_null());

  auto path = dir_ / "broken.json";
  { std::ofstream(path) << "{\"trades\": [1, 2"; }
  // The inner block above has closed the stream, so the whole text is on disk before the load.
  auto r = load_json_file(path);
  EXPECT_EQ(r.status, JsonLoadStatus::Unreadable);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_FALSE(r.moved_to.empty());
  EXPECT_EQ(read(r.moved_to), "{\"trades\": [1, 2");  // the user's data is kept
  // The damaged file is gone from its path by now, so this load finds nothing and returns the
  // fallback.
  EXPECT_EQ(load_json_or(path, OrderedJson::array()), OrderedJson::array());
}

TEST_F(JsonFileTest, SomethingUnreadableInPlaceIsNeitherMovedNorWrittenOver) {
  // A folder where the file should be: it cannot be read, stays where it is,
  // and an update refuses rather than replace what it cannot see.
  auto path = dir_ / "settings.json";
  // Creating "inner" also makes settings.json itself a folder, and one that is not empty.
  fs::create_directories(path / "inner");
  auto r = load_json_file(path);
  EXPECT_EQ(r.status, JsonLoadStatus::Unreadable);
  EXPECT_TRUE(r.moved_to.empty());
  EXPECT_TRUE(fs::is_directory(path / "inner"));
  bool called = false;
  // The callback would both record its call and ask for a write. The update has to throw before
  // running it, as a callback given an empty document would lose what is there.
  EXPECT_THROW(update_json_file(path, [&](OrderedJson&) { return called = true; }), std::runtime_error);
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(path / "inner"));

  // A damaged file was moved aside first, so the update starts afresh.
  auto broken = dir_ / "broken.json";
  { std::ofstream(broken) << "{"; }
  EXPECT_TRUE(update_json_file(broken, [](OrderedJson& d) { d["a"] = 1; return true; }));
  // The extra parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the comma.
  EXPECT_EQ(load_json_or(broken, nullptr), (OrderedJson{{"a", 1}}));
}

TEST_F(JsonFileTest, InvalidUtf8IsReplacedInBothWriteForms) {
  // The byte E9 is é in Latin-1, but alone at the end of a string it is not valid UTF-8. The JSON
  // library's dump throws on such text by default.
  OrderedJson doc = {{"comment", std::string("caf\xE9")}, {"v", std::nan("")}};
  for (bool bare : {false, true}) {
    JsonWriteOptions o;
    o.indent = -1;
    o.bare_nonfinite = bare;
    std::string out;
    ASSERT_NO_THROW(out = dump_json(doc, o)) << bare;
    // The bad byte becomes U+FFFD, written as an escape like other characters outside ASCII.
    EXPECT_NE(out.find("caf\\ufffd"), std::string::npos) << out;
  }
}

// Four threads add one 50 times each, so the count must end at 200. If two updates could read the
// same n, one of the additions would be lost and the sum would fall short.
TEST_F(JsonFileTest, UpdatesOfOneFileAreSerialised) {
  auto path = dir_ / "counter.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        update_json_file(path, [](OrderedJson& doc) {
          // In the first update there is no file and the document is no object. Calling value() on
          // it would throw, while the assignment below turns null into an object.
          int n = doc.is_object() ? doc.value("n", 0) : 0;
          doc["n"] = n + 1;
          return true;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_json_file(path).doc["n"], 200);
  // A callback that returns false asks for no write, and the update passes that on as its result.
  EXPECT_FALSE(update_json_file(path, [](OrderedJson&) { return false; }));

  // Every spelling of the file shares its lock, asked first or again; another
  // file has its own.
  fs::create_directories(dir_ / "sub");
  // The link points back at the test's own folder, so link/counter.json is the same file by
  // another route. "sub" has to exist for "sub/.." to resolve.
  fs::create_directory_symlink(dir_, dir_ / "link");
  // Locks are compared by address, so file_mutex has to return the same object for as long as it
  // is used.
  std::mutex& lock = file_mutex(path);
  for (const fs::path& same : {path, dir_ / "sub" / ".." / "counter.json", dir_ / "link" / "counter.json"}) {
    EXPECT_EQ(&file_mutex(same), &lock) << same;
    EXPECT_EQ(&file_mutex(same), &lock) << same << ", asked again";
  }
  EXPECT_NE(&file_mutex(dir_ / "other.json"), &lock);
}

TEST_F(JsonFileTest, NestingDeeperThanAnyFileOfOursIsRefusedBeforeItIsRead) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Builds text of a given depth: nested(2, "[", "1", "]") gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The depth kMaxJsonDepth itself still loads. The brackets in the last case sit in a string, so
  // counting characters without tracking quotes would refuse a flat document.
  const Case cases[] = {
      {"arrays around a bare NaN", nested(300000, "[", "NaN", "]"), false},
      {"objects as a setting's value", "{\"risk_percent\": " + nested(100000, "{\"a\":", "1", "}") + "}", false},
      {"as deep as allowed", nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"brackets inside text do not count", "{\"t\": \"" + std::string(1000, '[') + "\"}", true},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "deep.json";
    fs::remove(path);
    { std::ofstream(path) << c.text; }
    auto r = load_json_file(path);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error;
    if (!c.ok) {
      // The error has to name both the file and the reason.
      EXPECT_NE(r.error.find(path.string()), std::string::npos) << c.name << ": " << r.error;
      EXPECT_NE(r.error.find("nested deeper"), std::string::npos) << c.name;
      EXPECT_FALSE(r.moved_to.empty()) << c.name << ": kept aside like any damaged file";
    }
    // Also removes the copies moved aside, so the next case starts with an empty folder.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
}

TEST_F(JsonFileTest, LeftoversOfInterruptedWritesAreRemovedOnTheNextLoadOrWrite) {
  // A process that has ended: its pid is free.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the output buffers copied from the parent, so the child does
  // not print the test's output a second time.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, which would make the waitpid below wait for any child and put a
  // useless pid in the names.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The pid counts as ended only once waitpid has collected the child; until then it still exists
  // as a zombie.
  const std::string dead = std::to_string(child);
  const std::string own = std::to_string(::getpid());
  auto touch = [&](const std::string& name) { std::ofstream(dir_ / name) << "{\"password\": \"x\"}"; };

  // The first round cleans up through a load, the second through a write. Both must leave the same
  // files.
  for (bool by_write : {false, true}) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    const auto path = dir_ / "broker_state.json";
    write_json_atomic(path, OrderedJson{{"v", 1}});
    touch("broker_state.json.tmp-" + dead + "-7");      // a killed writer's
    touch("broker_state.json.tmp-" + own + "-999999");  // this process's, no write running
    touch("broker_state.json.tmp-1-3");                 // a running process's
    touch("broker_state.json.tmp-notours");
    touch("other.json.tmp-" + dead + "-1");
    if (by_write) write_json_atomic(path, OrderedJson{{"v", 2}});
    else EXPECT_TRUE(load_json_file(path).ok());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
    // Two of the six files go: those of the dead process and of this one. Pid 1 is alive,
    // "notours" is no pid and number, and other.json is a different target.
    EXPECT_EQ(left, (std::set<std::string>{"broker_state.json", "broker_state.json.tmp-1-3",
                                           "broker_state.json.tmp-notours", "other.json.tmp-" + dead + "-1"}))
        << (by_write ? "on write" : "on load");
  }

  // A temporary that another write of this process holds (a workbook staged
  // beside its target) is no leftover: the write of the same target leaves
  // it, and its holder removes it.
  const auto book = dir_ / "r.xlsx";
  // Declared outside the block so that the path can still be checked after its holder is gone.
  fs::path staged;
  {
    const HeldTemporary held(book);
    staged = held.path();
    // This file exists during the write below. The own-pid leftover above was removed because no
    // write held it; this one has a holder.
    touch(staged.filename().string());
    write_text_atomic(book, "the workbook");
    EXPECT_TRUE(fs::exists(staged)) << "a held temporary was taken for a leftover";
    EXPECT_EQ(read(book), "the workbook");
  }
  EXPECT_FALSE(fs::exists(staged));
}

// The marker is written as two literals because a hex escape takes in all hex digits that follow,
// and the "c" of the name is one.
TEST_F(JsonFileTest, TextEqualToTheNonFiniteMarkerStaysText) {
  // The marker the bare-NaN writer once used internally is ordinary text.
  const std::string marker = "\x1f" "corvantis:NaN\x1f";
  OrderedJson doc = {{"s", marker}, {"v", std::nan("")}};
  JsonWriteOptions bare;
  bare.bare_nonfinite = true;
  const auto path = dir_ / "marker.json";
  write_json_atomic(path, doc, bare);
  auto back = load_json_file(path);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.doc["s"], marker);
  EXPECT_TRUE(std::isnan(back.doc["v"].get<double>()));

  { std::ofstream(path) << "{\"s\": \"\\u001fcorvantis:NaN\\u001f\", \"v\": NaN}"; }
  // Now the marker arrives as escapes in a hand-written file with a bare NaN beside it, so reading
  // is tested apart from the writer.
  back = load_json_file(path);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.doc["s"], marker);
}

TEST_F(JsonFileTest, EveryInputEndsInAValueOrAClearError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string text;
    std::optional<OrderedJson> value;  // none: an error
  };
  using namespace std::string_literals;
  // The s suffix keeps the characters after a NUL byte; a plain literal would end the text there.
  const Case cases[] = {
      // A later member of the same name replaces the earlier, as in plain JSON.
      {"a bare NaN with a duplicate name", R"({"a": NaN, "a": NaN})", OrderedJson{{"a", nan}}},
      {"a NaN replaced by a number", R"({"a": NaN, "a": 1, "b": -Infinity})",
       OrderedJson{{"a", 1}, {"b", -std::numeric_limits<double>::infinity()}}},
      // The parser ends at a NUL byte, with or without bare tokens.
      {"a NaN after a NUL byte", "[NaN]\0NaN"s, OrderedJson::array({nan})},
      {"a NaN after a NUL byte inside", "{\"a\": 1\0, NaN}"s, std::nullopt},
      {"only a NUL byte before NaN", "\0NaN"s, std::nullopt},
      {"NaN as a member name", R"({NaN: 1})", std::nullopt},
      {"Infinity as a member name beside a value", R"({"a": NaN, Infinity: 2})", std::nullopt},
      {"a token glued to a number", "[1NaN]", std::nullopt},
      {"a token cut short", "[Na]", std::nullopt},
  };
  const auto path = dir_ / "fuzzed.json";
  for (const Case& c : cases) {
    // Refused files are moved aside into this folder, so it is emptied before each case.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    { std::ofstream(path, std::ios::binary) << c.text; }
    auto r = load_json_file(path);
    if (!c.value) {
      EXPECT_EQ(r.status, JsonLoadStatus::Unreadable) << c.name << ": " << r.doc.dump();
      EXPECT_FALSE(r.error.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    // NaN never equals itself: compare the texts.
    JsonWriteOptions bare;
    // The bare form is needed for the comparison: the plain one writes NaN and both infinities as
    // null and would hide a mix-up.
    bare.indent = -1;
    bare.bare_nonfinite = true;
    EXPECT_EQ(dump_json(r.doc, bare), dump_json(*c.value, bare)) << c.name;
  }
}
