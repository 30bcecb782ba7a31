// The column editor: construction, the reading side (IGeoColumn), the engine's access to
// values and record (ISystemColumnEditor) and the column's JSON. The changing side is in
// column_editor_changes.cpp.
#include "tables/column_editor.h"

#include <cmath>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/catalogue/systables.h"
#include "lode/db/db.h"
#include "lode/db/value_text.h"
#include "core/geoarray/geoarray.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "tables/column_item.h"
#include "tables/condition.h"
#include "tables/params.h"
#include "tables/table_factory.h"

namespace lode::engine {

TGeoColumnEditor::TGeoColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data)
    : GeoInterfaceImpl(data.ID, data.ProjectID, data.Name, data.Group, owner),
      params_(this),
      connector_(connector),
      data_(this) {
  // The caller's record is lower-cased too, so both copies hold the same DBName. LoadValues looks
  // the column up in a select by this lower-case name.
  data.DBName = UnicodeLower(data.DBName);
  data_.Assign(data);
  // The values take the column's type, so LoadValues and the As* readers fill and read the
  // matching member of the array.
  values_.Kind = static_cast<TGeoTypeData>(data_.TypeData);
  // After construction a condition column always has a condition. When the record shares none, a
  // new one is made with this editor as its owner.
  if (data_.Group == ggColCondition && !data_.Condition) data_.Condition.Adopt(NewCondition(this).Detach());
  // Parameters are built from the JSON read at load, or from an empty object when none was read.
  // CreateOrGetParams then finds them present and does not read GEOPARAMS again.
  params_.Adopt(new TGeoParams(Self(), data_.ParamsJson.empty() ? std::string_view("{}") : data_.ParamsJson));
}

TGeoColumnEditor::~TGeoColumnEditor() = default;

// The text is kept as the last error whatever the kind; the kind only picks the log, and an
// unknown kind logs as info. Callers return its answer directly, so the code they pass is what the
// method answers.
HRESULT TGeoColumnEditor::Report(HRESULT code, const std::string& text, int32_t kind) {
  SetLastError(text);
  switch (kind) {
    case lkError: LogError(text); break;
    case lkSQL: LogSQL(text); break;
    case lkDebug: LogDebug(text); break;
    default: LogInfo(text); break;
  }
  return code;
}

ISysParams* TGeoColumnEditor::CreateOrGetParams() {
  // This is reached only when the parameters are missing. The new object starts empty and is then
  // filled from GEOPARAMS. A failed or throwing read is only logged and the empty parameters stay,
  // so the caller always gets an object.
  if (!params_) {
    params_.Adopt(new TGeoParams(Self(), u"{}"));
    std::u16string msg;
    try {
      if (params_->SelectDB(connector_.get(), msg, false) != S_OK) LogInfo(Format("CreateOrGetParams: %s", {msg}));
    } catch (const std::exception& e) {
      LogInfo(Format("CreateOrGetParams: %s", {e.what()}));
    }
  }
  return params_.get();
}

bool TGeoColumnEditor::AssociatedParam(GUID& id, std::string* text) {
  // The id is cleared first. The answer is true when a string value exists, even one that does not
  // parse as a GUID; GetAssociatedTableID checks the parse itself.
  id = lode::kNullGuid;
  const Json& params = *CreateOrGetParams()->GetJsonObject();
  auto it = params.find("Associated");
  // A value that is not a string, such as a number or null, counts as missing.
  if (it == params.end() || !it->is_string()) return false;
  const std::string& value = it->get_ref<const std::string&>();
  if (text) *text = value;
  TryStrToGuid(value, id);
  return true;
}

// ---- JSON ----

