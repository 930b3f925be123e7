// SPDX-License-Identifier: MIT
#include "CorvaneMain.h"

#include <QApplication>
#include <QFont>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "FormAdapters.h"
#include "ui_CorvaneMain.h"

TfrmMain* frmMain = nullptr;

namespace {

QString from_utf8(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TfrmMain>()),
      logic_(std::make_unique<FormLogic>(*this)),
      link_(logic_->Link()) {
  // The form's font is an old bitmap face (fonts-wine has it); where it is missing, a sans-serif
  // of about the same width stands in, and FitCaptions() narrows what is still too wide.
  LoadFormFont();
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  ui_->setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  for (RadioGroup* group : {ui_->rdSpeed, ui_->rdParity, ui_->rdStopbit}) group->BindItems();
  FitCaptions();
  ui_->eUserData->setValidator(
      new ByteLengthValidator(static_cast<int>(kUserTextMax), ui_->eUserData));
  ui_->cbCOM->setItemDelegate(new FixedHeightItemDelegate(16, ui_->cbCOM));
  ui_->RichEdit1->setMaximumBlockCount(kLogPaneLines);
  connect(ui_->pInterval, &QLineEdit::textChanged, this, &TfrmMain::ShowIntervalValidity);
  ShowIntervalValidity();

  connect(ui_->btnUser, &QPushButton::clicked, this, &TfrmMain::btnUserClick);
  connect(ui_->btnBackground, &QPushButton::clicked, this, &TfrmMain::btnBackgroundClick);
  connect(ui_->btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
  connect(ui_->btnExit, &QPushButton::clicked, this, &TfrmMain::btnExitClick);

  Center();  // again on first show, with the frame
  FormCreate();
}

TfrmMain::~TfrmMain() {
  logic_.reset();  // detaches the writers' link before any control goes
  if (frmMain == this) frmMain = nullptr;
}

// Captions keep to the form's places whatever face renders them. A label grows from its place
// up to the control it labels, as the form's auto-sized labels did; a caption that is still too
// wide is narrowed. In a bitmap face each size of the form is the strike of that character
// height, which is not the strike of that cell height: the 13-pixel controls would otherwise draw
// with the labels' glyphs.
void TfrmMain::FitCaptions() {
  const QRegularExpression family_rule(QStringLiteral("font-family: *\"([^\"]+)\""));
  const QRegularExpression size_rule(QStringLiteral("font-size: *(\\d+)px"));
  const QString family = family_rule.match(styleSheet()).captured(1);
  for (QWidget* control : findChildren<QWidget*>()) {
    if (!control->property("formSheet").isValid()) {
      control->setProperty("formSheet", control->styleSheet());
    }
    QString sheet = control->property("formSheet").toString();
    const QRegularExpressionMatch size = size_rule.match(sheet);
    if (!size.hasMatch()) continue;
    const int px = size.captured(1).toInt();
    sheet.replace(size.capturedStart(), size.capturedLength(),
                  QStringLiteral("font-size: %1px").arg(FormFacePixels(family, px)));
    if (sheet != control->styleSheet()) control->setStyleSheet(sheet);
  }

  constexpr int kGap = 4;  // between a caption and what comes next
  const std::pair<QLabel*, QWidget*> labelled[] = {
      {ui_->Label1, ui_->eSendData},
      {ui_->Label4, ui_->eUserData},
      {ui_->Label2, ui_->pInterval},
      {ui_->Label3, ui_->cbCOM}};
  for (auto [label, control] : labelled) {
    if (!label->property("formWidth").isValid()) label->setProperty("formWidth", label->width());
    const int form_width = label->property("formWidth").toInt();
    const int room = control->x() - label->x() - kGap;
    CondenseUntil(label, [&] { return label->sizeHint().width() <= room; });
    label->resize(std::clamp(label->sizeHint().width(), form_width, std::max(room, form_width)),
                  label->height());
  }
  for (RadioGroup* group : {ui_->rdSpeed, ui_->rdParity, ui_->rdStopbit}) {
    group->ensurePolished();
    group->LayOutItems();
    for (QRadioButton* item : group->Items()) {
      CondenseUntil(item, [&] { return item->sizeHint().width() + kGap <= item->width(); });
    }
    group->update();
  }
  for (QCheckBox* box : {ui_->ckCR, ui_->ckLF}) {
    CondenseUntil(box, [&] { return box->sizeHint().width() <= box->width(); });
  }
}

void TfrmMain::Center() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    const QSize outer = frameGeometry().size();  // with the frame, once the manager has framed it
    move(area.x() + (area.width() - outer.width()) / 2,
         area.y() + (area.height() - outer.height()) / 2);
  }
}

