// The column editor's changing side (IGeoColumnEditor): setters of the definition and its
// parameters, list items, moving the column, emptying its values, writing the definition
// and the recomputation of computed kinds.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "lode/db/db.h"
#include "lode/db/value_text.h"
#include "core/object/factories.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_editor.h"
#include "tables/column_item.h"

namespace lode::engine {

namespace {

// The two list kinds, the only kinds for which ItemNew makes items.
bool IsListKind(int32_t group) { return group == ggColListValue || group == ggColListFormuls; }

// The common ending of the refusal when connector_ is null; each caller puts its method name in
// front.
constexpr char kNoConnection[] = "the column has no connection to the database. E_SEQUENCE_OPERATIONS";

// The value ClearData writes into every row, converted to the column's type.
struct ClearValue {
  // Null is the default. Only the member that matches the kind is bound.
  enum Kind { Null, Integer, Double, Boolean, Text, DateTime } kind = Null;
  int32_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::u16string text;
};

// The column's default as a value of its type; false when the default does not convert.
bool ClearValueOf(const TGeoColumnData& d, ClearValue& v) {
  // For example, an Integer column with default "12" gives Integer 12. A default of "3000000000"
  // parses but lies outside int32, so it refuses. An empty default gives Null for every type
  // except Boolean.
  const std::string text = Utf8(d.Default);
  // Boolean columns are NOT NULL: without a default they become false.
  if (d.TypeData == gtdBool) {
    v.kind = ClearValue::Boolean;
    // A Boolean column with an empty default clears to false, and that is accepted.
    if (text.empty()) return true;
    const auto b = lode::db::ParseBooleanText(text);
    // A default that does not parse still leaves false in v, but the answer false makes ClearData
    // refuse.
    v.boolean = b.value_or(false);
    return b.has_value();
  }
  if (text.empty()) return true;  // NULL
  switch (d.TypeData) {
    case gtdInteger: {
      const auto i = lode::db::ParseIntegerText(text);
      if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) return false;
      v.kind = ClearValue::Integer;
      v.integer = static_cast<int32_t>(*i);
      return true;
    }
    case gtdDouble: {
      const auto n = lode::db::ParseFloatText(text);
      // A non-finite number refuses.
      if (!n || !std::isfinite(*n)) return false;
      v.kind = ClearValue::Double;
      v.number = *n;
      return true;
    }
    case gtdString:
      v.kind = ClearValue::Text;
      // A text default is bound as typed, without conversion.
      v.text = d.Default;
      return true;
    case gtdDatetime: {
      const auto t = lode::db::ParseDateTimeText(text);
      if (!t) return false;
      v.kind = ClearValue::DateTime;
      v.number = *t;
      return true;
    }
    // Other types have no conversion, so ClearData refuses on them even with an empty default.
    default: return false;
  }
}

// Binds VALUE, the one parameter named by the UPDATE that DoClearData prepares.
void BindClearValue(IQueryBuilder* q, const ClearValue& v) {
  switch (v.kind) {
    case ClearValue::Null: q->ParamByNameNull("VALUE"); break;
    case ClearValue::Integer: q->ParamByNameInt("VALUE", v.integer); break;
    case ClearValue::Double: q->ParamByNameDouble("VALUE", v.number); break;
    case ClearValue::Boolean: q->ParamByNameBool("VALUE", v.boolean); break;
    case ClearValue::Text: q->ParamByNameW("VALUE", v.text); break;
    case ClearValue::DateTime: q->ParamByNameDateTime("VALUE", v.number); break;
  }
}

}  // namespace

// ---- setters ----

HRESULT TGeoColumnEditor::SetName(const char16_t* name) {
  return GuardHr(this, "TGeoColumnEditor.SetName", [&] {
    if (connector_) {
      // The check ends with Close: on the session's own connector that would disconnect.
      StatementScope check = StatementScope::OnClone(connector_.get());
      // The caption is checked before the base renames, and a clash refuses with E_DUPLICATE_NAME
      // and changes nothing. Without a connector the name is taken unchecked.
      if (const std::string clash = CaptionClash(check.get(), View(name)); !clash.empty())
        return Report(E_DUPLICATE_NAME, "TGeoColumnEditor.SetName: " + clash, lkError);
    }
    const HRESULT r = TGeoInterface::SetName(name);
    // The record follows only a successful rename, so WriteDB stores the name the base accepted.
    if (r == S_OK) data_.Name = View(name);
    return r;
  });
}

