// The spread of a figure over the slices of `orvandelix bench`: its median,
// which one slice disturbed by other work on the machine does not move, and
// its range.
#pragma once

#include <algorithm>
#include <vector>

namespace orvtool {

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

// All zero for no values; the mean of the middle two for an even count.
inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// Each slice's ratio of a to b, slice by slice; 0 where b is 0.
// pre: a and b have the same size.
inline std::vector<double> slice_ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios(a.size());
    for (size_t i = 0; i < a.size(); ++i) ratios[i] = b[i] > 0 ? a[i] / b[i] : 0;
    return ratios;
}

}  // namespace orvtool
