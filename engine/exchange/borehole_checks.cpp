// Checks of a borehole table: 7 inclinometry stations and samples below the borehole's
// length, 9 inclinometry angles out of their range.
#include <string>
#include <unordered_map>

#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/db.h"
#include "core/sql/statement_scope.h"
#include "exchange/table_checks.h"

namespace lode::engine {
namespace {

// Lists the boreholes whose inclinometry stations lie deeper than the borehole's col_length, or
// whose samples end (col_before) below it, each as one object with its ID, Name and the record IDs
// under Inclin and Samples.
class TCheck_7 final : public TGeoTableCheck {
 public:
  using TGeoTableCheck::TGeoTableCheck;

  HRESULT CheckInputValue() override {
    childTable_.clear();
    inclinTable_.clear();
    ComPtr<IGeoTables> children;
    // Without the list of child tables there is nothing to find, so the check is refused with
    // E_SEQUENCE_OPERATIONS.
    if (table_->GetChildTables(children.out()) != S_OK || !children) return E_SEQUENCE_OPERATIONS;
    // Every child is looked at: the last of each kind counts.
    const int32_t count = children->Count();
    // Children of other groups are skipped; when two children share a group, the later one's name
    // overwrites the earlier one.
    for (int32_t i = 0; i < count; ++i) {
      ComPtr<IGeoTable> child;
      if (children->GetTable(i, child.out()) != S_OK || !child) continue;
      uint8_t group = 0;
      child->GetGroup(&group);
      if (group != ggTableBoreholeSample && group != ggTableBoreholeInclin) continue;
      void* kind = nullptr;
      child->QueryInterface(*KindInterface(group), &kind);
      if (kind) static_cast<IUnknown*>(kind)->Release();
      lode::BStr name;
      child->GetDBName(name.out());
      (group == ggTableBoreholeSample ? childTable_ : inclinTable_) = name.str();
    }
    // Both names are required, because RunChecked joins the borehole table to each of them.
    return !childTable_.empty() && !inclinTable_.empty() ? S_OK : E_SEQUENCE_OPERATIONS;
  }

  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_7.RunCheck", {&tableName_, &childTable_, &inclinTable_}); r != S_OK)
      return r;
    LogInfo(Format("TCheck_7.RunCheck %s, %s, %s", {tableName_, childTable_, inclinTable_}));
    // Each borehole's object found through a map (the first object of its ID, as a search
    // from the front would find it); built on a copy so that a refused statement leaves the
    // result as it was.
    Json result = result_;
    // Maps a borehole ID to its position in the result; emplace keeps the first position, so for a
    // duplicated ID the earlier object receives the new entries.
    std::unordered_map<int32_t, size_t> index;
    for (size_t i = 0; i < result.size(); ++i)
      if (result[i].is_object() && result[i].contains("ID") && result[i]["ID"].is_number_integer())
        index.emplace(result[i]["ID"].get<int32_t>(), i);
    // Appends an entry under the borehole's object, making that object first if the ID is new. For
    // example, on an empty result, add(5, "A", "Inclin", 11) creates object 0 for ID 5; a later
    // add(5, "A", "Samples", 40) reuses object 0.
    auto add = [&](int32_t id, std::string_view name, const char* list, int32_t item) {
      auto [it, fresh] = index.emplace(id, result.size());
      if (fresh) {
        Json borehole = JsonObject(4);
        borehole["ID"] = id;
        borehole["Name"] = std::string(name);
        borehole["Inclin"] = Json::array();
        borehole["Samples"] = Json::array();
        result.push_back(std::move(borehole));
      }
      Json entry = JsonObject(1);
      entry["ID"] = item;
      result[it->second][list].push_back(std::move(entry));
    };

