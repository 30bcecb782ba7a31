/*
 * Tests the engine object bases through small item and list classes whose Load builds items from a
 * recipe of Entry values, making a nested list for each entry with children. Every test runs under
 * the LiveObjects fixture, so it must release every object it makes. That checks reference
 * counting across owner chains, reloads and threads. The tests cover interface lookup, lazy
 * loading and its retry, last-error handoff, exception fallbacks, depth-first search, index
 * checks, JSON text, and calling slots by table position as a C host does.
 */
#include "core/object/geo_object.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/base/json_writer.h"
#include "core/filter/geo_filter.h"
#include "core/object/tests/live_objects.h"

namespace lode::engine {
namespace {

// Calls slot `index` of an interface pointer the way a C host does.
template <class R, class... A>
R Slot(void* obj, int index, A... args) {
  // Reads the object's first word as its function table and calls entry index with obj as the
  // first argument; R and A must match that slot's real signature.
  auto fn = reinterpret_cast<R (*)(void*, A...)>((*static_cast<void***>(obj))[index]);
  return fn(obj, args...);
}

// n fills the first field and the last byte is 1, so Id(5) prints as
// {00000005-0000-0000-0000-000000000001}.
GUID Id(uint32_t n) { return GUID{n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}; }

class TItem final : public GeoInterfaceImpl<TGeoInterface> {
 public:
  // Every item reports project ID Id(77) and a name built from its own ID, which the JSON test
  // expects.
  TItem(const GUID& id, int32_t group, IGeoInterface* owner)
      : GeoInterfaceImpl(id, Id(77), u"item " + Utf16(GuidToClearString(id)), group, owner) {}
  HRESULT WriteDB(LbStr* msg) override {
    // WriteDB is pure in TGeoInterface, so each concrete test class supplies one; these items
    // write nothing.
    SetOut(msg, u"");
    return S_FALSE;
  }
};

// One recipe line: a plain item, or, with children, a nested list whose own recipe is those
// children.
struct Entry {
  GUID id;
  int32_t group;
  std::vector<Entry> children;  // non-empty: a nested list
};

// A nested list (a TList, defined below), with the creator's reference.
IGeoInterface* NewNestedList(const Entry& e, IGeoInterface* owner);

// A list whose Load makes items (or nested lists) from a recipe.
template <class Branch>
class TListOf : public GeoListImpl<TGeoListInterface, Branch> {
  using Base = GeoListImpl<TGeoListInterface, Branch>;

 public:
  // Lists have a null project ID and the name "list".
  TListOf(const GUID& id, int32_t group, IGeoInterface* owner, std::vector<Entry> recipe)
      : Base(id, lode::kNullGuid, u"list", group, owner), recipe_(std::move(recipe)) {}

  // Counts every call and can throw, or fail a set number of times, so tests can watch
  // EnsureLoaded retry.
  HRESULT Load() override {
    ++loads;
    if (throwOnLoad) throw std::runtime_error("boom");
    if (failLoads > 0) {
      --failLoads;
      return S_FALSE;
    }
    // Clearing before refilling drops this list's references to the old items; an item someone
    // still holds stays alive until released.
    this->ClearItems();
    // New children get this list as owner, so their owner chain leads back here.
    IGeoInterface* self = this->template Interface<IGeoInterface>();
    for (const Entry& e : recipe_) {
      // Detach hands the creator's reference to AdoptItem, which leaves the list as the only
      // holder.
      if (e.children.empty())
        this->AdoptItem(MakeObject<TItem>(e.id, e.group, self).Detach()->template Interface<IGeoInterface>());
      else
        this->AdoptItem(NewNestedList(e, self));
    }
    return S_OK;
  }
  void ListHook() override { ++hooks; }
  HRESULT Delete(int32_t) override { return S_FALSE; }
  HRESULT DeleteByID(const GUID&) override { return S_FALSE; }
  void SortBy(int32_t, bool) override {}
  HRESULT WriteDB(LbStr*) override { return S_FALSE; }

  // Public counters that tests read and set directly.
  int loads = 0, hooks = 0, failLoads = 0;
  bool throwOnLoad = false;

