// Each CASE_* below must fail to compile: the binding rules are checked by the compiler.
// Built by CTest with -fsyntax-only and one CASE_ macro defined; CASE_NONE must compile.
#include <map>
#include <string>

#include "htmltemplate/value.hpp"

struct Record {
  std::string Name;
  std::map<int, int> Table;
  int Count(int) const { return 0; }
};
struct Unbound {};

namespace tallywise::htmltemplate {
template <>
struct Binding<Record> {
  static constexpr auto members = std::tuple{
      Bind("Name", &Record::Name),
#if defined(CASE_UNSUPPORTED_RESULT)
      Bind("Table", &Record::Table),
#elif defined(CASE_OPERATION_WITH_ARGUMENT)
      Bind("Count", &Record::Count),
#elif defined(CASE_DUPLICATE_NAME)
      Bind("Name", &Record::Name),
#endif
  };
};
}  // namespace tallywise::htmltemplate

using tallywise::htmltemplate::Value;

void Use(Value&);

void Check() {
  static const Record record{};
  Value v = Value::Of(record);
  tallywise::htmltemplate::detail::Keeper keep;
  Value out;
  (void)v.Lookup("Name", out, keep);
#if defined(CASE_UNBOUND_TYPE)
  static const Unbound unbound{};
  v = Value::Of(unbound);
#elif defined(CASE_TEMPORARY)
  v = Value::Of(std::string("gone at the end of the statement"));
#endif
  Use(v);
}
