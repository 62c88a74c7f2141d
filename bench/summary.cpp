/*
 * Collects the repetitions of each benchmark by name and prints them as Markdown tables. Add fills
 * the map, and the print methods only read it, so samples must be added before printing. Ratio and
 * linear rows find their samples by exact name, and a row that lacks one is left out silently.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace varnelo::bench {
namespace {

// Takes a copy because sorting reorders it. `v` must not be empty; Add stores a sample with each
// new name, which ensures that.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// A duration with a unit that keeps three to four significant digits.
std::string Duration(double seconds) {
    // The unit is chosen before rounding, so 0.9999999 s prints as 1000.00 ms.
    char text[32];
    if (seconds >= 1) std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else if (seconds >= 1e-6) std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    else std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    return text;
}

} // namespace

void Summary::Add(const std::string &name, double seconds, double bytes) {
    Samples &s = samples_[name];
    s.seconds.push_back(seconds);
    // The times pile up, but the byte count of the latest repetition replaces the earlier one.
    s.bytes = bytes;
}

const Summary::Samples *Summary::Find(const std::string &name) const {
    const auto found = samples_.find(name);
    return found == samples_.end() || found->second.seconds.empty() ? nullptr : &found->second;
}

void Summary::PrintTimes(std::ostream &out) const {
    out << "\n| benchmark | repetitions | median | best | median MB/s |\n|---|---|---|---|---|\n";
    for (const auto &[name, s] : samples_) {
        const double median = Median(s.seconds);
        char rate[32] = "";
        // MB means 10^6 bytes: 268435456 bytes in 0.1 s print as 2684. Without bytes the cell
        // stays empty.
        if (s.bytes > 0) std::snprintf(rate, sizeof rate, "%.0f", s.bytes / median / 1e6);
        out << "| " << name << " | " << s.seconds.size() << " | " << Duration(median) << " | "
            << Duration(Best(s.seconds)) << " | " << rate << " |\n";
    }
}

void Summary::PrintRatios(std::ostream &out, const std::vector<Ratio> &ratios,
                          const std::vector<Linear> &linears) const {
    out << "\n| figure | median | best | target |\n|---|---|---|---|\n";
    for (const Ratio &r : ratios) {
        const Samples *subject = Find(r.subject);
        const Samples *anchor = Find(r.anchor);
        if (subject == nullptr || anchor == nullptr) continue;
        // Anchor over subject: 12 ms against 10 ms gives 1.20x.
        const double median = Median(anchor->seconds) / Median(subject->seconds);
        const double best = Best(anchor->seconds) / Best(subject->seconds);
        char text[96];
        std::snprintf(text, sizeof text, "%.2fx | %.2fx | ", median, best);
        out << "| " << r.label << " | " << text;
        if (r.target > 0) {
            // The unrounded median decides, so 0.9499 against 0.95 shows as 0.95x and still reads
            // MISSED.
            std::snprintf(text, sizeof text, "%.2fx%s", r.target, median >= r.target ? "" : " MISSED");
            out << text;
        }
        out << " |\n";
    }

    bool header = false;
    for (const Linear &l : linears) {
        const Samples *small = Find(l.name + "/" + std::to_string(l.small));
        const Samples *middle = Find(l.name + "/" + std::to_string(l.middle));
        const Samples *large = Find(l.name + "/" + std::to_string(l.large));
        if (small == nullptr || middle == nullptr || large == nullptr) continue;
        if (!header) {
            out << "\n| operation (median) | " << l.small << " record(s) | " << l.middle << " | " << l.large
                << " | per record |\n|---|---|---|---|---|\n";
            header = true;
        }
        const double ts = Median(small->seconds), tm = Median(middle->seconds), tl = Median(large->seconds);
        // The difference cancels the fixed cost: 0.05 ms for 1 record and 20.05 ms for 100000 give
        // 20 ms / 99999, about 200 ns each. `large` must exceed `small`, as the subtraction is
        // unsigned.
        out << "| " << l.label << " | " << Duration(ts) << " | " << Duration(tm) << " | " << Duration(tl) << " | "
            << Duration((tl - ts) / (l.large - l.small)) << " |\n";
    }
}

} // namespace varnelo::bench
