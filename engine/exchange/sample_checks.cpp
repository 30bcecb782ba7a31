// Checks over a parent table's samples: 1 parents without samples, 2 gaps, 3 overlaps,
// 4 reversed intervals, 5 empty component, 6 duplicate positions of working samples,
// 8 component out of its column's range.
#include <cmath>
#include <exception>
#include <string>

#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/db.h"
#include "core/sql/statement_scope.h"
#include "exchange/table_checks.h"

namespace lode::engine {

// Builds one statement that, within each parent, orders samples by col_from and then id, and
// reports a sample whose predecessor's col_before is below its col_from. For samples [0,2] and
// [3,5], the second is reported because 2 < 3; [0,2] and [2,5] give nothing. A parent's first
// sample has a NULL lag, so it is never reported.
std::u16string GapStatement(std::u16string_view parent, std::u16string_view samples, std::u16string_view nameColumn) {
  // NaN sorts above every number in PostgreSQL but compares with nothing here.
  std::u16string s = u"SELECT s.pid, s.pname, s.id, s.sample_number FROM (SELECT c.pid, p.";
  s.append(nameColumn).append(u" AS pname, c.id, c.sample_number, c.col_from, ");
  s.append(u"lag(c.col_before) OVER (PARTITION BY c.pid ORDER BY c.col_from, c.id) AS prev_before FROM ");
  s.append(QualifiedName(samples)).append(u" c JOIN ").append(QualifiedName(parent)).append(u" p ON p.id = c.pid) s ");
  // A NaN on either side drops the pair, so a NaN bound never counts as a gap.
  s.append(u"WHERE s.prev_before < s.col_from AND s.prev_before <> 'NaN' AND s.col_from <> 'NaN' ");
  s.append(u"ORDER BY s.pid, s.col_from, s.id");
  return s;
}

// Per parent, in the same order, this sets "later" when the previous sample ends after this one
// starts, and "earlier" when this one ends after the next starts. COALESCE turns the NULLs at a
// parent's first and last samples into false. For [0,4] and [3,6], the first row gets earlier and
// the second gets later, and both rows are returned.
std::u16string OverlapStatement(std::u16string_view parent, std::u16string_view samples,
                                std::u16string_view nameColumn) {
  std::u16string s = u"SELECT s.pid, s.pname, s.id, s.sample_number, s.later, s.earlier FROM (SELECT c.pid, p.";
  s.append(nameColumn).append(u" AS pname, c.id, c.sample_number, c.col_from, ");
  s.append(
      u"COALESCE(lag(c.col_before) OVER w > c.col_from AND lag(c.col_before) OVER w <> 'NaN' AND c.col_from <> 'NaN', "
      u"false) AS later, ");
  s.append(
      u"COALESCE(c.col_before > lead(c.col_from) OVER w AND c.col_before <> 'NaN' AND lead(c.col_from) OVER w <> "
      u"'NaN', false) AS earlier FROM ");
  s.append(QualifiedName(samples)).append(u" c JOIN ").append(QualifiedName(parent)).append(u" p ON p.id = c.pid ");
  // One named window serves both lag and lead, so both see the same order, with ties broken by id.
  s.append(u"WINDOW w AS (PARTITION BY c.pid ORDER BY c.col_from, c.id)) s ");
  s.append(u"WHERE s.later OR s.earlier ORDER BY s.pid, s.col_from, s.id");
  return s;
}

namespace {

// A finding with nothing but the sample or parent ID.
Json IdItem(int32_t id) {
  Json item = JsonObject(1);
  item["ID"] = id;
  return item;
}

// The common input of checks 1, 2 and 4: the first sample child of any kind.
constexpr std::initializer_list<int32_t> kSampleGroups = {ggTableBoreholeSample, ggTableWorkingSample,
                                                          ggTableTrenchSample};

// Check 1 finds parents that have no row in the sample table. The LEFT JOIN leaves PID NULL for
// them, and each finding holds the parent's ID and name, in ID order.
class TCheck_1 final : public TGeoTableCheck {
 public:
  using TGeoTableCheck::TGeoTableCheck;
  HRESULT CheckInputValue() override { return FindChild(kSampleGroups, nullptr, nullptr); }
  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_1.RunCheck", {&tableName_, &childTable_}); r != S_OK) return r;
    LogInfo(Format("TCheck_1.RunCheck %s %s", {tableName_, childTable_}));
    StatementScope q(query_.get());
    q->SetSelectFields(u"gw.ID, gw." + nameColumn_);
    q->SetTable(tableName_ + u" gw LEFT JOIN " + QualifiedName(childTable_) + u" gw2 ON gw.ID = gw2.PID");
    q->SetWhereA("gw2.PID IS NULL");
    q->AddOrderBy(u"gw.ID", kOrderAscending);
    q->PrepareSelect();
    if (const HRESULT r = OpenStatement(q.get(), "TCheck_1.RunCheck"); r != S_OK) return r;
    // Findings are appended to result_, and the flags are set even when no parent is found.
    Json found = Json::array();
    lode::db::Dataset& d = q->Fields();
    for (d.First(); !d.Eof(); d.Next()) {
      Json parent = JsonObject(2);
      parent["ID"] = d.Fields(0).AsInteger();
      parent["Name"] = std::string(d.Fields(1).Text());
      found.push_back(std::move(parent));
    }
    for (Json& parent : found) result_.push_back(std::move(parent));
    flags_ |= kCheckResult | kCheckResultArray;
    return S_OK;
  }
};

// Checks 2 and 3: one statement over all parents, the database comparing neighbours.
class TSequenceCheck : public TGeoTableCheck {
 public:
  // overlaps_ selects check 3 when true and check 2 when false.
  TSequenceCheck(ISystemTableEditor* table, IQueryBuilder* connector, bool overlaps)
      : TGeoTableCheck(table, connector), overlaps_(overlaps) {}

