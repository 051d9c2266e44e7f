#pragma once

#include <QDialog>

// The About box, dialog 100: the program icon, "Vardex Manager Version " with the version number
// (control 1079), two lines about the hub and OK. OK, Esc and the close box close it; nothing
// else happens.
class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kVersionMajor = 4;
    static constexpr int kVersionMinor = 2;
    static constexpr int kIdVersion = 1079;

    explicit CAboutDlg(QWidget* parent = nullptr);

    // The version as the box shows it: major and minor in upper-case hexadecimal, "4.2".
    static QString VersionText();

private:
    void OnInitDialog();
};
