// Clause builders of the catalogue statements and the names of new data tables.
#include <gtest/gtest.h>

#include <set>

#include "core/catalogue/clauses.h"
#include "core/catalogue/names.h"

namespace lode::engine::catalogue {
namespace {

TEST(Clauses, Lists) {
  EXPECT_EQ(ParamAssignList({"N"}, "AND"), "N=:N");
  EXPECT_EQ(ParamAssignList({"GC_PROJECTID", "GC_PID"}, "AND"), "GC_PROJECTID=:GC_PROJECTID AND GC_PID=:GC_PID");
  EXPECT_EQ(ParamAssignListComma({"GP_NAME", "GP_POSITION"}), "GP_NAME=:GP_NAME , GP_POSITION=:GP_POSITION");
  EXPECT_EQ(ParamAssignList({}, "AND"), "");
  EXPECT_EQ(ColumnList(Names(kGeoProjectsColumns)), "GP_ID,GP_NAME,GP_POSITION,GP_UPDATE");
  EXPECT_EQ(ParamList(Names(kGeoProjectsColumns)), ":GP_ID,:GP_NAME,:GP_POSITION,:GP_UPDATE");
}

TEST(Clauses, NewTableNamesStayInRangeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = NewTableDBName(22);
    ASSERT_EQ(name.size(), 12u) << name;
    ASSERT_EQ(name.rfind("GEO_22_", 0), 0u) << name;
    ASSERT_EQ(name.find_first_not_of("0123456789", 7), std::string::npos) << name;
    const int r = std::stoi(name.substr(7));
    EXPECT_GE(r, 10000);
    EXPECT_LE(r, 99998);
    seen.insert(name);
  }
  // Quick successive draws are independent (no re-seeding from a clock): with 89999
  // values, 200 draws repeat a name with a chance of about 0.2 each.
  EXPECT_GE(seen.size(), 195u);
  EXPECT_EQ(NewTableDBName(255).rfind("GEO_255_", 0), 0u);
}

}  // namespace
}  // namespace lode::engine::catalogue
