// The import of staged rows into a table. Every row is decided before anything is sent:
// the reads the rows need run once (owners, stored keys), the walk converts and judges
// each row, and the accepted rows go in one COPY, the replacements in one UPDATE, all in
// one write run, so that a failure leaves the table as it was.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/pg_connection.h"
#include "lode/db/sqlite_connection.h"
#include "lode/db/value_text.h"
#include "core/iface/system.h"
#include "core/sql/identifier.h"
#include "core/sql/write_run.h"
#include "exchange/import.h"
#include "exchange/import_values.h"
#include "exchange/pending_rows.h"
#include "exchange/table_import.h"
#include "tables/column_data.h"
#include "tables/geo_book.h"
#include "tables/local_grid.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

constexpr int32_t kNoID = -9999999;
// Begins the value of a list target that is a book row still to be made (no stored number
// begins so).
constexpr char kNewBookRowMark = '\x01';
constexpr size_t kMaxValueChars = 1500;
// The report lists this many numbers that were stored as NULL, then counts the rest.
constexpr size_t kMaxNullNotes = 100;

// The importer of either kind, read through the slots both interfaces share.
struct Importer {
  const TImportParams& p;
  template <class F>
  decltype(auto) Call(F f) const {
    return p.isCSV ? f(p.csv) : f(p.odbc);
  }
};

TGeoColumnData* DataOf(TTableCore& table, int32_t index) {
  IGeoInterface* item = table.Item(index);
  ComObject* object = item ? ComObject::FromInterface(item) : nullptr;
  auto* column = object ? object->Interface<ISystemColumnEditor>() : nullptr;
  return column ? &column->GetColumnData() : nullptr;
}

size_t CharCount(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

bool SameLower(std::u16string_view a, std::u16string_view b) { return UnicodeLower(a) == UnicodeLower(b); }

lode::BStr EngineText(std::string_view utf8) { return lode::BStr::Adopt(lode::AllocLbStrUtf8Lossy(utf8)); }

// The owner's name column and the word for it in messages, by the family of the kind.
struct OwnerName {
  std::u16string column;  // empty: no owner lookup
  std::string word;
};

OwnerName OwnerNameOf(int32_t group) {
  switch (GroupFamily(group)) {
    case 20: return {u"borehole_name", "скважины"};
    case 30: return {u"production_name", "выработки"};
    case 40: return {u"trench_name", "траншеи"};
    default: return {u"", "объекта "};
  }
}

// The name column of a kind, for row captions.
std::u16string_view CaptionColumn(int32_t group) {
  switch (group) {
    case 20: return u"borehole_name";
    case 30: return u"production_name";
    case 40: return u"trench_name";
    case 21:
    case 25: return u"depth";
    case 22:
    case 31:
    case 32:
    case 42: return u"sample_number";
    case 23:
    case 43: return u"sample_name";
    case 24:
    case 44: return u"place_num";
    case 41: return u"picket_number";
    default: return u"";
  }
}

int32_t ExpectedUniqueCount(int32_t group) {
  switch (group) {
    case 13: return 3;
    case 20: return 2;
    case 21: return 3;
    case 22: return 4;
    case 23: return 3;
    case 24: return 4;
    case 25: return 3;
    case 30: return 2;
    case 31: return 4;
    case 32: return 3;
    case 40: return 2;
    case 41: return 3;
    case 42: return 4;
    case 43: return 3;
    case 44: return 4;
    default: return -1;
  }
}

// A table column the import writes.
struct Target {
  int32_t index = -1;
  TGeoColumnData* data = nullptr;
  std::string dbName;  // UTF-8, as COPY names it
  int field = -1;  // the staged field; -1: none (a default column)
  bool isDefault = false;
  bool isPid = false;
  bool isList = false;
  std::optional<std::string> defaultValue;  // the value of a row that leaves it to its default
};

// One converted row: a value per target, nullopt for NULL, and which targets took their
// default.
struct Row {
  std::vector<std::optional<std::string>> values;
  std::vector<bool> defaulted;
};

// A staged text as the value COPY sends for a column of type, or nullopt (NULL).
std::optional<std::string> Convert(int32_t type, std::string_view text, char separator) {
  switch (type) {
    case gtdInteger:
      if (auto v = ImportInteger(text)) return std::to_string(*v);
      return std::nullopt;
    case gtdDouble:
      if (auto v = ImportDouble(text, separator)) return SqlNumber(*v);
      return std::nullopt;
    case gtdBool: return std::string(ImportBoolean(text) ? "t" : "f");
    case gtdDatetime: return db::FormatDateTimeText(ImportDateTime(text));
    default: return std::string(text);
  }
}

// A staged field's text; nullopt for a staged NULL (a NULL of an ODBC source; the CSV
// importer stages texts only) and for no field.
std::optional<std::string_view> StagedText(db::SqliteStatement& rows, int field) {
  if (field < 0 || rows.IsNull(field)) return std::nullopt;
  return rows.Text(field);
}

// The staged field of that name, the same name first, then one differing only in letter
// case; -1 for none.
int StagedField(const db::SqliteStatement& rows, std::u16string_view name) {
  return IndexOfName(
      static_cast<size_t>(rows.FieldCount()),
      [&](size_t i) -> const std::string& { return rows.FieldName(static_cast<int>(i)); }, Utf8(name));
}

// A key value of a stored row, in the form Convert gives.
std::optional<std::string> StoredKey(int32_t type, const db::Field& field) {
  if (field.IsNull()) return std::nullopt;
  switch (type) {
    case gtdInteger: return std::to_string(field.AsInteger());
    case gtdDouble: return SqlNumber(field.AsFloat());
    case gtdBool: return std::string(field.AsBoolean() ? "t" : "f");
    case gtdDatetime: return db::FormatDateTimeText(field.AsDateTime());
    default: return field.AsString();
  }
}

void AppendLength(std::string& out, size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
  out.push_back(static_cast<char>(n));
}

size_t ReadLength(const char*& p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

// The key of a row as one text, each part after its length (short keys stay within the
// string itself); nullopt when a key value is NULL (it matches nothing).
std::optional<std::string> KeyOf(const std::vector<std::optional<std::string>>& parts) {
  std::string key;
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
    AppendLength(key, part->size());
    key += *part;
  }
  return key;
}

// Rows waiting for the write, each packed as one text: per value a tag (NULL or a text, and
// whether the row left the column to its default), then the text after its length. A
// pending row so costs about its text instead of a string per value; a replaced row keeps
// its place in the order. The texts are held by PendingRows, in memory or, past its budget,
// in the staging database.
class PackedRows {
 public:
  PackedRows(std::shared_ptr<db::SqliteConnection> staging, std::string table)
      : store_(std::move(staging), std::move(table)) {}

  size_t Add(const Row& row) { return store_.Add(Pack(row)); }
  void Set(size_t slot, const Row& row) { store_.Set(slot, Pack(row)); }
  size_t Size() const { return store_.Size(); }
  bool Empty() const { return store_.Empty(); }
  // The values of a row (views valid until the next call) and which it left to their
  // default.
  void Unpack(size_t slot, std::vector<std::optional<std::string_view>>& values, std::vector<bool>& defaulted) {
    const char* p = store_.Get(slot).data();
    for (size_t i = 0; i < values.size(); ++i) {
      const char tag = *p++;
      defaulted[i] = tag & kDefaulted;
      if (!(tag & kValue)) {
        values[i] = std::nullopt;
        continue;
      }
      const size_t n = ReadLength(p);
      values[i] = std::string_view(p, n);
      p += n;
    }
  }

 private:
  static constexpr char kValue = 1, kDefaulted = 2;

  const std::string& Pack(const Row& row) {
    scratch_.clear();
    for (size_t i = 0; i < row.values.size(); ++i) {
      scratch_.push_back(static_cast<char>((row.values[i] ? kValue : 0) | (row.defaulted[i] ? kDefaulted : 0)));
      if (!row.values[i]) continue;
      AppendLength(scratch_, row.values[i]->size());
      scratch_ += *row.values[i];
    }
    return scratch_;
  }

  PendingRows store_;
  std::string scratch_;
};

// The staging database of the importer's load, where what the import holds goes past its
// budget; null before a load.
std::shared_ptr<db::SqliteConnection> StagingOf(const Importer& in) {
  db::SqliteStatement* rows = in.Call([](auto* i) { return i->GetDataSet(); });
  return rows ? rows->Connection() : nullptr;
}

// A name of its own in the staging database for what one import holds there.
std::string PendingTable(const char* what) {
  static std::atomic<uint64_t> imports{0};
  return std::string("lode_pending_") + what + "_" + std::to_string(++imports);
}

// The lines of the report's lists (replaced rows, rows not imported), held as PendingRows
// holds rows (in memory, past its budget in the staging database): an import of a million
// rows may list a million lines. A line of a replaced stored row names that row, so that it
// is listed only when the row was written.
class ReportLines {
 public:
  struct Line {
    int32_t storedID = kNoID;
    std::string_view group, text;
  };

  ReportLines(std::shared_ptr<db::SqliteConnection> staging, std::string table)
      : store_(std::move(staging), std::move(table)) {}

  void Add(std::string_view group, std::string_view text, int32_t storedID = kNoID) {
    scratch_.assign(reinterpret_cast<const char*>(&storedID), sizeof storedID);
    AppendLength(scratch_, group.size());
    scratch_ += group;
    scratch_ += text;
    store_.Add(scratch_);
  }
  size_t Size() const { return store_.Size(); }
  // The line at i, valid until the next call; read in order, the moved lines are one scan.
  Line Get(size_t i) {
    const std::string_view packed = store_.Get(i);
    Line line;
    std::memcpy(&line.storedID, packed.data(), sizeof line.storedID);
    const char* p = packed.data() + sizeof line.storedID;
    const size_t n = ReadLength(p);
    line.group = std::string_view(p, n);
    p += n;
    line.text = std::string_view(p, static_cast<size_t>(packed.data() + packed.size() - p));
    return line;
  }

 private:
  PendingRows store_;
  std::string scratch_;
};

// Where the report's JSON text goes, piece by piece.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void Raw(std::string_view json) = 0;
  // A piece of a string member's text, escaped as the engine's JSON writer escapes it
  // (each character on its own, so pieces escape as their whole would).
  void Text(std::string_view utf8) {
    if (utf8.empty()) return;
    scratch_.clear();
    AppendJsonString(scratch_, utf8);
    Raw(std::string_view(scratch_).substr(1, scratch_.size() - 2));
    last_ = utf8.back();
  }
  // The last character of the text so far ('\0' before any).
  char Last() const { return last_; }

 private:
  std::string scratch_;
  char last_ = '\0';
};

