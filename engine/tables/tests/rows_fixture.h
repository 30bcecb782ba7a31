// The fixture of the row tests against the test cluster: a project stand-in, kind-11
// tables made as a project makes them, columns of every value type, rows written straight
// into the data table, filters and what a selection loaded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/base/conventions.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/object/tests/live_objects.h"
#include "core/sql/tests/test_connector.h"
#include "lode/test/pg.h"
#include "tables/table_editor.h"
#include "tables/table_factory.h"
#include "tables/tests/test_helpers.h"
#include "tables/tests/test_tables.h"

namespace lode::engine::test {

inline const GUID kRowsProject = lode::MakeGuid("22222222-2222-2222-2222-222222222222");

class RowsPg : public LiveObjects {
 protected:
  void SetUp() override {
    pg_ = ConnectTestConnector();
    LiveObjects::SetUp();
    outside::Exec(
        "DELETE FROM geocolumns; DELETE FROM geoparams; DELETE FROM geotables;"
        "DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND "
        "tablename LIKE 'geo\\_%' LOOP EXECUTE 'DROP TABLE public.' || quote_ident(t.tablename) || ' CASCADE'; "
        "END LOOP; END$$;");
    ASSERT_EQ(StoreProjectRow(pg_.get(), kRowsProject), S_OK);
    project_ = MakeObject<TTestProject>(kRowsProject);
  }
  void TearDown() override {
    project_.reset();
    LiveObjects::TearDown();
  }

  IGeoInterface* Project() { return project_->Interface<IGeoInterface>(); }

  ComPtr<IGeoTableEditor> NewTable(std::u16string_view name, int32_t group = ggTable) {
    const catalogue::TTableData data = TableRecord(Project(), kRowsProject, lode::NewGuid(),
                                                   catalogue::NewFreeTableDBName(pg_.get(), group), group, name);
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), pg_.get(), data);
    EXPECT_EQ(table.As<ISystemTableEditor>()->CreateDB(), S_OK) << LastError(table.get());
    return table.As<IGeoTableEditor>();
  }

  static ComPtr<IGeoTableEditor> NewChild(IGeoTableEditor* parent, std::u16string_view name) {
    ComPtr<IGeoTable> child;
    EXPECT_EQ(parent->NewChildTable(Arg(name), ggTable, child.out()), S_OK) << LastError(parent);
    return child.As<IGeoTableEditor>();
  }

  static void NewColumn(IGeoTableEditor* table, std::u16string_view dbName, TGeoTypeData type) {
    ComPtr<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(dbName), Arg(dbName), type, ggColumn, column.out()), S_OK)
        << Utf8(dbName) << ": " << LastError(table);
  }

  // A table with name (text), depth (double), checked (Boolean), drill_date (date-time)
  // and n (integer) after its ID.
  ComPtr<IGeoTableEditor> TableOfEveryType(std::u16string_view name = u"Rows") {
    auto table = NewTable(name);
    NewColumn(table.get(), u"name", gtdString);
    NewColumn(table.get(), u"depth", gtdDouble);
    NewColumn(table.get(), u"checked", gtdBool);
    NewColumn(table.get(), u"drill_date", gtdDatetime);
    NewColumn(table.get(), u"n", gtdInteger);
    return table;
  }

  static std::string DBNameOf(IGeoTable* table) {
    lode::BStr name;
    table->GetDBName(name.out());
    return AsciiLower(name.utf8());
  }

  static ComPtr<IGeoFilter> NewFilter(IGeoTable* table) {
    ComPtr<IGeoFilter> filter;
    ComPtr<IGeoTable>(table).As<ISystemTableEditor>()->NewFilter(filter.out());
    return filter;
  }

  // The IDs the last selection loaded, in order.
  static std::vector<int32_t> SelectedIDs(IGeoTable* table) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < table->GetRowCount(); ++i) ids.push_back(table->GetRowID(i));
    return ids;
  }

  static std::string Scalar(const std::string& sql) { return outside::Scalar(sql); }
  static void Exec(const std::string& sql) { outside::Exec(sql); }

  // Polls until waiters sessions of the test database wait for a lock (true), or work has
  // ended without waiting, or a minute has passed.
  template <class T>
  static bool WaitsForALock(std::future<T>& work, int waiters = 1) {
    for (int i = 0; i < 600 && work.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
      if (Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'") == std::to_string(waiters))
        return true;
    return false;
  }
  // Whether another session could take the row-key lock of the data table (RowKeyLockSql).
  static bool KeyLockFree(const std::string& dbName) {
    const std::string lock = RowKeyLockSql(Utf16(dbName));  // SELECT pg_advisory_xact_lock(...)
    const size_t at = lock.find("pg_advisory");
    return Scalar(lock.substr(0, at) + "pg_try_" + lock.substr(at + 3)) == "t";
  }

  ComPtr<TPostgreSQL> pg_;
  ComPtr<TTestProject> project_;
};

}  // namespace lode::engine::test
