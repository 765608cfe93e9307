#include "text/json_tree.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "text/unicode.hpp"

namespace ivra::text {
namespace {

using nlohmann::json;

// The parser reads its input one byte at a time through this iterator, which
// leaves the address of the next unread byte in `*next`: at each SAX call
// the bytes before it are the ones the parser has consumed, and the last of
// them ends the token just read (numbers excepted, see `Builder::token_end`).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** next) : at_(at), next_(next) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *next_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** next_ = nullptr;
};

// Line starts found so far; places are asked for in text order, so the text
// is scanned once.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}

  // The place of the byte at `index` (0-based).
  Position of(std::size_t index) {
    for (; scanned_ <= index && scanned_ < text_.size(); ++scanned_) {
      if (text_[scanned_] == '\n') starts_.push_back(scanned_ + 1);
    }
    const auto start = std::upper_bound(starts_.begin(), starts_.end(), index) - 1;
    return {static_cast<std::size_t>(start - starts_.begin()) + 1, index - *start + 1, index};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_{0};
  std::size_t scanned_ = 0;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text), next_(text.data()), lines_(text) {}

  const char** next() { return &next_; }

  Document finish() {
    Document document;
    document.side = Side::json;
    document.root = std::move(root_);
    document.cut = std::move(cut_);
    return document;
  }

  // ---- the SAX interface
  bool null() { return scalar(NodeKind::null, token_end()); }
  bool boolean(bool value) {
    auto node = make(NodeKind::boolean, token_end());
    node->boolean = value;
    return attach(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    auto node = number(NodeKind::integer);
    node->integer = value < 0 ? Integer{true, 0 - static_cast<std::uint64_t>(value)}
                              : Integer{false, static_cast<std::uint64_t>(value)};
    return attach(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    auto node = number(NodeKind::integer);
    node->integer = Integer{false, value};
    return attach(std::move(node));
  }
  bool number_float(json::number_float_t value, const json::string_t& /*written*/) {
    auto node = number(NodeKind::floating);
    node->floating = value;
    return attach(std::move(node));
  }
  bool string(json::string_t& value) {
    auto node = make(NodeKind::string, token_end());
    node->text = std::move(value);
    return attach(std::move(node));
  }
  bool binary(json::binary_t& /*value*/) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t /*elements*/) { return open(NodeKind::mapping); }
  bool key(json::string_t& value) {
    auto node = make(NodeKind::string, token_end());
    node->text = std::move(value);
    stack_.back().key = std::move(node);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(NodeKind::sequence); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: {what}":
    // keep {what}, the place is written our way.
    std::string_view what = error.what();
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      if (auto column = what.find(", column "); column != std::string_view::npos) {
        if (auto colon = what.find(": ", column); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      }
    }
    const Position place = consumed() == 0 ? Position{1, 0, 0} : lines_.of(consumed() - 1);
    std::string message(what);
    if (ended_at_nul()) {
      if (const auto end = message.find(end_of_input); end != std::string::npos) {
        message.replace(end, end_of_input.size(), unexpected_nul);
      }
    }
    stop(std::move(message), place);
    return false;
  }

  // nlohmann's lexer takes a NUL byte outside a text for the end of the
  // input, so a whole value followed by a NUL reads as complete whatever
  // comes after. JSON allows no raw NUL anywhere: refuse it as the text
  // after the value it is.
  void refuse_nul_after_value() {
    if (cut_ || !ended_at_nul()) return;
    stop("syntax error while parsing value - " + std::string(unexpected_nul) + "; expected end of input",
         lines_.of(consumed() - 1));
  }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    NodePtr key;  // the key waiting for its value (mappings)
  };

  static constexpr std::string_view end_of_input = "unexpected end of input";
  static constexpr std::string_view unexpected_nul = "unexpected '<U+0000>'";

  std::size_t consumed() const { return static_cast<std::size_t>(next_ - text_.data()); }

  // Whether the last byte the parser read is a NUL: the lexer read it as the
  // end of the input (or refused it inside a text).
  bool ended_at_nul() const { return consumed() > 0 && text_[consumed() - 1] == '\0'; }

  // The place of the last byte consumed.
  Position token_end() { return lines_.of(consumed() - 1); }

  std::shared_ptr<Node> make(NodeKind kind, Position place) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->position = place;
    node->end = place;
    return node;
  }

  bool scalar(NodeKind kind, Position place) { return attach(make(kind, place)); }

  // A number ends where its bytes end; the parser has read one byte past it
  // unless it stands at the end of the text.
  std::shared_ptr<Node> number(NodeKind kind) {
    std::size_t end = static_cast<std::size_t>(next_ - text_.data());
    if (!is_number_byte(text_[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_number_byte(text_[begin - 1])) --begin;
    auto node = make(kind, lines_.of(end - 1));
    node->text = std::string(text_.substr(begin, end - begin));
    return node;
  }

  bool attach(std::shared_ptr<Node> node) {
    if (++nodes_ > max_nodes) {
      stop("too many values", node->position);
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Frame& top = stack_.back();
    if (top.node->kind == NodeKind::sequence) {
      top.node->items.push_back(std::move(node));
    } else {
      top.node->entries.push_back({std::move(top.key), std::move(node)});
    }
    return true;
  }

  // Containers join their parent when they open, so that a cut leaves them
  // in the tree with what they had.
  bool open(NodeKind kind) {
    const Position place = token_end();
    if (stack_.size() >= max_depth) {
      stop("recursion limit exceeded", place);
      return false;
    }
    auto node = make(kind, place);
    if (!attach(node)) return false;
    stack_.push_back({std::move(node), nullptr});
    return true;
  }

  bool close() {
    stack_.back().node->end = token_end();
    stack_.pop_back();
    return true;
  }

  void stop(std::string message, Position place) {
    for (Frame& frame : stack_) frame.node->cut = true;
    cut_ = ReadError{"", valid_utf8(message), place, true};
  }

  std::string_view text_;
  const char* next_;
  LineIndex lines_;
  std::vector<Frame> stack_;
  std::size_t nodes_ = 0;
  NodePtr root_;
  std::optional<ReadError> cut_;
};

}  // namespace

Document parse_json(std::string_view text) {
  Builder builder(text);
  const char* begin = text.data();
  const char* end = begin + text.size();
  json::sax_parse(TrackingIterator(begin, builder.next()), TrackingIterator(end, builder.next()), &builder,
                  json::input_format_t::json, true);
  builder.refuse_nul_after_value();
  return builder.finish();
}

}  // namespace ivra::text
