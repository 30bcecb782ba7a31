// The table's data JSON: its brief object, the row count, the rows in one of five layouts
// and the paging block.
#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "tables/data_json.h"
#include "tables/table_editor.h"

namespace lode::engine {

HRESULT TTableCore::JsonData(int32_t format, LbStr* text) {
  if (rowCount_ <= 0 && Select() != S_OK) return S_FALSE;
  Json head = BriefJsonOf(Self());
  head["RowCount"] = rowCount_;
  std::string out = WriteJson(head, JsonStyle::Indented);
  out.resize(out.size() - 2);  // reopen the object: drop "\n}"
  if (format >= 0 && format <= 4) {
    std::vector<TDataColumn> columns;
    const int32_t count = CountLoaded();
    if (rowCount_ > 0) {
      for (int32_t i = 0; i < count; ++i) {
        ComPtr<IGeoColumn> column;
        if (ColumnAt(i, column.out()) != S_OK || column->GetDataCount() <= 0) continue;
        auto editor = column.As<ISystemColumnEditor>();
        if (editor) columns.push_back({Utf8(ColumnNames()[static_cast<size_t>(i)]), &editor->GetValues()});
      }
    }
    out += ",\n  \"Data\": ";
    WriteDataLayout(out, format, columns, rowCount_, 1);
  }
  if (auto system = filter_.As<ISystemFilter>()) {
    const RGeoFilter& f = *system->GetFilterData();
    if (f.Mode & fmPage) WritePagination(out, MakePagination(f.Page, f.Count, SelectionRowCount()));
  }
  out += "\n}";
  SetOutUtf8(text, out);
  return S_OK;
}

}  // namespace lode::engine
