/*
 * Loads one parent's samples from a sample table for a condition calculation, and saves that
 * parent's results. The per-parent loaders first run the test hook, then select the parent's rows
 * by foreign key; the ...Rows variants instead take row indexes from a TParentRows selection made
 * once for the whole run. The reserve-standard loaders read a grade and a length for each row, a
 * borehole's from its trajectory cache and a working's from col_length, from depths or from end
 * points. The intersection loaders read from and to depths without any length filter.
 * SaveIntervalsWorking pairs samples with outputs by index and hands them to WriteResultChunks as
 * a single parent.
 */
#include "calculations/condition_samples.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "calculations/condition_results.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/object/com_object.h"
#include "core/sql/identifier.h"
#include "lode/bstr.h"
#include "tables/inclin.h"

namespace lode::engine {
namespace {

// Samples shorter than this, or with a NaN length, are dropped by AppendLengthSample.
constexpr double kMinLength = 0.01;

// Checked before a debug text is built, so Format runs only when debug lines are forwarded.
bool Forwards(int32_t kind) { return TKernelLogger::Instance().Forwards(kind); }

// Function-local statics, created on first use, shared by every loader and the test setter.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const TConditionParam&)>& Hook() {
  static std::function<void(const TConditionParam&)> hook;
  return hook;
}

// The hook is copied under the lock and called after the lock is released, so a hook may itself
// call SetSampleLoaderHookForTests without deadlock, and replacing the hook during a call does not
// destroy the running copy.
void RunHook(const TConditionParam& params) {
  std::function<void(const TConditionParam&)> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(params);
}

// Selects the rows of the parent params.OwnerID; false when the selection fails.
bool SelectParentRows(IGeoTable* table, const TConditionParam& params) {
  // A table without the system editor interface cannot be filtered and counts as a failed
  // selection.
  const auto editor = ComPtr<IGeoTable>(table).As<ISystemTableEditor>();
  if (!editor) return false;
  ComPtr<IGeoFilter> filter;
  if (editor->NewFilter(filter.out()) != S_OK || !filter) return false;
  // The filter keeps the rows whose foreign key equals OwnerID, that is, the rows of one parent.
  filter->SetFilterByFK(params.OwnerID);
  return table->DBSetFilter(filter.get()) == S_OK && table->DBSelect() == S_OK;
}

// The grade column of the selection; null when it is missing or does not hold doubles.
ComPtr<ISystemColumnEditor> GradeColumn(IGeoTable* table, const TConditionParam& params) {
  // The column is fetched only after HasDoubleColumn has confirmed it exists and holds doubles.
  if (!HasDoubleColumn(table, params.ColName)) return {};
  ComPtr<IGeoColumn> grade;
  table->ColumnByName(lode::BStr(params.ColName).get(), grade.out());
  return grade.As<ISystemColumnEditor>();
}

// The selection's rows 0 .. n-1: one parent's after SelectParentRows.
std::vector<int32_t> AllRows(IGeoTable* table) {
  // A negative row count is treated as zero rows.
  std::vector<int32_t> rows(static_cast<size_t>(std::max(table->GetRowCount(), 0)));
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int32_t>(r);
  return rows;
}

bool HasColumn(IGeoTable* table, const char16_t* name) {
  ComPtr<IGeoColumn> column;
  return table->ColumnByName(lode::BStr(name).get(), column.out()) == S_OK && column;
}

void AppendLengthSample(TISampleArray& samples, int32_t id, double length, double grade) {
  // The NaN test is needed because NaN < kMinLength is false; for example, a length of 0.005 is
  // dropped and 0.01 is kept.
  if (std::isnan(length) || length < kMinLength) return;
  if (Forwards(lkDebug)) LogDebug(Format("%d) %d %f %f", {static_cast<int>(samples.size()), id, length, grade}));
  samples.push_back(TInputSample{.ID = id, .Length = length, .Value = grade});
}

// The intersection loaders: the same steps for both kinds, only the log text differs.
void LoadFromTo(const char* loader, IGeoTable* table, const TConditionParam& params, TISampleArray& samples) {
  // The list is cleared first, so a failed selection leaves it empty rather than holding the
  // previous parent's samples.
  samples.clear();
  LogDebug(Format("%s %d", {loader, params.OwnerID}));
  RunHook(params);
  if (!SelectParentRows(table, params)) return;
  LoadFromToRows(table, AllRows(table), params, samples);
}

}  // namespace

