#include "platform/ta/table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/ta/kernels.h"

namespace corvantis::ta {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after Howard
// Hinnant's days-from-civil algorithms.
int month_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  return static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Column buffers given up by the tables of one thread, for reusable_column.
// Bounded in count (the list never grows after it is made, so giving a
// buffer back never allocates) and in total size; a buffer larger than a
// bar table's column is left to the allocator.
constexpr std::size_t kPoolColumns = 1024;
constexpr std::size_t kPoolDoubles = std::size_t{1} << 18;  // 2 MiB
constexpr std::size_t kLargestPooled = std::size_t{1} << 16;

struct ColumnPool {
  std::vector<Column> free;
  std::size_t doubles = 0;
  ColumnPool() { free.reserve(kPoolColumns); }
  ~ColumnPool();
};

// Whether this thread has asked for a reusable column, and whether its pool
// is already destroyed (tables destroyed during thread exit free their
// memory as usual).
thread_local bool pool_wanted = false;
thread_local bool pool_gone = false;

ColumnPool::~ColumnPool() { pool_gone = true; }

ColumnPool* column_pool() {
  if (pool_gone) return nullptr;
  thread_local ColumnPool pool;
  return &pool;
}

template <class F>
Column per_time(const TimeIndex& t, F f) {
  Column out = reusable_column(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<double>(f(t[i]));
  return out;
}

// f(day) of each time's day since 1970-01-01. Bars come in time order, many
// to a day, so the date is worked out once per run of one day.
template <class F>
Column per_day(const TimeIndex& t, F f) {
  Column out = reusable_column(t.size());
  std::int64_t day = 0;
  double value = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::int64_t d = floor_div(t[i], 86400);
    if (i == 0 || d != day) {
      day = d;
      value = static_cast<double>(f(d));
    }
    out[i] = value;
  }
  return out;
}

}  // namespace

Column hour_of(const TimeIndex& t) {
  return per_time(t, [](std::int64_t s) { return (s - floor_div(s, 86400) * 86400) / 3600; });
}

Column weekday_of(const TimeIndex& t) {
  // 1970-01-01 was a Thursday (3 with Monday 0).
  return per_day(t, [](std::int64_t d) { return ((d % 7) + 7 + 3) % 7; });
}

Column month_of(const TimeIndex& t) {
  return per_day(t, month_from_days);
}

Column reusable_column(std::size_t rows) {
  if (ColumnPool* pool = column_pool()) {
    pool_wanted = true;
    while (!pool->free.empty()) {
      Column c = std::move(pool->free.back());
      pool->free.pop_back();
      pool->doubles -= c.capacity();
      if (c.capacity() >= rows) {
        c.resize(rows);
        return c;
      }
    }
  }
  return Column(rows);
}

void recycle(Column& c) {
  const std::size_t size = c.capacity();
  if (!pool_wanted || size == 0 || size > kLargestPooled) {
    Column().swap(c);
    return;
  }
  ColumnPool* pool = column_pool();
  if (pool == nullptr || pool->free.size() == kPoolColumns || pool->doubles + size > kPoolDoubles) {
    Column().swap(c);
    return;
  }
  pool->doubles += size;
  pool->free.push_back(std::move(c));
  c.clear();
}

Table::Table(std::size_t rows) : rows_(rows), sized_(true) {}

Table::Table(TimeIndex index) : rows_(index.size()), sized_(true), has_index_(true), index_(std::move(index)) {}

Table::~Table() {
  for (Column& c : columns_) recycle(c);
}