// What converting a staged row found besides its values.
enum class RowState {
  kConverted,
  kNoParent,  // the owner's name names no owner row
  kBadPid,  // a PID that is no number, and no owner name to resolve it by
  kNoOwnerName,  // an empty PID and the owner's name not staged: the import cannot go on
};

// A number that did not convert and is stored as NULL.
struct NullNote {
  size_t target = 0;
  std::string text;
};

// A row an imported row can collide with: a stored row by its ID, or an earlier row of the
// import by its place among the inserts.
struct Held {
  bool pending = false;
  int32_t at = 0;
  bool operator<(const Held& o) const { return pending != o.pending ? pending < o.pending : at < o.at; }
};

// The table's key lock for an import. Taken for the session before the stored keys are
// read, it keeps other writers of the keys out while the rows are walked, with no
// transaction open meanwhile (an idle transaction would hold the table's locks and its
// snapshot for the whole walk); handed to the write's transaction before the first write,
// it lasts until the commit or the rollback. Inside a caller's transaction the lock is the
// transaction's from the start.
class KeyTurn {
 public:
  KeyTurn(std::shared_ptr<db::PgConnection> conn, std::u16string_view dbName)
      : conn_(std::move(conn)), dbName_(dbName) {}
  ~KeyTurn() { Release(); }
  KeyTurn(const KeyTurn&) = delete;
  KeyTurn& operator=(const KeyTurn&) = delete;

  // Waits for the lock. A read outside a transaction runs on its own: the session's lock
  // outlives it, a transaction's would not.
  void Take(bool inCallersTransaction) {
    db::Query q(conn_);
    q.SetSingleStatement(true);
    if (inCallersTransaction) {
      q.SetSQL(RowKeyLockSql(dbName_));
      q.Execute();
      return;
    }
    q.SetSQL(RowKeyLockSql(dbName_, RowKeyLockHold::kSession));
    q.Open();
    q.Close();
    session_ = true;
  }
  // Before the first write: the write's transaction takes the lock (at once: the session
  // holds it) and the session lets its own go. A session that no longer held it (its
  // connection was made anew since) may have let another writer in: the import fails.
  void ToTransaction() {
    if (!session_) return;
    db::Query q(conn_);
    q.SetSingleStatement(true);
    q.SetSQL(RowKeyLockSql(dbName_));
    q.Execute();
    q.SetSQL(RowKeyLockSql(dbName_, RowKeyLockHold::kRelease));
    q.Open();
    const bool held = !q.Data().Eof() && q.Data().Fields(0).AsBoolean();
    q.Close();
    session_ = false;
    if (!held)
      throw db::Error(
          "the connection to the database was made anew during the import, and the table's keys may have changed "
          "meanwhile; nothing was written");
  }
  // After the run has ended; a failure leaves the lock to the session's end.
  void Release() noexcept {
    if (!session_) return;
    session_ = false;
    try {
      db::Query q(conn_);
      q.SetSingleStatement(true);
      q.SetSQL(RowKeyLockSql(dbName_, RowKeyLockHold::kRelease));
      q.Open();
      q.Close();
    } catch (const std::exception& e) {
      LogError(Format("TGeoTableEditor.Import: the table's key lock was not released: %s", {e.what()}));
    }
  }

 private:
  std::shared_ptr<db::PgConnection> conn_;
  std::u16string dbName_;
  bool session_ = false;  // held for the session
};

class StagedImport {
 public:
  StagedImport(TTableCore& table, const TImportParams& params)
      : table_(table),
        in_{params},
        inserts_(StagingOf(in_), PendingTable("inserts")),
        updates_(StagingOf(in_), PendingTable("updates")),
        pendingByKey_(StagingOf(in_), PendingTable("keys")),
        errors_(StagingOf(in_), PendingTable("errors")),
        replaced_(StagingOf(in_), PendingTable("replaced")) {}

  HRESULT Run(lode::BStr& report);

 private:
  HRESULT PlanColumns(std::string& missingColumn);
  // Whether the PID is linked to the same source column as the owner's name.
  bool PidLinkedToOwnerName();
  void ReadOwners(db::Query& q);
  void ReadStoredKeys(db::Query& q);
  std::optional<std::string> UniqueOf(const Row& row) const;
  // The stored or earlier row holding the row's "Unique" values, if any.
  std::optional<Held> UniqueMatch(const Row& row) const;
  std::string UniqueCaptions() const;
  // The held row at is replaced by row: its key and unique values follow.
  void Rekey(Held at, const Row& row, const std::optional<std::string>& key);
  void Replace(Held at, const Row& row, const std::optional<std::string>& key);
  // Converts one staged row (all of it, also when its parent is missing, so that its
  // caption is whole); noParent holds the owner line of kNoParent.
  RowState ConvertRow(db::SqliteStatement& rows, Row& row, int32_t& pid, std::string& noParent);
  // The numbers of the accepted row rowNumber that were stored as NULL, for the report.
  void KeepNullNotes(int32_t rowNumber);
  // The lines after the report's own: stored NULLs, rows without parent, required columns
  // the import left out.
  std::vector<std::string> Notices() const;
  std::optional<std::string> ListValue(size_t target, std::string_view text);
  // Makes the book rows the walk found names for (in the write run), and the value of a
  // list target as written: a new book row's ID in place of its mark.
  void MakeBookRows();
  std::optional<std::string_view> Written(size_t target, std::optional<std::string_view> value) const;
  std::string Caption(const Row& row) const;
  std::string PidCaption() const;
  std::string ParentCaption(int32_t pid) const;
  std::string RequiredMissing(const Row& row) const;
  std::string Pairs(db::SqliteStatement& rows) const;
  std::string KeyNames();
  // A failed row by the mode: false when the import stops.
  // A duplicate that is replaceable replaces the row it repeats in mode 2 (storedID: that
  // row's ID when it is a stored one).
  bool RowFailed(int32_t rowNumber, int32_t pid, const std::string& caption, const std::string& message,
                 bool duplicate = false, bool replaceable = false, int32_t storedID = kNoID);
  void AddTag(const std::string& tag) {
    if (std::find(tags_.begin(), tags_.end(), tag) == tags_.end()) tags_.push_back(tag);
  }
  // Whether a line of replaced_ is listed: a replaced stored row only when it was written.
  bool Listed(const ReportLines::Line& line) const {
    return line.storedID == kNoID || std::binary_search(changedIDs_.begin(), changedIDs_.end(), line.storedID);
  }
  // Counts the replaced rows that were written and those that stood as they were.
  void CountReplacements();
  // Drops what only the walk needed, before the report is made.
  void ReleaseWalkState();
  void WriteReport(bool formatValid, int32_t processed, ReportSink& out);
  void WriteLines(ReportLines& lines, bool replaced, ReportSink& out);
  // The report as the engine string the host takes.
  lode::BStr Report(bool formatValid, int32_t processed);
  void WriteRows(const std::shared_ptr<db::PgConnection>& conn);
  void WriteReplacements(const std::shared_ptr<db::PgConnection>& conn);
  void MoveSequence(const std::shared_ptr<db::PgConnection>& conn);
  void AnalyseAfterManyRows(const std::shared_ptr<db::PgConnection>& conn);

