/*
 * Checks SQL text against narrow whitelists by parsing it with libpg_query and walking the JSON
 * parse tree; any node, member, operator, type or function outside the lists is refused. Each
 * check throws Refused from deep within the walk, and Answer turns that into the returned text,
 * where empty means accepted. FormulaGuard holds the lowercased column names that a ColumnRef may
 * use. CheckExpression wraps a formula in SELECT, while CheckFormulaUpdate and CheckListUpdate
 * require a single-column UPDATE of the given table whose value passes the walk; the list check
 * also requires a CASE whose branches answer the given integers in order.
 */
#include "calculations/formula_guard.h"

#include <pg_query.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "core/base/json.h"
#include "core/base/json_reader.h"
#include "core/base/text.h"

namespace lode::engine {
namespace {

// A type of its own, so that Answer can tell a refusal from any other exception.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& why) { throw Refused(why); }

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The parse tree of text (libpg_query's JSON), or a refusal with the parser's message.
Json Parse(std::string_view text) {
  // pg_query_parse takes a null-terminated string, so the view is copied first.
  const std::string owned(text);
  PgQueryParseResult result = pg_query_parse(owned.c_str());
  if (result.error) {
    // The message is copied before the result is freed, since freeing releases it.
    const std::string message = result.error->message ? result.error->message : "syntax error";
    pg_query_free_parse_result(result);
    Refuse("does not parse: " + message);
  }
  Json tree;
  // If ParseJson throws, the parse result is still freed before the exception goes on.
  try {
    tree = ParseJson(result.parse_tree ? result.parse_tree : "");
  } catch (...) {
    pg_query_free_parse_result(result);
    throw;
  }
  pg_query_free_parse_result(result);
  return tree;
}

// The one statement of a parse tree: its node type's member, named by kind.
const Json& OnlyStatement(const Json& tree, std::string_view kind) {
  const Json* stmts = tree.is_object() && tree.contains("stmts") ? &tree["stmts"] : nullptr;
  // stmts must be an array of exactly one entry, so "SELECT 1; SELECT 2" is refused.
  if (!stmts || !stmts->is_array() || stmts->size() != 1) Refuse("not exactly one statement");
  const Json& entry = (*stmts)[0];
  if (!entry.is_object() || !entry.contains("stmt")) Refuse("not exactly one statement");
  const Json& stmt = entry["stmt"];
  // The statement node must have exactly one key, and it must be the expected kind.
  if (!stmt.is_object() || stmt.size() != 1 || !stmt.contains(std::string(kind))) Refuse("not a " + std::string(kind));
  return stmt[std::string(kind)];
}

// Refuses any member of node outside allowed (the parser omits members at their default).
void OnlyMembers(const Json& node, std::string_view what, std::initializer_list<std::string_view> allowed) {
  if (!node.is_object()) Refuse(std::string(what) + " is not a node");
  for (const auto& [key, value] : node.items())
    if (!OneOf(key, allowed)) Refuse(std::string(what) + " with " + key);
}

const Json& Member(const Json& node, const char* key, std::string_view what) {
  // Member refuses a missing key rather than returning an empty node.
  if (!node.contains(key)) Refuse(std::string(what) + " without " + key);
  return node[key];
}

// The svals of a list of String nodes (names, operators, qualified types and functions).
std::vector<std::string> Names(const Json& list, std::string_view what) {
  if (!list.is_array() || list.empty()) Refuse(std::string(what) + " without a name");
  std::vector<std::string> names;
  for (const Json& item : list) {
    // Every part must be a bare String node; any other part, such as a star, is refused.
    if (!item.is_object() || item.size() != 1 || !item.contains("String")) Refuse(std::string(what) + " name");
    const Json& s = item["String"];
    if (!s.is_object() || !s.contains("sval") || !s["sval"].is_string()) Refuse(std::string(what) + " name");
    names.push_back(s["sval"].get<std::string>());
  }
  return names;
}

// A name optionally qualified with pg_catalog; the bare name.
std::string CatalogName(const Json& list, std::string_view what) {
  std::vector<std::string> names = Names(list, what);
  // For example, "pg_catalog.abs" gives abs, while "public.abs" and any three-part name are
  // refused.
  if (names.size() == 2 && names[0] == "pg_catalog") return names[1];
  if (names.size() != 1) Refuse(std::string(what) + " " + names.back() + " is qualified");
  return names[0];
}

// The integer of an A_Const node, when it is one (the parser omits a zero).
bool IntegerConst(const Json& node, int64_t& value) {
  if (!node.is_object() || node.size() != 1 || !node.contains("A_Const")) return false;
  const Json& c = node["A_Const"];
  if (!c.contains("ival")) return false;
  const Json& ival = c["ival"];
  // An ival member without an inner value is read as 0: {"ival":{"ival":5}} gives 5, and
  // {"ival":{}} gives 0.
  value = ival.contains("ival") && ival["ival"].is_number_integer() ? ival["ival"].get<int64_t>() : 0;
  return true;
}

// Whether node is the integer constant value written in sql. The parser's JSON drops a
// negative integer's value (it writes only positive ones), so the literal is read back
// from the text at the node's location as well.
bool ConstIsInteger(const Json& node, std::string_view sql, int32_t value) {
  int64_t parsed = 0;
  if (!IntegerConst(node, parsed)) return false;
  const Json& c = node["A_Const"];
  // A non-zero parsed value must equal value; a zero leaves the decision to the text at the node's
  // location.
  if (parsed != 0 && parsed != value) return false;
  if (!c.contains("location") || !c["location"].is_number_integer()) return false;
  const int64_t at = c["location"].get<int64_t>();
  if (at < 0 || static_cast<size_t>(at) >= sql.size()) return false;
  const std::string literal = IntToStr(value);
  const std::string_view rest = sql.substr(static_cast<size_t>(at));
  // For value 12 at "12 END", the literal matches and the next character is a space, so the answer
  // is true; "120", "12.5" and "12e1" are refused by the next character.
  if (rest.substr(0, literal.size()) != literal) return false;
  // The end of the text counts as a space.
  const char next = rest.size() > literal.size() ? rest[literal.size()] : ' ';
  return !(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E';
}

// Refuses any expression outside the whitelist by recursing through each node and its arguments.
class Walker {
 public:
  // columns_ holds a reference, so a Walker must not outlive the list it was given; here each one
  // is a temporary inside a check.
  explicit Walker(const std::vector<std::string>& columns) : columns_(columns) {}

  void Expression(const Json& node) {
    // Each expression node is an object with a single key naming its kind.
    if (!node.is_object() || node.size() != 1) Refuse("not an expression node");
    const std::string kind = node.begin().key();
    const Json& body = node.begin().value();
    if (kind == "A_Const") {
      // Constants of any type are allowed.
      OnlyMembers(body, kind, {"ival", "fval", "sval", "boolval", "bsval", "isnull", "location"});
    } else if (kind == "ColumnRef") {
      OnlyMembers(body, kind, {"fields", "location"});
      const Json& fields = Member(body, "fields", kind);
      // Only single-part column references are allowed, so "t.x" is refused.
      if (!fields.is_array() || fields.size() != 1 || !fields[0].contains("String")) Refuse("column reference");
      const std::string name = Names(fields, kind)[0];
      // Parsed unquoted names arrive lowercased and so match the lowercased list, while a quoted
      // mixed-case name keeps its case and does not match.
      if (std::find(columns_.begin(), columns_.end(), name) == columns_.end()) Refuse("unknown column " + name);
    } else if (kind == "A_Expr") {
      Operator(body);
    } else if (kind == "BoolExpr") {
      OnlyMembers(body, kind, {"boolop", "args", "location"});
      // AND, OR and NOT are all accepted, since boolop is not checked.
      List(Member(body, "args", kind));
    } else if (kind == "CaseExpr") {
      OnlyMembers(body, kind, {"arg", "args", "defresult", "location"});
      if (body.contains("arg")) Expression(body["arg"]);
      if (body.contains("defresult")) Expression(body["defresult"]);
      for (const Json& when : Member(body, "args", kind)) CaseWhen(when);
    } else if (kind == "NullTest") {
      OnlyMembers(body, kind, {"arg", "nulltesttype", "location"});
      Expression(Member(body, "arg", kind));
    } else if (kind == "BooleanTest") {
      OnlyMembers(body, kind, {"arg", "booltesttype", "location"});
      Expression(Member(body, "arg", kind));
    } else if (kind == "CoalesceExpr") {
      OnlyMembers(body, kind, {"args", "location"});
      List(Member(body, "args", kind));
    } else if (kind == "MinMaxExpr") {
      OnlyMembers(body, kind, {"op", "args", "location"});
      List(Member(body, "args", kind));
    } else if (kind == "TypeCast") {
      OnlyMembers(body, kind, {"arg", "typeName", "location"});
      Expression(Member(body, "arg", kind));
      Type(Member(body, "typeName", kind));
    } else if (kind == "FuncCall") {
      Function(body);
    } else {
      // Every other node kind is refused, including subqueries and parameters such as $1.
      Refuse(kind + " is not allowed");
    }
  }

  void CaseWhen(const Json& node) {
    if (!node.is_object() || node.size() != 1 || !node.contains("CaseWhen")) Refuse("CASE without WHEN");
    const Json& when = node["CaseWhen"];
    OnlyMembers(when, "CaseWhen", {"expr", "result", "location"});
    Expression(Member(when, "expr", "CaseWhen"));
    Expression(Member(when, "result", "CaseWhen"));
  }

 private:
  void List(const Json& items) {
    if (!items.is_array()) Refuse("argument list");
    for (const Json& item : items) Expression(item);
  }

  void Operator(const Json& body) {
    OnlyMembers(body, "A_Expr", {"kind", "name", "lexpr", "rexpr", "location"});
    const std::string kind = Member(body, "kind", "A_Expr").get<std::string>();
    // The allowed kinds are plain operators, IN, LIKE, ILIKE, BETWEEN, NULLIF and the IS [NOT]
    // DISTINCT forms.
    if (!OneOf(kind, {"AEXPR_OP", "AEXPR_IN", "AEXPR_LIKE", "AEXPR_ILIKE", "AEXPR_BETWEEN", "AEXPR_NOT_BETWEEN",
                      "AEXPR_NULLIF", "AEXPR_DISTINCT", "AEXPR_NOT_DISTINCT"}))
      Refuse(kind + " is not allowed");
    const std::vector<std::string> name = Names(Member(body, "name", "A_Expr"), "operator");
    // LIKE and ILIKE appear as ~~ and ~~*, and their negations as !~~ and !~~*.
    if (name.size() != 1 || !OneOf(name[0], {"+", "-", "*", "/", "%", "^", "||", "=", "<>", "<", ">", "<=", ">=", "~~",
                                             "!~~", "~~*", "!~~*", "BETWEEN", "NOT BETWEEN"}))
      Refuse("operator " + name.back() + " is not allowed");
    // lexpr is optional, so a prefix operator such as "-x" has only rexpr.
    if (body.contains("lexpr")) Expression(body["lexpr"]);
    const Json& right = Member(body, "rexpr", "A_Expr");
    if (right.is_object() && right.contains("List")) {
      // A list on the right is accepted only where the syntax makes one, as in "x IN (1, 2)" or a
      // BETWEEN's two bounds.
      if (!OneOf(kind, {"AEXPR_IN", "AEXPR_BETWEEN", "AEXPR_NOT_BETWEEN"})) Refuse("a list outside IN and BETWEEN");
      OnlyMembers(right["List"], "List", {"items"});
      List(Member(right["List"], "items", "List"));
    } else {
      Expression(right);
    }
  }

  void Type(const Json& typeName) {
    OnlyMembers(typeName, "TypeName", {"names", "typmods", "typemod", "location"});
    const std::string type = CatalogName(Member(typeName, "names", "TypeName"), "type");
    // Types are checked by their internal names; "integer" parses to pg_catalog.int4, which
    // CatalogName reduces to int4.
    if (!OneOf(type, {"int2", "int4", "int8", "float4", "float8", "numeric", "text", "varchar", "bpchar", "bool"}))
      Refuse("cast to " + type + " is not allowed");
    // Modifiers such as numeric(10,2) must be integer constants.
    if (typeName.contains("typmods")) {
      int64_t ignored = 0;
      for (const Json& mod : typeName["typmods"])
        if (!IntegerConst(mod, ignored)) Refuse("a type modifier that is not an integer");
    }
  }

  void Function(const Json& body) {
    // Members such as over, agg_filter or agg_star are not in the list, so window and aggregate
    // forms are refused.
    OnlyMembers(body, "FuncCall", {"funcname", "args", "funcformat", "location"});
    const std::string name = CatalogName(Member(body, "funcname", "FuncCall"), "function");
    if (!OneOf(name, {"abs",         "sign",    "round", "trunc", "ceil",  "ceiling", "floor",  "sqrt",      "cbrt",
                      "power",       "exp",     "ln",    "log",   "log10", "mod",     "div",    "pi",        "degrees",
                      "radians",     "sin",     "cos",   "tan",   "cot",   "asin",    "acos",   "atan",      "atan2",
                      "sind",        "cosd",    "tand",  "cotd",  "asind", "acosd",   "atand",  "atan2d",    "length",
                      "char_length", "lower",   "upper", "btrim", "ltrim", "rtrim",   "substr", "substring", "concat",
                      "concat_ws",   "replace", "left",  "right", "lpad",  "rpad"}))
      Refuse("function " + name + " is not allowed");
    // args is optional, so pi() passes.
    if (body.contains("args")) List(body["args"]);
  }

  const std::vector<std::string>& columns_;
};

// The node without the members that say where its parts stand in the text.
Json WithoutLocations(const Json& node) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const Json& item : node) out.push_back(WithoutLocations(item));
    return out;
  }
  if (!node.is_object()) return node;
  Json out = Json::object();
  for (const auto& [key, value] : node.items())
    if (key != "location") out[key] = WithoutLocations(value);
  return out;
}

// The condition of a refresh that writes only the rows whose value changes, and nothing
// else: "<column> IS DISTINCT FROM CAST((<value>) AS <column's type>)", value the SET's own.
void ChangedRowsOnly(const Json& where, std::string_view column, const Json& value) {
  if (!where.is_object() || where.size() != 1 || !where.contains("A_Expr")) Refuse("the condition is not IS DISTINCT");
  const Json& expr = where["A_Expr"];
  OnlyMembers(expr, "the condition", {"kind", "name", "lexpr", "rexpr", "location"});
  // IS DISTINCT FROM parses as AEXPR_DISTINCT with operator "=".
  if (Member(expr, "kind", "the condition") != "AEXPR_DISTINCT" ||
      Names(Member(expr, "name", "the condition"), "the condition") != std::vector<std::string>{"="})
    Refuse("the condition is not IS DISTINCT");
  const Json& left = Member(expr, "lexpr", "the condition");
  // The left side must be the SET column itself, compared in lowercase.
  if (!left.is_object() || !left.contains("ColumnRef") ||
      Names(Member(left["ColumnRef"], "fields", "the condition"), "the condition") !=
          std::vector<std::string>{AsciiLower(column)})
    Refuse("the condition compares another column");
  const Json& right = Member(expr, "rexpr", "the condition");
  if (!right.is_object() || right.size() != 1 || !right.contains("TypeCast")) Refuse("the condition casts nothing");
  const Json& cast = right["TypeCast"];
  OnlyMembers(cast, "the condition's cast", {"arg", "typeName", "location"});
  const Json& type = Member(cast, "typeName", "the condition's cast");
  // typmods is not among the allowed members, so the cast type carries no modifier.
  OnlyMembers(type, "the condition's type", {"names", "typemod", "location"});
  if (!OneOf(CatalogName(Member(type, "names", "the condition's type"), "type"),
             {"int4", "float8", "bool", "text", "timestamp"}))
    Refuse("the condition casts to another type");
  // The cast's argument must be the SET value, so "SET x = a + 1 WHERE x IS DISTINCT FROM CAST((a
  // + 1) AS float8)" passes, while any other value is refused.
  if (WithoutLocations(Member(cast, "arg", "the condition's cast")) != WithoutLocations(value))
    Refuse("the condition compares another value");
}

// The UPDATE of sql on table, setting column only, with no other clause than the condition
// of ChangedRowsOnly: its value.
const Json& UpdateValue(const Json& tree, std::string_view table, std::string_view column) {
  const Json& update = OnlyStatement(tree, "UpdateStmt");
  // Members such as fromClause, returningList and withClause are absent from the list, so those
  // clauses are refused.
  OnlyMembers(update, "UPDATE", {"relation", "targetList", "whereClause"});
  const Json& relation = Member(update, "relation", "UPDATE");
  OnlyMembers(relation, "the table", {"schemaname", "relname", "inh", "relpersistence", "location"});
  const std::string expected = AsciiLower(table);
  const size_t dot = expected.find('.');
  const std::string schema = dot == std::string::npos ? std::string() : expected.substr(0, dot);
  const std::string rel = dot == std::string::npos ? expected : expected.substr(dot + 1);
  const std::string gotSchema = relation.value("schemaname", std::string());
  const bool isPublic = schema.empty() || schema == "public";
  // An unqualified or public table accepts the relation with no schema or with public; any other
  // schema must match exactly.
  const bool schemaMatches = isPublic ? (gotSchema.empty() || gotSchema == "public") : gotSchema == schema;
  if (!schemaMatches || AsciiLower(relation.value("relname", std::string())) != rel)
    Refuse("the statement updates another table");
  // inh is false for UPDATE ONLY, which is refused.
  if (relation.value("inh", false) != true) Refuse("the statement updates ONLY the table");
  const Json& targets = Member(update, "targetList", "UPDATE");
  if (!targets.is_array() || targets.size() != 1 || !targets[0].contains("ResTarget"))
    Refuse("the statement sets more than one column");
  const Json& target = targets[0]["ResTarget"];
  OnlyMembers(target, "the SET list", {"name", "val", "location"});
  if (AsciiLower(target.value("name", std::string())) != AsciiLower(column))
    Refuse("the statement sets another column");
  const Json& value = Member(target, "val", "the SET list");
  // The WHERE clause is optional; when present, it must be the changed-rows form.
  if (update.contains("whereClause")) ChangedRowsOnly(update["whereClause"], column, value);
  return value;
}

template <class Check>
std::string Answer(Check&& check) {
  try {
    check();
    return {};
  } catch (const Refused& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unreadable parse tree: ") + e.what();
  }
}

}  // namespace