 protected:
  std::vector<Entry> recipe_;
};

// TList answers IGeoProjects as its branch; TProject answers IGeoProject, which is where
// ProjectOut stops.
class TList final : public TListOf<IGeoProjects> {
 public:
  using TListOf::TListOf;
  HRESULT GetProjectByIndex(int32_t, IGeoProject**) override { return S_FALSE; }
};

IGeoInterface* NewNestedList(const Entry& e, IGeoInterface* owner) {
  return MakeObject<TList>(e.id, e.group, owner, e.children).Detach()->Interface<IGeoInterface>();
}

class TProject final : public TListOf<IGeoProject> {
 public:
  using TListOf::TListOf;
  HRESULT GetTable(int32_t, IGeoTable**) override { return S_FALSE; }
  HRESULT TableByName(const char16_t*, IGeoTable**) override { return S_FALSE; }
  HRESULT TableByGroup(uint8_t, uint8_t, IGeoTable**) override { return S_FALSE; }
  HRESULT GetComponents(IGeoComponents**) override { return S_FALSE; }
  HRESULT GetParams(IGeoParams**) override { return S_FALSE; }
};

// Every test must leave no engine object behind.
class Objects : public test::LiveObjects {};

TEST_F(Objects, QueryInterfaceMatrix) {
  // The list has no recipe and the filter is a different kind of object, so the table below checks
  // what each answers and refuses.
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr, std::vector<Entry>{});
  auto filter = MakeObject<TGeoFilter>();
  IUnknown* listUnknown = list->Interface<IUnknown>();
  IUnknown* filterUnknown = filter->Interface<IUnknown>();

  const struct {
    IUnknown* object;
    GUID iid;
    bool answered;
  } cases[] = {
      {listUnknown, IUnknown::kIid, true},          {listUnknown, IGeoCommonInterface::kIid, true},
      {listUnknown, IGeoInterface::kIid, true},     {listUnknown, ISystemGeoInterface::kIid, true},
      {listUnknown, IGeoListInterface::kIid, true}, {listUnknown, IGeoListEditor::kIid, true},
      {listUnknown, IGeoProjects::kIid, true},      {listUnknown, IGeoProject::kIid, false},
      {listUnknown, IGeoFilter::kIid, false},       {listUnknown, kLodebaseModuleGuid, false},
      {filterUnknown, IUnknown::kIid, true},        {filterUnknown, IGeoCommonInterface::kIid, true},
      {filterUnknown, IGeoFilter::kIid, true},      {filterUnknown, ISystemFilter::kIid, true},
      {filterUnknown, IGeoInterface::kIid, false},  {filterUnknown, IGeoListInterface::kIid, false},
  };
  for (const auto& c : cases) {
    // A non-null start value proves that a refused query writes null.
    void* first = reinterpret_cast<void*>(1);
    void* second = nullptr;
    const HRESULT r = c.object->QueryInterface(c.iid, &first);
    EXPECT_EQ(r, c.answered ? S_OK : E_NOINTERFACE) << GuidToBraced(c.iid);
    if (!c.answered) {
      EXPECT_EQ(first, nullptr);
      continue;
    }
    // The same interface always comes back as the same pointer, with one more reference.
    ASSERT_EQ(c.object->QueryInterface(c.iid, &second), S_OK);
    EXPECT_EQ(first, second);
    static_cast<IUnknown*>(first)->Release();
    static_cast<IUnknown*>(second)->Release();
  }

  // Identity: IUnknown from any interface of the object is one pointer.
  void* a = nullptr;
  void* b = nullptr;
  list->Interface<IGeoListEditor>()->QueryInterface(IUnknown::kIid, &a);
  list->Interface<ISystemGeoInterface>()->QueryInterface(IUnknown::kIid, &b);
  EXPECT_EQ(a, b);
  static_cast<IUnknown*>(a)->Release();
  static_cast<IUnknown*>(b)->Release();

