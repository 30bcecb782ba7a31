// The description of a column in a request body, shared by the table column routes and
// their project twins: read and checked into ColumnParams, then handed to the engine,
// partly to NewColumn and the rest to the column's editor.
#pragma once

#include <lode/bstr.h>
#include <lode/guid.h>
#include <lodebase/columns.h>
#include <web/request.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Components::Table::Column {

// A member is set when its key was present and passed its check.
struct ColumnParams {
  std::optional<lode::BStr> newname;  // the column's display name
  std::optional<lode::BStr> colname;  // its name in the data table
  std::optional<int32_t> typedata;  // TGeoTypeData
  std::optional<int32_t> typecolumn;  // TGeoGroup column kind
  std::optional<int32_t> position;
  std::optional<bool> component, attribute, unique, required;
  std::optional<double> min, max;
  std::optional<int32_t> measure;
  std::optional<lode::BStr> formula;
  std::optional<lode::BStr> defaultValue;  // "default"
  std::optional<GUID> associated;  // the reference book of the column

  // What NewColumn needs: newname, colname, typedata and typecolumn.
  bool hasRequired() const;

  struct Applied {
    HRESULT nameResult = S_OK;  // SetName's answer; the other setters ran only on S_OK
    bool changed = false;  // anything handed over, or a position still to apply
  };
  // Hands every present member but colname, typedata, typecolumn and position to the
  // editor: SetName (only withName), SetIsComp, SetUnique, SetIsAttr, SetIsRequired,
  // SetDefault, SetMinMax (a missing bound keeps the column's), SetMeasure, SetFormula,
  // SetAssociatedTableID. A refused SetName stops it before any other setter.
  Applied apply(IGeoColumnEditor* editor, bool withName = true) const;
  // "position" renumbers the table's columns in the catalogue at once (SetPosition), so it
  // is applied after the editor's WriteDB has succeeded. S_OK without a position, and for
  // the position the column has already (no change).
  HRESULT applyPosition(IGeoColumnEditor* editor) const;
};

// Why the engine would refuse name as the data-table name of a column of kind (the rule of
// lodebase/column_names.h): the text names the name and the rule; nullopt when it takes it.
std::optional<std::string> ColumnNameRefusal(const std::string& name, int32_t kind = ggColumn);
// Why the engine would refuse a new column of params before it writes anything (its
// S_FALSE, which a failed write also answers): ColumnNameRefusal of its data-table name, or
// a kind that only the engine itself adds. The text names the column and the reason;
// nullopt when the engine would take them.
std::optional<std::string> NewColumnRefusal(const ColumnParams& params);

// Reads the body of a table column route into params, keys in a fixed order; false at the
// first present key that fails its check (logged as "<key> has incorrect format: <value>"),
// or when the body is not a JSON object. "unique" is read on POST only, "associated" not
// on GET.
bool ReadTableColumnParams(const web::HttpRequestPtr& req, ColumnParams& params);
// The project variant: neither "attribute" nor "position" is read, and a refused "max" is
// logged with the member's own text.
bool ReadColumnParams(const web::HttpRequestPtr& req, ColumnParams& params);

}  // namespace Components::Table::Column
