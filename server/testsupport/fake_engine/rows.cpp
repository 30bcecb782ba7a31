#include "rows.h"

#include <lodebase/arrays.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "object.h"

namespace fake {

using lode::engine::kNullDateTime;
using lode::engine::kNullDouble;
using lode::engine::kNullInteger;

namespace {

// The DB name of the table's column with that name (letter case ignored), nullopt for none.
std::optional<std::string> ColumnName(const Table& table, const std::string& name) {
  for (const Column& c : table.columns)
    if (Upper(c.dbName) == Upper(name)) return c.dbName;
  return std::nullopt;
}

const Json& Cell(const Json& row, const std::string& column) {
  static const Json kNull;
  auto it = row.find(column);
  return it == row.end() ? kNull : *it;
}

// ---- the condition language ----

struct Value {
  enum Kind { kNull, kNumber, kText, kBool } kind = kNull;
  double number = 0;
  std::string text;
  bool truth = false;
};

Value FromJson(const Json& j) {
  Value v;
  if (j.is_boolean()) {
    v.kind = Value::kBool;
    v.truth = j.get<bool>();
  } else if (j.is_number()) {
    v.kind = Value::kNumber;
    v.number = j.get<double>();
  } else if (j.is_string()) {
    v.kind = Value::kText;
    v.text = j.get<std::string>();
  }
  return v;
}

Value Truth(bool b) {
  Value v;
  v.kind = Value::kBool;
  v.truth = b;
  return v;
}

// A literal text where a number is wanted: "YYYY-MM-DD hh:mm:ss" as Unix seconds, or a number.
std::optional<double> AsNumber(const std::string& text) {
  std::tm tm{};
  char rest = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &rest) == 6) {
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm));
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// -1, 0 or 1; nullopt when the two do not compare.
std::optional<int> Compare(const Value& a, const Value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.kind == Value::kNull || b.kind == Value::kNull) return std::nullopt;
  if (a.kind == b.kind) {
    if (a.kind == Value::kNumber) return sign(a.number, b.number);
    if (a.kind == Value::kText) return sign(a.text, b.text);
    return sign(a.truth, b.truth);
  }
  if (a.kind == Value::kNumber && b.kind == Value::kText)
    if (std::optional<double> n = AsNumber(b.text)) return sign(a.number, *n);
  if (a.kind == Value::kText && b.kind == Value::kNumber)
    if (std::optional<double> n = AsNumber(a.text)) return sign(*n, b.number);
  return std::nullopt;
}

struct Node {
  enum Kind { kLiteral, kColumn, kBinary, kIsNull, kIsNotNull } kind = kLiteral;
  Value literal;
  std::string column, op;
  std::unique_ptr<Node> left, right;

  Value Eval(const Json& row) const {
    switch (kind) {
      case kLiteral: return literal;
      case kColumn: return FromJson(Cell(row, column));
      case kIsNull: return Truth(left->Eval(row).kind == Value::kNull);
      case kIsNotNull: return Truth(left->Eval(row).kind != Value::kNull);
      case kBinary: break;
    }
    const Value a = left->Eval(row);
    if (op == "AND" || op == "OR") {
      // A NULL is unknown; without NOT in the language, unknown selects as false does.
      const bool x = a.kind == Value::kBool && a.truth;
      if (op == "AND" && !x) return Truth(false);
      if (op == "OR" && x) return Truth(true);
      const Value b = right->Eval(row);
      return Truth(b.kind == Value::kBool && b.truth);
    }
    const Value b = right->Eval(row);
    if (op == "+" || op == "-" || op == "*") {
      if (a.kind != Value::kNumber || b.kind != Value::kNumber) return Value();
      Value v;
      v.kind = Value::kNumber;
      v.number = op == "+" ? a.number + b.number : op == "-" ? a.number - b.number : a.number * b.number;
      return v;
    }
    if (op == "*=") {
      if (a.kind != Value::kText || b.kind != Value::kText) return Value();
      return Truth(Lower(a.text).find(Lower(b.text)) != std::string::npos);
    }
    const std::optional<int> c = Compare(a, b);
    if (!c) return Value();
    if (op == "=") return Truth(*c == 0);
    if (op == "<>") return Truth(*c != 0);
    if (op == "<") return Truth(*c < 0);
    if (op == ">") return Truth(*c > 0);
    if (op == "<=") return Truth(*c <= 0);
    return Truth(*c >= 0);
  }
};

struct Token {
  enum Kind { kName, kNumber, kText, kOp, kEnd } kind = kEnd;
  std::string text;
};

