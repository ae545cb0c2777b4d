// htmlrenderer.hpp: how the engine renders pages, without knowing how pages are made.
//
// The application registers one HTMLRenderer on the engine (Engine::SetHTMLRenderer); every
// Context::HTML goes to it with the page's name and its data. The data travels as a PageData: a
// reference to the handler's own object, tagged with its type, which the renderer reads back
// with As<T>(). Nothing is copied, and the framework never sees the data's type.
//
// Example:
//   class Pages final : public server::HTMLRenderer {
//    public:
//     void Render(std::string_view name, server::PageData data,
//                 server::BodyWriter& out) const override {
//       const Budget* budget = data.As<Budget>();
//       if (budget == nullptr) throw std::runtime_error("pages: no budget");
//       out.Write("<h1>"); out.Write(EscapeHTML(budget->name)); out.Write("</h1>");
//     }
//   };
//   engine->SetHTMLRenderer(&pages);          // pages outlives the engine
//   ... in a handler: c.HTML(200, "budget", budget);
#pragma once

#include <string_view>
#include <typeinfo>

#include "server/response/bodywriter.hpp"

namespace tallywise::server {

// PageData refers to the data of one page: an object of any type, or nothing. It does not own
// the object, which must outlive every use of the PageData (a temporary among the arguments of
// Context::HTML does). Cheap to copy.
class PageData {
 public:
  // Nothing: As<T>() is null for every T.
  PageData() = default;

  // Of refers to `data`, tagged with its type T.
  template <class T>
  [[nodiscard]] static PageData Of(const T& data) noexcept {
    return PageData(&data, &typeid(T));
  }

  // Empty is true for the PageData of nothing.
  [[nodiscard]] bool Empty() const noexcept { return data_ == nullptr; }

  // As is the object when it was made by Of<T>, else nullptr.
  template <class T>
  [[nodiscard]] const T* As() const noexcept {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(data_) : nullptr;
  }

 private:
  PageData(const void* data, const std::type_info* type) noexcept : data_(data), type_(type) {}
  const void* data_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// HTMLRenderer renders named pages into an answer's body.
class HTMLRenderer {
 public:
  virtual ~HTMLRenderer() = default;

  // Render writes page `name` with `data` into `out`. Throws an exception derived from
  // std::exception when the page cannot be rendered (an unknown name, data of another type, a
  // failure while rendering); the bytes written before the failure stay written, and the
  // recovery step answers the request. Exceptions of `out` pass through. Called by many
  // connection threads at once, so it must be thread-safe.
  virtual void Render(std::string_view name, PageData data, BodyWriter& out) const = 0;

 protected:
  HTMLRenderer() = default;
  HTMLRenderer(const HTMLRenderer&) = default;
  HTMLRenderer& operator=(const HTMLRenderer&) = default;
};

}  // namespace tallywise::server
