// Table kinds: the table editor with a fixed set of system columns, key columns, child
// tables made with it, and row accessors of its own interface.
//
// A kind is described by one KindSpec (its columns after ID and PID, whether it is a child
// table, the children it makes); TTableKindT turns the description into the engine
// virtuals, and after each select keeps the value arrays of its columns so that the
// accessors read a row without a lookup. The kinds' classes live in borehole_tables.cpp,
// working_tables.cpp, trench_tables.cpp and geo_book.cpp; the factory reaches them through
// the Make...Kind functions below.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <string_view>
#include <vector>

#include "core/geoarray/geoarray.h"
#include "core/iface/system.h"
#include "tables/table_editor.h"

namespace lode::engine {

struct ChildKind {
  std::u16string_view name;
  uint8_t group;
};

struct KindSpec {
  std::span<const KindColumn> columns;  // after ID (and PID)
  bool child = false;  // has the PID column
  std::span<const ChildKind> children = {};  // made together with a new table
};

// A system column; flags holds U (unique), R (required) and K (key).
constexpr KindColumn Col(std::u16string_view dbName, std::u16string_view name, TGeoTypeData type,
                         std::string_view flags = "", int32_t group = ggColumn) {
  return {.dbName = dbName,
          .name = name,
          .type = type,
          .unique = flags.find('U') != std::string_view::npos,
          .required = flags.find('R') != std::string_view::npos,
          .key = flags.find('K') != std::string_view::npos,
          .group = group};
}

constexpr KindColumn Bounded(KindColumn column, double min, double max) {
  column.bounded = true;
  column.min = min;
  column.max = max;
  return column;
}

// The samples over intervals of a borehole or a trench, named by its owner's name column.
constexpr std::array<KindColumn, 5> SampleColumns(std::u16string_view ownerName, std::u16string_view display) {
  return {Col(ownerName, display, gtdString, "URK"), Col(u"sample_number", u"Номер пробы", gtdString),
          Col(u"col_from", u"От", gtdDouble, "URK"), Col(u"col_before", u"До", gtdDouble, "URK"),
          Col(u"col_length", u"Длина", gtdDouble)};
}

// The spot samples of a borehole or a trench.
constexpr std::array<KindColumn, 3> SpotColumns(std::u16string_view ownerName, std::u16string_view display) {
  return {Col(ownerName, display, gtdString, "URK"), Col(u"sample_name", u"Номер пробы", gtdString),
          Col(u"col_from", u"От", gtdDouble, "URK")};
}

// The danger zone of a borehole or a trench, named by its owner's name column.
constexpr std::array<KindColumn, 9> DangerZoneColumns(std::u16string_view ownerName, std::u16string_view display) {
  return {Col(u"place_num", u"№ участка", gtdInteger),
          Col(ownerName, display, gtdString, "URK"),
          Bounded(Col(u"col_from", u"Отметка от", gtdDouble, "URK"), -5000, 5000),
          Bounded(Col(u"col_before", u"Отметка до", gtdDouble, "URK"), -5000, 5000),
          Bounded(Col(u"radius_danger_from", u"Радиус опасной зоны по отметке от", gtdDouble), 0, 1000),
          Bounded(Col(u"radius_danger_before", u"Радиус опасной зоны по отметке до", gtdDouble), 0, 1000),
          Bounded(Col(u"radius_work_from", u"Радиус зоны ведения буровых работ по отметке от", gtdDouble), 0, 1000),
          Bounded(Col(u"radius_work_before", u"Радиус зоны ведения буровых работ по отметке до", gtdDouble), 0, 1000),
          Col(u"place_status", u"Статус участка", gtdString)};
}

// Handed out with one reference for the caller. Its columns are loaded now only from rows
// read with others' (data.ColumnRows); else it reads them when first asked.
template <class T>
void MakeTable(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  const ComPtr<T> object = MakeObject<T>(builder, data);
  ComPtr<IGeoTable>(object->template Interface<IGeoTable>()).CopyTo(table);
  if (data.ColumnRows) object->EnsureLoaded();
  object->ForgetPrefetchedColumns();
}

// Each makes the table of data.Group when the group is one of its kinds, else answers false.
bool MakeBoreholeKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);
bool MakeWorkingKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);
bool MakeTrenchKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);
bool MakeBookKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);
bool MakeODBCTable(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data);