// The tokens of a condition, nullopt for a character outside the language.
std::optional<std::vector<Token>> Tokens(const std::string& text) {
  std::vector<Token> tokens;
  size_t i = 0;
  auto isName = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string::npos) return std::nullopt;
      tokens.push_back({Token::kText, text.substr(i + 1, close - i - 1)});
      i = close + 1;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < text.size() && std::isdigit(text[i + 1]))) {
      size_t end = i;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
      tokens.push_back({Token::kNumber, text.substr(i, end - i)});
      i = end;
    } else if (isName(c)) {
      size_t end = i;
      while (end < text.size() && isName(static_cast<unsigned char>(text[end]))) ++end;
      tokens.push_back({Token::kName, text.substr(i, end - i)});
      i = end;
    } else {
      static const char* const kOps[] = {"<>", "<=", ">=", "*=", "=", "<", ">", "+", "-", "*", "(", ")"};
      const char* const* op = std::find_if(std::begin(kOps), std::end(kOps),
                                           [&](const char* o) { return text.compare(i, std::strlen(o), o) == 0; });
      if (op == std::end(kOps)) return std::nullopt;
      tokens.push_back({Token::kOp, *op});
      i += std::strlen(*op);
    }
  }
  tokens.push_back({Token::kEnd, ""});
  return tokens;
}

class Parser {
 public:
  Parser(const Table& table, std::vector<Token> tokens) : table_(table), tokens_(std::move(tokens)) {}

  // The whole text as one condition, null when it is not one.
  std::unique_ptr<Node> Condition() {
    std::unique_ptr<Node> n = Or();
    return n && tokens_[at_].kind == Token::kEnd ? std::move(n) : nullptr;
  }

 private:
  bool Keyword(const char* word) {
    if (tokens_[at_].kind != Token::kName || Upper(tokens_[at_].text) != word) return false;
    ++at_;
    return true;
  }
  bool Op(const std::string& op) {
    if (tokens_[at_].kind != Token::kOp || tokens_[at_].text != op) return false;
    ++at_;
    return true;
  }
  static std::unique_ptr<Node> Binary(std::string op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    if (!l || !r) return nullptr;
    auto n = std::make_unique<Node>();
    n->kind = Node::kBinary;
    n->op = std::move(op);
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }
  std::unique_ptr<Node> Or() {
    std::unique_ptr<Node> n = And();
    while (n && Keyword("OR")) n = Binary("OR", std::move(n), And());
    return n;
  }
  std::unique_ptr<Node> And() {
    std::unique_ptr<Node> n = Comparison();
    while (n && Keyword("AND")) n = Binary("AND", std::move(n), Comparison());
    return n;
  }
  std::unique_ptr<Node> Comparison() {
    std::unique_ptr<Node> n = Sum();
    if (!n) return nullptr;
    if (Keyword("IS")) {
      const bool negated = Keyword("NOT");
      if (!Keyword("NULL")) return nullptr;
      auto test = std::make_unique<Node>();
      test->kind = negated ? Node::kIsNotNull : Node::kIsNull;
      test->left = std::move(n);
      return test;
    }
    for (const char* op : {"<>", "<=", ">=", "*=", "=", "<", ">"})
      if (Op(op)) return Binary(op, std::move(n), Sum());
    return n;
  }
  std::unique_ptr<Node> Sum() {
    std::unique_ptr<Node> n = Product();
    while (n) {
      if (Op("+"))
        n = Binary("+", std::move(n), Product());
      else if (Op("-"))
        n = Binary("-", std::move(n), Product());
      else
        break;
    }
    return n;
  }
  std::unique_ptr<Node> Product() {
    std::unique_ptr<Node> n = Primary();
    while (n && Op("*")) n = Binary("*", std::move(n), Primary());
    return n;
  }
  std::unique_ptr<Node> Primary() {
    auto n = std::make_unique<Node>();
    if (Op("-")) {
      auto zero = std::make_unique<Node>();
      zero->literal.kind = Value::kNumber;
      return Binary("-", std::move(zero), Primary());
    }
    if (Op("(")) {
      std::unique_ptr<Node> inner = Or();
      return inner && Op(")") ? std::move(inner) : nullptr;
    }
    const Token& t = tokens_[at_];
    if (t.kind == Token::kNumber) {
      char* end = nullptr;
      n->literal.kind = Value::kNumber;
      n->literal.number = std::strtod(t.text.c_str(), &end);
      if (end != t.text.c_str() + t.text.size()) return nullptr;
    } else if (t.kind == Token::kText) {
      n->literal.kind = Value::kText;
      n->literal.text = t.text;
    } else if (t.kind == Token::kName && (Upper(t.text) == "TRUE" || Upper(t.text) == "FALSE")) {
      n->literal = Truth(Upper(t.text) == "TRUE");
    } else if (t.kind == Token::kName) {
      const std::optional<std::string> column = ColumnName(table_, t.text);
      if (!column) return nullptr;
      n->kind = Node::kColumn;
      n->column = *column;
    } else {
      return nullptr;
    }
    ++at_;
    return n;
  }

