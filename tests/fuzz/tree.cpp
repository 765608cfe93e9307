// Any bytes as one JSON text and as one YAML text, read into generic values:
// the two tree readers, the generic-value check of the record reader (keys
// given twice, cuts), the core-schema typing of every scalar and the
// messages of every refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/record.hpp"
#include "text/tree.hpp"

namespace {

using namespace ivra::text;

// Types every distinct node once (aliases share nodes, so a walk by path
// could be exponential); the depth is bounded by the readers.
void type_all(const NodePtr& root) {
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> todo{root.get()};
  while (!todo.empty()) {
    const Node* node = todo.back();
    todo.pop_back();
    if (node == nullptr || !seen.insert(node).second) continue;
    (void)core_value(*node);
    (void)has_custom_tag(*node);
    for (const NodePtr& item : node->items) todo.push_back(item.get());
    for (const Entry& entry : node->entries) {
      todo.push_back(entry.key.get());
      todo.push_back(entry.value.get());
    }
  }
}

void read_as(auto value) {
  if (value) {
    type_all(value->node);
    (void)read_yaml_value<AnyMapping>(value->node);
  } else {
    (void)value.error().text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_as(read_json<AnyValue>(text));
  read_as(read_yaml<AnyValue>(text));
  return 0;
}
