/*
 * Builds an in-memory copy of part of the table catalogue and its column rows using at most two
 * statements. Read takes a whole subtree, from a given root table or from every top-level table of
 * the project when root is null, and the column rows of every table in it. ReadChildren takes one
 * table and its direct children, and optionally that table's own columns. ReadTables must run
 * first: it fills tables_ in GT_NAME order and index_ from GT_ID to position, and ReadColumns maps
 * each column row's GC_TABLEID through index_. The lookups ChildrenOf, Row and Params then answer
 * from these copies without any further statement.
 */
#include "tables/table_tree.h"

#include <algorithm>

#include "core/base/conventions.h"
#include "tables/column_list.h"

namespace lode::engine {

namespace {

// The GT_IDs of the tree as a recursive CTE named tree. UNION, not UNION ALL: a damaged
// catalogue whose parents loop ends the recursion instead of running for ever. Every step
// stays in the project, as each list's own read does.
constexpr std::string_view kTreeTop =
    "WITH RECURSIVE tree AS (SELECT t.* FROM public.GEOTABLES t WHERE t.GT_PROJECTID=:P1 AND ";
// The recursive step joins each catalogue row to an already found row through GT_PID, so every
// level below the anchor is added. The project appears under a second name, :P2, which BindTree
// binds to the same value.
constexpr std::string_view kTreeBelow =
    " UNION SELECT c.* FROM public.GEOTABLES c JOIN tree ON c.GT_PID=tree.GT_ID WHERE c.GT_PROJECTID=:P2) ";

// fromRoot chooses the anchor row: root itself (t.GT_ID=:R), or every row with no parent. With
// fromRoot false the text reads "... GT_PROJECTID=:P1 AND t.GT_PID IS NULL UNION SELECT c.* ... )
// ". The trailing space lets the caller append its main SELECT directly.
std::string TreeClause(bool fromRoot) {
  return std::string(kTreeTop) + (fromRoot ? "t.GT_ID=:R" : "t.GT_PID IS NULL") + std::string(kTreeBelow);
}

void BindTree(IQueryBuilder* q, const GUID& projectId, const GUID& root) {
  q->ParamByNameGuid("P1", projectId);
  q->ParamByNameGuid("P2", projectId);
  // :R is bound only for a non-null root, because only then does TreeClause put :R into the
  // statement.
  if (root != lode::kNullGuid) q->ParamByNameGuid("R", root);
}

}  // namespace

// columns_ is a separate clone of the connector that the tree keeps. Each entry's ColumnRows
// points into this statement's dataset, so the dataset must stay open as long as the tree.
TTableTree::TTableTree(IQueryBuilder* connector) : columns_(StatementScope::OnClone(connector)) {}

std::shared_ptr<TTableTree> TTableTree::Read(IQueryBuilder* connector, const GUID& projectId, const GUID& root) {
  const bool fromRoot = root != lode::kNullGuid;
  auto tree = std::make_shared<TTableTree>(connector);
  tree->root_ = root;
  // The lambda captures projectId and root by reference. Both statements run inside this call, so
  // the references stay valid.
  const Bind bind = [&](IQueryBuilder* q) { BindTree(q, projectId, root); };
  if (!tree->ReadTables(connector,
                        TreeClause(fromRoot) +
                            "SELECT tree.*, GPR_JSON FROM tree LEFT JOIN public.GEOPARAMS ON GPR_ID=tree.GT_ID "
                            "ORDER BY GT_NAME ASC",
                        bind))
    return nullptr;
  // With no tables there is nothing to own column rows, so the column statement is skipped and no
  // ColumnRows pointer is set.
  if (tree->tables_.empty()) return tree;

  // The columns of every table of the tree, a table's rows together in its own order.
  std::u16string fields, source;
  // Fills in the column field list and the name of the source to select from. Both are UTF-16 and
  // are converted with Utf8 below.
  TGeoColumnsCore::GetColumnsSource(fields, source);
  // The CTE is computed a second time inside this statement to limit columns to the tree's tables.
  // ORDER BY GC_TABLEID keeps each table's rows next to each other, which ReadColumns needs.
  // Within a table, rows with GC_ISUSERCOL false come first, then rows follow GC_POSITION.
  if (!tree->ReadColumns(TreeClause(fromRoot) + "SELECT " + Utf8(fields) + ", GPR_JSON FROM public." + Utf8(source) +
                             " LEFT JOIN public.GEOPARAMS ON GC_ID=GPR_ID WHERE GC_TABLEID IN (SELECT GT_ID FROM "
                             "tree) ORDER BY GC_TABLEID ASC, GC_ISUSERCOL ASC, GC_POSITION ASC",
                         bind))
    return nullptr;
  return tree;
}

std::shared_ptr<TTableTree> TTableTree::ReadChildren(IQueryBuilder* connector, const GUID& projectId, const GUID& root,
                                                     bool rootColumns) {
  auto tree = std::make_shared<TTableTree>(connector);
  tree->root_ = root;
  // A shallow tree: HasChildrenOf is true only for root, and ReadColumns gives column rows to root
  // alone.
  tree->whole_ = false;
  // The children as the table's child list reads them: in the project, under root.
  if (!tree->ReadTables(connector,
                        "SELECT t.*, GPR_JSON FROM public.GEOTABLES t LEFT JOIN public.GEOPARAMS ON GPR_ID=t.GT_ID "
                        "WHERE t.GT_PROJECTID=:P AND (t.GT_ID=:R1 OR t.GT_PID=:R2) ORDER BY GT_NAME ASC",
                        [&](IQueryBuilder* q) {
                          q->ParamByNameGuid("P", projectId);
                          q->ParamByNameGuid("R1", root);
                          q->ParamByNameGuid("R2", root);
                        }))
    return nullptr;
  // Without rootColumns no entry gets ColumnRows, so every table reads its own columns.
  if (!rootColumns || tree->tables_.empty()) return tree;

  // The root's columns as the table's own load reads them.
  std::u16string fields, source;
  TGeoColumnsCore::GetColumnsSource(fields, source);
  // One table only, so ordering by GC_TABLEID is not needed and every row belongs to root.
  if (!tree->ReadColumns("SELECT " + Utf8(fields) + ", GPR_JSON FROM public." + Utf8(source) +
                             " LEFT JOIN public.GEOPARAMS ON GC_ID=GPR_ID WHERE GC_TABLEID=:R "
                             "ORDER BY GC_ISUSERCOL ASC, GC_POSITION ASC",
                         [&](IQueryBuilder* q) { q->ParamByNameGuid("R", root); }))
    return nullptr;
  return tree;
}

bool TTableTree::ReadTables(IQueryBuilder* connector, const std::string& statement, const Bind& bind) {
  // This statement is local and closes on return. Everything kept is first copied out into Entry
  // values: wide strings, the parameter text and the GUIDs.
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(Utf16(statement));
  q->PrepareFields();
  bind(q.get());
  if (q.OpenPrepared() != S_OK) return false;
  lode::db::Dataset& rows = q->Fields();
  const lode::db::Field& project = rows.FieldByName(std::string_view("GT_PROJECTID"));
  const lode::db::Field& id = rows.FieldByName(std::string_view("GT_ID"));
  const lode::db::Field& pid = rows.FieldByName(std::string_view("GT_PID"));
  const lode::db::Field& name = rows.FieldByName(std::string_view("GT_NAME"));
  const lode::db::Field& group = rows.FieldByName(std::string_view("GT_TYPE"));
  const lode::db::Field& dbName = rows.FieldByName(std::string_view("GT_TABLE"));
  const lode::db::Field& params = rows.FieldByName(std::string_view("GPR_JSON"));
  // The reserve is sized from RecordCount, so the loop's emplace_back calls normally do not
  // reallocate.
  tables_.reserve(static_cast<size_t>(rows.RecordCount()));
  for (rows.First(); !rows.Eof(); rows.Next()) {
    Entry& e = tables_.emplace_back();
    catalogue::FieldAsGUID(project, e.data.ProjectID);
    catalogue::FieldAsGUID(id, e.data.ID);
    catalogue::FieldAsGUID(pid, e.data.PID);
    e.data.Name = name.AsWString();
    e.data.Group = catalogue::FieldAsInteger(group);
    e.data.DBName = dbName.AsWString();
    // A NULL GPR_JSON, either from no GEOPARAMS row in the LEFT JOIN or a stored NULL, leaves
    // params empty.
    if (!params.IsNull()) e.params = std::string(params.Text());
    // Maps the new entry's GT_ID to its position. emplace does not replace an existing key, so if
    // a GT_ID repeats, the index keeps pointing at the first entry.
    index_.emplace(e.data.ID, tables_.size() - 1);
  }
  return true;
}

bool TTableTree::ReadColumns(const std::string& statement, const Bind& bind) {
  // This uses the member statement rather than a local one, so the rows pointed to by ColumnRows
  // outlive this call.
  IQueryBuilder* q = columns_.get();
  q->SetSelectFields(Utf16(statement));
  q->PrepareFields();
  bind(q);
  if (columns_.OpenPrepared() != S_OK) return false;
  lode::db::Dataset& rows = q->Fields();
  const lode::db::Field& tableId = rows.FieldByName(std::string_view("GC_TABLEID"));
  for (Entry& e : tables_)
    if (whole_ || e.data.ID == root_) e.data.ColumnRows = &rows;
  Entry* current = nullptr;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    GUID owner = lode::kNullGuid;
    catalogue::FieldAsGUID(tableId, owner);
    // A new group starts whenever the owner changes. This relies on the rows being sorted by
    // GC_TABLEID, so each table is met in one run.
    if (!current || current->data.ID != owner) {
      const auto it = index_.find(owner);
      // Column rows whose table is not in the tree are skipped, and current stays unchanged.
      if (it == index_.end()) continue;
      current = &tables_[it->second];
      // The group's first record number is stored. For rows owned by A, A, B, table A gets its
      // first RecNo and a count of 2, and B gets its own first RecNo and a count of 1.
      current->data.ColumnsFirst = rows.RecNo();
    }
    ++current->data.ColumnsCount;
  }
  return true;
}

std::vector<catalogue::TTableData> TTableTree::ChildrenOf(const GUID& parent) const {
  std::vector<catalogue::TTableData> children;
  // A linear scan in tables_ order, so children come out in GT_NAME order. Each matching record is
  // copied into the result.
  for (const Entry& e : tables_)
    if (e.data.PID == parent) children.push_back(e.data);
  return children;
}

bool TTableTree::Row(const GUID& id, catalogue::TTableData& data) const {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The record is copied out. On a miss, data is left as it was and false is returned.
  data = tables_[it->second].data;
  return true;
}

bool TTableTree::Params(const GUID& id, std::optional<std::string>& json) const {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  // Returns true whenever the table is in the tree, even without parameters. In that case json is
  // set to an empty optional.
  json = tables_[it->second].params;
  return true;
}

}  // namespace lode::engine