  const Table& table_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
};

std::unique_ptr<Node> ParseCondition(const Table& table, const std::string& text) {
  std::optional<std::vector<Token>> tokens = Tokens(text);
  if (!tokens) return nullptr;
  return Parser(table, std::move(*tokens)).Condition();
}

struct OrderItem {
  std::string column;
  bool descending = false;
};

// "name [ASC|DESC], ..."; nullopt when a piece is anything else.
std::optional<std::vector<OrderItem>> ParseOrder(const Table& table, const std::string& text) {
  std::vector<OrderItem> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::vector<std::string> words;
    std::string word;
    for (size_t i = start; i <= comma; ++i) {
      if (i == comma || std::isspace(static_cast<unsigned char>(text[i]))) {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += text[i];
      }
    }
    start = comma + 1;
    if (words.empty() && items.empty() && comma == text.size()) break;  // an empty text
    if (words.empty() || words.size() > 2) return std::nullopt;
    const std::optional<std::string> column = ColumnName(table, words[0]);
    if (!column) return std::nullopt;
    OrderItem item{*column, false};
    if (words.size() == 2) {
      if (Upper(words[1]) != "ASC" && Upper(words[1]) != "DESC") return std::nullopt;
      item.descending = Upper(words[1]) == "DESC";
    }
    items.push_back(item);
  }
  return items;
}

// The columns of a kind's default order, as the engine's: the ID last.
std::vector<std::string> DefaultOrder(int32_t group) {
  std::vector<std::string> order;
  if (group == 13) order.emplace_back("code");
  if (group >= 20 && group <= 25) order.emplace_back("borehole_name");
  if (group == 21 || group == 25) order.emplace_back("depth");
  if (group >= 30 && group <= 32) order.emplace_back("production_name");
  if (group >= 40 && group <= 44) order.emplace_back("trench_name");
  if (group == 41) order.emplace_back("picket_number");
  if ((group >= 22 && group <= 24) || group == 31 || group == 32 || (group >= 42 && group <= 44))
    order.emplace_back("col_from");
  if (!order.empty() || group == 11) order.emplace_back("id");
  return order;
}

// The order of two rows by the items: NULLs last ascending and first descending, as
// PostgreSQL sorts them.
bool Before(const Json& a, const Json& b, const std::vector<OrderItem>& items) {
  for (const OrderItem& item : items) {
    const Value x = FromJson(Cell(a, item.column));
    const Value y = FromJson(Cell(b, item.column));
    int c = 0;
    if (x.kind == Value::kNull || y.kind == Value::kNull)
      c = (x.kind == Value::kNull) - (y.kind == Value::kNull);
    else
      c = Compare(x, y).value_or(0);
    if (item.descending) c = -c;
    if (c != 0) return c < 0;
  }
  return false;
}

bool Selects(const Table& table, const RowFilter& f, const Node* condition, const Json& row) {
  const bool hasPid =
      std::any_of(table.columns.begin(), table.columns.end(), [](const Column& c) { return c.group == ggColPID; });
  if (f.parentRow && hasPid) {
    const Json& pid = Cell(row, "pid");
    if (!pid.is_number() || pid.get<int64_t>() != *f.parentRow) return false;
  }
  if (f.intEq) {
    const std::optional<std::string> column = ColumnName(table, f.intEq->first);
    const Json& v = column ? Cell(row, *column) : Json();
    if (!v.is_number() || v.get<double>() != f.intEq->second) return false;
  }
  if (f.strEq) {
    const std::optional<std::string> column = ColumnName(table, f.strEq->first);
    const Json& v = column ? Cell(row, *column) : Json();
    if (!v.is_string() || v.get<std::string>() != f.strEq->second) return false;
  }
  if (condition) {
    const Value v = condition->Eval(row);
    if (v.kind != Value::kBool || !v.truth) return false;
  }
  return true;
}

