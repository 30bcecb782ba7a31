// Reference books: the book kind (13) and the translations of imported and exported values.
#include "tables/geo_book.h"

#include <charconv>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/sql/connector_base.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

// The column order is load-bearing: ColName reads text column 0 and ColCode reads column 1, so
// swapping these entries swaps what the two accessors return.
constexpr KindColumn kBookColumns[] = {
    Col(u"name", u"Наименование", gtdString, "URK"),
    Col(u"code", u"Код", gtdString, "URK"),
};
constexpr KindSpec kBook{kBookColumns, false};

// Answered as text wherever no row ID is found or a lookup cannot run; it reads as an integer, so
// a caller that needs an SQL NULL must replace it, as ImportListValue does.
constexpr std::u16string_view kNotFound = u"-9999999";

class TGeoBook final : public TTableKindT<IGeoBook> {
 public:
  TGeoBook(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kBook) {}
  void ColName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColCode(int32_t row, LbStr* code) override { Text(1, row, code); }
};

// Checks the UTF-8 form of a name, because table and column names reach the statement text rather
// than being bound.
bool Safe(std::u16string_view name) { return sql::IsSafeIdentifier(Utf8(name)); }

// The book's physical name from its catalogue row; empty when there is none.
std::u16string BookTableName(IQueryBuilder* connector, std::u16string_view bookTableID) {
  GUID id;
  // A book ID that does not parse as a GUID gives the empty answer without running a query.
  if (!TryWideStrToGuid(bookTableID, id)) return {};
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(u"GEOTABLES");
  q->SetSelectFields(u"GT_TABLE");
  q->SetWhereA("GT_ID=:GT_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GT_ID", id);
  // A failed open and an empty result both give the empty text, which BookRowID reads as a book
  // missing from the catalogue.
  if (q.OpenPrepared() != S_OK || q->RecordCount() < 1) return {};
  q->First();
  return Utf16(q->Fields().Fields(0).AsString());
}

bool ParseInteger(std::u16string_view text, int32_t& value) {
  const std::string s = Utf8(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be the number: "12a" stops early and fails the end check, and a value
  // outside int32 range gives a non-zero errc.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Answers the matching item's number as text. By code, "07" parses to 7 and, if an item has number
// 7, gives "7". By name, the item name must equal the value exactly. An empty answer means no item
// matched or the code was not an integer.
std::u16string ListItemValue(IGeoColumn* column, std::u16string_view value, bool byCode) {
  if (!column) return {};
  const int32_t count = column->ItemsCount();
  int32_t code = 0;
  if (byCode && !ParseInteger(value, code)) return {};
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IGeoColumnItem> item;
    // Items that cannot be fetched are skipped rather than ending the search.
    if (column->Items(i, item.out()) != S_OK || !item) continue;
    const int32_t num = item->GetNum(nullptr);
    if (byCode) {
      if (num == code) return Utf16(IntToStr(num));
    } else {
      lode::BStr name;
      item->GetItemName(name.out());
      if (name.view() == value) return Utf16(IntToStr(num));
    }
  }
  return {};
}

}  // namespace

bool MakeBookKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  // Refusing other groups lets the caller try the next table kind.
  if (data.Group != ggTableBook) return false;
  MakeTable<TGeoBook>(table, builder, data);
  return true;
}

std::u16string InsertBookRow(IQueryBuilder* connector, std::u16string_view book, std::u16string_view name) {
  if (!Safe(book)) return std::u16string(kNotFound);
  WriteRun run(connector);
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(book);
  q->SetInsertFields(u"name, code");
  q->SetValues(u":NAME, :CODE");
  auto& insert = TConnectorBASE::Of(q.get());
  insert.PrepareInsertReturningId();
  q->ParamByNameW("NAME", name);
  // The code is bound to the same text as the name, so a new row can be found later by either.
  q->ParamByNameW("CODE", name);
  int32_t id = kNullInteger;
  const HRESULT r = run.Finish(insert.CommitReturningId(&id));
  // Both checks are needed: a committed insert that returns no ID still answers the not-found
  // marker.
  return r == S_OK && id != kNullInteger ? Utf16(IntToStr(id)) : std::u16string(kNotFound);
}

