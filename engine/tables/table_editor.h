// The table editor (TGeoTableEditor): one data table of a project. It is the list of its
// columns (the column list is its base), owns its child tables, and creates, renames,
// extends, shrinks and describes itself.
//
// Every table kind is this class with one interface of its own, so the slots are a
// template over the kind's branches (see core/object/com_object.h):
//
//   class TBorehole final : public TTableEditorT<IBorehole> {
//     HRESULT CreateSystemColumns() override;  // the kind's system columns
//   };
//
// The bodies live in the non-template core TTableCore; the template only binds each slot
// to its body inside a guard. The engine virtuals a kind overrides keep their slot names
// (CreateSystemColumns, SystemColumnCount, GetValuePair, CreateChildTables, CreateDB,
// AfterSelect), so one override serves both the core and every branch; it must catch, as
// the template's own definitions do. Kind 11 (and every kind without a class of its own)
// is TGeoTableEditor, the template with no kind branch.
//
// Writes: every call that writes runs all its statements in one write run
// (core/sql/write_run.h): a new table with its data table and system columns, a new
// column with its physical column, trigger and key, a deleted column with its trigger,
// parameters and renumbered positions. Failing halfway leaves nothing.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/systables.h"
#include "core/filter/geo_filter.h"
#include "tables/column_list.h"
#include "tables/filter_text.h"
#include "tables/local_grid.h"

namespace lode::engine {

class WriteRun;

// One system column of a table kind: what its catalogue row, its physical column and its
// "Unique" and "IsRequired" parameters are made from.
struct KindColumn {
  std::u16string_view dbName;
  std::u16string_view name;  // the display name
  TGeoTypeData type = gtdInteger;
  bool unique = false;
  bool required = false;
  bool key = false;  // reported by GetKeyColumns
  int32_t group = ggColumn;
  bool bounded = false;  // Min and Max below are the column's bounds
  double min = 0;
  double max = 0;
};

// A row as names with their values as text ("x" -> "12.5").
using TNameValues = std::vector<std::pair<std::u16string, std::u16string>>;

// One pending assignment of a row change: the column's DB name and its typed value.
struct TRowValue {
  std::u16string name;
  TGeoTypeData type = gtdInteger;
  bool null = false;
  int32_t integer = 0;
  double number = 0;  // a double, or a date-time as an OLE day count
  bool boolean = false;
  std::u16string text;
};

// The statement that makes the writers of one data table's key columns take turns on
// PostgreSQL: a lock of the transaction, held until it commits or rolls back. The data
// tables have no unique index on their keys; a row change that names a key column and an
// import that checks keys take it before they read the stored keys, so that no other
// such writer adds the key between their check and their commit.
//
// The same lock taken for the session (kSession) lasts until it is released (kRelease,
// whose statement answers whether the session held it) or the session ends: an import holds
// it so while it reads the stored keys and walks its rows outside a transaction, and hands
// it to its write's transaction before the first write.
enum class RowKeyLockHold { kTransaction, kSession, kRelease };
std::string RowKeyLockSql(std::u16string_view dbName, RowKeyLockHold hold = RowKeyLockHold::kTransaction);

class TTableCore : public TGeoColumnsCore {
 public:
  // The record's owner, project, ID, parent, kind, name and physical name; the table
  // keeps a reference to connector for its lifetime.
  TTableCore(IQueryBuilder* connector, const catalogue::TTableData& data);
  ~TTableCore() override;

  const GUID& PID() const { return pid_; }
  const std::u16string& DBName() const { return dbName_; }
  IQueryBuilder* Connector() const { return connector_.get(); }

  // ---- engine virtuals (the kinds override these; see the file comment) ----
  // The ID column (and, for a table with a parent, the PID column) of a new table.
  virtual HRESULT CreateSystemColumns();
  // The number of system columns, the ID column included.
  virtual int32_t SystemColumnCount() { return 1; }
  virtual void GetValuePair(int64_t a, int64_t b, int64_t* first, int64_t* second);
  // The child tables of a new top-level table; none here.
  virtual HRESULT CreateChildTables() { return S_OK; }
  // The catalogue row, the data table and the system columns of a new table, in one run.
  virtual HRESULT CreateDB();
  // Keeps the IDs of the selected rows (the values of the ID column).
  virtual void AfterSelect();
  // The columns that identify a row: "id", then the kind's key columns, by DB name or,
  // when strict, by display name.
  virtual void GetKeyColumns(TGeoArrayWidestring& list, bool strict);

