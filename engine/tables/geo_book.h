// Reference books: translating between the texts a user imports or exports and the
// numbers list and book columns store.
#pragma once

#include <string>
#include <string_view>

#include "core/iface/querybuilder.h"
#include "lodebase/arrays.h"
#include "lodebase/columns.h"
#include "lodebase/tables.h"

namespace lode::engine {

// The first value of selectColumn in the rows of table whose keyColumn equals value, as
// text; "-9999999" when there is none, the statement fails or a name is not a plain
// identifier. The value is bound, never spliced.
std::u16string LookupValue(IQueryBuilder* connector, std::u16string_view table, std::u16string_view keyColumn,
                           std::u16string_view value, std::u16string_view selectColumn);

// A book row still to be made for a name no row of the book has: the book's physical name,
// and the name, which is also the row's code. Not make: a code no row has, which names such a
// row only if the caller is making one of that name.
struct NewBookRow {
  std::u16string book, name;
  bool make = true;
};

// The ID (as text) of the row of the book bookTableID (a GUID) whose name, or code when
// byCode, is value; a name not found is tried as a code, and when neither matches a row
// with name and code both value is added. Empty when the book is not in the catalogue;
// "-9999999" when a code matches nothing, value is empty or the insert fails. With later,
// the row is not added but described there for the caller to make (InsertBookRow), as is a
// code that matches nothing (not make), and the answer is "-9999999".
std::u16string BookRowID(IQueryBuilder* connector, std::u16string_view bookTableID, std::u16string_view value,
                         bool byCode, NewBookRow* later = nullptr);

// The ID (as text) of the row of the book (a physical name) whose name is value, else whose
// code is value (byCode: whose code only); "-9999999" when there is none.
std::u16string FindBookRow(IQueryBuilder* connector, std::u16string_view book, std::u16string_view value, bool byCode);

// Adds the row of a name (name and code both name) to the book (a physical name, a plain
// identifier), in the caller's write run when one is open: its ID as text, "-9999999" when
// the insert fails.
std::u16string InsertBookRow(IQueryBuilder* connector, std::u16string_view book, std::u16string_view name);

// The number to store for an imported value of column columnName of kind columnKind (120
// and 121: the column's list items; 123: a book row through BookRowID, with later), as
// text, or "NULL". codeFlags[i] tells whether codeColumns[i] holds codes; a column missing
// from codeColumns holds names. No code columns, an empty value or no match give "NULL".
std::u16string ImportListValue(IQueryBuilder* connector, const TGeoArrayWidestring& codeColumns,
                               const TGeoArrayBoolean& codeFlags, IGeoColumn* column, std::u16string_view value,
                               std::u16string_view columnName, uint8_t columnKind, IGeoParams* params,
                               NewBookRow* later = nullptr);

// The name (or code) of the row id of the book's selection after a DBSelect; empty when
// there is none.
std::u16string BookValueByID(IGeoBook* book, int32_t id, bool byName);

}  // namespace lode::engine
