/*
 * Lists the tables of an ODBC source as a collection of ODBC table objects. Load asks the
 * connector for its ODBC extension, reads the table names into names_, and builds one table object
 * per name. Items are reached by position or by name, and either way loads the list on first use.
 * Deleting, sorting and writing are not supported: those calls log, set the last error, and return
 * S_FALSE or nothing. CreateODBCList builds an unloaded list on a connector.
 */
#include "exchange/odbc_list.h"

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"

namespace lode::engine {

TGeoODBCCore::TGeoODBCCore(IQueryBuilder* connector)
    : TGeoListInterface(lode::kNullGuid, lode::kNullGuid, u"ODBC List", ggODBC, nullptr), connector_(connector) {}

TGeoODBCCore::~TGeoODBCCore() = default;

HRESULT TGeoODBCCore::Load() {
  ClearItems();
  names_.clear();
  ComPtr<IODBCQueryBuilder> odbc;
  // Without a connector the answer is E_NOINTERFACE. A query that reports S_OK but gives back no
  // pointer is also turned into E_NOINTERFACE on the next line.
  const HRESULT q = connector_ ? connector_->QueryInterface(IODBCQueryBuilder::kIid, odbc.outVoid()) : E_NOINTERFACE;
  if (q != S_OK || !odbc) return q != S_OK ? q : E_NOINTERFACE;
  // names_ and the items are filled in the same order, so a position in names_ is the item's
  // index, which ItemNamed relies on.
  odbc->GetTableNames(names_);
  for (const std::u16string& name : names_) {
    catalogue::TTableData data;
    data.Group = ggTableODBC;
    data.Name = name;
    // The source's own name serves as both the display name and the database name.
    data.DBName = name;
    IGeoTable* table = nullptr;
    CreateTableObject(&table, connector_.get(), data);
    AdoptItem(table);
  }
  return S_OK;
}

HRESULT TGeoODBCCore::NotImplemented(const char* what) {
  LogInfo(Format("TGeoODBC.%s. Not implemented", {what}));
  SetLastError(std::string_view("Not implemented"));
  // S_FALSE rather than a failure code: the caller sees a refusal, and the reason is left in the
  // last error.
  return S_FALSE;
}

HRESULT TGeoODBCCore::Delete(int32_t) { return NotImplemented("Delete"); }

HRESULT TGeoODBCCore::DeleteByID(const GUID&) { return NotImplemented("DeleteByID"); }

void TGeoODBCCore::SortBy(int32_t, bool) { LogDebug("TGeoODBC.SortBy: not implemented"); }

HRESULT TGeoODBCCore::WriteDB(LbStr* msg) {
  SetOut(msg, u"нет реализации функции");
  return NotImplemented("WriteDB");
}

HRESULT TGeoODBCCore::ItemAt(int32_t index, IGeoTableODBC** table) {
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  // An index with no item gives S_FALSE and leaves *table as the caller set it.
  if (!item) return S_FALSE;
  return item->QueryInterface(IGeoTableODBC::kIid, reinterpret_cast<void**>(table));
}

HRESULT TGeoODBCCore::ItemNamed(std::u16string_view name, IGeoTableODBC** table) {
  EnsureLoaded();
  int32_t found = -1;
  // An exact match wins over a case-insensitive one. With names "Wells" and "wells", the query
  // "wells" finds index 1 and "WELLS" finds index 0.
  for (size_t i = 0; i < names_.size() && found < 0; ++i)
    if (names_[i] == name) found = static_cast<int32_t>(i);
  if (found < 0) {
    const std::u16string lower = UnicodeLower(name);
    for (size_t i = 0; i < names_.size() && found < 0; ++i)
      if (UnicodeLower(names_[i]) == lower) found = static_cast<int32_t>(i);
  }
  if (found < 0) return E_EMPTY_LIST;
  return ItemAt(found, table);
}

HRESULT CreateODBCList(IGeoODBC** list, IQueryBuilder* connector) {
  // A null out pointer gives S_FALSE and nothing is built.
  if (!list) return S_FALSE;
  *list = nullptr;
  const ComPtr<TGeoODBC> object = MakeObject<TGeoODBC>(connector);
  ComPtr<IGeoODBC>(object->Interface<IGeoODBC>()).CopyTo(list);
  return S_OK;
}

}  // namespace lode::engine
