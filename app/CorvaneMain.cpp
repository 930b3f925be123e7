#include "CorvaneMain.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "FormAdapters.h"

TfrmMain* frmMain = nullptr;

namespace {

QString from_utf8(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent), logic_(std::make_unique<FormLogic>(*this)), link_(logic_->Link()) {
  // The form's font is an old bitmap face; where it is missing, a sans-serif of about the same
  // width stands in, so that captions fit the places the form gives them.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  for (RadioGroup* group : {rdSpeed, rdParity, rdStopbit}) group->BindItems();
  FitCaptions();
  eUserData->setValidator(new ByteLengthValidator(static_cast<int>(kUserTextMax), eUserData));
  for (int i = 0; i < cbCOM->count(); ++i) cbCOM->setItemData(i, QSize(0, 16), Qt::SizeHintRole);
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

// Labels size themselves to their caption from their place, as the form's labels did: the
// stand-in font can be a few pixels wider than the original.
void TfrmMain::FitCaptions() {
  for (QLabel* label : {Label1, Label2, Label3, Label4}) {
    label->ensurePolished();
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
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