  HRESULT CheckInputValue() override {
    // Overlaps are checked only among borehole samples, while gaps are checked among any sample
    // kind.
    if (overlaps_) return FindChild({ggTableBoreholeSample}, nullptr, nullptr);
    return FindChild(kSampleGroups, nullptr, nullptr);
  }

  HRESULT RunChecked() override {
    const std::string name = overlaps_ ? "TCheck_3.RunCheck" : "TCheck_2.RunCheck";
    if (const HRESULT r = CheckNames(name, {&tableName_, &childTable_}); r != S_OK) return r;
    LogInfo(Format("%s %s %s", {name, tableName_, childTable_}));
    StatementScope q(query_.get());
    const std::u16string text = overlaps_ ? OverlapStatement(tableName_, childTable_, nameColumn_)
                                          : GapStatement(tableName_, childTable_, nameColumn_);
    // The whole statement goes in as the select fields and is prepared with PrepareFields, not
    // built through SetTable and PrepareSelect as the other checks are.
    q->SetSelectFields(text);
    q->PrepareFields();
    if (TKernelLogger::Instance().Forwards(lkSQL)) LogSQL(Format("%s: %s", {name, text}));
    if (const HRESULT r = OpenStatement(q.get(), name); r != S_OK) return r;
    Json found = Json::array();
    FlaggedRowGroups groups(found, "Samples");
    lode::db::Dataset& d = q->Fields();
    for (d.First(); !d.Eof(); d.Next()) {
      const int32_t pid = d.Fields(0).AsInteger();
      const std::string_view parentName = d.Fields(1).Text();
      const int32_t id = d.Fields(2).AsInteger();
      if (!overlaps_) {
        // For gaps, one ID item per row: the sample that starts after the gap.
        groups.Add(pid, parentName, IdItem(id));
        continue;
      }
      // The later sample of the pair before it comes first, then the earlier of the pair after.
      const std::string number(d.Fields(3).Text());
      // Column 4 (later) gives Error 2 and column 5 (earlier) gives Error 1. A sample overlapping
      // both neighbours yields two items.
      for (const auto& [flag, code] : {std::pair{4, 2}, std::pair{5, 1}}) {
        if (!d.Fields(flag).AsBoolean()) continue;
        Json item = JsonObject(3);
        item["ID"] = id;
        item["Number"] = number;
        item["Error"] = code;
        groups.Add(pid, parentName, std::move(item));
      }
    }
    // When nothing is found and the sample table does have rows, the code falls through and
    // result_ becomes the empty found array. An empty sample table is therefore reported
    // differently from one without findings.
    if (d.RecordCount() == 0) {
      // The sample table without any row gives an array holding one empty array.
      q.Next();
      q->SetSelectFields(u"SELECT EXISTS (SELECT 1 FROM " + QualifiedName(childTable_) + u") AS has_rows");
      q->PrepareFields();
      if (const HRESULT r = OpenStatement(q.get(), name); r != S_OK) return r;
      if (!q->Fields().Fields(0).AsBoolean()) {
        LogInfo(name + ". Empty PID list");
        result_.push_back(Json::array());
        flags_ |= kCheckResult | kCheckResultArray;
        return S_OK;
      }
    }
    // result_ is replaced here, whereas checks 1, 4, 5, 6 and 8 append to it.
    result_ = std::move(found);
    flags_ |= kCheckResult | kCheckResultArray;
    if (TKernelLogger::Instance().Forwards(lkDebug))
      LogDebug(Format("%s. Result JSON: %s", {name, WriteJson(result_, JsonStyle::Compact)}));
    return S_OK;
  }