  // The engine-internal extension shares the public interface's pointer.
  EXPECT_EQ(static_cast<IGeoFilter*>(filter->Interface<ISystemFilter>()), filter->Interface<IGeoFilter>());
  // A null out pointer is refused even for IUnknown.
  EXPECT_EQ(listUnknown->QueryInterface(IUnknown::kIid, nullptr), E_NOINTERFACE);
}

TEST_F(Objects, AnItemKeepsItsOwnerChainAndReleasingEverythingFreesAll) {
  IGeoInterface* item = nullptr;
  {
    auto project =
        MakeObject<TProject>(Id(1), ggProject, nullptr,
                             std::vector<Entry>{{Id(10), ggTables, {{Id(11), ggTable, {}}, {Id(12), ggTable, {}}}}});
    ComPtr<IGeoInterface> found;
    // The search goes through the tables list, so Id(12) is found one level down.
    ASSERT_EQ(project->FindItem(Id(12), true, found.out()), S_OK);
    item = found.Detach();
    // Four objects are alive: the project, the tables list and its two tables.
    EXPECT_EQ(Live(), 4);
  }
  // Only the item is held now; its list and project stay usable through it.
  EXPECT_EQ(Live(), 4);
  ComPtr<IGeoProject> project;
  ASSERT_EQ(item->GetProject(project.out()), S_OK);
  GUID id;
  project->GetID(&id);
  EXPECT_EQ(id, Id(1));
  ComPtr<IGeoInterface> owner;
  ASSERT_EQ(item->GetOwner(owner.out()), S_OK);
  owner->GetID(&id);
  EXPECT_EQ(id, Id(10));
  owner.reset();
  project.reset();
  // Release returning 0 shows the item held the last reference, and freeing it frees its list and
  // project as well.
  EXPECT_EQ(item->Release(), 0u);
  EXPECT_EQ(Live(), 0);
}

TEST_F(Objects, ReloadingFreesTheOldItemsAtOnce) {
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr,
                                std::vector<Entry>{{Id(1), ggProject, {}}, {Id(2), ggProject, {}}});
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(Live(), 3);
  ComPtr<IGeoInterface> kept;
  ASSERT_EQ(list->ItemByID(Id(2), kept.out()), S_OK);
  // Calling Load directly reloads, even though Count has already loaded the list.
  EXPECT_EQ(list->Load(), S_OK);
  EXPECT_EQ(Live(), 4);  // the new two, plus the old one still held
  kept.reset();
  EXPECT_EQ(Live(), 3);
}

TEST_F(Objects, ReleasesOnTwoThreadsFreeAGroupOnce) {
  // Items dropped from their list but still held, released on one thread while the last
  // reference to the list goes on another: every object is freed exactly once.
  std::vector<Entry> recipe;
  for (uint32_t i = 1; i <= 8; ++i) recipe.push_back({Id(i), ggProject, {}});
  for (int round = 0; round < 200; ++round) {
    auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr, recipe);
    std::vector<IGeoInterface*> held(recipe.size());
    for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(list->ItemByID(recipe[i].id, &held[i]), S_OK);
    ASSERT_EQ(list->Load(), S_OK);  // the held items now belong to no list
    std::thread items([&] {
      for (IGeoInterface* item : held) item->Release();
    });
    // The last list reference is dropped while the other thread releases the items, so both free
    // paths race.
    std::thread owner([&] { list.reset(); });
    items.join();
    owner.join();
    // A double free or a missed free shows up as a non-zero count in that round.
    ASSERT_EQ(Live(), 0) << "round " << round;
  }
}

TEST_F(Objects, ObjectsOfOtherGroupsAreCountedNormally) {
  auto filter = MakeObject<TGeoFilter>();
  auto other = MakeObject<TGeoFilter>();
  // The link keeps other alive after other.reset below.
  filter->SetLinkedFilter(other->Interface<IGeoFilter>());
  other.reset();
  EXPECT_EQ(Live(), 2);  // kept by the link
  filter->SetLinkedFilter(filter->Interface<IGeoFilter>());  // a link to itself is no cycle
  // Replacing the link releases other, which leaves only filter.
  EXPECT_EQ(Live(), 1);
  filter.reset();
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(ComObject::FromInterface(nullptr), nullptr);
}

TEST_F(Objects, LastErrorIsHandedOutOnce) {
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr, std::vector<Entry>{{Id(1), ggProject, {}}});
  // A non-null start value shows that ItemByID clears the out pointer on a miss.
  IGeoInterface* item = reinterpret_cast<IGeoInterface*>(1);
  EXPECT_EQ(list->ItemByID(Id(5), &item), S_FALSE);
  EXPECT_EQ(item, nullptr);
  lode::BStr text;
  list->GetLastError(text.out());
  EXPECT_EQ(text.utf8(), "TGeoListInterface.ItemByID. Item {00000005-0000-0000-0000-000000000001} not found. S_FALSE");
  list->GetLastError(text.out());
  EXPECT_TRUE(text.empty());
}

