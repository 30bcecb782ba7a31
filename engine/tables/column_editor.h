// One column of a data table or of a project (TGeoColumnEditor): its definition record,
// the values it holds for the rows of the table's current selection, its parameters and
// the connector through which it writes. It answers IGeoColumn (reading), IGeoColumnEditor
// (changes and writes) and ISystemColumnEditor (the engine's access to values and record).
//
// The computed kinds (formula, list of formulas, condition, true thickness) derive from it
// and replace RefreshColFormula only; the factory (core/object/factories.h) picks the class.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/object/geo_object.h"
#include "tables/column_data.h"

namespace lode::engine {

class TGeoColumnEditor : public GeoInterfaceImpl<TGeoInterface, ISystemColumnEditor> {
 public:
  // Connector and owner may be null (the columns of a table read through ODBC). The
  // record's DBName is lower-cased, in data as well, before the editor copies it.
  TGeoColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data);
  ~TGeoColumnEditor() override;

  // Engine virtuals.
  Json GetJsonObject(bool recursive) override;
  HRESULT SetName(const char16_t* name) override;
  HRESULT WriteDB(LbStr* msg) override;
  HRESULT RefreshColFormula() override;

  // IGeoColumn
  void GetDBName(LbStr* name) override;
  int32_t GetDataCount() override;
  void* GetDataAddress(void** data) override;
  uint8_t GetTypeData(uint8_t* typeData) override;
  bool IsUserCol() override;
  bool IsComp() override;
  bool IsCompColumn() override;
  bool IsUnique() override;
  bool IsAttr() override;
  void GetDefault(LbStr* text) override;
  void GetData(LbStr* text) override;
  void GetMinMax(double* min, double* max) override;
  int32_t GetMeasure(int32_t* measure) override;
  int32_t GetColor(int32_t* color) override;
  void GetFormula(LbStr* text) override;
  HRESULT Items(int32_t index, IGeoColumnItem** item) override;
  HRESULT ItemsByNum(int32_t num, IGeoColumnItem** item) override;
  int32_t ItemsCount() override;
  HRESULT GetCondition(IGeoCondition** condition) override;
  bool IsRequired() override;
  HRESULT GetAssociatedTableID(GUID* id) override;
  HRESULT GetAssociatedTable(IGeoBook** book) override;

  // IGeoColumnEditor
  void SetIsComp(bool value) override;
  void SetUnique(bool value) override;
  void SetIsAttr(bool value) override;
  void SetDefault(const char16_t* text) override;
  void SetData(const char16_t* text) override;
  void SetMinMax(double min, double max) override;
  void SetMeasure(int32_t measure) override;
  void SetColor(int32_t color) override;
  void SetFormula(const char16_t* text) override;
  void SetAssociatedTableID(const GUID& id) override;
  HRESULT SetPosition(int32_t position) override;
  HRESULT ClearData() override;
  HRESULT ItemNew(int32_t num, IGeoColumnItem** item) override;
  HRESULT ItemDel(int32_t index) override;
  HRESULT ItemDelByNum(int32_t num) override;
  HRESULT GetParams(IGeoParams** params) override;
  void SetIsRequired(bool value) override;

  // ISystemColumnEditor
  void LoadValues(IQueryBuilder* query) override;
  TGeoArray& GetValues() override { return values_; }
  void ValuesToJSON(Json& target) override;
  TGeoColumnData& GetColumnData() override { return data_; }
  void GetTable(IGeoTable** table) override;
  bool GetNullFlag() override { return data_.NullFlag; }
  int32_t AsInteger(int32_t row) override;
  double AsFloat(int32_t row) override;
  bool AsBoolean(int32_t row) override;
  void AsString(std::u16string& text, int32_t row) override;
  void AsUTF8String(std::string& text, int32_t row) override;
  double AsDateTime(int32_t row) override;

  IQueryBuilder* Connector() const { return connector_.get(); }
  // The parameters' document (the parameters made when missing).
  const Json& ParamsObject() { return *CreateOrGetParams()->GetJsonObject(); }

 protected:
  // The parameters, made (and read from GEOPARAMS) when missing.
  ISysParams* CreateOrGetParams();
  // Keeps text as the last error, logs it at kind, and answers code.
  HRESULT Report(HRESULT code, const std::string& text, int32_t kind = lkInfo);

 private:
  IGeoColumn* Self() { return Interface<IGeoColumn>(); }
  // The parameter "Associated" as a GUID (null when missing or no GUID); whether present.
  bool AssociatedParam(GUID& id, std::string* text = nullptr);
  // The project at the top of the owner chain (a table's column), or null.
  ComPtr<IGeoInterface> ProjectOfChain();
  // The rows of the reference book of a kind-123 column (its "Items").
  Json BookRows();
  // The data tables ClearData empties: the column's own, or those holding its copies.
  std::vector<std::u16string> ClearTables();
  HRESULT DoWriteDB(std::u16string& msg);
  // What the caption meets, as a new column's refusal names it ("column au has the display
  // name ..."); empty when it is free. A table column meets the other columns of its table; a
  // project column the project's other columns and the columns of each table holding a copy.
  std::string CaptionClash(IQueryBuilder* builder, std::u16string_view name);
  // Inside DoWriteDB's run: a caption changed since it was stored is checked again under the
  // locks of the tables it goes to (a project column's copies' tables locked here, in the
  // order a new project column locks them), as a new column's names are. S_OK when it is
  // free or unchanged; E_DUPLICATE_NAME with the refusal in text, the loaded caption set
  // back to the stored one.
  HRESULT CheckCaptionInRun(std::string& text);
  HRESULT DoSetPosition(int32_t position);
  HRESULT DoClearData();

  TGeoArray values_;
  MemberPtr<ISysParams> params_;
  ComPtr<IQueryBuilder> connector_;
  TGeoColumnData data_;
};

}  // namespace lode::engine
