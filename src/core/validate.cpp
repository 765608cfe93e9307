// Bundle validation: the rules the engine relies on, checked once when an
// engine is made, so that no other operation has to check them again.
#include <array>
#include <set>

#include "core/engine.hpp"
#include "core/uuid.hpp"

namespace ivra::core {
namespace {

// The error texts below repeat these limits in words (32 parts, 16 frames of 64 bytes, 200, 60 s),
// so a changed constant needs its message changed too.
constexpr std::size_t max_parts = 32;
constexpr std::size_t max_frames = 16;
constexpr std::size_t max_frame_bytes = 64;
constexpr std::uint64_t min_poll_ms = 200;
constexpr std::uint64_t max_stop_ms = 60000;

// Characteristics that control a machine (fitness machine, cycling power,
// speed and cadence, and three vendors' own); Ivra only reads.
constexpr std::array<std::string_view, 6> control_points{
    "2ad9", "2a66", "2a55", "a026e005-0a7d-4ab3-97fa-f1500f9feb8b", "6e40fec3-b5a3-f393-e0a9-e50e24dcca9e",
    "347b0012-7635-408b-8918-8ff3949ce592"};

// Both limits are inclusive. They are the ones past which compile_steps throws std::logic_error,
// so an expression let through here is not refused for its size later.
bool small_enough(const Expr& e) {
  const ExprSize s = e.size();
  return s.depth <= max_expr_depth && s.nodes <= max_expr_nodes;
}

// For expressions that have to work without a resolved layout and without a rate. `highest_part`
// is empty when no part is read, so even a reference to part 0 fails.
bool fixed_positions_only(const Expr& e) {
  const ExprUses u = e.uses();
  return !u.highest_part && !u.rate;
}

// Reads only parts below `part_count`, and the rate only when `rate_allowed`.
bool reads_what_exists(const Expr& e, std::uint64_t part_count, bool rate_allowed) {
  // The highest index speaks for all the others: with 3 parts, a highest of 2 passes and 3 fails.
  // With no layout the count is 0, so any part reference fails.
  const ExprUses u = e.uses();
  return (!u.highest_part || *u.highest_part < part_count) && (rate_allowed || !u.rate);
}

// Holds references only, so the bundle and the table must outlive it; from_bundle makes one for
// each table and drops it after run().
struct TableCheck {
  const Bundle& bundle;
  const Table& table;

  // The text a check returns as its result: a filled optional is the first problem found, an empty
  // one means there was none.
  std::string fail(std::string_view what) const { return "table " + table.id + ": " + std::string(what); }

  std::size_t part_count() const { return table.layout ? table.layout->parts.size() : 0; }

  // The repeating part's index, when the layout's last part repeats.
  std::optional<std::uint64_t> repeating_part() const {
    // The test for an empty list has to come before back(), which is undefined on an empty vector.
    if (!table.layout || table.layout->parts.empty() || !table.layout->parts.back().repeat) return std::nullopt;
    return table.layout->parts.size() - 1;
  }

  // Checks the `start` or `poll` writes. `which` does two jobs: it names the block in messages,
  // and the exact text "poll" turns on the interval rule.
  std::optional<std::string> writes(const Writes& w, std::string_view which) const {
    const std::string name(which);
    if (table.reader != "notify") return fail(name + " goes with reader: notify");
    // Both sides are normalised, so no spelling slips past the list:
    // 00002AD9-0000-1000-8000-00805F9B34FB loses its hyphens, goes to lower case and, being on the
    // base UUID, shrinks to 2ad9, which equals the first entry.
    const std::string characteristic = normalize_uuid(w.characteristic);
    for (std::string_view point : control_points) {
      if (normalize_uuid(point) == characteristic) {
        return fail(name + " writes to a control point (" + characteristic + "): that is control, which Ivra does not do");
      }
    }
    bool frames_ok = !w.frames.empty() && w.frames.size() <= max_frames;
    for (const Bytes& frame : w.frames) frames_ok = frames_ok && !frame.empty() && frame.size() <= max_frame_bytes;
    if (!frames_ok) return fail(name + ": 1 to 16 frames of 1 to 64 bytes");
    // Only a poll's interval is tested, and 200 itself passes; `every_ms` of a start is not looked
    // at.
    if (which == "poll" && w.every_ms < min_poll_ms) return fail("poll every_ms must be at least 200");
    return std::nullopt;
  }