 private:
  bool overlaps_;
};

// Checks 4, 5, 6 and 8: one statement, its rows grouped by parent.
class TRowCheck : public TGeoTableCheck {
 public:
  using TGeoTableCheck::TGeoTableCheck;

 protected:
  // Opens the prepared statement and groups its rows (pid, name, sample ID, 4th column);
  // item makes a finding of a row.
  template <class MakeItem>
  HRESULT CollectGroups(IQueryBuilder* q, std::string_view where, MakeItem item) {
    // The where text is passed to OpenStatement as its name, which the log uses.
    if (const HRESULT r = OpenStatement(q, where); r != S_OK) return r;
    Json found = Json::array();
    FlaggedRowGroups groups(found, "Samples");
    lode::db::Dataset& d = q->Fields();
    for (d.First(); !d.Eof(); d.Next())
      groups.Add(d.Fields(0).AsInteger(), d.Fields(1).Text(), item(d, d.Fields(2).AsInteger()));
    // When no row formed a group, result_ and the flags are left as they were.
    if (groups.Groups() == 0) return S_OK;
    for (Json& group : found) result_.push_back(std::move(group));
    flags_ |= kCheckResult | kCheckResultArray;
    return S_OK;
  }
  // Columns 0 to 3: parent ID, parent name, sample ID, and sample number. Check 8 adds the
  // component as column 4.
  std::u16string SampleSelect() const { return u"b.ID, b." + nameColumn_ + u", b2.ID as S_ID, b2.SAMPLE_NUMBER"; }
};

// Check 4 reports samples whose col_from exceeds col_before. An interval from 5 to 3 is reported,
// while equal bounds are not.
class TCheck_4 final : public TRowCheck {
 public:
  using TRowCheck::TRowCheck;
  HRESULT CheckInputValue() override { return FindChild(kSampleGroups, nullptr, nullptr); }
  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_4.RunCheck", {&tableName_, &childTable_}); r != S_OK) return r;
    LogInfo(
        Format("TCheck_4.RunCheck %s, %s.%s, %s.%s", {tableName_, childTable_, "COL_FROM", childTable_, "COL_BEFORE"}));
    StatementScope q(query_.get());
    q->SetSelectFields(SampleSelect());
    // The WHERE and ORDER BY clauses are written into the table text itself.
    q->SetTable(tableName_ + u" b JOIN " + QualifiedName(childTable_) +
                u" b2 ON b.ID = b2.PID WHERE b2.COL_FROM > b2.COL_BEFORE ORDER BY 1, 2, 3, 4");
    q->PrepareSelect();
    return CollectGroups(q.get(), "TCheck_4.RunCheck", [](lode::db::Dataset&, int32_t id) { return IdItem(id); });
  }
};

// Check 5 reports samples whose component column, columnName_, is NULL.
class TCheck_5 final : public TRowCheck {
 public:
  using TRowCheck::TRowCheck;
  HRESULT CheckInputValue() override { return FindComponentChild(nullptr, nullptr); }
  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_5.RunCheck", {&tableName_, &childTable_, &columnName_}); r != S_OK)
      return r;
    LogInfo(Format("TCheck_5.RunCheck %s %s %s", {tableName_, childTable_, columnName_}));
    StatementScope q(query_.get());
    q->SetSelectFields(SampleSelect());
    q->SetTable(tableName_ + u" b JOIN " + QualifiedName(childTable_) + u" b2 ON b.ID = b2.PID WHERE b2." +
                columnName_ + u" IS NULL ORDER BY 1, 2, 3, 4");
    q->PrepareSelect();
    return CollectGroups(q.get(), "TCheck_5.RunCheck", [](lode::db::Dataset&, int32_t id) { return IdItem(id); });
  }
};