// Plain setters change only the record; nothing is stored before WriteDB.
void TGeoColumnEditor::SetIsComp(bool value) { data_.IsComp = value; }

void TGeoColumnEditor::SetUnique(bool value) {
  GuardVoid(this, "TGeoColumnEditor.SetUnique", [&] {
    // Once true, Unique is never cleared here: SetUnique(false) on a unique column changes neither
    // the record nor the parameter.
    if (data_.Unique) return;  // a unique column stays unique
    data_.Unique = value;
    CreateOrGetParams()->SetBoolean(lode::BStr(u"Unique").get(), value);
  });
}

void TGeoColumnEditor::SetIsAttr(bool value) { data_.IsAttr = value; }

void TGeoColumnEditor::SetDefault(const char16_t* text) {
  GuardVoid(this, "TGeoColumnEditor.SetDefault", [&] { data_.Default = View(text); });
}

void TGeoColumnEditor::SetData(const char16_t* text) {
  GuardVoid(this, "TGeoColumnEditor.SetData", [&] { data_.SetData(Utf8(text)); });
}

void TGeoColumnEditor::SetMinMax(double min, double max) {
  data_.Min = min;
  data_.Max = max;
}

void TGeoColumnEditor::SetMeasure(int32_t measure) { data_.Measure = measure; }
void TGeoColumnEditor::SetColor(int32_t color) { data_.Color = color; }

void TGeoColumnEditor::SetFormula(const char16_t* text) {
  GuardVoid(this, "TGeoColumnEditor.SetFormula", [&] { data_.Formula = View(text); });
}

void TGeoColumnEditor::SetAssociatedTableID(const GUID& id) {
  GuardVoid(this, "TGeoColumnEditor.SetAssociatedTableID", [&] {
    // The record and the parameter are kept in step. The parameter holds the GUID as text, which
    // AssociatedParam reads back.
    data_.Associated = id;
    CreateOrGetParams()->SetString(lode::BStr(u"Associated").get(), lode::BStr(GuidToClearWideString(id)).get());
  });
}

void TGeoColumnEditor::SetIsRequired(bool value) {
  GuardVoid(this, "TGeoColumnEditor.SetIsRequired", [&] {
    data_.IsRequired = value;
    CreateOrGetParams()->SetBoolean(lode::BStr(u"IsRequired").get(), value);
  });
}

HRESULT TGeoColumnEditor::GetParams(IGeoParams** params) {
  return GuardHr(this, "TGeoColumnEditor.GetParams", [&] {
    if (params) *params = nullptr;
    // Makes the parameters first when they are missing, so S_OK always comes with an object.
    ComPtr<IGeoParams>(CreateOrGetParams()).CopyTo(params);
    return S_OK;
  });
}

// ---- list items ----

HRESULT TGeoColumnEditor::ItemNew(int32_t num, IGeoColumnItem** item) {
  return GuardHr(this, "TGeoColumnEditor.ItemNew", [&] {
    if (item) *item = nullptr;
    if (!IsListKind(data_.Group))
      return Report(S_FALSE, Format("TGeoColumnEditor.ItemNew: wrong group - %d. S_FALSE", {data_.Group}));
    ComPtr<IGeoColumnItem> created;
    // The new item gets this column as its owner and is then shared into the list.
    NewColumnItem(created.out(), num, Self());
    AddItem(data_.Items, created.get());
    created.CopyTo(item);
    return S_OK;
  });
}

HRESULT TGeoColumnEditor::ItemDel(int32_t index) {
  return GuardHr(this, "TGeoColumnEditor.ItemDel", [&] {
    if (DeleteItem(data_.Items, index)) return S_OK;
    return Report(S_FALSE, Format("TGeoColumnEditor.ItemDel: unable to delete item %d. S_FALSE", {index}));
  });
}

// An unknown number gives a negative index, which is passed to ItemDel like any other index.
HRESULT TGeoColumnEditor::ItemDelByNum(int32_t num) { return ItemDel(IndexOfNum(data_.Items, num)); }

// ---- SetPosition ----

HRESULT TGeoColumnEditor::SetPosition(int32_t position) {
  return GuardHr(this, "TGeoColumnEditor.SetPosition", [&] { return DoSetPosition(position); });
}

