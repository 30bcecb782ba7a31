#include "core/sql/pg_text.h"

#include <algorithm>
#include <charconv>

#include "core/sql/object_name.h"
#include "lode/server_address.h"

namespace lode::engine::sql::pg {

std::string QualifiedTable(std::string_view table) {
  if (table.find('.') != std::string_view::npos) return std::string(table);
  std::string out = "public.";
  return out.append(table);
}

std::string SelectSql(const BuilderState& s) {
  return sql::SelectSql(s, QualifiedTable(s.table), BaseLimitSql(s.offset, s.limit));
}

std::string InsertSql(const BuilderState& s, bool overridingSystemValue) {
  return sql::InsertSql(s, overridingSystemValue ? " OVERRIDING SYSTEM VALUE  " : " ");
}

std::string SetTimeoutSql(int32_t milliseconds) { return "SET LOCAL lock_timeout = " + std::to_string(milliseconds); }

std::array<std::string, 4> CreateTableSql(std::string_view table) {
  const std::string t(table);
  return {
      "CREATE TABLE public." + t + " ( ID integer NOT NULL , CONSTRAINT " + t + "_PK PRIMARY KEY (ID));",
      "ALTER TABLE public." + t + " OWNER to role_verkant;",
      "GRANT ALL ON TABLE public." + t + " TO role_verkant WITH GRANT OPTION;",
      "ALTER TABLE public." + t + " ALTER COLUMN ID   ADD GENERATED ALWAYS AS IDENTITY (    SEQUENCE NAME public." + t +
          "_ID_seq    START WITH 1    INCREMENT BY 1    NO MINVALUE    NO MAXVALUE    CACHE 1  );",
  };
}

// The table must exist: a step on a table that is gone fails, and with it the write run.
std::string AddColumnSql(std::string_view table, std::string_view definition) {
  std::string out = "ALTER TABLE public.";
  return out.append(table).append(" ADD COLUMN ").append(definition).append(";");
}

std::string ColumnDefinition(int32_t typeData, std::string_view column, std::string_view size) {
  std::string c(column);
  switch (typeData) {
    case 0: return c + " INTEGER";
    case 1: return c + " DOUBLE PRECISION";
    case 2: return c + " BOOLEAN NOT NULL DEFAULT FALSE";
    case 3: return c + "  CHARACTER VARYING(" + std::string(size) + ")";
    case 4: return c + " TIMESTAMP WITHOUT TIME ZONE";
    default: return {};
  }
}

std::string DropTableSql(std::string_view table) {
  std::string out = "DROP TABLE public.";
  return out.append(table);
}

std::string DropColumnSql(std::string_view table, std::string_view column) {
  std::string out = "ALTER TABLE public.";
  return out.append(table).append(" DROP COLUMN ").append(column).append(";");
}

std::string ForeignKeySql(std::string_view table, std::string_view refTable, std::string_view column,
                          std::string_view refColumn) {
  const std::string t(table), c(column);
  return "ALTER TABLE public." + t + "     ADD CONSTRAINT " + t + "_" + c + "_fk FOREIGN KEY (" + c +
         ")     REFERENCES public." + std::string(refTable) + " (" + std::string(refColumn) +
         ") MATCH SIMPLE     ON UPDATE NO ACTION     ON DELETE NO ACTION     NOT VALID;";
}

std::string UniqueSql(std::string_view table, std::string_view columns) {
  const std::string t(table), c(columns);
  std::string joined = c;
  for (char& ch : joined)
    if (ch == ',') ch = '_';
  return "ALTER TABLE ONLY public." + t + "  ADD CONSTRAINT " + t + "_" + joined + "_uq UNIQUE (" + c + ");";
}

std::string IndexName(std::string_view table, std::string_view columns) {
  std::string out(table);
  out.append("_").append(columns).append("_ix");
  std::replace(out.begin(), out.end(), ',', '_');
  return out;
}

std::string IndexSql(std::string_view table, std::string_view columns) {
  return "CREATE INDEX IF NOT EXISTS " + IndexName(table, columns) + " ON public." + std::string(table) + " (" +
         std::string(columns) + ");";
}

std::string GenIdSql(std::string_view table) {
  std::string out = "select nextval('public.";
  return out.append(table).append("_ID_seq') as ID;");
}

std::string TriggerFunctionSql(std::string_view functionName, std::string_view column) {
  const std::string f(functionName), c(column);
  return "CREATE OR REPLACE FUNCTION public." + f + "()   RETURNS trigger   LANGUAGE plpgsql  AS $$BEGIN  IF NEW." + c +
         " IS NULL THEN    NEW." + c + " = NOW()::timestamp WITHOUT TIME ZONE;  END IF;  RETURN NEW;END;$$;";
}

std::string AlterFunctionOwnerSql(std::string_view qualifiedFunction) {
  std::string out = "ALTER FUNCTION ";
  return out.append(qualifiedFunction).append("() OWNER TO ").append(kOwnerRole).append(";");
}

std::string GrantExecuteSql(std::string_view qualifiedFunction, std::string_view role) {
  std::string out = "GRANT EXECUTE ON FUNCTION ";
  return out.append(qualifiedFunction).append("() TO ").append(role).append(";");
}

DateTimeTriggerNames DateTimeTrigger(std::string_view table, std::string_view column) {
  constexpr size_t kMaxName = 63, kDigits = 16;
  constexpr std::string_view kPrefix = "trg_", kSuffix = "_bi0";
  DateTimeTriggerNames names{MakeObjectName("trg_func", table, column), {}};
  const std::string_view digits = std::string_view(names.function).substr(names.function.size() - kDigits);
  const size_t room = kMaxName - kPrefix.size() - 1 - kDigits - kSuffix.size();
  names.trigger.append(kPrefix).append(table.substr(0, room)).append("_").append(digits).append(kSuffix);
  return names;
}

std::string TableTriggerName(std::string_view table) {
  std::string out = "trg_";
  return out.append(table).append("_bi0");
}

std::string TriggerSql(std::string_view trigger, std::string_view table, std::string_view functionName) {
  const std::string t(table);
  return "CREATE OR REPLACE TRIGGER " + std::string(trigger) + " BEFORE INSERT ON public." + t +
         " FOR EACH ROW EXECUTE FUNCTION public." + std::string(functionName) + "(); ";
}

std::string DropTriggerSql(std::string_view trigger, std::string_view table) {
  std::string out = "DROP TRIGGER IF EXISTS ";
  return out.append(trigger).append(" ON public.").append(table).append(";");
}

std::string DropFunctionSql(std::string_view functionName) {
  std::string out = "DROP FUNCTION IF EXISTS public.";
  return out.append(functionName).append("();");
}

std::vector<std::string> SplitSqlList(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  char quote = 0;  // the open quote character, or 0
  int depth = 0;
  for (char c : text) {
    if (quote) {
      // A doubled quote inside a literal closes and reopens it, which keeps it whole.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  items.push_back(std::move(current));
  return items;
}

std::string JoinSqlList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::string DataInsertSql(std::string_view table, std::string_view columns, std::string_view values,
                          bool overridingSystemValue) {
  std::string out = "INSERT INTO public.";
  out.append(table).append(" (").append(columns).append(") ");
  out += overridingSystemValue ? " OVERRIDING SYSTEM VALUE " : " ";
  out.append(" VALUES (").append(values).append(")");
  out += overridingSystemValue ? ";" : "   RETURNING ID;";
  return out;
}

std::optional<HostPort> SplitServer(std::string_view server) {
  auto address = lode::ParseServerWithAddresses(server, 5432);
  if (!address) return std::nullopt;
  return HostPort{address->host, address->port, std::move(address->addresses)};
}

}  // namespace lode::engine::sql::pg
