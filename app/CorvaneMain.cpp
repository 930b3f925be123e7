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

TfrmMain* frmMain = nullptr;

namespace {

QString from_utf8(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent), logic_(std::make_unique<FormLogic>(*this)), link_(logic_->Link()) {
  // The form's font is an old bitmap face (fonts-wine has it); where it is missing, a sans-serif
  // of about the same width stands in, and FitCaptions() narrows what is still too wide.
  LoadFormFont();
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  for (RadioGroup* group : {rdSpeed, rdParity, rdStopbit}) group->BindItems();
  FitCaptions();
  eUserData->setValidator(new ByteLengthValidator(static_cast<int>(kUserTextMax), eUserData));
  cbCOM->setItemDelegate(new FixedHeightItemDelegate(16, cbCOM));
  RichEdit1->setMaximumBlockCount(kLogPaneLines);

  connect(btnUser, &QPushButton::clicked, this, &TfrmMain::btnUserClick);
  connect(btnBackground, &QPushButton::clicked, this, &TfrmMain::btnBackgroundClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
  connect(btnExit, &QPushButton::clicked, this, &TfrmMain::btnExitClick);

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
      {Label1, eSendData}, {Label4, eUserData}, {Label2, pInterval}, {Label3, cbCOM}};
  for (auto [label, control] : labelled) {
    if (!label->property("formWidth").isValid()) label->setProperty("formWidth", label->width());
    const int form_width = label->property("formWidth").toInt();
    const int room = control->x() - label->x() - kGap;
    CondenseUntil(label, [&] { return label->sizeHint().width() <= room; });
    label->resize(std::clamp(label->sizeHint().width(), form_width, std::max(room, form_width)),
                  label->height());
  }
  for (RadioGroup* group : {rdSpeed, rdParity, rdStopbit}) {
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
  for (QCheckBox* box : {ckCR, ckLF}) {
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

int TfrmMain::PortIndex() const { return cbCOM->currentIndex(); }
int TfrmMain::PortCount() const { return cbCOM->count(); }
void TfrmMain::SetPortIndex(int index) { cbCOM->setCurrentIndex(index); }
int TfrmMain::SpeedIndex() const { return rdSpeed->ItemIndex(); }
int TfrmMain::ParityIndex() const { return rdParity->ItemIndex(); }
int TfrmMain::StopIndex() const { return rdStopbit->ItemIndex(); }
bool TfrmMain::CrTicked() const { return ckCR->isChecked(); }
bool TfrmMain::LfTicked() const { return ckLF->isChecked(); }

std::string TfrmMain::UserText(std::size_t max_bytes) const {
  // The edit box limits characters; a multi-byte text is cut between characters to fit too.
  return LocalBytesWithin(eUserData->text(), static_cast<int>(max_bytes)).toStdString();
}

std::string TfrmMain::IntervalText() const { return pInterval->text().toStdString(); }
std::string TfrmMain::Caption() const { return windowTitle().toStdString(); }

void TfrmMain::ShowSendData(const std::string& text) {
  eSendData->setText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
  eSendData->repaint();
}

void TfrmMain::ClearLog() { RichEdit1->clear(); }

void TfrmMain::AppendLog(const std::string& line) {
  RichEdit1->appendPlainText(
      QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
}

void TfrmMain::SetRunningButtons(bool running) {
  btnBackground->setEnabled(!running);
  btnUser->setEnabled(!running);
  btnStop->setEnabled(running);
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
