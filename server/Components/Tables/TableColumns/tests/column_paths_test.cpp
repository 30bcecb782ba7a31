// The paths of the project column routes and of the item, condition and refresh routes of
// both twins: identifiers that are no GUID, paths without a route, and OPTIONS, which never
// reaches a handler.
#include <gtest/gtest.h>
#include <web/app.h>

#include <string>
#include <vector>

#include "Components/Constants.h"
#include "Components/Projects/ProjectColumns/ProjectColumnConditions/ProjectColumnConditions.h"
#include "Components/Projects/ProjectColumns/ProjectColumnRefresh/ProjectColumnRefresh.h"
#include "Components/Projects/ProjectColumns/ProjectColumns.h"
#include "Components/Tables/TableColumns/TableColumnConditions/TableColumnConditions.h"
#include "Components/Tables/TableColumns/TableColumnItems/TableColumnItems.h"
#include "Components/Tables/TableColumns/TableColumnRefresh/TableColumnRefresh.h"
#include "column_twins.h"

using namespace column_twins;

namespace {

class ColumnPaths : public ColumnTwinRoutes {};

// The project or table is opened before the column's identifier is read, as a whole path
// segment.
TEST_F(ColumnPaths, MalformedColumnIdsAreRefusedBeforeTheColumnIsLookedUp) {
  StartWith(Catalogue());
  const std::string project = "/project/" + kAlpha;
  const std::string table = "/table/" + kSamples;
  const std::string pc = kProjectTwin.columns.condition;
  const std::string tc = kTableTwin.columns.formula;
  CheckMalformedIds(
      {
          {project + "/column/new", "new", {"GET", "PUT", "DELETE"}, "GetProjectByID;"},
          // GUIDFilter takes 36 characters after "/column/", and passes only "new" itself.
          {project + "/column/new/clear", "new/clear", {"PUT"}, ""},
          {project + "/column/" + pc + "x", pc + "x", {"GET", "PUT", "DELETE"}, "GetProjectByID;"},
          {project + "/column/" + pc + "x/condition", pc + "x", {"PUT"}, "GetProjectByID;"},
          {project + "/column/" + pc + "x/refresh", pc + "x", {"PUT"}, "GetProjectByID;"},
          {project + "/column/" + pc + "x/newitem", pc + "x", {"POST"}, "GetProjectByID;"},
          {project + "/column/" + pc + "x/item/1", pc + "x", {"PUT", "DELETE"}, "GetProjectByID;"},
          {project + "x/newcolumn", kAlpha + "x", {"POST"}, ""},
          {table + "/column/new/refresh", "new/refresh", {"PUT"}, ""},
          {table + "/column/" + tc + "x/refresh", tc + "x", {"PUT"}, "GetTableByID;"},
          {table + "/column/" + tc + "x/condition", tc + "x", {"PUT"}, "GetTableByID;"},
          {table + "/column/" + tc + "x/multiitem", tc + "x", {"POST", "DELETE"}, "GetTableByID;"},
          {table + "/column/" + tc + "x/item/1", tc + "x", {"PUT", "DELETE"}, "GetTableByID;"},
      },
      R"({"newname": "x", "colname": "x", "typedata": 1, "typecolumn": 101, "num": 1, "name": "x", "items": [{"num": 1}]})");
  EXPECT_EQ(Send("GET", project + "/column/" + pc).status, 200);
}

// A project column has no route for several items; a negative number matches no item route.
TEST_F(ColumnPaths, PathsWithoutARoute) {
  StartWith(Catalogue());
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"POST", kProjectTwin.column(kProjectTwin.columns.list) + "/multiitem"},
      {"DELETE", kProjectTwin.column(kProjectTwin.columns.list) + "/multiitem"},
      {"PUT", kTableTwin.column(kTableTwin.columns.list) + "/item/-1"},
      {"DELETE", kProjectTwin.column(kProjectTwin.columns.list) + "/item/-1"},
  };
  for (const auto& [method, path] : paths) {
    SCOPED_TRACE(method + " " + path);
    engine.ClearJournal();
    ExpectReply(Send(method, path, R"({"items": [{"num": 1}]})"), 404, "Page not found", kTextType);
    EXPECT_EQ(engine.Journal(), "");
  }
}

