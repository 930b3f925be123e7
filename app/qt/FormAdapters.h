// SPDX-License-Identifier: MIT
// Small stand-ins for form pieces Qt lacks: a radio group addressed by item index, the error
// message box behind one replaceable seam, an edit-box limit counted in bytes, list items of a
// fixed height, and the form's font with captions that keep to their places.
#pragma once

#include <QGroupBox>
#include <QList>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QString>
#include <QStyledItemDelegate>
#include <QValidator>

#include <functional>

#include "CorvaneCore.h"  // the message box flags

class QRadioButton;

// A group box whose radio buttons are its items, in the order they were created. The group is
// one tab stop: Tab enters it at the checked item (Qt makes only the checked one of exclusive
// buttons a tab stop) and leaves it from the group's place in the tab order; the arrow keys move
// between the items. It draws itself as the system's group box does: the frame takes the group's
// whole place from the middle of the caption down, the caption sits on the frame's top line, and
// the items share the room under the caption in equal columns and rows.
class RadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  explicit RadioGroup(QWidget* parent = nullptr);

  // Index of the checked item, -1 when none is checked.
  int ItemIndex() const;
  void SetItemIndex(int index);
  QList<QRadioButton*> Items() const;

  // Call once the items exist (in the form's grid layout): puts them right behind the group in
  // the focus chain, so that Tab from the last control of the window does not land on them before
  // wrapping round, and takes their grid places over from the layout.
  void BindItems();

  // Places the items in their grid under the caption (again after a change of face).
  void LayOutItems();
  // Height of the caption's line in the group's face: the frame's top line runs through its middle.
  int CaptionHeight() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void LeaveByTab(bool forward);
  struct Cell {
    int row, column;
  };
  QList<Cell> cells_;  // each item's place in the grid, in item order
  int rows_ = 1, columns_ = 1;
};

// The log pane. Its bold face may be a bitmap face without a bold strike, which Qt draws regular;
// the pane then emboldens it as the system does, drawing each glyph a second time one pixel to
// the right.
class LogPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogPane(QWidget* parent = nullptr);
  // Whether the pane draws its text twice for want of a bold face.
  bool Overstrikes() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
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

// Shows a modal message box and returns when it is dismissed; the box is wide enough for its
// title in a window manager's frame. Call on the GUI thread only.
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
// fonts-wine carries a TrueType copy of it (bitmap strikes of 13, 16 and 20 pixel cells) where
// fontconfig does not look, so it is loaded for the application, every strike of it. True when
// the face is there, from the system or from that file.
bool LoadFormFont();

// The pixel size to ask of family for the form's px-pixel font. The form's sizes are character
// heights; the strikes of a bitmap face are registered by their cell height (the 11-pixel font is
// the 13-pixel strike, the 13-pixel font the 16-pixel one). A scalable face takes px as it is.
int FormFacePixels(const QString& family, int px);

// Narrows the widget's font (its stretch, down to half) until fits() holds, so that a caption
// keeps to its place in a wider face than the form's. Starts from the unstretched font each time.
void CondenseUntil(QWidget* widget, const std::function<bool()>& fits);
