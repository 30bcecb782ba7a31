/*
 * Helpers of EngineRouteTest: they start the server with config overrides and log a client in,
 * send bodies through that client, and create projects, tables and columns by route, returning IDs
 * taken from 201 replies. They also read the test database directly, finding physical tables
 * through the geotables and geocolumns catalogue rows. Each value spliced into SQL text passes
 * through Literal. StartAtRunLogLevel marks the engine log as routed, so TearDown knows to reset
 * the engine's logger.
 */
#include "engine_routes.h"

#include <lode/test/pg.h>

#include "Components/DB/Connector.h"

namespace lodegate::test {

// Wraps text in single quotes and doubles each quote inside, e.g. O'Brien becomes 'O''Brien'.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The started server replaces any earlier one, and client is reassigned, so requests go to the new
// one.
void EngineRouteTest::StartServer(bool autoClear) {
  Json::Value overrides(Json::objectValue);
  overrides["custom_config"]["enable_table_auto_clear"] = autoClear;
  Start(overrides);
  client = LoggedInClient();
}

// Stop comes first so a test can call this again with other switches; logger is spliced in as raw
// text, so it must be a whole JSON value.
void EngineRouteTest::StartAtRunLogLevel(const std::string& logger) {
  Stop();
  engineLogRouted_ = true;
  Start(ParseJson(R"({"app": {"log": {"log_level": "INFO"}}, "custom_config": {"logger": )" + logger + "}}"));
  client = LoggedInClient();
}

// The engine's log settings belong to the process, so a routed test re-inits the connector with an
// empty logger after the base teardown, leaving later tests unaffected.
void EngineRouteTest::TearDown() {
  EngineTest::TearDown();
  if (engineLogRouted_) {
    EXPECT_TRUE(Components::DB::InitConnector(RealEnginePath(), ParseJson(R"({"custom_config": {"logger": {}}})")));
  }
}

Reply EngineRouteTest::Send(const std::string& method, const std::string& path, const Json::Value& body) {
  return client->Send(method, path, WriteJson(body));
}

Reply EngineRouteTest::Send(const std::string& method, const std::string& path, const std::string& body) {
  return client->Send(method, path, body);
}

// On a failed reply the EXPECTs record the failure and "" is returned, so the test carries on
// instead of crashing.
std::string EngineRouteTest::CreatedId(const Reply& reply) {
  EXPECT_EQ(reply.status, 201) << reply.body;
  EXPECT_TRUE(reply.json.isObject() && reply.json["ID"].isString()) << reply.body;
  return reply.json.isObject() ? reply.json["ID"].asString() : "";
}

std::string EngineRouteTest::NewProject(const std::string& name) {
  Json::Value body;
  body["newname"] = name;
  return CreatedId(Send("POST", "/projects/newproject", body));
}

std::string EngineRouteTest::NewTable(const std::string& pid, int group, const std::string& name) {
  Json::Value body;
  body["grouptable"] = group;
  body["nametable"] = name;
  return CreatedId(Send("POST", "/project/" + pid + "/newtable", body));
}

std::string EngineRouteTest::NewChildTable(const std::string& tid, int group, const std::string& name) {
  Json::Value body;
  body["grouptable"] = group;
  body["nametable"] = name;
  return CreatedId(Send("POST", "/table/" + tid + "/newtable", body));
}

std::string EngineRouteTest::ChildOfKind(const std::string& tid, int group) {
  return Scalar("SELECT gt_id FROM geotables WHERE gt_pid = " + Literal(tid) +
                " AND gt_type = " + std::to_string(group));
}

// Runs as the test login; NULL cells become the text "<null>".
std::vector<std::vector<std::string>> EngineRouteTest::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  for (const lode::test::Row& row : lode::test::Query(lode::test::ConnInfo(Database()), sql)) {
    std::vector<std::string> texts;
    for (const auto& value : row) texts.push_back(value.value_or("<null>"));
    rows.push_back(std::move(texts));
  }
  return rows;
}

std::string EngineRouteTest::Scalar(const std::string& sql) {
  const auto rows = Rows(sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

void EngineRouteTest::Exec(const std::string& sql) { lode::test::Exec(lode::test::ConnInfo(Database()), sql); }

void EngineRouteTest::SuperExec(const std::string& sql) {
  lode::test::Exec(lode::test::SuperConnInfo(Database()), sql);
}

// gt_table is lower-cased and double-quoted so the result can be pasted into SQL as an identifier.
std::string EngineRouteTest::DataTable(const std::string& tid) {
  return "\"" + Scalar("SELECT lower(gt_table) FROM geotables WHERE gt_id = " + Literal(tid)) + "\"";
}

std::string EngineRouteTest::PhysicalColumns(const std::string& tid, const std::string& name) {
  const std::string data = DataTable(tid);
  // The quotes DataTable adds are stripped here, since information_schema holds bare names.
  return Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = " +
                Literal(data.substr(1, data.size() - 2)) + " AND column_name = " + Literal(name));
}

std::string EngineRouteTest::CatalogueWithout(const std::string& id) {
  // The object's own rows: a project with its parameters, a table with its columns and its
  // data table, a column with its copies and their physical columns.
  const std::string key = Literal(id.empty() ? "00000000-0000-0000-0000-000000000000" : id) + "::uuid";
  // Columns counted as the object's own: the column itself, its copies (gc_pid) and every column
  // of a table with that id.
  const std::string own =
      "(SELECT gc_id FROM geocolumns WHERE gc_id = " + key + " OR gc_pid = " + key + " OR gc_tableid = " + key + ")";
  // Five newline-joined sections: projects, parameters, tables, columns and public physical
  // columns. Update stamps are dropped and each section is ordered so two reads compare as text,
  // and the last section leaves out the object's data table and its own columns.
  return Scalar(
      "SELECT concat_ws(E'\\n',"
      " (SELECT string_agg((to_jsonb(p) - 'gp_update')::text, ',' ORDER BY gp_id) FROM geoprojects p"
      "   WHERE gp_id <> " +
      key +
      "),"
      " (SELECT string_agg(to_jsonb(g)::text, ',' ORDER BY gpr_id) FROM geoparams g"
      "   WHERE gpr_id <> " +
      key + " AND gpr_id NOT IN " + own +
      "),"
      " (SELECT string_agg((to_jsonb(t) - 'gt_update' - 'gt_update_data')::text, ',' ORDER BY gt_id)"
      "   FROM geotables t WHERE gt_id <> " +
      key +
      "),"
      " (SELECT string_agg((to_jsonb(c) - 'gc_update')::text, ',' ORDER BY gc_id) FROM geocolumns c"
      "   WHERE gc_id NOT IN " +
      own +
      "),"
      " (SELECT string_agg(i.table_name || '.' || i.column_name, ',' ORDER BY i.table_name, i.column_name)"
      "   FROM information_schema.columns i WHERE i.table_schema = 'public'"
      "   AND NOT EXISTS (SELECT 1 FROM geotables t WHERE t.gt_id = " +
      key +
      " AND lower(t.gt_table) = i.table_name)"
      "   AND NOT EXISTS (SELECT 1 FROM geocolumns c JOIN geotables t ON t.gt_id = c.gc_tableid"
      "     WHERE c.gc_id IN " +
      own + " AND lower(t.gt_table) = i.table_name AND lower(c.gc_column) = i.column_name)))");
}

}  // namespace lodegate::test
