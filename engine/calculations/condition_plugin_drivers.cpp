// The drivers that run the calculation plug-in: reserve-standard intervals ("GetIntervals")
// and conditioned intersections ("GetIntersectionAlone" / "GetIntersection"). A run keeps
// its arrays, entry points and results in its own context and holds PluginMutex() from
// loading the plug-in to freeing its state, and only then: the plug-in's constants are
// global state of the plug-in, and two columns may be refreshed at once.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "calculations/condition_drivers.h"
#include "calculations/condition_plugin.h"
#include "calculations/condition_results.h"
#include "calculations/condition_samples.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/db.h"
#include "core/iface/system.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "lode/bstr.h"
#include "lodetools/lodetools.h"

namespace lode::engine {
namespace {

enum class Family { kIntervals, kIntersections };

struct DriverSpec {
  const char* name;  // "CalcGKZciBoreholeSample", also the log and last-error prefix
  const char* loader;  // the loader's name in its exception line
  bool borehole;
  Family family;
};

// The entry points of one run, bound from the loaded plug-in.
struct PluginEntries {
  LodetoolsGetIntervalsFn getIntervals = nullptr;
  LodetoolsGetIntersectionFn getIntersection = nullptr;
  LodetoolsGetIntersectionFn getIntersectionAlone = nullptr;
  int32_t lastResult = 0;
};

// Why a run stopped before its loop; empty while it goes on.
struct BindOutcome {
  bool bound = false;
  std::string failure;
};

BindOutcome Missing(const char* driver, const char* entry) {
  return {false, Format("%s: plug-in entry point %s missing. S_FALSE", {driver, entry})};
}

BindOutcome Refused(const char* driver, int32_t result) {
  return {false, Format("%s: plug-in refused the condition constants: %d. S_FALSE", {driver, result})};
}

// "SetConditionConstants2" with minb, minm, maxm, minz and the mode; then "GetIntervals".
BindOutcome BindIntervalsPlugin(const DynLib& lib, const TConditionParam& params, const char* driver,
                                PluginEntries& entries) {
  const auto set = lib.Get<LodetoolsSetConditionConstants2Fn>("SetConditionConstants2");
  if (!set) return Missing(driver, "SetConditionConstants2");
  entries.lastResult = set(params.Value1, params.Value4, params.Value5, params.Value2, params.Mode);
  if (entries.lastResult != 0) return Refused(driver, entries.lastResult);
  entries.getIntervals = lib.Get<LodetoolsGetIntervalsFn>("GetIntervals");
  if (!entries.getIntervals) return Missing(driver, "GetIntervals");
  return {true, {}};
}

// "SetConditionConstants" with Value1 .. Value5; then both intersection entry points, which
// either driver requires although it calls only one of them.
BindOutcome BindIntersectionPlugin(const DynLib& lib, const TConditionParam& params, const char* driver,
                                   PluginEntries& entries) {
  const auto set = lib.Get<LodetoolsSetConditionConstantsFn>("SetConditionConstants");
  if (!set) return Missing(driver, "SetConditionConstants");
  entries.lastResult = set(params.Value1, params.Value2, params.Value3, params.Value4, params.Value5);
  if (entries.lastResult != 0) return Refused(driver, entries.lastResult);
  entries.getIntersection = lib.Get<LodetoolsGetIntersectionFn>("GetIntersection");
  if (!entries.getIntersection) return Missing(driver, "GetIntersection");
  entries.getIntersectionAlone = lib.Get<LodetoolsGetIntersectionFn>("GetIntersectionAlone");
  if (!entries.getIntersectionAlone) return Missing(driver, "GetIntersectionAlone");
  return {true, {}};
}

// A run in three steps: every parent's inputs read by a few set-based statements without
// the lock; the plug-in loaded, its constants set, every parent calculated and its state
// freed under PluginMutex(); the results written in one write run after the lock is
// released.
class PluginRun {
 public:
  PluginRun(const DriverSpec& spec, TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
            TConditionParam& params, const TProgressProc& progress)
      : spec_(spec), status_(status), connector_(connector), column_(column), params_(params), progress_(progress) {}