HRESULT TGeoColumnEditor::DoSetPosition(int32_t position) {
  const std::string upper = UnicodeUpper(Utf8(data_.DBName));
  // The name is compared in upper case, so "id" or "Pid" is refused as well.
  if (upper == "ID" || upper == "PID") {
    LogError("TGeoColumnEditor.SetPosition: it is forbidden to move the ID and PID columns");
    SetLastError("It is forbidden to move the ID and PID columns");
    return E_SYSTEM_ELEMENT;
  }
  // An unchanged position answers S_FALSE without touching the database.
  if (position == data_.Position)
    return Report(S_FALSE, "TGeoColumnEditor.SetPosition: current and new positions are equal");
  if (!connector_) return Report(E_SEQUENCE_OPERATIONS, std::string("TGeoColumnEditor.SetPosition: ") + kNoConnection);
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  if (!table)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoColumnEditor.SetPosition: the column belongs to no table. E_SEQUENCE_OPERATIONS");

  ComPtr<IGeoColumn> pid;
  // The lowest place is 1, just after ID, or 2 when the table also has PID. For example, with ID,
  // PID and five more columns (Count 7), position 0 becomes 2 and position 10 becomes 6.
  const int32_t lowest = table->ColumnByName(lode::BStr(u"PID").get(), pid.out()) == S_OK ? 2 : 1;
  int32_t place = std::min(std::max(position, lowest), table->Count() - 1);

  std::vector<catalogue::ColumnPlace> places;
  if (const HRESULT r = catalogue::ReadColumnPlaces(connector_.get(), data_.TableID, places); r != S_OK)
    return Report(E_EXCEPT, Utf8(connector_->GetLastError()), lkError);

  // The column is found by its ID, not by its recorded position, which gaps in the
  // stored positions would make point at another column.
  const auto self = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.ID == data_.ID; });
  // place is below 0 only when the table counts no columns, because Count() - 1 is then -1.
  if (self == places.end() || place < 0)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoColumnEditor.SetPosition: the column is not among the columns of its table. "
                  "E_SEQUENCE_OPERATIONS");
  // The stored rows may number fewer than the loaded columns, so the place is clamped again to
  // them.
  place = std::min(place, static_cast<int32_t>(places.size()) - 1);
  const auto from = static_cast<size_t>(self - places.begin());
  const auto to = static_cast<size_t>(place);
  // For example, with [A,B,C,D,E], moving B from 1 to 3 gives A,C,D,B,E. Moving D from 3 to 1
  // gives A,D,B,C,E.
  if (from < to)
    std::rotate(places.begin() + from, places.begin() + from + 1, places.begin() + to + 1);
  else
    std::rotate(places.begin() + to, places.begin() + from, places.begin() + from + 1);

  // Every renumbered column or none.
  WriteRun run(connector_.get());
  std::string failure;
  // Every column is renumbered from the list order, so gaps in the stored positions close too. A
  // non-empty failure text from Finish is reported as an error.
  const HRESULT r =
      run.Finish(catalogue::WriteDensePositions(connector_.get(), places), "TGeoColumnEditor.SetPosition", failure);
  if (!failure.empty()) return Report(r, failure, lkError);
  // Only a move that was written updates the loaded position.
  if (r == S_OK) data_.Position = place;
  return r;
}

// ---- captions ----

std::string TGeoColumnEditor::CaptionClash(IQueryBuilder* builder, std::u16string_view name) {
  if (!data_.IsProjectColumn) {
    // The column itself is left out by its ID, so keeping its own caption is no clash.
    const std::u16string holder = catalogue::ColumnWithCaption(builder, data_.TableID, name, data_.ID);
    return holder.empty() ? std::string() : CaptionClashText(holder, name);
  }
  // Project column names meet with a-z folded, so "Depth" meets "depth".
  for (const auto& [column, caption] : catalogue::ProjectColumnNames(builder, data_.ProjectID, data_.ID))
    if (SameProjectColumnName(caption, name))
      return Format("project column %s has the display name \"%s\". E_DUPLICATE_NAME", {column, caption});
  // Among the copies, the refusal names the table where the caption is already held.
  if (const auto held = catalogue::CaptionInCopyTables(builder, data_.ID, name))
    return CaptionClashText(held->column, name, u" in table " + held->table);
  return {};
}

