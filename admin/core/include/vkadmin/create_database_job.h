// The creation of a new database of the system: the name rule, the checks, the database,
// its schema from the archive, the migration or the example data, and its entry in the
// program's list.
#pragma once

#include <functional>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin/data_module.h"
#include "vkadmin/example_users.h"
#include "vkadmin/settings_db.h"

namespace vkadmin {

enum class TCreateMethod {
  Base49,  // "49-я база для миграции"
  Current,  // "Пустая актуальная база"
  Example,  // "База примеров"
};

// At most 63 characters: PostgreSQL cuts longer names.
bool IsValidDatabaseName(const std::string& name);
// The name rule's message, four lines.
std::string DatabaseNameRuleMessage();

class CreateDatabaseJob {
 public:
  // params: the dialog's connection fields with the new database's name. Runs the steps in
  // order; the first failing step logs its message and ends the run. A database made before
  // a later step failed stays. At the end the database is added to the program's list in
  // settings, and completion (the main window's refresh) is called once. exampleUsers: the
  // example method's logins with their passwords, for the window to show once.
  static TConResult Run(const TConnectParams& params, TCreateMethod method, const std::string& archive,
                        const std::string& programFolder, const TRunLog& log, TsqliteMForm& settings,
                        const TEventUpdateDBList& completion, std::vector<TExampleUser>* exampleUsers = nullptr);

  // The same run with step 13 left to the caller: addToDBList gets the created entry (a
  // window that keeps its list on another thread hands it over there). An exception it
  // throws fails the step with its text.
  using AddToDBList = std::function<void(const TConnectParams&)>;
  static TConResult Run(const TConnectParams& params, TCreateMethod method, const std::string& archive,
                        const std::string& programFolder, const TRunLog& log, const AddToDBList& addToDBList,
                        std::vector<TExampleUser>* exampleUsers = nullptr);
};

}  // namespace vkadmin
