// The formula column (kind 111): every row takes the value of one SQL expression over the
// other columns of its row, computed by the database.
#pragma once

#include "tables/column_editor.h"

namespace lode::engine {

class TGeoColFormula final : public TGeoColumnEditor {
 public:
  using TGeoColumnEditor::TGeoColumnEditor;

  HRESULT RefreshColFormula() override;
};

}  // namespace lode::engine
