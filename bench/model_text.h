// Editing LightGBM model text line by line, for benchmarks that time
// variants of the fixture models: a "key=v1 v2 ..." line split into its
// values and put back together.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace corvantis::bench {

inline std::vector<std::string> model_values(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream words(line.substr(line.find('=') + 1));
  for (std::string w; words >> w;) v.push_back(w);
  return v;
}

inline std::string model_line(const std::string& key, const std::vector<std::string>& v) {
  std::string out = key + "=";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

}  // namespace corvantis::bench