bool Blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// A column's value as a layout writes it; unix: date-times as Unix seconds (layouts 1 to 4).
Json LayoutValue(const Column& column, const Json& v, bool unix) {
  switch (column.typeData) {
    case gtdInteger: return v.is_number() ? Json(v.get<int64_t>()) : Json(kNullInteger);
    case gtdDouble: return v.is_number() ? Json(v.get<double>()) : Json(kNullDouble);
    case gtdBool: return v.is_boolean() && v.get<bool>();
    case gtdString: return v.is_string() ? v : Json("[NULL]");
    case gtdDatetime:
      if (unix) return v.is_number() && v.get<int64_t>() > 0 ? Json(v.get<int64_t>()) : Json(0);
      return v.is_number() ? Json(v.get<double>() / 86400.0 + 25569.0) : Json(kNullDateTime);
  }
  return nullptr;
}

}  // namespace

std::string FilterRefusal(const Table& table, const RowFilter& f) {
  bool applies = (!f.intEq || ColumnName(table, f.intEq->first)) && (!f.strEq || ColumnName(table, f.strEq->first)) &&
                 (f.distinct.empty() || ColumnName(table, f.distinct)) && ParseOrder(table, f.order);
  if (applies && f.condition && !Blank(*f.condition)) applies = ParseCondition(table, *f.condition) != nullptr;
  if (applies) return "";
  return "TGeoTableEditor.DBSetFilter. Incorrect column name: " + (f.condition ? *f.condition : f.order) +
         ". E_SEQUENCE_OPERATIONS";
}

std::string OrderValueRefusal(const std::string& method, int32_t group, const std::string& column,
                              const std::string& utf8) {
  const std::vector<std::string> order = DefaultOrder(group);
  const auto number = [](const std::string& c) { return c == "id" || c == "depth" || c == "col_from"; };
  const auto texts = std::count_if(order.begin(), order.end(), [&](const std::string& c) { return !number(c); });
  if (number(column) || std::find(order.begin(), order.end(), column) == order.end()) return "";
  const size_t bound = 2600 / static_cast<size_t>(texts);
  if (utf8.size() <= bound) return "";
  return method + ": the value of " + column + " is " + std::to_string(utf8.size()) + " bytes long, over the " +
         std::to_string(bound) + " bytes an entry of the table's order index holds. E_SEQUENCE_OPERATIONS";
}

bool SelectionRefused(const Table& table, const RowFilter& f) {
  if (f.distinct.empty()) return false;
  const std::optional<std::vector<OrderItem>> order = ParseOrder(table, f.order);
  return order && std::any_of(order->begin(), order->end(),
                              [&](const OrderItem& item) { return Upper(item.column) != Upper(f.distinct); });
}

