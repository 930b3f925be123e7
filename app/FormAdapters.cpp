// SPDX-License-Identifier: MIT
#include "FormAdapters.h"

#include <QEvent>
#include <QFile>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QRadioButton>

#include <utility>

RadioGroup::RadioGroup(QWidget* parent) : QGroupBox(parent) { setFocusPolicy(Qt::TabFocus); }

// Chains each item right after the previous one, starting behind the group. Removing the filter
// before installing it leaves one filter per item when this is called again.
void RadioGroup::BindItems() {
  QWidget* previous = this;
  for (QRadioButton* item : Items()) {
    QWidget::setTabOrder(previous, item);
    item->removeEventFilter(this);
    item->installEventFilter(this);
    previous = item;
  }
}

// Tab on an item continues from the group's own place in the tab order, not from the item's.
bool RadioGroup::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(e);
    // Shift may be held (Shift+Tab goes back); any other modifier lets the key through unhandled.
    // Handled keys are consumed.
    const bool plain = (key->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier;
    if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
      LeaveByTab(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
      return true;
    }
  }
  return QGroupBox::eventFilter(watched, e);
}

// Walks the focus chain from the group, skipping its own items, disabled or hidden widgets, and
// widgets without tab focus. Coming full circle back to the group leaves focus where it is.
void RadioGroup::LeaveByTab(bool forward) {
  QWidget* w = this;
  for (;;) {
    w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
    if (w == this) return;
    if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() &&
        w->isVisibleTo(window()) && !isAncestorOf(w)) {
      w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

// Focus given to the group passes on to its checked item, else to the first item; only an empty
// group keeps it.
void RadioGroup::focusInEvent(QFocusEvent* e) {
  const QList<QRadioButton*> items = Items();
  const int index = ItemIndex();
  if (index >= 0) {
    items[index]->setFocus(e->reason());
  } else if (!items.isEmpty()) {
    items.first()->setFocus(e->reason());
  } else {
    QGroupBox::focusInEvent(e);
  }
}

QList<QRadioButton*> RadioGroup::Items() const {
  return findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
}

// Returns the position of the first checked item in the order of Items().
int RadioGroup::ItemIndex() const {
  const QList<QRadioButton*> items = Items();
  for (int i = 0; i < items.size(); ++i) {
    if (items[i]->isChecked()) return i;
  }
  return -1;
}

void RadioGroup::SetItemIndex(int index) {
  const QList<QRadioButton*> items = Items();
  // Out-of-range indexes, -1 included, are ignored.
  if (index >= 0 && index < items.size()) items[index]->setChecked(true);
}

namespace {

// Starts empty, so ShowMessageBox falls back to the modal box until a handler is set.
MessageBoxHandler& handler() {
  static MessageBoxHandler h;
  return h;
}

void modal_box(const MessageBoxRequest& r) {
  QMessageBox box(r.icon, r.caption, r.text, r.buttons, r.owner);
  box.exec();
}

}  // namespace

void ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned flags) {
  MessageBoxRequest r;
  r.owner = owner;
  r.text = text;
  r.caption = caption;
  r.flags = flags;
  // Only icon bits (mask 0xF0) equal to kMbIconError give the critical icon; every box has an OK
  // button only.
  r.icon = (flags & 0xF0) == kMbIconError ? QMessageBox::Critical : QMessageBox::NoIcon;
  r.buttons = QMessageBox::Ok;
  if (handler()) {
    handler()(r);
  } else {
    modal_box(r);
  }
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler h) {
  return std::exchange(handler(), std::move(h));
}

ByteLengthValidator::ByteLengthValidator(int max_bytes, QObject* parent)
    : QValidator(parent), max_bytes_(max_bytes) {}

// Returning Invalid rather than Intermediate makes the edit refuse the keystroke or paste
// outright.
QValidator::State ByteLengthValidator::validate(QString& input, int&) const {
  return input.toLocal8Bit().size() <= max_bytes_ ? Acceptable : Invalid;
}

// With max_bytes 4 and UTF-8, "aé€" is 1 + 2 + 3 bytes. The a and é fit in 3 bytes, but € would
// make 6, so 3 bytes are kept.
QByteArray LocalBytesWithin(const QString& text, int max_bytes) {
  QByteArray bytes = text.toLocal8Bit();
  if (bytes.size() <= max_bytes) return bytes;
  // The locale's 8-bit encoding is stateless (UTF-8 on Unix), so character sizes add up.
  qsizetype chars = 0;
  qsizetype size = 0;
  while (chars < text.size()) {
    // A surrogate pair is one character; never split it.
    const qsizetype step = text[chars].isHighSurrogate() && chars + 1 < text.size() ? 2 : 1;
    const qsizetype char_size = QStringView(text).mid(chars, step).toLocal8Bit().size();
    if (size + char_size > max_bytes) break;
    size += char_size;
    chars += step;
  }
  bytes.truncate(size);
  return bytes;
}

FixedHeightItemDelegate::FixedHeightItemDelegate(int height, QObject* parent)
    : QStyledItemDelegate(parent), height_(height) {}

QSize FixedHeightItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  // Keeps the base delegate's width and replaces only the height.
  return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
}

bool LoadFormFont() {
  // Runs once per process; later calls return the first result.
  static const bool loaded = [] {
    const QString family = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::hasFamily(family)) return true;
    const QString file = QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf");
    return QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0 &&
           QFontDatabase::hasFamily(family);
  }();
  return loaded;
}

void CondenseUntil(QWidget* widget, const std::function<bool()>& fits) {
  // The style sheet's family and size win over the widget's own font; its stretch stays.
  widget->ensurePolished();
  QFont f = widget->font();
  // Tries stretch 100, 95, … 50, eleven steps; if none fits, the widget keeps the 50 % font.
  for (int stretch = QFont::Unstretched; stretch >= QFont::UltraCondensed; stretch -= 5) {
    f.setStretch(stretch);
    widget->setFont(f);
    if (fits()) return;
  }
}
