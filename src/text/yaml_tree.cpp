#include "text/yaml_tree.hpp"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace ivra::text {
namespace {

constexpr std::string_view more_than_one_document =
    "deserializing from YAML containing more than one document is not supported";

Position place(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1, mark.index}; }

// Messages carry their place unless it is the very start of the text.
std::optional<Position> shown(Position position) {
  if (position.offset == 0) return std::nullopt;
  return position;
}

// The place of the byte at `offset` of a text that is valid UTF-8 before it
// (libyaml gives only a byte offset for undecodable input).
Position byte_place(std::string_view text, std::size_t offset) {
  Position p;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    ++p.offset;
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::folded;
    default: return ScalarStyle::plain;
  }
}

std::string text_of(const yaml_char_t* chars) {
  return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    // libyaml wants a non-null input even when it is empty.
    const char* data = text.data() ? text.data() : "";
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or false with `error()` describing libyaml's problem.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  ReadError error() const {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string message = parser_.problem ? parser_.problem : "unknown YAML error";
    Position at;
    if (parser_.error == YAML_READER_ERROR) {
      at = byte_place(text_, parser_.problem_offset);
    } else {
      at = place(parser_.problem_mark);
      if (parser_.context) {
        message += " (";
        message += parser_.context;
        const Position context = place(parser_.context_mark);
        if (context.offset != 0) {
          message += " at line " + std::to_string(context.line) + " column " + std::to_string(context.column);
        }
        message += ")";
      }
    }
    return ReadError{"", std::move(message), shown(at), true};
  }

 private:
  std::string_view text_;
  yaml_parser_t parser_;
};

class Event {
 public:
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t& get() { return event_; }
  void clear() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  void filled() { filled_ = true; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

class Builder {
 public:
  // Takes one event of the first document; false once the document is
  // complete or reading stopped.
  bool take(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        if (!count_node(event)) return false;
        auto node = make(NodeKind::scalar, event.start_mark, event.end_mark);
        const auto& scalar = event.data.scalar;
        node->text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        node->style = style_of(scalar.style);
        node->tag = text_of(scalar.tag);
        if (stack_.empty() && node->text.empty() && node->style == ScalarStyle::plain && node->tag.empty()) {
          // An empty document ("---" alone) has no place in the text, like a
          // text without any document.
          node->position = node->end = Position{};
        }
        const std::size_t bytes = node->text.size();
        if (scalar.anchor) anchors_[text_of(scalar.anchor)] = Anchor{node, 1, bytes, 0, false};
        attach(std::move(node), 1, bytes, 0);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(NodeKind::sequence, event, event.data.sequence_start.anchor, event.data.sequence_start.tag);
      case YAML_MAPPING_START_EVENT:
        return open(NodeKind::mapping, event, event.data.mapping_start.anchor, event.data.mapping_start.tag);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        frame.node->end = place(event.end_mark);
        if (!frame.anchor.empty()) {
          Anchor& anchor = anchors_[frame.anchor];
          if (anchor.node == frame.node) anchor = Anchor{frame.node, frame.size, frame.bytes, frame.height, false};
        }
        add_to_parent(frame.size, frame.bytes, frame.height);
        return true;
      }
      case YAML_ALIAS_EVENT: return alias(event);
      case YAML_DOCUMENT_END_EVENT: return false;
      default: return true;
    }
  }

  // Reading stops here: every open container is cut.
  void stop(ReadError error) {
    for (Frame& frame : stack_) frame.node->cut = true;
    cut_ = std::move(error);
  }

  void stop(std::string message, const yaml_mark_t& mark) {
    stop(ReadError{"", std::move(message), shown(place(mark)), true});
  }

