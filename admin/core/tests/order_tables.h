// Data tables as the engine made them before a new table got the index of its kind's
// default order: their catalogue rows and their data tables with the order's columns, no
// index. The first holds a name too long for an index entry; the tables are listed in the
// order the index script takes them, so that the long one comes first.
#pragma once

#include <string>
#include <vector>

#include <lode/test/pg.h>

namespace vkadmin::test {

struct OrderTable {
  const char* name;
  int kind;
  std::vector<std::string> columns;  // the order's, without the ID
  const char* index;  // what the index script names its index
};

inline const std::vector<OrderTable>& OrderTables() {
  static const std::vector<OrderTable> tables = {
      {"geo_20_00010", 20, {"borehole_name"}, "geo_20_00010_borehole_name_id_ix"},
      {"geo_22_00011", 22, {"borehole_name", "col_from"}, "geo_22_00011_borehole_name_col_from_id_ix"},
      {"geo_30_00012", 30, {"production_name"}, "geo_30_00012_production_name_id_ix"},
  };
  return tables;
}

// Writes the tables into db with 40 rows each, and (unless longName is off) the first table's
// long name: 1,500 letters of a large alphabet, stored but beyond an index entry.
inline void WriteOrderTables(const std::string& db, bool longName = true) {
  const std::string project = "5a1e0b3c-2d4f-4e6a-8b7c-9d0e1f2a3b4c";
  std::string sql = "INSERT INTO geoprojects (gp_id, gp_name) VALUES ('" + project + "', 'Порядок');";
  for (const OrderTable& t : OrderTables()) {
    const std::string table = t.name;
    sql += "INSERT INTO geotables (gt_projectid, gt_id, gt_name, gt_type, gt_table) VALUES ('" + project +
           "', gen_random_uuid(), '" + table + "', " + std::to_string(t.kind) + ", '" + table + "');";
    std::string definitions = "id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY", list, values;
    std::vector<std::string> catalogue = {"id"};
    for (const std::string& c : t.columns) {
      const bool text = c.ends_with("_name");
      definitions += ", " + c + (text ? " character varying(1500)" : " double precision");
      list += (list.empty() ? "" : ", ") + c;
      values += std::string(values.empty() ? "" : ", ") + (text ? "'Н-' || (g % 7)" : "(g / 7) * 2.5");
      catalogue.push_back(c);
    }
    sql += "CREATE TABLE public." + table + " (" + definitions + "); ALTER TABLE public." + table +
           " OWNER TO role_verkant;";
    for (size_t i = 0; i < catalogue.size(); ++i)
      sql +=
          "INSERT INTO geocolumns (gc_projectid, gc_tableid, gc_id, gc_column, gc_name, gc_typedate, gc_typecol, "
          "gc_position) SELECT '" +
          project + "', gt_id, gen_random_uuid(), upper('" + catalogue[i] + "'), '" + catalogue[i] + "', 0, 0, " +
          std::to_string(i) + " FROM geotables WHERE gt_table = '" + table + "';";
    sql += "INSERT INTO public." + table + " (" + list + ") SELECT " + values + " FROM generate_series(1, 40) AS g;";
  }
  if (longName)
    sql += "INSERT INTO public." + std::string(OrderTables()[0].name) +
           " (borehole_name) SELECT string_agg(chr(19968 + (g * 7919) % 20000), '') FROM generate_series(1, 1500) AS "
           "g;";
  lode::test::Exec(lode::test::SuperConnInfo(db), sql);
}

}  // namespace vkadmin::test
