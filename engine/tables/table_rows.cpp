// The table editor's rows: the filter, counting, selecting into the columns' value arrays
// and the local grid on the way out.
#include <algorithm>
#include <atomic>

#include "core/base/conventions.h"
#include "core/geoarray/geoarray.h"
#include "core/sql/connector_base.h"
#include "core/sql/identifier.h"
#include "core/sql/pg_text.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "lode/ascii.h"
#include "tables/table_editor.h"

namespace lode::engine {

std::vector<std::u16string> TTableCore::DefaultOrder(int32_t group) {
  std::vector<std::u16string> order;
  if (group == 13) order.emplace_back(u"code");
  if (group >= 20 && group <= 25) order.emplace_back(u"borehole_name");
  if (group == 21 || group == 25) order.emplace_back(u"depth");
  if (group >= 30 && group <= 32) order.emplace_back(u"production_name");
  if (group >= 40 && group <= 44) order.emplace_back(u"trench_name");
  if (group == 41) order.emplace_back(u"picket_number");
  if ((group >= 22 && group <= 24) || group == 31 || group == 32 || (group >= 42 && group <= 44))
    order.emplace_back(u"col_from");
  // Rows of equal values come in one order whatever the plan (an index scan or a sort), so
  // that pages neither repeat nor skip them.
  if (!order.empty() || group == 11) order.emplace_back(u"id");
  return order;
}

namespace {

bool IsOrderNumber(std::u16string_view column) {
  return column == u"id" || column == u"depth" || column == u"col_from";
}

}  // namespace

size_t TTableCore::OrderValueBound(int32_t group) {
  const std::vector<std::u16string> order = DefaultOrder(group);
  const auto texts = std::count_if(order.begin(), order.end(), [](const auto& c) { return !IsOrderNumber(c); });
  return texts > 0 ? kOrderTextBytes / static_cast<size_t>(texts) : 0;
}

bool TTableCore::TooLongForOrderIndex(int32_t group, std::u16string_view column, std::string_view utf8) {
  if (utf8.size() <= kOrderTextBytes / 2 || IsOrderNumber(column)) return false;
  const std::vector<std::u16string> order = DefaultOrder(group);
  return std::find(order.begin(), order.end(), column) != order.end() && utf8.size() > OrderValueBound(group);
}

namespace {

constexpr char kBindName[] = "filter_str_value";

std::string Parenthesised(const std::vector<std::string>& conditions) {
  if (conditions.size() == 1) return conditions.front();
  std::string where;
  for (const std::string& c : conditions) {
    if (!where.empty()) where += "AND";
    where += "(" + c + ")";
  }
  return where;
}

// A select list ("*" or "a,b") with each column qualified by the prefix ("t2.").
std::string Qualified(const std::string& select, const std::string& prefix) {
  if (select == "*") return prefix + "*";
  std::string out;
  for (size_t start = 0; start <= select.size();) {
    const size_t comma = std::min(select.find(',', start), select.size());
    out += (out.empty() ? "" : ",") + prefix + select.substr(start, comma - start);
    start = comma + 1;
  }
  return out;
}

ISystemFilter* RecordOf(IGeoFilter* filter) {
  if (!filter) return nullptr;
  ISystemFilter* system = nullptr;
  if (filter->QueryInterface(ISystemFilter::kIid, reinterpret_cast<void**>(&system)) != S_OK) return nullptr;
  system->Release();  // the caller holds the filter
  return system;
}

}  // namespace

struct TTableCore::FilterSql {
  std::string select = "*";
  std::vector<std::string> conditions;
  std::vector<FilterOrderItem> order;
  bool hasOrder = false;  // an order text or a distinct column: no default order
  std::string distinct;  // the DISTINCT column
  bool bindStr = false;
  std::string strValue;
  int32_t offset = 0, limit = 0;
};

std::u16string TTableCore::FromSql() { return sql::IsSafeIdentifier(Utf8(dbName_)) ? dbName_ : std::u16string(); }

bool TTableCore::ColumnSql(std::u16string_view name, std::string& sql) {
  const std::u16string lower = UnicodeLower(name);
  const auto& names = ColumnNames();
  if (std::find(names.begin(), names.end(), lower) == names.end()) return false;
  sql = Utf8(lower);
  return sql::IsSafeIdentifier(sql);
}

bool TTableCore::ResolveFilterName(std::u16string_view name, bool localGrid, const TCoordParams* grid,
                                   std::string& sql) {
  if (!ColumnSql(name, sql)) return false;
  if (!localGrid || !grid || !IsCoordColumn(name)) return true;
  std::u16string x, y, z;
  if (GetCoordColumns(name, x, y, z) != S_OK) return true;
  TGeoPoint mask;
  CoordMask(mask, name);
  const TLocalExpressions e = LocalExpressions(*grid, Utf8(x), Utf8(y));
  if (mask.X > 0.9) sql = e.X;
  if (mask.Y > 0.9) sql = e.Y;
  return true;
}

FilterNameResolver TTableCore::LocalGridResolver(std::string_view failureText, TCoordParams& grid) {
  EnsureLoaded();
  const bool local = RecalcCoords() && HasCoordColumns();
  std::u16string msg;
  if (local) {
    GetProjectCoordParams(grid, msg);
    // Without the parameters the names stay the stored world columns.
    if (!msg.empty()) Report(S_FALSE, Format(failureText, {msg}), lkError);
  }
  const TCoordParams* g = local && msg.empty() ? &grid : nullptr;
  return
      [this, local, g](std::u16string_view name, std::string& sql) { return ResolveFilterName(name, local, g, sql); };
}

HRESULT TTableCore::RecalcCoordsInDBFilter(std::u16string_view filter, std::string& result, std::string& error) {
  TCoordParams grid;
  const FilterNameResolver resolve =
      LocalGridResolver("TGeoTableEditor.RecalcCoordsInDBFilter: %s. No recalc coords", grid);
  return ConditionToSql(filter, resolve, result, error) ? S_OK : E_SEQUENCE_OPERATIONS;
}

HRESULT TTableCore::ChangeSortExpression(std::u16string_view sort, std::vector<FilterOrderItem>& result,
                                         std::string& error) {
  TCoordParams grid;
  const FilterNameResolver resolve =
      LocalGridResolver("TGeoTableEditor.ChangeSortExpression. Unable to get paramXYZ: %s", grid);
  return OrderToSql(sort, resolve, result, error) ? S_OK : E_SEQUENCE_OPERATIONS;
}

HRESULT TTableCore::BuildFilterSql(const RGeoFilter& f, bool localGrid, FilterSql& out, std::string& error,
                                   FilterParts parts) {
  EnsureLoaded();
  auto plain = [&](std::u16string_view name, std::string& sql) { return ResolveFilterName(name, false, nullptr, sql); };
  auto quoted = [&](const std::string& sql) { return ColumnSqlIsQuoted() ? sql : "\"" + sql + "\""; };
  auto column = [&](std::u16string_view name, std::string& sql) {
    if (plain(name, sql)) return true;
    error = Format("no column %s", {name});
    return false;
  };
  if (parts != FilterParts::Conditions) {
    // Page or range: a page below 1 is the first; no rows per page means no limit.
    if (f.Mode & fmRange) {
      out.offset = std::max(f.First, 0);
      out.limit = std::max(f.Count, 0);
    } else if (f.Mode & fmPage) {
      const int64_t page = std::max(f.Page, 1);
      out.limit = std::max(f.Count, 0);
      out.offset = out.limit > 0 ? static_cast<int32_t>(std::min<int64_t>((page - 1) * out.limit, INT32_MAX)) : 0;
    }
    // Columns.
    if (f.Mode & (fmSystemColumns | fmUserColumns)) {
      const bool user = (f.Mode & fmUserColumns) != 0;
      std::string list;
      const int32_t count = CountLoaded();
      for (int32_t i = 0; i < count; ++i) {
        ComPtr<IGeoColumn> c;
        if (ColumnAt(i, c.out()) != S_OK || c->IsUserCol() != user) continue;
        std::string name;
        if (!plain(ColumnNames()[static_cast<size_t>(i)], name)) continue;
        list += (list.empty() ? "" : ",") + name;
      }
      if (!list.empty()) out.select = list;
    } else if (f.Mode & fmListedColumns) {
      std::string list;
      for (const std::u16string& c : f.Columns) {
        std::string name;
        if (!column(c, name)) return E_SEQUENCE_OPERATIONS;
        list += (list.empty() ? "" : ",") + name;
      }
      if (!list.empty()) out.select = list;
    } else if (f.Mode & fmDistinct) {
      std::string name;
      if (!column(f.DistinctColumn, name)) return E_SEQUENCE_OPERATIONS;
      out.select = "DISTINCT " + name;
      out.distinct = name;
      out.hasOrder = true;
    }
    if (!TrimBlanks(Utf8(f.Order)).empty()) {
      out.hasOrder = true;
      if (localGrid) {
        if (ChangeSortExpression(f.Order, out.order, error) != S_OK) return E_SEQUENCE_OPERATIONS;
      } else {
        auto resolve = [&](std::u16string_view name, std::string& s) { return plain(name, s); };
        if (!OrderToSql(f.Order, resolve, out.order, error)) return E_SEQUENCE_OPERATIONS;
      }
    }
    if (out.hasOrder) {
      // The client's order ends with the ID (a distinct selection's with its column) unless
      // it names it: rows of equal values then come in one order whatever the plan, and
      // pages neither repeat nor skip them. An order that begins the kind's order in one
      // direction goes on with the rest of it in that direction instead, so that the
      // order's index serves it, read forwards or backwards.
      std::string last = out.distinct;
      if (last.empty() && IDIndex() >= 0 && !plain(ColumnNames()[static_cast<size_t>(IDIndex())], last)) last.clear();
      if (!last.empty() && std::none_of(out.order.begin(), out.order.end(),
                                        [&](const FilterOrderItem& item) { return item.sql == last; })) {
        const std::vector<FilterOrderItem> rest =
            out.distinct.empty() ? KindOrderRest(out.order) : std::vector<FilterOrderItem>();
        if (rest.empty())
          out.order.push_back({last, false});
        else
          out.order.insert(out.order.end(), rest.begin(), rest.end());
      }
    }
  }
  if (parts == FilterParts::Shape) return S_OK;
  // Conditions: parent row, integer equality, string equality, the text.
  if ((f.Mode & fmParentRow) && PIDIndex() >= 0) {
    std::string pid;
    if (plain(ColumnNames()[static_cast<size_t>(PIDIndex())], pid))
      out.conditions.push_back(Format("%s=%d", {quoted(pid), f.PID}));
  }
  if (f.Mode & fmIntEquality) {
    std::string name;
    if (!column(f.IntColumn, name)) return E_SEQUENCE_OPERATIONS;
    out.conditions.push_back(Format("%s=%d", {quoted(name), f.IntValue}));
  }
  if (f.Mode & fmStrEquality) {
    std::string name;
    if (!column(f.StrColumn, name)) return E_SEQUENCE_OPERATIONS;
    out.conditions.push_back(Format("%s=:%s", {quoted(name), kBindName}));
    out.bindStr = true;
    out.strValue = Utf8(f.StrValue);
  }
  if ((f.Mode & fmCondition) && !TrimBlanks(Utf8(f.Text)).empty()) {
    std::string sql;
    if (localGrid) {
      if (RecalcCoordsInDBFilter(f.Text, sql, error) != S_OK) return E_SEQUENCE_OPERATIONS;
    } else {
      auto resolve = [&](std::u16string_view name, std::string& s) { return plain(name, s); };
      if (!ConditionToSql(f.Text, resolve, sql, error)) return E_SEQUENCE_OPERATIONS;
    }
    out.conditions.push_back(sql);
  }
  return S_OK;
}

HRESULT TTableCore::LinkedFilterSql(const RGeoFilter& linked, FilterSql& parentSql, FilterSql& ownSql,
                                    std::string& parentTable, std::string& error) {
  ComPtr<IGeoInterface> owner;
  TTableCore* parent = nullptr;
  if (Self()->GetOwner(owner.out()) == S_OK && owner)
    parent = dynamic_cast<TTableCore*>(ComObject::FromInterface(owner.get()));
  if (!parent || PIDIndex() < 0) {
    error = "a linked filter on a table without a parent table";
    return E_SEQUENCE_OPERATIONS;
  }
  parentTable = Utf8(parent->DBName());
  if (!sql::IsSafeIdentifier(parentTable)) {
    error = "the parent table's name";
    return E_SEQUENCE_OPERATIONS;
  }
  if (const HRESULT r = parent->BuildFilterSql(linked, false, parentSql, error, FilterParts::Conditions); r != S_OK)
    return r;
  return BuildFilterSql(linked, false, ownSql, error, FilterParts::Shape);
}

HRESULT TTableCore::SetFilter(IGeoFilter* filter) {
  countMemo_.reset();
  if (!filter) {
    filter_.reset();
    return Report(S_FALSE, "TGeoTableEditor.DBSetFilter. AFilter = nil. S_FALSE", lkError);
  }
  ISystemFilter* system = RecordOf(filter);
  if (!system)
    return Report(S_FALSE, "TGeoTableEditor.DBSetFilter. The filter is not one of the engine's. S_FALSE", lkError);
  RGeoFilter& record = *system->GetFilterData();
  FilterSql sql, parentSql;
  std::string error, parentTable;
  ISystemFilter* linked = RecordOf(record.LinkedFilter);
  const HRESULT r = linked ? LinkedFilterSql(*linked->GetFilterData(), parentSql, sql, parentTable, error)
                           : BuildFilterSql(record, false, sql, error);
  if (r != S_OK) {
    const std::u16string& text = (record.Mode & fmCondition) ? record.Text : record.Order;
    return Report(E_SEQUENCE_OPERATIONS,
                  Format("TGeoTableEditor.DBSetFilter. Incorrect column name: %s. E_SEQUENCE_OPERATIONS", {text}),
                  lkError);
  }
  record.TableName = DBName();
  filter_ = ComPtr<IGeoFilter>(filter);
  return S_OK;
}

HRESULT TTableCore::ApplyFilter(IQueryBuilder* q, bool withLimit, AppliedFilter& applied) {
  applied = AppliedFilter{};
  ISystemFilter* system = RecordOf(filter_.get());
  if (!system) return S_OK;
  const RGeoFilter& record = *system->GetFilterData();
  FilterSql sql, parentSql;
  std::string error, parentTable;
  const bool joined = record.LinkedFilter != nullptr;
  HRESULT r = S_OK;
  if (joined) {
    // A linked filter that is not one of the engine's adds nothing.
    ISystemFilter* linked = RecordOf(record.LinkedFilter);
    if (!linked) return S_OK;
    r = LinkedFilterSql(*linked->GetFilterData(), parentSql, sql, parentTable, error);
  } else {
    r = BuildFilterSql(record, RecalcCoords() && HasCoordColumns(), sql, error);
  }
  if (r != S_OK)
    return Report(E_SEQUENCE_OPERATIONS, Format("TGeoTableEditor.ApplyFilter: %s. E_SEQUENCE_OPERATIONS", {error}),
                  lkError);
  if (!joined && withLimit && !sql.hasOrder && HasDefaultSortColumns(Group()))
    for (const std::u16string& column : DefaultOrder(Group())) sql.order.push_back({Utf8(column), false});
  applied.ordered = sql.hasOrder || !sql.order.empty();
  std::string id;
  if (!joined && withLimit && sql.limit > 0 && sql.distinct.empty() && !sql.order.empty() &&
      q->GetDBType() == kDBTypePostgreSQL && IDIndex() >= 0 &&
      ResolveFilterName(ColumnNames()[static_cast<size_t>(IDIndex())], false, nullptr, id)) {
    PageByIds(q, sql, id);
    // Where an index gives the order of the whole table, a page reads it whatever the
    // planner guesses (a parallel sort's rows guessed at one worker's share once made late
    // pages sort the table). Under a condition a sort sorts the rows it keeps, and the
    // planner's estimates decide.
    applied.indexOrder = sql.conditions.empty() && IndexGivesOrder(sql.order, id);
    applied.bind = sql.bindStr;
    applied.bindValue = std::move(sql.strValue);
    return S_OK;
  }
  if (withLimit && sql.limit > 0) q->SetPage(sql.offset, sql.limit);
  const char* prefix = joined ? "t2." : "";
  if (joined) {
    // The rows of this table under the parent rows the linked filter selects; a parent row
    // without children gives one row of NULLs.
    q->SetSelectFields(Utf16(sql.distinct.empty() ? Qualified(sql.select, "t2.") : "DISTINCT t2." + sql.distinct));
    const std::string where = parentSql.conditions.empty() ? "" : " WHERE " + Parenthesised(parentSql.conditions);
    q->SetTable(Utf16(Format("(SELECT ID AS t1_ID FROM public.%s%s) AS t1 ", {parentTable, where})));
    q->AddJoin(qbjLEFT, Utf16("public." + Utf8(DBName()) + " AS t2"), u"t1.t1_ID", u"t2.PID");
    applied.bind = parentSql.bindStr;
    applied.bindValue = std::move(parentSql.strValue);
  } else {
    q->SetSelectFields(Utf16(sql.select));
    if (!sql.conditions.empty()) q->SetWhereA(Parenthesised(sql.conditions));
    applied.bind = sql.bindStr;
    applied.bindValue = std::move(sql.strValue);
  }
  if (withLimit)
    for (const FilterOrderItem& item : sql.order)
      q->AddOrderBy(Utf16(prefix + item.sql), item.descending ? kOrderDescending : kOrderAscending);
  return S_OK;
}

void TTableCore::PageByIds(IQueryBuilder* q, const FilterSql& sql, const std::string& id) {
  // The page's IDs come from the order alone (an index-only scan where an index holds the
  // order, whatever the order of the rows in the table), then its rows one by one by ID in
  // that order: a late page neither scans nor sorts the whole table. The lookup is kept
  // from being flattened into a join, which the planner may make a hash join over the table.
  const std::string table = "public." + Utf8(DBName());
  std::string keys = id + " AS page_id", order;
  for (size_t i = 0; i < sql.order.size(); ++i) {
    const FilterOrderItem& item = sql.order[i];
    const std::string key = Format("k%d", {static_cast<int64_t>(i + 1)});
    keys += ", " + item.sql + " AS " + key;
    order += (i == 0 ? "" : ", ") + item.sql + (item.descending ? " DESC" : " ASC");
    q->AddOrderBy(Utf16("ids." + key), item.descending ? kOrderDescending : kOrderAscending);
  }
  const std::string where = sql.conditions.empty() ? "" : " WHERE " + Parenthesised(sql.conditions);
  q->SetTable(Utf16(Format(
      "(SELECT %s FROM %s%s ORDER BY %s LIMIT %d OFFSET %d) AS ids CROSS JOIN LATERAL (SELECT * "
      "FROM %s WHERE %s = ids.page_id LIMIT 1) AS r",
      {keys, table, where, order, static_cast<int64_t>(sql.limit), static_cast<int64_t>(sql.offset), table, id})));
  q->SetSelectFields(Utf16(Qualified(sql.select, "r.")));
}

bool TTableCore::IndexGivesOrder(const std::vector<FilterOrderItem>& order, const std::string& id) {
  if (order.empty() || std::any_of(order.begin(), order.end(), [&](const FilterOrderItem& item) {
        return item.descending != order.front().descending;
      }))
    return false;
  if (order.size() == 1 && order.front().sql == id) return true;
  const std::vector<std::u16string> kind = DefaultOrder(Group());
  if (kind.size() != order.size() || !HasDefaultSortColumns(Group())) return false;
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i].sql != Utf8(kind[i])) return false;
  return true;
}

