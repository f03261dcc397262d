/*
 * Parses JSON text into a JsonNode tree by feeding nlohmann's SAX events to a builder, which keeps
 * the duplicate keys that its DOM would merge. parse_json repairs the bytes, runs the parser and
 * turns the outcome into the tree or an error text. Each value passes through place, which hangs
 * it under the innermost open container, while open and close push and pop that container on a
 * stack. An event that returns false ends the parse, and own_fault_ tells a refusal by the builder
 * from a syntax error found by nlohmann.
 */
#include "Configuration_Core/JsonTree.h"

#include "Support_Core/Utf8.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace Configuration {
namespace json_tree {
namespace {

using nljson = nlohmann::json;

// Builds a JsonNode tree from nlohmann's SAX events. Pointers on the stack
// stay valid: a container only grows while it is the innermost open one.
class TreeBuilder {
 public:
  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(nljson::number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(nljson::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.unsigned_integer = v;
    return put(std::move(n));
  }
  bool number_float(nljson::number_float_t v, const nljson::string_t& /*raw*/) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.number = v;
    return put(std::move(n));
  }
  bool string(nljson::string_t& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    // nlohmann hands the string over as a mutable reference, so its buffer can be moved instead of
    // copied.
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(nljson::binary_t& /*unused*/) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*size*/) { return open(JsonNode::Kind::Object); }
  bool key(nljson::string_t& k) {
    // Held until the value's event arrives. A nested object uses up its key as it opens, before
    // its first inner key overwrites this field.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // Only the position, id and message are kept for parse_json to word the error; the last token
    // is dropped because it quotes the input.
    position_ = position;
    error_id_ = ex.id;
    what_ = ex.what();
    return false;
  }

  JsonNode take_root() { return std::move(root_); }
  const std::string& own_fault() const { return own_fault_; }
  std::size_t position() const { return position_; }
  int error_id() const { return error_id_; }
  const std::string& what() const { return what_; }

 private:
  bool fail(std::string why) {
    own_fault_ = std::move(why);
    return false;
  }

  // Returns the node's final address in the tree, which open needs for the stack. In [[1],[2]],
  // appending the second inner array may move the first, but close has already popped the first
  // one's pointer.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), std::move(n)});
    pending_key_.clear();
    return &parent->members.back().value;
  }

  bool put(JsonNode&& n) {
    place(std::move(n));
    return true;
  }

  bool open(JsonNode::Kind kind) {
    // Tested before the push, so exactly kMaxJsonDepth containers can be open at once and the next
    // is refused. Scalars add no depth and are not tested.
    if (stack_.size() >= kMaxJsonDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    JsonNode n;
    n.kind = kind;
    // The node is placed first and its address in the tree is pushed; a pointer to the local n
    // would dangle after the return.
    stack_.push_back(place(std::move(n)));
    return true;
  }

  bool close() {
    // The parser sends an end event only for a container it has opened, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::string own_fault_;
  std::size_t position_ = 0;
  int error_id_ = 0;
  std::string what_;
};

// Line and column (both from 1) of the byte at `offset`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// nlohmann's message without its "last read: '...'" tail, which quotes the
// file's own text.
std::string fault_kind(const TreeBuilder& b) {
  // nlohmann's message for this id quotes the number itself, so it is replaced as a whole.
  if (b.error_id() == 406) return "number out of range";
  std::string w = b.what();
  if (auto cut = w.find("; last read"); cut != std::string::npos) w.resize(cut);
  // Also drops nlohmann's prefix with its own position, since parse_json writes the line and
  // column itself.
  if (auto from = w.find("syntax error"); from != std::string::npos) return w.substr(from);
  return "invalid JSON";
}

}  // namespace
}  // namespace json_tree

Support::Result<JsonNode> parse_json(std::string_view raw) {
  // A stray byte that is not UTF-8 (a Latin-1 editor, say) spoils one text
  // value, not the whole file: take it as U+FFFD, as a lenient reader does.
  const std::string repaired = Support::repair_utf8(raw);
  // The parser and line_and_column must see the same repaired text, or the offsets would not
  // agree. A replaced byte becomes three, which can shift later columns on its line.
  const std::string_view text = repaired;
  json_tree::TreeBuilder builder;
  bool ok = json_tree::nljson::sax_parse(text.begin(), text.end(), &builder, json_tree::nljson::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return builder.take_root();
  if (!builder.own_fault().empty()) return Support::Error::failure(builder.own_fault());
  // nlohmann counts the offending character itself; point at it.
  std::size_t at = builder.position() > 0 ? builder.position() - 1 : 0;
  auto [line, column] = json_tree::line_and_column(text, at);
  return Support::Error::failure("line " + std::to_string(line) + ", column " +
                                 std::to_string(column) + ": " + json_tree::fault_kind(builder));
}

const char* json_kind_word(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Boolean: return "flag";
    case JsonNode::Kind::Integer:
    case JsonNode::Kind::Unsigned: return "integer";
    case JsonNode::Kind::Float: return "number";
    case JsonNode::Kind::String: return "text";
    case JsonNode::Kind::Array: return "list";
    case JsonNode::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace Configuration