// A window manager frames the window after it is shown; the frame's size is then taken off the
// inside, so that the outer size is the form's, and the window is centred again with it.
void TfrmMain::FitOuterSize() {
  const QRect outer = frameGeometry();
  const QSize frame = outer.size() - size();
  const QSize inside(kOuterWidth - frame.width(), kOuterHeight - frame.height());
  if (inside != size()) {
    setFixedSize(inside);
    Center();
  } else if (!centered_) {
    Center();
  }
  centered_ = true;
}

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!centered_) {
    Center();
    // The frame comes with the window manager's answer: look again while it settles.
    for (int ms : {0, 50, 150, 400, 1000}) {
      QTimer::singleShot(ms, this, [this] { FitOuterSize(); });
    }
  }
}

bool TfrmMain::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A move follows the window manager's reparenting: the frame is known from then on.
  if (event->type() == QEvent::Move && isVisible() && frameGeometry().size() != size() &&
      frameGeometry().size() != QSize(kOuterWidth, kOuterHeight)) {
    FitOuterSize();
  }
  return handled;
}

// The writer keeps its last valid interval while the box holds none; the box shows it.
void TfrmMain::ShowIntervalValidity() {
  const bool valid = ParseInterval(ui_->pInterval->text().toStdString()).has_value();
  QPalette palette = ui_->pInterval->parentWidget()->palette();
  if (!valid) palette.setColor(QPalette::Base, QColor(kInvalidBoxColour));
  ui_->pInterval->setPalette(palette);
}

int TfrmMain::PortIndex() const { return ui_->cbCOM->currentIndex(); }
int TfrmMain::PortCount() const { return ui_->cbCOM->count(); }
void TfrmMain::SetPortIndex(int index) { ui_->cbCOM->setCurrentIndex(index); }
int TfrmMain::SpeedIndex() const { return ui_->rdSpeed->ItemIndex(); }
int TfrmMain::ParityIndex() const { return ui_->rdParity->ItemIndex(); }
int TfrmMain::StopIndex() const { return ui_->rdStopbit->ItemIndex(); }
bool TfrmMain::CrTicked() const { return ui_->ckCR->isChecked(); }
bool TfrmMain::LfTicked() const { return ui_->ckLF->isChecked(); }

std::string TfrmMain::UserText(std::size_t max_bytes) const {
  // The edit box limits characters; a multi-byte text is cut between characters to fit too.
  return LocalBytesWithin(ui_->eUserData->text(), static_cast<int>(max_bytes)).toStdString();
}

std::string TfrmMain::IntervalText() const { return ui_->pInterval->text().toStdString(); }
std::string TfrmMain::Caption() const { return windowTitle().toStdString(); }

void TfrmMain::ShowSendData(const std::string& text) {
  ui_->eSendData->setText(
      QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
  ui_->eSendData->repaint();
}

void TfrmMain::ClearLog() { ui_->RichEdit1->clear(); }

void TfrmMain::AppendLog(const std::string& line) {
  ui_->RichEdit1->appendPlainText(
      QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
}

void TfrmMain::SetRunningButtons(bool running) {
  // The focus stays where a user expects it: on "Process Stop" while a run goes, back on
  // "Background" after it. Qt would pass it on down the chain from a button being disabled
  // ("Exit", "CR Check"), where the next Space acts on the wrong control.
  QWidget* focus = QApplication::focusWidget();
  if (running) {
    ui_->btnStop->setEnabled(true);
    if (focus == ui_->btnBackground || focus == ui_->btnUser) {
      ui_->btnStop->setFocus(Qt::OtherFocusReason);
    }
    ui_->btnBackground->setEnabled(false);
    ui_->btnUser->setEnabled(false);
  } else {
    ui_->btnBackground->setEnabled(true);
    ui_->btnUser->setEnabled(true);
    if (focus == ui_->btnStop || (isActiveWindow() && focus == nullptr)) {
      ui_->btnBackground->setFocus(Qt::OtherFocusReason);
    }
    ui_->btnStop->setEnabled(false);
  }
}

void TfrmMain::ShowMessageBox(bool owned, const std::string& text, const std::string& caption,
                              unsigned flags) {
  ::ShowMessageBox(owned ? this : nullptr, from_utf8(text), from_utf8(caption), flags);
}

void TfrmMain::CloseWindow() { close(); }

void TfrmMain::WakeForCalls() {
  // Queued on the window's thread; dropped unrun if the window goes first (the link is detached
  // by then, so its queue is empty anyway).
  QMetaObject::invokeMethod(
      this,
      [link = link_] {
        if (auto l = link.lock()) l->RunPending();
      },
      Qt::QueuedConnection);
}

void RunCorvane(int& argc, char** argv, const std::function<void()>& started) {
  QApplication app(argc, argv);
  try {
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    frmMain = new TfrmMain;
    frmMain->show();
    if (started) started();
    QApplication::exec();
  } catch (const std::exception& e) {
    ::ShowMessageBox(nullptr, QString::fromLocal8Bit(e.what()), QStringLiteral("Corvane"),
                     kMbIconError);
  }
  // Writer threads are not waited for and may be asleep or waiting on the window. Ending the
  // process here, before any destructor runs, keeps them from touching freed objects.
  std::fflush(nullptr);
  std::_Exit(0);
}