  // ---- coordinate virtuals: the columns X, Y, Z here; the working sample adds its own
  // triples ----
  // X, Y and Z of one row (names matched ignoring case) from the local grid to world
  // coordinates, numbers read and written with the caller's decimal separator. A row
  // without all three is left alone (S_OK); missing project parameters give
  // E_SEQUENCE_OPERATIONS with their names in msg.
  virtual HRESULT RecalcCoordsInValues(const std::vector<std::u16string>& names, std::vector<std::u16string>& values,
                                       char16_t decimalSeparator, std::u16string& msg);
  virtual bool IsCoordColumn(std::u16string_view name);
  // The table has the columns X, Y and Z.
  virtual bool HasCoordColumns();
  // The stored names of the triple that name belongs to; S_FALSE for another column.
  virtual HRESULT GetCoordColumns(std::u16string_view name, std::u16string& x, std::u16string& y, std::u16string& z);
  // The triple of a selected row; E_EMPTY_LIST for a name outside every triple,
  // E_SEQUENCE_OPERATIONS when the triple's columns are not all there.
  virtual HRESULT GetRowCoords(std::u16string_view name, int32_t row, TGeoPoint& point);
  // The triple of a row given as names and values (a missing or empty value is the NULL
  // marker); E_EMPTY_LIST for a name outside every triple.
  virtual HRESULT GetListCoords(std::u16string_view name, const TNameValues& row, TGeoPoint& point);
  // The component of point that the column holds; the NULL marker for other columns.
  virtual double CoordOfPoint(std::u16string_view name, const TGeoPoint& point);
  // 1.0 in the component the column holds, 0 elsewhere.
  virtual void CoordMask(TGeoPoint& mask, std::u16string_view name);

  // ---- list virtuals ----
  HRESULT Load() override;
  // The rows the table list read are only for the load when the table is made.
  void ForgetPrefetchedColumns() { prefetchedRows_ = nullptr; }
  HRESULT Delete(int32_t index) override { return DeleteAt(index); }
  // A column (with its condition or true-thickness group), or else a child table.
  HRESULT DeleteByID(const GUID& id) override;
  // The columns, then the child tables.
  HRESULT FindItem(const GUID& id, bool recursive, IGeoInterface** item) override;
  // A column; while the columns are not loaded, made from its one catalogue row.
  HRESULT ItemByID(const GUID& id, IGeoInterface** item) override;
  HRESULT SetName(const char16_t* name) override;
  HRESULT WriteDB(LbStr* msg) override;
  // The column list's form, then "DBName", "CountChildTables", "ChildTables", "Params".
  Json GetJsonObject(bool recursive) override;