  TTableCore& table_;
  Importer in_;
  std::string dbName_;
  int32_t group_ = 0;
  uint8_t mode_ = 1;
  char separator_ = '.';
  std::vector<Target> targets_;
  std::vector<size_t> keyTargets_;  // the targets of the key columns (id and pid aside)
  bool keyComplete_ = false;  // every key column is written by the import
  // The written "Unique" columns, checked only when they can match a stored row whose key
  // differs (a key duplicate is found before).
  std::vector<size_t> uniqueTargets_;
  bool uniqueCheck_ = false;
  OwnerName owner_;
  std::string ownerTable_;
  std::unordered_map<std::string, int32_t> ownerByName_;
  std::unordered_map<int32_t, std::string> ownerNames_;
  int nameField_ = -1;  // the staged owner name
  bool pidIsName_ = false;  // the staged PID is the owner's name, even one that reads as a number
  std::unordered_map<std::string, int32_t> storedByKey_;
  std::unordered_map<std::string, Held> byUnique_;
  // With the unique check, what each held row is found by, and its PID.
  struct HeldKeys {
    std::optional<std::string> key, unique;
    int32_t pid = -1;
  };
  std::map<Held, HeldKeys> held_;
  std::map<std::pair<size_t, std::string>, std::optional<std::string>> listValues_;
  // Book rows for names no row of their book has, made with the write, so that the walk
  // writes nothing (a write would open the transaction for the rest of the walk). Until then
  // a row's value is kNewBookRowMark and the row's index here; the same name of a book is
  // one row, which a later code of that name (a new row's code) names too.
  std::vector<NewBookRow> newBookRows_;
  std::map<std::pair<std::u16string, std::u16string>, size_t> newBookRowAt_;
  std::vector<std::optional<std::string>> newBookRowIDs_;
  ComPtr<IQueryBuilder> query_;  // the clone list values are read (and book rows added) on

  PackedRows inserts_;
  PackedRows updates_;  // the new values of stored rows
  std::vector<int32_t> updateIDs_;  // their IDs
  PendingKeys pendingByKey_;  // the slots of inserts_ by key
  std::unordered_map<int32_t, size_t> updateByID_;

  std::vector<std::string> tags_, stopLines_;
  ReportLines errors_, replaced_;
  std::vector<int32_t> changedIDs_;  // the stored rows the replacement wrote, sorted
  std::vector<NullNote> rowNulls_;  // of the row being converted
  std::vector<std::string> nullLines_;
  int32_t nullsNotListed_ = 0;
  int32_t withoutParent_ = 0;  // inserted rows of a child table whose PID the import leaves empty
  std::string requiredLeftOut_;  // captions of required system columns the import does not write
  int faultField_ = -1;  // the importer's staged reason a record failed, if it stages one
  int32_t imported_ = 0, updated_ = 0, failed_ = 0;
  int32_t unchanged_ = 0;  // replacements of stored rows that held those values already
  std::string coordMessage_;
};

HRESULT StagedImport::PlanColumns(std::string& missingColumn) {
  const TGeoArrayWidestring sources = in_.Call([](auto* i) { return i->GetSource(); });
  const TGeoArrayWidestring columns = in_.Call([](auto* i) { return i->GetColumns(); });
  std::u16string autoincrement;
  in_.Call([&](auto* i) { return i->GetColumnAutoincrement(autoincrement); });
  db::SqliteStatement* rows = in_.Call([](auto* i) { return i->GetDataSet(); });
  const int32_t count = table_.ItemCount();
  for (int32_t c = 0; c < count; ++c) {
    TGeoColumnData* data = DataOf(table_, c);
    if (!data) continue;
    size_t link = columns.size();
    for (size_t k = 0; k < columns.size(); ++k)
      if (SameLower(columns[k], data->DBName)) link = k;
    if (link == columns.size()) {
      LogInfo(Format("_colNames^[%d] %s ***", {c, data->DBName}));
      if (!data->IsUserCol && data->IsRequired && c != table_.IDIndex() && c != table_.PIDIndex())
        requiredLeftOut_ += (requiredLeftOut_.empty() ? "«" : "», «") + Utf8(data->Name);
      continue;
    }
    LogInfo(Format("_colNames^[%d] %s → %s", {c, sources[link], data->DBName}));
    // The ID comes from the table's identity, never from the file.
    if (c == table_.IDIndex()) continue;
    Target t;
    t.index = c;
    t.data = data;
    t.dbName = Utf8(data->DBName);
    if (!sql::IsSafeIdentifier(t.dbName)) {
      missingColumn = t.dbName;
      return E_SEQUENCE_OPERATIONS;
    }
    t.isPid = c == table_.PIDIndex();
    t.isList = data->Group == ggColListValue || data->Group == ggColListFormuls || data->Group == ggColBookValues;
    t.isDefault = in_.Call([&](auto* i) { return i->IsColumnDefaultValue(data->DBName); }) == S_OK;
    const std::u16string& fieldName = in_.p.isCSV ? data->DBName : sources[link];
    t.field = rows ? StagedField(*rows, fieldName) : -1;
    // A column without a default of its own takes the empty text: a string column stores
    // it, a column of another type has no value for it.
    if (t.isDefault)
      t.defaultValue = TrimText(data->Default).empty() && data->TypeData != gtdString
                           ? std::nullopt
                           : Convert(data->TypeData, Utf8(data->Default), '.');
    if (t.field < 0 && !t.isDefault) {
      missingColumn = Utf8(data->DBName);
      return S_FALSE;
    }
    targets_.push_back(std::move(t));
  }
  (void)autoincrement;
  if (!requiredLeftOut_.empty()) requiredLeftOut_ += "»";

  TGeoArrayWidestring keys;
  table_.GetKeyColumns(keys, false);
  keyComplete_ = true;
  for (const std::u16string& key : keys) {
    if (key == u"id" || SameLower(key, u"pid")) continue;
    size_t found = targets_.size();
    for (size_t t = 0; t < targets_.size(); ++t)
      if (SameLower(targets_[t].data->DBName, key)) found = t;
    if (found == targets_.size()) {
      keyComplete_ = false;
      continue;
    }
    keyTargets_.push_back(found);
  }
  keyComplete_ = keyComplete_ && !keyTargets_.empty();

  for (size_t t = 0; t < targets_.size(); ++t)
    if (targets_[t].data->Unique) uniqueTargets_.push_back(t);
  const bool keysAreUnique =
      keyComplete_ && std::all_of(keyTargets_.begin(), keyTargets_.end(), [&](size_t k) {
        return std::find(uniqueTargets_.begin(), uniqueTargets_.end(), k) != uniqueTargets_.end();
      });
  uniqueCheck_ = !uniqueTargets_.empty() && !keysAreUnique;
  return S_OK;
}

bool StagedImport::PidLinkedToOwnerName() {
  const TGeoArrayWidestring sources = in_.Call([](auto* i) { return i->GetSource(); });
  const TGeoArrayWidestring columns = in_.Call([](auto* i) { return i->GetColumns(); });
  const TGeoColumnData* pid = table_.PIDIndex() >= 0 ? DataOf(table_, table_.PIDIndex()) : nullptr;
  std::optional<std::u16string_view> pidSource, nameSource;
  for (size_t k = 0; k < columns.size() && k < sources.size(); ++k) {
    if (pid && SameLower(columns[k], pid->DBName)) pidSource = sources[k];
    if (SameLower(columns[k], owner_.column)) nameSource = sources[k];
  }
  return pidSource && nameSource && !pidSource->empty() && *pidSource == *nameSource;
}

