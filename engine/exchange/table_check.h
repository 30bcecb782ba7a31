// The data checks of a table (TGeoTableCheck and its nine classes): one object per table
// and check number, made by CreateTableCheck, run once, its findings read as JSON.
//
// Each check reads only; its statements run on a query builder of its own. A statement the
// database refuses ends the run with E_EXCEPT and leaves the findings as they were. Names
// from the catalogue (table and column names) are checked as identifiers before they go
// into a statement; values travel as bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/iface/querybuilder.h"
#include "core/object/geo_object.h"
#include "lodebase/exchange.h"

namespace lode::db {
class Dataset;
}

namespace lode::engine {

// FFlags bits.
enum CheckFlag : uint32_t {
  kCheckDouble = 1u << 0,
  kCheckInteger = 1u << 1,
  kCheckColumn = 1u << 2,
  kCheckResult = 1u << 3,
  kCheckResultArray = 1u << 4,
};

// The name column of a sample table's parent: 22 "BOREHOLE_NAME", 31 "PRODUCTION_NAME",
// 42 "TRENCH_NAME", "Unknown" otherwise.
std::u16string NameColumnForGroup(int32_t group);
// "public." in front of a name without a dot.
std::u16string QualifiedName(std::u16string_view name);

// Rows of a finding statement grouped into runs of equal parent IDs: each run becomes
// {"ID", "Name", <listKey>: [items]}. Appends the groups to result; the number of groups.
class FlaggedRowGroups {
 public:
  FlaggedRowGroups(Json& result, const char* listKey) : result_(result), listKey_(listKey) {}
  // Opens a new group when pid differs from the previous row's; the item goes to the open group.
  void Add(int32_t pid, std::string_view name, Json item);
  size_t Groups() const { return groups_; }

 private:
  Json& result_;
  const char* listKey_;
  Json* open_ = nullptr;
  int32_t lastPid_ = -1;
  bool any_ = false;
  size_t groups_ = 0;
};

class TTableCheckCore : public TGeoCommonInterface {
 public:
  // Checks are made only by CreateTableCheck.
  TTableCheckCore(ISystemTableEditor* table, IQueryBuilder* connector);
  ~TTableCheckCore() override;

  uint32_t Flags() const { return flags_; }
  const Json& Result() const { return result_; }

  // ---- engine virtuals: every check overrides both ----
  virtual HRESULT CheckInputValue();
  virtual HRESULT RunChecked() { return S_OK; }

  // ---- slot bodies ----
  void SetDouble(double value);
  void SetInteger(int32_t value);
  HRESULT SetColumn(const GUID& columnId);
  void SetComponent(const GUID& columnId, const GUID& tableId);
  HRESULT Run();
  HRESULT ResultOut(LbStr* text);
  HRESULT ResultJsonOut(LbStr* text);

  // The kind interface of a sample or inclinometry child of group; null for another group.
  static const GUID* KindInterface(int32_t group);

 protected:
  // Logs text at kind, keeps it as the last error and answers code.
  HRESULT Report(HRESULT code, const std::string& text, int32_t kind = lkError);

  // The child search: the first child (every child when all) whose group is in groups,
  // asked for its kind's interface (the answer is the result); childName and childGroup of
  // the child taken. E_SEQUENCE_OPERATIONS without one.
  // The first child table accepts takes (by the table and its group): asks its kind and
  // sets the child's names; E_SEQUENCE_OPERATIONS and no child when none is taken.
  HRESULT TakeChild(const std::function<bool(IGeoTable*, int32_t)>& accepts, ComPtr<IGeoTable>& child,
                    int32_t& childGroup);
  HRESULT FindChild(std::initializer_list<int32_t> groups, IGeoTable** child, int32_t* childGroup);
  // The child search of checks 5 and 8: a borehole-sample child counts only when its ID is
  // the component's table; then the component column among the child's items.
  HRESULT FindComponentChild(IGeoTable** child, int32_t* childGroup);
  HRESULT CheckInputIntegerOrDouble();

  // E_SEQUENCE_OPERATIONS, before any statement, when a name is no safe identifier.
  HRESULT CheckNames(std::string_view where, std::initializer_list<const std::u16string*> names);
  // Opens the prepared statement; a refusal answers E_EXCEPT with the builder's text.
  HRESULT OpenStatement(IQueryBuilder* q, std::string_view where);

  ComPtr<IQueryBuilder> query_;  // FQuery
  uint32_t flags_ = 0;  // FFlags
  ComPtr<ISystemTableEditor> table_;  // FTable
  int32_t integer_ = 0;  // FInteger
  double double_ = 0;  // FDouble
  GUID colId_ = lode::kNullGuid;  // fColId
  ComPtr<IGeoColumn> column_;  // FColumn
  GUID compColumnId_ = lode::kNullGuid;  // FCompColumnID
  GUID compTableId_ = lode::kNullGuid;  // FCompTableID
  std::u16string tableName_;  // FTableName
  std::u16string columnName_;  // FColumnName
  Json result_ = Json::array();  // FResult
  // FChildTable and FNameColumn of the check classes.
  std::u16string childTable_;
  std::u16string nameColumn_;
};

// Binds the core's bodies to the slots of IGeoTableCheck; each check class derives from it.
class TGeoTableCheck : public GeoCommonImpl<TTableCheckCore, IGeoTableCheck> {
 public:
  using GeoCommonImpl::GeoCommonImpl;

  void SetCheckDouble(double value) override {
    GuardVoid(this, "TGeoTableCheck.SetCheckDouble", [&] { SetDouble(value); });
  }
  void SetCheckInteger(int32_t value) override {
    GuardVoid(this, "TGeoTableCheck.SetCheckInteger", [&] { SetInteger(value); });
  }
  HRESULT SetCheckColumn(const GUID& columnId) override {
    return GuardHr(this, "TGeoTableCheck.SetCheckColumn", [&] { return SetColumn(columnId); });
  }
  void SetCheckComponent(const GUID& columnId, const GUID& tableId) override {
    GuardVoid(this, "TGeoTableCheck.SetCheckComponent", [&] { SetComponent(columnId, tableId); });
  }
  HRESULT RunCheck() override {
    return GuardHr(this, "TGeoTableCheck.RunCheck", [&] { return Run(); });
  }
  HRESULT Reserved() override { return S_FALSE; }
  HRESULT GetResult(LbStr* text) override {
    if (text) *text = nullptr;
    return GuardHr(this, "TGeoTableCheck.GetResult", [&] { return ResultOut(text); });
  }
  HRESULT GetResultJson(LbStr* text) override {
    if (text) *text = nullptr;
    return GuardHr(this, "TGeoTableCheck.GetResultJson", [&] { return ResultJsonOut(text); });
  }
};

}  // namespace lode::engine
