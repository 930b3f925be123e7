// SPDX-License-Identifier: MIT
// The Qt window's controls by their form names, for the tests that drive it. The form's class is
// private to the window, so they are found as its children by object name.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <QtGlobal>

#include "FormAdapters.h"  // RadioGroup

struct CorvaneControls {
  CorvaneControls() = default;
  explicit CorvaneControls(const QWidget* window)
      : Label1(find<QLabel>(window, "Label1")),
        Label2(find<QLabel>(window, "Label2")),
        Label3(find<QLabel>(window, "Label3")),
        Label4(find<QLabel>(window, "Label4")),
        eSendData(find<QLineEdit>(window, "eSendData")),
        eUserData(find<QLineEdit>(window, "eUserData")),
        pInterval(find<QLineEdit>(window, "pInterval")),
        ckCR(find<QCheckBox>(window, "ckCR")),
        ckLF(find<QCheckBox>(window, "ckLF")),
        cbCOM(find<QComboBox>(window, "cbCOM")),
        rdSpeed(find<RadioGroup>(window, "rdSpeed")),
        rdParity(find<RadioGroup>(window, "rdParity")),
        rdStopbit(find<RadioGroup>(window, "rdStopbit")),
        btnBackground(find<QPushButton>(window, "btnBackground")),
        btnUser(find<QPushButton>(window, "btnUser")),
        btnStop(find<QPushButton>(window, "btnStop")),
        btnExit(find<QPushButton>(window, "btnExit")),
        RichEdit1(find<QPlainTextEdit>(window, "RichEdit1")) {}

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* eSendData = nullptr;
  QLineEdit* eUserData = nullptr;
  QLineEdit* pInterval = nullptr;
  QCheckBox* ckCR = nullptr;
  QCheckBox* ckLF = nullptr;
  QComboBox* cbCOM = nullptr;
  RadioGroup* rdSpeed = nullptr;
  RadioGroup* rdParity = nullptr;
  RadioGroup* rdStopbit = nullptr;
  QPushButton* btnBackground = nullptr;
  QPushButton* btnUser = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnExit = nullptr;
  QPlainTextEdit* RichEdit1 = nullptr;

 private:
  // A renamed or retyped control stops the test run here rather than as a null dereference.
  template <class T>
  static T* find(const QWidget* window, const char* name) {
    T* control = window->findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr) qFatal("the window has no control %s of the expected class", name);
    return control;
  }
};
