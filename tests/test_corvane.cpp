// SPDX-License-Identifier: MIT
// Corvane's window and writer thread, driven by clicks on the real window, with pseudo-terminal
// peers mapped as the selected ports.
#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "CorvaneMain.h"
#include "CorvaneThread.h"
#include "corvane_controls.h"
#include "FormAdapters.h"
#include "pty_fixture.h"
#include "serlink.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;

namespace {

// What a peer device receives, with the time each byte was read.
class Peer {
 public:
  explicit Peer(const serlink_test::PtyPair& pty) : fd_(pty.master()) { clock_.start(); }

  QByteArray bytes() {
    pump();
    return bytes_;
  }

  // Time-stamp lines, each from its "T:" to the next one; the last only when asked for, since
  // its line end may still be on the way.
  struct Line {
    QByteArray bytes;
    qint64 at_ms;
  };
  QList<Line> lines(bool with_last = false) {
    pump();
    QList<Line> out;
    qsizetype start = bytes_.indexOf("T:");
    while (start >= 0) {
      const qsizetype next = bytes_.indexOf("T:", start + 2);
      if (next < 0 && !with_last) break;
      out.append({bytes_.mid(start, next < 0 ? -1 : next - start), times_[start]});
      start = next;
    }
    return out;
  }

  bool waitLines(int count, int timeout_ms) {
    return QTest::qWaitFor([&] { return lines().size() >= count; }, timeout_ms);
  }
  // The same, counting the last line once its LF has come (both boxes ticked).
  bool waitEndedLines(int count, int timeout_ms) {
    return QTest::qWaitFor(
        [&] { return lines(true).size() >= count && bytes_.endsWith('\n'); }, timeout_ms);
  }
  bool waitBytes(int count, int timeout_ms) {
    return QTest::qWaitFor([&] { return bytes().size() >= count; }, timeout_ms);
  }

 private:
  void pump() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      bytes_.append(buffer, n);
      times_.insert(times_.end(), static_cast<std::size_t>(n), clock_.elapsed());
    }
  }

  int fd_;
  QElapsedTimer clock_;
  QByteArray bytes_;
  std::vector<qint64> times_;
};

const QRegularExpression kLinePattern(
    QStringLiteral("^T:\\d\\d:(0[1-9]|1[0-2]):(0[1-9]|[12]\\d|3[01]):0[1-7]:([01]\\d|2[0-3]):"
                   "[0-5]\\d:[0-5]\\d$"));

QByteArray without_line_end(QByteArray line) {
  while (line.endsWith('\r') || line.endsWith('\n')) line.chop(1);
  return line;
}

}  // namespace

class CorvaneTest : public QObject {
  Q_OBJECT

 private:
  TfrmMain* w = nullptr;
  CorvaneControls ui;  // w's controls
  std::unique_ptr<Prefix> prefix_;
  QList<MessageBoxRequest> boxes_;

  void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // Clicks a radio item on its indicator, which is inside the item whatever the column width.
  void pick(RadioGroup* group, int item) {
    QRadioButton* b = group->Items()[item];
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
    QCOMPARE(group->ItemIndex(), item);
  }
  void selectPort(int n) { ui.cbCOM->setCurrentIndex(n - 1); }
  bool idle() const {
    return ui.btnBackground->isEnabled() && ui.btnUser->isEnabled() && !ui.btnStop->isEnabled();
  }
  bool running() const {
    return !ui.btnBackground->isEnabled() && !ui.btnUser->isEnabled() && ui.btnStop->isEnabled();
  }
  static bool allThreadsEnded() {
    for (int port = 0; port < kRegistryPorts; ++port) {
      for (CorvaneThread* t : ThreadList(port)) {
        if (!t->Finished()) return false;
      }
    }
    return true;
  }

 private slots:
  void initTestCase() {
    prefix_ = std::make_unique<Prefix>();
    SetMessageBoxHandler([this](const MessageBoxRequest& r) { boxes_.append(r); });
  }

