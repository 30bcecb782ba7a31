// The condition column (kind 130) of a borehole-sample or working-sample table: its
// refresh runs one of the interval calculations over the table's samples, parent by
// parent, and writes a code per sample into the column and three values into the derived
// columns "%s_len", "%s_grade" and "%s_metergrade" that it creates beside itself.
#pragma once

#include <string>

#include "tables/column_editor.h"

namespace lode::engine {

class TGeoColCondition final : public TGeoColumnEditor {
 public:
  using TGeoColumnEditor::TGeoColumnEditor;

  HRESULT RefreshColFormula() override;

  // The derived columns for the plug-in calculations; S_FALSE for a column of another kind
  // or a derived column that cannot be made.
  HRESULT CheckConditionResult();
  // The table's first true-thickness column (kind 131) into thicknessColumn, and the
  // derived columns when there is one or force is set; E_SEQUENCE_OPERATIONS otherwise.
  HRESULT CheckConditionRulesResult(std::u16string& thicknessColumn, bool force);
  // Creates the derived columns the table lacks; columns already there stay as they are.
  HRESULT CreateSupplementalColumns(IGeoTable* table);

 private:
  HRESULT Refresh();
  // Logs a failed creation with the last error (which taking clears) or the success.
  HRESULT LogSupplemental(HRESULT r, const char* where);
};

}  // namespace lode::engine
