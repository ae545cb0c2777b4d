/*
 * Renders a parsed template by walking its nodes and writing to a Writer. Nodes goes through a
 * body in order: an action runs Evaluate and then Print, a range runs Nodes again per item, and a
 * call goes back through Template one level deeper. Fixed text goes out as it is, while values
 * pass through WriteEscaped with the escaper stored in the node, which must have been chosen
 * beforehand. Output is written as it is made, so an error leaves the earlier part already
 * written.
 */
#include "htmltemplate/execute.hpp"

#include <fmt/format.h>

#include "htmltemplate/escapers.hpp"
#include "htmltemplate/limits.hpp"

namespace tallywise::htmltemplate::detail {
namespace {

class Executor {
 public:
  explicit Executor(Writer& out) : out_(out) {}

  void Template(const detail::Template& t, const Value& dot, int depth) {
    // Run starts at depth 0, so 64 nested calls pass and the 65th throws. This also stops a
    // template that calls itself.
    if (depth > kMaxTemplateDepth) {
      throw RenderError(fmt::format("template: {}:{}: executing \"{}\": exceeded maximum "
                                    "template depth ({})",
                                    t.file, t.line, t.name, kMaxTemplateDepth));
    }
    Nodes(t, t.body, dot, depth);
  }

 private:
  [[noreturn]] void Fail(const detail::Template& t, const Node& node,
                         std::string_view message) const {
    throw RenderError(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", t.file,
                                  node.line, t.name, node.pipeline.source, message));
  }

  Value Evaluate(const detail::Template& t, const Node& node, const Value& dot) {
    Value v = dot;
    for (const std::string& field : node.pipeline.fields) {
      Value next;
      // Checked before each lookup, so an absent value in the middle of .A.B throws, while one at
      // the end is returned and prints as nothing.
      if (v.kind() == Value::Kind::kNone) {
        Fail(t, node, fmt::format("nil data; no entry for field {}", field));
      }
      if (!v.Lookup(field, next, keep_)) {
        Fail(t, node, fmt::format("can't evaluate field {} in type {}", field, v.TypeName()));
      }
      v = next;
    }
    return v;
  }

  void Print(const detail::Template& t, const Node& node, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNone:
        return;
      case Value::Kind::kText:
        WriteEscaped(node.escaper, v.Text(), out_);
        return;
      case Value::Kind::kBool:
        WriteEscaped(node.escaper, v.Bool() ? "true" : "false", out_);
        return;
      case Value::Kind::kInteger: {
        const fmt::format_int text(v.Integer());
        WriteEscaped(node.escaper, std::string_view(text.data(), text.size()), out_);
        return;
      }
      case Value::Kind::kNumber: {
        char buffer[64];
        // Numbers need escaping too: 1e+20 holds a "+", which becomes &#43; in HTML.
        const auto end = fmt::format_to_n(buffer, sizeof buffer, "{}", v.Number());
        WriteEscaped(node.escaper, std::string_view(buffer, end.out - buffer), out_);
        return;
      }
      case Value::Kind::kRecord:
      case Value::Kind::kList:
        break;
    }
    Fail(t, node, fmt::format("can't print a value of type {}", v.TypeName()));
  }

  void Nodes(const detail::Template& t, const std::vector<Node>& nodes, const Value& dot,
             int depth) {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          out_.Write(node.text);
          break;
        case Node::Kind::kAction: {
          const std::size_t mark = keep_.Mark();
          Print(t, node, Evaluate(t, node, dot));
          // Released only after Print, which may still read values kept by the lookup. If
          // something throws, this is skipped and keep_ is destroyed with the executor.
          keep_.Release(mark);
          break;
        }
        case Node::Kind::kRange: {
          const std::size_t mark = keep_.Mark();
          const Value list = Evaluate(t, node, dot);  // once, however long the list
          if (list.kind() == Value::Kind::kList) {
            const std::size_t size = list.Size();
            // The list must stay kept until the last item is done, so the release waits for the
            // loop. The depth is unchanged, since it counts calls and not ranges.
            for (std::size_t i = 0; i < size; ++i) Nodes(t, node.body, list.At(i), depth);
          } else if (list.kind() != Value::Kind::kNone) {
            Fail(t, node, fmt::format("range can't iterate over {}", list.TypeName()));
          }
          keep_.Release(mark);
          break;
        }
        case Node::Kind::kTemplate: {
          const std::size_t mark = keep_.Mark();
          const Value arg = node.hasPipeline ? Evaluate(t, node, dot) : Value();
          // The callee must be set before Run; the parser stores just the name.
          Template(*node.callee, arg, depth + 1);
          keep_.Release(mark);
          break;
        }
      }
    }
  }

  Writer& out_;
  Keeper keep_;
};

}  // namespace

void Run(const Template& t, const Value& data, Writer& out) {
  Executor(out).Template(t, data, 0);
}

}  // namespace tallywise::htmltemplate::detail
