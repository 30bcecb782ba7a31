// The creation of a new database of the system: the name rule, the checks, the database,
// its schema from the archive, the migration or the example data, and its entry in the
// program's list.
#pragma once

#include <functional>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin/data_module.h"
#include "vkadmin/example_users.h"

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
  // Adds the created database to the program's list (the settings database) and refreshes it.
  using AddToDBList = std::function<void(const TConnectParams&)>;

  // params: the dialog's connection fields with the new database's name. Runs the steps in
  // order; the first failing step logs its message and ends the run. A database made before
  // a later step failed stays. exampleUsers: the example method's logins with their
  // passwords, for the window to show once.
  static TConResult Run(const TConnectParams& params, TCreateMethod method, const std::string& archive,
                        const std::string& programFolder, const TRunLog& log, const AddToDBList& addToDBList,
                        std::vector<TExampleUser>* exampleUsers = nullptr);
};

}  // namespace vkadmin