template <class... Kind>
class TTableKindT : public TTableEditorT<Kind...> {
  using Base = TTableEditorT<Kind...>;

 public:
  TTableKindT(IQueryBuilder* connector, const catalogue::TTableData& data, const KindSpec& spec)
      : Base(connector, data), spec_(spec) {}

  HRESULT CreateSystemColumns() override {
    return GuardHr(this, "TGeoTableEditor.CreateSystemColumns", [&] { return this->CreateKindColumns(spec_.columns); });
  }
  int32_t SystemColumnCount() override {
    return 1 + (spec_.child ? 1 : 0) + static_cast<int32_t>(spec_.columns.size());
  }
  HRESULT CreateChildTables() override {
    return GuardHr(this, "TGeoTableEditor.CreateChildTables", [&] {
      HRESULT result = S_OK;
      for (const ChildKind& child : spec_.children) {
        ComPtr<IGeoTable> made;
        const HRESULT r = this->NewChildTable(lode::BStr(child.name).get(), child.group, made.out());
        if (result == S_OK) result = r;
      }
      return result;
    });
  }
  void AfterSelect() override {
    GuardVoid(this, "TGeoTableEditor.AfterSelect", [&] {
      TTableCore::AfterSelect();
      CacheArrays();
    });
  }
  void GetKeyColumns(TGeoArrayWidestring& list, bool strict) override {
    TTableCore::GetKeyColumns(list, strict);
    for (const KindColumn& column : spec_.columns)
      if (column.key) list.emplace_back(strict ? column.name : column.dbName);
  }

 protected:
  // The values of the last select of the kind's column i (spec order), or of PID.
  double Double(size_t i, int32_t row) const {
    const TGeoArray* a = Array(i);
    return a ? GeoArrayAsFloat(*a, row) : kNullDouble;
  }
  int32_t Integer(size_t i, int32_t row) const {
    const TGeoArray* a = Array(i);
    return a ? GeoArrayAsInteger(*a, row) : kNullInteger;
  }
  void Text(size_t i, int32_t row, LbStr* out) {
    if (out) *out = nullptr;
    GuardVoid(this, "TGeoTableEditor.Text", [&] {
      std::u16string s = kNullString;
      if (const TGeoArray* a = Array(i)) GeoArrayAsString(s, *a, row);
      SetOut(out, s);
    });
  }
  int32_t Pid(int32_t row) const { return Integer(spec_.columns.size(), row); }
  void Triple(size_t x, size_t y, size_t z, int32_t row, double* vx, double* vy, double* vz) const {
    if (vx) *vx = Double(x, row);
    if (vy) *vy = Double(y, row);
    if (vz) *vz = Double(z, row);
  }

 private:
  const TGeoArray* Array(size_t i) const { return i < arrays_.size() ? arrays_[i] : nullptr; }

  // The columns are held, so an array stays valid while the list is read again.
  void CacheArrays() {
    held_.clear();
    arrays_.assign(spec_.columns.size() + 1, nullptr);
    auto keep = [&](size_t i, std::u16string_view name) {
      ComPtr<IGeoColumn> column;
      if (this->ColumnNamed(name, column.out()) != S_OK) return;
      const auto editor = column.template As<ISystemColumnEditor>();
      if (!editor) return;
      held_.emplace_back(this).Set(editor.get());
      arrays_[i] = &editor->GetValues();
    };
    for (size_t i = 0; i < spec_.columns.size(); ++i) keep(i, spec_.columns[i].dbName);
    if (spec_.child) keep(spec_.columns.size(), u"pid");
  }

  const KindSpec& spec_;
  std::vector<MemberPtr<ISystemColumnEditor>> held_;
  std::vector<const TGeoArray*> arrays_;
};

}  // namespace lode::engine
