// SPDX-License-Identifier: MIT
// Small stand-ins for form pieces Qt lacks: a radio group addressed by item index, the error
// message box behind one replaceable seam, an edit-box limit counted in bytes, list items of a
// fixed height, and the form's font with captions that keep to their places.
#pragma once

#include <QGroupBox>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStyledItemDelegate>
#include <QValidator>

#include <functional>

#include "CorvaneCore.h"  // the message box flags

class QRadioButton;

// A group box whose radio buttons are its items, in the order they were created. The group is
// one tab stop: Tab enters it at the checked item (Qt makes only the checked one of exclusive
// buttons a tab stop) and leaves it from the group's place in the tab order; the arrow keys move
// between the items.
class RadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  explicit RadioGroup(QWidget* parent = nullptr);

  // Index of the checked item, -1 when none is checked.
  int ItemIndex() const;
  void SetItemIndex(int index);
  QList<QRadioButton*> Items() const;

  // Call once the items exist: puts them right behind the group in the focus chain, so that Tab
  // from the last control of the window does not land on them before wrapping round.
  void BindItems();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;

 private:
  void LeaveByTab(bool forward);
};

struct MessageBoxRequest {
  QWidget* owner = nullptr;  // nullptr: a box without an owner window
  QString text;
  QString caption;
  unsigned flags = 0;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

using MessageBoxHandler = std::function<void(const MessageBoxRequest&)>;

// Shows a modal message box and returns when it is dismissed. Call on the GUI thread only.
void ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned flags);

// Replaces what ShowMessageBox does (an empty handler restores the modal box); returns the
// handler it replaced. Lets tests record boxes instead of blocking on them.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// Refuses input whose 8-bit form (the locale's encoding) would exceed max_bytes: a character limit
// alone lets multi-byte text overrun a fixed send buffer.
class ByteLengthValidator : public QValidator {
 public:
  ByteLengthValidator(int max_bytes, QObject* parent);
  State validate(QString& input, int& pos) const override;

 private:
  int max_bytes_;
};

// The longest leading part of text whose 8-bit form fits max_bytes, cut between characters.
QByteArray LocalBytesWithin(const QString& text, int max_bytes);

// Items of a list at a fixed height. A combo box's own delegate takes the style's menu-item
// height (23 pixels in Fusion) and ignores the items' size hints.
class FixedHeightItemDelegate : public QStyledItemDelegate {
 public:
  FixedHeightItemDelegate(int height, QObject* parent);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  int height_;
};

// The form's face, "MS Sans Serif", has the metrics the places were laid out for. Debian's
// fonts-wine carries a TrueType copy of it (bitmap strikes, 13-pixel cell for the 11-pixel form
// font) where fontconfig does not look, so it is loaded for the application. True when the face
// is there, from the system or from that file.
bool LoadFormFont();

// Narrows the widget's font (its stretch, down to half) until fits() holds, so that a caption
// keeps to its place in a wider face than the form's. Starts from the unstretched font each time.
void CondenseUntil(QWidget* widget, const std::function<bool()>& fits);