  void Run() {
    LogProcStart(std::string(spec_.name) + ".START");
    status_ = TCalcStatus{.Status = 3, .Processed = 0, .Succeeded = 0};
    // A stop found while reading is reported after the plug-in's own refusals, as when the
    // plug-in was bound first.
    const std::string readStop = ReadInputs();
    {
      std::lock_guard lock(PluginMutex());
      std::string stop = BindPlugin();
      if (stop.empty()) stop = readStop;
      if (!stop.empty()) {
        ReportToColumn(column_, stop);  // logged at error level, the plug-in's refusal with it
        LogProcEnd(std::string(spec_.name) + ".END");
        return;
      }
      for (size_t i = 0; i < loaded_; ++i)
        if (!inputs_[i].empty()) Calculate(i);
      entries_ = PluginEntries{};
      myConditionFree();
    }
    // A parent that could not be read, or results that could not be written, leave every
    // row as it was: a run writes all its parents or none.
    std::string stop = loaded_ < ids_.size() ? Format("parent %d: %s", {ids_[loaded_], reasons_[loaded_]}) : "";
    if (stop.empty()) stop = Write();
    if (!stop.empty()) {
      status_.Status = 1;
      ReportToColumn(column_, NothingWrittenText(spec_.name, stop));
      LogProcEnd(std::string(spec_.name) + ".END");
      return;
    }
    for (size_t i = 0; i < reasons_.size(); ++i)
      if (!reasons_[i].empty()) failures_.Add(ids_[i], reasons_[i]);
    status_.Status = failures_.Count() == 0 ? 0 : 1;
    if (failures_.Count() > 0) ReportToColumn(column_, failures_.Text(spec_.name, static_cast<int32_t>(ids_.size())));
    LogProcEnd(std::string(spec_.name) + ".END");
  }

 private:
  // Loads and binds the plug-in; the text that stops the run, or empty.
  std::string BindPlugin() {
    const std::string path = CalcPluginPath();
    const DynLib* lib = LoadPlugin(path);
    if (!lib) return Format("%s: plug-in %s not loaded. S_FALSE", {spec_.name, path});
    const BindOutcome bound = spec_.family == Family::kIntervals
                                  ? BindIntervalsPlugin(*lib, params_, spec_.name, entries_)
                                  : BindIntersectionPlugin(*lib, params_, spec_.name, entries_);
    return bound.bound ? std::string() : bound.failure;
  }

  // Finds the tables and parents and reads every parent's samples; the text that stops the
  // run, or empty. A loader that throws ends the reading at its parent.
  std::string ReadInputs() {
    TRunTables tables;
    if (std::string stop = FindRunTables(spec_.name, column_, spec_.borehole, params_.ColName, tables); !stop.empty())
      return stop;
    samples_ = tables.Samples;
    writer_ = samples_.As<IGeoTableEditor>();
    if (!writer_) return Format("%s: the sample table cannot be written. S_FALSE", {spec_.name});
    parentTable_ = tables.ParentName;
    ComPtr<IQueryBuilder> query;
    connector_->Clone(query.out());
    if (!query) return Format("%s: no query builder. S_FALSE", {spec_.name});
    SelectOwnerIDs(query.get(), parentTable_, tables.SamplesName, params_, ids_);
    if (ids_.empty()) return Format("%s: no parent to process. S_FALSE", {spec_.name});

    inputs_.assign(ids_.size(), {});
    outputs_.assign(ids_.size(), {});
    reasons_.assign(ids_.size(), {});
    TParentRows rows;
    const bool selected = rows.Select(samples_.get());
    TBoreholeTrajectories trajectories;
    const bool lengths = spec_.family == Family::kIntervals && spec_.borehole;
    bool withTrajectories = false;
    if (lengths && selected) {
      ComPtr<IGeoTable> inclinTable;
      const auto boreholes = tables.Parent.As<IBorehole>();
      if (boreholes) boreholes->ChildTableByGroup(ggTableBoreholeInclin, 0, inclinTable.out());
      const auto inclin = inclinTable ? inclinTable.As<IBoreholeInclin>() : ComPtr<IBoreholeInclin>();
      if (!inclin)
        LogError(Format("%s: unable to get IBoreholeInclin", {spec_.loader}));
      else
        withTrajectories = trajectories.Select(boreholes.get(), inclin.get());
    }
    for (loaded_ = 0; loaded_ < ids_.size(); ++loaded_) {
      params_.OwnerID = ids_[loaded_];
      TISampleArray& in = inputs_[loaded_];
      try {
        if (TKernelLogger::Instance().Forwards(lkDebug)) LogDebug(Format("%s %d", {spec_.loader, params_.OwnerID}));
        RunSampleLoaderHook(params_);
        if (!selected) continue;
        const std::vector<int32_t>& parentRows = rows.Of(params_.OwnerID);
        if (spec_.family == Family::kIntersections) {
          LoadFromToRows(samples_.get(), parentRows, params_, in);
        } else if (!spec_.borehole) {
          LoadSamplesWorkingRows(samples_.get(), parentRows, params_, in);
        } else if (!parentRows.empty()) {
          TCachedInclin cache;
          const bool found = withTrajectories && trajectories.Fill(params_.OwnerID, cache);
          LoadSamplesBoreholeRows(samples_.As<IBoreholeSample>().get(), parentRows, found ? &cache : nullptr, params_,
                                  in);
        }
      } catch (const std::exception& e) {
        LogExcept(Format("%s %d %s", {spec_.loader, static_cast<int>(loaded_), e.what()}));
        in.clear();
        reasons_[loaded_] = Format("%s: %s", {spec_.loader, e.what()});
        break;
      }
    }
    return {};
  }

