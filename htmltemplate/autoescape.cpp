/*
 * Carries an escape context through a template's nodes in source order, each node starting from
 * what the one before it left. Text advances the context, an action reads it to pick its escaper,
 * and a range body is walked recursively on a copy. The results are stored in the tree's own
 * nodes.
 */
#include "htmltemplate/autoescape.hpp"

#include <fmt/format.h>

#include "htmltemplate/escapestate.hpp"

namespace tallywise::htmltemplate::detail {
namespace {

class Pass {
 public:
  explicit Pass(Tree& tree) : tree_(tree) {}

  Status Template(detail::Template& t) {
    auto end = Nodes(t, t.body, EscapeState{});
    if (!end) return Fail(end.error());
    if (end->state != EscapeState::State::kText) {
      return Error(t, t.line,
                   fmt::format("template \"{}\" ends inside {}", t.name, Describe(*end)));
    }
    return {};
  }

 private:
  std::unexpected<tallywise::Error> Error(const detail::Template& t, int line,
                                          std::string_view message) const {
    return Fail(fmt::format("template: {}:{}: {}", t.file, line, message));
  }

  Result<EscapeState> Nodes(const detail::Template& t, std::vector<Node>& nodes, EscapeState c) {
    for (Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          c = Advance(std::move(c), node.text);
          break;
        case Node::Kind::kAction: {
          auto escaper = EscaperFor(c);
          if (!escaper) {
            // Doubled braces are fmt's escape for one, so the source .Name prints as {{.Name}}.
            return Error(t, node.line,
                         fmt::format("{{{{{}}}}}: {}", node.pipeline.source,
                                     escaper.error().message));
          }
          // The context stays as it was: following text is read as if the action had printed
          // nothing.
          node.escaper = *escaper;
          break;
        }
        case Node::Kind::kRange: {
          auto end = Nodes(t, node.body, c);
          if (!end) return end;
          // A body may run zero or many times; only equal contexts make c right for the next pass
          // and for what follows the loop.
          if (*end != c) {
            return Error(t, node.line,
                         fmt::format("{{{{range}}}} starts in {} but its body ends in {}",
                                     Describe(c), Describe(*end)));
          }
          break;
        }
        case Node::Kind::kTemplate: {
          // The callee is checked once, from text to text, so one escaper per action serves every
          // caller and c still holds after the call. Not descending here also lets templates call
          // themselves.
          if (c.state != EscapeState::State::kText) {
            return Error(t, node.line,
                         fmt::format("{{{{template \"{}\"}}}} in {}; only HTML text may "
                                     "include a template",
                                     node.text, Describe(c)));
          }
          auto found = tree_.templates.find(node.text);
          if (found == tree_.templates.end()) {
            return Error(t, node.line, fmt::format("no such template \"{}\"", node.text));
          }
          // A borrowed pointer: the map entry keeps ownership and must outlive the node's use of
          // it.
          node.callee = found->second.get();
          break;
        }
      }
    }
    return c;
  }

  Tree& tree_;
};

}  // namespace

Status Escape(Tree& tree) {
  Pass pass(tree);
  for (detail::Template* t : tree.order) {
    // The first failure ends the pass, leaving later templates in the order without escapers.
    if (Status s = pass.Template(*t); !s) return s;
  }
  return {};
}

}  // namespace tallywise::htmltemplate::detail
