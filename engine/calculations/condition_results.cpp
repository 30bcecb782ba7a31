/*
 * Writes a run's computed condition results into a sample table, and holds the checks and failure
 * texts that the condition drivers share. WriteResultChunks looks up the four result columns'
 * types once, then opens a WriteRun on a clone of the connector. It sends the parents in chunks of
 * kResultChunkParents through WriteChunk, each chunk one UPDATE fed by array texts, and the run's
 * Finish gives the final result. TResultNames supplies the column names spliced into that UPDATE,
 * and ResultNumber the number texts inside its arrays. FindRunTables and HasDoubleColumn check the
 * tables before a run, while TRunFailures, NothingWrittenText and ReportToColumn build and deliver
 * the failure texts.
 */
#include "calculations/condition_results.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/object/geo_object.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "lode/bstr.h"

namespace lode::engine {

// All four names are checked in UTF-8 before any member is assigned, so a refusal leaves the
// struct as it was; each name is later spliced unquoted into SQL text.
bool TResultNames::Make(std::u16string_view condName) {
  const std::string base = Utf8(condName);
  for (const char* suffix : {"", "_len", "_grade", "_metergrade"})
    if (!sql::IsSafeIdentifier(base + suffix)) return false;
  Code = condName;
  Length = Code + u"_len";
  Grade = Code + u"_grade";
  MeterGrade = Code + u"_metergrade";
  return true;
}

// For example 2.5 gives "2.50", while NaN or an infinity gives "NULL", which inside an array text
// such as "{1,NULL}" reads as a NULL element.
std::string ResultNumber(double value) { return std::isfinite(value) ? FloatToFixed(value, 2) : "NULL"; }

namespace {

// The catalogue's base type of each result column (code, length, grade, meter grade), for
// the comparison that leaves alone the rows whose results stand; none when a column is not
// of a plain number or text type.
std::vector<std::u16string> ResultTypes(IQueryBuilder* connector, std::u16string_view table,
                                        const TResultNames& names) {
  // format_type with a NULL modifier gives the bare type name, such as "numeric" or "character
  // varying", and that text must equal one of these exactly.
  static const char* const kPlain[] = {"integer", "bigint",  "smallint", "double precision",
                                       "real",    "numeric", "text",     "character varying"};
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(u"attname, format_type(atttypid, NULL) AS type");
  q->SetTable(u"pg_catalog.pg_attribute");
  q->SetWhereA("attrelid = CAST(:tbl AS regclass) AND attnum > 0 AND NOT attisdropped");
  q->PrepareSelect();
  const std::string relation = Utf8(table);
  // A name without a schema is looked up as public.<name>, so "samples" becomes "public.samples",
  // while "geo.samples" is passed as it is.
  q->ParamByNameA("tbl", relation.find('.') == std::string::npos ? "public." + relation : relation);
  // One slot per result column, in the order Code, Length, Grade, MeterGrade, matching the columns
  // array below.
  std::vector<std::u16string> types(4);
  const std::u16string* columns[] = {&names.Code, &names.Length, &names.Grade, &names.MeterGrade};
  // When the catalogue query fails there are no types, and WriteChunk then updates without the
  // change comparison.
  if (q->Open() != S_OK) return {};
  for (q->First(); !q->Eof(); q->Next()) {
    const std::string name = q->FieldByNameA("attname").AsString(), type = q->FieldByNameA("type").AsString();
    // Each catalogue name is compared with the lowercased result name, and the slot is filled only
    // when the type is one of the plain ones.
    for (size_t i = 0; i < 4; ++i)
      if (AsciiLower(Utf8(*columns[i])) == name &&
          std::any_of(std::begin(kPlain), std::end(kPlain), [&](const char* p) { return type == p; }))
        types[i] = Utf16(type);
  }
  // All or none: if even one column is missing or of another type, the result is empty rather than
  // partial.
  if (std::any_of(types.begin(), types.end(), [](const std::u16string& t) { return t.empty(); })) return {};
  return types;
}

// The parents [first, last) by one UPDATE from arrays bound as text ("{1,NULL,2.50}");
// numbers go through numeric, as literals would, so that each column receives the same
// value. Joins the caller's write run.
HRESULT WriteChunk(IQueryBuilder* connector, std::u16string_view table, const TResultNames& names,
                   const std::vector<std::u16string>& types, const std::vector<TParentResults>& parents, size_t first,
                   size_t last) {
  // Each list is an array literal built as text; add puts a comma before every element except the
  // first, since a size above 1 means something already follows the opening brace.
  std::string pids = "{", ids = "{", codes = "{", lengths = "{", grades = "{", meterGrades = "{";
  auto add = [](std::string& list, const std::string& value) {
    if (list.size() > 1) list += ',';
    list += value;
  };
  // pids gets one entry per parent, and the other five lists one entry per row, kept in step so
  // unnest pairs them by position. For example, parent 7 with rows 10 and 11 gives pids "{7}" and
  // ids "{10,11}".
  for (size_t i = first; i < last; ++i) {
    add(pids, IntToStr(parents[i].OwnerID));
    for (const TParentResults::Row& r : parents[i].Rows) {
      add(ids, IntToStr(r.ID));
      // A negative code becomes a NULL element.
      add(codes, r.Code >= 0 ? IntToStr(r.Code) : std::string("NULL"));
      add(lengths, ResultNumber(r.Length));
      add(grades, ResultNumber(r.Grade));
      add(meterGrades, ResultNumber(r.MeterGrade));
    }
  }
  // A chunk whose parents have no rows still leaves ids as "{}", an empty array, so every row of
  // those parents is joined to NULLs.
  for (std::string* list : {&pids, &ids, &codes, &lengths, &grades, &meterGrades}) *list += '}';

  // One statement: every row of the chunk's parents gets its values, or NULL where it has
  // none, each row written once.
  const std::u16string from =
      u" FROM (SELECT s.ID AS id, u.c, u.l, u.g, u.m FROM " + std::u16string(table) +
      u" s LEFT JOIN unnest(CAST(:ids AS int4[]), CAST(:codes AS int4[]), CAST(:lengths AS numeric[]), "
      u"CAST(:grades AS numeric[]), CAST(:metergrades AS numeric[])) AS u(id, c, l, g, m) ON u.id = s.ID "
      u"WHERE s.PID = ANY (CAST(:pids AS int4[]))) AS r";
  // The LEFT JOIN starts from the table side, so every row of the chunk's parents appears in r; a
  // row whose ID is not in ids gets NULL in c, l, g and m and is cleared.
  StatementScope q = StatementScope::OnClone(connector);
  // The alias t is what the WHERE condition refers to; r is the derived table appended after the
  // SET list.
  q->SetTable(std::u16string(table) + u" AS t");
  q->SetUpdateList(names.Code + u" = r.c, " + names.Length + u" = r.l, " + names.Grade + u" = r.g, " +
                   names.MeterGrade + u" = r.m" + from);
  // A row whose four results stand is left alone: no new row version, no index entries.
  // The new values are compared as the columns' types take them.
  std::u16string where = u"t.ID = r.id";
  // Applied only when all four types are known. The casts bring r's int4 and numeric values to
  // each column's own type, and IS DISTINCT FROM treats two NULLs as equal, so a row that is
  // already NULL is not rewritten.
  if (types.size() == 4)
    where += u" AND ROW(t." + names.Code + u", t." + names.Length + u", t." + names.Grade + u", t." + names.MeterGrade +
             u") IS DISTINCT FROM ROW(CAST(r.c AS " + types[0] + u"), CAST(r.l AS " + types[1] + u"), CAST(r.g AS " +
             types[2] + u"), CAST(r.m AS " + types[3] + u"))";
  q->SetWhereW(where);
  q->PrepareUpdate();
  q->ParamByNameA("pids", pids);
  q->ParamByNameA("ids", ids);
  q->ParamByNameA("codes", codes);
  q->ParamByNameA("lengths", lengths);
  q->ParamByNameA("grades", grades);
  q->ParamByNameA("metergrades", meterGrades);
  // The statement is issued on a clone of connector, which here is the WriteRun's builder.
  return q.Commit();
}

}  // namespace

HRESULT WriteResultChunks(IQueryBuilder* connector, std::u16string_view table, const TResultNames& names,
                          const std::vector<TParentResults>& parents, std::string& failure) {
  failure.clear();
  // Without parents, returns S_OK with no database access at all, not even the type lookup.
  if (parents.empty()) return S_OK;
  // E_EXCEPT stands until the loop starts, so an exception thrown by the type lookup or the clone
  // still ends with a failure code.
  HRESULT r = E_EXCEPT;
  try {
    const std::vector<std::u16string> types = ResultTypes(connector, table, names);
    StatementScope q = StatementScope::OnClone(connector);
    // Every chunk is built on q, the builder the WriteRun is attached to, so all chunks share this
    // one run.
    WriteRun run(q.get());
    r = S_OK;
    // The loop stops at the first chunk that does not return S_OK. For example, 1200 parents give
    // the chunks [0,500), [500,1000) and [1000,1200).
    for (size_t first = 0; r == S_OK && first < parents.size(); first += kResultChunkParents)
      r = WriteChunk(q.get(), table, names, types, parents, first,
                     std::min(parents.size(), first + kResultChunkParents));
    // The run's failure text is taken before Finish, which receives the loop's result and returns
    // the final one.
    const std::string why = run.Failure();
    r = run.Finish(r);
    // An empty reason falls back to a generic text; the "write: " prefix marks the failure as
    // coming from this step.
    if (r != S_OK) failure = "write: " + (why.empty() ? std::string("the commit failed") : why);
  } catch (const std::exception& e) {
    // Any std::exception from the lookup, the run or a chunk ends here with its message and
    // E_EXCEPT.
    failure = Format("write: %s", {e.what()});
    r = E_EXCEPT;
  }
  return r;
}

std::string NothingWrittenText(std::string_view driver, std::string_view why) {
  return Format("%s: %s; nothing was written. S_FALSE", {driver, why});
}

void TRunFailures::Add(int32_t ownerID, std::string reason) {
  // Only the first failure's owner and reason are kept; later calls only raise count_.
  if (count_++ == 0) {
    firstOwner_ = ownerID;
    firstReason_ = std::move(reason);
  }
}

// For example, 3 failures, 40 parents and a first failure on parent 12 with "no samples" give
// "drv: 3 of 40 parents failed; first: parent 12: no samples. S_FALSE".
std::string TRunFailures::Text(std::string_view driver, int32_t parents) const {
  return Format("%s: %d of %d parents failed; first: parent %d: %s. S_FALSE",
                {driver, count_, parents, firstOwner_, firstReason_});
}

void ReportToColumn(IGeoColumnEditor* column, const std::string& text) {
  LogError(text);
  // The text is always logged, but it is set as the last error only when column is non-null and
  // its object casts to TGeoCommonInterface.
  if (auto* object = column ? dynamic_cast<TGeoCommonInterface*>(ComObject::FromInterface(column)) : nullptr)
    object->SetLastError(text);
}

bool HasDoubleColumn(IGeoTable* samples, std::u16string_view name) {
  // A null table or an empty name answers false without any lookup.
  if (!samples || name.empty()) return false;
  ComPtr<IGeoColumn> column;
  if (samples->ColumnByName(lode::BStr(name).get(), column.out()) != S_OK || !column) return false;
  uint8_t type = 0;
  // type stays 0 if GetTypeData does not set it, and only gtdDouble counts.
  column->GetTypeData(&type);
  return type == gtdDouble;
}

namespace {

std::u16string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return std::u16string(name.view());
}

}  // namespace