// The handlers and the kind check without the filters that store what they read (a chain
// that forgot one): 500, and no engine call.
TEST_F(ColumnPaths, AMissingEntryIsAnsweredWithoutTheEngine) {
  namespace Item = Components::Table::Column::Item;
  namespace ProjectColumn = Components::Project::Column;
  auto& app = web::app();
  const std::string column = "/bare/{PID}/column/{CID}";
  app.registerHandler(column + "/newitem", &Item::NewTableColumnItemHandler, {web::Post});
  app.registerHandler(column + "/multiitem", &Item::NewTableColumnMultiItemHandler, {web::Post});
  app.registerHandler(column + "/multiitem", &Item::DeleteTableColumnMultiItemHandler, {web::Delete});
  app.registerHandler(column + "/item/([0-9]+)", &Item::UpdateTableColumnItemHandler, {web::Put});
  app.registerHandler(column + "/item/([0-9]+)", &Item::DeleteTableColumnItemHandler, {web::Delete});
  app.registerHandler(column + "/condition", &Components::Table::Column::Condition::ConditionHandler, {web::Put});
  app.registerHandler(column + "/pcondition", &ProjectColumn::Condition::ConditionHandler, {web::Put});
  app.registerHandler(column + "/refresh", &Components::Table::Column::Refresh::RefreshHandler, {web::Put});
  app.registerHandler(column + "/prefresh", &ProjectColumn::Refresh::RefreshHandler, {web::Put});
  app.registerHandler(column, &ProjectColumn::InfoProjectColumnHandler, {web::Get});
  app.registerHandler(column, &ProjectColumn::UpdateProjectColumnHandler, {web::Put});
  app.registerHandler(column, &ProjectColumn::DeleteProjectColumnHandler, {web::Delete});
  app.registerHandler(column + "/clear", &ProjectColumn::ClearProjectColumnHandler, {web::Put});
  app.registerHandler("/bare/{PID}/newcolumn", &ProjectColumn::NewProjectColumnHandler, {web::Post});
  app.registerHandler("/bare/group/column/{CID}", &Components::Table::Column::Refresh::RefreshHandler,
                      {web::Put, Constants::Filter::kTableRefreshColumnGroup});
  StartWith(Catalogue());

  const std::string path = "/bare/" + kAlpha + "/column/" + kTableTwin.columns.list;
  const std::string noColumn = ErrorBody("500 Kernel UnknownError", "Cannot get column");
  const std::string noProject = ErrorBody("500 Kernel UnknownError", "Cannot get project");
  struct Case {
    std::string method, path, body, type;
  };
  const std::vector<Case> cases = {
      {"POST", path + "/newitem", noColumn, kTextType},
      {"POST", path + "/multiitem", noColumn, kTextType},
      {"DELETE", path + "/multiitem", noColumn, kTextType},
      {"PUT", path + "/item/1", noColumn, kTextType},
      {"DELETE", path + "/item/1", noColumn, kTextType},
      {"PUT", path + "/condition", noColumn, kJsonType},
      {"PUT", path + "/pcondition", noColumn, kJsonType},
      {"PUT", path + "/refresh", noColumn, kTextType},
      {"PUT", path + "/prefresh", noColumn, kTextType},
      {"GET", path, noColumn, kTextType},
      {"PUT", path, noColumn, kTextType},
      {"PUT", path + "/clear", noColumn, kTextType},
      {"DELETE", path, noProject, kTextType},
      {"POST", "/bare/" + kAlpha + "/newcolumn", noProject, kTextType},
      {"PUT", "/bare/group/column/" + kTableTwin.columns.list, noColumn, kTextType},
  };
  const std::string body =
      R"({"newname": "Cu", "colname": "cu", "typedata": 1, "typecolumn": 101, "autoadd": true, "num": 1, "name": "x",
          "items": [{"num": 1, "name": "x"}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    engine.ClearJournal();
    ExpectReply(Send(c.method, c.path, body), 500, c.body, c.type);
    EXPECT_EQ(engine.Journal(), "");
  }
}

TEST_F(ColumnPaths, OptionsNeverReachesAHandler) {
  StartWith(Catalogue());
  const std::string project = "/project/" + kAlpha;
  const std::string pcolumn = kProjectTwin.column(kProjectTwin.columns.list);
  const std::string tcolumn = kTableTwin.column(kTableTwin.columns.list);
  CheckOptions(
      {
          {project + "/newcolumn", "OPTIONS,POST"},
          {pcolumn, "OPTIONS,GET,HEAD,PUT,DELETE"},
          {pcolumn + "/clear", "OPTIONS,PUT"},
          {pcolumn + "/newitem", "OPTIONS,POST"},
          {pcolumn + "/item/1", "OPTIONS,PUT,DELETE"},
          {pcolumn + "/condition", "OPTIONS,PUT"},
          {pcolumn + "/refresh", "OPTIONS,PUT"},
          {tcolumn + "/newitem", "OPTIONS,POST"},
          {tcolumn + "/multiitem", "OPTIONS,POST,DELETE"},
          {tcolumn + "/item/1", "OPTIONS,PUT,DELETE"},
          {tcolumn + "/condition", "OPTIONS,PUT"},
          {tcolumn + "/refresh", "OPTIONS,PUT"},
      },
      R"({"colname": "au", "typmest": 2, "params": {"maxm": 1, "minm": 2}, "num": 9, "name": "x"})");
}

}  // namespace
