/*
 * A paging bar made of a record count label, a page-size field, a page field, a read-only
 * last-page field, and first, previous, next and last buttons. Every move goes through GoTo, which
 * writes the requested page into its field, asks the count callback to work out paging from the
 * field texts, shows the values it returns, and then calls the load callback. paging_ keeps the
 * latest successful count, and the last button uses it.
 */
#include "vkadmin_ui/page_bar.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace vkadmin::ui {

namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

}  // namespace

// The fields start at page 1 with a page size of 100. The last-page field stays empty until the
// first successful count.
TPageBar::TPageBar(const char* pageSizeName, Count count, std::function<void()> load, QWidget* parent)
    : QWidget(parent), count_(std::move(count)), load_(std::move(load)) {
  auto* bottom = new QHBoxLayout(this);
  bottom->setContentsMargins(0, 0, 0, 0);
  lbCount_ = new QLabel(T("Количество записей: NNNN"), this);
  lbCount_->setObjectName("lbCount");
  edPageSize_ = new QLineEdit("100", this);
  edPageSize_->setObjectName(pageSizeName);
  // The validators limit the page size to 0..1000000 and the page to 0..1000000000.
  edPageSize_->setValidator(new QIntValidator(0, 1000000, edPageSize_));
  edPage_ = new QLineEdit("1", this);
  edPage_->setObjectName("edPage");
  edPage_->setValidator(new QIntValidator(0, 1000000000, edPage_));
  edLastPage_ = new QLineEdit(this);
  edLastPage_->setObjectName("edLastPage");
  edLastPage_->setReadOnly(true);
  const auto button = [this](const char* name, const char* text) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    return b;
  };
  QToolButton* first = button("sbFirst", "|<");
  QToolButton* previous = button("sbPrev", "<");
  QToolButton* next = button("sbNext", ">");
  QToolButton* last = button("sbLast", ">|");
  bottom->addWidget(lbCount_);
  bottom->addStretch();
  for (QWidget* w : std::initializer_list<QWidget*>{edPageSize_, first, previous, edPage_, edLastPage_, next, last})
    bottom->addWidget(w);

  // Return in a field is the field's own: in a dialog it would also press the default button.
  edPage_->installEventFilter(this);
  edPageSize_->installEventFilter(this);
  connect(first, &QToolButton::clicked, this, [this] { GoTo(1); });
  // Uses the last page from the latest successful count, not the field text.
  connect(last, &QToolButton::clicked, this, [this] { GoTo(paging_.lastPage); });
  connect(next, &QToolButton::clicked, this, [this] {
    // The texts are compared as strings: page "5" with last "5" does nothing, while "4" goes to 5.
    // Previous stops at "1".
    if (edPage_->text() != edLastPage_->text()) GoTo(edPage_->text().toInt() + 1);
  });
  connect(previous, &QToolButton::clicked, this, [this] {
    if (edPage_->text() != "1") GoTo(edPage_->text().toInt() - 1);
  });
}

bool TPageBar::eventFilter(QObject* watched, QEvent* event) {
  // Only Return or Enter in the two fields is handled here. Returning true keeps the key from
  // going any further.
  if (event->type() != QEvent::KeyPress || (watched != edPage_ && watched != edPageSize_))
    return QWidget::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return QWidget::eventFilter(watched, event);
  if (watched == edPage_) {
    GoTo(edPage_->text().toInt());
  } else {
    // The size is normalised by PageSizeOf and paging starts again from page 1.
    edPageSize_->setText(QString::number(PageSizeOf(edPageSize_->text().toStdString())));
    GoTo(1);
  }
  return true;
}

void TPageBar::UpdateData() {
  TPaging paging;
  // If the count fails, paging_ and the fields keep their old values.
  if (!count_(edPage_->text().toStdString(), edPageSize_->text().toStdString(), paging)) return;
  paging_ = paging;
  lbCount_->setText(T("Количество записей: %1").arg(paging_.count));
  edPageSize_->setText(QString::number(paging_.pageSize));
  edLastPage_->setText(QString::number(paging_.lastPage));
}

void TPageBar::GoTo(int page) {
  // The page is written before the count so that the count reads it. It is written again
  // afterwards with the page the count settled on. load_ runs even when the count failed.
  SetPage(page);
  UpdateData();
  SetPage(paging_.page);
  load_();
}

void TPageBar::SetPage(int page) { edPage_->setText(QString::number(page)); }

}  // namespace vkadmin::ui