HRESULT TGeoColumnEditor::CheckCaptionInRun(std::string& text) {
  StatementScope q = StatementScope::OnClone(connector_.get());
  const std::optional<std::u16string> stored = catalogue::StoredCaption(q.get(), data_.ID);
  // Nothing is checked when there is no stored caption, or when the caption has not changed since
  // it was stored.
  if (!stored || *stored == data_.Name) return S_OK;
  if (data_.IsProjectColumn) {
    q.Next();
    std::vector<GUID> tables = catalogue::CopyTables(q.get(), data_.ID);
    // Sorting by bytes makes every session lock the copies' tables in the same order.
    std::sort(tables.begin(), tables.end(),
              [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; });
    for (const GUID& table : tables)
      // A table deleted meanwhile takes its copy with it: nothing to meet there.
      if (const HRESULT r = catalogue::LockTableRow(connector_.get(), table); r != S_OK && r != E_EMPTY_LIST) return r;
  }
  q.Next();
  const std::string clash = CaptionClash(q.get(), data_.Name);
  if (clash.empty()) return S_OK;
  text = "TGeoColumnEditor.WriteDB: " + clash;
  // On a clash both the record and the base go back to the stored caption, so the editor matches
  // the database.
  data_.Name = *stored;
  TGeoInterface::SetName(lode::BStr(*stored).get());
  return E_DUPLICATE_NAME;
}

// ---- WriteDB ----

HRESULT TGeoColumnEditor::WriteDB(LbStr* msg) {
  return GuardHr(this, "TGeoColumnEditor.WriteDB", [&] {
    if (msg) *msg = nullptr;
    std::u16string text;
    const HRESULT r = DoWriteDB(text);
    SetOut(msg, text);
    return r;
  });
}

// Under one run it locks and checks the table column, checks a changed caption, then writes the
// row, a project column's copies and component parameters, and the parameters. It ends the run
// with the row's result.
HRESULT TGeoColumnEditor::DoWriteDB(std::u16string& msg) {
  msg.clear();
  // A copy of a project column changes only through its project column.
  if (data_.HasParent) return E_SYSTEM_ELEMENT;
  if (!connector_) return Report(E_SEQUENCE_OPERATIONS, std::string("TGeoColumnEditor.WriteDB: ") + kNoConnection);
  ISysParams* params = CreateOrGetParams();
  const catalogue::ColumnRow row = ToColumnRow(data_);
  // The row, the copies of a project column and the parameters commit together.
  WriteRun run(connector_.get());
  // A table column is written under its table's lock, and only while it is stored: another
  // session may have deleted the table or the column.
  if (row.TableID != lode::kNullGuid) {
    HRESULT r = catalogue::LockTableRow(connector_.get(), row.TableID);
    std::vector<bool> stored;
    if (r == S_OK) r = catalogue::ColumnRowsExisting(connector_.get(), {row.ID}, stored);
    // For example, the lock succeeds but the column row is gone: stored[0] is false, so the result
    // is E_EMPTY_LIST. A table whose row is gone gives the same answer through its lock.
    if (r == S_OK && !stored.front()) r = E_EMPTY_LIST;
    if (r == E_EMPTY_LIST) {
      // The run is ended with the failure before returning, so nothing that was begun stays open.
      run.Finish(r);
      const std::string text = Format("TGeoColumnEditor.WriteDB: column %s of table %s does not exist. E_EMPTY_LIST",
                                      {data_.DBName, data_.TableDBName});
      Report(r, text, lkError);
      msg = Utf16(text);
      return r;
    }
  }
  std::string clash;
  // Only S_OK goes on to the writes below. Any other result, such as a failed lock, reaches Finish
  // unchanged.
  HRESULT r = CheckCaptionInRun(clash);
  if (r == E_DUPLICATE_NAME) {
    run.Finish(r);
    Report(r, clash, lkError);
    msg = Utf16(clash);
    return r;
  }
  if (r == S_OK) {
    r = catalogue::UpdateColumnRow(connector_.get(), row);
    if (data_.IsProjectColumn) {
      // A project column's row also updates its copies in the tables. Its parameters go to the
      // components as compact JSON.
      catalogue::UpdateColumnCopies(connector_.get(), row);
      catalogue::PropagateComponentParams(connector_.get(), data_.ID, WriteJson(*params->GetJsonObject()));
    }
    // The parameters' own write may fill msg; the lines below keep that message when it is there.
    params->WriteDB(connector_.get(), msg);
  }
  std::string failure;
  // written is what the caller gets. It can differ from r when the commit itself fails.
  const HRESULT written = run.Finish(r, "TGeoColumnEditor.WriteDB", failure);
  if (!failure.empty()) Report(written, failure, lkError);
  // The caller's message names the failure, also where the parameters had nothing to say.
  if (written != S_OK && msg.empty())
    msg = failure.empty() ? Utf16(Format("TGeoColumnEditor.WriteDB: column %s was not written. %s",
                                         {data_.DBName, ResultCodeName(written)}))
                          : Utf16(failure);
  return written;
}

// ---- ClearData ----

