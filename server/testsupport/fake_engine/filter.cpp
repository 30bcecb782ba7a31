// The row filter: it only records, each call journaled with its arguments
// ("SetFilterByInt(borehole_id,5)"), as the table it is handed to reads it.
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

class FakeFilter final : public Object<IGeoFilter> {
 public:
  void GetFilterSource(IUnknown** source) override {
    *source = nullptr;
    Unused("GetFilterSource");
  }
  void Clear() override { Unused("Clear"); }
  void SetSQLFilter(const char16_t* text) override { Record("SetSQLFilter(" + U8(text) + ")"); }
  void SetSQLOrder(const char16_t* text) override { Record("SetSQLOrder(" + U8(text) + ")"); }
  void SetFilterByFK(int32_t pid) override { Record("SetFilterByFK(" + std::to_string(pid) + ")"); }
  void SetFilterByInt(const char16_t* column, int32_t value) override {
    Record("SetFilterByInt(" + U8(column) + "," + std::to_string(value) + ")");
  }
  void SetFilterByStr(const char16_t* column, const char16_t* value) override {
    Record("SetFilterByStr(" + U8(column) + "," + U8(value) + ")");
  }
  void SetLinkedFilter(IGeoFilter*) override { Unused("SetLinkedFilter"); }
  void SetRange(int32_t first, int32_t count) override {
    Record("SetRange(" + std::to_string(first) + "," + std::to_string(count) + ")");
  }
  void SetPage(int32_t page, int32_t perPage) override {
    Record("SetPage(" + std::to_string(page) + "," + std::to_string(perPage) + ")");
  }
  void SelectAllColumns() override { Unused("SelectAllColumns"); }
  void SelectSystemColumns() override { Unused("SelectSystemColumns"); }
  void SelectUserColumns() override { Unused("SelectUserColumns"); }
  void AddSelectColumn(const char16_t* column) override { Record("AddSelectColumn(" + U8(column) + ")"); }
  void SetDistinct(const char16_t* column) override { Record("SetDistinct(" + U8(column) + ")"); }

 private:
  static void Record(const std::string& op) { Call call(op); }
  std::string className() const override { return "TGeoFilter"; }
};

}  // namespace

lode::Ref<IGeoFilter> NewFilterObject() { return lode::Ref<IGeoFilter>::Adopt(new FakeFilter()); }

}  // namespace fake
