// The paging row under the journal's and the protocol's grid: the row count, the page size,
// the page with its last page, and the buttons first, previous, next and last.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "vkadmin/journal_model.h"

class QLabel;
class QLineEdit;

namespace vkadmin::ui {

class TPageBar final : public QWidget {
 public:
  // count: the paging of the cache for the page and size texts (false: it failed, the bar is
  // left as it was); load: shows the bar's current page.
  using Count = std::function<bool(const std::string& pageText, const std::string& pageSizeText, TPaging& paging)>;
  TPageBar(const char* pageSizeName, Count count, std::function<void()> load, QWidget* parent);

  // Counts again for the page field and shows the count, the size and the last page.
  void UpdateData();
  // The page field set, counted, set to the page that exists, and shown.
  void GoTo(int page);
  void SetPage(int page);
  const TPaging& Paging() const { return paging_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Count count_;
  std::function<void()> load_;
  TPaging paging_;
  QLabel* lbCount_ = nullptr;
  QLineEdit* edPageSize_ = nullptr;
  QLineEdit* edPage_ = nullptr;
  QLineEdit* edLastPage_ = nullptr;
};

}  // namespace vkadmin::ui