HRESULT TTableCore::NoSortsInRun(IQueryBuilder* q, bool back) {
  StatementScope set = StatementScope::OnClone(q);
  return set->ExecSQL(back ? sql::pg::kSortsBackSql : sql::pg::kNoSortsSql);
}

std::vector<FilterOrderItem> TTableCore::KindOrderRest(const std::vector<FilterOrderItem>& order) {
  const std::vector<std::u16string> kind = DefaultOrder(Group());
  if (order.empty() || order.size() >= kind.size() || !HasDefaultSortColumns(Group())) return {};
  const bool descending = order.front().descending;
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i].descending != descending || order[i].sql != Utf8(kind[i])) return {};
  std::vector<FilterOrderItem> rest;
  for (size_t i = order.size(); i < kind.size(); ++i) rest.push_back({Utf8(kind[i]), descending});
  return rest;
}

bool TTableCore::HasDefaultSortColumns(int32_t group) {
  if (group == 11) return true;
  const auto& names = ColumnNames();
  const std::vector<std::u16string> order = DefaultOrder(group);
  return !order.empty() && std::all_of(order.begin(), order.end(), [&](const std::u16string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  });
}

int32_t TTableCore::RowCountFilter(bool useFilter) { return CountRows(useFilter, false); }

int32_t TTableCore::SelectionRowCount() { return CountRows(true, true); }

