// The column-editor factory: the one place where column editors come into being. The
// class follows the column kind: the computed kinds (formula 111, list of formulas 121,
// condition 130, true thickness 131) have classes of their own, made by the calculations
// that define them; every other kind is a plain column editor.
#include "core/object/factories.h"
#include "tables/column_editor.h"

namespace lode::engine {

ComPtr<TGeoColumnEditor> NewColumnEditorObject(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data) {
  switch (data.Group) {
    case ggColFormula: return NewFormulaColumnEditor(connector, owner, data);
    case ggColListFormuls: return NewListFormulsColumnEditor(connector, owner, data);
    case ggColCondition: return NewConditionColumnEditor(connector, owner, data);
    case ggColTruePower: return NewTruePowerColumnEditor(connector, owner, data);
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