TEST_F(Objects, FailedLoadIsRetriedAndTheHookRunsOnce) {
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr,
                                std::vector<Entry>{{Id(1), ggProject, {}}, {Id(2), ggProject, {}}});
  list->failLoads = 1;
  // The first Count meets a failing Load (failLoads goes from 1 to 0) and answers 0; the second
  // retries and loads two items; the third uses the loaded state.
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(list->loads, 2);
  // ListHook ran only after the successful load.
  EXPECT_EQ(list->hooks, 1);
}

TEST_F(Objects, AnExceptionBecomesTheFallbackAnswerAndTheLastError) {
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr, std::vector<Entry>{});
  list->throwOnLoad = true;
  // Guard in Count catches the thrown exception, answers 0 and keeps the message.
  EXPECT_EQ(list->Count(), 0);
  lode::BStr text;
  list->GetLastError(text.out());
  EXPECT_EQ(text.utf8(), "TGeoListInterface.Count: boom");
  IGeoInterface* item = nullptr;
  // Load throws again because loaded_ stayed false, and this slot's guard answers E_EXCEPT.
  EXPECT_EQ(list->ItemByID(Id(1), &item), E_EXCEPT);
}

TEST_F(Objects, FindItemSearchesDepthFirst) {
  auto list = MakeObject<TList>(
      lode::kNullGuid, ggProjects, nullptr,
      std::vector<Entry>{{Id(1), ggTables, {{Id(11), ggTable, {}}, {Id(12), ggTables, {{Id(121), ggTable, {}}}}}},
                         {Id(2), ggTables, {{Id(21), ggTable, {}}}}});
  ComPtr<IGeoInterface> item;
  // Without recursion only the top level is searched, and Id(121) is two levels down.
  EXPECT_EQ(list->FindItem(Id(121), false, item.out()), S_FALSE);
  EXPECT_EQ(list->FindItem(Id(121), true, item.out()), S_OK);
  GUID id;
  item->GetID(&id);
  EXPECT_EQ(id, Id(121));
  EXPECT_EQ(list->FindItem(Id(21), true, item.out()), S_OK);
  // A failed search leaves item null, because ItemByID cleared it.
  EXPECT_EQ(list->FindItem(Id(99), true, item.out()), S_FALSE);
  EXPECT_EQ(item.get(), nullptr);
}

TEST_F(Objects, IndexesAreCheckedAndSearched) {
  auto list =
      MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr,
                        std::vector<Entry>{{Id(1), ggColMethodValue, {}}, {Id(2), ggTables, {{Id(3), 11, {}}}}});
  EXPECT_EQ(list->GetItemGroup(0), 150);  // a group of 150 fits the byte
  // An index equal to the count, and a negative index, both give group 0.
  EXPECT_EQ(list->GetItemGroup(2), 0);
  EXPECT_EQ(list->GetItemGroup(-1), 0);
  GUID id{};
  EXPECT_EQ(list->GetItemID(1, &id), S_OK);
  EXPECT_EQ(id, Id(2));
  EXPECT_EQ(list->GetItemID(2, &id), S_FALSE);

  void* obj = nullptr;
  // A start of -5 is treated as 0; item 0 is a plain item and item 1 a nested list, so only index
  // 1 answers IGeoListInterface.
  EXPECT_EQ(list->IndexOfInterface(IGeoListInterface::kIid, -5, &obj), 1);
  ASSERT_NE(obj, nullptr);
  static_cast<IUnknown*>(obj)->Release();
  EXPECT_EQ(list->IndexOfInterface(IGeoInterface::kIid, -5, &obj), 0);
  static_cast<IUnknown*>(obj)->Release();
  EXPECT_EQ(list->IndexOfInterface(IGeoInterface::kIid, 2, &obj), -1);  // StartIndex = Count
  EXPECT_EQ(obj, nullptr);
  // No item answers IGeoFilter, so the scan ends at -1.
  EXPECT_EQ(list->IndexOfInterface(IGeoFilter::kIid, 0, &obj), -1);
}

