// The table's data JSON: its brief object, the row count, the rows in one of five layouts
// and the paging block.
#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "tables/data_json.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {
// The largest text buffer a thread keeps for the next call.
constexpr size_t kKeptJsonBuffer = size_t{8} << 20;
}  // namespace

HRESULT TTableCore::JsonData(int32_t format, LbStr* text) {
  if (rowCount_ <= 0 && Select() != S_OK) return S_FALSE;
  Json head = BriefJsonOf(Self());
  head["RowCount"] = rowCount_;
  // One buffer per thread, kept between calls: a page's text is large, and fresh memory for
  // it on every call costs more than writing it.
  thread_local std::string out;
  const std::string headText = WriteJson(head, JsonStyle::Indented);
  out.assign(headText, 0, headText.size() - 2);  // reopen the object: drop "\n}"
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
  if (out.capacity() > kKeptJsonBuffer) std::string().swap(out);
  return S_OK;
}

}  // namespace lode::engine
