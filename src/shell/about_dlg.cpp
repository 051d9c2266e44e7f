/*
 * Builds a fixed-size dialog in its constructor, placing the labels, the icon and the button in
 * dialog units that are converted to pixels. OnInitDialog runs last because it looks up the
 * version label and the button by object name, so both must exist by then. The dialog keeps no
 * state of its own, and OK ends it through accept().
 */
#include "shell/about_dlg.h"

#include "resources/resource_ids.h"
#include "shell/dialog_units.h"
#include "shell/resource_icons.h"

#include <QLabel>
#include <QPushButton>

namespace {

QLabel* AddText(QWidget* parent, const shell::DialogUnits& du, const QString& name,
                const QString& text, QRect units) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
    label->setTextFormat(Qt::PlainText);
    // One line of text is 8 units high, so only a taller box wraps: aboutLine2 with 18 does, the
    // labels with 8 stay on one line.
    label->setWordWrap(units.height() > 8);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    const shell::DialogUnits du =
        shell::SetUpDialogFrame(*this, res::kDlgAbout, QStringLiteral("About Me..."), 8, 184, 125);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("programIcon"));
    icon->setGeometry(du.Rect(7, 7, 21, 23));
    icon->setPixmap(shell::RenderResourceIcon(res::kIconProgram, 32));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // "No prefix": an '&' in the text would be shown as it stands.
    AddText(this, du, QStringLiteral("versionCaption"), QStringLiteral("Vardex Manager Version "),
            {13, 28, 140, 8});
    AddText(this, du, QStringLiteral("aboutLine1"),
            QStringLiteral("Relays command frames to RU units."), {29, 52, 120, 8});
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("button1"));
    ok->setGeometry(du.Rect(65, 104, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    AddText(this, du, QStringLiteral("aboutLine2"),
            QStringLiteral("For Linux desktops, built with Qt 6."), {51, 73, 76, 18});
    // The resource's number; replaced at once by the running version.
    AddText(this, du, shell::ControlName(kIdVersion), QStringLiteral("4.2.0.1"), {112, 41, 24, 8});
    OnInitDialog();
}

QString CAboutDlg::VersionText() {
    // %X prints each part in hexadecimal without padding: 4 and 2 give "4.2", while a minor number
    // of 10 would give "4.A".
    return QString::asprintf("%X.%X", kVersionMajor, kVersionMinor);
}

void CAboutDlg::OnInitDialog() {
    // The lookup depends on the object name that AddText gave the label; under another name the
    // placeholder number would stay on screen.
    if (auto* version = findChild<QLabel*>(shell::ControlName(kIdVersion)))
        version->setText(VersionText());
    if (auto* ok = findChild<QPushButton*>(QStringLiteral("button1")))
        ok->setFocus();
}
