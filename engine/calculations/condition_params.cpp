/*
 * Chooses the parents that a condition-column run processes, and supplies the end-of-run hook.
 * SelectOwnerIDs resets the builder it is given and builds its SELECT there, so any earlier state
 * of that builder is lost.
 */
#include "calculations/condition_params.h"

#include <algorithm>

#include "core/base/kernellogger.h"
#include "lode/db/db.h"
#include "core/base/text.h"
#include "core/sql/identifier.h"

namespace lode::engine {

void SelectOwnerIDs(IQueryBuilder* builder, std::u16string_view parentTable, std::u16string_view sampleTable,
                    const TConditionParam& params, std::vector<int32_t>& ids) {
  ids.clear();
  const std::string parent = Utf8(parentTable), samples = Utf8(sampleTable), cond = Utf8(params.CondName);
  // The names are spliced into the SQL text, so a name that is not a plain identifier ends the
  // call with ids left empty. The condition name is checked only when OnlyNew puts it into the
  // query.
  if (!sql::IsSafeIdentifier(parent) || !sql::IsSafeIdentifier(samples) ||
      (params.OnlyNew && !sql::IsSafeIdentifier(cond))) {
    LogError("SelectOwnerIDs: refused table or column name " + parent + " " + samples + " " + cond);
    return;
  }
  builder->Reset();
  if (params.OnlyNew) {
    // t2 qualifies the condition column: the parent table may have a column of that name.
    builder->SetTable(
        Utf16(parent + " t LEFT JOIN " + samples + " t2 ON t.ID = t2.PID WHERE t2." + cond + " IS NULL "));
    builder->SetSelectFields(u"DISTINCT t.ID");
  } else {
    builder->SetTable(Utf16(parent + " t"));
    builder->SetSelectFields(u"t.ID");
  }
  builder->PrepareSelect();
  if (builder->Open() == S_OK) {
    // A negative RecordCount reserves nothing.
    ids.reserve(static_cast<size_t>(std::max(builder->RecordCount(), 0)));
    for (builder->First(); !builder->Eof(); builder->Next()) ids.push_back(builder->FieldByNameA("ID").AsInteger());
  }
  builder->Close();
}

void myConditionFree() { LogProcEnd("myConditionFree"); }

}  // namespace lode::engine
