// SPDX-License-Identifier: MIT
#include "CorvaneMain.h"

#include <QApplication>
#include <QFont>
#include <QGridLayout>
#include <QScreen>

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
// up to the control it labels, as the form's auto-sized labels did; radio items share their
// group's width in equal columns; a caption that is still too wide is narrowed.
void TfrmMain::FitCaptions() {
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
    auto* grid = qobject_cast<QGridLayout*>(group->layout());
    for (int c = 0; c < grid->columnCount(); ++c) grid->setColumnStretch(c, 1);
    for (QRadioButton* item : group->Items()) {
      item->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    grid->activate();
    for (QRadioButton* item : group->Items()) {
      CondenseUntil(item, [&] { return item->sizeHint().width() + kGap <= item->width(); });
    }
  }
  for (QCheckBox* box : {ui_->ckCR, ui_->ckLF}) {
    CondenseUntil(box, [&] { return box->sizeHint().width() <= box->width(); });
  }
}

void TfrmMain::Center() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    const QSize outer = frameGeometry().size();  // the frame is known once the window exists
    move(area.x() + (area.width() - outer.width()) / 2,
         area.y() + (area.height() - outer.height()) / 2);
  }
}

void TfrmMain::showEvent(QShowEvent* event) {
  if (!centered_) {
    centered_ = true;
    Center();
  }
  QWidget::showEvent(event);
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
  ui_->btnBackground->setEnabled(!running);
  ui_->btnUser->setEnabled(!running);
  ui_->btnStop->setEnabled(running);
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