bool SampleCode(double value, uint8_t& code) {
  // For example, 2.5 gives 2, 3.5 gives 4 and 255.4 gives 255, while 255.6 rounds to 256 and is
  // refused; -0.4 rounds to -0, which is not < 0, and so gives code 0.
  const double rounded = std::nearbyint(value);  // the default mode rounds halves to even
  if (std::isnan(rounded) || rounded < 0 || rounded > 255) return false;
  code = static_cast<uint8_t>(rounded);
  return true;
}

void SetSampleLoaderHookForTests(std::function<void(const TConditionParam&)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

void RunSampleLoaderHook(const TConditionParam& params) { RunHook(params); }

HRESULT SaveIntervalsWorking(const TISampleArray& samples, const TOSampleArray& outputs, IGeoTableEditor* sampleTable,
                             const TConditionParam& params, std::string& failure) {
  failure.clear();
  LogInfo(Format("SaveIntervalsWorking. Length AO: %d", {static_cast<int>(outputs.size())}));
  lode::BStr tableName;
  sampleTable->GetDBName(tableName.out());
  TResultNames names;
  // Both the table name and the derived column names go into SQL text unquoted, so either one
  // failing its check stops the write.
  if (!sql::IsSafeIdentifier(tableName.utf8()) || !names.Make(params.CondName)) {
    failure = "refused table or column name " + tableName.utf8() + " " + Utf8(params.CondName);
    LogError("SaveIntervalsWorking: " + failure);
    return E_SEQUENCE_OPERATIONS;
  }
  // Samples and outputs are paired by index, so their sizes must agree.
  if (samples.size() != outputs.size()) {
    failure = "samples and results differ in number";
    LogError("SaveIntervalsWorking: " + failure);
    return E_SEQUENCE_OPERATIONS;
  }
  const bool debug = Forwards(lkDebug);
  // A one-element list, because WriteResultChunks takes a list of parents.
  std::vector<TParentResults> parent(1);
  parent.front().OwnerID = params.OwnerID;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const TInputSample& s = samples[i];
    const TOutputSample& o = outputs[i];
    if (debug)
      LogDebug(Format(
          "SaveIntervalsWorking. %d) %d:%d \u2192 %d   %f %f %f",
          {static_cast<int>(i), params.OwnerID, s.ID, static_cast<int>(o.Code), o.Length, o.Grade, o.MeterGrade}));
    // A result without a code is passed as -1, which WriteChunk writes as NULL.
    parent.front().Add(s.ID, o.HasCode ? o.Code : -1, o.Length, o.Grade, o.MeterGrade);
  }
  // Without rows, returns S_OK without any write, so this parent's rows keep their previous
  // results.
  if (parent.front().Rows.empty()) return S_OK;
  // The table's own builder, as its other writes use.
  ComPtr<IQueryBuilder> q;
  // q stays null if the table does not offer the system editor interface or NewQuery gives
  // nothing.
  if (const auto editor = ComPtr<IGeoTableEditor>(sampleTable).As<ISystemTableEditor>()) editor->NewQuery(q.out());
  if (!q) {
    failure = "no query builder for " + tableName.utf8();
    LogError("SaveIntervalsWorking: " + failure);
    return E_EXCEPT;
  }
  return WriteResultChunks(q.get(), tableName.view(), names, parent, failure);
}