  // ---- slot bodies ----
  void FullDBNameOut(LbStr* name);
  int32_t RowCountValue() const { return rowCount_; }
  HRESULT ChildTablesOut(IGeoTables** tables);
  int32_t IndexOfChildInterfaceOut(const GUID& iid, int32_t startIndex, void** obj);
  int32_t RowID(int32_t row) const;
  HRESULT UserColumnsOut(IGeoColumns** columns);
  HRESULT ParamsOut(IGeoParams** params);
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column);
  // What NewColumn takes, for AddColumns.
  struct TNewColumn {
    std::u16string name;
    std::u16string dbName;
    uint8_t typeData = gtdDouble;
    uint8_t group = ggColumn;
  };
  // The columns as NewColumn adds each, in one write run: one lock and position read, then
  // per column in order its name checks and its row with its data column, one commit, and
  // the columns loaded once afterwards. All are stored or none; on failure failed is the
  // index of the column that failed (0 when the whole run did) and the last error says why.
  // For the engine's own callers (a condition column's derived columns); no slot.
  HRESULT AddColumns(std::span<const TNewColumn> columns, size_t& failed);
  HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table);
  HRESULT CreateDataTable();
  HRESULT CreatePIDColumn();
  void NewQueryOut(IQueryBuilder** query);
  // CSV and ODBC import and CSV export, carried out by the exchange layer
  // (table_exchange.cpp): the tables never see the exchange's headers.
  HRESULT CheckCsvImport(ICSVImport* importer, std::u16string& msg);
  // report: the engine string the slot hands out (a large report is made once, as it).
  HRESULT ImportCsv(ICSVImport* importer, lode::BStr& report);
  HRESULT ExportCsv(ICSVExport* exporter);
  HRESULT CheckOdbcImport(IODBCImport* importer, std::u16string& msg);
  HRESULT ImportOdbc(IODBCImport* importer, lode::BStr& report);
  // A data check of this table, on a clone of the connector.
  HRESULT NewCheckOut(int32_t number, IGeoTableCheck** check);
  void DistinctValues(TGeoArrayWidestring& values, std::u16string_view columnName);
  bool RecalcCoords() const { return recalcCoords_; }
  void SetRecalcCoordsValue(bool value) { recalcCoords_ = value; }
  // "TGeoTableEditor.<method>. Not available in this build of the engine. S_FALSE",
  // logged and kept as the last error, for the slots this build does not carry yet.
  HRESULT NotAvailable(std::string_view method) noexcept;

  // The parameters, made over "{}" and read from GEOPARAMS on first use.
  ISysParams* CreateOrGetParams();

  // ---- rows ----
  // The value array of the named column, or null when the table has no such column.
  TGeoArray* GetColumnValues(std::u16string_view name);
  // The project's coordinate parameters; msg names those that are missing. S_FALSE when
  // the table has no project.
  HRESULT GetProjectCoordParams(TCoordParams& params, std::u16string& msg);
  // Checks the filter's texts and names against the table and keeps the filter (held by
  // reference: the caller's object). The caller's texts are never rewritten.
  HRESULT SetFilter(IGeoFilter* filter);
  IGeoFilter* Filter() const { return filter_.get(); }
  // The rows matching every condition of the filter (useFilter), or of the whole table;
  // never limited to a page or range. 0 when the statement fails.
  int32_t RowCountFilter(bool useFilter);
  // The filtered count for the paging block of the JSON: the count kept with the
  // selection (see countMemo_), else counted now.
  int32_t SelectionRowCount();
  // Reads the filtered rows into the columns' value arrays.
  HRESULT Select();
  // The same rows, pageRows at a time through a cursor: each page is read into the value
  // arrays and handed to page (its row count) before the next one; a result other than
  // S_OK stops the reading. Afterwards the table holds no rows.
  HRESULT SelectInPages(int32_t pageRows, const std::function<HRESULT(int32_t rows)>& page);
  // Forgets the selected rows: the next read that needs rows selects anew.
  void DropSelection();
  HRESULT ChildTableByGroupOut(uint8_t group, uint8_t startIndex, IGeoTable** table);
  // The rows in layout format (0 to 4; another gives no "Data") under the table's brief
  // object, with the paging block of a page filter. Selects only when no rows are held.
  HRESULT JsonData(int32_t format, LbStr* text);

  // ---- row changes ----
  // The setters collect one typed assignment each (a later one for the same column
  // replaces it); S_FALSE for an unknown column or a value type the setter does not take.
  HRESULT SetInteger(std::u16string_view column, int32_t value);
  HRESULT SetFloat(std::u16string_view column, double value);
  HRESULT SetDateTime(std::u16string_view column, double value);
  HRESULT SetString(std::u16string_view column, std::u16string_view value);
  HRESULT SetBoolean(std::u16string_view column, bool value);
  const std::vector<TRowValue>& PendingValues() const { return valueColumns_; }
  // Writes the pending assignments into row id with bound values, in one write run, and lets
  // them go however it ends, but for a duplicate key and missing grid parameters.
  HRESULT UpdateRow(int32_t id);
  // E_SEQUENCE_OPERATIONS, reported as the method's, naming the column and the bound, when
  // the value is too long for the index of the kind's default order; S_OK otherwise.
  HRESULT OrderIndexRefusal(const char* method, std::u16string_view column, std::string_view utf8);
  // A new row of the columns' defaults; its ID in id.
  HRESULT InsertRow(int32_t* id);
  // Row id and the rows of the direct child tables that point to it, in one write run.
  HRESULT DeleteRow(int32_t id);
  // Every row of the child tables (recursively) and of the table, in one write run.
  HRESULT TruncateRows();
  HRESULT FixForeignKey(std::u16string_view primaryColumn, std::u16string_view foreignColumn);
  // The largest value of a column over the whole table (0 for none).
  int32_t MaxColumnValue(std::u16string_view name);
  // Another row whose values in the kind's key columns (other than id and pid) equal those
  // row id would have after the pending assignments: the key columns they name from them,
  // the others as stored. None when they name no key column (the key stays as it is), and
  // NULL equals nothing.
  std::optional<int32_t> DuplicateKeyRow(int32_t id);
  // The columns of a kind's default order, in order, the ID last (none for kinds without
  // one). It holds only when all of its columns exist (HasDefaultSortColumns); a new data
  // table gets its index (CreateDefaultOrderIndex).
  static std::vector<std::u16string> DefaultOrder(int32_t group);
  // The most bytes the texts of a default order hold together: with the order's numbers
  // and the ID they fit in one entry of its index (a B-tree entry holds 2,704 bytes).
  static constexpr size_t kOrderTextBytes = 2600;
  // The most bytes of a value of a text column of the kind's default order: its share of
  // kOrderTextBytes (a trench picket's name and number 1,300 each, other names 2,600).
  static size_t OrderValueBound(int32_t group);
  // Whether a value of that column (lower-case DB name) is too long for the index of the
  // kind's default order.
  static bool TooLongForOrderIndex(int32_t group, std::u16string_view column, std::string_view utf8);
  bool HasDefaultSortColumns(int32_t group);
  // The rest of this table's default order (the ID last) after an order that begins it with
  // the same columns in one direction, in that direction; none for any other order.
  std::vector<FilterOrderItem> KindOrderRest(const std::vector<FilterOrderItem>& order);
  // The condition text in the filter language as SQL over this table's stored columns:
  // coordinate columns become expressions of the local grid when it is on. Empty with
  // E_SEQUENCE_OPERATIONS (and the reason) when the text is refused.
  HRESULT RecalcCoordsInDBFilter(std::u16string_view filter, std::string& result, std::string& error);
  // The same for an order text.
  HRESULT ChangeSortExpression(std::u16string_view sort, std::vector<FilterOrderItem>& result, std::string& error);

 protected:
  // Logs text at kind, keeps it as the last error and answers code.
  HRESULT Report(HRESULT code, const std::string& text, int32_t kind = lkInfo);
  // Ends a run with result; a failure names where and the run's first failure.
  HRESULT FinishRun(WriteRun& run, HRESULT result, std::string_view where);
  // The answer of a write whose table another session has deleted: E_EMPTY_LIST, with
  // "TGeoTableEditor.<where>: table ... does not exist" as the last error.
  HRESULT TableGone(std::string_view where);
  // The answer of a change that did not get a table's lock in time: E_TABLE_BUSY, with
  // "TGeoTableEditor.<where>: table ..., or a table the change needs, is in use by another
  // session" as the last error.
  HRESULT TableBusy(std::string_view where);
  // DataUpdate's answers for a row that is not there (E_EMPTY_LIST) and a PID naming no
  // row of the parent table (E_SEQUENCE_OPERATIONS), with their texts as the last error.
  HRESULT RowGone(int32_t id);
  HRESULT NoParentRow(int32_t pid);
  // The parent row the pending assignments give the row, when they give it one.
  std::optional<int32_t> PendingParent();
  // Whether the parent table holds row pid (true where there is no parent table to ask).
  bool ParentRowExists(int32_t pid);
  // E_SEQUENCE_OPERATIONS, naming both, when the pending assignments give a child kind's row
  // the parent pid and a parent name (borehole_name, ...) that row pid of the parent does not
  // have; S_OK otherwise, or the failure of the read. Called in the change's write run: the
  // parent row stays held (FOR SHARE) until the run ends.
  HRESULT ParentNameRefusal(int32_t pid);
  // Whether a database error names the foreign key of the parent column.
  bool NamesParentKey(std::u16string_view error);
  // A system column of a new table, found by its DB name after AddSystemColumn, with its
  // bounds and its "Unique" and "IsRequired" parameters written.
  HRESULT AddKindColumn(const KindColumn& column, int32_t position);
  // The ID column (and PID), then columns right after them, in one run.
  HRESULT CreateKindColumns(std::span<const KindColumn> columns);
  // The index of the kind's default order, once its columns are there: a page in that
  // order is then read from the index instead of sorting the whole table. Nothing for
  // kinds ordered by the ID alone or not at all.
  HRESULT CreateDefaultOrderIndex();
  // A cleared column record of this table with its names, type and kind.
  void FillColumnRecord(TGeoColumnData& data, std::u16string_view name, std::u16string_view dbName, int32_t typeData,
                        int32_t group) const;

  // ---- how the row statements name the table and its columns ----
  // The table as the FROM of its reads: the stored name, a plain identifier; empty refuses
  // every read.
  virtual std::u16string FromSql();
  // A column of a filter (condition, order, listed, distinct, equality) as SQL; false when
  // the name is no column of the table. Here the stored lower-case name, a plain identifier.
  virtual bool ColumnSql(std::u16string_view name, std::string& sql);
  // ColumnSql's texts carry their own quotes.
  virtual bool ColumnSqlIsQuoted() const { return false; }

 private:
  struct DoomedColumn;
  HRESULT LoadColumns();
  HRESULT DeleteColumns(const std::vector<int32_t>& indexes, int32_t main);
  HRESULT DeleteChildTable(const GUID& id);
  // The body NewColumn and AddColumns share: the checks and the run; the new columns' IDs
  // in ids when it commits.
  HRESULT InsertColumns(std::span<const TNewColumn> columns, std::vector<GUID>& ids, size_t& failed);
  // A column just added, or why it cannot be had (its table gone meanwhile).
  HRESULT CreatedColumn(const GUID& id, IGeoColumn** column);
  // The auxiliary columns after position; added: how many were inserted (one already there
  // is kept).
  HRESULT AddTruePowerColumns(int32_t position, int32_t& added);
  IGeoInterface* Self() { return Interface<IGeoInterface>(); }
  struct FilterSql;
  // The filter record as SQL parts for this table; E_SEQUENCE_OPERATIONS with the reason
  // when a text or name is refused. localGrid: coordinate names become the local grid's
  // expressions.
  // parts: what of the record is read (a linked filter's conditions go to the parent
  // table, its columns, order and limits to this one).
  enum class FilterParts { All, Conditions, Shape };
  HRESULT BuildFilterSql(const RGeoFilter& record, bool localGrid, FilterSql& out, std::string& error,
                         FilterParts parts = FilterParts::All);
  // A linked filter (a filter of the parent table): its conditions as the parent's, its
  // columns, order and limits as this table's; the parent's stored name in parentTable.
  HRESULT LinkedFilterSql(const RGeoFilter& linked, FilterSql& parentSql, FilterSql& ownSql, std::string& parentTable,
                          std::string& error);
  // What a filter written into a builder asks of the statement's run besides its text.
  struct AppliedFilter {
    std::string bindValue;  // bound as kBindName when bind is set
    bool bind = false;
    bool ordered = false;  // the rows are ordered (by the filter, or by the default order with the page)
    // A page of the whole table in an order one of its indexes gives: it is to be planned
    // with sorts priced out (NoSortsInRun).
    bool indexOrder = false;
  };
  // Writes the filter into q (its table already set); withLimit: the page or range too.
  HRESULT ApplyFilter(IQueryBuilder* q, bool withLimit, AppliedFilter& applied);
  // A page (sql's limit and order, the order ending with the ID) as its IDs chosen first.
  void PageByIds(IQueryBuilder* q, const FilterSql& sql, const std::string& id);
  // Whether order, on every row of the table, is one an index gives read forwards or
  // backwards: the kind's default order (its index) or the ID alone (the primary key).
  bool IndexGivesOrder(const std::vector<FilterOrderItem>& order, const std::string& id);
  // The selection's table, filter and order on q; S_FALSE without a table.
  HRESULT PrepareSelection(IQueryBuilder* q, AppliedFilter& applied);
  // Inside a write run on q's connection: the run's later statements are planned with no
  // sort where an index gives the order (sql::pg::kNoSortsSql); back: as the session
  // plans them again, for the rest of a caller's run.
  static HRESULT NoSortsInRun(IQueryBuilder* q, bool back = false);
  // The open result of q into the value arrays, with what follows a selection.
  void LoadSelection(IQueryBuilder* q);
  // The count of RowCountFilter; reuse: the kept count answers when its statement is this
  // one. A count of the filter is kept.
  int32_t CountRows(bool useFilter, bool reuse);
  // Statements sent on the table's connection so far; none for a builder that cannot tell.
  std::optional<uint64_t> StatementsSent() const;
  // Resolves a name of a filter text to its stored column (or local-grid expression).
  bool ResolveFilterName(std::u16string_view name, bool localGrid, const TCoordParams* grid, std::string& sql);
  void LocalGridAfterSelect();
  // The names of a filter text: coordinate columns as the local grid's expressions when it
  // is on and grid (kept by the caller) could be read, else logs failureText with the
  // missing parameters.
  FilterNameResolver LocalGridResolver(std::string_view failureText, TCoordParams& grid);
  // The column's DB name and value type; false for an unknown column.
  bool ColumnType(std::u16string_view column, std::u16string& dbName, TGeoTypeData& type);
  void AddValue(TRowValue value);
  // The local-grid coordinates among the pending assignments, merged with the row's other
  // stored coordinates and turned into world coordinates; noParams when the project lacks
  // parameters of its grid.
  HRESULT PendingToWorld(int32_t id, std::vector<TRowValue>& values, bool& noParams);

  GUID pid_;
  std::u16string dbName_;
  // Column rows read by the table list for its first load (see catalogue::TTableData).
  lode::db::Dataset* prefetchedRows_ = nullptr;
  // The tree a recursive JSON is reading, while it lasts (see tables/table_tree.h).
  std::weak_ptr<const TTableTree> tree_;
  int prefetchedFirst_ = 0;
  int prefetchedCount_ = 0;
  int32_t rowCount_ = -1;
  std::vector<int32_t> rowIDs_;
  bool recalcCoords_ = false;
  bool hasRows_ = false;
  ComPtr<IGeoFilter> filter_;
  // The last filtered count with its statement and bound value, and the statements the
  // connection had sent when it was taken. The next selection takes it on when nothing ran
  // on the connection in between (nothing was written in this session meanwhile); the JSON
  // of that selection then uses it instead of sending the same count again, once, when
  // nothing ran since the selection and the filter still gives the same statement.
  struct CountMemo {
    std::string statement;
    int32_t count = 0;
    uint64_t sent = 0;
    bool selected = false;
  };
  std::optional<CountMemo> countMemo_;
  std::vector<TRowValue> valueColumns_;
  MemberPtr<ISysParams> params_;
  ComPtr<IQueryBuilder> connector_;
};

