#pragma once
// Contenders measured round by round: every round runs each contender once, the order rotated
// from round to round, so that whatever else loads the machine meanwhile falls on all of them
// alike. Reported are medians over the rounds, and each contender's ratio to a reference as the
// median of the per-round ratios (a pair measured side by side, not two separate runs).

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::bench {

struct Sample {
  double rate = 0;                // units per second in this round
  std::vector<double> latencies;  // per operation, microseconds (may be empty)
  std::vector<double> extra;      // further figures of the round, medians reported
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100 * static_cast<double>(values.size() - 1));
  return values[index];
}

class Rounds {
 public:
  using Run = std::function<std::optional<Sample>()>;

  void add(std::string name, Run run) { contenders_.push_back({std::move(name), std::move(run), {}}); }

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const std::size_t n = contenders_.size();
      for (std::size_t k = 0; k < n; ++k) {
        Contender& c = contenders_[(static_cast<std::size_t>(round) + k) % n];
        auto sample = c.run();
        c.rounds.push_back(sample ? std::optional<Sample>(std::move(*sample)) : std::nullopt);
      }
    }
  }

  // Median rate over the rounds in which the contender ran.
  double rate(const std::string& name) const {
    std::vector<double> rates;
    for (const auto& s : find(name).rounds)
      if (s) rates.push_back(s->rate);
    return median(rates);
  }

  // Median over the rounds of rate(name) / rate(reference) within the same round.
  double ratio(const std::string& name, const std::string& reference) const {
    const auto& a = find(name).rounds;
    const auto& b = find(reference).rounds;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] && b[i] && b[i]->rate > 0) ratios.push_back(a[i]->rate / b[i]->rate);
    return median(ratios);
  }

  double latency(const std::string& name, double p) const {
    std::vector<double> all;
    for (const auto& s : find(name).rounds)
      if (s) all.insert(all.end(), s->latencies.begin(), s->latencies.end());
    return percentile(all, p);
  }

  double extra(const std::string& name, std::size_t index) const {
    std::vector<double> values;
    for (const auto& s : find(name).rounds)
      if (s && index < s->extra.size()) values.push_back(s->extra[index]);
    return median(values);
  }

  int failed(const std::string& name) const {
    int n = 0;
    for (const auto& s : find(name).rounds) n += s ? 0 : 1;
    return n;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : contenders_) out.push_back(c.name);
    return out;
  }

 private:
  struct Contender {
    std::string name;
    Run run;
    std::vector<std::optional<Sample>> rounds;
  };
  const Contender& find(const std::string& name) const {
    return *std::find_if(contenders_.begin(), contenders_.end(),
                         [&](const Contender& c) { return c.name == name; });
  }
  std::vector<Contender> contenders_;
};

}  // namespace tarnwick::bench