std::optional<uint64_t> TTableCore::StatementsSent() const {
  const auto* connector = dynamic_cast<const TConnectorBASE*>(ComObject::FromInterface(connector_.get()));
  if (!connector) return std::nullopt;
  return connector->StatementsSent();
}

int32_t TTableCore::CountRows(bool useFilter, bool reuse) {
  // A kept count serves one call at most.
  std::optional<CountMemo> memo;
  memo.swap(countMemo_);
  const std::optional<uint64_t> sentBefore = StatementsSent();
  EnsureLoaded();
  const std::u16string from = FromSql();
  if (from.empty()) return 0;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetTable(from);
  AppliedFilter applied;
  // Counts apply every condition of the filter and never its page or range.
  if (useFilter && ApplyFilter(q.get(), false, applied) != S_OK) return 0;
  std::string statement;
  if (useFilter) {
    // The select text the count wraps and the bound value decide the count.
    statement = Utf8(q->GetSelectSQL());
    if (applied.bind) statement += '\0' + applied.bindValue;
    if (reuse && memo && memo->selected && sentBefore && memo->sent == *sentBefore && StatementsSent() == sentBefore &&
        memo->statement == statement)
      return memo->count;
  }
  q->PrepareCount();
  if (applied.bind) q->ParamByNameA(kBindName, applied.bindValue);
  if (q->Open() != S_OK || q->RecordCount() != 1) return 0;
  const int32_t count = q->Fields().Fields(0).AsInteger();
  LogInfo(Format("TGeoTableEditor.DBRowCountFilter: %d", {count}));
  if (useFilter && !reuse)
    if (const std::optional<uint64_t> sent = StatementsSent())
      countMemo_ = CountMemo{std::move(statement), count, *sent, false};
  return count;
}

