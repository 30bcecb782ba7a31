// The project's component list (TGeoComponents): the project columns of one project, the
// GEOCOLUMNS rows with the project's ID and no table. A column list whose items are owned
// by the list itself, so a component has no table and an empty table name. The project
// makes a new one for every use and caches nothing.
#pragma once

#include "tables/column_list.h"

namespace lode::engine {

class TGeoComponents final : public TGeoColumnsT<IGeoComponents> {
 public:
  // ID and project ID are the project's; nothing is read until first use.
  TGeoComponents(IQueryBuilder* connector, IGeoInterface* project);

  // The project columns ordered by GC_NAME, each with its GEOPARAMS row when it has one.
  // A query that fails leaves the list empty and answers its code.
  HRESULT Load() override;

  // IGeoComponents
  HRESULT GetComponent(int32_t index, IGeoColumn** column) override;

 private:
  ComPtr<IQueryBuilder> connector_;
};

}  // namespace lode::engine