Json TGeoColumnEditor::GetJsonObject(bool recursive) {
  // Adds "Column" and "Params" to the base object. An exception while building is reported, and
  // the object built so far is returned, possibly without "Column" or "Params".
  Json j = TGeoInterface::GetJsonObject(recursive);
  try {
    const Json& params = *CreateOrGetParams()->GetJsonObject();
    // A parameter counts only when it is a JSON boolean true. A missing key, the string "true" or
    // a number all give false.
    auto flag = [&](const char* name) {
      auto it = params.find(name);
      return it != params.end() && it->is_boolean() && it->get<bool>();
    };
    Json c = JsonObject(16);
    c["DBName"] = Utf8(data_.DBName);
    c["TypeData"] = data_.TypeData;
    c["Min"] = JsonDouble(data_.Min);
    c["Max"] = JsonDouble(data_.Max);
    c["IsComp"] = data_.IsComp;
    c["IsUserCol"] = data_.IsUserCol;
    c["IsAttr"] = data_.IsAttr;
    c["Default"] = Utf8(data_.Default);
    c["Measure"] = data_.Measure;
    c["Position"] = data_.Position;
    c["Color"] = data_.Color;
    c["Formula"] = Utf8(data_.Formula);
    // List kinds give Items from the record. A book column gives the rows of its reference book
    // instead. A condition column gives its condition, or an empty object when it has none.
    switch (data_.Group) {
      case ggColListValue:
      case ggColListFormuls: c["Items"] = ColumnItemsToJsonArray(data_.Items); break;
      case ggColBookValues: c["Items"] = BookRows(); break;
      case ggColCondition: c["Condition"] = data_.Condition ? data_.Condition->GetJsonObject() : Json::object(); break;
      default: break;
    }
    c["Unique"] = flag("Unique");
    c["IsRequired"] = flag("IsRequired");
    j["Column"] = std::move(c);

    Json p = JsonObject(1);
    // "Params" carries only "Associated", and only for book columns. The text stays empty when the
    // parameter is missing.
    if (data_.Group == ggColBookValues) {
      GUID id;
      std::string text;
      AssociatedParam(id, &text);
      p["Associated"] = text;
    }
    j["Params"] = std::move(p);
  } catch (const std::exception& e) {
    ReportException("TGeoColumnEditor.GetJsonObject", e.what());
  }
  return j;
}

namespace {

// A field of a reference-book row as JSON, by the field's type.
Json BookValue(const lode::db::Field& f) {
  switch (f.Kind()) {
    case lode::db::FieldKind::String: return f.AsString();
    // An integer field is read from its text, and text that does not parse gives 0.
    case lode::db::FieldKind::Integer: return lode::db::ParseIntegerText(f.Text()).value_or(0);
    case lode::db::FieldKind::Boolean: return f.AsBoolean();
    case lode::db::FieldKind::Float: return JsonDouble(f.AsFloat());
    case lode::db::FieldKind::DateTime: {
      // Whole seconds since 1970-01-01, the stored value taken as UTC.
      constexpr double kUnixEpochOle = 25569.0;
      // For example, a stored 25570.5 is 1.5 days after the epoch: llround(1.5 * 86400) = 129600.
      return std::llround((f.AsDateTime() - kUnixEpochOle) * 86400.0);
    }
    default: return f.AsString();
  }
}

}  // namespace