FormulaGuard::FormulaGuard(std::vector<std::string> columns) : columns_(std::move(columns)) {
  // Lowercased once, so each ColumnRef name is compared directly.
  for (std::string& c : columns_) c = AsciiLower(c);
}

std::string FormulaGuard::CheckExpression(std::string_view formula) const {
  return Answer([&] {
    // Wrapping the formula in SELECT lets it parse as one target; "a FROM t" brings fromClause and
    // is refused.
    const Json tree = Parse("SELECT " + std::string(formula));
    const Json& select = OnlyStatement(tree, "SelectStmt");
    OnlyMembers(select, "the formula's statement", {"targetList", "limitOption", "op"});
    // Both members must hold their default values, so a set operation such as UNION is refused.
    if (select.value("limitOption", std::string()) != "LIMIT_OPTION_DEFAULT" ||
        select.value("op", std::string()) != "SETOP_NONE")
      Refuse("the formula's statement has more than one value");
    const Json& targets = Member(select, "targetList", "the formula");
    // "a, b" gives two targets and is refused.
    if (!targets.is_array() || targets.size() != 1 || !targets[0].contains("ResTarget"))
      Refuse("not exactly one value");
    const Json& target = targets[0]["ResTarget"];
    // A target with a name member, as in "a AS b", is refused.
    OnlyMembers(target, "the formula's value", {"val", "location"});
    Walker(columns_).Expression(Member(target, "val", "the formula"));
  });
}

