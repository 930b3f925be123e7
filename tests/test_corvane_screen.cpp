// SPDX-License-Identifier: MIT
// Corvane's Qt window as a user meets it: on an X display with a window manager (the outer size
// is the manager's), measured on the screen's pixels and driven with real keys (xdotool).
// Run by tests/on-display.sh, which starts the display and the manager.
#include <QElapsedTimer>
#include <QFontInfo>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include "CorvaneMain.h"
#include "corvane_controls.h"
#include "FormAdapters.h"
#include "pty_fixture.h"
#include "serlink.h"

using serlink_test::Prefix;
using serlink_test::VirtualPort;

namespace {

// The screen's pixels of a widget's rectangle (or part of it), as the display shows them.
QImage grab(const QWidget* widget, QRect part = {}) {
  if (part.isNull()) part = widget->rect();
  const QPoint at = widget->mapToGlobal(part.topLeft());
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, at.x(), at.y(), part.width(), part.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Rows of the image that hold a pixel like().
QList<int> rows_with(const QImage& image, const std::function<bool(QColor)>& like) {
  QList<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (like(image.pixelColor(x, y))) {
        rows.append(y);
        break;
      }
    }
  }
  return rows;
}

int count(const QImage& image, const std::function<bool(QColor)>& like) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += like(image.pixelColor(x, y)) ? 1 : 0;
  }
  return n;
}

bool dark(QColor c) { return c.lightness() < 100; }
bool yellow(QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 80; }

void keys(const QStringList& names) {
  QStringList args = {"key", "--delay", "60"};
  args += names;
  QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

}  // namespace

class CorvaneScreenTest : public QObject {
  Q_OBJECT

