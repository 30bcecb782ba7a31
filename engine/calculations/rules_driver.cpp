/*
 * Computes ore intervals over working samples for each parent of a sample table and writes the
 * flags and values back in one pass. CalcCiBhWrSample checks the names and tables, lists the
 * parent IDs, selects every sample row once, and for each parent LoadSamplesRows builds a sample
 * list from thickness and grade columns. CalcIntervalsByRules marks the entries in the shared
 * context, and ParentResults turns them into per-row results. All parents' results are collected
 * first and written by WriteResultChunks only when every parent was read, so a failure leaves the
 * table unwritten.
 */
#include "calculations/rules_driver.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include "calculations/condition_drivers.h"
#include "calculations/condition_samples.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/sql/statement_scope.h"
#include "lode/bstr.h"

namespace lode::engine {
namespace {

constexpr char kDriver[] = "CalcCiBhWrSample";
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// Null test with a tolerance, since the null marker is a double: any value within 1e-5 of
// kNullDouble counts as null.
bool IsNull(double v) { return std::fabs(v - kNullDouble) < 1e-5; }

// The values of a Double column of the last selection; null when the column is missing
// (exists false), holds another type, or holds fewer values than rows.
const TGeoArrayDouble* DoubleValues(IGeoTable* table, std::u16string_view name, int32_t rows, bool& exists) {
  // exists turns true as soon as the column is found, even when the result is null for its type or
  // length; callers use this to tell a missing column from an unusable one.
  exists = false;
  ComPtr<IGeoColumn> column;
  if (name.empty() || table->ColumnByName(lode::BStr(name).get(), column.out()) != S_OK || !column) return nullptr;
  exists = true;
  uint8_t type = 0;
  column->GetTypeData(&type);
  const ComPtr<ISystemColumnEditor> editor = column.As<ISystemColumnEditor>();
  if (type != gtdDouble || !editor) return nullptr;
  const TGeoArrayDouble& values = editor->GetValues().Doubles;
  return values.size() >= static_cast<size_t>(rows) ? &values : nullptr;
}

// The thickness of row i by calc_type; false where the parent is left out.
bool Thickness(int32_t calcType, const TGeoArrayDouble* trueThickness, const TGeoArrayDouble& from,
               const TGeoArrayDouble& before, size_t i, double& out) {
  const bool thick = trueThickness && !IsNull((*trueThickness)[i]);
  const bool depths = !IsNull(from[i]) && !IsNull(before[i]);
  // Type 0 takes only the true thickness; type 2 takes it where it is not null and falls back to
  // the depths otherwise. A row with from 10 and before 12.5 gives 2.5 by depths.
  if (calcType == 0 || (calcType == 2 && thick)) {
    out = thick ? (*trueThickness)[i] : 0;
    return thick;
  }
  if (calcType == 1 || calcType == 2) {
    out = depths ? std::fabs(before[i] - from[i]) : 0;
    return depths;
  }
  // Any other calc_type leaves every row out, so its parent gets no samples.
  return false;
}

void Finish(TCalcStatus& status, int32_t result) {
  status.Status = result;
  LogProcEnd("CalcCiBhWrSample.END");
}

// A refusal before the parent loop: Status stays 3, the column keeps the text.
void Refuse(TCalcStatus& status, IGeoColumnEditor* column, const std::string& text) {
  // The text goes to the column before Finish, so the caller sees both the reason and status 3.
  ReportToColumn(column, text);
  Finish(status, 3);
}

}  // namespace

void LoadSamples(IGeoTable* samples, const TConditionParam& params, TRulesContext& context) {
  if (TKernelLogger::Instance().Forwards(lkDebug)) LogDebug(Format("LoadSamples %d", {params.OwnerID}));
  context.SampleList.clear();
  context.Entries.clear();
  RunSampleLoaderHook(params);
  const ComPtr<ISystemTableEditor> system = ComPtr<IGeoTable>(samples).As<ISystemTableEditor>();
  ComPtr<IGeoFilter> filter;
  if (!system || system->NewFilter(filter.out()) != S_OK || !filter) return;
  filter->SetFilterByFK(params.OwnerID);
  if (samples->DBSetFilter(filter.get()) != S_OK || samples->DBSelect() != S_OK) return;
  // Row indices 0..count-1 in order; a negative row count is clamped to 0, giving an empty list.
  std::vector<int32_t> rows(static_cast<size_t>(std::max(samples->GetRowCount(), 0)));
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int32_t>(r);
  LoadSamplesRows(samples, rows, params, context);
}

void LoadSamplesRows(IGeoTable* samples, const std::vector<int32_t>& rows, const TConditionParam& params,
                     TRulesContext& context) {
  context.SampleList.clear();
  context.Entries.clear();
  const int32_t count = samples->GetRowCount();

  bool thicknessExists = false, exists = false;
  const TGeoArrayDouble* trueThickness = DoubleValues(samples, params.ThicknessName, count, thicknessExists);
  // A thickness column that exists but is not a usable Double column leaves the lists empty rather
  // than falling back to depths.
  if (thicknessExists && !trueThickness) return;
  const TGeoArrayDouble* from = DoubleValues(samples, u"col_from", count, exists);
  const TGeoArrayDouble* before = DoubleValues(samples, u"col_before", count, exists);
  if (!from || !before) return;
  if (params.CalcType == 0 && !trueThickness) {
    LogError("Load samples. Missing true thickness col when required");
    return;
  }
  std::vector<double> thickness(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!Thickness(params.CalcType, trueThickness, *from, *before, static_cast<size_t>(rows[i]), thickness[i])) return;
  const TGeoArrayDouble* grade = DoubleValues(samples, params.ColName, count, exists);
  if (!grade) return;

  context.SampleList.reserve(thickness.size());
  for (size_t i = 0; i < thickness.size(); ++i) {
    recSample s;
    s.ID = samples->GetRowID(rows[i]);
    s.Thickness = thickness[i];
    s.Grade = (*grade)[static_cast<size_t>(rows[i])];  // as held: the calculation takes a NULL grade as 0
    // For example, thickness 2.5 and grade 4 give a meter grade of 10.
    s.MeterGrade = s.Thickness * s.Grade;
    context.SampleList.push_back(std::move(s));
  }
  // Entries start as a copy of the samples; the rule calculation reshapes them into intervals
  // while SampleList keeps one item per row.
  context.Entries = context.SampleList;
}

namespace {

// The flags and values of one parent as SaveIntervalResults writes them.
TParentResults ParentResults(int32_t ownerID, const std::vector<recSample>& samples,
                             const std::vector<recSample>& entries) {
  // Every sample row gets its flag; the last row of an entry gets the entry's flag and values.
  std::unordered_map<int32_t, const recSample*> entryOf;
  entryOf.reserve(entries.size());
  // An ID repeated among the entries keeps its last entry.
  for (const recSample& e : entries) entryOf[e.ID] = &e;
  TParentResults results;
  results.OwnerID = ownerID;
  results.Rows.reserve(samples.size());
  for (const recSample& s : samples) {
    const auto it = entryOf.find(s.ID);
    if (it == entryOf.end()) {
      // A row that ends no entry keeps its own flag; its thickness, grade and meter grade are NaN.
      results.Add(s.ID, s.Ore, kNoValue, kNoValue, kNoValue);
    } else {
      const recSample& e = *it->second;
      results.Add(s.ID, e.Ore, e.Thickness, e.Grade, e.MeterGrade);
    }
  }
  return results;
}

}  // namespace

HRESULT SaveIntervalResults(IQueryBuilder* connector, std::u16string_view table, const std::vector<recSample>& samples,
                            const std::vector<recSample>& entries, const TConditionParam& params,
                            const TResultNames& names, std::string& failure) {
  return WriteResultChunks(connector, table, names, {ParentResults(params.OwnerID, samples, entries)}, failure);
}

void CalcCiBhWrSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column, TConditionParam& params,
                      const TProgressProc& progress) {
  LogProcStart("CalcCiBhWrSample.START");
  status = TCalcStatus{};
  TResultNames names;
  // A missing column or connector ends with status 3 and no text, since there is no column to
  // report to.
  if (!column || !connector) return Finish(status, 3);
  if (!names.Make(params.CondName))
    return Refuse(status, column, Format("%s: result column name %s refused. S_FALSE", {kDriver, params.CondName}));

  // Kind 1 reads working samples and kind 2 reads boreholes; every other kind is refused.
  const bool boreholes = params.Kind == 2;
  TRunTables tables;
  const std::string refused = params.Kind == 1 || boreholes
                                  ? FindRunTables(kDriver, column, boreholes, params.ColName, tables)
                                  : Format("%s: the column's table is not a working-sample table. S_FALSE", {kDriver});
  if (!refused.empty()) return Refuse(status, column, refused);
  IGeoTable* samples = tables.Samples.get();
  const std::u16string& samplesName = tables.SamplesName;
  bool exists = false;
  if (!params.ThicknessName.empty()) {
    ComPtr<IGeoColumn> thickness;
    exists = samples->ColumnByName(lode::BStr(params.ThicknessName).get(), thickness.out()) == S_OK && thickness;
  }
  // Only a thickness column that exists must be Double; a named but missing one is left to
  // LoadSamplesRows, which then uses the depths for types 1 and 2.
  if (exists && !HasDoubleColumn(samples, params.ThicknessName))
    return Refuse(status, column,
                  Format("%s: true thickness column %s not of type double. S_FALSE", {kDriver, params.ThicknessName}));

  std::vector<int32_t> ids;
  {
    // The query runs on a clone so the column's own builder keeps its state.
    StatementScope q = StatementScope::OnClone(connector);
    SelectOwnerIDs(q.get(), tables.ParentName, samplesName, params, ids);
  }
  if (ids.empty()) return Refuse(status, column, Format("%s: no parent to process. S_FALSE", {kDriver}));

  // Every parent's samples by one selection, the results written in chunks afterwards.
  TParentRows rows;
  // If this one selection fails, the loop still runs and every parent gets an empty result.
  const bool selected = rows.Select(samples);
  TRulesContext context;  // the run's own: rule-based runs share nothing
  std::vector<TParentResults> results;
  results.reserve(ids.size());
  // Why nothing is written: a parent that could not be read, or results that could not be
  // written; a run writes all its parents or none.
  std::string stop;
  for (size_t i = 0; i < ids.size(); ++i) {
    params.OwnerID = ids[i];
    try {
      if (TKernelLogger::Instance().Forwards(lkDebug)) LogDebug(Format("LoadSamples %d", {params.OwnerID}));
      // This repeats LoadSamples without its own filter and selection, reading the rows of the
      // shared selection instead.
      context.SampleList.clear();
      context.Entries.clear();
      RunSampleLoaderHook(params);
      if (selected) LoadSamplesRows(samples, rows.Of(params.OwnerID), params, context);
      if (!context.Entries.empty()) {
        if (CalcIntervalsByRules(context, params.Typmest, params.Value1, params.Value4, params.Value5) == 0)
          ++status.Succeeded;
        if (context.RoundLimitReached)
          LogError(
              Format("%s: parent %d: the rounds that grow ore intervals reached their bound; the intervals are "
                     "written as they stood then",
                     {kDriver, params.OwnerID}));
        results.push_back(ParentResults(params.OwnerID, context.SampleList, context.Entries));
      } else {
        // A parent without entries still gets a result with no rows, so it counts among the
        // processed parents.
        results.push_back(TParentResults{.OwnerID = params.OwnerID, .Rows = {}});
      }
    } catch (const std::exception& e) {
      LogExcept(Format("CalcCiBhWrSample LoadSamples %d %s", {static_cast<int>(i), e.what()}));
      stop = Format("parent %d: %s", {ids[i], e.what()});
      // The first exception stops the loop, and stop keeps the results already gathered from being
      // written.
      break;
    }
  }
  // A write failure fills stop with its reason, which then takes the same path as a read failure.
  if (stop.empty() && WriteResultChunks(connector, samplesName, names, results, stop) != S_OK)
    LogError(Format("%s: %s", {kDriver, stop}));
  // The rule calculation's state is freed on both the success and the failure path.
  myConditionFree();
  if (!stop.empty()) {
    ReportToColumn(column, NothingWrittenText(kDriver, stop));
    // Status 1 means nothing was written, and Processed stays 0.
    return Finish(status, 1);
  }
  // Processed and the progress calls advance once per parent, only after every result has been
  // written.
  for (size_t i = 0; i < results.size(); ++i) {
    ++status.Processed;
    if (progress) progress(status.Processed);
  }
  Finish(status, 0);
}

}  // namespace lode::engine
