// The row filter: it records its settings for the table it is handed to (rows.h), each
// call journaled with its arguments ("SetFilterByInt(borehole_id,5)").
#include "object.h"
#include "objects.h"
#include "rows.h"

namespace fake {

namespace {

// Keeps everything it is told in one RowFilter, which RowFilterOf copies out. Setters that change
// a setting journal the call with its arguments through Record. Slots that only journal go through
// Unused and change nothing.
class FakeFilter final : public Object<IGeoFilter> {
 public:
  void GetFilterSource(IUnknown** source) override {
    *source = nullptr;
    Unused("GetFilterSource");
  }
  void Clear() override {
    Unused("Clear");
    // Resets every setting to a default RowFilter, so later setters start from nothing.
    settings_ = RowFilter();
  }
  void SetSQLFilter(const char16_t* text) override {
    Record("SetSQLFilter(" + U8(text) + ")");
    settings_.condition = U8(text);
  }
  void SetSQLOrder(const char16_t* text) override {
    Record("SetSQLOrder(" + U8(text) + ")");
    settings_.order = U8(text);
  }
  void SetFilterByFK(int32_t pid) override {
    Record("SetFilterByFK(" + std::to_string(pid) + ")");
    settings_.parentRow = pid;
  }
  void SetFilterByInt(const char16_t* column, int32_t value) override {
    Record("SetFilterByInt(" + U8(column) + "," + std::to_string(value) + ")");
    settings_.intEq.emplace(U8(column), value);
  }
  void SetFilterByStr(const char16_t* column, const char16_t* value) override {
    Record("SetFilterByStr(" + U8(column) + "," + U8(value) + ")");
    settings_.strEq.emplace(U8(column), U8(value));
  }
  void SetLinkedFilter(IGeoFilter*) override { Unused("SetLinkedFilter"); }
  void SetRange(int32_t first, int32_t count) override {
    Record("SetRange(" + std::to_string(first) + "," + std::to_string(count) + ")");
    // SetRange and SetPage exclude each other, and the later call wins. For example, SetPage(2,50)
    // after SetRange(0,10) leaves ranged false and paged true, while first and count keep 0 and
    // 10.
    settings_.ranged = true;
    settings_.paged = false;
    settings_.first = first;
    settings_.count = count;
  }
  void SetPage(int32_t page, int32_t perPage) override {
    Record("SetPage(" + std::to_string(page) + "," + std::to_string(perPage) + ")");
    settings_.paged = true;
    settings_.ranged = false;
    settings_.page = page;
    settings_.perPage = perPage;
  }
  void SelectAllColumns() override { Unused("SelectAllColumns"); }
  void SelectSystemColumns() override { Unused("SelectSystemColumns"); }
  void SelectUserColumns() override { Unused("SelectUserColumns"); }
  // Journaled with its argument, but it leaves the settings unchanged.
  void AddSelectColumn(const char16_t* column) override { Record("AddSelectColumn(" + U8(column) + ")"); }
  void SetDistinct(const char16_t* column) override {
    Record("SetDistinct(" + U8(column) + ")");
    settings_.distinct = U8(column);
  }

  const RowFilter& settings() const { return settings_; }

 private:
  // Opens a Call with the operation text only, so the entry carries no object identifier.
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TGeoFilter"; }

  RowFilter settings_;
};

}  // namespace

// Adopt takes the one reference the object starts with (refs_ begins at 1).
lode::Ref<IGeoFilter> NewFilterObject() { return lode::Ref<IGeoFilter>::Adopt(new FakeFilter()); }

std::optional<RowFilter> RowFilterOf(IGeoFilter* filter) {
  // The dynamic_cast tells a FakeFilter apart from any other IGeoFilter; another object, or null,
  // gives nullopt.
  if (const auto* fake = dynamic_cast<const FakeFilter*>(filter)) return fake->settings();
  return std::nullopt;
}

}  // namespace fake