HRESULT TTableCore::PrepareSelection(IQueryBuilder* q, AppliedFilter& applied) {
  const std::u16string from = FromSql();
  if (from.empty()) return S_FALSE;
  q->SetTable(from);
  if (const HRESULT r = ApplyFilter(q, true, applied); r != S_OK) return r;
  if (!applied.ordered && HasDefaultSortColumns(Group()))
    for (const std::u16string& column : DefaultOrder(Group())) q->AddOrderBy(column, kOrderAscending);
  return S_OK;
}

void TTableCore::LoadSelection(IQueryBuilder* q) {
  rowCount_ = q->RecordCount();
  const int32_t count = CountLoaded();
  hasRows_ = rowCount_ > 0 && count > 0;
  if (!hasRows_) return;
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IGeoColumn> column;
    if (ColumnAt(i, column.out()) != S_OK) continue;
    auto editor = column.As<ISystemColumnEditor>();
    if (!editor) continue;
    // A column this selection did not read holds no values of another one.
    if (q->FieldIndexW(ColumnNames()[static_cast<size_t>(i)]) < 0)
      ClearGeoArray(editor->GetValues());
    else
      editor->LoadValues(q);
  }
  AfterSelect();
  if (RecalcCoords() && HasCoordColumns()) LocalGridAfterSelect();
}

