/*
 * Gives tests typed accessors to a screen's child widgets. Each accessor searches the screen's
 * children for one of the given type whose object name matches, records a non-fatal test failure
 * naming the control when none is found, and still returns the result, which may be null. The
 * macro stamps out one inline function per control, spelled exactly like the object name it looks
 * for, and is undefined once the list is done.
 */
#pragma once
// The Defaults & Settings screen's controls, found as any tool finds them: by object name.

#include "defaults/radio_group.hpp"
#include "platform/ui/color_combo.hpp"
#include "platform/ui/data_grid.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

namespace qwyn::test {

template <class T>
T* Control(const QObject& screen, const char* name) {
    T* found = screen.findChild<T*>(QLatin1String(name));
    // EXPECT_NE does not stop the test, so a caller that goes on to use the pointer must cope with
    // null itself.
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The name is stringized with #Name, so renaming a function here changes the object name it
// searches for.
#define QWYN_CONTROL(Type, Name) \
    inline Type* Name(const QObject& screen) { return Control<Type>(screen, #Name); }

QWYN_CONTROL(QTabWidget, NBook)
QWYN_CONTROL(QWidget, PageDefaults)
QWYN_CONTROL(QWidget, PageColors)

QWYN_CONTROL(QLabel, OvcLabel1)
QWYN_CONTROL(TRadioGroup, RGAutoAddLookups)
QWYN_CONTROL(TRadioGroup, RGRequireLogon)
QWYN_CONTROL(QLineEdit, EFRequirePassword)
QWYN_CONTROL(TRadioGroup, RGDefLookForUpdates)
QWYN_CONTROL(QSpinBox, EFDefTaxYear)
QWYN_CONTROL(TRadioGroup, RGDefIESort)
QWYN_CONTROL(TRadioGroup, RGShowCatLookEditScreen)

QWYN_CONTROL(QLabel, LblColorsProblem)
QWYN_CONTROL(QPushButton, BtnResetAllColors)
QWYN_CONTROL(QPushButton, BtnColFormReset)
QWYN_CONTROL(QPushButton, BtnColMainReset)
QWYN_CONTROL(QPushButton, BtnColSubMainReset)
QWYN_CONTROL(QPushButton, BtnColElementReset)
QWYN_CONTROL(QPushButton, BtnColSubElementReset)
QWYN_CONTROL(ui::DataGrid, DBGColForm)
QWYN_CONTROL(ui::DataGrid, DBGColMain)
QWYN_CONTROL(ui::DataGrid, DBGColSubMain)
QWYN_CONTROL(ui::DataGrid, DBGColElement)
QWYN_CONTROL(ui::DataGrid, DBGColSubElement)
QWYN_CONTROL(ui::ColorCombo, CBElColor)
QWYN_CONTROL(ui::DataGrid, DBGColors)

#undef QWYN_CONTROL

}  // namespace qwyn::test
