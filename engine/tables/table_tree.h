// The catalogue rows of a whole tree of tables, read in two statements: the GEOTABLES rows
// with their GEOPARAMS texts, and the column rows of all of them. The recursive JSON of a
// project or a table holds one while it runs; the lists and tables made meanwhile take
// their rows, columns and parameters from it instead of reading their own, and read for
// themselves again once it is gone (they keep it only weakly). A table's own JSON holds a
// shallow one: the table and its child tables, and the table's columns only.
#pragma once

#include <cstring>
#include <functional>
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
  // Table root of project and its child tables, with root's columns when rootColumns; the
  // children come without column rows (they read their own when asked).
  static std::shared_ptr<TTableTree> ReadChildren(IQueryBuilder* connector, const GUID& projectId, const GUID& root,
                                                  bool rootColumns);

  explicit TTableTree(IQueryBuilder* connector);

  // Whether the tree holds every table below root: not so for a shallow one.
  bool Whole() const { return whole_; }
  // Whether the tree holds the child tables of parent: a shallow tree only its root's.
  bool HasChildrenOf(const GUID& parent) const { return whole_ || parent == root_; }
  // The child tables of parent (null: the top-level ones) ordered by GT_NAME ascending,
  // each with its column rows where the tree read them; Owner stays empty.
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
  using Bind = std::function<void(IQueryBuilder*)>;
  // The GEOTABLES rows with their parameters, in GT_NAME order.
  bool ReadTables(IQueryBuilder* connector, const std::string& statement, const Bind& bind);
  // The column rows, each table's together in its own order, for the tables that own them
  // (in a shallow tree the root only).
  bool ReadColumns(const std::string& statement, const Bind& bind);

  GUID root_ = lode::kNullGuid;
  bool whole_ = true;
  std::vector<Entry> tables_;  // in GT_NAME order
  std::map<GUID, size_t, Less> index_;
  StatementScope columns_;  // its rows live as long as the tree
};

}  // namespace lode::engine