HRESULT TGeoColumnEditor::ClearData() {
  return GuardHr(this, "TGeoColumnEditor.ClearData", [&] { return DoClearData(); });
}

// A project column's tables are the data tables of every column in the same project whose PID is
// this column. A failed select gives no tables, so ClearData writes nothing and answers S_OK.
std::vector<std::u16string> TGeoColumnEditor::ClearTables() {
  if (!data_.IsProjectColumn) return {data_.TableDBName};
  std::vector<std::u16string> tables;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(u"GT_TABLE");
  q->SetTable(u"GEOCOLUMNS");
  q->AddJoin(qbjINNER, u"GEOTABLES", u"GC_TABLEID", u"GT_ID");
  q->SetWhereA("GC_PROJECTID = :GC_PROJECTID AND GC_PID = :GC_PID");
  q->PrepareSelect();
  q->ParamByNameGuid("GC_PROJECTID", data_.ProjectID);
  q->ParamByNameGuid("GC_PID", data_.ID);
  if (q->Open() != S_OK) return tables;
  const lode::db::Field& table = q->FieldByNameA("GT_TABLE");
  for (q->First(); !q->Eof(); q->Next()) tables.push_back(Utf16(table.Text()));
  return tables;
}

HRESULT TGeoColumnEditor::DoClearData() {
  if (data_.Group == ggColID || data_.Group == ggColPID)
    return Report(E_SYSTEM_ELEMENT, "TGeoColumnEditor.ClearData: cleaning ID and PID is prohibited. E_SYSTEM_ELEMENT",
                  lkError);
  if (!connector_) return Report(E_SEQUENCE_OPERATIONS, std::string("TGeoColumnEditor.ClearData: ") + kNoConnection);

  // The default travels as a parameter of the column's type, never as SQL text.
  ClearValue value;
  // Conversion happens before any table is touched, so a bad default changes nothing.
  if (!ClearValueOf(data_, value))
    return Report(E_SEQUENCE_OPERATIONS,
                  Format("TGeoColumnEditor.ClearData: the default \"%s\" of column %s does not convert to its type. "
                         "E_SEQUENCE_OPERATIONS",
                         {data_.Default, data_.DBName}));

  // Names become SQL: every one is checked before anything runs.
  const std::vector<std::u16string> tables = ClearTables();
  for (const std::u16string& name : tables)
    if (!sql::IsSafeIdentifier(Utf8(name)))
      return Report(S_FALSE, Format("TGeoColumnEditor.ClearData: invalid table name \"%s\". S_FALSE", {name}));
  if (!sql::IsSafeIdentifier(Utf8(data_.DBName)))
    return Report(S_FALSE, Format("TGeoColumnEditor.ClearData: invalid column name \"%s\". S_FALSE", {data_.DBName}));

  // Stays S_OK unless a table's update fails.
  HRESULT result = S_OK;
  StatementScope q = StatementScope::OnClone(connector_.get());
  for (const std::u16string& table : tables) {
    // Each table's update is prepared as a fresh statement on the same clone.
    q.Next();
    q->SetTable(table);
    q->SetUpdateList(data_.DBName + u" = :VALUE");
    q->PrepareUpdate();
    BindClearValue(q.get(), value);
    // Tables already updated stay changed when a later one fails.
    if (q.Commit() != S_OK) result = S_FALSE;  // the other tables still run
  }
  return result;
}

// ---- RefreshColFormula ----

HRESULT TGeoColumnEditor::RefreshColFormula() {
  // On this class, a computed kind builds an editor of the kind's own class from a copy of the
  // record and lets it compute. The derived classes replace this method.
  return GuardHr(this, "TGeoColumnEditor.RefreshColFormula", [&] {
    switch (data_.Group) {
      case ggColFormula:
      case ggColListFormuls:
      case ggColCondition:
      case ggColTruePower: {
        // The copy has no holder, so it counts its references to the shared items and condition.
        TGeoColumnData record;
        record.Assign(data_);
        ComPtr<TGeoColumnEditor> editor = NewColumnEditorObject(connector_.get(), Owner(), record);
        // Only an editor of the kind's own class computes: asking a plain one would come
        // back here for ever.
        if (typeid(*editor.get()) != typeid(*this)) {
          const HRESULT r = editor->RefreshColFormula();
          SetLastError(editor->LastError());  // the caller reads why from this editor
          return r;
        }
        break;
      }
      default: break;
    }
    // Plain kinds, and a computed kind whose factory class is this one, end here with S_FALSE.
    return Report(S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE");
  });
}

}  // namespace lode::engine
