// Serialises the parameter writes of one project across logins. Each login has its own
// engine session and its own copy of the project; without the lock two logins changing
// "inclinangle" at once would both convert the inclinometry from the convention they read,
// and one would write back parameters read before the other's write.
//
//   ProjectWriteLock lock(projectId);   // then reload the project, change it, WriteDB
#pragma once

#include <lode/guid.h>

#include <memory>

namespace Components::Project {

class ProjectWriteLock {
 public:
  // Waits while another request holds the lock of the same project.
  explicit ProjectWriteLock(const GUID& project);
  ~ProjectWriteLock();
  ProjectWriteLock(const ProjectWriteLock&) = delete;
  ProjectWriteLock& operator=(const ProjectWriteLock&) = delete;

  struct Slot;

 private:
  GUID project_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace Components::Project
