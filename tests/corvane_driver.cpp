// SPDX-License-Identifier: MIT
// Corvane itself, started the way the program starts, plus a hand on its controls for the process
// tests: it sets the interval given as argument, presses "Background", and then reads commands on
// standard input: "exit" presses "Exit", "close" closes the window as its close box does.
#include <QSocketNotifier>
#include <QTest>
#include <QWindow>

#include <unistd.h>

#include <cstring>

#include "CorvaneMain.h"
#include "corvane_controls.h"

int main(int argc, char** argv) {
  const QString interval = QString::fromLocal8Bit(argc > 1 ? argv[1] : "5000");
  RunCorvane(argc, argv, [interval] {
    const CorvaneControls ui(frmMain);
    ui.pInterval->setText(interval);
    QTest::mouseClick(ui.btnBackground, Qt::LeftButton);
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, frmMain);
    QObject::connect(input, &QSocketNotifier::activated, frmMain, [input, ui] {
      char command[64] = {};
      if (read(STDIN_FILENO, command, sizeof command - 1) <= 0) {
        input->setEnabled(false);
        return;
      }
      if (std::strncmp(command, "exit", 4) == 0) {
        QTest::mouseClick(ui.btnExit, Qt::LeftButton);
      } else if (std::strncmp(command, "close", 5) == 0) {
        frmMain->windowHandle()->close();
      }
    });
  });
}