 private:
  TfrmMain* w = nullptr;
  CorvaneControls ui;
  std::unique_ptr<Prefix> prefix_;

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    prefix_ = std::make_unique<Prefix>();
  }

  void init() {
    w = frmMain = new TfrmMain;
    ui = CorvaneControls(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The window manager frames the window; the window then fits itself into the form's size.
    QVERIFY2(QTest::qWaitFor([&] { return w->frameGeometry().size() != w->size(); }, 5000),
             "no window manager framed the window");
    QVERIFY(QTest::qWaitFor([&] { return w->frameGeometry().size() == QSize(459, 466); }, 3000));
    QTest::qWait(300);
  }

  void cleanup() {
    for (int port = 0; port < kRegistryPorts; ++port) {
      for (CorvaneThread* t : ThreadList(port)) t->Terminate();
    }
    QVERIFY(QTest::qWaitFor(
        [] {
          for (int port = 0; port < kRegistryPorts; ++port) {
            for (CorvaneThread* t : ThreadList(port)) {
              if (!t->Finished()) return false;
            }
          }
          return true;
        },
        8000));
    delete w;
    w = nullptr;
  }

  void cleanupTestCase() { prefix_.reset(); }

  // The form's 459 x 466 is the window's outer size, and the window sits in the screen's centre.
  void outerSizeAndCentre() {
    const QRect outer = w->frameGeometry();
    QCOMPARE(outer.size(), QSize(459, 466));
    QVERIFY(w->height() < 466);  // the title bar is part of the 466
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QVERIFY2(qAbs(outer.center().x() - screen.center().x()) <= 1, qPrintable(QString::number(outer.x())));
    QVERIFY2(qAbs(outer.center().y() - screen.center().y()) <= 1, qPrintable(QString::number(outer.y())));
    // No empty strip: the log pane ends 41 pixels above the inside's bottom at most, as in the
    // form (425 of 466 less the frame).
    QVERIFY(w->height() - ui.RichEdit1->geometry().bottom() < 41);
  }

  // The 13-pixel controls draw larger glyphs than the 11-pixel labels, and the log pane's text is
  // bold: both measured on the screen.
  void facesOnTheScreen() {
    ui.eUserData->setText(QStringLiteral("HHHH"));
    ui.Label4->setText(QStringLiteral("HHHH"));
    QTest::qWait(200);
    const QList<int> control_rows = rows_with(grab(ui.eUserData).copy(4, 3, 60, 18), dark);
    const QList<int> label_rows = rows_with(grab(ui.Label4), dark);
    QVERIFY(!control_rows.isEmpty() && !label_rows.isEmpty());
    const int control_height = control_rows.last() - control_rows.first() + 1;
    const int label_height = label_rows.last() - label_rows.first() + 1;
    QVERIFY2(control_height > label_height,
             qPrintable(QStringLiteral("H is %1 pixels high in the edit box, %2 in the label")
                            .arg(control_height).arg(label_height)));

    const QString line = QStringLiteral("T:26:12:17:05:15:20:01");
    ui.RichEdit1->appendPlainText(line);
    QTest::qWait(200);
    const int shown = count(grab(ui.RichEdit1->viewport()), yellow);
    // The same text in the pane's face at regular weight.
    QFont regular = ui.RichEdit1->font();
    regular.setBold(false);
    QImage plain(300, 30, QImage::Format_RGB32);
    plain.fill(Qt::blue);
    QPainter p(&plain);
    p.setFont(regular);
    p.setPen(Qt::yellow);
    p.drawText(2, 20, line);
    p.end();
    const int regular_pixels = count(plain, yellow);
    QVERIFY2(shown * 10 >= regular_pixels * 13,
             qPrintable(QStringLiteral("%1 text pixels in the pane, %2 at regular weight")
                            .arg(shown).arg(regular_pixels)));
  }

  // A group's caption sits on the frame's top line, and the frame has the group's whole height.
  void radioCaptionsOnTheFrameLine() {
    for (RadioGroup* group : {ui.rdSpeed, ui.rdParity, ui.rdStopbit}) {
      const QImage image = grab(group);
      const QColor face = w->palette().color(QPalette::Window);
      auto line_at = [&](int y, int from, int to) {
        int n = 0;
        for (int x = from; x < to; ++x) n += image.pixelColor(x, y) != face ? 1 : 0;
        return n >= (to - from) * 9 / 10;
      };
      // The top line: right of the caption, at the caption's middle.
      int top = -1;
      const int caption_end = 8 + group->fontMetrics().horizontalAdvance(group->title()) + 8;
      for (int y = 0; y < image.height() / 2 && top < 0; ++y) {
        if (line_at(y, caption_end, image.width() - 4)) top = y;
      }
      QVERIFY2(top >= 0, qPrintable(group->objectName()));
      // The caption's glyphs lie above and below that line.
      const QList<int> caption_rows = rows_with(image.copy(8, 0, caption_end - 16, image.height() / 2), dark);
      QVERIFY(!caption_rows.isEmpty());
      QVERIFY2(caption_rows.first() < top && caption_rows.last() > top,
               qPrintable(QStringLiteral("%1: caption rows %2 to %3, frame line %4")
                              .arg(group->objectName()).arg(caption_rows.first())
                              .arg(caption_rows.last()).arg(top)));
      // The bottom line at the group's bottom: the frame is the form's height, less the caption's
      // upper half.
      QVERIFY2(line_at(image.height() - 2, 4, image.width() - 4) ||
                   line_at(image.height() - 1, 4, image.width() - 4),
               qPrintable(group->objectName()));
      // Items clear of the frame's lines.
      for (QRadioButton* item : group->Items()) {
        QVERIFY(item->geometry().top() > top);
        QVERIFY(item->geometry().bottom() < image.height() - 2);
      }
    }
  }

  // Space on "Background" starts a run with the focus on "Process Stop"; Space there ends it with
  // the focus back on "Background"; a third Space starts a new run, never ends the program nor
  // clears "CR Check".
  void keyboardAlone() {
    VirtualPort port(*prefix_, 1);
    ui.pInterval->setText(QStringLiteral("100"));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    ui.btnBackground->setFocus(Qt::TabFocusReason);
    keys({"space"});
    QVERIFY(QTest::qWaitFor([&] { return ui.btnStop->isEnabled(); }, 3000));
    QCOMPARE(QApplication::focusWidget(), ui.btnStop);
    QTest::qWait(300);
    keys({"space"});
    QVERIFY(QTest::qWaitFor([&] { return ui.btnBackground->isEnabled(); }, 3000));
    QCOMPARE(QApplication::focusWidget(), ui.btnBackground);
    QVERIFY(ui.ckCR->isChecked());
    keys({"space"});
    QVERIFY(QTest::qWaitFor([&] { return ui.btnStop->isEnabled(); }, 3000));
    QVERIFY(w->isVisible());
    QCOMPARE(QApplication::focusWidget(), ui.btnStop);
    keys({"space"});
    QVERIFY(QTest::qWaitFor([&] { return ui.btnBackground->isEnabled(); }, 3000));
  }

  // The interval box holding no valid interval shows it by a reddish ground, on the screen.
  void invalidIntervalOnTheScreen() {
    auto reddish = [&] {
      const QImage inside = grab(ui.pInterval, ui.pInterval->rect().adjusted(3, 3, -3, -3));
      return count(inside, [](QColor c) { return c.red() > 230 && c.green() < 215 && c.blue() < 215; }) >
             inside.width() * inside.height() / 2;
    };
    QVERIFY(!reddish());
    for (const QString& text : {QStringLiteral(""), QStringLiteral("soon"), QStringLiteral("-5")}) {
      ui.pInterval->setText(text);
      QVERIFY2(QTest::qWaitFor(reddish, 2000), qPrintable(text));
      ui.pInterval->setText(QStringLiteral("250"));
      QVERIFY2(QTest::qWaitFor([&] { return !reddish(); }, 2000), qPrintable(text));
    }
  }

  // An error box is wide enough for its title beside the window manager's buttons.
  void messageBoxFitsItsTitle() {
    QSize outer;
    QTimer::singleShot(0, this, [&] {
      QVERIFY(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 3000));
      QWidget* box = QApplication::activeModalWidget();
      QVERIFY(QTest::qWaitForWindowExposed(box));
      // Framed, or 3 s gone: the width check below tells which.
      (void)QTest::qWaitFor([&] { return box->frameGeometry().size() != box->size(); }, 3000);
      QTest::qWait(200);  // laid out and framed
      outer = box->frameGeometry().size();
      box->close();
    });
    ShowMessageBox(w, QStringLiteral("Port Open Error"), QStringLiteral("Corvane"), kMbIconError);
    QVERIFY2(outer.width() >= 240, qPrintable(QString::number(outer.width())));
  }
};

QTEST_MAIN(CorvaneScreenTest)
#include "test_corvane_screen.moc"
