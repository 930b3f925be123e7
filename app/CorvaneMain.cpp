#include "CorvaneMain.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "CorvaneThread.h"
#include "FormAdapters.h"
#include "serlink.h"

TfrmMain* frmMain = nullptr;

namespace {

constexpr std::size_t kSendBufferSize = 1024;
// Room for the line end (two bytes) and the terminating zero.
constexpr int kUserTextMax = static_cast<int>(kSendBufferSize) - 3;

constexpr std::array<std::int32_t, 10> kBaudRates = {1200,  2400,  4800,  9600,   14400,
                                                     19200, 38400, 57600, 115200, 256000};
constexpr std::array<char, 3> kParityLetters = {'N', 'E', 'O'};
constexpr std::array<std::uint8_t, 3> kStopBits = {1, 1, 2};  // "1", "1.5", "2"

template <typename T, std::size_t N>
T item_or_first(const std::array<T, N>& items, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? items[static_cast<std::size_t>(index)]
                                                           : items[0];
}

struct ThreadRegistry {
  std::array<QList<CorvaneThread*>*, kRegistryPorts> lists{};
  std::array<CorvaneThread*, kRegistryPorts> last{};
  ThreadRegistry() {
    for (auto& list : lists) list = new QList<CorvaneThread*>;
  }
};

// Leaked on purpose: writer threads may still run while static objects are destroyed.
ThreadRegistry& registry() {
  static ThreadRegistry* r = new ThreadRegistry;
  return *r;
}

[[maybe_unused]] const bool g_registry_created = (registry(), true);

// The line end of the on-demand send goes right behind the text.
void append_line_end(char* buffer, std::size_t length, bool cr, bool lf) {
  if (cr) buffer[length++] = '\r';
  if (lf) buffer[length] = '\n';
}

}  // namespace

LineSettings LineSettingsFor(int speed_index, int parity_index, int stop_index) {
  return {item_or_first(kBaudRates, speed_index), item_or_first(kParityLetters, parity_index),
          item_or_first(kStopBits, stop_index)};
}

QList<CorvaneThread*>& ThreadList(int port) {
  return *registry().lists.at(static_cast<std::size_t>(port));
}

CorvaneThread*& LastStartedThread(int port) {
  return registry().last.at(static_cast<std::size_t>(port));
}

bool WindowLink::Run(std::function<void(TfrmMain&)> call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    // Held only while posting, so Detach() (on the window's thread) never waits for a writer.
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return false;
    TfrmMain* window = window_;
    // A call still queued when the window goes is deleted unrun; the promise it owns then breaks
    // and releases the writer.
    QMetaObject::invokeMethod(
        window,
        [window, call = std::move(call), done = std::move(done)] {
          call(*window);
          done->set_value();
        },
        Qt::QueuedConnection);
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void WindowLink::Detach() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent), link_(std::make_shared<WindowLink>(this)) {
  // The form's font is an old bitmap face; where it is missing, a sans-serif of about the same
  // width stands in, so that captions fit the places the form gives them.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
  setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  for (RadioGroup* group : {rdSpeed, rdParity, rdStopbit}) group->BindItems();
  // Labels size themselves to their caption from their place, as the form's labels did: the
  // stand-in font can be a few pixels wider than the original.
  for (QLabel* label : {Label1, Label2, Label3, Label4}) {
    label->ensurePolished();
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
  }
  eUserData->setValidator(new ByteLengthValidator(kUserTextMax, eUserData));
  for (int i = 0; i < cbCOM->count(); ++i) cbCOM->setItemData(i, QSize(0, 16), Qt::SizeHintRole);

  connect(btnUser, &QPushButton::clicked, this, &TfrmMain::btnUserClick);
  connect(btnBackground, &QPushButton::clicked, this, &TfrmMain::btnBackgroundClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
  connect(btnExit, &QPushButton::clicked, this, &TfrmMain::btnExitClick);

  Center();  // again on first show, with the frame
  FormCreate();
}

TfrmMain::~TfrmMain() {
  link_->Detach();
  if (frmMain == this) frmMain = nullptr;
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

void TfrmMain::SetIdleButtons() {
  btnBackground->setEnabled(true);
  btnUser->setEnabled(true);
  btnStop->setEnabled(false);
}

void TfrmMain::SetRunningButtons() {
  btnBackground->setEnabled(false);
  btnUser->setEnabled(false);
  btnStop->setEnabled(true);
}

void TfrmMain::FormCreate() { cbCOM->setCurrentIndex(0); }

void TfrmMain::btnUserClick() {
  const std::int32_t port = cbCOM->currentIndex() + 1;
  const LineSettings s =
      LineSettingsFor(rdSpeed->ItemIndex(), rdParity->ItemIndex(), rdStopbit->ItemIndex());
  DCB_Clear(port);
  COM_Initialize(port, s.baud_rate, kDataBits, s.parity, s.stop_bits, kReadTimeoutMs);
  if (COM_Open(port) != 1) {
    ShowMessageBox(this, QStringLiteral("Port Open Error"), windowTitle(), kMbIconError);
    return;
  }

  char text[kSendBufferSize] = {};
  char send[kSendBufferSize] = {};
  // The edit box limits characters; a multi-byte text is cut between characters to fit too.
  const QByteArray user = LocalBytesWithin(eUserData->text(), kUserTextMax);
  std::snprintf(text, sizeof text, "%s", user.constData());
  const std::size_t length = std::strlen(text);
  COM_RxBuffer_Clear(port);
  std::memcpy(send, text, length);
  append_line_end(send, length, ckCR->isChecked(), ckLF->isChecked());
  const auto count = static_cast<std::uint32_t>(std::strlen(send));
  if (COM_Write(port, reinterpret_cast<const std::uint8_t*>(send), count) == 0) {
    ShowMessageBox(this, QStringLiteral("Write Error"), windowTitle(), kMbIconError);
  }
  if (IsOpened(port) == 1) COM_Close(port);
}

void TfrmMain::btnBackgroundClick() {
  if (cbCOM->currentIndex() < 0) {
    ShowMessageBox(nullptr, QStringLiteral("Select Port No"), windowTitle(), kMbIconError);
    return;
  }
  const int port = cbCOM->currentIndex() + 1;
  auto* thread = new CorvaneThread(port);
  ThreadList(port).append(thread);
  LastStartedThread(port) = thread;
  LastStartedThread(port)->Resume();
  SetRunningButtons();
}

void TfrmMain::btnStopClick() {
  const int port = cbCOM->currentIndex() + 1;
  for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
}

void TfrmMain::btnExitClick() {
  for (int port = 1; port <= cbCOM->count(); ++port) {
    for (CorvaneThread* thread : ThreadList(port)) thread->Terminate();
  }
  close();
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
    ShowMessageBox(nullptr, QString::fromLocal8Bit(e.what()), QStringLiteral("Corvane"),
                   kMbIconError);
  }
  // Writer threads are not waited for and may be asleep or waiting on the window. Ending the
  // process here, before any destructor runs, keeps them from touching freed objects and keeps
  // Qt from complaining about threads destroyed while running.
  std::fflush(nullptr);
  std::_Exit(0);
}