template <class... Kind>
class TTableEditorT : public TGeoColumnsBase<TTableCore, ISystemTableEditor, Kind...> {
  using Base = TGeoColumnsBase<TTableCore, ISystemTableEditor, Kind...>;

 public:
  using Base::Base;

  // ---- list and object slots ----
  HRESULT Load() override {
    return GuardHr(this, "TGeoTableEditor.Load", [&] { return TTableCore::Load(); });
  }
  HRESULT Delete(int32_t index) override {
    return GuardHr(this, "TGeoTableEditor.Delete", [&] { return TTableCore::Delete(index); });
  }
  HRESULT DeleteByID(const GUID& id) override {
    return GuardHr(this, "TGeoTableEditor.DeleteByID", [&] { return TTableCore::DeleteByID(id); });
  }
  HRESULT SetName(const char16_t* name) override {
    return GuardHr(this, "TGeoTableEditor.SetName", [&] { return TTableCore::SetName(name); });
  }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoTableEditor.WriteDB", [&] { return TTableCore::WriteDB(msg); });
  }

  // ---- IGeoTable ----
  void GetDBName(LbStr* name) override {
    GuardVoid(this, "TGeoTableEditor.GetDBName", [&] { SetOut(name, this->DBName()); });
  }
  void GetFullDBName(LbStr* name) override {
    GuardVoid(this, "TGeoTableEditor.GetFullDBName", [&] { this->FullDBNameOut(name); });
  }
  int32_t GetIDColumnIndex() override {
    return Guard<int32_t>(this, "TGeoTableEditor.GetIDColumnIndex", -1, [&] {
      this->EnsureLoaded();
      return this->IDIndex();
    });
  }
  int32_t GetPIDColumnIndex() override {
    return Guard<int32_t>(this, "TGeoTableEditor.GetPIDColumnIndex", -1, [&] {
      this->EnsureLoaded();
      return this->PIDIndex();
    });
  }
  int32_t GetRowCount() override { return this->RowCountValue(); }
  HRESULT DBSetFilter(IGeoFilter* filter) override {
    return GuardHr(this, "TGeoTableEditor.DBSetFilter", [&] { return this->SetFilter(filter); });
  }
  int32_t DBRowCount() override {
    return Guard<int32_t>(this, "TGeoTableEditor.DBRowCount", 0, [&] { return this->RowCountFilter(true); });
  }
  HRESULT DBSelect() override {
    return GuardHr(this, "TGeoTableEditor.DBSelect", [&] { return this->Select(); });
  }
  HRESULT GetChildTables(IGeoTables** tables) override {
    if (tables) *tables = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetChildTables", [&] { return this->ChildTablesOut(tables); });
  }
  HRESULT ChildTableByGroup(uint8_t group, uint8_t startIndex, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTableEditor.ChildTableByGroup",
                   [&] { return this->ChildTableByGroupOut(group, startIndex, table); });
  }
  int32_t IndexOfChildInterface(const GUID& iid, int32_t startIndex, void** obj) override {
    if (obj) *obj = nullptr;
    return Guard<int32_t>(this, "TGeoTableEditor.IndexOfChildInterface", -1,
                          [&] { return this->IndexOfChildInterfaceOut(iid, startIndex, obj); });
  }
  int32_t GetRowID(int32_t row) override { return this->RowID(row); }
  HRESULT GetUserColumns(IGeoColumns** columns) override {
    if (columns) *columns = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetUserColumns", [&] { return this->UserColumnsOut(columns); });
  }
  HRESULT GetJsonData(int32_t format, LbStr* text) override {
    if (text) *text = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetJsonData", [&] { return this->JsonData(format, text); });
  }
  HRESULT ImportCheck(ICSVImport* importer, LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoTableEditor.ImportCheck", [&] {
      std::u16string text;
      const HRESULT r = this->CheckCsvImport(importer, text);
      SetOut(msg, text);
      return r;
    });
  }
  HRESULT Import(ICSVImport* importer, LbStr* result) override {
    if (result) *result = nullptr;
    return GuardHr(this, "TGeoTableEditor.Import", [&] {
      lode::BStr text;
      const HRESULT r = this->ImportCsv(importer, text);
      if (result) *result = text.release();
      return r;
    });
  }
  HRESULT Export(ICSVExport* exporter) override {
    return GuardHr(this, "TGeoTableEditor.Export", [&] { return this->ExportCsv(exporter); });
  }
  HRESULT ODBCImportCheck(IODBCImport* importer, LbStr* msg) override {
    if (msg) *msg = nullptr;
    return GuardHr(this, "TGeoTableEditor.ODBCImportCheck", [&] {
      std::u16string text;
      const HRESULT r = this->CheckOdbcImport(importer, text);
      SetOut(msg, text);
      return r;
    });
  }
  HRESULT ODBCImport(IODBCImport* importer, LbStr* result) override {
    if (result) *result = nullptr;
    return GuardHr(this, "TGeoTableEditor.ODBCImport", [&] {
      lode::BStr text;
      const HRESULT r = this->ImportOdbc(importer, text);
      if (result) *result = text.release();
      return r;
    });
  }
  HRESULT GetParams(IGeoParams** params) override {
    if (params) *params = nullptr;
    return GuardHr(this, "TGeoTableEditor.GetParams", [&] { return this->ParamsOut(params); });
  }
  void SetRecalcCoords(bool value) override { this->SetRecalcCoordsValue(value); }
  bool GetRecalcCoords() override { return this->RecalcCoords(); }

  // ---- IGeoTableEditor ----
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column) override {
    if (column) *column = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewColumn",
                   [&] { return TTableCore::NewColumn(name, dbName, typeData, group, column); });
  }
  HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table) override {
    if (table) *table = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewChildTable",
                   [&] { return TTableCore::NewChildTable(name, group, table); });
  }
  HRESULT Truncate() override {
    return GuardHr(this, "TGeoTableEditor.Truncate", [&] { return this->TruncateRows(); });
  }
  HRESULT NewCheck(int32_t number, IGeoTableCheck** check) override {
    if (check) *check = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewCheck", [&] { return this->NewCheckOut(number, check); });
  }
  HRESULT DataInsert(int32_t* id) override {
    if (id) *id = -1;
    return GuardHr(this, "TGeoTableEditor.DataInsert", [&] { return this->InsertRow(id); });
  }
  HRESULT DataDelete(int32_t id) override {
    return GuardHr(this, "TGeoTableEditor.DataDelete", [&] { return this->DeleteRow(id); });
  }
  HRESULT SetValueInteger(const char16_t* column, int32_t value) override {
    return GuardHr(this, "TGeoTableEditor.SetValueInteger", [&] { return this->SetInteger(View(column), value); });
  }
  HRESULT SetValueFloat(const char16_t* column, double value) override {
    return GuardHr(this, "TGeoTableEditor.SetValueFloat", [&] { return this->SetFloat(View(column), value); });
  }
  HRESULT SetValueDateTime(const char16_t* column, double value) override {
    return GuardHr(this, "TGeoTableEditor.SetValueDateTime", [&] { return this->SetDateTime(View(column), value); });
  }
  HRESULT SetValueString(const char16_t* column, const char16_t* value) override {
    return GuardHr(this, "TGeoTableEditor.SetValueString", [&] { return this->SetString(View(column), View(value)); });
  }
  HRESULT SetValueBoolean(const char16_t* column, bool value) override {
    return GuardHr(this, "TGeoTableEditor.SetValueBoolean", [&] { return this->SetBoolean(View(column), value); });
  }
  HRESULT DataUpdate(int32_t id) override {
    return GuardHr(this, "TGeoTableEditor.DataUpdate", [&] { return this->UpdateRow(id); });
  }
  HRESULT FixforeignKey(const char16_t* primaryColumn, const char16_t* foreignColumn) override {
    return GuardHr(this, "TGeoTableEditor.FixforeignKey",
                   [&] { return this->FixForeignKey(View(primaryColumn), View(foreignColumn)); });
  }

  // ---- ISystemTableEditor ----
  HRESULT CreateDB() override {
    return GuardHr(this, "TGeoTableEditor.CreateDB", [&] { return TTableCore::CreateDB(); });
  }
  HRESULT CreateDataTable() override {
    return GuardHr(this, "TGeoTableEditor.CreateDataTable", [&] { return TTableCore::CreateDataTable(); });
  }
  HRESULT CreateSystemColumns() override {
    return GuardHr(this, "TGeoTableEditor.CreateSystemColumns", [&] { return TTableCore::CreateSystemColumns(); });
  }
  HRESULT CreatePIDColumn() override {
    return GuardHr(this, "TGeoTableEditor.CreatePIDColumn", [&] { return TTableCore::CreatePIDColumn(); });
  }
  HRESULT CreateChildTables() override {
    return GuardHr(this, "TGeoTableEditor.CreateChildTables", [&] { return TTableCore::CreateChildTables(); });
  }
  int32_t SystemColumnCount() override { return TTableCore::SystemColumnCount(); }
  void GetValuePair(int64_t a, int64_t b, int64_t* first, int64_t* second) override {
    TTableCore::GetValuePair(a, b, first, second);
  }
  void AfterSelect() override {
    GuardVoid(this, "TGeoTableEditor.AfterSelect", [&] { TTableCore::AfterSelect(); });
  }
  void ResetLoaded() override { this->SetLoaded(false); }
  HRESULT NewFilter(IGeoFilter** filter) override {
    if (filter) *filter = nullptr;
    return GuardHr(this, "TGeoTableEditor.NewFilter", [&] { return CreateFilter(filter); });
  }
  void NewQuery(IQueryBuilder** query) override {
    if (query) *query = nullptr;
    GuardVoid(this, "TGeoTableEditor.NewQuery", [&] { this->NewQueryOut(query); });
  }
  void GetDistinctValues(TGeoArrayWidestring& values, std::u16string_view columnName) override {
    values.clear();
    GuardVoid(this, "TGeoTableEditor.GetDistinctValues", [&] { this->DistinctValues(values, columnName); });
  }
};

// Kind 10, 11 and every kind without a class of its own.
class TGeoTableEditor final : public TTableEditorT<> {
 public:
  using TTableEditorT::TTableEditorT;
};

}  // namespace lode::engine
