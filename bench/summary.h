// The figures a benchmark run ends with: each one the ratio of two
// measurements taken in the same run, so that the load of a shared machine
// falls on both sides alike.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace varnelo::bench {

// anchor time / subject time: above 1 when the subject is the faster.
struct Ratio {
    std::string label;
    std::string subject;
    std::string anchor;
    double target = 0; // 0: none
};

// An operation timed at three sizes: `name` + "/" + the size.
struct Linear {
    std::string label;
    std::string name;
    uint32_t small, middle, large;
};

class Summary {
  public:
    // Records one repetition of `name`: seconds per iteration and the bytes
    // that one iteration handles (0 when bytes mean nothing for it).
    void Add(const std::string &name, double seconds, double bytes);

    // The median and best time of every benchmark, with throughput.
    void PrintTimes(std::ostream &out) const;

    // The ratio table (median over repetitions, and best against best) and
    // the fixed and per-record costs of the linear operations. Rows whose
    // benchmarks did not run are left out.
    void PrintRatios(std::ostream &out, const std::vector<Ratio> &ratios, const std::vector<Linear> &linears) const;

  private:
    struct Samples {
        std::vector<double> seconds;
        double bytes = 0;
    };
    const Samples *Find(const std::string &name) const;
    std::map<std::string, Samples> samples_;
};

} // namespace varnelo::bench