  bool stopped() const { return cut_.has_value(); }
  NodePtr root() const { return root_; }
  std::optional<ReadError> cut() const { return cut_; }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    NodePtr key;             // the key waiting for its value (mappings)
    std::string anchor;
    std::size_t size = 1;    // nodes in it, counting what aliases reach
    std::size_t bytes = 0;   // scalar text in it, counting what aliases reach
    std::size_t height = 1;  // containers on the longest way down, itself included
  };
  struct Anchor {
    NodePtr node;
    std::size_t size = 1;
    std::size_t bytes = 0;
    std::size_t height = 0;
    bool open = false;  // the anchored container is still being read
  };

  static std::shared_ptr<Node> make(NodeKind kind, const yaml_mark_t& start, const yaml_mark_t& end) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->position = place(start);
    node->end = place(end);
    return node;
  }

  void add_to_parent(std::size_t size, std::size_t bytes, std::size_t height) {
    if (stack_.empty()) return;
    stack_.back().size += size;
    stack_.back().bytes += bytes;
    stack_.back().height = std::max(stack_.back().height, height + 1);
  }

  void attach(NodePtr node, std::size_t size, std::size_t bytes, std::size_t height) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node->kind == NodeKind::sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node->entries.push_back({std::move(top.key), std::move(node)});
      top.key = nullptr;
    }
    // Containers are counted when they end.
    if (size != 0) add_to_parent(size, bytes, height);
  }

  bool open(NodeKind kind, const yaml_event_t& event, const yaml_char_t* anchor, const yaml_char_t* tag) {
    if (stack_.size() >= max_depth) {
      stop("recursion limit exceeded", event.start_mark);
      return false;
    }
    if (!count_node(event)) return false;
    auto node = make(kind, event.start_mark, event.end_mark);
    node->tag = text_of(tag);
    attach(node, 0, 0, 0);
    Frame frame{node, nullptr, text_of(anchor)};
    if (!frame.anchor.empty()) anchors_[frame.anchor] = Anchor{node, 1, 0, 1, true};
    stack_.push_back(std::move(frame));
    return true;
  }

  // One more value read from the text; false once there are too many.
  bool count_node(const yaml_event_t& event) {
    if (++nodes_ <= max_nodes) return true;
    stop("too many values", event.start_mark);
    return false;
  }

  bool alias(const yaml_event_t& event) {
    const auto found = anchors_.find(text_of(event.data.alias.anchor));
    if (found == anchors_.end()) {
      stop("unknown anchor", event.start_mark);
      return false;
    }
    const Anchor& anchor = found->second;
    // An alias inside its own anchored node would nest without end.
    if (anchor.open || stack_.size() + anchor.height > max_depth) {
      stop("recursion limit exceeded", event.start_mark);
      return false;
    }
    // Readers copy what an alias reaches each time it is used, so the text
    // under aliases is bounded as well as their nodes.
    alias_nodes_ += anchor.size;
    alias_bytes_ += anchor.bytes;
    if (alias_nodes_ > max_alias_nodes || alias_bytes_ > max_alias_bytes) {
      stop("repetition limit exceeded", event.start_mark);
      return false;
    }
    attach(anchor.node, anchor.size, anchor.bytes, anchor.height);
    return true;
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
  std::size_t nodes_ = 0;
  NodePtr root_;
  std::optional<ReadError> cut_;
};

}  // namespace

Document parse_yaml(std::string_view text) {
  Document document;
  document.side = Side::yaml;
  Parser parser(text);
  Builder builder;
  bool in_document = false;
  bool document_done = false;
  while (!document_done && !builder.stopped()) {
    Event event;
    if (!parser.next(event.get())) {
      builder.stop(parser.error());
      break;
    }
    event.filled();
    const yaml_event_t& e = event.get();
    if (!in_document) {
      if (e.type == YAML_DOCUMENT_START_EVENT) in_document = true;
      if (e.type == YAML_STREAM_END_EVENT) {
        // No document at all: one empty document.
        auto empty = std::make_shared<Node>();
        empty->kind = NodeKind::scalar;
        document.root = std::move(empty);
        return document;
      }
      continue;
    }
    document_done = !builder.take(e);
  }
  document.root = builder.root();
  document.cut = builder.cut();
  if (document.cut) return document;
  Event event;
  if (!parser.next(event.get())) {
    document.rest = parser.error();
  } else {
    event.filled();
    if (event.get().type == YAML_DOCUMENT_START_EVENT) {
      document.rest = ReadError{"", std::string(more_than_one_document), std::nullopt, false};
    }
  }
  return document;
}

}  // namespace ivra::text
