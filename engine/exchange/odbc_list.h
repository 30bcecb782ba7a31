// The tables of an ODBC source (TGeoODBC): one table read through ODBC per name the
// source lists, in the source's order. Each item reads its columns on first use, so
// listing a source reads no table's columns.
#pragma once

#include <string_view>

#include "core/iface/querybuilder.h"
#include "core/object/geo_object.h"
#include "lodebase/tables.h"

namespace lode::engine {

class TGeoODBCCore : public TGeoListInterface {
 public:
  // Not loaded yet; the list keeps a reference to connector.
  explicit TGeoODBCCore(IQueryBuilder* connector);
  ~TGeoODBCCore() override;

  // A connector without the ODBC extension answers the query's code; the list stays empty.
  HRESULT Load() override;
  HRESULT Delete(int32_t index) override;
  HRESULT DeleteByID(const GUID& id) override;
  void SortBy(int32_t field, bool descending) override;
  HRESULT WriteDB(LbStr* msg) override;

  HRESULT ItemAt(int32_t index, IGeoTableODBC** table);
  // The name as listed first, then without regard to case; E_EMPTY_LIST for none.
  HRESULT ItemNamed(std::u16string_view name, IGeoTableODBC** table);

 private:
  HRESULT NotImplemented(const char* what);

  ComPtr<IQueryBuilder> connector_;
  TGeoArrayWidestring names_;
};

class TGeoODBC final : public GeoListImpl<TGeoODBCCore, IGeoODBC> {
 public:
  using GeoListImpl::GeoListImpl;

  HRESULT Load() override {
    return GuardHr(this, "TGeoODBC.Load", [&] { return TGeoODBCCore::Load(); });
  }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoODBC.Delete", [&] { return TGeoODBCCore::Delete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoODBC.DeleteByID", [&] { return TGeoODBCCore::DeleteByID(id); });
  }
  void SortBy(int32_t field, bool descending) override {
    GuardVoid(this, "TGeoODBC.SortBy", [&] { TGeoODBCCore::SortBy(field, descending); });
  }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoODBC.WriteDB", [&] { return TGeoODBCCore::WriteDB(msg); });
  }
  HRESULT GetItem(int32_t index, IGeoTableODBC** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoODBC.GetItem", [&] { return ItemAt(index, table); });
  }
  HRESULT FindByName(const char16_t* name, IGeoTableODBC** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoODBC.FindByName", [&] { return ItemNamed(View(name), table); });
  }
};

}  // namespace lode::engine