void StagedImport::ReadOwners(db::Query& q) {
  // Every owner row once: its name gives the PID of a row without one, its ID says whether
  // a PID given in the file names a row. A name held twice gives the lowest ID.
  q.SetSQL(Format("SELECT id, %s AS name FROM %s ORDER BY id", {owner_.column, ownerTable_}));
  LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
  q.Open();
  for (db::Dataset& d = q.Data(); !d.Eof(); d.Next()) {
    const int32_t id = d.FieldByName("id").AsInteger();
    const std::string name = d.FieldByName("name").AsString();
    ownerByName_.emplace(name, id);
    ownerNames_.emplace(id, name);
  }
  q.Close();
}

void StagedImport::ReadStoredKeys(db::Query& q) {
  const std::vector<size_t> keys = keyComplete_ ? keyTargets_ : std::vector<size_t>();
  const std::vector<size_t> uniques = uniqueCheck_ ? uniqueTargets_ : std::vector<size_t>();
  const bool withPid = uniqueCheck_ && table_.PIDIndex() >= 0;
  std::string select = withPid ? "SELECT id, pid" : "SELECT id";
  for (size_t t : keys) select += ", " + targets_[t].dbName;
  for (size_t t : uniques) select += ", " + targets_[t].dbName;
  q.SetSQL(select + " FROM " + dbName_ + " ORDER BY id");
  LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
  q.Open();
  std::vector<std::optional<std::string>> parts(keys.size()), uniqueParts(uniques.size());
  for (db::Dataset& d = q.Data(); !d.Eof(); d.Next()) {
    const int32_t id = d.Fields(0).AsInteger();
    int f = withPid ? 2 : 1;
    for (size_t k = 0; k < keys.size(); ++k) parts[k] = StoredKey(targets_[keys[k]].data->TypeData, d.Fields(f++));
    for (size_t k = 0; k < uniques.size(); ++k)
      uniqueParts[k] = StoredKey(targets_[uniques[k]].data->TypeData, d.Fields(f++));
    const std::optional<std::string> key = keyComplete_ ? KeyOf(parts) : std::nullopt;
    if (key) storedByKey_.emplace(*key, id);
    if (uniqueCheck_) {
      HeldKeys& h = held_[Held{false, id}];
      h.key = key;
      h.unique = KeyOf(uniqueParts);
      h.pid = withPid && !d.Fields(1).IsNull() ? d.Fields(1).AsInteger() : -1;
      if (h.unique) byUnique_.emplace(*h.unique, Held{false, id});
    }
  }
  q.Close();
}

std::optional<std::string> StagedImport::UniqueOf(const Row& row) const {
  std::vector<std::optional<std::string>> parts;
  for (size_t t : uniqueTargets_) parts.push_back(row.values[t]);
  return KeyOf(parts);
}

std::optional<Held> StagedImport::UniqueMatch(const Row& row) const {
  if (!uniqueCheck_) return std::nullopt;
  const std::optional<std::string> unique = UniqueOf(row);
  if (!unique) return std::nullopt;
  auto found = byUnique_.find(*unique);
  if (found == byUnique_.end()) return std::nullopt;
  return found->second;
}

std::string StagedImport::UniqueCaptions() const {
  std::string captions;
  for (size_t t : uniqueTargets_) captions += (captions.empty() ? "" : ", ") + Utf8(targets_[t].data->Name);
  return captions;
}

void StagedImport::Rekey(Held at, const Row& row, const std::optional<std::string>& key) {
  if (!uniqueCheck_) {
    if (at.pending && key) pendingByKey_.Insert(*key, at.at);
    return;
  }
  HeldKeys& h = held_[at];
  if (h.key) {
    if (at.pending) {
      pendingByKey_.Erase(*h.key, at.at);
    } else if (auto s = storedByKey_.find(*h.key); s != storedByKey_.end() && s->second == at.at) {
      storedByKey_.erase(s);
    }
  }
  if (h.unique)
    if (auto u = byUnique_.find(*h.unique); u != byUnique_.end() && !(u->second < at) && !(at < u->second))
      byUnique_.erase(u);
  h.key = key;
  h.unique = UniqueOf(row);
  h.pid = -1;
  for (size_t i = 0; i < targets_.size(); ++i)
    if (targets_[i].isPid && row.values[i]) h.pid = ImportInteger(*row.values[i]).value_or(-1);
  if (h.key) {
    if (at.pending)
      pendingByKey_.Assign(*h.key, at.at);
    else
      storedByKey_.insert_or_assign(*h.key, at.at);
  }
  if (h.unique) byUnique_.insert_or_assign(*h.unique, at);
}

void StagedImport::Replace(Held at, const Row& row, const std::optional<std::string>& key) {
  if (at.pending) {
    inserts_.Set(static_cast<size_t>(at.at), row);
  } else if (auto u = updateByID_.find(at.at); u != updateByID_.end()) {
    updates_.Set(u->second, row);
  } else {
    updateByID_.emplace(at.at, updates_.Add(row));
    updateIDs_.push_back(at.at);
  }
  if (uniqueCheck_) Rekey(at, row, key);
}

std::optional<std::string> StagedImport::ListValue(size_t target, std::string_view text) {
  auto [it, added] = listValues_.try_emplace({target, std::string(text)});
  if (!added) return it->second;
  const Target& t = targets_[target];
  ComPtr<IGeoColumn> column = ComPtr<IGeoInterface>(table_.Item(t.index)).As<IGeoColumn>();
  ComPtr<IGeoParams> params;
  if (auto editor = column.As<IGeoColumnEditor>()) editor->GetParams(params.out());
  NewBookRow later;
  const std::u16string value =
      ImportListValue(query_.get(), in_.Call([](auto* i) -> const TGeoArrayWidestring& { return i->GetCodeColumns(); }),
                      in_.Call([](auto* i) -> const TGeoArrayBoolean& { return i->GetCodeFlags(); }), column.get(),
                      Utf16(text), t.data->DBName, static_cast<uint8_t>(t.data->Group), params.get(), &later);
  if (!later.book.empty() && (later.make || newBookRowAt_.contains({later.book, later.name}))) {
    const auto [at, made] = newBookRowAt_.try_emplace({later.book, later.name}, newBookRows_.size());
    if (made) newBookRows_.push_back(std::move(later));
    it->second = kNewBookRowMark + std::to_string(at->second);
  } else if (value != u"NULL") {
    it->second = Utf8(value);
  }
  return it->second;
}

void StagedImport::MakeBookRows() {
  newBookRowIDs_.clear();
  for (const NewBookRow& row : newBookRows_) {
    // Another session may have added the name (or a row of that code) since the walk looked.
    std::u16string id = FindBookRow(query_.get(), row.book, row.name, false);
    if (id == u"-9999999") id = InsertBookRow(query_.get(), row.book, row.name);
    newBookRowIDs_.push_back(id == u"-9999999" ? std::nullopt : std::optional<std::string>(Utf8(id)));
  }
}

