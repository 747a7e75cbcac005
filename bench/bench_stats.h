// Figures of repeated bench runs: the minimum and the median.
#pragma once

#include <algorithm>
#include <vector>

namespace kd::bench {

struct Stats {
  std::vector<double> v;
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return 0;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

}  // namespace kd::bench