TEST_F(Objects, JsonOfATopLevelList) {
  auto list = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr, std::vector<Entry>{{Id(1), ggProject, {}}});
  lode::BStr text;
  EXPECT_EQ(list->ToJSON(text.out()), S_OK);
  // Keys keep their insertion order with two-space indentation; the item's Owner is the list's
  // null ID.
  EXPECT_EQ(text.utf8(),
            "{\n"
            "  \"ID\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"Name\": \"list\",\n"
            "  \"Group\": 1,\n"
            "  \"GroupName\": \"список проектов\",\n"
            "  \"ProjectID\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"Owner\": null,\n"
            "  \"Count\": 1,\n"
            "  \"Items\": [\n"
            "    {\n"
            "      \"ID\": \"00000001-0000-0000-0000-000000000001\",\n"
            "      \"Name\": \"item 00000001-0000-0000-0000-000000000001\",\n"
            "      \"Group\": 2,\n"
            "      \"GroupName\": \"проект\",\n"
            "      \"ProjectID\": \"0000004D-0000-0000-0000-000000000001\",\n"
            "      \"Owner\": \"00000000-0000-0000-0000-000000000000\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Recursive: nested lists bring their own Count and Items.
  auto nested = MakeObject<TList>(lode::kNullGuid, ggProjects, nullptr,
                                  std::vector<Entry>{{Id(1), ggTables, {{Id(2), ggTable, {}}, {Id(3), ggTable, {}}}}});
  ASSERT_EQ(nested->ToJSONRecursive(text.out()), S_OK);
  // The recursive text is parsed back and only its counts are checked.
  const Json j = Json::parse(text.utf8());
  EXPECT_EQ(j["Count"], 1);
  EXPECT_EQ(j["Items"][0]["Count"], 2);
  EXPECT_EQ(j["Items"][0]["Items"].size(), 2u);
}

TEST_F(Objects, SlotsByNumberMatchTheCatalogue) {
  auto list = MakeObject<TList>(Id(9), ggColMethodValue, nullptr,
                                std::vector<Entry>{{Id(1), ggProject, {}}, {Id(2), ggProject, {}}});
  void* obj = nullptr;
  // The slots are reached through IGeoProjects, which shares the table layout of the base
  // interfaces.
  ASSERT_EQ(list->Interface<IUnknown>()->QueryInterface(IGeoProjects::kIid, &obj), S_OK);

  GUID id{};
  // Slots 4, 5 and 6 write the ID, the name and the group.
  Slot<void>(obj, 4, &id);
  EXPECT_EQ(id, Id(9));
  LbStr text = nullptr;
  Slot<void>(obj, 5, &text);
  EXPECT_EQ(lode::View(text), u"list");
  LbFreeString(text);
  uint8_t group = 0;
  Slot<void>(obj, 6, &group);
  EXPECT_EQ(group, 150);
  // Slot 8 tests for a table kind and slot 9 for a column kind.
  EXPECT_FALSE(Slot<bool>(obj, 8));
  EXPECT_TRUE(Slot<bool>(obj, 9));  // 150 is a column kind
  IGeoInterface* owner = reinterpret_cast<IGeoInterface*>(1);
  // Slot 11 asks for the owner; a list without one answers S_FALSE and nulls the pointer.
  EXPECT_EQ(Slot<HRESULT>(obj, 11, &owner), S_FALSE);
  EXPECT_EQ(owner, nullptr);
  text = nullptr;
  // Slot 13 writes the JSON text, which loads the list on the way.
  EXPECT_EQ(Slot<HRESULT>(obj, 13, &text), S_OK);
  EXPECT_EQ(Json::parse(Utf8(lode::View(text)))["Count"], 2);
  LbFreeString(text);
  // Slot 15 is the count of the loaded list.
  EXPECT_EQ(Slot<int32_t>(obj, 15), 2);
  IGeoInterface* item = nullptr;
  const GUID wanted = Id(5);
  // Slot 19 looks an item up by ID; the miss answers S_FALSE and leaves its message for slot 3.
  EXPECT_EQ((Slot<HRESULT, const GUID*, IGeoInterface**>(obj, 19, &wanted, &item)), S_FALSE);
  text = nullptr;
  Slot<void>(obj, 3, &text);  // GetLastError
  EXPECT_NE(Utf8(lode::View(text)).find("not found"), std::string::npos);
  LbFreeString(text);
  EXPECT_EQ(Slot<uint32_t>(obj, 2), 1u);  // Release: the creator's reference is left
}

}  // namespace
}  // namespace lode::engine