  void init() {
    w = frmMain = new TfrmMain;
    ui = CorvaneControls(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
  }

  void cleanup() {
    for (int port = 0; port < kRegistryPorts; ++port) {
      for (CorvaneThread* t : ThreadList(port)) t->Terminate();
    }
    QVERIFY(QTest::qWaitFor(allThreadsEnded, 8000));
    delete w;
    w = nullptr;
    boxes_.clear();
  }

  void cleanupTestCase() {
    SetMessageBoxHandler({});
    prefix_.reset();
  }

  // ---- The window as it opens ---------------------------------------------------------------

  void windowAtStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("font_px");

    auto row = [](const char* name, QRect place, const QString& caption, bool enabled, int px) {
      QTest::newRow(name) << QString::fromLatin1(name) << place << caption << enabled << px;
    };
    row("Label1", {24, 24, 112, 13}, "Background Send Data", true, 11);
    row("eSendData", {144, 16, 289, 24}, "", false, 13);
    row("Label4", {24, 56, 76, 13}, "User Send Data", true, 11);
    row("eUserData", {144, 56, 289, 24}, "", true, 13);
    row("ckCR", {24, 88, 121, 17}, "CR Check", true, 11);
    row("ckLF", {160, 88, 105, 17}, "LR Check", true, 11);
    row("Label2", {24, 118, 63, 13}, "Send Interval", true, 11);
    row("pInterval", {112, 112, 97, 21}, "1000", true, 11);
    row("Label3", {272, 120, 46, 13}, "COM Port", true, 11);
    row("cbCOM", {336, 112, 97, 24}, "COM1", true, 13);
    row("rdSpeed", {24, 152, 257, 97}, QString::fromUtf8("통신속도"), true, 13);
    row("rdParity", {288, 154, 145, 47}, QString::fromUtf8("페리티 비트"), true, 11);
    row("rdStopbit", {288, 208, 145, 39}, QString::fromUtf8("정지 비트"), true, 11);
    row("btnBackground", {24, 264, 97, 33}, "Background", true, 11);
    row("btnUser", {128, 264, 97, 33}, "User Demand", true, 11);
    row("btnStop", {232, 264, 97, 33}, "Process Stop", false, 11);
    row("btnExit", {336, 264, 97, 33}, "Exit", true, 11);
    row("RichEdit1", {24, 304, 409, 121}, "", true, 11);
  }