    StatementScope q(query_.get());
    q->SetSelectFields(
        u"g20.id AS id, g20.borehole_name AS bh_name, g20.col_length, g21.\"depth\" ,g21.id as inc_rec_id");
    q->SetTable(QualifiedName(inclinTable_) + u" g21");
    q->AddJoin(qbjINNER, tableName_ + u" g20", u"g21.pid", u"g20.id");
    // Only stations deeper than their borehole's length are fetched; ordering by borehole, then
    // station, keeps each Inclin list in ID order.
    q->SetWhereA("g21.\"depth\" > g20.col_length");
    q->AddOrderBy(u"g20.id", kOrderAscending);
    q->AddOrderBy(u"g21.id", kOrderAscending);
    q->PrepareSelect();
    if (TKernelLogger::Instance().Forwards(lkSQL)) LogSQL(Format("TCheck_7.RunCheck, inclin: %s", {q->GetSelectSQL()}));
    // A failure returns before result_ is assigned, so entries already added to the copy are
    // dropped.
    if (const HRESULT r = OpenStatement(q.get(), "TCheck_7.RunCheck, inclin"); r != S_OK) return r;
    {
      lode::db::Dataset& d = q->Fields();
      // Field positions are looked up once, before the rows are walked.
      const int id = d.FieldIndex("id"), name = d.FieldIndex("bh_name"), rec = d.FieldIndex("inc_rec_id");
      for (d.First(); !d.Eof(); d.Next())
        add(d.Fields(id).AsInteger(), d.Fields(name).Text(), "Inclin", d.Fields(rec).AsInteger());
    }

    // The same builder is used again for the samples statement, which is set up from the start
    // with its own table, join, filter and order.
    q.Next();
    q->SetSelectFields(
        u"g20.id AS id, g20.borehole_name AS bh_name, g20.col_length,g22.col_before, g22.id as sample_rec_id");
    q->SetTable(QualifiedName(childTable_) + u" g22");
    q->AddJoin(qbjINNER, tableName_ + u" g20", u"g22.pid", u"g20.id");
    q->SetWhereA("g22.col_before > g20.col_length");
    q->AddOrderBy(u"g20.id", kOrderAscending);
    q->AddOrderBy(u"g22.id", kOrderAscending);
    q->PrepareSelect();
    if (TKernelLogger::Instance().Forwards(lkSQL))
      LogSQL(Format("TCheck_7.RunCheck, samples: %s", {q->GetSelectSQL()}));
    if (const HRESULT r = OpenStatement(q.get(), "TCheck_7.RunCheck, samples"); r != S_OK) return r;
    {
      lode::db::Dataset& d = q->Fields();
      const int id = d.FieldIndex("id"), name = d.FieldIndex("bh_name"), rec = d.FieldIndex("sample_rec_id");
      for (d.First(); !d.Eof(); d.Next())
        add(d.Fields(id).AsInteger(), d.Fields(name).Text(), "Samples", d.Fields(rec).AsInteger());
    }

    // result_ changes only here, after both statements have succeeded.
    result_ = std::move(result);
    flags_ |= kCheckResult | kCheckResultArray;
    if (TKernelLogger::Instance().Forwards(lkDebug))
      LogDebug(Format("TCheck_7.RunCheck. Result JSON: %s", {WriteJson(result_, JsonStyle::Compact)}));
    return S_OK;
  }

 private:
  std::u16string inclinTable_;  // FInclinTable
};

// Flags inclinometry stations whose azimuth is missing or outside 0 to 360, or whose corner is
// missing or outside the range chosen by the project parameter inclinangle.
class TCheck_9 final : public TGeoTableCheck {
 public:
  using TGeoTableCheck::TGeoTableCheck;