std::string FindRunTables(const char* driver, IGeoColumnEditor* column, bool boreholes, std::u16string_view gradeName,
                          TRunTables& tables) {
  const char* kind = boreholes ? "borehole" : "working";
  ComPtr<IGeoInterface> owner, parentOwner;
  // A null column leaves owner null, so the first check below fails.
  if (column) column->GetOwner(owner.out());
  tables.Samples = owner ? owner.As<IGeoTable>() : ComPtr<IGeoTable>();
  // The column's owner must be a sample table of the requested kind; boreholes selects between the
  // borehole and working interfaces.
  if (!tables.Samples || (boreholes ? !owner.As<IBoreholeSample>() : !owner.As<IWorkingSample>()))
    return Format("%s: the column's table is not a %s-sample table. S_FALSE", {driver, kind});
  // The parent table is the sample table's own owner, and it must match the same kind.
  tables.Samples->GetOwner(parentOwner.out());
  tables.Parent = parentOwner ? parentOwner.As<IGeoTable>() : ComPtr<IGeoTable>();
  if (!tables.Parent || (boreholes ? !parentOwner.As<IBorehole>() : !parentOwner.As<IWorking>()))
    return Format("%s: the sample table has no %s parent table. S_FALSE", {driver, kind});
  if (!HasDoubleColumn(tables.Samples.get(), gradeName))
    return Format("%s: grade column %s missing or not of type double. S_FALSE", {driver, gradeName});
  // The names are read only once every check has passed; on an early return, tables may already
  // hold Samples or Parent.
  tables.SamplesName = DBNameOf(tables.Samples.get());
  tables.ParentName = DBNameOf(tables.Parent.get());
  return {};
}

}  // namespace lode::engine