  // Gives the first problem found, or none. The order matters: later steps rely on earlier ones,
  // such as the field lookup at the end, which dereferences its result because unknown keys have
  // already been refused.
  std::optional<std::string> run() const {
    if (table.reader != "notify" && table.reader != "broadcast") {
      return fail("reader '" + table.reader + "' is not in this core");
    }
    const bool notify = table.reader == "notify";
    if (notify && !table.notify) return fail("a notify table says which characteristic it reads");
    if (table.match.empty()) return fail("no match rule");
    for (const MatchRule& rule : table.match) {
      if (notify && !rule.name_prefix && !rule.manufacturer_id && !rule.service) {
        return fail("a match rule needs a name, a company id or an advertised service");
      }
      // Stricter than the notify rule above: a broadcast table's rule that gives only a service
      // fails here.
      if (!notify && !rule.name_prefix && !rule.manufacturer_id) {
        return fail("a match rule without a company id must name the device");
      }
    }

    // A part's `present_when` and a rate's `count` and `time` are not covered by this flag; they
    // get the same size test further down, beside their other rules.
    bool sizes_ok = (!table.only_when || small_enough(*table.only_when)) &&
                    (!table.instance || small_enough(table.instance->value));
    for (const MatchRule& rule : table.match) sizes_ok = sizes_ok && (!rule.when || small_enough(*rule.when));
    for (const TableField& rule : table.fields) {
      sizes_ok = sizes_ok && small_enough(rule.value) && (!rule.only_when || small_enough(*rule.only_when));
    }
    if (!sizes_ok) return fail("an expression is too large");

    for (const TableField& rule : table.fields) {
      // The last loop of this method reads the field's type through this same lookup without
      // testing it, so this check must stay ahead of it.
      if (!bundle.field(rule.key)) return fail("unknown field '" + rule.key + "'");
    }
    if (part_count() > max_parts) return fail("a layout has at most 32 parts");
    if (table.start) {
      if (auto problem = writes(*table.start, "start")) return problem;
    }
    if (table.poll) {
      if (auto problem = writes(*table.poll, "poll")) return problem;
    }

    if (table.layout) {
      const auto& parts = table.layout->parts;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first repeating part decides: it is either the last one or an error. After this loop
        // repeating_part(), which looks at the last part alone, cannot miss a repeat.
        if (parts[i].repeat) {
          if (i + 1 != parts.size()) return fail("only the last layout part may repeat");
          break;
        }
      }
    }
    const std::optional<std::uint64_t> repeating = repeating_part();
    if (repeating) {
      for (const TableField& rule : table.fields) {
        // The repeating part is the last, so an expression that reads it has it as its highest
        // part: with 3 parts, a value reading parts 0 and 2 has highest 2 and is caught.
        if (rule.rate && rule.value.uses().highest_part == repeating) {
          return fail("field " + rule.key + ": a rate cannot read a repeating part");
        }
      }
    }
    if (table.layout) {
      for (const Part& part : table.layout->parts) {
        if (part.present_when && !(small_enough(*part.present_when) && fixed_positions_only(*part.present_when))) {
          return fail("layout part " + part.name + ": present_when reads fixed positions only");
        }
      }
    }

    bool fixed = (!table.only_when || fixed_positions_only(*table.only_when)) &&
                 (!table.instance || fixed_positions_only(table.instance->value));
    for (const MatchRule& rule : table.match) fixed = fixed && (!rule.when || fixed_positions_only(*rule.when));
    if (!fixed) return fail("match rules, only_when and instance read fixed positions only");

    const std::uint64_t parts = part_count();
    for (const TableField& rule : table.fields) {
      // `value` and `only_when` may use the rate only when the field defines one.
      const bool has_rate = rule.rate.has_value();
      if (!reads_what_exists(rule.value, parts, has_rate) ||
          (rule.only_when && !reads_what_exists(*rule.only_when, parts, has_rate))) {
        return fail("field " + rule.key + " reads a part that does not exist, or a rate it does not have");
      }
      if (rule.rate) {
        const RateSpec& r = *rule.rate;
        // `count` and `time` are what the rate is made from, so they may not use a rate
        // themselves. The wraps and the time unit must be above 0, while a stop time of exactly
        // 60000 passes.
        const bool right = small_enough(r.count) && reads_what_exists(r.count, parts, false) &&
                           small_enough(r.time) && reads_what_exists(r.time, parts, false) && r.count_wrap > 0 &&
                           r.time_wrap > 0 && r.time_unit > 0 && r.stop_ms <= max_stop_ms;
        if (!right) {
          return fail("field " + rule.key +
                      ": the rate's counter, time, wraps (above 0) or stop time (at most 60 s) are not right");
        }
      }
    }

    for (const TableField& rule : table.fields) {
      // Without a repeating part this is false for each field, so a list field in such a table is
      // refused by the comparison below, which fails in both directions.
      const bool reads_repeating = repeating && rule.value.uses().highest_part == repeating;
      const bool is_list = bundle.field(rule.key)->type == FieldType::list;
      if (reads_repeating != is_list) {
        return fail("field " + rule.key + ": a list field reads the repeating part, and only a list field does");
      }
    }
    return std::nullopt;
  }
};

}  // namespace

// Takes the bundle by value and moves it into the Core only when every table has passed; otherwise
// the caller gets the first problem as text.
std::expected<Core, std::string> Core::from_bundle(Bundle bundle) {
  if (bundle.version != 1) {
    return std::unexpected("bundle version " + std::to_string(bundle.version) +
                           " is not supported (this core reads 1)");
  }
  // Sources keep their table by position and their rate states by rule, so
  // two tables under one id would mix up whose source is whose.
  std::set<std::string_view> ids;
  // `ids` holds views of the tables' own id strings, so the tables must not be moved or changed
  // while this loop runs.
  for (const Table& table : bundle.tables) {
    if (!ids.insert(table.id).second) return std::unexpected("table " + table.id + ": two tables have this id");
    // A source id is the table id, ":" and the rest; with a ":" inside a
    // table id, two tables could make the same source id.
    if (table.id.find(':') != std::string::npos) {
      // For example, table `a:b` with the rest `c` and table `a` with the rest `b:c` would both
      // give `a:b:c`.
      return std::unexpected("table " + table.id + ": a table id cannot hold ':'");
    }
    if (auto problem = TableCheck{bundle, table}.run()) return std::unexpected(std::move(*problem));
  }
  return Core(std::move(bundle));
}

}  // namespace ivra::core