std::optional<std::string_view> StagedImport::Written(size_t target, std::optional<std::string_view> value) const {
  if (!value || !targets_[target].isList || value->empty() || value->front() != kNewBookRowMark) return value;
  const size_t at = std::stoul(std::string(value->substr(1)));
  const std::optional<std::string>& id = newBookRowIDs_.at(at);
  return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

RowState StagedImport::ConvertRow(db::SqliteStatement& rows, Row& row, int32_t& pid, std::string& noParent) {
  row.values.assign(targets_.size(), std::nullopt);
  row.defaulted.assign(targets_.size(), false);
  rowNulls_.clear();
  pid = -1;
  RowState state = RowState::kConverted;
  for (size_t i = 0; i < targets_.size(); ++i) {
    const Target& t = targets_[i];
    const std::optional<std::string_view> staged = StagedText(rows, t.field);
    const std::string_view text = staged.value_or(std::string_view());
    if (t.isPid) {
      // A PID given as an integer is used; anything else is resolved by the owner's name, as
      // is the owner's name itself linked to the PID (a hole named 101 is no ID).
      if (auto given = pidIsName_ ? std::nullopt : ImportInteger(text)) {
        pid = *given;
        row.values[i] = std::to_string(pid);
        continue;
      }
      if (!owner_.column.empty() && nameField_ < 0) {
        state = TrimText(Utf16(text)).empty() ? RowState::kNoOwnerName : RowState::kBadPid;
        continue;
      }
      const std::string name = nameField_ >= 0 && !rows.IsNull(nameField_) ? std::string(rows.Text(nameField_)) : "";
      auto found = ownerByName_.find(name);
      if (found == ownerByName_.end()) {
        noParent = Format("Отсутствует ID для %s %s", {owner_.word, name});
        if (state == RowState::kConverted) state = RowState::kNoParent;
        continue;
      }
      pid = found->second;
      row.values[i] = std::to_string(pid);
      continue;
    }
    if (t.isDefault && (t.field < 0 || text.empty() || text == "NULL")) {
      row.values[i] = t.defaultValue;
      row.defaulted[i] = true;
      continue;
    }
    // A NULL stays NULL, but in a Boolean column, which holds none: false, as for an empty
    // text.
    if (!staged && t.data->TypeData != gtdBool) continue;
    if (t.isList) {
      // A row that fails adds no book row, nor does a text the database cannot hold.
      if (state == RowState::kConverted && text.find('\0') == std::string_view::npos)
        row.values[i] = ListValue(i, text);
      continue;
    }
    row.values[i] = Convert(t.data->TypeData, text, separator_);
    // A number that does not convert is stored as NULL, and the report says so; an empty
    // cell and "NULL" are no value.
    if (!row.values[i] && (t.data->TypeData == gtdInteger || t.data->TypeData == gtdDouble) && text != "NULL" &&
        !TrimText(Utf16(text)).empty())
      rowNulls_.push_back({i, std::string(text)});
  }
  return state;
}

void StagedImport::KeepNullNotes(int32_t rowNumber) {
  for (const NullNote& n : rowNulls_) {
    if (nullLines_.size() == kMaxNullNotes) {
      ++nullsNotListed_;
      continue;
    }
    nullLines_.push_back(
        Format("Строка %d, столбец «%s»: «%s»", {rowNumber, Utf8(targets_[n.target].data->Name), n.text}));
  }
  rowNulls_.clear();
}

std::vector<std::string> StagedImport::Notices() const {
  std::vector<std::string> lines;
  if (!nullLines_.empty()) {
    lines.push_back("—Не числа, записано NULL:");
    lines.insert(lines.end(), nullLines_.begin(), nullLines_.end());
    if (nullsNotListed_ > 0) lines.push_back(Format("и ещё таких значений: %d", {nullsNotListed_}));
  }
  if (withoutParent_ > 0)
    lines.push_back(
        Format("Строк без родительской записи (PID не задан): %d. Свяжите их с владельцем исправлением внешнего "
               "ключа: PUT \"/file/import\"",
               {withoutParent_}));
  if (!requiredLeftOut_.empty() && imported_ > 0)
    lines.push_back(Format("Обязательные столбцы не связаны со столбцами источника, записано NULL: %s (строк: %d)",
                           {requiredLeftOut_, imported_}));
  return lines;
}

std::string StagedImport::RequiredMissing(const Row& row) const {
  std::string captions;
  for (size_t i = 0; i < targets_.size(); ++i) {
    const Target& t = targets_[i];
    if (t.data->IsUserCol || t.isPid || !t.data->IsRequired) continue;
    if (row.values[i] && !row.values[i]->empty()) continue;
    captions += (captions.empty() ? "" : ", ") + Utf8(t.data->Name);
  }
  return captions.empty() ? "" : Format("некорректное значение столбца  «%s»", {captions});
}

std::string StagedImport::Caption(const Row& row) const {
  auto valueOf = [&](std::u16string_view name, std::string* caption) -> std::optional<std::string> {
    for (size_t i = 0; i < targets_.size(); ++i) {
      const Target& t = targets_[i];
      if (t.data->IsUserCol || !SameLower(t.data->DBName, name)) continue;
      if (caption) *caption = Utf8(t.data->Name);
      return row.values[i].value_or("");
    }
    return std::nullopt;
  };
  if (group_ == 13)
    return Format("(«%s» %s)", {valueOf(u"name", nullptr).value_or(""), valueOf(u"code", nullptr).value_or("")});
  const std::u16string_view column = CaptionColumn(group_);
  if (column.empty()) return "";
  std::string caption;
  if (auto value = valueOf(column, &caption)) return Format("(«%s» %s)", {caption, *value});
  return "";
}

std::string StagedImport::PidCaption() const {
  for (const Target& t : targets_)
    if (t.isPid) return Utf8(t.data->Name);
  return "PID";
}

std::string StagedImport::ParentCaption(int32_t pid) const {
  if (group_ == 20 || group_ == 30 || group_ == 40 || owner_.column.empty()) return "";
  if (pid == -1) return " ";
  auto found = ownerNames_.find(pid);
  if (found == ownerNames_.end()) return "";
  for (const Target& t : targets_)
    if (SameLower(t.data->DBName, owner_.column)) return Format("%s %s:", {t.data->Name, found->second});
  const int32_t count = table_.ItemCount();
  for (int32_t c = 0; c < count; ++c)
    if (TGeoColumnData* data = DataOf(table_, c); data && SameLower(data->DBName, owner_.column))
      return Format("%s %s:", {data->Name, found->second});
  return "";
}

std::string StagedImport::Pairs(db::SqliteStatement& rows) const {
  std::string pairs;
  for (size_t t : keyTargets_) {
    const Target& target = targets_[t];
    const std::string_view text =
        target.field >= 0 && !rows.IsNull(target.field) ? rows.Text(target.field) : std::string_view();
    pairs += (pairs.empty() ? "" : ", ") + Format("'%s'='%s'", {target.data->Name, text});
  }
  return pairs;
}

std::string StagedImport::KeyNames() {
  TGeoArrayWidestring names;
  table_.GetKeyColumns(names, true);
  std::string text;
  for (size_t i = 1; i < names.size(); ++i) text += (text.empty() ? "'" : ",'") + Utf8(names[i]) + "'";
  return text;
}

bool StagedImport::RowFailed(int32_t rowNumber, int32_t pid, const std::string& caption, const std::string& message,
                             bool duplicate, bool replaceable, int32_t storedID) {
  AddTag(duplicate ? "Duplicate data" : "Incorrect data");
  const std::string parent = ParentCaption(pid);
  std::string text = message;
  if (text.empty() && group_ != 20 && group_ != 30 && group_ != 40) text = "Критическая ошибка";
  switch (mode_) {
    case 1:
      ++failed_;
      stopLines_.push_back(
          Format("%sСтрока %d%s: %s", {"Импорт остановлен:\n" + parent + "\n", rowNumber, caption, text}));
      return false;
    case 2:
      if (duplicate && replaceable) {
        replaced_.Add(parent, Format("Строка %d%s: %s", {rowNumber, caption, text}), storedID);
        ++updated_;
        return true;
      }
      AddTag("Incorrect data");
      errors_.Add(parent, Format("Строка %d%s: %s", {rowNumber, caption, text}));
      ++failed_;
      return true;
    case 3:
      errors_.Add(parent, Format("Строка %d%s: %s", {rowNumber, caption, text}));
      ++failed_;
      return true;
    default: return true;
  }
}

void StagedImport::CountReplacements() {
  updated_ = unchanged_ = 0;
  for (size_t i = 0; i < replaced_.Size(); ++i) ++(Listed(replaced_.Get(i)) ? updated_ : unchanged_);
}

void StagedImport::ReleaseWalkState() {
  std::unordered_map<std::string, int32_t>().swap(storedByKey_);
  std::unordered_map<std::string, Held>().swap(byUnique_);
  std::map<Held, HeldKeys>().swap(held_);
  std::unordered_map<int32_t, size_t>().swap(updateByID_);
  std::vector<int32_t>().swap(updateIDs_);
  std::unordered_map<std::string, int32_t>().swap(ownerByName_);
  listValues_.clear();
  // Their many small blocks go back to the system before the report's one large string is
  // made, instead of staying resident beside it.
  malloc_trim(0);
}

void StagedImport::WriteLines(ReportLines& lines, bool replaced, ReportSink& out) {
  // A group's line before the first of its lines (after another group's).
  std::string previous;
  bool first = true;
  for (size_t i = 0; i < lines.Size(); ++i) {
    const ReportLines::Line line = lines.Get(i);
    if (replaced && !Listed(line)) continue;
    if (!line.group.empty() && line.group != previous) {
      if (!first) out.Text("\n");
      out.Text(line.group);
      first = false;
    }
    previous.assign(line.group);
    if (!first) out.Text("\n");
    out.Text(line.text);
    first = false;
  }
}

void StagedImport::WriteReport(bool formatValid, int32_t processed, ReportSink& out) {
  auto joined = [](const std::vector<std::string>& list, const char* between) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) text += (i ? between : "") + list[i];
    return text;
  };
  if (!coordMessage_.empty()) {
    Json report = Json::object();
    report["message"] = "WRONG PROJECT PARAMS";
    report["data"] = coordMessage_;
    out.Raw(WriteJson(report, JsonStyle::Compact));
    return;
  }
  if (mode_ < 1 || mode_ > 3) return;
  std::string head = formatValid ? "" : "Таблица имеет неверный/устаревший формат, импорт запрещен!\n";
  head += Format("Всего обработано: %d\n", {processed});
  std::vector<std::string> tags = tags_;
  if (mode_ == 1 && tags.empty()) tags = {"Ok"};
  const std::vector<std::string> notices = Notices();
  if (!notices.empty() && std::find(tags.begin(), tags.end(), "Incorrect data") == tags.end())
    tags.push_back("Incorrect data");
  std::string json;
  AppendJsonString(json, "message");
  json += ':';
  AppendJsonString(json, joined(tags, ", "));
  json += ',';
  AppendJsonString(json, "data");
  out.Raw("{" + json + ":\"");
  switch (mode_) {
    case 1:
      out.Text(head + Format("Добавлено: %d\n\n", {imported_}));
      out.Text(joined(stopLines_, "\n"));
      break;
    case 2:
      out.Text(head + Format("Добавлено: %d, Заменено: %d, Не импортировано: %d\n\n", {imported_, updated_, failed_}));
      if (updated_ > 0) {
        out.Text("—Заменено:\n");
        WriteLines(replaced_, true, out);
        out.Text("\n\n");
      }
      if (errors_.Size() > 0) {
        out.Text("—Не импортировано:\n");
        WriteLines(errors_, false, out);
        out.Text("\n");
      }
      out.Text("\n\n");
      // Rows that repeat stored rows value for value: nothing was written for them.
      if (unchanged_ > 0) out.Text(Format("Не изменено (значения совпали с хранимыми): %d\n", {unchanged_}));
      break;
    case 3:
      out.Text(head + Format("Добавлено: %d, Пропущено: %d\n\n", {imported_, failed_}));
      if (errors_.Size() > 0) {
        out.Text("—Пропущено:\n");
        WriteLines(errors_, false, out);
        out.Text("\n");
      }
      break;
  }
  if (!notices.empty()) {
    if (out.Last() != '\n') out.Text("\n");
    out.Text(joined(notices, "\n") + "\n");
  }
  out.Raw("\"}");
}