  // Fills the input arrays, calls the plug-in and maps its answer into outputs_[i].
  void Calculate(size_t i) {
    const TISampleArray& inputs = inputs_[i];
    const size_t n = inputs.size();
    const int64_t hi = static_cast<int64_t>(n) - 1;
    const size_t inCount = spec_.family == Family::kIntervals ? 2 : 3;
    for (size_t a = 0; a < inCount + 4; ++a) arrays_[a].assign(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
      const TInputSample& s = inputs[k];
      if (spec_.family == Family::kIntervals) {
        arrays_[0][k] = s.Length;
        arrays_[1][k] = s.Value;
      } else {
        arrays_[0][k] = s.From;
        arrays_[1][k] = s.To;
        arrays_[2][k] = s.Value;
      }
    }
    std::vector<double>* out = &arrays_[inCount];
    if (spec_.family == Family::kIntervals) {
      entries_.lastResult = entries_.getIntervals(arrays_[0].data(), hi, arrays_[1].data(), hi, out[0].data(), hi,
                                                  out[1].data(), hi, out[2].data(), hi, out[3].data(), hi);
    } else {
      const LodetoolsGetIntersectionFn get = spec_.borehole ? entries_.getIntersectionAlone : entries_.getIntersection;
      entries_.lastResult = get(arrays_[0].data(), hi, arrays_[1].data(), hi, arrays_[2].data(), hi, out[0].data(), hi,
                                out[1].data(), hi, out[2].data(), hi, out[3].data(), hi);
    }
    if (entries_.lastResult == 0)
      ++status_.Succeeded;
    else
      Fail(i, Format("plug-in answered %d", {entries_.lastResult}));

    TOSampleArray& outputs = outputs_[i];
    outputs.assign(n, TOutputSample{});
    bool badCode = false;
    for (size_t k = 0; k < n; ++k) {
      TOutputSample& o = outputs[k];
      o.HasCode = SampleCode(out[0][k], o.Code);
      badCode = badCode || !o.HasCode;
      o.Length = out[1][k];
      o.Grade = out[2][k];
      o.MeterGrade = out[3][k];
    }
    if (badCode) Fail(i, "a code was NaN or outside 0..255");
  }