  void windowAtStart() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);
    QFETCH(int, font_px);

    auto* control = w->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    control->ensurePolished();
    if (auto* label = qobject_cast<QLabel*>(control)) {
      // Labels size themselves to their caption from their place, never below the form's width.
      QCOMPARE(label->pos(), place.topLeft());
      QCOMPARE(label->height(), place.height());
      QVERIFY(label->width() >= place.width());
      QVERIFY(label->width() >= label->sizeHint().width());
      QCOMPARE(label->text(), caption);
    } else {
      QCOMPARE(control->geometry(), place);
    }
    if (auto* b = qobject_cast<QAbstractButton*>(control)) QCOMPARE(b->text(), caption);
    if (auto* e = qobject_cast<QLineEdit*>(control)) QCOMPARE(e->text(), caption);
    if (auto* c = qobject_cast<QComboBox*>(control)) QCOMPARE(c->currentText(), caption);
    if (auto* g = qobject_cast<QGroupBox*>(control)) QCOMPARE(g->title(), caption);
    if (auto* p = qobject_cast<QPlainTextEdit*>(control)) QCOMPARE(p->toPlainText(), caption);
    QCOMPARE(control->isEnabled(), enabled);
    // The form's sizes are character heights: in the form's bitmap face the strike of that
    // height, in a scalable face that pixel size.
    QFont expected_font(QStringLiteral("MS Sans Serif"));
    expected_font.setPixelSize(FormFacePixels(QStringLiteral("MS Sans Serif"), font_px));
    QCOMPARE(QFontInfo(control->font()).pixelSize(), QFontInfo(expected_font).pixelSize());
  }

  void windowFrameAndTabOrder() {
    QCOMPARE(w->windowTitle(), QStringLiteral("Corvane"));
    // The form's size is the outer size; the offscreen platform draws a 2-pixel frame.
    QVERIFY(QTest::qWaitFor([&] { return w->frameGeometry().size() == QSize(459, 466); }, 3000));
    QCOMPARE(w->minimumSize(), w->size());
    QCOMPARE(w->maximumSize(), w->size());
    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QVERIFY(qAbs(w->frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(w->frameGeometry().center().y() - screen.center().y()) <= 1);

    const QStringList expected = {"btnBackground", "btnUser",  "btnExit",  "eSendData", "cbCOM",
                                  "rdSpeed",       "rdParity", "rdStopbit", "eUserData", "btnStop",
                                  "ckCR",          "ckLF",     "pInterval", "RichEdit1"};
    QStringList order;
    QWidget* next = ui.btnBackground;
    do {
      if (expected.contains(next->objectName())) order.append(next->objectName());
      next = next->nextInFocusChain();
    } while (next != ui.btnBackground && order.size() < 2 * expected.size());
    QCOMPARE(order, expected);

    // Walking with Tab visits the enabled ones in that order; a radio group is one stop, entered
    // at its checked item.
    QApplication::setActiveWindow(w);
    QVERIFY(QTest::qWaitForWindowActive(w));
    ui.btnBackground->setFocus(Qt::TabFocusReason);
    auto focused = [] {
      QWidget* f = QApplication::focusWidget();
      if (f != nullptr && qobject_cast<RadioGroup*>(f->parentWidget())) f = f->parentWidget();
      return f != nullptr ? f->objectName() : QString();
    };
    QStringList walked = {focused()};
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      walked.append(focused());
    }
    QStringList enabled = expected;
    enabled.removeAll("eSendData");
    enabled.removeAll("btnStop");
    enabled.append("btnBackground");
    QCOMPARE(walked, enabled);
    QCOMPARE(QApplication::focusWidget(), ui.btnBackground);
    QTest::keyClick(ui.btnBackground, Qt::Key_Backtab);
    QCOMPARE(focused(), QStringLiteral("RichEdit1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);  // tabChangesFocus
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(focused(), QStringLiteral("rdStopbit"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(focused(), QStringLiteral("rdParity"));
    QCOMPARE(QApplication::focusWidget(), ui.rdParity->Items()[0]);
  }

  void controlsAtStart() {
    QStringList ports;
    for (int i = 0; i < ui.cbCOM->count(); ++i) ports.append(ui.cbCOM->itemText(i));
    QCOMPARE(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                 "COM9", "COM10"}));
    QCOMPARE(ui.cbCOM->currentIndex(), 0);
    QVERIFY(!ui.cbCOM->isEditable());

    auto captions = [](const RadioGroup* g) {
      QStringList out;
      for (const QRadioButton* b : g->Items()) out.append(b->text());
      return out;
    };
    QCOMPARE(captions(ui.rdSpeed), QStringList({"1200", "2400", "4800", "9600", "14400", "19200",
                                                "38400", "57600", "115200", "256000"}));
    QCOMPARE(captions(ui.rdParity), QStringList({"None", "Even", "Odd"}));
    QCOMPARE(captions(ui.rdStopbit), QStringList({"1", "1.5", "2"}));
    QCOMPARE(ui.rdSpeed->ItemIndex(), 6);
    QCOMPARE(ui.rdParity->ItemIndex(), 0);
    QCOMPARE(ui.rdStopbit->ItemIndex(), 0);
    // Four columns, filled top to bottom: 1200 2400 4800 down the first column.
    const auto speed = ui.rdSpeed->Items();
    QCOMPARE(speed[1]->x(), speed[0]->x());
    QVERIFY(speed[1]->y() > speed[0]->y());
    QVERIFY(speed[3]->x() > speed[0]->x());
    QCOMPARE(speed[3]->y(), speed[0]->y());
    QVERIFY(speed[9]->x() > speed[6]->x());

    QVERIFY(ui.ckCR->isChecked());
    QVERIFY(ui.ckLF->isChecked());
    QCOMPARE(ui.eUserData->maxLength(), 1021);
    QVERIFY(idle());

    QPlainTextEdit* pane = ui.RichEdit1;
    pane->ensurePolished();
    QVERIFY(!pane->isReadOnly());
    QCOMPARE(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(pane->font().bold());
    QCOMPARE(pane->palette().color(QPalette::Text), QColor(Qt::yellow));
    QCOMPARE(pane->palette().color(QPalette::Base), QColor(Qt::blue));
  }

  // ---- Captions in the faces a user may have ------------------------------------------------

  void captionsKeepToTheirPlaces_data() {
    QTest::addColumn<QString>("family");
    QTest::newRow("the form's own face (fonts-wine)") << "MS Sans Serif";
    QTest::newRow("DejaVu Sans, the fall-back of a fresh install") << "DejaVu Sans";
    QTest::newRow("DejaVu Serif") << "DejaVu Serif";
    QTest::newRow("NanumGothic") << "NanumGothic";
    QTest::newRow("DejaVu Sans Mono, wider still") << "DejaVu Sans Mono";
  }

  // No caption is cut or covered: a label's text ends before the control it labels, a radio
  // item's text a few pixels before the next item's circle, a check box's text inside its place.
  void captionsKeepToTheirPlaces() {
    QFETCH(QString, family);
    QVERIFY2(QFontDatabase::hasFamily(family), qPrintable(family + " is not installed"));
    const bool form_face = family == QStringLiteral("MS Sans Serif");
    if (!form_face) {
      w->setStyleSheet(w->styleSheet().replace(QStringLiteral("\"MS Sans Serif\""),
                                               '"' + family + '"'));
      w->FitCaptions();
    }
    QCOMPARE(QFontInfo(ui.Label1->font()).family(), family);

    const std::pair<QLabel*, QWidget*> labelled[] = {{ui.Label1, ui.eSendData},
                                                     {ui.Label4, ui.eUserData},
                                                     {ui.Label2, ui.pInterval},
                                                     {ui.Label3, ui.cbCOM}};
    for (auto [label, control] : labelled) {
      const int text = label->fontMetrics().horizontalAdvance(label->text());
      QVERIFY2(text <= label->width(), qPrintable(label->text()));
      QVERIFY2(label->geometry().right() < control->x(), qPrintable(label->text()));
    }
    if (form_face) {
      // The face the form was laid out for: every label has exactly its place, nothing narrowed.
      QCOMPARE(ui.Label1->width(), 112);
      QCOMPARE(ui.Label4->width(), 76);
      QCOMPARE(ui.Label2->width(), 63);
      QCOMPARE(ui.Label3->width(), 46);
      QCOMPARE(ui.Label1->fontMetrics().horizontalAdvance(ui.Label1->text()), 112);
    }

    for (RadioGroup* group : {ui.rdSpeed, ui.rdParity, ui.rdStopbit}) {
      const auto items = group->Items();
      for (QRadioButton* item : items) {
        const int indicator = item->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, item);
        const int spacing = item->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, item);
        const int text_end =
            item->x() + indicator + spacing + item->fontMetrics().horizontalAdvance(item->text());
        int limit = group->width() - 2;  // the frame's right line
        for (QRadioButton* other : items) {
          if (other->y() == item->y() && other->x() > item->x()) limit = std::min(limit, other->x());
        }
        // Apart, not touching: 2 pixels is what the form's own face leaves after "None".
        QVERIFY2(text_end + 2 <= limit,
                 qPrintable(QStringLiteral("%1 ends at %2, the next item at %3")
                                .arg(item->text()).arg(text_end).arg(limit)));
        // Under the caption, inside the frame, the frame's lines left free.
        QVERIFY(item->y() >= group->CaptionHeight());
        QVERIFY(item->geometry().bottom() < group->height() - 2);
        QVERIFY(item->x() >= 2);
      }
    }
    for (QCheckBox* box : {ui.ckCR, ui.ckLF}) {
      const int text_end = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                           box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) +
                           box->fontMetrics().horizontalAdvance(box->text());
      QVERIFY2(text_end <= box->width(), qPrintable(box->text()));
    }
  }

  // The port list's items are 16 pixels high, as the form says, in any style.
  void portListItemHeight() {
    ui.cbCOM->showPopup();
    QAbstractItemView* list = ui.cbCOM->view();
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    for (int i = 0; i < ui.cbCOM->count(); ++i) {
      QCOMPARE(list->visualRect(ui.cbCOM->model()->index(i, 0)).height(), 16);
    }
    ui.cbCOM->hidePopup();
  }

  // The pane keeps the latest 10,000 lines, so a long run does not grow without end.
  void logPaneKeepsLatestLines() {
    for (int i = 0; i < 10005; ++i) ui.RichEdit1->appendPlainText(QString::number(i));
    QCOMPARE(ui.RichEdit1->blockCount(), 10000);
    QCOMPARE(ui.RichEdit1->document()->firstBlock().text(), QStringLiteral("5"));
    QCOMPARE(ui.RichEdit1->document()->lastBlock().text(), QStringLiteral("10004"));
  }

  // ---- The on-demand send -------------------------------------------------------------------

  void userDemandSend_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cr");
    QTest::addColumn<bool>("lf");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("CR and LF") << "ABC" << true << true << QByteArray("ABC\r\n");
    QTest::newRow("CR alone") << "ABC" << true << false << QByteArray("ABC\r");
    QTest::newRow("LF alone") << "ABC" << false << true << QByteArray("ABC\n");
    QTest::newRow("neither") << "ABC" << false << false << QByteArray("ABC");
    QTest::newRow("empty text, neither") << "" << false << false << QByteArray();
    QTest::newRow("empty text, CR and LF") << "" << true << true << QByteArray("\r\n");
    QTest::newRow("non-ASCII text in 8-bit form")
        << QString::fromUtf8("속도 ok") << false << true << QByteArray("\xEC\x86\x8D\xEB\x8F\x84 ok\n");
  }

  void userDemandSend() {
    QFETCH(QString, text);
    QFETCH(bool, cr);
    QFETCH(bool, lf);
    QFETCH(QByteArray, expected);

    VirtualPort port(*prefix_, 2);
    Peer peer(port);
    selectPort(2);
    ui.eUserData->setText(text);
    ui.ckCR->setChecked(cr);
    ui.ckLF->setChecked(lf);
    click(ui.btnUser);

    QCOMPARE(peer.bytes(), expected);  // the send is over when the click returns
    QVERIFY(boxes_.isEmpty());
    QCOMPARE(IsOpened(2), uint8_t{0});
    QVERIFY(idle());
    QVERIFY(ThreadList(2).empty());
  }

  void userDemandLongText() {
    VirtualPort port(*prefix_, 2);
    Peer peer(port);
    selectPort(2);
    // Typing stops at 1021 characters.
    ui.eUserData->setFocus();
    QTest::keyClicks(ui.eUserData, QString(1030, QChar(u'x')));
    QCOMPARE(ui.eUserData->text().size(), 1021);
    // Multi-byte text must fit the send buffer as bytes, cut between characters.
    ui.eUserData->setText(QString(600, QChar(u'가')));  // 3 bytes each in UTF-8
    click(ui.btnUser);
    QVERIFY(peer.waitBytes(340 * 3 + 2, 2000));
    const QByteArray sent = peer.bytes();
    QCOMPARE(sent.size(), 340 * 3 + 2);
    QVERIFY(sent.endsWith("\r\n"));
    QCOMPARE(QString::fromUtf8(sent.chopped(2)), QString(340, QChar(u'가')));
  }

  void userDemandPortOpenError_data() {
    QTest::addColumn<bool>("held_open");
    QTest::newRow("no device behind the port") << false;
    QTest::newRow("port already open") << true;
  }

  void userDemandPortOpenError() {
    QFETCH(bool, held_open);
    VirtualPort port(*prefix_, 4);
    Peer peer(port);
    if (held_open) {
      DCB_Clear(4);
      COM_Initialize(4, 9600, 8, 'N', 1, 3000);
      QCOMPARE(COM_Open(4), 1);
    } else {
      prefix_->map(4, prefix_->dir().string() + "/no-such-device");
    }
    selectPort(4);
    ui.eUserData->setText("ABC");
    click(ui.btnUser);

    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].text, QStringLiteral("Port Open Error"));
    QCOMPARE(boxes_[0].caption, QStringLiteral("Corvane"));
    QCOMPARE(boxes_[0].flags, kMbIconError);
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes_[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(peer.bytes(), QByteArray());
    // Nothing was closed: a port the window failed to open stays as it was.
    QCOMPARE(IsOpened(4), static_cast<uint8_t>(held_open ? 1 : 0));
    COM_Close(4);
  }

  void userDemandWriteError() {
    VirtualPort port(*prefix_, 3);
    // Output suspended on the line: the write runs into its time-out (500 ms a byte + 1000 ms).
    QCOMPARE(tcflow(port.slave(), TCOOFF), 0);
    selectPort(3);
    ui.ckLF->setChecked(false);
    click(ui.btnUser);  // one byte: CR

    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].text, QStringLiteral("Write Error"));
    QCOMPARE(boxes_[0].caption, QStringLiteral("Corvane"));
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes_[0].owner, w);
    QCOMPARE(IsOpened(3), uint8_t{0});  // closed as after any send
    tcflow(port.slave(), TCOON);
  }

  // ---- Settings table, as the peer's line shows it ------------------------------------------

  void lineSettings_data() {
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stop");
    QTest::addColumn<unsigned>("baud");
    // A pseudo-terminal keeps PARODD but always clears PARENB, so even parity looks like none
    // here; the core's tests check the letter itself.
    QTest::addColumn<unsigned>("parity_odd");
    QTest::addColumn<bool>("two_stop_bits");
    QTest::newRow("defaults") << 6 << 0 << 0 << 38400u << 0u << false;
    QTest::newRow("1200") << 0 << 0 << 0 << 1200u << 0u << false;
    QTest::newRow("14400") << 4 << 0 << 0 << 14400u << 0u << false;
    QTest::newRow("256000") << 9 << 0 << 0 << 256000u << 0u << false;
    QTest::newRow("Even") << 6 << 1 << 0 << 38400u << 0u << false;
    QTest::newRow("Odd") << 6 << 2 << 0 << 38400u << unsigned{PARODD} << false;
    QTest::newRow("1.5 gives one stop bit") << 6 << 0 << 1 << 38400u << 0u << false;
    QTest::newRow("2") << 6 << 0 << 2 << 38400u << 0u << true;
  }

  void lineSettings() {
    QFETCH(int, speed);
    QFETCH(int, parity);
    QFETCH(int, stop);
    QFETCH(unsigned, baud);
    QFETCH(unsigned, parity_odd);
    QFETCH(bool, two_stop_bits);

    VirtualPort port(*prefix_, 5);
    Peer peer(port);
    selectPort(5);
    pick(ui.rdSpeed, speed);
    pick(ui.rdParity, parity);
    pick(ui.rdStopbit, stop);
    ui.eUserData->setText("x");
    click(ui.btnUser);
    QCOMPARE(peer.bytes(), QByteArray("x\r\n"));

    termios t{};
    QCOMPARE(tcgetattr(port.slave(), &t), 0);
    QCOMPARE(serlink_test::line_speed(port.slave()), baud);
    QCOMPARE(unsigned(t.c_cflag & PARODD), parity_odd);
    QCOMPARE(bool(t.c_cflag & CSTOPB), two_stop_bits);
    QCOMPARE(unsigned(t.c_cflag & CSIZE), unsigned{CS8});
  }

  // ---- The background send ------------------------------------------------------------------

  void backgroundSend() {
    VirtualPort port(*prefix_, 6);
    Peer peer(port);
    selectPort(6);
    pick(ui.rdSpeed, 8);    // 115200
    pick(ui.rdParity, 2);   // Odd
    pick(ui.rdStopbit, 2);  // 2
    ui.pInterval->setText("100");
    ui.RichEdit1->setPlainText("earlier run");
    const std::size_t listed = ThreadList(6).size();

    click(ui.btnBackground);
    QVERIFY(running());
    QCOMPARE(ThreadList(6).size(), listed + 1);
    QCOMPARE(LastStartedThread(6), ThreadList(6).back());

    // Both boxes ticked: 24 bytes ending CR LF, at the interval.
    QVERIFY(peer.waitLines(3, 5000));
    termios t{};
    QCOMPARE(tcgetattr(port.slave(), &t), 0);
    QCOMPARE(serlink_test::line_speed(port.slave()), 115200u);
    QCOMPARE(unsigned(t.c_cflag & PARODD), unsigned{PARODD});
    QVERIFY(t.c_cflag & CSTOPB);
    QVERIFY(!ui.RichEdit1->toPlainText().contains("earlier run"));
    auto lines = peer.lines();
    for (const auto& line : lines) {
      QCOMPARE(line.bytes.size(), 24);
      QVERIFY(line.bytes.endsWith("\r\n"));
      QVERIFY2(kLinePattern.match(QString::fromLatin1(without_line_end(line.bytes))).hasMatch(),
               line.bytes.constData());
    }
    QVERIFY(lines[1].at_ms - lines[0].at_ms >= 50);
    QVERIFY(lines[2].at_ms - lines[1].at_ms >= 50);
    // The date is today's (allowing for a run across midnight).
    char today[16], yesterday[16];
    const std::time_t now = std::time(nullptr);
    const std::time_t before = now - 60;
    std::strftime(today, sizeof today, "T:%y:%m:%d", std::localtime(&now));
    std::strftime(yesterday, sizeof yesterday, "T:%y:%m:%d", std::localtime(&before));
    QVERIFY(lines[0].bytes.startsWith(today) || lines[0].bytes.startsWith(yesterday));

    // Each box and the interval take effect from the next line on.
    struct Step {
      bool cr, lf;
      QByteArray end;
    };
    for (const Step& step : {Step{true, false, "\r"}, Step{false, true, "\n"},
                             Step{false, false, "\n"}, Step{true, true, "\r\n"}}) {
      ui.ckCR->setChecked(step.cr);
      ui.ckLF->setChecked(step.lf);
      const qsizetype seen = peer.lines(true).size();
      QVERIFY(peer.waitLines(int(seen) + 2, 5000));
      const QByteArray line = peer.lines()[seen + 1].bytes;
      QCOMPARE(line, without_line_end(line) + step.end);
    }
    ui.pInterval->setText("600");
    const qsizetype seen = peer.lines(true).size();
    QVERIFY(peer.waitLines(int(seen) + 2, 5000));
    lines = peer.lines();
    QVERIFY(lines[seen + 1].at_ms - lines[seen].at_ms >= 300);

    click(ui.btnStop);
    QVERIFY(ThreadList(6).back()->Terminated());
    QVERIFY(QTest::qWaitFor([&] { return idle(); }, 3000));
    QVERIFY(ThreadList(6).back()->WaitFinished(std::chrono::milliseconds(2000)));
    QCOMPARE(IsOpened(6), uint8_t{0});

    // The edit box shows the last line and the pane every line, without line-end characters.
    lines = peer.lines(true);
    QCOMPARE(ui.eSendData->text().toLatin1(), without_line_end(lines.last().bytes));
    const QStringList pane = ui.RichEdit1->toPlainText().split('\n');
    QCOMPARE(pane.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
      QCOMPARE(pane[i].toLatin1(), without_line_end(lines[i].bytes));
    }
  }

  void backgroundStopWaitsOutTheInterval() {
    VirtualPort port(*prefix_, 7);
    Peer peer(port);
    selectPort(7);
    ui.pInterval->setText("5000");
    click(ui.btnBackground);
    QVERIFY(peer.waitEndedLines(1, 3000));
    // A stop that comes before the writer has looked at the flag after a successful write ends
    // the run at once; give it time to reach the wait first.
    QTest::qWait(1000);
    QElapsedTimer clock;
    clock.start();
    click(ui.btnStop);

    // The wait is not cut short: a second later the thread still runs, the port is open.
    QTest::qWait(1000);
    QVERIFY(running());
    QCOMPARE(IsOpened(7), uint8_t{1});
    QVERIFY(QTest::qWaitFor([&] { return idle(); }, 7000));
    QVERIFY(clock.elapsed() >= 3500);
    QVERIFY(ThreadList(7).back()->WaitFinished(std::chrono::milliseconds(2000)));
    QCOMPARE(IsOpened(7), uint8_t{0});
    QCOMPARE(peer.lines(true).size(), 1);  // no line after the stop
  }

  void backgroundStopOtherPort() {
    VirtualPort port(*prefix_, 3);
    Peer peer(port);
    selectPort(3);
    ui.pInterval->setText("50");
    click(ui.btnBackground);
    QVERIFY(peer.waitLines(1, 3000));

    selectPort(2);
    click(ui.btnStop);
    QVERIFY(!ThreadList(3).back()->Terminated());
    const qsizetype seen = peer.lines(true).size();
    QVERIFY(peer.waitLines(int(seen) + 2, 3000));
    QVERIFY(running());

    selectPort(3);
    click(ui.btnStop);
    QVERIFY(QTest::qWaitFor([&] { return idle(); }, 3000));
    QCOMPARE(IsOpened(3), uint8_t{0});
  }

  void backgroundSecondRunListsBoth() {
    VirtualPort port(*prefix_, 8);
    Peer peer(port);
    selectPort(8);
    ui.pInterval->setText("50");
    const std::size_t listed = ThreadList(8).size();
    for (int run = 0; run < 2; ++run) {
      const int seen = int(peer.lines(true).size());
      click(ui.btnBackground);
      QVERIFY(peer.waitEndedLines(seen + 2, 3000));
      click(ui.btnStop);
      QVERIFY(QTest::qWaitFor([&] { return idle(); }, 3000));
      QVERIFY(ThreadList(8).back()->WaitFinished(std::chrono::milliseconds(2000)));
    }
    QCOMPARE(ThreadList(8).size(), listed + 2);
    CorvaneThread* first = ThreadList(8)[listed];
    CorvaneThread* second = ThreadList(8)[listed + 1];
    QVERIFY(first != second);
    QCOMPARE(LastStartedThread(8), second);
    click(ui.btnStop);  // a stop request to an ended thread is harmless
    QVERIFY(first->Finished() && second->Finished());
    QVERIFY(idle());
  }

  void backgroundPortOpenError() {
    prefix_->map(9, prefix_->dir().string() + "/no-such-device");
    selectPort(9);
    ui.RichEdit1->setPlainText("kept\nas it was");
    click(ui.btnBackground);
    QVERIFY(running());
    QVERIFY(QTest::qWaitFor([&] { return !boxes_.isEmpty() && idle(); }, 3000));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].text, QStringLiteral("Port Open Error"));
    QCOMPARE(boxes_[0].caption, QStringLiteral("Corvane"));
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes_[0].owner, w);
    QVERIFY(ThreadList(9).back()->WaitFinished(std::chrono::milliseconds(2000)));
    QCOMPARE(ui.RichEdit1->toPlainText(), QStringLiteral("kept\nas it was"));
    QCOMPARE(ui.eSendData->text(), QString());
    QCOMPARE(IsOpened(9), uint8_t{0});
  }

  void backgroundInvalidIntervalKeepsTheRun_data() {
    QTest::addColumn<QString>("interval");
    QTest::newRow("letters") << "soon";
    QTest::newRow("negative") << "-100";
    QTest::newRow("empty, as while retyping") << "";
    QTest::newRow("more than an hour") << "3600001";
  }

  // A box that holds no valid interval leaves the run at the last valid one and shows itself as
  // invalid by its ground; a valid interval again takes effect and clears the mark.
  void backgroundInvalidIntervalKeepsTheRun() {
    QFETCH(QString, interval);
    VirtualPort port(*prefix_, 2);
    Peer peer(port);
    selectPort(2);
    const QColor valid_ground = ui.pInterval->palette().color(QPalette::Base);
    ui.pInterval->setText("50");
    click(ui.btnBackground);
    QVERIFY(peer.waitLines(2, 3000));
    ui.pInterval->setText(interval);
    QCOMPARE(ui.pInterval->palette().color(QPalette::Base), QColor(QRgb(kInvalidBoxColour)));
    const qsizetype seen = peer.lines(true).size();
    QVERIFY(peer.waitLines(int(seen) + 10, 3000));  // still at 50 ms
    QVERIFY(running());
    QCOMPARE(IsOpened(2), uint8_t{1});
    ui.pInterval->setText("60");
    QCOMPARE(ui.pInterval->palette().color(QPalette::Base), valid_ground);
    click(ui.btnStop);
    QVERIFY(QTest::qWaitFor([&] { return idle(); }, 3000));
    QCOMPARE(IsOpened(2), uint8_t{0});
    QVERIFY(boxes_.isEmpty());
  }

  void selectPortNo() {
    ui.cbCOM->setCurrentIndex(-1);
    const std::size_t listed = ThreadList(0).size();
    click(ui.btnBackground);
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].text, QStringLiteral("Select Port No"));
    QCOMPARE(boxes_[0].caption, QStringLiteral("Corvane"));
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes_[0].owner, nullptr);
    QCOMPARE(ThreadList(0).size(), listed);
    QVERIFY(idle());
  }

  // ---- Exit and the end of the window -------------------------------------------------------

  void exitStopsWriters() {
    VirtualPort port(*prefix_, 10);
    Peer peer(port);
    selectPort(10);
    ui.pInterval->setText("50");
    click(ui.btnBackground);
    QVERIFY(peer.waitLines(1, 3000));
    click(ui.btnExit);
    QVERIFY(ThreadList(10).back()->Terminated());
    QVERIFY(!w->isVisible());
    // The writer still calls on the window as it ends, so wait with the event loop running.
    QVERIFY(QTest::qWaitFor([] { return ThreadList(10).back()->Finished(); }, 3000));
    QCOMPARE(IsOpened(10), uint8_t{0});
  }

  // The program ends without waiting for its writers: one that is busy calling on the window
  // when the window goes must neither touch it nor hang.
  void writerOutlivesWindow() {
    VirtualPort port(*prefix_, 1);
    Peer peer(port);
    selectPort(1);
    ui.pInterval->setText("0");
    click(ui.btnBackground);
    QVERIFY(peer.waitLines(5, 3000));
    CorvaneThread* writer = ThreadList(1).back();
    delete w;  // calls the writer has queued on the window are dropped with it
    w = frmMain = nullptr;
    QVERIFY(writer->WaitFinished(std::chrono::milliseconds(3000)));
    QCOMPARE(IsOpened(1), uint8_t{0});
    init();  // a window for cleanup()
  }

  // ---- The program as a process -------------------------------------------------------------

  void processEndsAtOnce_data() {
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("Exit during a 10000 ms wait") << "10000" << QByteArray("exit\n");
    QTest::newRow("close box during a 10000 ms wait") << "10000" << QByteArray("close\n");
    QTest::newRow("Exit while writing without pause") << "0" << QByteArray("exit\n");
  }

  void processEndsAtOnce() {
    QFETCH(QString, interval);
    QFETCH(QByteArray, command);
    VirtualPort port(*prefix_, 1);
    Peer peer(port);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess corvane;
    corvane.setProcessEnvironment(env);
    corvane.start(QStringLiteral(CORVANE_DRIVER), {interval});
    QVERIFY(corvane.waitForStarted(5000));
    // A line has gone out: the writer runs, and with 10000 ms it is now in its wait.
    QVERIFY(peer.waitEndedLines(interval == "0" ? 5 : 1, 10000));
    QTest::qWait(200);

    QElapsedTimer clock;
    clock.start();
    corvane.write(command);
    // Well inside the writer's wait, with room for a loaded machine and a sanitized build.
    QVERIFY(corvane.waitForFinished(8000));
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(corvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(corvane.exitCode(), 0);
    // The offscreen platform notes each size change of a shown window (the frame taken off).
    QCOMPARE(corvane.readAllStandardError().replace(
                 "This plugin does not support propagateSizeHints()\n", ""),
             QByteArray());
  }
};

QTEST_MAIN(CorvaneTest)
#include "test_corvane.moc"