lode::BStr StagedImport::Report(bool formatValid, int32_t processed) {
  // Two passes over the report: the first counts its UTF-16 units, the second writes them
  // into the engine string, so that a report of a million lines is held once, as the
  // string the host takes.
  struct Count final : ReportSink {
    size_t units = 0;
    std::u16string scratch;
    void Raw(std::string_view json) override {
      scratch.resize(json.size());
      units += Utf8ToUtf16LossyInto(json, scratch.data());
    }
  } count;
  WriteReport(formatValid, processed, count);
  if (count.units > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("the import report is too long");
  lode::BStr text = lode::BStr::Adopt(LbAllocStringLen(nullptr, static_cast<uint32_t>(count.units)));
  struct Fill final : ReportSink {
    char16_t* at = nullptr;
    char16_t* end = nullptr;
    std::u16string scratch;
    void Raw(std::string_view json) override {
      if (json.size() <= static_cast<size_t>(end - at)) {
        at += Utf8ToUtf16LossyInto(json, at);
        return;
      }
      scratch.resize(json.size());
      const size_t n = std::min(Utf8ToUtf16LossyInto(json, scratch.data()), static_cast<size_t>(end - at));
      std::copy_n(scratch.data(), n, at);
      at += n;
    }
  } fill;
  fill.at = text.get();
  fill.end = fill.at + count.units;
  if (count.units > 0) WriteReport(formatValid, processed, fill);
  return text;
}

void StagedImport::WriteRows(const std::shared_ptr<db::PgConnection>& conn) {
  if (inserts_.Empty()) return;
  std::vector<std::string> names;
  for (const Target& t : targets_) names.push_back(t.dbName);
  db::PgCopy copy(conn, dbName_, names);
  std::vector<std::optional<std::string_view>> values(targets_.size());
  std::vector<bool> defaulted(targets_.size());
  for (size_t r = 0; r < inserts_.Size(); ++r) {
    inserts_.Unpack(r, values, defaulted);
    for (size_t i = 0; i < values.size(); ++i) values[i] = Written(i, values[i]);
    copy.AddRow(values);
  }
  LogSQL(Format("TGeoTableEditor.Import: COPY %s (%d rows)", {dbName_, static_cast<int32_t>(inserts_.Size())}));
  copy.End();
}

void StagedImport::WriteReplacements(const std::shared_ptr<db::PgConnection>& conn) {
  if (updates_.Empty()) return;
  // The new values beside the stored rows' IDs; a column a row leaves to its default keeps
  // its stored value there.
  constexpr char kReplace[] = "lode_import_replace";
  std::string select = "id", set, stored, replaced;
  std::vector<std::string> names = {"id"};
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::string& c = targets_[i].dbName;
    select += ", " + c + ", false AS keep_" + std::to_string(i);
    names.push_back(c);
    names.push_back("keep_" + std::to_string(i));
    const std::string value = Format("CASE WHEN r.keep_%d THEN t.%s ELSE r.%s END", {static_cast<int32_t>(i), c, c});
    set += (set.empty() ? "" : ", ") + c + " = " + value;
    stored += (stored.empty() ? "t." : ", t.") + c;
    replaced += (replaced.empty() ? "" : ", ") + value;
  }
  db::Query q(conn);
  q.SetSingleStatement(true);
  q.SetSQL(
      Format("CREATE TEMP TABLE %s ON COMMIT DROP AS SELECT %s FROM %s WITH NO DATA", {kReplace, select, dbName_}));
  LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
  q.Execute();
  {
    db::PgCopy copy(conn, kReplace, names);
    std::vector<std::optional<std::string_view>> values(names.size());
    std::vector<std::optional<std::string_view>> row(targets_.size());
    std::vector<bool> defaulted(targets_.size());
    for (size_t r = 0; r < updates_.Size(); ++r) {
      updates_.Unpack(r, row, defaulted);
      const std::string idText = std::to_string(updateIDs_[r]);
      values[0] = idText;
      for (size_t i = 0; i < targets_.size(); ++i) {
        values[1 + 2 * i] = Written(i, row[i]);
        values[2 + 2 * i] = defaulted[i] ? "t" : "f";
      }
      copy.AddRow(values);
    }
    copy.End();
  }
  // A row whose values all stand is left alone: no new row version, no index entries.
  // The rows written come back, for the report and the statistics.
  q.SetSQL(Format("UPDATE %s t SET %s FROM %s r WHERE t.id = r.id AND ROW(%s) IS DISTINCT FROM ROW(%s) RETURNING t.id",
                  {dbName_, set, kReplace, stored, replaced}));
  LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
  q.Open();
  changedIDs_.reserve(static_cast<size_t>(q.Data().RecordCount()));
  for (db::Dataset& d = q.Data(); !d.Eof(); d.Next()) changedIDs_.push_back(d.Fields(0).AsInteger());
  q.Close();
  std::sort(changedIDs_.begin(), changedIDs_.end());
  q.SetSQL(Format("DROP TABLE %s", {kReplace}));
  q.Execute();
}

