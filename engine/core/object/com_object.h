// Reference counting and QueryInterface of every engine object.
//
// HOW A CLASS DECLARES ITS INTERFACES
//   An engine class derives from one of the implementation templates with its core class
//   (fields and engine virtuals) first and its interface branches after it:
//
//     class TGeoFilter final : public GeoCommonImpl<TGeoCommonInterface, ISystemFilter> { ... };
//     template <class... Kind>
//     class TTableEditorT : public GeoListImpl<TTableCore, ISystemTableEditor, Kind...> { ... };
//
//   - A branch is the most derived interface of one chain. QueryInterface answers every
//     interface on every branch's chain (each interface names its parent as `Parent`), from
//     a table the template builds at compile time; the first branch that holds an interface
//     answers it, so one interface always gives one pointer, and IUnknown always comes from
//     the first branch. Aliases (ISystemProject, ISystemCSVExport, ISystemBoreholeSample) are
//     interfaces without own slots: make the alias the branch and its twin answers through it.
//   - A method defined in the class overrides the slot of that name in every branch, so each
//     slot is written once. A base that implements slots must itself derive from all the
//     branches: that is why a base that later classes extend with more branches is a
//     template over those branches (TTableEditorT<IBorehole>).
//   - Every method that implements a slot catches all exceptions (see Guard in
//     geo_object.h): nothing may unwind into a host.
//
// REFERENCE COUNTING: OWNER-TREE GROUPS
//   Engine objects hold their owner (an item its list, a column its table) and lists hold
//   their items, which makes cycles. Every object belongs to the group of the top of its
//   owner chain (its root), fixed at construction. References from inside the group to the
//   group (MemberPtr between objects of one group, including the owner link) are counted
//   apart from all other references (AddRef/Release through an interface, ComPtr, and
//   MemberPtr to other groups). When no reference from outside is left on any member, the
//   whole group is destroyed at once. So an item handed out keeps its owner chain usable,
//   and releasing everything never leaks a cycle. A member that nothing references at all
//   is freed at once; a member kept only by a cycle inside the group waits for the group.
//   Rules: hold objects of your own group in MemberPtr (a ComPtr member to them would keep
//   the group alive for ever); an object is born holding one reference for its creator
//   (MakeObject adopts it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "lodebase/base.h"

namespace lode::engine {

class ComObject;

struct InterfaceEntry {
  const GUID* iid;
  void* (*cast)(ComObject*);
};

// Answered only by engine objects, with the ComObject itself and without a new reference.
inline constexpr GUID kComObjectIid = lode::MakeGuid("5C0B7E2A-3F4D-4B8E-9A61-2D7C8E9F0A13");

class ComObject {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // Both answer the references from outside the group left on this object.
  uint32_t AddRefExternal() noexcept;
  uint32_t ReleaseExternal() noexcept;
  void AddRefInternal() noexcept;
  void ReleaseInternal() noexcept;

  ComObject* Root() const { return root_; }
  bool InGroupOf(const ComObject* other) const { return other && other->root_ == root_; }
  bool GroupDying() const { return root_->dying_.load(std::memory_order_acquire); }

  // The engine object behind an interface pointer, or null (no reference is taken).
  static ComObject* FromInterface(IUnknown* p) noexcept;

  // Engine objects alive in the process (for tests and diagnostics).
  static int64_t LiveCount() noexcept;

  HRESULT QueryFromTable(const GUID& iid, void** obj) noexcept;
  // The pointer QueryInterface would give for iid, without a new reference; null if none.
  void* InterfacePointer(const GUID& iid) const noexcept;
  template <class I>
  I* Interface() const noexcept {
    return static_cast<I*>(InterfacePointer(I::kIid));
  }

 protected:
  // The object joins the group of owner (or starts its own) and is born with one
  // reference, held by its creator.
  explicit ComObject(ComObject* owner = nullptr);
  virtual ~ComObject();

  virtual std::span<const InterfaceEntry> InterfaceTable() const = 0;

 private:
  void FreeMember() noexcept;
  void DestroyGroup() noexcept;