class TCheck_6 final : public TRowCheck {
 public:
  using TRowCheck::TRowCheck;
  // Only working samples are compared.
  HRESULT CheckInputValue() override { return FindChild({ggTableWorkingSample}, nullptr, nullptr); }
  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_6.RunCheck", {&tableName_, &childTable_}); r != S_OK) return r;
    LogInfo(Format("TCheck_6.RunCheck %s %s", {tableName_, childTable_}));
    const std::u16string child = QualifiedName(childTable_);
    StatementScope q(query_.get());
    q->SetSelectFields(SampleSelect());
    // The self-join pairs each sample with every other sample of the same parent. A sample close
    // to two others yields two rows.
    q->SetTable(tableName_ + u"  b JOIN " + child + u" b2 ON b.ID = b2.PID JOIN " + child + u" b3 ON b.ID = b3.PID ");
    q->SetWhereA(
        "(b2.ID <> b3.ID) AND (ABS(b2.X_BEGIN - b3.X_BEGIN)<:t) AND (ABS(b2.Y_BEGIN - b3.Y_BEGIN)<:t) AND "
        "(ABS(b2.Z_BEGIN - b3.Z_BEGIN)<:t) AND (ABS(b2.X_END - b3.X_END)<:t) AND (ABS(b2.Y_END - b3.Y_END)<:t) AND "
        "(ABS(b2.Z_END - b3.Z_END)<:t) ORDER BY 1, 2, 3, 4");
    q->PrepareSelect();
    // Positions count as duplicates when every one of the six coordinate differences is below
    // 0.0001. X_BEGIN values of 10.00005 and 10.0 are close; 10.0001 and 10.0 are not.
    q->ParamByNameDouble("t", 0.0001);
    if (TKernelLogger::Instance().Forwards(lkSQL)) LogSQL(Format("TCheck_6.RunCheck: %s", {q->GetSelectSQL()}));
    return CollectGroups(q.get(), "TCheck_6.RunCheck", [](lode::db::Dataset& d, int32_t id) {
      Json item = JsonObject(2);
      item["ID"] = id;
      // Column 3 is the sample number taken from SampleSelect.
      item["Number"] = std::string(d.Fields(3).Text());
      return item;
    });
  }
};

class TCheck_8 final : public TRowCheck {
 public:
  using TRowCheck::TRowCheck;
  // The component column must exist in the child table. It is kept in column_ for the range, and
  // then it must be an integer or double column.
  HRESULT CheckInputValue() override {
    ComPtr<IGeoTable> child;
    if (const HRESULT r = FindComponentChild(child.out(), nullptr); r != S_OK) return r;
    ComPtr<IGeoColumn> column;
    if (const HRESULT r = child->ColumnByName(lode::BStr(columnName_).get(), column.out()); r != S_OK) return r;
    column_ = column;
    flags_ |= kCheckColumn;
    return CheckInputIntegerOrDouble();
  }
  HRESULT RunChecked() override {
    if (const HRESULT r = CheckNames("TCheck_8.RunCheck", {&tableName_, &childTable_, &columnName_}); r != S_OK)
      return r;
    double min = 0, max = 0;
    // The range comes from the column itself, and both bounds start at 0.
    column_->GetMinMax(&min, &max);
    LogInfo(Format("TCheck_8.RunCheck %s", {columnName_}));
    StatementScope q(query_.get());
    q->SetSelectFields(SampleSelect() + u", b2." + columnName_ + u" as S_COMP");
    q->SetTable(tableName_ + u" b JOIN " + QualifiedName(childTable_) + u" b2 ON b.ID = b2.PID ");
    // The comparisons are strict, so a value equal to min or max is in range. A NULL component
    // satisfies neither comparison and is not returned.
    q->SetWhereW(u"b2." + columnName_ + u" < :min OR :max < b2." + columnName_);
    // One group per parent: the rows of a parent together, samples in ID order.
    q->AddOrderBy(u"1", kOrderAscending);
    q->AddOrderBy(u"3", kOrderAscending);
    if (TKernelLogger::Instance().Forwards(lkSQL)) LogSQL(Format("TCheck_8.RunCheck: %s", {q->GetSelectSQL()}));
    q->PrepareSelect();
    // The bounds are bound after prepare, once per named parameter.
    q->ParamByNameDouble("min", min);
    q->ParamByNameDouble("max", max);
    return CollectGroups(q.get(), "TCheck_8.RunCheck", [min](lode::db::Dataset& d, int32_t id) {
      // Below the minimum is 1; anything else the database returned (above, or NaN) is 2.
      double v = std::nan("");
      try {
        v = d.Fields(4).AsFloat();
      } catch (const std::exception&) {
        // A value that is no number counts as above the range.
      }
      // With a range of 0 to 10, the value -1 gives Error 1, while 12 or a value that is not a
      // number gives Error 2.
      const bool below = !std::isnan(v) && v < min;
      Json item = JsonObject(2);
      item["ID"] = id;
      item["Error"] = below ? 1 : 2;
      return item;
    });
  }
};

}  // namespace

// Maps a check number to its object: 2 and 3 share TSequenceCheck and differ only by the flag, and
// 7 or any other number gives nullptr.
ComPtr<TGeoTableCheck> NewSampleCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector) {
  switch (number) {
    case 1: return MakeObject<TCheck_1>(table, connector);
    case 2: return MakeObject<TSequenceCheck>(table, connector, false);
    case 3: return MakeObject<TSequenceCheck>(table, connector, true);
    case 4: return MakeObject<TCheck_4>(table, connector);
    case 5: return MakeObject<TCheck_5>(table, connector);
    case 6: return MakeObject<TCheck_6>(table, connector);
    case 8: return MakeObject<TCheck_8>(table, connector);
    default: return nullptr;
  }
}

}  // namespace lode::engine
