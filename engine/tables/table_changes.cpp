// The table editor's row changes: typed assignments written with bound values, new rows of
// the columns' defaults, deleting and emptying with the child tables in one write run, the
// repair of parent links, and the duplicate check of the kinds' key columns.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/sql/identifier.h"
#include "core/sql/lock_watch.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "lode/ascii.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as an OLE day count

// "LODK" in ASCII: the key space of the engine's row-key locks (the refresh locks use "LODE").
constexpr int32_t kRowKeyLockSpace = 0x4C4F444B;

bool IsChildKind(int32_t group) {
  return (group >= 21 && group <= 25) || group == 31 || group == 32 || (group >= 41 && group <= 44);
}

// The column of a child kind that names its parent's row by the value of the parent's own
// column of that name; empty for other kinds.
std::u16string_view ParentNameColumn(int32_t group) {
  if (group >= 21 && group <= 25) return u"borehole_name";
  if (group == 31 || group == 32) return u"production_name";
  if (group >= 41 && group <= 44) return u"trench_name";
  return {};
}

// "YYYY-MM-DD HH:MM:SS" of an OLE day count.
std::string DateTimeText(double oleDate) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{std::llround((oleDate - kUnixEpochDays) * 86400000.0)}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

// The value of an assignment as the text a name=value row holds.
std::u16string ValueText(const TRowValue& v) {
  if (v.null) return v.type == gtdString ? std::u16string(kNullString) : u"NULL";
  switch (v.type) {
    case gtdInteger: return Utf16(std::to_string(v.integer));
    case gtdDouble: return Utf16(SqlNumber(v.number));
    case gtdBool: return v.boolean ? u"TRUE" : u"FALSE";
    case gtdString: return v.text;
    case gtdDatetime: return Utf16(DateTimeText(v.number));
  }
  return u"";
}

std::string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return name.utf8();
}

// The SQLSTATE of a foreign key the written value breaks.
constexpr char kForeignKeyViolation[] = "23503";

void Bind(IQueryBuilder* q, const std::string& name, const TRowValue& v) {
  if (v.null) return q->ParamByNameNull(name);
  switch (v.type) {
    case gtdInteger: return q->ParamByNameInt(name, v.integer);
    case gtdDouble: return q->ParamByNameDouble(name, v.number);
    case gtdBool: return q->ParamByNameBool(name, v.boolean);
    case gtdString: return q->ParamByNameW(name, v.text);
    case gtdDatetime: return q->ParamByNameDateTime(name, v.number);
  }
}

}  // namespace

// ---- setters ----

bool TTableCore::ColumnType(std::u16string_view column, std::u16string& dbName, TGeoTypeData& type) {
  EnsureLoaded();
  const std::u16string lower = UnicodeLower(column);
  const auto& names = ColumnNames();
  const auto it = std::find(names.begin(), names.end(), lower);
  if (it == names.end() || !sql::IsSafeIdentifier(Utf8(lower))) return false;
  dbName = lower;
  type = ColumnTypes()[static_cast<size_t>(it - names.begin())];
  return true;
}

void TTableCore::AddValue(TRowValue value) {
  for (TRowValue& v : valueColumns_)
    if (v.name == value.name) {
      v = std::move(value);
      return;
    }
  valueColumns_.push_back(std::move(value));
}

HRESULT TTableCore::SetInteger(std::u16string_view column, int32_t value) {
  TRowValue v;
  if (!ColumnType(column, v.name, v.type)) return S_FALSE;
  v.null = value == kNullInteger;
  if (v.type == gtdInteger) {
    v.integer = value;
  } else if (v.type == gtdDatetime) {
    v.number = kUnixEpochDays + value / 86400.0;  // Unix seconds
  } else {
    return S_FALSE;
  }
  AddValue(std::move(v));
  return S_OK;
}

HRESULT TTableCore::SetFloat(std::u16string_view column, double value) {
  TRowValue v;
  if (!ColumnType(column, v.name, v.type) || v.type != gtdDouble) return S_FALSE;
  v.null = value == kNullDouble || !std::isfinite(value);
  v.number = value;
  AddValue(std::move(v));
  return S_OK;
}