  ComObject* root_;
  std::atomic<uint32_t> external_{1};
  std::atomic<uint32_t> internal_{0};
  // Kept by the root for its group:
  std::atomic<int64_t> groupExternal_{0};
  std::atomic<bool> dying_{false};
  std::mutex membersMutex_;
  ComObject* prev_ = nullptr;  // links of the root's member list
  ComObject* next_ = nullptr;
  ComObject* lastMember_ = nullptr;
};

namespace detail {

template <class I>
constexpr size_t ChainLength() {
  if constexpr (std::is_void_v<typename I::Parent>)
    return 1;
  else
    return 1 + ChainLength<typename I::Parent>();
}

template <class Self, class Branch, class I>
void* CastTo(ComObject* o) {
  return static_cast<I*>(static_cast<Branch*>(static_cast<Self*>(o)));
}

template <class Self, class Branch, class I, size_t N>
constexpr void AddChain(std::array<InterfaceEntry, N>& table, size_t& n) {
  table[n++] = {&I::kIid, &CastTo<Self, Branch, I>};
  if constexpr (!std::is_void_v<typename I::Parent>) AddChain<Self, Branch, typename I::Parent>(table, n);
}

template <class Self, class... Branches>
constexpr auto BuildInterfaceTable() {
  std::array<InterfaceEntry, (ChainLength<Branches>() + ...)> table{};
  size_t n = 0;
  (AddChain<Self, Branches, Branches>(table, n), ...);
  return table;
}

}  // namespace detail

// Binds a core class (derived from ComObject) to its interface branches.
template <class Core, class... Branches>
class ComImpl : public Core, public Branches... {
  static_assert(std::is_base_of_v<ComObject, Core>);
  static_assert(sizeof...(Branches) > 0);

 public:
  using Core::Core;

  HRESULT QueryInterface(const GUID& iid, void** obj) override { return this->QueryFromTable(iid, obj); }
  uint32_t AddRef() override { return this->AddRefExternal(); }
  uint32_t Release() override { return this->ReleaseExternal(); }

 protected:
  std::span<const InterfaceEntry> InterfaceTable() const override {
    static constexpr auto kTable = detail::BuildInterfaceTable<ComImpl, Branches...>();
    return kTable;
  }
};

// A counted reference from code that is not an engine object of the target's group
// (locals, the host side, objects of other groups).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Shares p: takes a new reference.
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over a reference the caller already holds.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U> o) : p_(o.Detach()) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter of a callee: drops the current value first.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* Detach() { return std::exchange(p_, nullptr); }

  // Hands out a new reference through an interface out parameter (null target ignored).
  template <class U>
  void CopyTo(U** target) const {
    if (!target) return;
    *target = p_;
    if (p_) p_->AddRef();
  }
  // QueryInterface for U; null when not answered.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(U::kIid, r.outVoid());
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

// A reference held by an engine object (the holder): uncounted for the group when the
// target is in the holder's group, an ordinary counted reference otherwise. A null holder
// (a value that no engine object holds, such as a record on the stack) counts every
// reference.
template <class T>
class MemberPtr {
 public:
  explicit MemberPtr(ComObject* holder) : holder_(holder) {}
  MemberPtr(const MemberPtr&) = delete;
  MemberPtr& operator=(const MemberPtr&) = delete;
  MemberPtr(MemberPtr&& o) noexcept
      : holder_(o.holder_), p_(std::exchange(o.p_, nullptr)), member_(std::exchange(o.member_, nullptr)) {}
  MemberPtr& operator=(MemberPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      member_ = std::exchange(o.member_, nullptr);
    }
    return *this;
  }
  ~MemberPtr() { reset(); }

  // Shares p.
  void Set(T* p) {
    if (p == p_) return;
    reset();
    if (!p) return;
    ComObject* target = ComObject::FromInterface(p);
    if (holder_ && holder_->InGroupOf(target)) {
      target->AddRefInternal();
      member_ = target;
    } else {
      p->AddRef();
    }
    p_ = p;
  }
  // Takes over a reference the caller holds (for example one from an out parameter).
  void Adopt(T* p) {
    Set(p);
    if (p) p->Release();
  }
  void reset() {
    T* p = std::exchange(p_, nullptr);
    ComObject* member = std::exchange(member_, nullptr);
    if (!p) return;
    if (member) {
      if (!holder_->GroupDying()) member->ReleaseInternal();  // a dying group frees everything itself
    } else {
      p->Release();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  ComObject* holder_;
  T* p_ = nullptr;
  ComObject* member_ = nullptr;  // set when the reference is inside the group
};

}  // namespace lode::engine
