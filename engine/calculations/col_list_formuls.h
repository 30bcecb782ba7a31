// The list-of-formulas column (kind 121): every row takes the number of the first list
// item whose condition holds for it. Named "rtplacement" on a sample table with a
// true-thickness column, it takes the placement of the sample's dip direction against the
// hole's azimuth instead. A refresh clears the column and fills it in one transaction.
#pragma once

#include <string>
#include <string_view>

#include "calculations/computed_update.h"
#include "tables/column_editor.h"

namespace lode::engine {

class TGeoColListFormuls final : public TGeoColumnEditor {
 public:
  using TGeoColumnEditor::TGeoColumnEditor;

  HRESULT RefreshColFormula() override;

 private:
  HRESULT RefreshFromItems(IGeoTable* table);
  HRESULT RefreshPlacement(IGeoTable* table);
  // The clear of the column, then "UPDATE table SET setList" (refused by check before it
  // runs), in one write run: both or neither.
  HRESULT ClearAndFill(std::u16string_view table, std::u16string_view setList, const StatementCheck& check);
  // Answers the last step's result: E_EXCEPT becomes the wrong-formula error (E_SEQUENCE_OPERATIONS).
  HRESULT Finish(HRESULT result);
};

// The placement statement over the sample table and its inclinometry table (both as the
// statement names them): every sample gets 0 when its dip direction lies within 90 degrees
// of the hole's azimuth at its col_from, else 1; NULL when a value is missing. The
// inclinometry row is the deepest at or above col_from, else the shallowest, picked for
// all samples in one pass.
std::string PlacementSetList(const std::string& sampleTable, const std::string& inclinTable);

}  // namespace lode::engine
