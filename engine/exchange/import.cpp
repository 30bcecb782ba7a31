#include "exchange/import.h"

#include <algorithm>

#include "core/base/kernellogger.h"
#include "core/base/text.h"

namespace lode::engine {

namespace {

int32_t IndexIn(const TGeoArrayWidestring& list, std::u16string_view text) {
  auto it = std::find(list.begin(), list.end(), text);
  return it == list.end() ? -1 : static_cast<int32_t>(it - list.begin());
}

}  // namespace

std::u16string_view TrimText(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] <= u' ') ++b;
  while (e > b && text[e - 1] <= u' ') --e;
  return text.substr(b, e - b);
}

TImport::TImport(ComObject* owner) : TCSVSettings(owner) { ConnectToSQLite(); }

TImport::~TImport() {
  rows_.reset();
  if (staging_) {
    try {
      staging_->Close();  // the staged rows go with the uncommitted transaction
    } catch (...) {}
  }
}

void TImport::ConnectToSQLite() {
  auto connection = std::make_shared<db::SqliteConnection>(":memory:");
  try {
    connection->Open();
    connection->StartTransaction();
    staging_ = std::move(connection);
  } catch (const std::exception& e) {
    ReportException("TImport.ConnectToSQLite", e.what());
  }
}

void TImport::AddImportLink(std::u16string_view source, std::u16string_view tableColumn) {
  const std::u16string t = UnicodeLower(tableColumn);
  const std::u16string s(TrimText(source));
  // A column takes one source, the last one named; a source may feed several columns (a
  // survey file's hole name is both the borehole's name and the key of the parent).
  if (int32_t i = IndexIn(TableColumns, t); i >= 0) {
    SourceColumns[i] = s;
    writtenColumns_[i] = tableColumn;
    LogInfo(Format("TImport.SetColumnsName: override link; ASourceCol: %s; ATableCol: %s", {source, t}));
  } else {
    // An empty source of the autoincrement column stands for the column itself.
    SourceColumns.push_back(s.empty() && t == AutoincrementColumn ? t : s);
    TableColumns.push_back(t);
    writtenColumns_.emplace_back(tableColumn);
    LogInfo(Format("TImport.SetColumnsName(%s, %s)", {s, t}));
  }
}

std::u16string_view TImport::WrittenColumn(size_t link) const {
  return link < writtenColumns_.size() ? std::u16string_view(writtenColumns_[link]) : std::u16string_view();
}

void TImport::SetAutoincrement(std::u16string_view column) {
  AutoincrementColumn = UnicodeLower(column);
  LogInfo(Format("TImport.SetColumnAutoincrement: %s", {column}));
}

void TImport::AddDefaultColumn(std::u16string_view column) {
  const std::u16string c = UnicodeLower(column);
  if (IndexIn(DefaultColumns, c) >= 0) {
    Refuse(Format("TImport.SetColumnDefaultValue: trying to add duplicate column %s. Exit.", {c}));
    return;
  }
  DefaultColumns.push_back(c);
  LogInfo(Format("TImport.SetColumnDefaultValue: %s", {column}));
}

void TImport::AddImportCodeColumn(std::u16string_view column, bool value) {
  const std::u16string c = UnicodeLower(column);
  if (IndexIn(CodeColumns, c) >= 0) {
    Refuse(Format("TImport.SetColumnIsCode: trying to add duplicate column %s. Exit.", {c}));
    return;
  }
  CodeColumns.push_back(c);
  CodeFlags.push_back(value ? 1 : 0);
  LogInfo(Format("TImport.SetColumnIsCode: %s", {column}));
}

void TImport::AddLinkWithDefault(std::u16string_view source, std::u16string_view tableColumn,
                                 std::u16string_view value) {
  const std::u16string t = UnicodeLower(tableColumn);
  LogInfo(Format("TImport.SetColumnsNameDefaultValue. ASourceCol: %s, ATableCol: %s, ATableColValue: %s",
                 {source, t, value}));
  if (int32_t i = IndexIn(TableColumns, t); i >= 0) {
    // The table's check hands every default column its value, also one the caller linked
    // (a parent key left to its default): that link stays, and the import goes on.
    const std::string text = Format(
        "TImport.SetColumnsNameDefaultValue. Trying to refresh default value for column %s. Column index: "
        "%d. Exit",
        {t, i});
    LogInfo(text);
    SetLastError(text);
    return;
  }
  AddImportLink(source, t);
  DefaultValues.emplace_back(value);
  LogInfo("TImport.SetColumnsNameDefaultValue. OK)");
}

db::SqliteStatement* TImport::StagedRows() {
  if (!rows_) return nullptr;
  rows_->Reset();
  return rows_.get();
}

HRESULT TImport::AutoincrementOut(std::u16string& name) const {
  name = AutoincrementColumn;
  return name.empty() ? S_FALSE : S_OK;
}

HRESULT TImport::IsDefaultColumn(std::u16string_view column) const {
  const std::u16string c = UnicodeLower(column);
  for (const std::u16string& d : DefaultColumns)
    if (UnicodeLower(d) == c) return S_OK;
  return S_FALSE;
}

}  // namespace lode::engine
