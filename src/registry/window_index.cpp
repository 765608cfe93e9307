#include "registry/window_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <ranges>
#include <tuple>

#include "core/saturate.hpp"

namespace ivra::registry {

// A capture can hold a million lines in any time order, so the questions
// are answered together, each in logarithmic time: the fresh values of a
// key are cut into blocks of time exactly one window long, so that a window
// is a suffix of one block and a prefix of the next (or a prefix or suffix
// of one), and each block is swept once in time order for its prefixes and
// once against it for its suffixes, adding values to a tree over the
// block's distinct values.

namespace {

constexpr std::size_t kNoSample = std::numeric_limits<std::size_t>::max();

// `a` counts as nearer than `b`: strictly closer, else from the earlier
// sample. (A NaN value makes every distance NaN, so the earliest wins.)
bool nearer(const Nearest& a, const Nearest& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.sample < b.sample;
}

// The earliest sample holding each value rank, over a set of values that
// only grows: a segment tree over the ranks of one block's distinct values.
class EarliestByRank {
 public:
  explicit EarliestByRank(std::size_t ranks)
      : leaves_(std::bit_ceil(std::max<std::size_t>(ranks, 1))), earliest_(2 * leaves_, kNoSample) {}

  void add(std::size_t rank, std::size_t sample) {
    // An ancestor holds the smallest of its leaves: stop where it is already smaller.
    for (std::size_t node = leaves_ + rank; node > 0 && sample < earliest_[node]; node /= 2) earliest_[node] = sample;
  }

  // The earliest sample added at a rank in [first, last); kNoSample for none.
  std::size_t earliest(std::size_t first, std::size_t last) const {
    std::size_t best = kNoSample;
    for (first += leaves_, last += leaves_; first < last; first /= 2, last /= 2) {
      if (first % 2 == 1) best = std::min(best, earliest_[first++]);
      if (last % 2 == 1) best = std::min(best, earliest_[--last]);
    }
    return best;
  }

  // The highest rank below `end` that has a sample, if any.
  std::optional<std::size_t> highest_below(std::size_t end) const { return highest(1, 0, leaves_, end); }

  // The lowest rank from `begin` on that has a sample, if any.
  std::optional<std::size_t> lowest_from(std::size_t begin) const { return lowest(1, 0, leaves_, begin); }

 private:
  // Each descends one path of nodes cut by the bound and, beside it, at
  // most one whole node that has a sample: logarithmic.
  std::optional<std::size_t> highest(std::size_t node, std::size_t lo, std::size_t hi, std::size_t end) const {
    if (lo >= end || earliest_[node] == kNoSample) return std::nullopt;
    if (hi - lo == 1) return lo;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto found = highest(2 * node + 1, mid, hi, end)) return found;
    return highest(2 * node, lo, mid, end);
  }

  std::optional<std::size_t> lowest(std::size_t node, std::size_t lo, std::size_t hi, std::size_t begin) const {
    if (hi <= begin || earliest_[node] == kNoSample) return std::nullopt;
    if (hi - lo == 1) return lo;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto found = lowest(2 * node, lo, mid, begin)) return found;
    return lowest(2 * node + 1, mid, hi, begin);
  }

  std::size_t leaves_;
  std::vector<std::size_t> earliest_;  // node 1 is the root, leaf of rank r at leaves_ + r
};

// The nearest of the values added to `tree` (ranks into `values`, sorted
// and distinct) to `value`, the earliest sample among equally near ones.
std::optional<Nearest> nearest_added(const EarliestByRank& tree, const std::vector<double>& values, double value) {
  const auto distance = [value](double candidate) { return std::fabs(candidate - value); };
  // Distance falls towards `value` and grows away from it on either side,
  // so the nearest is the highest value not above it or the lowest above.
  const auto split = static_cast<std::size_t>(std::ranges::upper_bound(values, value) - values.begin());
  const std::optional<std::size_t> below = tree.highest_below(split);
  const std::optional<std::size_t> above = tree.lowest_from(split);
  if (!below && !above) return std::nullopt;
  double nearest = distance(values[below ? *below : *above]);
  if (below && above) nearest = std::min(nearest, distance(values[*above]));
  // Rounding can make different values equally near: they lie in one run of
  // ranks around `split`, and the earliest sample among them is the answer.
  const auto first = static_cast<std::size_t>(
      std::ranges::partition_point(values, [&](double v) { return v < value && distance(v) > nearest; }) -
      values.begin());
  const auto last = static_cast<std::size_t>(
      std::ranges::partition_point(values, [&](double v) { return !(v > value && distance(v) > nearest); }) -
      values.begin());
  return Nearest{nearest, tree.earliest(first, last)};
}

// One fresh value of a key.
struct Point {
  std::uint64_t t;
  double value;
  std::size_t sample;
};