void TTableCore::DropSelection() {
  rowCount_ = -1;
  hasRows_ = false;
  rowIDs_.clear();
  const int32_t count = CountLoaded();
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IGeoColumn> column;
    if (ColumnAt(i, column.out()) != S_OK) continue;
    if (auto editor = column.As<ISystemColumnEditor>()) ClearGeoArray(editor->GetValues());
  }
  AfterSelect();
}

HRESULT TTableCore::Select() {
  // The count taken right before belongs to this selection; an older one to none.
  std::optional<CountMemo> memo;
  memo.swap(countMemo_);
  if (memo && (memo->selected || memo->sent != StatementsSent())) memo.reset();
  EnsureLoaded();
  StatementScope q = StatementScope::OnClone(connector_.get());
  AppliedFilter applied;
  if (const HRESULT prepared = PrepareSelection(q.get(), applied); prepared != S_OK) return prepared;
  q->PrepareSelect();
  if (applied.bind) q->ParamByNameA(kBindName, applied.bindValue);
  LogSQL(Format("TGeoTableEditor.DBSelect: %s", {q->GetSelectSQL()}));
  HRESULT r = S_OK;
  uint64_t statements = 1;
  if (applied.indexOrder) {
    // The read in a transaction of its own (or the caller's, set back after it).
    WriteRun run(q.get());
    r = NoSortsInRun(q.get());
    if (r == S_OK) r = q->Open();
    if (r == S_OK && run.Joined()) r = NoSortsInRun(q.get(), true);
    statements += run.Joined() ? 2 : 1;
    r = run.Finish(r);
  } else {
    r = q->Open();
  }
  if (r != S_OK) return r;
  if (memo && (memo->sent += statements) == StatementsSent()) {
    // Only this selection's statements ran since the count.
    memo->selected = true;
    countMemo_ = std::move(memo);
  }
  LoadSelection(q.get());
  return r;
}

