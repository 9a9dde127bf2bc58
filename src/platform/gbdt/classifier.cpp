/*
 * Loads tree models and guards every prediction call. load_model checks the path and reads the
 * bytes, then load_model_from_string picks a reader from the first characters and turns format
 * errors into ModelError. For predictions, the vector overloads allocate and delegate to the span
 * overloads, which check sizes before passing bare pointers to the virtual methods.
 */
#include "platform/gbdt/classifier.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/gbdt/forest.h"
#include "platform/gbdt/readers.h"

namespace corvantis::gbdt {

namespace {

// Far above any real model; keeps a wrong path (a disk image, a log) from
// being read whole into memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

[[noreturn]] void fail(std::string_view source, const std::string& problem) {
  throw ModelError(fmt::format("model file \"{}\": {}", source, problem));
}

// Throws std::invalid_argument rather than ModelError, because a wrong size is the caller's
// mistake and not the file's.
void check_sizes(std::size_t values, std::size_t per_row, const char* what, std::size_t rows) {
  if (values != per_row * rows)
    throw std::invalid_argument(fmt::format("{} has {} values, expected {}", what, values, per_row * rows));
}

}  // namespace

void Classifier::predict_proba(std::span<const double> row, std::span<double> out) const {
  check_sizes(row.size(), num_features(), "row", 1);
  check_sizes(out.size(), num_classes(), "output", 1);
  do_predict_proba(row.data(), out.data());
}

std::vector<double> Classifier::predict_proba(std::span<const double> row) const {
  std::vector<double> out(num_classes());
  predict_proba(row, out);
  return out;
}

void Classifier::predict_proba_batch(std::span<const double> rows, std::span<double> out) const {
  const std::size_t n = num_features();
  // Testing n == 0 first keeps the remainder from dividing by zero. With 30 features, 95 values
  // are refused, while 90 make 3 rows and a 3-class model then needs 9 outputs.
  if (n == 0 || rows.size() % n != 0)
    throw std::invalid_argument(fmt::format("rows hold {} values, not a multiple of {}", rows.size(), n));
  check_sizes(out.size(), num_classes(), "output", rows.size() / n);
  do_predict_proba_batch(rows.data(), rows.size() / n, out.data());
}

std::vector<double> Classifier::predict_proba_batch(std::span<const double> rows) const {
  const std::size_t n = num_features();
  // A partial row is rounded away here, and a model without features gets an empty vector; the
  // call below throws for both.
  std::vector<double> out(n == 0 ? 0 : rows.size() / n * num_classes());
  predict_proba_batch(rows, out);
  return out;
}

void Classifier::do_predict_proba_batch(const double* rows, std::size_t n_rows, double* out) const {
  const std::size_t n = num_features();
  const std::size_t k = num_classes();
  for (std::size_t r = 0; r < n_rows; ++r) do_predict_proba(rows + r * n, out + r * k);
}

std::unique_ptr<Classifier> load_model_from_string(std::string_view content, std::string_view source) {
  std::string_view text = content;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte-order mark
  // Leading whitespace is skipped only to recognise the kind; the readers still receive it.
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) fail(source, "the file is empty");
  try {
    if (text[start] == '{') {
      // A binary (UBJSON) XGBoost model also starts with '{' but is not text.
      const auto next = text.find_first_not_of(" \t\r\n", start + 1);
      // A lone brace or an empty object passes, leaving the JSON reader to judge it.
      if (next != std::string_view::npos && text[next] != '"' && text[next] != '}')
        fail(source, "not a JSON model (a binary XGBoost model? save it with a .json name)");
      return detail::read_xgboost(text);
    }
    const auto end = text.find('\n', start);
    std::string_view first = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Files with CRLF line ends leave "tree\r" here, which would fail the exact comparison below.
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first == "tree") return detail::read_lightgbm(text);
  } catch (const detail::FormatError& e) {
    fail(source, e.what());
  }
  fail(source, "not a LightGBM text model or an XGBoost JSON model");
}

std::unique_ptr<Classifier> load_model(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, which a missing path may set as well, so that this case gets its own
  // message.
  if (status.type() == std::filesystem::file_type::not_found) fail(name, "no such file");
  if (ec) fail(name, ec.message());
  if (status.type() != std::filesystem::file_type::regular) fail(name, "not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) fail(name, ec.message());
  // Must come before the buffer is allocated, as the size decides how much memory is taken.
  if (size > kMaxFileBytes) fail(name, fmt::format("the file is too large ({} bytes)", size));

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    char buffer[256];
    fail(name, ::strerror_r(errno, buffer, sizeof buffer));  // std::strerror may share one buffer between threads
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(size));
  // The size was taken before opening, so a file that shrank in between is caught here instead of
  // being parsed with trailing zero bytes.
  if (in.gcount() != static_cast<std::streamsize>(size)) fail(name, "the file could not be read whole");
  return load_model_from_string(content, name);
}

}  // namespace corvantis::gbdt