// Each failed check answers an empty array: no owning table, no connector, no "Associated" GUID,
// no catalogue row for that GUID, or a stored table name that is not a safe identifier.
Json TGeoColumnEditor::BookRows() {
  Json rows = Json::array();
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  if (!table || !connector_) return rows;
  GUID id;
  AssociatedParam(id);
  catalogue::TTableData book;
  if (id == lode::kNullGuid || !catalogue::ReadTableData(connector_.get(), id, book)) return rows;
  const std::string name = Utf8(book.DBName);
  if (!sql::IsSafeIdentifier(name)) return rows;

  // The statement runs on a clone, so ending the scope leaves the session's own connector open.
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetTable(book.DBName);
  q->PrepareSelect();
  if (q->Open() != S_OK) return rows;
  lode::db::Dataset& d = q->Fields();
  // Keys are worked out once per field, and every row object uses the same keys.
  std::vector<std::string> names;
  for (int i = 0; i < d.FieldCount(); ++i) {
    const std::string& field = d.Fields(i).Name();
    // The identity column keeps the name clients know; PostgreSQL reports it as "id".
    names.push_back(AsciiUpper(field) == "ID" ? "ID" : CapitalizeUTF8(field));
  }
  for (d.First(); !d.Eof(); d.Next()) {
    Json row = Json::object();
    for (int i = 0; i < d.FieldCount(); ++i) row[names[static_cast<size_t>(i)]] = BookValue(d.Fields(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- IGeoColumn ----

void TGeoColumnEditor::GetDBName(LbStr* name) {
  GuardVoid(this, "TGeoColumnEditor.GetDBName", [&] { SetOut(name, data_.DBName); });
}

// A negative length answers 0.
int32_t TGeoColumnEditor::GetDataCount() { return std::max(GeoArrayLength(values_), 0); }

void* TGeoColumnEditor::GetDataAddress(void** data) {
  void* address = GeoArrayRef(values_);
  if (data) *data = address;
  return address;
}

uint8_t TGeoColumnEditor::GetTypeData(uint8_t* typeData) {
  // The type is narrowed to one byte.
  const auto type = static_cast<uint8_t>(data_.TypeData);
  if (typeData) *typeData = type;
  return type;
}

bool TGeoColumnEditor::IsUserCol() { return data_.IsUserCol; }
bool TGeoColumnEditor::IsComp() { return data_.IsComp; }
// For a project column the IsComp flag decides. For a table column the answer is whether it was
// made from a project column (PID set).
bool TGeoColumnEditor::IsCompColumn() { return data_.IsProjectColumn ? data_.IsComp : data_.HasParent; }
bool TGeoColumnEditor::IsUnique() { return data_.Unique; }
bool TGeoColumnEditor::IsAttr() { return data_.IsAttr; }
bool TGeoColumnEditor::IsRequired() { return data_.IsRequired; }

void TGeoColumnEditor::GetDefault(LbStr* text) {
  GuardVoid(this, "TGeoColumnEditor.GetDefault", [&] { SetOut(text, data_.Default); });
}

void TGeoColumnEditor::GetData(LbStr* text) {
  GuardVoid(this, "TGeoColumnEditor.GetData", [&] { SetOutUtf8(text, data_.GetData()); });
}

void TGeoColumnEditor::GetMinMax(double* min, double* max) {
  if (min) *min = data_.Min;
  if (max) *max = data_.Max;
}

int32_t TGeoColumnEditor::GetMeasure(int32_t* measure) {
  if (measure) *measure = data_.Measure;
  return data_.Measure;
}

int32_t TGeoColumnEditor::GetColor(int32_t* color) {
  if (color) *color = data_.Color;
  return data_.Color;
}

void TGeoColumnEditor::GetFormula(LbStr* text) {
  GuardVoid(this, "TGeoColumnEditor.GetFormula", [&] { SetOut(text, data_.Formula); });
}

namespace {
// The two list kinds, whose items Items and ItemsByNum hand out.
bool IsListKind(int32_t group) { return group == ggColListValue || group == ggColListFormuls; }
}  // namespace

// The order of the checks decides the answer: S_FALSE for a wrong kind, then S_EMPTY_LIST for an
// empty list, then S_FALSE for a bad index. *item is null after every refusal.
HRESULT TGeoColumnEditor::Items(int32_t index, IGeoColumnItem** item) {
  return GuardHr(this, "TGeoColumnEditor.Items", [&] {
    if (item) *item = nullptr;
    if (!IsListKind(data_.Group))
      return Report(S_FALSE, Format("TGeoColumnEditor.Items: wrong group - %d", {data_.Group}));
    if (data_.Items.Empty()) return Report(S_EMPTY_LIST, "TGeoColumnEditor.Items: empty list");
    if (!IsValidIndex(data_.Items, index))
      return Report(S_FALSE, Format("TGeoColumnEditor.Items. Not is index - %d. S_FALSE", {index}));
    // The caller gets its own reference, and the list keeps its share of the item.
    ComPtr<IGeoColumnItem>(data_.Items.At(index)).CopyTo(item);
    return S_OK;
  });
}

HRESULT TGeoColumnEditor::ItemsByNum(int32_t num, IGeoColumnItem** item) {
  return GuardHr(this, "TGeoColumnEditor.ItemsByNum", [&] {
    if (item) *item = nullptr;
    if (!IsListKind(data_.Group))
      return Report(S_FALSE, Format("TGeoColumnEditor.ItemsByNum: wrong group - %d. S_FALSE", {data_.Group}));
    if (data_.Items.Empty()) return Report(S_EMPTY_LIST, "TGeoColumnEditor.ItemsByNum: empty list. S_EMPTY_LIST");
    // Looks the item up by its number, not by its place in the list.
    const int32_t index = IndexOfNum(data_.Items, num);
    if (index < 0)
      return Report(S_FALSE, Format("TGeoColumnEditor.ItemsByNum: element not found - %d. S_FALSE", {num}));
    ComPtr<IGeoColumnItem>(data_.Items.At(index)).CopyTo(item);
    return S_OK;
  });
}

// Counts the items without the kind check that Items makes.
int32_t TGeoColumnEditor::ItemsCount() { return data_.Items.Count(); }

HRESULT TGeoColumnEditor::GetCondition(IGeoCondition** condition) {
  return GuardHr(this, "TGeoColumnEditor.GetCondition", [&] {
    if (condition) *condition = nullptr;
    // A condition held by a column of another kind is not handed out.
    if (data_.Group == ggColCondition && data_.Condition) {
      ComPtr<IGeoCondition> answer = ComPtr<ISystemCondition>(data_.Condition.get()).As<IGeoCondition>();
      answer.CopyTo(condition);
      // An object without IGeoCondition answers E_NOINTERFACE and leaves *condition null.
      return answer ? S_OK : E_NOINTERFACE;
    }
    return Report(S_FALSE, "TGeoColumnEditor.GetCondition: unable to get condition. S_FALSE");
  });
}

HRESULT TGeoColumnEditor::GetAssociatedTableID(GUID* id) {
  return GuardHr(this, "TGeoColumnEditor.GetAssociatedTableID", [&] {
    if (id) *id = lode::kNullGuid;
    GUID found;
    std::string text;
    // A text that is no GUID answers as a missing parameter would: S_FALSE, the null GUID.
    if (!AssociatedParam(found, &text) || !TryStrToGuid(text, found))
      return Report(S_FALSE, Format("TGeoColumnEditor.GetAssociatedTableID. Unable to get associated table %s. S_FALSE",
                                    {GuidToClearString(lode::kNullGuid)}));
    // *id is written only after the text has parsed; every refusal leaves it null.
    if (id) *id = found;
    return S_OK;
  });
}

// First confirms the parameter and the book's catalogue row. Then it opens the book as a table
// under this column's project. The result must also answer IGeoBook.
HRESULT TGeoColumnEditor::GetAssociatedTable(IGeoBook** book) {
  return GuardHr(this, "TGeoColumnEditor.GetAssociatedTable", [&] {
    if (book) *book = nullptr;
    GUID id;
    const bool present = AssociatedParam(id);
    catalogue::TTableData table;
    if (!present || !connector_ || !catalogue::ReadTableData(connector_.get(), id, table))
      return Report(S_FALSE, Format("TGeoColumnEditor.GetAssociatedTable. Unable to get associated table %s. S_FALSE",
                                    {GuidToClearString(id)}));
    // The book with its owner chain; its top is this column's project.
    ComPtr<IGeoTable> found;
    std::string error;
    if (OpenTableByID(connector_.get(), id, ProjectOfChain().get(), found.out(), error) != S_OK)
      return Report(S_FALSE, Format("TGeoColumnEditor.GetAssociatedTable. %s", {error}));
    ComPtr<IGeoBook> answer = found.As<IGeoBook>();
    if (!answer) return Report(S_FALSE, "TGeoColumnEditor.GetAssociatedTableID. Unable to get IGeoBook. S_FALSE");
    answer.CopyTo(book);
    return S_OK;
  });
}

// The walk stops after kMaxTableDepth + 2 objects, so a cycle among owners cannot loop for ever. A
// project column's own owner is the project, found at the first step.
ComPtr<IGeoInterface> TGeoColumnEditor::ProjectOfChain() {
  // Up the owners (the table, its parents) to the project.
  ComPtr<IGeoInterface> object(Owner());
  for (size_t depth = 0; object && depth <= catalogue::kMaxTableDepth + 1; ++depth) {
    uint8_t group = 0;
    object->GetGroup(&group);
    if (group == ggProject) return object;
    ComPtr<IGeoInterface> owner;
    object->GetOwner(owner.out());
    object = owner;
  }
  return nullptr;
}

// ---- ISystemColumnEditor ----

void TGeoColumnEditor::LoadValues(IQueryBuilder* query) {
  // A null query keeps the loaded values.
  if (!query) return;
  const int32_t index = query->FieldIndexW(data_.DBName);
  if (index < 0) return;  // a select without this column keeps the values
  LoadGeoArray(values_, query, index);
  // PostgreSQL doubles may hold NaN and infinities, which engine output cannot carry.
  if (values_.Kind == gtdDouble)
    for (double& v : values_.Doubles) v = JsonDouble(v);
}

// Writes the loaded values into target, as GeoArrayToJSON lays them out.
void TGeoColumnEditor::ValuesToJSON(Json& target) { GeoArrayToJSON(values_, target); }

void TGeoColumnEditor::GetTable(IGeoTable** table) {
  if (!table) return;
  *table = nullptr;
  // An owner that is not a table leaves *table null, and so does a missing owner.
  if (IGeoInterface* owner = Owner()) owner->QueryInterface(IGeoTable::kIid, reinterpret_cast<void**>(table));
}

// The As* readers take a row of the current selection from the loaded values.
int32_t TGeoColumnEditor::AsInteger(int32_t row) { return GeoArrayAsInteger(values_, row); }
double TGeoColumnEditor::AsFloat(int32_t row) { return GeoArrayAsFloat(values_, row); }
bool TGeoColumnEditor::AsBoolean(int32_t row) { return GeoArrayAsBoolean(values_, row); }
void TGeoColumnEditor::AsString(std::u16string& text, int32_t row) { GeoArrayAsString(text, values_, row); }
void TGeoColumnEditor::AsUTF8String(std::string& text, int32_t row) { GeoArrayAsUTF8String(text, values_, row); }
double TGeoColumnEditor::AsDateTime(int32_t row) { return GeoArrayAsDateTime(values_, row); }

}  // namespace lode::engine