HRESULT TTableCore::SetDateTime(std::u16string_view column, double value) {
  TRowValue v;
  if (!ColumnType(column, v.name, v.type) || (v.type != gtdDatetime && v.type != gtdInteger)) return S_FALSE;
  if (value == kNullDateTime || !std::isfinite(value)) return SetInteger(column, kNullInteger);
  // Whole Unix seconds, milliseconds dropped, as the integer setter takes them.
  const double seconds = std::floor(std::round((value - kUnixEpochDays) * 86400000.0) / 1000.0);
  if (seconds < INT32_MIN || seconds > INT32_MAX || seconds == kNullInteger) return S_FALSE;
  return SetInteger(column, static_cast<int32_t>(seconds));
}

HRESULT TTableCore::SetString(std::u16string_view column, std::u16string_view value) {
  TRowValue v;
  if (!ColumnType(column, v.name, v.type) || v.type != gtdString) return S_FALSE;
  v.null = value == kNullString;
  v.text = value;
  AddValue(std::move(v));
  return S_OK;
}

HRESULT TTableCore::SetBoolean(std::u16string_view column, bool value) {
  TRowValue v;
  if (!ColumnType(column, v.name, v.type) || v.type != gtdBool) return S_FALSE;
  v.boolean = value;
  AddValue(std::move(v));
  return S_OK;
}

// ---- update ----

std::string RowKeyLockSql(std::u16string_view dbName, RowKeyLockHold hold) {
  // FNV-1a of the stored name: two tables sharing a hash only wait for each other.
  uint32_t hash = 2166136261u;
  for (const char c : AsciiLower(Utf8(dbName))) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  const char* function = hold == RowKeyLockHold::kSession   ? "pg_advisory_lock"
                         : hold == RowKeyLockHold::kRelease ? "pg_advisory_unlock"
                                                            : "pg_advisory_xact_lock";
  return Format("SELECT %s(%d, %d)",
                {function, static_cast<int64_t>(kRowKeyLockSpace), static_cast<int64_t>(static_cast<int32_t>(hash))});
}

std::optional<int32_t> TTableCore::DuplicateKeyRow(int32_t id) {
  std::vector<std::u16string> keys;
  GetKeyColumns(keys, false);
  const std::string table = Utf8(dbName_);
  if (!sql::IsSafeIdentifier(table)) return std::nullopt;
  // The stored row s as the change leaves it, against every other row o.
  std::string where = "o.id <> s.id";
  std::vector<std::pair<std::string, const TRowValue*>> binds;
  for (const std::u16string& key : keys) {
    const std::u16string lower = UnicodeLower(key);
    if (lower == u"id" || lower == u"pid") continue;
    std::u16string dbName;
    TGeoTypeData type = gtdString;
    if (!ColumnType(key, dbName, type)) {
      LogError(
          Format("TGeoTableEditor.DataUpdate: the key column \"%s\" is not a column of the table; the key is "
                 "not checked",
                 {key}));
      return std::nullopt;
    }
    const std::string column = Utf8(dbName);
    const auto named =
        std::find_if(valueColumns_.begin(), valueColumns_.end(), [&](const TRowValue& v) { return v.name == dbName; });
    if (named == valueColumns_.end()) {
      where += Format(" AND o.\"%s\" = s.\"%s\"", {column, column});
      continue;
    }
    const std::string param = "k" + std::to_string(binds.size());
    where += Format(" AND o.\"%s\" = :%s", {column, param});
    binds.emplace_back(param, &*named);
  }
  // A change that names no key column leaves the key as it stands.
  if (binds.empty()) return std::nullopt;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(Utf16(Format("SELECT o.id FROM %s o JOIN %s s ON s.id = :row_id WHERE %s ORDER BY o.id LIMIT 1",
                                  {table, table, where})));
  q->PrepareFields();
  q->ParamByNameInt("row_id", id);
  for (const auto& [param, value] : binds) Bind(q.get(), param, *value);
  LogSQL(Format("TGeoTableEditor.DataUpdate: %s", {q->GetSelectSQL()}));
  if (q->Open() != S_OK || q->RecordCount() < 1) return std::nullopt;
  return q->FieldByNameA("id").AsInteger();
}