HRESULT TTableCore::SelectInPages(int32_t pageRows, const std::function<HRESULT(int32_t rows)>& page) {
  countMemo_.reset();
  EnsureLoaded();
  StatementScope q = StatementScope::OnClone(connector_.get());
  if (q->GetDBType() != kDBTypePostgreSQL) {
    // Other dialects read the whole selection at once.
    HRESULT r = Select();
    if (r == S_OK && rowCount_ > 0) r = page(rowCount_);
    DropSelection();
    return r;
  }
  AppliedFilter applied;
  if (const HRESULT prepared = PrepareSelection(q.get(), applied); prepared != S_OK) return prepared;
  const std::u16string select = q->GetSelectSQL();
  LogSQL(Format("TGeoTableEditor.DBSelect: %s", {select}));
  // The cursor lives as long as the run's transaction; nothing is written in it.
  WriteRun run(q.get());
  const auto statement = [&](std::u16string text) {
    q.Next();
    q->SetSelectFields(text);
    q->PrepareFields();
  };
  // The plan of the plain selection (a cursor would favour the first rows), so that the
  // rows come in the same order.
  statement(u"SET LOCAL cursor_tuple_fraction = 1");
  HRESULT r = q->_ExecSQL();
  if (r == S_OK && applied.indexOrder) r = NoSortsInRun(q.get());
  // A name of its own, should a page's reader page through another selection meanwhile.
  static std::atomic<uint32_t> serial{0};
  const std::string cursor = Format("lode_selection_%d", {static_cast<int64_t>(++serial)});
  if (r == S_OK) {
    statement(Utf16("DECLARE " + cursor + " NO SCROLL CURSOR FOR ") + select);
    if (applied.bind) q->ParamByNameA(kBindName, applied.bindValue);
    r = q->_ExecSQL();
  }
  // The cursor is planned: a caller's run goes on planning as before.
  if (r == S_OK && applied.indexOrder && run.Joined()) r = NoSortsInRun(q.get(), true);
  const std::u16string fetch = Utf16(Format("FETCH FORWARD %d FROM %s", {pageRows, cursor}));
  while (r == S_OK) {
    statement(fetch);
    r = q->Open();
    if (r != S_OK) break;
    LoadSelection(q.get());
    const int32_t rows = rowCount_;
    if (rows > 0) r = page(rows);
    if (rows < pageRows) break;
  }
  DropSelection();
  return run.Finish(r);
}