void StagedImport::MoveSequence(const std::shared_ptr<db::PgConnection>& conn) {
  // Forward only: the IDs of rows deleted at the end are never handed out again.
  db::Query q(conn);
  q.SetSingleStatement(true);
  q.SetSQL(
      Format("SELECT setval(s.seq, m.maxid) FROM (SELECT pg_get_serial_sequence(:tbl, 'id')::regclass AS seq) s, "
             "(SELECT MAX(id) AS maxid FROM %s) m WHERE m.maxid > COALESCE(pg_sequence_last_value(s.seq), 0)",
             {dbName_}));
  q.SetString("tbl", "public." + dbName_);
  LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
  q.Open();
  q.Close();
}

void StagedImport::AnalyseAfterManyRows(const std::shared_ptr<db::PgConnection>& conn) {
  // Only rows written count: a replacement that found every value standing wrote nothing.
  // Until autovacuum comes round, the planner would take the table at its old size and
  // read a page of it by sorting the whole table: a write of at least a tenth of the rows
  // it held (and of kAnalyzeRows) leaves it analysed, as autovacuum would.
  constexpr int64_t kAnalyzeRows = 1000;
  const int64_t written = static_cast<int64_t>(imported_) + static_cast<int64_t>(changedIDs_.size());
  if (written < kAnalyzeRows) return;
  try {
    db::Query q(conn);
    q.SetSingleStatement(true);
    q.SetSQL("SELECT reltuples FROM pg_class WHERE oid = CAST(:tbl AS regclass)");
    q.SetString("tbl", "public." + dbName_);
    q.Open();
    const double before = q.Data().Eof() ? -1 : q.Data().Fields(0).AsFloat();  // -1: never analysed
    q.Close();
    if (before >= 0 && written * 10 < before) return;
    q.SetSQL("ANALYZE public." + dbName_);
    LogSQL(Format("TGeoTableEditor.Import: %s", {q.SQL()}));
    // Committed at once: an ANALYZE left in an open transaction would hold its lock on the
    // table (and its xid) until the session's next write, and its statistics would reach no
    // other session. Inside a caller's run it commits with the run.
    if (conn->InRun() || conn->InTransaction())
      q.Execute();
    else
      q.ExecuteAutocommit();
  } catch (const std::exception& e) {
    // The rows are written; the statistics wait for autovacuum.
    LogError(Format("TGeoTableEditor.Import: the table was not analysed: %s", {e.what()}));
  }
}

