// SPDX-License-Identifier: MIT
#include "FormAdapters.h"

#include <QEvent>
#include <QFile>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QRadioButton>
#include <QSpacerItem>
#include <QTextBlock>

#include <algorithm>
#include <map>
#include <utility>

RadioGroup::RadioGroup(QWidget* parent) : QGroupBox(parent) { setFocusPolicy(Qt::TabFocus); }

void RadioGroup::BindItems() {
  QWidget* previous = this;
  for (QRadioButton* item : Items()) {
    QWidget::setTabOrder(previous, item);
    item->removeEventFilter(this);
    item->installEventFilter(this);
    previous = item;
  }
  // The grid says where each item goes; the group places them itself from here on, since a
  // layout would put them under a caption drawn above the frame.
  if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
    cells_.clear();
    rows_ = columns_ = 1;
    for (QRadioButton* item : Items()) {
      int row = 0, column = 0, row_span = 1, column_span = 1;
      const int at = grid->indexOf(item);
      if (at >= 0) grid->getItemPosition(at, &row, &column, &row_span, &column_span);
      cells_.append({row, column});
      rows_ = std::max(rows_, row + 1);
      columns_ = std::max(columns_, column + 1);
    }
    delete grid;
  }
  LayOutItems();
}

int RadioGroup::CaptionHeight() const {
  return fontMetrics().boundingRect(title()).height();
}

// As the Win32 window places them: equal columns from 8 pixels in, rows sharing the height under
// the caption, any pixels left over split above and below.
void RadioGroup::LayOutItems() {
  const QList<QRadioButton*> items = Items();
  if (cells_.size() != items.size()) return;
  const int caption = CaptionHeight();
  const int column_width = (width() - 10) / columns_;
  const int room = height() - caption - 5;
  const int row_height = room / rows_;
  const int top = caption + 1 + (room % rows_) / 2;
  for (int k = 0; k < items.size(); ++k) {
    items[k]->setGeometry(8 + cells_[k].column * column_width, top + cells_[k].row * row_height,
                          column_width, row_height);
  }
}

void RadioGroup::resizeEvent(QResizeEvent* e) {
  QGroupBox::resizeEvent(e);
  LayOutItems();
}

void RadioGroup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int caption = CaptionHeight();
  const int line = caption / 2;
  // An etched frame: a light line inside a shadow line.
  p.setPen(palette().color(QPalette::Light));
  p.drawRect(QRect(1, line + 1, width() - 2, height() - line - 2));
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(QRect(0, line, width() - 2, height() - line - 2));
  // The caption breaks the top line, on the face colour.
  const QRect text(8, 0, fontMetrics().horizontalAdvance(title()) + 4, caption);
  p.fillRect(text, palette().color(QPalette::Window));
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                           QPalette::WindowText));
  p.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, title());
}

// Tab on an item continues from the group's own place in the tab order, not from the item's.
bool RadioGroup::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(e);
    const bool plain = (key->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier;
    if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
      LeaveByTab(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
      return true;
    }
  }
  return QGroupBox::eventFilter(watched, e);
}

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

int RadioGroup::ItemIndex() const {
  const QList<QRadioButton*> items = Items();
  for (int i = 0; i < items.size(); ++i) {
    if (items[i]->isChecked()) return i;
  }
  return -1;
}

void RadioGroup::SetItemIndex(int index) {
  const QList<QRadioButton*> items = Items();
  if (index >= 0 && index < items.size()) items[index]->setChecked(true);
}