std::u16string LookupValue(IQueryBuilder* connector, std::u16string_view table, std::u16string_view keyColumn,
                           std::u16string_view value, std::u16string_view selectColumn) {
  // Names are spliced into the statement, so only plain identifiers pass.
  if (!connector || !Safe(table) || !Safe(keyColumn) || !Safe(selectColumn)) return std::u16string(kNotFound);
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(table);
  q->SetSelectFields(selectColumn);
  // Only the key column is double-quoted here; the table and select column go in as given, which
  // is why all three must pass Safe.
  q->SetWhereW(std::u16string(u"\"") + std::u16string(keyColumn) + u"\" = :VALUE");
  q->PrepareSelect();
  q->ParamByNameW("VALUE", value);
  LogSQL(Format("GetID: %s", {q->GetSelectSQL()}));
  if (q->Open() != S_OK || q->RecordCount() < 1) return std::u16string(kNotFound);
  q->First();
  return Utf16(q->Fields().Fields(0).AsString());
}

std::u16string FindBookRow(IQueryBuilder* connector, std::u16string_view book, std::u16string_view value, bool byCode) {
  std::u16string id = LookupValue(connector, book, byCode ? u"code" : u"name", value, u"id");
  // The code fallback runs only for a name search; with byCode a miss stays a miss.
  if (id == kNotFound && !byCode) id = LookupValue(connector, book, u"code", value, u"id");
  return id;
}

std::u16string BookRowID(IQueryBuilder* connector, std::u16string_view bookTableID, std::u16string_view value,
                         bool byCode, NewBookRow* later) {
  const std::u16string book = BookTableName(connector, bookTableID);
  if (book.empty()) return {};
  // An empty text names no row and makes none.
  if (value.empty()) return std::u16string(kNotFound);
  const std::u16string id = FindBookRow(connector, book, value, byCode);
  // A found ID is answered at once. For a miss in a book whose name is no plain identifier, id
  // still holds the marker, so nothing is inserted or described.
  if (id != kNotFound || !Safe(book)) return id;
  if (later) {
    // A code names a row still to be made, if the caller has one of that name (its code).
    *later = NewBookRow{book, std::u16string(value), !byCode};
    return std::u16string(kNotFound);
  }
  // A code that matches nothing is never inserted; only a name creates a row.
  return byCode ? id : InsertBookRow(connector, book, value);
}

std::u16string ImportListValue(IQueryBuilder* connector, const TGeoArrayWidestring& codeColumns,
                               const TGeoArrayBoolean& codeFlags, IGeoColumn* column, std::u16string_view value,
                               std::u16string_view columnName, uint8_t columnKind, IGeoParams* params,
                               NewBookRow* later) {
  // "NULL" is SQL text meant to be spliced into a statement, not a marker the caller compares.
  if (codeColumns.empty() || value.empty()) return u"NULL";
  // A column that is not among the code columns holds names.
  const int32_t index = IndexOfString(codeColumns, columnName, true);
  // A flag is used only when its index lies inside codeFlags; a missing or short flag array means
  // the column holds names.
  const bool byCode = index >= 0 && static_cast<size_t>(index) < codeFlags.size() && codeFlags[index] != 0;
  std::u16string result;
  if (columnKind == ggColBookValues) {
    lode::BStr book;
    // The book's GUID comes from the "Associated" parameter; without it result stays empty and the
    // answer is "NULL".
    if (params && params->GetString(lode::BStr(u"Associated").get(), book.out()) == S_OK) {
      result = BookRowID(connector, book.view(), value, byCode, later);
      // An empty answer from BookRowID (book not in the catalogue) also ends as "NULL".
      if (result == kNotFound) result.clear();  // the integer marker is no SQL NULL
    }
  } else {
    result = ListItemValue(column, value, byCode);
  }
  return result.empty() ? u"NULL" : result;
}

std::u16string BookValueByID(IGeoBook* book, int32_t id, bool byName) {
  // Every call reselects the whole book and scans it row by row; the first row with the ID wins.
  if (!book || book->DBSelect() != S_OK) return {};
  const int32_t count = book->GetRowCount();
  for (int32_t row = 0; row < count; ++row) {
    if (book->GetRowID(row) != id) continue;
    lode::BStr text;
    if (byName)
      book->ColName(row, text.out());
    else
      book->ColCode(row, text.out());
    return std::u16string(text.view());
  }
  return {};
}

}  // namespace lode::engine