  // Every parent's results in one write run, those without samples included (they write
  // nothing); then each is counted and reported to progress. Why nothing was written, or
  // empty.
  std::string Write() {
    std::vector<TParentResults> results;
    lode::BStr tableName;
    writer_->GetDBName(tableName.out());
    TResultNames names;
    if (!sql::IsSafeIdentifier(tableName.utf8()) || !names.Make(params_.CondName)) {
      const std::string refused = "refused table or column name " + tableName.utf8() + " " + Utf8(params_.CondName);
      LogError("SaveIntervalsWorking: " + refused);
      return "write: " + refused;
    }
    for (size_t i = 0; i < loaded_; ++i) {
      if (inputs_[i].empty()) continue;
      TParentResults& r = results.emplace_back();
      r.OwnerID = ids_[i];
      r.Rows.reserve(inputs_[i].size());
      for (size_t k = 0; k < inputs_[i].size(); ++k) {
        const TOutputSample& o = outputs_[i][k];
        r.Add(inputs_[i][k].ID, o.HasCode ? o.Code : -1, o.Length, o.Grade, o.MeterGrade);
      }
    }
    ComPtr<IQueryBuilder> q;
    if (const auto editor = writer_.As<ISystemTableEditor>()) editor->NewQuery(q.out());
    if (!results.empty() && !q) return "write: no query builder for " + tableName.utf8();
    std::string failure;
    if (!results.empty() && WriteResultChunks(q.get(), tableName.view(), names, results, failure) != S_OK) {
      LogError(Format("%s: %s", {spec_.name, failure}));
      return failure;
    }
    for (size_t i = 0; i < loaded_; ++i) {
      if (inputs_[i].empty() && TKernelLogger::Instance().Forwards(lkDebug))
        LogDebug(Format("%s data is NULL", {ParentName(ids_[i])}));
      ++status_.Processed;
      if (progress_) progress_(status_.Processed);
    }
    return {};
  }

  // A parent's first failure is the one reported.
  void Fail(size_t i, const std::string& reason) {
    if (reasons_[i].empty()) reasons_[i] = reason;
  }

  // The parent's "borehole_name" or "production_name", for the debug line only.
  std::string ParentName(int32_t id) try {
    if (!sql::IsSafeIdentifier(Utf8(parentTable_))) return IntToStr(id);
    StatementScope q = StatementScope::OnClone(connector_);
    q->SetTable(parentTable_);
    q->SetSelectFields(spec_.borehole ? u"borehole_name" : u"production_name");
    q->SetWhereIntA("ID", id);
    q->PrepareSelect();
    if (q->Open() != S_OK || q->RecordCount() == 0) return IntToStr(id);
    q->First();
    return std::string(q->Fields().Fields(0).Text());
  } catch (const std::exception&) {
    return IntToStr(id);  // a log line must not end the run
  }

  const DriverSpec& spec_;
  TCalcStatus& status_;
  IQueryBuilder* connector_;
  IGeoColumnEditor* column_;
  TConditionParam& params_;
  const TProgressProc& progress_;

  PluginEntries entries_;
  ComPtr<IGeoTable> samples_;
  ComPtr<IGeoTableEditor> writer_;
  std::u16string parentTable_;
  std::vector<int32_t> ids_;
  size_t loaded_ = 0;  // parents read; the one whose loader threw is not among them
  std::vector<TISampleArray> inputs_;
  std::vector<TOSampleArray> outputs_;
  std::vector<std::string> reasons_;  // the first failure of each parent, empty: none
  std::vector<double> arrays_[7];
  TRunFailures failures_;
};

void RunDriver(const DriverSpec& spec, TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
               TConditionParam& params, const TProgressProc& progress) {
  PluginRun(spec, status, connector, column, params, progress).Run();
}

constexpr DriverSpec kGKZBorehole{"CalcGKZciBoreholeSample", "LoadSamplesBorehole", true, Family::kIntervals};
constexpr DriverSpec kGKZWorking{"CalcGKZciWorkingSample", "LoadSamplesWorking", false, Family::kIntervals};
constexpr DriverSpec kPimcuciBorehole{"CalcConditionedPimcuciBorehole", "LoadSamplesBorehole", true,
                                      Family::kIntersections};
constexpr DriverSpec kPimcuciWorking{"CalcConditionedPimcuciWorking", "LoadSamplesWorking", false,
                                     Family::kIntersections};

}  // namespace

void CalcGKZciBoreholeSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                             TConditionParam& params, const TProgressProc& progress) {
  RunDriver(kGKZBorehole, status, connector, column, params, progress);
}

void CalcGKZciWorkingSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                            TConditionParam& params, const TProgressProc& progress) {
  RunDriver(kGKZWorking, status, connector, column, params, progress);
}

namespace pimcuci {

void CalcConditionedPimcuciBorehole(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                                    TConditionParam& params, const TProgressProc& progress) {
  RunDriver(kPimcuciBorehole, status, connector, column, params, progress);
}

void CalcConditionedPimcuciWorking(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                                   TConditionParam& params, const TProgressProc& progress) {
  RunDriver(kPimcuciWorking, status, connector, column, params, progress);
}

}  // namespace pimcuci

}  // namespace lode::engine