namespace {

MessageBoxHandler& handler() {
  static MessageBoxHandler h;
  return h;
}

// A box sized to its text alone may be narrower than the title with a window manager's buttons
// beside it, and the manager then cuts the title short.
int title_room(const QString& caption) {
  QFont title_font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
  title_font.setBold(true);
  constexpr int kFrameButtons = 3 * 24 + 48;  // menu, close and margins, generously
  return std::max(240, QFontMetrics(title_font).horizontalAdvance(caption) + kFrameButtons);
}

void modal_box(const MessageBoxRequest& r) {
  QMessageBox box(r.icon, r.caption, r.text, r.buttons, r.owner);
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(title_room(r.caption), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace

void ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned flags) {
  MessageBoxRequest r;
  r.owner = owner;
  r.text = text;
  r.caption = caption;
  r.flags = flags;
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

QValidator::State ByteLengthValidator::validate(QString& input, int&) const {
  return input.toLocal8Bit().size() <= max_bytes_ ? Acceptable : Invalid;
}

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
  return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
}

namespace {

// The face's TrueType copy as it is, and once more for each further bitmap strike with that strike
// listed first in the strike table (EBLC): Qt registers the first strike of a file only.
QList<QByteArray> strike_variants(const QByteArray& font) {
  QList<QByteArray> out{font};
  auto u16 = [&](qsizetype at) {
    return at + 2 <= font.size() ? (uchar(font[at]) << 8) | uchar(font[at + 1]) : 0;
  };
  auto u32 = [&](qsizetype at) { return (quint32(u16(at)) << 16) | quint32(u16(at + 2)); };
  constexpr qsizetype kStrikeSize = 48;  // one bitmapSizeTable; its offsets are from the table's start
  const int tables = u16(4);
  for (int t = 0; t < tables; ++t) {
    const qsizetype entry = 12 + 16 * t;
    if (font.mid(entry, 4) != "EBLC") continue;
    const qsizetype table = u32(entry + 8);
    const quint32 strikes = u32(table + 4);
    const qsizetype first = table + 8;
    if (strikes < 2 || first + kStrikeSize * qsizetype(strikes) > font.size()) break;
    for (quint32 k = 1; k < strikes; ++k) {
      QByteArray variant = font;
      const QByteArray chosen = font.mid(first + kStrikeSize * k, kStrikeSize);
      const QByteArray zeroth = font.mid(first, kStrikeSize);
      variant.replace(first, kStrikeSize, chosen);
      variant.replace(first + kStrikeSize * k, kStrikeSize, zeroth);
      out.append(variant);
    }
  }
  return out;
}

}  // namespace

bool LoadFormFont() {
  static const bool loaded = [] {
    const QString family = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::hasFamily(family)) return true;
    QFile file(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& variant : strike_variants(file.readAll())) {
      QFontDatabase::addApplicationFontFromData(variant);
    }
    return QFontDatabase::hasFamily(family);
  }();
  return loaded;
}

int FormFacePixels(const QString& family, int px) {
  if (!QFontDatabase::hasFamily(family) || QFontDatabase::isSmoothlyScalable(family)) return px;
  // A strike of character height px has a taller cell (its internal leading): the smallest
  // strike taller than px.
  for (int cell = px + 1; cell <= 2 * px; ++cell) {
    QFont f(family);
    f.setPixelSize(cell);
    if (QFontInfo(f).pixelSize() == cell) return cell;
  }
  return px;
}

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {}

bool LogPane::Overstrikes() const {
  if (!font().bold()) return false;
  static std::map<QString, bool> by_font;
  const QString key = font().key();
  const auto known = by_font.find(key);
  if (known != by_font.end()) return known->second;
  // The face has a bold (or Qt makes one) when bold text differs from regular text.
  auto draw = [](QFont f) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(2, 22, QStringLiteral("HM1"));
    return image;
  };
  QFont regular = font();
  regular.setBold(false);
  const bool same = draw(regular) == draw(font());
  by_font[key] = same;
  return same;
}

void LogPane::paintEvent(QPaintEvent* e) {
  QPlainTextEdit::paintEvent(e);
  if (!Overstrikes()) return;
  QPainter p(viewport());
  p.setClipRect(e->rect());
  p.setPen(palette().color(QPalette::Text));
  const QTextCursor cursor = textCursor();
  const QPointF offset = contentOffset();
  for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
    const QRectF r = blockBoundingGeometry(block).translated(offset);
    if (r.top() > e->rect().bottom()) break;
    if (!block.isVisible()) continue;
    // Selected text again in its own colour, over the selection's ground already drawn.
    QList<QTextLayout::FormatRange> selections;
    const int from = std::max(cursor.selectionStart(), block.position()) - block.position();
    const int to = std::min(cursor.selectionEnd(), block.position() + block.length()) -
                   block.position();
    if (cursor.hasSelection() && to > from) {
      QTextLayout::FormatRange range;
      range.start = from;
      range.length = to - from;
      range.format.setForeground(palette().color(QPalette::HighlightedText));
      selections.append(range);
    }
    block.layout()->draw(&p, r.topLeft() + QPointF(1, 0), selections);
  }
}

void CondenseUntil(QWidget* widget, const std::function<bool()>& fits) {
  // The style sheet's family and size win over the widget's own font; its stretch stays.
  widget->ensurePolished();
  QFont f = widget->font();
  for (int stretch = QFont::Unstretched; stretch >= QFont::UltraCondensed; stretch -= 5) {
    f.setStretch(stretch);
    widget->setFont(f);
    if (fits()) return;
  }
}
