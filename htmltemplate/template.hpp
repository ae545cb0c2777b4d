// template.hpp: HTML templates with contextual escaping.
//
// A Set holds named templates parsed from "{{ }}" sources; Execute renders one of them with a
// data value straight into a Writer. Escaping is decided at parse time from where each action
// stands (HTML text, quoted attribute, URL attribute); an action in a context the engine cannot
// make safe is a parse error.
//
// Example:
//   auto set = Set::Parse(files);           // Result<Set>
//   set->Execute("dashboard", Value::Of(data), writer);   // throws RenderError on failure
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "htmltemplate/value.hpp"
#include "tallywise.hpp"

namespace tallywise::htmltemplate {

// Where rendered bytes go. The HTTP response writer implements it.
class Writer {
 public:
  virtual ~Writer() = default;
  // Write appends `bytes` to the output. May throw (a closed connection); the engine lets the
  // exception pass.
  virtual void Write(std::string_view bytes) = 0;
};

// Raised by Execute: an unknown template name, or a failure while the template runs.
class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Value (value.hpp): a non-owning reference to the data a template reads: nothing (the
// default), or a record whose type has a Binding. Cheap to copy; the record must outlive the
// rendering.

namespace detail {
struct Tree;
}

struct SourceFile {
  std::string_view name;     // file name, e.g. "login.html"
  std::string_view content;  // template source
};

class Set {
 public:
  // Parse parses every file, in the order given, into one set whose root template has the
  // empty name; each file is also known by its name, and every {{define}} adds a template.
  // Fails with the first parse or escaping error, naming the file and line.
  [[nodiscard]] static Result<Set> Parse(std::span<const SourceFile> files);

  // Execute renders the template `name` with `data` into `out`. Throws RenderError for an
  // unknown name or a failure while running; bytes written before the failure stay written.
  // Thread-safe: a parsed Set is only read.
  void Execute(std::string_view name, const Value& data, Writer& out) const;

 private:
  explicit Set(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const detail::Tree> tree_;
};

}  // namespace tallywise::htmltemplate
