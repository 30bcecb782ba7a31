// A host's counted reference to an engine interface.
//
//   lode::Ref<IGeoProjects> projects;
//   if (connector->GetProjects(projects.out()) != S_OK) ...     // the callee's new reference
//   lode::Ref<IGeoListEditor> editor = projects.As<IGeoListEditor>();
//   // both released when they go out of scope, also on an exception
//
// A reference is given back exactly once: when the holder is destroyed, reset or
// reassigned, or when out() hands its slot to a callee. Copies take a reference of their
// own (AddRef); moves pass the one they hold.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "lodebase/types.h"

namespace lode {

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}

  // Takes over a reference the caller already holds (an interface an entry point or an
  // out parameter handed out).
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference to p.
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // A reference to a derived interface is also one to its parent.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U> o) noexcept : p_(o.release()) {}

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it (to hand it to a caller's out parameter).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The slot for a callee's interface out parameter; the reference held so far is released
  // first, so a holder reused for several calls never leaks.
  T** out() {
    reset();
    return &p_;
  }

  // The object's interface U (QueryInterface), as a reference of its own; null when the
  // object does not answer U or the holder is empty.
  template <class U>
  Ref<U> As() const {
    Ref<U> r;
    if (p_) {
      void* obj = nullptr;
      if (p_->QueryInterface(U::kIid, &obj) == S_OK) r = Ref<U>::Adopt(static_cast<U*>(obj));
    }
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}

}  // namespace lode
