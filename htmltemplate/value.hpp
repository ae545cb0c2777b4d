// value.hpp: the data a template reads, and how records make their fields visible to it.
//
// A Value is a non-owning view of one datum: nothing, a text, a number, a truth value, a record
// or a list. Records are C++ objects whose type has a Binding: a specialisation that lists, by
// name, the members a template may reach. Every entry is checked at compile time; nothing is
// found by reflection, and a member that is not listed cannot be reached.
//
// Example:
//   template <> struct htmltemplate::Binding<Budget> {
//     static constexpr auto members =
//         std::tuple{Bind("ID", &Budget::ID), Bind("Name", &Budget::Name)};
//   };
//   set.Execute("dashboard", Value::Of(budget), writer);   // budget outlives the call
//
// An entry's access is a pointer to a data member, a pointer to a const member function taking
// no arguments, or a capture-less callable taking `const T&` (for reference members). Results
// may be texts (std::string, std::string_view), bool, integers, floating-point numbers, bound
// records (by reference or pointer; a null pointer reads as nothing) and std::vector or
// std::span of any of these. A result returned by value is kept alive by the evaluator for as
// long as the template uses it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallywise::htmltemplate {

// Binding<T> is specialised for each record type that templates read. The specialisation has
// one member, `static constexpr auto members`, a std::tuple of Bind(...) entries.
template <class T>
struct Binding;

// One entry of a Binding: the name templates use and the way to reach the member.
template <class Access>
struct Member {
  std::string_view name;
  Access access;
};

template <class Access>
[[nodiscard]] constexpr Member<Access> Bind(std::string_view name, Access access) {
  return Member<Access>{name, access};
}

template <class T>
concept Bound = requires { Binding<std::remove_cv_t<T>>::members; };

class Value;

namespace detail {

// Keeper owns the results that operations return by value, for the evaluator. Release drops
// everything kept after a Mark. Not thread-safe; one per rendering.
class Keeper {
 public:
  template <class R>
  const R& Keep(R&& value) {
    auto held = std::make_unique<Held<std::remove_cvref_t<R>>>(std::forward<R>(value));
    const auto& kept = held->value;
    held_.push_back(std::move(held));
    return kept;
  }
  [[nodiscard]] std::size_t Mark() const { return held_.size(); }
  void Release(std::size_t mark) {
    while (held_.size() > mark) held_.pop_back();
  }

 private:
  struct HeldBase {
    virtual ~HeldBase() = default;
  };
  template <class R>
  struct Held final : HeldBase {
    template <class U>
    explicit Held(U&& v) : value(std::forward<U>(v)) {}
    R value;
  };
  std::vector<std::unique_ptr<HeldBase>> held_;
};

// The operations of one bound record type or one list type, shared by all its Values.
struct Type {
  std::string_view name;  // for error messages
  // Records: sets `out` to the member `field` of `object`; false when the type has none.
  bool (*lookup)(const void* object, std::string_view field, Value& out, Keeper& keep) = nullptr;
  // Lists.
  std::size_t (*size)(const void* list) = nullptr;
  Value (*at)(const void* list, std::size_t index) = nullptr;
};

template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::true_type {};
template <class E, std::size_t N>
struct IsList<std::span<E, N>> : std::true_type {};

template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view>;

// Viewable: the types a Value can view.
template <class T>
struct Viewable;

template <class T>
concept ViewableType = Viewable<std::remove_cvref_t<T>>::value;

template <class T>
struct Viewable
    : std::bool_constant<Text<T> || std::is_arithmetic_v<T> || Bound<T> ||
                         (std::is_pointer_v<T> && Bound<std::remove_pointer_t<T>>)> {};
template <class E, class A>
struct Viewable<std::vector<E, A>> : std::bool_constant<ViewableType<E>> {};
template <class E, std::size_t N>
struct Viewable<std::span<E, N>> : std::bool_constant<ViewableType<E>> {};

template <class T>
Value Make(const T& datum);

template <class T>
const Type& RecordType();
template <class L>
const Type& ListType();

}  // namespace detail

// Value: nothing (the default), or a view of one datum. Cheap to copy; what it views must
// outlive every use of the Value.
class Value {
 public:
  enum class Kind : std::uint8_t { kNone, kText, kBool, kInteger, kNumber, kRecord, kList };

  Value() = default;

  // Of views `datum`, which must be of a viewable type (see the file comment) and outlive the
  // rendering. Temporaries are refused at compile time.
  template <class T>
  [[nodiscard]] static Value Of(const T& datum) {
    static_assert(detail::ViewableType<T>, "htmltemplate::Value::Of: type has no Binding");
    return detail::Make(datum);
  }
  template <class T>
  static Value Of(const T&& datum) = delete;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool IsNone() const { return kind_ == Kind::kNone; }

  // Accessors for the matching kind; meaningless for others.
  [[nodiscard]] std::string_view Text() const {
    return {static_cast<const char*>(pointer_), static_cast<std::size_t>(bits_)};
  }
  [[nodiscard]] bool Bool() const { return bits_ != 0; }
  [[nodiscard]] std::int64_t Integer() const { return static_cast<std::int64_t>(bits_); }
  [[nodiscard]] double Number() const { return std::bit_cast<double>(bits_); }

  // Truth as conditions see it: nothing, false, zero, empty text and empty list are false.
  [[nodiscard]] bool Truth() const;

  // Records: the member `field`, into `out`; false when the record type has no such member or
  // this is not a record. Results by value are kept in `keep`.
  [[nodiscard]] bool Lookup(std::string_view field, Value& out, detail::Keeper& keep) const {
    if (kind_ != Kind::kRecord) return false;
    return type_->lookup(pointer_, field, out, keep);
  }