void TTableCore::LocalGridAfterSelect() {
  TCoordParams grid;
  std::u16string msg;
  GetProjectCoordParams(grid, msg);
  if (!msg.empty()) {
    Report(S_FALSE, Format("TGeoTableEditor.DBSelect: %s. No recalc coords", {msg}), lkError);
    return;
  }
  static const char16_t* const kTriples[][3] = {
      {u"x", u"y", u"z"}, {u"x_begin", u"y_begin", u"z_begin"}, {u"x_end", u"y_end", u"z_end"}};
  auto complete = [&](const char16_t* const* t) {
    return GetColumnValues(t[0]) && GetColumnValues(t[1]) && GetColumnValues(t[2]);
  };
  // The begin and end triples go together: both or neither.
  const bool ends = complete(kTriples[1]) && complete(kTriples[2]);
  for (const auto& triple : kTriples) {
    if (&triple != &kTriples[0] && !ends) continue;
    TGeoArray* x = GetColumnValues(triple[0]);
    TGeoArray* y = GetColumnValues(triple[1]);
    if (!complete(triple) || x->Kind != gtdDouble || y->Kind != gtdDouble) continue;
    const size_t n = std::min(x->Doubles.size(), y->Doubles.size());
    for (size_t row = 0; row < n; ++row) {
      double& wx = x->Doubles[row];
      double& wy = y->Doubles[row];
      // NULL markers are no coordinates: they stay markers.
      if (wx == kNullDouble || wy == kNullDouble) continue;
      const TGeoPoint local = WorldToLocal(grid, wx, wy, 0);
      wx = local.X;
      wy = local.Y;
    }
  }
}

HRESULT TTableCore::ChildTableByGroupOut(uint8_t group, uint8_t startIndex, IGeoTable** table) {
  ComPtr<IGeoTables> children;
  const HRESULT r = ChildTablesOut(children.out());
  if (r != S_OK) return r;
  return children->TableByGroup(group, startIndex, table);
}

}  // namespace lode::engine