void LoadSamplesBorehole(IBoreholeSample* sampleTable, const TConditionParam& params, TISampleArray& samples) {
  samples.clear();
  LogDebug(Format("LoadSamplesBorehole %d", {params.OwnerID}));
  RunHook(params);
  ComPtr<IGeoInterface> owner;
  sampleTable->GetOwner(owner.out());
  const auto borehole = owner ? owner.As<IBorehole>() : ComPtr<IBorehole>();
  // A sample table without a borehole owner yields no samples.
  if (!borehole) return;
  ComPtr<IGeoTable> inclinTable;
  // The trajectory comes from the borehole's inclinometry child table.
  borehole->ChildTableByGroup(ggTableBoreholeInclin, 0, inclinTable.out());
  const auto inclin = inclinTable ? inclinTable.As<IBoreholeInclin>() : ComPtr<IBoreholeInclin>();
  if (!inclin) {
    LogError(Format("LoadSamplesBorehole %d, unable to get IBoreholeInclin", {params.OwnerID}));
    return;
  }
  TCachedInclin cache;
  // Load fills the cache for OwnerID; the check below shows whether it actually did.
  cache.Load(inclin.get(), params.OwnerID);
  const auto system = ComPtr<IBoreholeSample>(sampleTable).As<ISystemBoreholeSample>();
  if (!system || !SelectParentRows(system.get(), params)) return;
  // A cache left on another borehole (no row of this one) must not lend its trajectory.
  const bool loaded = cache.BoreholeID == params.OwnerID;
  // Without a trajectory, the rows loader reads no lengths and every row is skipped.
  LoadSamplesBoreholeRows(sampleTable, AllRows(system.get()), loaded ? &cache : nullptr, params, samples);
}

void LoadSamplesBoreholeRows(IBoreholeSample* sampleTable, const std::vector<int32_t>& rows,
                             const TCachedInclin* trajectory, const TConditionParam& params, TISampleArray& samples) {
  samples.clear();
  const auto system = ComPtr<IBoreholeSample>(sampleTable).As<ISystemBoreholeSample>();
  if (!system) return;
  const ComPtr<ISystemColumnEditor> grade = GradeColumn(system.get(), params);
  if (!grade) return;
  // The length method takes no const cache; it only reads it.
  auto* cache = const_cast<TCachedInclin*>(trajectory);
  samples.reserve(rows.size());
  for (const int32_t r : rows) {
    // Without a trajectory every length is NaN, so AppendLengthSample drops every row and the list
    // stays empty.
    const double length = cache ? system->GetSampleLengthCached(r, cache) : std::numeric_limits<double>::quiet_NaN();
    AppendLengthSample(samples, system->GetRowID(r), length, grade->AsFloat(r));
  }
}

void LoadSamplesWorking(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples) {
  samples.clear();
  LogDebug(Format("LoadSamplesWorking %d", {params.OwnerID}));
  RunHook(params);
  if (!ComPtr<IGeoTable>(sampleTable).As<IWorkingSample>() || !SelectParentRows(sampleTable, params)) return;
  LoadSamplesWorkingRows(sampleTable, AllRows(sampleTable), params, samples);
}

void LoadSamplesWorkingRows(IGeoTable* sampleTable, const std::vector<int32_t>& rows, const TConditionParam& params,
                            TISampleArray& samples) {
  samples.clear();
  const auto working = ComPtr<IGeoTable>(sampleTable).As<IWorkingSample>();
  if (!working) return;
  const ComPtr<ISystemColumnEditor> grade = GradeColumn(sampleTable, params);
  if (!grade) return;
  // The length source is chosen once per call: col_length first, then the two depth columns, and
  // otherwise the end-point coordinates.
  enum { kColLength, kDepths, kPoints } source = kPoints;
  if (HasColumn(sampleTable, u"col_length"))
    source = kColLength;
  else if (HasColumn(sampleTable, u"col_from") && HasColumn(sampleTable, u"col_before"))
    source = kDepths;
  samples.reserve(rows.size());
  for (const int32_t r : rows) {
    double length = 0;
    if (source == kColLength) {
      length = working->ColLength(r);
    } else if (source == kDepths) {
      // fabs keeps reversed depths positive; for example, from 12.0 and before 10.5 give 1.5.
      length = std::fabs(working->ColBefore(r) - working->ColFrom(r));
    } else {
      double x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
      working->ColXBeginEnd(r, &x0, &x1);
      working->ColYBeginEnd(r, &y0, &y1);
      working->ColZBeginEnd(r, &z0, &z1);
      // The straight chord between the end points; for example, (0,0,0) to (3,4,0) gives 5.
      length = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0) + (z1 - z0) * (z1 - z0));
    }
    AppendLengthSample(samples, sampleTable->GetRowID(r), length, grade->AsFloat(r));
  }
}