  // Lists: the number of elements and one element; 0 and nothing for other kinds.
  [[nodiscard]] std::size_t Size() const {
    return kind_ == Kind::kList ? type_->size(pointer_) : 0;
  }
  [[nodiscard]] Value At(std::size_t index) const {
    return kind_ == Kind::kList ? type_->at(pointer_, index) : Value();
  }

  // A short name of the kind or record type, for error messages.
  [[nodiscard]] std::string_view TypeName() const;

  // Factories for the evaluator and the bindings; prefer Of.
  static Value FromText(std::string_view text) {
    Value v;
    v.kind_ = Kind::kText;
    v.pointer_ = text.data();
    v.bits_ = text.size();
    return v;
  }
  static Value FromBool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.bits_ = b ? 1 : 0;
    return v;
  }
  static Value FromInteger(std::int64_t i) {
    Value v;
    v.kind_ = Kind::kInteger;
    v.bits_ = static_cast<std::uint64_t>(i);
    return v;
  }
  static Value FromNumber(double d) {
    Value v;
    v.kind_ = Kind::kNumber;
    v.bits_ = std::bit_cast<std::uint64_t>(d);
    return v;
  }
  static Value FromObject(Kind kind, const void* object, const detail::Type* type) {
    Value v;
    v.kind_ = kind;
    v.pointer_ = object;
    v.type_ = type;
    return v;
  }

 private:
  const void* pointer_ = nullptr;
  const detail::Type* type_ = nullptr;
  std::uint64_t bits_ = 0;
  Kind kind_ = Kind::kNone;
};

namespace detail {

template <class T>
Value Make(const T& datum) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return Value::FromText(std::string_view(datum));
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::FromBool(datum);
  } else if constexpr (std::is_integral_v<D>) {
    return Value::FromInteger(static_cast<std::int64_t>(datum));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::FromNumber(static_cast<double>(datum));
  } else if constexpr (std::is_pointer_v<D>) {
    static_assert(Bound<std::remove_pointer_t<D>>, "pointer to a type without Binding");
    if (datum == nullptr) return Value();
    return Make(*datum);
  } else if constexpr (IsList<D>::value) {
    static_assert(ViewableType<typename D::value_type>, "list of a type that is not viewable");
    return Value::FromObject(Value::Kind::kList, &datum, &ListType<D>());
  } else {
    static_assert(Bound<D>, "type has no htmltemplate::Binding");
    return Value::FromObject(Value::Kind::kRecord, &datum, &RecordType<D>());
  }
}

// The result of reaching member `access` of `object` as a Value; results by value that are
// objects (texts, lists) go into `keep` first.
template <class T, class Access>
Value Reach(const T& object, const Access& access, Keeper& keep) {
  using R = std::invoke_result_t<const Access&, const T&>;
  static_assert(ViewableType<R>, "Binding member has a result type templates cannot read");
  if constexpr (std::is_lvalue_reference_v<R> || std::is_scalar_v<std::remove_cvref_t<R>> ||
                std::is_same_v<std::remove_cvref_t<R>, std::string_view>) {
    return Make(std::invoke(access, object));
  } else {
    return Make(keep.Keep(std::invoke(access, object)));
  }
}

template <class T>
constexpr bool UniqueNames() {
  constexpr auto& members = Binding<T>::members;
  return std::apply(
      [](const auto&... m) {
        const std::string_view names[] = {m.name...};
        for (std::size_t i = 0; i < sizeof...(m); ++i)
          for (std::size_t j = i + 1; j < sizeof...(m); ++j)
            if (names[i] == names[j]) return false;
        return true;
      },
      members);
}

template <class T>
bool LookupMember(const void* object, std::string_view field, Value& out, Keeper& keep) {
  static_assert(UniqueNames<T>(), "Binding lists a name twice");
  const T& record = *static_cast<const T*>(object);
  return std::apply(
      [&](const auto&... m) {
        static_assert((std::is_invocable_v<decltype(m.access), const T&> && ...),
                      "Binding entry: not a member, const operation or callable of const T&");
        return ((m.name == field ? (out = Reach(record, m.access, keep), true) : false) || ...);
      },
      Binding<T>::members);
}

template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (requires { Binding<T>::name; }) {
    return Binding<T>::name;
  } else {
    return "record";
  }
}

template <class T>
const Type& RecordType() {
  static constexpr Type type{TypeNameOf<T>(), &LookupMember<T>, nullptr, nullptr};
  return type;
}

template <class L>
const Type& ListType() {
  static constexpr Type type{
      "list", nullptr, [](const void* list) { return static_cast<const L*>(list)->size(); },
      [](const void* list, std::size_t index) {
        return Make((*static_cast<const L*>(list))[index]);
      }};
  return type;
}

}  // namespace detail

inline bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNone:
      return false;
    case Kind::kText:
    case Kind::kBool:
    case Kind::kInteger:
      return bits_ != 0;
    case Kind::kNumber:
      return Number() != 0.0;
    case Kind::kRecord:
      return true;
    case Kind::kList:
      return Size() != 0;
  }
  return false;
}

inline std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNone:
      return "nothing";
    case Kind::kText:
      return "text";
    case Kind::kBool:
      return "bool";
    case Kind::kInteger:
    case Kind::kNumber:
      return "number";
    case Kind::kRecord:
    case Kind::kList:
      return type_->name;
  }
  return "?";
}

}  // namespace tallywise::htmltemplate
