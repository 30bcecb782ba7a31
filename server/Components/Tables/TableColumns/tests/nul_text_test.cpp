// A NUL in a text a route would hand to the engine (a name, a formula, a default, a letter,
// a condition text) fails that member's check: the database would cut the text there and
// store something else than the client sent. Against the fake engine, over loopback HTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "column_twins.h"

using namespace column_twins;

namespace {

// The schema-mismatch message most cases expect; the item's name case spells out the same text
// without the final period, so that reply is matched separately.
const std::string kSchema = "The request body does not match schema, check wiki.";
// A one-character string holding a NUL, built with the count constructor because a "\0" literal
// would give an empty std::string. The condition cases append it to the expected message, since
// those replies echo the refused text with its NUL.
const std::string kNul(1, '\0');

// Adds nothing to ColumnTwinRoutes; it only names the suite.
class NulInText : public ColumnTwinRoutes {};

TEST_F(NulInText, FailsTheMembersCheck) {
  StartWith(Catalogue());
  const Columns& t = kTableTwin.columns;
  const Columns& p = kProjectTwin.columns;
  const std::string samples = "/table/" + kSamples;
  // Builds a case that expects status 422 with the given error body. The reply type defaults to
  // kTextType; only the table's-name case passes kJsonType.
  auto refused = [](const std::string& what, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& tag, const std::string& message,
                    const std::string& type = kTextType) {
    return RouteCase{what, method, path, body, "application/json", "", "", 422, ErrorBody(tag, message), type};
  };
  // The condition's shared parameters, spliced into both condition bodies so that the NUL is the
  // only thing that makes them wrong.
  const std::string condition = R"("typmest": 2, "params": {"maxm": 1, "minm": 0})";
  const std::vector<RouteCase> cases = {
      refused("a project's name", "POST", "/projects/newproject", R"({"newname": "Beta\u0000x"})", "422",
              "Field newname is incorrect"),
      refused("an axis letter", "PUT", kProjectTwin.base, R"({"xletter": "X\u0000"})", "422",
              "Field xletter is incorrect."),
      refused("a table's name", "POST", kProjectTwin.base + "/newtable",
              R"({"grouptable": 20, "nametable": "Skv\u0000x"})", "422", "Request fields have incorrect format.",
              kJsonType),
      refused("a new name of a table", "PUT", samples, R"({"newname": "Samples\u0000x"})", "422",
              "Field newname is incorrect."),
      refused("a column's name", "POST", samples + "/newcolumn",
              R"({"newname": "Cu\u0000x", "colname": "cu", "typedata": 1, "typecolumn": 101})", "422", kSchema),
      refused("a column's formula", "PUT", kTableTwin.column(t.formula), R"({"formula": "au\u0000 * 2"})", "422 Kernel",
              kSchema),
      refused("a project column's default", "PUT", kProjectTwin.column(p.formula), R"({"default": "0\u0000"})", "422",
              kSchema),
      refused("an item's name", "POST", kTableTwin.column(t.list) + "/newitem", R"({"num": 3, "name": "Silt\u0000"})",
              "422", "The request body does not match schema, check wiki"),
      refused("an item's formula", "PUT", kProjectTwin.column(p.list) + "/item/1", R"({"formula": "au\u0000"})", "422",
              kSchema),
      refused("a condition's source column", "PUT", kTableTwin.column(t.condition) + "/condition",
              R"({"colname": "au\u0000", )" + condition + "}", "422", "colname is incorrect: au" + kNul),
      refused("a condition's component", "PUT", kProjectTwin.column(p.condition) + "/condition",
              R"({"colname": "au", )" + condition + R"(, "components": ["ag\u0000"]})", "422",
              "components is incorrect: ag" + kNul),
  };
  // A snapshot of the whole catalogue taken before the requests. Comparing it afterwards shows
  // that no refused request changed stored data.
  const std::string before = WriteJson(engine.Catalogue());
  for (const RouteCase& c : cases) Check(c);
  EXPECT_EQ(WriteJson(engine.Catalogue()), before);
}

}  // namespace
