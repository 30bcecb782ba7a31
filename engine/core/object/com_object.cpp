/*
 * Implements group reference counting. Each object points at the root of its owner chain, members
 * are linked into the root's list under the root's mutex, and the root's groupExternal_ counts
 * every outside reference in the group. ReleaseExternal frees a member that nothing references.
 * When the group count reaches zero, DestroyGroup deletes the members newest first and then the
 * root. QueryFromTable answers interfaces from the class's table.
 */
#include "core/object/com_object.h"

#include <cstring>

namespace lode::engine {

namespace {
std::atomic<int64_t> g_liveObjects{0};
}

ComObject::ComObject(ComObject* owner) : root_(owner ? owner->root_ : this) {
  g_liveObjects.fetch_add(1, std::memory_order_relaxed);
  // The birth reference (external_ starts at 1) also counts for the group, so a new root starts
  // with groupExternal_ at 1 and each new member adds one.
  root_->groupExternal_.fetch_add(1, std::memory_order_acq_rel);
  if (root_ != this) {
    std::lock_guard lock(root_->membersMutex_);
    prev_ = root_->lastMember_;
    if (prev_) prev_->next_ = this;
    root_->lastMember_ = this;
  }
}

ComObject::~ComObject() { g_liveObjects.fetch_sub(1, std::memory_order_relaxed); }

int64_t ComObject::LiveCount() noexcept { return g_liveObjects.load(std::memory_order_relaxed); }

uint32_t ComObject::AddRefExternal() noexcept {
  root_->groupExternal_.fetch_add(1, std::memory_order_acq_rel);
  return external_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

uint32_t ComObject::ReleaseExternal() noexcept {
  uint32_t count = external_.load(std::memory_order_acquire);
  do {
    if (count == 0) return 0;  // released once too often: ignore
  } while (!external_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  const uint32_t left = count - 1;
  ComObject* root = root_;
  if (root->dying_.load(std::memory_order_acquire)) {
    root->groupExternal_.fetch_sub(1, std::memory_order_acq_rel);
    return left;
  }
  // A member nothing references any more goes while this reference still keeps the group
  // alive: freed after it, the member could meet a group that another thread is tearing
  // down at the same time.
  if (left == 0 && this != root && internal_.load(std::memory_order_acquire) == 0) FreeMember();
  // Example: a root and one member each hold one outside reference, so groupExternal_ is 2.
  // Releasing the member's reference frees it (its internal_ is 0) and leaves 1; releasing the
  // root's reference leaves 0, and DestroyGroup runs.
  if (root->groupExternal_.fetch_sub(1, std::memory_order_acq_rel) == 1) root->DestroyGroup();
  return left;
}

void ComObject::AddRefInternal() noexcept { internal_.fetch_add(1, std::memory_order_acq_rel); }

void ComObject::ReleaseInternal() noexcept {
  if (GroupDying()) return;
  const uint32_t left = internal_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0 && external_.load(std::memory_order_acquire) == 0 && this != root_) FreeMember();
}

void ComObject::FreeMember() noexcept {
  {
    std::lock_guard lock(root_->membersMutex_);
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (root_->lastMember_ == this) root_->lastMember_ = prev_;
  }
  delete this;
}

void ComObject::DestroyGroup() noexcept {
  dying_.store(true, std::memory_order_release);
  // Members go newest first (items before the lists that made them), the root last.
  for (;;) {
    ComObject* member;
    {
      std::lock_guard lock(membersMutex_);
      member = lastMember_;
      if (!member) break;
      lastMember_ = member->prev_;
      if (lastMember_) lastMember_->next_ = nullptr;
    }
    // The delete runs outside the lock. A member's destructor may release references, and
    // ReleaseExternal, ReleaseInternal and MemberPtr::reset then see dying_ and free nothing.
    delete member;
  }
  delete this;
}

ComObject* ComObject::FromInterface(IUnknown* p) noexcept {
  void* self = nullptr;
  if (!p || p->QueryInterface(kComObjectIid, &self) != S_OK) return nullptr;
  return static_cast<ComObject*>(self);
}

void* ComObject::InterfacePointer(const GUID& iid) const noexcept {
  auto* self = const_cast<ComObject*>(this);
  for (const InterfaceEntry& e : InterfaceTable())
    if (std::memcmp(e.iid, &iid, sizeof(GUID)) == 0) return e.cast(self);
  return nullptr;
}

HRESULT ComObject::QueryFromTable(const GUID& iid, void** obj) noexcept {
  if (!obj) return E_NOINTERFACE;
  *obj = nullptr;
  // kComObjectIid yields the object itself with no AddRef, which FromInterface relies on; every
  // other match adds one outside reference.
  if (iid == kComObjectIid) {
    *obj = this;
    return S_OK;
  }
  void* p = InterfacePointer(iid);
  if (!p) return E_NOINTERFACE;
  *obj = p;
  AddRefExternal();
  return S_OK;
}

}  // namespace lode::engine
