// The project list (TGeoProjects): the geological projects of GEOPROJECTS (mode 1) or the
// technical projects of PROJECTS (mode 4), one project object per row, loaded when the
// list is made. A geological project is deleted through it.
#pragma once

#include "core/object/geo_object.h"
#include "lodebase/projects.h"

namespace lode::engine {

class TGeoProjectsCore : public TGeoListInterface {
 public:
  // Sorted by GP_NAME ascending; not loaded yet.
  TGeoProjectsCore(IQueryBuilder* connector, int32_t mode);
  ~TGeoProjectsCore() override;

  // A query that fails answers its code and leaves the list empty.
  HRESULT Load() override;
  HRESULT Delete(int32_t index) override;
  // The GEOPROJECTS row and its parameter row (all or nothing), then the list read again;
  // the project's tables, columns and data tables stay.
  HRESULT DeleteByID(const GUID& id) override;
  // 1 GP_NAME, 2 GP_POSITION, 3 GP_UPDATE, any other the database's order; read at the
  // next Load (the technical list ignores it).
  void SortBy(int32_t field, bool descending) override;
  HRESULT WriteDB(LbStr* msg) override;
  // The list form written straight to its text, item by item.
  void AppendJsonText(std::string& out, bool recursive) override;

  HRESULT ProjectAt(int32_t index, IGeoProject** project);

 private:
  HRESULT Report(HRESULT code, const std::string& text);

  ComPtr<IQueryBuilder> connector_;
  int32_t mode_;
};

class TGeoProjects final : public GeoListImpl<TGeoProjectsCore, IGeoProjects> {
 public:
  using GeoListImpl::GeoListImpl;

  HRESULT Load() override {
    return GuardHr(this, "TGeoProjects.Load", [&] { return TGeoProjectsCore::Load(); });
  }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoProjects.Delete", [&] { return TGeoProjectsCore::Delete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoProjects.DeleteByID", [&] { return TGeoProjectsCore::DeleteByID(id); });
  }
  void SortBy(int32_t field, bool descending) override {
    GuardVoid(this, "TGeoProjects.SortBy", [&] { TGeoProjectsCore::SortBy(field, descending); });
  }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoProjects.WriteDB", [&] { return TGeoProjectsCore::WriteDB(msg); });
  }
  HRESULT GetProjectByIndex(int32_t index, IGeoProject** project) override {
    if (project) *project = nullptr;
    return GuardHr(this, "TGeoProjects.GetProjectByIndex", [&] { return ProjectAt(index, project); });
  }
};

}  // namespace lode::engine