HRESULT TTableCore::PendingToWorld(int32_t id, std::vector<TRowValue>& values, bool& noParams) {
  TCoordParams grid;
  std::u16string msg;
  GetProjectCoordParams(grid, msg);
  noParams = !msg.empty();
  if (noParams)
    return Report(E_SEQUENCE_OPERATIONS, Format("TGeoTableEditor.DataUpdate: %s. E_SEQUENCE_OPERATIONS", {msg}),
                  lkError);
  // Each triple with an assigned X or Y: the stored point in the local grid, the assigned
  // components over it, and back to world coordinates for both X and Y.
  std::vector<std::u16string> done;
  for (size_t i = 0; i < values.size(); ++i) {
    std::u16string xn, yn, zn;
    TGeoPoint mask;
    CoordMask(mask, values[i].name);
    if (!IsCoordColumn(values[i].name) || GetCoordColumns(values[i].name, xn, yn, zn) != S_OK || mask.Z > 0.9) continue;
    if (std::find(done.begin(), done.end(), xn) != done.end()) continue;
    done.push_back(xn);
    auto find = [&](const std::u16string& n) -> TRowValue* {
      for (TRowValue& v : values)
        if (v.name == n) return &v;
      return nullptr;
    };
    TRowValue* x = find(xn);
    TRowValue* y = find(yn);
    if ((x && x->null) || (y && y->null)) {
      // A point without a plan position: NULL is written as NULL, the other component too.
      if (x && y && x->null && y->null) continue;
      return Report(E_SEQUENCE_OPERATIONS,
                    Format("TGeoTableEditor.DataUpdate: %s and %s go NULL together. E_SEQUENCE_OPERATIONS", {xn, yn}),
                    lkError);
    }
    double lx = 0, ly = 0;
    if (!x || !y) {
      StatementScope q = StatementScope::OnClone(connector_.get());
      q->SetSelectFields(Utf16(Format("%s, %s", {xn, yn})));
      q->SetTable(dbName_);
      q->SetWhereIntA("ID", id);
      q->PrepareSelect();
      if (q->Open() != S_OK || q->RecordCount() != 1) return RowGone(id);
      const lode::db::Field& fx = q->Fields().Fields(0);
      const lode::db::Field& fy = q->Fields().Fields(1);
      if (fx.IsNull() || fy.IsNull())
        return Report(E_SEQUENCE_OPERATIONS,
                      Format("TGeoTableEditor.DataUpdate: the row's %s or %s is NULL. E_SEQUENCE_OPERATIONS", {xn, yn}),
                      lkError);
      const TGeoPoint stored = WorldToLocal(grid, fx.AsFloat(), fy.AsFloat(), 0);
      lx = stored.X;
      ly = stored.Y;
    }
    if (x) lx = x->number;
    if (y) ly = y->number;
    const TGeoPoint world = LocalToWorld(grid, lx, ly, 0);
    TRowValue wx, wy;
    wx.name = xn;
    wy.name = yn;
    wx.type = wy.type = gtdDouble;
    wx.number = world.X;
    wy.number = world.Y;
    if (x)
      *x = wx;
    else
      values.push_back(wx);
    if (TRowValue* y2 = find(yn))
      *y2 = wy;
    else
      values.push_back(wy);
  }
  return S_OK;
}

HRESULT TTableCore::OrderIndexRefusal(const char* method, std::u16string_view column, std::string_view utf8) {
  if (!TooLongForOrderIndex(Group(), column, utf8)) return S_OK;
  return Report(
      E_SEQUENCE_OPERATIONS,
      Format("%s: the value of %s is %d bytes long, over the %d bytes an entry of the table's order "
             "index holds. E_SEQUENCE_OPERATIONS",
             {method, column, static_cast<int64_t>(utf8.size()), static_cast<int64_t>(OrderValueBound(Group()))}),
      lkError);
}

namespace {

// The stored text of column in row id of table; none for NULL or no such row.
std::optional<std::string> StoredText(IQueryBuilder* connector, const std::u16string& table, int32_t id,
                                      std::u16string_view column) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(std::u16string(column));
  q->SetTable(table);
  q->SetWhereIntA("ID", id);
  q->PrepareSelect();
  if (q->Open() != S_OK || q->RecordCount() != 1 || q->Fields().Fields(0).IsNull()) return std::nullopt;
  return q->Fields().Fields(0).AsString();
}

}  // namespace

