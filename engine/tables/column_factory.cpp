// The column-editor factory: the one place where column editors come into being. The
// class follows the column kind: the computed kinds (formula 111, list of formulas 121,
// condition 130, true thickness 131) have classes of their own; every other kind is a
// plain column editor.
#include "calculations/col_condition.h"
#include "calculations/col_formula.h"
#include "calculations/col_list_formuls.h"
#include "calculations/col_true_power.h"
#include "core/object/factories.h"
#include "tables/column_editor.h"

namespace lode::engine {

ComPtr<TGeoColumnEditor> NewColumnEditorObject(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data) {
  switch (data.Group) {
    case ggColFormula: return MakeObject<TGeoColFormula>(connector, owner, data);
    case ggColListFormuls: return MakeObject<TGeoColListFormuls>(connector, owner, data);
    case ggColCondition: return MakeObject<TGeoColCondition>(connector, owner, data);
    case ggColTruePower: return MakeObject<TGeoColTruePower>(connector, owner, data);
    default: return MakeObject<TGeoColumnEditor>(connector, owner, data);
  }
}

void CreateColumnEditor(IGeoColumnEditor** editor, IQueryBuilder* connector, IGeoInterface* owner,
                        const TGeoColumnData& data) {
  if (!editor) return;
  *editor = nullptr;
  TGeoColumnData copy;
  copy.Assign(data);
  const ComPtr<TGeoColumnEditor> object = NewColumnEditorObject(connector, owner, copy);
  ComPtr<IGeoColumnEditor>(object.get()).CopyTo(editor);
}

}  // namespace lode::engine