  HRESULT CheckInputValue() override {
    ComPtr<IGeoTable> child;
    // When no inclinometry child is found, FindChild's status is returned as it is; otherwise that
    // status is what a valid parameter returns below.
    const HRESULT r = FindChild({ggTableBoreholeInclin}, child.out(), nullptr);
    if (!child) return r;
    ComPtr<IGeoColumn> column;
    // Both columns must exist; the column itself is not kept, so the second lookup simply
    // overwrites the first.
    if (child->ColumnByName(lode::BStr(u"azimuth").get(), column.out()) != S_OK ||
        child->ColumnByName(lode::BStr(u"corner").get(), column.out()) != S_OK)
      return E_SEQUENCE_OPERATIONS;
    ComPtr<IGeoInterface> owner;
    table_->GetOwner(owner.out());
    const auto project = owner.As<IGeoProject>();
    if (!project) return Report(S_FALSE, "TCheck_9.CheckInputValue: unable to get IGeoProject. S_FALSE");
    inclinAngle_ = 0;
    ComPtr<IGeoParams> params;
    // A missing parameter set or an unreadable value counts as 0.
    if (project->GetParams(params.out()) != S_OK || !params ||
        params->GetInteger(lode::BStr(u"inclinangle").get(), &inclinAngle_) != S_OK)
      inclinAngle_ = 0;
    // Only 0, 1 and 2 are accepted; any other value reports S_FALSE.
    if (inclinAngle_ >= 0 && inclinAngle_ <= 2) return r;
    return Report(S_FALSE, "TCheck_9.CheckInputValue: incorrect project parameter <inclinangle>. S_FALSE");
  }

  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_9.RunCheck", {&tableName_, &childTable_}); r != S_OK) return r;
    LogInfo(Format("TCheck_9.RunCheck %s %s", {tableName_, childTable_}));
    // With 0 the corner must lie within 0 to 180; with 1 or 2 it must lie within -90 to 90. For
    // example, a corner of 120 passes under 0 but is flagged under 1.
    const int low = inclinAngle_ == 0 ? 0 : -90, high = inclinAngle_ == 0 ? 180 : 90;
    // The filter is written as plain comparisons, which the statistics estimate, and the
    // error codes are computed for the flagged rows only. One cheap pass over the stations:
    // starting a parallel worker costs as much as the pass and varies with the server's
    // load, so the statement runs without (SET LOCAL lasts for this one query string).
    const std::string text = Format(
        "SET LOCAL max_parallel_workers_per_gather = 0; SELECT b.id, b.borehole_name, b2.id, CASE WHEN (b2.azimuth "
        "IS NULL) or (b2.azimuth < 0 or b2.azimuth > 360) THEN 1 ELSE 0 END AS err1, CASE WHEN (b2.corner IS NULL) "
        "or (b2.corner < %d or b2.corner > %d) THEN 2 ELSE 0 END AS err2 FROM %s b JOIN %s b2 ON b.ID = b2.PID WHERE "
        "b2.azimuth IS NULL OR b2.azimuth < 0 OR b2.azimuth > 360 OR b2.corner IS NULL OR b2.corner < %d OR "
        "b2.corner > %d ORDER BY 1, 3",
        {low, high, QualifiedName(tableName_), QualifiedName(childTable_), low, high});
    StatementScope q(query_.get());
    q->SetSelectFields(Utf16(text));
    q->PrepareFields();
    if (TKernelLogger::Instance().Forwards(lkSQL)) LogSQL(Format("TCheck_9.RunCheck: %s", {text}));
    if (const HRESULT r = OpenStatement(q.get(), "TCheck_9.RunCheck"); r != S_OK) return r;
    Json found = Json::array();
    FlaggedRowGroups groups(found, "Inclin");
    lode::db::Dataset& d = q->Fields();
    // Columns are read by position: 0 is the borehole ID, 1 its name, 2 the station ID, and 3 and
    // 4 the two error codes.
    for (d.First(); !d.Eof(); d.Next()) {
      Json item = JsonObject(2);
      item["ID"] = d.Fields(2).AsInteger();
      // The codes add up: 1 marks a bad azimuth, 2 a bad corner, and 3 both.
      item["Error"] = d.Fields(3).AsInteger() + d.Fields(4).AsInteger();
      groups.Add(d.Fields(0).AsInteger(), d.Fields(1).Text(), std::move(item));
    }
    // With no flagged rows, result_ and flags_ are left untouched.
    if (groups.Groups() == 0) return S_OK;
    // Groups are appended after any earlier entries in result_ and are not merged by borehole ID,
    // unlike in check 7.
    for (Json& group : found) result_.push_back(std::move(group));
    flags_ |= kCheckResult | kCheckResultArray;
    return S_OK;
  }

 private:
  int32_t inclinAngle_ = 0;  // FInclinAngle
};

}  // namespace

// Only numbers 7 and 9 have a check here; any other number yields nullptr.
ComPtr<TGeoTableCheck> NewBoreholeCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector) {
  switch (number) {
    case 7: return MakeObject<TCheck_7>(table, connector);
    case 9: return MakeObject<TCheck_9>(table, connector);
    default: return nullptr;
  }
}

}  // namespace lode::engine