namespace {

// Names are short, and every look-up hashes one: eight bytes at a time, one
// multiply and shift each (a byte-wise hash would be one long chain of
// multiplies).
std::size_t name_hash(std::string_view name) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  const char* p = name.data();
  std::size_t left = name.size();
  std::uint64_t h = left * kMul;
  for (; left >= 8; left -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < left; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * kMul;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

std::size_t Table::slot(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = name_hash(name) & mask;
  while (slots_[s] != 0 && names_[slots_[s] - 1] != name) s = (s + 1) & mask;
  return s;
}

void Table::index_all(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  for (std::size_t p = 0; p < names_.size(); ++p) slots_[slot(names_[p])] = static_cast<std::uint32_t>(p + 1);
}

std::size_t Table::position(std::string_view name) const {
  if (slots_.empty()) return names_.size();
  const std::uint32_t at = slots_[slot(name)];
  return at == 0 ? names_.size() : at - 1;
}

bool Table::has(std::string_view name) const { return position(name) != names_.size(); }

const Column& Table::get(std::string_view name) const {
  const std::size_t p = position(name);
  if (p == names_.size()) throw std::out_of_range("no column: " + std::string(name));
  return columns_[p];
}

const Column* Table::find(std::string_view name) const {
  const std::size_t p = position(name);
  return p == names_.size() ? nullptr : &columns_[p];
}

Column& Table::get(std::string_view name) {
  const std::size_t p = position(name);
  if (p == names_.size()) throw std::out_of_range("no column: " + std::string(name));
  return columns_[p];
}

void Table::set(const std::string& name, Column values) {
  if (!sized_) {
    rows_ = values.size();
    sized_ = true;
  } else if (values.size() != rows_) {
    throw std::invalid_argument("column " + name + " has " + std::to_string(values.size()) +
                                " rows, the table " + std::to_string(rows_));
  }
  // One search of the index finds the column or where its name goes.
  if (2 * (names_.size() + 1) > slots_.size()) index_all(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t s = slot(name);
  if (slots_[s] != 0) {
    columns_[slots_[s] - 1].swap(values);
    recycle(values);
    return;
  }
  names_.push_back(name);
  columns_.push_back(std::move(values));
  slots_[s] = static_cast<std::uint32_t>(names_.size());
}

void Table::reserve(std::size_t columns) {
  names_.reserve(columns);
  columns_.reserve(columns);
  // set() keeps the index at most half full.
  const std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(16, 2 * (columns + 1)));
  if (slot_count > slots_.size()) index_all(slot_count);
}

bool Table::drop(std::string_view name) {
  const std::size_t p = position(name);
  if (p == names_.size()) return false;
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(p));
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(p));
  index_all(slots_.size());
  return true;
}

const TimeIndex& Table::time_index() const {
  if (!has_index_) throw std::logic_error("table has no time index");
  return index_;
}

void Table::set_time_index(TimeIndex index) {
  if (!names_.empty() && index.size() != rows_) {
    throw std::invalid_argument("time index has " + std::to_string(index.size()) +
                                " rows, the table " + std::to_string(rows_));
  }
  rows_ = index.size();
  sized_ = true;
  has_index_ = true;
  index_ = std::move(index);
}

void Table::clear_time_index() noexcept {
  has_index_ = false;
  index_.clear();
}

namespace {

// Whether one of the n values is infinite: the largest magnitude (a missing
// value never wins a comparison) is infinite only then. Branch-free, four
// values an instruction where the processor has AVX.
CORVANTIS_TA_WIDE bool has_infinity(const double* v, std::size_t n) {
  using detail::M4;
  using detail::V4;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMagnitude = 0x7fffffffffffffffll;
  const M4 magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
  V4 top0 = {0.0, 0.0, 0.0, 0.0}, top1 = top0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V4 a, b;
    std::memcpy(&a, v + i, sizeof a);
    std::memcpy(&b, v + i + 4, sizeof b);
    a = reinterpret_cast<V4>(reinterpret_cast<M4>(a) & magnitude);
    b = reinterpret_cast<V4>(reinterpret_cast<M4>(b) & magnitude);
    top0 = a > top0 ? a : top0;  // one max instruction
    top1 = b > top1 ? b : top1;
  }
  top0 = top1 > top0 ? top1 : top0;
  bool any = top0[0] == kInf || top0[1] == kInf || top0[2] == kInf || top0[3] == kInf;
  for (; i < n; ++i) any = any || std::isinf(v[i]);
  return any;
}

}  // namespace

void Table::replace_infinite() {
  // Columns are first only read: most hold no infinity and are left
  // untouched (no write-back of a table that can be larger than the cache).
  for (Column& c : columns_) {
    if (!has_infinity(c.data(), c.size())) continue;
    for (double& v : c) {
      if (std::isinf(v)) v = kNaN;
    }
  }
}

}  // namespace corvantis::ta