HRESULT TTableCore::RowGone(int32_t id) {
  return Report(E_EMPTY_LIST, Format("TGeoTableEditor.DataUpdate: row %d does not exist. E_EMPTY_LIST", {id}), lkError);
}

HRESULT TTableCore::NoParentRow(int32_t pid) {
  return Report(
      E_SEQUENCE_OPERATIONS,
      Format("TGeoTableEditor.DataUpdate: pid %d names no row of the parent table. E_SEQUENCE_OPERATIONS", {pid}),
      lkError);
}

std::optional<int32_t> TTableCore::PendingParent() {
  if (PIDIndex() < 0) return std::nullopt;
  const std::u16string& pidName = ColumnNames()[static_cast<size_t>(PIDIndex())];
  for (const TRowValue& v : valueColumns_)
    if (v.name == pidName && !v.null && v.type == gtdInteger) return v.integer;
  return std::nullopt;
}

bool TTableCore::NamesParentKey(std::u16string_view error) {
  if (PIDIndex() < 0) return false;
  // As ForeignKeySql names it, cut to the database's 63 bytes, in any letter case (the
  // database folds an unquoted name), and not part of a longer name.
  const auto upper = [](std::u16string text) {
    for (char16_t& c : text) c = lode::AsciiToUpper(c);
    return text;
  };
  const std::u16string key =
      upper(dbName_ + u"_" + ColumnNames()[static_cast<size_t>(PIDIndex())] + u"_fk").substr(0, 63);
  const std::u16string text = upper(std::u16string(error));
  const auto inName = [](char16_t c) { return c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'); };
  for (size_t at = text.find(key); at != std::u16string::npos; at = text.find(key, at + 1))
    if ((at == 0 || !inName(text[at - 1])) && (at + key.size() == text.size() || !inName(text[at + key.size()])))
      return true;
  return false;
}

namespace {

// The stored name of the parent table of table; empty without one (or with a name unfit for SQL).
std::string ParentDBName(IGeoInterface* table) {
  ComPtr<IGeoInterface> owner;
  if (table->GetOwner(owner.out()) != S_OK || !owner) return {};
  const auto parent = owner.As<IGeoTable>();
  if (!parent) return {};
  std::string name = DBNameOf(parent.get());
  return sql::IsSafeIdentifier(name) ? name : std::string();
}

}  // namespace

bool TTableCore::ParentRowExists(int32_t pid) {
  const std::string table = ParentDBName(Self());
  if (table.empty()) return true;  // no parent table: nothing to name
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(u"id");
  q->SetTable(Utf16(table));
  q->SetWhereIntA("ID", pid);
  q->PrepareSelect();
  return q->Open() != S_OK || q->RecordCount() > 0;  // a read that fails leaves it to the key
}

HRESULT TTableCore::ParentNameRefusal(int32_t pid) {
  const std::u16string_view column = ParentNameColumn(Group());
  if (column.empty()) return S_OK;
  const auto named =
      std::find_if(valueColumns_.begin(), valueColumns_.end(), [&](const TRowValue& v) { return v.name == column; });
  if (named == valueColumns_.end() || named->type != gtdString) return S_OK;
  const std::string table = ParentDBName(Self());
  if (table.empty()) return S_OK;
  // Held until the run ends: a rename of the parent not committed yet is waited for and then
  // read, and one that comes later waits for the change.
  const bool pg = connector_->GetDBType() == kDBTypePostgreSQL;
  const std::string select =
      Format("SELECT %s FROM public.%s WHERE id = :pid%s", {column, table, pg ? " FOR SHARE" : ""});
  StatementScope q = StatementScope::OnClone(connector_.get());
  // Executed first, as a write: a read outside the run's transaction would commit on its own
  // and let the lock go; the read after it joins the transaction.
  q->SetSelectFields(Utf16(select));
  q->PrepareFields();
  q->ParamByNameInt("pid", pid);
  if (const HRESULT r = q.Commit(); r != S_OK) return r;
  q.Next();
  q->SetSelectFields(Utf16(select));
  q->PrepareFields();
  q->ParamByNameInt("pid", pid);
  if (const HRESULT r = q->Open(); r != S_OK) return r;
  // A parent row gone since is left to the write and its key.
  if (q->RecordCount() != 1) return S_OK;
  const lode::db::Field& stored = q->Fields().Fields(0);
  const std::string sent = Utf8(named->text);
  const std::string held = stored.IsNull() ? std::string() : stored.AsString();
  if (named->null == stored.IsNull() && (named->null || sent == held)) return S_OK;
  // Quoted and escaped as JSON: a client's quote or line break neither blurs the text nor
  // starts a log line of its own.
  const auto shown = [](bool null, const std::string& text) {
    if (null) return std::string("NULL");
    std::string out;
    AppendJsonString(out, text);
    return out;
  };
  return Report(E_SEQUENCE_OPERATIONS,
                Format("TGeoTableEditor.DataUpdate: %s %s and pid %d disagree: row %d of the parent table has %s %s. "
                       "E_SEQUENCE_OPERATIONS",
                       {column, shown(named->null, sent), pid, pid, column, shown(stored.IsNull(), held)}),
                lkError);
}

HRESULT TTableCore::UpdateRow(int32_t id) {
  if (valueColumns_.empty()) return E_SEQUENCE_OPERATIONS;
  // The values are let go however the change ends, as after a statement that fails, so that
  // a refused value is not sent again with the next change; only a duplicate key and missing
  // coordinate parameters keep them for the next try (its caller sets the key again, or the
  // project's parameters).
  struct Buffer {
    std::vector<TRowValue>& values;
    bool kept = false;
    ~Buffer() {
      if (!kept) values.clear();
    }
  } buffer{valueColumns_};
  // The ID names the row: a change never writes it (PostgreSQL would refuse it with its own
  // text, the identity column being always generated).
  if (IDIndex() >= 0) {
    const std::u16string& idName = ColumnNames()[static_cast<size_t>(IDIndex())];
    if (std::any_of(valueColumns_.begin(), valueColumns_.end(), [&](const TRowValue& v) { return v.name == idName; }))
      return Report(E_SEQUENCE_OPERATIONS,
                    Format("TGeoTableEditor.DataUpdate: the ID column %s names the row and is not written by a "
                           "change. E_SEQUENCE_OPERATIONS",
                           {idName}),
                    lkError);
  }
  for (const TRowValue& v : valueColumns_) {
    if (v.type != gtdString || v.null) continue;
    const std::string text = Utf8(v.text);
    // Only a changed value is checked: one that stands already (written where the table has
    // no order index) goes back unchanged with the rest of its row.
    if (TooLongForOrderIndex(Group(), v.name, text) && StoredText(connector_.get(), dbName_, id, v.name) != text)
      return OrderIndexRefusal("TGeoTableEditor.DataUpdate", v.name, text);
  }
  // A parent that is not there before anything is written; one deleted meanwhile is told by
  // the key's refusal below.
  const std::optional<int32_t> parent = PendingParent();
  if (parent && !ParentRowExists(*parent)) return NoParentRow(*parent);
  std::vector<std::u16string> keys;
  GetKeyColumns(keys, false);
  const bool keyNamed = std::any_of(valueColumns_.begin(), valueColumns_.end(), [&](const TRowValue& v) {
    return v.name != u"id" && v.name != u"pid" &&
           std::any_of(keys.begin(), keys.end(), [&](const std::u16string& k) { return UnicodeLower(k) == v.name; });
  });
  std::vector<TRowValue> values = valueColumns_;
  HRESULT r = S_FALSE;
  {
    WriteRun run(connector_.get());
    // The parent's name is read in the run, its row held until the run ends, so that a rename
    // of the parent cannot slip in between the check and the write.
    if (parent)
      if (const HRESULT named = ParentNameRefusal(*parent); named != S_OK) return FinishRun(run, named, "DataUpdate");
    // Writers of one table's keys take turns until they commit, so that the key checked is
    // the key written: the lock before the check, the check in the run. Executed, not
    // read: a read outside a transaction commits on its own, and the lock would end with it.
    if (keyNamed && connector_->GetDBType() == kDBTypePostgreSQL)
      if (const HRESULT locked = StatementScope::OnClone(connector_.get())->ExecSQL(RowKeyLockSql(dbName_));
          locked != S_OK)
        return FinishRun(run, locked, "DataUpdate");
    if (const std::optional<int32_t> duplicate = keyNamed ? DuplicateKeyRow(id) : std::nullopt) {
      std::u16string data;
      for (const TRowValue& v : valueColumns_) data += (data.empty() ? u"" : u",") + v.name + u"=" + ValueText(v);
      const std::string text =
          Format("TGeoTableEditor.DataUpdate. Duplicate row. ID: %d, data: %s", {*duplicate, data});
      run.Finish(S_FALSE);
      SetLastError(text);
      LogDebug(text);
      buffer.kept = true;
      return S_FALSE;
    }
    if (RecalcCoords() && HasCoordColumns()) {
      bool noParams = false;
      if (const HRESULT c = PendingToWorld(id, values, noParams); c != S_OK) {
        buffer.kept = noParams;
        run.Finish(c);
        return c;
      }
    }
    std::string list;
    for (size_t i = 0; i < values.size(); ++i)
      list += Format("%s\"%s\"=:v%d", {i ? "," : "", Utf8(values[i].name), static_cast<int>(i)});
    StatementScope q = StatementScope::OnClone(connector_.get());
    q->SetTable(dbName_);
    q->SetUpdateList(Utf16(list));
    q->SetWhereIntA("ID", id);
    q->PrepareUpdate();
    for (size_t i = 0; i < values.size(); ++i) Bind(q.get(), "v" + std::to_string(i), values[i]);
    const LockWatch watch(q.get());
    r = q.Commit();
    if (r == S_OK && connector_->GetDBType() == kDBTypePostgreSQL && TConnectorBASE::Of(q.get()).RowsAffected() == 0) {
      // Another session deleted the row, or it never was: nothing is written.
      run.Finish(E_EMPTY_LIST);
      return RowGone(id);
    }
    const bool foreignKey = r != S_OK && watch.FailedWith(kForeignKeyViolation);
    const std::u16string error = r != S_OK ? q->GetLastError() : std::u16string();
    if (r != S_OK) {
      LogDebug(Format("TGeoTableEditor.DataUpdate. IQueryBuilder error: %s", {error}));
      SetLastError(Format("TGeoTableEditor.DataUpdate. IQueryBuilder error: %s", {error}));
    }
    r = run.Finish(r);
    // The parent checked above has gone since (another session, a trigger), or the write
    // broke the parent's key by name; another foreign key of the table fails as itself.
    if (foreignKey && parent && (NamesParentKey(error) || !ParentRowExists(*parent))) return NoParentRow(*parent);
  }
  return r;
}

// ---- insert ----

int32_t TTableCore::MaxColumnValue(std::u16string_view name) {
  std::u16string dbName;
  TGeoTypeData type;
  if (!ColumnType(name, dbName, type)) return 0;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(Utf16(Format("MAX(%s) AS maxVAL", {dbName})));
  q->SetTable(dbName_);
  q->PrepareSelect();
  if (q->Open() != S_OK || q->RecordCount() < 1) return 0;
  return q->FieldByNameA("maxVAL").AsInteger();
}

HRESULT TTableCore::InsertRow(int32_t* id) {
  EnsureLoaded();
  if (IDIndex() < 0) return S_FALSE;
  std::string columns, values;
  const int32_t count = CountLoaded();
  for (int32_t i = 0; i < count; ++i) {
    const std::u16string& name = ColumnNames()[static_cast<size_t>(i)];
    const TGeoTypeData type = ColumnTypes()[static_cast<size_t>(i)];
    std::string value;
    if (i == IDIndex()) {
      value = "NULL";
    } else if (type == gtdBool) {
      value = "FALSE";
    } else if ((Group() == 24 || Group() == 44) && name == u"place_num") {
      const int32_t max = MaxColumnValue(name);
      if (max == 1000) return S_FALSE;
      value = std::to_string(max + 1);
    } else {
      ComPtr<IGeoColumn> column;
      if (ColumnAt(i, column.out()) != S_OK) continue;
      lode::BStr text;
      column->GetDefault(text.out());
      if (TrimBlanks(text.utf8()).empty()) continue;  // the database's own default
      if (const HRESULT r = OrderIndexRefusal("TGeoTableEditor.DataInsert", name, text.utf8()); r != S_OK) return r;
      value = SqlValueLiteral(type, text.view());
    }
    columns += (columns.empty() ? "" : ",") + Utf8(name);
    values += (values.empty() ? "" : ",") + value;
  }
  ComPtr<IGeoInterface> owner;
  if (Self()->GetOwner(owner.out()) == S_OK && owner)
    if (auto parent = owner.As<IGeoTable>(); parent && parent->DBRowCount() < 1) return E_SEQUENCE_OPERATIONS;
  StatementScope q = StatementScope::OnClone(connector_.get());
  const HRESULT r = q->DB_DataInsert(dbName_, Utf16(columns), Utf16(values), id);
  if (r != S_OK)
    Report(r, Format("TGeoTableEditor.DataInsert: %s. %s", {q->GetLastError(), ResultCodeName(r)}), lkError);
  rowCount_ = -1;
  return r;
}

// ---- delete, truncate ----

namespace {

// The direct child tables that point to their parent's rows through a PID column.
std::vector<ComPtr<IGeoTable>> ChildrenWithPID(TTableCore& table) {
  std::vector<ComPtr<IGeoTable>> result;
  ComPtr<IGeoTables> children;
  if (table.ChildTablesOut(children.out()) != S_OK) return result;
  for (int32_t i = 0; i < children->Count(); ++i) {
    ComPtr<IGeoTable> child;
    if (children->GetTable(i, child.out()) == S_OK && child && child->GetPIDColumnIndex() >= 0) result.push_back(child);
  }
  return result;
}

}  // namespace

HRESULT TTableCore::DeleteRow(int32_t id) {
  const std::vector<ComPtr<IGeoTable>> children = ChildrenWithPID(*this);
  const LockWatch watch(connector_.get());
  WriteRun run(connector_.get());
  HRESULT r = S_OK;
  // The row is held before its child rows are looked for: a change that makes a row its
  // child meanwhile (a sample moved into the hole) either commits first, and its row is
  // deleted with the others, or waits and then finds no parent.
  const std::string table = Utf8(dbName_);
  if (!children.empty() && connector_->GetDBType() == kDBTypePostgreSQL && sql::IsSafeIdentifier(table))
    r = StatementScope::OnClone(connector_.get())
            ->ExecSQL(Format("SELECT id FROM public.%s WHERE id = %d FOR UPDATE", {table, id}));
  std::string failedChild;  // the display name of the child table whose rows stayed
  for (const ComPtr<IGeoTable>& child : children) {
    if (r != S_OK) break;
    const std::string name = DBNameOf(child.get());
    if (!sql::IsSafeIdentifier(name)) continue;
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = q->ExecSQL(Format("DELETE FROM public.%s WHERE PID = %d", {name, id}));
    if (r != S_OK) {
      lode::BStr shown;
      child->GetName(shown.out());
      failedChild = shown.utf8();
    }
  }
  if (r == S_OK) {
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = q->DB_DataDelete(dbName_, id);
  }
  rowCount_ = -1;
  const std::string failure = run.Failure();
  r = run.Finish(r);
  if (r == S_OK) return r;
  // Each refusal says what held the row back; the run left every row as it was.
  if (watch.LockRefused()) return TableBusy("DataDelete");
  const char* conflict = watch.FailedWith("40P01")   ? "the database broke a deadlock with another session's change"
                         : watch.FailedWith("40001") ? "it conflicted with another session's change"
                                                     : nullptr;
  if (conflict)
    return Report(E_TABLE_BUSY,
                  Format("TGeoTableEditor.DataDelete: row %d of table %s was not deleted: %s; nothing was deleted. "
                         "Try again. E_TABLE_BUSY",
                         {id, dbName_, conflict}),
                  lkError);
  if (watch.FailedWith(kForeignKeyViolation)) {
    const std::string why = failedChild.empty()
                                ? Format("rows of another table name it as their parent (%s)", {failure})
                                : Format("its child rows in table %s have child rows of their own", {failedChild});
    return Report(E_SEQUENCE_OPERATIONS,
                  Format("TGeoTableEditor.DataDelete: row %d was not deleted: %s; nothing was deleted. "
                         "E_SEQUENCE_OPERATIONS",
                         {id, why}),
                  lkError);
  }
  return Report(
      r,
      Format("TGeoTableEditor.DataDelete: row %d was not deleted, nor its child rows: %s. %s",
             {id, failure.empty() ? std::string("the database did not commit it") : failure, ResultCodeName(r)}),
      lkError);
}

HRESULT TTableCore::TruncateRows() {
  WriteRun run(connector_.get());
  HRESULT r = S_OK;
  for (const ComPtr<IGeoTable>& child : ChildrenWithPID(*this)) {
    auto editor = child.As<IGeoTableEditor>();
    if (editor && (r = editor->Truncate()) != S_OK) break;
  }
  if (r == S_OK) {
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = q->DB_Truncate(dbName_);
  }
  rowCount_ = -1;
  return FinishRun(run, r, "Truncate");
}

// ---- parent links ----

HRESULT TTableCore::FixForeignKey(std::u16string_view primaryColumn, std::u16string_view foreignColumn) {
  EnsureLoaded();
  if (!IsChildKind(Group()) || PIDIndex() < 0) return E_SEQUENCE_OPERATIONS;
  constexpr char kWhere[] = "TGeoTableEditor.FixforeignKey";
  LogProcStart(kWhere);
  auto fail = [&](const char* what) {
    Report(S_FALSE, Format("TGeoTableEditor.FixforeignKey: %s. S_FALSE", {what}), lkError);
    LogProcEnd(kWhere);
    return S_FALSE;
  };
  const std::string pid = Utf8(ColumnNames()[static_cast<size_t>(PIDIndex())]);
  if (!sql::IsSafeIdentifier(pid)) return fail("no ForeignKey");
  ComPtr<IGeoInterface> owner;
  if (Self()->GetOwner(owner.out()) != S_OK || !owner) return fail("no get owner");
  auto parent = owner.As<IGeoTable>();
  if (!parent) return fail("no get IGeoTable");
  ComPtr<IGeoColumn> parentId;
  lode::BStr parentIdName;
  if (parent->GetColumn(parent->GetIDColumnIndex(), parentId.out()) != S_OK || !parentId)
    return fail("no get PrimaryKey");
  parentId->GetDBName(parentIdName.out());
  // Both key columns must be columns of their tables, by their stored names.
  ComPtr<IGeoColumn> primary;
  lode::BStr primaryName;
  if (parent->ColumnByName(lode::BStr(primaryColumn).get(), primary.out()) == S_OK && primary)
    primary->GetDBName(primaryName.out());
  std::u16string foreign;
  TGeoTypeData type;
  const std::string parentTable = DBNameOf(parent.get()), idName = AsciiLower(parentIdName.utf8());
  const std::string p = AsciiLower(primaryName.utf8()), t = Utf8(dbName_);
  if (!primary || !ColumnType(foreignColumn, foreign, type) || !sql::IsSafeIdentifier(p) ||
      !sql::IsSafeIdentifier(parentTable) || !sql::IsSafeIdentifier(idName) || !sql::IsSafeIdentifier(t)) {
    Report(E_SEQUENCE_OPERATIONS,
           Format("TGeoTableEditor.FixforeignKey: no column %s or %s. E_SEQUENCE_OPERATIONS",
                  {primaryColumn, foreignColumn}),
           lkError);
    LogProcEnd(kWhere);
    return E_SEQUENCE_OPERATIONS;
  }
  const std::string f = Utf8(foreign);
  StatementScope q = StatementScope::OnClone(connector_.get());
  std::string statement;
  if (q->GetDBType() == 2) {
    const std::string a = "public." + parentTable, c = "public." + t;
    statement = Format(
        "WITH ab AS (   SELECT A.%s, C.%s as BID      FROM %s A           JOIN %s C ON A.%s = C.%s     WHERE NOT "
        "A.%s = COALESCE(C.%s, -1) ) UPDATE %s as B    SET %s = ab.%s   FROM AB  WHERE B.%s = AB.BID",
        {idName, idName, a, c, p, f, idName, pid, c, pid, idName, idName});
  } else {
    statement = Format("MERGE INTO %s AS B USING %s AS A ON A.%s = B.%s WHEN MATCHED THEN UPDATE SET B.%s = A.%s",
                       {t, parentTable, p, f, pid, idName});
  }
  WriteRun run(connector_.get());
  const HRESULT r = FinishRun(run, q->ExecSQL(statement), "FixforeignKey");
  LogProcEnd(kWhere);
  return r;
}

}  // namespace lode::engine
