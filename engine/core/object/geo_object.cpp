/*
 * Implements the shared behaviour of engine objects: a last-error text that is handed out once,
 * the identity fields and JSON form of TGeoInterface, and the lazily loaded item list of
 * TGeoListInterface. List accessors call EnsureLoaded first, so the first count, lookup or JSON
 * build triggers Load, and ListHook runs after the first success. Exceptions raised while building
 * JSON are caught and recorded through ReportException, and the partly built form is still
 * returned. BriefJsonOf reads any object only through its interface. WriteBriefJson reads an
 * engine object's fields directly and falls back to BriefJsonOf for any other object.
 */
#include "core/object/geo_object.h"

#include "core/base/conventions.h"
#include "core/base/json_writer.h"

namespace lode::engine {

// ---- TGeoCommonInterface ----

void TGeoCommonInterface::TakeLastError(LbStr* text) {
  // The text is handed out and then cleared, so a second call with no new error in between yields
  // an empty text.
  SetOut(text, lastError_);
  lastError_.clear();
}

void TGeoCommonInterface::ReportException(std::string_view where, std::string_view message) {
  // The combined text is both logged and kept; for example, where "TGeoListInterface.Count" and
  // message "boom" give "TGeoListInterface.Count: boom".
  const std::string text = std::string(where) + ": " + std::string(message);
  LogExcept(text);
  SetLastError(text);
}

// ---- TGeoInterface ----

TGeoInterface::TGeoInterface(const GUID& id, const GUID& projectId, std::u16string_view name, int32_t group,
                             IGeoInterface* owner)
    : TGeoCommonInterface(ComObject::FromInterface(owner)),
      id_(id),
      name_(name),
      group_(group),
      groupName_(GroupDisplayNameWide(group)),
      owner_(this),
      projectId_(projectId) {
  // owner_ is built bound to this object and only then given the owner; with a null owner it stays
  // empty, which the JSON form writes as a null Owner.
  owner_.Set(owner);
}

// Builds the six base members; TGeoListInterface calls this first and then adds Count and Items.
Json TGeoInterface::GetJsonObject(bool /*recursive*/) {
  // Room for what the derived classes add (a table has twelve members).
  Json j = JsonObject(kJsonRoom);
  try {
    j["ID"] = GuidToClearString(id_);
    j["Name"] = Utf8(name_);
    j["Group"] = group_;
    j["GroupName"] = GroupDisplayName(group_);
    j["ProjectID"] = GuidToClearString(projectId_);
    // Owner is written as the owner's ID, read through its interface, or as JSON null when there
    // is no owner.
    if (owner_) {
      GUID ownerId;
      owner_->GetID(&ownerId);
      j["Owner"] = GuidToClearString(ownerId);
    } else {
      j["Owner"] = nullptr;
    }
  } catch (const std::exception& e) {
    // A failure keeps the members already set, and that partly filled object is still returned.
    ReportException("TGeoInterface.GetJsonObject", e.what());
  }
  return j;
}

// This default path builds the whole tree before writing it as text.
void TGeoInterface::AppendJsonText(std::string& out, bool recursive) { AppendJson(out, GetJsonObject(recursive)); }

HRESULT TGeoInterface::SetName(const char16_t* name) {
  name_ = View(name);
  return S_OK;
}

HRESULT TGeoInterface::OwnerOut(IGeoInterface** owner) {
  // A null out pointer gets S_FALSE and nothing is written.
  if (!owner) return S_FALSE;
  *owner = nullptr;
  // With no owner, as for a top-level list, *owner stays null and the answer is S_FALSE.
  if (!owner_) return S_FALSE;
  // The caller gets a reference of its own and must release it; owner_ keeps its own.
  ComPtr<IGeoInterface>(owner_.get()).CopyTo(owner);
  return S_OK;
}

HRESULT TGeoInterface::ProjectOut(IGeoProject** project) {
  if (!project) return S_FALSE;
  *project = nullptr;
  IGeoInterface* owner = owner_.get();
  if (!owner) return S_FALSE;
  uint8_t group = 0;
  owner->GetGroup(&group);
  // An owner of the project group is the project itself; any other owner is asked for its project,
  // so the call climbs the owner chain, e.g. table, then tables list, then project.
  if (group == ggProject) return owner->QueryInterface(IGeoProject::kIid, reinterpret_cast<void**>(project));
  return owner->GetProject(project);
}

HRESULT TGeoInterface::JsonTextOut(LbStr* text, bool recursive) {
  // Unlike the other out slots, a null out pointer here answers S_OK.
  if (!text) return S_OK;
  *text = nullptr;
  try {
    // The text is written into a buffer the thread keeps, so a long text does not take
    // fresh memory twice (the engine string is the only copy that leaves).
    constexpr size_t kKeptBytes = 1 << 20;
    // Each thread reuses its own buffer, and it is cleared first so text from an earlier call
    // never carries over.
    thread_local std::string buffer;
    buffer.clear();
    AppendJsonText(buffer, recursive);
    SetOutUtf8(text, buffer);
    // A buffer that has grown past 1 MiB is dropped, so one large text does not hold that memory
    // for the rest of the thread's life.
    if (buffer.capacity() > kKeptBytes) std::string().swap(buffer);
  } catch (const std::exception& e) {
    // A std::exception is recorded under the slot's name and the caller gets "{}" instead; every
    // path returns S_OK.
    try {
      ReportException(recursive ? "TGeoInterface.ToJSONRecursive" : "TGeoInterface.ToJSON", e.what());
      SetOut(text, u"{}");
    } catch (...) {}
  } catch (...) {}
  return S_OK;
}

// ---- TGeoListInterface ----

void TGeoListInterface::EnsureLoaded() {
  // A failed load (any answer but S_OK) leaves loaded_ false, so the next access calls Load again.
  if (loaded_) return;
  loaded_ = Load() == S_OK;
  // ListHook runs only on the load that first succeeds, because later calls return at the top.
  if (loaded_) ListHook();
}

IGeoInterface* TGeoListInterface::Item(int32_t index) const {
  // Bounds are checked, so both -1 and ItemCount give null; this accessor never loads.
  return index >= 0 && index < ItemCount() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

void TGeoListInterface::AddItem(IGeoInterface* item) {
  // Each entry is bound to this list before the item is stored; AddItem shares the pointer, while
  // AdoptItem takes over the caller's reference.
  items_.emplace_back(this);
  items_.back().Set(item);
}

void TGeoListInterface::AdoptItem(IGeoInterface* item) {
  items_.emplace_back(this);
  items_.back().Adopt(item);
}

void TGeoListInterface::SetItem(int32_t index, IGeoInterface* item) {
  // An index out of range is ignored silently, as it is in RemoveItem.
  if (index >= 0 && index < ItemCount()) items_[static_cast<size_t>(index)].Set(item);
}

void TGeoListInterface::RemoveItem(int32_t index) {
  if (index >= 0 && index < ItemCount()) items_.erase(items_.begin() + index);
}

void TGeoListInterface::SetItemCount(int32_t count) {
  // A negative count clears the list; growing appends empty entries, which Item returns as null
  // and ItemByID skips.
  const auto n = static_cast<size_t>(std::max(count, 0));
  while (items_.size() > n) items_.pop_back();
  while (items_.size() < n) items_.emplace_back(this);
}

int32_t TGeoListInterface::CountLoaded() {
  EnsureLoaded();
  return ItemCount();
}

uint8_t TGeoListInterface::GetItemGroup(int32_t index) {
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  uint8_t group = 0;
  if (item) item->GetGroup(&group);
  return group;
}

HRESULT TGeoListInterface::ItemIDOut(int32_t index, GUID* id) {
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  // A null id pointer also answers S_FALSE, even for a valid index.
  if (!item || !id) return S_FALSE;  // an index outside the list
  item->GetID(id);
  return S_OK;
}

HRESULT TGeoListInterface::DeleteAt(int32_t index) {
  GUID id;
  const HRESULT r = ItemIDOut(index, &id);
  // An index outside the list passes its S_FALSE back without calling DeleteByID.
  if (r != S_OK) return r;
  return DeleteByID(id);
}

HRESULT TGeoListInterface::ItemByID(const GUID& id, IGeoInterface** item) {
  // The out pointer is cleared first, so a miss leaves it null.
  if (item) *item = nullptr;
  EnsureLoaded();
  for (const auto& entry : items_) {
    if (!entry) continue;
    GUID itemId;
    entry->GetID(&itemId);
    if (itemId == id) {
      ComPtr<IGeoInterface>(entry.get()).CopyTo(item);
      return S_OK;
    }
  }
  // For example, a miss on Id(5) keeps "TGeoListInterface.ItemByID. Item
  // {00000005-0000-0000-0000-000000000001} not found. S_FALSE".
  const std::string text = Format("TGeoListInterface.ItemByID. Item %s not found. S_FALSE", {GuidToBraced(id)});
  SetLastError(text);
  LogInfo(text);
  return S_FALSE;
}

HRESULT TGeoListInterface::FindItem(const GUID& id, bool recursive, IGeoInterface** item) {
  HRESULT r = ItemByID(id, item);
  if (r == S_OK || !recursive) return r;
  // Snapshot: a nested search must not see this list change under it.
  std::vector<ComPtr<IGeoInterface>> items;
  // Each snapshot entry holds its own reference, so an item stays alive even if this list reloads
  // during the search.
  for (const auto& entry : items_) items.emplace_back(entry.get());
  for (const auto& entry : items) {
    auto list = entry.As<IGeoListInterface>();
    if (!list) continue;
    // The search is depth-first: a nested list's whole subtree is searched before the next
    // sibling. On a total miss, r is the last nested answer, or ItemByID's S_FALSE if no item is a
    // list.
    r = list->FindItem(id, recursive, item);
    if (r == S_OK) break;
  }
  return r;
}

int32_t TGeoListInterface::IndexOfInterfaceOut(const GUID& iid, int32_t startIndex, void** obj) {
  if (obj) *obj = nullptr;
  // A negative start is treated as 0, so -5 scans from the first item.
  const int32_t start = startIndex > 0 ? startIndex : 0;
  const int32_t count = CountLoaded();
  if (count < start) return -1;
  for (int32_t i = start; i < count; ++i) {
    IGeoInterface* item = Item(i);
    void* found = nullptr;
    if (item && item->QueryInterface(iid, &found) == S_OK) {
      // Without an out pointer, the reference that QueryInterface added is released at once and
      // only the index is reported.
      if (obj)
        *obj = found;
      else
        static_cast<IUnknown*>(found)->Release();
      return i;
    }
  }
  return -1;
}

Json BriefJsonOf(IGeoInterface* item) {
  Json e = JsonObject(6);
  GUID guid;
  item->GetID(&guid);
  e["ID"] = GuidToClearString(guid);
  lode::BStr text;
  item->GetName(text.out());
  e["Name"] = Utf8(text.view());
  uint8_t group = 0;
  item->GetGroup(&group);
  e["Group"] = group;
  item->GetGroupName(text.out());
  e["GroupName"] = Utf8(text.view());
  item->GetProjectID(&guid);
  e["ProjectID"] = GuidToClearString(guid);
  ComPtr<IGeoInterface> owner;
  if (item->GetOwner(owner.out()) == S_OK && owner) {
    owner->GetID(&guid);
    e["Owner"] = GuidToClearString(guid);
  } else {
    e["Owner"] = nullptr;
  }
  return e;
}

void WriteBriefJson(JsonTextWriter& w, IGeoInterface* item, std::string& scratch) {
  // An engine object's fields are read as they are; its slots hand out copies.
  const auto* object = dynamic_cast<const TGeoInterface*>(ComObject::FromInterface(item));
  if (!object) {
    w.Value(BriefJsonOf(item));
    return;
  }
  w.BeginObject();
  w.Key("ID");
  w.String(GuidToClearString(object->ID()));
  w.Key("Name");
  scratch.clear();
  lode::AppendUtf8Lossy(scratch, object->Name());
  w.String(scratch);
  w.Key("Group");
  // The group is written as its byte, the same value GetGroup reports.
  w.Integer(static_cast<uint8_t>(object->Group()));
  w.Key("GroupName");
  scratch.clear();
  lode::AppendUtf8Lossy(scratch, object->GroupName());
  w.String(scratch);
  w.Key("ProjectID");
  w.String(GuidToClearString(object->ProjectID()));
  w.Key("Owner");
  if (IGeoInterface* owner = object->Owner()) {
    GUID ownerId;
    owner->GetID(&ownerId);
    w.String(GuidToClearString(ownerId));
  } else {
    w.Null();
  }
  w.EndObject();
}

Json TGeoListInterface::GetJsonObject(bool recursive) {
  Json j = TGeoInterface::GetJsonObject(recursive);
  try {
    // CountLoaded triggers the lazy load; the loop below uses ItemCount, so it does not load
    // again.
    j["Count"] = CountLoaded();
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(static_cast<size_t>(ItemCount()));
    for (int32_t i = 0; i < ItemCount(); ++i) {
      IGeoInterface* item = Item(i);
      if (!item) {
        // An empty entry shows as null, which keeps array positions equal to item indexes.
        items.push_back(nullptr);
        continue;
      }
      if (recursive) {
        // Only the recursive form expands items that answer ISystemGeoInterface, so nested lists
        // bring their own Count and Items; every other item gets the brief form.
        ComPtr<ISystemGeoInterface> system = ComPtr<IGeoInterface>(item).As<ISystemGeoInterface>();
        if (system) {
          items.push_back(system->GetJsonObject(true));
          continue;
        }
      }
      items.push_back(BriefJsonOf(item));
    }
    j["Items"] = std::move(items);
  } catch (const std::exception& e) {
    ReportException("TGeoListInterface.GetJsonObject", e.what());
  }
  return j;
}

}  // namespace lode::engine
