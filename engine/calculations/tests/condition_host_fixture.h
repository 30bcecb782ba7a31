// What the condition-column host tests share: a session of the built library on the test
// cluster with its project, a parent table with its sample child and the grade column "au",
// condition columns set through the column and written, and the rows read back over a
// connection of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lode/test/engine_host.h"

namespace lode::test {

struct Condition {
  int32_t typmest;
  std::vector<std::pair<const char*, double>> params;
  bool onlyNew = false;
};

// One session with a project of its own; several may work on the same database at once.
class ConditionSite {
 public:
  // A new session on the fresh database and a new project in it.
  void Open(const std::string& projectName) {
    ASSERT_EQ(Lib().getConnector(session_.out()), S_OK);
    const auto c = ConnectPg(session_.get());
    ASSERT_EQ(c.result, S_OK) << c.msg;
    ASSERT_EQ(session_->NewProject(Arg(projectName), project_.out()), S_OK) << LastError(session_.get());
  }

  // A parent table of kind parentGroup (its children made with it), the sample child of
  // kind sampleGroup with the grade column "au".
  void MakeTables(int32_t parentGroup, int32_t sampleGroup) {
    ASSERT_EQ(project_->New(Arg(parentGroup == ggTableBorehole ? "Скважины" : "Выработки"),
                            static_cast<uint8_t>(parentGroup), parents_.out()),
              S_OK)
        << LastError(project_.get());
    Ref<IGeoTable> samples;
    ASSERT_EQ(parents_->ChildTableByGroup(static_cast<uint8_t>(sampleGroup), 0, samples.out()), S_OK);
    samples_ = samples.As<IGeoTableEditor>();
    ASSERT_TRUE(samples_);
    NewColumn(samples_.get(), "au", gtdDouble, ggColumn);
    parentName_ = DBNameOf(parents_.get());
    samplesName_ = DBNameOf(samples_.get());
    nameColumn_ = parentGroup == ggTableBorehole ? "borehole_name" : "production_name";
  }

  static Ref<IGeoColumnEditor> NewColumn(IGeoTableEditor* table, const std::string& dbName, uint8_t type, uint8_t group,
                                         const std::string& name = "") {
    Ref<IGeoColumnEditor> column;
    EXPECT_EQ(table->NewColumn(Arg(name.empty() ? "Колонка " + dbName : name), Arg(dbName), type, group, column.out()),
              S_OK)
        << dbName << ": " << LastError(table);
    return column;
  }

  // The condition column "k" ("Условие") with its condition set and written.
  Ref<IGeoColumnEditor> ConditionColumn(const Condition& c) {
    Ref<IGeoColumnEditor> column = NewColumn(samples_.get(), "k", gtdInteger, ggColCondition, "Условие");
    if (column) SetCondition(column.get(), c);
    return column;
  }
  static void SetCondition(IGeoColumnEditor* column, const Condition& c) {
    Ref<IGeoCondition> condition;
    ASSERT_EQ(column->GetCondition(condition.out()), S_OK) << LastError(column);
    condition->SetColName(Arg("au"));
    condition->SetTypmest(c.typmest);
    condition->ClearParams();
    for (const auto& [name, value] : c.params) condition->SetParam(Arg(name), value);
    condition->SetOnlynew(c.onlyNew);
    ASSERT_EQ(WriteDB(column), S_OK) << LastError(column);
  }

  void Parent(int id) {
    Exec("INSERT INTO " + parentName_ + " (id, " + nameColumn_ + ") OVERRIDING SYSTEM VALUE VALUES (" +
         std::to_string(id) + ", 'P-" + std::to_string(id) + "')");
  }
  // Case R-07: thicknesses 1 1 0.5 1 1 1 1 by depths; extra sets more columns per row.
  void R07(int pid, const std::string& extraColumn = "", const std::vector<std::string>& extra = {}) {
    const char* depths[][2] = {{"0", "1"},     {"1", "2"},     {"2", "2.5"},  {"2.5", "3.5"},
                               {"3.5", "4.5"}, {"4.5", "5.5"}, {"5.5", "6.5"}};
    const char* grades[] = {"5", "0", "3", "0", "2", "0", "6"};
    for (int i = 0; i < 7; ++i)
      Exec("INSERT INTO " + samplesName_ + " (id, pid, " + nameColumn_ + ", sample_number, col_from, col_before, au" +
           (extraColumn.empty() ? "" : ", " + extraColumn) + ") OVERRIDING SYSTEM VALUE VALUES (" +
           std::to_string(i + 1) + ", " + std::to_string(pid) + ", 'x', 'N" + std::to_string(i + 1) + "', " +
           depths[i][0] + ", " + depths[i][1] + ", " + grades[i] + (extra.empty() ? "" : ", " + extra[i]) + ")");
  }

  std::string Result() {
    return FreshScalar(
        "SELECT string_agg(id || ':' || coalesce(k::text, '-') || ':' || coalesce(k_len::numeric(12, 2)::text, "
        "'-') || ':' || coalesce(k_grade::numeric(12, 2)::text, '-') || ':' || "
        "coalesce(k_metergrade::numeric(12, 2)::text, '-'), ' ' ORDER BY id) FROM " +
        samplesName_);
  }
  // The derived columns of "k" in the catalogue: "db:name:type:kind" by DB name.
  std::string Derived() {
    return FreshColumn(
        "SELECT gc_column || ':' || gc_name || ':' || gc_typedate || ':' || gc_typecol FROM geocolumns "
        "WHERE gc_column LIKE 'k\\_%' ORDER BY gc_column");
  }

  Ref<IGeoConnectDB> session_;
  Ref<IGeoProjectEditor> project_;
  Ref<IGeoTable> parents_;
  Ref<IGeoTableEditor> samples_;
  std::string parentName_, samplesName_, nameColumn_;
};

class ConditionHost : public ::testing::Test, protected ConditionSite {
 protected:
  void SetUp() override {
    ClearEngineTables(/*technicalProjects=*/true);
    Open("Участок");
  }
};

}  // namespace lode::test