HRESULT StagedImport::Run(lode::BStr& report) {
  table_.SetLoaded(table_.Load() == S_OK);
  dbName_ = Utf8(table_.DBName());
  group_ = table_.Group();
  mode_ = in_.Call([](auto* i) { return i->GetOnError(); });
  separator_ = in_.Call([](auto* i) { return i->GetDecimalSeparator(); });
  LogProcStart("TGeoTableEditor.Import");
  struct End {
    ~End() { LogProcEnd("TGeoTableEditor.Import"); }
  } end;

  // The table's format: the kind's number of unique system columns.
  if (const int32_t expected = ExpectedUniqueCount(group_); expected >= 0) {
    int32_t unique = 0;
    for (int32_t c = 0; c < table_.ItemCount(); ++c)
      if (TGeoColumnData* data = DataOf(table_, c); data && !data->IsUserCol && data->Unique) ++unique;
    if (unique != expected) {
      tags_ = {"Outdated table"};
      report = Report(false, 0);
      LogError("TGeoTableEditor.Import. Outdated table. Exit");
      table_.SetLastError("TGeoTableEditor.Import. Outdated table. Exit");
      return S_OK;
    }
  }
  if (mode_ != 1) tags_ = {"Ok"};

  auto incorrect = [&](const std::string& column) {
    Json j = Json::object();
    j["message"] = "Incorrect data";
    j["data"] = Format("Невозможно загрузить данные для столбца %s", {column});
    const std::string text = WriteJson(j, JsonStyle::Compact);
    report = EngineText(text);
    table_.SetLastError(text);
    return S_FALSE;
  };
  std::string missing;
  if (const HRESULT r = PlanColumns(missing); r == S_FALSE) {
    return incorrect(missing);
  } else if (r != S_OK) {
    const std::string text =
        Format("TGeoTableEditor.Import: incorrect column name \"%s\". E_SEQUENCE_OPERATIONS", {missing});
    report = EngineText(text);
    table_.SetLastError(text);
    return r;
  }
  db::SqliteStatement* rows = in_.Call([](auto* i) { return i->GetDataSet(); });
  owner_ = OwnerNameOf(group_);
  const bool hasPid = std::any_of(targets_.begin(), targets_.end(), [](const Target& t) { return t.isPid; });
  if (hasPid && !owner_.column.empty()) {
    if (auto parent = ComPtr<IGeoInterface>(table_.Owner()).As<IGeoTable>()) {
      lode::BStr name;
      parent->GetDBName(name.out());
      ownerTable_ = name.utf8();
    }
    nameField_ = rows ? StagedField(*rows, owner_.column) : -1;
    pidIsName_ = PidLinkedToOwnerName();
    if (ownerTable_.empty() || !sql::IsSafeIdentifier(ownerTable_)) owner_.column.clear();
  } else {
    owner_.column.clear();  // a top-level table, or one whose PID is not imported
  }
  const bool childWithoutPid =
      !hasPid && table_.PIDIndex() >= 0 && ComPtr<IGeoInterface>(table_.Owner()).As<IGeoTable>();

  std::shared_ptr<db::PgConnection> conn =
      std::dynamic_pointer_cast<db::PgConnection>(TConnectorBASE::Of(table_.Connector()).DbConnection());
  if (!sql::IsSafeIdentifier(dbName_) || !conn) {
    // The physical name is for the log, not for the client.
    LogError(Format("TGeoTableEditor.Import: the table \"%s\" cannot take a COPY", {dbName_}));
    const std::string text = "TGeoTableEditor.Import: the table cannot take a COPY. E_SEQUENCE_OPERATIONS";
    report = EngineText(text);
    table_.SetLastError(text);
    return E_SEQUENCE_OPERATIONS;
  }

  // Released after the run has ended (declared before it, it is destroyed after it too).
  KeyTurn keyTurn(conn, table_.DBName());
  WriteRun run(table_.Connector());
  HRESULT result = S_OK;
  int32_t rowNumber = 0;
  bool stopped = false;
  bool ownerNameMissing = false;
  try {
    table_.NewQueryOut(query_.out());
    db::Query q(conn);
    q.SetSingleStatement(true);
    if (!owner_.column.empty()) ReadOwners(q);
    if (keyComplete_ || uniqueCheck_) {
      // No row change or other import adds a key between this read and the commit.
      keyTurn.Take(run.Joined() || conn->InTransaction());
      ReadStoredKeys(q);
    }
    const std::string keyNames = keyComplete_ ? KeyNames() : "";
    const bool local = in_.Call([](auto* i) { return i->GetLocalXYZ(); });
    std::vector<std::u16string> coordNames;
    for (const Target& t : targets_) coordNames.push_back(t.data->DBName);

    if (keyComplete_)
      pendingByKey_.Reserve(static_cast<size_t>(std::max(0, in_.Call([](auto* i) { return i->GetRowCount(); }))));
    if (rows) rows->Reset();
    faultField_ = rows ? StagedField(*rows, TImport::kRecordFaultColumn) : -1;
    Row row;
    while (!stopped && rows && rows->Next()) {
      // A record the importer could not read whole fails as it stands.
      if (faultField_ >= 0 && !rows->IsNull(faultField_)) {
        if (!RowFailed(++rowNumber, -1, "", std::string(rows->Text(faultField_)))) {
          result = E_SEQUENCE_OPERATIONS;
          stopped = true;
        }
        continue;
      }
      // A duplicate: the key of a stored row or of an earlier row of this import.
      std::optional<std::string> key;
      if (keyComplete_) {
        std::vector<std::optional<std::string>> parts;
        for (size_t t : keyTargets_) {
          const Target& target = targets_[t];
          if (target.field >= 0 && rows->IsNull(target.field)) {
            parts.push_back(std::nullopt);  // NULL matches nothing
            continue;
          }
          const std::string_view text = StagedText(*rows, target.field).value_or(std::string_view());
          parts.push_back(Convert(target.data->TypeData, text, separator_));
        }
        key = KeyOf(parts);
      }
      int32_t storedID = kNoID;
      std::optional<size_t> pendingIndex;
      if (key) {
        if (auto s = storedByKey_.find(*key); s != storedByKey_.end()) storedID = s->second;
        if (const std::optional<int64_t> p = pendingByKey_.Find(*key)) pendingIndex = static_cast<size_t>(*p);
      }
      const bool duplicate = storedID != kNoID || pendingIndex;
      std::string duplicateLine;
      if (duplicate) {
        duplicateLine =
            Format("Строка %d (%s): дублирующиеся данные в столбцах %s", {rowNumber + 1, Pairs(*rows), keyNames});
        if (mode_ == 1) {
          tags_ = {"Incorrect data"};
          stopLines_.push_back(duplicateLine);
          result = E_SEQUENCE_OPERATIONS;
          stopped = true;
          break;
        }
        if (mode_ == 3) {
          tags_ = {"Duplicate data"};
          ++rowNumber;
          ++failed_;
          continue;
        }
        if (mode_ != 2) {
          tags_ = {"Incorrect data"};
          stopLines_.push_back(Format("Неизвестный тип сценария: %d", {static_cast<int32_t>(mode_)}));
          break;
        }
        tags_ = {"Duplicate data"};
      }

      int32_t pid = -1;
      std::string noParent;
      const RowState state = ConvertRow(*rows, row, pid, noParent);
      ++rowNumber;
      if (state == RowState::kNoOwnerName) {
        ownerNameMissing = true;
        break;
      }
      if (state == RowState::kNoParent) {
        if (mode_ == 1) {
          if (!RowFailed(rowNumber, -1, Caption(row), noParent)) {
            result = E_SEQUENCE_OPERATIONS;
            stopped = true;
          }
        } else {
          errors_.Add("Incorrect data", noParent);
          ++failed_;
        }
        continue;
      }
      if (local) {
        std::vector<std::u16string> texts;
        for (const auto& v : row.values) texts.push_back(v ? Utf16(*v) : u"NULL");
        std::u16string msg;
        if (const HRESULT r = table_.RecalcCoordsInValues(coordNames, texts, u'.', msg); r != S_OK) {
          coordMessage_ = Utf8(msg);
          result = r;
          stopped = true;
          break;
        }
        for (size_t i = 0; i < texts.size(); ++i)
          if (row.values[i]) row.values[i] = Utf8(texts[i]);
      }
      if (group_ == 13) {
        // A book row without a code takes its name as the code.
        std::optional<size_t> name, code;
        for (size_t i = 0; i < targets_.size(); ++i) {
          if (targets_[i].dbName == "name") name = i;
          if (targets_[i].dbName == "code") code = i;
        }
        if (name && code && (!row.values[*code] || row.values[*code]->empty()) && row.values[*name] &&
            !row.values[*name]->empty())
          row.values[*code] = row.values[*name];
      }

      // The row's own faults: a PID that is no number, a value over the limit, a NUL
      // character (the database holds none in a text), an empty required column, a PID
      // naming no row of the owner.
      std::string fault;
      bool refused = false;
      if (state == RowState::kBadPid) {
        fault = Format("некорректное значение столбца  «%s»", {PidCaption()});
      } else {
        for (const Target& t : targets_) {
          if (t.field < 0 || rows->IsNull(t.field)) continue;
          const std::string_view text = rows->Text(t.field);
          if (CharCount(text) > kMaxValueChars)
            fault = "Превышен лимит количества символов строки";
          else if (fault.empty() && text.find('\0') != std::string_view::npos)
            fault = Format("недопустимый символ NUL в значении столбца «%s»", {t.data->Name});
        }
      }
      // A value of the default order too long for an entry of its index, as it would be written.
      for (size_t i = 0; i < targets_.size() && fault.empty(); ++i)
        if (const std::optional<std::string>& v = row.values[i];
            v && TTableCore::TooLongForOrderIndex(group_, Utf16(targets_[i].dbName), *v))
          fault = Format("значение столбца «%s» длиной %d байт больше предела индекса порядка таблицы (%d байт)",
                         {targets_[i].data->Name, static_cast<int64_t>(v->size()),
                          static_cast<int64_t>(TTableCore::OrderValueBound(group_))});
      if (fault.empty()) fault = RequiredMissing(row);
      if (fault.empty() && pid != -1 && !owner_.column.empty() && !ownerNames_.count(pid)) refused = true;
      // A row holding the "Unique" values of a stored or earlier row: in mode 2 it replaces
      // that row, unless it names no parent.
      if (const std::optional<Held> match = fault.empty() && !duplicate ? UniqueMatch(row) : std::nullopt) {
        const std::string message = Format("дублирование данных столбца «%s»", {UniqueCaptions()});
        if (!RowFailed(rowNumber, held_[*match].pid, Caption(row), message, true, !refused,
                       match->pending ? kNoID : match->at)) {
          result = E_SEQUENCE_OPERATIONS;
          stopped = true;
        } else if (mode_ == 2 && !refused) {
          Replace(*match, row, key);
          KeepNullNotes(rowNumber);
        }
        continue;
      }
      if (!fault.empty() || refused) {
        if (!RowFailed(rowNumber, pid, Caption(row), fault)) {
          result = E_SEQUENCE_OPERATIONS;
          stopped = true;
        }
        continue;
      }

      if (duplicate) {  // mode 2: the row replaces the stored or pending one
        Replace(pendingIndex ? Held{true, static_cast<int32_t>(*pendingIndex)} : Held{false, storedID}, row, key);
        replaced_.Add("Duplicate data", duplicateLine, pendingIndex ? kNoID : storedID);
        ++updated_;
        KeepNullNotes(rowNumber);
        continue;
      }
      Rekey(Held{true, static_cast<int32_t>(inserts_.Size())}, row, key);
      inserts_.Add(row);
      KeepNullNotes(rowNumber);
    }
    if (!stopped && !ownerNameMissing && in_.p.unclosedQuoteLine > 0) {
      ++rowNumber;
      const std::string message = Format("незакрытая кавычка (строка файла %d)", {in_.p.unclosedQuoteLine});
      if (!RowFailed(rowNumber, -1, "", message)) {
        result = E_SEQUENCE_OPERATIONS;
        stopped = true;
      }
    }

    if (ownerNameMissing) {
      result = S_FALSE;  // nothing is written
    } else if (!stopped) {
      keyTurn.ToTransaction();
      MakeBookRows();
      WriteRows(conn);
      WriteReplacements(conn);
      MoveSequence(conn);
      imported_ = static_cast<int32_t>(inserts_.Size());
      // A child table's rows whose PID the import does not write wait for the foreign-key fix.
      if (childWithoutPid) withoutParent_ = imported_;
    } else {
      updated_ = 0;  // nothing of a stopped import stays
      nullLines_.clear();
      nullsNotListed_ = 0;
    }
  } catch (const std::exception& e) {
    // The run holds the first failure; a refusal outside a statement is named here.
    if (run.Failure().empty()) conn->FailRun(e.what());
    result = E_EXCEPT;
  }
  query_.reset();

  std::string failure;
  const HRESULT finished = run.Finish(result, "TGeoTableEditor.Import", failure);
  keyTurn.Release();
  if (finished == E_EXCEPT && !failure.empty()) {
    LogExcept(failure);
    table_.SetLastError(failure);
    report = EngineText(failure);
    return E_EXCEPT;
  }
  if (finished != S_OK) changedIDs_.clear();  // rolled back: nothing stays
  if (finished == S_OK) AnalyseAfterManyRows(conn);
  if (ownerNameMissing && finished == S_FALSE) return incorrect(Utf8(owner_.column));
  if (finished != S_OK) {
    imported_ = 0;
    updated_ = 0;
    withoutParent_ = 0;
    nullLines_.clear();
    nullsNotListed_ = 0;
  }
  if (finished == S_OK) CountReplacements();
  ReleaseWalkState();
  report = Report(true, rowNumber);
  LogInfo("TGeoTableEditor.Import OK");
  return finished;
}

}  // namespace

uint8_t GroupFamily(int32_t group) {
  if (group >= 21 && group <= 25) return 20;
  if (group == 31 || group == 32) return 30;
  if (group >= 41 && group <= 44) return 40;
  return static_cast<uint8_t>(group);
}

HRESULT ImportStagedRows(TTableCore& table, const TImportParams& params, lode::BStr& report) {
  report = lode::BStr();
  if ((params.isCSV && !params.csv) || (!params.isCSV && !params.odbc)) return E_SEQUENCE_OPERATIONS;
  StagedImport import(table, params);
  return import.Run(report);
}

}  // namespace lode::engine