std::vector<Json> SelectRows(const State&, const Table& table, const std::optional<RowFilter>& filter, bool page) {
  const RowFilter f = filter.value_or(RowFilter());
  std::unique_ptr<Node> condition;
  if (f.condition && !Blank(*f.condition)) condition = ParseCondition(table, *f.condition);
  std::vector<Json> rows;
  for (const Json& row : table.data)
    if (Selects(table, f, condition.get(), row)) rows.push_back(row);

  std::vector<OrderItem> order = ParseOrder(table, f.order).value_or(std::vector<OrderItem>());
  if (!f.distinct.empty()) {
    const std::string column = ColumnName(table, f.distinct).value_or(f.distinct);
    std::vector<Json> values;
    for (const Json& row : rows) {
      Json one = Json::object();
      one[column] = Cell(row, column);
      if (std::find(values.begin(), values.end(), one) == values.end()) values.push_back(one);
    }
    rows = std::move(values);
    if (order.empty()) order.push_back({column, false});
  } else if (order.empty()) {
    const std::vector<std::string> kind = DefaultOrder(table.group);
    if (std::all_of(kind.begin(), kind.end(), [&](const std::string& c) { return ColumnName(table, c).has_value(); }))
      for (const std::string& c : kind) order.push_back({*ColumnName(table, c), false});
  } else if (const std::optional<std::string> id = ColumnName(table, "id");
             id &&
             std::none_of(order.begin(), order.end(), [&](const OrderItem& item) { return item.column == *id; })) {
    // The client's order ends with the ID, as the engine's; one that begins the kind's order
    // in one direction goes on with the rest of it in that direction.
    const std::vector<std::string> kind = DefaultOrder(table.group);
    bool begins = order.size() < kind.size() && std::all_of(kind.begin(), kind.end(), [&](const std::string& c) {
                    return ColumnName(table, c).has_value();
                  });
    for (size_t i = 0; begins && i < order.size(); ++i)
      begins = order[i].descending == order[0].descending && order[i].column == *ColumnName(table, kind[i]);
    if (begins) {
      for (size_t i = order.size(); i < kind.size(); ++i)
        order.push_back({*ColumnName(table, kind[i]), order[0].descending});
    } else {
      order.push_back({*id, false});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return Before(a, b, order); });

  if (!page) return rows;
  int64_t offset = 0, limit = 0;
  if (f.ranged) {
    offset = std::max(f.first, 0);
    limit = std::max(f.count, 0);
  } else if (f.paged) {
    limit = std::max(f.perPage, 0);
    offset = limit > 0 ? std::min<int64_t>((std::max(f.page, 1) - int64_t{1}) * limit, INT32_MAX) : 0;
  }
  if (offset >= static_cast<int64_t>(rows.size())) return {};
  rows.erase(rows.begin(), rows.begin() + offset);
  if (limit > 0 && static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
  return rows;
}

std::string DataJson(const State& state, const Table& table, const std::vector<Json>& rows, int32_t layout,
                     const std::optional<RowFilter>& filter) {
  Json out = Json::object();
  out["ID"] = IdText(table.id);
  out["Name"] = table.name;
  out["Group"] = table.group;
  out["GroupName"] = GroupName(table.group);
  out["ProjectID"] = IdText(table.projectId);
  out["Owner"] = IdText(table.parentId.value_or(table.projectId));
  out["RowCount"] = rows.size();
  if (layout >= 0 && layout <= 4) {
    // The columns the selection read: one for a distinct selection, else all.
    std::vector<const Column*> columns;
    for (const Column& c : table.columns)
      if (filter && !filter->distinct.empty() ? Upper(c.dbName) == Upper(filter->distinct) : true)
        columns.push_back(&c);
    const bool object = layout <= 2;
    Json data = object ? Json::object() : Json::array();
    if (!rows.empty() && !columns.empty()) {
      if (layout == 0) {
        for (const Column* c : columns) {
          Json values = Json::array();
          for (const Json& row : rows) values.push_back(LayoutValue(*c, Cell(row, c->dbName), false));
          data[Lower(c->dbName)] = values;
        }
      }
      for (size_t r = 0; layout > 0 && r < rows.size(); ++r) {
        Json row = layout == 2 || layout == 4 ? Json::object() : Json::array();
        for (const Column* c : columns) {
          Json v = LayoutValue(*c, Cell(rows[r], c->dbName), true);
          if (row.is_object())
            row[Lower(c->dbName)] = v;
          else
            row.push_back(v);
        }
        if (object)
          data[std::to_string(r)] = row;
        else
          data.push_back(row);
      }
    }
    out["Data"] = data;
  }
  if (filter && filter->paged) {
    const int32_t items = static_cast<int32_t>(SelectRows(state, table, filter, false).size());
    const int32_t perPage = filter->perPage;
    out["pagination"] = {{"page", std::max(filter->page, 1)},
                         {"pages", perPage > 0 ? items / perPage + (items % perPage ? 1 : 0) : 0},
                         {"items", items},
                         {"perpage", perPage}};
  }
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json StoredValue(int32_t typeData, const Json& value) {
  switch (typeData) {
    case gtdInteger:
    case gtdDatetime: return value.is_number() && value.get<int64_t>() == kNullInteger ? Json() : value;
    case gtdDouble: return value.is_number() && value.get<double>() == kNullDouble ? Json() : value;
    case gtdString: return value.is_string() && value.get<std::string>() == "[NULL]" ? Json() : value;
  }
  return value;
}

Json NewRow(const Table& table, int32_t id) {
  Json row = Json::object();
  for (const Column& c : table.columns) {
    if (c.group == ggColID) {
      row[c.dbName] = id;
    } else if (c.typeData == gtdBool) {
      row[c.dbName] = false;
    } else if (!Blank(c.defaultValue)) {
      // The default as a value of the column's type; a text that is none writes NULL.
      if (c.typeData == gtdString) {
        row[c.dbName] = c.defaultValue;
      } else if (const std::optional<double> n = AsNumber(c.defaultValue)) {
        if (c.typeData == gtdDouble)
          row[c.dbName] = *n;
        else
          row[c.dbName] = static_cast<int64_t>(*n);
      }
    }
  }
  return row;
}

}  // namespace fake
