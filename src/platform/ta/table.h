#pragma once
// A table of named columns of equal length in a fixed order, with an optional
// time index (bar times), and the calendar parts of a time index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ta/column.h"

namespace corvantis::ta {

// Bar times in whole seconds since 1970-01-01, read as they are stamped (no
// time-zone conversion).
using TimeIndex = std::vector<std::int64_t>;

// Hour 0-23, weekday (Monday 0 .. Sunday 6) and month 1-12 of each time.
Column hour_of(const TimeIndex& t);
Column weekday_of(const TimeIndex& t);
Column month_of(const TimeIndex& t);

// A column of `rows` rows for the caller to fill, every value written: its
// values are unspecified. On a thread that builds tables over and over its
// buffer is usually one that a table of that thread gave up when it was
// destroyed, so a rebuilt table neither asks the allocator again nor has its
// memory returned to the system and faulted back in between builds. A thread
// keeps a bounded amount of such memory, and only once it has asked for a
// column this way.
Column reusable_column(std::size_t rows);
// Offers the buffer of a column that is no longer needed for reuse by
// reusable_column; `c` is left empty.
void recycle(Column& c);

class Table {
 public:
  Table() = default;
  // A table of `rows` rows and no columns yet.
  explicit Table(std::size_t rows);
  // A table whose rows are the times of `index`.
  explicit Table(TimeIndex index);
  // The columns' buffers are offered to recycle().
  ~Table();
  Table(const Table&) = default;
  Table(Table&&) noexcept = default;
  Table& operator=(const Table&) = default;
  Table& operator=(Table&&) noexcept = default;

  std::size_t rows() const noexcept { return rows_; }
  // Column names in order.
  const std::vector<std::string>& names() const noexcept { return names_; }
  bool has(std::string_view name) const;

  // Throws std::out_of_range("no column: <name>") for an unknown name.
  const Column& get(std::string_view name) const;
  Column& get(std::string_view name);
  // The column, or null for an unknown name: one look-up where has() and
  // get() take two.
  const Column* find(std::string_view name) const;
  const Column& operator[](std::string_view name) const { return get(name); }

  // Appends a new column at the end, or replaces an existing one in its
  // place. The first column of a table without rows or index sets the row
  // count; afterwards a column of another length throws std::invalid_argument.
  void set(const std::string& name, Column values);
  // Removes the column; false when there was none.
  bool drop(std::string_view name);
  // Room for `columns` columns in all: a table that will grow to them builds
  // its index of names once.
  void reserve(std::size_t columns);

  bool has_time_index() const noexcept { return has_index_; }
  // Throws std::logic_error when the table has no time index.
  const TimeIndex& time_index() const;
  // Throws std::invalid_argument when its length differs from rows() while
  // the table has columns.
  void set_time_index(TimeIndex index);
  void clear_time_index() noexcept;

  // Every +inf and -inf of every column becomes missing.
  void replace_infinite();

 private:
  std::size_t position(std::string_view name) const;  // names_.size() when absent
  // The slot of `name` in slots_, or the empty slot where it would go.
  std::size_t slot(std::string_view name) const;
  void index_all(std::size_t slot_count);

  std::size_t rows_ = 0;
  bool sized_ = false;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  // The name index: open addressing with linear probing over a power-of-two
  // number of slots, at most half of them used; a slot holds a column's
  // position + 1, or 0 when empty.
  std::vector<std::uint32_t> slots_;
  bool has_index_ = false;
  TimeIndex index_;
};

}  // namespace corvantis::ta
