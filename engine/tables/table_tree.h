// The catalogue rows of a whole tree of tables, read in two statements: the GEOTABLES rows
// with their GEOPARAMS texts, and the column rows of all of them. The recursive JSON of a
// project or a table holds one while it runs; the lists and tables made meanwhile take
// their rows, columns and parameters from it instead of reading their own, and read for
// themselves again once it is gone (they keep it only weakly).
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/systables.h"
#include "core/sql/statement_scope.h"

namespace lode::engine {

class TTableTree {
 public:
  // The tables of project below root: with a null root the project's top-level tables and
  // everything below them, else root and everything below it. Null when a statement fails
  // (the readers then read for themselves, and report as they always did).
  static std::shared_ptr<TTableTree> Read(IQueryBuilder* connector, const GUID& projectId, const GUID& root);

  explicit TTableTree(IQueryBuilder* connector);

  // The child tables of parent (null: the top-level ones) ordered by GT_NAME ascending,
  // each with its column rows; Owner stays empty.
  std::vector<catalogue::TTableData> ChildrenOf(const GUID& parent) const;
  // The table's own record (for root), or false when the tree lacks it.
  bool Row(const GUID& id, catalogue::TTableData& data) const;
  // Whether the table is in the tree, and its stored parameter text (none without a row).
  bool Params(const GUID& id, std::optional<std::string>& json) const;

 private:
  struct Entry {
    catalogue::TTableData data;
    std::optional<std::string> params;
  };
  struct Less {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
  };
  std::vector<Entry> tables_;  // in GT_NAME order
  std::map<GUID, size_t, Less> index_;
  StatementScope columns_;  // its rows live as long as the tree
};

}  // namespace lode::engine
