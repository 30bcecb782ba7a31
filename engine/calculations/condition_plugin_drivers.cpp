// The drivers that run the calculation plug-in: reserve-standard intervals ("GetIntervals")
// and conditioned intersections ("GetIntersectionAlone" / "GetIntersection"). A run keeps
// its arrays, entry points and results in its own context and holds PluginMutex() from
// loading the plug-in to its last write: the plug-in's constants are global state of the
// plug-in, and two columns may be refreshed at once.
#include <climits>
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
#include "core/db/db.h"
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

class PluginRun {
 public:
  PluginRun(const DriverSpec& spec, TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
            TConditionParam& params, const TProgressProc& progress)
      : spec_(spec), status_(status), connector_(connector), column_(column), params_(params), progress_(progress) {}

  void Run() {
    LogProcStart(std::string(spec_.name) + ".START");
    status_ = TCalcStatus{.Status = 3, .Processed = 0, .Succeeded = 0};
    std::lock_guard lock(PluginMutex());
    if (const std::string stop = Prepare(); !stop.empty()) {
      ReportToColumn(column_, stop);  // logged at error level, the plug-in's refusal with it
      LogProcEnd(std::string(spec_.name) + ".END");
      return;
    }
    Loop();
    entries_ = PluginEntries{};
    myConditionFree();
    status_.Status = failures_.Count() == 0 ? 0 : 1;
    if (failures_.Count() > 0) ReportToColumn(column_, failures_.Text(spec_.name, static_cast<int32_t>(ids_.size())));
    LogProcEnd(std::string(spec_.name) + ".END");
  }

 private:
  // Loads and binds the plug-in and finds the tables and parents; the text that stops the
  // run, or empty.
  std::string Prepare() {
    const std::string path = CalcPluginPath();
    const DynLib* lib = LoadPlugin(path);
    if (!lib) return Format("%s: plug-in %s not loaded. S_FALSE", {spec_.name, path});
    const BindOutcome bound = spec_.family == Family::kIntervals
                                  ? BindIntervalsPlugin(*lib, params_, spec_.name, entries_)
                                  : BindIntersectionPlugin(*lib, params_, spec_.name, entries_);
    if (!bound.bound) return bound.failure;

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
    return {};
  }

  void Loop() {
    for (size_t i = 0; i < ids_.size(); ++i) {
      params_.OwnerID = ids_[i];
      try {
        Load();
      } catch (const std::exception& e) {
        LogExcept(Format("%s %d %s", {spec_.loader, static_cast<int>(i), e.what()}));
        Fail(ids_[i], Format("%s: %s", {spec_.loader, e.what()}));
        break;
      }
      if (!inputs_.empty()) {
        Calculate();
        std::string failure;
        if (SaveIntervalsWorking(inputs_, outputs_, writer_.get(), params_, failure) != S_OK)
          Fail(ids_[i], "write failed: " + failure);
      } else if (TKernelLogger::Instance().Forwards(lkDebug)) {
        LogDebug(Format("%s data is NULL", {ParentName(ids_[i])}));
      }
      inputs_.clear();
      outputs_.clear();
      ++status_.Processed;
      if (progress_) progress_(status_.Processed);
    }
  }

  void Load() {
    if (spec_.family == Family::kIntervals) {
      if (spec_.borehole)
        LoadSamplesBorehole(samples_.As<IBoreholeSample>().get(), params_, inputs_);
      else
        LoadSamplesWorking(samples_.get(), params_, inputs_);
    } else {
      if (spec_.borehole)
        pimcuci::LoadSamplesBorehole(samples_.get(), params_, inputs_);
      else
        pimcuci::LoadSamplesWorking(samples_.get(), params_, inputs_);
    }
  }

  // Fills the input arrays, calls the plug-in and maps its answer into outputs_.
  void Calculate() {
    const size_t n = inputs_.size();
    const int64_t hi = static_cast<int64_t>(n) - 1;
    const size_t inCount = spec_.family == Family::kIntervals ? 2 : 3;
    for (size_t a = 0; a < inCount + 4; ++a) arrays_[a].assign(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
      const TInputSample& s = inputs_[k];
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
      Fail(params_.OwnerID, Format("plug-in answered %d", {entries_.lastResult}));

    outputs_.assign(n, TOutputSample{});
    bool badCode = false;
    for (size_t k = 0; k < n; ++k) {
      TOutputSample& o = outputs_[k];
      o.HasCode = SampleCode(out[0][k], o.Code);
      badCode = badCode || !o.HasCode;
      o.Length = out[1][k];
      o.Grade = out[2][k];
      o.MeterGrade = out[3][k];
    }
    if (badCode) Fail(params_.OwnerID, "a code was NaN or outside 0..255");
  }

  // Counts a failed parent once, with its first reason.
  void Fail(int32_t parent, const std::string& reason) {
    if (parent == lastFailedParent_) return;
    lastFailedParent_ = parent;
    failures_.Add(parent, reason);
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
  TISampleArray inputs_;
  TOSampleArray outputs_;
  std::vector<double> arrays_[7];
  TRunFailures failures_;
  int32_t lastFailedParent_ = INT32_MIN;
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