// The part of a window that lies in one block: its points up to `bound`
// (a prefix) or from `bound` on (a suffix).
struct WindowPart {
  std::uint64_t block;
  bool prefix;
  std::uint64_t bound;
  std::size_t query;
};

// Adds the parts of the window around `t`, in blocks `block_length` ms
// long (the whole ms of one window).
void add_parts(std::uint64_t t, Window window, std::uint64_t block_length, std::size_t query,
               std::vector<WindowPart>& parts) {
  const std::uint64_t lo = core::elapsed(window.before, t);
  const std::uint64_t hi = core::saturating_add(t, window.after);
  const std::uint64_t first = lo / block_length;
  const std::uint64_t last = hi / block_length;
  if (first != last) {
    parts.push_back({first, false, lo, query});
    parts.push_back({last, true, hi, query});
  } else if (lo % block_length == 0) {
    parts.push_back({first, true, hi, query});  // the whole block, or cut short by the start of time
  } else {
    parts.push_back({first, false, lo, query});  // cut short by the end of time
  }
}

// Answers the parts of one block (prefixes before suffixes, each by bound)
// from the block's points (in time order), into `answers`.
void answer_block(std::span<const Point> points, std::span<const WindowPart> parts,
                  std::span<const WindowQuery> queries, std::vector<std::optional<Nearest>>& answers) {
  std::vector<double> values;
  values.reserve(points.size());
  for (const Point& p : points) values.push_back(p.value);
  std::ranges::sort(values);
  values.erase(std::ranges::unique(values).begin(), values.end());
  const auto rank = [&values](double value) {
    return static_cast<std::size_t>(std::ranges::lower_bound(values, value) - values.begin());
  };
  const auto answer = [&](const EarliestByRank& tree, const WindowPart& part) {
    const std::optional<Nearest> found = nearest_added(tree, values, queries[part.query].value);
    std::optional<Nearest>& best = answers[part.query];
    if (found && (!best || nearer(*found, *best))) best = found;
  };
  const auto suffixes = std::ranges::find_if(parts, [](const WindowPart& part) { return !part.prefix; });

  EarliestByRank prefix_tree(values.size());
  std::size_t next = 0;
  for (const WindowPart& part : std::ranges::subrange(parts.begin(), suffixes)) {
    for (; next < points.size() && points[next].t <= part.bound; ++next) {
      prefix_tree.add(rank(points[next].value), points[next].sample);
    }
    answer(prefix_tree, part);
  }

  EarliestByRank suffix_tree(values.size());
  std::size_t end = points.size();
  for (const WindowPart& part : std::ranges::subrange(suffixes, parts.end()) | std::views::reverse) {
    for (; end > 0 && points[end - 1].t >= part.bound; --end) {
      suffix_tree.add(rank(points[end - 1].value), points[end - 1].sample);
    }
    answer(suffix_tree, part);
  }
}

}  // namespace

std::vector<std::optional<Nearest>> nearest_in_windows(const std::vector<DecodedSample>& samples,
                                                       std::span<const WindowQuery> queries, Window window) {
  const std::uint64_t block_length = window.before + window.after + 1;  // the whole ms of one window
  struct Key {
    std::vector<Point> points;
    std::vector<WindowPart> parts;
  };
  std::map<std::string_view, Key, std::less<>> keys;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    add_parts(queries[q].t, window, block_length, q, keys[queries[q].key].parts);
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const DecodedSample& s = samples[i];
    if (s.stale) continue;
    for (const auto& [key, value] : s.values) {
      // The engine sends finite numbers only; a NaN could not be ordered.
      if (std::isnan(value)) continue;
      if (const auto found = keys.find(key); found != keys.end()) found->second.points.push_back({s.t, value, i});
    }
  }

  std::vector<std::optional<Nearest>> answers(queries.size());
  for (auto& [key, work] : keys) {
    // A capture recorded in order gives its points in order: spare the sort.
    if (!std::ranges::is_sorted(work.points, {}, &Point::t)) std::ranges::sort(work.points, {}, &Point::t);
    std::ranges::sort(work.parts, {}, [](const WindowPart& p) { return std::tuple(p.block, !p.prefix, p.bound); });
    const std::span<const Point> points = work.points;
    for (auto parts = std::span<const WindowPart>(work.parts); !parts.empty();) {
      const std::uint64_t block = parts.front().block;
      const auto block_end = std::ranges::find_if(parts, [block](const WindowPart& p) { return p.block != block; });
      const auto block_of = [block_length](const Point& p) { return p.t / block_length; };
      const auto [first, last] = std::ranges::equal_range(points, block, {}, block_of);
      answer_block(std::span<const Point>(first, last), std::span<const WindowPart>(parts.begin(), block_end), queries,
                   answers);
      parts = std::span<const WindowPart>(block_end, parts.end());
    }
  }
  return answers;
}

}  // namespace ivra::registry