std::string FormulaGuard::CheckFormulaUpdate(std::string_view sql, std::string_view table,
                                             std::string_view column) const {
  return Answer([&] {
    const Json tree = Parse(sql);
    // The value is walked only after UpdateValue has checked the table, the column and the
    // condition.
    Walker(columns_).Expression(UpdateValue(tree, table, column));
  });
}

std::string FormulaGuard::CheckListUpdate(std::string_view sql, std::string_view table, std::string_view column,
                                          const std::vector<int32_t>& nums) const {
  return Answer([&] {
    const Json tree = Parse(sql);
    const Json& value = UpdateValue(tree, table, column);
    if (!value.is_object() || value.size() != 1 || !value.contains("CaseExpr")) Refuse("the value is not a CASE");
    const Json& body = value["CaseExpr"];
    // Only args and location are allowed, so the CASE has neither a tested argument nor an ELSE,
    // and a row that matches no branch gets NULL.
    OnlyMembers(body, "the CASE", {"args", "location"});
    const Json& whens = Member(body, "args", "the CASE");
    // Exactly one branch per entry of nums, in the same order.
    if (!whens.is_array() || whens.size() != nums.size()) Refuse("the CASE has another number of branches");
    Walker walker(columns_);
    for (size_t i = 0; i < nums.size(); ++i) {
      walker.CaseWhen(whens[i]);
      // For nums {1, 2}, the first branch must answer the literal 1 and the second the literal 2.
      if (!ConstIsInteger(whens[i]["CaseWhen"]["result"], sql, nums[i])) Refuse("a CASE branch answers another number");
    }
  });
}

}  // namespace lode::engine