// Unlike the length loaders, this keeps every row, including those with NULL values.
void LoadFromToRows(IGeoTable* table, const std::vector<int32_t>& rows, const TConditionParam& params,
                    TISampleArray& samples) {
  samples.clear();
  const ComPtr<ISystemColumnEditor> grade = GradeColumn(table, params);
  if (!grade) return;
  ComPtr<IGeoColumn> from, to;
  table->ColumnByName(lode::BStr(u"col_from").get(), from.out());
  table->ColumnByName(lode::BStr(u"col_before").get(), to.out());
  const auto fromValues = from ? from.As<ISystemColumnEditor>() : ComPtr<ISystemColumnEditor>();
  const auto toValues = to ? to.As<ISystemColumnEditor>() : ComPtr<ISystemColumnEditor>();
  // Both depth columns must exist and be readable, or the list stays empty.
  if (!fromValues || !toValues) return;
  samples.reserve(rows.size());
  for (const int32_t r : rows) {
    const TInputSample s{.ID = table->GetRowID(r),
                         .From = fromValues->AsFloat(r),
                         .To = toValues->AsFloat(r),
                         .Value = grade->AsFloat(r)};
    if (Forwards(lkDebug))
      LogDebug(Format("%d) %d %f-%f %f", {static_cast<int>(samples.size()), s.ID, s.From, s.To, s.Value}));
    samples.push_back(s);
  }
}

namespace {

// An empty filter in place of the table's, then one selection of every row.
bool SelectEveryRow(IGeoTable* table) {
  // Replacing the table's filter with an empty one makes the single selection return every row.
  const auto editor = ComPtr<IGeoTable>(table).As<ISystemTableEditor>();
  ComPtr<IGeoFilter> filter;
  if (!editor || editor->NewFilter(filter.out()) != S_OK || !filter) return false;
  return table->DBSetFilter(filter.get()) == S_OK && table->DBSelect() == S_OK;
}

// A shared empty list, so Of can return a reference even for a pid with no rows.
const std::vector<int32_t> kNoRows;

}  // namespace

bool TParentRows::Select(IGeoTable* table) {
  // Cleared first, so a failed Select leaves no stale groups from an earlier call.
  rows_.clear();
  if (!SelectEveryRow(table)) return false;
  ComPtr<IGeoColumn> pid;
  table->ColumnByName(lode::BStr(u"pid").get(), pid.out());
  const auto pids = pid ? pid.As<ISystemColumnEditor>() : ComPtr<ISystemColumnEditor>();
  if (!pids) return false;
  const int32_t n = table->GetRowCount();
  // Rows are grouped by pid in selection order; for example, pids [4,7,4] give 4 mapped to {0,2}
  // and 7 mapped to {1}.
  for (int32_t r = 0; r < n; ++r) rows_[pids->AsInteger(r)].push_back(r);
  return true;
}

const std::vector<int32_t>& TParentRows::Of(int32_t pid) const {
  const auto it = rows_.find(pid);
  return it == rows_.end() ? kNoRows : it->second;
}

namespace pimcuci {

void LoadSamplesBorehole(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples) {
  // Both intersection loaders share LoadFromTo and differ only in the label they log.
  LoadFromTo("LoadSamplesBorehole", sampleTable, params, samples);
}

void LoadSamplesWorking(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples) {
  LoadFromTo("LoadSamplesWorking", sampleTable, params, samples);
}

}  // namespace pimcuci

}  // namespace lode::engine
